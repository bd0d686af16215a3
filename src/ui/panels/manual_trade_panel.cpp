/*
 * Two paths run through this panel. A timer tick checks the data connection, asks for the index
 * stream on a worker thread and paints the label from the cache; when the worker ends, a queued
 * signal paints it once more. A click on submit checks the feature flag and the queue, reads the
 * fields, asks for confirmation, then builds the signal and hands it over, with the outcome in the
 * status line. Worker and panel meet only in `Shared`, under its mutex. Submitting needs a queue
 * from set_queue first, and polling begins with set_data_conn.
 */
#include "ui/panels/manual_trade_panel.h"

#include <QDate>
#include <QDateEdit>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "common/value_read.h"
#include "engine/manual_trade.h"
#include "execution/tick_rounder.h"
#include "foundation/settings_api.h"
#include "marketdata/market_data_cache.h"
#include "marketdata/market_data_connection.h"
#include "ui/i18n/qt_text.h"
#include "ui/panels/panel_card.h"
#include "ui/theme/theme.h"
#include "ui/widgets/toast.h"

namespace morvane::ui {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("ui.manual_trade");
  return lg;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// 5850 -> "5850", 5852.5 -> "5852.5".
QString general(double v) {
  std::string t = text::py_float(v);
  // Only a trailing ".0" is cut, so 5852.5 keeps its fraction. The size test keeps `size() - 2`
  // from wrapping on a shorter text.
  if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
  return q(t);
}

// Variants other than these three, the empty one included, get the plain text colour.
QString status_color(const QString& variant) {
  if (variant == "success" || variant == "danger" || variant == "info") return theme().color(variant.toStdString());
  return theme().color("text");
}

const char* const RIGHT_UNSELECTED =
    "QPushButton { background: #2a2a2a; color: #888; font-weight: 600; border: 1px solid #444; "
    "border-radius: 6px; font-size: 13px; }"
    "QPushButton:hover { background: #333; color: #ccc; }";
QString right_selected(const char* color) {
  return QString("QPushButton { background: %1; color: white; font-weight: 700; border: none; border-radius: 6px; "
                 "font-size: 13px; }")
      .arg(color);
}

}  // namespace

// What a worker may touch after the panel is gone. Panel and worker each hold a shared_ptr to it,
// so it lives until the last of them lets go.
struct ManualTradePanel::Shared {
  std::mutex m;
  // Set to null by the destructor. Read it and use it under one hold of `m`, or the panel could be
  // destroyed in between.
  ManualTradePanel* panel = nullptr;
  // True from just before a worker is started until it ends or fails to start; it limits the panel
  // to one stream request at a time.
  bool watch_running = false;
};

ManualTradePanel::ManualTradePanel(SettingsStore& settings, WorkerThreads& threads, QWidget* parent,
                                   const Clock& clock)
    : QWidget(parent),
      _settings(settings),
      _threads(threads),
      _clock(clock),
      _shared(std::make_shared<Shared>()) {
  _shared->panel = this;
  // Queued because the signal is emitted on the worker thread with `m` held: the slot touches
  // widgets, so it has to run later on the GUI thread.
  connect(this, &ManualTradePanel::spx_watched, this, [this] { _poll_spx_done(); }, Qt::QueuedConnection);
  auto& t = theme();

  const PanelCard head = make_panel_card(
      this, "Manual Trade",
      "Build a trade the bot missed or a manual hedge. The trade flows through the same validation + queue as bot "
      "signals.",
      "ManualTradeCard");
  QVBoxLayout* v = head.layout;
  QFrame* card = head.card;
  QFormLayout* form = head.form;
  const QString unit_style = "color: #ccc; font-size: 13px;";

  _symbol = new QLineEdit(card);
  _symbol->setObjectName("symbol");
  _symbol->setMaxLength(8);
  _symbol->setText("SPXW");  // untranslated: a ticker
  _symbol->setMinimumHeight(32);
  add_row(form, "Symbol:", _symbol);

  _spx = make_label(QStringLiteral("\u2014"), card);
  _spx->setObjectName("spxNow");
  _spx->setStyleSheet(QString("color: %1;").arg(t.color("text_secondary")) + t.font_css("sm", true));
  add_row(form, "SPX now:", _spx);

  _expiry = new QDateEdit(card);
  _expiry->setObjectName("expiry");
  _expiry->setCalendarPopup(true);
  _expiry->setDisplayFormat("yyyy-MM-dd");
  // The clock counts seconds; the cast drops the fraction, and the date is today's in local time.
  _expiry->setDate(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(_clock.now())).date());
  _expiry->setMinimumHeight(32);
  add_row(form, "Expiry:", _expiry);

  auto* right_row = new QHBoxLayout();
  right_row->setSpacing(8);
  _call_btn = make_push_button("CALL", card);
  _call_btn->setObjectName("callButton");
  _put_btn = make_push_button("PUT", card);
  _put_btn->setObjectName("putButton");
  for (auto* b : {_call_btn, _put_btn}) {
    // A click on a checkable button toggles it, so clicking the side already chosen would uncheck
    // it. _select_right restyles both buttons after each click and sets the checks back from
    // `_right`.
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(32);
    // Inside a dialog an auto-default button can be pressed by the Enter key, which would change
    // the side unnoticed.
    b->setAutoDefault(false);
    right_row->addWidget(b);
  }
  connect(_call_btn, &QPushButton::clicked, this, [this] { _select_right("CALL"); });
  connect(_put_btn, &QPushButton::clicked, this, [this] { _select_right("PUT"); });
  _strike = new QSpinBox(card);
  _strike->setObjectName("strike");
  // The range has to come before the value: a QSpinBox starts with 0 to 99 and would clamp 5850 to
  // 99.
  _strike->setRange(1, 20000);
  _strike->setSingleStep(5);
  _strike->setValue(5850);
  _strike->setMinimumHeight(32);
  right_row->addWidget(_strike, 1);
  auto* strike_word = make_label("strike", card);
  strike_word->setStyleSheet(unit_style);
  right_row->addWidget(strike_word);
  add_row(form, "Right / Strike:", right_row);

  auto* entry_row = new QHBoxLayout();
  auto* dollar = make_label("$", card);
  dollar->setStyleSheet(unit_style);
  entry_row->addWidget(dollar);
  _entry = new QDoubleSpinBox(card);
  _entry->setObjectName("entry");
  _entry->setDecimals(2);
  // The lower bound keeps the entered price above zero, which _on_submit relies on when it falls
  // back to the entered value.
  _entry->setRange(0.01, 999.99);
  _entry->setValue(3.00);
  _entry->setMinimumHeight(32);
  entry_row->addWidget(_entry, 1);
  add_row(form, "Entry limit:", entry_row);

  auto* qty_row = new QHBoxLayout();
  _qty = new QSpinBox(card);
  _qty->setObjectName("quantity");
  _qty->setRange(1, 100);
  _qty->setValue(1);
  _qty->setMinimumHeight(32);
  qty_row->addWidget(_qty, 1);
  auto* contracts = make_label("contracts", card);
  contracts->setStyleSheet(unit_style);
  qty_row->addWidget(contracts);
  add_row(form, "Quantity:", qty_row);
  v->addWidget(card);

  auto* submit_row = new QHBoxLayout();
  submit_row->addStretch();
  _submit = make_push_button("Submit Manual Trade", this);
  _submit->setObjectName("submit");
  _submit->setStyleSheet(t.button("primary"));
  _submit->setMinimumSize(200, 38);
  connect(_submit, &QPushButton::clicked, this, &ManualTradePanel::_on_submit);
  submit_row->addWidget(_submit);
  v->addLayout(submit_row);

  _status = make_label("", this);
  _status->setObjectName("status");
  _status->setWordWrap(true);
  _status->setAlignment(Qt::AlignCenter);
  _set_status("", "");
  v->addWidget(_status);
  v->addStretch();

  // Needs both buttons to exist; it brings them in line with the initial `_right`, CALL.
  _style_right_buttons();
}

// Taking the lock waits out a worker that is just emitting through the panel pointer. Workers that
// finish later find null and emit nothing.
ManualTradePanel::~ManualTradePanel() {
  std::lock_guard g(_shared->m);
  _shared->panel = nullptr;
}


void ManualTradePanel::set_queue(SignalQueue* queue) { _queue = queue; }

// May be called again with another connection or null: the timer is created and connected once, so
// ticks never double. With null the timer keeps running and each tick shows the connection as
// unavailable.
void ManualTradePanel::set_data_conn(MarketDataConnection* data_conn) {
  _data_conn = data_conn;
  if (!_timer) {
    _timer = new QTimer(this);
    _timer->setInterval(MANUAL_TRADE_SPX_POLL_MS);
    connect(_timer, &QTimer::timeout, this, &ManualTradePanel::poll_spx);
  }
  _timer->start();
  poll_spx();
}

bool ManualTradePanel::spx_watch_running() const {
  std::lock_guard g(_shared->m);
  return _shared->watch_running;
}

// Runs on the GUI thread. A link check that throws counts as down, and a link that is down ends
// the poll before a worker is started.
void ManualTradePanel::poll_spx() {
  bool up = false;
  try {
    up = _data_conn && _data_conn->connected();
  } catch (...) {
    MLOG_DEBUG(logger(), "SPX poll: link check failed: {}", log::current_exception_text());
  }
  if (!up) {
    set_text(_spx, QStringLiteral("\u2014 (data connection unavailable)"));
    return;
  }
  // The stream request waits on the connection's worker (up to 8 s): never here.
  bool start = false;
  {
    std::lock_guard g(_shared->m);
    // Test and set happen under one lock. A request that waits 8 s spans the ticks at 3 s and 6 s;
    // those find the flag set and only repaint the label from the cache.
    if (!_shared->watch_running) start = _shared->watch_running = true;
  }
  if (start) {
    // The worker gets copies of the shared state and the connection pointer, not `this`, so it can
    // outlive the panel and is unaffected when set_data_conn swaps the connection.
    auto shared = _shared;
    MarketDataConnection* conn = _data_conn;
    try {
      _threads.start("manual-spx-watch", [shared, conn] {
        try {
          conn->watch_spx();
        } catch (...) {
          MLOG_DEBUG(logger(), "SPX watch failed: {}", log::current_exception_text());
        }
        // Reached after a failed request too, since the exception was caught above. Otherwise the
        // flag would stay set and block later requests.
        std::lock_guard g(shared->m);
        shared->watch_running = false;
        if (shared->panel) Q_EMIT shared->panel->spx_watched();
      });
    } catch (...) {
      // No worker exists to clear the flag, so it is cleared here and the next tick can try again.
      std::lock_guard g(_shared->m);
      _shared->watch_running = false;
      MLOG_DEBUG(logger(), "SPX watch not started: {}", log::current_exception_text());
    }
  }
  _show_cached_spx();
}

// The link may have dropped while the worker waited. In that case the label is left alone, and the
// next tick reports the state.
void ManualTradePanel::_poll_spx_done() {
  bool up = false;
  try {
    up = _data_conn && _data_conn->connected();
  } catch (...) {
    MLOG_DEBUG(logger(), "SPX poll: link check failed: {}", log::current_exception_text());
  }
  if (up) _show_cached_spx();
}

// A failed read, an empty result and a NaN or infinite level all end in the same waiting text, so
// an unusable number is not displayed.
void ManualTradePanel::_show_cached_spx() {
  std::optional<double> spx;
  try {
    if (_data_conn) spx = _data_conn->cache().get_spx(MANUAL_TRADE_SPX_TTL);
  } catch (...) {
    MLOG_DEBUG(logger(), "SPX read failed: {}", log::current_exception_text());
  }
  if (spx && std::isfinite(*spx))
    set_text(_spx, q(text::grouped(*spx, 2)));
  else
    set_text(_spx, QStringLiteral("\u2014 (waiting for data)"));
}

// Anything but "PUT" becomes "CALL", so `_right` holds one of just two values.
void ManualTradePanel::_select_right(const QString& right) {
  _right = right == "PUT" ? "PUT" : "CALL";
  _style_right_buttons();
}

// Derives checks and colours of both buttons from `_right` alone. setChecked does not emit
// clicked, so this cannot call itself through the click handlers.
void ManualTradePanel::_style_right_buttons() {
  const bool call = _right == "CALL";
  _call_btn->setChecked(call);
  _put_btn->setChecked(!call);
  _call_btn->setStyleSheet(call ? right_selected("#22c55e") : QString(RIGHT_UNSELECTED));
  _put_btn->setStyleSheet(call ? QString(RIGHT_UNSELECTED) : right_selected("#ef4444"));
}

void ManualTradePanel::_set_status(const QString& text, const QString& variant) {
  _status_variant = variant;
  set_text(_status, text);
  _status->setStyleSheet(QString("color: %1; padding: 6px;").arg(status_color(variant)));
}

// Each step returns on refusal, so nothing reaches the queue unless all of them pass. The order
// matters: the cheap checks come before the question, and the signal is built only after a Yes.
void ManualTradePanel::_on_submit() {
  bool enabled = false;
  try {
    // Read on each click, so a changed setting counts at once. An absent or unreadable flag leaves
    // trading disabled.
    enabled = value::truthy(_settings.get("feature_manual_trade", false));
  } catch (...) {
    MLOG_WARNING(logger(), "Manual trade flag unreadable: {}", log::current_exception_text());
  }
  if (!enabled) {
    _set_status("Manual trading is disabled in Settings.", "danger");
    return;
  }
  if (!_queue) {
    _set_status("Signal queue not available — cannot submit.", "danger");
    return;
  }

  // The fields are copied before the question is shown; what the user confirms is what gets built.
  const std::string symbol = text::to_upper(value::strip(_symbol->text().toStdString()));
  const std::string right = _right.toStdString();
  const int strike = _strike->value();
  const std::string expiry = _expiry->date().toString("yyyyMMdd").toStdString();
  const double entered = _entry->value();
  double entry = entered;
  try {
    const double snapped = round_entry_price(entered);
    // A snapped price of zero or less is refused and the entered one kept, as it also is when
    // rounding throws.
    if (snapped > 0) entry = snapped;
  } catch (...) {
    MLOG_DEBUG(logger(), "Entry price not snapped: {}", log::current_exception_text());
  }
  // Writes the snapped price back so that form and question agree. The tolerance ignores
  // floating-point noise.
  if (std::abs(entry - entered) > 1e-9) _entry->setValue(entry);
  const int qty = _qty->value();

  const QString line = q(symbol) + " " + general(strike) + " " + q(right) + " " + q(expiry);
  const QString question = "Submit manual trade?\n\n  " + line + "\n  Qty: " + QString::number(qty) +
                           "\n  Entry limit: $" + q(text::fixed(entry, 2)) +
                           "\n\nThis will go through the same validation and execution pipeline as a bot signal.";
  // Cancel is the default button, so a stray Enter does not submit. Any answer but Yes leaves
  // without a status change.
  if (message_box(this, QMessageBox::Question, "Confirm Manual Trade", question,
                  QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes)
    return;

  Json signal;
  try {
    signal = build_manual_signal(_settings, symbol, right, strike, expiry, entry, qty, "option", 120, _clock);
  } catch (const ManualTradeError& e) {
    _set_status("✗ " + q(e.what()), "danger");
    show_toast(this, "Manual trade rejected: " + q(e.what()), "danger");
    return;
  } catch (...) {
    MLOG_ERROR(logger(), "Manual trade build failed: {}", log::current_exception_text());
    _set_status("✗ Unexpected error: " + q(log::exception_message(std::current_exception())), "danger");
    return;
  }
  try {
    submit_manual_trade(_queue, signal);
  } catch (const ManualTradeError& e) {
    _set_status("✗ " + q(e.what()), "danger");
    show_toast(this, q(e.what()), "danger");
    return;
  } catch (...) {
    MLOG_ERROR(logger(), "Manual trade submit failed: {}", log::current_exception_text());
    _set_status("✗ Unexpected error: " + q(log::exception_message(std::current_exception())), "danger");
    return;
  }
  const std::string id = value::text_of(signal.value("signal_id", Json("")));
  // Shows the last 12 characters: an id of 20 is cut from position 8, while one of 12 or fewer
  // appears whole. The signal below carries the full id.
  const QString tail = q(id.size() > 12 ? id.substr(id.size() - 12) : id);
  _set_status("✓ Queued — " + line + " · id " + tail, "success");
  show_toast(this, "Manual trade queued: " + q(symbol) + " " + general(strike) + " " + q(right), "success");
  Q_EMIT trade_submitted(q(id));
}

}  // namespace morvane::ui

// The dashboard's trading actions: kill switch and timed pause, Close
// Position (whole or partial), the cancel of an unfilled entry, Split, Close
// All and the preflight report. Dialogs run on the GUI thread; broker and
// database work runs on named workers that report by queued signal.
#include <QButtonGroup>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "engine/signal_queue.h"
#include "foundation/settings_api.h"
#include "health/preflight.h"
#include "positions/position_closer.h"
#include "positions/position_splitter.h"
#include "storage/local_db.h"
#include "ui/i18n/qt_text.h"
#include "ui/i18n/translation.h"
#include "ui/main_window.h"
#include "ui/main_window_internal.h"
#include "ui/widgets/display_format.h"

namespace morvane::ui {

using value::read_number;
using value::read_whole;
using value::strip;
using value::text_of;
using value::truthy;

using main_window_detail::logger;
using main_window_detail::as_stored;
using main_window_detail::contract_description;
using main_window_detail::q;

namespace {

// Callers often pass text with its values already filled in, such as "Trading paused for 5 min",
// so i18n::step is given the finished sentence and not a template with a placeholder.
QString tr_(const QString& s) { return i18n::step(s); }

// The trade row of an action; nothing when it is missing or unreadable (logged).
std::optional<Json> read_trade(LocalDB& db, const std::string& id) {
  try {
    return db.get_trade(id);
  } catch (...) {
    MLOG_WARNING(logger(), "Trade read failed: {}", log::current_exception_text());
    return std::nullopt;
  }
}

Json field(const Json& row, const char* key) { return main_window_detail::row_field(row, key); }
// Null becomes an empty string, so callers can lowercase and compare a state without a null check
// of their own.
std::string str_field(const Json& row, const char* key) {
  const Json v = field(row, key);
  return v.is_null() ? std::string() : text_of(v);
}
// Missing, non-numeric, NaN and infinite values all give the fallback. The dialogs pass 0.0 and
// then test for > 0, so zero serves them as "no such price".
double num_field(const Json& row, const char* key, double fallback) {
  auto d = read_number(field(row, key));
  return d && std::isfinite(*d) ? *d : fallback;
}

// waiting_fill -> Waiting Fill
QString state_title(const std::string& state) {
  // Skipping empty parts keeps a doubled or leading underscore from adding stray spaces. An empty
  // state gives an empty title.
  QStringList words = q(state).split('_', Qt::SkipEmptyParts);
  for (auto& w : words) w = w.left(1).toUpper() + w.mid(1).toLower();
  return words.join(' ');
}

std::string lowercase(std::string s) {
  // std::tolower is undefined for a negative char value, so each byte goes through unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* const CANCEL_BUTTON =
    "QPushButton { background: #3a3a3a; color: #ccc; border: 1px solid #555; padding: 8px 20px; border-radius: 4px; }"
    "QPushButton:hover { background: #4a4a4a; }";
const char* const CLOSE_BUTTON =
    "QPushButton { background: #cc3333; color: white; font-weight: bold; border: none; padding: 8px 20px; "
    "border-radius: 4px; }"
    "QPushButton:hover { background: #dd4444; }";
const char* const SPLIT_BUTTON =
    "QPushButton { background: #2563eb; color: white; font-weight: bold; border: none; padding: 8px 20px; "
    "border-radius: 4px; }"
    "QPushButton:hover { background: #3b82f6; }";

// Both buttons end the dialog's exec(): Cancel with Rejected, the confirm button with Accepted.
// They are children of dlg, but the returned row has no parent until the caller adds it to the
// dialog's layout, so it must be added. The object names let code find the buttons whatever
// language their text is in.
QHBoxLayout* dialog_buttons(QDialog* dlg, const QString& confirm_text, const char* confirm_style,
                            const char* confirm_name) {
  auto* row = new QHBoxLayout();
  auto* cancel = make_push_button("Cancel", dlg);
  cancel->setObjectName("cancel");
  cancel->setStyleSheet(CANCEL_BUTTON);
  auto* ok = make_push_button(confirm_text, dlg);
  ok->setObjectName(confirm_name);
  ok->setStyleSheet(confirm_style);
  ok->setDefault(true);
  QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
  QObject::connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
  row->addWidget(cancel);
  row->addStretch();
  row->addWidget(ok);
  return row;
}

// A QLabel guesses the format by default and would render a stored string that looks like markup
// as rich text. Fixing the format before the text is set shows it literally.
QLabel* plain(const QString& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  return l;
}

// Decimals and range must come before the value: a new QDoubleSpinBox stops at 99.99, so a start
// of 250 set first would be cut to 99.99. The value is held to two decimals and at least 0.01, so
// a start of 0 shows as 0.01 and the box can't return a zero price.
QDoubleSpinBox* price_box(double start, int min_height, QWidget* parent) {
  auto* b = new QDoubleSpinBox(parent);
  b->setDecimals(2);
  b->setRange(0.01, 100000.0);
  b->setSingleStep(0.05);
  b->setValue(start);
  b->setMinimumHeight(min_height);
  return b;
}

// "?" for a fill price the result does not carry.
QString returned_price(const Json& result) { return as_stored(field(result, "fill_price")); }
}  // namespace

// Workers emit these signals from their own threads. The queued connection copies the arguments
// and runs the slot from the window's event loop, which is what permits the slots to touch
// widgets. Call it once: connect does not merge repeats, so a second call would deliver each
// signal twice and open each message box twice.
void MainWindow::_connect_action_signals() {
  connect(this, &MainWindow::close_result_sig, this, &MainWindow::_statusbar_set_text, Qt::QueuedConnection);
  connect(this, &MainWindow::close_all_result_sig, this, &MainWindow::_statusbar_set_text, Qt::QueuedConnection);
  connect(this, &MainWindow::close_failed_sig, this, &MainWindow::_show_close_failed_ui, Qt::QueuedConnection);
  connect(this, &MainWindow::enable_close_all_sig, this, &MainWindow::_close_all_btn_set_enabled,
          Qt::QueuedConnection);
  connect(this, &MainWindow::price_fetch_result_sig, this, &MainWindow::_on_price_fetch_result_ui,
          Qt::QueuedConnection);
  connect(this, &MainWindow::price_fetch_unavail_sig, this, &MainWindow::_on_price_fetch_unavail_ui,
          Qt::QueuedConnection);
  connect(this, &MainWindow::preflight_done_sig, this, &MainWindow::_on_preflight_done_ui, Qt::QueuedConnection);
}

// Reached when the closer or splitter returns a result without success. An exception in those
// workers goes to the status bar through close_result_sig instead.
void MainWindow::_show_close_failed_ui(const QString& text) {
  message_box(this, QMessageBox::Warning, tr_("Close Failed"), text);
}

void MainWindow::_close_all_btn_set_enabled(bool enabled) { close_all_btn->setEnabled(enabled); }

// --- Kill switch and timed pause -------------------------------------------------------

void MainWindow::_update_kill_switch_style() {
  if (kill_btn->isChecked())
    kill_btn->setStyleSheet(
        "QPushButton { background: #c62828; color: white; border: 1px solid #ff6b6b; font-weight: 700; "
        "padding: 8px 16px; border-radius: 5px; font-size: 12px; }"
        "QPushButton:hover { background: #de3b3b; }");
  else
    kill_btn->setStyleSheet(
        "QPushButton { background: #2d3138; color: #d0d0d0; border: 1px solid #5a6472; font-weight: 600; "
        "padding: 8px 16px; border-radius: 5px; font-size: 12px; }"
        "QPushButton:hover { background: #383d46; }");
}

// Handler for the kill switch button. Switching off also erases the source and end time of a timed
// pause, so pressing the button during such a pause ends it at once.
void MainWindow::_toggle_kill_switch(bool active) {
  // The source "user" sets this halt apart from a timed one: clear_timed_pause and
  // maybe_expire_timed_pause act only on "auto_pause", so neither of them lifts a halt that was
  // set here.
  _services->settings.set_many(
      {{"kill_switch", active}, {"kill_switch_source", active ? "user" : ""}, {"kill_switch_pause_until", 0}});
  _update_kill_switch_style();
  if (active) {
    MLOG_WARNING(logger(), "KILL SWITCH ACTIVATED — all new signals blocked");
    _play("alert");
  } else {
    MLOG_INFO(logger(), "Kill switch deactivated");
  }
}

// Stores the halt with an end time and starts no timer; maybe_expire_timed_pause later compares
// that time with the clock. A second call replaces the end time and does not add to it.
void MainWindow::start_timed_pause(int minutes) {
  // Zero or a negative number becomes one minute, so the end time lies in the future.
  minutes = std::max(1, minutes);
  // The end is kept in whole seconds, rounded down: at 1000.7 a pause of 5 minutes gives 1300.7,
  // stored as 1300.
  const auto until = static_cast<std::int64_t>(std::floor(_clock.now() + minutes * 60.0));
  _services->settings.set_many(
      {{"kill_switch", true}, {"kill_switch_source", "auto_pause"}, {"kill_switch_pause_until", until}});
  {
    // With signals on, checking the button would run _toggle_kill_switch, which would overwrite
    // the source with "user" and the end time with 0, and the pause would no longer expire. The
    // blocker lasts only to the end of this scope.
    QSignalBlocker block(kill_btn);
    kill_btn->setChecked(true);
  }
  // The handler that normally restyles the button was blocked, so the style has to be refreshed by
  // hand.
  _update_kill_switch_style();
  MLOG_WARNING(logger(), "TIMED PAUSE: new signals blocked for {} min (auto-resume scheduled)", minutes);
  _play("alert");
  _statusbar_set_text(tr_(QString("Trading paused for %1 min").arg(minutes)));
}

void MainWindow::clear_timed_pause() {
  // Only a timed pause may be lifted here. A halt with source "user" stays in force and the caller
  // just gets a status message.
  if (text_of(_services->settings.get("kill_switch_source", "")) != "auto_pause") {
    _statusbar_set_text(tr_("No timed pause active"));
    return;
  }
  _services->settings.set_many({{"kill_switch", false}, {"kill_switch_source", ""}, {"kill_switch_pause_until", 0}});
  {
    QSignalBlocker block(kill_btn);
    kill_btn->setChecked(false);
  }
  _update_kill_switch_style();
  MLOG_INFO(logger(), "Timed pause cleared — signal execution resumed");
}

// Meant to be called repeatedly: the pause ends on the first call made at or after the stored end,
// not at that moment by itself.
void MainWindow::maybe_expire_timed_pause() {
  auto& s = _services->settings;
  if (text_of(s.get("kill_switch_source", "")) != "auto_pause" || !truthy(s.get("kill_switch", false))) return;
  auto end = read_number(s.get("kill_switch_pause_until", 0));
  // A missing, unreadable or non-finite end counts as 0, and the next check treats 0 as "no end
  // known". Such a pause stays on until it is lifted by hand, and is not taken as long expired.
  // With an end of 1300, a call at 1299.9 returns and one at 1300 resumes trading.
  const double until = end && std::isfinite(*end) ? *end : 0.0;
  if (until == 0.0 || _clock.now() < until) return;
  s.set_many({{"kill_switch", false}, {"kill_switch_source", ""}, {"kill_switch_pause_until", 0}});
  MLOG_INFO(logger(), "Timed pause expired — signal execution resumed automatically");
  _statusbar_set_text(tr_("Trading resumed (pause expired)"));
}

// --- Close Position -------------------------------------------------------------------

void MainWindow::close_single(const QString& signal_id) {
  // The stored state picks the path: an unfilled entry goes to the cancel flow, a position whose
  // exits are being placed is turned away, and any other state gets the close dialog. The dialog
  // gathers method, quantity and limit first; the worker then calls the closer with the trade id
  // and those choices, not with the row read here.
  auto& s = *_services;
  const std::string id = signal_id.toStdString();
  const std::optional<Json> row = read_trade(*s.db, id);
  if (!row) {
    message_box(this, QMessageBox::Warning, tr_("Error"), tr_("Trade not found in local database."));
    return;
  }
  const Json trade = *row;
  const std::string state = lowercase(str_field(trade, "state"));
  // In these states there is no filled position to sell, only an entry that may still be working,
  // so the request becomes a cancel. The state was lowercased above, so its stored case doesn't
  // matter.
  if (state == "submitted" || state == "qualifying" || state == "waiting_fill" || state == "balance_check") {
    cancel_pending_entry_ui(signal_id, trade);
    return;
  }
  // Closing is refused while the exit orders are still being placed; the user has to try again
  // once the state has moved on.
  if (state == "placing_exits") {
    message_box(this, QMessageBox::Information, tr_("Please Wait"),
                tr_("Exit orders are being placed for this position.") + "\n" +
                    tr_("Please wait a moment and try again."));
    return;
  }

  const double fill_price = num_field(trade, "fill_price", 0.0);
  const Json qty_field = field(trade, "fill_qty");
  const auto qty_read = read_whole(qty_field);
  // An unreadable, zero or negative quantity is treated as one contract. The quantity box is then
  // left out and the close runs as a whole close, while the details above the choices still show
  // the stored value, or "?" for null.
  const int fill_qty = qty_read && *qty_read > 0 ? static_cast<int>(*qty_read) : 1;

  QDialog dlg(this);
  dlg.setObjectName("closePositionDialog");
  set_window_title(&dlg, "Close Position");
  dlg.setMinimumWidth(420);
  auto* v = new QVBoxLayout(&dlg);
  v->setSpacing(10);

  auto* details = make_group_box("Position Details", &dlg);
  auto* form = new QFormLayout(details);
  add_row(form, "Contract:", plain(contract_description(trade), details));
  add_row(form, "Quantity:", plain(qty_field.is_null() ? QString("?") : as_stored(qty_field), details));
  add_row(form, "Entry Price:", plain(_fmt_money(field(trade, "fill_price")), details));
  auto* price_label = make_label("Fetching...", details);
  price_label->setObjectName("price_label");
  price_label->setStyleSheet("color: #aaa; font-size: 11px;");
  auto* pnl_label = make_label(kDash, details);
  pnl_label->setObjectName("pnl_label");
  add_row(form, "Current Price:", price_label);
  form->addRow(i18n::step("Est. P&L:").replace("&", "&&"), pnl_label);  // "&" would mark a mnemonic
  v->addWidget(details);

  // The broker is asked off the GUI thread; a price for a closed dialog is dropped.
  _price_dialog = ++_price_dialog_serial;
  // The result slots write to these labels only while _price_dialog still holds this dialog's
  // number, because the labels die with the dialog.
  _price_label = price_label;
  _pnl_label = pnl_label;
  {
    // The worker gets copies of everything it needs, since this method may have returned before
    // the broker answers. The bridge is held as a bare pointer and the window as this, so both
    // must outlive the worker.
    const quint64 dialog = _price_dialog;
    IBBridge* ib = s.ib.get();
    const std::string symbol = str_field(trade, "symbol"), right = str_field(trade, "right"),
                      expiry = str_field(trade, "expiry");
    const double strike = num_field(trade, "strike", 0.0);
    const double qty_for_pnl = qty_read && *qty_read > 0 ? static_cast<double>(*qty_read) : 1.0;
    _start_worker("price-fetch-dlg", [this, dialog, ib, symbol, right, expiry, strike, fill_price, qty_for_pnl] {
      std::optional<double> price;
      try {
        // The call yields a result that wraps an optional price. value_or flattens it, so an error
        // and a successful answer without a price both end as an empty optional.
        price = ib->get_current_price(symbol, strike, right, expiry).value_or(std::nullopt);
      } catch (...) {
        MLOG_DEBUG(logger(), "Current price for the dialog unavailable: {}", log::current_exception_text());
        price.reset();
      }
      // Only a finite price above zero is shown. The estimate is the difference times quantity
      // times 100: bought at 2.50, now 3.10, two contracts, gives 0.60 * 2 * 100 = 120.
      if (price && std::isfinite(*price) && *price > 0)
        Q_EMIT price_fetch_result_sig(dialog, *price, (*price - fill_price) * qty_for_pnl * 100.0);
      else
        Q_EMIT price_fetch_unavail_sig(dialog);
    });
  }

  // Stays null for a single contract. The code after the dialog reads null as "close the whole
  // position".
  QSpinBox* qty_box = nullptr;
  if (fill_qty > 1) {
    auto* g = make_group_box("Close Quantity", &dlg);
    auto* qrow = new QHBoxLayout(g);
    qty_box = new QSpinBox(g);
    qty_box->setObjectName("close_qty");
    qty_box->setRange(1, fill_qty);
    // Starts at the full quantity, so a dialog confirmed without changes closes everything.
    qty_box->setValue(fill_qty);
    qty_box->setMinimumHeight(32);
    auto* of = make_label(QString("of %1 contracts").arg(fill_qty), g);
    of->setStyleSheet("color: #aaa; font-size: 12px;");
    qrow->addWidget(qty_box);
    qrow->addWidget(of);
    qrow->addStretch();
    v->addWidget(g);
  }

  auto* method = make_group_box("Close Method", &dlg);
  auto* mv = new QVBoxLayout(method);
  auto* market = make_radio_button("Market Order (immediate fill, may have slippage)", method);
  market->setObjectName("method_market");
  auto* mid = make_radio_button("Limit Order at MID price (may not fill immediately)", method);
  mid->setObjectName("method_mid");
  auto* custom = make_radio_button("Limit Order at CUSTOM price:", method);
  custom->setObjectName("method_custom");
  auto* group = new QButtonGroup(method);
  group->setExclusive(true);
  for (auto* b : {market, mid, custom}) group->addButton(b);
  market->setChecked(true);
  // Starts from the entry price, or from 1.00 when no positive fill price is stored.
  auto* custom_price = price_box(fill_price > 0 ? fill_price : 1.0, 28, method);
  custom_price->setObjectName("custom_price");
  // Market is preselected, so the custom button emits no toggle at the start and the box has to be
  // disabled explicitly. From then on it follows the custom button.
  custom_price->setEnabled(false);
  connect(custom, &QRadioButton::toggled, custom_price, &QWidget::setEnabled);
  mv->addWidget(market);
  mv->addWidget(mid);
  auto* custom_row = new QHBoxLayout();
  custom_row->addWidget(custom);
  custom_row->addWidget(custom_price);
  custom_row->addStretch();
  mv->addLayout(custom_row);
  v->addWidget(method);
  v->addLayout(dialog_buttons(&dlg, "Close Position", CLOSE_BUTTON, "close_confirm"));

  // exec() runs its own event loop, so the queued price signal can still arrive and fill the
  // labels while the dialog is open.
  const int answer = dlg.exec();
  // Must follow exec() directly, before any return: dlg and its labels are destroyed when this
  // method ends, and a late price must no longer match the dialog.
  _price_dialog = 0;
  if (answer != QDialog::Accepted) return;

  // Both limit choices send "limit". They differ in the optional price: CUSTOM passes its value,
  // MID passes none and leaves the price to the closer.
  const std::string how = market->isChecked() ? "market" : "limit";
  std::optional<double> limit;
  if (custom->isChecked()) limit = custom_price->value();
  // Only a quantity below the full one is partial. Of 5 contracts, 3 goes to close_partial, while
  // 5 goes to close_single.
  const bool partial = qty_box && qty_box->value() < fill_qty;
  const int close_qty = qty_box ? qty_box->value() : fill_qty;
  _statusbar_set_text(tr_(QString("Closing position (%1)...").arg(q(how))));
  positions::PositionCloser* closer = s.closer.get();
  _start_worker("close-single", [this, closer, id, how, limit, partial, close_qty] {
    try {
      Json result = partial ? closer->close_partial(id, close_qty, how, "user_partial", std::nullopt, limit)
                            : closer->close_single(id, how, "user_single", std::nullopt, limit);
      if (truthy(field(result, "success"))) {
        // The wording follows the flag in the result, not the one in the request, so the message
        // reports what the closer says it did.
        if (truthy(field(result, "partial")))
          Q_EMIT close_result_sig(tr_(QString("Partial close: %1 contracts @ $%2, %3 remaining")
                                           .arg(as_stored(field(result, "closed_qty")), returned_price(result),
                                                as_stored(field(result, "remaining_qty")))));
        else
          Q_EMIT close_result_sig(tr_("Position closed: $" + returned_price(result)));
      } else {
        const Json error = field(result, "error");
        Q_EMIT close_failed_sig(error.is_null() || text_of(error).empty() ? tr_("Unknown error") : q(text_of(error)));
      }
    } catch (...) {
      const std::string why = log::current_exception_text();
      MLOG_ERROR(logger(), "Close single background thread error: {}", why);
      Q_EMIT close_result_sig(tr_("Close error: ") + q(why));
    }
    // Sent after success, refusal and exception alike, because a close that failed may still have
    // changed the trade on the way.
    Q_EMIT refresh_positions_sig();
  });
}

void MainWindow::_on_price_fetch_result_ui(quint64 dialog, double price, double pnl) {
  // Guards against answers that come late. If dialog 4 was closed and dialog 5 is open, the price
  // asked for 4 carries the number 4 and is dropped, so it can't appear under another contract.
  if (dialog != _price_dialog || !_price_label || !_pnl_label) return;
  _price_label->setText(q("$" + text::fixed(price, 2)));
  _pnl_label->setText(q(text::money(pnl, 2)));
  _pnl_label->setStyleSheet(QString("font-weight: bold; color: %1;").arg(pnl >= 0 ? "#4ade80" : "#ff6b6b"));
}

// Only the price text changes; the P&L label keeps its dash, as there is nothing to compute it
// from.
void MainWindow::_on_price_fetch_unavail_ui(quint64 dialog) {
  if (dialog != _price_dialog || !_price_label) return;
  set_text(_price_label, "Unavailable");
}

// --- Cancel of an unfilled entry ----------------------------------------------------------

namespace {
// The broker reports the order final without a fill (cancelled or inactive),
// so there was nothing left to cancel. An unreadable or working status is no
// such report.
bool ended_unfilled(IBBridge& ib, int order_id) {
  try {
    const auto status = ib.get_order_status(order_id);
    if (!status.ok()) {
      MLOG_WARNING(logger(), "Status of order {} unreadable: {}", order_id, status.error().message());
      return false;
    }
    // "Filled" is excluded by name because a filled order is final too, yet is the opposite of
    // what is being asked.
    if (!is_final_order_status(*status) || *status == "Filled") return false;
    // A final status alone is not enough: an order cancelled after 2 of 5 contracts were filled is
    // final but left a position. Any filled quantity, or one that can't be read, gives false.
    const auto filled = ib.get_order_filled_quantity(order_id);
    return filled.ok() && *filled <= 0;
  } catch (...) {
    MLOG_WARNING(logger(), "Status of order {} unreadable: {}", order_id, log::current_exception_text());
    return false;
  }
}
}  // namespace

// Called by close_single for entries that have not been filled. After a confirmation the worker
// takes one of three routes: the signal queue cancels a running execution, the order is cancelled
// by its stored id, or, with no order id, only the row is changed.
void MainWindow::cancel_pending_entry_ui(const QString& signal_id, const Json& trade) {
  // The entry price is preferred, and the fill price stands in only when the row has none.
  Json limit = field(trade, "entry_price");
  if (limit.is_null()) limit = field(trade, "fill_price");
  const QString text = tr_("This trade has not been filled yet.") + "\n\n" + tr_("Contract: ") +
                       contract_description(trade) + "\n" + tr_("Status: ") + state_title(str_field(trade, "state")) +
                       "\n" + tr_("Entry limit: $") + as_stored(limit) + "\n\n" + tr_("Cancel the pending entry order?");
  // No is the default button, so pressing Enter by reflex leaves the order alone.
  if (message_box(this, QMessageBox::Question, tr_("Cancel Pending Entry"), text, QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::No) != QMessageBox::Yes)
    return;

  _statusbar_set_text(tr_("Cancelling pending entry..."));
  auto& s = *_services;
  SignalQueue* queue = s.queue.get();
  IBBridge* ib = s.ib.get();
  LocalDB* db = s.db.get();
  Clock* clock = &s.clock;
  const std::string id = signal_id.toStdString();
  const std::optional<std::int64_t> oid = read_whole(field(trade, "entry_order_id"));
  _start_worker("cancel-entry", [this, queue, ib, db, clock, id, oid] {
    try {
      // A running execution owns its order and its row: it cancels both.
      if (queue && queue->cancel_signal_by_id(id, "user_desktop")) {
        Q_EMIT status_text_sig(tr_("Entry cancel requested — the running order is being cancelled."));
      } else if (oid && *oid > 0) {
        const int order_id = static_cast<int>(*oid);
        bool sent = false;
        try {
          // An error result counts as not sent. The flow goes on even then, because the order may
          // already have been filled or ended, and the checks below find that out.
          sent = ib->cancel_order_by_id(order_id).value_or(false);
        } catch (...) {
          MLOG_WARNING(logger(), "Cancel entry order {} failed: {}", order_id, log::current_exception_text());
        }
        // Gives the broker time to process the cancel and report a last fill. Reading at once
        // could miss a fill that crossed with the cancel request.
        clock->sleep_for(positions::ENTRY_CANCEL_SETTLE_SEC);
        double filled = 0.0;
        // An unreadable fill is not "no fill": the row stays as it is.
        bool fill_unread = false;
        try {
          auto read = ib->get_order_fill_price(order_id);
          if (read.ok()) {
            filled = *read;
          } else {
            fill_unread = true;
            MLOG_WARNING(logger(), "Fill price of order {} unreadable: {}", order_id, read.error().message());
          }
        } catch (...) {
          MLOG_WARNING(logger(), "Fill price of order {} unreadable: {}", order_id, log::current_exception_text());
          filled = 0.0;
        }
        // A fill is tested first because the order can execute while the cancel is under way. A
        // price of 1.25 moves the row to "monitoring" with that price, so the contracts are kept
        // as an open position and not recorded as cancelled.
        if (std::isfinite(filled) && filled > 0) {
          db->update_trade_state(id, "monitoring", Json{{"fill_price", filled}});
          Q_EMIT status_text_sig(tr_("Entry FILLED during cancel at $" + q(text::fixed(filled, 2)) +
                                     " — use Close to exit the position."));
        } else if (!fill_unread && (sent || ended_unfilled(*ib, order_id))) {
          db->update_trade_state(id, "cancelled", Json{{"reject_reason", "cancelled_by_user"}});
          Q_EMIT status_text_sig(tr_("Entry order cancelled."));
        } else {
          // The row is left unchanged on purpose. Marking it cancelled without confirmation would
          // hide an order that could still fill.
          Q_EMIT status_text_sig(tr_("Cancel not confirmed — entry order may still be working at IB"));
        }
      } else {
        // Without a positive order id there is nothing to cancel at the broker. The separate
        // reject reason keeps these rows apart from those whose order was cancelled.
        db->update_trade_state(id, "cancelled", Json{{"reject_reason", "cancelled_by_user_no_oid"}});
        Q_EMIT status_text_sig(tr_("Trade cancelled (no entry order)."));
      }
    } catch (...) {
      const std::string why = log::current_exception_text();
      MLOG_ERROR(logger(), "Cancel entry error: {}", why);
      Q_EMIT status_text_sig(tr_("Cancel error: ") + q(why));
    }
    Q_EMIT refresh_positions_sig();
  });
}

// --- Split --------------------------------------------------------------------------------

void MainWindow::split_position(const QString& signal_id) {
  // Divides one open position into two parts, each with its own take-profit price. The checks come
  // first, then the dialog, and the worker passes the two parts to the splitter.
  auto& s = *_services;
  const std::string id = signal_id.toStdString();
  const std::optional<Json> row = read_trade(*s.db, id);
  if (!row) {
    message_box(this, QMessageBox::Warning, tr_("Error"), tr_("Trade not found."));
    return;
  }
  const Json trade = *row;
  const auto qty_read = read_whole(field(trade, "fill_qty"));
  // An unreadable quantity becomes 0 and is refused below. close_single assumes one contract in
  // that case, but a split needs a count it can divide.
  const int fill_qty = qty_read ? static_cast<int>(*qty_read) : 0;
  if (fill_qty < 2) {
    message_box(this, QMessageBox::Information, tr_("Cannot Split"),
                tr_("Position must have at least 2 contracts to split."));
    return;
  }
  // Kept in its stored case for the message; the comparisons use a lowercase copy.
  const std::string state = str_field(trade, "state");
  if (lowercase(state) != "monitoring" && lowercase(state) != "filled") {
    message_box(this, QMessageBox::Information, tr_("Cannot Split"),
                tr_("Position is in '" + q(state) + "' state — only monitoring/filled positions can be split."));
    return;
  }
  const double fill = num_field(trade, "fill_price", 0.0);
  const double tp = num_field(trade, "tp_price", 0.0);
  const double sl = num_field(trade, "sl_price", 0.0);

  QDialog dlg(this);
  dlg.setObjectName("splitPositionDialog");
  set_window_title(&dlg, "Split Position");
  dlg.setMinimumWidth(460);
  auto* v = new QVBoxLayout(&dlg);
  v->setSpacing(10);
  auto* pos = make_group_box("Position", &dlg);
  auto* pform = new QFormLayout(pos);
  add_row(pform, "Contract:", plain(contract_description(trade), pos));
  add_row(pform, "Quantity:", plain(QString::number(fill_qty), pos));
  add_row(pform, "Fill Price:", plain(_fmt_money(field(trade, "fill_price")), pos));
  if (tp > 0) add_row(pform, "Current TP:", plain(_fmt_money(tp), pos));
  if (sl > 0) add_row(pform, "Current SL:", plain(_fmt_money(sl), pos));
  v->addWidget(pos);

  auto* into = make_group_box("Split Into", &dlg);
  auto* iv = new QVBoxLayout(into);
  auto* note = make_label(
      "Each part gets independent TP/SL orders in separate OCA groups. SL price is preserved from the current "
      "position.",
      into);
  note->setWordWrap(true);
  note->setStyleSheet("color: #aaa; font-size: 11px; margin-bottom: 6px;");
  iv->addWidget(note);
  auto* form = new QFormLayout();
  auto* a_qty = new QSpinBox(into);
  a_qty->setObjectName("part_a_qty");
  // The upper bound of fill_qty - 1 leaves at least one contract for part B. It relies on the
  // earlier check for two or more contracts, without which the range would be empty.
  a_qty->setRange(1, fill_qty - 1);
  // Half, rounded down: 5 contracts start as 2 and 3.
  a_qty->setValue(std::max(1, fill_qty / 2));
  a_qty->setMinimumHeight(30);
  // The current take-profit is offered for both parts when there is one. Otherwise the starts are
  // spread above the fill price: a fill of 2.00 suggests 2.60 for part A and 3.70 for part B.
  auto* a_tp = price_box(tp > 0 ? tp : fill * 1.3, 30, into);
  a_tp->setObjectName("part_a_tp");
  auto* rule = plain(QString(40, QChar(0x2500)), into);
  rule->setAlignment(Qt::AlignCenter);
  rule->setStyleSheet("color: #444; font-size: 10px;");
  auto* b_qty = plain(QString::number(fill_qty - a_qty->value()), into);
  b_qty->setObjectName("part_b_qty");
  b_qty->setStyleSheet("font-weight: bold;");
  b_qty->setMinimumHeight(30);
  // Part B is a label derived from part A, not a second input, so the two quantities add up to
  // fill_qty whatever the user picks. Using the label as context ends the connection along with
  // it.
  connect(a_qty, &QSpinBox::valueChanged, b_qty, [b_qty, fill_qty](int a) { b_qty->setText(QString::number(fill_qty - a)); });
  auto* b_tp = price_box(tp > 0 ? tp : fill * 1.85, 30, into);
  b_tp->setObjectName("part_b_tp");
  add_row(form, "Part A — Qty:", a_qty);
  add_row(form, "Part A — TP $:", a_tp);
  form->addRow(rule);
  add_row(form, "Part B — Qty:", b_qty);
  add_row(form, "Part B — TP $:", b_tp);
  iv->addLayout(form);
  v->addWidget(into);
  v->addLayout(dialog_buttons(&dlg, "Split Position", SPLIT_BUTTON, "split_confirm"));
  if (dlg.exec() != QDialog::Accepted) return;

  auto part = [sl](int qty, double tp_price) {
    Json p{{"qty", qty}, {"tp_price", tp_price}};
    // Without a stop-loss the key is left out, so the splitter isn't handed a stop price of zero.
    if (sl > 0) p["sl_price"] = sl;
    return p;
  };
  // The widgets are read here, on the GUI thread, while dlg still exists. The worker gets its own
  // copy of the parts and doesn't touch the dialog.
  std::vector<Json> parts = {part(a_qty->value(), a_tp->value()), part(fill_qty - a_qty->value(), b_tp->value())};
  _statusbar_set_text(tr_("Splitting position..."));
  positions::PositionSplitter* splitter = s.splitter.get();
  _start_worker("split-position", [this, splitter, id, parts] {
    try {
      Json result = splitter->split_position(id, parts);
      if (truthy(field(result, "success"))) {
        Q_EMIT close_result_sig(tr_("Position split into " + as_stored(field(result, "parts")) + " parts"));
      } else {
        const Json error = field(result, "error");
        const Json warnings = field(result, "warnings");
        QString text;
        // The most specific reason wins: the error text, then the list of warnings, then a general
        // message.
        if (!error.is_null() && !text_of(error).empty())
          text = q(text_of(error));
        else if (warnings.is_array() && !warnings.empty())
          text = q(text::py_repr(warnings));
        else
          text = tr_("Split failed");
        Q_EMIT close_failed_sig(text);
      }
    } catch (...) {
      const std::string why = log::current_exception_text();
      MLOG_ERROR(logger(), "Split position error: {}", why);
      Q_EMIT close_result_sig(tr_("Split error: ") + q(why));
    }
    Q_EMIT refresh_positions_sig();
  });
}

// --- Close All ----------------------------------------------------------------------------

void MainWindow::close_all() {
  // Asks once in paper mode and a second time, with a typed word, when real money is involved.
  // Nothing is changed until the confirmations have passed.
  auto& s = *_services;
  const QString text = tr_("This will close ALL open positions at market") + "\n" + tr_("and activate the Kill Switch.") +
                       "\n\n" + tr_("Are you sure?");
  if (message_box(this, QMessageBox::Warning, tr_("Close ALL Positions"), text, QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::No) != QMessageBox::Yes)
    return;

  // Real money: a stored mode in any case, or an account the bridge reads as live.
  bool live = lowercase(strip(text_of(s.settings.get("trading_mode", "paper")))) == "live";
  // The bridge can only raise the flag, not lower it, and isn't asked when the stored mode is
  // already live. If it throws, the stored mode decides.
  try {
    live = live || lowercase(s.ib->mode()) == "live";
  } catch (...) {
    MLOG_DEBUG(logger(), "Account mode unreadable: {}", log::current_exception_text());
  }
  if (live) {
    QInputDialog input(this);
    input.setObjectName("liveConfirmDialog");
    set_window_title(&input, "⚠️ LIVE TRADING — CONFIRM");
    input.setLabelText(tr_("You are in LIVE mode with REAL MONEY.") + "\n" +
                       tr_("This will MARKET-CLOSE all positions immediately.") + "\n\n" +
                       tr_("Type CLOSE to confirm:"));
    input.setInputMode(QInputDialog::TextInput);
    const bool ok = input.exec() == QDialog::Accepted;
    // Spaces around the word and its case are ignored, so " close " passes. Dismissing the dialog
    // or typing anything else stops here, before the kill switch or any position is touched.
    if (!ok || input.textValue().trimmed().toUpper() != "CLOSE") {
      _statusbar_set_text(tr_("Close All cancelled — confirmation not matched"));
      return;
    }
  }

  _statusbar_set_text(tr_("Closing all positions..."));
  if (!kill_btn->isChecked()) kill_btn->setChecked(true);  // through its handler, as a press
  // Stops a second run from being started by the button while this one is working. The worker
  // re-enables it by signal, since it may not touch the widget itself.
  close_all_btn->setEnabled(false);
  positions::PositionCloser* closer = s.closer.get();
  _start_worker("close-all", [this, closer] {
    try {
      Json result = closer->close_all(true);
      // A missing or unreadable count is reported as 0.
      const auto closed = read_whole(field(result, "closed")).value_or(0);
      const auto failed = read_whole(field(result, "failed")).value_or(0);
      Q_EMIT close_all_result_sig(tr_(QString("Close All: %1 closed, %2 failed").arg(closed).arg(failed)));
      Q_EMIT refresh_positions_sig();
    } catch (...) {
      const std::string why = log::current_exception_text();
      MLOG_ERROR(logger(), "Close All background thread error: {}", why);
      Q_EMIT close_all_result_sig(tr_("Close All error: ") + q(why));
    }
    // Placed after the try block so that the button comes back after an exception as well.
    Q_EMIT enable_close_all_sig(true);
  });
}

// --- Preflight ----------------------------------------------------------------------------

void MainWindow::run_preflight() {
  PreflightCheck* preflight = _services->preflight.get();
  _statusbar_set_text(tr_("Running preflight check..."));
  _start_worker("preflight", [this, preflight] {
    QString text;
    try {
      const auto rows = preflight->run_all();
      bool all = true;
      QStringList lines;
      for (const auto& r : rows) {
        const bool ok = truthy(field(r, "ok"));
        all = all && ok;
        // Each check is listed, passed or not, so that a failure is shown together with the rest
        // of the results.
        lines << QString(ok ? "✓ " : "✗ ") + q(str_field(r, "name")) + ": " + q(str_field(r, "message"));
      }
      // The + binds tighter than the ?:, so the list is added only to the failure text; the
      // success message stands alone.
      text = all ? tr_("All checks passed!") : tr_("Some checks failed:") + "\n\n" + lines.join("\n");
    } catch (...) {
      text = tr_("Preflight check failed: ") + q(log::current_exception_text());
    }
    // Emitted outside the try block: a failed run must also report, or the status bar would stay
    // at "Running preflight check...".
    Q_EMIT preflight_done_sig(text);
  });
}

void MainWindow::_on_preflight_done_ui(const QString& text) {
  // Set before the message box, which holds this method until the user dismisses it.
  _statusbar_set_text(tr_("Ready"));
  message_box(this, QMessageBox::Information, tr_("Preflight Check"), text);
}

}  // namespace morvane::ui

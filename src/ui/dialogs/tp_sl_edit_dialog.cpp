/*
 * Turns a trade row into display values, previews what a new exit price means in money, and sends
 * the change through a TpSlEditCall on a worker thread. A press goes from _on_submit or _on_remove
 * to _start, which locks the inputs and launches the worker; the result returns as _result_sig,
 * whose slot joins the worker and then calls _on_result. The worker uses copies and meets the
 * dialog only through the Shared block, whose mutex guards the dialog pointer. The trade view has
 * to be derived before _build, which picks labels and buttons from it.
 */
#include "ui/dialogs/tp_sl_edit_dialog.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <mutex>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "common/value_read.h"
#include "positions/position_editor.h"
#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/display_format.h"
#include "ui/widgets/toast.h"

namespace morvane::ui {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("ui.tp_sl_edit");
  return lg;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Missing, unreadable, NaN and infinite values all give nullopt, so callers can fall back with one
// test and never calculate with a non-finite number.
std::optional<double> number_field(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return std::nullopt;
  auto d = value::read_number(row[key]);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A stored text field; "?" when missing or empty.
QString text_or_unknown(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || row[key].is_null()) return "?";
  const std::string t = value::strip(value::text_of(row[key]));
  return t.empty() ? QString("?") : q(t);
}

// 5800.0 -> "5800", 5802.5 -> "5802.5".
QString general(double v) {
  std::string t = text::py_float(v);
  if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
  return q(t);
}

// One decimal, always signed: "+2.5", "-0.3", "+0.0".
QString signed_pct(double pct) {
  const std::string t = text::fixed(pct, 1);
  // The sign is read from the rounded text, not from the number, so it always agrees with the
  // digits shown.
  return q(t.front() == '-' ? t : "+" + t);
}

// Only these three variants name a theme colour here; the empty variant and any other text use the
// plain text colour.
QString status_color(const QString& variant) {
  if (variant == "success" || variant == "danger" || variant == "info") return theme().color(variant.toStdString());
  return theme().color("text");
}

}  // namespace

TpSlEditCall position_editor_call(positions::PositionEditor& editor) {
  // The lambda captures a pointer, so copies of the call, such as the one the worker takes, all
  // reach the same editor.
  positions::PositionEditor* e = &editor;
  return [e](const std::string& op, const std::string& id, double price) -> Json {
    if (op == "add_tp") return e->add_tp(id, price);
    if (op == "update_tp") return e->update_tp(id, price);
    if (op == "add_sl") return e->add_sl(id, price);
    if (op == "update_sl") return e->update_sl(id, price);
    if (op == "remove_tp") return e->remove_tp(id);
    if (op == "remove_sl") return e->remove_sl(id);
    // In the dialog this surfaces as a failed result, because the worker in _start catches
    // whatever the call throws.
    throw std::invalid_argument("unknown editor operation " + op);
  };
}

std::string normalise_tp_sl_side(const QString& side) {
  // Surrounding spaces and case don't matter: " TP " gives "tp", while "stop" and an empty text
  // give "sl".
  return side.trimmed().toLower().startsWith('t') ? "tp" : "sl";
}

TpSlTradeView tp_sl_trade_view(const Json& trade, const std::string& side) {
  TpSlTradeView v;
  // The entry price is used only when fill_price is missing or not a finite number; a stored 0 is
  // taken as it is, and the impact preview then stays empty.
  if (auto fill = number_field(trade, "fill_price"))
    v.fill_price = *fill;
  else if (auto entry = number_field(trade, "entry_price"))
    v.fill_price = *entry;
  // A stored price of 0 or below counts as no exit, which later makes the submit button create one
  // instead of updating it.
  if (auto exit = number_field(trade, side == "tp" ? "tp_price" : "sl_price"); exit && *exit > 0) v.current_exit = exit;

  QString qty_text = "?";
  // Takes the first whole number above 0, so a fill_qty of 0 falls through to quantity_requested.
  // The cap is applied while the value is still 64 bits wide, so the cast to int can't overflow.
  for (const char* key : {"fill_qty", "quantity_requested"}) {
    if (!trade.is_object() || !trade.contains(key)) continue;
    auto whole = value::read_whole(trade[key]);
    if (whole && *whole > 0) {
      v.quantity = static_cast<int>(std::min<std::int64_t>(*whole, 1'000'000));
      break;
    }
  }
  // The shown quantity is searched separately because it may be text or a fraction, which the
  // whole-number loop above passes over. Zero and blank values are skipped: fill_qty 0 with
  // quantity_requested 3 shows "qty 3".
  for (const char* key : {"fill_qty", "quantity_requested"}) {
    if (!trade.is_object() || !trade.contains(key) || trade[key].is_null()) continue;
    auto d = value::read_number(trade[key]);
    if (d && *d == 0) continue;
    const std::string t = value::strip(value::text_of(trade[key]));
    if (t.empty()) continue;
    qty_text = d && std::isfinite(*d) ? general(*d) : q(t);
    break;
  }
  // A missing strike appears as 0 in the contract line, whereas a missing symbol, right or expiry
  // appears as "?".
  const auto strike = number_field(trade, "strike");
  v.contract_line = text_or_unknown(trade, "symbol") + " " + general(strike.value_or(0.0)) + " " +
                    text_or_unknown(trade, "right") + " " + text_or_unknown(trade, "expiry") + " · qty " + qty_text;

  // An existing exit is the starting point for an edit. Without one the suggestion comes from the
  // fill: at 2.00 a take profit starts at 2.60 and a stop loss at 1.00.
  if (v.current_exit)
    v.initial_price = *v.current_exit;
  else
    v.initial_price = text::round_cents(v.fill_price * (side == "tp" ? 1.3 : 0.5));
  return v;
}

TpSlImpact tp_sl_impact(const std::string& side, double fill, double price, int quantity) {
  // Written as a negated test so that NaN is turned away along with 0 and negative fills; it also
  // keeps the division below from dividing by zero.
  if (!(fill > 0)) return {};
  const double diff = price - fill;
  // One option contract covers 100 units. A fill of 2.00, a new price of 2.60 and 2 contracts give
  // 0.60 * 100 * 2 = 120 dollars and 30 percent, shown as "+$120 target gain (+30.0%)".
  const double dollars = diff * 100.0 * quantity;
  const double pct = diff / fill * 100.0;
  const QString amount = q(text::grouped(dollars, 0));
  const QString p = signed_pct(pct);
  // For a take profit a price under the fill is only warned about, not refused; for a stop the
  // same position is the normal case, and a price above the fill locks in a gain.
  if (side == "tp") {
    if (price > fill) return {"+$" + amount + " target gain (" + p + "%)", "pnl_pos"};
    if (price < fill) return {"⚠ $" + amount + " locked-in LOSS (" + p + "%) — accepted", "warning"};
    return {"Break-even exit", "info"};
  }
  if (price < fill) return {"$" + amount + " max loss (" + p + "%)", "pnl_neg"};
  if (price > fill) return {"✓ +$" + amount + " GUARANTEED profit stop (" + p + "%)", "pnl_pos"};
  return {"Break-even stop", "info"};
}

// --- The dialog ------------------------------------------------------------------------------

struct TpSlEditDialog::Shared {
  // Held by the worker across its null check and its emit, and by the destructor while it clears
  // the pointer, so the dialog can't go away between the two.
  std::mutex m;
  TpSlEditDialog* dialog = nullptr;  // cleared by the destructor before it joins
};

// A null editor becomes an empty call. The dialog still opens, and a press then ends in the error
// "no position editor".
TpSlEditDialog::TpSlEditDialog(QWidget* parent, positions::PositionEditor* editor, const Json& trade,
                               const QString& side)
    : TpSlEditDialog(parent, editor ? position_editor_call(*editor) : TpSlEditCall(), trade, side) {}

TpSlEditDialog::TpSlEditDialog(QWidget* parent, TpSlEditCall call, const Json& trade, const QString& side)
    : QDialog(parent),
      _call(std::move(call)),
      _trade(trade.is_object() ? trade : Json::object()),
      _side(normalise_tp_sl_side(side)),
      _shared(std::make_shared<Shared>()) {
  _shared->dialog = this;
  // Stays empty when the row has no usable id; _on_submit and _on_remove test for that before they
  // start a worker.
  if (_trade.contains("signal_id") && !_trade["signal_id"].is_null())
    _signal_id = value::strip(value::text_of(_trade["signal_id"]));
  _view = tp_sl_trade_view(_trade, _side);
  // The signal is emitted on the worker thread with the Shared mutex held. Queuing makes the emit
  // return at once and runs this slot on the GUI thread, so the join here waits only for the
  // worker's last few steps. work_settled comes last, when _busy is already cleared and the status
  // line is set.
  connect(this, &TpSlEditDialog::_result_sig, this,
          [this](std::shared_ptr<const Json> r) {
            _join_worker();
            _on_result(r ? *r : Json());
            Q_EMIT work_settled();
          },
          Qt::QueuedConnection);
  _build();
}

TpSlEditDialog::~TpSlEditDialog() {
  {
    // The lock is released before the join below: a worker that has its result needs this mutex to
    // finish, and joining while holding it would deadlock.
    std::lock_guard g(_shared->m);
    _shared->dialog = nullptr;
  }
  // Blocks until a running editor call returns; its result is then dropped, since the pointer is
  // already null.
  _join_worker();
}

QString TpSlEditDialog::display_name() const { return _side == "tp" ? "Take Profit" : "Stop Loss"; }
QString TpSlEditDialog::side_label() const { return _side == "tp" ? "TP" : "SL"; }

void TpSlEditDialog::_build() {
  auto& t = theme();
  setModal(true);
  setMinimumWidth(420);
  set_window_title(this, "Edit " + display_name());
  setStyleSheet(QString("QDialog { background: %1; } QLabel { color: %2; background: transparent; }")
                    .arg(t.color("bg_app"), t.color("text")));

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 18, 20, 16);
  v->setSpacing(12);

  auto* header = make_label("Edit " + display_name(), this);
  header->setStyleSheet(t.font_css("h2", true));
  v->addWidget(header);

  _contract = make_label(_view.contract_line, this);
  _contract->setObjectName("contractLine");
  _contract->setStyleSheet(QString("color: %1;").arg(t.color("text_secondary")) + t.font_css("sm"));
  v->addWidget(_contract);

  auto* card = new QFrame(this);
  card->setObjectName("tpSlCard");
  card->setStyleSheet(QString("QFrame#tpSlCard { background: %1; border: 1px solid %2; border-radius: %3px; }")
                          .arg(t.color("bg_panel"), t.color("border"))
                          .arg(t.radius("md")));
  auto* form = new QFormLayout(card);
  form->setContentsMargins(16, 14, 16, 14);
  form->setSpacing(8);

  _fill_value = make_label(_view.fill_price > 0 ? "$" + q(text::fixed(_view.fill_price, 2)) : kDash, card);
  _fill_value->setStyleSheet(t.font_css("base", true));
  add_row(form, "Fill price:", _fill_value);

  _current_value = make_label(_view.current_exit ? "$" + q(text::fixed(*_view.current_exit, 2)) : kDash + " (not set)",
                              card);
  _current_value->setStyleSheet(QString("color: %1;").arg(t.color(_view.current_exit ? "text" : "text_secondary")) +
                                t.font_css("base", true));
  add_row(form, "Current " + display_name() + ":", _current_value);

  auto* price_row = new QHBoxLayout();
  price_row->setSpacing(6);
  auto* dollar = make_label("$", card);
  dollar->setStyleSheet("color: #ccc; font-size: 13px;");
  price_row->addWidget(dollar);
  _price = new QDoubleSpinBox(card);
  _price->setObjectName("newPrice");
  _price->setDecimals(2);
  // Decimals and range are set before the value, because the spin box rounds and clamps on
  // setValue. With no fill price and no exit the initial 0.0 becomes 0.01.
  _price->setRange(0.01, 9999.99);
  _price->setSingleStep(0.05);
  _price->setMinimumHeight(34);
  _price->setValue(_view.initial_price);
  price_row->addWidget(_price, 1);
  add_row(form, "New " + display_name() + ":", price_row);

  _impact = make_label("", card);
  _impact->setObjectName("impact");
  add_row(form, "Impact:", _impact);
  v->addWidget(card);

  _status = make_label("", this);
  _status->setObjectName("status");
  _status->setWordWrap(true);
  _status->setAlignment(Qt::AlignCenter);
  _set_status("", "");
  v->addWidget(_status);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  // Without a current exit there is nothing to remove and _remove stays null, so code that uses it
  // has to check.
  if (_view.current_exit) {
    _remove = make_push_button("Remove " + display_name(), this);
    _remove->setObjectName("remove");
    _remove->setStyleSheet(t.button("ghost"));
    _remove->setMinimumHeight(34);
    // Dialog buttons are auto-default unless told otherwise, and a focused one would take over the
    // Enter key; switching it off here and on Cancel leaves Enter to the submit button.
    _remove->setAutoDefault(false);
    connect(_remove, &QPushButton::clicked, this, &TpSlEditDialog::_on_remove);
    buttons->addWidget(_remove);
  }
  _cancel = make_push_button("Cancel", this);
  _cancel->setObjectName("cancel");
  _cancel->setStyleSheet(t.button("default"));
  _cancel->setMinimumHeight(34);
  _cancel->setAutoDefault(false);
  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(_cancel);
  _submit = make_push_button((_view.current_exit ? "Update " : "Create ") + display_name(), this);
  _submit->setObjectName("submit");
  _submit->setStyleSheet(t.button("primary"));
  _submit->setMinimumHeight(34);
  _submit->setDefault(true);
  connect(_submit, &QPushButton::clicked, this, &TpSlEditDialog::_on_submit);
  buttons->addWidget(_submit);
  v->addLayout(buttons);

  // Connected after setValue, so the initial price triggers no update; the direct call below fills
  // the first preview.
  connect(_price, &QDoubleSpinBox::valueChanged, this, [this] { _update_impact(); });
  _update_impact();
}

void TpSlEditDialog::_update_impact() {
  const TpSlImpact impact = tp_sl_impact(_side, _view.fill_price, _price->value(), _view.quantity);
  _impact_color = impact.color_token;
  set_text(_impact, impact.text);
  _impact->setStyleSheet((impact.color_token.isEmpty()
                              ? QString()
                              : QString("color: %1;").arg(theme().color(impact.color_token.toStdString()))) +
                         theme().font_css("sm"));
}

void TpSlEditDialog::_set_status(const QString& text, const QString& variant) {
  _status_variant = variant;
  set_text(_status, text);
  _status->setStyleSheet(QString("color: %1; padding: 4px;").arg(status_color(variant)));
}

// Cancel is left out on purpose of this switch: it stays usable while a worker runs.
void TpSlEditDialog::_set_inputs_enabled(bool enabled) {
  _price->setEnabled(enabled);
  _submit->setEnabled(enabled);
  if (_remove) _remove->setEnabled(enabled);
}

void TpSlEditDialog::_on_submit() {
  // The disabled button already blocks a second click, but this method is public and can be called
  // directly.
  if (_busy) return;
  const double price = _price->value();
  // Builds the names position_editor_call knows: "update_tp" when a take profit exists, "add_sl"
  // when no stop does.
  const std::string op = std::string(_view.current_exit ? "update_" : "add_") + _side;
  if (_signal_id.empty()) {
    _set_status("Trade has no signal_id — cannot edit", "danger");
    return;
  }
  _set_status("Sending update to IB…", "info");
  _start(op, price, "tpsl-edit-" + _side);
}

void TpSlEditDialog::_on_remove() {
  if (_busy || _signal_id.empty()) return;
  // Only removing a stop asks first, with Cancel as the default button, so a stray Enter keeps the
  // protection. A take profit is removed straight away.
  if (_side == "sl") {
    const auto answer = message_box(
        this, QMessageBox::Question, "Remove Stop Loss?",
        "Removing the stop loss leaves this position without automatic downside protection.\n\nProceed?",
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Yes) return;
  }
  _set_status("Removing " + side_label() + "…", "info");
  // The price is a placeholder, as the remove operations take only the id.
  _start("remove_" + _side, 0.0, "tpsl-remove-" + _side);
}

void TpSlEditDialog::_start(const std::string& op, double price, const std::string& thread_name) {
  _join_worker();  // the last press's worker has delivered; only its join is left
  _busy = true;
  _set_inputs_enabled(false);
  // Everything the worker needs is copied on the GUI thread, so the lambda captures no `this` and
  // reads no dialog member.
  auto shared = _shared;
  TpSlEditCall call = _call;
  const std::string id = _signal_id;
  try {
    _worker = start_thread(thread_name, [shared, call, op, id, price] {
      Json result;
      try {
        if (!call) throw std::runtime_error("no position editor");
        result = call(op, id, price);
      } catch (...) {
        // An exception leaving a thread function would end the program, so each one becomes a
        // failed result that the status line can show.
        result = {{"success", false}, {"error", log::current_exception_text()}};
      }
      // Null, an empty object and any other JSON type all mean the editor reported nothing, and
      // are shown as a failure.
      if (result.is_null() || (result.is_object() && result.empty()) || !result.is_object())
        result = {{"success", false}, {"error", "No result from editor"}};
      auto boxed = std::make_shared<const Json>(std::move(result));
      std::lock_guard g(shared->m);
      if (shared->dialog) Q_EMIT shared->dialog->_result_sig(boxed);
    });
  } catch (...) {
    // With no worker there will be no signal, so the failure is handled directly; that also clears
    // _busy and unlocks the inputs.
    MLOG_ERROR(logger(), "TP/SL edit thread not started: {}", log::current_exception_text());
    _on_result({{"success", false}, {"error", log::current_exception_text()}});
  }
}

// The joinable test makes this a no-op before the first press and after a join, so the slot,
// _start and the destructor can all call it.
void TpSlEditDialog::_join_worker() {
  if (_worker.joinable()) _worker.join();
}

void TpSlEditDialog::_on_result(const Json& result) {
  _busy = false;
  _set_inputs_enabled(true);
  // A result without a "success" field counts as failed.
  const bool ok = result.is_object() && value::truthy(result.value("success", Json(false)));
  if (ok) {
    _set_status("✓ " + side_label() + " updated successfully", "success");
    try {
      // The toast goes over the parent's window because this dialog closes shortly afterwards;
      // without a parent the dialog itself has to carry it.
      QWidget* over = parentWidget() ? parentWidget()->window() : static_cast<QWidget*>(this);
      show_toast(over, side_label() + " updated", "success");
    } catch (...) {
      MLOG_DEBUG(logger(), "Edit toast not shown: {}", log::current_exception_text());
    }
    _accept_pending = true;
    // The delay leaves the success text readable before the dialog closes. With `this` as context
    // the timer is dropped if the dialog is destroyed first.
    QTimer::singleShot(ACCEPT_DELAY_MS, this, [this] {
      _accept_pending = false;
      accept();
    });
    return;
  }
  std::string error;
  if (result.is_object() && result.contains("error") && !result["error"].is_null())
    error = value::text_of(result["error"]);
  _set_status("✗ " + (error.empty() ? QString("Unknown error") : q(error)), "danger");
}

}  // namespace morvane::ui

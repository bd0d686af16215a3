// Save, its validations and confirmations, the strategy submission, Reset to
// Defaults and the half-day dates of the Settings dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/logging.h"
#include "common/text_format.h"
#include "foundation/settings.h"
#include "ui/dialogs/autostart.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/dialogs/settings_sets.h"
#include "ui/dialogs/strategy_submit_worker.h"
#include "ui/i18n/qt_text.h"

namespace morvane::ui {

namespace {

// Built on first call and shared from then on, so it does not depend on the order in which static
// objects of other files are set up.
log::Logger& logger() {
  static log::Logger lg = log::get("settings_dialog");
  return lg;
}

// Strategy ids the program adds by itself; the service never hears of them.
bool is_local_strategy(const std::string& id) { return id == "manual" || id == "test_signal"; }

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// --- live switch confirmation ------------------------------------------------------

LiveSwitchConfirmDialog::LiveSwitchConfirmDialog(const QString& settings_line, QWidget* parent) : QDialog(parent) {
  set_window_title(this, "⚠ Switching to LIVE Mode");
  setMinimumWidth(440);
  setModal(true);
  auto* v = new QVBoxLayout(this);
  v->setSpacing(12);
  auto* warning = make_label("You are about to enable LIVE trading.\nReal money will be used for all orders.", this);
  warning->setStyleSheet(QStringLiteral("color: #ff6b6b; font-size: 13px; font-weight: bold;"));
  v->addWidget(warning);
  // The third box carries the caller's line with the current quantity, take profit and stop loss,
  // so the user ticks the actual numbers rather than a general promise.
  for (const QString& text : {QStringLiteral("I understand real money will be at risk"),
                              QStringLiteral("I have tested in Paper mode first"), settings_line}) {
    auto* box = make_check_box(text, this);
    // _update reads _word and _confirm, which are created further down, so nothing may tick a box
    // before the constructor has run to its end.
    connect(box, &QCheckBox::toggled, this, [this] { _update(); });
    _boxes.push_back(box);
    v->addWidget(box);
  }
  v->addWidget(make_label("Type \"LIVE\" to confirm:", this));
  _word = new QLineEdit(this);
  set_placeholder_text(_word, QStringLiteral("LIVE"));
  connect(_word, &QLineEdit::textChanged, this, [this] { _update(); });
  v->addWidget(_word);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  _cancel = make_push_button("Cancel", this);
  _confirm = make_push_button("Confirm Switch", this);
  _confirm->setStyleSheet(QStringLiteral(
      "QPushButton { background: #cc3333; color: white; font-weight: bold; border: none; border-radius: 4px;"
      " padding: 8px 20px; } QPushButton:disabled { background: #555; color: #888; }"));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in the text field
  // would then press one of them. With this off, the switch takes a deliberate press on the
  // button.
  for (auto* b : {_cancel, _confirm}) b->setAutoDefault(false);
  // _update runs only when a box or the text changes, so the starting state has to be set by hand.
  _confirm->setEnabled(false);
  row->addWidget(_cancel);
  row->addWidget(_confirm);
  v->addLayout(row);
  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_confirm, &QPushButton::clicked, this, &QDialog::accept);
}

// Works the state out afresh from all the inputs on each change, so unticking a box or editing the
// word disables the button again. Spaces around the word are ignored: " live " passes, "LIVE!"
// does not.
void LiveSwitchConfirmDialog::_update() {
  bool all = true;
  for (auto* b : _boxes) all = all && b->isChecked();
  _confirm->setEnabled(all && _word->text().trimmed().toUpper() == QStringLiteral("LIVE"));
}

// Fills the line for the confirmation and runs it modally. In both mode combos index 0 means
// percent and any other index dollars.
bool SettingsDialog::_confirm_live_switch() {
  auto unit = [](QComboBox* mode) { return mode->currentIndex() == 0 ? QStringLiteral("%") : QStringLiteral("$"); };
  // The first arg fills %1. The second call fills the four remaining markers in one pass, so a "%"
  // unit put into the text cannot be taken for the start of another marker.
  const QString line = QStringLiteral("I have verified my trade settings (Qty: %1, TP: %2%3, SL: %4%5)")
                           .arg(_quantity->value())
                           .arg(qs(text::py_float(_tp_value->value())), unit(_tp_mode),
                                qs(text::py_float(_sl_value->value())), unit(_sl_mode));
  LiveSwitchConfirmDialog confirm(line, this);
  // Cancel, Escape and the title-bar close all end in something other than Accepted and count as a
  // no.
  return confirm.exec() == QDialog::Accepted;
}

// --- save -------------------------------------------------------------------------

std::vector<std::string> SettingsDialog::_ticked_strategies() const {
  // Box i stands for STRATEGY_IDS[i], so the boxes must be built in that array's order and must
  // not outnumber it. The result keeps that order, which save relies on nowhere: it sorts a copy
  // before comparing.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < _strategy_boxes.size(); ++i)
    if (_strategy_boxes[i]->isChecked()) out.emplace_back(STRATEGY_IDS[i]);
  return out;
}

// Runs the checks in a fixed order and returns at the first refusal, leaving the dialog open with
// its edits. Once they pass, the update is built in full and goes either straight to
// _apply_and_close or into _pending_save, where it waits for the service's answer in
// on_strategy_submit_done.
void SettingsDialog::save() {
  if (_busy) return;
  // Returns nothing, so "return stop(...)" shows the message and leaves save in one statement.
  // Only the title is passed through i18n::step here; the text must arrive ready, as callers may
  // have put a strategy id in front of it.
  auto stop = [this](const char* title, const QString& text) {
    message_box(this, QMessageBox::Warning, i18n::step(QString::fromUtf8(title)), text);
  };
  auto fixed = [](const char* text) { return i18n::step(QString::fromUtf8(text)); };

  // 1. Paper to live asks first.
  const std::string mode = _mode->currentData().toString() == QStringLiteral("paper") ? "paper" : "live";
  // Case and outer spaces in the stored value do not matter, and a blank one counts as paper. Any
  // text other than "live" therefore leads to the confirmation when live is chosen.
  std::string stored_mode = text::to_lower(text::trim(text::py_str(_store.get("ib_mode"))));
  if (stored_mode.empty()) stored_mode = "paper";
  // Asked only on the way into live: live staying live, or going back to paper, passes without a
  // question. A no returns before the maps or the store are touched.
  if (mode == "live" && stored_mode != "live" && !_confirm_live_switch()) return;

  // 2-3. The shown view into the maps, then the two global sets.
  _flush_current_view();
  const Json global = _strategy_tp_sl_data[GLOBAL_SCOPE];
  const Json global_pm = _premarket_tp_data[GLOBAL_SCOPE];
  const bool master = _premarket_switch->isChecked();

  // 4. Validations, the first failure stops.
  if (sets::dynamic_on(global)) {
    if (sets::number(global, "dynamic_tp_step_pct") <= 0)
      return stop("Invalid Dynamic TP", fixed("Global: Dynamic TP step % must be greater than 0."));
    if (sets::number(global, "dynamic_tp_max_pct") <= 0)
      return stop("Invalid Dynamic TP", fixed("Global: Dynamic TP max % must be greater than 0."));
    if (sets::number(global, "dynamic_tp_max_pct") < sets::number(global, "tp_value"))
      return stop("Invalid Dynamic TP", fixed("Global: Dynamic TP max % cannot be lower than base TP %."));
  }
  // With the switch off, the pre-market values do not apply and cannot block a save, though
  // collect_save_dict still writes them. They are checked at the first save with the switch on.
  if (master) {
    if (sets::flag(global_pm, "tp_enabled") && sets::number(global_pm, "tp_value") <= 0)
      return stop("Invalid Pre-Market TP", fixed("Pre-market: TP value must be greater than 0."));
    if (sets::dynamic_on(global_pm)) {
      if (sets::number(global_pm, "dynamic_tp_step_pct") <= 0)
        return stop("Invalid Pre-Market Dynamic TP", fixed("Pre-market: Dynamic TP step % must be > 0."));
      if (sets::number(global_pm, "dynamic_tp_max_pct") <= 0)
        return stop("Invalid Pre-Market Dynamic TP", fixed("Pre-market: Dynamic TP max % must be > 0."));
      if (sets::number(global_pm, "dynamic_tp_max_pct") < sets::number(global_pm, "tp_value"))
        return stop("Invalid Pre-Market Dynamic TP",
                    fixed("Pre-market: Dynamic TP max % cannot be lower than base TP %."));
    }
  }
  const bool sl_on = sets::flag(global, "sl_enabled");
  const std::string sl_mode = sets::mode(global, "sl_mode");
  const double sl_value = sets::number(global, "sl_value");
  if (sets::flag(global, "tp_enabled") && sets::number(global, "tp_value") <= 0)
    return stop("Invalid Take Profit", sets::mode(global, "tp_mode") == "%"
                                           ? fixed("Global: TP % must be greater than 0.")
                                           : fixed("Global: TP $ value must be greater than 0."));
  if (sl_on && sl_value <= 0)
    return stop("Invalid Stop Loss", fixed("Global: Stop Loss value must be greater than 0 when enabled."));

  // 5. A wide stop loss asks.
  if (sl_on) {
    // Stays empty when there is nothing to ask. The percent limit is inclusive and the dollar
    // limit is not: 90% asks and 89.9% does not, while $50.01 asks and $50.00 does not. Only the
    // global stop loss is looked at, and No is the default button, so a stray Enter does not save.
    QString warning;
    if (sl_mode == "%" && sl_value >= 90.0)
      warning = QStringLiteral("Global stop loss is set to %1% — this means you'd lose\nup to %1% of your entry price "
                               "before the SL triggers.\n\nAre you sure this is correct?")
                    .arg(qs(text::py_float(sl_value)));
    else if (sl_mode == "$" && sl_value > 50.0)
      warning = QStringLiteral("Global stop loss is set to $%1 below entry price.\nFor typical SPXW options ($1-$10), "
                               "this may provide very little protection.\n\nAre you sure this is correct?")
                    .arg(qs(text::fixed(sl_value, 2)));
    if (!warning.isEmpty() &&
        message_box(this, QMessageBox::Warning, i18n::step(QStringLiteral("Stop Loss Warning")), warning,
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
      return;
  }

  // 6. Each strategy with its own regular values.
  for (const auto& [id, set] : _strategy_tp_sl_data.items()) {
    // A set without use_custom is passed over, as its numbers are not in force. The strategy need
    // not be ticked for its set to be checked, because its values are stored either way.
    if (id == GLOBAL_SCOPE || !sets::flag(set, "use_custom")) continue;
    const QString who = qs(id);
    if (sets::dynamic_on(set)) {
      if (sets::number(set, "dynamic_tp_step_pct") <= 0)
        return stop("Invalid Dynamic TP", who + QStringLiteral(": Dynamic TP step % must be > 0."));
      if (sets::number(set, "dynamic_tp_max_pct") <= 0)
        return stop("Invalid Dynamic TP", who + QStringLiteral(": Dynamic TP max % must be > 0."));
      if (sets::number(set, "dynamic_tp_max_pct") < sets::number(set, "tp_value"))
        return stop("Invalid Dynamic TP", who + QStringLiteral(": Dynamic TP max < base TP."));
    }
    if (sets::flag(set, "tp_enabled") && sets::number(set, "tp_value") <= 0)
      return stop("Invalid Take Profit", who + QStringLiteral(": TP value must be > 0."));
    if (sets::flag(set, "sl_enabled") && sets::number(set, "sl_value") <= 0)
      return stop("Invalid Stop Loss", who + QStringLiteral(": SL value must be > 0 when enabled."));
  }

  // 7. Each strategy with its own pre-market values, while they apply.
  if (master) {
    for (const auto& [id, set] : _premarket_tp_data.items()) {
      if (id == GLOBAL_SCOPE || !sets::flag(set, "use_custom")) continue;
      const QString who = qs(id);
      // Checked before the dynamic values: with take profit on, the base is above 0 from here on,
      // so a maximum that is not below the base is above 0 as well.
      if (sets::flag(set, "tp_enabled") && sets::number(set, "tp_value") <= 0)
        return stop("Invalid Pre-Market TP", who + QStringLiteral(": pre-market TP value must be > 0."));
      if (sets::dynamic_on(set)) {
        if (sets::number(set, "dynamic_tp_step_pct") <= 0)
          return stop("Invalid Pre-Market Dynamic TP", who + QStringLiteral(": pre-market dynamic step % must be > 0."));
        if (sets::number(set, "dynamic_tp_max_pct") < sets::number(set, "tp_value"))
          return stop("Invalid Pre-Market Dynamic TP",
                      who + QStringLiteral(": pre-market dynamic max % cannot be lower than base TP %."));
      }
    }
  }

  // 8. The login entry follows auto_start only once the save is stored (_apply_and_close).

  // 9. At least one strategy.
  const std::vector<std::string> selected = _ticked_strategies();
  // Counts only the strategy boxes. The manual and test-signal features add their ids later, in
  // collect_save_dict, and do not satisfy this rule.
  if (selected.empty())
    return stop("Strategy Required", fixed("You must select at least one strategy to follow."));

  // 10-11. A changed selection goes to the service first. Only the service's
  // own strategies count: the locally added ids never reach it.
  std::vector<std::string> stored;
  // Entries that are not text, or are blank, are dropped along with the local ids. Without that
  // filter, a stored "manual" would make each save look like a changed selection and send it to
  // the service again.
  if (const Json list = _store.get("selected_strategies"); list.is_array())
    for (const Json& e : list)
      if (e.is_string())
        if (std::string id = text::trim(e.get<std::string>()); !id.empty() && !is_local_strategy(id))
          stored.push_back(id);
  // A copy is sorted so that selected keeps its order for the service and the store. Sorting makes
  // order irrelevant: stored ["b", "a", "manual"] against ticked a and b gives [a, b] on both
  // sides, and nothing is submitted.
  std::vector<std::string> wanted = selected;
  std::sort(stored.begin(), stored.end());
  std::sort(wanted.begin(), wanted.end());
  // Collected before any submission starts, so what is stored later is what the dialog held when
  // Save was pressed, not when the service answered.
  const Json update = collect_save_dict(mode, global, global_pm, selected);
  if (wanted != stored) {
    // Must be set before the call, which clears it again if the service cannot be asked; on
    // success on_strategy_submit_done takes the update from here.
    _pending_save = update;
    _start_strategy_submit(selected);
    return;
  }
  _apply_and_close(update);
}

Json SettingsDialog::collect_save_dict(const std::string& mode, const Json& global_regular,
                                       const Json& global_premarket, const std::vector<std::string>& selected) {
  // Writes nothing itself. The per-strategy sets come from the two maps and the rest from the
  // widgets and arguments, so _flush_current_view has to run first or the edits of the view on
  // screen would be missing.
  Json u = Json::object();
  u["default_quantity"] = _quantity->value();
  const QString cap = _cap_mode->currentData().toString();
  // A combo entry without data falls back to "signal", so the key is not stored blank.
  u["entry_cap_mode"] = cap.isEmpty() ? std::string("signal") : cap.toStdString();
  // Rounds to whole cents: 1.236 becomes 123.6, then 124, then 1.24.
  u["entry_cap_custom_price"] = std::round(_cap_price->value() * 100.0) / 100.0;
  u["entry_timeout_seconds"] = _entry_timeout->value();

  const Json& g = global_regular;
  u["tp_enabled"] = sets::flag(g, "tp_enabled");
  u["tp_mode"] = sets::mode(g, "tp_mode");
  u["tp_value"] = sets::number(g, "tp_value");
  u["dynamic_tp_enabled"] = sets::dynamic_on(g);
  for (const char* k : {"dynamic_tp_loss_threshold_pct", "dynamic_tp_step_pct", "dynamic_tp_max_pct"})
    u[k] = sets::number(g, k);
  u["sl_enabled"] = sets::flag(g, "sl_enabled");
  u["sl_mode"] = sets::mode(g, "sl_mode");
  u["sl_value"] = sets::number(g, "sl_value");

  const bool master = _premarket_switch->isChecked();
  u["premarket_settings_enabled"] = master;
  // Sticky: once stored as true, or once saved with the switch on, it stays true through later
  // saves with the switch off.
  u["premarket_seeded"] = as_bool(_store.get("premarket_seeded"), false) || master;
  // Writes one take-profit set under a key prefix. "premarket_" turns tp_value into
  // premarket_tp_value, while an empty prefix gives the plain keys, so a strategy's entry can hold
  // both sets side by side.
  auto put_tp = [](Json& into, const std::string& prefix, const Json& set) {
    into[prefix + "tp_enabled"] = sets::flag(set, "tp_enabled");
    into[prefix + "tp_mode"] = sets::mode(set, "tp_mode");
    into[prefix + "tp_value"] = sets::number(set, "tp_value");
    into[prefix + "dynamic_tp_enabled"] = sets::flag(set, "dynamic_tp_enabled");
    for (const char* k : {"dynamic_tp_loss_threshold_pct", "dynamic_tp_step_pct", "dynamic_tp_max_pct"})
      into[prefix + k] = sets::number(set, k);
  };
  put_tp(u, "premarket_", global_premarket);

  // A strategy may appear in only one of the maps. The set joins the ids of both, each once and in
  // sorted order.
  std::set<std::string> ids;
  for (const Json* map : {&_strategy_tp_sl_data, &_premarket_tp_data})
    for (const auto& [id, set] : map->items())
      if (id != GLOBAL_SCOPE) ids.insert(id);
  Json strategies = Json::object();
  const Json empty = Json::object();
  for (const std::string& id : ids) {
    // The contains test keeps operator[] from adding an entry to the map for a strategy that has
    // none. A missing set is read as an empty object; empty is a named variable because the
    // references must outlive this line.
    const Json& regular = _strategy_tp_sl_data.contains(id) ? _strategy_tp_sl_data[id] : empty;
    const Json& pm = _premarket_tp_data.contains(id) ? _premarket_tp_data[id] : empty;
    const bool own = sets::flag(regular, "use_custom");
    const bool pm_own = sets::flag(pm, "use_custom");
    // A strategy that uses custom values in neither session gets no entry. One custom session is
    // enough for a full entry: with only pre-market custom, use_custom is false but the regular
    // values are written too.
    if (!own && !pm_own) continue;
    Json entry = Json::object();
    entry["use_custom"] = own;
    put_tp(entry, "", regular);
    entry["sl_enabled"] = sets::flag(regular, "sl_enabled");
    entry["sl_mode"] = sets::mode(regular, "sl_mode");
    entry["sl_value"] = sets::number(regular, "sl_value");
    entry["premarket_use_custom"] = pm_own;
    put_tp(entry, "premarket_", pm);
    strategies[id] = entry;
  }
  u["strategy_settings"] = strategies;

  u["max_open_positions"] = _max_open->value();
  u["max_daily_trades"] = _max_daily->value();
  u["max_signal_age_sec"] = _max_age->value();
  u["auto_close_0dte"] = _auto_close->isChecked();
  u["auto_close_0dte_minutes"] = _auto_close_minutes->value();
  // Lines that are not valid dates are dropped here without a message, so the stored text can be
  // shorter than what was typed.
  u["half_day_holidays"] = normalize_half_day_dates(Json(_half_day->toPlainText().toStdString())).toStdString();
  // Both mode keys get the same value and must stay in step; save reads ib_mode to decide whether
  // going live needs confirming.
  u["ib_mode"] = mode;
  u["trading_mode"] = mode;
  u["ib_port"] = _port->value();
  u["ib_client_id"] = _client_id->value();
  u["sound_enabled"] = _sound->isChecked();
  u["sound_volume"] = _volume->value();
  u["minimize_to_tray"] = _tray->isChecked();
  u["auto_start"] = _auto_start->isChecked();
  Json chosen = Json::array();
  // Keeps first-come order and skips an id already in the list, so a local id is not stored twice
  // if it was among the selected ones.
  auto add = [&chosen](const std::string& id) {
    if (std::find(chosen.begin(), chosen.end(), Json(id)) == chosen.end()) chosen.push_back(id);
  };
  for (const auto& id : selected) add(id);
  // The indexes follow the order in which the feature boxes were pushed into _features; inserting
  // a box in the middle would shift them here and in the feature keys below. The two local ids
  // join only the stored list, not the one sent to the service.
  if (_features[1]->isChecked()) add("manual");
  if (_features[3]->isChecked()) add("test_signal");
  u["selected_strategies"] = chosen;
  u["feature_emergency_banner"] = _features[0]->isChecked();
  u["feature_manual_trade"] = _features[1]->isChecked();
  u["feature_live_orders"] = _features[2]->isChecked();
  u["feature_test_signal"] = _features[3]->isChecked();
  u["feature_tp_sl_editor"] = _features[4]->isChecked();
  u["daily_restart_enabled"] = _restart->isChecked();
  u["daily_restart_hour_et"] = _restart_hour->value();
  u["daily_restart_minute_et"] = _restart_minute->value();
  u["daily_restart_force_deadline_minutes"] = _restart_deadline->value();
  return u;
}

void SettingsDialog::_apply_and_close(const Json& update) {
  // Read before set_many replaces it; afterwards the old and new values would be equal and the
  // login entry would not be changed.
  const bool was_auto_start = as_bool(_store.get("auto_start"), false);
  _store.set_many(update);
  _store.flush();
  MLOG_INFO(logger(), "Settings saved");
  // Only a stored save changes the login entry, so it never disagrees with auto_start.
  if (const bool wanted = update.value("auto_start", was_auto_start); wanted != was_auto_start)
    _toggle_auto_start_registry(wanted);
  // Comes last, so an exception while storing leaves the dialog open. A failed login entry is only
  // logged and does not keep the dialog from closing.
  accept();
}

// --- strategy submission ---------------------------------------------------------------

void SettingsDialog::_start_strategy_submit(const std::vector<std::string>& selected) {
  // An empty text means the selection may be sent. A null strategy_selection gets a refusal text
  // of its own, which is what makes the dereference further down valid.
  const std::string refusal =
      _opt.strategy_selection ? _opt.strategy_selection->refusal() : std::string("Signal service unavailable");
  if (!refusal.empty()) {
    // Drops the waiting update, so a later call of on_strategy_submit_done finds nothing to store.
    _pending_save.reset();
    message_box(this, QMessageBox::Warning, i18n::step(QStringLiteral("Error")), i18n::step(qs(refusal)));
    return;
  }
  // Set before the worker starts, so a second Save or a reset cannot slip in while the answer is
  // outstanding.
  set_save_busy(true);
  _strategy_worker = new StrategySubmitWorker(*_opt.strategy_selection, selected, this);
  // Queued, so the slot runs in the dialog's own thread from its event loop, whichever thread
  // emits the signal. It touches widgets and the store and must not run in the worker's.
  connect(_strategy_worker, &StrategySubmitWorker::finished, this, &SettingsDialog::on_strategy_submit_done,
          Qt::QueuedConnection);
  _strategy_worker->start();
}

void SettingsDialog::on_strategy_submit_done(const QString& error) {
  // Cleared first and for either outcome: after an error the user needs the buttons back, and
  // after a success the dialog has to be free to close.
  set_save_busy(false);
  // The method is public and can be called without a worker, hence the test. The signal may arrive
  // before the worker has fully ended, so wait comes before the deletion is scheduled.
  if (_strategy_worker) {
    _strategy_worker->wait();
    _strategy_worker->deleteLater();
    _strategy_worker = nullptr;
  }
  if (!error.isEmpty()) {
    _pending_save.reset();
    message_box(this, QMessageBox::Warning, i18n::step(QStringLiteral("Strategy Selection Failed")),
                i18n::step(QStringLiteral("Server rejected your strategy selection:")) + QStringLiteral("\n\n") +
                    error + QStringLiteral("\n\n") + i18n::step(QStringLiteral("Other settings were not saved.")));
    return;
  }
  if (!_pending_save) return;
  // Copied out before the reset, which destroys the held value. Emptying it first also means that
  // a second call stores nothing.
  const Json update = *_pending_save;
  _pending_save.reset();
  _apply_and_close(update);
}

void SettingsDialog::set_save_busy(bool busy) {
  // The flag and the buttons change together: the flag is what save and _reset_defaults test, and
  // the disabled buttons show the user the same state.
  _busy = busy;
  for (QPushButton* b : {_save_btn, _cancel_btn, _reset_btn}) b->setEnabled(!busy);
  set_window_title(this, busy ? QStringLiteral("Settings — Submitting strategies…") : QStringLiteral("Settings"));
}

// --- reset --------------------------------------------------------------------------

void SettingsDialog::_reset_defaults() {
  // A reset during a submission would be overwritten as soon as the service accepted and the
  // pending update was stored.
  if (_busy) return;
  if (message_box(this, QMessageBox::Question, i18n::step(QStringLiteral("Reset Settings")),
                  i18n::step(QStringLiteral("Reset trading / safety / IB / interface settings to defaults?")),
                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  for (const char* key : RESET_KEYS) {
    // Each key has its own try, so one that fails is logged and the remaining ones are still
    // reset.
    try {
      _store.reset(key);
    } catch (const std::exception& e) {
      MLOG_WARNING(logger(), "Reset of {} failed: {}", key, e.what());
    }
  }
  // auto_start is false again, so the login entry goes too.
  _toggle_auto_start_registry(false);
  // The dialog stays open after a reset. Without reloading, the widgets would keep the old values
  // and the next Save would write them back.
  _load_values();
  MLOG_INFO(logger(), "User settings reset to defaults");
}

// --- half-day dates ---------------------------------------------------------------------

std::vector<std::string> SettingsDialog::_default_half_day_holidays() { return {"2026-11-27", "2026-12-24"}; }

// Cuts the input into candidates, keeps the real dates and joins them by line. "2026-12-24,
// 2026-1-5; 2026-13-01" becomes "2026-01-05" and "2026-12-24"; month 13 is dropped. With no valid
// date the result is empty.
QString SettingsDialog::normalize_half_day_dates(const Json& raw) {
  std::vector<std::string> candidates;
  if (raw.is_array()) {
    // Each element is one candidate and is not split further, so an element holding two dates with
    // a comma between them matches nothing.
    for (const Json& e : raw) candidates.push_back(text::trim(e.is_null() ? std::string() : text::py_str(e)));
  } else {
    std::string all = raw.is_null() ? std::string() : text::py_str(raw);
    std::replace(all.begin(), all.end(), ',', '\n');
    std::replace(all.begin(), all.end(), ';', '\n');
    std::size_t start = 0;
    // The <= lets the last piece through, and min turns "not found" into the end of the text. For
    // "a,b" (size 3) the pieces end at 1 and 3, then start becomes 4 and the loop stops. An empty
    // text gives one blank candidate, skipped below.
    while (start <= all.size()) {
      const std::size_t end = std::min(all.find('\n', start), all.size());
      candidates.push_back(text::trim(std::string_view(all).substr(start, end - start)));
      start = end + 1;
    }
  }
  static const QRegularExpression form(QStringLiteral("^(\\d{4})-(\\d{1,2})-(\\d{1,2})$"));
  std::set<std::string> dates;
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    const auto m = form.match(qs(c));
    if (!m.hasMatch()) continue;
    // The pattern checks only the shape; QDate rejects days that do not exist, such as 2026-02-30.
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid()) continue;
    // Padding to a fixed width makes text order equal date order in the set, and lets 2026-1-5 and
    // 2026-01-05 fall together as one date.
    dates.insert(date.toString(QStringLiteral("yyyy-MM-dd")).toStdString());
  }
  QStringList lines;
  for (const auto& d : dates) lines << qs(d);
  return lines.join(QLatin1Char('\n'));
}

// Changes only the text field; the dates reach the store with the next Save.
void SettingsDialog::_reset_half_day_defaults() {
  QStringList lines;
  for (const auto& d : _default_half_day_holidays()) lines << qs(d);
  _half_day->setPlainText(lines.join(QLatin1Char('\n')));
}

// --- login entry ------------------------------------------------------------------------

std::string SettingsDialog::_autostart_dir() const {
  return _opt.autostart_dir.empty() ? autostart::default_dir() : _opt.autostart_dir;
}

std::string SettingsDialog::_program_path() const {
  return _opt.program_path.empty() ? QCoreApplication::applicationFilePath().toStdString() : _opt.program_path;
}

void SettingsDialog::_toggle_auto_start_registry(bool enable) {
  std::string error;
  // A failure is logged and goes no further, so neither a save nor a reset is undone by it.
  // Callers get no result and cannot tell.
  if (!autostart::set_entry(enable, _autostart_dir(), _program_path(), &error)) {
    MLOG_WARNING(logger(), "Failed to toggle auto-start registry: {}", error);
    return;
  }
  if (enable)
    MLOG_INFO(logger(), "Auto-start registry entry added");
  else
    MLOG_INFO(logger(), "Auto-start registry entry removed");
}

}  // namespace morvane::ui

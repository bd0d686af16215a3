// The scoped take-profit / stop-loss editor of the Settings dialog's Trading
// tab. One set of widgets shows one (session, scope) view; the values of all
// views live in the two scope maps. Values a view only borrows (the global
// set shown under a strategy without its own) are never written back into
// that strategy.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSignalBlocker>

#include "common/text_format.h"
#include "foundation/config.h"
#include "foundation/settings.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/dialogs/settings_sets.h"
#include "ui/i18n/qt_text.h"

namespace morvane::ui {

namespace {

double number_of(const Json& set, const std::string& key) { return sets::number(set, key); }
bool flag_of(const Json& set, const std::string& key) { return sets::flag(set, key); }
// Only "$" selects the second entry; any other mode text shows as "%", the entry at index 0.
int mode_index(const Json& set, const std::string& key) { return sets::mode(set, key) == "$" ? 1 : 0; }

// Overwrites the keys that `from` holds and leaves the rest of `into` alone, so writing widget
// values into a strategy's set keeps its use_custom flag.
void merge(Json& into, const Json& from) {
  for (const auto& [k, v] : from.items()) into[k] = v;
}

}  // namespace

// A scope with no entry, or an entry without the flag, counts as not custom. The contains test
// comes first so that the const lookup never meets an absent key.
bool SettingsDialog::_strategy_uses_custom(const std::string& scope) const {
  return _strategy_tp_sl_data.contains(scope) &&
         as_bool(_strategy_tp_sl_data[scope].value("use_custom", Json(false)), false);
}

bool SettingsDialog::_premarket_uses_custom(const std::string& scope) const {
  return _premarket_tp_data.contains(scope) &&
         as_bool(_premarket_tp_data[scope].value("use_custom", Json(false)), false);
}

// The blockers last until the method returns, so filling the widgets from a set does not signal an
// edit by the user.
void SettingsDialog::_show_tp(const Json& set) {
  const QSignalBlocker b1(_tp_enabled), b2(_tp_mode), b3(_tp_value), b4(_dyn_enabled), b5(_dyn_threshold),
      b6(_dyn_step), b7(_dyn_max);
  _tp_enabled->setChecked(flag_of(set, "tp_enabled"));
  _tp_mode->setCurrentIndex(mode_index(set, "tp_mode"));
  _tp_value->setValue(number_of(set, "tp_value"));
  _dyn_enabled->setChecked(flag_of(set, "dynamic_tp_enabled"));
  _dyn_threshold->setValue(number_of(set, "dynamic_tp_loss_threshold_pct"));
  _dyn_step->setValue(number_of(set, "dynamic_tp_step_pct"));
  _dyn_max->setValue(number_of(set, "dynamic_tp_max_pct"));
}

void SettingsDialog::_show_sl(const Json& set) {
  const QSignalBlocker b1(_sl_enabled), b2(_sl_mode), b3(_sl_value);
  _sl_enabled->setChecked(flag_of(set, "sl_enabled"));
  _sl_mode->setCurrentIndex(mode_index(set, "sl_mode"));
  _sl_value->setValue(number_of(set, "sl_value"));
}

// With tp_only the stop-loss keys are left out, so a pre-market set never picks up the stop loss
// its view merely displays. use_custom is not among the values either; callers store it
// themselves.
Json SettingsDialog::_widget_values(bool tp_only) const {
  Json out = Json::object();
  out["tp_enabled"] = _tp_enabled->isChecked();
  out["tp_mode"] = _tp_mode->currentIndex() == 0 ? "%" : "$";
  out["tp_value"] = _tp_value->value();
  out["dynamic_tp_enabled"] = _dyn_enabled->isChecked();
  out["dynamic_tp_loss_threshold_pct"] = _dyn_threshold->value();
  out["dynamic_tp_step_pct"] = _dyn_step->value();
  out["dynamic_tp_max_pct"] = _dyn_max->value();
  if (tp_only) return out;
  out["sl_enabled"] = _sl_enabled->isChecked();
  out["sl_mode"] = _sl_mode->currentIndex() == 0 ? "%" : "$";
  out["sl_value"] = _sl_value->value();
  return out;
}

// Fills the widgets from the maps and changes no edited value. Callers that switch views must
// flush first, because whatever the widgets held is replaced here.
void SettingsDialog::_load_current_view() {
  const bool pre = _current_session == "premarket";
  const bool global = _current_tp_sl_strategy == GLOBAL_SCOPE;
  _premarket_switch->setHidden(!pre);
  _premarket_note->setHidden(!pre);
  _use_custom->setHidden(global);
  if (!global)
    set_text(_use_custom, pre ? QStringLiteral("Use custom PRE-MARKET TP for this strategy")
                              : QStringLiteral("Use custom TP/SL settings for this strategy"));

  const Json& regular_global = _strategy_tp_sl_data[GLOBAL_SCOPE];
  if (pre) {
    const bool own = !global && _premarket_uses_custom(_current_tp_sl_strategy);
    if (!global) {
      // _on_use_custom_toggled ends by calling this method, so the tick is set with signals
      // blocked to keep a mere display from coming back as a user's toggle.
      const QSignalBlocker b(_use_custom);
      _use_custom->setChecked(own);
    }
    // A pre-market view mixes two sources: take profit from the strategy's own pre-market set or
    // the global one, stop loss from the regular global set.
    _show_tp(own ? _premarket_tp_data[_current_tp_sl_strategy] : _premarket_tp_data[GLOBAL_SCOPE]);
    _show_sl(regular_global);
  } else {
    const bool own = !global && _strategy_uses_custom(_current_tp_sl_strategy);
    if (!global) {
      const QSignalBlocker b(_use_custom);
      _use_custom->setChecked(own);
    }
    const Json& shown = own ? _strategy_tp_sl_data[_current_tp_sl_strategy] : regular_global;
    _show_tp(shown);
    _show_sl(shown);
  }
  _apply_dynamic_state();
}

// Stores the widgets under the view named by _current_session and _current_tp_sl_strategy, so it
// has to run before either of them changes.
void SettingsDialog::_flush_current_view() {
  const std::string& scope = _current_tp_sl_strategy;
  const bool global = scope == GLOBAL_SCOPE;
  if (_current_session == "premarket") {
    if (global) {
      // With the pre-market switch off, the displayed values are not stored and the global
      // pre-market set stays as it was.
      if (_premarket_switch->isChecked()) merge(_premarket_tp_data[GLOBAL_SCOPE], _widget_values(true));
      return;
    }
    if (!_premarket_tp_data.contains(scope)) _premarket_tp_data[scope] = Json::object();
    if (_premarket_uses_custom(scope)) merge(_premarket_tp_data[scope], _widget_values(true));
    return;
  }
  if (global) {
    // The global set is replaced outright rather than merged, since the widgets supply all of its
    // take-profit and stop-loss keys.
    _strategy_tp_sl_data[GLOBAL_SCOPE] = _widget_values(false);
    return;
  }
  if (!_strategy_tp_sl_data.contains(scope)) _strategy_tp_sl_data[scope] = Json::object();
  // Without a custom set the widgets show the global values, so the merge is skipped and just the
  // flag below is recorded.
  if (_strategy_uses_custom(scope) || _use_custom->isChecked())
    merge(_strategy_tp_sl_data[scope], _widget_values(false));
  _strategy_tp_sl_data[scope]["use_custom"] = _use_custom->isChecked();
}

// The order matters: flush under the old scope, switch, then load the new one. Switching first
// would store the old strategy's numbers under the new strategy. An item without data selects the
// global scope.
void SettingsDialog::_on_tp_sl_strategy_changed(int index) {
  _flush_current_view();
  const QString scope = _scope_combo->itemData(index).toString();
  _current_tp_sl_strategy = scope.isEmpty() ? std::string(GLOBAL_SCOPE) : scope.toStdString();
  _load_current_view();
}

void SettingsDialog::_on_tp_sl_session_changed(int index) {
  _flush_current_view();
  const QString session = _session_combo->itemData(index).toString();
  _current_session = session == QStringLiteral("premarket") ? "premarket" : "regular";
  _load_current_view();
}

// The first switch-on may copy the regular global take-profit keys into the pre-market set: a
// regular tp_value of 5 becomes the pre-market 5. The session flag stops a later off-and-on from
// overwriting edits made since, and a stored premarket_seeded skips the copy altogether.
void SettingsDialog::_on_premarket_master_toggled(bool on) {
  if (on && !_premarket_seeded_session) {
    if (!as_bool(_store.get("premarket_seeded"), false)) {
      const Json& regular = _strategy_tp_sl_data[GLOBAL_SCOPE];
      Json& pm = _premarket_tp_data[GLOBAL_SCOPE];
      for (const char* k : TP_ONLY_KEYS)
        if (regular.contains(k)) pm[k] = regular[k];
    }
    _premarket_seeded_session = true;
  }
  _load_current_view();
}

void SettingsDialog::_on_use_custom_toggled(bool on) {
  const std::string& scope = _current_tp_sl_strategy;
  if (scope == GLOBAL_SCOPE) return;
  if (_current_session == "premarket") {
    if (!_premarket_tp_data.contains(scope)) _premarket_tp_data[scope] = Json::object();
    Json& set = _premarket_tp_data[scope];
    set["use_custom"] = on;
    // One take-profit key is enough to count as an earlier set, which is then shown again instead
    // of being overwritten with the global values.
    bool holds_tp = false;
    for (const char* k : TP_ONLY_KEYS) holds_tp = holds_tp || set.contains(k);
    if (on && !holds_tp) {
      const Json& pm = _premarket_tp_data[GLOBAL_SCOPE];
      for (const char* k : TP_ONLY_KEYS)
        if (pm.contains(k)) set[k] = pm[k];
    }
  } else {
    if (!_strategy_tp_sl_data.contains(scope)) _strategy_tp_sl_data[scope] = Json::object();
    Json& set = _strategy_tp_sl_data[scope];
    set["use_custom"] = on;
    // A set without tp_enabled is filled up from the global one, key by key. If it already holds
    // sl_value 50 and the global has 100, the 50 stays.
    if (on && !set.contains("tp_enabled"))
      for (const auto& [k, v] : _strategy_tp_sl_data[GLOBAL_SCOPE].items())
        if (k != "use_custom" && !set.contains(k)) set[k] = v;
  }
  _load_current_view();
}

// Decides what can be edited in this view. For a strategy with its own pre-market set while the
// switch is off, the take profit, the stop loss and the custom box are all disabled.
void SettingsDialog::_apply_view_enabled_state() {
  const bool pre = _current_session == "premarket";
  const bool global = _current_tp_sl_strategy == GLOBAL_SCOPE;
  const bool master = _premarket_switch->isChecked();
  bool tp_editable = true;
  bool sl_editable = true;
  bool custom_enabled = true;
  if (!pre) {
    if (!global) tp_editable = sl_editable = _strategy_uses_custom(_current_tp_sl_strategy);
  } else {
    // Pre-market views display the regular stop loss for reference, so it is never editable there.
    sl_editable = false;
    tp_editable = master && (global || _premarket_uses_custom(_current_tp_sl_strategy));
    custom_enabled = master;
  }
  // Switching on touches just the checkbox; the mode, value and dynamic fields keep the state they
  // have. Switching off disables the whole group.
  if (tp_editable) {
    _tp_enabled->setEnabled(true);
  } else {
    for (QWidget* w : std::initializer_list<QWidget*>{_tp_enabled, _tp_mode, _tp_value, _dyn_enabled,
                                                       _dyn_threshold, _dyn_step, _dyn_max})
      w->setEnabled(false);
  }
  if (sl_editable) {
    _sl_enabled->setEnabled(true);
  } else {
    for (QWidget* w : std::initializer_list<QWidget*>{_sl_enabled, _sl_mode, _sl_value}) w->setEnabled(false);
  }
  _use_custom->setEnabled(!global && custom_enabled);
}

}  // namespace morvane::ui

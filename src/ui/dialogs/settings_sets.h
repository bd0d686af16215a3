#pragma once
// Reading one take-profit / stop-loss set of the Settings dialog's scope
// maps: a key the set does not hold reads the strategy entry's own default.
#include <limits>
#include <string>

#include "common/json.h"
#include "foundation/config.h"
#include "ui/dialogs/settings_dialog.h"

namespace morvane::ui::sets {

inline const Json& entry_default(const std::string& key) { return strategy_override_defaults()[key]; }

inline double number(const Json& set, const std::string& key) {
  const Json& fallback = entry_default(key);
  return SettingsDialog::as_float(set.value(key, fallback), fallback.get<double>(),
                                  -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
}

inline bool flag(const Json& set, const std::string& key) {
  return SettingsDialog::as_bool(set.value(key, entry_default(key)), entry_default(key).get<bool>());
}

inline std::string mode(const Json& set, const std::string& key) {
  return config::to_mode(set.value(key, entry_default(key)));
}

// Dynamic take profit counts only with TP enabled in mode "%".
inline bool dynamic_on(const Json& set) {
  return flag(set, "dynamic_tp_enabled") && flag(set, "tp_enabled") && mode(set, "tp_mode") == "%";
}

}  // namespace morvane::ui::sets

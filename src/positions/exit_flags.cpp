/*
 * Works out whether a trade's take-profit and stop-loss are wanted, looking up each side by
 * itself, so one may come from the snapshot and the other from the current settings.
 */
#include "positions/exit_flags.h"

#include <exception>

#include "common/value_read.h"
#include "foundation/settings_api.h"

namespace morvane::positions {

std::pair<bool, bool> trade_exit_enabled_flags(const Json& row, const std::optional<SettingsSnapshot>& snapshot,
                                               const SettingsReader& settings) {
  auto flag = [&](const char* key) {
    if (snapshot && snapshot->is_object() && snapshot->contains(key)) return value::truthy((*snapshot)[key]);
    try {
      return value::truthy(settings.get(key, true));
    } catch (const std::exception&) {
      return true;
    }
  };
  bool tp = flag("tp_enabled");
  bool sl = flag("sl_enabled");
  auto removed = [&](const char* key) {
    auto v = value::read_whole(row.value(key, Json()));
    return v && *v != 0;
  };
  // Applied last, so a non-zero removal mark overrides a snapshot that enables the side; an
  // unreadable mark or 0 changes nothing.
  if (removed("tp_user_removed")) tp = false;
  if (removed("sl_user_removed")) sl = false;
  return {tp, sl};
}

}  // namespace morvane::positions

#pragma once
// Which exits a trade wants: its own settings snapshot first, the current
// settings otherwise; a side the user removed is never wanted.
#include <optional>
#include <utility>

#include "common/json.h"
#include "foundation/settings_snapshot.h"

namespace morvane {
class SettingsReader;
}

namespace morvane::positions {

// {take-profit, stop-loss}. Settings that cannot be read count as enabled.
std::pair<bool, bool> trade_exit_enabled_flags(const Json& row, const std::optional<SettingsSnapshot>& snapshot,
                                               const SettingsReader& settings);

}  // namespace morvane::positions

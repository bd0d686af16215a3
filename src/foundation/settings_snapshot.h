#pragma once
// The trade settings in force when the signal queue's worker takes a signal up,
// frozen into a snapshot that the trade row keeps for the trade's whole life.
// The pre-market decision is taken here, once per signal: in the pre-market
// session the take-profit keys come from the pre-market set under their
// ordinary names, so no reader of a snapshot needs to know about the session.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "foundation/settings_api.h"

namespace morvane {

inline constexpr std::array<std::string_view, 12> SNAPSHOT_KEYS{
    "default_quantity",   "entry_timeout_seconds", "tp_enabled",         "tp_mode",
    "tp_value",           "dynamic_tp_enabled",    "dynamic_tp_loss_threshold_pct",
    "dynamic_tp_step_pct", "dynamic_tp_max_pct",   "sl_enabled",         "sl_mode",
    "sl_value"};

// A string-keyed map (a Json object). As taken: the twelve keys and "session"
// ("premarket" or "regular"); as loaded: those of the twelve keys the text holds.
using SettingsSnapshot = Json;

// The key's snapshot rule; a value the rule cannot convert, or a key without a
// rule, comes back unchanged.
Json apply_snapshot_rule(std::string_view key, const Json& value);

// The current trade settings for a signal of `strategy_id` (empty: no
// strategy overrides); the session is decided by the clock's current instant.
SettingsSnapshot take_snapshot(const SettingsReader& store, std::string_view strategy_id,
                               const Clock& clock = system_clock());

// The same as the stored text: one line, keys sorted, no blanks, non-ASCII
// escaped. "{}" when writing fails.
std::string take_snapshot_json(const SettingsReader& store, std::string_view strategy_id,
                               const Clock& clock = system_clock());

// A snapshot taken once for a new trade: its stored text (as
// take_snapshot_json gives it) and the map a reader gets back from that text
// (as load_snapshot gives it; an empty map when that gives nothing).
struct StoredSnapshot {
  std::string text;
  SettingsSnapshot loaded;
};
StoredSnapshot take_stored_snapshot(const SettingsReader& store, std::string_view strategy_id,
                                    const Clock& clock = system_clock());

// Reads a stored text (a value that is not text is read as its text form);
// nothing for null, blank, unreadable or non-object text.
std::optional<SettingsSnapshot> load_snapshot(const Json& stored);

// The snapshot's value of `key` when it holds it, else the store's current
// setting passed through the key's snapshot rule.
Json get_setting(const SettingsReader& store, const std::optional<SettingsSnapshot>& snapshot,
                 const std::string& key, const Json& fallback = nullptr);

}  // namespace morvane

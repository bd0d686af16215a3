/*
 * Turns settings of unknown shape into a complete, typed set. A static table gives each known key
 * a rule, a fallback and optional bounds. The defaults are built from that table, and
 * normalize_settings_dict() lays the supplied values over them, passing each through apply_rule(),
 * which picks the matching converter in config. Per-strategy overrides take the same path with a
 * second table. The tables are built on first use and not changed afterwards, which the lookup
 * index relies on.
 */
#include "foundation/config.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane {

namespace {

// How a value is converted. Version ignores the supplied value, and Raw passes it through with its
// type and range unchecked.
enum class Rule { Text, Version, Mode, Truth, Whole, Number, Map, Strategies, List, Raw };

// The type of the fallback has to fit the rule: apply_rule() reads it as a string for Text, a
// boolean for Truth, an integer for Whole and a double for Number. The bounds are inclusive and
// take effect only for Whole and Number.
struct KeyDef {
  std::string key;
  Rule rule;
  Json fallback;
  std::optional<double> minimum;
  std::optional<double> maximum;
};

using Bound = std::optional<double>;
constexpr Bound kNone = std::nullopt;

// key_index() keeps views of these key strings and pointers to these entries, so the vector must
// not grow or be reordered once it is built.
const std::vector<KeyDef>& key_table() {
  static const std::vector<KeyDef> table = [] {
    std::vector<KeyDef> t;
    auto add = [&t](const char* key, Rule rule, Json fallback, Bound lo = kNone, Bound hi = kNone) {
      t.push_back(KeyDef{key, rule, std::move(fallback), lo, hi});
    };
    add("device_token", Rule::Text, "");
    add("hmac_key", Rule::Text, "");
    add("selected_strategies", Rule::List, Json::array());
    add("default_quantity", Rule::Whole, 1, 1);
    add("tp_enabled", Rule::Truth, true);
    add("tp_mode", Rule::Mode, "%");
    add("tp_value", Rule::Number, 5.0, 0);
    add("dynamic_tp_enabled", Rule::Truth, false);
    add("dynamic_tp_loss_threshold_pct", Rule::Number, 1.0, 0);
    add("dynamic_tp_step_pct", Rule::Number, 5.0, 0);
    add("dynamic_tp_max_pct", Rule::Number, 60.0, 0);
    add("sl_enabled", Rule::Truth, false);
    add("sl_mode", Rule::Mode, "%");
    add("sl_value", Rule::Number, 100.0, 0);
    add("strategy_settings", Rule::Strategies, Json::object());
    add("premarket_settings_enabled", Rule::Truth, false);
    add("premarket_seeded", Rule::Truth, false);
    add("premarket_tp_enabled", Rule::Truth, true);
    add("premarket_tp_mode", Rule::Mode, "%");
    add("premarket_tp_value", Rule::Number, 5.0, 0);
    add("premarket_dynamic_tp_enabled", Rule::Truth, false);
    add("premarket_dynamic_tp_loss_threshold_pct", Rule::Number, 1.0, 0);
    add("premarket_dynamic_tp_step_pct", Rule::Number, 5.0, 0);
    add("premarket_dynamic_tp_max_pct", Rule::Number, 60.0, 0);
    add("max_open_positions", Rule::Whole, 30, 1);
    add("max_daily_trades", Rule::Whole, 100, 1);
    add("max_signal_age_sec", Rule::Whole, 120, 1);
    // Raw: 120 stands in only when the key is absent. A supplied text, null or out-of-range number
    // is kept, so readers have to convert and check it themselves.
    add("entry_timeout_seconds", Rule::Raw, 120);
    add("max_price_drift_pct", Rule::Number, 5.0, 0);
    add("max_spread", Rule::Number, 0.3, 0);
    add("symbol_whitelist", Rule::List, Json::array({"SPXW", "SPX"}));
    add("auto_close_0dte", Rule::Truth, true);
    add("auto_close_0dte_minutes", Rule::Whole, 15, 1);
    add("daily_restart_enabled", Rule::Truth, true);
    add("daily_restart_hour_et", Rule::Whole, 18, 0, 23);
    add("daily_restart_minute_et", Rule::Whole, 0, 0, 59);
    // Both bounds apply here: 10 is raised to 30 and 600 is lowered to 480.
    add("daily_restart_force_deadline_minutes", Rule::Whole, 120, 30, 480);
    add("ib_mode", Rule::Text, "paper");
    add("trading_mode", Rule::Text, "paper");
    add("ib_port", Rule::Whole, 0, 0);
    add("ib_client_id", Rule::Whole, 10, 0);
    add("ib_data_client_id", Rule::Raw, 11);
    add("ib_manual_client_id", Rule::Raw, 12);
    add("ib_selected_account", Rule::Text, "");
    add("sound_enabled", Rule::Truth, true);
    add("sound_volume", Rule::Whole, 95, 0, 100);
    add("minimize_to_tray", Rule::Truth, true);
    add("auto_start", Rule::Truth, false);
    add("kill_switch", Rule::Truth, false);
    add("app_timezone", Rule::Text, "Asia/Riyadh");
    add("setup_complete", Rule::Truth, false);
    add("disclaimer_accepted", Rule::Truth, false);
    // A stored version is replaced by that of the running program whenever the settings are
    // normalized.
    add("app_version", Rule::Version, APP_VERSION);
    add("theme", Rule::Text, "dark");
    add("font_scale", Rule::Number, 1.0, 0.7, 1.8);
    add("compact_mode_width_threshold", Rule::Whole, 700, 600, 3000);
    add("ui_state", Rule::Map, Json::object());
    add("kill_switch_source", Rule::Text, "");
    add("kill_switch_pause_until", Rule::Whole, 0, 0);
    add("notification_history_limit", Rule::Whole, 200, 10, 1000);
    add("feature_emergency_banner", Rule::Truth, true);
    add("feature_manual_trade", Rule::Truth, false);
    add("feature_live_orders", Rule::Truth, false);
    add("feature_test_signal", Rule::Truth, false);
    add("feature_tp_sl_editor", Rule::Truth, false);
    return t;
  }();
  return table;
}

// Input ranges for form fields, looked up through field_range(). They are separate from the bounds
// in key_table(): default_quantity stops at 100 here but has no upper bound there, so changing one
// does not change the other.
const std::unordered_map<std::string_view, config::FieldRange>& field_table() {
  static const std::unordered_map<std::string_view, config::FieldRange> table = {
      {"default_quantity", {1, 100}},
      {"entry_timeout_seconds", {10, 7200}},
      {"max_open_positions", {1, 20}},
      {"max_daily_trades", {1, 100}},
      {"max_signal_age_sec", {10, 600}},
      {"auto_close_0dte_minutes", {5, 60}},
      {"ib_port", {0, 65535}},
      {"ib_client_id", {1, 999}},
      {"sound_volume", {0, 100}},
      {"daily_restart_hour_et", {0, 23}},
      {"daily_restart_minute_et", {0, 59}},
      {"daily_restart_force_deadline_minutes", {30, 480}},
  };
  return table;
}

// Fields of one strategy's override record. The fallbacks are its own and can differ from the
// global ones (tp_value is 30 here, 5 there). Numbers have a lower bound of 0 and no upper bound.
const std::vector<KeyDef>& strategy_field_table() {
  static const std::vector<KeyDef> table = [] {
    std::vector<KeyDef> t;
    auto add = [&t](const char* key, Rule rule, Json fallback, Bound lo = kNone) {
      t.push_back(KeyDef{key, rule, std::move(fallback), lo, kNone});
    };
    add("use_custom", Rule::Truth, false);
    add("tp_enabled", Rule::Truth, true);
    add("tp_mode", Rule::Mode, "%");
    add("tp_value", Rule::Number, 30.0, 0);
    add("dynamic_tp_enabled", Rule::Truth, false);
    add("dynamic_tp_loss_threshold_pct", Rule::Number, 1.0, 0);
    add("dynamic_tp_step_pct", Rule::Number, 30.0, 0);
    add("dynamic_tp_max_pct", Rule::Number, 100.0, 0);
    add("sl_enabled", Rule::Truth, false);
    add("sl_mode", Rule::Mode, "%");
    add("sl_value", Rule::Number, 100.0, 0);
    add("premarket_use_custom", Rule::Truth, false);
    add("premarket_tp_enabled", Rule::Truth, true);
    add("premarket_tp_mode", Rule::Mode, "%");
    add("premarket_tp_value", Rule::Number, 30.0, 0);
    add("premarket_dynamic_tp_enabled", Rule::Truth, false);
    add("premarket_dynamic_tp_loss_threshold_pct", Rule::Number, 1.0, 0);
    add("premarket_dynamic_tp_step_pct", Rule::Number, 30.0, 0);
    add("premarket_dynamic_tp_max_pct", Rule::Number, 100.0, 0);
    return t;
  }();
  return table;
}

// Keys must stay unique in the table: for a repeated key emplace would keep the first entry here,
// while table_defaults() would keep the last fallback.
const std::unordered_map<std::string_view, const KeyDef*>& key_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const KeyDef*> m;
    for (const auto& def : key_table()) m.emplace(def.key, &def);
    return m;
  }();
  return index;
}

Json table_defaults(const std::vector<KeyDef>& table) {
  Json out = Json::object();
  for (const auto& def : table) out[def.key] = def.fallback;
  return out;
}

// Drops any fraction, so the bounds of a Whole key should be whole numbers.
std::optional<long long> whole_bound(const Bound& b) {
  if (!b) return std::nullopt;
  return static_cast<long long>(*b);
}

// Declared ahead because apply_rule() and normalize_strategies() call each other. The recursion
// ends after one level, since no strategy field uses the Strategies rule.
Json apply_rule(const KeyDef& def, const Json& value);

// Entries that are not objects are dropped. Each record kept has exactly the fields of
// strategy_field_table(): missing ones are filled in and unknown ones are left out.
Json normalize_strategies(const Json& value) {
  if (!value.is_object()) return Json::object();
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& entry = it.value();
    if (!entry.is_object()) continue;
    Json record = Json::object();
    for (const auto& field : strategy_field_table()) {
      auto found = entry.find(field.key);
      // A missing field goes in as null, which to_bool() turns into the field's fallback: without
      // tp_enabled the record gets true.
      record[field.key] = apply_rule(field, found == entry.end() ? Json() : *found);
    }
    // Ids equal after trimming: the later entry wins.
    out[value::strip(it.key())] = std::move(record);
  }
  return out;
}

Json apply_rule(const KeyDef& def, const Json& value) {
  switch (def.rule) {
    case Rule::Text:
      // Only null takes the fallback. An empty or blank string is a value of its own and ends up
      // empty.
      return value::strip(config::to_str(value, def.fallback.get_ref<const std::string&>()));
    case Rule::Version:
      return APP_VERSION;
    case Rule::Mode:
      return config::to_mode(value);
    case Rule::Truth:
      return config::to_bool(value, def.fallback.get<bool>());
    case Rule::Whole:
      return config::to_int(value, def.fallback.get<long long>(), whole_bound(def.minimum), whole_bound(def.maximum));
    case Rule::Number:
      return config::to_float(value, def.fallback.get<double>(), def.minimum, def.maximum);
    case Rule::Map:
      return value.is_object() ? value : Json::object();
    case Rule::Strategies:
      return normalize_strategies(value);
    case Rule::List:
      return config::to_list_of_str(value, def.fallback);
    case Rule::Raw:
      // Leaves the switch for the plain return below. A new rule without a case would end there
      // too and pass its values through unconverted.
      break;
  }
  return value;
}


}  // namespace

std::string settings_file() { return (std::filesystem::path(app_data_dir()) / SETTINGS_FILE_NAME).string(); }
std::string settings_bak_file() {
  return (std::filesystem::path(app_data_dir()) / SETTINGS_BAK_FILE_NAME).string();
}

// One shared object for all callers; code that needs to change it works on a copy, as
// normalize_settings_dict() does.
const Json& defaults() {
  static const Json table = table_defaults(key_table());
  return table;
}

bool is_default_key(std::string_view key) { return key_index().count(key) != 0; }

const Json& strategy_override_defaults() {
  static const Json table = table_defaults(strategy_field_table());
  return table;
}

namespace config {

// Throws for any key without a range in field_table(), even a known setting such as "theme".
FieldRange field_range(std::string_view key) {
  const auto& table = field_table();
  const auto it = table.find(key);
  if (it == table.end()) throw std::out_of_range("no form field for the setting " + std::string(key));
  return it->second;
}

// Null gives the fallback, but a blank string is false whatever the fallback is. Words are
// compared trimmed and in lower case, so " OFF " is false, and an unrecognized word such as
// "maybe" counts as true.
bool to_bool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return fallback;
  if (value.is_string()) {
    std::string word = text::to_lower(value::strip(value.get_ref<const std::string&>()));
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word.empty() || word == "0" || word == "false" || word == "no" || word == "off") return false;
    return true;
  }
  return value::truthy(value);
}

// Cuts the fraction toward zero: 7.9 gives 7 and -7.9 gives -7. A value that is no number, not
// finite or too large for the type leaves the fallback in place.
long long to_int(const Json& value, long long fallback, std::optional<long long> minimum,
                 std::optional<long long> maximum) {
  long long result = fallback;
  if (auto v = value::read_number(value); v && std::isfinite(*v)) {
    double cut = std::trunc(*v);
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0) result = static_cast<long long>(cut);
  }
  // The fallback passes through the bounds as well. The maximum is applied last, so it would win
  // over a larger minimum.
  if (minimum) result = std::max(*minimum, result);
  if (maximum) result = std::min(*maximum, result);
  return result;
}

double to_float(const Json& value, double fallback, std::optional<double> minimum, std::optional<double> maximum) {
  double result = value::read_number(value).value_or(fallback);
  // Held within the bounds; not-a-number compares false, so it takes the bound.
  if (minimum && !(result > *minimum)) result = *minimum;
  // Infinity is held like any large number: with bounds 0.7 and 1.8 it gives 1.8.
  if (maximum && !(result < *maximum)) result = *maximum;
  // Reached by infinity on a side without a bound, or by not-a-number when there are no bounds.
  // Infinity for tp_value, which has no maximum, gives its fallback 5.0.
  if (!std::isfinite(result)) return fallback;
  return result;
}

std::string to_str(const Json& value, std::string_view fallback) {
  if (value.is_null()) return std::string(fallback);
  return text::py_str(value);
}

// Accepts an array or a comma-separated string. An empty array stays empty, while a blank string
// or any other type gives the fallback. A string of commas alone is not blank and gives an empty
// list.
Json to_list_of_str(const Json& value, const Json& fallback) {
  Json out = Json::array();
  if (value.is_array()) {
    for (const auto& item : value) {
      // Array items are trimmed but not split, so a comma inside an item stays.
      std::string s = value::strip(text::py_str(item));
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (value::strip(s).empty()) return fallback;
    size_t start = 0;
    while (start <= s.size()) {
      size_t comma = s.find(',', start);
      // Treats the end of the string as a last comma. "SPXW, SPX" has 9 characters: the first part
      // ends at 4, the second at 9, and start then becomes 10, which ends the loop.
      if (comma == std::string::npos) comma = s.size();
      std::string part = value::strip(std::string_view(s).substr(start, comma - start));
      if (!part.empty()) out.push_back(std::move(part));
      start = comma + 1;
    }
    return out;
  }
  return fallback;
}

std::string to_mode(const Json& value) {
  std::string s = value::strip(text::py_str(value));
  // Anything but a lone "%" or "$" after trimming becomes "%", so a wrong value is read as a
  // percentage.
  return (s == "%" || s == "$") ? s : "%";
}

}  // namespace config

// An unknown key has no rule, so its value comes back unchanged.
Json normalize_key_value(std::string_view key, const Json& value) {
  const auto& index = key_index();
  auto it = index.find(key);
  if (it == index.end()) return value;
  return apply_rule(*it->second, value);
}

// Starts from a copy of the defaults, so each missing key is filled, and input that is not an
// object gives the defaults alone. Unknown keys are carried over, not dropped.
Json normalize_settings_dict(const Json& data) {
  Json out = defaults();
  if (!data.is_object()) return out;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    // The supplied value of a hidden key is not taken over; a default for that key, if the table
    // has one, stays.
    if (key_in(HIDDEN_SERVER_KEYS, key)) continue;
    // A supplied null is not the same as a missing key: it still goes through the rule, so a Raw
    // key such as ib_data_client_id ends up null instead of 11.
    out[key] = normalize_key_value(key, it.value());
  }
  return out;
}

}  // namespace morvane

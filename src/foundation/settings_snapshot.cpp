/*
 * Freezes the trade settings into a map, writes that map as text and reads it back. take_snapshot
 * gathers raw values from the store and passes each through apply_snapshot_rule; dump_sorted turns
 * the map into text, and load_snapshot parses such text and applies the same rules again.
 * get_setting serves a value from the snapshot, or from the store when the snapshot lacks it.
 * Failures to write or parse are logged and end as an empty map or no snapshot, and get_setting
 * answers both from the store.
 */
#include "foundation/settings_snapshot.h"

#include <climits>
#include <cmath>
#include <exception>
#include <map>

#include "common/logging.h"
#include "common/text_format.h"
#include "foundation/config.h"
#include "foundation/settings.h"
#include "common/value_read.h"

namespace morvane {

namespace {

const log::Logger& logger() {
  static const log::Logger lg = log::get("core.settings_snapshot");
  return lg;
}

// Casting a double outside the 64-bit range is undefined, so the ends are tested first. LLONG_MAX
// has no exact double; the upper test therefore uses 2^63 with >=, while -2^63 itself fits and
// goes through the cast.
long long saturate(double v) {
  if (v >= 9223372036854775808.0) return LLONG_MAX;
  if (v < -9223372036854775808.0) return LLONG_MIN;
  return static_cast<long long>(v);
}

// A whole number from text: blanks around, a sign, digits with single
// underscores between them ("1_000"). Saturates beyond the 64-bit range.
std::optional<long long> parse_int_text(std::string_view raw) {
  std::string text = value::strip(raw);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The first character after the sign must be a digit, which rules out a leading underscore, a
  // second sign and a lone "-".
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  long long value = 0;
  bool overflow = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // An underscore must be followed by a digit, so "1__0" and "10_" are refused while "1_000"
      // gives 1000.
      if (i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580
    // a next digit 7 still fits and an 8 does not. The loop runs on after an overflow so that a
    // bad character further along still refuses the text.
    if (value > (LLONG_MAX - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  // The magnitude is gathered as a positive number, so "-9223372036854775808" overflows here too,
  // and LLONG_MIN is then its exact value.
  if (overflow) return negative ? LLONG_MIN : LLONG_MAX;
  return negative ? -value : value;
}

// An integer, a real cut toward zero, a truth value as 1 or 0, or text
// holding an integer.
std::optional<long long> snapshot_whole(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<long long>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<unsigned long long>();
      // Unsigned values above LLONG_MAX are capped, as the cast would not keep them.
      return u > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return saturate(std::trunc(d));
    }
    case Json::value_t::string:
      return parse_int_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// Sorted keys at every level, no blanks, non-ASCII escaped; throws on text
// that is not UTF-8.
void dump_sorted(const Json& value, std::string& out) {
  if (value.is_object()) {
    // The map orders keys by their bytes and holds pointers into `value`, which must stay
    // unchanged until the loop below ends.
    std::map<std::string, const Json*> sorted;
    for (auto it = value.begin(); it != value.end(); ++it) sorted.emplace(it.key(), &it.value());
    out += '{';
    bool first = true;
    for (const auto& [key, item] : sorted) {
      if (!first) out += ',';
      first = false;
      // The key goes through a Json string so that it gets the same quoting and escaping as a
      // string value.
      out += Json(key).dump(-1, ' ', true);
      out += ':';
      dump_sorted(*item, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      dump_sorted(item, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true);
  }
}

// A value that reads back from its stored text as itself: a container comes
// back with its keys sorted, a number that is not finite as null.
bool reads_back_unchanged(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::string:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return true;
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    default:
      return false;
  }
}

}  // namespace

// Rules can be applied twice without harm to the clamped numbers: a timeout of 9000 becomes 7200
// when taken and stays 7200 when loaded. This matters because both take_snapshot and load_snapshot
// call it.
Json apply_snapshot_rule(std::string_view key, const Json& value) {
  if (key == "default_quantity" || key == "entry_timeout_seconds") {
    auto whole = snapshot_whole(value);
    // Text such as "2.5" is no whole number, so it comes back as it was and skips the clamp below.
    if (!whole) return value;
    if (key == "default_quantity") return std::max(1LL, *whole);
    // Holds the timeout within 10 to 7200: "5" gives 10, 90.7 gives 90 and 9000 gives 7200.
    return std::min(7200LL, std::max(10LL, *whole));
  }
  if (key == "tp_enabled" || key == "dynamic_tp_enabled" || key == "sl_enabled") return value::truthy(value);
  // Null becomes an empty text here, since its text form would otherwise be stored as if it were a
  // mode.
  if (key == "tp_mode" || key == "sl_mode") return value.is_null() ? std::string() : text::py_str(value);
  if (key == "tp_value" || key == "sl_value" || key == "dynamic_tp_loss_threshold_pct" ||
      key == "dynamic_tp_step_pct" || key == "dynamic_tp_max_pct") {
    auto number = value::read_number(value);
    return number ? Json(*number) : value;
  }
  return value;
}

SettingsSnapshot take_snapshot(const SettingsReader& store, std::string_view strategy_id, const Clock& clock) {
  // Decided once before the loop, so a session change while the keys are being read cannot mix the
  // two sets in one snapshot.
  bool premarket = premarket_session_active(store, clock);
  // The strategies' overrides read once for all the keys.
  const Json strategies = strategy_id.empty() ? Json::object() : store.get("strategy_settings", Json::object());
  SettingsSnapshot snap = Json::object();
  for (auto key_view : SNAPSHOT_KEYS) {
    std::string key(key_view);
    Json raw;
    // The pre-market test comes first, so during that session a key found in both lists takes its
    // pre-market value. It also applies without a strategy id, whereas the strategy branch needs
    // one. Either way the value is stored under its ordinary key.
    if (premarket && key_in(PREMARKET_TP_KEYS, key))
      raw = get_premarket_strategy_setting_from(store, strategies, strategy_id, key);
    else if (!strategy_id.empty() && key_in(STRATEGY_TP_SL_KEYS, key))
      raw = get_strategy_setting_from(store, strategies, strategy_id, key);
    else
      raw = store.get(key);
    snap[key] = apply_snapshot_rule(key, raw);
  }
  snap["session"] = premarket ? "premarket" : "regular";
  if (premarket) {
    MLOG_INFO(logger(), "Settings snapshot: PRE-MARKET TP set applied (strategy={}, tp={}{}, dyn={})",
              strategy_id.empty() ? std::string("global") : std::string(strategy_id), text::py_str(snap["tp_value"]),
              text::py_str(snap["tp_mode"]), text::py_str(snap["dynamic_tp_enabled"]));
  }
  return snap;
}

std::string take_snapshot_json(const SettingsReader& store, std::string_view strategy_id, const Clock& clock) {
  try {
    // The text is built in a local string, so a throw halfway through drops the partial text and
    // the caller gets "{}".
    std::string out;
    dump_sorted(take_snapshot(store, strategy_id, clock), out);
    return out;
  } catch (...) {
    MLOG_ERROR(logger(), "Failed to serialize settings snapshot: {}", log::exception_message(std::current_exception()));
  }
  return "{}";
}

StoredSnapshot take_stored_snapshot(const SettingsReader& store, std::string_view strategy_id, const Clock& clock) {
  StoredSnapshot out;
  SettingsSnapshot taken;
  try {
    taken = take_snapshot(store, strategy_id, clock);
    dump_sorted(taken, out.text);
  } catch (...) {
    MLOG_ERROR(logger(), "Failed to serialize settings snapshot: {}", log::exception_message(std::current_exception()));
    // dump_sorted appends directly to out.text and may have thrown midway, so the partial text is
    // replaced. The empty map matches "{}" and sends get_setting to the store.
    out.text = "{}";
    out.loaded = Json::object();
    return out;
  }
  // The map is built from the values taken when each reads back from the text
  // as itself (the text is written from them); else it is read from the text.
  SettingsSnapshot loaded = Json::object();
  for (auto key_view : SNAPSHOT_KEYS) {
    std::string key(key_view);
    auto it = taken.find(key);
    if (it == taken.end()) continue;
    if (!reads_back_unchanged(*it)) {
      // One value that would change on the way through the text is enough to drop the map built so
      // far and parse the whole text instead. A tp_value that is not finite, for example, is
      // written as null, and the loaded map has to show what a later reader will see.
      out.loaded = load_snapshot(Json(out.text)).value_or(Json::object());
      return out;
    }
    // The rule is applied a second time because load_snapshot does so as well, which keeps both
    // ways of building the map equal.
    loaded[key] = apply_snapshot_rule(key, *it);
  }
  out.loaded = std::move(loaded);
  return out;
}

std::optional<SettingsSnapshot> load_snapshot(const Json& stored) {
  if (stored.is_null()) return std::nullopt;
  std::string text = value::strip(stored.is_string() ? stored.get_ref<const std::string&>() : text::py_str(stored));
  if (text.empty()) return std::nullopt;
  try {
    Json parsed = parse_outside_json(text);
    if (!parsed.is_object()) {
      MLOG_WARNING(logger(), "Settings snapshot is not a dict — using current settings");
      return std::nullopt;
    }
    SettingsSnapshot snap = Json::object();
    for (auto key_view : SNAPSHOT_KEYS) {
      std::string key(key_view);
      auto it = parsed.find(key);
      // Keys absent from the text stay absent rather than getting a default, so get_setting falls
      // through to the store for them. Other entries, such as "session", are dropped.
      if (it != parsed.end()) snap[key] = apply_snapshot_rule(key, *it);
    }
    return snap;
  } catch (const std::exception& e) {
    MLOG_WARNING(logger(), "Failed to parse settings snapshot — using current settings ({})", e.what());
  }
  return std::nullopt;
}

Json get_setting(const SettingsReader& store, const std::optional<SettingsSnapshot>& snapshot,
                 const std::string& key, const Json& fallback) {
  // An empty map counts as no snapshot. A key that is present wins even when its value is null.
  if (snapshot && snapshot->is_object() && !snapshot->empty()) {
    auto it = snapshot->find(key);
    if (it != snapshot->end()) return *it;
  }
  // The fallback passes through the rule too: a fallback of 5 for entry_timeout_seconds comes back
  // as 10.
  return apply_snapshot_rule(key, store.get(key, fallback));
}

}  // namespace morvane

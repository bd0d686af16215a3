/*
 * Brings loosely typed JSON settings to known types and ranges. Two static tables pair each key
 * with a rule, a fallback and bounds; one covers the top-level settings, the other the fields of a
 * single strategy record. normalize_settings_dict copies the defaults and overlays the incoming
 * keys through normalize_key_value, which finds the table row and hands it to apply_rule. That
 * picks a converter from the config namespace, and those converters follow Python's conversion
 * habits for white space, numbers and truth. The tables, their index and the default objects are
 * built once on first use and then only read.
 */
#include "core/config.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_map>
#include <vector>

#include "common/text_format.h"

namespace morvane {

namespace {

// Selects the conversion in apply_rule. Raw has no conversion, and a new enumerator without a case
// there would also let values through unchanged.
enum class Rule { Text, Version, Mode, Truth, Whole, Number, Map, Strategies, List, Raw };

// The fallback's JSON type must suit the rule, because apply_rule reads it with typed getters: a
// string for Text, a boolean for Truth, a number for Whole and Number. Bounds are read by Whole
// and Number alone.
struct KeyDef {
  std::string key;
  Rule rule;
  Json fallback;
  std::optional<double> minimum;
  std::optional<double> maximum;
};

using Bound = std::optional<double>;
constexpr Bound kNone = std::nullopt;

// Keys must be unique: for a repeated key the index would keep the first row while the defaults
// object would keep the last. The vector must not change once built, since key_index points into
// it.
const std::vector<KeyDef>& key_table() {
  static const std::vector<KeyDef> table = [] {
    std::vector<KeyDef> t;
    // Arguments after the rule are fallback, lower bound, upper bound. So "default_quantity" with
    // 1, 1 means fallback 1 and minimum 1, with no maximum.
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
    // Raw applies neither type nor range, so 120 serves just as the value when the key is absent.
    add("entry_timeout_seconds", Rule::Raw, 120);
    add("max_price_drift_pct", Rule::Number, 5.0, 0);
    add("max_spread", Rule::Number, 0.3, 0);
    add("symbol_whitelist", Rule::List, Json::array({"SPXW", "SPX"}));
    add("auto_close_0dte", Rule::Truth, true);
    add("auto_close_0dte_minutes", Rule::Whole, 15, 1);
    add("daily_restart_enabled", Rule::Truth, true);
    // Out-of-range input moves to the nearest bound instead of the fallback: 25 becomes 23 and -1
    // becomes 0.
    add("daily_restart_hour_et", Rule::Whole, 18, 0, 23);
    add("daily_restart_minute_et", Rule::Whole, 0, 0, 59);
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

// Many names repeat those of key_table but carry their own fallbacks, such as 30.0 for "tp_value"
// instead of 5.0. The add helper here takes no upper bound.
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

// The map's keys are views into the key strings of key_table and its values are addresses of the
// rows. Both stay valid because that table is static and is not modified after it is built.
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

// The cast cuts toward zero, which loses nothing for the whole-number bounds used in the tables.
std::optional<long long> whole_bound(const Bound& b) {
  if (!b) return std::nullopt;
  return static_cast<long long>(*b);
}

// Declared ahead because normalize_strategies and apply_rule call each other. The recursion ends
// after one level, as the strategy table has no Strategies row.
Json apply_rule(const KeyDef& def, const Json& value);

// Each kept record holds exactly the fields of strategy_field_table: unknown fields are dropped
// and absent ones filled in. An entry that is not an object is left out altogether, and a value
// that is not an object gives an empty result.
Json normalize_strategies(const Json& value) {
  if (!value.is_object()) return Json::object();
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& entry = it.value();
    if (!entry.is_object()) continue;
    Json record = Json::object();
    for (const auto& field : strategy_field_table()) {
      auto found = entry.find(field.key);
      // An absent field is passed on as null, which to_bool and to_float answer with the fallback.
      record[field.key] = apply_rule(field, found == entry.end() ? Json() : *found);
    }
    // Ids equal after trimming: the later entry wins.
    out[config::py_strip(it.key())] = std::move(record);
  }
  return out;
}

Json apply_rule(const KeyDef& def, const Json& value) {
  switch (def.rule) {
    case Rule::Text:
      // The fallback replaces null alone; an empty or blank text stays as an empty string.
      return config::py_strip(config::to_str(value, def.fallback.get_ref<const std::string&>()));
    case Rule::Version:
      // The incoming value is ignored, so a stored version cannot override that of the running
      // program.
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
      break;
  }
  return value;
}

// Python's white space: the ASCII set with the file/group/record/unit
// separators, and the Unicode space characters.
bool is_py_space(char32_t c) {
  // Zero lies in none of these ranges. decode_at returns it for a malformed sequence, so broken
  // bytes end the trimming instead of being removed.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence at text[pos, pos+len), else 0.
char32_t decode_at(std::string_view text, size_t pos, size_t len) {
  // Offsets count from pos. The caller must have checked that pos + len stays inside the text.
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  if (len == 1) return b(0) < 0x80 ? b(0) : 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C2 A0 that leaves 2, and the loop makes (2 << 6) | 0x20 = 0xA0.
  char32_t c = b(0) & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3F);
  }
  return c;
}

// Sequence length announced by a lead byte, so 0xE2 gives 3. A continuation byte or anything from
// 0xF8 up gives 0, which py_strip takes as a reason to stop.
size_t seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them; appends the digits to `out`.
bool read_digits(std::string_view s, size_t& i, std::string& out) {
  // On failure neither the position nor the output has changed, so a caller may treat the digits
  // as optional.
  if (i >= s.size() || !is_digit(s[i])) return false;
  out.push_back(s[i++]);
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      out.push_back(s[i + 1]);
      // Skips the underscore together with the digit just copied. "1_000" yields "1000", while
      // "1__0" stops at the first underscore and the caller then rejects the leftover.
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

// Splits the text into sign, whole digits, fraction and exponent, then rebuilds a plain form for
// from_chars. " -1_0.5e1 " becomes "10.5e1" and returns -105. Text left over after the number
// makes the whole input invalid.
std::optional<double> parse_py_float(std::string_view raw) {
  // Owns the characters that the view s refers to, so it must live as long as s does.
  std::string text = config::py_strip(raw);
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string word = text::to_lower(s);
  double sign = negative ? -1.0 : 1.0;
  if (word == "inf" || word == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::string int_part, frac_part, exp_part;
  size_t i = 0;
  read_digits(s, i, int_part);
  if (i < s.size() && s[i] == '.') {
    ++i;
    read_digits(s, i, frac_part);
  }
  // Rejects "." and "e5", while "5." and ".5" pass with one side empty.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  bool exp_negative = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (!read_digits(s, i, exp_part)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // Fills an empty side with "0", so ".5" becomes "0.5". from_chars ignores the locale and accepts
  // no plus sign, which is why the signs are handled separately.
  std::string clean = (int_part.empty() ? "0" : int_part) + "." + (frac_part.empty() ? "0" : frac_part);
  if (!exp_part.empty()) clean += std::string("e") + (exp_negative ? "-" : "") + exp_part;
  double value = 0.0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: Python gives infinity, or zero for a tiny value.
    long long exponent = 0;
    // Capping at each step keeps a very long exponent from overflowing the integer.
    for (char c : exp_part) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
    long long order;
    auto first = int_part.find_first_not_of('0');
    if (first != std::string::npos) {
      // The order estimates the size of the digits without the exponent: the count of whole digits
      // after leading zeros, or else minus the zeros that follow the point.
      order = static_cast<long long>(int_part.size() - first);
    } else {
      auto f = frac_part.find_first_not_of('0');
      order = f == std::string::npos ? 0 : -static_cast<long long>(f);
    }
    // "1e400" has order 1, and 1 + 400 is positive, so it gives infinity. "0.001e-400" has order
    // -2, and the sum -402 gives zero.
    value = order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  // Applying the sign last lets it reach the out-of-range results too: "-1e400" gives negative
  // infinity.
  return sign * value;
}

}  // namespace

std::string settings_file() { return (std::filesystem::path(app_data_dir()) / SETTINGS_FILE_NAME).string(); }
std::string settings_bak_file() {
  return (std::filesystem::path(app_data_dir()) / SETTINGS_BAK_FILE_NAME).string();
}

// Returns a shared constant object, which normalize_settings_dict copies before changing it.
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

// Trims whole UTF-8 characters, forward from the start and then backward from the end. The result
// is a copy, so it does not depend on the argument's lifetime.
std::string py_strip(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = seq_len(static_cast<unsigned char>(text[begin]));
    if (len == 0 || begin + len > text.size() || !is_py_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Walks back over at most three continuation bytes to find the lead byte. For a text ending in
    // E2 80 83 it stops at E2, and the three bytes decode to U+2003, which is trimmed.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = end - start;
    if (seq_len(static_cast<unsigned char>(text[start])) != len || !is_py_space(decode_at(text, start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// Integers pass through a double as well, so beyond 2^53 they are rounded to the nearest one it
// can hold. Null and collections give no value, which leaves the choice to the caller.
std::optional<double> py_float_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return parse_py_float(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

bool py_truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // not-a-number is true, as in Python
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::discarded:
      break;
  }
  return false;
}

// The fallback answers null alone. A blank text is false, and a word in neither list, such as
// "maybe", is true.
bool to_bool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return fallback;
  if (value.is_string()) {
    std::string word = text::to_lower(py_strip(value.get_ref<const std::string&>()));
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word.empty() || word == "0" || word == "false" || word == "no" || word == "off") return false;
    return true;
  }
  return py_truth(value);
}

// Cuts toward zero and then clamps, so "15.9" gives 15. A number that does not fit 64 bits gives
// the fallback instead of saturating, and the fallback is clamped like any other result.
long long to_int(const Json& value, long long fallback, std::optional<long long> minimum,
                 std::optional<long long> maximum) {
  long long result = fallback;
  if (auto v = py_float_of(value); v && std::isfinite(*v)) {
    double cut = std::trunc(*v);
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0) result = static_cast<long long>(cut);
  }
  if (minimum) result = std::max(*minimum, result);
  if (maximum) result = std::min(*maximum, result);
  return result;
}

// With a minimum of 0 and no maximum, "nan" gives 0 but "inf" gives the fallback. With a maximum,
// "inf" gives that maximum.
double to_float(const Json& value, double fallback, std::optional<double> minimum, std::optional<double> maximum) {
  double result = py_float_of(value).value_or(fallback);
  // Python's max(minimum, x) and min(maximum, x): not-a-number gives the bound.
  if (minimum && !(result > *minimum)) result = *minimum;
  if (maximum && !(result < *maximum)) result = *maximum;
  if (!std::isfinite(result)) return fallback;
  return result;
}

std::string to_str(const Json& value, std::string_view fallback) {
  if (value.is_null()) return std::string(fallback);
  return text::py_str(value);
}

// A blank string gives the fallback, whereas an array of blanks or the text "," gives an empty
// list. "SPX, ,SPXW" gives two items.
Json to_list_of_str(const Json& value, const Json& fallback) {
  Json out = Json::array();
  if (value.is_array()) {
    for (const auto& item : value) {
      std::string s = py_strip(text::py_str(item));
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (py_strip(s).empty()) return fallback;
    size_t start = 0;
    // Equality lets the piece after a trailing comma be examined: for "a," it is an empty view at
    // the end, which is dropped. The next start lies past the size and ends the loop.
    while (start <= s.size()) {
      size_t comma = s.find(',', start);
      if (comma == std::string::npos) comma = s.size();
      std::string part = py_strip(std::string_view(s).substr(start, comma - start));
      if (!part.empty()) out.push_back(std::move(part));
      start = comma + 1;
    }
    return out;
  }
  return fallback;
}

// Anything other than "$" after trimming ends up as "%".
std::string to_mode(const Json& value) {
  std::string s = py_strip(text::py_str(value));
  return (s == "%" || s == "$") ? s : "%";
}

}  // namespace config

// Keys without a table row come back unchanged, so settings unknown to the table survive
// normalizing.
Json normalize_key_value(std::string_view key, const Json& value) {
  const auto& index = key_index();
  auto it = index.find(key);
  if (it == index.end()) return value;
  return apply_rule(*it->second, value);
}

Json normalize_settings_dict(const Json& data) {
  // Starting from a copy of the defaults guarantees that every table key is present, even when the
  // input is not an object.
  Json out = defaults();
  if (!data.is_object()) return out;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    // Hidden keys are not taken from the input, and the result keeps whatever the defaults hold
    // for them.
    if (key_in(HIDDEN_SERVER_KEYS, key)) continue;
    out[key] = normalize_key_value(key, it.value());
  }
  return out;
}

}  // namespace morvane

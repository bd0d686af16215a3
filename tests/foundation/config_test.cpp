/*
 * Checks how raw setting values of almost any JSON type become the stored form, with the rule
 * picked by the key. The tests widen step by step: single values through normalize_key_value, then
 * per-strategy records, the defaults table, a whole map through normalize_settings_dict, and last
 * the text and number readers. Many results are compared as dumped JSON text, which makes number
 * type and key order part of the check.
 */
#include "foundation/config.h"
#include "common/value_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvane {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compared as JSON text so 5 and 5.0 differ.
struct RuleCase {
  // Picks the rule, so one input can end differently: 5 gives 5.0 under tp_value but 1.8, the
  // upper bound, under font_scale.
  const char* key;
  // The C++ literal decides the JSON type: "3.9" is a string, 7.99 a real, 250 an integer and
  // nullptr a null.
  Json input;
  // Dumped form of the result, so a text carries its own escaped quotes while a bare 3 is a
  // number.
  const char* expected;
};

TEST(SettingsRules, NormalisesEachKeyByItsRule) {
  // Unreadable and out-of-range input part ways, best seen on font_scale: "big" falls back to 1.0,
  // not-a-number ends at 0.7 and infinity at 1.8. Under tp_value 12.5 passes, so the 5.0 given for
  // infinity is the default and not a cap. For lists, blank text means nothing was given and takes
  // the default, while ",," is a list whose empty items are dropped, leaving [].
  const RuleCase cases[] = {
      // whole numbers: read as reals, cut toward zero, bounded
      {"default_quantity", "3.9", "3"},
      {"default_quantity", " 4 ", "4"},
      {"default_quantity", "2e1", "20"},
      {"default_quantity", "1_0", "10"},
      {"default_quantity", -2, "1"},
      {"default_quantity", "lots", "1"},
      {"default_quantity", nullptr, "1"},
      {"default_quantity", Json::array({3}), "1"},
      {"default_quantity", true, "1"},
      {"default_quantity", 7.99, "7"},
      {"default_quantity", "nan", "1"},
      {"default_quantity", "inf", "1"},
      {"default_quantity", 1e300, "1"},
      {"max_open_positions", "-3.5", "1"},
      {"sound_volume", 250, "100"},
      {"sound_volume", -1, "0"},
      {"daily_restart_hour_et", 24, "23"},
      {"daily_restart_force_deadline_minutes", 5, "30"},
      {"compact_mode_width_threshold", 10000, "3000"},
      {"notification_history_limit", 5, "10"},
      {"notification_history_limit", 5000, "1000"},
      {"kill_switch_pause_until", 1765000123.75, "1765000123"},
      {"ib_port", "-4002", "0"},
      // numbers: reals, bounded; not-a-number ends at the minimum
      {"tp_value", 5, "5.0"},
      {"tp_value", "12.5", "12.5"},
      {"tp_value", -3, "0.0"},
      {"tp_value", kNaN, "0.0"},
      {"tp_value", kInf, "5.0"},
      {"tp_value", "-inf", "0.0"},
      {"tp_value", "1e400", "5.0"},
      {"tp_value", "1e-400", "0.0"},
      {"font_scale", 5, "1.8"},
      {"font_scale", "big", "1.0"},
      {"font_scale", kNaN, "0.7"},
      {"font_scale", "Infinity", "1.8"},
      {"max_spread", false, "0.0"},
      // truth values
      {"tp_enabled", "maybe", "true"},
      {"tp_enabled", "OFF", "false"},
      {"tp_enabled", " No ", "false"},
      {"tp_enabled", "", "false"},
      {"tp_enabled", nullptr, "true"},
      {"sl_enabled", nullptr, "false"},
      {"sl_enabled", "YES", "true"},
      {"sl_enabled", 0, "false"},
      {"sl_enabled", 0.5, "true"},
      {"sl_enabled", Json::array(), "false"},
      {"sl_enabled", Json::object({{"a", 1}}), "true"},
      // modes
      {"tp_mode", "percent", "\"%\""},
      {"sl_mode", " $ ", "\"$\""},
      {"premarket_tp_mode", 5, "\"%\""},
      // texts, trimmed; null takes the default
      {"ib_mode", " live ", "\"live\""},
      {"app_timezone", nullptr, "\"Asia/Riyadh\""},
      {"trading_mode", "   ", "\"\""},
      {"theme", 5, "\"5\""},
      {"theme", true, "\"True\""},
      {"ib_selected_account", 1.0, "\"1.0\""},
      {"kill_switch_source", "\u00a0user\u3000", "\"user\""},
      // the running version always
      {"app_version", "0.9.0", "\"1.0.1\""},
      {"app_version", nullptr, "\"1.0.1\""},
      // lists of texts
      {"symbol_whitelist", "SPX, SPXW,,", "[\"SPX\",\"SPXW\"]"},
      {"symbol_whitelist", 5, "[\"SPXW\",\"SPX\"]"},
      {"symbol_whitelist", "  ", "[\"SPXW\",\"SPX\"]"},
      {"symbol_whitelist", ",,", "[]"},
      {"selected_strategies", Json::array({" a ", "", 3, nullptr, "  "}), "[\"a\",\"3\",\"None\"]"},
      {"selected_strategies", Json::object(), "[]"},
      // maps
      {"ui_state", Json::object({{"geometry", "abc"}}), "{\"geometry\":\"abc\"}"},
      {"ui_state", "abc", "{}"},
      {"strategy_settings", Json::array(), "{}"},
      // keys stored unchanged
      {"entry_timeout_seconds", "3", "\"3\""},
      {"ib_data_client_id", 11.5, "11.5"},
      {"ib_manual_client_id", nullptr, "null"},
      {"half_day_holidays", "20261224", "\"20261224\""},
      {"remote_api_port", "8095", "\"8095\""},
  };
  for (const auto& c : cases) {
    // All rows share this line, so the key and input in the message are what identify a failing
    // one; EXPECT lets the remaining rows still run.
    EXPECT_EQ(normalize_key_value(c.key, c.input).dump(), c.expected) << c.key << " <- " << c.input.dump();
  }
}

TEST(SettingsRules, StrategyOverrideRecords) {
  // Four entries become two: the value 7 is no record and is dropped, and " s1 " and "s1" are
  // different keys only until they are trimmed.
  Json in = {{"dropped", 7},
             {" s1 ", {{"use_custom", true}, {"extra", 1}}},
             {"s2", {{"tp_value", "40"}, {"tp_mode", "$"}, {"sl_value", -5}, {"sl_enabled", "on"}}},
             {"s1", {{"use_custom", false}, {"tp_value", 12}}}};
  Json out = normalize_key_value("strategy_settings", in);
  // Settled with ASSERT because the lookups below need both records to be there.
  ASSERT_EQ(out.size(), 2u);
  // Ids trimmed; of two equal ids the later entry wins, in the first one's place.
  EXPECT_EQ(out.begin().key(), "s1");
  const Json& s1 = out["s1"];
  // The later s1 entry gives just two fields; the other 17 are filled in from the record's
  // defaults.
  EXPECT_EQ(s1.size(), 19u);
  // This name stood only in the earlier s1 entry and is no field of the record, so it must not
  // survive.
  EXPECT_FALSE(s1.contains("extra"));
  EXPECT_EQ(s1["use_custom"], false);
  EXPECT_EQ(s1["tp_value"].dump(), "12.0");
  EXPECT_EQ(s1["dynamic_tp_step_pct"].dump(), "30.0");

  // Fields inside a record follow the same kind of rules as top-level keys: the text "40" becomes
  // a real, -5 is raised to 0.0 and "on" reads as true.
  const Json& s2 = out["s2"];
  EXPECT_EQ(s2["tp_value"].dump(), "40.0");
  EXPECT_EQ(s2["tp_mode"], "$");
  EXPECT_EQ(s2["sl_value"].dump(), "0.0");
  EXPECT_EQ(s2["sl_enabled"], true);

  // An entry holding only use_custom gets every field with the record's own defaults.
  Json only = normalize_key_value("strategy_settings", Json{{"x", {{"use_custom", true}}}})["x"];
  // The record's table is separate from the top-level one: tp_value defaults to 30.0 here but to
  // 5.0 there.
  Json expected = strategy_override_defaults();
  expected["use_custom"] = true;
  EXPECT_EQ(only.dump(), expected.dump());
  // Pins the table itself. The comparison above takes its expected value from
  // strategy_override_defaults, so a changed default would alter both sides and go unnoticed
  // there.
  EXPECT_EQ(expected.dump(),
            "{\"use_custom\":true,\"tp_enabled\":true,\"tp_mode\":\"%\",\"tp_value\":30.0,"
            "\"dynamic_tp_enabled\":false,\"dynamic_tp_loss_threshold_pct\":1.0,\"dynamic_tp_step_pct\":30.0,"
            "\"dynamic_tp_max_pct\":100.0,\"sl_enabled\":false,\"sl_mode\":\"%\",\"sl_value\":100.0,"
            "\"premarket_use_custom\":false,\"premarket_tp_enabled\":true,\"premarket_tp_mode\":\"%\","
            "\"premarket_tp_value\":30.0,\"premarket_dynamic_tp_enabled\":false,"
            "\"premarket_dynamic_tp_loss_threshold_pct\":1.0,\"premarket_dynamic_tp_step_pct\":30.0,"
            "\"premarket_dynamic_tp_max_pct\":100.0}");
}

TEST(SettingsRules, DefaultsTableOrderAndValues) {
  const Json& d = defaults();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // A new setting changes this count. ASSERT also guards the fixed indexes below, which would read
  // past the end of a shorter list.
  ASSERT_EQ(keys.size(), 65u);
  EXPECT_EQ(keys.front(), "device_token");
  EXPECT_EQ(keys[2], "selected_strategies");
  EXPECT_EQ(keys[27], "entry_timeout_seconds");
  EXPECT_EQ(keys.back(), "feature_tp_sl_editor");
  // Gives the index of a key in table order, or 65, one past the last index, when the key is
  // absent.
  auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_EQ(pos("notification_history_limit") + 1, pos("feature_emergency_banner"));
  EXPECT_EQ(pos("kill_switch_pause_until") + 1, pos("notification_history_limit"));
  // Every default is already normalised (types included).
  for (auto it = d.begin(); it != d.end(); ++it)
    EXPECT_EQ(normalize_key_value(it.key(), it.value()).dump(), it.value().dump()) << it.key();
  EXPECT_EQ(d["tp_value"].dump(), "5.0");
  EXPECT_EQ(d["max_spread"].dump(), "0.3");
  EXPECT_EQ(d["default_quantity"].dump(), "1");
  EXPECT_EQ(d["symbol_whitelist"].dump(), "[\"SPXW\",\"SPX\"]");
  EXPECT_EQ(d["app_timezone"], "Asia/Riyadh");
  // Follows the constant, whereas other tests here spell the version out as "1.0.1"; a version
  // change has to update those literals too.
  EXPECT_EQ(d["app_version"], APP_VERSION);
  // The token is known as a secure key yet has no entry in the defaults table, so a completed map
  // does not gain it by itself.
  EXPECT_FALSE(is_default_key("remote_api_token"));
  EXPECT_TRUE(is_secure_key("remote_api_token"));
}

TEST(SettingsRules, CompleteMapFromAnyData) {
  Json data = {{"zeta_raw", 1},         {"server_host", "h"},  {"tp_value", "7"},
               {"half_day_holidays", "20261224"}, {"server_url", "u"}, {"app_version", "0.1"}};
  // Of the six given keys, the two server ones are removed, tp_value and app_version land on their
  // table entries, and two unknown ones are carried over, which explains the size of defaults plus
  // 2.
  Json out = normalize_settings_dict(data);
  EXPECT_FALSE(out.contains("server_host"));
  EXPECT_FALSE(out.contains("server_url"));
  EXPECT_EQ(out["tp_value"].dump(), "7.0");
  EXPECT_EQ(out["app_version"], "1.0.1");
  EXPECT_EQ(out.size(), defaults().size() + 2);
  // Table keys first in table order, then the others in their given order.
  auto it = out.begin();
  // The iterator is left on the first key after the table, and the two checks below continue from
  // there.
  for (auto d = defaults().begin(); d != defaults().end(); ++d, ++it) EXPECT_EQ(it.key(), d.key());
  EXPECT_EQ(it.key(), "zeta_raw");
  EXPECT_EQ((++it).key(), "half_day_holidays");

  // Data that is not a map counts as empty and yields the plain defaults.
  EXPECT_EQ(normalize_settings_dict(Json::array({1, 2})).dump(), defaults().dump());
  EXPECT_EQ(normalize_settings_dict("text").dump(), defaults().dump());
}

TEST(SettingsRules, TextAndNumberReading) {
  // The space after \x1f also ends the escape; without it, the letters abc would be read as
  // further hex digits.
  EXPECT_EQ(value::strip(" \t\n\x1f abc \u2003\u00a0"), "abc");
  EXPECT_EQ(value::strip("\u00e9t\u00e9"), "\u00e9t\u00e9");
  EXPECT_EQ(value::strip("\u3000"), "");
  EXPECT_EQ(value::strip("a\xff "), "a\xff");  // ill-formed bytes are not white space

  struct FloatCase {
    const char* text;
    // Empty means the text is not a number at all, which stays distinct from a zero.
    std::optional<double> value;
  };
  // An underscore is accepted only between two digits, and trailing characters spoil the whole
  // text instead of being cut off. Overflow is no failure: -1e400 reads as minus infinity and is
  // left to the bounds of each key.
  const FloatCase cases[] = {{"1.5", 1.5},    {" -2 ", -2.0},     {"+.5", 0.5},     {"5.", 5.0},
                             {"1E3", 1000.0}, {"1_000.5", 1000.5}, {"1__0", {}},     {"_1", {}},
                             {"1_", {}},      {".", {}},           {"e5", {}},       {"1e", {}},
                             {"0x10", {}},    {"1.2.3", {}},       {"", {}},         {"12abc", {}},
                             {"-1e400", -kInf}};
  for (const auto& c : cases) EXPECT_EQ(value::read_number(c.text), c.value) << c.text;
  // Kept out of the table because not-a-number never equals itself, so EXPECT_EQ would fail on it.
  EXPECT_TRUE(std::isnan(*value::read_number("NaN")));
  EXPECT_EQ(value::read_number(true), 1.0);
  EXPECT_EQ(value::read_number(nullptr), std::nullopt);
  EXPECT_FALSE(value::truthy(""));
  EXPECT_TRUE(value::truthy("false"));
  EXPECT_TRUE(value::truthy(kNaN));
  EXPECT_FALSE(value::truthy(0.0));
  EXPECT_FALSE(value::truthy(Json::object()));
  // The second argument is the fallback. The signed 64-bit limit is about 9.22e18, so 1e19 falls
  // back to 4, while -9.2e18 below still fits and is held exactly by a double.
  EXPECT_EQ(config::to_int(1e19, 4), 4);  // beyond 64 bits: unreadable
  EXPECT_EQ(config::to_int(-9.2e18, 4), -9200000000000000000LL);
}

}  // namespace
}  // namespace morvane

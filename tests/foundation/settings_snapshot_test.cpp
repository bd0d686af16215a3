/*
 * Checks how the settings that govern a trade are frozen into a snapshot, written as JSON text and
 * read back. Values start in a store, pass through a per-key rule that fixes type and range, and
 * come out as an ordered map or as text. Loading applies the rules again and leaves the session
 * out. The clock passed to each call decides between the regular and the pre-market take-profit
 * set, so tests move that clock and take a new snapshot to change session. A lookup that finds
 * nothing in a snapshot goes on to the live store.
 */
#include "foundation/settings_snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/time_util.h"
#include "foundation/settings.h"
#include "support/fake_secret_store.h"
#include "support/fake_settings.h"
#include "support/test_env.h"

namespace morvane {
namespace {

using test::LogCapture;

// Turns a New York wall time on one fixed winter day into the number the clocks take. The optional
// is dereferenced unchecked, so pass only times that exist on that day.
double et(int hour, int minute) { return *timeutil::from_zone(2026, 12, 15, hour, minute, 0, timeutil::kMarketZone); }

// Holds a store in a fresh folder with two separate clocks: one drives the store's delayed saves,
// the other is handed to the snapshot calls. Moving the session time therefore never makes a save
// fall due.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    VirtualClock::Options o;
    // With no automatic advance, time for the store stands still during a test.
    o.auto_advance = false;
    store_clock = std::make_unique<VirtualClock>(o);
    store = std::make_unique<Settings>(Settings::Options{test::make_temp_dir("snap"), store_clock.get(), {}}, secrets);
    at.set_now(et(12, 0));
  }

  // The store is given these secrets and a raw pointer to the clock. Both are declared before it
  // so that they are destroyed after it.
  test::FakeSecretStore secrets;
  std::unique_ptr<VirtualClock> store_clock;
  std::unique_ptr<Settings> store;
  VirtualClock at;  // the instant a snapshot is taken
};

TEST_F(SnapshotTest, FreshStoreGivesCompactSortedText) {
  // The text has its keys in alphabetical order, which puts the session in the middle, and floats
  // keep their decimal, as in 5.0.
  EXPECT_EQ(take_snapshot_json(*store, "", at),
            "{\"default_quantity\":1,\"dynamic_tp_enabled\":false,\"dynamic_tp_loss_threshold_pct\":1.0,"
            "\"dynamic_tp_max_pct\":60.0,\"dynamic_tp_step_pct\":5.0,\"entry_timeout_seconds\":120,"
            "\"session\":\"regular\",\"sl_enabled\":false,\"sl_mode\":\"%\",\"sl_value\":100.0,"
            "\"tp_enabled\":true,\"tp_mode\":\"%\",\"tp_value\":5.0}");
  // Before 09:30 New York time, but with the switch off: still regular.
  at.set_now(et(8, 0));
  EXPECT_EQ(take_snapshot(*store, "", at)["session"], "regular");
  // Taken in table order with the session last.
  SettingsSnapshot snap = take_snapshot(*store, "", at);
  EXPECT_EQ(snap.begin().key(), "default_quantity");
  // Twelve settings plus the session.
  EXPECT_EQ(snap.size(), 13u);
}

TEST_F(SnapshotTest, PremarketSessionTakesThePremarketTakeProfitSet) {
  // The strategy record has two switches, one for regular and one for pre-market values. It gives
  // no pre-market mode or dynamic switch, which the checks below rely on.
  store->set_many(Json{{"premarket_settings_enabled", true},
                       {"premarket_tp_value", 15},
                       {"premarket_tp_mode", "$"},
                       {"premarket_dynamic_tp_enabled", true},
                       {"sl_value", 70},
                       {"strategy_settings",
                        {{"alpha", {{"use_custom", true}, {"sl_value", 50}, {"tp_value", 40},
                                    {"premarket_use_custom", true}, {"premarket_tp_value", 22}}}}}});
  LogCapture logs;
  // The last minute before the 09:30 boundary; the move to 09:30 further down flips the session
  // with the settings unchanged.
  at.set_now(et(9, 29));
  SettingsSnapshot pre = take_snapshot(*store, "", at);
  EXPECT_EQ(pre["session"], "premarket");
  EXPECT_EQ(pre["tp_value"].dump(), "15.0");
  EXPECT_EQ(pre["tp_mode"], "$");
  EXPECT_EQ(pre["dynamic_tp_enabled"], true);
  // There is no pre-market stop-loss set, so the regular 70 applies in both sessions.
  EXPECT_EQ(pre["sl_value"].dump(), "70.0");
  EXPECT_TRUE(logs.contains("Settings snapshot: PRE-MARKET TP set applied (strategy=global, tp=15.0$, dyn=True)"));

  SettingsSnapshot pre_alpha = take_snapshot(*store, "alpha", at);
  EXPECT_EQ(pre_alpha["tp_value"].dump(), "22.0");
  EXPECT_EQ(pre_alpha["sl_value"].dump(), "50.0");
  EXPECT_EQ(pre_alpha["tp_mode"], "%");  // the record's own pre-market mode
  // The dynamic flag also comes from the strategy's record: False here although the global
  // pre-market switch is on.
  EXPECT_TRUE(logs.contains("(strategy=alpha, tp=22.0%, dyn=False)"));

  at.set_now(et(9, 30));
  SettingsSnapshot regular = take_snapshot(*store, "", at);
  EXPECT_EQ(regular["session"], "regular");
  EXPECT_EQ(regular["tp_value"].dump(), "5.0");
  EXPECT_EQ(regular["tp_mode"], "%");
  EXPECT_EQ(regular["sl_value"].dump(), "70.0");
  SettingsSnapshot regular_alpha = take_snapshot(*store, "alpha", at);
  EXPECT_EQ(regular_alpha["tp_value"].dump(), "40.0");
  EXPECT_EQ(regular_alpha["sl_value"].dump(), "50.0");
}

TEST_F(SnapshotTest, EntryTimeoutAndQuantityRules) {
  // The timeout is held within 10 to 7200 seconds, so 3 becomes 10 and 100000 becomes 7200.
  // Numeric text becomes a number and 45.9 is cut to 45, not rounded up.
  store->set("entry_timeout_seconds", 3);
  EXPECT_EQ(take_snapshot(*store, "", at)["entry_timeout_seconds"], 10);
  store->set("entry_timeout_seconds", 100000);
  EXPECT_EQ(take_snapshot(*store, "", at)["entry_timeout_seconds"], 7200);
  store->set("entry_timeout_seconds", "300");
  EXPECT_EQ(take_snapshot(*store, "", at)["entry_timeout_seconds"].dump(), "300");
  store->set("entry_timeout_seconds", 45.9);
  EXPECT_EQ(take_snapshot(*store, "", at)["entry_timeout_seconds"].dump(), "45");
  store->set("entry_timeout_seconds", "soon");  // cannot be converted: stays as given
  EXPECT_EQ(take_snapshot(*store, "", at)["entry_timeout_seconds"], "soon");

  struct Case {
    const char* key;
    Json in;
    const char* out;
  };
  // Text that does not convert is kept as text: "3.5" is no whole number, so the quantity stays a
  // string. A quantity of 0 is raised to 1. Switches go by truthiness, so the non-empty text
  // "false" gives true. A null mode turns into empty text.
  const Case cases[] = {{"default_quantity", 0, "1"},          {"default_quantity", " 3 ", "3"},
                        {"default_quantity", "3.5", "\"3.5\""}, {"entry_timeout_seconds", "1_000", "1000"},
                        {"tp_value", "2", "2.0"},               {"tp_value", "x", "\"x\""},
                        {"tp_enabled", "false", "true"},        {"sl_enabled", 0, "false"},
                        {"tp_mode", nullptr, "\"\""},           {"sl_mode", 5, "\"5\""},
                        {"session", "premarket", "\"premarket\""}};
  // Comparing the dumped form tells 2 from 2.0 and from "2", which a numeric comparison could let
  // through.
  for (const auto& c : cases) EXPECT_EQ(apply_snapshot_rule(c.key, c.in).dump(), c.out) << c.key;
}

TEST_F(SnapshotTest, LoadingStoredText) {
  LogCapture logs;
  // Loading keeps known settings only and runs the rules: 7 comes back as 7.0, while the session
  // and the unknown key are dropped.
  auto only = load_snapshot("{\"tp_value\": 7, \"session\": \"premarket\", \"other\": 1}");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->dump(), "{\"tp_value\":7.0}");

  auto full = load_snapshot(take_snapshot_json(*store, "", at));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 12u);
  EXPECT_FALSE(full->contains("session"));
  EXPECT_EQ(full->begin().key(), "default_quantity");

  // Blank text and null mean that no snapshot was stored, which is a normal case and must not log.
  EXPECT_FALSE(load_snapshot("   "));
  EXPECT_FALSE(load_snapshot(nullptr));
  EXPECT_TRUE(logs.handler().records().empty());

  EXPECT_FALSE(load_snapshot("[1, 2]"));
  EXPECT_TRUE(logs.contains("Settings snapshot is not a dict — using current settings"));
  EXPECT_FALSE(load_snapshot("{\"tp_value\":"));
  EXPECT_TRUE(logs.contains("Failed to parse settings snapshot — using current settings ("));
  // Not text: read as its text form, which is not JSON here.
  EXPECT_FALSE(load_snapshot(Json{{"tp_value", 5.0}}));

  // An empty object is still a snapshot, distinct from the missing one that a failed load returns.
  auto empty = load_snapshot("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SnapshotTest, LookupFallsBackToCurrentSettings) {
  store->set("tp_value", 9);
  store->set("entry_timeout_seconds", 5);
  EXPECT_EQ(get_setting(*store, Json::object(), "tp_value").dump(), "9.0");
  // The rules cover the fallback as well: the stored 5 comes out as the minimum of 10.
  EXPECT_EQ(get_setting(*store, std::nullopt, "entry_timeout_seconds"), 10);
  auto snap = load_snapshot("{\"tp_value\": 3.5, \"entry_timeout_seconds\": 60}");
  EXPECT_EQ(get_setting(*store, snap, "tp_value").dump(), "3.5");
  EXPECT_EQ(get_setting(*store, snap, "sl_value").dump(), "100.0");
  EXPECT_EQ(get_setting(*store, snap, "entry_cap_mode", "signal"), "signal");
}

TEST(SnapshotText, EscapesNonAsciiAndReportsWriteFailure) {
  VirtualClock at;
  at.set_now(et(12, 0));
  // The text form is pure ASCII, so é is written as a six-character escape.
  test::FakeSettings fake{{"sl_mode", "\u00e9"}};
  std::string text = take_snapshot_json(fake, "", at);
  EXPECT_NE(text.find("\"sl_mode\":\"\\u00e9\""), std::string::npos) << text;

  LogCapture logs;
  // These bytes are not valid UTF-8 and cannot be serialized. The caller gets an empty object and
  // a log line, not an exception.
  test::FakeSettings broken{{"tp_mode", "\xff\xfe"}};
  EXPECT_EQ(take_snapshot_json(broken, "", at), "{}");
  EXPECT_TRUE(logs.contains("Failed to serialize settings snapshot: "));
}

// The queue stores the text and hands the map on from one snapshot: the map
// is what a reader loads back from that text, value, type and order alike.
TEST(StoredSnapshot, MapIsWhatTheStoredTextLoadsAs) {
  VirtualClock at;
  // Before 09:30, so the entry with pre-market switched on takes that path.
  at.set_now(et(9, 0));
  const double nan = std::nan("");
  const std::vector<std::pair<std::string, Json>> stores = {
      {"empty store", Json::object()},
      {"plain values", {{"default_quantity", 3}, {"tp_value", 12}, {"sl_mode", "$"}, {"tp_enabled", 0}}},
      {"texts and odd numbers",
       {{"default_quantity", "1_000"}, {"tp_value", "abc"}, {"sl_value", "7.25"}, {"tp_mode", nullptr},
        {"sl_mode", 7}, {"entry_timeout_seconds", 3.7}, {"dynamic_tp_step_pct", -0.0},
        {"dynamic_tp_loss_threshold_pct", 1e308}, {"sl_enabled", "yes"}}},
      {"huge whole numbers", {{"default_quantity", 18446744073709551615ULL}, {"entry_timeout_seconds", -5}}},
      {"not finite", {{"dynamic_tp_max_pct", nan}, {"sl_value", std::numeric_limits<double>::infinity()}}},
      {"containers", {{"tp_value", Json::array({1, Json{{"b", 1}, {"a", 2}}})}, {"sl_mode", Json{{"z", 1}, {"y", 2}}}}},
      {"non-ASCII", {{"sl_mode", "\u00e9"}}},
      {"premarket with a strategy",
       {{"premarket_settings_enabled", true},
        {"premarket_tp_value", 15},
        {"strategy_settings", {{"alpha", {{"use_custom", true}, {"sl_value", 50}}}}}}},
      {"not UTF-8", {{"tp_mode", "\xff\xfe"}}},
  };
  for (const auto& [name, values] : stores) {
    test::FakeSettings store;
    store.set_many(values);
    // Running both names sends every store through the global and the strategy lookup, even where
    // no such record exists.
    for (const std::string strategy : {"", "alpha"}) {
      SCOPED_TRACE(name + " / strategy '" + strategy + "'");
      const StoredSnapshot stored = take_stored_snapshot(store, strategy, at);
      EXPECT_EQ(stored.text, take_snapshot_json(store, strategy, at));
      // A load that fails counts as an empty map, the same value the map must then have.
      const SettingsSnapshot loaded = load_snapshot(Json(stored.text)).value_or(Json::object());
      EXPECT_EQ(stored.loaded, loaded);
      // JSON equality treats 1 and 1.0 as equal, so the dump and the types below are compared too.
      EXPECT_EQ(stored.loaded.dump(), loaded.dump());
      for (auto a = stored.loaded.begin(), b = loaded.begin(); a != stored.loaded.end() && b != loaded.end(); ++a, ++b)
        EXPECT_EQ(a->type(), b->type()) << a.key();
    }
  }
}

}  // namespace
}  // namespace morvane

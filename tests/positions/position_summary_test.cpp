// The open-positions summary over the simulated exchange: its keys and their
// order, the protection verdicts, marks from the cache and their fallback,
// and publishing only when the fingerprint changes.
#include <gtest/gtest.h>

#include "broker/sim_exchange.h"
#include "common/value_read.h"
#include "tracker_fixture.h"

namespace morvane {
namespace {

using positions::PositionSummaries;
using positions::PositionTracker;
using test::TrackerTest;
using test::wait_until;

class Summary : public TrackerTest {
 protected:
  // Asks the tracker for a new summary on each call and picks the row by id. An absent id is
  // recorded as a test failure and gives a null value, so the caller carries on.
  Json summary_of(const std::string& id) {
    for (const auto& s : tracker->get_open_positions_summary())
      if (s["signal_id"] == id) return s;
    ADD_FAILURE() << "no summary for " << id;
    return Json();
  }
};

// Fixes the key order as well as the values, for a position of 2 contracts bought at 2.00 and
// quoted 2.45 to 2.55.
TEST_F(Summary, KeysInOrderWithMarkAndPnl) {
  const std::string id = "sum-keys-abcdefghijkl";
  auto t = open_trade(id, 5900, 2, 2.00);
  sc.quote(t.contract, 2.45, 2.55);
  Json s = summary_of(id);
  std::vector<std::string> keys;
  // Iteration follows the order in which the keys were inserted, so the comparison below catches a
  // moved key as well as a missing one.
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  const std::vector<std::string> expected{
      "signal_id",   "strategy_id", "symbol",      "strike",        "right",         "expiry",     "qty",
      "fill_price",  "mark_price",  "unreal_pnl",  "unreal_pnl_pct", "tp_price",     "sl_price",   "tp_order_id",
      "sl_order_id", "tp_status",   "sl_status",   "tp_missing",    "sl_missing",    "tp_enabled", "sl_enabled",
      "protection_status", "state", "entry_time",  "age_sec"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(s["strategy_id"], "alpha");
  EXPECT_EQ(s["symbol"], "SPXW");
  EXPECT_EQ(s["qty"], 2);
  EXPECT_DOUBLE_EQ(s["fill_price"].get<double>(), 2.0);
  // The mark is the middle of the quote, (2.45 + 2.55) / 2 = 2.50. The gain of 0.50 on 2 contracts
  // at 100 per point is 100, and 0.50 on a price of 2.00 is 25 percent.
  EXPECT_DOUBLE_EQ(s["mark_price"].get<double>(), 2.5);
  EXPECT_NEAR(s["unreal_pnl"].get<double>(), 100.0, 1e-9);
  EXPECT_NEAR(s["unreal_pnl_pct"].get<double>(), 25.0, 1e-9);
  EXPECT_EQ(s["tp_order_id"], t.tp_id);
  EXPECT_EQ(s["tp_status"], "Submitted");
  EXPECT_EQ(s["sl_status"], "PreSubmitted");  // a stop waits for its trigger
  EXPECT_EQ(s["tp_missing"], false);
  EXPECT_EQ(s["protection_status"], "Protected");
  EXPECT_EQ(s["state"], "monitoring");
  EXPECT_EQ(s["entry_time"], timeutil::iso_utc(tclock.now() - 100));
  EXPECT_EQ(s["age_sec"], 100);
}

// One row per case, each on its own strike; the verdict comes from the
// missing and enabled flags.
TEST_F(Summary, ProtectionVerdicts) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id, const test::OpenTrade&)> setup;
    Json tp_missing, sl_missing;
    bool tp_enabled, sl_enabled;
    const char* verdict;
  };
  // Waits until the bridge reports the cancel, since the tracker would otherwise still see a live
  // order. A failed assertion leaves just this lambda, not the test.
  auto cancel = [&](int order_id) {
    sc.exchange.cancel_order_at_exchange(order_id);
    ASSERT_TRUE(bridge_sees(order_id, "Cancelled"));
  };
  auto set = [&](const std::string& id, const std::string& assignments) {
    db->execute("UPDATE trade_log SET " + assignments + " WHERE signal_id = ?", {id});
  };
  // A side counts as missing when it is enabled and has either no order id or a cancelled order. A
  // running close, the grace period and an unknown order id suppress that, so the verdict stays
  // Protected although the exits are not confirmed. Unprotected is kept for both sides switched
  // off, where nothing is reported missing.
  const std::vector<Case> cases{
      {"both live", [](auto&, auto&) {}, false, false, true, true, "Protected"},
      {"stop-loss cancelled", [&](auto&, auto& t) { cancel(t.sl_id); }, false, true, true, true, "SL Missing"},
      {"no exit ids", [&](auto& id, auto&) { set(id, "tp_order_id = NULL, sl_order_id = NULL"); }, true, true, true,
       true, "TP+SL Missing"},
      {"take-profit removed by the user", [&](auto& id, auto&) { set(id, "tp_order_id = NULL, tp_user_removed = 1"); },
       false, false, false, true, "Protected"},
      {"removed, stop-loss cancelled",
       [&](auto& id, auto& t) {
         set(id, "tp_order_id = NULL, tp_user_removed = 1");
         cancel(t.sl_id);
       },
       false, true, false, true, "SL Missing"},
      {"both off in the snapshot",
       [&](auto& id, auto&) {
         set(id, "tp_order_id = NULL, sl_order_id = NULL, "
                 "settings_snapshot = '{\"sl_enabled\":false,\"tp_enabled\":false}'");
       },
       false, false, false, false, "Unprotected"},
      {"close in progress",
       [&](auto& id, auto&) {
         set(id, "tp_order_id = NULL, sl_order_id = NULL, close_initiated_by = 'user_single', close_method = 'market'");
       },
       false, false, true, true, "Protected"},
      {"within exit-resolution grace",
       [&](auto& id, auto&) {
         set(id, "tp_order_id = NULL");
         steps().mark_exit_resolution(id);
       },
       false, false, true, true, "Protected"},
      {"unknown order id (ambiguous)", [&](auto& id, auto&) { set(id, "tp_order_id = 987654"); }, false, false, true,
       true, "Protected"},
  };
  double strike = 5905;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "sum-verdict-" + std::to_string(++n) + "-abcdefgh";
    auto t = open_trade(id, strike += 5);
    c.setup(id, t);
    Json s = summary_of(id);
    EXPECT_EQ(s["tp_missing"], c.tp_missing);
    EXPECT_EQ(s["sl_missing"], c.sl_missing);
    EXPECT_EQ(s["tp_enabled"], c.tp_enabled);
    EXPECT_EQ(s["sl_enabled"], c.sl_enabled);
    EXPECT_EQ(s["protection_status"], c.verdict);
  }
}

// Before the fill there is no fill price to value and there are no exits to expect, so price, mark
// and P&L are null and the missing flags stay false.
TEST_F(Summary, PendingEntryShowsTheRequestedQuantityWithoutMarkOrMissingExits) {
  const std::string id = "sum-pending-abcdefghi";
  test::insert_trade_row(*db, {{"signal_id", id},
                               {"state", "waiting_fill"},
                               {"expiry", sc.exchange.today()},
                               {"strike", 5960},
                               {"right", "C"},
                               {"entry_price", 2.0},
                               {"quantity_requested", 3},
                               {"created_at", "not a time"}});
  Json s = summary_of(id);
  // With no filled quantity on the row, the 3 comes from quantity_requested.
  EXPECT_EQ(s["qty"], 3);
  EXPECT_TRUE(s["fill_price"].is_null());
  EXPECT_TRUE(s["mark_price"].is_null());
  EXPECT_TRUE(s["unreal_pnl"].is_null());
  EXPECT_EQ(s["tp_missing"], false);
  EXPECT_EQ(s["sl_missing"], false);
  EXPECT_EQ(s["protection_status"], "Protected");
  EXPECT_EQ(s["tp_status"], "");
  // The creation time of this row cannot be parsed, which gives a null age instead of an error
  // that would cost the whole summary.
  EXPECT_TRUE(s["age_sec"].is_null());
}

// Two clocks matter here: tclock ages the tracker's own mark cache, and the exchange clock ages
// the bridge's price cache. Both must move before a new quote can show.
TEST_F(Summary, MarkComesFromTheCacheAndFallsBackToTheLastGoodOne) {
  const std::string id = "sum-mark-abcdefghijkl";
  auto t = open_trade(id, 5965, 1, 2.00);
  sc.quote(t.contract, 2.45, 2.55);
  EXPECT_DOUBLE_EQ(summary_of(id)["mark_price"].get<double>(), 2.5);
  // Within a second the cached mark serves, whatever the market did.
  sc.quote(t.contract, 2.95, 3.05);
  tclock.advance(0.5);
  // Half a second is inside the cache's one second, so the old 2.50 is still given although the
  // middle of the quote is now 3.00.
  EXPECT_DOUBLE_EQ(summary_of(id)["mark_price"].get<double>(), 2.5);
  ASSERT_TRUE(wait_until([&] {
    // The new quote reaches the bridge's line asynchronously: each try starts
    // past both the tracker's mark cache and the bridge's own price cache.
    tclock.advance(1.0);
    sc.clock.advance(5);
    return summary_of(id)["mark_price"] == 3.0;
  }));
  // The market goes dark: the 5 s old mark and its P&L stay.
  sc.quote(t.contract, 0.0, 0.0);
  tclock.advance(5);
  sc.clock.advance(5);
  Json s = summary_of(id);
  EXPECT_DOUBLE_EQ(s["mark_price"].get<double>(), 3.0);
  // Computed from the retained mark: (3.00 - 2.00) on 1 contract at 100 per point.
  EXPECT_NEAR(s["unreal_pnl"].get<double>(), 100.0, 1e-9);
}

// Follows the publish step through unchanged, changed and flag-only cycles, and checks that the
// cached summary moves together with what the listeners receive.
TEST_F(Summary, PublishesOnlyWhenTheFingerprintChanges) {
  std::vector<PositionSummaries> got;
  auto listener = std::make_shared<const positions::SummaryCallback>(
      [&](PositionSummaries s) { got.push_back(std::move(s)); });
  auto failing = std::make_shared<const positions::SummaryCallback>(
      [](PositionSummaries) { throw std::runtime_error("repaint failed"); });
  // The throwing listener is registered first, so the other one is reached just when its exception
  // is contained.
  tracker->add_summary_listener(failing);
  tracker->add_summary_listener(listener);
  // The second registration of the same pointer must not lead to a second call, and the null one
  // is ignored; the single entry in got below shows both.
  tracker->add_summary_listener(listener);
  tracker->add_summary_listener(nullptr);

  // The first cycle after registration publishes, the empty list included.
  steps().publish_summary_if_changed();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].empty());
  // The list is still empty and its fingerprint the same, so this cycle stays silent.
  steps().publish_summary_if_changed();
  EXPECT_EQ(got.size(), 1u);

  const std::string id = "sum-pub-abcdefghijklm";
  auto t = open_trade(id, 5970, 1, 2.00);
  sc.quote(t.contract, 2.45, 2.55);
  steps().publish_summary_if_changed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].at(0)["sl_missing"], false);
  EXPECT_EQ(tracker->get_cached_summary(), got[1]);

  // The stop-loss goes: only a flag changes, nothing is published.
  sc.exchange.cancel_order_at_exchange(t.sl_id);
  ASSERT_TRUE(bridge_sees(t.sl_id, "Cancelled"));
  tclock.advance(2.5);
  steps().publish_summary_if_changed();
  // The missing flags are not part of the fingerprint, so the lost stop alone triggers nothing,
  // and the cached summary keeps the old flag too.
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(tracker->get_cached_summary().at(0)["sl_missing"], false);

  // The next mark change carries the new flag.
  sc.quote(t.contract, 2.95, 3.05);
  // The quote arrives asynchronously, so each try moves both clocks past their caches and runs one
  // cycle until the third publication appears.
  ASSERT_TRUE(wait_until([&] {
    tclock.advance(1.5);
    sc.clock.advance(5);
    steps().publish_summary_if_changed();
    return got.size() == 3u;
  }));
  EXPECT_EQ(got[2].at(0)["sl_missing"], true);
  EXPECT_EQ(got[2].at(0)["protection_status"], "SL Missing");
  EXPECT_EQ(tracker->get_cached_summary(), got[2]);

  tracker->remove_summary_listener(listener);
  tracker->remove_summary_listener(failing);
  // This quote would change the mark and so the fingerprint, but with both listeners removed the
  // count has to stay at 3.
  sc.quote(t.contract, 3.45, 3.55);
  tclock.advance(1.5);
  sc.clock.advance(5);
  steps().publish_summary_if_changed();
  EXPECT_EQ(got.size(), 3u);
}

// Compares fingerprints of nearly equal rows to pin down which fields count, how finely they are
// rounded, and that the order of the rows does not matter.
TEST(SummaryFingerprint, SeesTheListedFieldsAtTheirPrecision) {
  // The defaults describe one fixed row, so each comparison below changes just the arguments it
  // names.
  auto row = [](Json mark, Json pnl, Json tp = 3.0, Json state = "monitoring", Json age = 5) {
    return Json{{"signal_id", "a"}, {"qty", 1},        {"mark_price", mark},       {"unreal_pnl", pnl},
                {"unreal_pnl_pct", 1.0}, {"tp_price", tp}, {"sl_price", nullptr}, {"tp_missing", false},
                {"state", state},    {"age_sec", age}};
  };
  auto fp = [](std::vector<Json> rows) { return positions::PositionTrackerProbe::summary_fingerprint(rows); };
  const auto base = fp({row(2.5, 50.0)});
  EXPECT_EQ(base.size(), 32u);
  // The mark is compared to four decimals and the P&L to two: 2.50001 and 50.001 round back to the
  // base, while 2.5001 and 50.01 in the next lines do not.
  EXPECT_EQ(base, fp({row(2.50001, 50.001)}));
  EXPECT_NE(base, fp({row(2.5001, 50.0)}));
  EXPECT_NE(base, fp({row(2.5, 50.01)}));
  EXPECT_NE(base, fp({row(2.5, 50.0, 3.1)}));
  EXPECT_NE(base, fp({row(2.5, 50.0, 3.0, "filled")}));
  EXPECT_NE(base, fp({row(nullptr, 50.0)}));
  // The age grows with every cycle; if it counted, an otherwise unchanged position would be
  // published again and again.
  EXPECT_EQ(base, fp({row(2.5, 50.0, 3.0, "monitoring", 99)}));
  Json other = row(1.0, 2.0);
  other["signal_id"] = "b";
  // The same two rows in either order give one fingerprint, so a mere reordering of the positions
  // does not cause a publication.
  EXPECT_EQ(fp({row(2.5, 50.0), other}), fp({other, row(2.5, 50.0)}));
}

}  // namespace
}  // namespace morvane

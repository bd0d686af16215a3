// The tracker's poll against the simulated exchange: exit fills and their
// callbacks, partial exit executions, external closes by threshold and
// window, the halving while an exit lives, reads that fail, the close-stall
// clear, persisted counters across a restart, and the cycle's guards.
#include <gtest/gtest.h>

#include "broker/sim_exchange.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "positions/position_time.h"
#include "tracker_fixture.h"

namespace morvane {
namespace {

using positions::ExitKind;
using positions::ExitState;
using positions::PositionTracker;
using test::TrackerTest;
using test::wait_until;

// Epoch seconds of a wall time on the scenario's day (2026-03-10) in New York.
double et(int hour, int minute) { return *timeutil::from_zone(2026, 3, 10, hour, minute, 0, timeutil::kMarketZone); }

class TrackerPoll : public TrackerTest {
 protected:
  // Takes both exits down at the exchange, so nothing protects the trade any more.
  void cancel_exits(const test::OpenTrade& t) {
    sc.exchange.cancel_order_at_exchange(t.tp_id);
    sc.exchange.cancel_order_at_exchange(t.sl_id);
    ASSERT_TRUE(bridge_sees(t.tp_id, "Cancelled"));
    ASSERT_TRUE(bridge_sees(t.sl_id, "Cancelled"));
  }
  void gone(const test::OpenTrade& t) {
    sc.exchange.external_close(TRACKER_ACCOUNT, t.contract);
    ASSERT_TRUE(wait_until([&] {
      for (const auto& p : bridge->get_positions().value_or({}))
        if (p.contract.con_id == t.contract.con_id) return false;
      return true;
    }));
  }
  // Minutes of the tracker polling an open trade (positions, order states and
  // working exits, all from the client's copy) and the window refreshing the
  // account figures, then pausing on the bridge. Answers the first minute
  // after which the link looked stale, 0 when it never did.
  int first_stale_minute(int minutes) {
    for (int minute = 1; minute <= minutes; ++minute) {
      sc.clock.advance(60);
      tclock.advance(60);
      cycle();
      EXPECT_TRUE(bridge->refresh_account_data().has_value()) << minute;
      bridge->sleep(0.5);
      if (bridge->is_stale()) return minute;
    }
    return 0;
  }
  static constexpr const char* TRACKER_ACCOUNT = test::TRACKER_ACCOUNT;
};

TEST_F(TrackerPoll, ExitFillClosesTheTradeOnceWithItsPriceAndPnl) {
  struct Case {
    const char* side;
    double price;
    const char* reason;
    double pnl;
  };
  const std::vector<Case> cases{{"tp", 3.00, "tp_hit", 100.0}, {"sl", 1.50, "sl_hit", -50.0}};
  double strike = 5800;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    tp_hits.clear();
    sl_hits.clear();
    position_updates = 0;
    const std::string id = std::string("trk-fill-") + c.side + "-abcdefghijkl";
    auto t = open_trade(id, strike += 5);
    const bool tp = std::string(c.side) == "tp";
    const int filled = tp ? t.tp_id : t.sl_id;
    const int other = tp ? t.sl_id : t.tp_id;
    sc.exchange.fill_order(filled, 1, c.price);
    ASSERT_TRUE(bridge_sees(filled, "Filled"));

    cycle();
    Json r = row(id);
    EXPECT_EQ(r["state"], "closed");
    EXPECT_EQ(r["exit_reason"], c.reason);
    EXPECT_DOUBLE_EQ(r["exit_price"].get<double>(), c.price);
    EXPECT_EQ(r["closed_at"], timeutil::iso_utc(tclock.now()));
    auto hits = tp ? tp_seen() : sl_seen();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].signal_id, id);
    ASSERT_TRUE(hits[0].price && hits[0].pnl);
    EXPECT_DOUBLE_EQ(*hits[0].price, c.price);
    EXPECT_NEAR(*hits[0].pnl, c.pnl, 1e-9);
    EXPECT_TRUE((tp ? sl_seen() : tp_seen()).empty());
    EXPECT_EQ(position_updates.load(), 1);
    EXPECT_TRUE(logs.contains("Position closed: " + text::id8(id) + " reason=" + c.reason + " exit=$" +
                              text::py_float(c.price)));
    // The other exit is gone at the broker (by its group, or by the backup cancel).
    ASSERT_TRUE(wait_until([&] { return sc.exchange.order(other)->status == "Cancelled"; }));

    cycles(3);
    EXPECT_EQ((tp ? tp_seen() : sl_seen()).size(), 1u);
    EXPECT_EQ(external_closes.load(), 0);
  }
}

TEST_F(TrackerPoll, FillWithoutAKnownPriceClosesWithoutPriceOrPnl) {
  const std::string id = "trk-noprice-abcdefghijkl";
  sc.next_order().ref_ends_with("_tp").after(1).fill_unpriced(1, 3.0);
  auto t = open_trade(id, 5810);
  ASSERT_TRUE(bridge_sees(t.tp_id, "Filled"));
  ASSERT_EQ(bridge->get_order_fill_price(t.tp_id).value_or(0.0), 0.0);
  cycle();
  EXPECT_EQ(row(id)["state"], "closed");
  EXPECT_TRUE(row(id)["exit_price"].is_null());
  ASSERT_EQ(tp_seen().size(), 1u);
  EXPECT_FALSE(tp_seen()[0].price);
  EXPECT_FALSE(tp_seen()[0].pnl);
  EXPECT_TRUE(logs.contains("exit=$? P&L=$?"));
}

TEST_F(TrackerPoll, LostCloseRaisesOnlyThePositionUpdate) {
  const std::string id = "trk-lost-abcdefghijklm";
  auto t = open_trade(id, 5815);
  Json before = row(id);
  cycle();  // the trade now has memory (entry time)
  ASSERT_TRUE(tracker->memory().monitoring_entry_times.count(id));
  // Another closer is first.
  ASSERT_TRUE(db->close_trade_atomic(id, {{"exit_reason", "user_close"}, {"closed_at", "2026-03-10T16:00:00+00:00"}}));
  EXPECT_FALSE(steps().close_trade(before, 3.0, "tp_hit"));
  EXPECT_TRUE(tp_seen().empty());
  EXPECT_EQ(position_updates.load(), 1);
  EXPECT_FALSE(tracker->memory().monitoring_entry_times.count(id));
  EXPECT_EQ(row(id)["exit_reason"], "user_close");
}

TEST_F(TrackerPoll, ThrowingCallbackStaysInsideTheTracker) {
  const std::string id = "trk-throw-abcdefghijkl";
  auto t = open_trade(id, 5820);
  tracker->on_tp_hit = [](const Json&, std::optional<double>, std::optional<double>) {
    throw std::runtime_error("window gone");
  };
  sc.exchange.fill_order(t.tp_id, 1, 3.0);
  ASSERT_TRUE(bridge_sees(t.tp_id, "Filled"));
  EXPECT_NO_THROW(cycle());
  EXPECT_EQ(row(id)["state"], "closed");
  EXPECT_EQ(position_updates.load(), 1);
  EXPECT_TRUE(logs.contains("Position tracker callback error for " + text::id8(id) + ": window gone"));
}

// An exit that executed only part of the position does not close the trade:
// the rest stays tracked, and the exit counts as alive while it works.
TEST_F(TrackerPoll, PartlyExecutedExitKeepsTheRestTracked) {
  const std::string id = "trk-partial-abcdefghij";
  auto t = open_trade(id, 5825, 2);
  sc.exchange.fill_order(t.tp_id, 1, 3.0);
  ASSERT_TRUE(wait_until([&] {
    settle();
    return bridge->get_order_filled_quantity(t.tp_id).value_or(0.0) >= 1.0;
  }));
  ASSERT_TRUE(wait_until([&] {
    for (const auto& p : bridge->get_positions().value_or({}))
      if (p.contract.con_id == t.contract.con_id && p.position == 1) return true;
    return false;
  }));
  // The bridge already reads the exit as filled after its first execution.
  ASSERT_EQ(bridge->get_order_status(t.tp_id), "Filled");
  cycles(2);
  EXPECT_EQ(row(id)["state"], "monitoring");
  EXPECT_TRUE(tp_seen().empty());
  EXPECT_EQ(steps().exit_order_state(t.tp_id, ExitKind::tp, 2), ExitState::alive);

  sc.exchange.fill_order(t.tp_id, 1, 3.1);
  ASSERT_TRUE(bridge_sees(t.tp_id, "Filled"));
  ASSERT_TRUE(wait_until([&] { return bridge->get_positions().value_or({}).empty(); }));
  cycle();
  EXPECT_EQ(row(id)["state"], "closed");
  EXPECT_EQ(row(id)["exit_reason"], "tp_hit");
  EXPECT_EQ(tp_seen().size(), 1u);
}

TEST(ExternalCloseThreshold, WindowDataAgeAndExpiry) {
  struct Case {
    int hour, minute;
    double data_age;  // seconds; < 0: no stamp
    bool expired;
    int threshold;
  };
  const std::vector<Case> cases{
      {11, 0, 5, false, 20},   {11, 0, 89, false, 20},  {11, 0, 90, false, 10}, {11, 0, -1, false, 10},
      {5, 0, 5, false, 40},    {6, 14, 5, false, 40},   {6, 15, 5, false, 20},  {4, 59, 5, false, 20},
      {5, 30, 200, false, 40}, {16, 30, 5, true, 3},    {5, 30, 5, true, 3},    {11, 0, 200, true, 3},
  };
  for (const auto& c : cases) {
    double now = et(c.hour, c.minute);
    auto eastern = positions::eastern_time(now);
    double stamp = c.data_age < 0 ? 0.0 : now - c.data_age;
    EXPECT_EQ(positions::external_close_threshold(eastern, stamp, now, c.expired), c.threshold)
        << c.hour << ":" << c.minute << " age " << c.data_age << " expired " << c.expired;
  }
  EXPECT_EQ(positions::external_close_threshold(std::nullopt, 1000.0, 1010.0, false), 20);
}

// The poll counts absences up to the threshold of its time and closes on it.
TEST_F(TrackerPoll, ExternalCloseAfterTheThresholdOfAbsentPolls) {
  struct Case {
    const char* name;
    double now;
    int threshold;
  };
  const std::vector<Case> cases{
      {"steady", et(11, 0), 20}, {"gateway restart window", et(5, 30), 40}, {"expired", et(16, 30), 3}};
  double strike = 5830;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    external_closes = 0;
    tclock.set_now(c.now);
    const std::string id = std::string("trk-ext-") + c.name;
    auto t = open_trade(id, strike += 5);
    cancel_exits(t);
    gone(t);
    cycles(c.threshold - 1);
    EXPECT_EQ(row(id)["state"], "monitoring");
    EXPECT_EQ(absent(id), c.threshold - 1);
    cycle();
    Json r = row(id);
    EXPECT_EQ(r["state"], "closed");
    EXPECT_EQ(r["exit_reason"], "external_close");
    EXPECT_TRUE(r["exit_price"].is_null());
    EXPECT_EQ(external_closes.load(), 1);
    EXPECT_TRUE(logs.contains("External close confirmed for " + text::id8(id) + " (absent " +
                              std::to_string(c.threshold) + " polls, threshold=" + std::to_string(c.threshold) + ")"));
    EXPECT_EQ(absent(id), 0);
  }
  EXPECT_TRUE(tp_seen().empty());
  EXPECT_TRUE(sl_seen().empty());
}

TEST_F(TrackerPoll, LiveExitHalvesTheCountInsteadOfClosing) {
  const std::string id = "trk-halve-abcdefghijk";
  auto t = open_trade(id, 5850);
  gone(t);  // the exits still work at the broker
  cycles(19);
  EXPECT_EQ(absent(id), 19);
  cycle();
  EXPECT_EQ(absent(id), 10);
  EXPECT_TRUE(logs.contains("Position " + text::id8(id) +
                            " not found in IB positions but exit orders still active (tp_state=alive, "
                            "sl_state=alive) — not declaring external close"));
  cycles(10);
  EXPECT_EQ(absent(id), 10);
  EXPECT_EQ(row(id)["state"], "monitoring");
  EXPECT_EQ(external_closes.load(), 0);
  // Once the exits are gone the next threshold closes it.
  cancel_exits(t);
  cycles(10);
  EXPECT_EQ(row(id)["state"], "closed");
  EXPECT_EQ(row(id)["exit_reason"], "external_close");
}

// Failed reads, the exit-resolution grace and a row without fill quantity
// never add to the count.
TEST_F(TrackerPoll, AbsenceIsCountedOnlyOnEvidence) {
  const std::string id = "trk-evid-abcdefghijkl";
  auto t = open_trade(id, 5855);
  const std::string unfilled = "trk-unfilled-abcdefgh";
  test::insert_trade_row(*db, {{"signal_id", unfilled}, {"state", "monitoring"}, {"expiry", sc.exchange.today()},
                               {"strike", 5860}, {"right", "C"}, {"fill_qty", 0}, {"quantity_requested", 1}});
  cancel_exits(t);
  gone(t);
  cycles(18);
  ASSERT_EQ(absent(id), 18);

  sc.exchange.fail_position_reads(25);
  cycles(25);
  EXPECT_EQ(absent(id), 18);
  EXPECT_EQ(row(id)["state"], "monitoring");

  steps().mark_exit_resolution(id);
  cycles(5);
  EXPECT_EQ(absent(id), 18);
  tclock.advance(positions::PositionTracker::EXIT_RESOLUTION_GRACE_SEC);
  cycle();
  EXPECT_EQ(absent(id), 19);
  cycle();
  EXPECT_EQ(row(id)["state"], "closed");

  EXPECT_EQ(row(unfilled)["state"], "monitoring");
  EXPECT_EQ(absent(unfilled), 0);
}

TEST_F(TrackerPoll, FillSeenWithThePositionGoneClosesAsTheExit) {
  const std::string id = "trk-fillgone-abcdefgh";
  auto t = open_trade(id, 5865);
  sc.exchange.fill_order(t.sl_id, 1, 1.5);
  ASSERT_TRUE(bridge_sees(t.sl_id, "Filled"));
  ASSERT_TRUE(wait_until([&] { return bridge->get_positions().value_or({}).empty(); }));
  cycle();
  EXPECT_EQ(row(id)["exit_reason"], "sl_hit");
  EXPECT_EQ(sl_seen().size(), 1u);
  EXPECT_EQ(external_closes.load(), 0);
}

// The broker holds more than the contract's settled row owns: the rest is
// adopted once no entry of ours still works on the contract.
TEST_F(TrackerPoll, LongBeyondTheRowsIsAdoptedOnceNoEntryWorks) {
  auto t = open_trade("trk-excess-abcdefgh", 5875, 1, 2.00, false,
                      {{"updated_at", timeutil::iso_utc(tclock.now() - 3600)}});
  hold(t.contract, 3);
  broker::Order entry = test::limit_order("BUY", 1, 0.50);
  entry.account = TRACKER_ACCOUNT;
  auto buy = bridge->place_order(t.contract, entry).value_or(nullptr);
  ASSERT_TRUE(buy);
  ASSERT_TRUE(bridge_sees(buy->order_id(), "Submitted"));
  auto adopted = [&] {
    return db->execute_fetchall("SELECT fill_qty FROM trade_log WHERE strategy_id = 'manual_tws'");
  };
  cycle();  // a new tracker scans for orphans at once
  EXPECT_TRUE(adopted().empty());

  bridge->cancel_order_by_id(buy->order_id()).value_or(false);
  ASSERT_TRUE(bridge_sees(buy->order_id(), "Cancelled"));
  // A working-order list that could not be read shows no BUY, and proves none.
  probe->throw_on("open_trades");
  tclock.advance(60);
  cycle();
  probe->clear_faults();
  EXPECT_TRUE(adopted().empty());
  EXPECT_TRUE(logs.contains("Orphan scan: working orders unreadable for "));
  tclock.advance(60);
  cycle();
  const auto rows = adopted();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["fill_qty"], 2);
}

TEST_F(TrackerPoll, NoBrokerCallWithNothingOpenAndNoScanDue) {
  cycle();  // a new tracker scans for orphans at once
  EXPECT_GE(probe->calls("positions"), 1);
  probe->clear_counts();
  tclock.advance(59);
  cycle();
  for (const char* op : {"positions", "trades", "open_trades", "request_open_orders", "executions", "cancel_order"})
    EXPECT_EQ(probe->calls(op), 0) << op;
  tclock.advance(1);
  cycle();
  EXPECT_EQ(probe->calls("positions"), 1);
}

TEST_F(TrackerPoll, FailingCycleSkipsOnlyItsOwnRest) {
  // Rows newest first: the failing close comes before the other trade.
  const std::string other = "trk-cyc-other-abcdefg";
  auto o = open_trade(other, 5870, 1, 2.0, true, {{"created_at", "2026-03-10T14:00:00.000000+00:00"}});
  const std::string failing = "trk-cyc-fail-abcdefgh";
  auto f = open_trade(failing, 5875, 1, 2.0, true, {{"created_at", "2026-03-10T15:00:00.000000+00:00"}});
  cancel_exits(o);
  gone(o);
  int published = 0;
  tracker->add_summary_listener(
      std::make_shared<const positions::SummaryCallback>([&](positions::PositionSummaries) { ++published; }));
  db->execute("CREATE TRIGGER no_close BEFORE UPDATE ON trade_log WHEN NEW.signal_id = '" + failing +
              "' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  sc.exchange.fill_order(f.tp_id, 1, 3.0);
  ASSERT_TRUE(bridge_sees(f.tp_id, "Filled"));

  steps().run_cycle();
  EXPECT_TRUE(logs.contains("Position tracker cycle failed"));
  EXPECT_EQ(absent(other), 0);
  EXPECT_EQ(published, 0);

  db->execute("DROP TRIGGER no_close");
  steps().run_cycle();
  EXPECT_EQ(row(failing)["exit_reason"], "tp_hit");
  EXPECT_EQ(absent(other), 1);
  EXPECT_EQ(published, 1);
}

TEST_F(TrackerPoll, StalledCloseFlagIsClearedAndAlertedOncePerTrade) {
  struct Case {
    const char* name;
    Json columns;
    double age;
    bool lock_held;
    bool in_progress;
    std::string marker;
  };
  const std::vector<Case> cases{
      {"fresh flag", {{"close_initiated_by", "user_single"}, {"close_method", "market"}}, 60, false, true, ""},
      {"stalled", {{"close_initiated_by", "user_single"}, {"close_method", "market"}}, 61, false, false,
       "close_stall_cleared:user_single:market:age=61s"},
      {"marker only", {{"reject_reason", "closing_in_progress:user_close_all"}}, 90, false, false,
       "close_stall_cleared:::age=90s"},
      {"fresh split marker", {{"reject_reason", "split_in_progress:parent-1"}}, 30, false, true, ""},
      {"close lock still held", {{"close_initiated_by", "user_close_all"}, {"close_method", "market"}}, 300, true,
       true, ""},
      {"initiator without method", {{"close_initiated_by", "user_single"}}, 300, false, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stalls.clear();
    const std::string id = "trk-stall-" + std::to_string(++n) + "-abcdefghij";
    Json cols = {{"signal_id", id}, {"state", "filled"}, {"fill_qty", 1}, {"expiry", sc.exchange.today()},
                 {"updated_at", timeutil::iso_utc(tclock.now() - c.age)}};
    for (const auto& [k, v] : c.columns.items()) cols[k] = v;
    test::insert_trade_row(*db, cols);
    tracker->close_lock_held = [&](const std::string& sid) { return c.lock_held && sid == id; };

    EXPECT_EQ(steps().closing_in_progress(row(id)), c.in_progress);
    Json r = row(id);
    if (c.marker.empty()) {
      EXPECT_EQ(r["state"], "filled");
      EXPECT_TRUE(stalls_seen().empty());
      continue;
    }
    EXPECT_EQ(r["state"], "monitoring");
    EXPECT_EQ(r["close_method"], "");
    EXPECT_EQ(r["close_initiated_by"], "");
    EXPECT_NE(value::text_of(r["reject_reason"]).find(c.marker), std::string::npos) << r["reject_reason"];
    EXPECT_EQ(value::text_of(r["reject_reason"]).find("closing_in_progress:"), std::string::npos);
    ASSERT_EQ(stalls_seen().size(), 1u);
    EXPECT_EQ(stalls_seen()[0], id + ": Close stalled for " + std::to_string(int(c.age)) +
                                    "s — flag auto-cleared. Manual intervention required.");
    EXPECT_TRUE(logs.contains("CLOSE-IN-PROGRESS STALLED for " + text::id8(id)));

    // Flagged again and stalled again: cleared again, alerted no more.
    db->execute("UPDATE trade_log SET close_initiated_by = 'user_single', close_method = 'market', updated_at = ? "
                "WHERE signal_id = ?",
                {timeutil::iso_utc(tclock.now() - 120), id});
    EXPECT_FALSE(steps().closing_in_progress(row(id)));
    EXPECT_EQ(row(id)["close_method"], "");
    EXPECT_EQ(stalls_seen().size(), 1u);
  }
  tracker->close_lock_held = nullptr;
}

TEST_F(TrackerPoll, CountersReturnAfterARestartWhileGracesRunAgain) {
  const std::string id = "trk-restart-abcdefghi";
  auto t = open_trade(id, 5880);
  cycle();
  const double first_seen = tracker->memory().monitoring_entry_times.at(id);
  steps().persist_repair_failure(id, 2, false, "Order rejected: 201 " + std::string(600, 'x'));
  steps().persist_repair_failure(id, 3, true, "");
  auto stored = db->safety_counter_load_namespace(PositionTracker::SAFETY_NS).at(id);
  EXPECT_EQ(stored.at("consecutive_repair_failures"), "3");
  EXPECT_EQ(stored.at("terminal_unhealable"), "1");
  EXPECT_EQ(stored.at("last_repair_error").size(), 500u);

  tclock.advance(100);
  make_tracker();  // a process restart
  tracker->start();
  tracker->stop();
  EXPECT_TRUE(logs.contains("Hydrated safety counters from DB: 1 repair-failure counts, 1 terminal-unhealable "
                            "signals — safety caps preserved across restart"));
  auto mem = tracker->memory();
  EXPECT_EQ(mem.repair_failures.at(id), 3);
  EXPECT_TRUE(mem.terminal_unhealable.count(id));
  EXPECT_EQ(mem.last_repair_error.at(id).size(), 500u);
  // The exit grace starts again from the first poll of the new tracker.
  ASSERT_TRUE(mem.monitoring_entry_times.count(id) == 0 || mem.monitoring_entry_times.at(id) > first_seen);

  steps().clear_persisted_counters(id);
  EXPECT_FALSE(db->safety_counter_load_namespace(PositionTracker::SAFETY_NS).count(id));
}

TEST_F(TrackerPoll, PruningForgetsTradesThatLeftTheOpenStates) {
  const std::string id = "trk-prune-abcdefghijk";
  auto t = open_trade(id, 5885);
  cycle();
  steps().mark_exit_resolution(id);
  ASSERT_TRUE(tracker->memory().monitoring_entry_times.count(id));
  steps().persist_repair_failure(id, 1, false, "e");
  db->close_trade_atomic(id, {{"exit_reason", "user_close"}});
  steps().prune_caches();
  auto mem = tracker->memory();
  EXPECT_FALSE(mem.monitoring_entry_times.count(id));
  EXPECT_FALSE(mem.exit_resolution.count(id));
  // Persisted counters go only with a heal attempt in memory.
  EXPECT_TRUE(db->safety_counter_load_namespace(PositionTracker::SAFETY_NS).count(id));
}

TEST_F(TrackerPoll, ClassifierReadsStatusThenOpenOrders) {
  const std::string id = "trk-class-abcdefghijk";
  auto t = open_trade(id, 5890);
  EXPECT_EQ(steps().exit_order_state(0, ExitKind::tp), ExitState::missing);
  EXPECT_EQ(steps().exit_order_state(t.tp_id, ExitKind::tp), ExitState::alive);
  EXPECT_TRUE(steps().exit_order_alive(t.sl_id, ExitKind::sl));
  EXPECT_EQ(steps().exit_order_state(987654, ExitKind::sl), ExitState::ambiguous);
  cancel_exits(t);
  EXPECT_EQ(steps().exit_order_state(t.tp_id, ExitKind::tp), ExitState::final);

  EXPECT_EQ(positions::PositionTrackerProbe::status_implies_alive(0, "Submitted"), false);
  EXPECT_EQ(positions::PositionTrackerProbe::status_implies_alive(5, "PreSubmitted"), true);
  EXPECT_EQ(positions::PositionTrackerProbe::status_implies_alive(5, "ApiCancelled"), false);
  EXPECT_EQ(positions::PositionTrackerProbe::status_implies_alive(5, "PendingCancel"), std::nullopt);
}

// Exits the broker could not be asked about may still work: they read as
// `unread`, never as gone, and an absent position is not closed on them until
// the broker answers.
TEST_F(TrackerPoll, UnreadWorkingOrdersAreNoEvidenceThatExitsAreGone) {
  const std::string id = "trk-unread-abcdefghi";
  auto live = open_trade("trk-ulive-abcdefghij", 5900);
  auto t = open_trade(id, 5905, 1, 2.00, false, {{"tp_order_id", 987654}, {"sl_order_id", 987655}});
  gone(t);
  probe->throw_on("open_trades");
  EXPECT_EQ(steps().exit_order_state(987654, ExitKind::tp), ExitState::unread);
  EXPECT_EQ(steps().exit_order_state(live.tp_id, ExitKind::tp), ExitState::alive);  // its status is known
  cycles(25);
  EXPECT_EQ(row(id)["state"], "monitoring");
  EXPECT_EQ(external_closes.load(), 0);
  EXPECT_TRUE(logs.contains("Position " + text::id8(id) +
                            " absent but its exit orders could not be read (tp_state=unread, sl_state=unread) — not "
                            "declaring external close yet"));
  probe->clear_faults();
  EXPECT_EQ(steps().exit_order_state(987654, ExitKind::tp), ExitState::ambiguous);
  cycle();
  EXPECT_EQ(row(id)["state"], "closed");
  EXPECT_EQ(row(id)["exit_reason"], "external_close");
}

TEST_F(TrackerPoll, LiveExitDiscoveryAndReconciliation) {
  const std::string id = "trk-recon-abcdefghijk";
  auto t = open_trade(id, 5895);
  // The row lost its ids (a restart between placement and the row write, say).
  db->execute("UPDATE trade_log SET tp_order_id = NULL, sl_order_id = 5, oca_group = NULL WHERE signal_id = ?", {id});
  auto live = steps().find_live_exit_orders(row(id));
  ASSERT_TRUE(live.tp && live.sl);
  EXPECT_EQ(live.tp->order.order_id, t.tp_id);
  EXPECT_EQ(live.sl->order.order_id, t.sl_id);
  Json fixed = steps().reconcile_live_exit_order_ids(row(id));
  EXPECT_EQ(fixed["tp_order_id"], t.tp_id);
  EXPECT_EQ(fixed["sl_order_id"], t.sl_id);
  EXPECT_EQ(fixed["oca_group"], "signal_" + id.substr(0, 8));
  EXPECT_TRUE(logs.contains("Reconciled live exit order ids for " + text::id8(id) + ": tp_order_id=" +
                            std::to_string(t.tp_id) + ", sl_order_id=" + std::to_string(t.sl_id) +
                            ", oca_group=signal_" + id.substr(0, 8)));
  // An order of another trade on the same contract is never taken.
  const std::string stranger = "trk-stranger-abcdefg";
  test::insert_trade_row(*db, {{"signal_id", stranger}, {"state", "monitoring"}, {"symbol", "SPX"},
                               {"expiry", sc.exchange.today()}, {"strike", 5895}, {"right", "CALL"},
                               {"oca_group", "signal_other"}});
  auto none = steps().find_live_exit_orders(row(stranger));
  EXPECT_FALSE(none.tp || none.sl);
}

TEST_F(TrackerPoll, PollWaitDoublesWhileSignalsWait) {
  struct Waiting final : QueueView {
    std::size_t n = 0;
    double get_committed_funds() const override { return 0; }
    double reservation_for(const std::string&) const override { return 0; }
    std::size_t waiting_count() const override { return n; }
    bool is_queued(const std::string&) const override { return false; }
    bool is_running(const std::string&) const override { return false; }
    bool cancel_signal_by_id(const std::string&, const std::string&) override { return false; }
  } queue;
  EXPECT_DOUBLE_EQ(steps().poll_interval(), 3.0);
  slot.set(&queue);
  EXPECT_DOUBLE_EQ(steps().poll_interval(), 3.0);
  queue.n = 2;
  EXPECT_DOUBLE_EQ(steps().poll_interval(), 6.0);
  slot.clear_if(&queue);
}

TEST_F(TrackerPoll, StartsOnceAndStops) {
  probe->clear_counts();
  tracker->start();
  tracker->start();
  EXPECT_TRUE(tracker->running());
  EXPECT_TRUE(tracker->thread_alive());
  ASSERT_TRUE(wait_until([&] { return probe->calls("positions") >= 1; }));  // the first cycle's orphan scan
  tracker->stop();
  EXPECT_FALSE(tracker->running());
  EXPECT_FALSE(tracker->thread_alive());
  int started = 0;
  for (const auto& l : logs.handler().lines()) started += l.find("Position tracker started") != std::string::npos;
  EXPECT_EQ(started, 1);
  tracker->start();
  EXPECT_TRUE(tracker->thread_alive());
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// The whole loop on its own thread, on the scenario's self-advancing clock:
// a take-profit fill closes the trade and the listener sees the list change.
TEST_F(TrackerPoll, RunningTrackerClosesAFilledExitAndPublishes) {
  const std::string id = "trk-loop-abcdefghijkl";
  auto t = open_trade(id, 5900);
  tracker.reset();
  PositionTracker live(*bridge, *db, locks, *settings, sc.clock, &slot);
  std::atomic<int> hits{0};
  live.on_tp_hit = [&](const Json&, std::optional<double>, std::optional<double>) { ++hits; };
  std::mutex lists_m;
  std::vector<positions::PositionSummaries> lists;
  live.add_summary_listener(std::make_shared<const positions::SummaryCallback>([&](positions::PositionSummaries s) {
    std::lock_guard<std::mutex> g(lists_m);
    lists.push_back(std::move(s));
  }));
  live.start();
  ASSERT_TRUE(wait_until([&] { return !live.get_cached_summary().empty(); }));
  EXPECT_EQ(live.get_cached_summary().at(0)["signal_id"], id);

  sc.exchange.fill_order(t.tp_id, 1, 3.0);
  ASSERT_TRUE(wait_until([&] { return row(id)["state"] == "closed"; }));
  ASSERT_TRUE(wait_until([&] { return live.get_cached_summary().empty(); }));
  live.stop();
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(row(id)["exit_reason"], "tp_hit");
  std::lock_guard<std::mutex> g(lists_m);
  ASSERT_GE(lists.size(), 2u);
  EXPECT_TRUE(lists.back().empty());
}

// An idle but healthy link (an open trade, nothing happening to it) answers
// the keep-alive, so it never looks stale and the window forces no reconnect.
TEST_F(TrackerPoll, AnIdleHealthyLinkNeverGoesStale) {
  open_trade("trk-idle-abcdefghij", 5800);
  EXPECT_EQ(first_stale_minute(11), 0);
  EXPECT_GE(sc.exchange.count("req_current_time"), 5);
}

// A gateway frozen under the same reads goes stale after the limit: the
// tracker's reads answer from the client's copy and prove nothing.
TEST_F(TrackerPoll, AFrozenGatewayGoesStaleThoughTheTrackerReads) {
  open_trade("trk-frozen-abcdefgh", 5800);
  ASSERT_TRUE(bridge->refresh_account_data().has_value());  // the figures are then the client's copy
  settle();
  sc.exchange.freeze();
  const int minute = first_stale_minute(7);
  EXPECT_GE(minute, 1);
  EXPECT_LE(minute, 6);
  EXPECT_GE(probe->calls("positions"), 1);
  sc.exchange.unfreeze();
}

}  // namespace
}  // namespace morvane

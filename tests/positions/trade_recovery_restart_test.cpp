// Trade recovery after a real restart of the program: the bridge and the
// trade database are torn down and built again (same client id, same
// exchange, the same database file reopened), so only what the exchange and
// the file kept survives.
#include <gtest/gtest.h>

#include "positions/position_closer_fixture.h"
#include "recovery_fixture.h"

namespace morvane::test {
namespace {

// A row's outcome: its state, its marker and the action text logged for it.
struct RowCase {
  const char* id;
  const char* state;
  const char* marker;
  const char* action;
};

class RestartTest : public RecoveryTest {
 protected:
  void restart() { restart_link(true); }

  // An entry BUY sent before the restart; `fill` > 0 fills it at that price.
  int entry(const broker::Contract& c, int qty, double fill = 0.0) {
    sc.quote(c, 2.00, 2.10);
    if (fill > 0) sc.next_order().fill_rest(fill);
    auto t = bridge->place_order(c, limit_order("BUY", qty, fill > 0 ? 2.10 : 0.50)).value_or(nullptr);
    EXPECT_TRUE(t);
    if (!t) return 0;
    EXPECT_TRUE(bridge_sees(t->order_id(), fill > 0 ? "Filled" : "Submitted"));
    return t->order_id();
  }

  bool logged(const std::string& text) { return logs.handler().contains(text); }
  int placed_orders() { return sc.exchange.count("place_order"); }

  void expect_rows(const std::vector<RowCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      EXPECT_EQ(row(c.id)["state"], c.state);
      EXPECT_EQ(reason(c.id), c.marker);
      EXPECT_TRUE(logged("Recovered " + std::string(c.id).substr(0, 8) + ": " + c.action));
    }
  }

  std::optional<broker::SimOrderView> order_of(const Json& id) {
    if (!id.is_number_integer()) return std::nullopt;
    return sc.exchange.order(id.get<int>());
  }
};

// Every row of the pending-entry table, decided after the program was away.
TEST_F(RestartTest, PendingEntriesAfterARestart) {
  const int filled = entry(sc.spxw(5810, "C"), 2, 2.05);
  const int working = entry(sc.spxw(5820, "C"), 1);
  const auto sold_c = sc.spxw(5830, "C");
  const int sold = entry(sold_c, 1, 2.05);
  const int gone = entry(sc.spxw(5840, "C"), 1);
  pending_trade("qual-0000-0000", "balance_check", 5800);
  pending_trade("fill-0000-0000", "waiting_fill", 5810, filled);
  pending_trade("work-0000-0000", "submitted", 5820, working);
  pending_trade("ambi-0000-0000", "submitted", 5830, sold);
  pending_trade("gone-0000-0000", "submitted", 5840, gone);
  restart();
  // While the program was away: one position sold by hand, one entry cancelled.
  sc.exchange.set_position(TRACKER_ACCOUNT, sold_c, 0, 0.0);
  sc.exchange.cancel_order_at_exchange(gone);
  ASSERT_TRUE(bridge_sees(gone, "Cancelled"));

  const double start = sc.clock.now();
  const auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 5}, {"recovered_trades", 5}, {"adopted_positions", 0}}));
  const std::vector<RowCase> cases = {
      {"qual-0000-0000", "cancelled", "app_restart_before_submission", "cancelled (pre-submission)"},
      {"fill-0000-0000", "monitoring", "", "entry filled (recovered 2 contracts)"},
      {"work-0000-0000", "waiting_fill", "", "entry order still active on IB"},
      {"ambi-0000-0000", "waiting_fill", "recovery_ambiguous_filled_no_position_yet",
       "entry ambiguous (filled order but no synced position yet)"},
      {"gone-0000-0000", "cancelled", "no_position_after_restart", "cancelled (no position found)"}};
  expect_rows(cases);

  // The fill taken over gets exits sized to it, after the sync wait.
  const Json f = row("fill-0000-0000");
  EXPECT_DOUBLE_EQ(f["fill_qty"].get<double>(), 2.0);
  for (const char* key : {"tp_order_id", "sl_order_id"}) {
    SCOPED_TRACE(key);
    auto o = order_of(f[key]);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->order.action, "SELL");
    EXPECT_DOUBLE_EQ(o->order.total_quantity, 2.0);
    EXPECT_FALSE(broker::is_final_status(o->status));
  }
  EXPECT_TRUE(logged("Waiting 15s for IB order sync before exit replacement for fill-000..."));
  // Placed no earlier than the 5 s start pause and the 15 s sync wait.
  int placed = 0;
  for (const auto& e : sc.exchange.journal("place_order")) {
    if (e.time < start) continue;
    ++placed;
    EXPECT_GE(e.time - start, 20.0);
  }
  EXPECT_EQ(placed, 2);

  // A second run over the same outcome: the ambiguous row keeps one marker,
  // the taken-over trade is only read.
  const int before = placed_orders();
  run();
  EXPECT_EQ(reason("ambi-0000-0000"), "recovery_ambiguous_filled_no_position_yet");
  EXPECT_EQ(reason("fill-0000-0000"), "");
  EXPECT_EQ(placed_orders(), before);
}

// Every row of the open-position table after a restart: exits still working
// are only read; gone positions are closed by their own exits' fills.
TEST_F(RestartTest, OpenPositionsAfterARestart) {
  auto keep = open_trade("keep-0000-0000", 5900, 2, 2.00);
  auto tp = open_trade("tphit-000-0000", 5910, 1, 2.00);
  auto sl = open_trade("slhit-000-0000", 5920, 1, 2.00);
  auto alive = open_trade("alive-000-0000", 5930, 1, 2.00);
  auto gone = open_trade("gone2-000-0000", 5940, 1, 2.00);
  restart();
  // While the program was away: one take-profit and one stop-loss filled at
  // their own prices, one position closed by hand with its exits cancelled,
  // one position not visible while its exits still work.
  sc.exchange.fill_order(tp.tp_id, 1, 3.05);
  sc.exchange.fill_order(sl.sl_id, 1, 1.45);
  sc.exchange.cancel_order_at_exchange(gone.tp_id);
  sc.exchange.cancel_order_at_exchange(gone.sl_id);
  for (const auto* t : {&tp, &sl, &alive, &gone}) sc.exchange.set_position(TRACKER_ACCOUNT, t->contract, 0, 0.0);
  ASSERT_TRUE(bridge_sees(tp.tp_id, "Filled"));
  ASSERT_TRUE(bridge_sees(sl.sl_id, "Filled"));
  ASSERT_TRUE(bridge_sees(gone.sl_id, "Cancelled"));

  const int before = placed_orders();
  const auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 5}, {"recovered_trades", 5}, {"adopted_positions", 0}}));
  EXPECT_EQ(placed_orders(), before);
  const std::vector<RowCase> cases = {
      {"keep-0000-0000", "monitoring", "", "position open (2 contracts)"},
      {"tphit-000-0000", "closed", "", "closed offline via TP fill"},
      {"slhit-000-0000", "closed", "", "closed offline via SL fill"},
      {"alive-000-0000", "monitoring", "recovery_ambiguous_no_position_but_exit_order_alive",
       "position ambiguous (not visible yet, exit order still alive)"},
      {"gone2-000-0000", "closed", "", "position closed during offline"}};
  expect_rows(cases);

  struct Close {
    const char* id;
    const char* reason;
    Json price;
  };
  const Close closes[] = {{"tphit-000-0000", "tp_hit", 3.05},
                          {"slhit-000-0000", "sl_hit", 1.45},
                          {"gone2-000-0000", "closed_during_offline", Json()}};
  for (const auto& c : closes) {
    SCOPED_TRACE(c.id);
    const Json closed = row(c.id);
    EXPECT_EQ(closed["exit_reason"], c.reason);
    if (c.price.is_null())
      EXPECT_TRUE(closed["exit_price"].is_null());
    else
      EXPECT_NEAR(closed["exit_price"].get<double>(), c.price.get<double>(), 1e-9);
    EXPECT_FALSE(value::text_of(closed.value("closed_at", Json())).empty());
  }
  // The kept trade's exits are the ones it had.
  EXPECT_EQ(row("keep-0000-0000")["tp_order_id"], keep.tp_id);
  EXPECT_EQ(row("keep-0000-0000")["sl_order_id"], keep.sl_id);

  run();
  EXPECT_EQ(reason("alive-000-0000"), "recovery_ambiguous_no_position_but_exit_order_alive");
  EXPECT_EQ(placed_orders(), before);
}

// The broker reports an entry's position only after the run's first read:
// the entry's "Filled" order sends the row to a fresh read, which finds it.
TEST_F(RestartTest, EntryFilledAfterARefresh) {
  const int first = entry(sc.spxw(5760, "C"), 1, 2.05);
  const auto late_c = sc.spxw(5770, "C");
  const int late = entry(late_c, 1, 2.05);
  pending_trade("frst-0000-0000", "waiting_fill", 5760, first,
                {{"quantity_requested", 1}, {"created_at", timeutil::iso_utc(tclock.now() - 10)}});
  pending_trade("late-0000-0000", "submitted", 5770, late, {{"quantity_requested", 1}});
  restart();
  sc.exchange.set_position(TRACKER_ACCOUNT, late_c, 0, 0.0);
  // Shows up during the first row's sync wait.
  sc.exchange.after(10.0, [late_c](broker::SimExchange& ex) { ex.set_position(TRACKER_ACCOUNT, late_c, 1, 205.0); });

  run();
  const Json r = row("late-0000-0000");
  EXPECT_EQ(r["state"], "monitoring");
  EXPECT_TRUE(reason("late-0000-0000").empty());
  EXPECT_DOUBLE_EQ(r["fill_qty"].get<double>(), 1.0);
  EXPECT_NEAR(r["fill_price"].get<double>(), 2.05, 1e-9);
  EXPECT_TRUE(logged("Recovered late-000: entry filled after refresh (recovered 1 contracts)"));
}

// Another open row holds more of the same contract: the entry that filled
// while the program was away is sized by its own executions, not the position.
TEST_F(RestartTest, SharedContractFillSizedByItsOwnExecutions) {
  const auto c = sc.spxw(5890, "C");
  const int filled = entry(c, 1, 2.05);
  open_trade("othr-0000-0000", 5890, 3, 2.00, false);  // the broker now holds 3
  pending_trade("mine-0000-0000", "submitted", 5890, filled,
                {{"quantity_requested", 1}, {"created_at", timeutil::iso_utc(tclock.now() - 10)}});
  restart();

  run();
  const Json mine = row("mine-0000-0000");
  EXPECT_EQ(mine["state"], "monitoring");
  EXPECT_DOUBLE_EQ(mine["fill_qty"].get<double>(), 1.0);
  EXPECT_NEAR(mine["fill_price"].get<double>(), 2.05, 1e-9);
  EXPECT_TRUE(logged("Recovered mine-000: entry filled (recovered 1 contracts)"));
  for (const char* key : {"tp_order_id", "sl_order_id"}) {
    SCOPED_TRACE(key);
    auto o = order_of(mine[key]);
    ASSERT_TRUE(o);
    EXPECT_DOUBLE_EQ(o->order.total_quantity, 1.0);
  }
}

// Part of an entry filled and the rest still works at the broker: the rest
// is cancelled before the fill is taken over, so the exits cover everything
// the broker holds and nothing can fill beside them later.
TEST_F(RestartTest, PartlyFilledEntryLosesItsRestBeforeTheTakeOver) {
  const auto c = sc.spxw(5895, "C");
  sc.quote(c, 2.00, 2.10);
  sc.next_order().fill(1, 2.05);
  auto t = bridge->place_order(c, limit_order("BUY", 3, 2.10)).value_or(nullptr);
  ASSERT_TRUE(t);
  const int id = t->order_id();
  ASSERT_TRUE(wait_until([&] {
    settle();
    return sc.exchange.position(c) == 1.0;
  }));
  pending_trade("part-0000-0000", "waiting_fill", 5895, id, {{"quantity_requested", 3}});
  restart();

  run();
  for (const auto& o : sc.exchange.working_orders()) EXPECT_NE(o.order.order_id, id);
  EXPECT_DOUBLE_EQ(sc.exchange.position(c), 1.0);
  const Json r = row("part-0000-0000");
  EXPECT_EQ(r["state"], "monitoring");
  EXPECT_DOUBLE_EQ(r["fill_qty"].get<double>(), 1.0);
  EXPECT_TRUE(logged("Entry order " + std::to_string(id) +
                     " of part-000 still working beside a position of 1 contracts — cancelling its rest"));
  for (const char* key : {"tp_order_id", "sl_order_id"}) {
    SCOPED_TRACE(key);
    auto o = order_of(r[key]);
    ASSERT_TRUE(o);
    EXPECT_DOUBLE_EQ(o->order.total_quantity, 1.0);
  }
}

// An execution still running in this process and a repair placing exits:
// the run touches neither trade, at the exchange or in the row.
TEST_F(RestartTest, TradesOtherPathsWorkOnAreLeftAlone) {
  const int filled = entry(sc.spxw(5850, "C"), 1, 2.05);
  pending_trade("exec-0000-0000", "waiting_fill", 5850, filled, {{"quantity_requested", 1}});
  auto repair = open_trade("repr-0000-0000", 5860, 1, 2.00);
  restart();
  sc.exchange.cancel_order_at_exchange(repair.sl_id);
  ASSERT_TRUE(bridge_sees(repair.sl_id, "Cancelled"));
  const Json exec_before = row("exec-0000-0000");

  ScriptedQueue queue;
  queue.running.insert("exec-0000-0000");
  QueueSlot running;
  running.set(&queue);
  const int before = placed_orders();
  {
    HeldExitLock repairing(locks.exits, "repr-0000-0000");
    run(&running);
  }
  running.clear_if(&queue);

  EXPECT_EQ(placed_orders(), before);
  EXPECT_EQ(row("exec-0000-0000"), exec_before);
  EXPECT_EQ(row("repr-0000-0000")["sl_order_id"], repair.sl_id);
  EXPECT_EQ(row("repr-0000-0000")["tp_order_id"], repair.tp_id);
}

// The link goes during the first row's sync wait: the loop stops before the
// next row and the run still returns its counts.
TEST_F(RestartTest, BrokerLostMidRunStopsTheLoop) {
  const int filled = entry(sc.spxw(5870, "C"), 1, 2.05);
  pending_trade("newr-0000-0000", "waiting_fill", 5870, filled,
                {{"quantity_requested", 1}, {"created_at", timeutil::iso_utc(tclock.now() - 10)}});
  pending_trade("oldr-0000-0000", "qualifying", 5880);
  restart();
  // After the 5 s start pause, inside the 15 s wait; the gateway stays away.
  sc.exchange.after(10.0, [](broker::SimExchange& ex) {
    for (int p : SCAN_ORDER) ex.set_port(p, broker::PortMode::refuse);
    ex.drop_all_clients();
  });
  const auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 1}, {"recovered_trades", 1}, {"adopted_positions", 0}}));
  // Its exits could not be placed without the link: the tracker's repair
  // takes the row once the link is back.
  EXPECT_EQ(row("newr-0000-0000")["state"], "monitoring");
  EXPECT_TRUE(logged("Exits of newr-000 not placed by recovery: left to protection repair"));
  EXPECT_EQ(row("oldr-0000-0000")["state"], "qualifying");
  EXPECT_TRUE(logged("IB disconnected during trade recovery — stopping"));
  EXPECT_TRUE(logged("Trade recovery complete: 1 trade(s) updated, 0 orphaned IB position(s) adopted"));
}

// A row the start map does not show is decided on a fresh read; when that
// read or the link fails, nothing is closed or cancelled on a guess.
TEST_F(RestartTest, UnreadBrokerLeavesTheRowOpen) {
  // The older row's position and exits are gone; the newer row keeps the run
  // busy for its 15 s sync wait while the position reads start failing.
  auto gone = open_trade("gone-0000-0000", 5700, 1, 2.00);
  auto busy = open_trade("busy-0000-0000", 5710, 1, 2.00, true,
                         {{"created_at", timeutil::iso_utc(tclock.now() - 10)}});
  restart();
  sc.exchange.cancel_order_at_exchange(gone.tp_id);
  sc.exchange.cancel_order_at_exchange(gone.sl_id);
  sc.exchange.cancel_order_at_exchange(busy.sl_id);
  sc.exchange.set_position(TRACKER_ACCOUNT, gone.contract, 0, 0.0);
  ASSERT_TRUE(bridge_sees(gone.sl_id, "Cancelled"));
  ASSERT_TRUE(bridge_sees(busy.sl_id, "Cancelled"));
  sc.exchange.after(10.0, [this](broker::SimExchange&) { probe->throw_on("positions"); });

  const auto r = run();
  EXPECT_EQ(r["recovered_trades"], 1);
  EXPECT_EQ(row("gone-0000-0000")["state"], "monitoring");
  EXPECT_TRUE(reason("gone-0000-0000").empty());
  EXPECT_TRUE(logged("Recovery failed for gone-000: reading the broker positions failed"));
}

// The run reads its rows before its pauses; an execution that went on
// meanwhile placed and filled the entry: the row is decided as it is now.
TEST_F(RestartTest, RowMovedOnDuringTheRunIsDecidedAsItStandsNow) {
  const auto c = sc.spxw(5780, "C");
  sc.quote(c, 2.00, 2.10);
  pending_trade("late-0000-0000", "qualifying", 5780, Json(), {{"quantity_requested", 1}});
  restart();
  sc.exchange.after(2.0, [this, c](broker::SimExchange& ex) {
    ex.set_position(TRACKER_ACCOUNT, c, 1, 205.0);
    db->update_trade_state("late-0000-0000", TradeState::Filled,
                           {{"fill_qty", 1}, {"fill_price", 2.05}, {"fill_time", timeutil::iso_utc(tclock.now())}});
  });

  run();
  const Json r = row("late-0000-0000");
  EXPECT_EQ(r["state"], "monitoring");
  EXPECT_TRUE(reason("late-0000-0000").empty()) << reason("late-0000-0000");
  EXPECT_DOUBLE_EQ(r["fill_qty"].get<double>(), 1.0);
  EXPECT_TRUE(logged("Recovered late-000: position open (1 contracts)"));
  EXPECT_EQ(db->execute_fetchall("SELECT id FROM trade_log").size(), 1u);  // nothing adopted beside it
}

TEST_F(RestartTest, LinkLostWhileARowIsReadLeavesItOpen) {
  // No position at all: the start read (after the 5 s pause) and the row's
  // refresh each take three reads 3 s apart, about 11 s and 17 s in; the link
  // goes in the middle of the row's refresh, with room for a slow machine.
  auto a = open_trade("rowa-0000-0000", 5720, 1, 2.00, true, {{"created_at", timeutil::iso_utc(tclock.now() - 10)}});
  auto b = open_trade("rowb-0000-0000", 5730, 1, 2.00);
  restart();
  sc.exchange.set_position(TRACKER_ACCOUNT, a.contract, 0, 0.0);
  sc.exchange.set_position(TRACKER_ACCOUNT, b.contract, 0, 0.0);
  sc.exchange.after(15.0, [](broker::SimExchange& ex) {
    for (int p : SCAN_ORDER) ex.set_port(p, broker::PortMode::refuse);
    ex.drop_all_clients();
  });

  const auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 0}, {"recovered_trades", 0}, {"adopted_positions", 0}}));
  for (const char* id : {"rowa-0000-0000", "rowb-0000-0000"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row(id)["state"], "monitoring");
    EXPECT_TRUE(reason(id).empty());
  }
  EXPECT_TRUE(logged("Recovery failed for rowa-000: "));
  EXPECT_TRUE(logged("IB disconnected during trade recovery — stopping"));
}

// A row reached just as the link goes: empty statuses are not a cancelled
// entry or a closed position. Each row in a run of its own, the link dropped
// as the run takes the row up.
TEST_F(RestartTest, RowsDecidedWithoutTheLinkAreLeftAlone) {
  const int working = entry(sc.spxw(5740, "C"), 1);
  pending_trade("entr-0000-0000", "submitted", 5740, working, {{"quantity_requested", 1}});
  auto open = open_trade("open-0000-0000", 5750, 1, 2.00);
  sc.exchange.set_position(TRACKER_ACCOUNT, open.contract, 0, 0.0);
  struct Case {
    const char* id;
    const char* failure;
  };
  // The open row's refresh fails with the link gone.
  const Case cases[] = {{"entr-0000-0000", "IB disconnected before the broker's orders could be read"},
                        {"open-0000-0000", "reading the broker positions failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    restart();
    const Json before = row(c.id);
    RowHook drop(c.id, [&] { bridge->disconnect(); });
    run(&drop.slot);
    EXPECT_EQ(row(c.id), before);
    EXPECT_TRUE(logged("Recovery failed for " + std::string(c.id).substr(0, 8) + ": " + c.failure));
  }
}

// A restart that finds no gateway: the run returns before its pauses.
TEST_F(RestartTest, BrokerDownAfterARestartReturnsAtOnce) {
  pending_trade("down-0000-0000", "qualifying", 5800);
  tracker.reset();
  bridge.reset();
  db.reset();
  refuse_all_ports();
  make_bridge();
  EXPECT_FALSE(bridge->connect(4002));
  db = std::make_unique<LocalDB>(db_path, *settings, tclock);
  const double start = sc.clock.now();
  EXPECT_EQ(run(), (Json{{"recovered", 0}, {"error", "ib_not_connected"}}));
  EXPECT_LT(sc.clock.now() - start, TradeRecovery::START_PAUSE_SEC);
  EXPECT_EQ(row("down-0000-0000")["state"], "qualifying");
}

}  // namespace
}  // namespace morvane::test

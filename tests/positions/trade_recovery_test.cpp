// Trade recovery over the simulated exchange: rows left behind by a previous
// run of the program are reconciled after a restart of the broker link.
#include "positions/trade_recovery.h"

#include <gtest/gtest.h>

#include <atomic>

#include "positions/position_closer_fixture.h"
#include "recovery_fixture.h"

namespace morvane::test {
namespace {

TEST_F(RecoveryTest, BrokerDownReturnsAtOnce) {
  pending_trade("down-0000-0000", "qualifying", 5800);
  bridge->disconnect();
  auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 0}, {"error", "ib_not_connected"}}));
  EXPECT_EQ(row("down-0000-0000")["state"], "qualifying");
}

TEST_F(RecoveryTest, NothingOpenCountsZeroAfterThePauses) {
  const double start = sc.clock.now();
  auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 0}, {"recovered_trades", 0}, {"adopted_positions", 0}}));
  // 5 s start pause and two 3 s pauses between three empty reads.
  EXPECT_GE(sc.clock.now() - start, 11.0);
}

TEST_F(RecoveryTest, FailedPositionReadsChangeNothing) {
  pending_trade("fail-0000-0000", "submitted", 5800);
  probe->throw_on("positions");
  auto r = run();
  EXPECT_EQ(r["recovered"], 0);
  EXPECT_EQ(r["error"], "reading the broker positions failed");
  EXPECT_EQ(row("fail-0000-0000")["state"], "submitted");
  EXPECT_TRUE(reason("fail-0000-0000").empty());
}

// A fill taken over whose exits cannot be placed now is not left in
// `filled`, where no path would place them: the tracker's repair takes it.
TEST_F(RecoveryTest, TakenOverFillWithoutExitsGoesToProtectionRepair) {
  auto c = sc.spxw(5850, "C");
  sc.quote(c, 2.10, 2.20);
  hold(c, 1, 215.0);
  pending_trade("nexi-0000-0000", "waiting_fill", 5850);
  restart_link();
  sc.exchange.reject_next_orders(50);
  run();
  EXPECT_EQ(row("nexi-0000-0000")["state"], "monitoring");
  EXPECT_DOUBLE_EQ(row("nexi-0000-0000")["fill_qty"].get<double>(), 1.0);
  EXPECT_TRUE(logs.handler().contains("Recovery exit replacement INCOMPLETE for nexi-000"));
  EXPECT_TRUE(logs.handler().contains("Exits of nexi-000 not placed by recovery: left to protection repair"));
}

// Every row of the pending-entry table after a restart, then a second run.
TEST_F(RecoveryTest, PendingEntriesAfterRestart) {
  auto held = sc.spxw(5810, "C");
  sc.quote(held, 2.10, 2.20);
  hold(held, 2, 215.0);

  auto working_c = sc.spxw(5820, "C");
  sc.quote(working_c, 2.00, 2.10);
  auto working = bridge->place_order(working_c, limit_order("BUY", 1, 0.50)).value_or(nullptr);
  ASSERT_TRUE(working);

  auto filled_c = sc.spxw(5830, "C");
  sc.quote(filled_c, 2.00, 2.10);
  sc.next_order().fill_rest(2.05);
  auto filled = bridge->place_order(filled_c, limit_order("BUY", 1, 2.10)).value_or(nullptr);
  ASSERT_TRUE(filled);
  ASSERT_TRUE(bridge_sees(filled->order_id(), "Filled"));
  // The position went away (sold by hand) but the entry still reads Filled.
  sc.exchange.set_position(TRACKER_ACCOUNT, filled_c, 0, 0.0);

  pending_trade("qual-0000-0000", "qualifying", 5800);
  pending_trade("fill-0000-0000", "waiting_fill", 5810);
  pending_trade("work-0000-0000", "submitted", 5820, working->order_id());
  pending_trade("ambi-0000-0000", "submitted", 5830, filled->order_id());
  pending_trade("gone-0000-0000", "waiting_fill", 5840);
  restart_link();

  auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 5}, {"recovered_trades", 5}, {"adopted_positions", 0}}));

  struct Case {
    const char* id;
    const char* state;
    const char* marker;
  };
  const Case cases[] = {{"qual-0000-0000", "cancelled", "app_restart_before_submission"},
                        {"fill-0000-0000", "monitoring", ""},
                        {"work-0000-0000", "waiting_fill", ""},
                        {"ambi-0000-0000", "waiting_fill", "recovery_ambiguous_filled_no_position_yet"},
                        {"gone-0000-0000", "cancelled", "no_position_after_restart"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(row(c.id)["state"], c.state);
    EXPECT_EQ(reason(c.id), c.marker);
  }
  EXPECT_DOUBLE_EQ(row("fill-0000-0000")["fill_qty"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(row("fill-0000-0000")["fill_price"].get<double>(), 2.15);
  // Its exits were placed after the sync wait, in a group of recovery's own.
  const Json fill = row("fill-0000-0000");
  EXPECT_TRUE(order_alive(fill["tp_order_id"]));
  EXPECT_TRUE(order_alive(fill["sl_order_id"]));
  EXPECT_EQ(value::text_of(fill["oca_group"]).rfind("recovery_fill-000_", 0), 0u);
  EXPECT_TRUE(logs.handler().contains("Waiting 15s for IB order sync before exit replacement for fill-000..."));
  EXPECT_TRUE(logs.handler().contains("Recovery exit replacement for fill-000: TP=OK, SL=OK"));
  EXPECT_TRUE(logs.handler().contains("Recovered qual-000: cancelled (pre-submission)"));
  EXPECT_TRUE(logs.handler().contains("Recovered fill-000: entry filled (recovered 2 contracts)"));
  EXPECT_TRUE(logs.handler().contains("Recovered work-000: entry order still active on IB"));
  EXPECT_TRUE(logs.handler().contains("Recovered ambi-000: entry ambiguous (filled order but no synced position yet)"));
  EXPECT_TRUE(logs.handler().contains("Recovered gone-000: cancelled (no position found)"));

  // The ambiguous row is decided again and keeps a single marker.
  run();
  EXPECT_EQ(reason("ambi-0000-0000"), "recovery_ambiguous_filled_no_position_yet");
  EXPECT_EQ(row("work-0000-0000")["state"], "waiting_fill");
}

// An entry of 1 beside a late fill of another on its contract: the row takes
// its own 1, the other contract becomes a row of its own.
TEST_F(RecoveryTest, TakeOverClaimsNoMoreThanTheEntryAskedFor) {
  auto c = sc.spxw(5860, "C");
  sc.quote(c, 2.10, 2.20);
  hold(c, 2, 215.0);
  pending_trade("one-0000-0000", "waiting_fill", 5860, Json(), {{"quantity_requested", 1}});
  restart_link();

  auto r = run();
  EXPECT_EQ(r["adopted_positions"], 1);
  EXPECT_DOUBLE_EQ(row("one-0000-0000")["fill_qty"].get<double>(), 1.0);
  EXPECT_EQ(row("one-0000-0000")["state"], "monitoring");
  EXPECT_TRUE(logs.handler().contains("Recovered one-0000: entry filled (recovered 1 contracts)"));
  double rows_total = 0;
  int adopted = 0;
  for (const auto& t : db->get_open_trades()) {
    if (t["strike"].get<double>() != 5860.0) continue;
    rows_total += t["fill_qty"].get<double>();
    if (t["signal_id"] != "one-0000-0000") {
      ++adopted;
      EXPECT_DOUBLE_EQ(t["fill_qty"].get<double>(), 1.0);
      EXPECT_NE(t["tp_order_id"], row("one-0000-0000")["tp_order_id"]);
    }
  }
  EXPECT_EQ(adopted, 1);
  EXPECT_DOUBLE_EQ(rows_total, 2.0);
  // A second run adopts nothing more.
  EXPECT_EQ(run()["adopted_positions"], 0);
}

// An entry the exchange refused bought nothing: the long beside it on its
// contract (someone else's, no row owns it) is not taken as its fill. After
// a restart the refused order is reported no more and its status reads
// nothing; its executions, none, still tell.
TEST_F(RecoveryTest, RefusedEntryTakesNoUnownedLong) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "same session");
    const double strike = restarted ? 5860 : 5850;
    const std::string id = restarted ? "refr-0000-0000" : "refu-0000-0000";
    auto c = sc.spxw(strike, "C");
    sc.quote(c, 2.00, 2.10);
    hold(c, 1, 215.0);
    sc.exchange.reject_next_orders(1);
    broker::Order buy = limit_order("BUY", 1, 2.10);
    buy.order_ref = id;
    auto refused = bridge->place_order(c, buy).value_or(nullptr);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(bridge_sees(refused->order_id(), "Inactive"));
    pending_trade(id, "waiting_fill", strike, refused->order_id());
    if (restarted) {
      restart_link();
      ASSERT_EQ(bridge->get_order_status(refused->order_id()).value_or("?"), "");
    }

    auto r = run();
    const Json t = row(id);
    EXPECT_EQ(t["state"], "cancelled");
    EXPECT_TRUE(!t.contains("fill_qty") || t["fill_qty"].is_null() || t["fill_qty"].get<double>() == 0.0)
        << t.dump();
    EXPECT_FALSE(logs.handler().contains("Recovered " + id.substr(0, 8) + ": entry filled"));
    // The long is left to adoption, as a row of its own.
    EXPECT_EQ(r["adopted_positions"], 1);
  }
}

// A second open row on the contract holds the position: the entry's own
// order decides, sized by its own executions.
TEST_F(RecoveryTest, SharedContractDecidedByTheEntryOrder) {
  auto c = sc.spxw(5850, "C");
  sc.quote(c, 2.00, 2.10);
  auto working = bridge->place_order(c, limit_order("BUY", 1, 0.50)).value_or(nullptr);
  ASSERT_TRUE(working);
  open_trade("othr-0000-0000", 5850, 3, 2.00, false);
  pending_trade("mine-0000-0000", "submitted", 5850, working->order_id());
  run();
  EXPECT_EQ(row("mine-0000-0000")["state"], "waiting_fill");
  EXPECT_FALSE(row("mine-0000-0000").contains("fill_qty") && !row("mine-0000-0000")["fill_qty"].is_null());
}

TEST_F(RecoveryTest, RowsOfRunningExecutionsAreLeftAlone) {
  ScriptedQueue queue;
  queue.running.insert("busy-0000-0000");
  QueueSlot busy_slot;
  busy_slot.set(&queue);
  pending_trade("busy-0000-0000", "qualifying", 5800);
  auto r = run(&busy_slot);
  EXPECT_EQ(r["recovered"], 0);
  EXPECT_EQ(row("busy-0000-0000")["state"], "qualifying");
  busy_slot.clear_if(&queue);
}

// Open rows after a restart: a visible position with working exits is only
// read; a gone position is closed the way its exits explain.
TEST_F(RecoveryTest, OpenPositionsAfterRestart) {
  open_trade("keep-0000-0000", 5900, 2, 2.00);
  sc.next_order().ref_ends_with("_tp").fill_rest(3.00);
  auto tp = open_trade("tphit-000-0000", 5910, 1, 2.00);
  ASSERT_TRUE(bridge_sees(tp.tp_id, "Filled"));
  sc.exchange.set_position(TRACKER_ACCOUNT, tp.contract, 0, 0.0);
  auto alive = open_trade("alive-000-0000", 5920, 1, 2.00);
  sc.exchange.set_position(TRACKER_ACCOUNT, alive.contract, 0, 0.0);
  auto gone = open_trade("gone2-000-0000", 5930, 1, 2.00, false);
  sc.exchange.set_position(TRACKER_ACCOUNT, gone.contract, 0, 0.0);
  restart_link();

  auto r = run();
  EXPECT_EQ(r["recovered_trades"], 4);
  EXPECT_EQ(row("keep-0000-0000")["state"], "monitoring");
  EXPECT_TRUE(reason("keep-0000-0000").empty());
  EXPECT_TRUE(logs.handler().contains("Recovered keep-000: position open (2 contracts)"));

  EXPECT_EQ(row("tphit-000-0000")["state"], "closed");
  EXPECT_EQ(row("tphit-000-0000")["exit_reason"], "tp_hit");
  EXPECT_DOUBLE_EQ(row("tphit-000-0000")["exit_price"].get<double>(), 3.00);

  EXPECT_EQ(row("alive-000-0000")["state"], "monitoring");
  EXPECT_EQ(reason("alive-000-0000"), "recovery_ambiguous_no_position_but_exit_order_alive");

  EXPECT_EQ(row("gone2-000-0000")["state"], "closed");
  EXPECT_EQ(row("gone2-000-0000")["exit_reason"], "closed_during_offline");
  EXPECT_TRUE(row("gone2-000-0000")["exit_price"].is_null());

  run();
  EXPECT_EQ(reason("alive-000-0000"), "recovery_ambiguous_no_position_but_exit_order_alive");
}

// Exits gone while the program was away are placed again and the row says
// which sides were missing; a side the user removed is not asked for, and a
// trade whose exits another path is placing is left for the next run.
TEST_F(RecoveryTest, MissingExitsAfterRestart) {
  auto sl_gone = open_trade("slgo-0000-0000", 5940, 2, 2.00);
  sc.exchange.cancel_order_at_exchange(sl_gone.sl_id);
  auto removed = open_trade("usrm-0000-0000", 5950, 1, 2.00, true, {{"tp_user_removed", 1}});
  sc.exchange.cancel_order_at_exchange(removed.tp_id);
  sc.exchange.cancel_order_at_exchange(removed.sl_id);
  auto busy = open_trade("busy-0000-0000", 5960, 1, 2.00);
  sc.exchange.cancel_order_at_exchange(busy.sl_id);
  restart_link();

  // Another path holds the busy trade's placement lock for the whole run.
  {
    HeldExitLock placing(locks.exits, "busy-0000-0000");
    run();
  }

  struct Case {
    const char* id;
    const char* marker;
  };
  const Case cases[] = {{"slgo-0000-0000", "WARNING:SL_after_restart_replacement_ok"},
                        {"usrm-0000-0000", "WARNING:SL_after_restart_replacement_ok"},
                        {"busy-0000-0000", "WARNING:SL_after_restart_replacement_failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(row(c.id)["state"], "monitoring");
    EXPECT_EQ(reason(c.id), c.marker);
  }
  const Json sl_row = row("slgo-0000-0000");
  EXPECT_TRUE(order_alive(sl_row["sl_order_id"]));
  EXPECT_NE(sl_row["sl_order_id"], sl_gone.sl_id);
  EXPECT_TRUE(order_alive(sl_row["tp_order_id"]));
  EXPECT_TRUE(logs.handler().contains("CRITICAL: Trade slgo-000 SL order " + std::to_string(sl_gone.sl_id) +
                                      " MISSING on IB after restart!"));
  EXPECT_TRUE(logs.handler().contains("Recovered slgo-000: position open (2 contracts) [exit recovery attempted]"));
  EXPECT_FALSE(logs.handler().contains("CRITICAL: Trade usrm-000 TP order"));
  EXPECT_TRUE(order_alive(row("usrm-0000-0000")["sl_order_id"]));
  EXPECT_TRUE(logs.handler().contains("Exit replacement skipped for busy-000: exits are being placed by another path"));
  EXPECT_FALSE(order_alive(row("busy-0000-0000")["sl_order_id"]));

  // The same outcome on a second run keeps a single marker.
  run();
  EXPECT_EQ(reason("slgo-0000-0000"), "WARNING:SL_after_restart_replacement_ok");
}

// Exits re-placed by recovery never sell more than is held and not yet
// covered: the run's rows may be stale (another path closed the trade while
// the run waited), the contract may carry another trade's exits, or part of
// the position may be gone. The account here may write options, so an
// oversell would open a short instead of being refused; with the position
// reads failing, the bridge's own sell check cannot see the long either.
TEST_F(RecoveryTest, ReplacedExitsStayWithinTheUncoveredPosition) {
  auto opt = sc.exchange.options();
  opt.uncovered_sells = true;
  sc.exchange.set_options(opt);
  struct Case {
    const char* id;
    double strike;
    int kept;     // another open trade on the contract, its exits live (0: none)
    double held;  // the broker's position
    bool closed_meanwhile;
    bool reads_fail;   // position reads fail while recovery places exits
    bool orders_fail;  // so do the reads of the working orders
    int exit_size;     // of each exit placed (0: none placed)
    const char* log;
  };
  const Case cases[] = {
      {"clsd-0000-0000", 5990, 1, 1, true, true, false, 0,
       "Exit replacement skipped for clsd-000: the trade is closed by now"},
      {"blnd-0000-0000", 5995, 1, 1, false, true, false, 0,
       "Exit replacement skipped for blnd-000: the broker positions could not be read"},
      {"shrd-0000-0000", 6000, 1, 1, false, false, false, 0,
       "Exit replacement skipped for shrd-000: no contract held that other exits do not cover"},
      // The other trade's exits go unseen: the contract would look uncovered.
      {"ordr-0000-0000", 6015, 1, 1, false, false, true, 0,
       "Exit replacement skipped for ordr-000: the broker's working orders could not be read (probe: open_trades)"},
      {"part-0000-0000", 6005, 0, 2, false, false, false, 2,
       "Exit replacement for part-000 sized to the 2 contracts not yet covered (row holds 3)"},
      {"pair-0000-0000", 6010, 1, 4, false, false, false, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto contract = sc.spxw(c.strike, "C");
    if (c.kept > 0) open_trade(std::string("kept") + c.id, c.strike, c.kept, 2.00);
    sc.quote(contract, 1.95, 2.05);
    hold(contract, c.held, 200.0);
    // The row: 3 contracts, its exits gone.
    Json listed = {{"signal_id", c.id},
                   {"strategy_id", "alpha"},
                   {"symbol", "SPXW"},
                   {"expiry", sc.exchange.today()},
                   {"strike", c.strike},
                   {"right", "C"},
                   {"entry_price", 2.0},
                   {"fill_price", 2.0},
                   {"fill_qty", 3},
                   {"quantity_requested", 3},
                   {"state", "monitoring"},
                   {"tp_price", 3.0},
                   {"sl_price", 1.5},
                   {"oca_group", std::string("signal_") + c.id},
                   {"created_at", timeutil::iso_utc(tclock.now() - 120)},
                   {"fill_time", timeutil::iso_utc(tclock.now() - 100)}};
    insert_trade_row(*db, listed);

    // The world changes while the run waits for the broker's order sync
    // before it places this row's exits.
    std::atomic<int> closed{-1};
    RowHook meanwhile(c.id, [&] {
      sc.exchange.after(1.0, [&, c](broker::SimExchange& ex) {
        if (c.closed_meanwhile)
          closed = db->close_trade_atomic(c.id, {{"exit_reason", "tp_hit"}, {"exit_price", 3.0},
                                                 {"closed_at", timeutil::iso_utc(tclock.now())}});
        if (c.reads_fail) ex.fail_position_reads(1 << 20);
        if (c.orders_fail) probe->throw_on("open_trades");
      });
    });
    run(&meanwhile.slot);
    sc.exchange.fail_position_reads(0);
    probe->clear_faults();
    if (c.closed_meanwhile) {
      EXPECT_EQ(closed.load(), 1);
    }

    double tp = 0, sl = 0;
    for (const auto& o : sc.exchange.working_orders()) {
      if (o.order.action != "SELL" || o.order.order_ref.rfind(std::string(c.id) + "_", 0) != 0) continue;
      (o.order.order_type == "LMT" ? tp : sl) += o.order.total_quantity;
    }
    EXPECT_EQ(tp, c.exit_size);
    EXPECT_EQ(sl, c.exit_size);
    EXPECT_GE(sc.exchange.position(contract), c.held);
    if (*c.log) {
      EXPECT_TRUE(logs.handler().contains(c.log));
    }

    // The next case's runs see none of this one: its rows closed, its contract flat.
    for (const std::string& id : {std::string(c.id), std::string("kept") + c.id})
      db->close_trade_atomic(id, {{"exit_reason", "test_done"}, {"closed_at", timeutil::iso_utc(tclock.now())}});
    sc.exchange.set_position(TRACKER_ACCOUNT, contract, 0, 0.0);
    ASSERT_TRUE(wait_until([&] {
      for (const auto& p : bridge->get_positions().value_or({}))
        if (p.contract.con_id == contract.con_id && p.position != 0) return false;
      return true;
    }));
  }
}

// The trade's own snapshot decides the exits: with both off a taken-over
// fill stays `filled`; with no fill price, the row's or the broker's, nothing
// can be placed.
TEST_F(RecoveryTest, ExitsNeedTheSnapshotAndAFillPrice) {
  auto off = sc.spxw(5970, "C");
  sc.quote(off, 2.10, 2.20);
  hold(off, 1, 215.0);
  pending_trade("off0-0000-0000", "waiting_fill", 5970, Json(),
          {{"settings_snapshot", R"({"sl_enabled":false,"tp_enabled":false})"}});
  // A stored price of 0 is no price: the broker's average cost stands in for
  // it when there is one.
  auto nofill = open_trade("zero-0000-0000", 5980, 1, 2.00, true, {{"fill_price", 0}});
  sc.exchange.cancel_order_at_exchange(nofill.tp_id);
  sc.exchange.set_position(TRACKER_ACCOUNT, nofill.contract, 1, 0.0);
  auto costed = open_trade("cost-0000-0000", 5990, 1, 2.00, true, {{"fill_price", 0}});
  sc.exchange.cancel_order_at_exchange(costed.tp_id);
  restart_link();

  run();
  EXPECT_EQ(row("off0-0000-0000")["state"], "filled");
  EXPECT_TRUE(row("off0-0000-0000")["tp_order_id"].is_null());
  EXPECT_TRUE(row("off0-0000-0000")["sl_order_id"].is_null());
  EXPECT_EQ(reason("zero-0000-0000"), "WARNING:TP_after_restart_replacement_failed");
  EXPECT_TRUE(logs.handler().contains("Cannot re-place exits for zero-000: fill_price=0.0, fill_qty=1"));

  const Json priced = row("cost-0000-0000");
  EXPECT_DOUBLE_EQ(priced["fill_price"].get<double>(), 2.00);
  EXPECT_EQ(reason("cost-0000-0000"), "WARNING:TP_after_restart_replacement_ok");
  EXPECT_NE(priced["tp_order_id"], costed.tp_id);
  EXPECT_TRUE(order_alive(priced["tp_order_id"]));
  EXPECT_FALSE(logs.handler().contains("Cannot re-place exits for cost-000"));
}

}  // namespace
}  // namespace morvane::test

namespace morvane::test {
namespace {

broker::Position spx_position(double strike, double size, const std::string& expiry, const std::string& trading_class,
                              const std::string& local_symbol) {
  broker::Position p;
  p.account = TRACKER_ACCOUNT;
  p.contract.symbol = "SPX";
  p.contract.sec_type = "OPT";
  p.contract.last_trade_date = expiry;
  p.contract.strike = strike;
  p.contract.right = "C";
  p.contract.trading_class = trading_class;
  p.contract.local_symbol = local_symbol;
  p.position = size;
  p.avg_cost = 200.0;
  return p;
}

std::string adoption_id(const std::string& expiry, double strike) {
  return positions::recovered_trade_id(positions::orphan_contract_text(expiry, strike, "CALL"));
}

// Positions bought by hand while the program was away are adopted with the
// user's own working SELL orders as their exits, a trailing stop included.
TEST_F(RecoveryTest, OrphansAdoptedWithTheirLiveExits) {
  auto both = sc.spxw(6000, "C");
  sc.quote(both, 2.10, 2.20);
  hold(both, 2, 215.0);
  broker::Order tp = limit_order("SELL", 2, 3.20);
  broker::Order sl = stop_limit_order("SELL", 2, 1.60, 1.50);
  broker::Order trail;
  trail.action = "SELL";
  trail.total_quantity = 1;
  trail.order_type = "TRAIL";
  trail.aux_price = 0.50;
  for (auto* o : {&tp, &sl, &trail}) o->open_close = "C";
  for (auto* o : {&tp, &sl}) {
    o->oca_group = "user_oca";
    o->oca_type = 1;
  }
  auto tp_t = bridge->place_order(both, tp).value_or(nullptr);
  auto sl_t = bridge->place_order(both, sl).value_or(nullptr);
  auto trailing = sc.spxw(6010, "C");
  sc.quote(trailing, 2.10, 2.20);
  hold(trailing, 1, 0.0);
  auto trail_t = bridge->place_order(trailing, trail).value_or(nullptr);
  ASSERT_TRUE(tp_t && sl_t && trail_t);
  ASSERT_TRUE(bridge_sees(trail_t->order_id(), "PreSubmitted"));
  restart_link();

  auto r = run();
  EXPECT_EQ(r["adopted_positions"], 2);
  EXPECT_TRUE(logs.handler().contains("Found 2 orphaned IB position(s) — adopting into local DB"));
  const std::string today = sc.exchange.today();
  const Json a = row(adoption_id(today, 6000));
  EXPECT_EQ(a["state"], "monitoring");
  EXPECT_EQ(a["strategy_id"], "recovered");
  EXPECT_EQ(a["symbol"], "SPXW");
  EXPECT_EQ(a["right"], "CALL");
  EXPECT_EQ(a["fill_qty"], 2);
  EXPECT_DOUBLE_EQ(a["fill_price"].get<double>(), 2.15);
  EXPECT_EQ(a["tp_order_id"], tp_t->order_id());
  EXPECT_EQ(a["sl_order_id"], sl_t->order_id());
  // The group and prices come with them, so repair finds them and keeps them.
  EXPECT_EQ(a["oca_group"], "user_oca");
  EXPECT_DOUBLE_EQ(value::read_number(a["tp_price"]).value_or(0), 3.20);
  EXPECT_DOUBLE_EQ(value::read_number(a["sl_price"]).value_or(0), 1.60);
  const Json t = row(adoption_id(today, 6010));
  EXPECT_EQ(t["state"], "monitoring");
  EXPECT_TRUE(t["fill_price"].is_null());
  EXPECT_TRUE(t["tp_order_id"].is_null());
  EXPECT_EQ(t["sl_order_id"], trail_t->order_id());
  EXPECT_TRUE(t["sl_price"].is_null());  // a trailing amount is no trigger
  EXPECT_TRUE(logs.handler().contains("Adopted orphaned IB position: SPXW 6000.0 CALL expiry=" + today +
                                      " qty=2 fill_price=2.15 signal_id=" + adoption_id(today, 6000) +
                                      " tp_order_id=" + std::to_string(tp_t->order_id()) +
                                      " sl_order_id=" + std::to_string(sl_t->order_id())));

  // Adopted rows are open rows now: the next run treats them as positions.
  EXPECT_EQ(run()["adopted_positions"], 0);
}

// Positions the app cannot manage stay the user's; one of each kind beside an
// adoptable control, all seen at 11:00 Eastern unless the case says otherwise.
TEST_F(RecoveryTest, OrphansRefused) {
  const std::string today = sc.exchange.today();
  struct Case {
    const char* name;
    double strike;
    double size;
    std::string expiry;
    std::string trading_class;
    std::string local_symbol;
    double eastern_hours_later;
    const char* log;
  };
  const Case cases[] = {
      {"adoptable", 6100, 1, today, "SPXW", "SPXW  260310C06100000", 0, nullptr},
      {"after the close", 6110, 1, today, "SPXW", "", 5.0 + 5.0 / 60, "Skipping expired 0DTE orphan"},
      {"other expiry", 6120, 1, "20260311", "SPXW", "", 0, "Ignoring non-0DTE SPX option: SPX_20260311_6120.0_C"},
      {"short", 6130, -1, today, "SPXW", "", 0, "REFUSING to adopt short position: symbol=SPX"},
      {"monthly class", 6140, 1, today, "SPX", "SPX   260310C06140000", 0,
       "REFUSING to adopt non-SPXW position: symbol=SPX tradingClass=SPX"},
      {"monthly local symbol", 6150, 1, today, "", "SPX   260310C06150000", 0,
       "REFUSING to adopt position with non-SPXW localSymbol: "},
  };
  // One run per case, the broker reporting just that position beside the
  // exchange's own (none).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tclock.set_now(SCENARIO_START + c.eastern_hours_later * 3600);
    const broker::Position held = spx_position(c.strike, c.size, c.expiry, c.trading_class, c.local_symbol);
    probe->set_positions_edit([held](std::vector<broker::Position>& reported) { reported.push_back(held); });
    const bool adopt = c.log == nullptr;
    EXPECT_EQ(run()["adopted_positions"], adopt ? 1 : 0);
    probe->set_positions_edit({});
    EXPECT_EQ(row(adoption_id(c.expiry, c.strike)).is_null(), !adopt);
    if (c.log) {
      EXPECT_TRUE(logs.handler().contains(c.log));
    }
  }
}

// A position sold while earlier rows waited for the broker's order list is
// not adopted from the run's first read.
TEST_F(RecoveryTest, PositionGoneDuringTheRunIsNotAdopted) {
  auto open = open_trade("slow-0000-0000", 6050, 1, 2.00);
  sc.exchange.cancel_order_at_exchange(open.sl_id);  // a 15 s sync wait for this row
  auto sold = sc.spxw(6060, "C");
  sc.quote(sold, 2.10, 2.20);
  hold(sold, 1, 215.0);
  restart_link();
  sc.exchange.after(10.0, [sold](broker::SimExchange& ex) { ex.set_position(TRACKER_ACCOUNT, sold, 0, 0.0); });

  auto r = run();
  EXPECT_EQ(r["adopted_positions"], 0);
  EXPECT_TRUE(row(adoption_id(sc.exchange.today(), 6060)).is_null());
  EXPECT_EQ(row("slow-0000-0000")["state"], "monitoring");
}

// A finished trade's row with the contract's id is a record and stays; a
// row of that id left half-created is taken over.
TEST_F(RecoveryTest, AdoptionIdHeldByAnotherRow) {
  const std::string today = sc.exchange.today();
  auto done = sc.spxw(6200, "C");
  sc.quote(done, 2.10, 2.20);
  hold(done, 1, 250.0);
  auto half = sc.spxw(6210, "C");
  sc.quote(half, 2.10, 2.20);
  hold(half, 3, 180.0);
  const std::string closed_id = adoption_id(today, 6200);
  const std::string half_id = adoption_id(today, 6210);
  const Json base = {{"symbol", "SPXW"}, {"expiry", today}, {"right", "CALL"}, {"fill_qty", 1}};
  Json closed = base;
  closed.update({{"signal_id", closed_id}, {"strike", 6200}, {"state", "closed"}, {"fill_price", 1.0},
                 {"exit_price", 1.5}, {"exit_reason", "tp_hit"}, {"closed_at", timeutil::iso_utc(tclock.now() - 600)}});
  insert_trade_row(*db, closed);
  Json received = base;
  received.update({{"signal_id", half_id}, {"strike", 6210}, {"state", "received"}});
  insert_trade_row(*db, received);
  const Json closed_before = row(closed_id);
  restart_link();

  // The row in `received` is its execution's still: the run leaves it alone
  // (a left-over one it would cancel as never submitted), the adoption takes it.
  ScriptedQueue queue;
  queue.running.insert(half_id);
  QueueSlot slot;
  slot.set(&queue);
  EXPECT_EQ(run(&slot)["adopted_positions"], 2);
  slot.clear_if(&queue);
  EXPECT_EQ(row(closed_id), closed_before);
  const auto fresh = db->get_open_trades_for_contract("SPXW", 6200, "CALL", today);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0]["signal_id"], closed_id);
  EXPECT_TRUE(fresh[0]["signal_id"].get<std::string>().starts_with("recovered_"));
  EXPECT_EQ(fresh[0]["state"], "monitoring");
  EXPECT_EQ(row(half_id)["state"], "monitoring");
  EXPECT_EQ(row(half_id)["fill_qty"], 3);
  EXPECT_DOUBLE_EQ(row(half_id)["fill_price"].get<double>(), 1.80);
}

}  // namespace
}  // namespace morvane::test

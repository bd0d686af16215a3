// The single close on the simulated exchange: the lock protocol, every
// refusal, the exit cancel and its settle waits, the three closing paths,
// the close order (market, limit on the grid, time-out with its partial
// shape), failed position reads and exits that outlive the close.
#include <future>
#include <thread>

#include "position_closer_fixture.h"
#include "positions/edit_locks.h"

namespace morvane::test {
namespace {

using positions::PositionCloser;

class SingleClose : public CloserTest {};

TEST_F(SingleClose, SellsTheWholePositionAndLeavesNoExitWorking) {
  auto t = open_trade("close-mkt-0001-abcdef", 5800, 2, 2.00);
  // The market sale fills at the 2.40 bid, which is below the take-profit at 3.00.
  sc.quote(t.contract, 2.40, 2.50);
  Json r = closer->close_single(t.id);
  EXPECT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["fill_price"], 2.40);
  EXPECT_EQ(r["filled_qty"], 2);
  EXPECT_EQ(r["remaining_qty"], 0);

  Json row = this->row(t.id);
  EXPECT_EQ(row["state"], "closed");
  EXPECT_EQ(row["exit_reason"], "manual_close");
  EXPECT_EQ(row["exit_price"], 2.40);
  EXPECT_EQ(row["close_method"], "market");
  EXPECT_EQ(row["close_initiated_by"], "user_single");
  EXPECT_FALSE(row["closed_at"].is_null());
  EXPECT_EQ(held(t.contract), 0.0);
  EXPECT_EQ(working_sells(), 0);

  auto orders = close_orders();
  ASSERT_EQ(orders.size(), 1u);
  // A market close is a plain day order without an expiry time, unlike the limit close, which is
  // sent as GTD. It may also fill outside regular trading hours.
  const auto& o = orders[0].order;
  EXPECT_EQ(o.order_type, "MKT");
  EXPECT_EQ(o.total_quantity, 2);
  EXPECT_EQ(o.tif, "DAY");
  EXPECT_EQ(o.good_till_date, "");
  EXPECT_TRUE(o.outside_rth);
  // Finished row: its lock entry is gone.
  EXPECT_FALSE(locks.close.has_entry(t.id));
}

// Rows go straight into the database with no position behind them at the broker, so these refusals
// have to come from the row and the arguments alone.
TEST_F(SingleClose, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    Json columns;  // empty: no row
    std::string error;
  };
  const std::vector<Case> cases{
      {"no row", nullptr, "Trade not found"},
      {"closed", {{"state", "closed"}}, "Position already closed"},
      {"submitted", {{"state", "submitted"}},
       "Cannot close: position not yet filled (state=submitted). Cancel the pending entry instead."},
      {"waiting_fill", {{"state", "waiting_fill"}},
       "Cannot close: position not yet filled (state=waiting_fill). Cancel the pending entry instead."},
      {"placing_exits", {{"state", "placing_exits"}},
       "Cannot close: position not yet filled (state=placing_exits). Cancel the pending entry instead."},
      {"received", {{"state", "received"}},
       "Cannot close: position not yet filled (state=received). Cancel the pending entry instead."},
      {"infinite limit", {{"state", "monitoring"}}, "Could not determine limit close price"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "close-refuse-" + std::to_string(++n) + "-abcdef";
    // A null value inserts no row, so the closer looks up an id that does not exist.
    if (!c.columns.is_null()) {
      Json cols = {{"signal_id", id}, {"strike", 5800}, {"right", "C"}, {"expiry", sc.exchange.today()},
                   {"fill_qty", 1},   {"fill_price", 2.0}, {"reject_reason", "plain_note"}};
      // The case's columns overwrite the defaults. The note in reject_reason shows that a refusal
      // does not append its own marker to it.
      for (const auto& [k, v] : c.columns.items()) cols[k] = v;
      insert_trade_row(*db, cols);
    }
    Json before = row(id);
    // The infinite limit needs the limit method and a price argument, so it is picked by name. Its
    // row is in monitoring and passes the state check, which leaves the price as the reason to
    // refuse.
    Json r = std::string(c.name) == "infinite limit"
                 ? closer->close_single(id, "limit", "mobile_close", std::nullopt, HUGE_VAL)
                 : closer->close_single(id);
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}}));
    EXPECT_EQ(row(id), before);
  }
  EXPECT_EQ(close_orders().size(), 0u);
}

TEST_F(SingleClose, CloseAllRunningRefusesAtOnceAndABusyLockIsWaitedFor) {
  auto t = open_trade("close-lock-0001-abcdef", 5800, 1);
  // Holding the Close All lock stops both the single and the partial close without any wait,
  // unlike the lock of a single trade, which is waited for.
  ASSERT_TRUE(locks.close.all().try_lock());
  EXPECT_EQ(closer->close_single(t.id)["error"], "Close All is already in progress");
  EXPECT_EQ(closer->close_partial(t.id, 1)["error"], "Close All is already in progress");
  locks.close.all().unlock();

  // A closer whose lock waits run on a manual clock, so the test holds the lock across them.
  VirtualClock manual(VirtualClock::Options{.auto_advance = false, .start_epoch = SCENARIO_START});
  // It shares the locks and the database with the test, so a lock taken here really blocks it.
  // Only its sense of time differs.
  PositionCloser waiting(*bridge, *db, locks, manual);
  auto lock = locks.close.get(t.id);
  ASSERT_TRUE(lock->try_lock());

  // Held past 35 s: refused.
  auto timed_out = std::async(std::launch::async, [&] { return waiting.close_single(t.id); });
  // The clock may move only once the closer is waiting. Advanced earlier, the 34.5 s would pass
  // before the wait began and not count towards it.
  ASSERT_TRUE(wait_until([&] { return manual.waiters() >= 1; }));
  manual.advance(34.5);
  // Lets the closer take in the advance before its result is checked; 34.5 s is still short of the
  // 35 s limit.
  ASSERT_TRUE(wait_until([&] { return manual.settled_waiters() >= 1; }));
  EXPECT_EQ(timed_out.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // 34.5 + 1.0 = 35.5 s, which is past the limit.
  manual.advance(1.0);
  EXPECT_EQ(timed_out.get()["error"], "Position close already in progress");

  // Released within the wait by a close that finished the row: the waiter sees it closed.
  auto second = std::async(std::launch::async, [&] { return waiting.close_single(t.id); });
  ASSERT_TRUE(wait_until([&] { return manual.waiters() >= 1; }));
  // The row is closed before the lock is released, as a real close would do it. The waiter must
  // read the row after it gets the lock; going by an older read, it would try to sell a position
  // that is already closed.
  db->close_trade_atomic(t.id, Json{{"exit_reason", "manual_close"}});
  lock->unlock();
  EXPECT_EQ(second.get()["error"], "Position already closed");
  EXPECT_EQ(close_orders().size(), 0u);
}

TEST_F(SingleClose, TakeProfitFilledDuringTheCancelClosesWithoutAnExitPrice) {
  auto t = open_trade("close-tpfill-01-abcdef", 5800, 1, 2.00);
  // The cancel takes 2 s; the take-profit fills in between.
  sc.exchange.set_cancel_latency(t.tp_id, 2.0);
  // The fill lands half a second into the 2-second cancel, so the closer finds the position gone
  // once the cancel has settled and must not send its own sale.
  sc.exchange.after(0.5, [id = t.tp_id](broker::SimExchange& ex) { ex.fill_order(id, 1, 3.00); });
  Json r = closer->close_single(t.id);
  EXPECT_EQ(r, (Json{{"success", true}, {"note", "Position closed during TP/SL cancel"}}));
  Json row = this->row(t.id);
  EXPECT_EQ(row["state"], "closed");
  EXPECT_EQ(row["exit_reason"], "closed_during_cancel");
  // The closer sold nothing itself, so it records no exit price rather than guessing one.
  EXPECT_TRUE(row["exit_price"].is_null());
  EXPECT_EQ(close_orders().size(), 0u);
  // The stop-loss must be gone too. Left working, it could sell contracts that are no longer held.
  EXPECT_EQ(working_sells(), 0);
}

TEST_F(SingleClose, FailedCloseLeavesTheFailureMarkerCompletionMarkerAndFlags) {
  // The row starts with a note, so the test can see that markers are appended and do not replace
  // it.
  auto t = open_trade("close-fail-001-abcdef", 5800, 1, 2.00, true, {{"reject_reason", "plain_note"}});
  sc.next_order().action("SELL").order_type("MKT").cancel();
  Json r = closer->close_single(t.id, "market", "0dte_auto");
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "Close order Cancelled"}}));
  Json row = this->row(t.id);
  EXPECT_EQ(row["state"], "monitoring");
  // Unlike a failed partial close, a failed single close leaves its flags on the row. A later
  // partial close refuses while they are set.
  EXPECT_EQ(row["close_method"], "market");
  EXPECT_EQ(row["close_initiated_by"], "0dte_auto");
  // The parts are joined by "|" in the order they were written: the old note, the failure with
  // initiator, method and error, and last the marker that ends the operation.
  EXPECT_EQ(row["reject_reason"],
            "plain_note|warning_close_failed_unprotected:0dte_auto:market:Close order Cancelled|"
            "close_stall_cleared:manual_clear");
  EXPECT_EQ(held(t.contract), 1.0);
  // The failed row is still open: its lock entry stays.
  EXPECT_TRUE(locks.close.has_entry(t.id));
}

TEST_F(SingleClose, PositionGoneAfterAFailedOrderIsClosedOnTheBrokersWord) {
  auto t = open_trade("close-confirm-1-abcdef", 5800, 1, 2.00, false);
  // Qualification hangs until its time-out; the position is closed
  // elsewhere as it is asked for, so the close is past its earlier checks.
  sc.exchange.stall_requests("contract_details", true);
  // The position vanishes just as the contract details are requested. Any earlier and the closer's
  // first position check would catch it, and the path after a failed order would go untested.
  probe->before_next("contract_details", [&] { sc.exchange.external_close(TRACKER_ACCOUNT, t.contract); });
  Json r = closer->close_single(t.id);
  sc.exchange.stall_requests("contract_details", false);
  // The order could not be built, but the broker shows no position, so the close counts as a
  // success. The fill price is null because this close sold nothing.
  EXPECT_EQ(r, (Json{{"success", true}, {"fill_price", nullptr}, {"note", "Broker shows position already closed"}}));
  EXPECT_EQ(row(t.id)["exit_reason"], "manual_close_after_broker_confirmation");
  EXPECT_EQ(close_orders().size(), 0u);
}

TEST_F(SingleClose, UnreadablePositionsNeverSell) {
  auto t = open_trade("close-noread-1-abcdef", 5800, 1, 2.00);
  // The count is far above what one close reads, so repeated attempts fail as well.
  sc.exchange.fail_position_reads(1000);
  Json r = closer->close_single(t.id);
  sc.exchange.fail_position_reads(0);
  // A failed read is not the same as an empty account. Treating it as "no position" would close
  // the row while the contract is still held, as the last line of the test shows it is.
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "Could not read IB positions"}}));
  EXPECT_EQ(close_orders().size(), 0u);
  EXPECT_EQ(row(t.id)["state"], "monitoring");
  EXPECT_NE(reason(t.id).find("warning_close_failed_unprotected:user_single:market:Could not read IB positions"),
            std::string::npos);
  EXPECT_EQ(held(t.contract), 1.0);
}

// The grid has steps of 0.05 below 3 and 0.10 from 3 upwards, and a price goes to the nearest
// step.
TEST_F(SingleClose, LimitPriceComesFromTheCallerOrTheMarkOnTheGrid) {
  struct Case {
    const char* name;
    std::optional<double> given;
    double bid, ask;
    double expected;
  };
  // The given 3.04 becomes 3.00; with steps of 0.05 it would be 3.05. The mark (2.90 + 3.04) / 2 =
  // 2.97 becomes 2.95, and (3.00 + 3.12) / 2 = 3.06 becomes 3.10.
  const std::vector<Case> cases{
      {"given", 3.04, 3.10, 3.20, 3.00},
      {"mark below 3", std::nullopt, 2.90, 3.04, 2.95},
      {"mark above 3", std::nullopt, 3.00, 3.12, 3.10},
      // No usable quote at all: the row's fill price (3.06) stands in.
      {"fill price", std::nullopt, 0.0, 0.0, 3.10},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case has its own strike, so a quote set for one does not reach the contract of another.
    auto t = open_trade("close-limit-" + std::to_string(n) + "-abcdef", 5800 + 5 * n, 1, 3.06, false);
    if (c.bid > 0)
      sc.quote(t.contract, c.bid, c.ask);
    else
      sc.exchange.set_quote(t.contract, broker::SimQuote{.bid = 0, .ask = 0, .last = 0, .close = 0});
    // The result is ignored on purpose. An order at 2.95 does not fill against a bid of 2.90, and
    // only the order as sent matters here, so a wait of one second is enough.
    closer->close_single(t.id, "limit", "user_single", 1.0, c.given);
    auto orders = close_orders();
    // The list covers all cases so far, so case n must have added exactly one order, which is the
    // last.
    ASSERT_EQ(orders.size(), static_cast<std::size_t>(n));
    const auto& o = orders.back().order;
    EXPECT_EQ(o.order_type, "LMT");
    EXPECT_NEAR(o.lmt_price, c.expected, 1e-9);
    EXPECT_EQ(o.tif, "GTD");
    // Five minutes after the order was built, on the broker's UTC form.
    EXPECT_EQ(o.good_till_date.size(), 17u);
    EXPECT_EQ(o.good_till_date[8], '-');
  }
}

TEST_F(SingleClose, TimedOutCloseReportsItsPartialShapeOrItsLabel) {
  // 2 of 5 filled before the wait ran out.
  // The execution arrives without a status report: the executed count still shows it.
  auto t = open_trade("close-tmo-0001-abcdef", 5800, 5, 2.00);
  sc.next_order().action("SELL").order_type("MKT").fill(2, 2.40).silent();
  Json r = closer->close_single(t.id, "market", "user_single", 7.5);
  // This shape has no error text, which is why the marker checked below ends in "unknown".
  EXPECT_EQ(r, (Json{{"success", false}, {"partial", true}, {"fill_price", 2.40}, {"filled_qty", 2},
                     {"remaining_qty", 3}}));
  EXPECT_NE(reason(t.id).find("warning_close_failed_unprotected:user_single:market:unknown|"), std::string::npos);

  // Nothing filled: the label is the effective wait.
  struct Case {
    double wait;
    std::string error;
  };
  // A wait of 0 does not mean "give up at once": it falls back to the default of 30 s, and the
  // message names the wait that was really used.
  const std::vector<Case> cases{{7.5, "Close order timeout (7.5s) — order cancelled"},
                                {0.0, "Close order timeout (30s) — order cancelled"}};
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    auto u = open_trade("close-tmo-label-" + std::to_string(n) + "-abcdef", 5900 + 5 * n, 1, 2.00);
    sc.quote(u.contract, 2.40, 2.50);
    const double start = sc.clock.monotonic();
    // The limit of 9.00 is far above the 2.40 bid, so the order cannot fill and the wait has to
    // run out.
    Json f = closer->close_single(u.id, "limit", "user_single", c.wait, 9.00);
    EXPECT_EQ(f, (Json{{"success", false}, {"error", c.error}}));
    EXPECT_GE(sc.clock.monotonic() - start, c.wait > 0 ? c.wait : 30.0);
    EXPECT_EQ(held(u.contract), 1.0);
  }
  // Timed-out close orders must be cancelled as well. One left working could sell later, when
  // nobody is watching it any more.
  EXPECT_EQ(working_sells(), 0);
}

TEST_F(SingleClose, SlowExitCancelsGetTheExtendedWaitAndASurvivorIsCritical) {
  // Settles within the extended wait: the close goes through.
  auto t = open_trade("close-slow-001-abcdef", 5800, 1, 2.00);
  // Ten seconds is longer than the first settle wait of 8 s but within the 8 + 12 = 20 s of both
  // waits together.
  sc.exchange.set_cancel_latency(t.tp_id, 10.0);
  sc.quote(t.contract, 2.40, 2.50);
  EXPECT_EQ(closer->close_single(t.id)["success"], true);
  EXPECT_TRUE(logs.contains("Exit cancel did not fully settle for close-sl before close; extended wait"));
  EXPECT_FALSE(logs.contains("STILL unsettled"));

  // Never settles: the sale is refused (the exit still covers the position),
  // the exit is cancelled again and its survival is reported.
  auto u = open_trade("close-stuck-01-abcdef", 5805, 1, 2.00);
  // No wait can outlast this latency, so the take-profit stays live at the broker.
  sc.exchange.set_cancel_latency(u.tp_id, 1e9);
  Json r = closer->close_single(u.id);
  // Selling now could sell the contract twice, once by the close and once by the take-profit.
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(logs.contains("Exit cancel STILL unsettled after extended wait for close-st"));
  EXPECT_TRUE(logs.contains("still working at the broker after the close"));
}

TEST_F(SingleClose, TrackerStallTestAsksTheProgramsLocks) {
  // Links the tracker's stall check to the closer, so that it can tell a close that is still
  // running from one that died and left its flags behind.
  tracker->close_lock_held = [this](const std::string& sid) { return closer->close_lock_held(sid); };
  const std::string id = "close-stall-01-abcdef";
  // The flags were last touched 300 s ago, so by age alone this close looks stalled.
  insert_trade_row(*db, {{"signal_id", id},
                         {"state", "monitoring"},
                         {"fill_qty", 1},
                         {"expiry", sc.exchange.today()},
                         {"close_initiated_by", "user_single"},
                         {"close_method", "market"},
                         {"updated_at", timeutil::iso_utc(tclock.now() - 300)}});
  auto lock = locks.close.get(id);
  ASSERT_TRUE(lock->try_lock());
  // While the trade's lock is held the close counts as running, however old its flags are, and the
  // row is left as it is.
  EXPECT_TRUE(steps().closing_in_progress(row(id)));
  EXPECT_EQ(row(id)["close_method"], "market");
  lock->unlock();
  ASSERT_TRUE(locks.close.all().try_lock());
  // The Close All lock counts for every trade, so holding it protects this row in the same way.
  EXPECT_TRUE(steps().closing_in_progress(row(id)));
  locks.close.all().unlock();
  // No lock held: the stalled flag is cleared.
  EXPECT_FALSE(steps().closing_in_progress(row(id)));
  EXPECT_EQ(row(id)["close_method"], "");
}

TEST_F(SingleClose, HourlyCleanupDropsEntriesOfFinishedAndMissingRows) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"clean-closed-01-abcd", "closed"}, {"clean-cancel-01-abcd", "cancelled"},
      {"clean-reject-01-abcd", "rejected"}, {"clean-open-001-abcd", "monitoring"}};
  for (const auto& [id, state] : rows) {
    insert_trade_row(*db, {{"signal_id", id}, {"state", state}});
    locks.close.get(id);
  }
  // This id has a lock entry but no row at all, which the cleanup treats like a finished trade.
  locks.close.get("clean-gone-001-abcd");
  closer->cleanup_stale_locks();
  // Just the monitoring row keeps its entry, since a close of it may still need the lock.
  for (const auto& [id, state] : rows) EXPECT_EQ(locks.close.has_entry(id), state == "monitoring") << id;
  EXPECT_FALSE(locks.close.has_entry("clean-gone-001-abcd"));
  locks.close.release("clean-open-001-abcd");
}

}  // namespace
}  // namespace morvane::test

namespace morvane::test {
namespace {

TEST_F(SingleClose, ExitCancelWaitsForTheEditLockThenGoesOn) {
  auto t = open_trade("close-edit-0001-abcdef", 5800, 1, 2.00);
  sc.quote(t.contract, 2.40, 2.50);
  // The lock is held until the test ends, so the closer cannot get it and has to run into its time
  // limit.
  auto edit = locks.edit.acquire(t.id, sc.clock);  // an edit that never ends
  const double t0 = sc.clock.monotonic();
  Json r = closer->close_single(t.id);
  EXPECT_EQ(r["success"], true) << r;
  // The closer waits the full time first, since cancelling in the middle of an edit could miss an
  // exit the edit is just placing. After that it goes on, so a stuck edit cannot keep the user
  // from closing.
  EXPECT_GE(sc.clock.monotonic() - t0, positions::EDIT_LOCK_WAIT_SEC);
  EXPECT_TRUE(logs.contains("Edit lock for close-ed not free after 10s — cancelling exits without it"));
  // Even without the lock, both exits must be cancelled.
  EXPECT_EQ(working_sells(), 0);
}

}  // namespace
}  // namespace morvane::test

// Close All on the simulated exchange: the lock pass, the exit cancel, the
// disconnect wait, triage (sold, gone, pending entries, running executions,
// rows without a fill), the sale retries, counts and P&L, the kill switch and
// the locks given back.
#include <algorithm>

#include "position_closer_fixture.h"

namespace morvane::test {
namespace {

using positions::PositionCloser;

// Adds entry orders that are not yet recorded as filled to the closer fixture. They are the
// delicate part of Close All, because the row and the broker can disagree on whether a position
// exists.
class CloseAll : public CloserTest {
 protected:
  // A trade whose entry order is at the broker and whose row still says `submitted`.
  std::string pending_entry(const std::string& id, double strike, double limit, bool wait_for_fill) {
    // Against a quote of 1.95 to 2.05, a limit of 1.00 rests in the book, while 2.10 crosses the
    // ask and fills at 2.05. `wait_for_fill` must agree with the limit passed, since it picks the
    // status awaited below.
    auto c = sc.spxw(strike, "C");
    sc.quote(c, 1.95, 2.05);
    auto entry = bridge->place_order(c, limit_order("BUY", 1, limit)).value_or(nullptr);
    EXPECT_TRUE(entry);
    const int oid = entry ? entry->order_id() : 0;
    // Waits until the bridge has the status before the row is written, so Close All starts from a
    // settled broker state. The row gets no fill_price or fill_qty, even when the order has
    // filled.
    EXPECT_TRUE(bridge_sees(oid, wait_for_fill ? "Filled" : "Submitted"));
    insert_trade_row(*db, {{"signal_id", id},
                           {"state", "submitted"},
                           {"symbol", "SPXW"},
                           {"expiry", sc.exchange.today()},
                           {"strike", strike},
                           {"right", "C"},
                           {"entry_price", limit},
                           {"quantity_requested", 1},
                           {"entry_order_id", oid}});
    return id;
  }
  bool kill_switch() { return value::truthy(settings->get("kill_switch")); }
  int working_buys() {
    int n = 0;
    for (const auto& o : sc.exchange.working_orders())
      if (o.order.action == "BUY") ++n;
    return n;
  }
};

// Four open rows take four different paths, yet `closed` is 1: only the position sold as an open
// trade is counted. Its P&L is (2.40 - 2.00) * 2 * 100 = 80. The externally closed trade has no
// known exit price, and the entry that had filled is flattened without entering the total.
TEST_F(CloseAll, FlattensEverythingCountsAndGivesEveryLockBack) {
  auto sold = open_trade("all-sold-00001-abcdef", 5800, 2, 2.00);
  sc.quote(sold.contract, 2.40, 2.50);
  auto gone = open_trade("all-gone-00001-abcdef", 5805, 1, 2.00);
  sc.exchange.external_close(TRACKER_ACCOUNT, gone.contract);
  const std::string working = pending_entry("all-entry-0001-abcdef", 5810, 1.00, false);
  const std::string filled = pending_entry("all-phantom-01-abcdef", 5815, 2.10, true);

  Json r = closer->close_all(true);
  EXPECT_EQ(r, (Json{{"success", true}, {"closed", 1}, {"failed", 0}, {"total_pnl", 80.0}}));
  EXPECT_TRUE(kill_switch());

  Json a = row(sold.id);
  EXPECT_EQ(a["state"], "closed");
  EXPECT_EQ(a["exit_reason"], "close_all");
  EXPECT_EQ(a["exit_price"], 2.40);
  EXPECT_EQ(a["close_method"], "market");
  EXPECT_EQ(a["close_initiated_by"], "user_close_all");
  Json b = row(gone.id);
  EXPECT_EQ(b["state"], "closed");
  EXPECT_EQ(b["exit_reason"], "external_close");
  EXPECT_TRUE(b["exit_price"].is_null());
  Json c = row(working);
  EXPECT_EQ(c["state"], "cancelled");
  EXPECT_EQ(c["reject_reason"], "cancelled_by_close_all");
  EXPECT_EQ(c["close_initiated_by"], "user_close_all");
  // The order filled before the cancel could reach it. The row takes the real fill, 1 at 2.05, and
  // the contract must be gone from the account, or the user would keep a position that Close All
  // reported on as finished.
  Json d = row(filled);
  EXPECT_EQ(d["state"], "closed");
  EXPECT_EQ(d["exit_reason"], "close_all_filled_during_cancel");
  EXPECT_EQ(d["fill_price"], 2.05);
  EXPECT_EQ(d["fill_qty"], 1);
  EXPECT_EQ(held(sc.spxw(5815, "C")), 0.0);

  EXPECT_EQ(working_sells(), 0);
  EXPECT_EQ(working_buys(), 0);
  // Checks both that each lock is released and that its entry has left the registry, so finished
  // trades do not pile up there.
  for (const auto& id : {sold.id, gone.id, working, filled}) {
    EXPECT_FALSE(locks.close.held(id)) << id;
    EXPECT_FALSE(locks.close.has_entry(id)) << id;
  }
  EXPECT_TRUE(logs.contains("CLOSE ALL: 4 open trades"));
  EXPECT_TRUE(logs.contains("CLOSE ALL complete: closed=1, failed=0, pnl=$80.00"));
}

// An entry whose cancel could not be sent still works: its row is never
// closed as cancelled, and the failure is marked on it.
TEST_F(CloseAll, AnEntryWhoseCancelWasNotSentIsNeverMarkedCancelled) {
  // The limit of 1.00 lies below the 2.05 ask, so the order is still working when the cancel
  // fails.
  const std::string id = pending_entry("all-nocancel-01-abcde", 5820, 1.00, false);
  const int oid = static_cast<int>(value::read_whole(row(id)["entry_order_id"]).value_or(0));
  probe->throw_on("cancel_order");
  closer->close_all();
  probe->clear_faults();
  Json r = row(id);
  EXPECT_NE(r["state"], "cancelled");
  EXPECT_NE(value::text_of(r["reject_reason"]).find("cancel_pending_entry_failed:"), std::string::npos) << r;
  EXPECT_TRUE(logs.contains("Failed to cancel pending entry " + std::to_string(oid) + ": "));
  // The buy is still live at the exchange and can fill later. A row marked `cancelled` would leave
  // such a fill without an owner.
  EXPECT_EQ(working_buys(), 1);
  EXPECT_FALSE(locks.close.held(id));
}

// An entry whose state cannot be read after the cancel may have filled: its
// row is never closed as cancelled either. The broker never reported this
// entry, so no earlier answer stands in for the reads that fail.
TEST_F(CloseAll, AnEntryWhoseStateCannotBeReadIsNeverMarkedCancelled) {
  // The order id is written to the row without any order being placed, so the exchange does not
  // know it.
  const std::string id = "all-unread-001-abcdef";
  insert_trade_row(*db, {{"signal_id", id},
                         {"state", "submitted"},
                         {"symbol", "SPXW"},
                         {"expiry", sc.exchange.today()},
                         {"strike", 5825},
                         {"right", "C"},
                         {"entry_price", 1.00},
                         {"quantity_requested", 1},
                         {"entry_order_id", 987654}});
  // The cancel's own look-up finds nothing to cancel; every read after it fails.
  probe->before_next("executions", [&] {
    // The faults are armed in two steps. The first `executions` call only sets up this hook, and
    // the next `run` then makes the reads throw. Arming them from the start would make the
    // cancel's own look-up fail too, which is a different case.
    probe->before_next("run", [&] {
      for (const char* op : {"trades", "executions", "open_trades"}) probe->throw_on(op);
    });
  });
  closer->close_all();
  probe->clear_faults();
  Json r = row(id);
  EXPECT_NE(r["state"], "cancelled");
  EXPECT_NE(value::text_of(r["reject_reason"]).find("cancel_pending_entry_failed:entry order 987654 unreadable: "),
            std::string::npos)
      << r;
  EXPECT_TRUE(logs.contains("Failed to cancel pending entry 987654: entry order 987654 unreadable: "));
  EXPECT_FALSE(locks.close.held(id));
}

// A refused call changes nothing, so the kill switch stays off although it was asked for. With no
// open positions the call succeeds, and the switch then follows the argument: off without it, on
// with `true`.
TEST_F(CloseAll, RefusedWhileRunningAndNothingOpenStillSetsTheKillSwitchWhenAsked) {
  ASSERT_TRUE(locks.close.all().try_lock());
  EXPECT_EQ(closer->close_all(true), (Json{{"success", false}, {"closed", 0}, {"failed", 0}, {"total_pnl", 0.0},
                                           {"error", "Close All already in progress"}}));
  locks.close.all().unlock();
  EXPECT_FALSE(kill_switch());

  const Json nothing{{"success", true}, {"closed", 0}, {"failed", 0}, {"total_pnl", 0.0},
                     {"message", "No open positions"}};
  EXPECT_EQ(closer->close_all(), nothing);
  EXPECT_FALSE(kill_switch());
  EXPECT_EQ(closer->close_all(true), nothing);
  EXPECT_TRUE(kill_switch());
}

// One busy trade must not hold up the others: after the lock wait it counts as failed, and the
// free one is still sold for (2.10 - 2.00) * 100 = 10. A single failure is enough to make
// `success` false.
TEST_F(CloseAll, PositionLockedElsewhereCountsAsFailedAndIsLeftAlone) {
  auto busy = open_trade("all-busy-00001-abcdef", 5800, 1, 2.00);
  auto free = open_trade("all-free-00001-abcdef", 5805, 1, 2.00);
  sc.quote(free.contract, 2.10, 2.20);
  auto lock = locks.close.get(busy.id);
  ASSERT_TRUE(lock->try_lock());
  const double start = sc.clock.monotonic();
  Json r = closer->close_all();
  lock->unlock();
  EXPECT_EQ(r, (Json{{"success", false}, {"closed", 1}, {"failed", 1}, {"total_pnl", 10.0}}));
  EXPECT_GE(sc.clock.monotonic() - start, PositionCloser::CLOSE_ALL_LOCK_WAIT_SEC);
  // The local `row` hides the fixture's method of that name, hence `this->row` here and below.
  Json row = this->row(busy.id);
  EXPECT_EQ(row["state"], "monitoring");
  EXPECT_TRUE(row["reject_reason"].is_null());
  // The take-profit order is still working. Exits may be cancelled only for trades whose lock was
  // obtained, otherwise the busy position would lose its protection.
  EXPECT_EQ(bridge->get_order_status(busy.tp_id), "Submitted");
  EXPECT_EQ(this->row(free.id)["state"], "closed");
}

TEST_F(CloseAll, BrokerDownAfterTheExitCancelFailsEveryTradeAfterItsWait) {
  auto t = open_trade("all-down-00001-abcdef", 5800, 1, 2.00, false);
  // The ports are refused before the clients are dropped, so that the bridge cannot get back in
  // between the two steps.
  refuse_all_ports();
  sc.exchange.drop_all_clients();
  ASSERT_TRUE(wait_until([&] { return !bridge->connected(); }));
  const double start = sc.clock.monotonic();
  Json r = closer->close_all();
  const std::string text =
      "IB disconnected during Close All — TP/SL cancelled but positions not closed. Reconnect and retry immediately.";
  EXPECT_EQ(r, (Json{{"success", false}, {"closed", 0}, {"failed", 1}, {"total_pnl", 0.0}, {"error", text}}));
  EXPECT_GE(sc.clock.monotonic() - start, PositionCloser::RECONNECT_WAIT_SEC);
  // The reason column keeps both marks, joined by `|`: the closing mark set at the start and the
  // warning added after the failure. The second tells the user that the position may be without
  // exits.
  EXPECT_EQ(reason(t.id),
            "closing_in_progress:user_close_all:market|warning_close_failed_unprotected:user_close_all:market:" + text);
  EXPECT_FALSE(locks.close.held(t.id));
}

// A retry sells only what is still open. In the first half that is 3 and then 2 contracts at 2.40,
// reported as one closed trade with (2.40 - 2.00) * 5 * 100 = 200.
TEST_F(CloseAll, FailedSalesAreRetried) {
  // 3 of 5 sold before the wait ran out; the retry sells the other 2.
  auto part = open_trade("all-part-00001-abcdef", 5800, 5, 2.00);
  sc.quote(part.contract, 2.40, 2.50);
  sc.next_order().where([&](const broker::Contract& c, const broker::Order& o) {
    return c.con_id == part.contract.con_id && o.action == "SELL" && o.order_type == "MKT";
  }).fill(3, 2.40);
  Json r = closer->close_all();
  EXPECT_EQ(r, (Json{{"success", true}, {"closed", 1}, {"failed", 0}, {"total_pnl", 200.0}}));
  EXPECT_TRUE(logs.contains("Partial close for all-part: 3 filled, 2 remaining. Retrying remainder."));
  EXPECT_EQ(held(part.contract), 0.0);
  EXPECT_EQ(row(part.id)["exit_reason"], "close_all");

  // Refused once while the broker holds 7 of a contract the row says 5 of: the retry sells 5.
  auto more = open_trade("all-more-00001-abcdef", 5805, 5, 2.00, false);
  // The account holds 7 but the trade's row owns 5. The retry is limited to the smaller number, so
  // the 2 contracts that belong to someone else are still there at the end.
  hold(more.contract, 7, 200.0);
  sc.quote(more.contract, 2.40, 2.50);
  sc.next_order().action("SELL").order_type("MKT").reject();
  Json s = closer->close_all();
  EXPECT_EQ(s["closed"], 1);
  EXPECT_TRUE(logs.contains("Capping retry qty from 7 to trade fill_qty=5 for all-more"));
  auto orders = close_orders();
  // Guards the call to `back()` below; the list can also hold sales from the first half.
  ASSERT_GE(orders.size(), 2u);
  EXPECT_EQ(orders.back().order.total_quantity, 5);
  EXPECT_EQ(held(more.contract), 2.0);
}

// Rows with a running execution are handed to the queue, and Close All goes by the state the
// execution leaves behind. The cancelled one needs no sale, the filled one is sold for (2.40 -
// 2.00) * 100 = 40, and the `received` row is neither touched nor counted.
TEST_F(CloseAll, RunningExecutionsAreStoppedThroughTheQueueAndRowsWithoutAFillAreNeverSold) {
  // Its execution cancels its own entry when asked.
  const std::string stopped = pending_entry("all-run-cancel-abcdef", 5800, 1.00, false);
  // Its execution reports the fill instead: taken as it stands, an open position.
  const std::string late = "all-run-filled-abcdef";
  auto late_c = sc.spxw(5805, "C");
  sc.quote(late_c, 2.40, 2.50);
  hold(late_c, 1, 200.0);
  insert_trade_row(*db, {{"signal_id", late}, {"state", "submitted"}, {"expiry", sc.exchange.today()},
                         {"strike", 5805}, {"right", "C"}, {"quantity_requested", 1}});
  // No execution runs for it and it has no fill, while the broker holds its contract for someone else.
  const std::string orphan = "all-received-1-abcdef";
  auto other = sc.spxw(5810, "C");
  hold(other, 3, 200.0);
  insert_trade_row(*db, {{"signal_id", orphan}, {"state", "received"}, {"expiry", sc.exchange.today()},
                         {"strike", 5810}, {"right", "C"}, {"quantity_requested", 3}});

  {
    std::lock_guard<std::mutex> g(queue.m);
    queue.running = {stopped, late};
  }
  // Plays the part of the running execution. One id cancels its order and closes its own row,
  // while the other records a fill of 1 at 2.00, which turns it into an ordinary open position.
  queue.on_cancel = [&](const std::string& id) {
    if (id == stopped) {
      auto r = row(id);
      bridge->cancel_order_by_id(r["entry_order_id"].get<int>()).value_or(false);
      db->update_trade_state(id, TradeState::Cancelled, Json{{"reject_reason", "user_cancel_user_close_all"}});
    } else {
      db->update_trade_state(id, TradeState::Monitoring, Json{{"fill_price", 2.00}, {"fill_qty", 1}});
    }
  };

  Json r = closer->close_all();
  EXPECT_EQ(r, (Json{{"success", true}, {"closed", 1}, {"failed", 0}, {"total_pnl", 40.0}}));
  {
    std::lock_guard<std::mutex> g(queue.m);
    auto cancels = queue.cancels;
    // The order in which the two cancels arrive is not part of the contract, so the list is sorted
    // before it is compared.
    std::sort(cancels.begin(), cancels.end());
    EXPECT_EQ(cancels, (std::vector<std::string>{stopped + ":user_close_all", late + ":user_close_all"}));
  }
  EXPECT_EQ(row(stopped)["state"], "cancelled");
  EXPECT_EQ(reason(stopped), "user_cancel_user_close_all");
  EXPECT_EQ(row(late)["exit_reason"], "close_all");
  EXPECT_EQ(held(late_c), 0.0);
  EXPECT_EQ(row(orphan)["state"], "received");
  EXPECT_TRUE(row(orphan)["reject_reason"].is_null());
  // The 3 contracts happen to match the row's requested quantity, but without a recorded fill
  // nothing shows that they belong to it, so they must not be sold.
  EXPECT_EQ(held(other), 3.0);
  EXPECT_EQ(working_buys(), 0);
}

// Without a position reading the closer cannot tell how much there is to sell. It sends no order,
// counts the trade as failed and leaves the unprotected warning on the row.
TEST_F(CloseAll, UnreadablePositionsCountAsFailedWithoutASale) {
  auto t = open_trade("all-noread-01-abcdef", 5800, 1, 2.00, false);
  sc.exchange.fail_position_reads(1000);
  Json r = closer->close_all();
  sc.exchange.fail_position_reads(0);
  EXPECT_EQ(r, (Json{{"success", false}, {"closed", 0}, {"failed", 1}, {"total_pnl", 0.0}}));
  EXPECT_EQ(close_orders().size(), 0u);
  EXPECT_EQ(held(t.contract), 1.0);
  EXPECT_NE(reason(t.id).find("warning_close_failed_unprotected:user_close_all:market:Could not read IB positions"),
            std::string::npos);
}

// With no order id there is nothing to cancel or look up, so the outcome of the entry stays open.
// The row counts as neither closed nor failed and moves to `monitoring`, still carrying the
// closing mark.
TEST_F(CloseAll, EntryWithoutAnOrderIdKeepsTheClosingMark) {
  const std::string id = "all-noid-00001-abcdef";
  insert_trade_row(*db, {{"signal_id", id}, {"state", "submitted"}, {"expiry", sc.exchange.today()},
                         {"strike", 5800}, {"right", "C"}});
  Json r = closer->close_all();
  EXPECT_EQ(r["closed"], 0);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(row(id)["state"], "monitoring");
  EXPECT_EQ(reason(id), "closing_in_progress:user_close_all:market");
}

}  // namespace
}  // namespace morvane::test

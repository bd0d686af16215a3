// The order lifecycle up to the fill against the simulated exchange: the
// outcome rows, the entry order's fields, cancels at every step, the fill
// wait's answers and the repricing walk.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "broker/sim_exchange.h"
#include "execution/order_manager_probe.h"
#include "order_manager_fixture.h"

namespace morvane {
namespace {

using test::HookSettings;
using test::OrderManagerTest;

TEST_F(OrderManagerTest, MarketableEntryFillsAndTheRowRecordsIt) {
  sc.quote(call, 1.90, 1.95);
  probe->clear_counts();
  auto res = run(signal("sig-fill-0001-abcdefghijklmnop"));
  EXPECT_EQ(res["status"], "executed");
  EXPECT_TRUE(res["reason"].is_null());
  // A marketable limit fills at the ask.
  EXPECT_DOUBLE_EQ(res["fill_price"].get<double>(), 1.95);
  EXPECT_EQ(res["quantity_used"], 1);
  Json r = row("sig-fill-0001-abcdefghijklmnop");
  EXPECT_EQ(r["state"], "monitoring");
  EXPECT_EQ(r["fill_qty"], 1);
  EXPECT_EQ(r["tp_setting"], "%:5.0");
  EXPECT_EQ(r["sl_setting"], "%:100.0");
  EXPECT_EQ(r["quantity_requested"], 1);
  EXPECT_TRUE(r["oca_group"].is_null());
  EXPECT_TRUE(logs.contains("Entry filled: 1x @ $1.95"));
  // Nothing else works at the broker, and the entry filled in full: the fill
  // wait's look-ups of it among the open orders never ask the broker for them.
  EXPECT_EQ(probe->calls("request_open_orders"), 0);

  auto sent = buys();
  ASSERT_EQ(sent.size(), 1u);
  const broker::Order& o = sent[0].order;
  EXPECT_EQ(o.order_type, "LMT");
  EXPECT_DOUBLE_EQ(o.total_quantity, 1);
  EXPECT_DOUBLE_EQ(o.lmt_price, 2.0);
  EXPECT_TRUE(o.outside_rth);
  EXPECT_EQ(o.tif, "GTD");
  // Tuesday 2026-03-10 15:00:00 UTC plus 240 s (120 s default timeout + 60 < 240).
  EXPECT_EQ(o.good_till_date.substr(0, 12), "20260310-15:");
  EXPECT_EQ(o.order_ref, "sig-fill-0001-abcdef");
  EXPECT_EQ(o.open_close, "");
  EXPECT_EQ(o.oca_group, "");
  EXPECT_EQ(r["entry_order_id"], sent[0].order.order_id);
}

TEST_F(OrderManagerTest, PreEntryRefusalsPlaceNothing) {
  struct Case {
    std::string id;
    Json overrides;
    std::function<void()> setup;
    std::string row_state, row_reason, status, reason;
  };
  const std::vector<Case> cases{
      {"nf-1", {{"strike", 12345.0}}, {}, "rejected", "contract_not_found", "rejected", "contract_not_found"},
      {"cap-1", {{"entry_price", 0}}, {}, "rejected", "invalid_entry_cap", "rejected", "invalid_entry_cap"},
      {"bal-1", {{"entry_price", 1000.0}}, {}, "rejected", "insufficient_balance", "rejected", "insufficient_balance"},
      {"mode-1", Json::object(), [this] { settings->set("trading_mode", "live"); }, "rejected", "", "rejected", ""},
  };
  for (const auto& c : cases) {
    if (c.setup) c.setup();
    auto res = run(signal(c.id, c.overrides));
    Json r = row(c.id);
    EXPECT_EQ(r["state"], c.row_state) << c.id;
    EXPECT_EQ(res["status"], c.status) << c.id;
    if (c.reason.empty()) {
      // The guard's message on the row, "error: " and the message in the result.
      const std::string msg = r["reject_reason"].get<std::string>();
      EXPECT_FALSE(msg.empty());
      EXPECT_EQ(res["reason"], "error: " + msg) << c.id;
    } else {
      EXPECT_EQ(r["reject_reason"], c.row_reason) << c.id;
      EXPECT_EQ(res["reason"], c.reason) << c.id;
    }
  }
  EXPECT_TRUE(buys().empty());
}

TEST_F(OrderManagerTest, ThrowingBrokerCallsStillEndWithAResult) {
  probe->throw_on("qualify_contracts");
  probe->throw_on("contract_details");
  auto res = run(signal("thr-q", {{"strike", 5800.0}}));
  EXPECT_EQ(res["reason"], "contract_not_found");
  probe->clear_faults();
  probe->throw_on("place_order");
  res = run(signal("thr-p"));
  EXPECT_EQ(res["status"], "rejected");
  EXPECT_EQ(res["reason"], "entry_order_not_submitted");
  EXPECT_EQ(row("thr-p")["state"], "cancelled");
  probe->clear_faults();
  EXPECT_TRUE(buys().empty());
}

TEST_F(OrderManagerTest, HungQualificationEndsWithinItsBudget) {
  probe->hang("contract_details");
  auto res = run(signal("hung-q", {{"strike", 5800.0}}));
  probe->release();
  EXPECT_EQ(res["status"], "rejected");
  EXPECT_EQ(res["reason"], "contract_not_found");
  EXPECT_EQ(row("hung-q")["state"], "rejected");
  EXPECT_TRUE(buys().empty());
}

TEST_F(OrderManagerTest, BrokerReadinessWaitReportsTheLink) {
  OrderManagerProbe m(make(signal("ready-1")));
  EXPECT_TRUE(m.wait_for_broker_ready(3.0));
  bridge->disconnect();
  EXPECT_FALSE(m.wait_for_broker_ready(3.0));
  EXPECT_TRUE(logs.contains(
      "Broker not ready for new entry ready-1 (connected=False, reconnecting=False, stale=False) — waiting up to 3s"));
  // Down from the start: qualification waits for the link, then gives up.
  auto res = run(signal("ready-2"));
  EXPECT_EQ(res["status"], "rejected");
  EXPECT_EQ(res["reason"], "contract_not_found");
  EXPECT_TRUE(logs.contains("Delaying contract qualification for ready-2 until broker is ready"));
  EXPECT_TRUE(buys().empty());
}

TEST_F(OrderManagerTest, CancelBeforeEachPreEntryStepPlacesNothing) {
  // Each key is read at a later step: the cap, the mode guard, the order's
  // good-till-date right before the BUY would go out.
  const std::vector<std::string> keys{"entry_cap_mode", "trading_mode", "entry_timeout_seconds"};
  int n = 0;
  for (const auto& key : keys) {
    const std::string id = "pre-cancel-" + std::to_string(++n);
    Json sig = signal(id);
    OrderManager& m = make(sig, Json::object());
    hooks.on_read(key, [&m](int) { m.request_cancel("user_desktop"); });
    auto res = m.execute();
    hooks.on_read(key, {});
    EXPECT_EQ(res["status"], "cancelled") << key;
    EXPECT_EQ(res["reason"], "user_cancel_desktop") << key;
    EXPECT_EQ(row(id)["state"], "cancelled") << key;
    EXPECT_EQ(row(id)["reject_reason"], "user_cancel_desktop") << key;
  }
  EXPECT_TRUE(buys().empty());
  // A cancel asked for before execute starts counts as well.
  OrderManager& early = make(signal("pre-cancel-0"));
  EXPECT_TRUE(early.request_cancel(""));
  auto res = early.execute();
  EXPECT_EQ(res["reason"], "shutdown_cancel");
  EXPECT_TRUE(buys().empty());
}

TEST_F(OrderManagerTest, CancelWhileTheEntryWorksCancelsItAtTheBroker) {
  struct Case {
    std::string initiator, reason;
  };
  const std::vector<Case> cases{{"shutdown", "shutdown_cancel"},
                                {"user_mobile", "user_cancel_mobile"},
                                {"script", "user_cancel_script"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "wait-cancel-" + std::to_string(++n);
    OrderManager& m = make(signal(id), Json{{"default_quantity", 1}});
    // Two seconds into the wait (counted from its read of the timeout), the order working.
    hooks.on_read("entry_timeout_seconds", [this, &m, who = c.initiator](int read) {
      if (read % 2 == 0) at(2, [&m, who] { m.request_cancel(who); });
    });
    auto res = m.execute();
    EXPECT_EQ(res["status"], "cancelled") << c.initiator;
    EXPECT_EQ(res["reason"], c.reason);
    EXPECT_EQ(row(id)["state"], "cancelled");
    EXPECT_EQ(row(id)["reject_reason"], c.reason);
  }
  EXPECT_EQ(buys().size(), 3u);
  EXPECT_TRUE(sc.exchange.working_orders().empty());
  EXPECT_TRUE(logs.contains("(initiator: script, entry_order_id="));
}

TEST_F(OrderManagerTest, FillRacingAUserCancelIsAnsweredAsAFill) {
  broker::SimOptions o = sc.exchange.options();
  o.cancel_latency = 4.0;
  sc.exchange.set_options(o);
  sc.next_order().action("BUY").after(1).fill_rest().install();
  OrderManager& m = make(signal("race-cancel"));
  // Half a second into the wait, the order working; the fill lands while the
  // cancel is pending at the exchange.
  hooks.on_read("entry_timeout_seconds", [this, &m](int n) {
    if (n == 2) at(0.5, [&m] { m.request_cancel("user_mobile"); });
  });
  auto res = m.execute();
  EXPECT_EQ(res["status"], "executed");
  EXPECT_EQ(res["quantity_used"], 1);
  EXPECT_EQ(row("race-cancel")["state"], "monitoring");
  // Once the fill is answered, a cancel no longer takes.
  EXPECT_FALSE(m.request_cancel("user_mobile"));
}

TEST_F(OrderManagerTest, TimeoutCancelsAndReportsFillTimeout) {
  auto res = run(signal("to-1"), Json{{"default_quantity", 1}, {"entry_timeout_seconds", 120}});
  EXPECT_EQ(res["status"], "rejected");
  EXPECT_EQ(res["reason"], "fill_timeout");
  EXPECT_EQ(row("to-1")["state"], "cancelled");
  EXPECT_EQ(row("to-1")["reject_reason"], "fill_timeout");
  EXPECT_TRUE(logs.contains("Entry fill timeout for to-1: 120s (user-configured)"));
  EXPECT_TRUE(logs.contains("Entry timeout for to-1 — cancelling"));
  EXPECT_TRUE(sc.exchange.working_orders().empty());
  EXPECT_EQ(buys().size(), 1u);
}

TEST_F(OrderManagerTest, TheEntrysTimeOutHoldsThroughAStepOfTheWallClock) {
  // Ten seconds into the wait the wall clock steps ahead or back an hour;
  // the entry still works its 120 s, no more and no less.
  for (const double step : {3600.0, -3600.0}) {
    SCOPED_TRACE(step);
    const std::string id = step < 0 ? "step-back" : "step-ahead";
    const double started = sc.clock.monotonic();
    const auto wall_started = std::chrono::steady_clock::now();
    at(10.0, [this, step] { sc.clock.set_now(sc.clock.now() + step); });
    auto res = run(signal(id), Json{{"default_quantity", 1}, {"entry_timeout_seconds", 120}});
    const double took = sc.clock.monotonic() - started;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_started;
    EXPECT_EQ(res["reason"], "fill_timeout");
    // A wait on the wall clock would end at once after the step ahead, or
    // work the hour of the step back on top: the 120 s of virtual time take
    // at most a quarter of that in wall time, the hour far more.
    EXPECT_GE(took, 120.0);
    EXPECT_LT(wall.count(), 120.0 / 4);
    EXPECT_TRUE(sc.exchange.working_orders().empty());
  }
}

TEST_F(OrderManagerTest, TimeoutReconcileFindsAFillThatRacedTheCancel) {
  broker::SimOptions o = sc.exchange.options();
  o.cancel_latency = 8.0;
  sc.exchange.set_options(o);
  // The timeout cancel goes out at about 120 s; the fill lands while it is pending.
  sc.next_order().action("BUY").after(124).fill_rest().install();
  auto res = run(signal("to-race"), Json{{"default_quantity", 1}, {"entry_timeout_seconds", 120}});
  EXPECT_EQ(res["status"], "executed");
  EXPECT_EQ(res["quantity_used"], 1);
  EXPECT_TRUE(logs.contains("Fill detected during cancel reconcile for to-race: qty=1"));
  EXPECT_TRUE(logs.contains("Entry filled during cancel: 1 contracts"));
}

TEST_F(OrderManagerTest, TimeoutWithAPartialFillCancelsTheRestAndAnswersWhatExecuted) {
  sc.next_order().action("BUY").after(1).fill(1).install();
  auto res = run(signal("to-part"), Json{{"default_quantity", 3}, {"entry_timeout_seconds", 60}});
  EXPECT_EQ(res["status"], "executed");
  EXPECT_EQ(res["quantity_used"], 1);
  EXPECT_EQ(row("to-part")["fill_qty"], 1);
  EXPECT_TRUE(logs.contains("Partial fill detected (1) — cancelling remainder"));
  EXPECT_TRUE(logs.contains("PARTIAL FILL: requested=3, filled=1. Exit orders will use filled quantity."));
  EXPECT_TRUE(sc.exchange.working_orders().empty());
}

TEST_F(OrderManagerTest, FilledStatusAnswersOnlyExecutedContracts) {
  // One execution of three, then the broker reads "Filled": the wait settles,
  // takes the one contract and takes down the working rest.
  sc.next_order().action("BUY").after(1).fill(1).status("Filled").install();
  auto res = run(signal("fs-short"), Json{{"default_quantity", 3}});
  EXPECT_EQ(res["quantity_used"], 1);
  EXPECT_TRUE(logs.contains("Filled status but qty mismatch for fs-short: filled=1, expected=3"));
  EXPECT_TRUE(logs.contains("Settle timeout for fs-short: accepted 1/3 after 10s"));
  EXPECT_DOUBLE_EQ(sc.exchange.position(call), 1.0);
  EXPECT_TRUE(sc.exchange.working_orders().empty());
}

TEST_F(OrderManagerTest, FilledWithoutAnyExecutionTakesTheOrderSize) {
  sc.next_order().action("BUY").after(1).status("Filled").install();
  auto res = run(signal("fs-zero"), Json{{"default_quantity", 2}});
  EXPECT_EQ(res["quantity_used"], 2);
  EXPECT_TRUE(logs.contains("Filled order qty recovered from order.totalQuantity for fs-zero: qty=2"));
}

TEST_F(OrderManagerTest, ExecutionReportedBeforeItsStatusIsAFill) {
  sc.next_order().action("BUY").silent().after(1).fill_rest().after(30).loud().install();
  auto res = run(signal("exec-first"), Json{{"default_quantity", 2}});
  EXPECT_EQ(res["status"], "executed");
  EXPECT_EQ(res["quantity_used"], 2);
  EXPECT_DOUBLE_EQ(res["fill_price"].get<double>(), 2.0);
}

TEST_F(OrderManagerTest, ZeroPricedFillWaitsForTheCorrection) {
  sc.next_order().action("BUY").after(1).fill_unpriced(0).after(2).price_fix().install();
  auto res = run(signal("zero-fixed"));
  EXPECT_EQ(res["status"], "executed");
  EXPECT_TRUE(res["reason"].is_null());
  EXPECT_DOUBLE_EQ(res["fill_price"].get<double>(), 2.0);

  sc.next_order().action("BUY").after(1).fill_unpriced(0).install();
  res = run(signal("zero-kept"));
  EXPECT_EQ(res["status"], "executed");
  EXPECT_EQ(res["reason"], "fill_price_zero_no_exits_placed");
  EXPECT_EQ(row("zero-kept")["state"], "monitoring");
  EXPECT_EQ(row("zero-kept")["reject_reason"], "fill_price_zero_no_exits_placed");
  EXPECT_TRUE(logs.contains("Fill price is 0 — waiting for IB correction"));
}

TEST_F(OrderManagerTest, BrokerDropDuringTheWaitKeepsTheRowPending) {
  // The link drops as the wait starts (its read of the timeout) and stays down.
  hooks.on_read("entry_timeout_seconds", [this](int n) {
    if (n != 2) return;
    refuse_all_ports();
    sc.exchange.drop_client(10);
  });
  auto res = run(signal("drop-1"), Json{{"default_quantity", 1}});
  EXPECT_EQ(res["status"], "rejected");
  EXPECT_EQ(res["reason"], "ib_disconnected_during_wait");
  EXPECT_EQ(row("drop-1")["state"], "waiting_fill");
  EXPECT_EQ(row("drop-1")["reject_reason"], "ib_disconnected_during_wait");
  EXPECT_EQ(sc.exchange.count("cancel_order"), 0);
}

TEST_F(OrderManagerTest, LostPlacementAnswerIsAdoptedNotSentTwice) {
  probe->lose_reply("place_order");
  auto res = run(signal("lost-reply-1"), Json{{"default_quantity", 1}, {"entry_timeout_seconds", 30}});
  EXPECT_EQ(res["reason"], "fill_timeout");
  EXPECT_EQ(buys().size(), 1u);
  EXPECT_TRUE(logs.contains("found by its order reference"));
  EXPECT_EQ(row("lost-reply-1")["entry_order_id"], buys()[0].order.order_id);
}

TEST_F(OrderManagerTest, LostPlacementIsNeverSentAgainWhileTheLookupFails) {
  // The lost BUY fills at once; the broker cannot be asked about it.
  sc.quote(call, 1.90, 1.95);
  probe->lose_reply("place_order");
  probe->throw_on("request_executions");
  auto res = run(signal("lost-unread-1"));
  EXPECT_EQ(buys().size(), 1u);
  EXPECT_EQ(res["status"], "rejected");
  EXPECT_EQ(res["reason"], "entry_order_not_submitted");
  EXPECT_EQ(row("lost-unread-1")["state"], "cancelled");
  EXPECT_TRUE(logs.contains("Entry order lookup by reference failed for lost-unr — refusing replacement submit"));
  EXPECT_TRUE(logs.contains("Entry order for lost-unr could not be confirmed at the broker — not re-submitting"));
  EXPECT_FALSE(logs.contains("Re-submitting entry order"));
}

TEST_F(OrderManagerTest, PlacementHungPastItsLimitIsFoundByTheFinalLookup) {
  // The BUY call hangs on the broker thread past the submission budget; the
  // final look-up queues behind it and sees the order once the call ends.
  sc.quote(call, 1.90, 1.95);
  probe->hang("place_order");
  auto& m = make(signal("hung-place-1"));
  ExecutionResult res;
  std::thread runner([&] { res = m.execute(); });
  ASSERT_TRUE(test::wait_until([&] { return probe->hanging("place_order") && bridge->queued_calls() > 0; }));
  probe->release();
  runner.join();
  EXPECT_EQ(buys().size(), 1u);
  EXPECT_EQ(res["status"], "executed");
  EXPECT_EQ(row("hung-place-1")["entry_order_id"], buys()[0].order.order_id);
  EXPECT_TRUE(logs.contains("found by its order reference"));
}

TEST_F(OrderManagerTest, LostRepricingAnswerIsAdoptedNotSentAgain) {
  // As the walk below: the first BUY dies, the repricing BUY at 2.50 fills at
  // once, but its answer is lost (armed at the fill wait's start).
  sc.quote(call, 2.35, 2.45);
  sc.next_order().action("BUY").after(0.5).cancel().install();
  hooks.on_read("entry_timeout_seconds", [this](int n) {
    if (n == 2) probe->lose_reply("place_order");
  });
  auto res = run(signal("walk-lost-1", {{"entry_price", 3.04}}));
  auto sent = buys();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_DOUBLE_EQ(sent[1].order.lmt_price, 2.5);
  EXPECT_EQ(res["status"], "executed");
  EXPECT_EQ(res["quantity_used"], 1);
  EXPECT_EQ(row("walk-lost-1")["entry_order_id"], sent[1].order.order_id);
  EXPECT_TRUE(logs.contains("Adopting filled entry order " + std::to_string(sent[1].order.order_id)));
}

TEST_F(OrderManagerTest, RepricingWalksBelowTheCapOnlyAfterADeadOrder) {
  // Cap 3.00. The first BUY dies; a market of 2.40 gives 2.50, which fills.
  sc.quote(call, 2.35, 2.45);
  sc.next_order().action("BUY").after(0.5).cancel().install();
  auto res = run(signal("walk-1", {{"entry_price", 3.04}}));
  EXPECT_EQ(res["status"], "executed");
  auto sent = buys();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_DOUBLE_EQ(sent[0].order.lmt_price, 3.0);
  EXPECT_DOUBLE_EQ(sent[1].order.lmt_price, 2.5);
  // Never two live BUYs: the second went out after the first was dead.
  auto first = sc.exchange.order(sent[0].order.order_id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "Cancelled");
  EXPECT_TRUE(logs.contains("Retrying entry for walk-1 with aggressive cap-safe price: new=2.50, previous=3.00, cap=3.00"));
  EXPECT_EQ(row("walk-1")["entry_order_id"], sent[1].order.order_id);
}

TEST_F(OrderManagerTest, MarketAboveTheCapAfterADeadOrderEndsInFillTimeout) {
  sc.next_order().action("BUY").after(0.5).cancel().install();
  auto res = run(signal("above-cap"), Json{{"default_quantity", 1}, {"entry_timeout_seconds", 120}});
  EXPECT_EQ(res["reason"], "fill_timeout");
  EXPECT_EQ(row("above-cap")["state"], "cancelled");
  EXPECT_EQ(buys().size(), 1u);
  int waits = 0;
  for (const auto& l : logs.handler().lines())
    if (l.find("Entry retry waiting for better price for above-ca: market=2.50 > cap=2.00") != std::string::npos) ++waits;
  // About 120 s of passes, the line at most every 30 s.
  EXPECT_GE(waits, 3);
  EXPECT_LE(waits, 5);
}

TEST_F(OrderManagerTest, ErrorAfterTheEntryExistsCancelsOrProtectsIt) {
  // The fill wait's read of the timeout fails after the BUY went out.
  auto fail_second = [](int n) {
    if (n >= 2) throw std::runtime_error("settings read failed");
  };
  hooks.on_read("entry_timeout_seconds", fail_second);
  auto res = run(signal("err-open"), Json::object());
  EXPECT_EQ(res["status"], "rejected");
  EXPECT_EQ(res["reason"], "error: settings read failed");
  EXPECT_EQ(row("err-open")["state"], "cancelled");
  EXPECT_TRUE(sc.exchange.working_orders().empty());

  sc.quote(call, 1.90, 1.95);
  HookSettings fresh{*settings};
  fresh.on_read("entry_timeout_seconds", fail_second);
  Json sig = signal("err-filled");
  db->create_trade("err-filled", sig);
  OrderManager m(*bridge, *db, *placements, sig, Json::object(), fresh, sc.clock, &slot);
  res = m.execute();
  EXPECT_EQ(res["status"], "executed");
  EXPECT_EQ(res["quantity_used"], 1);
  EXPECT_EQ(row("err-filled")["state"], "monitoring");
  EXPECT_NE(row("err-filled")["reject_reason"].get<std::string>().find("warning_entry_exception_filled:"),
            std::string::npos);
}

// Time moves only when the test says, and the exchange answers at once: what
// the lifecycle does from the entry's execution to both exits at the
// exchange, it does without waiting on the clock (the fill wait ends on the
// execution, its pass reads the order back, the stop follows the take-profit's
// acknowledgement).
class SteppedOrderManagerTest : public OrderManagerTest {
 protected:
  SteppedOrderManagerTest() : OrderManagerTest(manual_clock(), instant()) {}
  static VirtualClock::Options manual_clock() {
    VirtualClock::Options o = test::scenario_clock();
    o.auto_advance = false;
    return o;
  }
  static broker::SimOptions instant() {
    broker::SimOptions o;
    o.connect_latency = o.request_latency = o.order_latency = o.cancel_latency = o.market_data_latency = 0;
    return o;
  }
};

TEST_F(SteppedOrderManagerTest, FromTheEntrysExecutionToBothExitsNoWaitOnTheClock) {
  const std::string id = "sig-step-0001-abcdefghijklmnop";
  const Json exits = {{"default_quantity", 1}, {"tp_enabled", true}, {"tp_mode", "%"}, {"tp_value", 50},
                      {"sl_enabled", true},    {"sl_mode", "%"},     {"sl_value", 50}};
  OrderManager& m = make(signal(id), exits);
  auto done = std::async(std::launch::async, [&] { return m.execute(); });
  // Stepped up to the working entry and its fill wait.
  step_until([&] { return logs.contains("Entry fill timeout for sig-step"); });
  ASSERT_EQ(buys().size(), 1u);
  const int entry = buys()[0].order.order_id;
  step_until([&] { return bridge->get_order_status(entry) == "Submitted"; });
  const double t0 = sc.clock.monotonic();
  sc.exchange.fill_order(entry, 1, 2.00);
  auto sl_sent = [&] {
    return !sc.orders_sent([](const broker::JournalEntry& e) { return e.order.order_type == "STP LMT"; }).empty();
  };
  EXPECT_TRUE(test::wait_until(sl_sent)) << "the road to the stop waited on the clock";
  EXPECT_EQ(sc.clock.monotonic(), t0);
  step_until([&] { return ready(done); });
  auto res = done.get();
  EXPECT_EQ(res["status"], "executed");
  EXPECT_TRUE(res["reason"].is_null());
  EXPECT_TRUE(logs.contains("Entry filled: 1x @ $2.00"));
  EXPECT_EQ(row(id)["state"], "monitoring");
  EXPECT_EQ(row(id)["fill_qty"], 1);
}

}  // namespace
}  // namespace morvane

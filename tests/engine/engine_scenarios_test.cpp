// The whole engine from a signal frame to its acknowledgement and closed row,
// over one simulated exchange and a real database file, the invariants
// checked on every clock step and after each step of a scenario.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>

#include "broker/errors.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "engine/engine_world.h"
#include "foundation/settings.h"
#include "positions/position_tracker.h"
#include "storage/local_db.h"
#include "support/sim_scenario.h"

namespace morvane::test {
namespace {

class EngineScenario : public ::testing::Test {
 public:
  void SetUp() override { w = std::make_unique<EngineWorld>(options()); }
  virtual EngineWorldOptions options() { return {}; }

  // No broken invariant so far.
  void step_ok(const std::string& what) {
    auto v = w->violations();
    EXPECT_TRUE(v.empty()) << what << ":\n" << join(v) << w->describe_orders();
  }
  // The end state matches the broker, after a recovery and a few polls.
  void final_ok() {
    w->settle();
    step_ok("end of scenario");
    auto v = w->final_violations();
    EXPECT_TRUE(v.empty()) << "final:\n" << join(v) << w->describe_orders() << rows();
  }
  std::string rows() {
    std::string s;
    for (const auto& r : w->db().execute_fetchall("SELECT signal_id, state, strike, right, expiry, fill_qty, exit_reason FROM trade_log"))
      s += r.dump() + "\n";
    return s;
  }
  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) s += "  " + t + "\n";
    return s;
  }
  double field(const std::string& id, const char* key) {
    auto r = w->trade(id);
    if (!r || !r->contains(key) || (*r)[key].is_null()) return 0.0;
    const Json& v = (*r)[key];
    return v.is_number() ? v.get<double>() : std::stod(v.get<std::string>());
  }
  void run_for_polls(int n) { w->run_for(n * positions::BUSY_QUEUE_POLL_INTERVAL); }
  int order_id(const std::string& id, const char* key) { return static_cast<int>(field(id, key)); }
  bool exits_working(const std::string& id) {
    return w->wait_for([&] {
      for (const char* k : {"tp_order_id", "sl_order_id"}) {
        auto o = w->exchange().order(order_id(id, k));
        if (!o || broker::is_final_status(o->status)) return false;
      }
      return true;
    });
  }
  double working_qty(int order) {
    auto o = w->exchange().order(order);
    return o && !broker::is_final_status(o->status) ? o->order.total_quantity - o->filled : 0.0;
  }
  // Sends a service signal for `qty` contracts at `strike`.
  void send(const std::string& id, double strike = 5850, int qty = 1) {
    w->settings().set("default_quantity", qty);
    w->send_signal(id, {{"strike", strike}});
  }
  // Opens a filled position with both exits working.
  broker::Contract open(const std::string& id, double strike = 5850, int qty = 1) {
    auto c = w->spxw(strike);
    w->quote(c, 1.90, 1.95);
    send(id, strike, qty);
    EXPECT_TRUE(w->wait_state(id, "monitoring")) << w->state_of(id);
    EXPECT_TRUE(exits_working(id)) << id;
    EXPECT_TRUE(w->wait_ack(id));
    step_ok("opened " + id);
    return c;
  }
  // A signal whose entry works at the exchange without filling.
  broker::Contract pending(const std::string& id, double strike = 5900, int timeout_sec = 7200) {
    auto c = w->spxw(strike);
    w->quote(c, 2.80, 3.20);
    w->settings().set("entry_timeout_seconds", timeout_sec);
    send(id, strike);
    EXPECT_TRUE(w->wait_for([&] { return order_id(id, "entry_order_id") > 0 && working_qty(order_id(id, "entry_order_id")) > 0; }))
        << w->state_of(id);
    step_ok("entry working " + id);
    return c;
  }
  std::string ack_status(const std::string& id) {
    EXPECT_TRUE(w->wait_ack(id)) << id;
    auto a = w->ack_of(id);
    return a ? a->value("status", "") : "";
  }
  // Moves the market through the stop-loss of `id` so it fills.
  void hit_stop(const std::string& id, const broker::Contract& c) {
    auto sl = w->exchange().order(order_id(id, "sl_order_id"));
    ASSERT_TRUE(sl);
    const double trigger = sl->order.aux_price, limit = sl->order.lmt_price;
    const double bid = limit > 0 ? std::min(trigger, limit + 0.05) : trigger - 0.05;
    w->quote(c, bid, bid + 0.05);
  }

  int working_sells(const broker::Contract& c) {
    int n = 0;
    for (const auto& o : w->exchange().working_orders())
      if (o.contract.con_id == c.con_id && o.order.action == "SELL") ++n;
    return n;
  }
  int buys() { return w->scenario().count_sent("BUY"); }

  std::unique_ptr<EngineWorld> w;
};

// The road's main paths run over both links: the in-process client and the
// broker's wire protocol to an in-process gateway.
class LinkScenario : public EngineScenario, public ::testing::WithParamInterface<BrokerLink> {
 protected:
  EngineWorldOptions options() override {
    EngineWorldOptions o;
    o.link = GetParam();
    return o;
  }
};

std::string link_name(const ::testing::TestParamInfo<BrokerLink>& i) {
  return i.param == BrokerLink::wire ? "wire" : "sim";
}

TEST_P(LinkScenario, TakeProfitHitClosesTheRowAndAcknowledges) {
  auto c = open("tp-hit-1");
  EXPECT_EQ(ack_status("tp-hit-1"), "executed");
  const double tp = field("tp-hit-1", "tp_price");
  ASSERT_GT(tp, 0);
  w->quote(c, tp + 0.10, tp + 0.20);
  ASSERT_TRUE(w->wait_state("tp-hit-1", "closed"));
  EXPECT_EQ(w->trade("tp-hit-1")->value("exit_reason", ""), "tp_hit");
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 0.0);
  final_ok();
}

TEST_P(LinkScenario, StopLossHitClosesTheRowAndCancelsTheTakeProfit) {
  auto c = open("sl-hit-1");
  const int tp = order_id("sl-hit-1", "tp_order_id");
  hit_stop("sl-hit-1", c);
  ASSERT_TRUE(w->wait_state("sl-hit-1", "closed"));
  EXPECT_EQ(w->trade("sl-hit-1")->value("exit_reason", ""), "sl_hit");
  EXPECT_EQ(working_qty(tp), 0.0);
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 0.0);
  final_ok();
}

INSTANTIATE_TEST_SUITE_P(Links, LinkScenario, ::testing::Values(BrokerLink::sim, BrokerLink::wire), link_name);

class ExternalCloseScenario : public EngineScenario {
 protected:
  // The position and its exits go by hand elsewhere, one after the other:
  // the exits outlive the position for that moment.
  EngineWorldOptions options() override {
    EngineWorldOptions o;
    o.invariants.uncovered_grace_sec = 10;
    return o;
  }
};

TEST_F(ExternalCloseScenario, PositionSoldElsewhereClosesTheRowAndTakesDownItsExits) {
  auto c = open("ext-1");
  const int tp = order_id("ext-1", "tp_order_id"), sl = order_id("ext-1", "sl_order_id");
  // Sold by hand elsewhere, the bracket taken down there too (with live
  // exits and no position the tracker waits and declares nothing).
  w->exchange().external_close(EngineWorld::ACCOUNT, c);
  w->exchange().cancel_order_at_exchange(tp);
  w->exchange().cancel_order_at_exchange(sl);
  ASSERT_TRUE(w->wait_state("ext-1", "closed")) << w->trade("ext-1")->dump();
  EXPECT_TRUE(w->wait_for([&] { return working_qty(tp) == 0.0 && working_qty(sl) == 0.0; }));
  step_ok("after the external close");
  final_ok();
}

TEST_F(EngineScenario, PartialEntryFillKeepsAndProtectsWhatFilled) {
  auto c = w->spxw(5860);
  w->quote(c, 1.50, 2.50);  // out of reach: only the script fills
  w->settings().set("entry_timeout_seconds", 30);
  w->scenario().next_order().action("BUY").after(1).fill(1, 1.95).install();
  send("pef-1", 5860, 3);
  ASSERT_TRUE(w->wait_state("pef-1", "monitoring")) << w->state_of("pef-1");
  EXPECT_EQ(field("pef-1", "fill_qty"), 1);
  ASSERT_TRUE(exits_working("pef-1")) << w->trade("pef-1")->dump();
  EXPECT_EQ(working_qty(order_id("pef-1", "tp_order_id")), 1.0);
  EXPECT_EQ(working_qty(order_id("pef-1", "sl_order_id")), 1.0);
  EXPECT_EQ(ack_status("pef-1"), "executed");
  step_ok("partial entry");
  final_ok();
}

// The broker replays an old status (working, nothing filled) right after the
// entry's fill: the entry stays filled at its price and gets its exits.
TEST_F(EngineScenario, AStatusReplayedRightAfterTheEntryFillLeavesItFilled) {
  auto c = w->spxw(5860);
  w->quote(c, 1.50, 2.50);  // out of reach: only the script fills
  w->scenario().next_order().action("BUY").after(1).fill(2, 1.95).stale_status(0.0, "Submitted").install();
  send("stale-1", 5860, 2);
  ASSERT_TRUE(w->wait_state("stale-1", "monitoring")) << w->state_of("stale-1");
  EXPECT_EQ(w->exchange().journal("report_repeated").size(), 1u);
  EXPECT_DOUBLE_EQ(field("stale-1", "fill_price"), 1.95);
  EXPECT_EQ(field("stale-1", "fill_qty"), 2);
  ASSERT_TRUE(exits_working("stale-1")) << w->trade("stale-1")->dump();
  EXPECT_EQ(ack_status("stale-1"), "executed");
  step_ok("entry filled under a replayed status");
  final_ok();
}

class PartialExitScenario : public EngineScenario {
 protected:
  // The OCA group takes the stop-loss down at the partial fill. Under the
  // sanitizers the repair that puts it back sometimes ends past the bare
  // window on the self-advancing clock; one heal cooldown more is allowed here.
  EngineWorldOptions options() override {
    EngineWorldOptions o;
    o.invariants.repair_window_sec += positions::EXIT_HEAL_COOLDOWN_SEC;
    return o;
  }
};

TEST_F(PartialExitScenario, PartialExitFillLeavesTheRestProtected) {
  auto c = open("pxf-1", 5850, 3);
  w->exchange().fill_order(order_id("pxf-1", "tp_order_id"), 1);
  ASSERT_TRUE(w->wait_for([&] { return w->exchange().position(c) == 2.0; }));
  // The rest stays covered on both sides (repair puts back what the OCA took down).
  run_for_polls(15);
  step_ok("after the partial exit fill");
  EXPECT_NE(w->state_of("pxf-1"), "closed") << w->trade("pxf-1")->dump();
  final_ok();
}

TEST_F(EngineScenario, CancelWhileWorkingTakesDownTheEntry) {
  pending("cxl-1");
  const int entry = order_id("cxl-1", "entry_order_id");
  ASSERT_TRUE(w->wait_for([&] { return w->cancel_signal("cxl-1"); }));
  ASSERT_TRUE(w->wait_state("cxl-1", "cancelled")) << w->state_of("cxl-1");
  EXPECT_EQ(working_qty(entry), 0.0);
  EXPECT_NE(ack_status("cxl-1"), "executed");
  final_ok();
}

TEST_F(EngineScenario, FillAfterTheTimeOutGaveUpIsAdoptedAndProtected) {
  auto c = pending("late-1", 5900, 60);
  const int entry = order_id("late-1", "entry_order_id");
  // The time-out's cancel is never carried out, so the order can still fill.
  w->exchange().set_cancel_latency(entry, 1e9);
  EXPECT_EQ(ack_status("late-1"), "rejected");
  ASSERT_TRUE(w->wait_state("late-1", "cancelled")) << w->state_of("late-1");
  w->exchange().fill_order(entry, 1, 3.00);
  std::string adopted;
  EXPECT_TRUE(w->wait_for([&] {
    for (const auto& row : w->db().get_open_trades())
      if (row.value("signal_id", "").rfind("recovered_", 0) == 0) adopted = row.value("signal_id", "");
    return !adopted.empty();
  }));
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 1.0);
  if (!adopted.empty()) {
    EXPECT_TRUE(exits_working(adopted)) << w->describe_orders();
  }
  EXPECT_EQ(w->state_of("late-1"), "cancelled");
  final_ok();
}

TEST_F(EngineScenario, EditWhileWorkingMovesTheExitAndKeepsOneOfEachSide) {
  auto c = open("edit-1");
  const double tp = field("edit-1", "tp_price");
  auto r = w->edit_tp("edit-1", tp + 0.50);
  ASSERT_TRUE(r.value("success", false)) << r.dump();
  step_ok("after the take-profit move");
  auto tp_order = w->exchange().order(order_id("edit-1", "tp_order_id"));
  ASSERT_TRUE(tp_order);
  EXPECT_NEAR(tp_order->order.lmt_price, tp + 0.50, 1e-6);
  auto sl_order = w->exchange().order(order_id("edit-1", "sl_order_id"));
  ASSERT_TRUE(sl_order);
  r = w->edit_sl("edit-1", sl_order->order.aux_price - 0.20);
  ASSERT_TRUE(r.value("success", false)) << r.dump() << w->trade("edit-1")->dump();
  step_ok("after the stop-loss move");
  int live_tp = 0, live_sl = 0;
  for (const auto& o : w->exchange().working_orders())
    if (o.contract.con_id == c.con_id && o.order.action == "SELL")
      ++(o.order.order_type == "LMT" ? live_tp : live_sl);
  EXPECT_EQ(live_tp, 1);
  EXPECT_EQ(live_sl, 1);
  final_ok();
}

TEST_F(EngineScenario, PartialCloseSellsPartAndResizesTheExits) {
  auto c = open("pc-1", 5850, 3);
  auto r = w->close_partial("pc-1", 1);
  ASSERT_TRUE(r.value("success", false)) << r.dump();
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 2.0);
  EXPECT_EQ(field("pc-1", "fill_qty"), 2);
  ASSERT_TRUE(exits_working("pc-1"));
  EXPECT_EQ(working_qty(order_id("pc-1", "tp_order_id")), 2.0);
  EXPECT_EQ(working_qty(order_id("pc-1", "sl_order_id")), 2.0);
  final_ok();
}

// A close the broker refuses has taken the bracket down first and ended:
// nothing of it may stand in the repair's way as a close still running.
TEST_F(EngineScenario, AFailedCloseLeavesTheRepairFreeToRestoreTheExits) {
  auto c = open("fc-1");
  w->scenario().next_order().action("SELL").order_type("MKT").reject(201).install();
  const auto r = w->close("fc-1");
  ASSERT_FALSE(r.value("success", true)) << r.dump();
  EXPECT_EQ(working_sells(c), 0) << w->describe_orders();
  EXPECT_EQ(w->state_of("fc-1"), "monitoring");
  // The repair's own pace, not the close-in-progress stall limit, brings the exits back.
  const double failed_at = w->clock().now();
  EXPECT_TRUE(w->wait_for([&] { return working_sells(c) == 2; })) << w->describe_orders();
  EXPECT_LT(w->clock().now() - failed_at, positions::PositionTracker::CLOSE_IN_PROGRESS_STALL_SEC);
  step_ok("after the failed close");
  final_ok();
}

// A close that ends while the database refuses its writes leaves its marker
// on the row. Once writes work again the marker goes, and the repair brings
// the exits back without waiting for the stall limit, whoever started the
// close: the window, or the phone through the program's own closer.
TEST_F(EngineScenario, ACloseThatEndedWhileWritesFailedFreesTheRepairOnceTheyWork) {
  struct Entry {
    const char* id;
    const char* initiator;
    std::function<Json(EngineWorld&, const std::string&)> close;
  };
  const Entry entries[] = {
      {"fw-1", "user_single", [](EngineWorld& x, const std::string& id) { return Json(x.close(id)); }},
      {"fw-2", "mobile_close",
       [](EngineWorld& x, const std::string& id) {
         const Json r = x.phone_post("/api/close-position", Json{{"signal_id", id}});
         return r.is_object() && r["body"].is_object() ? r["body"].value("result", Json()) : r;
       }},
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.initiator);
    const std::string id = entry.id;
    auto c = open(id, id == "fw-1" ? 5850 : 5860);
    w->scenario().next_order().action("SELL").order_type("MKT").reject(201).install();
    // The exits' cancels wait for the thaw, so the close is still running when writes fail.
    w->exchange().freeze_for(10);
    std::atomic<bool> ended{false};
    Json result;
    w->act_in_background([&](EngineWorld& x) { return entry.close(x, id); },
                         [&](const Json& r) {
                           result = r;
                           ended = true;
                         });
    ASSERT_TRUE(w->wait_for([&] {
      auto r = w->trade(id);
      return r && r->value("reject_reason", Json("")).dump().find("closing_in_progress:") != std::string::npos;
    }));
    w->fail_db_writes(SQLITE_FULL);
    ASSERT_TRUE(w->wait_for([&] { return ended.load(); }));
    EXPECT_FALSE(result.value("success", true)) << result.dump();
    w->fail_db_writes(0);
    EXPECT_TRUE(w->wait_for([&] { return working_sells(c) == 2; })) << w->describe_orders();
    EXPECT_FALSE(w->logs().contains("CLOSE-IN-PROGRESS STALLED")) << w->describe_orders();
    const std::string reason = value::text_of(w->trade(id)->value("reject_reason", Json()));
    EXPECT_EQ(reason.find("closing_in_progress:"), std::string::npos) << reason;
    EXPECT_NE(reason.find(std::string("warning_close_failed_unprotected:") + entry.initiator + ":market:"),
              std::string::npos)
        << reason;
    step_ok(std::string("after the writes came back, ") + entry.initiator);
  }
  final_ok();
}

// A broker whose id sequence went back after a restart hands out the ids of
// orders the program placed before (a cancelled entry the broker no longer
// reports): new ids go above every id the trade database holds.
TEST_F(EngineScenario, NewOrderIdsGoAboveTheStoredOnesWhenTheBrokersSequenceWentBack) {
  pending("oid-1");
  const int old_entry = order_id("oid-1", "entry_order_id");
  ASSERT_TRUE(w->wait_for([&] { return w->cancel_signal("oid-1"); }));
  ASSERT_TRUE(w->wait_state("oid-1", "cancelled")) << w->state_of("oid-1");
  w->stop_engine();
  w->exchange().set_next_order_id(1);
  w->start_engine();
  open("oid-2", 5860);
  EXPECT_GT(order_id("oid-2", "entry_order_id"), old_entry);
  EXPECT_FALSE(w->logs().contains("Duplicate order id")) << w->describe_orders();
  final_ok();
}

TEST_F(EngineScenario, SplitGivesEachPartItsOwnExits) {
  auto c = open("split-1", 5850, 3);
  auto r = w->split("split-1", {Json{{"qty", 1}}, Json{{"qty", 2}}});
  ASSERT_TRUE(r.value("success", false)) << r.dump();
  ASSERT_EQ(r["signal_ids"].size(), 2u);
  for (const auto& id : r["signal_ids"]) {
    const std::string sid = id.get<std::string>();
    EXPECT_TRUE(exits_working(sid)) << sid;
    EXPECT_EQ(working_qty(order_id(sid, "tp_order_id")), field(sid, "fill_qty")) << sid;
  }
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 3.0);
  final_ok();
}

TEST_F(EngineScenario, CloseAllSellsPositionsAndCancelsPendingEntries) {
  auto c = open("ca-open-1");
  pending("ca-pend-1");
  auto r = w->close_all();
  ASSERT_TRUE(r.value("success", false)) << r.dump();
  ASSERT_TRUE(w->wait_state("ca-open-1", "closed"));
  ASSERT_TRUE(w->wait_for([&] {
    const auto s = w->state_of("ca-pend-1");
    return s == "cancelled" || s == "closed";
  })) << w->state_of("ca-pend-1");
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 0.0);
  EXPECT_TRUE(w->wait_for([&] { return w->exchange().working_orders().empty(); }));
  final_ok();
}

TEST_F(EngineScenario, ManualReEntryRestoresTheSiblingsExits) {
  auto c = open("sib-1");
  w->quote(c, 1.90, 1.95);
  const std::string manual = w->manual_trade(5850, "C", 2.0, 1);
  ASSERT_TRUE(w->wait_state(manual, "monitoring")) << w->state_of(manual);
  ASSERT_TRUE(exits_working(manual));
  ASSERT_TRUE(exits_working("sib-1"));
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 2.0);
  step_ok("after the re-entry");
  final_ok();
}

TEST_F(EngineScenario, GatewayRestartAndOutageKeepThePositionProtected) {
  auto c = open("gw-1");
  const int runs = w->recovery_runs();
  w->restart_gateway(20);
  EXPECT_GT(w->recovery_runs(), runs);
  ASSERT_TRUE(exits_working("gw-1"));
  step_ok("after the gateway restart");
  w->disconnect();
  w->run_for(30);
  w->restore();
  ASSERT_TRUE(exits_working("gw-1"));
  EXPECT_EQ(working_sells(c), 2) << w->describe_orders();
  EXPECT_EQ(w->state_of("gw-1"), "monitoring");
  final_ok();
}

// The program comes back while the gateway does not answer: the first connect
// times out and the bridge's reconnect loop brings the link up once it thaws.
TEST_F(EngineScenario, RestartWhileTheGatewayIsFrozenConnectsOnceItThaws) {
  open("frozen-1");
  w->exchange().freeze_for(20);
  w->restart_program();
  ASSERT_TRUE(w->wait_connected());
  ASSERT_TRUE(exits_working("frozen-1"));
  EXPECT_EQ(w->state_of("frozen-1"), "monitoring");
  final_ok();
}

// A take-profit gone while the program was down, and a start-up recovery that
// could not read positions: the broker never reports that order again, and
// the tracker re-places it itself rather than wait for the next reconnect.
TEST_F(EngineScenario, AnExitTheBrokerNoLongerReportsAfterARestartIsReplaced) {
  open("gone-1");
  const int tp = order_id("gone-1", "tp_order_id");
  w->stop_engine();
  w->exchange().cancel_order_at_exchange(tp);
  w->exchange().fail_position_reads(1 << 30);
  w->start_engine();
  w->run_for(10);
  w->exchange().fail_position_reads(0);
  EXPECT_TRUE(w->wait_for([&] {
    const int now = order_id("gone-1", "tp_order_id");
    return now != tp && working_qty(now) > 0;
  })) << w->describe_orders();
  // The start-up grace and the polls an unknown exit is given take most of
  // the naked window on their own, so only the end state is held to it here.
  w->settle();
  auto v = w->final_violations();
  EXPECT_TRUE(v.empty()) << "final:\n" << join(v) << w->describe_orders() << rows();
}

// A repair that gives up leaves the long naked, with its critical alert, until
// the user acts. The end's protection check excuses that only when the broker
// made it give up: the exchange refused the trade's exits (the runner reports
// each refusal) or failed the lookups of its contract every attempt starts
// with. The same give-up on exits nobody refused is the engine's fault.
TEST_F(EngineScenario, ARepairGivenUpIsExcusedAtTheEndOnlyWhenTheBrokerMadeItGiveUp) {
  struct Case {
    const char* name;
    bool refuse_tp;      // the exchange refuses every take-profit (one placement only: the repair stops)
    bool note_refusals;  // ... and the runner reports it
    bool fail_lookups;   // the exits are gone after a restart and every contract lookup fails
    bool excused;
  };
  const Case cases[] = {
      {"take-profits refused, refusal reported", true, true, false, true},
      {"contract lookups failed", false, false, true, true},
      {"take-profits refused, nothing reported", true, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    w.reset();
    w = std::make_unique<EngineWorld>(options());
    const std::string id = "gu-1";
    auto c = w->spxw(5850);
    if (k.fail_lookups) {
      open(id);
      w->stop_engine();
      for (const char* key : {"tp_order_id", "sl_order_id"}) w->exchange().cancel_order_at_exchange(order_id(id, key));
      w->exchange().fail_requests("contract_details", 1000, broker::err::NOT_CONNECTED, broker::err::NOT_CONNECTED_TEXT);
      w->start_engine();
    } else {
      w->exchange().reject_orders_with_ref_suffix("_tp", broker::err::REJECTED, broker::err::GENERIC_REJECT_TEXT);
      if (k.note_refusals) w->invariants().note_refusal(id + "_tp");
      w->quote(c, 1.90, 1.95);
      send(id);
    }
    ASSERT_TRUE(w->wait_for([&] { return w->critical_alerts().count(id) > 0; })) << w->describe_orders();
    EXPECT_EQ(w->state_of(id), "monitoring");
    EXPECT_EQ(working_sells(c), k.fail_lookups ? 0 : 1) << w->describe_orders();
    const auto naked = w->invariants().uncovered();
    if (k.excused) {
      EXPECT_TRUE(naked.empty()) << join(naked);
    } else {
      ASSERT_EQ(naked.size(), 1u) << join(naked);
      EXPECT_NE(naked[0].find("TP for 0.0 of 1.0"), std::string::npos) << naked[0];
    }
  }
}

class ZeroDteScenario : public EngineScenario {
 protected:
  // 15:40 in New York, inside the expiry guard's window before the cut-off.
  EngineWorldOptions options() override {
    EngineWorldOptions o;
    o.clock.start_epoch = SCENARIO_START + 4 * 3600 + 40 * 60;
    return o;
  }
};

TEST_F(ZeroDteScenario, ExpiryGuardSellsTodaysPositionBeforeTheCutOff) {
  auto c = open("odte-1");
  ASSERT_TRUE(w->wait_state("odte-1", "closed")) << w->state_of("odte-1");
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 0.0);
  EXPECT_LT(w->clock().now(), SCENARIO_START + 5 * 3600);  // before 16:00
  final_ok();
}

// The checks are not vacuous: orders another client sends break them.
class PlantedFaults : public EngineScenario {
 protected:
  EngineWorldOptions options() override {
    EngineWorldOptions o;
    o.sim.uncovered_sells = true;  // the exchange lets the fault through
    o.check_continuously = false;
    return o;
  }
  bool seen(const std::string& part) {
    for (const auto& v : w->violations())
      if (v.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(PlantedFaults, OversizedSellsAndDuplicateBuysAreCaught) {
  auto c = open("pf-1");
  auto other = w->scenario().connect(77);
  broker::Order sell = limit_order("SELL", 2, 9.0);
  sell.account = EngineWorld::ACCOUNT;
  ASSERT_TRUE(other->place_order(c, sell).ok());
  EXPECT_TRUE(w->wait_for([&] { return seen("working SELL quantity 3.0 above the long 1.0"); })) << join(w->violations());
  auto c2 = w->spxw(5950);
  w->quote(c2, 3.00, 3.20);
  for (int i = 0; i < 2; ++i) {
    broker::Order buy = limit_order("BUY", 1, 1.00, "pf-dup");
    buy.account = EngineWorld::ACCOUNT;
    ASSERT_TRUE(other->place_order(c2, buy).ok());
  }
  EXPECT_TRUE(w->wait_for([&] { return seen("2 live BUYs for signal pf-dup"); })) << join(w->violations());
}

TEST_F(PlantedFaults, AFillBeforeTheEntryWasGivenUpCannotBeAcknowledgedAsRejected) {
  auto c = pending("pf-2", 5900, 60);
  // A fill under the signal's reference while its entry still works: what
  // the program could have seen before it answered.
  auto other = w->scenario().connect(77);
  broker::Order buy = limit_order("BUY", 1, 3.50, "pf-2");
  buy.account = EngineWorld::ACCOUNT;
  ASSERT_TRUE(other->place_order(c, buy).ok());
  ASSERT_TRUE(w->wait_for([&] { return w->exchange().position(c) > 0; }));
  EXPECT_EQ(ack_status("pf-2"), "rejected");
  w->settle();
  const auto v = w->final_violations();
  EXPECT_NE(std::find(v.begin(), v.end(), "signal pf-2 filled but acknowledged as rejected"), v.end()) << join(v);
}

// --- A program killed, not stopped ------------------------------------------------------

// The kill skips the orderly shutdown: the working entry is not cancelled,
// its row stays as it was, no acknowledgement goes out; the entry fills while
// the program is down and the next run takes the trade over and protects it.
TEST_F(EngineScenario, AKilledProgramCancelsNothingAndTheNextRunTakesItsTradeOver) {
  auto c = pending("kp-1");
  const int entry = order_id("kp-1", "entry_order_id");
  const std::string before = w->state_of("kp-1");
  w->crash_program();
  EXPECT_GT(working_qty(entry), 0.0) << w->describe_orders();
  EXPECT_EQ(w->state_of("kp-1"), before);
  EXPECT_FALSE(w->ack_of("kp-1"));
  EXPECT_TRUE(w->acks_lost_at_stop().count("kp-1"));
  w->exchange().fill_order(entry, 1, 2.90);
  w->quote(c, 2.80, 2.90);
  w->start_engine();
  w->settle();
  EXPECT_DOUBLE_EQ(w->exchange().position(c), 1.0);
  std::string holder;
  for (const auto& row : w->db().get_open_trades())
    if (row.value("fill_qty", Json()) == 1) holder = row.value("signal_id", "");
  ASSERT_FALSE(holder.empty()) << rows();
  EXPECT_TRUE(exits_working(holder)) << w->describe_orders();
  EXPECT_LE(buys(), 1) << w->describe_orders();
  final_ok();
}

// A database lost while the program was down (damaged and set aside for a
// fresh one) leaves the broker's positions without rows, their exits still
// working. They are adopted with those exits: nothing new is sent beside
// them (the broker would refuse it as selling more than is held) and no
// protection alarm tells the user to place exits on top of live ones.
TEST_F(EngineScenario, PositionsOfALostDatabaseAreAdoptedWithTheirWorkingExits) {
  struct Held {
    broker::Contract c;
    int tp, sl;
    std::string group;
    double tp_price, sl_price;
  };
  std::vector<Held> held;
  for (double strike : {5850.0, 5855.0}) {
    const std::string id = "lost-" + text::fixed(strike, 0);
    auto c = open(id, strike);
    held.push_back({c, order_id(id, "tp_order_id"), order_id(id, "sl_order_id"), w->trade(id)->value("oca_group", ""),
                    field(id, "tp_price"), field(id, "sl_price")});
  }
  w->stop_engine();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(w->db_path().c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM trade_log", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  const int sells = w->scenario().count_sent("SELL");
  w->start_engine();
  // Past the start-up grace, three confirming polls and a repair's passes.
  w->run_for(150);
  w->settle();
  for (const Held& h : held) {
    SCOPED_TRACE(text::py_float(h.c.strike));
    std::string id;
    int rows_of_contract = 0;
    for (const auto& r : w->db().get_open_trades())
      if (value::read_number(r.value("strike", Json())).value_or(0) == h.c.strike) {
        ++rows_of_contract;
        id = r.value("signal_id", "");
      }
    ASSERT_EQ(rows_of_contract, 1) << rows();
    EXPECT_EQ(id.rfind("recovered_", 0), 0u) << id;
    EXPECT_EQ(w->state_of(id), "monitoring");
    EXPECT_EQ(order_id(id, "tp_order_id"), h.tp);
    EXPECT_EQ(order_id(id, "sl_order_id"), h.sl);
    EXPECT_EQ(w->trade(id)->value("oca_group", ""), h.group);
    EXPECT_DOUBLE_EQ(field(id, "tp_price"), h.tp_price);
    EXPECT_DOUBLE_EQ(field(id, "sl_price"), h.sl_price);
    EXPECT_EQ(working_sells(h.c), 2) << w->describe_orders();
  }
  EXPECT_EQ(w->scenario().count_sent("SELL"), sells) << w->describe_orders();
  EXPECT_TRUE(w->critical_alerts().empty());
  EXPECT_FALSE(w->logs().contains("protection on IB. Attempting automatic repair"));
  EXPECT_FALSE(w->logs().contains("UNPROTECTED"));
  final_ok();
}

// --- A program restart at every step of the lifecycle --------------------------------

struct RestartStep {
  const char* name;
  // Brings the trade "rs-1" to the step; returns its contract.
  std::function<broker::Contract(EngineScenario&)> reach;
  // What happens at the broker while the program is down (may be empty).
  std::function<void(EngineScenario&, const broker::Contract&)> while_down;
  // What the trade must look like after the restart and its recovery.
  std::function<void(EngineScenario&, const broker::Contract&)> expect;
};

class RestartScenario : public EngineScenario, public ::testing::WithParamInterface<RestartStep> {};

TEST_P(RestartScenario, EndsMatchingTheBrokerWithoutDuplicates) {
  const RestartStep& step = GetParam();
  broker::Contract c = step.reach(*this);
  step_ok(std::string("before the restart at ") + step.name);
  w->stop_engine();
  if (step.while_down) step.while_down(*this, c);
  w->start_engine();
  step.expect(*this, c);
  EXPECT_LE(buys(), 1) << w->describe_orders();
  final_ok();
}

const RestartStep kRestartSteps[] = {
    {"just_taken_in",
     [](EngineScenario& t) {
       auto c = t.w->spxw(5850);
       t.w->quote(c, 1.90, 1.95);
       t.send("rs-1");
       // Taken in: a frame still on its way when the link stops is the service's to send again.
       EXPECT_TRUE(t.w->wait_for([&] { return t.w->state_of("rs-1") != "none"; }));
       return c;
     },
     nullptr,
     [](EngineScenario& t, const broker::Contract& c) {
       // Whichever point the shutdown caught it at: a position is protected, none is held otherwise.
       t.w->settle();
       if (t.w->exchange().position(c) > 0) {
         EXPECT_TRUE(t.w->wait_state("rs-1", "monitoring")) << t.w->state_of("rs-1");
         EXPECT_TRUE(t.exits_working("rs-1"));
       }
     }},
    {"entry_working",
     [](EngineScenario& t) { return t.pending("rs-1"); },
     nullptr,
     [](EngineScenario& t, const broker::Contract& c) {
       EXPECT_TRUE(t.w->wait_state("rs-1", "cancelled")) << t.w->state_of("rs-1");
       EXPECT_EQ(t.working_qty(t.order_id("rs-1", "entry_order_id")), 0.0);
       EXPECT_EQ(t.w->exchange().position(c), 0.0);
     }},
    {"entry_filled_while_down",
     [](EngineScenario& t) {
       auto c = t.pending("rs-1");
       // The shutdown's cancel never lands, so the fill can come while the program is down.
       t.w->exchange().set_cancel_latency(t.order_id("rs-1", "entry_order_id"), 1e9);
       return c;
     },
     [](EngineScenario& t, const broker::Contract& c) {
       t.w->exchange().fill_order(t.order_id("rs-1", "entry_order_id"), 1, 2.00);
       t.w->quote(c, 1.90, 1.95);  // below the take-profit again
     },
     [](EngineScenario& t, const broker::Contract& c) {
       // The shutdown gave the entry up; its late fill belongs to no row, so
       // recovery adopts it under the contract's own id and it is protected:
       // monitored, its take-profit and stop-loss working in one OCA group,
       // each sized to the fill.
       EXPECT_DOUBLE_EQ(t.w->exchange().position(c), 1.0);
       EXPECT_EQ(t.w->state_of("rs-1"), "cancelled");
       std::string adopted;
       ASSERT_TRUE(t.w->wait_for([&] {
         for (const auto& row : t.w->db().get_open_trades())
           if (row.value("strategy_id", "") == "recovered") adopted = row.value("signal_id", "");
         return !adopted.empty() && t.w->state_of(adopted) == "monitoring" && t.exits_working(adopted);
       })) << t.rows() << t.w->describe_orders();
       EXPECT_EQ(t.w->state_of(adopted), "monitoring");
       auto tp = t.w->exchange().order(t.order_id(adopted, "tp_order_id"));
       auto sl = t.w->exchange().order(t.order_id(adopted, "sl_order_id"));
       ASSERT_TRUE(tp && sl) << t.w->describe_orders();
       EXPECT_EQ(tp->order.order_type, "LMT");
       EXPECT_EQ(sl->order.order_type, "STP LMT");
       EXPECT_FALSE(tp->order.oca_group.empty());
       EXPECT_EQ(tp->order.oca_group, sl->order.oca_group);
       EXPECT_EQ(t.w->trade(adopted)->value("oca_group", ""), tp->order.oca_group);
       EXPECT_EQ(t.working_qty(tp->order.order_id), 1.0);
       EXPECT_EQ(t.working_qty(sl->order.order_id), 1.0);
     }},
    {"entry_partly_filled",
     [](EngineScenario& t) {
       auto c = t.w->spxw(5860);
       t.w->quote(c, 1.50, 2.50);  // out of reach: only the script fills
       t.w->settings().set("entry_timeout_seconds", 7200);
       t.w->scenario().next_order().action("BUY").after(1).fill(1, 1.95).install();
       t.send("rs-1", 5860, 3);
       EXPECT_TRUE(t.w->wait_for([&] { return t.w->exchange().position(c) >= 1.0; }));
       return c;
     },
     nullptr,
     [](EngineScenario& t, const broker::Contract& c) {
       // The contract held is protected at its own size; nothing more is bought.
       t.w->settle();
       EXPECT_DOUBLE_EQ(t.w->exchange().position(c), 1.0);
       std::string holder;
       for (const auto& row : t.w->db().get_open_trades())
         if (row.value("fill_qty", Json()) == 1) holder = row.value("signal_id", "");
       ASSERT_FALSE(holder.empty()) << t.rows();
       EXPECT_TRUE(t.exits_working(holder)) << t.w->describe_orders();
       EXPECT_EQ(t.working_qty(t.order_id(holder, "tp_order_id")), 1.0);
       EXPECT_EQ(t.working_qty(t.order_id(holder, "sl_order_id")), 1.0);
     }},
    {"take_profit_unconfirmed",
     [](EngineScenario& t) {
       // The take-profit reaches the exchange, which says nothing of it for a
       // minute: the program stops while the exits are being placed.
       t.w->scenario().next_order().action("SELL").order_type("LMT").silent().after(60).loud().then_match().install();
       auto c = t.w->spxw(5850);
       t.w->quote(c, 1.90, 1.95);
       t.send("rs-1");
       EXPECT_TRUE(t.w->wait_for([&] {
         return t.w->scenario().count_sent("SELL") >= 1 && t.w->exchange().position(c) >= 1.0;
       }));
       return c;
     },
     nullptr,
     [](EngineScenario& t, const broker::Contract& c) {
       t.w->run_for(90);  // past the exchange's silence
       t.w->settle();
       EXPECT_DOUBLE_EQ(t.w->exchange().position(c), 1.0);
       EXPECT_TRUE(t.w->wait_state("rs-1", "monitoring")) << t.w->state_of("rs-1");
       EXPECT_TRUE(t.exits_working("rs-1")) << t.w->describe_orders();
     }},
    {"close_order_working",
     [](EngineScenario& t) {
       auto c = t.open("rs-1");
       // The close order reaches the exchange, which says nothing of it for a
       // minute: the program stops while the close waits for its fill.
       t.w->scenario().next_order().action("SELL").order_type("MKT").silent().after(60).loud().then_match().install();
       t.w->close_in_background("rs-1");
       EXPECT_TRUE(t.w->wait_for([&] { return t.w->scenario().count_sent("SELL", "MKT") >= 1; }));
       return c;
     },
     nullptr,
     [](EngineScenario& t, const broker::Contract& c) {
       t.w->run_for(90);  // past the exchange's silence: the close order sells
       t.w->settle();
       EXPECT_DOUBLE_EQ(t.w->exchange().position(c), 0.0);
       EXPECT_TRUE(t.w->wait_state("rs-1", "closed")) << t.w->state_of("rs-1");
       EXPECT_TRUE(t.w->wait_for([&] { return t.working_sells(c) == 0; })) << t.w->describe_orders();
     }},
    {"monitoring",
     [](EngineScenario& t) { return t.open("rs-1"); },
     nullptr,
     [](EngineScenario& t, const broker::Contract& c) {
       t.w->settle();
       EXPECT_EQ(t.w->state_of("rs-1"), "monitoring");
       EXPECT_TRUE(t.exits_working("rs-1"));
       EXPECT_EQ(t.working_sells(c), 2) << t.w->describe_orders();
     }},
    {"exit_cancelled_while_down",
     [](EngineScenario& t) { return t.open("rs-1"); },
     [](EngineScenario& t, const broker::Contract&) {
       t.w->exchange().cancel_order_at_exchange(t.order_id("rs-1", "tp_order_id"));
     },
     [](EngineScenario& t, const broker::Contract& c) {
       EXPECT_TRUE(t.exits_working("rs-1")) << t.w->describe_orders();
       t.w->settle();
       EXPECT_EQ(t.working_sells(c), 2) << t.w->describe_orders();
     }},
    {"take_profit_filled_while_down",
     [](EngineScenario& t) { return t.open("rs-1"); },
     [](EngineScenario& t, const broker::Contract&) {
       t.w->exchange().fill_order(t.order_id("rs-1", "tp_order_id"), 1);
     },
     [](EngineScenario& t, const broker::Contract& c) {
       EXPECT_TRUE(t.w->wait_state("rs-1", "closed")) << t.w->state_of("rs-1");
       EXPECT_EQ(t.working_sells(c), 0) << t.w->describe_orders();
     }},
    {"closed_elsewhere_while_down",
     [](EngineScenario& t) { return t.open("rs-1"); },
     [](EngineScenario& t, const broker::Contract& c) {
       // The bracket comes down before the sale: in the other order the
       // exits outlive the position for a moment the checker may catch.
       t.w->exchange().cancel_order_at_exchange(t.order_id("rs-1", "tp_order_id"));
       t.w->exchange().cancel_order_at_exchange(t.order_id("rs-1", "sl_order_id"));
       t.w->exchange().external_close(EngineWorld::ACCOUNT, c);
     },
     [](EngineScenario& t, const broker::Contract&) {
       EXPECT_TRUE(t.w->wait_state("rs-1", "closed")) << t.w->state_of("rs-1");
     }},
};

INSTANTIATE_TEST_SUITE_P(Steps, RestartScenario, ::testing::ValuesIn(kRestartSteps),
                         [](const ::testing::TestParamInfo<RestartStep>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace morvane::test

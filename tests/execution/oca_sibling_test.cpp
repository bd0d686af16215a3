// OCA verification of a placed exit pair, and a manual re-entry that takes the
// exits of its sibling trades down around its BUY and gives them back.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <tuple>

#include "broker/sim_exchange.h"
#include "broker/sim_model.h"
#include "execution/exit_orders.h"
#include "execution/exit_placement_lock.h"
#include "execution/oca_manager.h"
#include "order_manager_fixture.h"
#include "positions/position_editor.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

using test::OrderManagerTest;

const Json kExits = {{"default_quantity", 1}, {"tp_enabled", true}, {"tp_mode", "%"},  {"tp_value", 5},
                     {"sl_enabled", true},    {"sl_mode", "$"},     {"sl_value", 0.5}};
const Json kNoExits = {{"default_quantity", 1}, {"tp_enabled", false}, {"sl_enabled", false}};

// An editor that records what it is asked to add.
struct ScriptedEditor {
  std::vector<std::tuple<std::string, std::string, double>> calls;
  std::string fail_side;  // "TP" or "SL": that side answers an error
  std::function<void(const std::string& side)> on_add;  // runs as a side is asked for
};

class ForwardingEditor final : public ExitEditor {
 public:
  explicit ForwardingEditor(ScriptedEditor& s) : _s(s) {}
  ExitEditResult add_tp(const std::string& id, double price) override { return add("TP", id, price); }
  ExitEditResult add_sl(const std::string& id, double price) override { return add("SL", id, price); }

 private:
  ExitEditResult add(const std::string& side, const std::string& id, double price) {
    _s.calls.emplace_back(side, id, price);
    if (_s.on_add) _s.on_add(side);
    if (_s.fail_side == side) return {false, "boom"};
    return {true, ""};
  }
  ScriptedEditor& _s;
};

class OcaSiblingTest : public OrderManagerTest {
 protected:
  OcaSiblingTest() {
    placements = &locks.exits;
    sc.quote(call, 1.95, 2.00);
  }
  positions::PositionLocks locks;

  // A held trade with TP 2.10 and SL 1.50 working in one group.
  Json held(const std::string& id) {
    auto res = run(signal(id), kExits);
    EXPECT_TRUE(res["reason"].is_null()) << res.dump();
    return row(id);
  }

  Json manual(const std::string& id) {
    return signal(id, {{"manual_trade", true},
                       {"strategy_id", "manual"},
                       {"initiated_by", "user_manual"},
                       {"quantity", 1},
                       {"entry_price", 2.0}});
  }

  static int id_of(const Json& r, const char* key) { return r[key].get<int>(); }
};

TEST_F(OcaSiblingTest, VerificationSeesTheLivePairAndNamesEachFailure) {
  Json r = held("oca-pair-1");
  const int tp = id_of(r, "tp_order_id"), sl = id_of(r, "sl_order_id");
  const std::string group = r["oca_group"].get<std::string>();
  OCAManager oca(*bridge, *db, sc.clock);
  EXPECT_TRUE(oca.verify_oca_group(tp, sl, group, "oca-pair-1"));

  EXPECT_FALSE(oca.verify_oca_group(tp, sl, "other", "oca-pair-1"));
  EXPECT_TRUE(logs.contains("OCA verify failed for oca-pair: TP order " + std::to_string(tp) +
                            " group mismatch (expected=other, actual=" + group + ")"));
  EXPECT_FALSE(oca.verify_oca_group(sl, tp, group, ""));
  EXPECT_TRUE(logs.contains("OCA verify failed for unknown: TP order " + std::to_string(sl) +
                            " shape mismatch (action=SELL, type=STP LMT)"));
  EXPECT_TRUE(logs.contains("OCA verify failed for unknown: SL order " + std::to_string(tp) +
                            " shape mismatch (action=SELL, type=LMT)"));

  // The take-profit fills: it leaves the working list and the group cancels the stop.
  sc.quote(call, 2.15, 2.20);
  ASSERT_TRUE(test::wait_until(
      [&] { return sc.exchange.working_orders().empty() && bridge->get_open_orders().value_or({}).empty(); }));
  EXPECT_FALSE(oca.verify_oca_group(tp, sl, group, "oca-pair-1"));
  EXPECT_TRUE(logs.contains("OCA verify failed for oca-pair: TP order " + std::to_string(tp) +
                            " not live (status=Filled, group=)"));

  bridge->disconnect();
  EXPECT_FALSE(oca.verify_oca_group(tp, sl, group, "oca-pair-1"));
  EXPECT_TRUE(logs.contains("OCA verify aborted for oca-pair: IB disconnected"));
}

TEST_F(OcaSiblingTest, PlainStopCountsAsTheStopLossShape) {
  Json r = held("oca-stp-1");
  const std::string group = r["oca_group"].get<std::string>();
  ASSERT_TRUE(bridge->cancel_order_by_id(id_of(r, "sl_order_id")).value_or(false));
  ASSERT_TRUE(test::wait_until([&] { return sc.exchange.working_orders().size() == 1; }));
  broker::Order stop;
  stop.action = "SELL";
  stop.order_type = "STP";
  stop.total_quantity = 1;
  stop.aux_price = 1.50;
  stop.tif = "GTC";
  stop.open_close = "C";
  stop.oca_group = group;
  stop.oca_type = 1;
  auto t = bridge->place_order(call, stop).value_or(nullptr);
  ASSERT_TRUE(t);
  OCAManager oca(*bridge, *db, sc.clock);
  EXPECT_TRUE(oca.verify_oca_group(id_of(r, "tp_order_id"), t->order_id(), group, "oca-stp-1"));
}

TEST_F(OcaSiblingTest, UnverifiedPairMarksTheRow) {
  // The stop fills as it is accepted: the group cancels the take-profit.
  sc.next_order().ref_ends_with("_sl").after(0.0).fill(1, 1.40).install();
  auto res = run(signal("oca-unver-1"), kExits);
  EXPECT_EQ(res["status"], "executed");
  EXPECT_TRUE(res["reason"].is_null());
  Json r = row("oca-unver-1");
  EXPECT_EQ(r["state"], "monitoring");
  EXPECT_NE(r["reject_reason"].get<std::string>().find("warning_oca_not_verified_manual_monitoring_active"),
            std::string::npos);
  EXPECT_TRUE(logs.contains("OCA verification FAILED for oca-unve"));
  EXPECT_TRUE(logs.contains("SL order " + std::to_string(r["sl_order_id"].get<int>()) + " not live (status=Filled"));
}

TEST_F(OcaSiblingTest, HelpersNobodyCallsYet) {
  Json r = held("oca-help-1");
  OCAManager oca(*bridge, *db, sc.clock);
  EXPECT_TRUE(std::regex_match(oca.generate_oca_group("ab cd efghij"), std::regex("SIG_abcdefgh_\\d{6}_[0-9a-f]{6}")));
  EXPECT_TRUE(std::regex_match(oca.generate_oca_group(""), std::regex("SIG_unknown_\\d{6}_[0-9a-f]{6}")));
  EXPECT_TRUE(oca.cancel_other_exit(id_of(r, "sl_order_id")));
  EXPECT_EQ(sc.exchange.working_orders().size(), 1u);
  db->update_trade_state("oca-help-1", std::string_view("monitoring"), {{"reject_reason", "warning_first"}});
  oca.mark_oca_failed("oca-help-1", 11, 12);
  Json after = row("oca-help-1");
  EXPECT_EQ(after["tp_order_id"], 11);
  EXPECT_EQ(after["sl_order_id"], 12);
  const std::string reason = after["reject_reason"].get<std::string>();
  EXPECT_NE(reason.find("warning_first"), std::string::npos);
  EXPECT_NE(reason.find("oca_verify_failed"), std::string::npos);
  EXPECT_EQ(reason.find("warning_first"), reason.rfind("warning_first"));
}

TEST_F(OcaSiblingTest, ReEntryBuysOnlyAfterTheSiblingsExitsAreDown) {
  Json before = held("sib-a-0001");
  const int tp = id_of(before, "tp_order_id"), sl = id_of(before, "sl_order_id");

  // Without the suspension the exchange refuses a BUY while the sibling's SELLs work.
  auto plain = run(signal("sib-plain-1"), kNoExits);
  EXPECT_EQ(plain["status"], "rejected");
  EXPECT_TRUE(logs.contains(broker::sim::OPPOSITE_SIDE_TEXT));

  ScriptedEditor script;
  Json during;
  OrderManager& m = make(manual("manual-b-0001"), kNoExits);
  m.exit_editor_factory = [&](IBBridge&, LocalDB& d) {
    during = *d.get_trade("sib-a-0001");
    return std::make_unique<ForwardingEditor>(script);
  };
  auto res = m.execute();
  EXPECT_EQ(res["status"], "executed");

  EXPECT_TRUE(during["tp_order_id"].is_null());
  EXPECT_TRUE(during["sl_order_id"].is_null());
  EXPECT_TRUE(during["oca_group"].is_null());
  EXPECT_NE(during["reject_reason"].get<std::string>().find("closing_in_progress:sibling_suspend_for_reentry"),
            std::string::npos);

  // Both cancels precede the re-entry's BUY.
  double last_cancel = 0, buy_at = 0;
  for (const auto& e : sc.exchange.journal("cancel_order"))
    if (e.id == tp || e.id == sl) last_cancel = std::max(last_cancel, e.time);
  for (const auto& e : buys())
    if (e.order.order_ref.rfind("manual-b", 0) == 0) buy_at = e.time;
  EXPECT_GT(last_cancel, 0);
  EXPECT_GT(buy_at, last_cancel);

  using Call = std::tuple<std::string, std::string, double>;
  EXPECT_EQ(script.calls, (std::vector<Call>{{"TP", "sib-a-0001", 2.10}, {"SL", "sib-a-0001", 1.50}}));
  Json after = row("sib-a-0001");
  EXPECT_EQ(after["state"], "monitoring");
  const std::string reason = after["reject_reason"].get<std::string>();
  EXPECT_NE(reason.find("split_complete:sibling_reentry_restored"), std::string::npos);
  EXPECT_EQ(reason.find("closing_in_progress:"), std::string::npos);
  EXPECT_TRUE(logs.contains("Re-entry manual-b: suspending TP/SL on 1 sibling trade(s) for SPXW 5850.0 C"));
  EXPECT_TRUE(logs.contains("Sibling sib-a-00: TP restored @ $2.10"));
  EXPECT_TRUE(logs.contains("Sibling sib-a-00: SL restored @ $1.50"));
}

TEST_F(OcaSiblingTest, PositionEditorGivesTheSiblingItsPairBack) {
  Json before = held("sib-e-0001");
  OrderManager& m = make(manual("manual-e-0001"), kNoExits);
  m.exit_editor_factory = positions::position_editor_factory(locks, sc.clock);
  auto res = m.execute();
  ASSERT_EQ(res["status"], "executed") << res.dump();

  // The sibling's exits work again at their old prices as one pair, and its row names them.
  Json after = row("sib-e-0001");
  ASSERT_TRUE(after["tp_order_id"].is_number() && after["sl_order_id"].is_number()) << after.dump();
  EXPECT_NE(after["tp_order_id"], before["tp_order_id"]);
  int working = 0;
  for (const auto& o : sc.exchange.working_orders()) {
    if (o.order.action != "SELL") continue;
    ++working;
    EXPECT_EQ(o.order.oca_group, after["oca_group"]);
    EXPECT_EQ(o.order.total_quantity, 1);
    if (o.order.order_type == "LMT") {
      EXPECT_EQ(o.order.order_id, id_of(after, "tp_order_id"));
      EXPECT_DOUBLE_EQ(o.order.lmt_price, 2.10);
    } else {
      EXPECT_EQ(o.order.order_id, id_of(after, "sl_order_id"));
      EXPECT_DOUBLE_EQ(o.order.aux_price, 1.50);
    }
  }
  EXPECT_EQ(working, 2);
  EXPECT_TRUE(logs.contains("Sibling sib-e-00: TP restored @ $2.10"));
  EXPECT_TRUE(logs.contains("Sibling sib-e-00: SL restored @ $1.50"));
}

TEST_F(OcaSiblingTest, RestorationFollowsEveryOutcomeAndSkipsRemovedSides) {
  held("sib-r-0001");
  // The re-entry's entry never fills; the sibling's exits stay untouched by the market.
  sc.quote(call, 1.60, 2.60);
  db->update_trade_state("sib-r-0001", std::string_view("monitoring"), {{"tp_user_removed", 1}});
  ScriptedEditor script;
  script.fail_side = "SL";
  OrderManager& m = make(manual("manual-r-0001"), kNoExits);
  m.exit_editor_factory = [&](IBBridge&, LocalDB&) { return std::make_unique<ForwardingEditor>(script); };
  auto res = m.execute();
  EXPECT_EQ(res["reason"], "fill_timeout");
  using Call = std::tuple<std::string, std::string, double>;
  EXPECT_EQ(script.calls, (std::vector<Call>{{"SL", "sib-r-0001", 1.50}}));
  EXPECT_TRUE(logs.contains("Sibling sib-r-00: SL restore failed: boom"));
  EXPECT_EQ(row("sib-r-0001")["state"], "monitoring");

  // No editor at all: the restoration says so and stops.
  sc.quote(call, 1.95, 2.00);
  held("sib-n-0001");
  run(manual("manual-n-0001"), kNoExits);
  EXPECT_TRUE(logs.contains("Cannot import PositionEditor for sibling restore: position editor not available"));
}

TEST_F(OcaSiblingTest, ExitWhoseCancelWasNotSentKeepsItsOrder) {
  Json before = held("sib-k-0001");
  probe->throw_on("cancel_order");
  ScriptedEditor script;
  OrderManager& m = make(manual("manual-k-0001"), kNoExits);
  m.exit_editor_factory = [&](IBBridge&, LocalDB&) { return std::make_unique<ForwardingEditor>(script); };
  m.execute();
  probe->clear_faults();
  Json after = row("sib-k-0001");
  EXPECT_EQ(after["tp_order_id"], before["tp_order_id"]);
  EXPECT_EQ(after["sl_order_id"], before["sl_order_id"]);
  EXPECT_EQ(after["oca_group"], before["oca_group"]);
  EXPECT_TRUE(script.calls.empty());
  // Still exactly one pair of SELLs for the one held contract.
  int sells_working = 0;
  for (const auto& o : sc.exchange.working_orders())
    if (o.order.action == "SELL") ++sells_working;
  EXPECT_EQ(sells_working, 2);
}

TEST_F(OcaSiblingTest, RestoreWaitsForTheOldExitToEndAtTheBroker) {
  // The re-entry is cancelled as the sibling's take-profit is taken down: that
  // cancel goes out, the stop stays, and the take-profit is all there is to
  // give back. Its old order sits PendingCancel at the exchange meanwhile,
  // past the suspension's pause; a new one beside it would be a second SELL
  // against the one contract held.
  struct Case {
    const char* name;
    double strike;          // a contract of its own, so no case's SELLs refuse another's BUY
    double cancel_latency;  // the old take-profit's PendingCancel at the exchange
    bool fills;             // the old take-profit fills while its cancel is pending
    bool restored;
    const char* log;
  };
  const std::vector<Case> cases{
      {"slow cancel", 5860.0, 3.0, false, true, "Sibling sib-w-1-: TP restored @ $2.10"},
      {"cancel never confirmed", 5870.0, 1e6, false, false,
       "Sibling sib-w-2-: cancel of old TP order {tp} not confirmed by IB within 5s — TP not restored, "
       "position_tracker will repair"},
      {"filled while cancelling", 5880.0, 3.0, true, false,
       "Sibling sib-w-3-: old exit order {tp} filled 1x before its cancel took effect — TP/SL not restored, "
       "position_tracker will reconcile"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sib = "sib-w-" + std::to_string(++n) + "-0001";
    const broker::Contract contract = sc.spxw(c.strike, "C");
    sc.quote(contract, 1.95, 2.00);
    ASSERT_TRUE(run(signal(sib, {{"strike", c.strike}}), kExits)["reason"].is_null());
    const Json before = row(sib);
    const int tp = id_of(before, "tp_order_id"), sl = id_of(before, "sl_order_id");
    sc.exchange.set_cancel_latency(tp, c.cancel_latency);

    Json re = manual("manual-w-" + std::to_string(n));
    re["strike"] = c.strike;
    OrderManager& m = make(re, kNoExits);
    ScriptedEditor script;
    std::string old_status_at_add;
    script.on_add = [&](const std::string&) { old_status_at_add = sc.exchange.order(tp)->status; };
    m.exit_editor_factory = [&](IBBridge&, LocalDB&) { return std::make_unique<ForwardingEditor>(script); };
    probe->before_next("cancel_order", [&] {
      m.request_cancel("user_desktop");
      // After the suspension's pause, while the restore waits.
      if (c.fills) at(2.0, [&] { sc.exchange.fill_order(tp, 1, 2.10); });
    });
    auto res = m.execute();
    EXPECT_EQ(res["status"], "cancelled");

    std::string log = c.log;
    if (auto at_id = log.find("{tp}"); at_id != std::string::npos) log.replace(at_id, 4, std::to_string(tp));
    EXPECT_TRUE(logs.contains(log)) << log;
    using Call = std::tuple<std::string, std::string, double>;
    if (c.restored) {
      EXPECT_EQ(script.calls, (std::vector<Call>{{"TP", sib, 2.10}}));
      EXPECT_TRUE(is_final_order_status(old_status_at_add)) << old_status_at_add;
    } else {
      EXPECT_TRUE(script.calls.empty());
      // Left to the tracker: the row is monitored again and names no take-profit.
      const Json after = row(sib);
      EXPECT_EQ(after["state"], "monitoring");
      EXPECT_TRUE(after["tp_order_id"].is_null());
    }
    // The stop was never taken down: it works on, or the group ended it with the fill.
    EXPECT_EQ(row(sib)["sl_order_id"], sl);
    EXPECT_EQ(is_final_order_status(sc.exchange.order(sl)->status), c.fills);
  }
}

TEST_F(OcaSiblingTest, AnEditAndTheSuspensionOfTheSameSiblingNeverInterleave) {
  // An edit of the sibling holds its placement lock while it replaces the
  // take-profit: the suspension waits for it and takes down the new order,
  // not the one the edit already cancelled.
  Json before = held("sib-l-0001");
  const int old_tp = id_of(before, "tp_order_id");
  ScriptedEditor script;
  OrderManager& m = make(manual("manual-l-0001"), kNoExits);
  m.exit_editor_factory = [&](IBBridge&, LocalDB&) { return std::make_unique<ForwardingEditor>(script); };
  int new_tp = 0;
  std::future<ExecutionResult> res;
  {
    ExitPlacementLock editing(locks.exits, "sib-l-0001");
    res = std::async(std::launch::async, [&m] { return m.execute(); });
    ASSERT_TRUE(test::wait_until([&] { return logs.contains("Re-entry manual-l: suspending TP/SL on 1 sibling"); }));
    ASSERT_TRUE(bridge->cancel_order_by_id(old_tp).value_or(false));
    ASSERT_TRUE(test::wait_until([&] { return is_final_order_status(sc.exchange.order(old_tp)->status); }));
    auto placed = bridge->place_order(
        call, build_exit_order({ExitSide::tp, 2.20, 1, exit_order_ref("sib-l-0001", "tp_edit"),
                                before["oca_group"].get<std::string>(), true}));
    ASSERT_TRUE(placed.ok() && *placed);
    new_tp = (*placed)->order_id();
    db->update_trade_state("sib-l-0001", std::string_view("monitoring"),
                           {{"tp_order_id", new_tp}, {"tp_price", 2.20}});
  }
  EXPECT_EQ(res.get()["status"], "executed");
  bool new_cancelled = false;
  for (const auto& e : sc.exchange.journal("cancel_order")) new_cancelled |= e.id == new_tp;
  EXPECT_TRUE(new_cancelled);
  using Call = std::tuple<std::string, std::string, double>;
  EXPECT_EQ(script.calls, (std::vector<Call>{{"TP", "sib-l-0001", 2.20}, {"SL", "sib-l-0001", 1.50}}));
}

TEST_F(OcaSiblingTest, ASuspendedSiblingRefusesEveryEdit) {
  // While the re-entry holds the sibling's exits, only it gives them back.
  held("sib-x-0001");
  const std::size_t sells_before = sc.orders_sent([](const broker::JournalEntry& e) {
    return e.order.action == "SELL";
  }).size();
  positions::PositionEditor editor(*bridge, *db, locks, nullptr, sc.clock);
  std::vector<std::string> errors;
  OrderManager& m = make(manual("manual-x-0001"), kNoExits);
  ScriptedEditor script;
  m.exit_editor_factory = [&](IBBridge&, LocalDB&) {
    for (const Json& r : {editor.update_tp("sib-x-0001", 2.30), editor.add_sl("sib-x-0001", 1.40),
                          editor.remove_tp("sib-x-0001")})
      errors.push_back(r.value("error", std::string()));
    return std::make_unique<ForwardingEditor>(script);
  };
  EXPECT_EQ(m.execute()["status"], "executed");
  const std::string refused = "Another operation is in progress: closing_in_progress:sibling_suspend_for_reentry";
  EXPECT_EQ(errors, (std::vector<std::string>{refused, refused, refused}));
  EXPECT_EQ(sc.orders_sent([](const broker::JournalEntry& e) { return e.order.action == "SELL"; }).size(),
            sells_before);
  EXPECT_EQ(script.calls.size(), 2u);
}

// The balance check reads the queue's committed funds; this one runs a hook there.
class HookedQueue final : public QueueView {
 public:
  std::function<void()> on_committed;
  double get_committed_funds() const override {
    if (on_committed) on_committed();
    return 0.0;
  }
  double reservation_for(const std::string&) const override { return 0.0; }
  std::size_t waiting_count() const override { return 0; }
  bool is_queued(const std::string&) const override { return false; }
  bool is_running(const std::string&) const override { return false; }
  bool cancel_signal_by_id(const std::string&, const std::string&) override { return false; }
};

TEST_F(OcaSiblingTest, ReEntryCancelledBeforeItsEntryLeavesTheSiblingsExitsAlone) {
  // Cancelled while the balance check reads the account, or in the mode guard.
  const std::vector<std::string> steps{"balance_check", "trading_mode"};
  HookedQueue queue;
  slot.set(&queue);
  const std::string sib = "sib-c-0001";
  Json before = held(sib);
  int n = 0;
  for (const auto& step : steps) {
    const std::string re = "manual-c-" + std::to_string(++n);
    const int cancels = sc.exchange.count("cancel_order");
    OrderManager& m = make(manual(re), kNoExits);
    ScriptedEditor script;
    m.exit_editor_factory = [&](IBBridge&, LocalDB&) { return std::make_unique<ForwardingEditor>(script); };
    if (step == "balance_check")
      queue.on_committed = [&m] { m.request_cancel("user_desktop"); };
    else
      hooks.on_read(step, [&m](int) { m.request_cancel("user_desktop"); });
    auto res = m.execute();
    queue.on_committed = {};
    hooks.on_read(step, {});

    EXPECT_EQ(res["status"], "cancelled") << step;
    EXPECT_EQ(res["reason"], "user_cancel_desktop") << step;
    EXPECT_EQ(sc.exchange.count("cancel_order"), cancels) << step;
    EXPECT_TRUE(script.calls.empty()) << step;
    Json after = row(sib);
    EXPECT_EQ(after["tp_order_id"], before["tp_order_id"]) << step;
    EXPECT_EQ(after["sl_order_id"], before["sl_order_id"]) << step;
    EXPECT_EQ(after["oca_group"], before["oca_group"]) << step;
    for (const char* key : {"tp_order_id", "sl_order_id"}) {
      auto o = sc.exchange.order(id_of(before, key));
      ASSERT_TRUE(o.has_value()) << step;
      EXPECT_FALSE(is_final_order_status(o->status)) << step << " " << key;
    }
  }
  slot.clear_if(&queue);
  for (const auto& e : buys()) EXPECT_NE(e.order.order_ref.rfind("manual-c", 0), 0u);
}

TEST_F(OcaSiblingTest, ReEntryCancelledDuringTheSuspensionTakesNoMoreExitsAndGivesBackWhatItTook) {
  // The cancel lands as the first sibling's take-profit is taken down: that
  // cancel is already on its way, nothing after it may follow.
  // Two siblings: one bought without exits (no BUY goes out beside working
  // SELLs) and given a take-profit by hand afterwards, one with its pair.
  ASSERT_EQ(run(signal("sib-d-0002"), kNoExits)["status"], "executed");
  sc.quote(call, 1.95, 2.00);
  Json first = held("sib-d-0001");
  positions::PositionEditor editor(*bridge, *db, locks, nullptr, sc.clock);
  const Json added = editor.add_tp("sib-d-0002", 2.10);
  ASSERT_EQ(added.value("success", false), true) << added.dump();
  Json second = row("sib-d-0002");
  ASSERT_TRUE(second["tp_order_id"].is_number());
  const int cancels = sc.exchange.count("cancel_order");
  OrderManager& m = make(manual("manual-d-0001"), kNoExits);
  ScriptedEditor script;
  m.exit_editor_factory = [&](IBBridge&, LocalDB&) { return std::make_unique<ForwardingEditor>(script); };
  probe->before_next("cancel_order", [&m] { m.request_cancel("user_desktop"); });
  auto res = m.execute();

  EXPECT_EQ(res["status"], "cancelled");
  EXPECT_EQ(res["reason"], "user_cancel_desktop");
  // Siblings are taken down in the order the database lists them.
  const bool first_went = !sc.exchange.order(id_of(first, "tp_order_id")).has_value() ||
                          is_final_order_status(sc.exchange.order(id_of(first, "tp_order_id"))->status);
  const Json& taken = first_went ? first : second;
  const Json& kept = first_went ? second : first;
  EXPECT_EQ(sc.exchange.count("cancel_order"), cancels + 1);
  for (const auto& [r, key] : {std::pair{&taken, "sl_order_id"}, {&kept, "tp_order_id"}, {&kept, "sl_order_id"}}) {
    if (!(*r)[key].is_number()) continue;
    auto o = sc.exchange.order(id_of(*r, key));
    ASSERT_TRUE(o.has_value()) << key;
    EXPECT_FALSE(is_final_order_status(o->status)) << (*r)["signal_id"] << " " << key;
  }
  Json kept_after = row(kept["signal_id"].get<std::string>());
  EXPECT_EQ(kept_after["tp_order_id"], kept["tp_order_id"]);
  EXPECT_EQ(kept_after["sl_order_id"], kept["sl_order_id"]);
  EXPECT_EQ(kept_after["oca_group"], kept["oca_group"]);
  // The take-profit that went down is given back, and only it.
  ASSERT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(std::get<0>(script.calls[0]), "TP");
  EXPECT_EQ(std::get<1>(script.calls[0]), taken["signal_id"].get<std::string>());
  for (const auto& e : buys()) EXPECT_NE(e.order.order_ref.rfind("manual-d", 0), 0u);
}

}  // namespace
}  // namespace morvane

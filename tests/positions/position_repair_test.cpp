// Protection repair on the simulated exchange: the polls that must confirm a
// missing exit, the graces and guards that hold repair back, what is sent
// (only the missing sides, at the stored prices, sized to the trade), the
// failure count, cooldown, exhaustion and terminal stops with their persisted
// counters, and the paths that must never place a side twice.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "broker/errors.h"
#include "broker/sim_exchange.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/exit_placement_lock.h"
#include "tracker_fixture.h"

namespace morvane {
namespace {

using positions::PositionTracker;
using test::wait_until;

// Epoch seconds of a wall time on the scenario's day (2026-03-10) in New York.
double et(int hour, int minute) { return *timeutil::from_zone(2026, 3, 10, hour, minute, 0, timeutil::kMarketZone); }

class RepairTest : public test::TrackerTest {
 protected:
  RepairTest() { wire(); }

  void wire() {
    tracker->on_protection_issue = [this](const Json& r, const std::string& missing, const std::string& status) {
      std::lock_guard<std::mutex> g(m);
      events.push_back(value::text_of(r["signal_id"]) + " " + status + " " + missing);
      issue_rows.push_back(r);
    };
    tracker->on_position_update = [this] {
      std::lock_guard<std::mutex> g(m);
      events.push_back("update");
    };
  }
  // A process restart: a new tracker over the same database, started once.
  void restart() {
    make_tracker();
    wire();
    tracker->start();
    tracker->stop();
  }
  // One poll stamps the trade's first sighting; 45 s later both the start-up
  // grace and the trade's exit grace are over.
  void past_graces() {
    cycle();
    tclock.advance(PositionTracker::STARTUP_PROTECTION_GRACE_SEC);
  }
  void cancel(int order_id) {
    sc.exchange.cancel_order_at_exchange(order_id);
    ASSERT_TRUE(bridge_sees(order_id, "Cancelled"));
  }
  // A monitored trade whose take-profit and stop-loss were both cancelled at the exchange.
  test::OpenTrade open_naked(const std::string& id, double strike) {
    test::OpenTrade t = open_trade(id, strike);
    cancel(t.tp_id);
    cancel(t.sl_id);
    return t;
  }
  // Orders of the trade sent since the journal was last cleared.
  std::vector<broker::Order> sent(const std::string& id, const std::string& type = "") {
    std::vector<broker::Order> out;
    for (const auto& e : sc.exchange.journal("place_order"))
      if (e.order.order_ref.rfind(id.substr(0, 16) + "_", 0) == 0 && (type.empty() || e.order.order_type == type))
        out.push_back(e.order);
    return out;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  std::vector<std::string> attempt(const std::string& id, const std::string& missing, const std::string& outcome) {
    return {id + " repair_attempt_started " + missing, id + " " + outcome + " " + missing, "update"};
  }
  std::map<std::string, std::string> persisted(const std::string& id) {
    auto all = db->safety_counter_load_namespace(PositionTracker::SAFETY_NS);
    auto it = all.find(id);
    return it == all.end() ? std::map<std::string, std::string>{} : std::map<std::string, std::string>(
                                                                        it->second.begin(), it->second.end());
  }
  int failures(const std::string& id) {
    auto mem = tracker->memory();
    return mem.repair_failures.count(id) ? mem.repair_failures.at(id) : 0;
  }
  bool terminal(const std::string& id) { return tracker->memory().terminal_unhealable.count(id) > 0; }
  bool working(int order_id) {
    auto o = sc.exchange.order(order_id);
    return o && (o->status == "Submitted" || o->status == "PreSubmitted");
  }

  std::vector<std::string> events;
  std::vector<Json> issue_rows;
};

// The graces run on the monotonic clock: a wall clock set back (a time sync
// after drift, a zone set right) starts neither the start-up grace nor the
// trade's exit grace again, so a stop missing then is repaired as ever.
TEST_F(RepairTest, AWallClockSetBackStartsNoGraceAgain) {
  const std::string id = "rep-clockback-abcdefg";
  auto t = open_trade(id, 5805);
  past_graces();
  tclock.set_now(tclock.now() - 120);
  cancel(t.sl_id);
  sc.exchange.clear_journal();
  cycles(3);
  EXPECT_EQ(seen(), attempt(id, "SL", "repair_ok"));
  EXPECT_EQ(sent(id).size(), 1u);
}

TEST_F(RepairTest, ConfirmedMissingStopLossIsRepairedAtItsStoredPrice) {
  const std::string id = "rep-main-abcdefghijkl";
  auto t = open_trade(id, 5800);
  cancel(t.sl_id);
  // The row lost the take-profit's id; reconciliation finds it at the broker.
  db->execute("UPDATE trade_log SET tp_order_id = NULL WHERE signal_id = ?", {id});
  sc.exchange.clear_journal();
  past_graces();
  cycles(2);
  const std::string id8 = text::id8(id);
  EXPECT_TRUE(logs.contains("Protection issue candidate for " + id8 + " (SL) seen 1/3 polls — waiting for confirmation"));
  EXPECT_TRUE(logs.contains("Protection issue candidate for " + id8 + " (SL) seen 2/3 polls — waiting for confirmation"));
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(sent(id).empty());

  cycle();
  EXPECT_EQ(seen(), attempt(id, "SL", "repair_ok"));
  ASSERT_EQ(issue_rows.size(), 2u);
  EXPECT_EQ(issue_rows[0]["tp_order_id"], t.tp_id);  // the reconciled row
  auto orders = sent(id);
  ASSERT_EQ(orders.size(), 1u);
  const broker::Order& sl = orders[0];
  EXPECT_EQ(sl.action, "SELL");
  EXPECT_EQ(sl.order_type, "STP LMT");
  EXPECT_EQ(sl.total_quantity, 1);
  EXPECT_DOUBLE_EQ(sl.aux_price, 1.50);
  EXPECT_DOUBLE_EQ(sl.lmt_price, 1.40);
  EXPECT_EQ(sl.open_close, "C");
  EXPECT_EQ(sl.order_ref, id.substr(0, 16) + "_sl");
  EXPECT_EQ(sl.oca_group, "signal_" + id.substr(0, 8));
  Json r = row(id);
  EXPECT_EQ(r["state"], "monitoring");
  EXPECT_NE(r["sl_order_id"], t.sl_id);
  EXPECT_TRUE(working(static_cast<int>(value::read_whole(r["sl_order_id"]).value_or(0))));
  EXPECT_TRUE(logs.contains("CRITICAL: " + id8 + " is missing SL protection on IB. Attempting automatic repair."));
  EXPECT_TRUE(logs.contains("Protection repair for " + id8 +
                            ": using DB sl_price $1.5 (user-set) instead of settings default"));
  EXPECT_TRUE(logs.contains("Protection repair completed for " + id8 + " (TP=OK, SL=OK)"));
  EXPECT_FALSE(tracker->memory().protection_missing.count(id));

  cycles(5);
  EXPECT_EQ(sent(id).size(), 1u);
  EXPECT_EQ(seen().size(), 3u);
}

TEST_F(RepairTest, ConfirmationCountsOnlyTheSameMissingParts) {
  const std::string id = "rep-count-abcdefghijk";
  auto t = open_naked(id, 5805);
  past_graces();
  cycles(2);
  auto count = [&] { return tracker->memory().protection_missing.at(id); };
  EXPECT_EQ(count(), std::make_pair(std::string("TP+SL"), 2));

  // The take-profit is back at the broker: only the stop-loss is missing now.
  auto tp = bridge->place_order(t.contract, exit_order(id, "tp", 1, 3.0)).value_or(nullptr);
  ASSERT_TRUE(tp && bridge_sees(tp->order_id(), "Submitted"));
  cycle();
  EXPECT_EQ(count(), std::make_pair(std::string("SL"), 1));
  cycle();
  EXPECT_EQ(count(), std::make_pair(std::string("SL"), 2));

  // A take-profit nobody can tell about is neither counted nor resets the count.
  cancel(tp->order_id());
  db->execute("UPDATE trade_log SET tp_order_id = 987654 WHERE signal_id = ?", {id});
  cycles(3);
  EXPECT_EQ(count(), std::make_pair(std::string("SL"), 2));
  EXPECT_TRUE(seen().empty());

  db->execute("UPDATE trade_log SET tp_order_id = ? WHERE signal_id = ?", {t.tp_id, id});
  cycle();
  EXPECT_EQ(count(), std::make_pair(std::string("TP+SL"), 1));
  EXPECT_TRUE(seen().empty());
}

// Trades missing both exits that repair must leave alone, beside one it
// repairs in the same polls.
TEST_F(RepairTest, NoRepairWhereTheTradeIsNotRepairable) {
  struct Case {
    const char* name;
    Json columns;
    std::string log;  // "" when none is asked for
  };
  const std::vector<Case> cases{
      {"filled state", {{"state", "filled"}}, ""},
      {"0DTE close exhausted",
       {{"reject_reason", "warning_oca_not_verified_manual_monitoring_active|0dte_close_exhausted:3_attempts"}},
       ": 0DTE close already exhausted (warning_oca_not_verified_manual_monitoring_active|0dte_close_exhausted:3_"
       "attempts)"},
      {"being closed", {{"close_initiated_by", "user_single"}, {"close_method", "market"}},
       ": close already in progress (user_single:market)"},
      {"no fill price", {{"fill_price", 0}}, ""},
      {"no fill quantity", {{"fill_qty", 0}}, ""},
  };
  std::vector<std::string> ids;
  double strike = 5810;
  for (const auto& c : cases) {
    ids.push_back(std::string("rep-no-") + std::to_string(ids.size()) + "-abcdefghijk");
    auto t = open_trade(ids.back(), strike += 5, 1, 2.0, true, c.columns);
    cancel(t.tp_id);
    cancel(t.sl_id);
  }
  const std::string control = "rep-no-control-abcdefg";
  auto ct = open_trade(control, strike += 5);
  cancel(ct.sl_id);
  sc.exchange.clear_journal();
  past_graces();
  cycles(6);
  EXPECT_EQ(seen(), attempt(control, "SL", "repair_ok"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(sent(ids[i]).empty());
    EXPECT_FALSE(tracker->memory().protection_missing.count(ids[i]));
    if (!cases[i].log.empty()) {
      EXPECT_TRUE(logs.contains("Skipping protection repair for " + text::id8(ids[i]) + cases[i].log));
    }
  }

  // After 16:00 Eastern on the expiry day nothing is repaired any more.
  cancel(value::read_whole(row(control)["sl_order_id"]).value_or(0));
  tclock.set_now(et(16, 30));
  cycles(6);
  EXPECT_EQ(seen().size(), 3u);
  EXPECT_EQ(sent(control).size(), 1u);
  EXPECT_TRUE(logs.contains("Skipping protection repair for " + text::id8(control) + ": contract expiry " +
                            sc.exchange.today() + " has passed"));
}

TEST_F(RepairTest, GracesHoldRepairBack) {
  // Start-up grace: 45 s from the tracker's construction, although the
  // trade's 30 s exit grace is over first.
  const std::string a = "rep-grace-a-abcdefghi";
  auto ta = open_trade(a, 5850);
  cancel(ta.sl_id);
  cycle();
  tclock.advance(44);
  cycles(5);
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(tracker->memory().protection_missing.count(a));
  tclock.advance(1);
  cycles(3);
  EXPECT_EQ(seen(), attempt(a, "SL", "repair_ok"));

  // Exit grace: 30 s from the first poll that saw the position.
  events.clear();
  const std::string b = "rep-grace-b-abcdefghi";
  auto tb = open_trade(b, 5855);
  cancel(tb.sl_id);
  cycle();
  tclock.advance(29);
  cycles(5);
  EXPECT_TRUE(seen().empty());
  tclock.advance(1);
  cycles(3);
  EXPECT_EQ(seen(), attempt(b, "SL", "repair_ok"));

  // Exit-resolution grace: 8 s after an exit fill was seen.
  events.clear();
  const std::string c = "rep-grace-c-abcdefghi";
  auto tc = open_trade(c, 5860);
  cancel(tc.sl_id);
  cycle();
  tclock.advance(30);
  steps().mark_exit_resolution(c);
  cycles(5);
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(steps().ensure_protection(row(c)));
  tclock.advance(PositionTracker::EXIT_RESOLUTION_GRACE_SEC);
  cycles(3);
  EXPECT_EQ(seen(), attempt(c, "SL", "repair_ok"));
}

TEST_F(RepairTest, StoredPricesSurviveTheFillPriceChecks) {
  const std::string id = "rep-stored-abcdefghij";
  auto t = open_trade(id, 5865, 1, 2.10, true, {{"tp_price", 2.00}, {"sl_price", 1.60}});
  sc.quote(t.contract, 1.80, 1.90);  // the take-profit at 2.00 rests
  cancel(t.tp_id);
  cancel(t.sl_id);
  sc.exchange.clear_journal();
  past_graces();
  cycles(3);
  EXPECT_EQ(seen(), attempt(id, "TP+SL", "repair_ok"));
  EXPECT_TRUE(logs.contains("Protection repair for " + text::id8(id) +
                            ": using synthetic fill_price $1.95 (original $2.1) to honour user-set exits"));
  auto tp = sent(id, "LMT");
  auto sl = sent(id, "STP LMT");
  ASSERT_EQ(tp.size(), 1u);
  ASSERT_EQ(sl.size(), 1u);
  EXPECT_DOUBLE_EQ(tp[0].lmt_price, 2.00);
  EXPECT_DOUBLE_EQ(sl[0].aux_price, 1.60);
  EXPECT_DOUBLE_EQ(sl[0].lmt_price, 1.50);
  EXPECT_DOUBLE_EQ(row(id)["tp_price"].get<double>(), 2.00);
}

TEST_F(RepairTest, UserRemovedSidesAreNeverSent) {
  struct Case {
    const char* removed;
    const char* missing;
    const char* type_sent;
    const char* completed;
  };
  const std::vector<Case> cases{{"tp_user_removed", "SL", "STP LMT", "(TP=OFF, SL=OK)"},
                                {"sl_user_removed", "TP", "LMT", "(TP=OK, SL=OFF)"}};
  double strike = 5870;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    events.clear();
    const std::string id = std::string("rep-") + c.removed + "-abcdef";
    auto t = open_trade(id, strike += 5, 1, 2.0, true, {{c.removed, 1}});
    cancel(t.tp_id);
    cancel(t.sl_id);
    sc.exchange.clear_journal();
    past_graces();
    cycles(3);
    EXPECT_EQ(seen(), attempt(id, c.missing, "repair_ok"));
    auto orders = sent(id);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].order_type, c.type_sent);
    EXPECT_TRUE(logs.contains("Protection repair completed for " + text::id8(id) + " " + c.completed));
    cycles(6);
    EXPECT_EQ(sent(id).size(), 1u);
  }
}

// Two trades on one contract: the broker holds 3 + 2, and the second trade's
// exits must cover only its own 2 (5 would be refused as uncovered beside the
// first trade's working pair). A position reduced by hand sizes to what is held.
TEST_F(RepairTest, ExitsAreSizedToTheSmallerOfLiveAndTradeQuantity) {
  const std::string first = "rep-shareA-abcdefghi";
  const std::string second = "rep-shareB-abcdefghi";
  auto a = open_trade(first, 5890, 3);
  open_trade(second, 5890, 2, 2.0, false);
  hold(a.contract, 5);
  const std::string reduced = "rep-reduced-abcdefgh";
  auto r = open_trade(reduced, 5895, 3);
  cancel(r.tp_id);
  cancel(r.sl_id);
  hold(r.contract, 1);
  sc.exchange.clear_journal();
  past_graces();
  cycles(3);

  for (const auto& [id, qty] : {std::pair<std::string, int>{second, 2}, {reduced, 1}}) {
    SCOPED_TRACE(id);
    auto orders = sent(id);
    ASSERT_EQ(orders.size(), 2u);
    for (const auto& o : orders) EXPECT_EQ(o.total_quantity, qty);
    Json after = row(id);
    EXPECT_TRUE(working(static_cast<int>(value::read_whole(after["tp_order_id"]).value_or(0))));
    EXPECT_TRUE(working(static_cast<int>(value::read_whole(after["sl_order_id"]).value_or(0))));
  }
  EXPECT_TRUE(sent(first).empty());
  EXPECT_TRUE(working(a.tp_id) && working(a.sl_id));
  EXPECT_TRUE(logs.contains("Exit repair for " + text::id8(second) +
                            ": live broker quantity 5 is shared; sizing exits to the trade's fill_qty 2"));
}

TEST_F(RepairTest, FailuresCoolDownThenExhaustAcrossARestart) {
  const std::string id = "rep-fail-abcdefghijkl";
  const std::string id8 = text::id8(id);
  auto t = open_trade(id, 5900);
  cancel(t.sl_id);
  sc.exchange.reject_orders_with_ref_suffix("_sl", broker::err::PRICE_VARIATION, broker::err::PRICE_VARIATION_TEXT);
  const std::string error = "[110] " + std::string(broker::err::PRICE_VARIATION_TEXT);
  sc.exchange.clear_journal();
  past_graces();
  cycles(3);
  EXPECT_EQ(seen(), attempt(id, "SL", "repair_failed"));
  EXPECT_EQ(sent(id, "STP LMT").size(), 3u);  // three passes
  EXPECT_TRUE(sent(id, "LMT").empty());
  EXPECT_EQ(failures(id), 1);
  EXPECT_EQ(tracker->memory().last_repair_error.at(id), error);
  EXPECT_EQ(persisted(id), (std::map<std::string, std::string>{{"consecutive_repair_failures", "1"},
                                                                {"last_repair_error", error}}));
  EXPECT_TRUE(logs.contains("Protection repair FAILED for " + id8 +
                            " (missing SL). Attempt 1/3. Will retry after cooldown."));

  // Confirmed again within the 60 s: nothing is sent.
  cycles(3);
  EXPECT_TRUE(logs.contains("Protection issue still present for " + id8 + " (SL) but heal is in cooldown"));
  EXPECT_EQ(sent(id).size(), 3u);
  EXPECT_EQ(seen().size(), 3u);

  tclock.advance(60);
  cycles(3);
  EXPECT_EQ(failures(id), 2);
  EXPECT_EQ(sent(id).size(), 6u);

  restart();
  EXPECT_EQ(failures(id), 2);
  events.clear();
  // The new tracker's start-up grace runs again.
  cycle();
  tclock.advance(44);
  cycles(4);
  EXPECT_EQ(sent(id).size(), 6u);
  EXPECT_TRUE(seen().empty());
  tclock.advance(1);
  cycles(3);
  EXPECT_EQ(seen(), attempt(id, "SL", "repair_failed"));
  EXPECT_TRUE(logs.contains("Protection repair FAILED for " + id8 +
                            " (missing SL). Attempt 3/3. Max attempts reached — no further retries."));
  EXPECT_EQ(persisted(id).at("consecutive_repair_failures"), "3");

  tclock.advance(60);
  cycles(3);
  EXPECT_TRUE(logs.contains("Protection repair EXHAUSTED for " + id8 +
                            " (SL) after 3 consecutive failures. Suppressing further attempts — user must fix "
                            "manually or close position."));
  EXPECT_TRUE(terminal(id));
  tclock.advance(60);
  cycles(6);
  EXPECT_EQ(sent(id).size(), 9u);
  EXPECT_EQ(seen().size(), 3u);
}

TEST_F(RepairTest, SuccessAfterAFailureClearsTheCountersWhateverTheCallbacksDo) {
  const std::string id = "rep-clear-abcdefghijk";
  auto t = open_trade(id, 5905);
  cancel(t.sl_id);
  sc.exchange.reject_next_orders(3, broker::err::PRICE_VARIATION, broker::err::PRICE_VARIATION_TEXT);
  past_graces();
  cycles(3);
  ASSERT_EQ(failures(id), 1);
  ASSERT_FALSE(persisted(id).empty());

  tracker->on_protection_issue = [](const Json&, const std::string&, const std::string&) {
    throw std::runtime_error("window gone");
  };
  tracker->on_position_update = [] { throw std::runtime_error("window gone"); };
  tclock.advance(60);
  EXPECT_NO_THROW(cycles(3));
  EXPECT_EQ(failures(id), 0);
  EXPECT_FALSE(tracker->memory().last_repair_error.count(id));
  EXPECT_TRUE(persisted(id).empty());
  EXPECT_TRUE(working(static_cast<int>(value::read_whole(row(id)["sl_order_id"]).value_or(0))));
  EXPECT_TRUE(logs.contains("Protection repair completed for " + text::id8(id) + " (TP=OK, SL=OK)"));
}

TEST_F(RepairTest, TerminalBrokerErrorsStopRepairAtTheFirstFailure) {
  struct Case {
    const char* name;
    bool tp_missing;
    std::vector<std::tuple<std::string, int, std::string>> rejections;
    std::string error;
    std::size_t orders;
  };
  const std::string uncovered = broker::err::UNCOVERED_TEXT;
  const std::string price = broker::err::PRICE_VARIATION_TEXT;
  const std::string permission = "Error validating request.-'bN' : cause - No trading permission for this contract";
  const std::vector<Case> cases{
      {"uncovered take-profit", true, {{"_tp", 201, uncovered}, {"_sl", 110, price}},
       "[201] " + uncovered + " ; [110] " + price, 2},
      {"no permission for the stop-loss", false, {{"_sl", 321, permission}}, "[321] " + permission, 3},
  };
  double strike = 5910;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    sc.exchange.clear_rejections();
    const std::string id = "rep-term-" + std::to_string(static_cast<int>(strike)) + "-abcdefgh";
    auto t = open_trade(id, strike += 5);
    if (c.tp_missing) cancel(t.tp_id);
    cancel(t.sl_id);
    for (const auto& [suffix, code, text] : c.rejections) sc.exchange.reject_orders_with_ref_suffix(suffix, code, text);
    sc.exchange.clear_journal();
    const std::string parts = c.tp_missing ? "TP+SL" : "SL";
    past_graces();
    cycles(3);
    EXPECT_EQ(seen(), attempt(id, parts, "repair_failed_terminal"));
    EXPECT_EQ(sent(id).size(), c.orders);
    EXPECT_TRUE(terminal(id));
    EXPECT_EQ(failures(id), 3);
    auto stored = persisted(id);
    EXPECT_EQ(stored["terminal_unhealable"], "1");
    EXPECT_EQ(stored["consecutive_repair_failures"], "3");
    EXPECT_EQ(stored["last_repair_error"], c.error);
    EXPECT_TRUE(logs.contains("Protection repair TERMINAL FAILURE for " + text::id8(id) + " (missing " + parts +
                              "). Cause: " + text::first_chars(c.error, 200) +
                              ". Suppressing further repair attempts — manual intervention required."));
    tclock.advance(60);
    cycles(6);
    EXPECT_EQ(sent(id).size(), c.orders);
    EXPECT_EQ(seen().size(), 3u);
  }
}

// A take-profit the broker refuses is placed once, never chased nearer the
// market; the stop survives a restart and ends when the user sets a take-profit.
TEST_F(RepairTest, RefusedTakeProfitStopsRepairUntilTheUserSetsOne) {
  const std::string id = "rep-tpstop-abcdefghij";
  const std::string id8 = text::id8(id);
  auto t = open_naked(id, 5940);
  sc.exchange.reject_orders_with_ref_suffix("_tp", broker::err::PRICE_VARIATION, broker::err::PRICE_VARIATION_TEXT);
  sc.exchange.clear_journal();
  past_graces();
  cycles(3);
  EXPECT_EQ(seen(), attempt(id, "TP+SL", "repair_failed"));
  EXPECT_EQ(sent(id, "LMT").size(), 1u);
  EXPECT_EQ(sent(id, "STP LMT").size(), 1u);
  EXPECT_TRUE(logs.contains("Protection repair for " + id8 +
                            ": TP price rejected by IB after 2 attempts. STOPPING — position is UNPROTECTED. User "
                            "must set TP manually via Edit."));
  EXPECT_TRUE(terminal(id));
  EXPECT_EQ(failures(id), 1);
  EXPECT_EQ(persisted(id).at("terminal_unhealable"), "1");

  restart();
  EXPECT_TRUE(terminal(id));
  past_graces();
  cycles(6);
  EXPECT_EQ(sent(id).size(), 2u);

  // The user sets a take-profit through the editor.
  sc.exchange.clear_rejections();
  auto tp = bridge->place_order(t.contract, exit_order(id, "tp", 1, 3.20)).value_or(nullptr);
  ASSERT_TRUE(tp && bridge_sees(tp->order_id(), "Submitted"));
  db->update_trade_state(id, TradeState::Monitoring, {{"tp_order_id", tp->order_id()}, {"tp_price", 3.20}});
  cycle();
  EXPECT_TRUE(logs.contains("Terminal-unhealable cleared for " + id8 + ": user manually set TP (order alive)"));
  EXPECT_FALSE(terminal(id));
  EXPECT_EQ(failures(id), 0);
  cycles(4);
  EXPECT_EQ(sent(id).size(), 3u);  // only the user's
}

// A broker whose id sequence went back refuses an exit's id as a duplicate
// (103): the refusal is of the id, not of the exit, so the exit goes out
// again with a fresh id and the trade ends protected.
TEST_F(RepairTest, DuplicateOrderIdIsPlacedAgainWithAFreshId) {
  const std::string id = "rep-dupid-abcdefghijk";
  const std::string id8 = text::id8(id);
  open_naked(id, 5945);
  sc.exchange.reject_next_orders(1, broker::err::DUPLICATE_ORDER_ID, broker::err::DUPLICATE_ORDER_ID_TEXT);
  sc.exchange.clear_journal();
  past_graces();
  cycles(3);
  EXPECT_EQ(seen(), attempt(id, "TP+SL", "repair_ok"));
  const auto tps = sent(id, "LMT");
  ASSERT_EQ(tps.size(), 2u);
  const int refused = tps[0].order_id;
  EXPECT_GT(tps[1].order_id, refused);
  EXPECT_TRUE(logs.contains("TP order id " + std::to_string(refused) + " refused as a duplicate for " + id8 +
                            " — placing it again with a fresh id"));
  EXPECT_FALSE(terminal(id));
  Json r = row(id);
  const int tp_id = static_cast<int>(value::read_whole(r["tp_order_id"]).value_or(0));
  const int sl_id = static_cast<int>(value::read_whole(r["sl_order_id"]).value_or(0));
  EXPECT_EQ(tp_id, tps[1].order_id);
  EXPECT_TRUE(working(tp_id));
  EXPECT_TRUE(working(sl_id));
}

// A position read the broker did not answer says nothing about the position:
// the attempt fails without counting. An answer without the position counts.
TEST_F(RepairTest, FailedPositionReadIsNotCountedAsAFailure) {
  const std::string id = "rep-read-abcdefghijkl";
  auto t = open_trade(id, 5945);
  cancel(t.sl_id);
  sc.exchange.clear_journal();
  past_graces();
  cycles(2);
  sc.exchange.fail_position_reads(1);
  EXPECT_TRUE(steps().ensure_protection(row(id)));
  EXPECT_EQ(seen(), attempt(id, "SL", "repair_failed"));
  EXPECT_TRUE(sent(id).empty());
  EXPECT_EQ(failures(id), 0);
  EXPECT_TRUE(persisted(id).empty());

  sc.exchange.external_close(test::TRACKER_ACCOUNT, t.contract);
  ASSERT_TRUE(wait_until([&] { return bridge->get_positions().value_or({}).empty(); }));
  tclock.advance(60);
  EXPECT_TRUE(steps().ensure_protection(row(id)));
  EXPECT_TRUE(logs.contains("Exit repair skipped for " + text::id8(id) + ": no matching live broker position found"));
  EXPECT_EQ(failures(id), 1);
  EXPECT_EQ(persisted(id).at("consecutive_repair_failures"), "1");
  EXPECT_TRUE(sent(id).empty());
}

// An exit the broker could not be asked about may be working: the checks
// neither count nor place while the working orders go unread. Once they are
// read, an exit the broker does not know is repaired as ever.
TEST_F(RepairTest, UnreadWorkingOrdersNeverPlaceASecondExit) {
  const std::string id = "rep-unread-abcdefghij";
  auto t = open_trade(id, 5950);
  cancel(t.sl_id);
  db->execute("UPDATE trade_log SET sl_order_id = 987655 WHERE signal_id = ?", {id});
  sc.exchange.clear_journal();
  past_graces();
  const int to_repair = PositionTracker::UNKNOWN_EXIT_POLLS + PositionTracker::PROTECTION_CONFIRM_THRESHOLD;
  probe->throw_on("open_trades");
  cycles(to_repair + 2);
  probe->clear_faults();
  EXPECT_TRUE(sent(id).empty());
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(tracker->memory().unknown_exit_polls.count(id));
  EXPECT_FALSE(tracker->memory().protection_missing.count(id));

  cycles(to_repair);
  EXPECT_EQ(seen(), attempt(id, "SL", "repair_ok"));
  EXPECT_EQ(sent(id, "STP LMT").size(), 1u);
  EXPECT_TRUE(sent(id, "LMT").empty());
}

TEST_F(RepairTest, UnqualifiableContractCountsAsAFailure) {
  const std::string id = "rep-qual-abcdefghijkl";
  auto t = open_trade(id, 5955);
  cancel(t.sl_id);
  sc.exchange.clear_journal();
  past_graces();
  sc.exchange.fail_requests("contract_details", 1, broker::err::NO_SECURITY_DEFINITION,
                            broker::err::NO_SECURITY_DEFINITION_TEXT);
  cycles(3);
  EXPECT_EQ(seen(), attempt(id, "SL", "repair_failed"));
  EXPECT_TRUE(logs.contains("Exit repair failed for " + text::id8(id) + ": contract re-qualification failed"));
  EXPECT_EQ(failures(id), 1);
  EXPECT_TRUE(sent(id).empty());
}

// Recovery (or the lifecycle) placing this trade's exits holds the trade's
// exit-placement lock: repair skips that round, counts nothing, and finds the
// exit in place afterwards.
TEST_F(RepairTest, RepairStepsAsideWhileAnotherPathPlacesExits) {
  const std::string id = "rep-lock-abcdefghijkl";
  auto t = open_trade(id, 5950);
  cancel(t.sl_id);
  sc.exchange.clear_journal();
  past_graces();
  cycles(2);

  std::promise<void> held, go;
  std::thread recovery([&, go_f = go.get_future()]() mutable {
    ExitPlacementLock placing(locks.exits, id);
    held.set_value();
    go_f.wait();
    auto sl = bridge->place_order(t.contract, exit_order(id, "sl", 1, 1.5)).value_or(nullptr);
    if (sl) db->update_trade_state(id, TradeState::Monitoring, {{"sl_order_id", sl->order_id()}});
  });
  held.get_future().wait();
  cycle();
  EXPECT_TRUE(logs.contains("Protection repair for " + text::id8(id) +
                            " (SL) deferred: exits are being placed by another path"));
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(sent(id).empty());
  EXPECT_EQ(failures(id), 0);
  EXPECT_FALSE(tracker->memory().last_heal_attempt.count(id));
  go.set_value();
  recovery.join();
  const int placed = static_cast<int>(value::read_whole(row(id)["sl_order_id"]).value_or(0));
  ASSERT_NE(placed, t.sl_id);
  ASSERT_TRUE(wait_until([&] {
    settle();
    return working(placed);
  }));
  cycles(5);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(sent(id).size(), 1u);
  EXPECT_FALSE(tracker->memory().protection_missing.count(id));
}

// A row that lost its exits' ids and group (a position adopted after the
// database was lost) takes over the contract's working exits that no other
// open row owns, with their prices and group, instead of having a second set
// placed beside them. Exits another open row of the contract owns stay its.
TEST_F(RepairTest, WorkingExitsOfTheContractAreTakenOverInsteadOfPlacedAgain) {
  for (const bool owner_open : {false, true}) {
    SCOPED_TRACE(owner_open ? "exits owned by another open row" : "exits no row owns");
    db->execute("DELETE FROM trade_log");
    const std::string owner = owner_open ? "own-exits-abcdefghijk" : "gone-exits-abcdefghij";
    const double strike = owner_open ? 5825 : 5820;
    auto t = open_trade(owner, strike);
    const std::string adopted = "recovered_00112233445566";
    Json r = row(owner);
    for (const char* k : {"id", "tp_order_id", "sl_order_id", "oca_group", "tp_price", "sl_price"}) r.erase(k);
    r["signal_id"] = adopted;
    r["strategy_id"] = "recovered";
    if (owner_open)
      hold(t.contract, 2, 200.0);  // the adopted row's contract beside the owner's
    else
      db->execute("DELETE FROM trade_log WHERE signal_id = ?", {owner});
    test::insert_trade_row(*db, r);
    sc.exchange.clear_journal();
    make_tracker();
    wire();
    past_graces();
    cycles(3);
    const Json after = row(adopted);
    if (!owner_open) {
      EXPECT_TRUE(seen().empty()) << testing::PrintToString(seen());
      EXPECT_TRUE(sc.exchange.journal("place_order").empty());
      EXPECT_EQ(after["tp_order_id"], t.tp_id);
      EXPECT_EQ(after["sl_order_id"], t.sl_id);
      EXPECT_EQ(after["oca_group"], "signal_" + owner.substr(0, 8));
      EXPECT_DOUBLE_EQ(value::read_number(after["tp_price"]).value_or(0), 3.00);
      EXPECT_DOUBLE_EQ(value::read_number(after["sl_price"]).value_or(0), 1.50);
      // The repair itself takes them over too, placing nothing.
      db->execute("UPDATE trade_log SET tp_order_id = NULL, sl_order_id = NULL, oca_group = NULL WHERE signal_id = ?",
                  {adopted});
      EXPECT_TRUE(steps().repair_missing_exit_orders(row(adopted), false, false));
      EXPECT_EQ(row(adopted)["tp_order_id"], t.tp_id);
      EXPECT_TRUE(sc.exchange.journal("place_order").empty());
    } else {
      EXPECT_NE(after["tp_order_id"], t.tp_id);
      EXPECT_NE(after["oca_group"], row(owner)["oca_group"]);
      EXPECT_EQ(row(owner)["tp_order_id"], t.tp_id);
    }
  }
}

TEST(TerminalRepairError, CodesAndPhrases) {
  struct Case {
    const char* text;
    bool terminal;
  };
  const std::vector<Case> cases{
      {"", false},
      {"[110] The price does not conform to the minimum price variation for this contract.", false},
      {"[201] Order rejected - reason:YOUR ORDER IS NOT ACCEPTED.", true},
      {"Error 203 something", true},
      {"code 10148: cannot cancel", true},
      {"got 10327 back", true},
      {"Order rejected - reason:This account MAY NOT HOLD naked positions", true},
      {"No trading Permission", true},
      {"not available or allowed for this account", true},
      {"Uncovered Options", true},
      {"order 2019 filled", false},
      {"[2010] unrelated", false},
      {"TP_rejected_by_IB_not_falling_back_to_market_price", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(positions::PositionTrackerProbe::is_terminal_repair_error(c.text), c.terminal) << c.text;
}

}  // namespace
}  // namespace morvane

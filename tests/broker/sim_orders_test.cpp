// Order matching, cancels, OCA groups, time-in-force and rejections of the
// simulated exchange, through the broker::Client interface.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>

#include "broker/client_scenario.h"
#include "broker/errors.h"

namespace morvane::broker {
namespace {

using test::ClientScenario;
using test::limit_order;
using test::market_order;
using test::stop_limit_order;

std::vector<std::string> statuses(const TradePtr& t) {
  std::vector<std::string> out;
  for (const auto& e : t->log())
    if (e.error_code == 0 && (out.empty() || out.back() != e.status)) out.push_back(e.status);
  return out;
}

class SimOrders : public ::testing::TestWithParam<test::ClientKind> {
 protected:
  ClientScenario sc{GetParam()};
  std::unique_ptr<Client> c = sc.connect(10);
  Contract call = sc.spxw(5800, "C");
  std::vector<BrokerError> errors;
  void SetUp() override {
    c->on_error.connect([this](const BrokerError& e) {
      if (e.req_id > 0) errors.push_back(e);
    });
  }
  TradePtr place(const Order& o) {
    auto r = c->place_order(call, o);
    EXPECT_TRUE(r.ok());
    return r.value();
  }
  // Buys `qty` at the ask so the account holds a long.
  void hold(double qty, double price = 2.00) {
    sc.quote(call, price - 0.05, price);
    auto t = place(limit_order("BUY", qty, price));
    c->run(1);
    ASSERT_EQ(t->status(), "Filled");
  }
};

MORVANE_OVER_BOTH_CLIENTS(SimOrders);

// Minutes or hours of market time on the virtual clock, or what only a
// SimClient shows (its own read faults; the empty status of an order whose
// report never comes, where a socket client marks it PendingSubmit itself).
class SimOrdersOverSimClient : public SimOrders {};
MORVANE_OVER_SIM_CLIENT(SimOrdersOverSimClient);

// A run of reports handed out to the client still lets the matching see what
// changed meanwhile: with no time passing, an order placed from a report's
// handler fills in the same run, and so does a resting order that a quote
// moved there; their reports come behind those that waited.
TEST(SimClientPump, ChangesMadeWhileReportsAreHandedOutStillMatch) {
  SimOptions zero;
  zero.connect_latency = zero.request_latency = zero.order_latency = zero.cancel_latency = 0;
  zero.market_data_latency = 0;
  ClientScenario sc{test::ClientKind::sim, zero};
  auto c = sc.connect(10);
  Contract call = sc.spxw(5800, "C");
  sc.quote(call, 1.95, 2.00);
  auto order = [](const std::string& ref, double price) {
    Order o = limit_order("BUY", 1, price);
    o.order_ref = ref;
    return o;
  };
  auto resting = c->place_order(call, order("resting", 1.90)).value();
  c->run(0.0);
  ASSERT_EQ(resting->status(), "Submitted");
  std::vector<std::string> executed;
  TradePtr placed;
  c->on_execution.connect([&](const TradePtr&, const Execution& e) {
    executed.push_back(e.order_ref);
    if (e.order_ref == "first") {
      placed = c->place_order(call, order("placed", 2.00)).value();
    } else if (e.order_ref == "placed") {
      sc.quote(call, 1.85, 1.90);
    }
  });
  auto first = c->place_order(call, order("first", 2.00)).value();
  const double before = sc.clock.now();
  c->run(0.0);
  EXPECT_EQ(sc.clock.now(), before);
  EXPECT_EQ(first->status(), "Filled");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->status(), "Filled");
  EXPECT_EQ(resting->status(), "Filled");
  EXPECT_EQ(executed, (std::vector<std::string>{"first", "placed", "resting"}));
}

TEST_P(SimOrders, LimitBuyFillsAgainstTheAskOnly) {
  sc.quote(call, 2.40, 2.50);
  auto t = place(limit_order("BUY", 1, 2.45));
  c->run(2);
  EXPECT_EQ(t->status(), "Submitted");
  EXPECT_EQ(statuses(t), (std::vector<std::string>{"PendingSubmit", "Submitted"}));
  sc.quote(call, 2.35, 2.45);
  c->run(1);
  EXPECT_EQ(t->status(), "Filled");
  EXPECT_DOUBLE_EQ(t->avg_fill_price(), 2.45);
  EXPECT_EQ(t->filled(), 1);
  EXPECT_EQ(t->remaining(), 0);
  ASSERT_EQ(t->fills().size(), 1u);
  EXPECT_EQ(t->fills()[0].side, "BOT");
  EXPECT_EQ(t->fills()[0].shares, 1);
  EXPECT_GT(t->order().perm_id, 0);
  EXPECT_EQ(t->contract().local_symbol, call.local_symbol);
}

TEST_P(SimOrders, SellLimitAndMarketOrders) {
  hold(3);
  sc.quote(call, 3.00, 3.10);
  auto sell = place(limit_order("SELL", 1, 3.10));
  c->run(1);
  EXPECT_EQ(sell->status(), "Submitted");
  auto mkt = place(market_order("SELL", 2));
  c->run(1);
  EXPECT_EQ(mkt->status(), "Filled");
  EXPECT_DOUBLE_EQ(mkt->avg_fill_price(), 3.00);
  EXPECT_EQ(mkt->fills()[0].side, "SLD");
}

TEST_P(SimOrders, PartialFillsInLots) {
  auto opt = sc.exchange.options();
  opt.fill_lot = 1;
  opt.fill_interval = 2.0;
  sc.exchange.set_options(opt);
  sc.quote(call, 2.40, 2.45);
  auto t = place(limit_order("BUY", 3, 2.45));
  c->run(0.5);
  EXPECT_EQ(t->filled(), 1);
  EXPECT_EQ(t->status(), "Submitted");
  c->run(2.0);
  EXPECT_EQ(t->filled(), 2);
  c->run(2.0);
  EXPECT_EQ(t->filled(), 3);
  EXPECT_EQ(t->status(), "Filled");
  EXPECT_EQ(c->executions().size(), 3u);
  EXPECT_EQ(c->executions().back().cum_qty, 3);
}

TEST_P(SimOrders, StopAndStopLimitTrigger) {
  hold(2, 3.00);
  sc.quote(call, 3.00, 3.10);
  auto stp_lmt = place(stop_limit_order("SELL", 1, 2.50, 2.40));
  Order stp;
  stp.action = "SELL";
  stp.total_quantity = 1;
  stp.order_type = "STP";
  stp.aux_price = 2.00;
  stp.tif = "GTC";
  stp.open_close = "C";
  auto plain = place(stp);
  c->run(1);
  EXPECT_EQ(stp_lmt->status(), "PreSubmitted");
  EXPECT_EQ(plain->status(), "PreSubmitted");
  sc.quote(call, 2.45, 2.55);  // below the 2.50 trigger, above the 2.40 limit
  c->run(1);
  EXPECT_EQ(stp_lmt->status(), "Filled");
  EXPECT_DOUBLE_EQ(stp_lmt->avg_fill_price(), 2.45);
  EXPECT_EQ(plain->status(), "PreSubmitted");
  sc.quote(call, 1.80, 1.90);
  c->run(1);
  EXPECT_EQ(plain->status(), "Filled");
  EXPECT_DOUBLE_EQ(plain->avg_fill_price(), 1.80);
}

TEST_P(SimOrders, StopLimitTriggeredBelowItsLimitKeepsWorking) {
  hold(1, 3.00);
  sc.quote(call, 3.00, 3.10);
  auto t = place(stop_limit_order("SELL", 1, 2.50, 2.40));
  c->run(1);
  sc.quote(call, 2.00, 2.10);  // gapped through the limit
  c->run(1);
  EXPECT_EQ(t->status(), "Submitted");
  EXPECT_EQ(t->filled(), 0);
}

TEST_P(SimOrders, OcaGroupFillCancelsTheOtherMember) {
  hold(2);
  sc.quote(call, 2.00, 2.10);
  auto tp = limit_order("SELL", 2, 3.00, "sig_tp");
  tp.oca_group = "G1";
  tp.oca_type = 1;
  auto sl = stop_limit_order("SELL", 2, 1.50, 1.40);
  sl.oca_group = "G1";
  sl.oca_type = 1;
  sl.order_ref = "sig_sl";
  auto tpt = place(tp);
  auto slt = place(sl);
  c->run(1);
  EXPECT_EQ(tpt->status(), "Submitted");
  EXPECT_EQ(slt->status(), "PreSubmitted");
  sc.quote(call, 3.00, 3.10);
  c->run(1);
  EXPECT_EQ(tpt->status(), "Filled");
  EXPECT_EQ(slt->status(), "Cancelled");
  EXPECT_EQ(sc.exchange.position(call), 0);
}

TEST_P(SimOrders, SecondSellOutsideTheGroupIsRefusedAsUncovered) {
  hold(2);
  sc.quote(call, 2.00, 2.10);
  auto tp = limit_order("SELL", 2, 3.00, "sig_tp");
  tp.oca_group = "G1";
  tp.oca_type = 1;
  auto tpt = place(tp);
  c->run(1);
  ASSERT_EQ(tpt->status(), "Submitted");
  auto loose = place(stop_limit_order("SELL", 2, 1.50, 1.40));
  c->run(1);
  EXPECT_EQ(loose->status(), "Inactive");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, 201);
  EXPECT_EQ(errors.back().text, err::UNCOVERED_TEXT);
  // The trade's log keeps the error with its code.
  auto log = loose->log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const TradeLogEntry& e) { return e.error_code == 201; }));
  // Changing an OCA member in place is refused and kills it.
  auto changed = tpt->order();
  changed.lmt_price = 3.50;
  c->place_order(call, changed);
  c->run(1);
  EXPECT_EQ(errors.back().code, err::OCA_REVISION);
  EXPECT_EQ(tpt->status(), "Cancelled");
}

// A user in the broker's own window shrinks a bracket, then sells the part
// it freed from another client: the sale is covered, a sale beyond it is not,
// and the bracket's client hears the new size.
TEST_P(SimOrders, BracketResizedAtTheExchangeFreesContractsForAnotherClient) {
  hold(3);
  sc.quote(call, 2.00, 2.10);
  auto tp = limit_order("SELL", 3, 3.00, "sig_tp");
  tp.oca_group = "G1";
  tp.oca_type = 1;
  auto sl = stop_limit_order("SELL", 3, 1.50, 1.40);
  sl.oca_group = "G1";
  sl.oca_type = 1;
  auto tpt = place(tp);
  auto slt = place(sl);
  c->run(1);
  auto window = sc.connect(0);
  auto refused = window->place_order(call, market_order("SELL", 1));
  ASSERT_TRUE(refused.ok());
  window->run(1);
  EXPECT_EQ(refused.value()->status(), "Inactive");
  EXPECT_FALSE(sc.exchange.resize_order_at_exchange(tpt->order().order_id, 0));
  EXPECT_FALSE(sc.exchange.resize_order_at_exchange(refused.value()->order().order_id, 2));
  ASSERT_TRUE(sc.exchange.resize_order_at_exchange(tpt->order().order_id, 2));
  ASSERT_TRUE(sc.exchange.resize_order_at_exchange(slt->order().order_id, 2));
  auto sold = window->place_order(call, market_order("SELL", 1));
  ASSERT_TRUE(sold.ok());
  window->run(1);
  c->run(1);
  EXPECT_EQ(sold.value()->status(), "Filled");
  EXPECT_EQ(sc.exchange.position(call), 2);
  EXPECT_DOUBLE_EQ(tpt->order().total_quantity, 2);
  EXPECT_EQ(tpt->status(), "Submitted");
  sc.quote(call, 3.00, 3.10);
  c->run(1);
  EXPECT_EQ(tpt->status(), "Filled");
  EXPECT_EQ(slt->status(), "Cancelled");
  EXPECT_EQ(sc.exchange.position(call), 0);
}

TEST_P(SimOrders, ModifyingAPlainOrderMovesIt) {
  sc.quote(call, 2.40, 2.50);
  auto t = place(limit_order("BUY", 1, 2.00));
  c->run(1);
  auto o = t->order();
  o.lmt_price = 2.50;
  c->place_order(call, o);
  c->run(1);
  EXPECT_EQ(t->status(), "Filled");
  EXPECT_EQ(sc.exchange.count("modify_order"), 1);
}

// Order ids are each client id's own, as at a gateway: the manual client's
// id 2 beside the primary client's id 2 is a new order, and neither client's
// modify or cancel reaches the other's.
TEST_P(SimOrders, TheSameOrderIdFromTwoClientsIsTwoOrders) {
  sc.quote(call, 2.40, 2.50);
  auto manual = sc.connect(12);
  std::vector<BrokerError> manual_errors;
  manual->on_error.connect([&](const BrokerError& e) {
    if (e.req_id > 0) manual_errors.push_back(e);
  });
  auto mine = limit_order("BUY", 1, 2.00);
  mine.order_id = 2;
  auto theirs = limit_order("BUY", 3, 2.10);
  theirs.order_id = 2;
  auto primary = place(mine);
  c->run(1);
  auto placed = manual->place_order(call, theirs);
  ASSERT_TRUE(placed.ok());
  TradePtr other = placed.value();
  manual->run(1);
  EXPECT_EQ(primary->status(), "Submitted");
  EXPECT_EQ(other->status(), "Submitted");
  EXPECT_TRUE(manual_errors.empty());
  EXPECT_EQ(sc.exchange.count("modify_order"), 0);
  EXPECT_EQ(sc.exchange.working_orders().size(), 2u);

  // The manual client moves its own order up to the ask; the primary's stays.
  theirs.lmt_price = 2.50;
  manual->place_order(call, theirs);
  manual->run(1);
  c->run(1);
  EXPECT_EQ(other->status(), "Filled");
  EXPECT_DOUBLE_EQ(other->filled(), 3);
  EXPECT_EQ(primary->status(), "Submitted");
  EXPECT_DOUBLE_EQ(primary->order().lmt_price, 2.00);

  // A cancel of id 2 by the primary client cancels the primary's order only.
  c->cancel_order(2);
  c->run(1);
  manual->run(0.5);
  EXPECT_EQ(primary->status(), "Cancelled");
  EXPECT_EQ(sc.exchange.position(call), 3);
  EXPECT_TRUE(manual_errors.empty());
}

TEST_P(SimOrders, CancelGoesThroughPendingCancel) {
  sc.quote(call, 2.40, 2.50);
  auto t = place(limit_order("BUY", 1, 2.00));
  c->run(1);
  c->cancel_order(t->order());
  c->run(0.1);
  EXPECT_EQ(t->status(), "PendingCancel");
  c->run(0.5);
  EXPECT_EQ(t->status(), "Cancelled");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, 202);
  EXPECT_EQ(errors.back().text, err::CANCELLED_TEXT);
  // Cancelling again is refused with the state; an unknown id is not found.
  c->cancel_order(t->order_id());
  c->cancel_order(999999);
  c->run(0.5);
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[errors.size() - 2].code, 10148);
  EXPECT_EQ(errors[errors.size() - 2].text, err::cancel_refused_text(t->order_id(), "Cancelled"));
  EXPECT_EQ(errors.back().code, 10147);
}

TEST_P(SimOrders, FillRacingACancelWins) {
  auto opt = sc.exchange.options();
  opt.cancel_latency = 1.0;
  sc.exchange.set_options(opt);
  sc.quote(call, 2.40, 2.50);
  auto t = place(limit_order("BUY", 1, 2.45));
  c->run(0.5);
  c->cancel_order(t->order_id());
  c->run(0.2);
  ASSERT_EQ(t->status(), "PendingCancel");
  sc.quote(call, 2.40, 2.45);  // the market comes to the order while the cancel is under way
  c->run(2);
  EXPECT_EQ(t->status(), "Filled");
  EXPECT_EQ(sc.exchange.position(call), 1);
}

TEST_P(SimOrders, ScriptedPartialFillThenBrokerCancel) {
  sc.next_order().after(2).fill(1, 2.45).after(1).cancel();
  auto t = place(limit_order("BUY", 3, 2.50));
  c->run(1.5);
  EXPECT_EQ(t->filled(), 0);
  c->run(1);
  EXPECT_EQ(t->filled(), 1);
  EXPECT_EQ(t->status(), "Submitted");
  c->run(1.5);
  EXPECT_EQ(t->status(), "Cancelled");
  EXPECT_EQ(t->filled(), 1);
  EXPECT_DOUBLE_EQ(t->avg_fill_price(), 2.45);
}

TEST_P(SimOrders, LateFillAfterCancelled) {
  sc.next_order().after(1).cancel().after(2).fill(1, 2.40);
  auto t = place(limit_order("BUY", 1, 2.50));
  c->run(1.5);
  EXPECT_EQ(t->status(), "Cancelled");
  c->run(2);
  EXPECT_EQ(t->status(), "Filled");
  EXPECT_EQ(t->filled(), 1);
  EXPECT_EQ(c->executions().size(), 1u);
}

TEST_P(SimOrders, UnpricedFillIsCorrectedLater) {
  sc.next_order().after(1).fill_unpriced(0, 2.40).after(2).price_fix();
  auto t = place(limit_order("BUY", 1, 2.50));
  c->run(1.5);
  EXPECT_EQ(t->status(), "Filled");
  EXPECT_DOUBLE_EQ(t->avg_fill_price(), 0.0);
  ASSERT_EQ(c->executions().size(), 1u);
  EXPECT_DOUBLE_EQ(c->executions()[0].price, 0.0);
  c->run(2);
  EXPECT_DOUBLE_EQ(t->avg_fill_price(), 2.40);
  EXPECT_DOUBLE_EQ(sc.exchange.position(call), 1.0);
}

// A report that comes twice counts once; a correction takes the place of
// what it corrects, in the client's executions and in the trade's fills.
TEST_P(SimOrders, RepeatedAndCorrectedExecutionsCountOnce) {
  sc.quote(call, 2.40, 2.45);
  sc.next_order().repeat_exec(0.2).correct_exec(0.5).then_match();
  auto t = place(limit_order("BUY", 2, 2.45));
  c->run(2);
  ASSERT_EQ(t->status(), "Filled");
  ASSERT_EQ(c->executions().size(), 1u);
  EXPECT_EQ(broker::execution_key(c->executions()[0].exec_id), broker::execution_key(t->fills()[0].exec_id));
  EXPECT_EQ(c->executions()[0].exec_id.substr(c->executions()[0].exec_id.size() - 3), ".02");
  ASSERT_EQ(t->fills().size(), 1u);
  EXPECT_EQ(t->fills()[0].exec_id, c->executions()[0].exec_id);
  EXPECT_DOUBLE_EQ(t->fills()[0].shares, 2.0);
  // The day's executions list the original and its correction; the client keeps one.
  auto day = c->request_executions();
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(day.value().size(), 2u);
  EXPECT_EQ(c->executions().size(), 1u);
  EXPECT_DOUBLE_EQ(sc.exchange.position(call), 2.0);
}

// An old status replayed after the fill (nothing filled in it) moves the
// order back neither to working nor to unfilled: it is no open trade again.
TEST_P(SimOrders, StatusReplayedAfterTheFillMovesNothingBack) {
  sc.quote(call, 2.40, 2.45);
  sc.next_order().stale_status(0.2, "Submitted").stale_status(1.0, "PreSubmitted").then_match();
  auto t = place(limit_order("BUY", 2, 2.45));
  c->run(3);
  ASSERT_EQ(sc.exchange.journal("report_repeated").size(), 2u);
  EXPECT_EQ(t->status(), "Filled");
  EXPECT_DOUBLE_EQ(t->filled(), 2.0);
  EXPECT_DOUBLE_EQ(t->avg_fill_price(), 2.45);
  for (const auto& open : c->open_trades()) EXPECT_NE(open->order_id(), t->order_id());
}

TEST_P(SimOrdersOverSimClient, SilentOrderKeepsAnEmptyStatus) {
  sc.quote(call, 2.40, 2.45);
  sc.next_order().silent().then_match();
  auto t = place(limit_order("BUY", 1, 2.45));
  c->run(2);
  EXPECT_EQ(t->status(), "");
  EXPECT_EQ(sc.exchange.order(t->order_id())->status, "Filled");
  EXPECT_EQ(c->executions().size(), 1u);  // executions still arrive
}

TEST_P(SimOrdersOverSimClient, GoodTillDateExpiry) {
  sc.quote(call, 2.40, 2.50);
  auto o = limit_order("BUY", 1, 2.00);
  o.tif = "GTD";
  o.good_till_date = "20260310-15:02:00";  // two minutes after the start (UTC)
  auto t = place(o);
  c->run(60);
  EXPECT_EQ(t->status(), "Submitted");
  c->run(70);
  EXPECT_EQ(t->status(), "Cancelled");
}

struct RejectCase {
  const char* name;
  std::function<void(ClientScenario&)> arrange;
  Order order;
  int code;
  std::string text;
};

Order with(Order o, const std::function<void(Order&)>& f) {
  f(o);
  return o;
}

TEST_P(SimOrders, RejectionsUseTheBrokersCodesAndTexts) {
  std::vector<RejectCase> cases{
      {"off-tick limit", nullptr, limit_order("BUY", 1, 3.05), 110, err::PRICE_VARIATION_TEXT},
      {"off-tick below 3", nullptr, limit_order("BUY", 1, 1.23), 110, err::PRICE_VARIATION_TEXT},
      {"malformed GTD", nullptr, with(limit_order("BUY", 1, 2.00), [](Order& o) {
         o.tif = "GTD";
         o.good_till_date = "tomorrow";
       }),
       321, err::BAD_GTD_TEXT},
      {"GTD in the past", nullptr, with(limit_order("BUY", 1, 2.00), [](Order& o) {
         o.tif = "GTD";
         o.good_till_date = "20260310-14:00:00";
       }),
       201, err::GTD_PAST_TEXT},
      {"insufficient funds", nullptr, limit_order("BUY", 1000, 2.00), 201, err::insufficient_funds_text(100000, 200000)},
      {"sell without a long", nullptr, limit_order("SELL", 1, 2.00), 201, err::UNCOVERED_TEXT},
      {"read-only", [](ClientScenario& s) { s.exchange.set_read_only(true); }, limit_order("BUY", 1, 2.00), 321,
       err::READ_ONLY_TEXT},
      {"reject next", [](ClientScenario& s) { s.exchange.reject_next_orders(1); }, limit_order("BUY", 1, 2.00), 201,
       err::GENERIC_REJECT_TEXT},
      {"take-profit suffix",
       [](ClientScenario& s) { s.exchange.reject_orders_with_ref_suffix("_tp", 201, err::UNCOVERED_TEXT); },
       limit_order("BUY", 1, 2.00, "abcdef_tp"), 201, err::UNCOVERED_TEXT},
      {"zero quantity", nullptr, limit_order("BUY", 0, 2.00), 321, err::BAD_QUANTITY_TEXT},
  };
  sc.quote(call, 2.40, 2.50);
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.name);
    sc.exchange.set_read_only(false);
    sc.exchange.clear_rejections();
    if (rc.arrange) rc.arrange(sc);
    errors.clear();
    auto t = place(rc.order);
    c->run(1);
    EXPECT_EQ(t->status(), "Inactive");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].req_id, t->order_id());
    EXPECT_EQ(errors[0].code, rc.code);
    EXPECT_EQ(errors[0].text, rc.text);
  }
  // "reject the next N" lets the following order through.
  sc.exchange.set_read_only(false);
  sc.exchange.clear_rejections();
  sc.exchange.reject_next_orders(2);
  auto a = place(limit_order("BUY", 1, 2.00));
  auto b = place(limit_order("BUY", 1, 2.00));
  auto ok = place(limit_order("BUY", 1, 2.00));
  c->run(1);
  EXPECT_EQ(a->status(), "Inactive");
  EXPECT_EQ(b->status(), "Inactive");
  EXPECT_EQ(ok->status(), "Submitted");
}

TEST_P(SimOrders, AccountValuesMoveWithFills) {
  // The subscription's first set arrives a value at a time: none of it is
  // the summary until the whole set is in.
  std::vector<std::size_t> kept_while_arriving;
  c->on_account_value.connect([&](const AccountValue&) { kept_while_arriving.push_back(c->account_summary().size()); });
  ASSERT_TRUE(c->req_account_summary().ok());
  c->run(0.5);
  const auto whole = c->account_summary().size();
  ASSERT_GT(whole, 1u);
  EXPECT_EQ(static_cast<std::size_t>(std::count(kept_while_arriving.begin(), kept_while_arriving.end(), 0u)), whole);
  EXPECT_EQ(kept_while_arriving.front(), 0u);
  auto value = [&](const std::string& tag) {
    for (const auto& v : c->account_summary())
      if (v.tag == tag) return std::stod(v.value);
    return -1.0;
  };
  EXPECT_DOUBLE_EQ(value("NetLiquidation"), 100000.0);
  EXPECT_DOUBLE_EQ(value("AvailableFunds"), 100000.0);
  sc.quote(call, 2.40, 2.50);
  place(limit_order("BUY", 2, 2.50));
  c->run(1);
  EXPECT_DOUBLE_EQ(value("TotalCashValue"), 100000.0 - 500.0 - 1.30);
  EXPECT_DOUBLE_EQ(value("AvailableFunds"), 100000.0 - 500.0 - 1.30);
  // Marked at the 2.45 mid: 490 of options.
  EXPECT_DOUBLE_EQ(value("NetLiquidation"), 100000.0 - 501.30 + 490.0);
  EXPECT_DOUBLE_EQ(value("UnrealizedPnL"), -10.0);
  EXPECT_EQ(c->account_summary("DU1234567").size(), c->account_summary().size());
  // The blocking read answers the same current values.
  auto snapshot = c->request_account_summary();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot.value().size(), c->account_summary().size());
  EXPECT_EQ(snapshot.value()[0].tag, "NetLiquidation");
  EXPECT_EQ(snapshot.value()[0].value, "99988.70");
}

// A subscription started over (as after a re-login) reads nothing until its
// first delivery ends; while account requests stall, that delivery waits, so
// a read meanwhile has to ask, and the ask is held as well.
TEST_P(SimOrdersOverSimClient, RestartedAccountSubscriptionReadsNothingUntilDelivered) {
  ASSERT_TRUE(c->req_account_summary().ok());
  c->run(0.5);
  const auto whole = c->account_summary().size();
  ASSERT_GT(whole, 1u);
  for (const bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled" : "not stalled");
    sc.exchange.stall_requests("account_summary", stalled);
    const int taken_in = sc.exchange.count("account_summary_restarted");
    EXPECT_EQ(sc.exchange.restart_account_subscriptions(), 1);
    c->run(0.5);
    EXPECT_EQ(sc.exchange.count("account_summary_restarted"), taken_in + 1);
    if (stalled) {
      EXPECT_TRUE(c->account_summary().empty());
      EXPECT_FALSE(c->request_account_summary(1.0).ok());
      sc.exchange.stall_requests("account_summary", false);
      c->run(0.5);
    }
    EXPECT_EQ(c->account_summary().size(), whole);
  }
  // No subscription, nothing started over.
  c->cancel_account_summary();
  EXPECT_EQ(sc.exchange.restart_account_subscriptions(), 0);
}

TEST_P(SimOrders, ParentAndChildOrders) {
  hold(1);
  sc.quote(call, 2.40, 2.50);
  auto parent = limit_order("BUY", 1, 2.00);
  parent.order_id = c->next_order_id();
  parent.transmit = false;
  auto child = limit_order("SELL", 1, 2.40);
  child.parent_id = parent.order_id;
  auto pt = place(parent);
  c->run(1);
  EXPECT_EQ(pt->status(), "PreSubmitted");  // not transmitted yet
  auto ct = place(child);
  c->run(1);
  EXPECT_EQ(pt->status(), "Submitted");
  EXPECT_EQ(ct->status(), "PreSubmitted");  // waits for its parent
  sc.quote(call, 1.95, 2.00);
  c->run(1);
  EXPECT_EQ(pt->status(), "Filled");
  EXPECT_EQ(ct->status(), "Submitted");
}

TEST_P(SimOrdersOverSimClient, ScriptedEntryTimeoutScenarioRunsInVirtualTime) {
  // The entry never fills; 120 s of exchange time later it is cancelled and
  // the cancel reconciles. Every wait is on the virtual clock.
  sc.quote(call, 2.60, 2.70);
  auto t = place(limit_order("BUY", 1, 2.50));
  double t0 = sc.clock.monotonic();
  while (sc.clock.monotonic() - t0 < 120.0) {
    c->run(0.5);
    ASSERT_EQ(t->status(), "Submitted");
  }
  c->cancel_order(t->order_id());
  while (t->status() != "Cancelled" && sc.clock.monotonic() - t0 < 140.0) c->run(0.5);
  EXPECT_EQ(t->status(), "Cancelled");
  EXPECT_EQ(sc.count_sent("BUY"), 1);
}

}  // namespace
}  // namespace morvane::broker

namespace morvane::broker {
namespace {

// A position reports no exchange, as a gateway's do; ordering on that
// contract as it is gets 321 until it is qualified again.
TEST_P(SimOrders, PositionsCarryNoExchangeAndAnOrderWithoutOneIsRefused) {
  hold(1);
  auto pos = c->positions();
  ASSERT_TRUE(pos.ok());
  ASSERT_EQ(pos.value().size(), 1u);
  Contract held = pos.value()[0].contract;
  EXPECT_EQ(held.exchange, "");
  EXPECT_EQ(sc.exchange.positions().at(0).contract.exchange, "");
  auto r = c->place_order(held, limit_order("SELL", 1, 1.95));
  ASSERT_TRUE(r.ok());
  c->run(1);
  EXPECT_EQ(r.value()->status(), "Inactive");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, err::VALIDATION);
  EXPECT_EQ(errors.back().text, err::MISSING_EXCHANGE_TEXT);
  auto q = c->qualify_contracts({held});
  ASSERT_TRUE(q.ok());
  auto again = c->place_order(q.value().at(0), limit_order("SELL", 1, 1.95));
  c->run(1);
  EXPECT_EQ(again.value()->status(), "Filled");
}

}  // namespace
}  // namespace morvane::broker

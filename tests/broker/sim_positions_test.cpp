// Positions of the simulated exchange: signed sizes, average cost, lag,
// external closes, positions without an order, expiry at the session close
// and failed reads.
#include <gtest/gtest.h>

#include <atomic>

#include "broker/client_scenario.h"
#include "broker/errors.h"
#include "common/time_util.h"

namespace morvane::broker {
namespace {

using test::ClientScenario;
using test::limit_order;

class SimPositions : public ::testing::TestWithParam<test::ClientKind> {
 protected:
  ClientScenario sc{GetParam()};
  std::unique_ptr<Client> c = sc.connect(10);
  Contract call = sc.spxw(5800, "C");

  std::vector<Position> read() {
    auto r = c->positions();
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.value();
  }
  void buy(double qty, double price) {
    sc.quote(call, price - 0.05, price);
    auto t = c->place_order(call, limit_order("BUY", qty, price));
    c->run(1);
    ASSERT_EQ(t.value()->status(), "Filled");
  }
};

MORVANE_OVER_BOTH_CLIENTS(SimPositions);

// Minutes or hours of market time on the virtual clock, or what only a
// SimClient shows (its own read faults; the empty status of an order whose
// report never comes, where a socket client marks it PendingSubmit itself).
class SimPositionsOverSimClient : public SimPositions {};
MORVANE_OVER_SIM_CLIENT(SimPositionsOverSimClient);

TEST_P(SimPositions, SignedSizeAndAverageCostTimesMultiplier) {
  buy(2, 2.40);
  buy(1, 2.70);
  auto p = read();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].account, "DU1234567");
  EXPECT_EQ(p[0].position, 3);
  EXPECT_DOUBLE_EQ(p[0].avg_cost, 250.0);  // (2 x 2.40 + 2.70) / 3 x 100
  EXPECT_EQ(p[0].contract.trading_class, "SPXW");
  EXPECT_EQ(p[0].contract.local_symbol, call.local_symbol);
  // Selling everything leaves no position at all: flat ones are never reported.
  int reported_flat = 0;
  c->on_position.connect([&](const Position& pos) {
    if (pos.position == 0) ++reported_flat;
  });
  sc.quote(call, 3.00, 3.10);
  c->place_order(call, limit_order("SELL", 3, 3.00));
  c->run(1);
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(reported_flat, 0);
  EXPECT_NEAR(sc.exchange.account_value("", "RealizedPnL"), 3 * (300.0 - 250.0) - 6 * 0.65, 1e-9);
}

TEST_P(SimPositions, StockShortIsNegative) {
  auto aapl = *sc.exchange.underlying("AAPL");
  auto t = c->place_order(aapl, test::market_order("SELL", 10));
  c->run(1);
  ASSERT_EQ(t.value()->status(), "Filled");
  auto p = read();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].position, -10);
  EXPECT_DOUBLE_EQ(p[0].avg_cost, 189.99);
}

TEST_P(SimPositions, PositionReportsCanLagTheFill) {
  auto opt = sc.exchange.options();
  opt.position_lag = 3.0;
  sc.exchange.set_options(opt);
  sc.quote(call, 2.35, 2.40);
  auto t = c->place_order(call, limit_order("BUY", 1, 2.40));
  c->run(1);
  EXPECT_EQ(t.value()->status(), "Filled");
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(sc.exchange.position(call), 1);  // the exchange already holds it
  c->run(3);
  EXPECT_EQ(read().size(), 1u);
}

// A report sent as a lag ends waits behind the one still on its way: the
// client's copy ends flat, as the exchange is.
TEST_P(SimPositionsOverSimClient, ReportAfterALagNeverOvertakesOneDuringIt) {
  auto opt = sc.exchange.options();
  opt.position_lag = 3.0;
  sc.exchange.set_options(opt);
  std::atomic<bool> saw_two{false};
  c->on_position.connect([&](const Position& pos) {
    if (pos.position == 2) saw_two = true;
  });
  buy(1, 2.40);
  buy(1, 2.50);
  opt.position_lag = 0.0;
  sc.exchange.set_options(opt);
  sc.quote(call, 2.60, 2.65);
  c->place_order(call, limit_order("SELL", 2, 2.60));
  for (int i = 0; i < 40 && !saw_two; ++i) c->run(0.5);
  ASSERT_TRUE(saw_two);
  EXPECT_EQ(sc.exchange.position(call), 0);
  c->run(1);
  EXPECT_TRUE(read().empty());
}

TEST_P(SimPositions, ExternalCloseAndPositionWithoutAnOrder) {
  sc.quote(call, 2.35, 2.40);
  auto put = sc.spxw(5750, "P");
  sc.exchange.set_position("", put, 2, 310.0);  // bought by hand elsewhere
  c->run(0.1);
  auto p = read();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].contract.con_id, put.con_id);
  EXPECT_DOUBLE_EQ(p[0].avg_cost, 310.0);
  EXPECT_TRUE(c->trades().empty());
  EXPECT_TRUE(c->executions().empty());
  sc.quote(put, 3.50, 3.60);
  sc.exchange.external_close("", put);
  c->run(0.1);
  EXPECT_TRUE(read().empty());
  EXPECT_TRUE(c->executions().empty());  // not this connection's order
  EXPECT_DOUBLE_EQ(sc.exchange.account_value("", "RealizedPnL"), 2 * (350.0 - 310.0));
}

TEST_P(SimPositionsOverSimClient, FailedReadIsNotAnEmptyList) {
  sc.exchange.fail_position_reads(1);
  auto failed = c->positions();
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().text.empty());
  auto empty = c->positions();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST_P(SimPositionsOverSimClient, SameDayOptionsExpireAtTheSessionClose) {
  buy(2, 2.40);
  auto stock = *sc.exchange.underlying("AAPL");
  c->place_order(stock, test::market_order("BUY", 5));
  auto tp = c->place_order(call, limit_order("SELL", 2, 9.00, "x_tp"));
  c->run(1);
  ASSERT_EQ(read().size(), 2u);
  double cash_before = sc.exchange.account_value("", "TotalCashValue");
  sc.exchange.set_underlying_price("SPX", 5812.5);
  double close = sc.exchange.session_close(sc.exchange.today());
  c->run(close - sc.clock.now() - 1.0);
  EXPECT_EQ(read().size(), 2u);
  c->run(2.0);
  auto p = read();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].contract.symbol, "AAPL");
  EXPECT_EQ(tp.value()->status(), "Cancelled");
  // Cash-settled at the intrinsic value: 2 x 12.50 x 100.
  EXPECT_DOUBLE_EQ(sc.exchange.account_value("", "TotalCashValue") - cash_before, 2500.0);
  // Orders for it are refused afterwards.
  auto late = c->place_order(call, limit_order("BUY", 1, 2.40));
  c->run(1);
  EXPECT_EQ(late.value()->status(), "Inactive");
}

TEST_P(SimPositionsOverSimClient, HalfDayCloseIsHonoured) {
  std::string today = sc.exchange.today();
  sc.exchange.set_session_close(today, 13, 0);
  buy(1, 2.40);
  double close = sc.exchange.session_close(today);
  auto z = timeutil::in_market_zone(close);
  EXPECT_EQ(z.hour, 13);
  c->run(close - sc.clock.now() + 1.0);
  EXPECT_TRUE(read().empty());
}

}  // namespace
}  // namespace morvane::broker

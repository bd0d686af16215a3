// Contracts, quotes, Greeks, chains, bars and symbol search of the simulated
// exchange, through the broker::Client interface.
#include <gtest/gtest.h>

#include <set>

#include "broker/client_scenario.h"
#include "broker/errors.h"
#include "broker/sim_model.h"
#include "common/time_util.h"
#include "support/wait_until.h"

namespace morvane::broker {
namespace {

using test::ClientScenario;

// These tests drive the simulated exchange through the Client interface: each request goes out
// through `c`, and the answer is read from the returned result, from a ticker's snapshot, or from
// the broker errors collected by the handler. Streamed data reaches the client only while
// `c->run()` is reading messages, so a test requests, runs for a fraction of a second, then
// checks. The tests reach into `sc.exchange` to move prices, script quotes and bars, or change
// options, and then look for the effect through the client. The literal dates and prices rest on
// the scenario's start: 10 March 2026, with SPX at 5800. The plain TEST cases at the end check the
// calendar and pricing functions on their own.
class SimMarketData : public ::testing::TestWithParam<test::ClientKind> {
 protected:
  // Declared before `c` because members are built in order and destroyed in reverse: the client
  // connects to a living scenario and is gone before it. GoogleTest sets the parameter before it
  // constructs the fixture, so GetParam() is valid here.
  ClientScenario sc{GetParam()};
  std::unique_ptr<Client> c = sc.connect(11);
  std::vector<BrokerError> errors;
  void SetUp() override {
    // Every code is kept, notices about delayed data included, so a test that counts errors has to
    // clear the vector first.
    c->on_error.connect([this](const BrokerError& e) { errors.push_back(e); });
  }
  static Contract option_query(const std::string& expiry, double strike, const std::string& right,
                               const std::string& cls) {
    // `con_id` stays at its default, so the look-up goes by the description alone. An empty `cls`
    // leaves the trading class open, which can match more than one contract.
    Contract q;
    q.symbol = "SPX";
    q.sec_type = "OPT";
    q.last_trade_date = expiry;
    q.strike = strike;
    q.right = right;
    q.exchange = "CBOE";
    q.currency = "USD";
    q.trading_class = cls;
    return q;
  }
};

MORVANE_OVER_BOTH_CLIENTS(SimMarketData);

TEST_P(SimMarketData, QualifiesSpxOptionsOfBothTradingClasses) {
  std::string today = sc.exchange.today();
  auto weekly = c->contract_details(option_query(today, 5800, "C", "SPXW"));
  ASSERT_TRUE(weekly.ok());
  ASSERT_EQ(weekly.value().size(), 1u);
  // A reference into `weekly`, which must stay alive to the end of the test, where `w.con_id` is
  // used for the look-up by id.
  const Contract& w = weekly.value()[0].contract;
  EXPECT_NE(w.con_id, 0);
  EXPECT_EQ(w.symbol, "SPX");
  EXPECT_EQ(w.trading_class, "SPXW");
  // The class is padded to six characters, followed by yymmdd, the right, and the strike times
  // 1000 in eight digits: 5800 becomes 05800000.
  EXPECT_EQ(w.local_symbol, "SPXW  260310C05800000");
  EXPECT_EQ(w.exchange, "CBOE");
  EXPECT_EQ(w.multiplier, "100");
  EXPECT_EQ(weekly.value()[0].min_tick, 0.05);
  EXPECT_NE(weekly.value()[0].liquid_hours.find("20260310:0930-20260310:1600"), std::string::npos);

  // The third Friday lists a monthly SPX and an SPXW contract: without a class both answer.
  std::string friday = "20260320";
  ASSERT_TRUE(sim::is_third_friday(friday));
  auto both = c->contract_details(option_query(friday, 5800, "P", ""));
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both.value().size(), 2u);
  EXPECT_NE(both.value()[0].contract.con_id, both.value()[1].contract.con_id);
  // Unlike contract_details, qualifying gives one entry per contract asked, so the result is read
  // by position and a failed entry shows as con_id 0.
  auto monthly = c->qualify_contracts({option_query(friday, 5800, "P", "SPX")});
  ASSERT_TRUE(monthly.ok());
  EXPECT_EQ(monthly.value()[0].local_symbol, "SPX   260320P05800000");
  // Ambiguous asks qualify to nothing.
  EXPECT_EQ(c->qualify_contracts({option_query(friday, 5800, "P", "")}).value()[0].con_id, 0);
  // Same contract, same con_id, asked again or by con_id.
  Contract by_id;
  by_id.con_id = w.con_id;
  EXPECT_EQ(c->contract_details(by_id).value()[0].contract.local_symbol, w.local_symbol);
}

TEST_P(SimMarketData, UnknownContractsAnswerEmptyWithError200) {
  std::string today = sc.exchange.today();
  // Each query breaks one thing: 5801 is not a listed strike, 11 March is a Wednesday and so has
  // no monthly SPX contract, and XYZ is no trading class.
  for (const Contract& q : {option_query(today, 5801, "C", "SPXW"), option_query("20260311", 5800, "C", "SPX"),
                            option_query(today, 5800, "C", "XYZ")}) {
    errors.clear();
    auto r = c->contract_details(q);
    // Finding nothing is not a failed call: the result is ok and empty, and the reason comes
    // separately through on_error, exactly once per query.
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, err::NO_SECURITY_DEFINITION);
  }
  Contract symbol_spxw = option_query(today, 5800, "C", "SPXW");
  symbol_spxw.symbol = "SPXW";  // the root is SPX; SPXW is only a trading class
  EXPECT_TRUE(c->contract_details(symbol_spxw).value().empty());
}

TEST_P(SimMarketData, StocksEtfsAndTheIndex) {
  Contract q;
  // Lower case on purpose: the symbol look-up must not depend on case.
  q.symbol = "spy";
  q.sec_type = "STK";
  q.exchange = "SMART";
  auto spy = c->qualify_contracts({q});
  ASSERT_TRUE(spy.ok());
  EXPECT_EQ(spy.value()[0].con_id, 756733);
  EXPECT_EQ(spy.value()[0].primary_exchange, "ARCA");
  Contract idx;
  idx.symbol = "SPX";
  idx.sec_type = "IND";
  idx.exchange = "CBOE";
  EXPECT_EQ(c->qualify_contracts({idx}).value()[0].con_id, 416904);
}

TEST_P(SimMarketData, StreamingQuotesWithGreeksAndPendingTickers) {
  auto call = sc.spxw(5800, "C");
  std::vector<std::vector<Ticker>> batches;
  c->on_pending_tickers.connect([&](const std::vector<Ticker>& b) { batches.push_back(b); });
  auto line = c->req_market_data(call, "101,106");
  ASSERT_TRUE(line.ok());
  EXPECT_FALSE(has_value(line.value()->snapshot().bid));  // nothing until messages are read
  c->run(0.25);
  // A copy, not a live view, so the later checks can compare new values with these.
  Ticker t = line.value()->snapshot();
  EXPECT_EQ(t.market_data_type, 1);
  EXPECT_GT(t.bid, 0);
  EXPECT_GT(t.ask, t.bid);
  ASSERT_TRUE(t.model_greeks.has_value());
  EXPECT_NEAR(t.model_greeks->delta, 0.5, 0.1);  // at the money
  EXPECT_GT(t.model_greeks->gamma, 0);
  EXPECT_LT(t.model_greeks->theta, 0);
  EXPECT_DOUBLE_EQ(t.model_greeks->und_price, 5800.0);
  EXPECT_TRUE(has_value(t.call_open_interest));
  // Bid, ask, Greeks and open interest all came in during that run, yet the handler was called
  // once, with the changes gathered in one batch.
  ASSERT_EQ(batches.size(), 1u);
  // Market-driven: the underlying moves the option.
  sc.exchange.set_underlying_price("SPX", 5830);
  c->run(0.1);
  EXPECT_GT(line.value()->snapshot().bid, t.bid);
  EXPECT_GT(line.value()->snapshot().model_greeks->delta, t.model_greeks->delta);
  // Scripted values win.
  SimQuote q;
  q.bid = 1.20;
  q.ask = 1.30;
  q.last = 1.27;
  sc.exchange.set_quote(call, q);
  c->run(0.1);
  // The midpoint is (1.20 + 1.30) / 2 = 1.25, while the market price is the last, 1.27, because it
  // lies inside the quote.
  Ticker s = line.value()->snapshot();
  EXPECT_DOUBLE_EQ(s.bid, 1.20);
  EXPECT_DOUBLE_EQ(s.midpoint(), 1.25);
  EXPECT_DOUBLE_EQ(s.market_price(), 1.27);
  c->cancel_market_data(call);
  // The client drops its ticker at once, without waiting for the exchange to hear of the cancel.
  EXPECT_EQ(c->ticker(call), nullptr);
  // Over a socket the cancel reaches the gateway a moment later.
  EXPECT_TRUE(test::wait_until([&] { return sc.exchange.count("cancel_mkt_data") == 1; }));
}

// The order of choice is built up one field at a time: nothing, then the close, then the last,
// then the quote. With 1.20 / 1.30 and a last of 1.50, the result is the midpoint 1.25.
TEST(TickerMarketPrice, Rule) {
  Ticker t;
  EXPECT_FALSE(has_value(t.market_price()));
  t.close = 1.10;
  EXPECT_DOUBLE_EQ(t.market_price(), 1.10);
  t.last = 1.27;
  EXPECT_DOUBLE_EQ(t.market_price(), 1.27);
  t.bid = 0.0;
  t.ask = 1.30;
  EXPECT_DOUBLE_EQ(t.market_price(), 1.27);  // no valid bid: the last
  t.bid = 1.20;
  EXPECT_DOUBLE_EQ(t.market_price(), 1.27);  // last inside the quote
  t.last = 1.50;
  EXPECT_DOUBLE_EQ(t.market_price(), 1.25);  // last outside: the midpoint
}

TEST_P(SimMarketData, DelayedDataAndSnapshots) {
  // Read, change one field and write back, so the scenario's other options keep their values.
  auto opt = sc.exchange.options();
  opt.live_data_entitled = false;
  sc.exchange.set_options(opt);
  auto call = sc.spxw(5800, "C");
  auto live = c->req_market_data(call);
  c->run(0.2);
  EXPECT_EQ(errors.back().code, err::NOT_SUBSCRIBED);
  EXPECT_FALSE(has_value(live.value()->snapshot().bid));
  // The type must be set before the next request. The same contract is then asked for again, and
  // the notice that delayed data is sent instead arrives as an error although quotes do flow.
  ASSERT_TRUE(c->set_market_data_type(3).ok());
  auto delayed = c->req_market_data(call);
  c->run(0.2);
  EXPECT_EQ(errors.back().code, err::DELAYED_INSTEAD);
  EXPECT_EQ(delayed.value()->snapshot().market_data_type, 3);
  EXPECT_GT(delayed.value()->snapshot().ask, 0);

  auto put = sc.spxw(5750, "P");
  auto snap = c->req_market_data(put, "", true);
  c->run(0.2);
  EXPECT_TRUE(snap.value()->snapshot().snapshot_done);
  double bid = snap.value()->snapshot().bid;
  // The fall from 5800 to 5700 takes the 5750 put from out of the money to in the money, so a
  // streaming bid would have risen clearly.
  sc.exchange.set_underlying_price("SPX", 5700);
  c->run(0.2);
  EXPECT_DOUBLE_EQ(snap.value()->snapshot().bid, bid);  // a snapshot does not stream
}

TEST_P(SimMarketData, IndexAndStockQuotes) {
  auto spx = *sc.exchange.underlying("SPX");
  auto aapl = *sc.exchange.underlying("AAPL");
  auto a = c->req_market_data(spx);
  auto b = c->req_market_data(aapl);
  c->run(0.2);
  EXPECT_DOUBLE_EQ(a.value()->snapshot().last, 5800.0);
  // An index is not traded itself: it has a last value but no bid.
  EXPECT_FALSE(has_value(a.value()->snapshot().bid));
  EXPECT_DOUBLE_EQ(b.value()->snapshot().bid, 189.99);
  EXPECT_DOUBLE_EQ(b.value()->snapshot().ask, 190.01);
  Contract unknown;
  unknown.symbol = "NOPE";
  unknown.sec_type = "STK";
  // Here the request itself fails, whereas contract_details answers ok with an empty list for an
  // unknown contract.
  EXPECT_EQ(c->req_market_data(unknown).error().code, err::NO_SECURITY_DEFINITION);
}

TEST_P(SimMarketData, OptionChainParameters) {
  auto r = c->option_chain_params("SPX", "", "IND", 416904);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 4u);
  // Four chains share two trading classes, so sets are used to merge what they repeat.
  std::set<std::string> expiries;
  std::set<std::string> classes;
  for (const auto& chain : r.value()) {
    classes.insert(chain.trading_class);
    expiries.insert(chain.expirations.begin(), chain.expirations.end());
    EXPECT_EQ(chain.multiplier, "100");
    // Checked before the binary search below, which is only meaningful on sorted strikes.
    EXPECT_TRUE(std::is_sorted(chain.strikes.begin(), chain.strikes.end()));
    EXPECT_TRUE(std::binary_search(chain.strikes.begin(), chain.strikes.end(), 5800.0));
  }
  EXPECT_EQ(classes, (std::set<std::string>{"SPX", "SPXW"}));
  EXPECT_TRUE(expiries.count("20260310"));  // today's weekly
  EXPECT_TRUE(expiries.count("20260320"));  // the monthly
  EXPECT_FALSE(expiries.count("20260314"));  // a Saturday
  auto stock = c->option_chain_params("AAPL", "", "STK", 265598);
  ASSERT_TRUE(stock.ok());
  EXPECT_EQ(stock.value()[0].trading_class, "AAPL");
  EXPECT_TRUE(c->option_chain_params("NOPE", "", "STK", 0).value().empty());
}

// A contract look-up finds exactly the expiries and strikes the chain lists,
// on every day around the listed year, at the ends of the strike range and
// off the grid.
TEST_P(SimMarketData, LookupsAgreeWithTheChains) {
  for (const std::string symbol : {"SPX", "AAPL"}) {
    auto u = sc.exchange.underlying(symbol);
    ASSERT_TRUE(u);
    auto chains = c->option_chain_params(symbol, "", u->sec_type, u->con_id);
    ASSERT_TRUE(chains.ok());
    ASSERT_FALSE(chains.value().empty());
    for (const auto& chain : chains.value()) {
      SCOPED_TRACE(symbol + " " + chain.trading_class);
      const std::set<std::string> listed(chain.expirations.begin(), chain.expirations.end());
      // A strike taken from the chain itself, so in the loop below only the day can decide whether
      // the contract is found.
      const double strike = chain.strikes[chain.strikes.size() / 2];
      // From 7 March 2026 to 19 April 2027: the range starts before today and runs past a year, so
      // days outside the listing are tried at both ends.
      for (int i = -3; i <= 405; ++i) {
        const std::string day = sim::add_days(sc.exchange.today(), i);
        const bool found = sc.exchange.option(symbol, day, strike, "C", chain.trading_class).con_id != 0;
        // Checks both directions: a listed day must be found, and a day that is not listed must
        // not be.
        EXPECT_EQ(found, listed.count(day) > 0) << day;
      }
      const std::string expiry = chain.expirations.back();
      const double step = chain.strikes[1] - chain.strikes[0];
      for (double k : {chain.strikes.front(), chain.strikes.back()})
        EXPECT_NE(sc.exchange.option(symbol, expiry, k, "P", chain.trading_class).con_id, 0) << k;
      // One step below the first strike, one above the last, half-way between two, and a
      // thousandth off a listed one, which must not be rounded to it.
      for (double k : {chain.strikes.front() - step, chain.strikes.back() + step, strike + step / 2, strike + 1e-3})
        EXPECT_EQ(sc.exchange.option(symbol, expiry, k, "P", chain.trading_class).con_id, 0) << k;
    }
  }
  // 31 February is no day and must not roll over into March.
  EXPECT_EQ(sc.exchange.option("SPX", "20260231", 5800, "C", "SPXW").con_id, 0);
}

TEST_P(SimMarketData, SymbolSearch) {
  auto r = c->matching_symbols("a");
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r.value().empty());
  EXPECT_EQ(r.value()[0].contract.symbol, "AAPL");
  EXPECT_EQ(r.value()[0].description, "APPLE INC");
  EXPECT_EQ(r.value()[0].derivative_sec_types, std::vector<std::string>{"OPT"});
  // "micro" is not part of the symbol MSFT, so this match has to come from the company's name.
  auto by_name = c->matching_symbols("micro");
  ASSERT_EQ(by_name.value().size(), 1u);
  EXPECT_EQ(by_name.value()[0].contract.symbol, "MSFT");
  EXPECT_TRUE(c->matching_symbols("zzzz").value().empty());
}

TEST_P(SimMarketData, HistoricalBars) {
  auto spx = *sc.exchange.underlying("SPX");
  // The empty end time means up to now. The clock stands at 11:00 market time, so the day so far
  // has 90 minutes, or 18 bars of 5.
  auto r = c->historical_bars(spx, "", "1 D", "5 mins", "TRADES", true, 2);
  ASSERT_TRUE(r.ok());
  // 09:30 to 11:00 of today's session, in 5-minute bars.
  ASSERT_EQ(r.value().size(), 18u);
  auto first = timeutil::in_market_zone(r.value().front().time);
  EXPECT_EQ(first.hour * 60 + first.minute, 9 * 60 + 30);
  for (const auto& b : r.value()) {
    EXPECT_GE(b.high, std::max(b.open, b.close));
    EXPECT_LE(b.low, std::min(b.open, b.close));
    EXPECT_NEAR(b.close, 5800.0, 60.0);
  }
  // A malformed duration comes back as the call's own error, with no bars.
  auto bad = c->historical_bars(spx, "", "one day", "5 mins", "TRADES", true, 2);
  EXPECT_EQ(bad.error().code, err::VALIDATION);
  Contract unknown;
  unknown.con_id = 12345;
  EXPECT_EQ(c->historical_bars(unknown, "", "1 D", "5 mins", "TRADES", true, 2).error().code,
            err::NO_SECURITY_DEFINITION);
  // The values follow Bar's field order: the time first, ten minutes ago, and the close, 1.5,
  // fifth. Bars set for a contract replace the generated ones, so exactly this one comes back.
  std::vector<Bar> fixed{{sc.clock.now() - 600, 1, 2, 0.5, 1.5, 10, 1.2, 3}};
  auto call = sc.spxw(5800, "C");
  sc.exchange.set_bars(call, fixed);
  auto scripted = c->historical_bars(call, "", "1 D", "5 mins", "TRADES", true, 2);
  ASSERT_EQ(scripted.value().size(), 1u);
  EXPECT_DOUBLE_EQ(scripted.value()[0].close, 1.5);
}

// The calendar is plain arithmetic: the same days as the zone database gives,
// across months, leap days and years, and texts that name no day left alone.
TEST(SimModel, CalendarArithmetic) {
  // Weekdays run from 1 for Monday to 7 for Sunday. The cases include 2100, which is no leap year
  // although divisible by 4, and 2000, which is one because 400 divides it.
  struct Case {
    const char* day;
    int add;
    const char* expected;
    int weekday;  // of `day`
  };
  for (const Case& c : {Case{"20260310", 0, "20260310", 2}, Case{"20260228", 1, "20260301", 6},
                        Case{"20240228", 1, "20240229", 3}, Case{"20240229", 365, "20250228", 4},
                        Case{"21000228", 1, "21000301", 7}, Case{"20000228", 1, "20000229", 1},
                        Case{"20261231", 1, "20270101", 4}, Case{"20260101", -1, "20251231", 4},
                        Case{"20260310", 400, "20270414", 2}, Case{"20260315", -14, "20260301", 7},
                        // No such day: weekday 0, no day number, given back unchanged.
                        Case{"20260231", 1, "20260231", 0}, Case{"20261301", 1, "20261301", 0},
                        Case{"2026031", 1, "2026031", 0}, Case{"2026-3-1", 1, "2026-3-1", 0},
                        Case{"00000101", 1, "00000101", 0}}) {
    SCOPED_TRACE(std::string(c.day) + " + " + std::to_string(c.add));
    EXPECT_EQ(sim::add_days(c.day, c.add), c.expected);
    EXPECT_EQ(sim::weekday_of(c.day), c.weekday);
    // Weekday 0 doubles as the mark of an invalid day, so both functions must agree on which texts
    // name one.
    EXPECT_EQ(sim::day_number(c.day).has_value(), c.weekday != 0);
  }
  // Day numbers count from 1 January 1970 as 0. Comparing the optional itself also fails if it is
  // empty.
  EXPECT_EQ(sim::day_number("19700101"), 0);
  EXPECT_EQ(*sim::day_number("20260310") - *sim::day_number("20260228"), 10);
  // Every day of a year and a half against the zone database's calendar.
  for (int i = -200; i <= 400; ++i) {
    const std::string d = sim::add_days("20260310", i);
    auto noon = timeutil::from_zone(std::stoi(d.substr(0, 4)), std::stoi(d.substr(4, 2)), std::stoi(d.substr(6, 2)),
                                    12, 0, 0, "UTC");
    ASSERT_TRUE(noon) << d;
    // 1773144000 is 12:00 UTC on 10 March 2026, or 20522 days of 86400 seconds plus 43200. UTC has
    // no daylight saving shifts, so each step adds exactly 86400.
    EXPECT_NEAR(*noon, 1773144000.0 + i * 86400.0, 1e-6) << d;
    EXPECT_EQ(sim::weekday_of(d), timeutil::in_zone(*noon, "UTC")->weekday) << d;
  }
}

TEST(SimModel, PriceGridsAndCalendar) {
  // The tick changes at exactly 3.00: 2.95 still moves in steps of 0.05, and 3.00 already in steps
  // of 0.10.
  EXPECT_EQ(sim::option_tick(true, 2.95), 0.05);
  EXPECT_EQ(sim::option_tick(true, 3.00), 0.10);
  // 1.05 is 21 ticks of 0.05, but neither number is exact in binary, so the grid test has to allow
  // for rounding. 3.05 is 30.5 ticks of 0.10 and is off the grid.
  EXPECT_TRUE(sim::on_grid(1.05, 0.05));
  EXPECT_FALSE(sim::on_grid(3.05, 0.10));
  EXPECT_TRUE(sim::is_third_friday("20260320"));
  // The Fridays of March 2026 are the 6th, 13th, 20th and 27th, so the 13th is only the second.
  EXPECT_FALSE(sim::is_third_friday("20260313"));
  // Spot and strike 100, a quarter of a year, volatility 0.2: the deviation over the term is 0.2 ×
  // √0.25 = 0.1, which gives a price of about 3.99. With spot equal to strike and no rates, call
  // and put cost the same.
  auto v = sim::black_scholes(true, 100, 100, 0.25, 0.2);
  EXPECT_NEAR(v.price, 3.99, 0.01);
  auto p = sim::black_scholes(false, 100, 100, 0.25, 0.2);
  EXPECT_NEAR(v.price - p.price, 0.0, 1e-9);  // put-call parity without rates
  EXPECT_NEAR(v.greeks.delta - p.greeks.delta, 1.0, 1e-9);
}

}  // namespace
}  // namespace morvane::broker

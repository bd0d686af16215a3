/*
 * Checks the quote cache: how keys are formed, how mark and spread come from ticks, how writes
 * merge, and when an entry is too old to be returned. Writers store JSON fields or prices under a
 * key and each write stamps the entry; readers pass an age limit that is compared with the clock.
 * The fixture's clock moves only by hand, so ages are exact and limits can be tested at their
 * edge. Bar series are kept beside the quotes with ages of their own.
 */
#include "marketdata/market_data_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace morvane;
using namespace morvane::market_data_cache;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

struct CacheFixture : ::testing::Test {
  VirtualClock clock{VirtualClock::Options{.auto_advance = false}};
  Cache cache{clock};
};

}  // namespace

// Symbol and right are put in capitals, SPX becomes SPXW, call and put shrink to one letter, and a
// numeric strike gets two decimals. What cannot be read, such as the strike "abc", is kept as
// text, and null gives an empty part.
TEST(MarketDataKeys, OptionKeyForms) {
  struct Case {
    Json symbol, expiry, strike, right;
    std::string want;
  };
  // 187.125 is exact in binary, so it is a true tie, and it goes to the even digit: 187.12 and not
  // 187.13.
  const Case cases[] = {
      {"spx", "20261215", "5800", "call", "SPXW|20261215|5800.00|C"},
      {"SPXW", "20261215", 5800.0, "C", "SPXW|20261215|5800.00|C"},
      {"SPX", "20261215", 5800, "Put", "SPXW|20261215|5800.00|P"},
      {"spxw", 20261215, " 5800.5 ", "p", "SPXW|20261215|5800.50|P"},
      {"aapl", "20261218", 187.125, "C", "AAPL|20261218|187.12|C"},  // two decimals of the binary value
      {"QQQ", "202612", "abc", "x", "QQQ|202612|abc|X"},
      {nullptr, nullptr, nullptr, nullptr, "|||"},
      {"SPXW", "20261215", 5800, "STK", "SPXW|20261215|5800.00|STK"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make_key(c.symbol, c.expiry, c.strike, c.right), c.want) << c.want;
  // The same contract written SPX or SPXW, strike as text or number, shares a key.
  EXPECT_EQ(make_key("spx", "20261215", "5800", "call"), make_key("SPXW", "20261215", 5800.0, "C"));

  // The index has one entry for both spellings; other symbols get a prefix and capitals.
  EXPECT_EQ(underlying_key("spxw"), "__SPX__");
  EXPECT_EQ(underlying_key("SPX"), "__SPX__");
  EXPECT_EQ(underlying_key("aapl"), "__UND__AAPL");
}

// The mark is the middle of bid and ask, (1.10 + 1.25) / 2 = 1.175, if both are usable; otherwise
// the last, then the close, then null. The spread is judged separately: a bid of 0 against an ask
// of 0.05 still has spread 0.05 although the mark falls back to the last.
TEST(MarketDataKeys, MarkAndSpreadFromTicks) {
  struct Case {
    double bid, ask, last, close;
    Json mark, spread;
  };
  const Case cases[] = {
      {1.10, 1.25, 1.2, 1.0, 1.175, 0.15},
      {1.00005, 1.00010, kNaN, kNaN, 1.0001, 0.0},  // rounded to 4 places
      {0.0, 0.05, 0.03, 0.02, 0.03, 0.05},          // no bid: the last
      {kNaN, kNaN, kNaN, 2.5, 2.5, nullptr},        // then the close
      {kNaN, kNaN, kNaN, kNaN, nullptr, nullptr},
      {1.2, 1.1, kNaN, kNaN, 1.15, nullptr},        // crossed quote: no spread
      {1.0, kInf, kInf, 0.9, 0.9, nullptr},          // infinity counts as missing
      {-kInf, 1.0, kNaN, kNaN, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_mark(c.bid, c.ask, c.last, c.close), c.mark) << c.bid << " " << c.ask;
    EXPECT_EQ(quote_spread(c.bid, c.ask), c.spread) << c.bid << " " << c.ask;
  }
}

// A write replaces only the fields it names: delta survives the second update. A null that is
// named does overwrite, and infinity is stored as null, so an old bid cannot outlive a report that
// there is none.
TEST_F(CacheFixture, WritesMergeFieldByField) {
  double t0 = clock.now();
  cache.update("K", Json{{"bid", 1.0}, {"ask", 1.2}, {"delta", 0.5}});
  clock.advance(1.0);
  cache.update("K", Json{{"bid", nullptr}, {"ask", kInf}, {"last", 1.1}});
  auto e = cache.get("K", std::nullopt);
  ASSERT_TRUE(e);
  // The text comparison also fixes the order: ts keeps its place after the first write's fields,
  // though its value is renewed, and the new "last" goes behind it.
  EXPECT_EQ(e->dump(), Json({{"bid", nullptr}, {"ask", nullptr}, {"delta", 0.5}, {"ts", t0 + 1.0},
                             {"last", 1.1}})
                           .dump());
  // Readers get copies.
  (*e)["bid"] = 99.0;
  EXPECT_TRUE(cache.get("K", std::nullopt)->at("bid").is_null());
  EXPECT_FALSE(cache.get("missing", std::nullopt));
}

// An entry is fresh while its age is at most the limit. A limit of zero, a negative one or none at
// all switches the check off, so the quote is returned even at 500 s.
TEST_F(CacheFixture, FreshnessLimits) {
  cache.update("K", Json{{"bid", 1.0}});
  cache.update_spx(5800.25, false);
  struct Case {
    double age;
    std::optional<double> ttl;
    bool fresh;
  };
  const Case cases[] = {
      {3.0, DEFAULT_TTL, true},  // exactly at the limit
      {3.001, DEFAULT_TTL, false}, {59.0, 60.0, true},       {59.0, 5.0, false},
      {500.0, 0.0, true},          {500.0, -1.0, true},      {500.0, std::nullopt, true},
  };
  double start = clock.now();
  for (const auto& c : cases) {
    // Set from the common start instead of advanced, so the ages of the cases do not add up.
    clock.set_now(start + c.age);
    EXPECT_EQ(cache.get("K", c.ttl).has_value(), c.fresh) << c.age;
    EXPECT_EQ(cache.get_spx(c.ttl).has_value(), c.fresh) << c.age;
  }
  clock.set_now(start + 59.0);
  EXPECT_EQ(cache.get_spx(60.0), 5800.25);
  // Switching the age check off does not help where nothing was stored: the result is still empty.
  EXPECT_EQ(cache.get_for_contract("SPX", "20261215", 5800, "C", 0.0), std::nullopt);
}

TEST_F(CacheFixture, IndexAndUnderlyingPrices) {
  // A price that is absent or not finite writes nothing at all; not even an empty entry appears.
  cache.update_spx(std::nullopt, true);
  cache.update_spx(kInf, true);
  cache.update_spx(kNaN, true);
  EXPECT_FALSE(cache.get(SPX_KEY, std::nullopt));

  cache.update_spx(5800.0, true);
  // No flag is passed here, and that leaves the earlier "delayed" value standing instead of
  // resetting it.
  cache.update_underlying("spxw", 5801.0);  // goes to the SPX entry, flag kept
  EXPECT_EQ(cache.get_spx(), 5801.0);
  EXPECT_EQ(cache.get_underlying_delayed("SPX"), true);
  EXPECT_EQ(cache.get(SPX_KEY)->at("last"), 5801.0);

  cache.update_underlying("aapl", 187.5, false);
  EXPECT_EQ(cache.get_underlying_price("AAPL"), 187.5);
  EXPECT_EQ(cache.get_underlying_delayed("aapl"), false);
  // With a null "underlying" the price is taken from "last".
  cache.update("__UND__MSFT", Json{{"underlying", nullptr}, {"last", 410.0}});
  EXPECT_EQ(cache.get_underlying_price("msft"), 410.0);
  EXPECT_EQ(cache.get_underlying_delayed("msft"), std::nullopt);  // never flagged
  EXPECT_EQ(cache.get_underlying_price("nvda"), std::nullopt);

  clock.advance(61.0);
  EXPECT_EQ(cache.get_underlying_delayed("aapl"), std::nullopt);  // 60 s by default
  EXPECT_EQ(cache.get_underlying_price("aapl", 120.0), 187.5);
}

// At 121 s the AAPL and 5800 entries are past the limit of 120 and go, hence 2. The index is just
// as old but is exempt. The 5805 entry, written later, falls to the second prune at 60.5 s.
TEST_F(CacheFixture, PruneKeepsTheIndexAndFreshEntries) {
  cache.update_spx(5800.0);
  cache.update_underlying("AAPL", 187.0);
  cache.update("SPXW|20261215|5800.00|C", Json{{"bid", 1.0}});
  clock.advance(121.0);
  cache.update("SPXW|20261215|5805.00|C", Json{{"bid", 2.0}});
  EXPECT_EQ(cache.prune(120.0), 2);
  EXPECT_TRUE(cache.get(SPX_KEY, std::nullopt));
  EXPECT_TRUE(cache.get("SPXW|20261215|5805.00|C", std::nullopt));
  EXPECT_FALSE(cache.get("__UND__AAPL", std::nullopt));
  clock.advance(60.5);
  EXPECT_EQ(cache.prune(), 1);  // 60 s by default
  EXPECT_EQ(cache.prune(), 0);
  EXPECT_EQ(cache.get_spx(0.0), 5800.0);
}

TEST_F(CacheFixture, BarSeries) {
  // A series that was never stored has infinite age, which exceeds any finite limit.
  EXPECT_EQ(cache.spx_bars_age(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(cache.contract_bars_age("K"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(cache.get_spx_bars().empty());

  // One infinite or NaN figure drops the whole bar: the second has an infinite high, the third a
  // NaN close, so the first and last remain.
  Bars bars{{1765000000, 1, 2, 0.5, 1.5}, {1765000300, 1.5, kInf, 1, 2}, {1765000600, 2, 3, 1, kNaN},
            {1765000900, 2, 3, 1, 2.5}};
  cache.set_spx_bars(bars);
  cache.set_contract_bars("K", bars);
  Bars finite{bars[0], bars[3]};
  clock.advance(400.0);
  EXPECT_EQ(cache.spx_bars_age(), 400.0);
  EXPECT_EQ(cache.get_spx_bars(), finite);  // returned whatever its age
  EXPECT_EQ(cache.get_contract_bars("K", 120.0), finite);
  EXPECT_EQ(cache.contract_bars_age("K"), 400.0);
  // The time stays an integer, while prices are written as floating point even when whole: 1
  // becomes 1.0.
  EXPECT_EQ(to_json(finite[0]).dump(), R"({"t":1765000000,"o":1.0,"h":2.0,"l":0.5,"c":1.5})");

  cache.update_spx(5800.0);
  // Unlike prune, clear spares nothing: the index price and both bar series go too.
  cache.clear();
  EXPECT_TRUE(cache.get_spx_bars().empty());
  EXPECT_TRUE(cache.get_contract_bars("K").empty());
  EXPECT_EQ(cache.spx_bars_age(), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(cache.get_spx(0.0));
}

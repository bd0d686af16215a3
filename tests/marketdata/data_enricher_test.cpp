/*
 * Checks how cached quotes are joined to position summaries, and how the session's change is
 * worked out from account figures. The enrichment tests write a quote into a real cache, move a
 * hand-driven clock to set its age, then compare the enriched copy with the summary that went in.
 * A quote is found only if the summary's symbol, expiry, strike and right give the same key, so
 * summary() and quote() must keep agreeing on expiry and strike. The session tests need neither
 * cache nor clock and compare whole JSON results as text.
 */
#include "marketdata/data_enricher.h"

#include <gtest/gtest.h>

#include <optional>

#include "marketdata/session_tracker.h"

using namespace morvane;
using namespace morvane::market_data_cache;

namespace {

struct EnrichFixture : ::testing::Test {
  // Time moves only when a test advances it, so a quote's age is exact.
  VirtualClock clock{VirtualClock::Options{.auto_advance = false}};
  Cache cache{clock};

  static Json summary(Json right, Json fill_price) {
    Json s{{"signal_id", "sig-1"}, {"symbol", "SPX"},    {"strike", 580},
           {"right", right},       {"expiry", "20261215"}, {"qty", 2}};
    // A discarded value means the key is left out altogether. A null would be stored as a null
    // fill_price, which is a separate case below.
    if (!fill_price.is_discarded()) s["fill_price"] = fill_price;
    return s;
  }
  static Json no_fill() { return Json(Json::value_t::discarded); }

  // Written under SPXW while summary() says SPX: the lookup works because make_key turns both into
  // SPXW.
  void quote(Json right, Json fields) { cache.update(make_key("SPXW", "20261215", 580.0, right), fields); }
};

// Holds a "last" as well, which has no md_ key in the enriched result; the exact comparison below
// would fail if one appeared.
const Json kFullQuote{{"bid", 3.1},    {"ask", 3.3},     {"last", 3.2},   {"mark", 3.2},
                      {"spread", 0.2}, {"volume", 1200}, {"delta", 0.45}, {"gamma", 0.02},
                      {"theta", -1.5}, {"vega", 0.3},    {"iv", 0.18},    {"underlying", 5801.5},
                      {"open_interest", 340}};

}  // namespace

TEST_F(EnrichFixture, FreshQuoteAddsMarketKeysStaleOneChangesNothing) {
  quote("C", kFullQuote);
  Json positions = Json::array({summary("C", 3.25)});

  clock.advance(3.0);
  Json out = enrich_positions(cache, positions);
  ASSERT_EQ(out.size(), 1u);
  const Json& p = out[0];
  Json want = positions[0];
  for (const char* k : {"bid", "ask", "spread", "mark", "delta", "gamma", "theta", "vega", "iv", "volume",
                        "open_interest", "underlying"})
    want[std::string("md_") + k] = kFullQuote[k];
  // A call breaks even at strike plus fill price: 580 + 3.25 = 583.25.
  want["md_breakeven"] = 583.25;
  // Comparing the dumped text checks key order as well as values, so the md_ keys must be added in
  // the order of the list above, with the breakeven last.
  EXPECT_EQ(p.dump(), want.dump());  // the summary's own keys first, in order
  EXPECT_FALSE(positions[0].contains("md_bid"));  // the input is never changed

  clock.advance(2.0);  // 5 s old
  EXPECT_EQ(enrich_positions(cache, positions), positions);
  EXPECT_TRUE(enrich_positions(cache, positions, 0.0)[0].contains("md_bid"));  // any age
}

// A call adds the fill to the strike and a put subtracts it: 580 - 3.25 = 576.75. Numbers given as
// text count, but null, "N/A" and "inf" do not, and then the key is left out instead of being set
// to null.
TEST_F(EnrichFixture, BreakevenNeedsANumericStrikeFillAndRight) {
  struct Case {
    Json right, fill, strike;
    std::optional<double> want;
  };
  // The fill of 0.005 shows the rounding to two decimals: 580.005 comes out as 580.0. The right
  // "X" still finds its quote, since the key keeps it, but it has no breakeven.
  const Case cases[] = {
      {"P", 3.25, 580, 576.75},         {"C", 3.25, 580, 583.25},        {"put", "3.25", "580", 576.75},
      {"CALL", 0.005, 580, 580.0},      {"C", nullptr, 580, std::nullopt}, {"C", "N/A", 580, std::nullopt},
      {"C", "inf", 580, std::nullopt},  {"X", 3.25, 580, std::nullopt},
  };
  for (const auto& c : cases) {
    // Several cases share a key, such as "C" and "CALL"; clearing makes each one depend on its own
    // quote.
    cache.clear();
    quote(c.right, kFullQuote);
    Json s = summary(c.right, c.fill);
    s["strike"] = c.strike;
    Json out = enrich_positions(cache, Json::array({s}))[0];
    // Proves that the quote was found, so a missing breakeven below is due to the strike, fill or
    // right and not to a failed lookup.
    ASSERT_TRUE(out.contains("md_bid")) << c.right << " " << c.fill;
    if (c.want)
      EXPECT_EQ(out["md_breakeven"], *c.want) << c.right << " " << c.fill;
    else
      EXPECT_FALSE(out.contains("md_breakeven")) << c.right << " " << c.fill;
  }
  cache.clear();
  quote("C", kFullQuote);
  Json out = enrich_positions(cache, Json::array({summary("C", no_fill())}))[0];
  EXPECT_TRUE(out.contains("md_mark"));
  EXPECT_FALSE(out.contains("md_breakeven"));
}

// Once a quote is found, fields it lacks appear as null, so a reader can rely on the keys. The
// underlying is the exception: when null it gets no key.
TEST_F(EnrichFixture, QuoteWithoutGreeksGivesNulls) {
  quote("P", Json{{"bid", 1.0}, {"ask", 1.1}, {"underlying", nullptr}});
  Json out = enrich_positions(cache, Json::array({summary("P", 2.0)}))[0];
  for (const char* k : {"md_delta", "md_gamma", "md_theta", "md_vega", "md_iv", "md_volume", "md_open_interest",
                        "md_mark", "md_spread"}) {
    ASSERT_TRUE(out.contains(k)) << k;
    EXPECT_TRUE(out[k].is_null()) << k;
  }
  EXPECT_FALSE(out.contains("md_underlying"));
  EXPECT_EQ(out["md_bid"], 1.0);
}

// The output keeps one element for each input element, in the same place. A position without a
// quote and an element that is not an object pass through unchanged, and a null list gives an
// empty array.
TEST_F(EnrichFixture, ListShapes) {
  quote("C", kFullQuote);
  EXPECT_EQ(enrich_positions(cache, nullptr), Json::array());
  EXPECT_EQ(enrich_positions(cache, Json::array()), Json::array());
  Json other = summary("C", 1.0);
  other["strike"] = 600;
  Json mixed = Json::array({other, "not a summary", summary("C", 1.0)});
  Json out = enrich_positions(cache, mixed);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], other);
  EXPECT_EQ(out[1], "not a summary");
  EXPECT_TRUE(out[2].contains("md_mark"));
}

// The session's result is unrealized plus today's: -5 + 20 = 15. The opening equity is net
// liquidation less that, 500 - 15 = 485, and 15 / 485 gives 3.09 percent.
TEST(SessionChange, AgainstTheReconstructedOpeningEquity) {
  struct Case {
    const char* name;
    Json overview, stats;
    Json want;
  };
  // "available" follows net liquidation alone, so it stays true when the opening equity is about 0
  // and the percentage is null. Profit figures that are missing or not numeric count as 0. Net
  // liquidation is passed on unrounded, as 15.0000005 shows.
  const Case cases[] = {
      {"plain figures",
       {{"net_liquidation", 500}, {"unrealized_pnl", -5}},
       {{"today_pnl", 20}},
       {{"session_pnl", 15.0}, {"session_pct", 3.09}, {"net_liquidation", 500.0}, {"available", true}}},
      {"figures as text",
       {{"net_liquidation", "500"}, {"unrealized_pnl", " -5 "}},
       {{"today_pnl", "20"}},
       {{"session_pnl", 15.0}, {"session_pct", 3.09}, {"net_liquidation", 500.0}, {"available", true}}},
      {"net liquidation not a number",
       {{"net_liquidation", "N/A"}, {"unrealized_pnl", -5}},
       {{"today_pnl", 20}},
       {{"session_pnl", 15.0}, {"session_pct", nullptr}, {"net_liquidation", nullptr}, {"available", false}}},
      {"infinite net liquidation",
       {{"net_liquidation", "inf"}},
       {{"today_pnl", 1}},
       {{"session_pnl", 1.0}, {"session_pct", nullptr}, {"net_liquidation", nullptr}, {"available", false}}},
      {"opening equity 0",
       {{"net_liquidation", 15}, {"unrealized_pnl", -5}},
       {{"today_pnl", 20}},
       {{"session_pnl", 15.0}, {"session_pct", nullptr}, {"net_liquidation", 15.0}, {"available", true}}},
      {"opening equity within 1e-06 of 0",
       {{"net_liquidation", 15.0000005}, {"unrealized_pnl", -5}},
       {{"today_pnl", 20}},
       {{"session_pnl", 15.0}, {"session_pct", nullptr}, {"net_liquidation", 15.0000005}, {"available", true}}},
      {"missing figures",
       nullptr,
       {{"today_pnl", "N/A"}},
       {{"session_pnl", 0.0}, {"session_pct", nullptr}, {"net_liquidation", nullptr}, {"available", false}}},
      {"rounded to 2 places",
       {{"net_liquidation", 100000.0}, {"unrealized_pnl", 12.345}},
       nullptr,
       {{"session_pnl", 12.35}, {"session_pct", 0.01}, {"net_liquidation", 100000.0}, {"available", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_session_change(c.overview, c.stats).dump(), c.want.dump()) << c.name;
}

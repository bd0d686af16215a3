/*
 * Pins down the text keys that match stored trade rows with live broker positions. A strike is
 * first turned into canonical text, which then becomes one part of a key joined by underscores.
 * Rows expand into several candidate keys, while each accepted position is filed under a single
 * key, so a match is found by trying the candidates against the map. The last test covers the
 * contract text for a position without a trade and the id hashed from it.
 */
#include "positions/position_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "broker/types.h"
#include "common/json.h"

namespace morvane::positions {
namespace {

// Strike is a plain double, so a test can pass NaN for an unreadable strike.
broker::Position option(std::string symbol, std::string expiry, double strike, std::string right,
                        double size = 1, std::string sec_type = "OPT") {
  broker::Position p;
  p.account = "DU1";
  p.contract.symbol = std::move(symbol);
  p.contract.sec_type = std::move(sec_type);
  p.contract.last_trade_date = std::move(expiry);
  p.contract.strike = strike;
  p.contract.right = std::move(right);
  p.position = size;
  return p;
}

// Numbers and numeric text must give the same result, or a row storing "5805" would miss a
// position held at 5805.0. Exponents are written out in full, and NaN, infinity and non-numeric
// values become 0.0.
TEST(PositionKeys, StrikeIsShortestDecimalWithOneFractionDigit) {
  struct Case {
    Json strike;
    const char* text;
  } cases[] = {
      {5800, "5800.0"},        {5800.0, "5800.0"},   {5812.5, "5812.5"}, {0.1, "0.1"},
      {0.00001, "0.00001"},    {1e16, "10000000000000000.0"},
      {"5805", "5805.0"},      {" 5805.25 ", "5805.25"}, {"abc", "0.0"}, {nullptr, "0.0"},
      {Json::array(), "0.0"},  {"nan", "0.0"},      {"inf", "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_strike(c.strike), c.text) << c.strike.dump();
  EXPECT_EQ(format_strike(std::nan("")), "0.0");
  EXPECT_EQ(position_key("SPXW", "20261215", 5800.0, "C"), "SPXW_20261215_5800.0_C");
}

// Order matters: the row's own symbol comes first, with its right as written and then the alias,
// followed by the same pair for the other symbol. AAPL has no sibling symbol, so it yields two
// keys instead of four.
TEST(PositionKeys, RowKeysCoverAliasesSymbolsOuterOwnValuesFirst) {
  struct Case {
    Json row;
    std::vector<std::string> keys;
  } cases[] = {
      {{{"symbol", "SPXW"}, {"expiry", "20261215"}, {"strike", 5800}, {"right", "CALL"}},
       {"SPXW_20261215_5800.0_CALL", "SPXW_20261215_5800.0_C", "SPX_20261215_5800.0_CALL",
        "SPX_20261215_5800.0_C"}},
      {{{"symbol", "SPX"}, {"expiry", "20261215"}, {"strike", 5805.5}, {"right", "P"}},
       {"SPX_20261215_5805.5_P", "SPX_20261215_5805.5_PUT", "SPXW_20261215_5805.5_P",
        "SPXW_20261215_5805.5_PUT"}},
      // Aliases only in exactly these upper-case forms.
      {{{"symbol", "spxw"}, {"expiry", "20261215"}, {"strike", 5800}, {"right", "call"}},
       {"spxw_20261215_5800.0_call"}},
      {{{"symbol", "AAPL"}, {"expiry", "20261215"}, {"strike", "190"}, {"right", "PUT"}},
       {"AAPL_20261215_190.0_PUT", "AAPL_20261215_190.0_P"}},
      // Missing values give empty parts and an unreadable strike 0.0.
      {{{"symbol", "SPXW"}, {"right", "X"}}, {"SPXW__0.0_X", "SPX__0.0_X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_position_keys(c.row), c.keys) << c.row.dump();
}

TEST(PositionKeys, MapKeepsSpxOptionsInFirstSeenOrderAndReplacesInPlace) {
  broker::Position first = option("SPXW", "20261215", 5800, "C", 1);
  broker::Position later_same_key = option("SPXW", "20261215", 5800, "C", 3);
  std::vector<broker::Position> positions = {
      first,
      option("spx", "20261215", 5810, "P", 2),
      option("SPXW", "20261215", 5820, "C", 1, "STK"),   // not an option
      option("SPXW", "20261215", 5830, "C", 1, "opt"),   // secType compared upper-cased
      option("AAPL", "20261215", 190, "C", 1),           // not SPX
      option("SPXW", "20261215", std::nan(""), "C", 1),  // strike unreadable
      option("SPXW", "20261215", 5800, "C", 0),          // size 0 is still a position
      later_same_key,
  };
  PositionMap map = build_position_map(positions);
  std::vector<std::string> keys;
  for (const auto& [k, p] : map) keys.push_back(k);
  // The symbol filter ignores case, but the key keeps the broker's spelling, hence the lower-case
  // spx.
  EXPECT_EQ(keys, (std::vector<std::string>{"SPXW_20261215_5800.0_C", "spx_20261215_5810.0_P",
                                            "SPXW_20261215_5830.0_C"}));
  // Stops the test on a null result, which the next line would dereference.
  ASSERT_NE(map.find("SPXW_20261215_5800.0_C"), nullptr);
  // Sizes 1, 0 and 3 share this key; the last wins, yet the key stays first.
  EXPECT_EQ(map.find("SPXW_20261215_5800.0_C")->position, 3);
  // Lookup is exact and tries no aliases itself.
  EXPECT_EQ(map.find("SPX_20261215_5800.0_C"), nullptr);
  EXPECT_TRUE(map.contains_any({"nope", "SPXW_20261215_5830.0_C"}));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_TRUE(build_position_map({}).empty());
}

TEST(PositionKeys, ContractTextAndRecoveredId) {
  // C and P are spelled out, while any other right passes through unchanged.
  EXPECT_EQ(orphan_contract_text("20261215", 5800, "C"), "SPXW_20261215_5800.0_CALL");
  EXPECT_EQ(orphan_contract_text("20261215", 5812.5, "P"), "SPXW_20261215_5812.5_PUT");
  EXPECT_EQ(orphan_contract_text("20261215", 5800, "CALL"), "SPXW_20261215_5800.0_CALL");
  EXPECT_EQ(orphan_contract_text("20261215", 5800, "X"), "SPXW_20261215_5800.0_X");
  // The first 16 hex digits of MD5 of the text.
  EXPECT_EQ(recovered_trade_id("SPXW_20261215_5800.0_CALL"), "recovered_17c1fa5ca4b33e13");
}

}  // namespace
}  // namespace morvane::positions

#include "execution/tick_rounder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_env.h"

namespace morvane {
namespace {

struct TickCase {
  double price;
  double up, down, nearest;
};

// Results compared exactly: every one must be the same double as the
// two-decimal literal, or an order would carry a stray digit.
TEST(TickRounder, RoundsEachDirectionOnTheGrid) {
  const TickCase cases[] = {
      {3.22, 3.30, 3.20, 3.20},
      {1.98, 2.00, 1.95, 2.00},
      // On-grid prices stay put in every direction despite the binary quotient.
      {1.05, 1.05, 1.05, 1.05},
      {3.00, 3.00, 3.00, 3.00},
      {4.20, 4.20, 4.20, 4.20},
      // Quotients a hair below a whole number (0.15 / 0.05, 4.1 / 0.1) and a
      // computed price a hair above the grid (0.1 + 0.2).
      {0.15, 0.15, 0.15, 0.15},
      {0.35, 0.35, 0.35, 0.35},
      {4.10, 4.10, 4.10, 4.10},
      {10.10, 10.10, 10.10, 10.10},
      {0.1 + 0.2, 0.30, 0.30, 0.30},
      // Nearest follows the double quotient: exact halves go up, a hair below stays.
      {3.25, 3.30, 3.20, 3.30},
      {4.45, 4.50, 4.40, 4.50},
      {3.05, 3.10, 3.00, 3.00},
      {1.025, 1.05, 1.00, 1.00},
      {0.075, 0.10, 0.05, 0.05},
      // Never below the minimum price.
      {0.01, 0.05, 0.05, 0.05},
      {0.02, 0.05, 0.05, 0.05},
      {0.049, 0.05, 0.05, 0.05},
      {0.07, 0.10, 0.05, 0.05},
      // The tick comes from the unrounded price, on both sides of 3.00.
      {2.98, 3.00, 2.95, 3.00},
      {2.99, 3.00, 2.95, 3.00},
      {2.975, 3.00, 2.95, 3.00},
      {2.996, 3.00, 2.95, 3.00},
      {3.04, 3.10, 3.00, 3.00},
      {10.05, 10.10, 10.00, 10.10},
      {1234.56, 1234.60, 1234.50, 1234.60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    EXPECT_EQ(round_to_tick(c.price, "up"), c.up);
    EXPECT_EQ(round_to_tick(c.price, "down"), c.down);
    EXPECT_EQ(round_to_tick(c.price, "nearest"), c.nearest);
    EXPECT_EQ(round_to_tick(c.price), c.nearest);
    EXPECT_EQ(round_to_tick(c.price, "sideways"), c.nearest);
    EXPECT_EQ(round_tp_price(c.price), c.up);
    EXPECT_EQ(round_price_up(c.price), c.up);
    EXPECT_EQ(round_sl_trigger(c.price), c.down);
    EXPECT_EQ(round_sl_limit(c.price), c.down);
    EXPECT_EQ(round_price_down(c.price), c.down);
    EXPECT_EQ(round_entry_price(c.price), c.nearest);
  }
}

// The quotient's error grows with the price: from about 1,638 an on-grid
// price once moved a whole tick down (5904.90 to 5904.80) under a fixed allowance.
TEST(TickRounder, HighPricesStayOnTheGridInEveryDirection) {
  int moved = 0;
  for (long cents = 163860; cents <= 2000000; cents += 10) {
    const double price = static_cast<double>(cents) / 100.0;  // the double of the typed price
    for (const char* direction : {"up", "down", "nearest"}) {
      if (round_to_tick(price, direction) != price && ++moved <= 5)
        ADD_FAILURE() << std::fixed << price << " " << direction << " gave " << round_to_tick(price, direction);
    }
  }
  EXPECT_EQ(moved, 0);
  const TickCase cases[] = {
      {1638.60, 1638.60, 1638.60, 1638.60},
      {5904.90, 5904.90, 5904.90, 5904.90},
      {5904.91, 5905.00, 5904.90, 5904.90},
      {5904.99, 5905.00, 5904.90, 5905.00},
      {19999.99, 20000.00, 19999.90, 20000.00},
      {20000.00, 20000.00, 20000.00, 20000.00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    EXPECT_EQ(round_to_tick(c.price, "up"), c.up);
    EXPECT_EQ(round_to_tick(c.price, "down"), c.down);
    EXPECT_EQ(round_to_tick(c.price, "nearest"), c.nearest);
  }
}

TEST(TickRounder, NonPricesGiveZeroAndTheSmallTick) {
  for (double bad : {0.0, -0.0, -1.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(round_to_tick(bad, "up"), 0.0);
    EXPECT_EQ(round_entry_price(bad), 0.0);
  }
  // No grid past the largest quotient: such a price stays as it was, never not-a-number.
  const double huge = std::numeric_limits<double>::max();
  for (const char* direction : {"up", "down", "nearest"}) EXPECT_EQ(round_to_tick(huge, direction), huge);
  EXPECT_EQ(round_to_tick(Json("abc"), "up"), 0.0);
  EXPECT_EQ(round_to_tick(Json(nullptr)), 0.0);
  EXPECT_EQ(round_to_tick(Json::array()), 0.0);
  EXPECT_EQ(round_to_tick(Json(" 3.22 "), "up"), 3.30);
  EXPECT_EQ(round_to_tick(Json(5), "down"), 5.00);

  EXPECT_EQ(get_tick_size(Json("abc")), 0.05);
  EXPECT_EQ(get_tick_size(Json(nullptr)), 0.05);
  EXPECT_EQ(get_tick_size(Json("3")), 0.10);
  EXPECT_EQ(get_tick_size(2.999999), 0.05);
  EXPECT_EQ(get_tick_size(3.0), 0.10);
  EXPECT_EQ(MIN_OPTION_PRICE, 0.05);
}

TEST(TickRounder, LogsOnlyAMoveOfACentOrMore) {
  test::LogCapture cap;
  round_to_tick(3.22, "up");
  EXPECT_TRUE(cap.contains("Tick rounded: $3.2200 -> $3.30 (tick=$0.10, direction=up)"));
  cap.handler().clear();
  round_to_tick(1.05, "down");
  round_to_tick(1.052, "down");  // 1.05 against 1.05 after two decimals
  EXPECT_TRUE(cap.handler().records().empty());
  round_to_tick(0.01, "nearest");
  EXPECT_TRUE(cap.contains("Tick rounded: $0.0100 -> $0.05 (tick=$0.05, direction=nearest)"));
}

}  // namespace
}  // namespace morvane

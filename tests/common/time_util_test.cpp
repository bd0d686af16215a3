#include "common/time_util.h"

#include <gtest/gtest.h>

using namespace morvane::timeutil;

TEST(TimeUtil, IsoUtcRoundTrips) {
  EXPECT_EQ(iso_utc(0.0), "1970-01-01T00:00:00.000000+00:00");
  EXPECT_EQ(iso_utc(1765800000.25), "2025-12-15T12:00:00.250000+00:00");
  EXPECT_EQ(iso_utc(951782400.0), "2000-02-29T00:00:00.000000+00:00");
  EXPECT_EQ(iso_utc(1.9999999), "1970-01-01T00:00:02.000000+00:00");
  double t = 1765800000.123456;
  auto back = parse_iso(iso_utc(t));
  ASSERT_TRUE(back);
  EXPECT_NEAR(*back, t, 1e-6);
}

TEST(TimeUtil, ParsesOffsetsZuluAndNaive) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"2025-12-15T12:00:00Z", 1765800000.0},
      {"2025-12-15T12:00:00+00:00", 1765800000.0},
      {"2025-12-15T12:00:00", 1765800000.0},  // no offset means UTC
      {"2025-12-15 12:00:00", 1765800000.0},
      {"2025-12-15T07:00:00-05:00", 1765800000.0},
      {"2025-12-15T13:30:00+0130", 1765800000.0},
      {"2025-12-15T12:00", 1765800000.0},
      {"2025-12-15T12:00:00.5Z", 1765800000.5},
      {"2025-12-15", 1765756800.0},
  };
  for (const auto& c : cases) {
    auto v = parse_iso(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_DOUBLE_EQ(*v, c.want) << c.text;
  }
  for (const char* bad : {"", "2025-13-01T00:00:00", "2025-02-30", "2025-12-15T25:00:00", "yesterday",
                          "2025-12-15T12:00:00+5", "2025-12-15T12:00:00Zjunk"})
    EXPECT_FALSE(parse_iso(bad)) << bad;
}

TEST(TimeUtil, MarketZoneFollowsNewYorkWhateverTheHostZone) {
  // The test runner sets TZ to a far zone; New York stays New York.
  auto winter = in_market_zone(*parse_iso("2025-12-15T14:30:00Z"));
  EXPECT_EQ(winter.hour, 9);
  EXPECT_EQ(winter.minute, 30);
  EXPECT_EQ(winter.utc_offset_seconds, -5 * 3600);
  EXPECT_EQ(winter.weekday, 1);
  auto summer = in_market_zone(*parse_iso("2025-07-01T13:30:00Z"));
  EXPECT_EQ(summer.hour, 9);
  EXPECT_EQ(yyyymmdd(summer), "20250701");
  // Late evening in New York is the next day in UTC.
  auto late = in_market_zone(*parse_iso("2025-12-16T03:00:00Z"));
  EXPECT_EQ(ymd_dashed(late), "2025-12-15");
  auto back = from_zone(2025, 12, 15, 9, 30, 0, kMarketZone);
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(*back, *parse_iso("2025-12-15T14:30:00Z"));
  EXPECT_FALSE(in_zone(0, "Not/AZone"));
  EXPECT_FALSE(zone_known("Not/AZone"));
  EXPECT_TRUE(zone_known("Asia/Tokyo"));
}

/*
 * Checks time helpers that hold an instant as Unix seconds in a double: writing and reading ISO
 * text, converting to and from named zones, and validating calendar dates. The zone tests build
 * their instants with parse_iso, so a parser failure shows up there as well. Unknown zones and
 * malformed text must come back as empty results, which is why results are tested before they are
 * dereferenced.
 */
#include "common/time_util.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace morvane::timeutil;

TEST(TimeUtil, IsoUtcRoundTrips) {
  EXPECT_EQ(iso_utc(0.0), "1970-01-01T00:00:00.000000+00:00");
  EXPECT_EQ(iso_utc(1765800000.25), "2025-12-15T12:00:00.250000+00:00");
  EXPECT_EQ(iso_utc(951782400.0), "2000-02-29T00:00:00.000000+00:00");
  // Rounding to microseconds has to carry into the seconds: 0.9999999 becomes a full second, not a
  // seven-digit fraction.
  EXPECT_EQ(iso_utc(1.9999999), "1970-01-01T00:00:02.000000+00:00");
  double t = 1765800000.123456;
  auto back = parse_iso(iso_utc(t));
  ASSERT_TRUE(back);
  // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so the value is compared within a
  // microsecond rather than exactly.
  EXPECT_NEAR(*back, t, 1e-6);
}

TEST(TimeUtil, ParsesOffsetsZuluAndNaive) {
  // 07:00 at -05:00 and 13:30 at +0130 are both 12:00 UTC, hence the shared number. A bare date
  // means midnight, 43200 seconds before that noon.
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
  // Impossible fields are refused rather than carried over, so 30 February doesn't turn into a day
  // in March. Text left after a complete timestamp is refused too.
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
  // This instant is 13:30 UTC against 14:30 in the winter case, yet the local hour is again 9,
  // because summer time is four hours behind UTC instead of five.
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

// Zones are kept by name per thread: every name must keep giving its own
// offsets, past the point where the kept list starts again, and on several
// threads at once.
TEST(TimeUtil, EachZoneNameKeepsItsOwnRulesOnEveryThread) {
  const double winter = *parse_iso("2025-12-15T12:00:00Z");
  const double summer = *parse_iso("2025-07-01T12:00:00Z");
  // The two offsets belong to the December and July instants above, not to local seasons: Sydney
  // has its larger offset, 11 hours, in the winter field.
  struct Zone {
    std::string name;
    std::optional<int> winter_offset, summer_offset;  // empty: unknown zone
  };
  std::vector<Zone> zones = {{kMarketZone, -5 * 3600, -4 * 3600},
                             {"Europe/London", 0, 3600},
                             {"Australia/Sydney", 11 * 3600, 10 * 3600},
                             {"Not/AZone", std::nullopt, std::nullopt}};
  // Adds 36 names to the four above, a third of them unknown, so each round goes through 40
  // different names.
  for (int h = 1; h <= 12; ++h) {  // POSIX sign: Etc/GMT+5 is five hours behind
    zones.push_back({"Etc/GMT+" + std::to_string(h), -h * 3600, -h * 3600});
    zones.push_back({"Etc/GMT-" + std::to_string(h), h * 3600, h * 3600});
    zones.push_back({"No/Zone" + std::to_string(h), std::nullopt, std::nullopt});
  }
  // Returns a count of mismatches instead of asserting, so the worker threads only produce a
  // number and the expectations stay on the main thread. Later rounds ask for each name again
  // after all the others have been used.
  auto check_all = [&zones, winter, summer](int rounds) {
    int wrong = 0;
    for (int round = 0; round < rounds; ++round)
      for (const auto& z : zones) {
        auto w = in_zone(winter, z.name);
        auto s = in_zone(summer, z.name);
        const bool known = z.winter_offset.has_value();
        if (zone_known(z.name) != known || w.has_value() != known || s.has_value() != known) ++wrong;
        if (known && (!w || !s || w->utc_offset_seconds != *z.winter_offset ||
                      s->utc_offset_seconds != *z.summer_offset))
          ++wrong;
        auto back = from_zone(2025, 12, 15, 12, 0, 0, z.name);
        // Local noon is the UTC noon minus the offset: for New York, winter + 18000, which is
        // 17:00 UTC.
        if (back.has_value() != known || (known && *back != winter - *z.winter_offset)) ++wrong;
      }
    return wrong;
  };
  EXPECT_EQ(check_all(2), 0);
  // Starting at -1 makes a thread that never stored its count fail the check for 0. Each thread
  // writes only its own element, and the elements are read after the joins, so no lock is needed.
  std::vector<int> wrong(4, -1);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) threads.emplace_back([&, t] { wrong[t] = check_all(3); });
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// The text must be exactly eight digits and name a real day. Century years are leap years only
// when divisible by 400, so 29 February exists in 2000 but not in 2100; year 0000 is refused.
TEST(TimeUtil, YyyymmddDatesExistInTheCalendar) {
  const std::pair<const char*, bool> cases[] = {
      {"20260310", true},  {"20240229", true},  {"20260229", false}, {"21000229", false}, {"20000229", true},
      {"20261301", false}, {"20260431", false}, {"20260400", false}, {"00001214", false}, {"2026031", false},
      {"2026-03-10", false}, {"2026031a", false}, {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_yyyymmdd_date(text), ok) << text;
}

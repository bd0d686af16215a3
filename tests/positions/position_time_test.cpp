/*
 * Checks the market-time helpers at fixed epoch instants, so results depend on neither the current
 * time nor the host's zone. The instants sit where UTC and Eastern dates or offsets part. Most
 * tests walk a table of cases and print the input with a failure, which identifies the row.
 */
#include "positions/position_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace morvane::positions {
namespace {

constexpr double kNoonUtc = 1797336000.0;        // 2026-12-15 12:00 UTC, 07:00 EST
constexpr double kCloseEt = 1797368400.0;        // 2026-12-15 21:00 UTC, 16:00 EST
constexpr double kAfterMidnightUtc = 1797386400.0;  // 2026-12-16 02:00 UTC, 21:00 EST on the 15th

// The host's own zone must never leak into market time.
class FarHostZone : public ::testing::Test {
 protected:
  // This zone is UTC+14: at noon UTC on the 15th the host's calendar already reads 02:00 on the
  // 16th, so a conversion through local time would give a wrong date.
  test::ScopedEnv tz{"TZ", std::string("Pacific/Kiritimati")};
};

TEST_F(FarHostZone, EasternTimeAndDatesStraddleMidnightUtc) {
  const auto et = eastern_time(kAfterMidnightUtc);
  EXPECT_EQ(timeutil::yyyymmdd(et), "20261215");
  EXPECT_EQ(et.hour, 21);
  EXPECT_EQ(et.utc_offset_seconds, -5 * 3600);
  EXPECT_EQ(utc_date(kAfterMidnightUtc), "20261216");
  EXPECT_EQ(eastern_date_or_utc(kAfterMidnightUtc), "20261215");

  const auto summer = eastern_time(1782907200.0);  // 2026-07-01 12:00 UTC
  EXPECT_EQ(summer.hour, 8);
  EXPECT_EQ(summer.utc_offset_seconds, -4 * 3600);
}

// The offset is chosen by the UTC month alone, not by the day the clocks change. 1 March 03:00 UTC
// takes -4 and gives 23:00 on 28 February, while New York itself still keeps -5 then.
TEST(PositionTime, FixedOffsetFollowsTheUtcMonth) {
  struct Case {
    double now;
    const char* date;
    int hour, minute, offset_hours;
  } cases[] = {
      {1782907200.0, "20260701", 8, 0, -4},   // July
      {1772334000.0, "20260228", 23, 0, -4},  // 1 March UTC already counts as summer time
      {1793417400.0, "20261030", 23, 30, -4}, // 31 October UTC
      {1793503800.0, "20261031", 22, 30, -5}, // 1 November UTC
      {kAfterMidnightUtc, "20261215", 21, 0, -5},
  };
  for (const auto& c : cases) {
    const auto t = eastern_time_fixed_offset(c.now);
    EXPECT_EQ(timeutil::yyyymmdd(t), c.date) << c.now;
    EXPECT_EQ(t.hour, c.hour) << c.now;
    EXPECT_EQ(t.minute, c.minute) << c.now;
    EXPECT_EQ(t.utc_offset_seconds, c.offset_hours * 3600) << c.now;
  }
  EXPECT_EQ(eastern_time_fixed_offset(kAfterMidnightUtc).weekday, 2);  // Tuesday
}

// The boundary is inclusive: one second before 16:00 Eastern the contract is live, at 16:00 it is
// expired.
TEST_F(FarHostZone, ExpiryTurnsAtFourPmEasternOnTheEasternDate) {
  struct Case {
    const char* expiry;
    double now;
    bool expired;
  } cases[] = {
      {"20261215", kNoonUtc, false},
      {"20261214", kNoonUtc, true},
      {"20261216", kNoonUtc, false},
      {"20261215", kCloseEt - 1, false},
      {"20261215", kCloseEt, true},
      // Past midnight UTC the Eastern date is still the 15th.
      {"20261215", kAfterMidnightUtc, true},
      {"20261216", kAfterMidnightUtc, false},
      // Only 8-character expiries are judged.
      {"2026121", kNoonUtc, false},
      {"202612140", kNoonUtc, false},
      {"", kNoonUtc, false},
      {"19990101", kNoonUtc, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_contract_expired(c.expiry, c.now), c.expired) << c.expiry << " at " << c.now;
}

// Age is now minus the stamp, so a stamp one minute ahead gives -60. Text without an offset counts
// as UTC; 06:59 at -05:00 is 11:59 UTC, hence 60.
TEST(PositionTime, AgeOfStoredTimeStamps) {
  struct Case {
    const char* text;
    std::optional<double> age;
  } cases[] = {
      {"2026-12-15T11:59:00Z", 60.0},
      {"2026-12-15T11:59:00.500000+00:00", 59.5},
      {"2026-12-15T06:59:00-05:00", 60.0},
      {"2026-12-15T11:59:00", 60.0},
      {"2026-12-15 11:58:00", 120.0},
      {"2026-12-15 11:58:00.25", 119.75},
      {"2026-12-15T12:01:00+00:00", -60.0},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-12-15X11:59:00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto age = age_seconds_from_db_timestamp(c.text, kNoonUtc);
    // Must be fatal: the dereference of the expected age below needs both sides to hold a value.
    ASSERT_EQ(age.has_value(), c.age.has_value()) << c.text;
    if (age) {
      EXPECT_DOUBLE_EQ(*age, *c.age) << c.text;
    }
  }
}

}  // namespace
}  // namespace morvane::positions

/*
 * Converts dates to day numbers and back by counting years from 1 March, which puts the leap day
 * at the year's end, and by splitting time into 400-year eras of 146097 days. The two functions
 * are inverses, and the assertions at the end check them at compile time.
 */
#pragma once

// Proleptic Gregorian dates as days since 1970-01-01, and back: plain
// arithmetic, no zone database, valid for every year the program meets.

namespace morvane::civil {

struct Date {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// For 2000-03-01 the era is 5 and yoe, doy and doe are 0, so the result is 5 * 146097 - 719468 =
// 11017.
constexpr long long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = static_cast<unsigned>((153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// For 11016, z becomes 730484: era 4, doe 146096, yoe 399, doy 365, mp 11, hence 29 February;
// January and February add the year back, giving 2000.
constexpr Date civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Date out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (out.month <= 2));
  return out;
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(civil_from_days(11016).month == 2 && civil_from_days(11016).day == 29);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

}  // namespace morvane::civil

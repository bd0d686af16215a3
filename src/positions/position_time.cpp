#include "positions/position_time.h"

#include <cmath>

namespace morvane::positions {

namespace {

// Wall time at a fixed offset from UTC, worked out without any zone database.
timeutil::ZonedTime at_offset(double now, int offset_seconds) {
  const long long secs = static_cast<long long>(std::floor(now)) + offset_seconds;
  long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const long long rem = secs - days * 86400;
  timeutil::ZonedTime t;
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem % 3600 / 60);
  t.second = static_cast<int>(rem % 60);
  t.microsecond = static_cast<int>(std::llround((now - std::floor(now)) * 1e6) % 1000000);
  t.weekday = static_cast<int>(((days % 7) + 7 + 3) % 7) + 1;  // 1970-01-01 was a Thursday
  // Civil date of a day count (Howard Hinnant's algorithm).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  t.utc_offset_seconds = offset_seconds;
  return t;
}

}  // namespace

timeutil::ZonedTime eastern_time_fixed_offset(double now) {
  const int utc_month = at_offset(now, 0).month;
  const int hours = (utc_month >= 3 && utc_month <= 10) ? -4 : -5;
  return at_offset(now, hours * 3600);
}

timeutil::ZonedTime eastern_time(double now) {
  if (auto t = timeutil::in_zone(now, timeutil::kMarketZone)) return *t;
  return eastern_time_fixed_offset(now);
}

std::string utc_date(double now) { return timeutil::yyyymmdd(at_offset(now, 0)); }

std::string eastern_date_or_utc(double now) {
  if (auto t = timeutil::in_zone(now, timeutil::kMarketZone)) return timeutil::yyyymmdd(*t);
  return utc_date(now);
}

bool is_contract_expired(std::string_view expiry, double now) {
  if (expiry.size() != 8) return false;
  try {
    const timeutil::ZonedTime et = eastern_time(now);
    const std::string today = timeutil::yyyymmdd(et);
    if (expiry < today) return true;
    return expiry == today && et.hour * 60 + et.minute >= SESSION_CLOSE_MINUTES_ET;
  } catch (...) {
    return false;
  }
}

std::optional<double> age_seconds_from_db_timestamp(std::string_view text, double now) {
  if (text.empty()) return std::nullopt;
  auto at = timeutil::parse_iso(text);
  if (!at) return std::nullopt;
  return now - *at;
}

}  // namespace morvane::positions

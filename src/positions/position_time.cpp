/*
 * Converts epoch seconds to wall-clock fields, dates and contract expiry, using fixed offsets
 * where the market zone cannot be looked up. The caller passes in the time and no state is kept,
 * so equal inputs under the same zone data give equal answers.
 */
#include "positions/position_time.h"

#include <cmath>
#include <string>

namespace morvane::positions {

namespace {

// Wall time at a fixed offset from UTC, without any zone database: the
// fields of the UTC text of the shifted instant.
timeutil::ZonedTime at_offset(double now, int offset_seconds) {
  const double shifted = now + offset_seconds;
  const std::string iso = timeutil::iso_utc(shifted);  // YYYY-MM-DDTHH:MM:SS.ffffff+00:00
  auto field = [&](std::size_t pos, std::size_t len) { return std::stoi(iso.substr(pos, len)); };
  timeutil::ZonedTime t;
  t.year = field(0, 4);
  t.month = field(5, 2);
  t.day = field(8, 2);
  t.hour = field(11, 2);
  t.minute = field(14, 2);
  t.second = field(17, 2);
  t.microsecond = field(20, 6);
  const long long days = static_cast<long long>(std::floor(shifted / 86400.0));
  // Monday is 1. Day 0 gives 3 + 1 = 4, and the second modulo keeps days before it in range: day
  // -4 gives 6 + 1 = 7.
  t.weekday = static_cast<int>(((days + 3) % 7 + 7) % 7) + 1;  // 1970-01-01 was a Thursday
  t.utc_offset_seconds = offset_seconds;
  return t;
}

}  // namespace

timeutil::ZonedTime eastern_time_fixed_offset(double now) {
  const int utc_month = at_offset(now, 0).month;
  // Whole UTC months stand in for the exact changeover days.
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
  // Fixed-width YYYYMMDD text sorts in date order, which the string comparisons below rely on.
  if (expiry.size() != 8) return false;
  try {
    const timeutil::ZonedTime et = eastern_time(now);
    const std::string today = timeutil::yyyymmdd(et);
    if (expiry < today) return true;
    return expiry == today && et.hour * 60 + et.minute >= SESSION_CLOSE_MINUTES_ET;
  } catch (...) {
    // An unreadable time counts as not expired.
    return false;
  }
}

std::optional<double> age_seconds_from_db_timestamp(std::string_view text, double now) {
  if (text.empty()) return std::nullopt;
  auto at = timeutil::parse_iso(text);
  if (!at) return std::nullopt;
  // A timestamp ahead of now gives a negative age.
  return now - *at;
}

}  // namespace morvane::positions

/*
 * Converts instants in epoch seconds to and from ISO text and wall time in a zone. Instants are
 * first split by whole_and_micro; the zone functions then give Qt the milliseconds and carry the
 * microseconds beside them, because QDateTime stops at milliseconds. The ISO functions do their
 * date arithmetic through civil and need no zone data. Named zones come from a list kept per
 * thread, and an unknown one gives an empty result, except in in_market_zone, which has a fixed
 * offset to fall back on.
 */
#include "common/time_util.h"

#include <QDateTime>
#include <QTimeZone>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/civil_date.h"

namespace morvane::timeutil {

namespace {

// Reads exactly n digits at pos. On failure, also when the text is too short, out keeps its old
// value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}


// The month must be 1 to 12, as it indexes the table; parse_iso checks that first.
int days_in_month(int y, int m) {
  static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return (m == 2 && leap) ? 29 : dm[m - 1];
}

ZonedTime from_qdatetime(const QDateTime& dt, int micro) {
  ZonedTime t;
  QDate d = dt.date();
  QTime tm = dt.time();
  t.year = d.year();
  t.month = d.month();
  t.day = d.day();
  t.hour = tm.hour();
  t.minute = tm.minute();
  t.second = tm.second();
  t.microsecond = micro;
  t.weekday = d.dayOfWeek();
  t.utc_offset_seconds = dt.offsetFromUtc();
  return t;
}

// Whole seconds and microseconds of an instant, the microseconds rounded.
void whole_and_micro(double epoch, long long& secs, long long& us) {
  // floor, not truncation, keeps the fraction from going negative before 1970: -0.25 becomes
  // second -1 plus 750000 microseconds.
  double fl = std::floor(epoch);
  secs = static_cast<long long>(fl);
  us = std::llround((epoch - fl) * 1e6);
  // Rounding can reach a full second: 1.9999999 gives 1000000 microseconds, which becomes second 2
  // and 0.
  if (us >= 1000000) {
    secs += 1;
    us -= 1000000;
  }
}

// A zone by its IANA name. Building one parses the zone's rules, so each
// thread keeps the few it was asked for (unknown names too, as invalid zones);
// a thread's own copies are never shared with another thread.
QTimeZone zone_named(std::string_view iana_zone) {
  struct Entry {
    std::string name;
    QTimeZone zone;
  };
  thread_local std::vector<Entry> zones;
  for (const auto& e : zones)
    if (e.name == iana_zone) return e.zone;
  // Names come from code and settings, so a handful; a stream of odd names
  // starts the list again instead of growing it.
  if (zones.size() >= 32) zones.clear();
  // Copied with its length, because a string_view need not end in a null byte.
  QByteArray id(iana_zone.data(), static_cast<qsizetype>(iana_zone.size()));
  zones.push_back({std::string(iana_zone), QTimeZone(id)});
  // Returned by value: a reference into the list would dangle once a later call grows or clears
  // it.
  return zones.back().zone;
}

void split_epoch(double epoch, long long& whole_ms, int& micro) {
  long long secs, us;
  whole_and_micro(epoch, secs, us);
  // micro holds the whole fraction, including the milliseconds also counted in whole_ms: 1.234567
  // gives 1234 and 234567.
  whole_ms = secs * 1000 + us / 1000;
  micro = static_cast<int>(us);
}

}  // namespace

std::string iso_utc(double epoch_seconds) {
  long long secs, us;
  whole_and_micro(epoch_seconds, secs, us);
  // Division rounded down, so that rem stays within 0 to 86399. For secs = -1 days is -1 and rem
  // 86399, which prints as 23:59:59 on 1969-12-31.
  long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  long long rem = secs - days * 86400;
  const civil::Date c = civil::civil_from_days(days);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02lld:%02lld:%02lld.%06lld+00:00", c.year, c.month, c.day, rem / 3600,
                (rem / 60) % 60, rem % 60, us);
  return buf;
}

std::optional<double> parse_iso(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The length test comes before s[4] and s[7] are read, and short text fails it without an
  // out-of-range access.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return std::nullopt;
  size_t pos = 10;
  double frac = 0.0;
  int offset = 0;
  // A bare date skips this block and keeps midnight and offset 0.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, h)) return std::nullopt;
    pos += 2;
    // Minutes are required once an hour is given; seconds and fraction may be left out.
    if (pos >= s.size() || s[pos] != ':' || !digits(s, pos + 1, 2, mi)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        size_t start = pos;
        double scale = 0.1;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Each digit weighs a tenth of the one before: ".25" adds 0.2 and then 0.05.
          frac += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        // A point or comma with no digit after it is refused.
        if (pos == start) return std::nullopt;
      }
    }
    // A leap second written as 60 is refused as well.
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (pos < s.size()) {
      char c = s[pos];
      if ((c == 'Z' || c == 'z') && pos + 1 == s.size()) {
        pos += 1;
      } else if (c == '+' || c == '-') {
        int oh, om = 0;
        if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
        size_t p = pos + 3;
        // The minutes of the offset are optional, so "+05", "+0530" and "+05:30" are all read, but
        // a colon must be followed by two digits.
        if (p < s.size()) {
          if (s[p] == ':') ++p;
          if (!digits(s, p, 2, om)) return std::nullopt;
          p += 2;
        }
        if (p != s.size() || oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
        pos = p;
      } else {
        return std::nullopt;
      }
    }
  }
  // The offset is subtracted because local time is UTC plus offset: 09:30-05:00 is 34200 + 18000 =
  // 52200 seconds, or 14:30 UTC.
  double secs = static_cast<double>(civil::days_from_civil(y, mo, d)) * 86400.0 +
                h * 3600.0 + mi * 60.0 + sec - offset;
  return secs + frac;
}

bool zone_known(std::string_view iana_zone) { return zone_named(iana_zone).isValid(); }

std::optional<ZonedTime> in_zone(double epoch_seconds, std::string_view iana_zone) {
  const QTimeZone tz = zone_named(iana_zone);
  if (!tz.isValid()) return std::nullopt;
  long long ms;
  int micro;
  split_epoch(epoch_seconds, ms, micro);
  return from_qdatetime(QDateTime::fromMSecsSinceEpoch(ms, tz), micro);
}

ZonedTime in_market_zone(double epoch_seconds) {
  auto t = in_zone(epoch_seconds, kMarketZone);
  if (t) return *t;
  // Without tzdata fall back to a fixed EST offset rather than UTC.
  long long ms;
  int micro;
  split_epoch(epoch_seconds, ms, micro);
  return from_qdatetime(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone(-5 * 3600)), micro);
}

// Asks Qt for the host's zone on each call and does not use the per-thread list.
ZonedTime in_local_zone(double epoch_seconds) {
  long long ms;
  int micro;
  split_epoch(epoch_seconds, ms, micro);
  return from_qdatetime(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::systemTimeZone()), micro);
}

std::optional<double> from_zone(int year, int month, int day, int hour, int minute, int second,
                                std::string_view iana_zone) {
  const QTimeZone tz = zone_named(iana_zone);
  if (!tz.isValid()) return std::nullopt;
  QDateTime dt(QDate(year, month, day), QTime(hour, minute, second), tz);
  // A date or time that does not exist, such as 30 February or hour 24, gives an empty result too.
  if (!dt.isValid()) return std::nullopt;
  return static_cast<double>(dt.toMSecsSinceEpoch()) / 1000.0;
}

bool is_calendar_date(int year, int month, int day) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool is_yyyymmdd_date(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Needs no digit check of its own, as the loop above has let only digits through. "20260310"
  // splits into 2026, 3 and 10.
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  return is_calendar_date(number(0, 4), number(4, 2), number(6, 2));
}

// Takes the fields as they stand, so the day is that of the zone t was made for. Zero padding
// makes text order match date order for four-digit years.
std::string yyyymmdd(const ZonedTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
  return buf;
}

std::string ymd_dashed(const ZonedTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

}  // namespace morvane::timeutil

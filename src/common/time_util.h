#pragma once
// Instants are epoch seconds (double) in memory and ISO-8601 UTC text on disk
// and on the wire. Market rules use America/New_York whatever the host's zone.
#include <optional>
#include <string>
#include <string_view>

namespace morvane::timeutil {

inline constexpr const char* kMarketZone = "America/New_York";

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string iso_utc(double epoch_seconds);

// Reads "YYYY-MM-DD[T| ]HH:MM[:SS[.f+]]" with "Z", "+HH:MM", "+HHMM" or no offset
// (no offset means UTC), or a bare "YYYY-MM-DD" (midnight UTC).
std::optional<double> parse_iso(std::string_view text);

// Broken-down wall time of an instant in a named IANA zone.
struct ZonedTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  int weekday = 0;  // 1 = Monday .. 7 = Sunday
  int utc_offset_seconds = 0;
};

// Empty when the zone is unknown to the time-zone database.
std::optional<ZonedTime> in_zone(double epoch_seconds, std::string_view iana_zone);
ZonedTime in_market_zone(double epoch_seconds);
ZonedTime in_local_zone(double epoch_seconds);
bool zone_known(std::string_view iana_zone);

// Epoch seconds of a wall time in a zone; empty when the zone is unknown.
std::optional<double> from_zone(int year, int month, int day, int hour, int minute, int second,
                                std::string_view iana_zone);

// A day that exists in the calendar (year 1 and on).
bool is_calendar_date(int year, int month, int day);
// Eight digits that name such a day ("20260310").
bool is_yyyymmdd_date(std::string_view text);

// "YYYYMMDD" and "YYYY-MM-DD" of a broken-down time.
std::string yyyymmdd(const ZonedTime& t);
std::string ymd_dashed(const ZonedTime& t);

}  // namespace morvane::timeutil

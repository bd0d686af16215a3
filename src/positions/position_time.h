#pragma once
// Eastern time and the tests built on it, on an injected "now" (epoch seconds)
// so that the host's own zone never matters.
#include <optional>
#include <string>
#include <string_view>

#include "common/time_util.h"

namespace morvane::positions {

// Session close on the expiry day, Eastern time.
inline constexpr int SESSION_CLOSE_MINUTES_ET = 16 * 60;

// Wall time in America/New_York; without a usable zone database, the fixed
// offset below.
timeutil::ZonedTime eastern_time(double now);
// UTC-4 in months 3 to 10 of the UTC date, UTC-5 in the others.
timeutil::ZonedTime eastern_time_fixed_offset(double now);

// "YYYYMMDD" of the UTC date.
std::string utc_date(double now);
// "YYYYMMDD" of the Eastern date; the UTC date when the zone database cannot
// be used.
std::string eastern_date_or_utc(double now);

// True when an 8-character YYYYMMDD expiry sorts before today's Eastern date,
// or is today and it is 16:00 Eastern or later. Any other text, or a failure,
// is not expired.
bool is_contract_expired(std::string_view expiry, double now);

// Seconds from a stored time stamp (ISO-8601 with "T", "Z" or an offset, or
// "YYYY-MM-DD HH:MM:SS", fraction optional, no zone meaning UTC) to now.
// Empty for empty or unreadable text.
std::optional<double> age_seconds_from_db_timestamp(std::string_view text, double now);

}  // namespace morvane::positions

#pragma once
// The whole-number arguments of the reports (days, rows): cut toward zero,
// the default when absent, 0 or unreadable, then held within the bounds.
#include <algorithm>
#include <cstdint>

#include "common/json.h"
#include "common/value_read.h"

namespace morvane::reports {

inline int held_whole(const Json& value, int fallback, int lowest, int highest) {
  std::int64_t n = value::read_whole(value).value_or(0);
  if (n == 0) n = fallback;
  return static_cast<int>(std::clamp<std::int64_t>(n, lowest, highest));
}

}  // namespace morvane::reports

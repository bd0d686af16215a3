#pragma once
// Row readers and the logger shared by the closer's files.
#include <cmath>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "positions/row_fields.h"

namespace morvane::positions::closer_detail {

using namespace rows;

inline log::Logger& lg() {
  static log::Logger l = log::get("core.position_closer");
  return l;
}

inline std::string money2(double v) { return text::fixed(v, 2); }

inline Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

}  // namespace morvane::positions::closer_detail

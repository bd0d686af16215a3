#pragma once
// Row readers and the logger shared by the closer's files.
#include <cmath>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane::positions::closer_detail {

inline log::Logger& lg() {
  static log::Logger l = log::get("core.position_closer");
  return l;
}

inline std::string text_field(const Json& row, const char* key) {
  return value::text_of(row.value(key, Json()));
}

inline std::string state_of(const Json& row) { return text::to_lower(text::trim(text_field(row, "state"))); }

// A finite number, or nothing.
inline std::optional<double> number_field(const Json& row, const char* key) {
  auto v = value::read_number(row.value(key, Json()));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// A whole number (an order id, a quantity), or nothing.
inline std::optional<long long> whole_field(const Json& row, const char* key) {
  auto v = number_field(row, key);
  if (!v || std::floor(*v) != *v) return std::nullopt;
  return static_cast<long long>(*v);
}

// The row's quantity as a count of contracts; 0 when empty.
inline int quantity_field(const Json& row, const char* key) {
  auto v = number_field(row, key);
  return v ? static_cast<int>(*v) : 0;
}

inline bool is_terminal(const std::string& state) {
  return state == "closed" || state == "cancelled" || state == "rejected";
}

inline bool is_open_position_state(const std::string& state) {
  return state == "filled" || state == "placing_exits" || state == "monitoring";
}

inline std::string money2(double v) { return text::fixed(v, 2); }

inline Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

}  // namespace morvane::positions::closer_detail

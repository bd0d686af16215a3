#pragma once
// Readers of trade-row fields shared by the position services: every value
// may be missing, null or of another type in a row.
#include <cmath>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane::positions::rows {

inline std::string text_field(const Json& row, const char* key) { return value::text_of(row.value(key, Json())); }

inline std::string state_of(const Json& row) { return text::to_lower(text::trim(text_field(row, "state"))); }

// The short id of log lines.
inline std::string id8(const Json& row) { return text_field(row, "signal_id").substr(0, 8); }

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

// An order id; 0 when none.
inline int order_id_field(const Json& row, const char* key) {
  auto v = value::read_whole(row.value(key, Json()));
  return v ? static_cast<int>(*v) : 0;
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

inline bool is_working_entry_state(const std::string& state) {
  return state == "submitted" || state == "waiting_fill";
}

}  // namespace morvane::positions::rows

#pragma once
// Shared by the bridge's source files only.
#include <stdexcept>
#include <string>

#include "broker/types.h"
#include "common/logging.h"

namespace morvane::ib_bridge_detail {

inline log::Logger& logger() {
  static log::Logger lg = log::get("core.ib_bridge");
  return lg;
}

// A broker call that failed, as the bridge reports it in its log lines.
inline std::string error_text(const broker::BrokerError& e) {
  return e.code != 0 ? "Error " + std::to_string(e.code) + ": " + e.text : e.text;
}

class BrokerCallError : public std::runtime_error {
 public:
  explicit BrokerCallError(const broker::BrokerError& e) : std::runtime_error(error_text(e)) {}
  explicit BrokerCallError(const std::string& text) : std::runtime_error(text) {}
};

template <class T>
T take(broker::Result<T> r) {
  if (!r.ok()) throw BrokerCallError(r.error());
  return std::move(r.value());
}

inline void check(const broker::Status& s) {
  if (!s.ok()) throw BrokerCallError(s.error());
}

}  // namespace morvane::ib_bridge_detail

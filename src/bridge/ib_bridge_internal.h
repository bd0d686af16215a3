#pragma once
// Shared by the bridge's source files only.
#include <stdexcept>
#include <string>

#include "bridge/broker_result.h"
#include "broker/types.h"
#include "common/logging.h"

namespace morvane::ib_bridge_detail {

inline log::Logger& logger() {
  static log::Logger lg = log::get("core.ib_bridge");
  return lg;
}

// A broker call that failed, as the bridge reports it in its log lines.
inline std::string error_text(const broker::BrokerError& e) { return bridge::BrokerError::from(e).message(); }

// Carries a failed client call out of a broker-thread operation; the call
// marshalling turns it back into the operation's BrokerError.
class BrokerCallError : public std::runtime_error {
 public:
  explicit BrokerCallError(bridge::BrokerError e) : std::runtime_error(e.message()), _error(std::move(e)) {}
  explicit BrokerCallError(const broker::BrokerError& e) : BrokerCallError(bridge::BrokerError::from(e)) {}
  const bridge::BrokerError& error() const { return _error; }

 private:
  bridge::BrokerError _error;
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

/*
 * Maps a client's failure to the bridge's own error kinds and words errors for the log. The kind
 * comes from the code first and the text second, while code and text pass through unchanged, so
 * callers can branch on the kind and still log the cause.
 */
#include "bridge/broker_result.h"

#include "broker/errors.h"

namespace morvane::bridge {

namespace {

// The client's own text for a request that got no answer in time.
constexpr const char* CLIENT_TIMEOUT_PREFIX = "Request timed out after ";

}  // namespace

const char* kind_name(BrokerErrorKind kind) {
  switch (kind) {
    case BrokerErrorKind::not_connected:
      return "not_connected";
    case BrokerErrorKind::timeout:
      return "timeout";
    case BrokerErrorKind::refused:
      return "refused";
    case BrokerErrorKind::cancelled:
      return "cancelled";
    case BrokerErrorKind::failed:
      return "failed";
  }
  // Reached only by a value outside the enum, as the switch has a case for each kind and no
  // default.
  return "failed";
}

std::string BrokerError::message() const { return code != 0 ? "Error " + std::to_string(code) + ": " + text : text; }

BrokerError BrokerError::not_connected(std::string text) {
  return BrokerError{BrokerErrorKind::not_connected, 0, std::move(text)};
}

BrokerError BrokerError::refused(std::string text, int code) {
  return BrokerError{BrokerErrorKind::refused, code, std::move(text)};
}

BrokerError BrokerError::from(const broker::BrokerError& e) {
  BrokerErrorKind kind = BrokerErrorKind::refused;
  // The prefix counts as a timeout only with code 0; the same words under another code stay
  // refused.
  if (e.code == broker::err::NOT_CONNECTED)
    kind = BrokerErrorKind::not_connected;
  else if (e.code == 0 && e.text.rfind(CLIENT_TIMEOUT_PREFIX, 0) == 0)
    kind = BrokerErrorKind::timeout;
  return BrokerError{kind, e.code, e.text};
}

}  // namespace morvane::bridge

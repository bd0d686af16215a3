#pragma once
// What a bridge call to the broker gives back: its value, or the one error
// that stopped it. A failed read is never an empty answer, and the caller
// decides per kind what to do.
#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "broker/types.h"

namespace morvane::bridge {

enum class BrokerErrorKind {
  not_connected,  // no session to ask (offline, reconnecting, no client)
  timeout,        // no answer within the call's limit
  refused,        // the broker, or the bridge's own guard, said no (code and text)
  cancelled,      // dropped before it ran (a connect or disconnect emptied the queue)
  failed,         // broke on this side (an exception in the bridge's own code)
};

// "not_connected", "timeout", ...
const char* kind_name(BrokerErrorKind kind);

struct BrokerError {
  BrokerErrorKind kind = BrokerErrorKind::failed;
  int code = 0;  // the broker's code; 0 when the bridge or the client found the failure itself
  std::string text;

  // The cause for a log line: "Error 201: <text>" with a broker code, else the text.
  std::string message() const;

  static BrokerError not_connected(std::string text = "IB not connected");
  static BrokerError refused(std::string text, int code = 0);
  // The kind a client's failure is: 504 is no session, the client's own
  // request time-out is a timeout, anything else the broker's refusal.
  static BrokerError from(const broker::BrokerError& e);
};

template <class T>
class BrokerResult {
 public:
  using value_type = T;

  template <class U = T>
    requires std::convertible_to<U&&, T> && (!std::same_as<std::remove_cvref_t<U>, BrokerError>) &&
             (!std::same_as<std::remove_cvref_t<U>, BrokerResult>)
  BrokerResult(U&& value) : _value(std::forward<U>(value)) {}  // NOLINT: a value converts
  BrokerResult(BrokerError error) : _error(std::move(error)) {}  // NOLINT: so does an error

  bool ok() const { return _value.has_value(); }
  bool has_value() const { return ok(); }
  const T& value() const& { return _checked(); }
  T& value() & { return _checked(); }
  // A temporary's value is moved out, never referred to (a range-for over a
  // call's result would hold a reference into a dead result).
  T value() && { return std::move(_checked()); }
  const T& operator*() const& { return _checked(); }
  T& operator*() & { return _checked(); }
  T operator*() && { return std::move(_checked()); }
  const T* operator->() const { return &_checked(); }
  T* operator->() { return &_checked(); }
  // The fallback is made into a T only when it is used, as std::optional does:
  // a disengaged optional passed by value is copied uninitialised bytes and all.
  template <class U = T>
  T value_or(U&& fallback) const& {
    return ok() ? *_value : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U = T>
  T value_or(U&& fallback) && {
    return ok() ? std::move(*_value) : static_cast<T>(std::forward<U>(fallback));
  }
  // A value equal to `other`; a failed call equals no value.
  friend bool operator==(const BrokerResult& r, const T& other) { return r.ok() && *r._value == other; }
  // The error of a failed call; an empty `failed` error on success.
  const BrokerError& error() const { return _error; }

 private:
  // Reading the value of a failed call is a fault of the caller.
  const T& _checked() const {
    if (!_value) throw std::logic_error("BrokerResult read without a value: " + error().message());
    return *_value;
  }
  T& _checked() {
    if (!_value) throw std::logic_error("BrokerResult read without a value: " + error().message());
    return *_value;
  }

  // The error is a plain member, empty on success: an optional one holding
  // a string reads as maybe-uninitialized to gcc's optimiser when copied.
  std::optional<T> _value;
  BrokerError _error;
};

// A call with nothing to give back but its success.
using BrokerStatus = BrokerResult<broker::Done>;

}  // namespace morvane::bridge

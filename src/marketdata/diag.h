#pragma once
// Failure-site logging for feature code that degrades quietly: the failing
// step is skipped, and one line tagged "[DIAG]" tells where it failed.
//
// C++ exceptions carry no traceback, so failures meant to be found this way
// are raised as SiteError (or a type derived from it) through MORVANE_RAISE,
// which records the raising line and the call stack at that point.
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logging.h"

namespace morvane {

// The prefix one search finds every such line by.
inline constexpr std::string_view DIAG_TAG = "[DIAG] ";

class SiteError : public std::runtime_error {
 public:
  explicit SiteError(const std::string& message, std::source_location where = std::source_location::current());

  const char* file() const { return _where.file_name(); }
  unsigned line() const { return _where.line(); }
  const std::string& function() const { return _function; }
  // Return addresses, the raising frame first.
  const std::vector<void*>& stack() const { return _stack; }

  void set_function(const char* name) { _function = name; }

 private:
  std::source_location _where;
  std::string _function;
  std::vector<void*> _stack;
};

namespace diag_detail {
template <class E>
E with_function(E error, const char* function) {
  error.set_function(function);
  return error;
}
}  // namespace diag_detail

// throw Type(args...), with the plain name of the raising function.
#define MORVANE_RAISE(Type, ...) throw ::morvane::diag_detail::with_function(Type(__VA_ARGS__), __func__)

// The last component of a source path, split at "/" and at "\\".
std::string source_file_name(std::string_view path);

// "FILE:LINE in FUNCTION" of the failure being handled (the file without its
// folders), or "unknown location" when it carries no site.
std::string failure_site();

// The stack of the failure being handled, outermost call first, ending with
// the failure's type and text.
std::string failure_trace();

// Inside a catch block: writes "[DIAG] FAILED: {operation} | at {site}", a
// line break and the trace, at `level` on `logger` (morvane.diag when none).
// Never throws.
void diag_log(std::string_view operation, log::Level level = log::Level::Error, const log::Logger& logger = nullptr);

// Inside a catch block: writes "[DIAG] " + message, a line break and the
// trace at WARNING, the form the other feature code uses for its failures.
void diag_warning(const log::Logger& logger, std::string_view message);

}  // namespace morvane

/*
 * Turns the exception being handled into log text that tells where it was raised. SiteError
 * captures its source location and return addresses when it is built; failure_site and
 * failure_trace rethrow the current exception to learn whether it is one, and use placeholder text
 * if not. diag_log and diag_warning write the result and swallow their own failures. They have a
 * failure to describe only inside a catch block.
 */
#include "marketdata/diag.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>

namespace morvane {

namespace {

// A deeper stack loses its outermost calls, since backtrace records from the innermost frame
// outward.
constexpr int kMaxFrames = 64;

const log::Logger& diag_logger() {
  static const log::Logger lg = log::get("morvane.diag");
  return lg;
}

// "void ns::Type::step(int)" -> "step": the name as a stack frame shows it.
std::string plain_function_name(std::string_view pretty) {
  auto paren = pretty.find('(');
  std::string_view head = pretty.substr(0, paren);
  auto cut = head.find_last_of(": ");
  return std::string(cut == std::string_view::npos ? head : head.substr(cut + 1));
}

// "binary(mangled+0x1c) [0x...]" with the symbol demangled when it can be.
std::string readable_frame(const char* raw) {
  std::string s = raw;
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame like "binary(+0x1c)" has no symbol between the parenthesis and the plus, so it stays
  // raw.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && dem) s = s.substr(0, open + 1) + dem + s.substr(plus);
  // __cxa_demangle allocates its result with malloc; free also accepts the null of a failed call.
  std::free(dem);
  return s;
}

std::string exception_line(const std::exception_ptr& eptr) {
  auto [type, text] = log::describe_exception(eptr);
  return type + ": " + text;
}

}  // namespace

// The stack is taken here because unwinding to the catch block discards the frames. The name cut
// from `where` serves errors built directly; MORVANE_RAISE replaces it with __func__.
SiteError::SiteError(const std::string& message, std::source_location where)
    : std::runtime_error(message), _where(where), _function(plain_function_name(where.function_name())) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // Frame 0 is this constructor.
  if (n > 1) _stack.assign(frames + 1, frames + n);
}

std::string source_file_name(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string failure_site() {
  std::exception_ptr eptr = std::current_exception();
  if (!eptr) return "unknown location";
  try {
    // Rethrowing is the way to reach the type behind an exception_ptr.
    std::rethrow_exception(eptr);
  } catch (const SiteError& e) {
    return source_file_name(e.file()) + ":" + std::to_string(e.line()) + " in " + e.function();
  } catch (...) {
    // Not a site error: it carries no location.
  }
  return "unknown location";
}

std::string failure_trace() {
  std::exception_ptr eptr = std::current_exception();
  if (!eptr) return "(no failure being handled)";
  std::string out = "Traceback (most recent call last):\n";
  try {
    std::rethrow_exception(eptr);
  } catch (const SiteError& e) {
    const auto& stack = e.stack();
    char** symbols = stack.empty() ? nullptr : backtrace_symbols(stack.data(), static_cast<int>(stack.size()));
    if (symbols) {
      // Counts down to index 1, so a stack of three prints frames 2 and 1. Frame 0, the raising
      // one, is covered by the line after the loop, with file and line number.
      for (size_t i = stack.size(); i-- > 1;) out += "  " + readable_frame(symbols[i]) + "\n";
      // backtrace_symbols returns the array and its strings as one block, so a single free
      // releases both.
      std::free(symbols);
    }
    out += "  " + source_file_name(e.file()) + ":" + std::to_string(e.line()) + " in " + e.function() + "\n";
  } catch (...) {
    // Not a site error: it carries no stack.
    out += "  (no stack recorded)\n";
  }
  return out + exception_line(eptr);
}

void diag_log(std::string_view operation, log::Level level, const log::Logger& logger) {
  try {
    const log::Logger& lg = logger ? logger : diag_logger();
    std::string text = std::string(DIAG_TAG) + "FAILED: " + std::string(operation) + " | at " + failure_site() +
                       "\n" + failure_trace();
    // The text is passed as an argument, so braces in a failure message are not read as format
    // fields.
    lg->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, log::to_spd(level), "{}",
            text);
  } catch (...) {
    // The caller has already chosen to go on; a failing log line must not stop it.
  }
}

void diag_warning(const log::Logger& logger, std::string_view message) {
  try {
    const log::Logger& lg = logger ? logger : diag_logger();
    std::string text = std::string(DIAG_TAG) + std::string(message) + "\n" + failure_trace();
    lg->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, spdlog::level::warn, "{}",
            text);
  } catch (...) {
    // The log write itself failed: there is nowhere left to report it.
  }
}

}  // namespace morvane

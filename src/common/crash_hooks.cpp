/*
 * Logs the reason for an abnormal end, with a stack, before the process aborts.
 * install_crash_hooks() sets the terminate handler, which picks the main-thread or named-thread
 * report; both reports can also be called directly with a caught exception.
 */
#include "common/crash_hooks.h"

#include <execinfo.h>

#include <cstdlib>

#include "common/logging.h"
#include "common/threads.h"

namespace morvane {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("main");
  return lg;
}

[[noreturn]] void on_terminate() {
  // Null when terminate was called with no exception in flight, for example when a joinable
  // std::thread is destroyed.
  auto eptr = std::current_exception();
  if (eptr) {
    if (is_main_thread())
      log_unhandled_main_exception(eptr);
    else
      log_unhandled_thread_exception(current_thread_name(), eptr);
  } else {
    MLOG_CRITICAL(logger(), "Process terminated abnormally in thread '{}'\n{}", current_thread_name(), stack_text());
  }
  log::flush_all();
  std::abort();
}
}  // namespace

std::string stack_text() {
  void* frames[64];
  // Deeper stacks are cut at 64 frames.
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out = "Stack (most recent call first):";
  for (int i = 0; i < n; ++i) {
    out += "\n  ";
    out += symbols ? symbols[i] : "?";
  }
  // The strings share one block with the array, so a single free() releases all; a null result is
  // fine too.
  std::free(symbols);
  return out;
}

void log_unhandled_main_exception(std::exception_ptr eptr) {
  auto [type, text] = log::describe_exception(eptr);
  MLOG_CRITICAL(logger(), "UNHANDLED EXCEPTION (main thread): {}: {}\n{}", type, text, stack_text());
  log::flush_all();
}

void log_unhandled_thread_exception(const std::string& thread_name, std::exception_ptr eptr) {
  auto [type, text] = log::describe_exception(eptr);
  MLOG_CRITICAL(logger(), "UNHANDLED EXCEPTION in thread '{}': {}: {}\n{}", thread_name, type, text, stack_text());
  log::flush_all();
}

void install_crash_hooks() {
  mark_main_thread();
  std::set_terminate(on_terminate);
}

}  // namespace morvane

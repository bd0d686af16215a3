/*
 * Connects host redaction to the logging: a process-wide text filter for messages, and a formatter
 * that redacts the line after it is put together.
 */
#include "foundation/log_filter.h"

#include <atomic>
#include <mutex>

#include "foundation/endpoint.h"

namespace morvane {

namespace {
std::atomic<bool> g_installed{false};
std::mutex g_install_mutex;
}  // namespace

std::string SensitiveRedactionFilter::filter(std::string_view message) const {
  try {
    return endpoint::redact_text(message);
  } catch (...) {
    // Inside the log path: a log line here would re-enter the filter.
    return std::string(message);
  }
}

// The lock lets one of several simultaneous callers do the setup. The flag is set after the filter
// is in place, so installed() does not report true too early.
SensitiveRedactionFilter& SensitiveRedactionFilter::install_on_root() {
  static SensitiveRedactionFilter instance;
  std::lock_guard<std::mutex> g(g_install_mutex);
  if (!g_installed.load()) {
    // The lambdas need no capture because instance is static, which also keeps it alive after this
    // call.
    log::set_text_filter([](std::string_view text) { return instance.filter(text); },
                         [](std::string_view text) { return endpoint::mentions_service_host(text); },
                         endpoint::service_host_length());
    g_installed.store(true);
  }
  return instance;
}

bool SensitiveRedactionFilter::installed() { return g_installed.load(); }

std::string RedactingFormatter::format(const log::Record& record) const {
  return endpoint::redact_text(log::format_line(record));
}

}  // namespace morvane

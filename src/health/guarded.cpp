/*
 * Calls a section and returns the text of anything it throws, including types outside
 * std::exception.
 */
#include "health/guarded.h"

#include <exception>

#include "common/logging.h"

namespace morvane::health {

std::optional<std::string> run_guarded(const std::function<void()>& section) {
  try {
    section();
    return std::nullopt;
  } catch (...) {
    return log::exception_message(std::current_exception());
  }
}

}  // namespace morvane::health

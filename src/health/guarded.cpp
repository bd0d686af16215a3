#include "health/guarded.h"

#include <exception>

#include "common/logging.h"

namespace morvane::health {

std::optional<std::string> run_guarded(const std::function<void()>& section) {
  try {
    section();
    return std::nullopt;
  } catch (...) {
    auto [type, text] = log::describe_exception(std::current_exception());
    return text.empty() ? type : text;
  }
}

}  // namespace morvane::health

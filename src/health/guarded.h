#pragma once
// A section of a health report runs so that its failure becomes a line of
// the report, never an error that ends the report.
#include <functional>
#include <optional>
#include <string>

namespace morvane::health {

// Runs `section`: nothing when it ran through, else the text of what it threw
// (its message, or its type when it has none).
std::optional<std::string> run_guarded(const std::function<void()>& section);

}  // namespace morvane::health

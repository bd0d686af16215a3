#pragma once
// Keeps the service host out of every log line: the filter rewrites each
// record's message before any handler sees it, the formatter redacts the
// finished line (exception texts and stacks included).
#include <string>
#include <string_view>

#include "common/logging.h"

namespace morvane {

class SensitiveRedactionFilter {
 public:
  // The message with the host replaced; never fails.
  std::string filter(std::string_view message) const;
  // Installs one shared filter in front of every handler; a second call
  // returns the same filter and changes nothing.
  static SensitiveRedactionFilter& install_on_root();
  static bool installed();
};

class RedactingFormatter {
 public:
  std::string format(const log::Record& record) const;
};

}  // namespace morvane

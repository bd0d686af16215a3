#pragma once
// Sets a logger's level for a scope and gives it back the level it had, so a
// fixture that turns on DEBUG does not change what a later test logs.
#include <string>
#include <string_view>

#include "common/logging.h"

namespace morvane::test {

class ScopedLogLevel {
 public:
  ScopedLogLevel(std::string_view logger_name, log::Level level)
      : _name(logger_name), _before(log::effective_level(logger_name)) {
    log::set_level(_name, level);
  }
  ~ScopedLogLevel() { log::set_level(_name, _before); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  std::string _name;
  log::Level _before;
};

}  // namespace morvane::test

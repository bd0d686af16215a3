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
      : _name(logger_name), _before(log::effective_level(logger_name)), _changed(_before != level) {
    // A logger's own level cannot be dropped again, only overwritten: one that
    // already logs at `level` is left alone, so it keeps following its parents.
    if (_changed) log::set_level(_name, level);
  }
  ~ScopedLogLevel() {
    if (_changed) log::set_level(_name, _before);
  }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  std::string _name;
  log::Level _before;
  bool _changed;
};

}  // namespace morvane::test

#pragma once
// What services read of the settings store. The store implements it; tests
// use a map-backed fake.
#include <string>

#include "common/json.h"

namespace morvane {

class SettingsReader {
 public:
  virtual ~SettingsReader() = default;
  // A key with a default always reads its stored or default value, normalised;
  // `fallback` applies only to the keys without one.
  virtual Json get(const std::string& key, const Json& fallback = nullptr) const = 0;
};

}  // namespace morvane

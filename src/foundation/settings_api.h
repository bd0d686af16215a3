#pragma once
// What services read and write of the settings store. The store implements
// both; tests use a map-backed fake. Services get it from whoever builds them.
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

class SettingsStore : public SettingsReader {
 public:
  // Stores one key (normalised when it has a default) and saves.
  virtual void set(const std::string& key, const Json& value) = 0;
  // Stores several keys in one step; anything but a map stores nothing and
  // gives false with `error` set.
  virtual bool set_many(const Json& updates, std::string* error = nullptr) = 0;
};

}  // namespace morvane

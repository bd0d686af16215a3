/*
 * Serves JSON settings from a map guarded by one mutex. Reads return copies, so a caller holds
 * nothing that a later write could change.
 */
#pragma once
// A map-backed settings store for tests of services that read or write settings.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/settings_api.h"

namespace morvane::test {

class FakeSettings : public SettingsStore {
 public:
  FakeSettings() = default;
  FakeSettings(std::initializer_list<std::pair<const std::string, Json>> values) : _values(values) {}

  Json get(const std::string& key, const Json& fallback = nullptr) const override {
    std::lock_guard<std::mutex> g(_m);
    auto it = _values.find(key);
    // The fallback covers absent keys only: a key stored as null comes back as null.
    return it == _values.end() ? fallback : it->second;
  }
  void set(const std::string& key, const Json& value) override {
    std::lock_guard<std::mutex> g(_m);
    _values[key] = value;
  }
  bool set_many(const Json& updates, std::string* error = nullptr) override {
    // Checked before anything is written, so a refused update leaves the map as it was.
    if (!updates.is_object()) {
      if (error) *error = "updates must be a dict";
      return false;
    }
    std::lock_guard<std::mutex> g(_m);
    // Merges into the map: {"a": 1} applied over a=0, b=2 leaves a=1, b=2.
    for (const auto& [k, v] : updates.items()) _values[k] = v;
    return true;
  }
  // Every value at once: what was there before is gone.
  void assign(std::map<std::string, Json> values) {
    std::lock_guard<std::mutex> g(_m);
    _values = std::move(values);
  }
  void erase(const std::string& key) {
    std::lock_guard<std::mutex> g(_m);
    _values.erase(key);
  }

 private:
  mutable std::mutex _m;
  std::map<std::string, Json> _values;
};

}  // namespace morvane::test

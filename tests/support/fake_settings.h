#pragma once
// A map-backed settings reader for tests of services that read settings.
#include <map>
#include <mutex>
#include <string>

#include "foundation/settings_api.h"

namespace morvane::test {

class FakeSettings : public SettingsReader {
 public:
  FakeSettings() = default;
  FakeSettings(std::initializer_list<std::pair<const std::string, Json>> values) : _values(values) {}

  Json get(const std::string& key, const Json& fallback = nullptr) const override {
    std::lock_guard<std::mutex> g(_m);
    auto it = _values.find(key);
    return it == _values.end() ? fallback : it->second;
  }
  void set(const std::string& key, Json value) {
    std::lock_guard<std::mutex> g(_m);
    _values[key] = std::move(value);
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

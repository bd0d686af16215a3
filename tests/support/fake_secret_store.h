/*
 * Keeps secrets in a map and logs each interface call as an operation name plus key, so a test can
 * check which calls came and in what order. A call is logged before its failure switch is read, so
 * failed calls appear too. put and value bypass the log. One mutex guards map and log, while the
 * atomic switches can be flipped during calls.
 */
#pragma once
// An in-memory secret store for tests of the settings store and of services
// that hold secrets. Failures can be switched on per operation.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/secret_store_api.h"

namespace morvane::test {

class FakeSecretStore : public SecretStoreApi {
 public:
  bool store_credential(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> g(_m);
    _calls.push_back("store:" + key);
    if (fail_store) return false;
    // An empty value removes the entry, so a later load gives nullopt and not an empty string.
    // This counts as success even if the key was absent.
    if (value.empty())
      _values.erase(key);
    else
      _values[key] = value;
    return true;
  }

  std::optional<std::string> load_credential(const std::string& key) override {
    std::lock_guard<std::mutex> g(_m);
    _calls.push_back("load:" + key);
    if (throw_on_load) throw std::runtime_error("keyring locked");
    auto it = _values.find(key);
    if (it == _values.end()) return std::nullopt;
    return it->second;
  }

  bool delete_credential(const std::string& key) override {
    std::lock_guard<std::mutex> g(_m);
    _calls.push_back("delete:" + key);
    if (throw_on_delete) throw std::runtime_error("keyring gone");
    // False means there was nothing to delete; a failing delete throws instead.
    return _values.erase(key) != 0;
  }

  // Test side.
  void put(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(_m);
    _values[key] = value;
  }
  std::optional<std::string> value(const std::string& key) const {
    std::lock_guard<std::mutex> g(_m);
    auto it = _values.find(key);
    if (it == _values.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(_m);
    return _calls;
  }
  void clear_calls() {
    std::lock_guard<std::mutex> g(_m);
    _calls.clear();
  }

  std::atomic<bool> fail_store{false};
  std::atomic<bool> throw_on_load{false};
  std::atomic<bool> throw_on_delete{false};

 private:
  mutable std::mutex _m;
  std::map<std::string, std::string> _values;
  std::vector<std::string> _calls;
};

}  // namespace morvane::test

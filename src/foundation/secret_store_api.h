#pragma once
// What the settings store uses of the secret store. Every failure is a return
// value, never an exception.
#include <optional>
#include <string>

namespace morvane {

class SecretStoreApi {
 public:
  virtual ~SecretStoreApi() = default;
  // Stores one secret; an empty value removes it. True on success.
  virtual bool store_credential(const std::string& key, const std::string& value) = 0;
  // The secret, or nothing when it is not stored or cannot be read.
  virtual std::optional<std::string> load_credential(const std::string& key) = 0;
  // Removes the secret from every home; true when something was removed.
  virtual bool delete_credential(const std::string& key) = 0;
  // True when the secret file holds a record of the key: the secret lives in
  // the fallback home, and storing it again offers it to the keyring. A store
  // with one home has no fallback.
  virtual bool in_fallback_file(const std::string& key) {
    (void)key;
    return false;
  }
};

}  // namespace morvane

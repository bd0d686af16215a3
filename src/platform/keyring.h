#pragma once
// The desktop keyring: one secret per (service, key) pair. On Linux this is the
// Secret Service (gnome-keyring, KWallet) reached over the session bus through
// libsecret. Every call returns within a bounded time; a keyring that is not
// there, locked, or slow is a failure, never a hang and never an exception.
#include <chrono>
#include <mutex>
#include <string>

namespace morvane::platform {

enum class KeyringStatus {
  ok,         // stored / found / removed
  not_found,  // lookup or removal found no entry
  failed,     // no keyring, refused, timed out; `error` says why
};

struct KeyringLookup {
  KeyringStatus status = KeyringStatus::failed;
  std::string value;  // when status is ok
  std::string error;  // when status is failed
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Creates or replaces the entry. ok or failed.
  virtual KeyringStatus store(const std::string& service, const std::string& key, const std::string& value,
                              std::string& error) = 0;
  virtual KeyringLookup lookup(const std::string& service, const std::string& key) = 0;
  // ok when an entry was removed, not_found when there was none.
  virtual KeyringStatus remove(const std::string& service, const std::string& key, std::string& error) = 0;
};

// The Secret Service through libsecret. Items carry the attributes
// service = <service> and key = <key> under the schema ITEM_SCHEMA_NAME and
// live in the default collection.
class LibsecretKeyring final : public Keyring {
 public:
  static constexpr const char* ITEM_SCHEMA_NAME = "org.morvane.Secret";
  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{3000};

  explicit LibsecretKeyring(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  KeyringStatus store(const std::string& service, const std::string& key, const std::string& value,
                      std::string& error) override;
  KeyringLookup lookup(const std::string& service, const std::string& key) override;
  KeyringStatus remove(const std::string& service, const std::string& key, std::string& error) override;

  // False when no session bus address is set: every call then fails at once,
  // so nothing tries to start or wait for a bus.
  static bool session_bus_configured();

 private:
  std::chrono::milliseconds _timeout;
  std::mutex _call_mutex;  // one keyring call at a time from this object
};

}  // namespace morvane::platform

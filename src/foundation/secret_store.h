#pragma once
// The secret store: keeps device_token, hmac_key and remote_api_token out of
// the settings file. First home is the desktop keyring (one entry per secret
// under service "Morvane"); when the keyring fails, the secret goes, protected
// for this user and machine, into credentials.dat in the data folder,
// mirrored to credentials.dat.bak. A secret never stays in two homes.
//
// Every operation is safe from any thread and reports failure by its return
// value only. Lock order: a caller's lock (the settings store's) before the
// file lock; keyring calls are made outside the file lock.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "foundation/secret_store_api.h"
#include "platform/keyring.h"
#include "platform/protected_blob.h"

namespace morvane {

inline constexpr const char* SECRET_SERVICE_NAME = "Morvane";  // keyring service and blob description
inline constexpr const char* CRED_FILENAME = "credentials.dat";
inline constexpr const char* CRED_BACKUP_FILENAME = "credentials.dat.bak";

// Record label of a protected blob in credentials.dat. The file keeps this
// label whatever protection the platform uses.
inline constexpr const char* PROTECTED_ENCODING = "dpapi";

// Labels of get_backend_name().
inline constexpr const char* BACKEND_KEYRING = "keyring";
inline constexpr const char* BACKEND_PROTECTED_FILE = "protected file";
inline constexpr const char* BACKEND_BASE64_FILE = "base64 file";

class SecretStore final : public SecretStoreApi {
 public:
  // `folder` holds credentials.dat; it is created (0700) when a file in it is written.
  SecretStore(std::shared_ptr<platform::Keyring> keyring, std::shared_ptr<platform::BlobProtector> protector,
              std::string folder);

  bool store_credential(const std::string& key, const std::string& value) override;
  std::optional<std::string> load_credential(const std::string& key) override;
  bool delete_credential(const std::string& key) override;
  bool in_fallback_file(const std::string& key) override;
  // Removes every secret, both secret files and any temporary file a cut-off write left.
  void cleanup_all();
  // The backend that served the last successful store or load; nothing at
  // start and after cleanup_all.
  std::optional<std::string> get_backend_name() const;

  std::string primary_path() const;
  std::string backup_path() const;

 private:
  struct FileRead {
    Json records = Json::object();
    bool readable = false;  // the file exists and holds a JSON object
  };
  enum class RemovalCaller { store, remove };

  FileRead _read_one(const std::string& path) const;
  Json _read_pair_with_recovery();
  // Throws std::runtime_error on failure; callers turn it into a return value.
  void _write_plain(const std::string& path, const Json& records) const;
  void _write_with_mirror(const Json& records) const;
  // True when a file held the key and it is now gone from the primary.
  bool _remove_from_files(const std::string& key, RemovalCaller caller);
  void _set_backend(std::optional<std::string> label);

  std::shared_ptr<platform::Keyring> _keyring;
  std::shared_ptr<platform::BlobProtector> _protector;
  std::string _folder;
  mutable std::recursive_mutex _file_lock;
  mutable std::recursive_mutex _backend_lock;
  std::optional<std::string> _backend;
};

// The process-wide store: the Secret Service keyring, AES-GCM protection for
// this user and machine, credentials.dat in the data folder. The settings
// store and --cleanup-credentials share it.
std::shared_ptr<SecretStore> default_secret_store();

// The same store without the desktop keyring: secrets live only in the
// protected file of this data folder. A demo data folder uses it, so the
// demo's credentials never replace the user's own in the keyring.
std::shared_ptr<SecretStore> file_only_secret_store();

}  // namespace morvane

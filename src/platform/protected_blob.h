#pragma once
// Protection of small secrets for the current user on this machine, so that a
// blob copied to another account or machine cannot be opened.
//
// On Linux: AES-256-GCM with a random 32-byte key kept in a per-user key file
// (mode 0600, created once, outside the data folder, so a copied data folder
// alone does not carry it). The associated data binds each blob to the user
// (uid and name), the machine (/etc/machine-id) and a description. The key is
// never derived from machine facts: those are not secret.
//
// Blob layout: version byte 0x01, 12-byte nonce, ciphertext, 16-byte tag.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

enum class BlobStatus {
  ok,
  unavailable,  // protection cannot be used here (no key yet, no machine id)
  failed,       // a blob that does not open, or an I/O or crypto failure
};

struct BlobResult {
  BlobStatus status = BlobStatus::failed;
  std::string data;   // protected blob or recovered bytes, when ok
  std::string error;  // why, otherwise
};

class BlobProtector {
 public:
  virtual ~BlobProtector() = default;
  virtual BlobResult protect(std::string_view plain, std::string_view description) = 0;
  virtual BlobResult unprotect(std::string_view blob, std::string_view description) = 0;
};

// Who and where a blob belongs to.
struct UserBinding {
  unsigned long uid = 0;
  std::string user_name;
  std::string machine_id;
};

// The current user and machine; nothing when the machine id cannot be read
// (`error` says why).
std::optional<UserBinding> current_user_binding(std::string* error = nullptr);

// $XDG_DATA_HOME/morvane-keys/secret.key, else ~/.local/share/morvane-keys/secret.key.
std::string default_key_file_path();

class AesGcmProtector final : public BlobProtector {
 public:
  static constexpr unsigned char BLOB_VERSION = 0x01;
  static constexpr size_t KEY_SIZE = 32;
  static constexpr size_t NONCE_SIZE = 12;
  static constexpr size_t TAG_SIZE = 16;

  // The current user and machine, the default key file.
  AesGcmProtector();
  AesGcmProtector(std::string key_file_path, std::optional<UserBinding> binding);

  // Creates the key file on first use; an existing key is never replaced.
  BlobResult protect(std::string_view plain, std::string_view description) override;
  // A missing key file makes every blob unopenable: unavailable.
  BlobResult unprotect(std::string_view blob, std::string_view description) override;

  const std::string& key_file_path() const { return _key_path; }

 private:
  enum class KeyMode { create_if_missing, existing_only };
  BlobStatus _load_key(KeyMode mode, std::string& key, std::string& error);
  std::string _associated_data(std::string_view description) const;

  std::string _key_path;
  std::optional<UserBinding> _binding;
  std::string _binding_error;
  std::mutex _key_mutex;
};

}  // namespace morvane::platform

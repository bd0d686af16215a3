/*
 * Encrypts small pieces of data with AES-256-GCM under a random key kept in a file of the user's.
 * Each blob is also tied to a description, the user and the machine through the associated data,
 * which protect and unprotect must build identically or the tag check fails. Both need the binding
 * set at construction and load the key anew on each call, wiping it afterwards; only protect may
 * create it. A blob is a version byte, the nonce, the ciphertext and the tag, in that order.
 */
#include "platform/protected_blob.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/atomic_file.h"
#include "common/text_format.h"

namespace morvane::platform {

namespace {

// Reads errno itself, so a caller that does cleanup after the failure puts the saved value back
// first.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return ".";
}

// Wipes a key buffer when it goes out of scope.
struct KeyWiper {
  // A reference, so the wiper must be declared after the string it wipes: it is then destroyed
  // first, while the buffer still exists.
  std::string& key;
  ~KeyWiper() {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// The machine id is required, the user name is not: when the account lookup fails the binding is
// still returned without a name. The id is trimmed, so a trailing newline does not become part of
// the binding.
std::optional<UserBinding> current_user_binding(std::string* error) {
  UserBinding b;
  b.uid = static_cast<unsigned long>(geteuid());
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    b.user_name = found->pw_name;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string text;
    if (read_file(path, text)) {
      b.machine_id = text::trim(text);
      if (!b.machine_id.empty()) return b;
    }
  }
  if (error) *error = "machine id unavailable (/etc/machine-id unreadable)";
  return std::nullopt;
}

std::string default_key_file_path() {
  namespace fs = std::filesystem;
  // A variable that is set but empty counts as unset.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base = (xdg && *xdg) ? fs::path(xdg) : fs::path(home_dir()) / ".local" / "share";
  return (base / "morvane-keys" / "secret.key").string();
}

// Initialising _binding writes to _binding_error, so the class must declare _binding_error before
// _binding.
AesGcmProtector::AesGcmProtector() : _key_path(default_key_file_path()), _binding(current_user_binding(&_binding_error)) {}

AesGcmProtector::AesGcmProtector(std::string key_file_path, std::optional<UserBinding> binding)
    : _key_path(std::move(key_file_path)), _binding(std::move(binding)) {
  // The object can still be built without a binding; protect and unprotect then return unavailable
  // with this text.
  if (!_binding) _binding_error = "user binding unavailable";
}

// The first pass opens the key or, when allowed, creates it; the second reads back what was
// published. The mutex orders threads using this object, while link() settles races between
// processes.
BlobStatus AesGcmProtector::_load_key(KeyMode mode, std::string& key, std::string& error) {
  std::lock_guard<std::mutex> g(_key_mutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes the open fail when the key path itself is a symbolic link.
    int fd = ::open(_key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st {};
      // Checked on the open descriptor, so the file tested is the one read.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(KEY_SIZE)) {
        ::close(fd);
        error = "key file is not a " + std::to_string(KEY_SIZE) + "-byte regular file";
        return BlobStatus::failed;
      }
      key.assign(KEY_SIZE, '\0');
      size_t got = 0;
      while (got < KEY_SIZE) {
        ssize_t n = ::read(fd, key.data() + got, KEY_SIZE - got);
        // An interrupted read is retried and a short one continued; end of file or another error
        // leaves `got` too small and fails below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      if (got != KEY_SIZE) {
        error = "key file could not be read";
        return BlobStatus::failed;
      }
      return BlobStatus::ok;
    }
    // Only a missing file may lead to a new key. One that exists but cannot be opened, with EACCES
    // for instance, is a failure.
    if (errno != ENOENT) {
      error = errno_text("key file could not be opened");
      return BlobStatus::failed;
    }
    // A new key could not open an existing blob, so unprotect stops here instead of creating one.
    if (mode == KeyMode::existing_only) {
      error = "no protection key on this account yet";
      return BlobStatus::unavailable;
    }
    if (attempt > 0) break;

    // First use: a fresh random key, published with link() so that two
    // processes racing here end up with one key and never overwrite it.
    namespace fs = std::filesystem;
    fs::path dir = fs::path(_key_path).parent_path();
    std::error_code ec;
    // Only a folder created here has its mode set; an existing one keeps its own.
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) {
        error = "key folder could not be created: " + ec.message();
        return BlobStatus::failed;
      }
      ::chmod(dir.c_str(), 0700);
    }
    std::string fresh(KEY_SIZE, '\0');
    KeyWiper wipe_fresh{fresh};
    if (RAND_bytes(bytes(fresh), static_cast<int>(KEY_SIZE)) != 1) {
      error = "random key generation failed";
      return BlobStatus::failed;
    }
    // In the key's own folder, because link() cannot cross file systems.
    std::string tmp = (dir / ".secret.key.XXXXXX").string();
    int tfd = ::mkstemp(tmp.data());
    if (tfd < 0) {
      error = errno_text("key file could not be created");
      return BlobStatus::failed;
    }
    // The key is complete and synced before it gets its final name, so a reader never finds a
    // partial one. A short write counts as a failure.
    bool written = ::fchmod(tfd, 0600) == 0 && ::write(tfd, fresh.data(), KEY_SIZE) == static_cast<ssize_t>(KEY_SIZE) &&
                   ::fsync(tfd) == 0;
    int saved = errno;
    ::close(tfd);
    if (!written) {
      ::unlink(tmp.c_str());
      errno = saved;
      error = errno_text("key file could not be written");
      return BlobStatus::failed;
    }
    int linked = ::link(tmp.c_str(), _key_path.c_str());
    saved = errno;
    ::unlink(tmp.c_str());
    // EEXIST means another process published first: its key stays, and ours goes with the
    // temporary name.
    if (linked != 0 && saved != EEXIST) {
      errno = saved;
      error = errno_text("key file could not be created");
      return BlobStatus::failed;
    }
    // Syncing the folder makes the new name itself durable. This is best effort: a failure does
    // not stop the call.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    // Read back whichever key won.
  }
  error = "key file could not be created";
  return BlobStatus::failed;
}

// The NULs mark where one field ends and the next begins. Any change to this layout makes existing
// blobs unreadable. It dereferences _binding, so callers check that first.
std::string AesGcmProtector::_associated_data(std::string_view description) const {
  std::string ad = "morvane-blob-v1";
  ad.push_back('\0');
  ad.append(description);
  ad.push_back('\0');
  ad += "uid=" + std::to_string(_binding->uid);
  ad.push_back('\0');
  ad += "user=" + _binding->user_name;
  ad.push_back('\0');
  ad += "machine=" + _binding->machine_id;
  return ad;
}

BlobResult AesGcmProtector::protect(std::string_view plain, std::string_view description) {
  BlobResult out;
  if (!_binding) {
    out.status = BlobStatus::unavailable;
    out.error = _binding_error;
    return out;
  }
  std::string key;
  KeyWiper wipe_key{key};
  out.status = _load_key(KeyMode::create_if_missing, key, out.error);
  if (out.status != BlobStatus::ok) return out;
  // Loading the key set the status to ok; from here every early return must report a failure.
  out.status = BlobStatus::failed;

  // The ciphertext is as long as the plain text, so empty input gives the shortest blob, which is
  // also the least that unprotect accepts.
  std::string blob(1 + NONCE_SIZE + plain.size() + TAG_SIZE, '\0');
  blob[0] = static_cast<char>(BLOB_VERSION);
  unsigned char* nonce = bytes(blob) + 1;
  unsigned char* cipher = nonce + NONCE_SIZE;
  unsigned char* tag = cipher + plain.size();
  // A new nonce for every blob: GCM loses its protection when a nonce repeats under the same key.
  if (RAND_bytes(nonce, static_cast<int>(NONCE_SIZE)) != 1) {
    out.error = "random nonce generation failed";
    return out;
  }
  std::string ad = _associated_data(description);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: nonce length before key and nonce, associated data (null output) before the
  // text, and the tag only after the final step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(ad), static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE), tag) == 1;
  if (!ok) {
    out.error = "encryption failed";
    return out;
  }
  out.status = BlobStatus::ok;
  out.data = std::move(blob);
  return out;
}

BlobResult AesGcmProtector::unprotect(std::string_view blob, std::string_view description) {
  BlobResult out;
  if (!_binding) {
    out.status = BlobStatus::unavailable;
    out.error = _binding_error;
    return out;
  }
  // The length test comes first, so that blob[0] exists and the subtraction for cipher_size cannot
  // wrap.
  if (blob.size() < 1 + NONCE_SIZE + TAG_SIZE || static_cast<unsigned char>(blob[0]) != BLOB_VERSION) {
    out.error = "not a protected blob of this program";
    return out;
  }
  std::string key;
  KeyWiper wipe_key{key};
  out.status = _load_key(KeyMode::existing_only, key, out.error);
  if (out.status != BlobStatus::ok) return out;
  out.status = BlobStatus::failed;

  const unsigned char* nonce = bytes(blob) + 1;
  const unsigned char* cipher = nonce + NONCE_SIZE;
  size_t cipher_size = blob.size() - 1 - NONCE_SIZE - TAG_SIZE;
  // Copied because OpenSSL takes the tag through a non-const pointer.
  std::string tag(blob.substr(blob.size() - TAG_SIZE));
  std::string plain(cipher_size, '\0');
  std::string ad = _associated_data(description);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(ad), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, cipher, static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE), tag.data()) == 1;
  int final_len = 0;
  if (!ok) {
    out.error = "decryption failed";
    return out;
  }
  // The tag is compared only here, so until this succeeds the decrypted bytes are unverified; on a
  // mismatch they are wiped and not returned. A different key, description, user or machine and an
  // altered blob all end in this same error.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &final_len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    out.error = "the blob does not open for this user and machine";
    return out;
  }
  out.status = BlobStatus::ok;
  out.data = std::move(plain);
  return out;
}

}  // namespace morvane::platform

/*
 * Stores secrets by key in a keyring and falls back to a JSON file of protected values with a
 * backup beside it. A store tries the keyring first and clears the copy in the other place,
 * because a load asks the keyring first and reads the files only when that gives no text. File
 * access goes through _file_lock, which is recursive since methods holding it call others that
 * take it again. Primary and backup are written in that order, and a damaged primary is rebuilt
 * from the backup on the next read with recovery. The backend label records which place last
 * served a successful store or load.
 */
#include "foundation/secret_store.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "foundation/config.h"

namespace morvane {

namespace {

namespace fs = std::filesystem;
using platform::BlobStatus;
using platform::KeyringStatus;

log::Logger& logger() {
  static log::Logger lg = log::get("core.secret_store");
  return lg;
}

// cleanup_all finds leftover temporary files by this prefix and suffix, so the writer and the
// clean-up must go on sharing both constants.
constexpr const char* TEMP_PREFIX = ".creds_";
constexpr const char* TEMP_SUFFIX = ".tmp";

std::string base64_encode(std::string_view data) {
  // Each started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
  // terminating zero, hence the extra byte. Five bytes need 8 characters and a buffer of 9, which
  // is then cut back to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard Base64 with its padding; white space is skipped. Nothing for any
// other character or a wrong length.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. An "=" elsewhere reaches value(),
    // gets -1 and makes the whole text invalid.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding positions count as zero bits, and the bytes they would produce are left out below.
      // "TWE=" has one padding character and yields the two bytes "Ma".
      int d = k >= 4 - pad ? 0 : value(clean[i + static_cast<size_t>(k)]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Decoded Base64 as trimmed UTF-8 text; nothing when any step fails or the text is empty.
std::optional<std::string> decode_text(std::string_view b64) {
  auto raw = base64_decode(b64);
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  std::string text = text::trim(*raw);
  if (text.empty()) return std::nullopt;
  return text;
}

// Parse errors name only the position: the library's own texts quote the
// file's content, and that content is secret.
Json parse_records(const std::string& text) {
  try {
    return parse_outside_json(text);
  } catch (const Json::parse_error& e) {
    throw std::runtime_error("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const Json::exception&) {
    // A number too large for a double: the library's text quotes it too.
    throw std::runtime_error("invalid JSON (a number out of range)");
  }
}

// Throws when the file cannot be read, is not JSON or is not a JSON object, so callers get either
// a usable object or an exception whose text is fit for the log. Only the file name is given, not
// its folder.
Json read_object(const std::string& path, const char* not_object_text) {
  std::string text;
  if (!read_file(path, text)) throw std::runtime_error("cannot read " + fs::path(path).filename().string());
  Json records = parse_records(text);
  if (!records.is_object()) throw std::runtime_error(not_object_text);
  return records;
}

bool present(const std::string& path) {
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  return exists || ec;  // a file we cannot even stat counts as there, and unreadable
}

}  // namespace

SecretStore::SecretStore(std::shared_ptr<platform::Keyring> keyring, std::shared_ptr<platform::BlobProtector> protector,
                         std::string folder)
    : _keyring(std::move(keyring)), _protector(std::move(protector)), _folder(std::move(folder)) {}

std::string SecretStore::primary_path() const { return (fs::path(_folder) / CRED_FILENAME).string(); }
std::string SecretStore::backup_path() const { return (fs::path(_folder) / CRED_BACKUP_FILENAME).string(); }

void SecretStore::_set_backend(std::optional<std::string> label) {
  std::lock_guard<std::recursive_mutex> g(_backend_lock);
  _backend = std::move(label);
}

std::optional<std::string> SecretStore::get_backend_name() const {
  std::lock_guard<std::recursive_mutex> g(_backend_lock);
  return _backend;
}

// Reads without repairing anything. A missing file and a damaged one both come back with readable
// unset, but only the damaged one is logged.
SecretStore::FileRead SecretStore::_read_one(const std::string& path) const {
  FileRead out;
  if (!present(path)) return out;
  try {
    out.records = read_object(path, "Credential file is not a JSON object");
    out.readable = true;
  } catch (const std::exception& e) {
    MLOG_WARNING(logger(), "Credential file unreadable ({}): {}", fs::path(path).filename().string(), e.what());
  }
  return out;
}

// Returns the primary's records, or else the backup's, or else an empty object, so callers can
// look up and add keys without checking for failure. Even a plain load may write to disk here,
// when the primary is missing or damaged and the backup is good.
Json SecretStore::_read_pair_with_recovery() {
  std::lock_guard<std::recursive_mutex> g(_file_lock);
  if (present(primary_path())) {
    try {
      return read_object(primary_path(), "Credential file is not a JSON object");
    } catch (const std::exception& e) {
      MLOG_WARNING(logger(), "Primary credential file unreadable: {}", e.what());
    }
  }
  if (present(backup_path())) {
    try {
      Json records = read_object(backup_path(), "Credential backup file is not a JSON object");
      try {
        // The backup has been parsed as an object by now, so a damaged backup never replaces the
        // primary. If this write fails, the records are still returned and the next read tries the
        // repair again.
        _write_plain(primary_path(), records);
        MLOG_WARNING(logger(), "Credential primary restored from backup");
      } catch (const std::exception& e) {
        MLOG_DEBUG(logger(), "Credential restore from backup failed: {}", e.what());
      }
      return records;
    } catch (const std::exception& e) {
      MLOG_WARNING(logger(), "Backup credential file unreadable: {}", e.what());
    }
  }
  return Json::object();
}

void SecretStore::_write_plain(const std::string& path, const Json& records) const {
  std::error_code ec;
  // The owner-only mode is set just when the folder is created here; the permissions of an
  // existing folder are left as they are.
  if (!fs::exists(_folder, ec)) {
    fs::create_directories(_folder, ec);
    if (ec) throw std::runtime_error("cannot create the secret folder: " + ec.message());
    ::chmod(_folder.c_str(), 0700);
  }
  std::string text;
  try {
    text = records.dump(2);
  } catch (const Json::exception&) {
    // The dump fails on strings that are not UTF-8. A fixed text replaces the library's message,
    // so nothing of the records gets into the log.
    throw std::runtime_error("credential records cannot be written as JSON");
  }
  AtomicWriteOptions options;
  options.temp_prefix = TEMP_PREFIX;
  options.temp_suffix = TEMP_SUFFIX;
  // Only the owner may read or write the file.
  options.mode = 0600;
  std::string error;
  if (!atomic_write(path, text, options, &error)) throw std::runtime_error(error);
}

void SecretStore::_write_with_mirror(const Json& records) const {
  // A failure here throws before the backup is touched, so the last good copy stays. Once the
  // primary is written the save counts as done, and a failed backup is only logged.
  _write_plain(primary_path(), records);
  try {
    _write_plain(backup_path(), records);
  } catch (const std::exception& e) {
    MLOG_DEBUG(logger(), "Credential backup update failed: {}", e.what());
  }
}

// Returns true when the key was in one of the files and the primary was rewritten without it. The
// caller argument affects only the logging: a failed clean-up after a keyring store is a debug
// line, while in a requested delete a failed primary write is a warning.
bool SecretStore::_remove_from_files(const std::string& key, RemovalCaller caller) {
  std::lock_guard<std::recursive_mutex> g(_file_lock);
  FileRead primary = _read_one(primary_path());
  FileRead backup = _read_one(backup_path());
  // Without this test each keyring store would rewrite both files, even when they never held the
  // key.
  if (!primary.records.contains(key) && !backup.records.contains(key)) return false;
  // Keep the other secrets even when the primary is unreadable.
  Json keep = primary.readable ? primary.records : backup.records;
  keep.erase(key);
  try {
    _write_with_mirror(keep);
  } catch (const std::exception& e) {
    if (caller == RemovalCaller::store)
      MLOG_DEBUG(logger(), "Best-effort file cleanup failed for '{}': {}", key, e.what());
    else
      MLOG_WARNING(logger(), "Credential file cleanup failed for '{}': {}", key, e.what());
    return false;
  }
  // Once more, so a removed secret cannot come back from the backup.
  try {
    _write_plain(backup_path(), keep);
  } catch (const std::exception& e) {
    if (caller == RemovalCaller::store)
      MLOG_DEBUG(logger(), "Best-effort file cleanup failed for '{}': {}", key, e.what());
    else
      MLOG_DEBUG(logger(), "Backup rewrite during delete failed: {}", e.what());
  }
  return true;
}

// Key and value are stored trimmed. A blank value means removal, so the result is then that of
// delete_credential: false when there was nothing to delete.
bool SecretStore::store_credential(const std::string& key_in, const std::string& value_in) {
  std::string key = text::trim(key_in);
  if (key.empty()) return false;
  std::string value = text::trim(value_in);
  if (value.empty()) return delete_credential(key);

  std::string cause;
  if (_keyring->store(SECRET_SERVICE_NAME, key, value, cause) == KeyringStatus::ok) {
    // An older copy in the files would otherwise be returned by a later load whenever the keyring
    // gives no answer.
    _remove_from_files(key, RemovalCaller::store);
    _set_backend(BACKEND_KEYRING);
    MLOG_DEBUG(logger(), "Stored '{}' via Windows Credential Manager", key);
    return true;
  }
  MLOG_WARNING(logger(), "Credential Manager failed for '{}': {}. Trying DPAPI fallback.", key, cause);

  platform::BlobResult blob = _protector->protect(value, SECRET_SERVICE_NAME);
  bool written = false;
  if (blob.status == BlobStatus::ok) {
    try {
      // The lock spans reading, changing and writing, so two threads storing different keys
      // through this object cannot overwrite each other's entry.
      std::lock_guard<std::recursive_mutex> g(_file_lock);
      Json records = _read_pair_with_recovery();
      records[key] = Json{{"encoding", PROTECTED_ENCODING}, {"value", base64_encode(blob.data)}};
      _write_with_mirror(records);
      // Reached only when the primary was written, since a failed backup does not throw.
      written = true;
    } catch (const std::exception& e) {
      cause = e.what();
    }
  } else {
    cause = blob.error;
  }
  if (written) {
    std::string ignored;
    // A load prefers the keyring, so an older value left there would hide the one just written to
    // the file. The outcome is ignored because the keyring may be what failed in the first place.
    _keyring->remove(SECRET_SERVICE_NAME, key, ignored);
    _set_backend(BACKEND_PROTECTED_FILE);
    MLOG_DEBUG(logger(), "Stored '{}' via DPAPI-encrypted file", key);
    return true;
  }
  MLOG_WARNING(logger(), "DPAPI fallback failed for '{}': {}", key, cause);
  MLOG_ERROR(logger(), "All credential storage methods failed for '{}': {}", key, cause);
  return false;
}

// Returns the trimmed text, or nothing when the key is blank or unknown or its record cannot be
// decoded. The backend label changes only on success, so a failed load leaves the previous one.
std::optional<std::string> SecretStore::load_credential(const std::string& key_in) {
  std::string key = text::trim(key_in);
  if (key.empty()) return std::nullopt;

  platform::KeyringLookup found = _keyring->lookup(SECRET_SERVICE_NAME, key);
  if (found.status == KeyringStatus::ok) {
    std::string value = text::trim(found.value);
    // A blank keyring entry is treated like a missing one, and the search goes on in the files.
    if (!value.empty()) {
      _set_backend(BACKEND_KEYRING);
      return value;
    }
  }

  Json record;
  {
    std::lock_guard<std::recursive_mutex> g(_file_lock);
    Json records = _read_pair_with_recovery();
    auto it = records.find(key);
    if (it == records.end()) return std::nullopt;
    // The record is copied out so that decoding and unprotecting run after the lock is released.
    record = *it;
  }

  // A bare string is a record without an encoding field and is read as plain Base64, like an
  // object whose encoding is "base64". store_credential writes neither form, but both remain
  // readable.
  if (record.is_string()) {
    auto text = decode_text(record.get<std::string>());
    if (text) _set_backend(BACKEND_BASE64_FILE);
    return text;
  }
  if (!record.is_object()) return std::nullopt;
  auto enc_it = record.find("encoding");
  auto value_it = record.find("value");
  if (enc_it == record.end() || !enc_it->is_string()) return std::nullopt;
  if (value_it == record.end() || !value_it->is_string() || value_it->get<std::string>().empty()) return std::nullopt;
  // The encoding name is compared without regard to case or surrounding blanks, so " Base64 " is
  // accepted too.
  std::string encoding = text::to_lower(text::trim(enc_it->get<std::string>()));
  const std::string payload = value_it->get<std::string>();

  if (encoding == PROTECTED_ENCODING) {
    auto blob = base64_decode(payload);
    if (!blob) {
      MLOG_DEBUG(logger(), "DPAPI load failed for '{}': {}", key, "the record is not valid Base64");
      return std::nullopt;
    }
    // The service name passed here must be the one given to protect() in store_credential.
    platform::BlobResult opened = _protector->unprotect(*blob, SECRET_SERVICE_NAME);
    if (opened.status == BlobStatus::unavailable) {
      MLOG_DEBUG(logger(), "DPAPI unavailable, cannot load '{}': {}", key, opened.error);
      return std::nullopt;
    }
    if (opened.status != BlobStatus::ok) {
      MLOG_DEBUG(logger(), "DPAPI load failed for '{}': {}", key, opened.error);
      return std::nullopt;
    }
    if (!text::is_valid_utf8(opened.data)) {
      MLOG_DEBUG(logger(), "DPAPI load failed for '{}': {}", key, "the secret is not UTF-8 text");
      return std::nullopt;
    }
    std::string text = text::trim(opened.data);
    if (text.empty()) return std::nullopt;
    _set_backend(BACKEND_PROTECTED_FILE);
    return text;
  }
  if (encoding == "base64") {
    auto text = decode_text(payload);
    if (text) _set_backend(BACKEND_BASE64_FILE);
    return text;
  }
  return std::nullopt;
}

bool SecretStore::delete_credential(const std::string& key_in) {
  std::string key = text::trim(key_in);
  if (key.empty()) return false;
  bool removed = false;
  std::string ignored;
  if (_keyring->remove(SECRET_SERVICE_NAME, key, ignored) == KeyringStatus::ok) removed = true;
  // The files are cleaned even when the keyring entry was already removed, because both places may
  // hold the key. Success in either one makes the result true.
  if (_remove_from_files(key, RemovalCaller::remove)) removed = true;
  if (removed) MLOG_DEBUG(logger(), "Deleted credential '{}'", key);
  return removed;
}

bool SecretStore::in_fallback_file(const std::string& key_in) {
  std::string key = text::trim(key_in);
  if (key.empty()) return false;
  std::lock_guard<std::recursive_mutex> g(_file_lock);
  // Uses the plain read, so asking does not trigger a repair of the primary from the backup.
  return _read_one(primary_path()).records.contains(key) || _read_one(backup_path()).records.contains(key);
}

void SecretStore::cleanup_all() {
  // The keyring is cleared only of the keys in SECURE_KEYS, while the two files are removed whole,
  // whatever other keys they hold.
  for (auto key : SECURE_KEYS) delete_credential(std::string(key));
  {
    std::lock_guard<std::recursive_mutex> g(_file_lock);
    std::error_code ec;
    fs::remove(primary_path(), ec);
    fs::remove(backup_path(), ec);
    // A write cut off mid-way may have left a temporary copy of the records.
    for (fs::directory_iterator it(_folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(TEMP_PREFIX) && name.ends_with(TEMP_SUFFIX)) {
        // A separate error code keeps one failed removal from ending the loop, which stops as soon
        // as ec is set.
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);
      }
    }
  }
  _set_backend(std::nullopt);
  MLOG_INFO(logger(), "All credentials cleaned up");
}

namespace {
// A keyring that is never there: every call fails at once.
class NoKeyring final : public platform::Keyring {
 public:
  platform::KeyringStatus store(const std::string&, const std::string&, const std::string&,
                                std::string& error) override {
    error = "the desktop keyring is not used for this data folder";
    // A failure here sends store_credential on to the protected file, with the error text as the
    // cause in its warning.
    return platform::KeyringStatus::failed;
  }
  platform::KeyringLookup lookup(const std::string&, const std::string&) override {
    return {platform::KeyringStatus::failed, {}, "the desktop keyring is not used for this data folder"};
  }
  platform::KeyringStatus remove(const std::string&, const std::string&, std::string& error) override {
    error = "the desktop keyring is not used for this data folder";
    return platform::KeyringStatus::failed;
  }
};
}  // namespace

std::shared_ptr<SecretStore> file_only_secret_store() {
  // Works on the same folder as default_secret_store, but entries that one put in the desktop
  // keyring are not visible here.
  static auto* store = new std::shared_ptr<SecretStore>(std::make_shared<SecretStore>(
      std::make_shared<NoKeyring>(), std::make_shared<platform::AesGcmProtector>(), app_data_dir()));
  return *store;
}

std::shared_ptr<SecretStore> default_secret_store() {
  // Never destroyed: a save on another thread may still use it while the process ends.
  static auto* store = new std::shared_ptr<SecretStore>(std::make_shared<SecretStore>(
      std::make_shared<platform::LibsecretKeyring>(), std::make_shared<platform::AesGcmProtector>(), app_data_dir()));
  return *store;
}

}  // namespace morvane

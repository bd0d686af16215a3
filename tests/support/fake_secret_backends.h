/*
 * Tests set the public switches, run the code under test against the platform interface, then
 * check what happened. The keyring holds its entries and a call counter under one mutex; put, get
 * and size reach the map without touching the switches or the counter. The protector stores no
 * blobs: a blob carries its own owner and description as a prefix before the masked text, and
 * unprotect checks that prefix. The switches are plain bools, so set them while no other thread is
 * calling.
 */
#pragma once
// In-memory stand-ins for the keyring and the blob protection, with switches
// that make each operation fail the way a real backend can.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keyring.h"
#include "platform/protected_blob.h"

namespace morvane::test {

class FakeKeyring final : public platform::Keyring {
 public:
  // Switches; `down` fails every call like a keyring without a session bus.
  bool down = false;
  bool fail_store = false;
  bool fail_lookup = false;
  bool fail_remove = false;

  platform::KeyringStatus store(const std::string& service, const std::string& key, const std::string& value,
                                std::string& error) override {
    std::lock_guard<std::mutex> g(_m);
    ++_calls;
    // `down` takes precedence when both switches are on, which decides the message. A refused
    // write returns before the map is touched, so the earlier value survives.
    if (down || fail_store) {
      error = down ? "keyring unavailable" : "keyring refused the write";
      return platform::KeyringStatus::failed;
    }
    _entries[{service, key}] = value;
    return platform::KeyringStatus::ok;
  }

  platform::KeyringLookup lookup(const std::string& service, const std::string& key) override {
    std::lock_guard<std::mutex> g(_m);
    ++_calls;
    platform::KeyringLookup out;
    // Only the error is filled in here; the status stays at whatever a fresh KeyringLookup holds.
    if (down || fail_lookup) {
      out.error = "keyring unavailable";
      return out;
    }
    auto it = _entries.find({service, key});
    if (it == _entries.end()) {
      out.status = platform::KeyringStatus::not_found;
    } else {
      out.status = platform::KeyringStatus::ok;
      out.value = it->second;
    }
    return out;
  }

  platform::KeyringStatus remove(const std::string& service, const std::string& key, std::string& error) override {
    std::lock_guard<std::mutex> g(_m);
    ++_calls;
    if (down || fail_remove) {
      error = "keyring unavailable";
      return platform::KeyringStatus::failed;
    }
    // Keys are unique, so erase gives 0 or 1; removing an absent entry reports not_found, not
    // failed.
    return _entries.erase({service, key}) ? platform::KeyringStatus::ok : platform::KeyringStatus::not_found;
  }

  // Direct access for arranging and checking, outside the switches.
  void put(const std::string& key, const std::string& value, const std::string& service = "Morvane") {
    std::lock_guard<std::mutex> g(_m);
    _entries[{service, key}] = value;
  }
  std::optional<std::string> get(const std::string& key, const std::string& service = "Morvane") const {
    std::lock_guard<std::mutex> g(_m);
    auto it = _entries.find({service, key});
    if (it == _entries.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(_m);
    return _entries.size();
  }
  int calls() const {
    std::lock_guard<std::mutex> g(_m);
    return _calls;
  }

 private:
  mutable std::mutex _m;
  // Keyed by service and key together, so the same key under two services makes two entries.
  std::map<std::pair<std::string, std::string>, std::string> _entries;
  int _calls = 0;
};

// Reversible "protection" tagged with an owner; a blob of another owner does
// not open. Not secret in any way: for tests only.
class FakeBlobProtector final : public platform::BlobProtector {
 public:
  explicit FakeBlobProtector(std::string owner = "me") : _owner(std::move(owner)) {}
  bool fail_protect = false;
  bool unavailable = false;

  platform::BlobResult protect(std::string_view plain, std::string_view description) override {
    platform::BlobResult out;
    if (unavailable || fail_protect) {
      out.status = unavailable ? platform::BlobStatus::unavailable : platform::BlobStatus::failed;
      out.error = "protection failed";
      return out;
    }
    out.status = platform::BlobStatus::ok;
    out.data = _owner + "|" + std::string(description) + "|" + flip(plain);
    return out;
  }

  platform::BlobResult unprotect(std::string_view blob, std::string_view description) override {
    platform::BlobResult out;
    if (unavailable) {
      out.status = platform::BlobStatus::unavailable;
      out.error = "protection unavailable";
      return out;
    }
    // Rebuilt from this object's owner and the caller's description, so a different description is
    // refused just like a different owner. For owner "me" and description "token" it is
    // "me|token|", and the masked text starts at index 9.
    std::string prefix = _owner + "|" + std::string(description) + "|";
    // A blob shorter than the prefix yields a shorter view, which compares unequal and does not
    // throw.
    if (blob.substr(0, prefix.size()) != prefix) {
      out.error = "blob of another owner";
      return out;
    }
    out.status = platform::BlobStatus::ok;
    out.data = flip(blob.substr(prefix.size()));
    return out;
  }

 private:
  static std::string flip(std::string_view s) {
    std::string out(s);
    // XOR with the same byte undoes itself, so one function serves both directions: 'A' (0x41)
    // becomes 0x1B and then 0x41 again. A 'Z' turns into a zero byte, so handle blobs by length,
    // not as C strings.
    for (auto& c : out) c = static_cast<char>(c ^ 0x5A);
    return out;
  }
  std::string _owner;
};

}  // namespace morvane::test

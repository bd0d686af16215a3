/*
 * Derives a device identifier by collecting machine identifiers, tagging them, joining them and
 * hashing the result. Hardware values are tried first; the host name, a network address and
 * finally the platform names are each used only when everything before them gave nothing.
 * DeviceIdCache holds the result for the process behind a mutex, and get_device_id adds a last
 * resort based on the network address alone. The identifier depends on the exact bytes of the
 * joined text, so a change to the normalisation, the tags, the refused values or the order changes
 * it for existing machines.
 */
#include "foundation/machine_id.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>

#include "common/logging.h"

namespace morvane {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("core.machine_id");
  return lg;
}

struct Placeholders {
  std::string_view source;
  std::vector<std::string_view> refused;
};

// Entries are compared with normalised values, so they must be written in lower case with single
// blanks; "Default String" in this table would never match.
const std::array<Placeholders, 4>& placeholder_table() {
  static const std::array<Placeholders, 4> table{{
      {"uuid", {"uuid", "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"}},
      {"cpu", {"processorid"}},
      {"bios", {"serialnumber", "default string", "system serial number", "to be filled by o.e.m."}},
      {"board", {"none", "serialnumber", "default string", "to be filled by o.e.m."}},
  }};
  return table;
}

bool is_space(unsigned char c) { return std::isspace(c) != 0; }

// Bit 40 is the lowest bit of the first of six address bytes and marks a group address; bit 41
// beside it marks a locally administered one. An address starting with byte 02 is therefore local
// but not a group.
constexpr std::uint64_t GROUP_BIT = 0x01ull << 40;
constexpr std::uint64_t LOCAL_BIT = 0x02ull << 40;
}  // namespace

std::string normalize_id_value(std::string_view value) {
  std::string out;
  bool pending_blank = false;
  for (char ch : value) {
    // The character functions need a value in the range of unsigned char; a negative char would be
    // undefined behaviour.
    auto c = static_cast<unsigned char>(ch);
    if (is_space(c)) {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing white space disappears: "  Default   String " becomes "default string".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::string accept_id_value(std::string_view source, std::string_view raw) {
  std::string value = normalize_id_value(raw);
  if (value.empty()) return value;
  for (const auto& row : placeholder_table()) {
    // A value is refused only for its own source: "default string" is dropped for "bios" and
    // "board" but accepted for "cpu".
    if (row.source != source) continue;
    if (std::find(row.refused.begin(), row.refused.end(), value) != row.refused.end()) return {};
  }
  return value;
}

std::string stable_mac_address(const std::vector<platform::NetInterface>& interfaces, std::string& error) {
  std::vector<const platform::NetInterface*> usable;
  for (const auto& nif : interfaces) {
    std::uint64_t addr = nif.address & 0xFFFFFFFFFFFFull;
    if (nif.loopback || addr == 0 || (addr & GROUP_BIT) || nif.random_address) continue;
    usable.push_back(&nif);
  }
  if (usable.empty()) {
    error = "no network interface with a stable hardware address";
    return {};
  }
  // The order depends on the addresses and names alone, so the same interface wins however the
  // system happens to list them.
  std::sort(usable.begin(), usable.end(), [](const auto* a, const auto* b) {
    bool a_local = (a->address & LOCAL_BIT) != 0, b_local = (b->address & LOCAL_BIT) != 0;
    if (a_local != b_local) return !a_local;
    return a->name < b->name;
  });
  char buf[13];
  // Twelve digits plus the terminating zero fill the 13 bytes. Leading zeros are kept, so
  // 0x1a2b3c4d5e gives "001a2b3c4d5e".
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(usable.front()->address & 0xFFFFFFFFFFFFull));
  return buf;
}

std::vector<std::string> device_id_components(platform::MachineSources& sources) {
  // The set makes the result independent of the order in which the sources are read below.
  std::set<std::string> parts;  // sorted by character codes, repeats dropped
  struct Hardware {
    const char* tag;
    const char* label;
    platform::SourceRead (platform::MachineSources::*read)();
  };
  const Hardware hardware[] = {
      {"guid", "Machine GUID", &platform::MachineSources::machine_guid},
      {"uuid", "System UUID", &platform::MachineSources::system_uuid},
      {"cpu", "Processor id", &platform::MachineSources::cpu_id},
      {"bios", "BIOS serial", &platform::MachineSources::bios_serial},
      {"board", "Baseboard serial", &platform::MachineSources::baseboard_serial},
  };
  for (const auto& h : hardware) {
    platform::SourceRead r;
    try {
      r = (sources.*h.read)();
    } catch (...) {
      // A source that throws counts as one without a value, so the remaining sources are still
      // read.
      r.error = log::current_exception_text();
    }
    // The "guid" tag has no row in the placeholder table, so that value is dropped only when it is
    // empty.
    std::string value = accept_id_value(h.tag, r.value);
    if (!value.empty())
      parts.insert(std::string(h.tag) + ":" + value);
    else if (!r.error.empty())
      MLOG_DEBUG(logger(), "{} not available: {}", h.label, r.error);
  }

  std::string host;
  // One accepted hardware value is enough to skip all the fallbacks, so a changed host name or
  // network card does not alter the identifier of such a machine.
  if (parts.empty()) {
    try {
      host = normalize_id_value(sources.host_name().value);
    } catch (...) {
      MLOG_DEBUG(logger(), "Host name not available: {}", log::current_exception_text());
    }
    if (!host.empty()) parts.insert("host:" + host);
  }
  if (parts.empty()) {
    std::string error;
    std::string mac;
    try {
      auto list = sources.interfaces(error);
      // An error from the listing is kept for the log line below instead of being replaced by the
      // one from stable_mac_address.
      if (error.empty()) mac = stable_mac_address(list, error);
    } catch (...) {
      error = log::current_exception_text();
    }
    if (!mac.empty()) {
      parts.insert("mac:" + mac);
      MLOG_WARNING(logger(), "Using MAC address fallback for device ID");
    } else {
      MLOG_DEBUG(logger(), "MAC fallback failed: {}", error);
    }
  }
  if (parts.empty()) {
    std::string machine, system;
    try {
      machine = normalize_id_value(sources.machine_type());
      system = normalize_id_value(sources.os_name());
    } catch (...) {
      MLOG_DEBUG(logger(), "Platform names not available: {}", log::current_exception_text());
    }
    // This single component contains "|" itself, for example "fallback:unknown-host|x86_64|linux".
    // It guarantees that the returned list is never empty.
    parts.insert("fallback:" + (host.empty() ? std::string("unknown-host") : host) + "|" +
                 (machine.empty() ? std::string("unknown-machine") : machine) + "|" +
                 (system.empty() ? std::string("unknown-system") : system));
    MLOG_WARNING(logger(), "Using weak platform fallback for device ID");
  }
  return {parts.begin(), parts.end()};
}

std::string device_id_input(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '|';
    out += c;
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest yields an empty string, which get_device_id takes as the sign to use its own
  // fallback.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

std::string compute_device_id(platform::MachineSources& sources) {
  auto components = device_id_components(sources);
  std::string id = sha256_hex(device_id_input(components));
  MLOG_DEBUG(logger(), "Device ID generated from {} component(s)", components.size());
  return id;
}

DeviceIdCache::DeviceIdCache(std::shared_ptr<platform::MachineSources> sources) : _sources(std::move(sources)) {}

std::string DeviceIdCache::get() {
  std::lock_guard<std::mutex> g(_lock);
  // If the computation throws, nothing is stored and the next call tries again.
  if (!_id) _id = compute_device_id(*_sources);
  return *_id;
}

std::string generate_device_id() {
  // Never destroyed: a connection thread may still ask while the process ends.
  static auto* cache = new DeviceIdCache(std::make_shared<platform::LinuxMachineSources>());
  return cache->get();
}

std::string get_device_id() {
  try {
    std::string id = generate_device_id();
    if (!id.empty()) return id;
  } catch (...) {
    MLOG_WARNING(logger(), "Device ID generation failed: {}", log::current_exception_text());
  }
  // The hardware address as a 48-bit number, in decimal, like the service's
  // other clients fall back to.
  std::uint64_t node = 0;
  try {
    platform::LinuxMachineSources sources;
    std::string error;
    auto list = sources.interfaces(error);
    std::string mac = stable_mac_address(list, error);
    // The hex digits are read back as a number, so "00000000000a" is hashed below as the decimal
    // text "10".
    if (!mac.empty()) node = std::stoull(mac, nullptr, 16);
  } catch (...) {
    MLOG_DEBUG(logger(), "MAC address for the fallback device ID unreadable: {}", log::current_exception_text());
  }
  if (node == 0) {
    // No usable address: a random one with the group bit set, as for a host without one.
    std::random_device rd;
    node = ((static_cast<std::uint64_t>(rd()) << 32) | rd()) & 0xFFFFFFFFFFFFULL;
    // The bit also keeps the number from being zero and from equalling an address that
    // stable_mac_address would accept, since that drops group addresses.
    node |= 0x010000000000ULL;
  }
  return sha256_hex(std::to_string(node));
}

}  // namespace morvane

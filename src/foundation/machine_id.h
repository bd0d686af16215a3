#pragma once
// The machine's device identifier, sent to the signal service as device_id:
// the SHA-256 (64 lower-case hex digits) of the machine's identifiers, each
// tagged, without repeats, sorted and joined with "|". Computed once per
// process and then served from memory.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine_sources.h"

namespace morvane {

// Runs of white space to one blank, ends trimmed, letters lower-cased.
std::string normalize_id_value(std::string_view value);

// The value of one hardware source after normalisation, or empty when it is
// empty or one of that source's placeholder values. `source` is the tag:
// "uuid", "cpu", "bios" or "board" (any other tag only drops empty values).
std::string accept_id_value(std::string_view source, std::string_view raw);

// 12 lower-case hex digits of the address of the stable interface: not
// loopback, not zero, not a group address, not kernel-random; universally
// administered addresses before locally administered ones, each by interface
// name. Empty when there is none; `error` then says why.
std::string stable_mac_address(const std::vector<platform::NetInterface>& interfaces, std::string& error);

// The tagged components found on this machine, sorted, without repeats.
std::vector<std::string> device_id_components(platform::MachineSources& sources);

// "tag:value|tag:value..." of the components.
std::string device_id_input(const std::vector<std::string>& components);

// Lower-case hex SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

// The identifier from these sources, computed afresh.
std::string compute_device_id(platform::MachineSources& sources);

// One identifier per cache: the first get() computes it under the lock (a
// caller arriving meanwhile waits), later calls return the stored one.
class DeviceIdCache {
 public:
  explicit DeviceIdCache(std::shared_ptr<platform::MachineSources> sources);
  std::string get();

 private:
  std::shared_ptr<platform::MachineSources> _sources;
  std::mutex _lock;
  std::optional<std::string> _id;
};

// The process's identifier over the Linux machine sources.
std::string generate_device_id();
// The identifier the signal link sends: generate_device_id(), or when the
// machine identifier cannot be made, the SHA-256 of the decimal text of the
// host's 48-bit network hardware address.
std::string get_device_id();

}  // namespace morvane

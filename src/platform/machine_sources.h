#pragma once
// The raw machine facts the device identifier is built from. Each read
// returns the text as found (not normalised) or an empty value with the
// cause; none of them throws.
#include <cstdint>
#include <string>
#include <vector>

namespace morvane::platform {

struct SourceRead {
  std::string value;  // empty when not found
  std::string error;  // why, when not found
};

struct NetInterface {
  std::string name;
  std::uint64_t address = 0;   // 48-bit hardware address, first octet highest
  bool loopback = false;
  bool random_address = false;  // the kernel made the address up (random assignment)
};

class MachineSources {
 public:
  virtual ~MachineSources() = default;
  virtual SourceRead machine_guid() = 0;      // operating-system installation id
  virtual SourceRead system_uuid() = 0;
  virtual SourceRead cpu_id() = 0;
  virtual SourceRead bios_serial() = 0;       // the system serial number
  virtual SourceRead baseboard_serial() = 0;
  virtual SourceRead host_name() = 0;
  // Every network interface with a hardware address; `error` set when the
  // list cannot be read.
  virtual std::vector<NetInterface> interfaces(std::string& error) = 0;
  virtual std::string machine_type() = 0;     // processor architecture name
  virtual std::string os_name() = 0;
};

// /etc/machine-id, the DMI files under /sys/class/dmi/id when readable (they
// are usually root's only), CPUID, the host name and /sys/class/net. `root`
// prefixes every file path, so tests can point it at a made-up tree.
class LinuxMachineSources final : public MachineSources {
 public:
  explicit LinuxMachineSources(std::string root = "/");
  SourceRead machine_guid() override;
  SourceRead system_uuid() override;
  SourceRead cpu_id() override;
  SourceRead bios_serial() override;
  SourceRead baseboard_serial() override;
  SourceRead host_name() override;
  std::vector<NetInterface> interfaces(std::string& error) override;
  std::string machine_type() override;
  std::string os_name() override;

 private:
  SourceRead _read(const std::string& relative) const;
  std::string _root;
};

// "aa:bb:cc:dd:ee:ff" as a 48-bit number; 0 when the text is not one.
std::uint64_t parse_hardware_address(const std::string& text);

}  // namespace morvane::platform

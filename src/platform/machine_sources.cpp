/*
 * Collects facts about the machine from small files below a root folder, and from CPUID,
 * gethostname and uname, which ignore that root. File reads go through read_text, and the
 * single-value ones through _read, which keeps the first line and makes sure an empty value comes
 * with an error. The interface list skips what it cannot read and turns address text into a number
 * with parse_hardware_address.
 */
#include "platform/machine_sources.h"

#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace morvane::platform {

namespace fs = std::filesystem;

namespace {
// An empty file counts as a success with empty text. On failure `out` keeps what it held before.
bool read_text(const fs::path& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream os;
  os << in.rdbuf();
  if (in.bad()) {
    error = path.string() + ": read failed";
    return false;
  }
  out = os.str();
  return true;
}

std::string first_line(std::string text) {
  auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return text;
}
}  // namespace

LinuxMachineSources::LinuxMachineSources(std::string root) : _root(std::move(root)) {}

SourceRead LinuxMachineSources::_read(const std::string& relative) const {
  SourceRead r;
  std::string text;
  if (read_text(fs::path(_root) / relative, text, r.error)) r.value = first_line(text);
  // A file that was read but starts with a blank line ends up here too: "\nabc" gives an empty
  // first line.
  if (r.value.empty() && r.error.empty()) r.error = relative + ": empty";
  return r;
}

SourceRead LinuxMachineSources::machine_guid() {
  SourceRead r = _read("etc/machine-id");
  if (!r.value.empty()) return r;
  SourceRead dbus = _read("var/lib/dbus/machine-id");
  // When both files fail, the error of the first, etc/machine-id, is the one reported.
  return dbus.value.empty() ? r : dbus;
}

SourceRead LinuxMachineSources::system_uuid() { return _read("sys/class/dmi/id/product_uuid"); }
SourceRead LinuxMachineSources::bios_serial() { return _read("sys/class/dmi/id/product_serial"); }
SourceRead LinuxMachineSources::baseboard_serial() { return _read("sys/class/dmi/id/board_serial"); }

SourceRead LinuxMachineSources::cpu_id() {
  SourceRead r;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    // The same form as the processor id Windows reports: EDX then EAX of leaf 1.
    char buf[17];
    // Two zero-padded groups of eight digits plus the final NUL fill the 17 bytes: EDX 0xBFEBFBFF
    // and EAX 0x906EA give "BFEBFBFF000906EA".
    std::snprintf(buf, sizeof buf, "%08X%08X", edx, eax);
    r.value = buf;
  } else {
    r.error = "CPUID leaf 1 not supported";
  }
#else
  r.error = "no CPUID on this processor";
#endif
  return r;
}

SourceRead LinuxMachineSources::host_name() {
  SourceRead r;
  char buf[256] = {};
  // The last byte is never offered to the call, so the zero-filled buffer stays terminated even
  // when the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    r.error = std::string("gethostname: ") + std::strerror(errno);
    return r;
  }
  r.value = buf;
  if (r.value.empty()) r.error = "empty host name";
  return r;
}

std::vector<NetInterface> LinuxMachineSources::interfaces(std::string& error) {
  std::vector<NetInterface> out;
  std::error_code ec;
  fs::path dir = fs::path(_root) / "sys/class/net";
  fs::directory_iterator it(dir, ec);
  if (ec) {
    error = dir.string() + ": " + ec.message();
    return out;
  }
  for (const auto& entry : it) {
    NetInterface nif;
    nif.name = entry.path().filename().string();
    std::string text, ignored;
    // An entry without a readable address file is left out, without failing the list. One whose
    // address does not parse is still listed, with address 0.
    if (!read_text(entry.path() / "address", text, ignored)) continue;
    nif.address = parse_hardware_address(first_line(text));
    if (read_text(entry.path() / "flags", text, ignored)) {
      try {
        // The text is hexadecimal and may carry a 0x prefix: "0x9" has the IFF_LOOPBACK bit (0x8)
        // set, "0x1003" does not.
        nif.loopback = (std::stoul(first_line(text), nullptr, 16) & IFF_LOOPBACK) != 0;
      } catch (...) {
        // Unreadable flags: the interface counts as not loopback.
      }
    }
    // addr_assign_type 1: the kernel chose a random address.
    if (read_text(entry.path() / "addr_assign_type", text, ignored)) nif.random_address = first_line(text) == "1";
    out.push_back(nif);
  }
  return out;
}

std::string LinuxMachineSources::machine_type() {
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "";
}

std::string LinuxMachineSources::os_name() {
  utsname u{};
  return ::uname(&u) == 0 ? u.sysname : "";
}

// Each octet shifts the earlier ones up by 8 bits, so "02:00:00:00:00:01" becomes 0x020000000001.
// An all-zero address gives 0, the same as text that does not parse.
std::uint64_t parse_hardware_address(const std::string& text) {
  std::uint64_t value = 0;
  int octets = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(':', i);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(i, end - i);
    // Checked before std::stoul, which would throw on an empty part and accept signs or spaces. A
    // single digit passes: "a" counts as 0x0a.
    if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return 0;
    value = (value << 8) | std::stoul(part, nullptr, 16);
    ++octets;
    i = end + 1;
    if (end == text.size()) break;
  }
  // A trailing colon leaves the loop with six octets counted, so it is tested apart. Empty text
  // has zero octets and never reaches back().
  return octets == 6 && text.back() != ':' ? value : 0;
}

}  // namespace morvane::platform

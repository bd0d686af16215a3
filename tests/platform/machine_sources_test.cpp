/*
 * Checks the Linux readers of machine identifiers, mostly against a temporary directory that
 * stands in for the file system root. The first two tests write etc, sys and var files there,
 * build LinuxMachineSources on that root and compare the values and error texts it returns. The
 * third uses the real machine, so it can assert little more than the shape of an answer. The last
 * feeds parse_hardware_address a table of good and malformed texts.
 */
#include "platform/machine_sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.h"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because an ofstream does not create them. The stream is a temporary,
// so the text is flushed and closed before a reader looks at it.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(LinuxMachineSources, ReadsTheMachineFilesUnderItsRoot) {
  fs::path root = test::make_temp_dir("root");
  put(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  put(root / "sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B7C04F4B4E31\n");
  put(root / "sys/class/dmi/id/board_serial", "  Board 77  \n");
  put(root / "sys/class/net/lo/address", "00:00:00:00:00:00\n");
  // In Linux interface flags, bit 0x8 marks a loopback device: 0x9 has it, eth0's 0x1003 does not.
  put(root / "sys/class/net/lo/flags", "0x9\n");
  put(root / "sys/class/net/eth0/address", "52:54:00:12:34:56\n");
  put(root / "sys/class/net/eth0/flags", "0x1003\n");
  put(root / "sys/class/net/eth0/addr_assign_type", "0\n");
  put(root / "sys/class/net/veth1/address", "ae:01:02:03:04:05\n");
  // veth1 gets no flags file but must still be listed.
  put(root / "sys/class/net/veth1/addr_assign_type", "1\n");

  LinuxMachineSources src(root.string());
  EXPECT_EQ(src.machine_guid().value, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(src.system_uuid().value, "4C4C4544-0042-3510-8052-B7C04F4B4E31");
  EXPECT_EQ(src.baseboard_serial().value, "  Board 77  ");  // raw; the identifier normalises
  SourceRead bios = src.bios_serial();  // root-only or absent on most machines
  EXPECT_TRUE(bios.value.empty());
  EXPECT_NE(bios.error.find("product_serial"), std::string::npos);

  std::string error;
  auto list = src.interfaces(error);
  EXPECT_TRUE(error.empty());
  // The checks in the loop go by name, so without this count a dropped interface would skip its
  // checks unnoticed.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& nif : list) {
    if (nif.name == "lo") {
      EXPECT_TRUE(nif.loopback);
    }
    if (nif.name == "eth0") {
      EXPECT_EQ(nif.address, 0x525400123456ull);
      EXPECT_FALSE(nif.loopback);
      EXPECT_FALSE(nif.random_address);
    }
    if (nif.name == "veth1") {
      EXPECT_TRUE(nif.random_address);
    }
  }
}

TEST(LinuxMachineSources, FallsBackToTheDbusMachineIdAndReportsMissingFiles) {
  fs::path root = test::make_temp_dir("root");
  LinuxMachineSources empty(root.string());
  EXPECT_TRUE(empty.machine_guid().value.empty());
  EXPECT_FALSE(empty.machine_guid().error.empty());
  std::string error;
  EXPECT_TRUE(empty.interfaces(error).empty());
  EXPECT_FALSE(error.empty());

  put(root / "var/lib/dbus/machine-id", "feedface\n");
  EXPECT_EQ(LinuxMachineSources(root.string()).machine_guid().value, "feedface");
}

TEST(LinuxMachineSources, ThisMachineAnswersWithoutFailing) {
  LinuxMachineSources src;
  EXPECT_FALSE(src.host_name().value.empty());
  EXPECT_FALSE(src.machine_type().empty());
  EXPECT_EQ(src.os_name(), "Linux");
#if defined(__x86_64__) || defined(__i386__)
  std::string cpu = src.cpu_id().value;
  EXPECT_EQ(cpu.size(), 16u);
  EXPECT_EQ(cpu.find_first_not_of("0123456789ABCDEF"), std::string::npos);
#endif
}

TEST(HardwareAddress, ParsesOnlySixHexOctets) {
  // Malformed text yields 0, the same as a genuine all-zero address, so a caller cannot tell them
  // apart. The last case has twelve hex digits but only five groups.
  struct Case {
    const char* text;
    std::uint64_t value;
  } cases[] = {
      {"52:54:00:12:34:56", 0x525400123456ull}, {"FF:ff:00:00:00:01", 0xffff00000001ull},
      {"00:00:00:00:00:00", 0},                 {"52:54:00:12:34", 0},
      {"52:54:00:12:34:56:78", 0},              {"52:54:00:12:34:5g", 0},
      {"52:54:00:12:34:", 0},                   {"", 0},
      {"5254:00:12:34:56", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hardware_address(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace morvane::platform

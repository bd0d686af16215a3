/*
 * Checks how a device identifier is made from what a machine reports. Raw texts from fake sources
 * are normalised, placeholders are refused, and the rest is tagged by source, sorted, joined with
 * "|" and hashed with SHA-256. If no hardware text is left, the host name, then a network address,
 * then the platform names stand in. The last tests cover the cache, which must read the sources
 * once, and the identifier of the real machine.
 */
#include "foundation/machine_id.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_env.h"

namespace morvane {
namespace {

using platform::NetInterface;
using platform::SourceRead;

// Each source answers the text it was given; empty text reads as "not found".
class FakeSources final : public platform::MachineSources {
 public:
  // A test fills in the sources it needs. Machine and OS start with values because the last
  // fallback is built from them.
  std::string guid, uuid, cpu, bios, board, host, machine = "x86_64", os = "Linux";
  std::vector<NetInterface> nics;
  std::string nic_error;
  std::atomic<int> guid_reads{0};
  // A delay keeps the first read running long enough for a second thread to ask meanwhile.
  int guid_delay_ms = 0;

  SourceRead machine_guid() override {
    ++guid_reads;
    if (guid_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(guid_delay_ms));
    return read(guid);
  }
  SourceRead system_uuid() override { return read(uuid); }
  SourceRead cpu_id() override { return read(cpu); }
  SourceRead bios_serial() override { return read(bios); }
  SourceRead baseboard_serial() override { return read(board); }
  SourceRead host_name() override { return read(host); }
  // The error travels beside the list, so a test can tell a failed listing from one that has no
  // usable interface.
  std::vector<NetInterface> interfaces(std::string& error) override {
    error = nic_error;
    return nics;
  }
  std::string machine_type() override { return machine; }
  std::string os_name() override { return os; }

 private:
  static SourceRead read(const std::string& v) { return v.empty() ? SourceRead{"", "not found"} : SourceRead{v, ""}; }
};

// An empty accepted text means refused. Case and runs of blanks are folded before the comparison,
// so "  To  Be Filled\tBy O.E.M.  " becomes "to be filled by o.e.m." and matches the placeholder.
TEST(MachineId, NormalisesAndRefusesEachSourcesPlaceholders) {
  struct Case {
    const char* source;
    const char* raw;
    const char* accepted;
  } cases[] = {
      {"bios", "  To  Be Filled\tBy O.E.M.  ", ""},
      {"bios", "System Serial Number", ""},
      {"bios", "Default string", ""},
      {"bios", "SerialNumber", ""},
      {"bios", " ABC  123\n", "abc 123"},
      {"board", "None", ""},
      {"board", "to be filled by o.e.m.", ""},
      {"board", "BRD-9", "brd-9"},
      {"uuid", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", ""},
      {"uuid", "00000000-0000-0000-0000-000000000000", ""},
      {"uuid", "UUID", ""},
      {"uuid", "4C4C4544-0042", "4c4c4544-0042"},
      {"cpu", "ProcessorId", ""},
      {"cpu", "BFEBFBFF000906EA", "bfebfbff000906ea"},
      {"cpu", "none", "none"},  // only the board refuses "none"
      {"guid", "   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_id_value(c.source, c.raw), c.accepted) << c.source << " " << c.raw;
}

TEST(MachineId, IsTheDigestOfTheSortedTaggedComponents) {
  FakeSources src;
  src.guid = "GUID-1";
  src.bios = "Serial  X";
  src.uuid = "ffffffff-ffff-ffff-ffff-ffffffffffff";  // refused
  src.host = "ignored-host";
  auto parts = device_id_components(src);
  // The refused UUID leaves no part behind, and the host name is left out because hardware parts
  // exist. Sorting puts bios before guid, whatever order the sources were read in.
  ASSERT_EQ(parts, (std::vector<std::string>{"bios:serial x", "guid:guid-1"}));
  EXPECT_EQ(device_id_input(parts), "bios:serial x|guid:guid-1");
  EXPECT_EQ(compute_device_id(src), sha256_hex("bios:serial x|guid:guid-1"));
  // A published test value pins the hash itself; the other expectations use the same function and
  // would agree with a wrong one.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

}

TEST(MachineId, APresentOrMissingProcessorIdChangesTheIdentifier) {
  FakeSources a, b, c;
  a.guid = b.guid = c.guid = "g";
  a.cpu = "AAAA";
  b.cpu = "BBBB";
  EXPECT_NE(compute_device_id(a), compute_device_id(b));
  EXPECT_NE(compute_device_id(a), compute_device_id(c));
  // A missing processor ID adds no part at all, not an empty "cpu:" one.
  EXPECT_EQ(compute_device_id(c), sha256_hex("guid:g"));
}

TEST(MachineId, WithoutHardwareIdsTheHostNameThenAStableMacThenThePlatformServe) {
  FakeSources host_only;
  host_only.host = "Trading-Box";
  EXPECT_EQ(compute_device_id(host_only), sha256_hex("host:trading-box"));

  test::LogCapture cap;
  FakeSources mac_only;
  // In the first byte of an address, bit 0x01 marks a group and bit 0x02 a locally administered
  // address, so 01:00:5e is refused and 02:42 ranks below a universal one. wl0 has the lowest
  // universal address but is passed over for its random flag.
  mac_only.nics = {
      {"lo", 0x000000000000ull, true, false},
      {"br0", 0x0242ac110002ull, false, false},   // locally administered
      {"eth1", 0x00163e000002ull, false, false},  // universal
      {"eth0", 0x00163e000001ull, false, false},  // universal, first by name
      {"mc0", 0x01005e000001ull, false, false},   // group address
      {"wl0", 0x00163e000000ull, false, true},    // kernel-random
  };
  EXPECT_EQ(compute_device_id(mac_only), sha256_hex("mac:00163e000001"));
  EXPECT_TRUE(cap.contains("Using MAC address fallback for device ID"));

  FakeSources local_only;
  local_only.nics = {{"br1", 0x0242ac110003ull, false, false}, {"br0", 0x0242ac110009ull, false, false}};
  // With no universal address a local one serves. br0 wins by name, though br1 comes first in the
  // list and has the lower address.
  EXPECT_EQ(compute_device_id(local_only), sha256_hex("mac:0242ac110009"));

  FakeSources nothing;
  nothing.nics = {{"mc0", 0x01005e000001ull, false, false}, {"lo", 0, true, false}};
  // A group address and the loopback leave nothing to use, so the platform text is hashed, in
  // lower case: "Linux" becomes "linux".
  EXPECT_EQ(compute_device_id(nothing), sha256_hex("fallback:unknown-host|x86_64|linux"));
  EXPECT_TRUE(cap.contains("MAC fallback failed: no network interface with a stable hardware address"));
  EXPECT_TRUE(cap.contains("Using weak platform fallback for device ID"));

  FakeSources bare;
  bare.machine.clear();
  bare.os.clear();
  bare.nic_error = "no /sys";
  // Empty platform texts are replaced by fixed words, so even a machine that reports nothing gets
  // an identifier.
  EXPECT_EQ(compute_device_id(bare), sha256_hex("fallback:unknown-host|unknown-machine|unknown-system"));
  EXPECT_TRUE(cap.contains("MAC fallback failed: no /sys"));
  EXPECT_TRUE(cap.contains("Device ID generated from 1 component(s)"));
}

TEST(MachineId, IsComputedOnceEvenWhenTwoThreadsAskTogether) {
  auto src = std::make_shared<FakeSources>();
  src->guid = "g";
  src->guid_delay_ms = 50;
  DeviceIdCache cache(src);
  std::string first, second;
  std::thread t1([&] { first = cache.get(); });
  std::thread t2([&] { second = cache.get(); });
  t1.join();
  t2.join();
  EXPECT_EQ(first, sha256_hex("guid:g"));
  EXPECT_EQ(first, second);
  // A source that changes later must not change the identifier within a running process.
  src->guid = "changed";
  EXPECT_EQ(cache.get(), first);
  // One read for three calls shows that the second thread waited for the first result instead of
  // computing its own.
  EXPECT_EQ(src->guid_reads.load(), 1);
}

// The real machine's value is unknown here, so the test checks its form, 32 bytes as 64 lower-case
// hex digits, and that asking again gives the same.
TEST(MachineId, TheProcessIdentifierIsStable) {
  std::string id = generate_device_id();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(get_device_id(), id);
}

}  // namespace
}  // namespace morvane

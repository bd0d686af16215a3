#include "platform/keyring.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/scoped_env.h"
#include "support/test_env.h"

namespace morvane::platform {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every operation of a keyring that cannot be reached fails, with a cause.
void expect_all_fail(LibsecretKeyring& keyring, const std::string& cause_part) {
  std::string error;
  EXPECT_EQ(keyring.store("Morvane", "hmac_key", "s3cret", error), KeyringStatus::failed);
  EXPECT_NE(error.find(cause_part), std::string::npos) << error;
  KeyringLookup found = keyring.lookup("Morvane", "hmac_key");
  EXPECT_EQ(found.status, KeyringStatus::failed);
  EXPECT_TRUE(found.value.empty());
  EXPECT_NE(found.error.find(cause_part), std::string::npos) << found.error;
  error.clear();
  EXPECT_EQ(keyring.remove("Morvane", "hmac_key", error), KeyringStatus::failed);
  EXPECT_NE(error.find(cause_part), std::string::npos) << error;
}

TEST(LibsecretKeyring, WithoutASessionBusEveryCallFailsAtOnce) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_FALSE(LibsecretKeyring::session_bus_configured());
  // An hour a call: a call that waited for its bound would run into the
  // test's time-out.
  LibsecretKeyring keyring(3600s);
  expect_all_fail(keyring, "no session bus");
}

TEST(LibsecretKeyring, UnreachableBusFails) {
  std::string dir = test::make_temp_dir("bus");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-such-socket");
  LibsecretKeyring keyring(2s);
  expect_all_fail(keyring, "");
}

// A bus that accepts the connection and never says a word: each call is
// cancelled at its deadline instead of hanging.
TEST(LibsecretKeyring, SilentBusIsCutOffAtTheDeadline) {
  std::string dir = test::make_temp_dir("bus");
  std::string path = dir + "/silent";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    LibsecretKeyring keyring(200ms);
    auto start = std::chrono::steady_clock::now();
    expect_all_fail(keyring, "did not answer within 200 ms");
    // Each call ends at its bound plus a short wind-down; a hang would take
    // the bus's own 25 s per call, 75 s for the three.
    EXPECT_LT(seconds_since(start), 10.0);
  }
  ::close(fd);
}

TEST(LibsecretKeyring, RefusesAValueWithANulCharacter) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  LibsecretKeyring keyring(1s);
  std::string error;
  EXPECT_EQ(keyring.store("Morvane", "k", std::string("a\0b", 3), error), KeyringStatus::failed);
  EXPECT_NE(error.find("NUL"), std::string::npos);
}

// The real Secret Service; runs under tests/keyring_session.sh (a private
// session bus with an unlocked gnome-keyring), skipped elsewhere.
class LibsecretLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("MORVANE_KEYRING_LIVE")) GTEST_SKIP() << "needs the keyring session (tests/keyring_session.sh)";
  }
};

TEST_F(LibsecretLive, StoreLookupReplaceRemove) {
  // A loaded machine may take seconds to answer; this bound only stops a hang.
  LibsecretKeyring keyring(60s);
  std::string error;
  const std::string service = "Morvane";
  EXPECT_EQ(keyring.lookup(service, "device_token").status, KeyringStatus::not_found);

  ASSERT_EQ(keyring.store(service, "device_token", "tok-1 \xC3\xA9", error), KeyringStatus::ok) << error;
  ASSERT_EQ(keyring.store(service, "hmac_key", "hk-1", error), KeyringStatus::ok) << error;
  ASSERT_EQ(keyring.store("Other", "device_token", "foreign", error), KeyringStatus::ok) << error;
  KeyringLookup found = keyring.lookup(service, "device_token");
  ASSERT_EQ(found.status, KeyringStatus::ok) << found.error;
  EXPECT_EQ(found.value, "tok-1 \xC3\xA9");

  ASSERT_EQ(keyring.store(service, "device_token", "tok-2", error), KeyringStatus::ok) << error;
  EXPECT_EQ(keyring.lookup(service, "device_token").value, "tok-2");
  EXPECT_EQ(keyring.lookup("Other", "device_token").value, "foreign");

  EXPECT_EQ(keyring.remove(service, "device_token", error), KeyringStatus::ok) << error;
  EXPECT_EQ(keyring.remove(service, "device_token", error), KeyringStatus::not_found);
  EXPECT_EQ(keyring.lookup(service, "device_token").status, KeyringStatus::not_found);
  EXPECT_EQ(keyring.lookup(service, "hmac_key").value, "hk-1");
  EXPECT_EQ(keyring.lookup("Other", "device_token").value, "foreign");
  keyring.remove(service, "hmac_key", error);
  keyring.remove("Other", "device_token", error);
}

}  // namespace
}  // namespace morvane::platform

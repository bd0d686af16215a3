/*
 * Tests the local socket through which one process asks another to show its window. A
 * ShowWindowListener binds a socket file and runs a callback, while signal_show_window connects as
 * the client and send_raw plays a client that sends arbitrary bytes. Callbacks are counted in an
 * atomic that the tests poll, since delivery is asynchronous.
 */
#include "platform/show_window.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane::platform {
namespace {

// Sends raw bytes to the socket and closes.
void send_raw(const std::string& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
  }
  ::close(fd);
}

TEST(ShowWindow, OnlyTheShowRequestFiresTheListener) {
  std::string path = test::make_temp_dir("sock") + "/.show_window.sock";
  std::atomic<int> shown{0};
  ShowWindowListener listener(path, [&] { ++shown; });
  ASSERT_TRUE(listener.start());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Junk goes first, so any of it that fired would add to the counts awaited below. The empty
  // string just connects and closes.
  for (const char* junk : {"", "hello\n", "showx\n", "show\nshow\n", "SHOW\n"}) send_raw(path, junk);
  EXPECT_TRUE(signal_show_window(path));
  ASSERT_TRUE(test::wait_until([&] { return shown.load() == 1; }));
  EXPECT_TRUE(signal_show_window(path));
  ASSERT_TRUE(test::wait_until([&] { return shown.load() == 2; }));

  listener.stop();
  EXPECT_FALSE(std::ifstream(path).good());  // socket file removed
  std::string error;
  EXPECT_FALSE(signal_show_window(path, &error));
  EXPECT_NE(error.find("connect"), std::string::npos);
}

TEST(ShowWindow, ALeftoverSocketFileFromAnEarlierRunIsReplaced) {
  std::string path = test::make_temp_dir("sock") + "/.show_window.sock";
  // A plain file already at the path would make bind fail, so start has to remove it first.
  std::ofstream(path) << "stale";
  std::atomic<int> shown{0};
  ShowWindowListener listener(path, [&] { ++shown; });
  ASSERT_TRUE(listener.start());
  EXPECT_TRUE(signal_show_window(path));
  EXPECT_TRUE(test::wait_until([&] { return shown.load() == 1; }));
}

TEST(ShowWindow, APathTooLongForASocketIsRefused) {
  // On Linux sun_path holds 108 bytes, fewer than this name alone.
  std::string path = test::make_temp_dir("sock") + "/" + std::string(200, 'x');
  ShowWindowListener listener(path, [] {});
  std::string error;
  EXPECT_FALSE(listener.start(&error));
  EXPECT_EQ(error, "socket path too long");
  EXPECT_FALSE(signal_show_window(path));
}

}  // namespace
}  // namespace morvane::platform

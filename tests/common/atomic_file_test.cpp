/*
 * Checks that replacing a file is all or nothing, using real files in temporary folders. Content
 * is written through atomic_write() and read back with read_file(), and the folder is then
 * searched for leftover temporary files. Failures are provoked through a replaced write function
 * and a folder that does not exist.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/test_env.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {
// The prefix must match the temp_prefix set in the tests; otherwise this finds nothing and the
// checks for 0 pass without meaning.
int count_temp_files(const std::string& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".settings_", 0) == 0) ++n;
  return n;
}
}  // namespace

TEST(AtomicWrite, ReplacesTheFileWithOwnerOnlyPermissions) {
  std::string dir = test::make_temp_dir("atomic");
  std::string path = dir + "/settings.json";
  AtomicWriteOptions opt;
  opt.temp_prefix = ".settings_";
  ASSERT_TRUE(atomic_write(path, "first", opt));
  ASSERT_TRUE(atomic_write(path, "second", opt));
  std::string text;
  ASSERT_TRUE(read_file(path, text));
  EXPECT_EQ(text, "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(count_temp_files(dir), 0);
}

TEST(AtomicWrite, FailedWriteKeepsThePreviousFile) {
  std::string dir = test::make_temp_dir("atomic");
  std::string path = dir + "/settings.json";
  AtomicWriteOptions opt;
  opt.temp_prefix = ".settings_";
  ASSERT_TRUE(atomic_write(path, "good content", opt));
  // The device fails after a few bytes, the way a full disk does.
  size_t written = 0;
  // Accepts 4 bytes in all, then fails. The first call is therefore a short write, not an error,
  // and the failure shows only when the writer comes back with the rest.
  opt.write_fn = [&](int fd, const void* data, size_t size) -> ssize_t {
    if (written >= 4) {
      errno = ENOSPC;
      return -1;
    }
    size_t n = std::min<size_t>(size, 4 - written);
    written += n;
    return ::write(fd, data, n);
  };
  std::string error;
  EXPECT_FALSE(atomic_write(path, std::string(1000, 'x'), opt, &error));
  EXPECT_NE(error.find("write failed"), std::string::npos);
  std::string text;
  ASSERT_TRUE(read_file(path, text));
  EXPECT_EQ(text, "good content");
  EXPECT_EQ(count_temp_files(dir), 0);
}

TEST(AtomicWrite, MissingFolderIsAnError) {
  std::string error;
  EXPECT_FALSE(atomic_write(test::make_temp_dir("atomic") + "/no/such/dir/file", "x", {}, &error));
  EXPECT_FALSE(error.empty());
  std::string text;
  EXPECT_FALSE(read_file("/nonexistent/file", text));
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/logging.h"
#include "support/test_env.h"

int main(int argc, char** argv) {
  const std::string& root = morvane::test::test_root();
  std::string home = root + "/home";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("LOCALAPPDATA", (root + "/localappdata").c_str(), 1);
  // A zone far from UTC and from the market's, so local-time slips show.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  morvane::log::set_root_level(morvane::log::Level::Debug);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

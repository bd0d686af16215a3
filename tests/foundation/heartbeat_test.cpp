/*
 * Checks the heartbeat file's round trip: a time goes in as whole seconds and comes back as an age
 * against a time the caller passes, so no real clock is involved.
 */
#include "foundation/heartbeat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/atomic_file.h"
#include "support/test_env.h"

namespace morvane {
namespace {

TEST(Heartbeat, WritesWholeSecondsAndReadsTheirAge) {
  std::string path = test::make_temp_dir("hb") + "/.heartbeat";
  EXPECT_FALSE(read_heartbeat_age(path, 1000.0));
  ASSERT_TRUE(write_heartbeat(path, 1765000000.9));
  std::string text;
  ASSERT_TRUE(read_file(path, text));
  EXPECT_EQ(text, "1765000000");
  // The fraction .9 was dropped on writing, so the age is 180.5 and not 179.6.
  EXPECT_DOUBLE_EQ(*read_heartbeat_age(path, 1765000180.5), 180.5);
  delete_heartbeat(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  delete_heartbeat(path);  // a missing file is no failure
}

TEST(Heartbeat, UnreadableContentHasNoAge) {
  std::string dir = test::make_temp_dir("hb");
  std::string path = dir + "/.heartbeat";
  // A number with trailing letters is refused whole, and so are texts that are no finite double.
  for (const char* text : {"", "   \n", "abc", "12x", "nan", "inf", "1e400"}) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_FALSE(read_heartbeat_age(path, 100.0)) << '"' << text << '"';
  }
  std::ofstream(path, std::ios::trunc) << " 40\n";
  // Blanks around the number are accepted: 100 - 40 = 60.
  EXPECT_DOUBLE_EQ(*read_heartbeat_age(path, 100.0), 60.0);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder in its place
  EXPECT_FALSE(read_heartbeat_age(path, 100.0));
  EXPECT_FALSE(write_heartbeat(path, 1.0));
}

}  // namespace
}  // namespace morvane

#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace morvane::platform {
namespace {

TEST(ChildProcess, ReportsExitCodesSignalsAndStartFailures) {
  PosixProcessLauncher launcher;
  std::string error;
  auto exits = launcher.start({"/bin/sh", "-c", "exit 7"}, error);
  ASSERT_TRUE(exits) << error;
  EXPECT_EQ(exits->wait_for(5), 7);
  EXPECT_EQ(exits->wait_for(0), 7);  // stays known

  auto killed = launcher.start({"/bin/sh", "-c", "kill -SEGV $$"}, error);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->wait_for(5), -11);

  EXPECT_FALSE(launcher.start({"/nonexistent/program"}, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(launcher.start({}, error));
}

TEST(ChildProcess, RunsInItsOwnProcessGroupAndCanBeEnded) {
  PosixProcessLauncher launcher;
  std::string error;
  auto child = launcher.start({"/bin/sleep", "30"}, error);
  ASSERT_TRUE(child) << error;
  EXPECT_FALSE(child->wait_for(0.05).has_value());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
  EXPECT_TRUE(child->terminate());
  EXPECT_EQ(child->wait_for(5), -15);
  EXPECT_FALSE(child->kill());  // already ended
}

TEST(ChildProcess, KnowsItsOwnExecutable) {
  std::string exe = current_executable_path();
  EXPECT_NE(exe.find("platform_tests"), std::string::npos);
}

}  // namespace
}  // namespace morvane::platform

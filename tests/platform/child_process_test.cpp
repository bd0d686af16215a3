#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/stop_signals.h"
#include "support/wait_until.h"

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

// The number of the system call a thread of this process is blocked in, -1 when running.
long blocked_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr;
}

// In a process of its own: the stop request stays for the rest of it.
TEST(ChildProcessDeathTest, AStopRequestCutsAWaitShortButNotTheWaitAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_stop_signal_handlers();
        PosixProcessLauncher launcher;
        std::string error;
        auto child = launcher.start({"/bin/sleep", "30"}, error);
        if (!child) std::_Exit(2);
        const pid_t waiter = static_cast<pid_t>(::syscall(SYS_gettid));
        std::thread stopper([waiter] {
          // Only once the waiter is parked in poll, so the request comes during the wait.
          if (!test::wait_until([waiter] {
                long nr = blocked_syscall(waiter);
                return nr == SYS_poll || nr == SYS_ppoll;
              }))
            std::_Exit(3);
          ::kill(::getpid(), SIGTERM);
        });
        auto cut = child->wait_for(60);
        stopper.join();
        if (cut || !stop_requested()) std::_Exit(4);
        if (child->wait_for(0)) std::_Exit(5);  // still running: the wait ended early
        if (!child->terminate()) std::_Exit(6);
        std::_Exit(child->wait_for(30) == -SIGTERM ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, KnowsItsOwnExecutable) {
  std::string exe = current_executable_path();
  EXPECT_NE(exe.find("platform_tests"), std::string::npos);
}

}  // namespace
}  // namespace morvane::platform

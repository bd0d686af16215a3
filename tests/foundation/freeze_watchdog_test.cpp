/*
 * Runs the watchdog on a virtual clock that moves on request, so minutes of a stalled tick counter
 * pass at once. The fixture gives it the counter, the clock and an exit callback that records the
 * code instead of ending the process. The test thread and the watchdog then take turns through
 * check().
 */
#include "foundation/freeze_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

struct Fixture {
  VirtualClock clock{VirtualClock::Options{.auto_advance = false}};
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<int> exit_code{-1};
  // Declared after the clock, counter and exit code it is given, so it is destroyed before them.
  FreezeWatchdog dog{ticks, FreezeWatchdogOptions{.clock = &clock, .exit_process = [this](int c) { exit_code = c; }}};

  // One check: wait until the watchdog sleeps, then move time on one period.
  void check() {
    int done = dog.checks();
    ASSERT_TRUE(test::wait_until([&] { return clock.waiters() == 1; }));
    clock.advance(FREEZE_CHECK_INTERVAL_SEC);
    ASSERT_TRUE(test::wait_until([&] { return dog.checks() == done + 1; }));
  }
};

TEST(FreezeWatchdog, AMovingTimerKeepsItQuietAndAStalledOneEndsTheProcessWith99) {
  test::LogCapture cap;
  Fixture f;
  f.dog.start();
  for (int i = 0; i < 20; ++i) {
    ++f.ticks;
    f.check();
  }
  EXPECT_EQ(f.exit_code.load(), -1);
  // 120 s without a tick is not yet a freeze (8 checks); more is.
  for (int i = 0; i < 8; ++i) f.check();
  EXPECT_EQ(f.exit_code.load(), -1);
  // Checks are 15 s apart, so the ninth makes the stall 135 s, the first value above 120.
  f.check();
  EXPECT_EQ(f.exit_code.load(), 99);
  EXPECT_TRUE(cap.contains("FREEZE WATCHDOG: Qt event loop has not ticked for 135s (>120s). App is frozen. "
                           "Force-exiting with code 99 — external watchdog will auto-restart."));
  f.dog.stop();
}

TEST(FreezeWatchdog, StopsPromptly) {
  Fixture f;
  f.dog.start();
  // With the watchdog asleep on a clock that stands still, stop() has to wake it itself.
  ASSERT_TRUE(test::wait_until([&] { return f.clock.waiters() == 1; }));
  f.dog.stop();
  EXPECT_EQ(f.exit_code.load(), -1);
}

}  // namespace
}  // namespace morvane

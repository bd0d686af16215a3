#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/wait_until.h"

using namespace morvane;

TEST(VirtualClock, AutoModeWaitsLongTimeoutsInMilliseconds) {
  VirtualClock clock;
  Event never;
  double t0 = clock.monotonic();
  // Eleven days: a real wait would run into the test's time-out.
  EXPECT_FALSE(never.wait(clock, 1e6));
  EXPECT_GE(clock.monotonic() - t0, 1e6);
  double n0 = clock.now();
  clock.sleep_for(3600);
  EXPECT_DOUBLE_EQ(clock.now() - n0, 3600);
}

// Paced: time moves by at most a step per real slice in all, yet each move
// stops at the nearest deadline, so sleeps and time-outs end on the dot and
// many waiters together each reach their own.
TEST(VirtualClock, PacedModeEndsWaitsOnTheirDeadlines) {
  VirtualClock clock(VirtualClock::Options{.step = 0.02, .real_slice_ms = 1, .paced = true});
  const double t0 = clock.monotonic();
  clock.sleep_for(0.105);
  EXPECT_NEAR(clock.monotonic() - t0, 0.105, 1e-9);
  Event never;
  EXPECT_FALSE(never.wait(clock, 0.033));
  EXPECT_NEAR(clock.monotonic() - t0, 0.138, 1e-9);

  std::vector<std::thread> sleepers;
  std::vector<double> woke(6, 0.0);
  const double t1 = clock.monotonic();
  for (int i = 0; i < 6; ++i)
    sleepers.emplace_back([&, i] {
      clock.sleep_for(0.05 * (i + 1));
      woke[i] = clock.monotonic() - t1;
    });
  for (auto& t : sleepers) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_GE(woke[i], 0.05 * (i + 1) - 1e-9) << i;
}

// A socket wait may block only as long as its span takes on the clock's pace:
// a 50 ms poll on a clock twenty times real time would lose it a second.
TEST(Clock, SocketWaitsKeepTheClocksPace) {
  struct Case {
    const char* name;
    const Clock& clock;
    double seconds;
    int ms;
  };
  SystemClock system;
  VirtualClock paced(VirtualClock::Options{.step = 0.02, .real_slice_ms = 1, .paced = true});
  VirtualClock jumping(VirtualClock::Options{.real_slice_ms = 2});
  VirtualClock manual(VirtualClock::Options{.auto_advance = false, .real_slice_ms = 2});
  const Case cases[] = {
      {"system", system, 0.05, 50},   {"system, nothing to wait", system, 0.0, 0},
      {"paced", paced, 0.05, 3},      {"paced, a sliver", paced, 1e-6, 1},
      {"paced, long", paced, 2.0, 100}, {"jumping", jumping, 0.05, 2},
      {"manual", manual, 0.05, 2},    {"jumping, shorter than a slice", jumping, 0.001, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.clock.real_wait_ms(c.seconds), c.ms) << c.name;
}

TEST(VirtualClock, EventSetByAnotherThreadEndsTheWait) {
  VirtualClock clock(VirtualClock::Options{.auto_advance = false});
  Event ev;
  std::thread setter([&] {
    EXPECT_TRUE(test::wait_until([&] { return clock.waiters() == 1; }));
    ev.set();
  });
  EXPECT_TRUE(ev.wait(clock, 10.0));
  setter.join();
}

TEST(VirtualClock, ManualModeWakesWaitersOnlyWhenTimePasses) {
  VirtualClock clock(VirtualClock::Options{.auto_advance = false});
  Event ev;
  std::atomic<bool> done{false};
  bool result = true;
  std::thread waiter([&] {
    result = ev.wait(clock, 30.0);
    done = true;
  });
  ASSERT_TRUE(test::wait_until([&] { return clock.settled_waiters() == 1; }));
  clock.advance(29.0);
  // Looked at 29 s and still waits.
  ASSERT_TRUE(test::wait_until([&] { return clock.settled_waiters() == 1 || done.load(); }));
  EXPECT_FALSE(done.load());
  clock.advance(1.0);
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(result);
}

TEST(VirtualClock, ManualSleepSettlesAfterEachMoveUntilItsEnd) {
  VirtualClock clock(VirtualClock::Options{.auto_advance = false});
  std::thread sleeper([&] { clock.sleep_for(10.0); });
  ASSERT_TRUE(test::wait_until([&] { return clock.settled_waiters() == 1; }));
  clock.advance(9.0);
  ASSERT_TRUE(test::wait_until([&] { return clock.settled_waiters() == 1 || clock.waiters() == 0; }));
  EXPECT_EQ(clock.waiters(), 1);
  clock.advance(1.0);
  sleeper.join();
  EXPECT_EQ(clock.waiters(), 0);
  EXPECT_EQ(clock.settled_waiters(), 0);
}

TEST(VirtualClock, SetNowMovesWallTimeButNotMonotonic) {
  VirtualClock clock;
  double m = clock.monotonic();
  clock.set_now(1000.0);
  EXPECT_DOUBLE_EQ(clock.now(), 1000.0);
  EXPECT_DOUBLE_EQ(clock.monotonic(), m);
}

TEST(SystemClock, ShortWaitsUseRealTime) {
  Event ev;
  ev.set();
  EXPECT_TRUE(ev.wait(system_clock(), 5.0));
  ev.clear();
  EXPECT_FALSE(ev.wait(system_clock(), 0.01));
  EXPECT_GT(system_clock().now(), 1.6e9);
}

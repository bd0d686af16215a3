// Trade recovery as the program schedules it: one run at a time, only with
// the broker up, requests while one waits or runs dropped.
#include "app/recovery_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/wait_until.h"

namespace morvane::app {
namespace {

struct Runner {
  VirtualClock clock{VirtualClock::Options{.auto_advance = false}};
  std::atomic<bool> connected{true};
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  std::atomic<int> unreadable_runs{0};  // runs that find the positions unreadable
  // A run can be held inside until released, to look at what happens meanwhile.
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  RecoveryRunner runner{clock, [this] { return connected.load(); },
                        [this] {
                          ++started;
                          std::unique_lock<std::mutex> lk(m);
                          cv.wait(lk, [this] { return !hold; });
                          if (unreadable_runs > 0 && unreadable_runs-- > 0)
                            return Json{{"recovered", 0}, {"error", "reading the broker positions failed"}};
                          return Json{{"recovered", 0}};
                        },
                        [this](const Json&) { ++done; }};

  Runner() { runner.start(); }
  void release() {
    {
      std::lock_guard<std::mutex> g(m);
      hold = false;
    }
    cv.notify_all();
  }
  // Moves time once the runner thread waits on the clock.
  void advance(double s) {
    ASSERT_TRUE(test::wait_until([&] { return clock.waiters() >= 1; }));
    clock.advance(s);
  }
};

TEST(RecoveryRunner, ASecondRequestWhileOneWaitsIsDroppedAndTheRunComesAtItsTime) {
  Runner r;
  r.runner.schedule(8.0);
  r.runner.schedule(10.0);  // dropped: one already waits
  r.advance(7.9);
  EXPECT_EQ(r.started.load(), 0);
  EXPECT_FALSE(r.runner.idle());
  r.advance(0.2);
  ASSERT_TRUE(test::wait_until([&] { return r.runner.runs() == 1 && r.runner.idle(); }));
  EXPECT_TRUE(r.runner.initial_done());
  r.clock.advance(60.0);  // nothing else was set
  EXPECT_EQ(r.started.load(), 1);
}

// Trades left unreconciled because the broker's positions could not be read
// are looked at again without waiting for the next connect.
TEST(RecoveryRunner, ARunThatCouldNotReadThePositionsRunsAgainLater) {
  Runner r;
  r.unreadable_runs = 2;
  r.runner.schedule(0.0);
  ASSERT_TRUE(test::wait_until([&] { return r.runner.runs() == 1; }));
  EXPECT_FALSE(r.runner.idle());  // the retry waits
  r.advance(RecoveryRunner::RETRY_AFTER_FAILURE_SEC - 0.1);
  EXPECT_EQ(r.started.load(), 1);
  r.advance(0.2);
  ASSERT_TRUE(test::wait_until([&] { return r.runner.runs() == 2; }));
  r.advance(RecoveryRunner::RETRY_AFTER_FAILURE_SEC);
  ASSERT_TRUE(test::wait_until([&] { return r.runner.runs() == 3 && r.runner.idle(); }));
  r.clock.advance(600.0);  // a run that finished sets nothing more
  EXPECT_EQ(r.started.load(), 3);
}

TEST(RecoveryRunner, WithoutTheBrokerTheTimerRunsNothingAndTheNextConnectSchedulesAgain) {
  Runner r;
  r.connected = false;
  r.runner.schedule(8.0);
  r.advance(8.0);
  ASSERT_TRUE(test::wait_until([&] { return r.runner.idle(); }));
  EXPECT_EQ(r.started.load(), 0);
  EXPECT_EQ(r.runner.runs(), 0);
  EXPECT_FALSE(r.runner.initial_done());
  r.connected = true;
  r.runner.schedule(10.0);
  r.advance(10.0);
  ASSERT_TRUE(test::wait_until([&] { return r.runner.runs() == 1; }));
}

TEST(RecoveryRunner, ATimerDueDuringARunIsSkippedAndADisconnectLetsANewOneBeSet) {
  Runner r;
  r.hold = true;
  r.runner.schedule(1.0);
  r.advance(1.0);
  ASSERT_TRUE(test::wait_until([&] { return r.started.load() == 1; }));
  r.runner.schedule(2.0);  // dropped: a run goes on
  r.runner.clear_scheduled();
  r.clock.advance(5.0);
  r.release();
  ASSERT_TRUE(test::wait_until([&] { return r.runner.idle(); }));
  EXPECT_EQ(r.started.load(), 1);

  // A disconnect clears the waiting mark: the timer already set still fires
  // and the next connect's one is set beside it.
  r.runner.schedule(3.0);
  r.runner.clear_scheduled();
  r.runner.schedule(4.0);
  r.advance(3.0);
  ASSERT_TRUE(test::wait_until([&] { return r.runner.runs() == 2; }));
  r.advance(1.0);
  ASSERT_TRUE(test::wait_until([&] { return r.runner.runs() == 3 && r.runner.idle(); }));
  EXPECT_EQ(r.done.load(), 3);
}

TEST(RecoveryRunner, ARunNowWaitsForTheRunInProgress) {
  Runner r;
  r.hold = true;
  r.runner.schedule(0.0);
  ASSERT_TRUE(test::wait_until([&] { return r.started.load() == 1; }));
  std::atomic<bool> returned{false};
  std::thread now([&] {
    r.runner.run_now();
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  r.release();
  now.join();
  EXPECT_EQ(r.started.load(), 2);
  EXPECT_EQ(r.runner.runs(), 2);
}

}  // namespace
}  // namespace morvane::app

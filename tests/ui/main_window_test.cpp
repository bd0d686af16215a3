#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <atomic>

#include "common/atomic_file.h"
#include "platform/show_window.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane::ui {
namespace {

// Runs the event loop one pass at a time until pred holds. A pass fires a
// due timer at most once, so a tick count is seen at every value.
bool spin_until(const std::function<bool()>& pred) {
  return test::wait_until([&] {
    QCoreApplication::processEvents();
    return pred();
  });
}

struct WindowFixture {
  int argc = 1;
  char name[8] = "ui";
  char* argv[2] = {name, nullptr};
  QApplication app{argc, argv};
  std::string dir = test::make_temp_dir("window");
  VirtualClock clock{VirtualClock::Options{.auto_advance = false, .start_epoch = 1'765'000'000.7}};
  std::atomic<int> exit_code{-1};

  MainWindowOptions options() {
    MainWindowOptions o;
    o.heartbeat_path = dir + "/.heartbeat";
    o.show_socket_path = dir + "/.show_window.sock";
    o.clock = &clock;
    o.tick_interval_ms = 1;
    o.freeze.clock = &clock;
    o.freeze.exit_process = [this](int c) { exit_code = c; };
    return o;
  }
};

TEST(MainWindow, WritesTheHeartbeatOnEveryTenthTick) {
  WindowFixture f;
  MainWindow w(f.options());
  ASSERT_TRUE(spin_until([&] { return w.ticks() >= 9; }));
  ASSERT_EQ(w.ticks(), 9u);
  std::string text;
  EXPECT_FALSE(read_file(f.dir + "/.heartbeat", text));
  ASSERT_TRUE(spin_until([&] { return w.ticks() >= 10; }));
  ASSERT_TRUE(read_file(f.dir + "/.heartbeat", text));
  EXPECT_EQ(text, "1765000000");
  f.clock.advance(30);
  ASSERT_TRUE(spin_until([&] { return w.ticks() >= 20; }));
  ASSERT_TRUE(read_file(f.dir + "/.heartbeat", text));
  EXPECT_EQ(text, "1765000030");
  EXPECT_EQ(f.exit_code.load(), -1);
}

TEST(MainWindow, ASecondStartBringsItForward) {
  WindowFixture f;
  MainWindow w(f.options());
  EXPECT_EQ(w.show_requests(), 0);
  ASSERT_TRUE(platform::signal_show_window(f.dir + "/.show_window.sock"));
  ASSERT_TRUE(spin_until([&] { return w.show_requests() == 1; }));
  EXPECT_TRUE(w.isVisible());
}

TEST(MainWindow, AStalledTimerEndsTheProcessWith99) {
  WindowFixture f;
  auto o = f.options();
  o.tick_interval_ms = 3'600'000;  // never ticks during the test
  MainWindow w(o);
  // Move time on while the watchdog sleeps, until it gives up on the loop.
  for (int i = 0; i < 100 && f.exit_code.load() == -1; ++i) {
    ASSERT_TRUE(test::wait_until([&] { return f.clock.waiters() >= 1 || f.exit_code.load() != -1; }));
    f.clock.advance(FREEZE_CHECK_INTERVAL_SEC);
  }
  EXPECT_TRUE(test::wait_until([&] { return f.exit_code.load() == 99; }));
}

}  // namespace
}  // namespace morvane::ui

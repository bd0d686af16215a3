/*
 * Covers two fates of an escaping exception. One thrown inside a Qt event handler must be logged
 * while the event loop carries on, and one that reaches std::terminate must still leave a CRITICAL
 * line before the process dies. The first case runs in this process against a captured log; the
 * other two run in a death-test child, which adds its own log handler and installs the hooks, so
 * none of that setup reaches the parent.
 */
#include "common/crash_hooks.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <cstdlib>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

using namespace morvane;

namespace {
class Throwing : public QObject {
 public:
  int handled = 0;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      ++handled;
      // Only the first event throws, so a count of 2 proves that the second was still delivered
      // after the exception.
      if (handled == 1) throw std::runtime_error("slot failed");
      return true;
    }
    return QObject::event(e);
  }
};

void throw_logic_error() { throw std::logic_error("escaped"); }
// An exception leaving a noexcept function ends in std::terminate.
void throw_through_noexcept() noexcept { throw_logic_error(); }
}  // namespace

TEST(CrashHooks, ExceptionInsideAnEventIsLoggedAndTheLoopGoesOn) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  GuardedApplication<QCoreApplication> app(argc, argv);
  test::LogCapture cap;
  Throwing obj;
  // The event queue takes ownership of posted events and deletes them, so they must come from new.
  QCoreApplication::postEvent(&obj, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&obj, new QEvent(QEvent::User));
  QCoreApplication::processEvents();
  EXPECT_EQ(obj.handled, 2);
  EXPECT_TRUE(cap.contains("UNHANDLED EXCEPTION (main thread): std::runtime_error: slot failed"));
}

TEST(CrashHooksDeathTest, TerminateLogsCriticalBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log::add_handler(log::make_console_handler());
        install_crash_hooks();
        throw_through_noexcept();
      },
      R"(\[CRITICAL\] main .*UNHANDLED EXCEPTION \(main thread\): std::logic_error: escaped)");
}

// The file handler buffers INFO lines; a crash right after them must still
// leave them in the file, before the CRITICAL line.
TEST(CrashHooksDeathTest, TheLogFileKeepsTheInfoLinesBeforeACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts this test again: the path reaches it through the environment.
  const char* inherited = std::getenv("MORVANE_CRASH_TEST_LOG");
  // The child reuses the path it inherits; with a directory of its own it could log somewhere the
  // parent doesn't read.
  const std::string path = inherited ? inherited : test::make_temp_dir("crash") + "/morvane_crash.log";
  test::ScopedEnv env("MORVANE_CRASH_TEST_LOG", path);
  EXPECT_DEATH(
      {
        log::add_handler(std::make_shared<log::RotatingFileHandler>(path, 0, 0));
        install_crash_hooks();
        auto lg = log::get("crash.test");
        for (int i = 1; i <= 3; ++i) MLOG_INFO(lg, "working step {}", i);
        throw_through_noexcept();
      },
      "");
  std::string text;
  ASSERT_TRUE(read_file(path, text));
  const auto step3 = text.find("[INFO] crash.test");
  for (const char* line : {"working step 1", "working step 2", "working step 3"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  const auto critical = text.find("[CRITICAL] main");
  ASSERT_NE(critical, std::string::npos) << text;
  // Had no INFO line been written, step3 would be npos, the largest value, and this would fail
  // too.
  EXPECT_LT(step3, critical);
  EXPECT_NE(text.find("UNHANDLED EXCEPTION (main thread): std::logic_error: escaped", critical), std::string::npos);
}

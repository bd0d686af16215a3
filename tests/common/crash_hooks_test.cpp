#include "common/crash_hooks.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "common/logging.h"
#include "support/test_env.h"

using namespace morvane;

namespace {
class Throwing : public QObject {
 public:
  int handled = 0;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      ++handled;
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

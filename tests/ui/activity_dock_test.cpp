/*
 * Feeds log records to an ActivityLogHandler and reads back what the ActivityDock above it shows:
 * its text lines, their colours, the label with the last line and the heights. Most records go
 * straight to the handler; one test also sends them through the real logging core from several
 * threads. The dock takes new records over when drain() runs, either from its timer or by hand, so
 * a test must wait or drain before it looks. The core's handlers and root level are shared by the
 * process, and a guard object sets and clears them.
 */
#include "ui/widgets/activity_dock.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <thread>

#include "common/logging.h"
#include "common/threads.h"
#include "foundation/endpoint.h"
#include "support/gui_app.h"
#include "support/qt_wait.h"
#include "ui/theme/theme.h"

namespace morvane::ui {
namespace {

// Logger and time are fixed, so records differ just in level and message, and a check can look at
// the end of a line.
log::Record record(log::Level level, const std::string& message) {
  log::Record r;
  r.level = level;
  r.logger = "core.ib_bridge";
  r.time = 1'773'154'800.0;
  r.message = message;
  return r;
}

// Empty parts are skipped, so an empty view gives an empty list and not a list with one empty
// string.
QStringList lines(const ActivityDock& dock) { return dock.view()->toPlainText().split('\n', Qt::SkipEmptyParts); }

// Reads the first fragment's colour, which stands for the line as long as it is written in one
// format. The block must exist and hold text.
QColor line_color(const ActivityDock& dock, int block) {
  QTextBlock b = dock.view()->document()->findBlockByNumber(block);
  return b.begin().fragment().charFormat().foreground().color();
}

// The logging core feeding a strip's handler, as start-up sets it.
struct Logging {
  // Earlier handlers go first, so the strip's handler is the one the core feeds. The Debug root
  // level lets debug records through, so their absence from the strip is not this setting's doing.
  Logging() {
    log::remove_all_handlers();
    log::set_root_level(log::Level::Debug);
    log::add_handler(handler);
  }
  ~Logging() { log::remove_all_handlers(); }
  std::shared_ptr<ActivityLogHandler> handler = std::make_shared<ActivityLogHandler>();
};

TEST(ActivityDock, PrimesWithTheLast50ThenShowsEachNewLineOnce) {
  test::GuiApp app;
  Logging logging;
  // Emitted before the dock exists: the handler must keep them, and the dock takes the last 50,
  // from 120 - 50 + 1 = 71 on.
  for (int i = 1; i <= 120; ++i) logging.handler->emit(record(log::Level::Info, "entry " + std::to_string(i)));
  ActivityDock dock(logging.handler);
  QStringList shown = lines(dock);
  ASSERT_EQ(shown.size(), 50);
  EXPECT_TRUE(shown.front().endsWith("entry 71"));
  EXPECT_TRUE(shown.back().endsWith("entry 120"));
  EXPECT_EQ(dock.drain_timer()->interval(), ActivityDock::DRAIN_MS);
  EXPECT_TRUE(dock.drain_timer()->isActive());

  // From several threads through the real core: each once, in order.
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.push_back(start_thread("strip-" + std::to_string(t), [t] {
      auto lg = log::get("core.ws_client");
      for (int i = 0; i < 40; ++i) MLOG_INFO(lg, "t{} n{}", t, i);
      MLOG_DEBUG(lg, "debug t{}", t);
    }));
  for (auto& t : ts) t.join();
  // The wait accepts more than 170 lines. The drain then brings in whatever is still queued, and
  // the exact count after it would expose a line shown twice.
  ASSERT_TRUE(test::qt_wait_until([&] { return lines(dock).size() >= 50 + 120; }));
  test::qt_drain();
  shown = lines(dock);
  ASSERT_EQ(shown.size(), 170);
  std::vector<int> next(3, 0);
  // Threads may interleave, but each thread's own numbers must rise by one. For "t2 n7" the digit
  // gives t = 2, and next[2] must be 7 by then.
  for (int k = 50; k < shown.size(); ++k) {
    QString msg = ActivityDock::message_part(shown[k]).trimmed();
    ASSERT_TRUE(msg.startsWith('t')) << msg.toStdString();
    int t = msg.mid(1, 1).toInt();
    EXPECT_EQ(msg, QStringLiteral("t%1 n%2").arg(t).arg(next[t]));
    ++next[t];
  }
  for (const auto& l : shown) {
    EXPECT_FALSE(l.contains("debug"));
    EXPECT_FALSE(l.endsWith("entry 70"));
  }
}

TEST(ActivityDock, BoundsColoursAndLiteralText) {
  test::GuiApp app;
  auto handler = std::make_shared<ActivityLogHandler>();
  ActivityDock dock(handler);
  QTimer* timer = dock.drain_timer();
  timer->stop();  // drained by hand below

  for (int i = 1; i <= 301; ++i) handler->emit(record(log::Level::Info, "line " + std::to_string(i)));
  dock.drain();
  QStringList shown = lines(dock);
  ASSERT_EQ(shown.size(), ActivityDock::MAX_LINES);
  EXPECT_TRUE(shown.front().endsWith("line 2"));

  // The host goes into the first message so that the check below can see it replaced by
  // <signal_server>.
  std::string host = endpoint::_extract_host();
  struct Case {
    log::Level level;
    std::string message;
    const char* token;
  };
  const Case cases[] = {{log::Level::Info, "<b>bold</b> &amp; " + host, "text_secondary"},
                        {log::Level::Warning, "IB reconnect failed", "warning"},
                        {log::Level::Error, "e", "danger"},
                        {log::Level::Critical, "c", "danger"}};
  for (const auto& c : cases) {
    handler->emit(record(c.level, c.message));
    // Draining after each record makes the last block belong to this case.
    dock.drain();
    int last = dock.view()->document()->blockCount() - 1;
    EXPECT_EQ(line_color(dock, last), theme().qcolor(c.token)) << c.message;
    EXPECT_TRUE(dock.last_line_label()->styleSheet().contains(theme().color(c.token))) << c.message;
  }
  shown = lines(dock);
  // Four records were added, so the first of them is fourth from the end. Tags and &amp; must show
  // as typed.
  EXPECT_TRUE(shown[shown.size() - 4].endsWith("<b>bold</b> &amp; <signal_server>"));
  EXPECT_EQ(dock.last_line_label()->textFormat(), Qt::PlainText);
  EXPECT_EQ(dock.last_line_label()->text(), "c");
  EXPECT_EQ(ActivityDock::message_part(shown[shown.size() - 3]), "IB reconnect failed");
}

TEST(ActivityDock, MessagePartOfALine) {
  struct Case {
    const char* line;
    const char* part;
  };
  // The message starts after the second double blank, or after the first if there is just one;
  // later ones stay, as in "a  b".
  const Case cases[] = {{"10:00:00  WARNING  IB reconnect failed", "IB reconnect failed"},
                        {"10:00:00  ERROR  a  b", "a  b"},
                        {"10:00:00  INFO   padded", " padded"},  // the level's padding stays
                        {"no double blank", "no double blank"},
                        {"10:00:00  only one", "only one"}};
  for (const auto& c : cases) EXPECT_EQ(ActivityDock::message_part(c.line), c.part) << c.line;
}

TEST(ActivityDock, CollapsedAndExpanded) {
  test::GuiApp app;
  ActivityDock dock(std::make_shared<ActivityLogHandler>());
  dock.resize(600, 300);
  // A child widget counts as visible only while its window is shown, so the checks below need
  // this.
  ASSERT_TRUE(test::qt_show_and_wait(dock));
  EXPECT_EQ(dock.objectName(), "ActivityDock");
  EXPECT_FALSE(dock.expanded());
  EXPECT_EQ(dock.height(), ActivityDock::COLLAPSED_HEIGHT);
  EXPECT_EQ(dock.toggle_button()->text(), "▲");
  EXPECT_FALSE(dock.view()->isVisible());
  EXPECT_TRUE(dock.last_line_label()->isVisible());
  QTest::mouseClick(dock.toggle_button(), Qt::LeftButton);
  EXPECT_EQ(dock.height(), ActivityDock::EXPANDED_HEIGHT);
  EXPECT_EQ(dock.toggle_button()->text(), "▼");
  EXPECT_TRUE(dock.view()->isVisible());
  EXPECT_FALSE(dock.last_line_label()->isVisible());
  dock.toggle();
  EXPECT_EQ(dock.height(), ActivityDock::COLLAPSED_HEIGHT);
  EXPECT_EQ(dock.findChild<QFrame*>("ActivityHeader")->height(), ActivityDock::HEADER_HEIGHT);
}

}  // namespace
}  // namespace morvane::ui

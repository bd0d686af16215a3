/*
 * Drives the log viewer dialog against a real LogHandler and reads its text back line by line. A
 * viewer shows the handler's stored entries when it is built and follows later ones through a
 * callback it registers there, so the handler has to outlive it. Entries come either from emit or
 * through the logging calls of worker threads, and live ones can be read only after the Qt loop
 * has run. Export is checked from the file on disk, and the handler's callback count shows whether
 * a viewer that is gone has unregistered.
 */
#include "ui/dialogs/log_viewer.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <thread>

#include "common/logging.h"
#include "common/threads.h"
#include "foundation/endpoint.h"
#include "support/gui_app.h"
#include "support/qt_wait.h"
#include "support/test_env.h"

namespace morvane::ui {
namespace {

// The time is fixed so that the export test can format the same value and compare whole lines.
log::Record record(log::Level level, const std::string& logger, const std::string& message) {
  log::Record r;
  r.level = level;
  r.logger = logger;
  r.time = 1'773'154'800.0;
  r.message = message;
  return r;
}

QStringList lines(const LogViewer& v) { return v.view()->toPlainText().split('\n', Qt::SkipEmptyParts); }

// findText gives -1 for an unknown text and that deselects the box, so a misspelt filter fails
// only in the caller's comparison.
void choose(LogViewer& v, const char* filter) { v.filter_box()->setCurrentIndex(v.filter_box()->findText(filter)); }

// A file that cannot be opened reads as empty, so callers must check the number of lines.
QString read_file(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// A handler with 250 entries: modules and levels in turn.
std::shared_ptr<LogHandler> filled() {
  auto h = std::make_shared<LogHandler>();
  const char* loggers[] = {"core.ws_client", "core.ib_bridge", "core.order_manager", "core.position_closer", "main"};
  const log::Level levels[] = {log::Level::Info, log::Level::Warning, log::Level::Error, log::Level::Critical};
  // Five loggers against four levels make every pairing turn up within 20 entries. Entry 50, for
  // example, is core.ws_client at Error. The message carries the number, from which the tests
  // derive module and level again.
  for (int i = 0; i < 250; ++i) h->emit(record(levels[i % 4], loggers[i % 5], "m" + std::to_string(i)));
  return h;
}

TEST(LogViewer, FiltersOverTheLast200) {
  test::GuiApp app;
  auto h = filled();
  LogViewer v(nullptr, h);
  EXPECT_EQ(v.windowTitle(), "Activity Log");
  QStringList all = lines(v);
  // 250 entries less the 200 shown leaves m50 as the oldest visible one.
  ASSERT_EQ(all.size(), 200);
  EXPECT_TRUE(all.front().endsWith(": m50"));
  EXPECT_TRUE(all.back().endsWith(": m249"));

  struct Case {
    const char* filter;
    std::function<bool(int)> shown;  // by entry number
  };
  auto module = [](int i) { return i % 5; };  // 0 ws, 1 ib, 2 order_manager, 3 closer, 4 main
  const Case cases[] = {
      {"WebSocket", [&](int i) { return module(i) == 0; }},
      {"IB", [&](int i) { return module(i) == 1 || module(i) == 2; }},
      {"Trades", [&](int i) { return module(i) == 2 || module(i) == 3; }},
      {"ERROR", [](int i) { return i % 4 == 2; }},  // CRITICAL stays hidden
      {"INFO", [](int i) { return i % 4 == 0; }},
      {"All", [](int) { return true; }},
  };
  for (const auto& c : cases) {
    choose(v, c.filter);
    QStringList expected;
    // Only the visible range counts: ERROR expects m50, m54 and so on to m246, 50 lines in their
    // original order.
    for (int i = 50; i < 250; ++i)
      if (c.shown(i)) expected << QStringLiteral(": m%1").arg(i);
    QStringList got = lines(v);
    // Must stop on a mismatch, since the loop below indexes both lists with the same k.
    ASSERT_EQ(got.size(), expected.size()) << c.filter;
    for (int k = 0; k < got.size(); ++k) EXPECT_TRUE(got[k].endsWith(expected[k])) << c.filter;
  }
}

TEST(LogViewer, LiveEntriesFromSeveralThreadsOnceInOrderColouredAndLiteral) {
  test::GuiApp app;
  // The handlers are global; clearing them leaves h as the only receiver.
  log::remove_all_handlers();
  log::set_root_level(log::Level::Debug);
  auto h = std::make_shared<LogHandler>();
  log::add_handler(h);
  // The QPointer turns null when the viewer is destroyed, which is how the test sees the deletion
  // after close().
  QPointer<LogViewer> v = new LogViewer(nullptr, h);
  EXPECT_TRUE(lines(*v).isEmpty());  // nothing logged before

  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.push_back(start_thread("viewer-" + std::to_string(t), [t] {
      auto lg = log::get("core.ws_client");
      for (int i = 0; i < 30; ++i) MLOG_INFO(lg, "t{} n{}", t, i);
    }));
  // Joining first makes the warning below the last entry, behind the 90 from the threads.
  for (auto& t : ts) t.join();
  std::string host = endpoint::_extract_host();
  auto ib = log::get("core.ib_bridge");
  MLOG_WARNING(ib, "<b>x</b> & y at wss://{}/ws", host);
  log::remove_all_handlers();

  ASSERT_TRUE(test::qt_wait_until([&] { return lines(*v).size() == 91; }));
  QStringList got = lines(*v);
  // The threads may interleave freely, but each one's own numbers must run from 0 to 29. A lost,
  // doubled or swapped line breaks the comparison with next[t].
  std::vector<int> next(3, 0);
  for (int k = 0; k < 90; ++k) {
    QString msg = got[k].section(QStringLiteral("ws_client: "), 1);
    int t = msg.mid(1, 1).toInt();
    EXPECT_EQ(msg, QStringLiteral("t%1 n%2").arg(t).arg(next[t])) << got[k].toStdString();
    ++next[t];
  }
  EXPECT_TRUE(got.back().endsWith("[WARNING] ib_bridge: <b>x</b> & y at <signal_server>/ws")) << got.back().toStdString();

  // The level text in its colour.
  QTextBlock last = v->view()->document()->lastBlock();
  // Stays false if no single fragment holds the whole level text.
  bool coloured = false;
  for (auto it = last.begin(); !it.atEnd(); ++it)
    if (it.fragment().text().contains("[WARNING]"))
      coloured = it.fragment().charFormat().foreground().color() == QColor("#f0a030");
  EXPECT_TRUE(coloured);

  // Closing unregisters and destroys.
  EXPECT_EQ(h->callback_count(), 1u);
  v->close();
  ASSERT_TRUE(test::qt_wait_until([&] { return v.isNull(); }));
  EXPECT_EQ(h->callback_count(), 0u);

  // A fresh one shows the last entries and then new ones.
  QPointer<LogViewer> again = new LogViewer(nullptr, h);
  EXPECT_EQ(lines(*again).size(), 91);
  h->emit(record(log::Level::Info, "core.ws_client", "after reopen"));
  ASSERT_TRUE(test::qt_wait_until([&] { return lines(*again).size() == 92; }));
  // Deleted without close(), so unregistering has to work on plain destruction too, and at once.
  delete again.data();
  EXPECT_EQ(h->callback_count(), 0u);
}

TEST(LogViewer, ExportWritesEveryEntryAfterClearAndAFailureSaysSo) {
  test::GuiApp app;
  auto h = filled();
  h->emit(record(log::Level::Info, "core.ws_client", "✓ ⚠ — مرحبا"));
  LogViewer v(nullptr, h);
  QStringList reported;
  v.set_error_reporter([&](QWidget*, const QString& cause) { reported << cause; });
  QString dir = QString::fromStdString(test::make_temp_dir("export"));
  QString path = dir + "/morvane_log.txt";
  v.set_path_chooser([&](QWidget*) { return path; });

  // With a filter set and the view cleared, the 251 lines can only come from the handler's own
  // entries.
  choose(v, "WebSocket");
  QTest::mouseClick(v.clear_button(), Qt::LeftButton);
  EXPECT_TRUE(lines(v).isEmpty());
  QTest::mouseClick(v.export_button(), Qt::LeftButton);
  EXPECT_TRUE(reported.isEmpty());
  QStringList written = read_file(path).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(written.size(), 251);
  // Formatted in local time like the export, so the comparison holds in any time zone.
  std::string time = log::format_local_time(1'773'154'800.0, "%H:%M:%S");
  EXPECT_EQ(written[0], QString::fromStdString(time + " [INFO] ws_client: m0"));
  EXPECT_EQ(written.back(), QString::fromStdString(time + " [INFO] ws_client: ✓ ⚠ — مرحبا"));

  // Cancelled: nothing happens.
  v.set_path_chooser([](QWidget*) { return QString(); });
  v.export_log();
  EXPECT_TRUE(reported.isEmpty());

  // A target that cannot be written is reported, and leaves nothing behind.
  EXPECT_FALSE(v.export_to(dir));
  // The target was the directory itself, which cannot be opened as a file to write.
  ASSERT_EQ(reported.size(), 1);
  EXPECT_TRUE(reported[0].startsWith(dir + ": "));
  EXPECT_EQ(read_file(path).split('\n', Qt::SkipEmptyParts).size(), 251);
}

TEST(LogViewer, LevelColours) {
  struct Case {
    const char* level;
    const char* color;
  };
  // NOTICE is none of the five known levels and checks the fallback colour.
  const Case cases[] = {{"DEBUG", "#888"},  {"INFO", "#88bbff"},     {"WARNING", "#f0a030"},
                        {"ERROR", "#ff6b6b"}, {"CRITICAL", "#ff3333"}, {"NOTICE", "#ccc"}};
  for (const auto& c : cases) EXPECT_EQ(level_color(c.level), c.color) << c.level;
}

}  // namespace
}  // namespace morvane::ui

// The performance panel offscreen over a real trade database.
#include "ui/panels/performance_panel.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/atomic_file.h"
#include "common/threads.h"
#include "reports/trade_exporter.h"
#include "support/db_fixture.h"
#include "support/gui_app.h"
#include "support/modal_driver.h"
#include "support/qt_wait.h"
#include "support/test_env.h"
#include "support/trade_rows.h"

namespace morvane::ui {
namespace {

using test::insert_trade_row;
using test::make_temp_dir;

// Writes closed trades straight into the test database, builds a panel over it and waits on the
// panel's own signals. Refreshes and exports end after the call that starts them has returned, so
// a test must go through settle() or export_and_wait() before it looks at tables, files or boxes.
class PerformancePanelTest : public test::DbTest {
 protected:
  // A closed one-contract trade with a fill of 1.0 that makes `pnl`.
  void trade(const std::string& id, const std::string& strategy, const std::string& day, double pnl,
             const Json& more = Json::object()) {
    // The exit price is worked back from the profit with 100 units per contract: a pnl of 50 gives
    // an exit at 1.50, and (1.50 - 1.00) x 100 = 50. A pnl below -100 would need a negative exit
    // price.
    Json row = {{"signal_id", id},
                {"state", "closed"},
                {"strategy_id", strategy},
                {"fill_price", 1.0},
                {"fill_qty", 1},
                {"exit_price", 1.0 + pnl / 100.0},
                {"closed_at", day + "T15:00:00.000000+00:00"},
                {"updated_at", day + "T15:00:00.000000+00:00"}};
    // Merged last, so a test can add columns or override the defaults above.
    for (const auto& [k, v] : more.items()) row[k] = v;
    insert_trade_row(db(), row);
  }

  // A panel whose first refresh has been applied.
  std::unique_ptr<PerformancePanel> panel() {
    auto p = std::make_unique<PerformancePanel>(db(), nullptr, clock);
    // The constructor starts a refresh by itself, and its signal comes once events run, so a spy
    // attached afterwards still catches it; no action is needed.
    settle(*p, [] {});
    return p;
  }

  // Runs the action and waits until the panel shows a refresh after it.
  static void settle(PerformancePanel& p, const std::function<void()>& action) {
    // Attached before the action, or a signal sent during it would be missed. The ASSERT below
    // leaves just this helper on a timeout; the calling test goes on.
    QSignalSpy spy(&p, &PerformancePanel::refreshed);
    action();
    ASSERT_TRUE(test::qt_wait_until([&] { return spy.count() >= 1; }));
  }

  static void export_and_wait(PerformancePanel& p) {
    // The signal ends cancelled and failed exports as well as good ones, so all three kinds can be
    // awaited here.
    QSignalSpy done(&p, &PerformancePanel::export_finished);
    QTest::mouseClick(p.export_button(), Qt::LeftButton);
    ASSERT_TRUE(test::qt_wait_until([&] { return done.count() >= 1; }));
  }

  // As a fixture member it exists before the test body and outlives the panels the body creates,
  // as Qt widgets require.
  test::GuiApp app;
};

// The marker keeps an unreadable file from passing for an empty one in a comparison.
std::string file_bytes(const std::string& path) {
  std::string out;
  return read_file(path, out) ? out : std::string("<missing>");
}

// The directory order is unspecified, so callers compare one name at most or test for emptiness.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(PerformanceText, MoneyAndSummary) {
  // The plus goes before the dollar sign but the minus after it. Negative zero has to print like
  // zero, without a minus.
  const std::pair<double, const char*> money[] = {
      {1234.5, "+$1,234.50"}, {0.0, "+$0.00"}, {-0.0, "+$0.00"}, {-85.0, "$-85.00"}, {-1234567.891, "$-1,234,567.89"}};
  for (const auto& [amount, expected] : money) EXPECT_EQ(performance_money(amount), expected) << amount;

  EXPECT_EQ(performance_summary({}), "Total: +$0.00   •   0 trades   •   0.0% win rate");
  // The win rate leaves out undecided trades: 2 wins and 1 loss among 4 trades give 2 / 3 = 66.7%,
  // not 50%.
  const std::vector<Json> mixed = {{{"pnl", 1234.5}, {"trades", 2}, {"wins", 1}, {"losses", 0}},
                                   {{"pnl", -85.25}, {"trades", 2}, {"wins", 1}, {"losses", 1}}};
  EXPECT_EQ(performance_summary(mixed), "Total: +$1,149.25   •   4 trades   •   66.7% win rate");
  const std::vector<Json> losing = {{{"pnl", -1085.0}, {"trades", 1}, {"wins", 0}, {"losses", 1}}};
  EXPECT_EQ(performance_summary(losing), "Total: $-1,085.00   •   1 trades   •   0.0% win rate");
}

TEST_F(PerformancePanelTest, RowsColoursAndAlignment) {
  // The expected rows don't follow the order of insertion: strategies go by falling profit (alpha,
  // flat, beta), days from the newest back.
  trade("a1", "alpha", "2026-12-14", 1234.5);
  trade("b1", "beta", "2026-12-14", -85.0);
  trade("f1", "flat", "2026-12-13", 0.0);
  auto p = panel();
  EXPECT_EQ(p->period_box()->currentText(), "30 days");
  EXPECT_EQ(p->tabs()->tabText(0), "By Strategy");
  EXPECT_EQ(p->tabs()->tabText(1), "By Day");

  struct Cell {
    QTableWidget* table;
    int row, column;
    const char* text;
    const char* color;
  };
  QTableWidget* s = p->strategy_table();
  QTableWidget* d = p->day_table();
  ASSERT_EQ(s->rowCount(), 3);
  ASSERT_EQ(d->rowCount(), 2);
  // Money cells take their colour from the sign of the amount, while names, counts and percentages
  // stay neutral. The first day sums alpha and beta: 1234.50 - 85.00 = 1149.50 with one win in
  // two.
  const Cell cells[] = {
      {s, 0, 0, "alpha", PERFORMANCE_NEUTRAL},     {s, 0, 1, "1", PERFORMANCE_NEUTRAL},
      {s, 0, 2, "100.0%", PERFORMANCE_NEUTRAL},    {s, 0, 3, "+$1,234.50", PERFORMANCE_POSITIVE},
      {s, 0, 4, "+$1,234.50", PERFORMANCE_POSITIVE}, {s, 1, 0, "flat", PERFORMANCE_NEUTRAL},
      {s, 1, 2, "0.0%", PERFORMANCE_NEUTRAL},      {s, 1, 3, "+$0.00", PERFORMANCE_NEUTRAL},
      {s, 1, 4, "+$0.00", PERFORMANCE_NEUTRAL},    {s, 2, 0, "beta", PERFORMANCE_NEUTRAL},
      {s, 2, 3, "$-85.00", PERFORMANCE_NEGATIVE},  {s, 2, 4, "$-85.00", PERFORMANCE_NEGATIVE},
      {d, 0, 0, "2026-12-14", PERFORMANCE_NEUTRAL}, {d, 0, 1, "2", PERFORMANCE_NEUTRAL},
      {d, 0, 2, "50.0%", PERFORMANCE_NEUTRAL},     {d, 0, 3, "+$1,149.50", PERFORMANCE_POSITIVE},
      {d, 1, 0, "2026-12-13", PERFORMANCE_NEUTRAL}, {d, 1, 3, "+$0.00", PERFORMANCE_NEUTRAL},
  };
  for (const auto& c : cells) {
    // The cells share the same assertions, so the trace has to tell which one failed.
    SCOPED_TRACE(std::string(c.table == s ? "strategy" : "day") + " row " + std::to_string(c.row) + " column " +
                 std::to_string(c.column));
    QTableWidgetItem* item = c.table->item(c.row, c.column);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), c.text);
    EXPECT_EQ(item->foreground().color(), QColor(c.color));
    const Qt::Alignment horizontal = c.column == 0 ? Qt::AlignLeft : Qt::AlignRight;
    EXPECT_EQ(Qt::Alignment(item->textAlignment()), horizontal | Qt::AlignVCenter);
    EXPECT_FALSE(item->flags() & Qt::ItemIsEditable);
  }
  // Three trades but 50.0%: the flat one is neither a win nor a loss.
  EXPECT_EQ(p->summary_label()->text(), "Total: +$1,149.50   •   3 trades   •   50.0% win rate");
}

TEST_F(PerformancePanelTest, EmptyDatabaseShowsZeroSummary) {
  // A refresh that finds no rows must still announce itself, or panel() would time out here.
  auto p = panel();
  EXPECT_EQ(p->strategy_table()->rowCount(), 0);
  EXPECT_EQ(p->day_table()->rowCount(), 0);
  EXPECT_EQ(p->summary_label()->text(), "Total: +$0.00   •   0 trades   •   0.0% win rate");
}

TEST_F(PerformancePanelTest, PeriodChangeAndRefreshReloadBothTabs) {
  // Eight trading days; the oldest is the only one of "old".
  trade("d0", "old", "2026-12-01", 500.0);
  // Gives d1 to d7 on 2026-12-02 to 2026-12-08. The day is a single digit after a fixed 0, so i
  // must stay below 9.
  for (int i = 1; i < 8; ++i) trade("d" + std::to_string(i), "s1", "2026-12-0" + std::to_string(i + 1), 10.0);
  auto p = panel();
  EXPECT_EQ(p->day_table()->rowCount(), 8);
  // "old" leads with 500 against 7 x 10 = 70 for s1.
  EXPECT_EQ(p->strategy_table()->item(0, 0)->text(), "old");

  // Changing the selection reloads by itself. The seven days are the last ones in the data, not
  // the week before the test clock's 2026-12-15: just 2026-12-01 drops out, and "old" with it.
  settle(*p, [&] { p->period_box()->setCurrentIndex(p->period_box()->findText("7 days")); });
  EXPECT_EQ(p->selected_days(), 7);
  EXPECT_EQ(p->day_table()->rowCount(), 7);
  ASSERT_EQ(p->strategy_table()->rowCount(), 1);
  EXPECT_EQ(p->strategy_table()->item(0, 0)->text(), "s1");
  EXPECT_EQ(p->summary_label()->text(), "Total: +$70.00   •   7 trades   •   100.0% win rate");

  // A trade closed while shown appears after the refresh button.
  trade("late", "s2", "2026-12-09", -20.0);
  settle(*p, [&] { QTest::mouseClick(p->refresh_button(), Qt::LeftButton); });
  EXPECT_EQ(p->day_table()->item(0, 0)->text(), "2026-12-09");
  EXPECT_EQ(p->strategy_table()->item(1, 0)->text(), "s2");
}

// The queries wait for the database lock on the panel's worker, never on
// the GUI thread: a trade holding the lock leaves the window responsive.
TEST_F(PerformancePanelTest, ReportsWaitOffTheGuiThread) {
  trade("a1", "alpha", "2026-12-14", 50.0);
  auto p = panel();
  // Inserted while the lock is free and after the first refresh, so the two rows at the end prove
  // that the delayed refresh read the database anew.
  trade("b1", "beta", "2026-12-14", -10.0);
  std::mutex m;
  std::condition_variable cv;
  bool locked = false, release = false, released_by_gui = false;
  std::thread holder = start_thread("db-holder", [&] {
    // Held until the thread ends. The wait below gives up m but not this lock, so the main thread
    // can set the flag while queries stay blocked.
    std::lock_guard<std::recursive_mutex> db_lock(db()._lock);
    std::unique_lock<std::mutex> lk(m);
    locked = true;
    cv.notify_all();
    // The limit only ends a failing run; a sound panel lets go at once.
    released_by_gui = cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lk(m);
    // Clicking before the lock is held would let the refresh slip through without waiting.
    cv.wait(lk, [&] { return locked; });
  }
  QSignalSpy spy(p.get(), &PerformancePanel::refreshed);
  QTest::mouseClick(p->refresh_button(), Qt::LeftButton);
  // If the click or its queued events ran the query on this thread, it would block here until the
  // holder's 20 seconds ran out, and released_by_gui would end up false.
  test::qt_drain();
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  // The join also orders the holder's write to released_by_gui before the read below.
  holder.join();
  EXPECT_TRUE(released_by_gui);
  ASSERT_TRUE(test::qt_wait_until([&] { return spy.count() >= 1; }));
  EXPECT_EQ(p->strategy_table()->rowCount(), 2);
}

TEST_F(PerformancePanelTest, ExportWritesTheReportBytesAndCountsRows) {
  // A note with a line break: two rows, more than three lines.
  trade("a1", "alpha", "2026-12-14", 50.0, {{"exit_reason", "manual\nclose, by user"}});
  trade("b1", "beta", "2026-12-13", -10.0);
  auto p = panel();
  QString suggested;
  const std::string path = make_temp_dir("export") + "/trades.csv";
  // Takes the place of the file dialog, which would wait for a user, and records the proposed
  // name.
  p->set_path_chooser([&](QWidget*, const QString& s) {
    suggested = s;
    return QString::fromStdString(path);
  });
  test::ModalDriver driver;
  // Armed before the export, because the modal box would otherwise hold up the test with nobody to
  // answer it.
  driver.answer(QMessageBox::Ok).arm();
  export_and_wait(*p);

  // The test clock's 12:00 UTC is 02:00 the next day on Kiritimati.
  EXPECT_EQ(suggested, QDir::homePath() + "/trade_history_20261216_020000.csv");
  // Compares with the exporter's own output, so a changed line ending or encoding on the way to
  // disk would show.
  EXPECT_EQ(file_bytes(path), build_trade_history_csv(db()));
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].title, "Export complete");
  EXPECT_EQ(driver.boxes()[0].text, QString::fromStdString("Exported 2 trades to:\n" + path));
  EXPECT_TRUE(p->export_button()->isEnabled());
}

TEST_F(PerformancePanelTest, CancelledExportWritesNothing) {
  trade("a1", "alpha", "2026-12-14", 50.0);
  auto p = panel();
  const std::string dir = make_temp_dir("export");
  // An empty path is what a dismissed file dialog returns. The end signal must come all the same.
  p->set_path_chooser([](QWidget*, const QString&) { return QString(); });
  test::ModalDriver driver;
  driver.answer(QMessageBox::Ok).arm();
  export_and_wait(*p);
  EXPECT_TRUE(driver.boxes().empty());
  EXPECT_TRUE(files_in(dir).empty());
  // The proposed name lies in the home directory, so a panel that ignored the cancel would leave
  // its file there.
  for (const auto& name : files_in(QDir::homePath().toStdString()))
    EXPECT_FALSE(name.starts_with("trade_history_")) << name;
}

TEST_F(PerformancePanelTest, FailedWriteShowsTheBoxAndKeepsTheOldFile) {
  trade("a1", "alpha", "2026-12-14", 50.0);
  auto p = panel();
  const std::string dir = make_temp_dir("export");
  const std::string path = dir + "/trades.csv";
  ASSERT_TRUE(atomic_write(path, "earlier export\r\n"));
  p->set_path_chooser([&](QWidget*, const QString&) { return QString::fromStdString(path); });
  // The disk fills after the first bytes.
  AtomicWriteOptions full;
  std::atomic<int> calls{0};
  full.write_fn = [&](int fd, const void* data, size_t size) -> ssize_t {
    // A short write of up to 10 bytes first, then errors, so the failure hits a file that is
    // already partly written.
    if (calls++ == 0) return ::write(fd, data, std::min<size_t>(size, 10));
    // The wording in the box and the log, "No space left on device", comes from this code.
    errno = ENOSPC;
    return -1;
  };
  p->set_write_options(full);
  test::LogCapture logs;
  test::ModalDriver driver;
  driver.answer(QMessageBox::Ok).arm();
  export_and_wait(*p);

  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].title, "Export failed");
  EXPECT_EQ(driver.boxes()[0].text, "Could not write file:\nwrite failed: No space left on device");
  EXPECT_TRUE(logs.contains("CSV write failed: write failed: No space left on device"));
  // The new bytes must not touch the target until they are complete; the directory check that
  // follows also rules out a leftover temporary file.
  EXPECT_EQ(file_bytes(path), "earlier export\r\n");
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"trades.csv"});
}

}  // namespace
}  // namespace morvane::ui

// The menus' actions over the dashboard: the boxes and their texts, the one
// Activity Log window, the logs folder and its fallback, the diagnostics
// report on a worker, and the live orders window and inline group.
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "common/paths.h"
#include "dashboard_fixture.h"
#include "foundation/endpoint.h"
#include "support/modal_driver.h"
#include "support/responsiveness_probe.h"
#include "support/scoped_log_level.h"
#include "support/sim_services.h"
#include "ui/dialogs/chain_scanner_dialog.h"
#include "ui/dialogs/log_viewer.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/panels/live_orders_panel.h"

namespace morvane::ui {
namespace {

using test::qt_wait_until;

// Finds an action by its exact text, ellipsis and emoji included. It returns nullptr when there is
// none, which a test below uses to show that an entry is absent.
QAction* entry(QMenu* menu, const QString& text) {
  for (auto* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

// Covers the whole process, hidden viewers and those closed but not yet deleted included. A test
// that opens one therefore has to see it gone before the next count.
std::vector<LogViewer*> viewers() {
  std::vector<LogViewer*> out;
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* v = qobject_cast<LogViewer*>(w)) out.push_back(v);
  return out;
}

// Runs `action` and answers the one box it opens with OK.
test::ModalDriver::Box one_box(const std::function<void()>& action) {
  test::ModalDriver driver;
  // Armed before the action runs, because a modal box can hold the action until it is answered.
  driver.answer(QMessageBox::Ok).arm();
  action();
  // Some boxes come only after the action has returned, such as the report's from its worker, so
  // the answer's use is awaited here.
  EXPECT_TRUE(qt_wait_until([&] { return driver.unanswered() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(driver.boxes().size(), 1u);
  // An empty box stands in when none came, so the failed check above is reported without reading
  // the front of an empty list.
  return driver.boxes().empty() ? test::ModalDriver::Box{} : driver.boxes().front();
}

TEST(MainWindowMenus, FileToolsAndHelpAreLiveWhereTheirDialogsExist) {
  // The flag is set before the window is built, since the "Live IB Orders…" entry is in the menu
  // only with it.
  test::Dashboard d([](Settings& s) { s.set("feature_live_orders", true); }, false);
  auto& w = *d.window;
  for (const char* t : {"Settings", "Activity Log"}) EXPECT_TRUE(entry(w.file_menu, t)->isEnabled()) << t;
  for (const char* t : {"Generate Diagnostic Report", "Live IB Orders…", "📱 Mobile Access…"})
    EXPECT_TRUE(entry(w.tools_menu, t)->isEnabled()) << t;
  EXPECT_TRUE(w.chain_btn->isEnabled());
  for (const char* t : {"Open Logs Folder", "Support Info", "About"}) EXPECT_TRUE(entry(w.help_menu, t)->isEnabled()) << t;
}

TEST(MainWindowMenus, AboutAndSupportShowTheirTextsAndNeverTheServiceHost) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  const auto about = one_box([&] { entry(w.help_menu, "About")->trigger(); });
  EXPECT_EQ(about.title, "About Morvane");
  // As plain text, the service's name is shown as it is and not read as markup.
  EXPECT_EQ(about.format, Qt::PlainText);
  const QString name = QString::fromStdString(endpoint::public_service_name());
  EXPECT_EQ(about.text, QString("Morvane v") + APP_VERSION +
                            "\n\nAutomated options trading signal execution.\nConnects to " + name +
                            " and executes trades\nvia Interactive Brokers Gateway.\n\nUSE AT YOUR OWN RISK.");

  const auto support = one_box([&] { entry(w.help_menu, "Support Info")->trigger(); });
  EXPECT_EQ(support.title, "Support Information");
  const QString logs = QString::fromStdString(log_dir());
  const QString data = QString::fromStdString(app_data_dir());
  EXPECT_EQ(support.text,
            "If you need help or encounter a bug, please send us your log files.\n\nHOW TO FIND YOUR LOGS:\n"
            "1. Click Help → Open Logs Folder\n2. Or navigate to:\n   " +
                logs + "\n\n3. Send us the latest .log file (the one with today's date)\n\nLOG FILE FORMAT:\n"
                       "   morvane_YYYYMMDD.log\n\nAPP DATA FOLDER:\n   " +
                data + "\n\nApp Version: " + APP_VERSION);

  const QString host = QString::fromStdString(endpoint::public_host());
  // Every string contains the empty one, so without a host the two checks below would fail for the
  // wrong reason.
  ASSERT_FALSE(host.isEmpty());
  EXPECT_FALSE(about.text.contains(host));
  EXPECT_FALSE(support.text.contains(host));
}

TEST(MainWindowMenus, TheLogsFolderOpensWithoutWaitOrFallsBackToItsPath) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  QUrl opened;
  // Stands in for the desktop's file manager: it keeps the URL and reports success, so nothing is
  // opened on the test machine.
  w.open_folder = [&](const QUrl& u) {
    opened = u;
    return true;
  };
  test::ModalDriver quiet;
  // No box is expected, but the driver is armed all the same: a box that did come would be
  // answered and recorded instead of blocking the test.
  quiet.answer(QMessageBox::Ok).arm();
  w.open_logs_folder();
  // Lets events already queued run, so that a box put off to the event loop would have shown
  // before the check.
  test::qt_drain();
  EXPECT_EQ(opened, QUrl::fromLocalFile(QString::fromStdString(log_dir())));
  EXPECT_TRUE(quiet.boxes().empty());

  test::LogCapture logs;
  // A false answer is what sends the window to its fallback, the box with the path to open by
  // hand.
  w.open_folder = [](const QUrl&) { return false; };  // no file manager answers
  const auto box = one_box([&] { entry(w.help_menu, "Open Logs Folder")->trigger(); });
  EXPECT_EQ(box.title, "Logs Folder");
  EXPECT_EQ(box.text, "Open this folder manually:\n\n" + QString::fromStdString(log_dir()));
  EXPECT_TRUE(logs.contains("Failed to open logs folder: "));
}

TEST(MainWindowMenus, OneActivityLogAtATimeAndAFreshOneAfterClosing) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  w.open_logs();
  // A QPointer turns null when its object is deleted, which tells a viewer that is really gone
  // from one merely hidden.
  QPointer<QDialog> first = w.log_viewer;
  ASSERT_TRUE(first);
  // The second request comes through the menu while the first viewer is open. It has to end at the
  // same object, and the count of viewers stays at one.
  entry(w.file_menu, "Activity Log")->trigger();
  EXPECT_EQ(w.log_viewer, first);
  EXPECT_EQ(viewers().size(), 1u);
  EXPECT_EQ(first->parent(), &w);
  EXPECT_TRUE(first->isVisible());

  first->close();
  // The deletion goes through the event loop, so it is awaited; only then may the window's own
  // pointer be expected to be null.
  ASSERT_TRUE(qt_wait_until([&] { return first.isNull(); }));
  EXPECT_TRUE(w.log_viewer.isNull());
  // Ctrl+L builds a fresh one, which takes new lines live.
  for (auto* a : w.shortcut_actions)
    if (a->shortcut() == QKeySequence("Ctrl+L")) a->trigger();
  ASSERT_TRUE(w.log_viewer);
  auto* fresh = qobject_cast<LogViewer*>(w.log_viewer.data());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(viewers().size(), 1u);
  auto lg = log::get("ui.menus_test");
  // Logged after the viewer was opened, so the text can reach it only through live updates and not
  // from what it loaded at the start.
  MLOG_INFO(lg, "a line after the fresh viewer opened");
  EXPECT_TRUE(qt_wait_until([&] { return fresh->view()->toPlainText().contains("a line after the fresh viewer opened"); },
                            std::chrono::seconds(60)));
  // Closed and drained, so that no viewer is left over for a later count over the whole process.
  fresh->close();
  test::qt_drain();
}

TEST(MainWindowMenus, SettingsOpensModallyOverTheWindow) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  bool seen = false, modal = false;
  QWidget* parent = nullptr;
  // trigger() below blocks in the dialog's own event loop, so the dialog is examined from a timer
  // that runs inside that loop. Until a SettingsDialog is the active modal widget, it tries again
  // every 5 ms. It is a std::function because the lambda has to pass itself on to the next timer.
  std::function<void()> look = [&] {
    auto* dlg = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
    if (!dlg) {
      QTimer::singleShot(5, look);
      return;
    }
    seen = true;
    modal = dlg->isModal();
    parent = dlg->parentWidget();
    // Ends the dialog's loop and lets trigger() return; without it the test would hang.
    dlg->reject();
  };
  QTimer::singleShot(0, look);
  entry(w.file_menu, "Settings")->trigger();  // returns once the dialog is closed
  // Checked first, as the other two values mean nothing if the dialog never came up.
  ASSERT_TRUE(seen);
  EXPECT_TRUE(modal);
  EXPECT_EQ(parent, &w);
}

TEST(MainWindowMenus, TheOptionChainButtonOpensTheScannerModallyWithoutADataConnection) {
  // Built without connecting, which is what puts the scanner into the state whose message is
  // checked at the end.
  test::Dashboard d({}, false);
  auto& w = *d.window;
  bool seen = false, modal = false;
  QWidget* parent = nullptr;
  QString status;
  std::function<void()> look = [&] {
    auto* dlg = qobject_cast<ChainScannerDialog*>(QApplication::activeModalWidget());
    if (!dlg) {
      QTimer::singleShot(5, look);
      return;
    }
    seen = true;
    modal = dlg->isModal();
    parent = dlg->parentWidget();
    // Copied while the dialog is open, since it may no longer exist once click() has returned.
    status = dlg->status_label()->text();
    dlg->reject();
  };
  QTimer::singleShot(0, look);
  w.chain_btn->click();  // returns once the dialog is closed
  ASSERT_TRUE(seen);
  EXPECT_TRUE(modal);
  EXPECT_EQ(parent, &w);
  EXPECT_EQ(status, "Market-data connection not available — chain scanner is read-only and needs it.");
}

TEST(MainWindowMenus, TheDiagnosticReportIsSavedOnAWorkerAndAFailureShowsItsCause) {
  test::Dashboard d;
  auto& w = *d.window;
  const auto saved = one_box([&] { entry(w.tools_menu, "Generate Diagnostic Report")->trigger(); });
  EXPECT_EQ(saved.title, "Diagnostic Report");
  ASSERT_TRUE(saved.text.startsWith("Report saved to:\n"));
  // The box is the only source of the path: whatever follows the fixed first line is taken as the
  // file's name.
  const std::string path = saved.text.mid(QString("Report saved to:\n").size()).toStdString();
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;

  // A file where the reports' folder should be: the save fails with its cause.
  const auto folder = std::filesystem::path(path).parent_path();
  // The folder goes first and a plain file then takes its name, so neither the folder nor a report
  // inside it can be created.
  std::filesystem::remove_all(folder);
  std::ofstream(folder.string()) << "in the way";
  const auto failed = one_box([&] { w.gen_diagnostic(); });
  // Clears the obstacle, so that later reports can make their folder again.
  std::filesystem::remove(folder);
  EXPECT_EQ(failed.title, "Diagnostic Report");
  EXPECT_TRUE(failed.text.startsWith("Could not save the diagnostic report.\n\n")) << failed.text.toStdString();
  // Longer than the fixed opening, so some cause follows it; its wording depends on the system and
  // is not compared.
  EXPECT_GT(failed.text.size(), QString("Could not save the diagnostic report.\n\n").size());
}

TEST(MainWindowMenus, TheLiveOrdersWindowHoldsItsOwnPanelAndStopsItWhenItFinishes) {
  test::Dashboard d([](Settings& s) { s.set("feature_live_orders", true); });
  auto& w = *d.window;
  entry(w.tools_menu, "Live IB Orders…")->trigger();
  // Found by object name among the window's children, which also shows that the window is its
  // ancestor.
  QPointer<QDialog> dialog = w.findChild<QDialog*>("liveOrdersDialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "Live IB Orders");
  EXPECT_EQ(dialog->minimumSize(), QSize(640, 420));
  EXPECT_FALSE(dialog->isModal());
  auto* scroll = dialog->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QPointer<LiveOrdersPanel> panel = qobject_cast<LiveOrdersPanel*>(scroll->widget());
  ASSERT_TRUE(panel);
  EXPECT_NE(panel.data(), w.live_orders_panel);  // a second, independent panel
  EXPECT_TRUE(panel->timer()->isActive());
  EXPECT_EQ(panel->timer()->interval(), 3000);

  dialog->reject();
  // Checked right after reject(), before any event has run: the polling has to end with the dialog
  // and not only when the panel is deleted, which the next line waits for.
  EXPECT_TRUE(panel->stopped());
  EXPECT_TRUE(qt_wait_until([&] { return dialog.isNull() && panel.isNull(); }));
  EXPECT_FALSE(w.live_orders_panel->stopped());  // the dashboard's goes on
}

TEST(MainWindowMenus, TheDashboardGroupShowsTheOpenOrdersWhateverTheFlag) {
  test::Dashboard d;
  auto& w = *d.window;
  ASSERT_NE(w.live_orders_group, nullptr);
  EXPECT_EQ(w.live_orders_group->title(), "Live IB Orders");
  // Without the flag only the menu entry is missing; the group on the dashboard is there either
  // way.
  EXPECT_EQ(entry(w.tools_menu, "Live IB Orders…"), nullptr);
  d.open_trade("sig-aaaa-bbbb-cccc-dddd", 5800, 1, 2.00);
  auto* p = w.live_orders_panel;
  ASSERT_TRUE(qt_wait_until(
      [&] {
        // Each pass asks for a poll itself instead of waiting for the panel's timer. The result
        // arrives later, so the label is read again on every pass until it shows both exits of the
        // open trade.
        p->start_poll();
        return p->count_label()->text() == "2 orders";
      },
      std::chrono::seconds(60)));
  QStringList roles;
  for (int id : p->shown_ids()) roles << p->rows().at(id)->role_badge()->text();
  EXPECT_EQ(roles, QStringList({"TP", "SL"}));

  test::LogCapture logs;
  // Lowers the "ui" level for the rest of the test, so that messages down to Debug reach the
  // capture. Both are set up before the second dashboard, whose construction writes the line.
  test::ScopedLogLevel level("ui", log::Level::Debug);
  // The hook is called with the name of a piece of the window and throws for this one alone. The
  // window has to be built all the same, with null pointers for the group and its panel.
  test::Dashboard broken({}, false, [](const std::string& piece) {
    if (piece == "live_orders_group") throw std::runtime_error("piece broke");
  });
  EXPECT_EQ(broken.window->live_orders_group, nullptr);
  EXPECT_EQ(broken.window->live_orders_panel, nullptr);
  EXPECT_TRUE(logs.contains("Inline LiveOrdersPanel unavailable"));
}

TEST(MainWindowMenus, AFrozenBrokerLeavesTheWindowAndBothPanelsPaintingWhileTheyWait) {
  // The window over services on a held clock: the broker's time moves only by hand.
  test::Dashboard h([](Settings& s) { s.set("feature_live_orders", true); }, true, {}, false, {}, {},
                    VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START});
  auto& w = *h.window;
  LiveOrdersPanel* inline_panel = w.live_orders_panel;
  ASSERT_NE(inline_panel, nullptr);
  // The test starts each poll: one from the panel's own timer would still
  // be waiting on the held clock.
  inline_panel->timer()->stop();
  LiveOrdersPanel* dialog_panel = nullptr;
  // Starts as true, so the check for false passes only if the second call was really made.
  bool second_poll = true;
  test::ModalDriver driver;
  // The answer is prepared but not armed until the probe is over, because the report's box is due
  // only once the broker's time moves.
  driver.answer(QMessageBox::Ok);
  // An ASSERT inside this lambda leaves only the lambda, not the test, which is why dialog_panel
  // is checked again afterwards.
  auto outcome = test::probe_responsiveness(w, h.sc.exchange, h.sc.clock, [&] {
    ASSERT_TRUE(inline_panel->start_poll());
    w.open_live_orders();
    auto* dialog = w.findChild<QDialog*>("liveOrdersDialog");
    ASSERT_NE(dialog, nullptr);
    dialog_panel = dialog->findChild<LiveOrdersPanel*>();
    ASSERT_NE(dialog_panel, nullptr);
    ASSERT_TRUE(dialog_panel->start_poll());
    // The first poll of this panel still waits on the broker, so a second start has to be refused
    // instead of piling up.
    second_poll = inline_panel->start_poll();
    w.gen_diagnostic();
  });
  EXPECT_TRUE(outcome.ok()) << outcome.describe();
  EXPECT_FALSE(second_poll);
  ASSERT_NE(dialog_panel, nullptr);
  // Once the broker's time moves on, both polls deliver and the report's box comes.
  driver.arm();
  // Every pass moves the held clock on by half a second. The wait ends when both panels have
  // applied a result and the box has been answered, in whatever order these come.
  EXPECT_TRUE(qt_wait_until([&] {
    h.sc.clock.advance(0.5);
    return inline_panel->results_applied() > 0 && dialog_panel->results_applied() > 0 && driver.unanswered() == 0;
  }, std::chrono::seconds(60)));
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].title, "Diagnostic Report");
}

}  // namespace
}  // namespace morvane::ui

// The dashboard as built: starting texts, the Tools menu by the flags, the
// kill switch as stored, guarded pieces that fail, and shortcuts that work
// from any window of the application.
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "dashboard_fixture.h"
#include "support/scoped_log_level.h"
#include "ui/widgets/position_row.h"

namespace morvane::ui {
namespace {

// Separators are written as "---", so a comparison covers the grouping of a menu as well as its
// entries and their order.
QStringList entries(QMenu* menu) {
  QStringList out;
  for (auto* a : menu->actions()) out << (a->isSeparator() ? QString("---") : a->text());
  return out;
}

// The services are not started, so the labels hold what the constructor gave them. The mode is
// stored through the callback that runs before the window is built, since the badge takes its text
// at that time.
TEST(DashboardLayout, MembersStartWithTheirTextsAndNothingIsWritten) {
  test::Dashboard d([](Settings& s) { s.set("trading_mode", "Paper"); }, false);
  auto& w = *d.window;
  EXPECT_EQ(w.windowTitle(), "Morvane v1.0.1");
  EXPECT_EQ(w.ws_label->text(), "Server: Disconnected");
  EXPECT_EQ(w.ib_label->text(), "IB: Disconnected");
  EXPECT_EQ(w.ws_dot->status(), "off");
  EXPECT_EQ(w.mode_label->text(), "  PAPER  ");
  EXPECT_TRUE(w.mode_label->styleSheet().contains("#4ade80"));
  EXPECT_EQ(w.statusbar->text(), "Ready");
  EXPECT_FALSE(w.kill_btn->isChecked());
  EXPECT_EQ(w.acct_labels.at("net_liquidation")->text(), "—");
  // A plain "0" until the first refresh, which formats the figure as money, for example $0.00.
  EXPECT_EQ(w.stat_labels.at("today_pnl")->text(), "0");
  EXPECT_EQ(w.pos_group->title(), "Open Positions");
  EXPECT_EQ(w.sig_empty->text(), "No signals yet");
  EXPECT_EQ(w.pos_sort->currentText(), "Newest");
  EXPECT_EQ(w.pos_filter->currentData().toString(), "all");
  EXPECT_NE(w.emergency_banner, nullptr);
  EXPECT_EQ(w.activity_dock, nullptr);  // no activity handler given
  EXPECT_NE(w.perf_group, nullptr);
  EXPECT_EQ(w.perf_group->title(), "Performance && History");  // shown with its "&"
  // Built without either isolated connection (the fixture has none).
  ASSERT_NE(w.equity_group, nullptr);
  EXPECT_EQ(w.equity_group->title(), "Manual Trade (Equities / Options)");
  EXPECT_NE(w.equity_panel, nullptr);
  EXPECT_TRUE(w.chain_btn->isEnabled());
  EXPECT_EQ(entries(w.pause_menu), QStringList({"Pause 15 minutes", "Pause 30 minutes", "Pause 60 minutes",
                                                "Pause 120 minutes", "---", "Resume now"}));
  EXPECT_EQ(d.sounds_played(), std::vector<std::string>{});
}

// The stored text is shown in capitals whatever it says, but only paper gets the green. A value
// such as "demo" gets the same red as live, so an unknown mode never looks like paper. Each case
// builds a new dashboard with the mode already stored.
TEST(DashboardLayout, TheModeBadgeFollowsTheStoredMode) {
  const struct {
    const char* stored;
    const char* text;
    const char* color;
  } cases[] = {{"live", "  LIVE  ", "#ff6b6b"}, {"Paper", "  PAPER  ", "#4ade80"}, {"demo", "  DEMO  ", "#ff6b6b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    test::Dashboard d([&](Settings& s) { s.set("trading_mode", c.stored); }, false);
    EXPECT_EQ(d.window->mode_label->text(), c.text);
    EXPECT_TRUE(d.window->mode_label->styleSheet().contains(c.color));
  }
}

// The optional entries form a group of their own with its own separator. With none of them
// enabled, a single separator stands between the report and mobile entries instead of two in a
// row.
TEST(DashboardLayout, ToolsFollowsTheFlagsReadWhenTheWindowIsBuilt) {
  const struct {
    bool manual, live_orders, test_signal;
    QStringList tools;
  } cases[] = {
      {false, false, false, {"Run Preflight Check", "Generate Diagnostic Report", "---", "📱 Mobile Access…"}},
      {true, false, true,
       {"Run Preflight Check", "Generate Diagnostic Report", "---", "Manual Trade…", "Send Test Signal…", "---",
        "📱 Mobile Access…"}},
  };
  for (const auto& c : cases) {
    test::Dashboard d(
        [&](Settings& s) {
          s.set("feature_manual_trade", c.manual);
          s.set("feature_live_orders", c.live_orders);
          s.set("feature_test_signal", c.test_signal);
          // Switched off in each case, so the missing banner below is due to its flag and not to a
          // failure while building it.
          s.set("feature_emergency_banner", false);
        },
        false);
    EXPECT_EQ(entries(d.window->tools_menu), c.tools);
    EXPECT_EQ(d.window->emergency_banner, nullptr);
    // The File menu is the same in both cases: the flags act on Tools only.
    EXPECT_EQ(entries(d.window->file_menu), QStringList({"Settings", "Activity Log", "---", "Quit"}));
  }
}

// Showing the stored state on the button must not count as the user pressing it. A press stores
// "user" as the source, as the shortcut test below shows, so finding "auto_disk" still in place
// proves that the stored reason was not overwritten.
TEST(DashboardLayout, AStoredKillSwitchStartsCheckedSilentAndWritesNothing) {
  test::Dashboard d(
      [](Settings& s) {
        s.set_many({{"kill_switch", true}, {"kill_switch_source", "auto_disk"}, {"kill_switch_pause_until", 0}});
      },
      false);
  EXPECT_TRUE(d.window->kill_btn->isChecked());
  EXPECT_TRUE(d.window->kill_btn->styleSheet().contains("#c62828"));
  EXPECT_EQ(d.settings.get("kill_switch_source"), "auto_disk");  // the handler did not run
  EXPECT_TRUE(d.sounds_played().empty());
}

// The window calls the probe with the name of each guarded piece as it builds it, and a throw from
// the probe stands for that piece failing. Each case checks that the members stay null, that the
// expected line is logged and that the rest of the window is still there. equity_group appears
// twice because its failure leaves two different lines.
TEST(DashboardLayout, AFailingGuardedPieceLeavesANullMemberAndItsLine) {
  const struct {
    const char* piece;
    const char* line;
    std::function<bool(MainWindow&)> absent;
  } cases[] = {
      {"notification_bell", "NotificationBell unavailable", [](MainWindow& w) { return !w.notification_bell; }},
      {"pause_menu", "Pause menu unavailable", [](MainWindow& w) { return !w.pause_btn; }},
      {"emergency_banner", "EmergencyBanner unavailable", [](MainWindow& w) { return !w.emergency_banner; }},
      {"spx_card", "building SPX price card + chart (desktop)",
       [](MainWindow& w) { return !w.spx_group && !w.spx_chart && !w.spx_price_label; }},
      {"sort_filter", "Position sort/filter bar unavailable", [](MainWindow& w) { return !w.pos_sort && !w.pos_filter; }},
      {"pnl_group", "PnL chart unavailable", [](MainWindow& w) { return !w.pnl_chart && !w.pnl_stats_row; }},
      {"perf_group", "building performance panel (desktop)", [](MainWindow& w) { return !w.perf_group && !w.perf_panel; }},
      {"equity_group", "building manual equity/options trade panel (desktop)",
       [](MainWindow& w) { return !w.equity_group && !w.equity_panel; }},
      {"equity_group", "EquityTradePanel unavailable", [](MainWindow& w) { return !w.equity_group; }},
      {"shortcut F5", "Failed to install shortcut F5", [](MainWindow& w) { return w.shortcut_actions.size() == 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    // The capture and the lowered level must be in place before the dashboard, because the lines
    // are written while its constructor runs. Debug lets through lines that a higher level would
    // drop.
    test::LogCapture logs;
    test::ScopedLogLevel level("ui", log::Level::Debug);
    test::Dashboard d({}, false, [&](const std::string& piece) {
      if (piece == c.piece) throw std::runtime_error("piece broke");
    });
    EXPECT_TRUE(c.absent(*d.window));
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_NE(d.window->pos_list, nullptr);  // the rest is built
    EXPECT_NE(d.window->statusbar, nullptr);
  }
}

// The keys are sent to a second top-level window, so they reach the dashboard only if its
// shortcuts apply to the whole application and not just to their own window.
TEST(DashboardLayout, ShortcutsWorkFromAnotherWindowOfTheApplication) {
  test::Dashboard d({}, false);
  d.window->show();
  QWidget other;
  other.show();
  other.activateWindow();
  // Shortcuts depend on which window is active, and activation can arrive late from the platform,
  // so the keys are held back until it is confirmed.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  QTest::keyClick(&other, Qt::Key_K, Qt::ControlModifier);
  EXPECT_TRUE(d.window->kill_btn->isChecked());
  // The shortcut goes through the same handler as a press: the button is checked, and both the
  // switch and its source are stored.
  EXPECT_EQ(d.settings.get("kill_switch"), true);
  EXPECT_EQ(d.settings.get("kill_switch_source"), "user");
  QTest::keyClick(&other, Qt::Key_F5);
  // Lets the refresh requested by F5 end before the fixture takes the window down.
  EXPECT_TRUE(test::qt_wait_until([&] { return !d.window->get_bg_refresh_running(); }));
}

// The window takes 84% of the available width and 88% of the height, cut to whole pixels, but at
// least 360 by 400. On 1920 by 1080 that is 1612 by 950; on a screen 400 wide, 336 is raised to
// 360.
TEST(DashboardLayout, TheWindowOpensAtItsShareOfTheScreen) {
  test::Dashboard d({}, false);
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(d.window->width(), std::max(360, static_cast<int>(0.84 * avail.width())));
  EXPECT_EQ(d.window->height(), std::max(400, static_cast<int>(0.88 * avail.height())));
}

}  // namespace
}  // namespace morvane::ui

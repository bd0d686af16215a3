// How the window ends: closing to the tray or quitting, and the orderly
// shutdown on a worker thread, in the services' order, once however often it
// is asked for, ending the application with 0.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QMenu>
#include <QSystemTrayIcon>
#include <atomic>

#include "app/services.h"
#include "dashboard_fixture.h"
#include "support/test_env.h"
#include "ui/main_window.h"
#include "ui/tray/tray_presenter.h"

namespace morvane::ui {
namespace {

struct QuitWorld {
  std::atomic<int> quits{0};
  std::atomic<int> code{-1};
  std::unique_ptr<test::Dashboard> d;
  explicit QuitWorld(const std::function<void(Settings&)>& before = {}, bool connect = true) {
    d = std::make_unique<test::Dashboard>(before, connect, nullptr, false, [this](app::Services&, MainWindowOptions& o) {
      o.quit_app = [this](int c) {
        code = c;
        ++quits;
      };
    });
  }
};

std::vector<std::size_t> positions_of(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  std::vector<std::size_t> out;
  for (const auto& t : texts) {
    std::size_t at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(t) != std::string::npos) {
        at = i;
        break;
      }
    out.push_back(at);
  }
  return out;
}

TEST(WindowQuit, StopsTheServicesInOrderOnceAndEndsTheApplicationWithZero) {
  for (const bool frozen_broker : {false, true}) {
    SCOPED_TRACE(frozen_broker ? "broker frozen" : "broker live");
    test::LogCapture logs;
    QuitWorld qw;
    auto& w = *qw.d->window;
    if (frozen_broker) qw.d->sc.exchange.freeze();
    w._quit();
    EXPECT_TRUE(qw.d->services->stopped());
    EXPECT_EQ(qw.quits.load(), 1);
    EXPECT_EQ(qw.code.load(), 0);
    EXPECT_TRUE(w.shutting_down());
    const std::vector<std::string> order = {"Shutting down...",
                                            "Shutdown: Cancelling any in-flight trade…",
                                            "Shutdown: Flushing pending ACKs…",
                                            "Shutdown: Disconnecting from signal service…",
                                            "Shutdown: Disconnecting from IB…",
                                            "Shutdown: Finalizing local database…"};
    const auto at = positions_of(logs.handler().lines(), order);
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_LT(at[i], logs.handler().lines().size()) << order[i];
      if (i > 0) {
        EXPECT_LT(at[i - 1], at[i]) << order[i];
      }
    }
    // A second request, and a close while it ends, change nothing.
    w._quit();
    QCloseEvent close;
    QCoreApplication::sendEvent(&w, &close);
    EXPECT_TRUE(close.isAccepted());
    EXPECT_EQ(qw.quits.load(), 1);
  }
}

TEST(WindowQuit, AcknowledgementsStillWaitingAreCountedAndWithoutASocketNotSent) {
  test::LogCapture logs;
  QuitWorld qw;
  auto& w = *qw.d->window;
  for (const char* id : {"ack-0001", "ack-0002", "ack-0003"}) qw.d->services->ws->send_ack(id, "received");
  EXPECT_EQ(w._snapshot_pending_acks().size(), 3u);
  w._quit();
  EXPECT_TRUE(logs.contains("Flushing 3 pending ACKs before shutdown..."));
  EXPECT_FALSE(logs.contains("did not flush within 5s budget"));  // nothing was tried without a socket
  EXPECT_EQ(qw.quits.load(), 1);
}

TEST(WindowClose, HidesToTheTrayOrQuitsAsTheSettingSays) {
  QuitWorld qw({}, false);
  auto& w = *qw.d->window;
  w.show();
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(qw.quits.load(), 0);
  EXPECT_FALSE(qw.d->services->stopped());
  ASSERT_FALSE(qw.d->tray.messages().empty());
  const auto& m = qw.d->tray.messages().back();
  EXPECT_EQ(m.title, "Morvane");
  EXPECT_EQ(m.message, "Running in the background. Double-click tray icon to open.");
  EXPECT_EQ(m.kind, TrayIconKind::information);
  EXPECT_EQ(m.msecs, 2000);
  // Shown again from the tray, then closed with the setting off: the whole shutdown.
  w._show_window();
  EXPECT_TRUE(w.isVisible());
  qw.d->settings.set("minimize_to_tray", false);
  w.close();
  EXPECT_EQ(qw.quits.load(), 1);
  EXPECT_TRUE(qw.d->services->stopped());
}

TEST(WindowLayout, TheBreakpointsSwitchCompactRowsAndHideTheSideGroups) {
  QuitWorld qw({}, false);
  auto& w = *qw.d->window;
  w.show();
  struct Case {
    int width;
    bool compact, ultra;
  };
  for (const Case c : {Case{650, true, false}, Case{500, true, true}, Case{710, false, false}, Case{510, true, true},
                       Case{900, false, false}}) {
    w.resize(c.width, 700);
    ASSERT_TRUE(test::qt_wait_until([&] { return w.width() == c.width; })) << c.width;
    EXPECT_EQ(w._compact_mode_active, c.compact) << c.width;
    EXPECT_EQ(w._pos_header_frame->isHidden(), c.compact) << c.width;
    EXPECT_EQ(w._closed_header_frame->isHidden(), c.compact) << c.width;
    EXPECT_EQ(w._pnl_group->isHidden(), c.ultra) << c.width;
    EXPECT_EQ(w._sig_group->isHidden(), c.ultra) << c.width;
    EXPECT_EQ(w._today_stats_group->isHidden(), c.ultra) << c.width;
  }
  // A wider threshold from the settings.
  qw.d->settings.set("compact_mode_width_threshold", 1000);
  w.resize(950, 700);
  ASSERT_TRUE(test::qt_wait_until([&] { return w.width() == 950; }));
  EXPECT_TRUE(w._compact_mode_active);
}

TEST(WindowLayout, TheGeometryOfTheLastCloseIsRestoredAndADamagedOneIgnored) {
  QuitWorld qw({}, false);
  auto& w = *qw.d->window;
  w.show();
  w.resize(812, 640);
  ASSERT_TRUE(test::qt_wait_until([&] { return w.width() == 812; }));
  w.close();  // to the tray, storing the geometry
  const Json state = qw.d->settings.get("ui_state", Json::object());
  ASSERT_TRUE(state.is_object());
  ASSERT_TRUE(state.contains("geometry") && state["geometry"].is_string());
  EXPECT_TRUE(state.contains("state"));
  w.resize(900, 700);
  w._restore_geometry();
  EXPECT_EQ(w.width(), 812);
  // Damaged texts and a value of another type lose only the saved layout.
  for (const Json& bad : {Json{{"geometry", "@@not base64@@"}, {"state", 5}}, Json("geometry"), Json::array()}) {
    qw.d->settings.set("ui_state", bad);
    w._restore_geometry();
    EXPECT_EQ(w.width(), 812);
  }
}

TEST(TrayPresenter, OwnsItsIconWithTheMenuAndDrawsTheFallback) {
  test::GuiApp gui;
  const QImage image = drawn_tray_image();
  EXPECT_EQ(image.size(), QSize(32, 32));
  EXPECT_EQ(QColor(image.pixel(1, 1)), QColor(70, 130, 200));
  bool white = false;
  for (int y = 0; y < 32 && !white; ++y)
    for (int x = 0; x < 32 && !white; ++x) white = QColor(image.pixel(x, y)).lightness() > 200;
  EXPECT_TRUE(white) << "the letter is drawn";

  QObject parent;
  SystemTrayPresenter tray(nullptr);
  int shown = 0, toggled = 0, quit = 0, activated = 0;
  tray.install(&parent, QIcon(QPixmap::fromImage(image)),
               {[&] { ++shown; }, [&] { ++toggled; }, [&] { ++quit; }, [&] { ++activated; }});
  ASSERT_NE(tray.icon(), nullptr);
  ASSERT_NE(tray.menu(), nullptr);
  QStringList entries;
  for (QAction* a : tray.menu()->actions()) {
    entries << (a->isSeparator() ? QString("-") : a->text());
    if (!a->isSeparator()) a->trigger();
  }
  EXPECT_EQ(entries, (QStringList{"Show", "Toggle Kill Switch", "-", "Quit"}));
  EXPECT_EQ(shown + toggled + quit, 3);
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::DoubleClick);
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::Context);
  EXPECT_EQ(activated, 1);
  tray.hide_icon();
  EXPECT_FALSE(tray.icon()->isVisible());
}

}  // namespace
}  // namespace morvane::ui

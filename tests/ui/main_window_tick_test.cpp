// The one-second tick, driven one tick at a time: the idle status line, the
// stored kill switch on its button, the broker link's rules, the phone
// server's supervision on a fake, and a frozen broker that must not freeze it.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QRegularExpression>
#include <cmath>
#include <fstream>

#include "app/phone_server_lifecycle.h"
#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "engine/signal_queue.h"
#include "foundation/updater.h"
#include "positions/expiry_guard.h"
#include "positions/position_tracker.h"
#include "signals/ws_client.h"
#include "support/crashing_clock.h"
#include "support/http_client.h"
#include "support/test_env.h"
#include "ui/main_window.h"
#include "dashboard_fixture.h"

namespace morvane::ui {
namespace {

int count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

TEST(MainWindowTick, TheIdleLineReplacesAnyMessageWithoutABusyMarker) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  const QRegularExpression idle("^Ready • Server disconnected • IB (OK|disconnected) • \\d\\d:\\d\\d:\\d\\d$");
  struct Case {
    const char* shown;
    bool stays;
  };
  const Case cases[] = {
      {"Trading paused for 15 min", false},
      {"Position closed: $2.10", true},  // "close"
      {"Signal received: SPXW 5850.0 CALL", true},
      {"✓ FILLED: SPXW 5850.0C @ $2.35", true},
      {"✗ Protection repair FAILED for SPXW 5800.0C", true},
      {"⚠️ CRITICAL: SPXW 5800.0C missing TP protection", true},
      {"Close All error: timeout", true},
      {"تم استلام إشارة", true},
      {"Ready", false},
  };
  for (const auto& c : cases) {
    w.statusbar->setText(QString::fromUtf8(c.shown));
    w.refresh_ui();
    if (c.stays)
      EXPECT_EQ(d.status(), QString::fromUtf8(c.shown));
    else
      EXPECT_TRUE(idle.match(d.status()).hasMatch()) << d.status().toStdString();
  }
}

// The supervisor reads the heartbeat on this machine's clock, so the window
// writes it there even when the services keep a market clock hours away (the
// demo's, moved into the session).
TEST(MainWindowTick, TheHeartbeatIsStampedOnThisMachinesClockWhateverTheServicesClock) {
  test::Dashboard d({}, false, {}, false, [](app::Services&, ui::MainWindowOptions& w) { w.heartbeat_every_ticks = 1; });
  ASSERT_GT(std::fabs(d.services->clock.now() - system_clock().now()), 3 * 3600.0);
  d.window->refresh_ui();
  std::ifstream in(d.root + "/.heartbeat");
  double stamped = 0;
  ASSERT_TRUE(in >> stamped);
  EXPECT_NEAR(stamped, system_clock().now(), 120.0);
}

TEST(MainWindowTick, AStoredKillSwitchReachesTheButtonInOneTickAndItsSourceIsLeftAlone) {
  test::LogCapture logs;
  test::Dashboard d({}, false);
  auto& w = *d.window;
  d.settings.set_many({{"kill_switch", true}, {"kill_switch_source", "mobile"}});
  w.refresh_ui();
  EXPECT_TRUE(w.kill_btn->isChecked());
  EXPECT_EQ(d.settings.get("kill_switch_source", ""), "mobile");
  EXPECT_EQ(count(d.sounds_played(), "alert"), 1);
  EXPECT_TRUE(logs.contains("KILL SWITCH ACTIVATED remotely — all new signals blocked"));
  w.refresh_ui();  // nothing changed: no second alert
  EXPECT_EQ(count(d.sounds_played(), "alert"), 1);
  d.settings.set_many({{"kill_switch", false}, {"kill_switch_source", ""}});
  w.refresh_ui();
  EXPECT_FALSE(w.kill_btn->isChecked());
  EXPECT_TRUE(logs.contains("Kill switch deactivated remotely"));
  EXPECT_EQ(count(d.sounds_played(), "alert"), 1);
}

TEST(MainWindowTick, ADisconnectedBrokerIsKickedAtMostEveryTwentySecondsAndNeverBesideAForcedReconnect) {
  test::LogCapture logs;
  test::Dashboard d({}, false);
  auto& w = *d.window;
  const std::string kick = "IB is disconnected — kicking background reconnect check";
  auto kicks = [&] {
    int n = 0;
    for (const auto& line : logs.handler().lines()) n += line.find(kick) != std::string::npos;
    return n;
  };
  w.stale_reconnecting = true;  // a forced reconnect runs: no second connect beside it
  w.refresh_ui();
  EXPECT_EQ(kicks(), 0);
  w.stale_reconnecting = false;
  w.refresh_ui();
  EXPECT_EQ(kicks(), 1);
  w.refresh_ui();
  EXPECT_EQ(kicks(), 1);  // within the cool-down
  // The kick connects the bridge; once it is up no more kicks and the refresh runs.
  ASSERT_TRUE(test::qt_wait_until([&] { return d.services->ib->connected(); }, std::chrono::seconds(60)));
  w.refresh_ui();
  EXPECT_EQ(kicks(), 1);
  d.services->stop();
}

TEST(MainWindowTick, AStaleBrokerGetsOneForcedReconnectWithNoRefreshAndNoConnectKickBesideIt) {
  test::LogCapture logs;
  // Only the bridge runs: nothing else asks the broker, so nothing stamps its data time.
  test::Dashboard d({}, false);
  auto& w = *d.window;
  ASSERT_TRUE(d.services->ib->connect());
  auto lines_with = [&](const std::string& text) {
    int n = 0;
    for (const auto& line : logs.handler().lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  const std::string forced = "IB connection appears stale (no data for 5+ min) — forcing reconnect";
  const std::string kick = "IB is disconnected — kicking background reconnect check";
  // No data from the broker for more than 300 s.
  d.sc.exchange.freeze();
  d.sc.clock.advance(301);
  ASSERT_TRUE(test::qt_wait_until([&] { return d.services->ib->is_stale(); }, std::chrono::seconds(60)));
  w.refresh_ui();
  EXPECT_EQ(lines_with(forced), 1);
  EXPECT_EQ(w.ib_dot->status(), "warn");
  EXPECT_EQ(w.ib_label->text(), "IB: Stale — reconnecting...");
  EXPECT_FALSE(w.get_bg_refresh_running());
  // While it runs (its connect hangs on the frozen exchange): no second one, no kick.
  ASSERT_TRUE(test::qt_wait_until([&] { return w.stale_reconnecting.load(); }));
  for (int i = 0; i < 3; ++i) w.refresh_ui();
  EXPECT_EQ(lines_with(forced), 1);
  if (w.stale_reconnecting.load()) {
    EXPECT_EQ(lines_with(kick), 0);
  }
  d.sc.exchange.unfreeze();
  EXPECT_TRUE(test::qt_wait_until([&] { return lines_with("IB stale connection recovered via forced reconnect") == 1; },
                                  std::chrono::seconds(60)));
  EXPECT_TRUE(test::qt_wait_until([&] { return !w.stale_reconnecting.load(); }, std::chrono::seconds(60)));
  d.services->stop();
}

// The whole program over a gateway that freezes with its socket open: the
// tracker's scans and the window's refreshes keep succeeding from the
// client's copies, yet none of that is data, so after 300 s the tick forces
// its one reconnect.
TEST(MainWindowTick, AFrozenGatewayUnderTheRunningServicesGetsOneForcedReconnect) {
  test::LogCapture logs;
  test::Dashboard d;
  auto& w = *d.window;
  auto lines_with = [&](const std::string& text) {
    int n = 0;
    for (const auto& line : logs.handler().lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  const std::string forced = "IB connection appears stale (no data for 5+ min) — forcing reconnect";
  auto refreshed = [&] { return test::qt_wait_until([&] { return !w.get_bg_refresh_running(); }, std::chrono::seconds(60)); };
  w.refresh_ui();
  ASSERT_TRUE(refreshed());
  d.sc.exchange.freeze();
  for (int minute = 0; minute < 8 && lines_with(forced) == 0; ++minute) {
    d.sc.clock.advance(60);
    w.refresh_ui();
    ASSERT_TRUE(refreshed()) << minute;
  }
  EXPECT_EQ(lines_with(forced), 1);
  EXPECT_GE(d.sc.exchange.count("req_current_time"), 1);  // asked, never answered
  ASSERT_TRUE(test::qt_wait_until([&] { return w.stale_reconnecting.load(); }));
  for (int i = 0; i < 3; ++i) w.refresh_ui();
  EXPECT_EQ(lines_with(forced), 1);
  d.sc.exchange.unfreeze();
  EXPECT_TRUE(test::qt_wait_until([&] { return lines_with("IB stale connection recovered via forced reconnect") == 1; },
                                  std::chrono::seconds(60)));
  EXPECT_TRUE(test::qt_wait_until([&] { return !w.stale_reconnecting.load(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(d.services->ib->is_stale());
  d.services->stop();
}

// --- The phone server -----------------------------------------------------------------------

struct FakePhoneServer final : app::PhoneServerLifecycle {
  bool running = false, dying = false, responsive = true;
  int starts = 0, stops = 0;
  bool refuse = false;       // start returns false
  bool throw_next = false;   // start fails
  app::PhoneServerStart start() override {
    app::PhoneServerStart r;
    if (throw_next) {
      throw_next = false;
      r.error = "bind failed";
      return r;
    }
    if (refuse || running || dying) return r;
    running = true;
    ++starts;
    r.started = true;
    return r;
  }
  void stop() override {
    if (running) dying = true;
    running = false;
    ++stops;
  }
  bool is_running() const override { return running; }
  bool is_dying() const override { return dying; }
  bool is_responsive() const override { return running && responsive; }
  int get_restart_count() const override { return starts; }
};

struct PhoneWorld {
  test::LogCapture logs;
  test::Dashboard d{{}, false};
  FakePhoneServer server;
  PhoneWorld() {
    d.services->phone_server = &server;
    d.settings.set("remote_api_enabled", true);
    server.running = true;
    server.starts = 1;  // the launch's start
  }
  void tick() { d.window->running_health_check(); }
  std::size_t trays() const { return d.tray.messages().size(); }
};

// The real phone server: its thread ended, the next tick starts it again and
// the one after waits out the back-off.
TEST(MainWindowTick, ARealPhoneServerWhoseThreadEndedIsStartedAgainOnceItsPortIsFree) {
  test::LogCapture logs;
  const int port = test::free_port();
  test::Dashboard d(
      [&](Settings& s) {
        s.set("remote_api_port", port);
        s.set("remote_api_enabled", true);
      },
      true, {}, false, {}, [](app::ServicesOptions& o) { o.phone_server_host = "127.0.0.1"; },
      VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START});  // the back-off holds still
  app::PhoneServerLifecycle& server = *d.services->phone_server;
  ASSERT_TRUE(test::wait_until([&] { return server.is_running(); }, std::chrono::seconds(60)));  // started with the services
  auto gone = [&] { return !server.is_running() && !server.is_dying(); };
  server.stop();
  ASSERT_TRUE(test::wait_until(gone, std::chrono::seconds(60)));
  d.window->running_health_check();
  ASSERT_TRUE(test::wait_until([&] { return server.is_running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(server.get_restart_count(), 2);
  EXPECT_TRUE(logs.contains("Remote API server auto-restarted (restart #2)"));

  server.stop();
  ASSERT_TRUE(test::wait_until(gone, std::chrono::seconds(60)));
  d.window->running_health_check();  // within the 60 s back-off of the second start
  EXPECT_FALSE(server.is_running());
  EXPECT_EQ(server.get_restart_count(), 2);
  EXPECT_TRUE(logs.contains("Mobile server down (server thread is dead), backoff active ("));
}

TEST(MainWindowTick, ADeadPhoneServerIsRestartedWithGrowingBackOffs) {
  PhoneWorld p;
  p.server.running = false;  // the thread died
  p.tick();
  EXPECT_EQ(p.server.starts, 2);
  EXPECT_TRUE(p.logs.contains("CRITICAL: Mobile server DOWN (server thread is dead). Restarting immediately..."));
  EXPECT_TRUE(p.logs.contains("Remote API server auto-restarted (restart #2)"));
  ASSERT_EQ(p.trays(), 1u);
  EXPECT_EQ(p.d.tray.messages()[0].message, "Mobile server restarted (server thread is dead).");
  // Dead again within the 60 s back-off: logged, not restarted.
  p.server.running = false;
  p.d.sc.clock.advance(50);
  p.tick();
  EXPECT_EQ(p.server.starts, 2);
  EXPECT_TRUE(p.logs.contains("Mobile server down (server thread is dead), backoff active ("));
  p.d.sc.clock.advance(11);
  p.tick();
  EXPECT_EQ(p.server.starts, 3);
  // A start that throws waits 60 s; then the back-off grows with the count, capped at 120 s.
  p.server.running = false;
  p.d.sc.clock.advance(91);
  p.server.throw_next = true;
  p.tick();
  EXPECT_TRUE(p.logs.contains("Remote API auto-restart FAILED: "));
  EXPECT_TRUE(p.logs.contains("bind failed"));
  EXPECT_EQ(p.server.starts, 3);
  p.d.sc.clock.advance(50);
  p.tick();
  EXPECT_EQ(p.server.starts, 3);
  p.d.sc.clock.advance(11);
  p.tick();
  EXPECT_EQ(p.server.starts, 4);
  p.server.running = false;
  p.d.sc.clock.advance(110);
  p.tick();
  EXPECT_EQ(p.server.starts, 4);
  p.d.sc.clock.advance(11);
  p.tick();
  EXPECT_EQ(p.server.starts, 5);
  // A healthy tick clears the back-off.
  p.tick();
  EXPECT_EQ(p.d.window->mobile_restart_backoff_until, 0.0);
}

TEST(MainWindowTick, AFrozenPhoneServerIsStoppedAndStartedOnceItsThreadHasEnded) {
  PhoneWorld p;
  p.server.responsive = false;
  for (int i = 0; i < PHONE_PROBE_EVERY_TICKS - 1; ++i) p.tick();
  EXPECT_EQ(p.server.stops, 0);  // probed only every 30th tick
  p.tick();
  EXPECT_EQ(p.server.stops, 1);
  EXPECT_TRUE(p.logs.contains("CRITICAL: Mobile server FROZEN (event loop unresponsive (heartbeat stale)). Signalling shutdown..."));
  EXPECT_TRUE(p.d.window->mobile_restart_pending);
  // The old thread still holds the port: no start, no tray message.
  for (int i = 0; i < 3; ++i) p.tick();
  EXPECT_EQ(p.server.starts, 1);
  EXPECT_EQ(p.trays(), 0u);
  EXPECT_TRUE(p.logs.contains("Mobile server restart pending but old thread still shutting down"));
  p.server.dying = false;
  p.server.responsive = true;
  p.tick();
  EXPECT_EQ(p.server.starts, 2);
  EXPECT_FALSE(p.d.window->mobile_restart_pending);
  ASSERT_EQ(p.trays(), 1u);
  EXPECT_EQ(p.d.tray.messages()[0].message, "The mobile access server was restarted.");
  EXPECT_TRUE(p.logs.contains("Remote API server auto-restarted successfully (restart #2)"));
}

TEST(MainWindowTick, TurningThePhoneServerOffEndsItsSupervision) {
  PhoneWorld p;
  p.d.settings.set("remote_api_enabled", false);
  p.server.running = false;
  for (int i = 0; i < 40; ++i) p.tick();
  EXPECT_EQ(p.server.starts, 1);
  EXPECT_EQ(p.server.stops, 0);
}

// --- The service threads ------------------------------------------------------------------------

// Running services whose threads a test can end as a crash would: an armed
// thread's next wait on the services' clock throws out of its loop.
struct CrashWorld {
  test::LogCapture logs;
  std::unique_ptr<test::CrashingClock> clock;
  std::unique_ptr<test::Dashboard> d;
  CrashWorld() {
    // The link runs against a port nobody listens on: it waits out its back-off.
    const std::string base = "ws://127.0.0.1:" + std::to_string(test::free_port());
    d = std::make_unique<test::Dashboard>(
        [](Settings& s) {
          s.set("device_token", "tok");
          s.set("hmac_key", "tick-test-key");
        },
        true, nullptr, false, nullptr, [&](app::ServicesOptions& o) {
          clock = std::make_unique<test::CrashingClock>(*o.clock);
          o.clock = clock.get();
          o.link.base_url = base;
          o.link.clock = clock.get();
          o.link.max_tick_ms = 5;
        });
  }
  ~CrashWorld() {
    d.reset();  // before the clock the services wait on
  }
  // Ends the thread (started by `start` when given, once armed) and waits
  // until its owner could tell.
  bool crash(const std::string& thread, const std::function<bool()>& alive, const std::function<void()>& start = {}) {
    clock->arm(thread);
    if (start) start();
    const bool ended = test::wait_until([&] { return !alive(); }, std::chrono::seconds(60));
    clock->disarm(thread);
    return ended;
  }
  std::size_t trays() const { return d->tray.messages().size(); }
};

TEST(MainWindowTick, AServiceThreadFoundDeadIsStartedAgainWithItsAlert) {
  struct Case {
    const char* thread;
    std::function<bool(app::Services&)> alive;
    const char* line;
    const char* tray_title;  // nullptr: no tray message
    const char* tray_text;
    // Starts the thread for the case: the fixture's services leave the updater off.
    std::function<void(app::Services&)> start = {};
  };
  const Case cases[] = {
      {"signal-queue", [](app::Services& s) { return s.queue->worker_alive(); },
       "CRITICAL: Signal queue thread DIED! Auto-restarting...", "Signal Queue Restarted",
       "The signal processing thread crashed and was restarted. Check Activity Log for details."},
      {"position-tracker", [](app::Services& s) { return s.tracker->thread_alive(); },
       "CRITICAL: Position tracker thread DIED! Auto-restarting...", "Position Tracker Restarted",
       "The position monitoring thread crashed and was restarted."},
      {"expiry-guard", [](app::Services& s) { return s.expiry->thread_alive(); },
       "CRITICAL: Expiry guard thread DIED! Auto-restarting...", "Expiry Guard Restarted",
       "The 0DTE expiry monitoring thread crashed and was restarted."},
      {"updater", [](app::Services& s) { return s.updater->thread_alive(); }, "Updater thread died — restarting...",
       nullptr, nullptr, [](app::Services& s) { s.updater->start(); }},
      {"ws-client", [](app::Services& s) { return s.ws->thread_alive(); },
       "CRITICAL: WebSocket client thread DIED! Auto-restarting... No signals were being received!",
       "WebSocket Thread Restarted",
       "The signal connection thread crashed and is being restarted. Check Activity Log for details."},
  };
  CrashWorld f;
  auto& s = *f.d->services;
  auto& w = *f.d->window;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    if (!c.start) {
      ASSERT_TRUE(test::wait_until([&] { return c.alive(s); }, std::chrono::seconds(60)));
      w.running_health_check();  // alive: nothing to do
      EXPECT_FALSE(f.logs.contains(c.line));
    }
    const std::size_t trays = f.trays();
    ASSERT_TRUE(f.crash(c.thread, [&] { return c.alive(s); }, c.start ? [&] { c.start(s); } : std::function<void()>()));
    w.running_health_check();
    EXPECT_TRUE(f.logs.contains(c.line));
    if (c.tray_title) {
      ASSERT_EQ(f.trays(), trays + 1);
      const auto& m = f.d->tray.messages().back();
      EXPECT_EQ(m.title, c.tray_title);
      EXPECT_EQ(m.message, c.tray_text);
      EXPECT_EQ(m.kind, TrayIconKind::warning);
      EXPECT_EQ(m.msecs, 5000);
    } else {
      EXPECT_EQ(f.trays(), trays);
    }
    EXPECT_TRUE(test::wait_until([&] { return c.alive(s); }, std::chrono::seconds(60)));
  }
  EXPECT_TRUE(f.logs.contains("Restarting WebSocket client cleanly: thread_died"));
  EXPECT_TRUE(s.ws->is_running());
}

TEST(MainWindowTick, TheQueueAlertsOnceUntilHealthyWhileTheTrackerAlertsOnEveryRestart) {
  CrashWorld f;
  auto& s = *f.d->services;
  auto& w = *f.d->window;
  auto titled = [&](const char* title) {
    int n = 0;
    for (const auto& m : f.d->tray.messages()) n += m.title == title;
    return n;
  };
  const QString crashed = "⚠️ Signal queue thread crashed — auto-restarted";
  auto queue_alive = [&] { return s.queue->worker_alive(); };
  auto tracker_alive = [&] { return s.tracker->thread_alive(); };
  ASSERT_TRUE(f.crash("signal-queue", queue_alive));
  ASSERT_TRUE(f.crash("position-tracker", tracker_alive));
  w.running_health_check();
  EXPECT_EQ(titled("Signal Queue Restarted"), 1);
  EXPECT_EQ(titled("Position Tracker Restarted"), 1);
  EXPECT_EQ(f.d->status(), crashed);
  // Dead again before any check saw it healthy: restarted, not alerted.
  ASSERT_TRUE(test::wait_until(queue_alive, std::chrono::seconds(60)));
  ASSERT_TRUE(f.crash("signal-queue", queue_alive));
  ASSERT_TRUE(f.crash("position-tracker", tracker_alive));
  w.statusbar->setText("Ready");
  w.running_health_check();
  EXPECT_TRUE(test::wait_until(queue_alive, std::chrono::seconds(60)));
  EXPECT_EQ(titled("Signal Queue Restarted"), 1);
  EXPECT_EQ(f.d->status(), "Ready");
  EXPECT_EQ(titled("Position Tracker Restarted"), 2);
  // Seen healthy, then dead: alerted again.
  w.running_health_check();
  ASSERT_TRUE(f.crash("signal-queue", queue_alive));
  w.running_health_check();
  EXPECT_EQ(titled("Signal Queue Restarted"), 2);
  EXPECT_EQ(f.d->status(), crashed);
}

// --- A frozen broker ---------------------------------------------------------------------------

// Counts the paints of one widget.
struct PaintCounter : QObject {
  std::atomic<int> paints{0};
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST(MainWindowTick, WithTheBrokerFrozenTheTickStillCountsAndTheWindowRepaints) {
  test::Dashboard d;
  auto& w = *d.window;
  ASSERT_TRUE(test::qt_show_and_wait(w));
  PaintCounter counter;
  w.statusbar->installEventFilter(&counter);
  d.sc.exchange.freeze();
  // Each tick returns while the broker answers nothing; the refresh it starts waits on its worker.
  const auto before = w.ticks();
  for (int i = 0; i < 12; ++i) w.refresh_ui();
  EXPECT_EQ(w.ticks(), before + 12);
  EXPECT_TRUE(w.statusbar->text().startsWith("Ready • "));
  const int painted = counter.paints.load();
  w.statusbar->update();
  EXPECT_TRUE(test::qt_wait_until([&] { return counter.paints.load() > painted; }));
  w.statusbar->removeEventFilter(&counter);
  d.sc.exchange.unfreeze();
  d.services->stop();
}

}  // namespace
}  // namespace morvane::ui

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
#include <set>
#include <thread>

#include "app/services.h"
#include "dashboard_fixture.h"
#include "engine/signal_queue.h"
#include "signals/ws_client.h"
#include "common/value_read.h"
#include "support/signed_signal.h"
#include "support/ws_test_server.h"
#include "support/test_env.h"
#include "ui/main_window.h"
#include "ui/tray/tray_presenter.h"

namespace morvane::ui {
namespace {

// A dashboard whose quit hook records the exit code and counts the calls instead of ending the
// process. The hook captures `this`, so the object has to stay where it was built; its atomic
// members already rule out copying and moving. The counters are declared before the dashboard, so
// they are destroyed after it and a quit during teardown still finds them alive.
struct QuitWorld {
  std::atomic<int> quits{0};
  // -1 tells a hook that was never called from one called with 0.
  std::atomic<int> code{-1};
  std::unique_ptr<test::Dashboard> d;
  explicit QuitWorld(const std::function<void(Settings&)>& before = {}, bool connect = true) {
    d = std::make_unique<test::Dashboard>(before, connect, nullptr, false, [this](app::Services&, MainWindowOptions& o) {
      o.quit_app = [this](int c) {
        // The code is stored before the count goes up, so whoever sees the new count also sees the
        // code that belongs to it.
        code = c;
        ++quits;
      };
    });
  }
};

// Gives for each text the index of the first line containing it, or lines.size() if no line does.
// Lines {"a", "b"} and texts {"b", "x"} give {1, 2}: 1 is a hit, 2 means absent. Callers therefore
// check each index against the size before they compare neighbours for order.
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
    // Frozen only once the dashboard is built and connected, so it is the shutdown that meets the
    // frozen broker, not the connection.
    if (frozen_broker) qw.d->sc.exchange.freeze();
    // The checks below follow without a wait, so they rely on quit() returning only after the
    // services have stopped and the hook has run.
    w.quit();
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
      // Presence is checked apart from order: a missing text gets the index lines.size(), which is
      // larger than any real one and would pass the order check if it stood last.
      EXPECT_LT(at[i], logs.handler().lines().size()) << order[i];
      if (i > 0) {
        EXPECT_LT(at[i - 1], at[i]) << order[i];
      }
    }
    // A second request, and a close while it ends, change nothing.
    w.quit();
    QCloseEvent close;
    QCoreApplication::sendEvent(&w, &close);
    // An accepted event means the close was neither refused nor turned into another shutdown; the
    // count of one below confirms the latter.
    EXPECT_TRUE(close.isAccepted());
    EXPECT_EQ(qw.quits.load(), 1);
  }
}

TEST(WindowQuit, AcknowledgementsStillWaitingAreCountedAndWithoutASocketNotSent) {
  test::LogCapture logs;
  QuitWorld qw;
  auto& w = *qw.d->window;
  // Without a socket the acknowledgements stay pending instead of going out, which the snapshot
  // below shows before the shutdown counts the same three.
  for (const char* id : {"ack-0001", "ack-0002", "ack-0003"}) qw.d->services->ws->send_ack(id, "received");
  EXPECT_EQ(w.snapshot_pending_acks().size(), 3u);
  w.quit();
  EXPECT_TRUE(logs.contains("Flushing 3 pending ACKs before shutdown..."));
  EXPECT_FALSE(logs.contains("did not flush within 5s budget"));  // nothing was tried without a socket
  EXPECT_EQ(qw.quits.load(), 1);
}

// A quit while the link owes three acknowledgements on its open socket and
// an entry waits for its fill. The link's thread is held at the service's
// welcome, before its own flush, so the three still wait when the shutdown
// reaches them; it is let go at `release_at`.
TEST(WindowQuit, AcknowledgementsOnALiveSocketAreFlushedOrCountedAndAnEntryFilledMeanwhileGetsItsExitsFirst) {
  struct Case {
    const char* name;
    const char* release_at;  // the log line that lets the link's thread go
    bool budget_spent;
  };
  // The cases differ only in when the link's thread is let go. Released at the flushing line, it
  // still has the budget to send; released at the line that reports the budget as spent, it comes
  // too late, and the three stay owed.
  const Case cases[] = {
      {"flushed", "Flushing 3 pending ACKs before shutdown...", false},
      {"budget_spent", "3 ACK(s) did not flush within 5s budget — server will reconcile on next reconnect", true},
  };
  // Used both in the settings and to sign the signal, so the two have to stay the same for the
  // signature to match.
  constexpr const char* KEY = "quit-test-key";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    test::GuiApp gui;
    test::WsTestServer server;
    server.set_greeting({R"({"type": "welcome"})"});
    // Nothing here advances this clock, so the link's time stands still for the whole case. It is
    // declared before the dashboard, as are the server and the counter, because the services keep
    // its address and the dashboard has to be destroyed first.
    VirtualClock link_clock{VirtualClock::Options{.auto_advance = false}};
    std::atomic<int> quits{0};
    test::Dashboard d(
        [&](Settings& s) {
          // The long entry timeout keeps the entry waiting, so it is the shutdown that cancels it
          // and not its own expiry.
          s.set_many({{"device_token", "tok"}, {"hmac_key", KEY}, {"entry_timeout_seconds", 7200},
                      {"tp_enabled", true}, {"tp_mode", "%"}, {"tp_value", 20.0}, {"sl_enabled", true},
                      {"sl_mode", "%"}, {"sl_value", 40.0}});
        },
        false, nullptr, false, [&](app::Services&, MainWindowOptions& o) { o.quit_app = [&](int) { ++quits; }; },
        [&](app::ServicesOptions& o) {
          o.link.base_url = server.base();
          o.link.device_id = [] { return std::string("dev-quit"); };
          o.link.clock = &link_clock;
          o.link.max_tick_ms = 5;
        },
        test::paced_clock(0.005));
    auto& s = *d.services;
    // Owed from before the link came up.
    const std::vector<std::string> owed = {"ack-owed-1", "ack-owed-2", "ack-owed-3"};
    for (const auto& id : owed) s.ws->send_ack(id, "received");
    std::atomic<bool> release{false};
    // Set before start(), or the link could connect and flush before there is anything to hold it.
    // The callback spins on the link's thread until `release` is set.
    s.ws->on_connected = [&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    s.start();
    ASSERT_TRUE(test::wait_until([&] { return s.ws->is_connected() && s.ib->is_ready(); }, std::chrono::seconds(60)));
    EXPECT_EQ(d.window->snapshot_pending_acks().size(), 3u);

    // Asked above the signal's cap: the entry waits, and its cancel will not
    // land; bid below the take-profit, so the exits rest.
    const auto contract = d.sc.spxw(5850, "C");
    // With the later fill at 2.0, a take-profit of 20 % lies at 2.4 and a stop of 40 % at 1.2. The
    // bid of 1.9 is between them, so neither exit is triggered and both can be counted at the end.
    d.sc.quote(contract, 1.9, 2.6);
    const std::string id = std::string("sig-quit-") + c.name;
    s.queue->enqueue(test::signed_signal(id, d.sc.clock.now(), d.sc.exchange.today(), KEY));
    int entry = 0;
    // Waits until the stored trade carries a broker order id. A missing row or an unreadable value
    // counts as 0 and keeps the wait going; the id is needed to delay the cancel and to fill the
    // order.
    ASSERT_TRUE(test::wait_until(
        [&] {
          const auto row = s.db->get_trade(id);
          entry = row ? static_cast<int>(value::read_whole(row->value("entry_order_id", Json())).value_or(0)) : 0;
          return entry > 0;
        },
        std::chrono::seconds(60)));
    // Set before quit(), so the cancel is accepted but does not take effect during the test and
    // the fill gets in first.
    d.sc.exchange.set_cancel_latency(entry, 1e9);

    // The entry fills while its cancel is on the way; the link's thread goes at its line.
    std::thread market([&] {
      // Runs on its own thread because quit() holds the test's thread until the shutdown is over.
      // The log shows the first eight characters of the id, "sig-quit" in both cases; each case
      // has its own log capture, so they do not mix.
      if (test::wait_until([&] { return logs.contains("Cancel accepted for " + id.substr(0, 8)); },
                           std::chrono::seconds(60)))
        d.sc.exchange.fill_order(entry, 1, 2.0);
      // The release below follows even if this wait or the one before it times out; otherwise the
      // link's thread would spin for good.
      test::wait_until([&] { return logs.contains(c.release_at); }, std::chrono::seconds(60));
      release = true;
    });
    d.window->quit();
    market.join();
    EXPECT_EQ(quits.load(), 1);

    // The exits have to be placed before the acknowledgements are flushed: protecting the new
    // position comes ahead of reporting.
    std::vector<std::string> order = {"Shutdown: Cancelling any in-flight trade…",
                                      "Entry filled during cancel: 1 contracts",
                                      "TP placed: SELL 1x",
                                      "SL placed: SELL 1x",
                                      "Shutdown: Flushing pending ACKs…",
                                      "Flushing 3 pending ACKs before shutdown..."};
    // The budget runs out within the flush step, so its line belongs between the flushing line and
    // the disconnect.
    if (c.budget_spent) order.push_back(c.release_at);
    order.insert(order.end(), {"Shutdown: Disconnecting from signal service…", "Shutdown: Disconnecting from IB…",
                               "Shutdown: Finalizing local database…"});
    const auto lines = logs.handler().lines();
    const auto at = positions_of(lines, order);
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_LT(at[i], lines.size()) << order[i];
      if (i > 0) {
        EXPECT_LT(at[i - 1], at[i]) << order[i];
      }
    }
    EXPECT_EQ(logs.contains("did not flush within 5s budget"), c.budget_spent);
    // The position is protected at the broker.
    int sells = 0;
    for (const auto& o : d.sc.exchange.working_orders())
      sells += o.order.action == "SELL" && o.contract.con_id == contract.con_id;
    // The two are the take-profit and the stop, both still working after the shutdown.
    EXPECT_EQ(sells, 2);
    // Flushed: the service heard of everything before the link closed. Once the
    // budget is spent the link closes with them still owed.
    if (c.budget_spent) continue;
    // Entries read like "ack-owed-1:received". A set drops repeats, so the checks ask that each
    // was heard at least once, not exactly once.
    std::set<std::string> heard;
    for (const auto& frame : server.received()) {
      // Parsing without exceptions: a frame that is not valid JSON gives a discarded value, which
      // is no object and is skipped.
      const Json m = Json::parse(frame, nullptr, false);
      if (m.is_object() && m.value("type", "") == "ack")
        heard.insert(m.value("signal_id", "") + ":" + m.value("status", ""));
    }
    for (const auto& owed_id : owed) EXPECT_TRUE(heard.count(owed_id + ":received")) << owed_id;
    // The signal taken in while the link's thread was held has to be reported as executed too, not
    // just the three owed from before.
    EXPECT_TRUE(heard.count(id + ":executed")) << id;
  }
}

TEST(WindowClose, HidesToTheTrayOrQuitsAsTheSettingSays) {
  QuitWorld qw({}, false);
  auto& w = *qw.d->window;
  w.show();
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(qw.quits.load(), 0);
  EXPECT_FALSE(qw.d->services->stopped());
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(qw.d->tray.messages().empty());
  const auto& m = qw.d->tray.messages().back();
  EXPECT_EQ(m.title, "Morvane");
  EXPECT_EQ(m.message, "Running in the background. Double-click tray icon to open.");
  EXPECT_EQ(m.kind, TrayIconKind::information);
  EXPECT_EQ(m.msecs, 2000);
  // Shown again from the tray, then closed with the setting off: the whole shutdown.
  w.show_window();
  EXPECT_TRUE(w.isVisible());
  // Changed on the running window, so the next close has to follow the new value without a
  // restart.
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
  // The widths place the limits: compact begins somewhere between 650 and 710, ultra between 510
  // and 650. Their order moves the window both ways, and from 710 to 510 and 510 to 900 it crosses
  // both limits in one step.
  for (const Case c : {Case{650, true, false}, Case{500, true, true}, Case{710, false, false}, Case{510, true, true},
                       Case{900, false, false}}) {
    w.resize(c.width, 700);
    ASSERT_TRUE(test::qt_wait_until([&] { return w.width() == c.width; })) << c.width;
    EXPECT_EQ(w.compact_mode_active, c.compact) << c.width;
    // isHidden() tells whether the widget itself was hidden, whatever the state of its parents, so
    // it reflects the layout's own choice.
    EXPECT_EQ(w.pos_header_frame->isHidden(), c.compact) << c.width;
    EXPECT_EQ(w.closed_header_frame->isHidden(), c.compact) << c.width;
    EXPECT_EQ(w.pnl_group->isHidden(), c.ultra) << c.width;
    EXPECT_EQ(w.live_orders_group->isHidden(), c.ultra) << c.width;
    EXPECT_EQ(w.sig_group->isHidden(), c.ultra) << c.width;
    EXPECT_EQ(w.today_stats_group->isHidden(), c.ultra) << c.width;
  }
  // A wider threshold from the settings.
  qw.d->settings.set("compact_mode_width_threshold", 1000);
  // 950 is wider than the 900 that was not compact above, so only the new threshold of 1000 can
  // make it compact.
  w.resize(950, 700);
  ASSERT_TRUE(test::qt_wait_until([&] { return w.width() == 950; }));
  EXPECT_TRUE(w.compact_mode_active);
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
  // Moves the window away from the stored width, so that 812 afterwards can only come from the
  // restore.
  w.resize(900, 700);
  w.restore_geometry();
  EXPECT_EQ(w.width(), 812);
  // Damaged texts and a value of another type lose only the saved layout.
  for (const Json& bad : {Json{{"geometry", "@@not base64@@"}, {"state", 5}}, Json("geometry"), Json::array()}) {
    qw.d->settings.set("ui_state", bad);
    w.restore_geometry();
    // Still the width of the good restore: a bad value neither throws nor resizes the window.
    EXPECT_EQ(w.width(), 812);
  }
}

TEST(TrayPresenter, OwnsItsIconWithTheMenuAndDrawsTheFallback) {
  test::GuiApp gui;
  const QImage image = drawn_tray_image();
  EXPECT_EQ(image.size(), QSize(32, 32));
  EXPECT_EQ(QColor(image.pixel(1, 1)), QColor(70, 130, 200));
  // Looks for one light pixel. The background (70, 130, 200) has a lightness of (200 + 70) / 2 =
  // 135, well under 200, so only the letter can pass.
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
    // Triggering while collecting shows that each entry is wired: three entries that are not
    // separators make three calls in total.
    if (!a->isSeparator()) a->trigger();
  }
  EXPECT_EQ(entries, (QStringList{"Show", "Toggle Kill Switch", "-", "Quit"}));
  EXPECT_EQ(shown + toggled + quit, 3);
  // The signals are emitted by hand, so no real desktop tray is needed. The double click counts as
  // an activation and the context request does not, which leaves the count at 1.
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::DoubleClick);
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::Context);
  EXPECT_EQ(activated, 1);
  tray.hide_icon();
  EXPECT_FALSE(tray.icon()->isVisible());
}

}  // namespace
}  // namespace morvane::ui

// The window's answers to the services' events: the link renderings, the
// alerts of tracker, queue, bridge, updater and expiry guard, and the boxes
// that must never stack. Slots are reached through the window's own signals,
// as the services reach them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>

#include "app/services.h"
#include "broker/client_factory.h"
#include "common/value_read.h"
#include "storage/local_db.h"
#include "mobile/mobile_cache.h"
#include "signals/ws_client.h"
#include "support/modal_driver.h"
#include "support/signed_signal.h"
#include "support/sim_gateway_process.h"
#include "support/trade_rows.h"
#include "support/test_env.h"
#include "support/ws_test_server.h"
#include "ui/main_window.h"
#include "ui/widgets/emergency_banner.h"
#include "ui/widgets/notification_center.h"
#include "dashboard_fixture.h"

namespace morvane::ui {
namespace {

using test::RecordingTray;

// Matches whole strings. The tests pass it everything played since the fixture was built, so the
// expected numbers add up over a test.
int count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

// Null until the first message. It points into the tray's list, so fetch it again after each event
// instead of keeping it across one.
const RecordingTray::Message* last_tray(const test::Dashboard& d) {
  return d.tray.messages().empty() ? nullptr : &d.tray.messages().back();
}

TEST(MainWindowEvents, TheServiceLinkFollowsItsStateTableAndPlaysConnectedOncePerEntry) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  struct Step {
    Json record;
    const char* dot;
    const char* label;
  };
  // The steps run in order on one window, because the sound depends on the state before. Phases
  // compare without regard to case, a missing phase counts as disconnected, and the connected flag
  // alone is not enough: true with "stopping" still shows an error. Steps 1, 4 and 8 enter the
  // connected state, while step 2 only repeats it.
  const Step steps[] = {
      {{{"connected", true}, {"phase", "connected"}}, "ok", "Server: Connected"},
      {{{"connected", true}, {"phase", "CONNECTED"}}, "ok", "Server: Connected"},
      {{{"connected", false}, {"phase", "stale"}}, "warn", "Server: Stale — reconnecting..."},
      {{{"connected", true}, {"phase", "connected"}}, "ok", "Server: Connected"},
      {{{"connected", false}, {"phase", "connecting"}}, "warn", "Server: Connecting..."},
      {{{"connected", false}}, "error", "Server: Disconnected"},
      {{{"connected", true}, {"phase", "stopping"}}, "error", "Server: Disconnected"},
      {{{"connected", true}, {"phase", "connected"}}, "ok", "Server: Connected"},
  };
  for (const auto& step : steps) {
    Q_EMIT w.ws_state_sig(step.record);
    // The slots run from the event loop, so nothing on the window may be read before this drain.
    test::qt_drain();
    EXPECT_EQ(w.ws_dot->status(), step.dot) << step.record.dump();
    EXPECT_EQ(w.ws_label->text(), step.label) << step.record.dump();
    // The report is kept as it came, with the phase's original spelling.
    EXPECT_EQ(w.last_ws_diag, step.record);
  }
  // Entered three times; the repeated report in a row plays nothing.
  EXPECT_EQ(count(d.sounds_played(), "connected"), 3);
}

TEST(MainWindowEvents, ABrokerDisconnectRewritesTheBadgeFromTheStoredModeAsPaperOrLive) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  // Only "live" gives the LIVE badge. An unknown or empty mode falls back to PAPER, and the case
  // of the stored text does not matter.
  const struct {
    const char* mode;
    const char* text;
    const char* color;
  } cases[] = {{"live", "  LIVE  ", "#ff6b6b"}, {"Paper", "  PAPER  ", "#4ade80"}, {"demo", "  PAPER  ", "#4ade80"},
               {"", "  PAPER  ", "#4ade80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    d.settings.set("trading_mode", c.mode);
    Q_EMIT w.connection_changed("ib", false);
    test::qt_drain();
    EXPECT_EQ(w.mode_label->text(), c.text);
    const QString style = w.mode_label->styleSheet();
    EXPECT_TRUE(style.contains(QString("color: %1; border: 1px solid %1;").arg(c.color))) << style.toStdString();
    // Qt reads eight hex digits as alpha first, so "#ff6b6b" becomes "#20ff6b6b": the same colour
    // at 32 of 255 opacity.
    EXPECT_TRUE(style.contains(QString("background: #20") + QString(c.color).mid(1))) << style.toStdString();
    EXPECT_TRUE(style.contains("border-radius: 3px; font-weight: bold; font-size: 11px; padding: 2px 6px;"))
        << style.toStdString();
  }
}

TEST(MainWindowEvents, OnlyConnectedAndConnectingEndACleanRestart) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  // "connecting" ends the restart although the link is not up yet, so the phase counts here and
  // not just the flag.
  for (const auto& [phase, connected, cleared] : {std::tuple{"connected", true, true}, {"connecting", false, true},
                                                  {"stale", false, false}, {"disconnected", false, false}}) {
    {
      // Set anew for each phase, since a flag cleared by the one before would make the next check
      // pass by itself. The inner scope releases the lock before the emit; a slot taking it on
      // this thread would otherwise deadlock.
      std::lock_guard lock(w.ws_restart_lock);
      w.ws_restart_in_progress = true;
    }
    Q_EMIT w.ws_state_sig(Json{{"connected", connected}, {"phase", phase}});
    test::qt_drain();
    EXPECT_EQ(!w.ws_restart_running(), cleared) << phase;
  }
}

TEST(MainWindowEvents, ProtectionAlertsByStatusOnceInTenSecondsPerFingerprint) {
  test::LogCapture logs;
  test::Dashboard d({}, false);
  auto& w = *d.window;
  // The window names this contract "SPXW 5800.0C": the strike keeps one decimal and the right
  // shrinks to its first letter. Of the signal id only the first eight characters are used,
  // "abcdef12".
  const Json trade = {{"signal_id", "abcdef123456"}, {"symbol", "SPXW"}, {"strike", 5800.0}, {"right", "CALL"}};
  struct Case {
    const char* status;
    const char* line;
    const char* title;
    TrayIconKind kind;
    int ms;
  };
  const Case cases[] = {
      {"repair_attempt_started", "⚠ Repairing protection for SPXW 5800.0C: TP+SL", "Protection Repair Started",
       TrayIconKind::warning, 5000},
      {"repair_ok", "✓ Protection restored for SPXW 5800.0C", "Protection Restored", TrayIconKind::information, 5000},
      {"repair_failed", "✗ Protection repair FAILED for SPXW 5800.0C", "Protection Repair Failed",
       TrayIconKind::critical, 10000},
      {"repair_failed_terminal", "✗ Protection repair STOPPED for SPXW 5800.0C", "Protection Repair Stopped",
       TrayIconKind::critical, 10000},
  };
  for (const auto& c : cases) {
    // Counted per case: two equal reports in a row may add one message only. The cases do not hold
    // each other back, because the status is part of the fingerprint.
    const auto before = d.tray.messages().size();
    Q_EMIT w.protection_issue_sig(trade, "TP+SL", c.status);
    Q_EMIT w.protection_issue_sig(trade, "TP+SL", c.status);  // the same report again at once
    test::qt_drain();
    ASSERT_EQ(d.tray.messages().size(), before + 1) << c.status;
    EXPECT_EQ(d.status(), c.line);
    EXPECT_EQ(last_tray(d)->title, c.title);
    EXPECT_EQ(last_tray(d)->kind, c.kind);
    EXPECT_EQ(last_tray(d)->msecs, c.ms);
  }
  EXPECT_TRUE(logs.contains("Protection repair failed for abcdef12 (SPXW 5800.0C)"));
  // Another missing set is another fingerprint; after 10 s the same one alerts again.
  Q_EMIT w.protection_issue_sig(trade, "TP", "repair_ok");
  test::qt_drain();
  // Four alerts from the table and one for the new set "TP".
  EXPECT_EQ(d.tray.messages().size(), 5u);
  // The TP+SL "repair_ok" was last shown in the table at the old time. Moving the simulated clock
  // 10.5 s on puts it past the ten-second window without any real waiting.
  d.sc.clock.advance(10.5);
  Q_EMIT w.protection_issue_sig(trade, "TP+SL", "repair_ok");
  test::qt_drain();
  EXPECT_EQ(d.tray.messages().size(), 6u);
  // A status without an alert shows nothing but is remembered; old prints are pruned.
  Q_EMIT w.protection_issue_sig(trade, "SL", "something_else");
  test::qt_drain();
  EXPECT_EQ(d.tray.messages().size(), 6u);
  // The key is the short signal id, the missing set and the status, joined by colons.
  EXPECT_EQ(w.protection_issue_seen.count("abcdef12:SL:something_else"), 1u);
  // Ages every remembered fingerprint by more than an hour, so that pruning has to drop them all.
  d.sc.clock.advance(3601);
  w.prune_ui_caches();
  EXPECT_TRUE(w.protection_issue_seen.empty());
}

TEST(MainWindowEvents, SignalPathTextsOnTheStatusLine) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  const Json signal = {{"signal_id", "s1"}, {"symbol", "SPXW"}, {"strike", 5850.0}, {"right", "CALL"}};
  struct Case {
    Json result;
    const char* line;
  };
  // A positive price is shown with two decimals, 2.345 as $2.35; a zero or absent one drops the
  // "@" part altogether. A reason on an executed result does not make it a failure: it is appended
  // behind a warning sign.
  const Case cases[] = {
      {{{"status", "executed"}, {"fill_price", 2.345}}, "✓ FILLED: SPXW 5850.0C @ $2.35"},
      {{{"status", "executed"}, {"fill_price", 0}}, "✓ FILLED: SPXW 5850.0C"},
      {{{"status", "executed"}}, "✓ FILLED: SPXW 5850.0C"},
      {{{"status", "executed"}, {"fill_price", 1.5}, {"reason", "warning_oca_not_verified_manual_monitoring_active"}},
       "✓ FILLED: SPXW 5850.0C @ $1.50 ⚠ warning_oca_not_verified_manual_monitoring_active"},
  };
  for (const auto& c : cases) {
    Q_EMIT w.signal_processed_sig(signal, c.result);
    test::qt_drain();
    EXPECT_EQ(d.status(), c.line);
  }
  EXPECT_EQ(count(d.sounds_played(), "order_filled"), 4);

  Q_EMIT w.signal_rejected_sig(Json{{"symbol", "SPXW"}}, "queue_full");
  test::qt_drain();
  EXPECT_EQ(d.status(), "Signal SPXW ?? rejected: queue_full");

  Q_EMIT w.signal_received(signal);
  test::qt_drain();
  // Unlike the fill texts, this one writes the right in full, after a space.
  EXPECT_EQ(d.status(), "Signal received: SPXW 5850.0 CALL");
  EXPECT_EQ(w.signal_cards(), 1);
  EXPECT_EQ(count(d.sounds_played(), "signal_received"), 1);
}

TEST(MainWindowEvents, ATerminalRejectionAlertsCutsItsTextsAndKeepsTheWholeReasonForThePhone) {
  test::LogCapture logs;
  test::Dashboard d({}, false);
  // Longer than both display limits, so every cut shows: the tray message keeps 200 characters and
  // adds dots, the status line keeps 100 without dots, and the cache holds all 250.
  const QString reason = QString("R").repeated(250);
  Q_EMIT d.window->terminal_rejection_sig(0, 201, reason);
  test::qt_drain();
  ASSERT_NE(last_tray(d), nullptr);
  EXPECT_EQ(last_tray(d)->title, "Order Rejected by Broker");
  EXPECT_EQ(last_tray(d)->message, QString("R").repeated(200) + "...");
  EXPECT_EQ(last_tray(d)->kind, TrayIconKind::critical);
  EXPECT_EQ(last_tray(d)->msecs, 30000);
  EXPECT_EQ(d.status(), "⚠ Broker rejected order: " + QString("R").repeated(100));
  EXPECT_EQ(count(d.sounds_played(), "alert"), 1);
  const auto stored = d.services->mobile_cache.get(mobile::KEY_LAST_REJECTION);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["error_code"], 201);
  EXPECT_EQ((*stored)["reason"], reason.toStdString());
  EXPECT_TRUE(logs.contains("TERMINAL ORDER REJECTION [IB 201]: RRR"));
  // The read-only notice carries no order: no trade is looked for.
  EXPECT_FALSE(logs.contains("Aborted signal"));
  // The line above rules out a trade that was found and aborted, this one an attempt that failed.
  // Together they show that none was made for order id 0.
  EXPECT_FALSE(logs.contains("Signal abort after terminal rejection failed"));
}

TEST(MainWindowEvents, ExpiryGuardAlerts) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  // The store is shared by the whole process. Emptying it here and again at the end keeps entries
  // of other tests out of the checks and leaves none behind.
  notification_store().clear();
  const Json trade = {{"signal_id", "zero-dte-1"}, {"symbol", "SPXW"}, {"strike", 5800.0}, {"right", "PUT"}};
  Q_EMIT w.zero_dte_close_failed_sig(trade, "no bid");
  test::qt_drain();
  ASSERT_NE(w.emergency_banner, nullptr);
  // The banner's id is "0dte_" followed by the signal id.
  EXPECT_EQ(w.emergency_banner->alert_ids(), std::vector<std::string>{"0dte_zero-dte-1"});
  ASSERT_FALSE(notification_store().items().empty());
  EXPECT_EQ(notification_store().items().front().title, "0DTE close failed — SPXW 5800.0P");
  EXPECT_EQ(notification_store().items().front().variant, "danger");
  EXPECT_EQ(last_tray(d)->title, "⚠️ 0DTE CLOSE FAILED!");
  EXPECT_TRUE(last_tray(d)->message.startsWith("CRITICAL: Failed to auto-close SPXW 5800.0P before expiry!\nError: no bid\n"));
  // One failed close plays the error sound twice. Each blocked warning below plays it once, hence
  // 5 at the end.
  EXPECT_EQ(count(d.sounds_played(), "error"), 2);

  // A count of zero or less is worded as "your" instead of a number. The 12.6 minutes are rounded,
  // not cut, to 13.
  for (const auto& [n, word] : {std::pair{-1, "your"}, std::pair{0, "your"}, std::pair{3, "3"}}) {
    Q_EMIT w.zero_dte_close_blocked_sig(n, 12.6);
    test::qt_drain();
    // New notifications go to the front, so front() is the one just raised.
    EXPECT_EQ(notification_store().items().front().body,
              std::string(word) + " 0DTE position(s) cannot be auto-closed (13 min to session end). Restart IB "
                                  "Gateway now or close positions manually.");
    EXPECT_TRUE(last_tray(d)->message.startsWith(QString("IB is DISCONNECTED with ") + word +
                                                 " open 0DTE position(s) and 13 min to CBOE session end."));
  }
  EXPECT_EQ(count(d.sounds_played(), "error"), 5);
  notification_store().clear();
}

TEST(MainWindowEvents, AStalledCloseIsACriticalTrayMessageAndTheStatusLine) {
  test::Dashboard d({}, false);
  // The text arrives ready-made and goes to the status line unchanged.
  Q_EMIT d.window->close_stalled_sig(Json{{"signal_id", "abc"}}, "Close of SPXW 5800.0C stalled");
  test::qt_drain();
  ASSERT_NE(last_tray(d), nullptr);
  EXPECT_EQ(last_tray(d)->title, "Close Stalled");
  EXPECT_EQ(last_tray(d)->kind, TrayIconKind::critical);
  EXPECT_EQ(d.status(), "Close of SPXW 5800.0C stalled");
}

TEST(MainWindowEvents, AnUpdateIsATrayNoticeOrAPlainTextBox) {
  test::Dashboard d({}, false);
  // The last argument decides the form: false gives a passing tray notice, true a box the user has
  // to close.
  Q_EMIT d.window->update_available_sig("1.4.0", "https://example.test/get", false);
  test::qt_drain();
  ASSERT_NE(last_tray(d), nullptr);
  EXPECT_EQ(last_tray(d)->title, "Update Available");
  EXPECT_EQ(last_tray(d)->message, "Morvane v1.4.0 is available.");
  EXPECT_EQ(last_tray(d)->kind, TrayIconKind::information);

  test::ModalDriver boxes;
  // A message box blocks in its own event loop, so its answer has to be lined up before the event
  // that opens it.
  boxes.answer(QMessageBox::Ok).arm();
  // The link carries markup on purpose. As plain text the tags appear literally in the box instead
  // of turning into a clickable link.
  Q_EMIT d.window->update_available_sig("2.0.0", "<a href='x'>https://example.test/get</a>", true);
  ASSERT_TRUE(test::qt_wait_until([&] { return boxes.boxes().size() == 1; }));
  EXPECT_EQ(boxes.boxes()[0].title, "Update Required");
  EXPECT_EQ(boxes.boxes()[0].text,
            "A critical update (v2.0.0) is required.\nPlease download from: <a href='x'>https://example.test/get</a>");
  EXPECT_EQ(boxes.boxes()[0].format, Qt::PlainText);
}

// A second event of a kind whose box is up skips its box, so nested loops never pile up.
TEST(MainWindowEvents, AtMostOneBoxOfAKindIsOpen) {
  struct Case {
    const char* kind;
    std::function<void(MainWindow&)> raise;
  };
  const Case cases[] = {
      {"Disconnected", [](MainWindow& w) { Q_EMIT w.force_disconnect_sig(); }},
      {"Update Required", [](MainWindow& w) { Q_EMIT w.update_available_sig("9.0", "x", true); }},
  };
  for (const auto& c : cases) {
    test::Dashboard d({}, false);
    test::ModalDriver boxes;
    // Two answers for three events: one for the first box and one for the box raised after it has
    // closed. The event in between must not use any.
    boxes.answer(QMessageBox::Ok).answer(QMessageBox::Ok).arm();
    // Both events are waiting before the loop runs, so the second is delivered while the first
    // one's box is up.
    c.raise(*d.window);
    c.raise(*d.window);
    // Waiting for box_open to turn false matters for the third event, which would be skipped if
    // the kind still counted as open.
    ASSERT_TRUE(test::qt_wait_until([&] { return boxes.boxes().size() == 1 && !d.window->box_open(c.kind); }));
    // Gives a wrongly opened second box the chance to appear before the count is read.
    test::qt_drain();
    EXPECT_EQ(boxes.boxes().size(), 1u) << c.kind;
    EXPECT_EQ(boxes.boxes()[0].title, c.kind);
    // Once it is closed, the next one shows again.
    c.raise(*d.window);
    ASSERT_TRUE(test::qt_wait_until([&] { return boxes.boxes().size() == 2; })) << c.kind;
  }
}

// --- The window wires and starts the services -------------------------------------------------

constexpr const char* KEY = "window-events-key";

// The dashboard fixture with a loopback signal service, wired and started by the window.
struct WiredWindow {
  // The order of the members matters. They are destroyed from the last to the first, so the
  // dashboard goes before link_clock and server, which its services still use, and the application
  // object goes last. The three raw pointers lead into d and are valid only as long as it is.
  test::GuiApp gui;
  test::WsTestServer server;
  VirtualClock link_clock{VirtualClock::Options{.auto_advance = false}};
  std::unique_ptr<test::Dashboard> d;
  app::Services* services = nullptr;
  MainWindow* window = nullptr;
  test::SimScenario* sim = nullptr;

  explicit WiredWindow(const std::function<void(Settings&)>& before = {},
                       const std::function<void(app::ServicesOptions&)>& more = {}) {
    // Has to be set before the dashboard is built, because the window starts the services and the
    // link may connect straight away.
    server.set_greeting({R"({"type": "welcome"})"});
    d = std::make_unique<test::Dashboard>(
        [&](Settings& s) {
          s.set("device_token", "tok");
          // The same KEY signs the signals the tests send, so the link and the signer agree.
          s.set("hmac_key", KEY);
          // Runs after the defaults so that a test can override them, for example by emptying
          // device_token.
          if (before) before(s);
        },
        false, nullptr, true, nullptr,
        [&](app::ServicesOptions& o) {
          o.link.base_url = server.base();
          o.link.device_id = [] { return std::string("dev-window"); };
          // The link runs on a clock of its own, so moving the simulator's clock does not touch
          // it.
          o.link.clock = &link_clock;
          o.link.max_tick_ms = 5;
          // Called last, when the options are filled in, so a test can read them or wrap what is
          // there.
          if (more) more(o);
        });
    services = d->services.get();
    window = d->window.get();
    sim = &d->sc;
  }
  std::vector<std::string> played() { return d->sounds_played(); }
};

TEST(MainWindowEvents, TheWindowStartsTheServicesAndTheLinksReachTheBar) {
  test::LogCapture logs;
  WiredWindow f;
  EXPECT_TRUE(f.services->started());
  EXPECT_TRUE(logs.contains("Starting all services..."));
  // The services connect on their own while the window is kept alive by this loop, so the state is
  // polled with a generous limit instead of being read at once.
  ASSERT_TRUE(test::qt_wait_until([&] { return f.window->ib_label->text() == "IB: Connected"; },
                                  std::chrono::seconds(60)));
  EXPECT_EQ(f.window->ib_dot->status(), "ok");
  EXPECT_EQ(f.window->acct_id_label->text(), "DU1234567");
  EXPECT_EQ(f.window->mode_label->text().trimmed(), "PAPER");
  ASSERT_TRUE(test::qt_wait_until([&] { return f.window->ws_label->text() == "Server: Connected"; },
                                  std::chrono::seconds(60)));
  EXPECT_EQ(f.window->ws_dot->status(), "ok");
  // The broker link and the server link each play the sound on connecting, which makes at least
  // two.
  ASSERT_TRUE(test::qt_wait_until([&] { return count(f.played(), "connected") >= 2; }, std::chrono::seconds(60)));

  // The broker drops: the bar, the account label and the badge from the stored mode.
  f.services->ib->disconnect();
  ASSERT_TRUE(test::qt_wait_until([&] { return f.window->ib_label->text() == "IB: Disconnected"; }));
  EXPECT_EQ(f.window->ib_dot->status(), "error");
  // The account id is cleared, so the bar does not name an account that is no longer connected.
  EXPECT_EQ(f.window->acct_id_label->text(), "");
}

// The broker link over the wire to the simulated gateway program: a connect,
// the gateway dropping the client, the bridge's own reconnect.
TEST(MainWindowEvents, OverTheWireTheBrokersConnectsAndDropsDriveTheBar) {
  test::LogCapture logs;
  const std::string start = std::to_string(static_cast<long>(test::SCENARIO_START));
  test::SimGatewayProcess gw(MORVANE_SIMGW_PATH, {"--start", start, "--accounts", "DU7654321=125000"});
  // Everything below needs the gateway program, so stop here and print what it wrote.
  ASSERT_TRUE(gw.ready()) << gw.output();
  // Stored live against a paper account: each connect's mode check shows its box.
  test::ModalDriver boxes;
  boxes.answer(QMessageBox::Ok).answer(QMessageBox::Ok).arm();
  test::Dashboard d([](Settings& s) { s.set("trading_mode", "live"); }, true, {}, true, {},
                    [&](app::ServicesOptions& o) {
                      // The gateway is a process of its own and does not follow the fixture's
                      // simulated clock, so the services use real time.
                      o.clock = &system_clock();
                      // Replaces the fixture's broker client with the one that talks over a
                      // socket, to the port the gateway reports.
                      o.broker_client = [] { return broker::make_tws_client(); };
                      o.pinned_port = gw.port();
                    });
  auto& w = *d.window;
  const std::string scheduled = "IB connected — scheduling trade recovery";
  // Counts matching lines, because contains() could not tell the second connect's recovery from
  // the first one's.
  auto lines_with = [&](const std::string& text) {
    int n = 0;
    for (const auto& line : logs.handler().lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(test::qt_wait_until([&] { return w.ib_label->text() == "IB: Connected"; }, std::chrono::seconds(60)));
  EXPECT_EQ(w.ib_dot->status(), "ok");
  EXPECT_EQ(w.acct_id_label->text(), "DU7654321");
  EXPECT_EQ(w.mode_label->text(), "  PAPER  ");  // the account's mode, not the stored one
  EXPECT_EQ(count(d.sounds_played(), "connected"), 1);
  EXPECT_EQ(lines_with(scheduled), 1);

  // A reply without an "ok" field counts as a refusal.
  ASSERT_TRUE(gw.control({{"cmd", "drop_all_clients"}}).value("ok", false));
  ASSERT_TRUE(test::qt_wait_until([&] { return w.ib_label->text() == "IB: Disconnected"; }, std::chrono::seconds(60)));
  EXPECT_EQ(w.ib_dot->status(), "error");
  EXPECT_EQ(w.acct_id_label->text(), "");
  EXPECT_EQ(w.mode_label->text(), "  LIVE  ");  // back to the stored mode

  // The bridge comes back by itself: the bar, the sound and a recovery again.
  ASSERT_TRUE(test::qt_wait_until([&] { return w.ib_label->text() == "IB: Connected"; }, std::chrono::seconds(60)));
  EXPECT_EQ(w.acct_id_label->text(), "DU7654321");
  // One sound for each of the two connects; the drop between them adds none.
  EXPECT_EQ(count(d.sounds_played(), "connected"), 2);
  EXPECT_EQ(lines_with(scheduled), 2);
  // The mode check belongs to every connect, so the reconnect brings a second box, which takes the
  // second answer.
  ASSERT_TRUE(test::qt_wait_until([&] { return boxes.boxes().size() == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(boxes.boxes()[0].title, "Mode Mismatch");
}

TEST(MainWindowEvents, WithoutADeviceTokenTheLinkNeverStarts) {
  WiredWindow f([](Settings& s) { s.set("device_token", ""); });
  EXPECT_FALSE(f.services->ws->is_running());
  // A link that never starts sends no report, so the bar has to get its text from a refresh.
  f.window->refresh_ui();
  EXPECT_EQ(f.window->ws_label->text(), "Server: Disconnected");
  EXPECT_EQ(f.window->ws_dot->status(), "error");
}

TEST(MainWindowEvents, ASignalReachesTheQueueWhileTheWindowIsBusyAndADuplicateStillGetsItsCard) {
  WiredWindow f;
  // Both links must be up before a signal is sent: one delivers it, and the other is needed to act
  // on it.
  ASSERT_TRUE(test::qt_wait_until([&] { return f.services->ws->is_connected() && f.services->ib->is_ready(); },
                                  std::chrono::seconds(60)));
  test::qt_drain();
  // Time and expiry come from the simulator, whose clock is not the real one.
  const Json signal = test::signed_signal("sig-window-1", f.sim->clock.now(), f.sim->exchange.today(), KEY);
  f.server.send(Json{{"type", "signal"}, {"payload", signal}}.dump());
  // No event loop runs here: the GUI thread is busy, the queue takes the signal all the same.
  ASSERT_TRUE(test::wait_until([&] { return f.services->db->get_trade("sig-window-1").has_value(); },
                               std::chrono::seconds(60)));
  // wait_until does not run the Qt loop, unlike qt_wait_until. The trade is therefore stored
  // already while the card still waits for the GUI thread; the next wait lets it through.
  EXPECT_EQ(f.window->signal_cards(), 0);
  ASSERT_TRUE(test::qt_wait_until([&] { return f.window->signal_cards() == 1; }, std::chrono::seconds(60)));
  // A signal new to the link whose trade already exists: the intake refuses it,
  // the dashboard still shows it.
  test::insert_trade_row(*f.services->db, Json{{"signal_id", "sig-window-dup"}, {"symbol", "SPXW"}, {"strike", 5850.0},
                                               {"right", "C"}, {"expiry", f.sim->exchange.today()}, {"state", "closed"}});
  const Json dup = test::signed_signal("sig-window-dup", f.sim->clock.now(), f.sim->exchange.today(), KEY);
  f.server.send(Json{{"type", "signal"}, {"payload", dup}}.dump());
  ASSERT_TRUE(test::qt_wait_until([&] { return f.window->signal_cards() == 2; }, std::chrono::seconds(60)));
  // The refused duplicate plays the sound as well as getting a card.
  EXPECT_EQ(count(f.played(), "signal_received"), 2);
}

TEST(MainWindowEvents, ATerminalRejectionStopsTheSignalThatPlacedTheOrderInItsOwnName) {
  test::LogCapture logs;
  WiredWindow f;
  ASSERT_TRUE(test::qt_wait_until([&] { return f.services->ws->is_connected() && f.services->ib->is_ready(); },
                                  std::chrono::seconds(60)));
  // Asked above the signal's cap: the entry waits unfilled.
  f.sim->quote(f.sim->spxw(5850, "C"), 2.4, 2.6);
  const Json signal = test::signed_signal("sig-term-rejected", f.sim->clock.now(), f.sim->exchange.today(), KEY);
  f.server.send(Json{{"type", "signal"}, {"payload", signal}}.dump());
  // Filled in by the condition below as a side effect. It stays 0 while the trade row or its entry
  // order id is missing, and only a positive number ends the wait.
  std::int64_t order_id = 0;
  ASSERT_TRUE(test::qt_wait_until(
      [&] {
        const auto row = f.services->db->get_trade("sig-term-rejected");
        order_id = row ? value::read_whole(row->value("entry_order_id", Json())).value_or(0) : 0;
        return order_id > 0;
      },
      std::chrono::seconds(60)));
  // This time the rejection carries the stored entry order id, and through it the window finds the
  // signal to stop.
  Q_EMIT f.window->terminal_rejection_sig(static_cast<int>(order_id), 201, "Order rejected - reason: test");
  // The log shortens the id to eight characters, so "sig-term-rejected" appears as "sig-term".
  EXPECT_TRUE(test::qt_wait_until(
      [&] { return logs.contains("Aborted signal sig-term after terminal IB rejection — price walk stopped immediately"); },
      std::chrono::seconds(60)));
  // The cancel is booked under the rejection as its initiator and not under another cause.
  EXPECT_TRUE(logs.contains("Cancel requested for sig-term (initiator: terminal_rejection)"));
}

TEST(MainWindowEvents, AModeMismatchAtConnectShowsItsBoxOnce) {
  test::GuiApp gui;
  test::ModalDriver boxes;
  // Armed before the window is built, since building it starts the connect that raises the box.
  boxes.answer(QMessageBox::Ok).answer(QMessageBox::Ok).arm();
  WiredWindow f([](Settings& s) { s.set("trading_mode", "live"); });
  ASSERT_TRUE(test::qt_wait_until([&] { return boxes.boxes().size() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(boxes.boxes()[0].title, "Mode Mismatch");
  EXPECT_TRUE(boxes.boxes()[0].text.startsWith("MISMATCH: ")) << boxes.boxes()[0].text.toStdString();
  // The broker's own mode is on the badge, whatever the setting says.
  EXPECT_EQ(f.window->mode_label->text().trimmed(), "PAPER");
  EXPECT_EQ(f.window->ib_label->text(), "IB: Connected");
}

// The manual trading connection places orders: while the user has not yet
// read the mismatch, neither it nor the data connection nor recovery starts.
TEST(MainWindowEvents, AModeMismatchHoldsRecoveryAndTheIsolatedConnectionsUntilItsBoxIsClosed) {
  test::GuiApp gui;
  test::LogCapture logs;
  const std::string scheduled = "IB connected — scheduling trade recovery";
  // Owned by the services; these only observe. They are declared before the window so that the
  // factories, which hold references to them, never outlive them.
  std::atomic<MarketDataConnection*> data{nullptr};
  std::atomic<equity::ManualTradeConnection*> manual{nullptr};
  auto with_connections = [&](app::ServicesOptions& o) {
    // The three values are copied out now because the factories run later, when the options passed
    // to this hook may be gone.
    auto client = o.broker_client;
    SettingsStore* settings = o.settings;
    Clock* clock = o.clock;
    o.make_market_data = [&, client, settings, clock](MarketDataConnection::PortGetter port,
                                                      market_data_cache::Cache& cache) {
      auto c = std::make_unique<MarketDataConnection>(std::move(port), *settings, client, *clock, cache);
      // Noted before ownership moves to the services with the return.
      data = c.get();
      return c;
    };
    o.make_manual_trade = [&, client, settings, clock](equity::ManualTradeConnection::PortGetter port) {
      auto c = std::make_unique<equity::ManualTradeConnection>(std::move(port), *settings, client, *clock);
      manual = c.get();
      return c;
    };
  };
  // What has started while the box is up, read from inside its own loop.
  struct {
    // The box flag shows that the other three were really sampled. Without it their initial false
    // would look like a passed check.
    bool box = false, scheduled = false, data = false, manual = false;
  } seen;
  QTimer watch;
  // A timer fires in whichever event loop is running, so it keeps ticking inside the box's own
  // loop, where the test body is blocked.
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    // Null when no modal widget is up or when it is not a message box; both just wait for the next
    // tick.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->windowTitle() != "Mode Mismatch") return;
    // Stopped before the click so that no later tick can overwrite the values taken here.
    watch.stop();
    seen.box = true;
    // Read before the click, because closing the box is what lets the follow-up run.
    seen.scheduled = logs.contains(scheduled);
    seen.data = data.load() && data.load()->supervisor_running();
    seen.manual = manual.load() && manual.load()->supervisor_running();
    box->button(QMessageBox::Ok)->click();
  });
  // Started before the window exists, so that a box raised early is not missed.
  watch.start();
  WiredWindow f([](Settings& s) { s.set("trading_mode", "live"); }, with_connections);
  // Shows that both factories were used. With a null pointer the checks for "not running" would
  // hold without meaning anything.
  ASSERT_TRUE(data.load() && manual.load());
  ASSERT_TRUE(test::qt_wait_until([&] { return seen.box; }, std::chrono::seconds(60)));
  EXPECT_FALSE(seen.scheduled);
  EXPECT_FALSE(seen.data);
  EXPECT_FALSE(seen.manual);
  // Closed: the connect's follow-up runs.
  ASSERT_TRUE(test::qt_wait_until([&] { return logs.contains(scheduled); }, std::chrono::seconds(60)));
  // Checked without a further wait: once the recovery line is in the log, both connections must be
  // running too.
  EXPECT_TRUE(f.services->market_data->supervisor_running());
  EXPECT_TRUE(f.services->manual_trade->supervisor_running());
}

}  // namespace
}  // namespace morvane::ui

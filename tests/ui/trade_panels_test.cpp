// The manual SPXW trade panel and the test signal panel over the real signal
// queue, and the Tools entries that open them: what the user sees before the
// confirmation, each refusal with its toast, a queued signal reaching the
// trade database, the SPX label's states and the send decision.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "app/services.h"
#include "broker/sim_client.h"
#include "common/threads.h"
#include "engine/manual_trade.h"
#include "marketdata/market_data_cache.h"
#include "marketdata/market_data_connection.h"
#include "storage/local_db.h"
#include "support/fake_settings.h"
#include "support/modal_driver.h"
#include "support/qt_wait.h"
#include "ui/dashboard_fixture.h"
#include "ui/panels/manual_trade_panel.h"
#include "ui/panels/test_signal_panel.h"
#include "ui/widgets/toast.h"

namespace morvane::ui {
namespace {

using test::qt_wait_until;

// Named once because one refusal case clears the key and the next has to put the same one back
// before a submission can pass.
constexpr const char* SIGNAL_KEY = "manual-panel-test-key-0123456789";

void trading_flags(Settings& s) {
  s.set("feature_manual_trade", true);
  s.set("feature_test_signal", true);
  s.set("hmac_key", SIGNAL_KEY);
}

// In list order, so back() is the newest toast; entries already destroyed are left out. w may be a
// child, as the stack belongs to its top-level window.
std::vector<std::pair<QString, QString>> toasts_over(QWidget* w) {
  std::vector<std::pair<QString, QString>> out;
  for (const auto& t : _active_toasts()[w->window()])
    if (t) out.emplace_back(t->message_label()->text(), t->variant());
  return out;
}

// --- Manual trade --------------------------------------------------------------------------

TEST(ManualTradePanel, SnapsRefusesAndQueuesThroughTheRealQueue) {
  test::Dashboard d(trading_flags);
  // Declared before the panel that is given it, so the panel is destroyed first and never outlives
  // its threads.
  WorkerThreads threads;
  ManualTradePanel panel(d.settings, threads, nullptr, d.sc.clock);
  panel.set_queue(d.services->queue.get());
  panel.show();

  // The snapped entry is in the field before the box asks; Cancel changes nothing.
  for (const auto& [typed, snapped] : std::vector<std::pair<double, double>>{{2.97, 2.95}, {3.04, 3.00}, {0.01, 0.05}}) {
    SCOPED_TRACE(typed);
    // 2.97 goes down to 2.95 and 3.04 to 3.00, not to the nearer 3.05, while 0.01 is raised to
    // 0.05 and does not fall to zero.
    panel.entry_field()->setValue(typed);
    test::ModalDriver boxes;
    double shown = 0;
    // Runs inside the message box's own event loop, so it reads the field while the question is
    // open. A check after click() could not tell whether the value was snapped before or after the
    // answer. If no loop ran, shown would stay 0 and the comparison would fail.
    QTimer::singleShot(0, &panel, [&] { shown = panel.entry_field()->value(); });
    boxes.answer(QMessageBox::Cancel).arm();
    panel.submit_button()->click();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_DOUBLE_EQ(shown, snapped);
    EXPECT_EQ(boxes.boxes()[0].title, "Confirm Manual Trade");
    EXPECT_TRUE(boxes.boxes()[0].text.contains("  Entry limit: $" + QString::number(snapped, 'f', 2) + "\n"));
    {
      QStringList buttons = boxes.boxes()[0].buttons;  // the order is the platform's
      buttons.sort();
      EXPECT_EQ(buttons, (QStringList{"Cancel", "Yes"}));
    }
    EXPECT_EQ(panel.status_label()->text(), "");
  }
  // Back to an ordinary price, so that each refusal below has a single cause.
  panel.entry_field()->setValue(2.50);

  // The date the panel starts with, kept to undo the past expiry in a later case and to build the
  // expected texts.
  const QDate today = panel.expiry_field()->date();
  // The cases run in order on one panel, and each setup first repairs what the one before it
  // broke: the symbol, then the date, the key and the flag. Moving a case on its own would leave
  // two faults at once and change which message appears.
  const struct {
    const char* what;
    std::function<void()> setup;
    // True when the refusal comes only after the user has confirmed. A wrong symbol, date or key
    // is found while the signal is built, after the question; a disabled feature or a missing
    // queue stops the click before anything is asked.
    bool asks;
    QString status;
    QString toast;  // empty: none
  } refusals[] = {
      {"a symbol other than SPX", [&] { panel.symbol_field()->setText("aapl"); }, true,
       "✗ Only SPX/SPXW symbols allowed, got: AAPL", "Manual trade rejected: Only SPX/SPXW symbols allowed, got: AAPL"},
      {"no symbol", [&] { panel.symbol_field()->setText("  "); }, true, "✗ Symbol is required (e.g. SPXW)",
       "Manual trade rejected: Symbol is required (e.g. SPXW)"},
      {"an expiry in the past",
       [&] {
         panel.symbol_field()->setText("SPXW");
         panel.expiry_field()->setDate(QDate(2020, 1, 2));
       },
       true, "✗ Expiry date is in the past", "Manual trade rejected: Expiry date is in the past"},
      {"no signal key",
       [&] {
         panel.expiry_field()->setDate(today);
         d.settings.set("hmac_key", "");
       },
       true, QString("✗ ") + local_signal::MISSING_KEY_MESSAGE,
       QString("Manual trade rejected: ") + local_signal::MISSING_KEY_MESSAGE},
      {"the feature switched off meanwhile",
       [&] {
         d.settings.set("hmac_key", SIGNAL_KEY);
         d.settings.set("feature_manual_trade", false);
       },
       false, "Manual trading is disabled in Settings.", ""},
      {"no queue",
       [&] {
         d.settings.set("feature_manual_trade", true);
         panel.set_queue(nullptr);
       },
       false, "Signal queue not available — cannot submit.", ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    c.setup();
    const auto before = toasts_over(&panel).size();
    test::ModalDriver boxes;
    // Armed only where a question is expected; in the other cases the driver must have seen no box
    // at all.
    if (c.asks) boxes.answer(QMessageBox::Yes).arm();
    panel.submit_button()->click();
    EXPECT_EQ(boxes.boxes().size(), c.asks ? 1u : 0u);
    EXPECT_EQ(panel.status_label()->text(), c.status);
    EXPECT_EQ(panel.status_variant(), "danger");
    const auto shown = toasts_over(&panel);
    // Refusals made before the question show up in the status line alone, so the number of toasts
    // must not change.
    if (c.toast.isEmpty()) {
      EXPECT_EQ(shown.size(), before);
    } else {
      ASSERT_EQ(shown.size(), before + 1);
      EXPECT_EQ(shown.back(), std::make_pair(c.toast, QString("danger")));
    }
  }

  // A trade typed as spx goes out as SPX and reaches the trade database.
  panel.set_queue(d.services->queue.get());
  // Spaces and lower case are both typed on purpose: the box, the status and the toast below all
  // have to say SPX.
  panel.symbol_field()->setText(" spx ");
  QTest::mouseClick(panel.put_button(), Qt::LeftButton);
  EXPECT_EQ(panel.right(), "PUT");
  EXPECT_TRUE(panel.put_button()->isChecked());
  EXPECT_FALSE(panel.call_button()->isChecked());
  EXPECT_TRUE(panel.put_button()->styleSheet().contains("#ef4444"));
  panel.strike_field()->setValue(5805);
  // Snapped to 3.00 again, which is the price the confirmation text has to show.
  panel.entry_field()->setValue(3.04);
  panel.quantity_field()->setValue(2);
  const QString expiry = today.toString("yyyyMMdd");
  // Connected before the click, because the signal has already been emitted by the time click()
  // returns.
  QSignalSpy submitted(&panel, &ManualTradePanel::trade_submitted);
  test::ModalDriver boxes;
  boxes.answer(QMessageBox::Yes).arm();
  panel.submit_button()->click();
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].text,
            "Submit manual trade?\n\n  SPX 5805 PUT " + expiry +
                "\n  Qty: 2\n  Entry limit: $3.00\n\nThis will go through the same validation and execution "
                "pipeline as a bot signal.");
  ASSERT_EQ(submitted.count(), 1);
  const QString id = submitted[0][0].toString();
  EXPECT_TRUE(id.startsWith("manual-")) << id.toStdString();
  // The status shows the last twelve characters of the id, which the next check requires to be
  // lower-case hex digits.
  EXPECT_EQ(panel.status_label()->text(), "✓ Queued — SPX 5805 PUT " + expiry + " · id " + id.right(12));
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{12}$").match(id.right(12)).hasMatch()) << id.toStdString();
  EXPECT_EQ(panel.status_variant(), "success");
  EXPECT_EQ(toasts_over(&panel).back(), std::make_pair(QString("Manual trade queued: SPX 5805 PUT"), QString("success")));
  // The row is written further down the pipeline, after the click has returned, so the database is
  // polled until the id turns up.
  ASSERT_TRUE(test::wait_until([&] { return d.services->db->get_trade(id.toStdString()).has_value(); },
                               std::chrono::seconds(60)));
  const Json row = *d.services->db->get_trade(id.toStdString());
  EXPECT_EQ(row.value("strategy_id", ""), "manual");
}

// The SPX label over a data connection on the simulated exchange: the stream
// request waits on the connection's worker, never on the panel's thread.
TEST(ManualTradePanel, TheSpxLabelFollowsTheConnectionAndTheCache) {
  test::GuiApp gui;
  test::SimScenario sc(test::paced_clock(0.01));
  test::FakeSettings settings;
  market_data_cache::Cache cache{sc.clock};
  // The factory hands the connection a simulated client on the scenario's exchange. The lambda
  // holds sc by reference, and settings, clock and cache are passed in too, so all of them are
  // declared before the connection and outlive it.
  MarketDataConnection conn([] { return 0; }, settings,
                            [&sc] { return std::make_unique<broker::SimClient>(sc.exchange); }, sc.clock, cache);
  WorkerThreads threads;  // joined before the connection goes

  // A panel that was never given a connection shows a bare dash; being given a null one is a
  // different state, with its own text.
  ManualTradePanel none(settings, threads, nullptr, sc.clock);
  EXPECT_EQ(none.spx_label()->text(), "—");
  none.set_data_conn(nullptr);
  EXPECT_EQ(none.spx_label()->text(), "— (data connection unavailable)");
  ASSERT_NE(none.spx_timer(), nullptr);
  // The timer runs even without a connection, so a panel that starts out with none keeps polling
  // every three seconds.
  EXPECT_TRUE(none.spx_timer()->isActive());
  EXPECT_EQ(none.spx_timer()->interval(), 3000);

  ManualTradePanel panel(settings, threads, nullptr, sc.clock);
  panel.set_data_conn(&conn);  // not started: down
  EXPECT_EQ(panel.spx_label()->text(), "— (data connection unavailable)");
  // No stream request is started while the connection is down.
  EXPECT_FALSE(panel.spx_watch_running());

  conn.start();
  ASSERT_TRUE(test::wait_until([&] { return conn.connected(); }));
  // Holds the contract lookup, so the stream request cannot finish. That poll_spx() still returns
  // and the watch still counts as running shows that the waiting happens elsewhere.
  sc.exchange.stall_requests("contract_details", true);  // the SPX line cannot be qualified yet
  panel.poll_spx();
  EXPECT_TRUE(panel.spx_watch_running());  // the request waits; the panel does not
  EXPECT_EQ(panel.spx_label()->text(), "— (waiting for data)");
  sc.exchange.stall_requests("contract_details", false);
  ASSERT_TRUE(qt_wait_until([&] { return !panel.spx_watch_running(); }, std::chrono::seconds(60)));
  // Once the stream runs, the polls show the level from the cache.
  ASSERT_TRUE(qt_wait_until(
      [&] {
        // Polls by hand so as not to wait for the three-second timer, and leaves a running request
        // alone. The pattern accepts a level such as 5,800.00 but none of the dash texts.
        if (!panel.spx_watch_running()) panel.poll_spx();
        return panel.spx_label()->text().contains(QRegularExpression("^[0-9]{1,3}(,[0-9]{3})*\\.[0-9]{2}$"));
      },
      std::chrono::seconds(60)))
      << panel.spx_label()->text().toStdString();
  const double level = panel.spx_label()->text().remove(',').toDouble();
  // Wide on purpose, since the cached level and the exchange's current price need not be from the
  // same moment.
  EXPECT_NEAR(level, sc.exchange.underlying_price("SPX"), 100.0);
  // The order matters from here on: let the last request finish, join the workers, and only then
  // stop the connection they were using.
  ASSERT_TRUE(qt_wait_until([&] { return !panel.spx_watch_running(); }, std::chrono::seconds(60)));
  threads.join_all();
  conn.stop();
}

// --- Test signal ---------------------------------------------------------------------------

TEST(TestSignalPanel, TheSendDecisionIsMadeOnceFromTheFlagAndBothModes) {
  test::GuiApp gui;
  const QString feature = "Test signal feature is disabled. Enable it in Settings → Advanced Features.";
  const QString paper =
      "⚠  Test signals are only available in PAPER mode. Your current mode is LIVE — switch to paper trading to "
      "enable this feature.";
  // The flag is looked at first, so with the flag off even two live modes give the feature
  // message. After that one live mode of the two is enough to block, and the spelling of the mode
  // does not depend on case.
  const struct {
    bool flag;
    const char* trading;
    const char* ib;
    bool enabled;
    QString warning;  // empty: hidden
  } cases[] = {
      {false, "paper", "paper", false, feature}, {false, "live", "live", false, feature},
      {true, "paper", "live", false, paper},     {true, "live", "paper", false, paper},
      {true, "", "", true, ""},                  {true, "PAPER", "Paper", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag ? "on " : "off ") + c.trading + "/" + c.ib);
    test::FakeSettings s;
    s.set("feature_test_signal", c.flag);
    s.set("trading_mode", c.trading);
    s.set("ib_mode", c.ib);
    // Built after the three settings are in place, since the panel decides while it is
    // constructed.
    TestSignalPanel panel(s);
    EXPECT_EQ(panel.send_button()->isEnabled(), c.enabled);
    // isHidden() and not isVisible(), because the panel is never shown and its children would
    // count as invisible either way.
    EXPECT_EQ(panel.mode_warning()->isHidden(), c.warning.isEmpty());
    EXPECT_EQ(panel.mode_warning()->text(), c.warning);
    // Not revisited while the panel lives.
    s.set("feature_test_signal", !c.flag);
    EXPECT_EQ(panel.send_button()->isEnabled(), c.enabled);
  }
}

TEST(TestSignalPanel, SendsThroughTheRealQueueAndShowsTheBuildersRefusals) {
  test::Dashboard d(trading_flags);
  TestSignalPanel panel(d.settings, nullptr, d.sc.clock);
  panel.show();
  ASSERT_TRUE(panel.send_button()->isEnabled());
  // Without a queue the button is still enabled, and the click is answered in the status line.
  panel.send_button()->click();
  EXPECT_EQ(panel.status_label()->text(), "Signal queue not available.");
  EXPECT_EQ(panel.status_variant(), "danger");

  panel.set_queue(d.services->queue.get());
  QSignalSpy submitted(&panel, &TestSignalPanel::signal_submitted);
  // Index 0 of the direction field is the call and index 1 the put, each with a strike of its own.
  for (const auto& [direction, strike] : std::vector<std::pair<int, QString>>{{0, "5965 CALL"}, {1, "5735 PUT"}}) {
    SCOPED_TRACE(strike.toStdString());
    panel.direction_field()->setCurrentIndex(direction);
    // The spy lives through both rounds and the refusals, so each step compares with the count it
    // started from.
    const int before = submitted.count();
    panel.send_button()->click();
    ASSERT_EQ(submitted.count(), before + 1) << panel.status_label()->text().toStdString();
    const QString id = submitted.back()[0].toString();
    EXPECT_TRUE(id.startsWith("test-"));
    EXPECT_TRUE(panel.status_label()->text().startsWith("✓ Test signal queued: SPXW " + strike + " exp "))
        << panel.status_label()->text().toStdString();
    EXPECT_EQ(toasts_over(&panel).back(),
              std::make_pair(QString("Test signal queued — watch the Open Positions list"), QString("success")));
    EXPECT_TRUE(panel.send_button()->isEnabled());
    // Being queued is not enough: the signal has to come out at the far end as a trade row with
    // the same id.
    ASSERT_TRUE(test::wait_until([&] { return d.services->db->get_trade(id.toStdString()).has_value(); },
                                 std::chrono::seconds(60)));
  }

  // The button keeps its state from construction, so these settings are checked again when a
  // signal is sent. That is why a switch to live mode is refused although the button is still
  // enabled.
  const struct {
    const char* what;
    std::function<void()> setup;
    QString message;
  } refusals[] = {
      {"switched to live meanwhile", [&] { d.settings.set("trading_mode", "live"); },
       "Test signals are disabled in live mode. Switch to paper trading first."},
      {"no signal key",
       [&] {
         // Paper mode comes back first, otherwise the live-mode refusal would hide the missing
         // key.
         d.settings.set("trading_mode", "paper");
         d.settings.set("hmac_key", "");
       },
       local_signal::MISSING_KEY_MESSAGE},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    c.setup();
    const int before = submitted.count();
    panel.send_button()->click();
    EXPECT_EQ(panel.status_label()->text(), "✗ " + c.message);
    EXPECT_EQ(panel.status_variant(), "danger");
    // Status line and toast carry the same message behind different prefixes.
    EXPECT_EQ(toasts_over(&panel).back(), std::make_pair("Test signal rejected: " + c.message, QString("danger")));
    EXPECT_EQ(submitted.count(), before);
    // A refusal does not lock the panel; the user can correct the setting and send again.
    EXPECT_TRUE(panel.send_button()->isEnabled());
  }
}

// --- The Tools entries ---------------------------------------------------------------------

QAction* tools_action(MainWindow& w, const QString& text) {
  // The text has to match exactly, including the ellipsis character; the result is null when the
  // menu has no such entry.
  for (auto* a : w.tools_menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

TEST(TradePanelDialogs, TheToolsEntriesOpenThePanelsAndEachSubmissionRefreshes) {
  test::Dashboard d(trading_flags);
  auto& w = *d.window;
  // Shows a dash until a refresh has filled it, which lets the test see that a submission
  // triggered one.
  QLabel* net_liq = w.acct_labels.at("net_liquidation");
  ASSERT_EQ(net_liq->text(), "—");

  QAction* manual = tools_action(w, "Manual Trade…");
  ASSERT_NE(manual, nullptr);
  EXPECT_TRUE(manual->isEnabled());
  manual->trigger();
  // Found by object name among the window's children. The dialog is not modal, so trigger()
  // returns while it is open.
  auto* mdlg = w.findChild<QDialog*>("manualTradeDialog");
  ASSERT_NE(mdlg, nullptr);
  EXPECT_EQ(mdlg->windowTitle(), "Manual Trade");
  EXPECT_EQ(mdlg->minimumSize(), QSize(500, 560));
  EXPECT_FALSE(mdlg->isModal());
  auto* mpanel = mdlg->findChild<ManualTradePanel*>();
  ASSERT_NE(mpanel, nullptr);
  EXPECT_EQ(mpanel->spx_label()->text(), "— (data connection unavailable)");  // no data connection here
  test::ModalDriver boxes;
  boxes.answer(QMessageBox::Yes).arm();
  // Sent with the values the panel starts with, so these must make a valid trade on their own.
  mpanel->submit_button()->click();
  ASSERT_TRUE(mpanel->status_label()->text().startsWith("✓ Queued — ")) << mpanel->status_label()->text().toStdString();
  // Both conditions together mean that the refresh has filled the label and has also ended, so it
  // cannot write to it again later.
  EXPECT_TRUE(qt_wait_until([&] { return net_liq->text() != "—" && !w.get_bg_refresh_running(); },
                            std::chrono::seconds(60)));
  // Closing has to delete the dialog, not just hide it, and the QPointer shows when that has
  // happened.
  QPointer<QDialog> mguard(mdlg);
  mdlg->close();
  EXPECT_TRUE(qt_wait_until([&] { return mguard.isNull(); }));

  QAction* test_signal = tools_action(w, "Send Test Signal…");
  ASSERT_NE(test_signal, nullptr);
  EXPECT_TRUE(test_signal->isEnabled());
  test_signal->trigger();
  auto* tdlg = w.findChild<QDialog*>("testSignalDialog");
  ASSERT_NE(tdlg, nullptr);
  EXPECT_EQ(tdlg->windowTitle(), "Send Test Signal");
  EXPECT_EQ(tdlg->minimumSize(), QSize(500, 520));
  auto* tpanel = tdlg->findChild<TestSignalPanel*>();
  ASSERT_NE(tpanel, nullptr);
  QSignalSpy sent(tpanel, &TestSignalPanel::signal_submitted);
  // Put back to the dash by hand; the text from the first refresh would otherwise satisfy the wait
  // below without a second one.
  net_liq->setText("—");
  // No message box is armed here, as a test signal is sent without a question.
  tpanel->send_button()->click();
  ASSERT_EQ(sent.count(), 1) << tpanel->status_label()->text().toStdString();
  EXPECT_TRUE(qt_wait_until([&] { return net_liq->text() != "—" && !w.get_bg_refresh_running(); },
                            std::chrono::seconds(60)));
  tdlg->close();
}

}  // namespace
}  // namespace morvane::ui

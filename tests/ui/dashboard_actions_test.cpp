// The dashboard's trading actions over the simulator: what the kill switch
// and the pause write, the Close Position and Split dialogs, the cancel of an
// unfilled entry, Close All with its live confirmation, the preflight box.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>

#include <thread>

#include "dashboard_fixture.h"
#include "engine/signal_queue.h"
#include "support/modal_driver.h"
#include "support/responsiveness_probe.h"
#include "support/signed_signal.h"

namespace morvane::ui {
namespace {

// Runs `fn` on the modal dialog of that object name once it is up.
void when_modal(const QString& name, std::function<void(QWidget*)> fn) {
  // A modal dialog blocks the code that opens it, so the caller registers fn first and this timer
  // fires inside the dialog's own event loop.
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  // The name and fn are captured by value because this function has returned by the time the timer
  // fires.
  QObject::connect(timer, &QTimer::timeout, [timer, name, fn] {
    QWidget* w = QApplication::activeModalWidget();
    // No modal window, or another one, leaves the timer running for the next try.
    if (!w || w->objectName() != name) return;
    // Stopped before fn runs, since fn may turn the event loop itself while it waits, and a second
    // tick would then run it again.
    timer->stop();
    // The timer is still emitting its signal here, so it must not be deleted directly.
    timer->deleteLater();
    fn(w);
  });
  timer->start();
}

// The order is switch, source, end of pause; the tests below read the source as [1] and the end as
// [2].
Json kill_keys(Settings& s) {
  return {s.get("kill_switch"), s.get("kill_switch_source"), s.get("kill_switch_pause_until")};
}

TEST(DashboardActions, KillSwitchPauseResumeAndExpiryWriteTheirValues) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  // Rounded down to whole seconds, the form in which the end of a pause is stored.
  auto now = [&] { return static_cast<std::int64_t>(std::floor(d.sc.clock.now())); };

  w.kill_btn->click();
  EXPECT_EQ(kill_keys(d.settings), Json({true, "user", 0}));
  EXPECT_EQ(d.sounds_played(), std::vector<std::string>{"alert"});

  // A pause replaces the user's switch; "Resume now" clears it.
  const auto start = now();
  w.start_timed_pause(15);
  const auto until = kill_keys(d.settings)[2].get<std::int64_t>();
  // 15 minutes are 900 seconds. The clock may move between the readings, so the end is held
  // between the time before the call plus 900 and the time after it plus 900.
  EXPECT_GE(until, start + 900);
  EXPECT_LE(until, now() + 900);
  EXPECT_EQ(kill_keys(d.settings)[1], "auto_pause");
  EXPECT_EQ(d.status(), "Trading paused for 15 min");
  w.clear_timed_pause();
  EXPECT_EQ(kill_keys(d.settings), Json({false, "", 0}));
  EXPECT_FALSE(w.kill_btn->isChecked());

  // "Resume now" leaves the user's own switch alone.
  w.kill_btn->click();
  w.clear_timed_pause();
  EXPECT_EQ(d.status(), "No timed pause active");
  EXPECT_EQ(kill_keys(d.settings), Json({true, "user", 0}));

  // Pressing during a pause ends it at once.
  w.start_timed_pause(30);
  EXPECT_TRUE(w.kill_btn->isChecked());
  // The pause had checked the button, so this click unchecks it. The values are cleared, and
  // "user" is not written.
  w.kill_btn->click();
  EXPECT_EQ(kill_keys(d.settings), Json({false, "", 0}));

  // Expiry: trading resumes, and the next mirror turns the button off unwritten.
  w.start_timed_pause(1);
  // Called too early, while the minute still runs, it must change nothing.
  w.maybe_expire_timed_pause();
  EXPECT_EQ(kill_keys(d.settings)[1], "auto_pause");
  // One second past the 60 of the pause.
  d.sc.clock.advance(61);
  w.maybe_expire_timed_pause();
  EXPECT_EQ(kill_keys(d.settings), Json({false, "", 0}));
  EXPECT_EQ(d.status(), "Trading resumed (pause expired)");
  EXPECT_TRUE(w.kill_btn->isChecked());
  // A planted value: had unchecking the button run the click handler, the handler would have
  // overwritten it.
  d.settings.set("kill_switch_source", "marker");
  w.mirror_kill_switch();
  EXPECT_FALSE(w.kill_btn->isChecked());
  EXPECT_EQ(d.settings.get("kill_switch_source"), "marker");  // a program change runs no handler
}

struct CloseCase {
  const char* what;
  int choose_qty;
  const char* method;
  // Judges the trade's row after the close. With 2 of 3 contracts closed, fill_qty must fall to 1
  // and the state must not be "closed".
  std::function<bool(const Json& row)> row_done;
  const char* status_prefix;
};

TEST(DashboardActions, ClosePositionClosesWholeOrPartAndRefreshes) {
  const CloseCase cases[] = {
      {"whole at market", 3, "method_market", [](const Json& r) { return r.value("state", "") == "closed"; },
       "Position closed: $"},
      {"part at market", 2, "method_market",
       [](const Json& r) { return r.value("fill_qty", 0) == 1 && r.value("state", "") != "closed"; },
       "Partial close: 2 contracts @ $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh dashboard for each case, so the same trade id can be used again.
    test::Dashboard d;
    d.open_trade("close-me-1", 5800, 3, 2.00);
    QString price_text;
    bool had_qty_box = false;
    // Registered before close_single(), which stays inside the dialog until it is confirmed.
    when_modal("closePositionDialog", [&](QWidget* dlg) {
      auto* price = dlg->findChild<QLabel*>("price_label");
      // The price is fetched in the background, and the nested wait keeps the dialog's loop
      // turning until the placeholder text is gone.
      test::qt_wait_until([&] { return price->text() != "Fetching..."; });
      price_text = price->text();
      auto* qty = dlg->findChild<QSpinBox*>("close_qty");
      had_qty_box = qty != nullptr;
      if (qty) {
        // The box proposes the whole position of 3; a partial close needs a lower value.
        EXPECT_EQ(qty->value(), 3);
        qty->setValue(c.choose_qty);
      }
      dlg->findChild<QRadioButton*>(c.method)->setChecked(true);
      dlg->findChild<QPushButton*>("close_confirm")->click();
    });
    d.window->close_single("close-me-1");
    EXPECT_TRUE(had_qty_box);
    // A price, or "Unavailable" when the broker's answer came too late.
    EXPECT_TRUE(price_text.startsWith("$") || price_text == "Unavailable") << price_text.toStdString();
    // The dialog has closed by now, but the close itself goes on in a worker and reports through
    // the status text.
    ASSERT_TRUE(test::qt_wait_until([&] { return d.status().startsWith(c.status_prefix); }, std::chrono::seconds(60)))
        << d.status().toStdString();
    EXPECT_TRUE(c.row_done(d.row("close-me-1"))) << d.row("close-me-1").dump();
    // The worker must end before the dashboard goes out of scope.
    EXPECT_TRUE(test::qt_wait_until([&] { return d.window->workers_running() == 0; }));
  }
}

// Cancelled is written when the cancel went out or the broker reports the
// order ended unfilled; an order whose state is unknown leaves the row alone.
TEST(DashboardActions, AnUnfilledEntryIsCancelledUnlessItsOrderStateIsUnknown) {
  test::Dashboard d;
  auto c = d.sc.spxw(5850, "C");
  d.sc.quote(c, 4.0, 4.2);
  auto place = [&](const char* ref) {
    // The limit of 1.00 lies far below the ask of 4.2, so the buy order stays working and can be
    // cancelled.
    auto trade = d.services->ib->place_order(c, test::limit_order("BUY", 2, 1.00, ref)).value_or(nullptr);
    // Not an ASSERT, since those return without a value and this lambda must return one. A failed
    // order gives a null id instead.
    EXPECT_TRUE(trade);
    return trade ? Json(trade->order_id()) : Json();
  };
  const Json working = place("pending-entry-1");
  const Json ended = place("pending-ended-3");
  // Stops here if an order was not placed, because reading a null id as an int below would throw.
  ASSERT_FALSE(HasFailure());
  // Cancelled at the broker before the user asks: nothing is left to cancel.
  ASSERT_EQ(d.services->ib->cancel_order_by_id(ended.get<int>()), true);
  // An accepted cancel is not yet a cancelled order, so the test waits for the broker's status
  // before it uses this as an order that has ended.
  ASSERT_TRUE(test::wait_until(
      [&] { return d.services->ib->get_order_status(ended.get<int>()).value_or("") == "Cancelled"; }));
  const double now = d.sc.clock.now();
  // Each row gives the order id, then the expected status text, state and reason. A null oid
  // stands for a trade that has no entry order, a null reason for a row that must stay untouched.
  const struct {
    const char* id;
    Json oid;
    const char* status;
    const char* state;
    const char* reason;
  } cases[] = {
      {"pending-entry-1", working, "Entry order cancelled.", "cancelled", "cancelled_by_user"},
      {"pending-noid-2", nullptr, "Trade cancelled (no entry order).", "cancelled", "cancelled_by_user_no_oid"},
      {"pending-ended-3", ended, "Entry order cancelled.", "cancelled", "cancelled_by_user"},
      // An order id the broker never reported: its state is unknown.
      {"pending-unknown-4", 987654, "Cancel not confirmed — entry order may still be working at IB", "waiting_fill",
       nullptr},
  };
  for (const auto& k : cases)
    test::insert_trade_row(*d.services->db, {{"signal_id", k.id}, {"strike", 5850.0}, {"right", "C"},
                                             {"expiry", d.sc.exchange.today()}, {"entry_price", 1.0},
                                             {"quantity_requested", 2}, {"entry_order_id", k.oid},
                                             {"state", "waiting_fill"}, {"created_at", timeutil::iso_utc(now - 30)}});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    test::ModalDriver boxes;
    boxes.answer(QMessageBox::Yes).arm();
    d.window->close_single(k.id);
    // One box, the question itself; the outcome goes to the status text, even when the cancel is
    // not confirmed.
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Cancel Pending Entry");
    EXPECT_TRUE(boxes.boxes()[0].text.contains("Status: Waiting Fill\nEntry limit: $1.0"));
    ASSERT_TRUE(test::qt_wait_until([&] { return d.status() == k.status; }, std::chrono::seconds(30)))
        << d.status().toStdString();
    EXPECT_EQ(d.row(k.id)["state"], k.state);
    // A null reason in the table is compared with a null JSON value, not with an empty string.
    EXPECT_EQ(d.row(k.id)["reject_reason"], k.reason ? Json(k.reason) : Json());
    ASSERT_TRUE(test::qt_wait_until([&] { return d.window->workers_running() == 0; }));
  }
  // One order was cancelled before the loop and the other inside it. The wait allows for the time
  // the cancel needs to reach the exchange.
  EXPECT_TRUE(test::wait_until([&] { return d.sc.exchange.working_orders().empty(); }));
}

TEST(DashboardActions, AnEntryStillRunningIsCancelledByItsExecution) {
  const std::string key = "dashboard-signal-key";
  test::Dashboard d([&](Settings& s) {
    // The signal below is signed with this same key, so that its signature matches.
    s.set("hmac_key", key);
    // Two hours, so that the entry does not run into its own timeout before the user cancels it.
    s.set("entry_timeout_seconds", 7200);
  });
  auto c = d.sc.spxw(5900, "C");
  d.sc.quote(c, 2.80, 3.20);  // the entry at 2.00 works without filling
  d.services->queue->enqueue(
      test::signed_signal("running-entry-1", d.sc.clock.now(), d.sc.exchange.today(), key, {{"strike", 5900.0}}));
  auto state = [&] {
    // The row may not exist yet, in which case the state reads as an empty string.
    const Json r = d.row("running-entry-1");
    return r.is_object() ? r.value("state", "") : std::string();
  };
  // A rejected signal ends the wait at once, and the assertion after it prints the row. Otherwise
  // both the row and an order at the exchange are needed, so that the cancel meets an execution
  // that is really running.
  ASSERT_TRUE(test::wait_until(
      [&] { return (state() == "waiting_fill" && !d.sc.exchange.working_orders().empty()) || state() == "rejected"; },
      std::chrono::seconds(60)));
  ASSERT_EQ(state(), "waiting_fill") << d.row("running-entry-1").dump();
  test::ModalDriver boxes;
  boxes.answer(QMessageBox::Yes).arm();
  d.window->close_single("running-entry-1");
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].title, "Cancel Pending Entry");
  ASSERT_TRUE(test::qt_wait_until(
      [&] { return d.status() == "Entry cancel requested — the running order is being cancelled."; },
      std::chrono::seconds(60)))
      << d.status().toStdString();
  // The execution takes its order down and settles its own row.
  EXPECT_TRUE(test::wait_until([&] { return state() == "cancelled"; }, std::chrono::seconds(60)))
      << d.row("running-entry-1").dump();
  // This reason differs from "cancelled_by_user" in the test before, which shows that the running
  // execution wrote the row and not the window's own cancel.
  EXPECT_EQ(d.row("running-entry-1")["reject_reason"], "user_cancel_desktop");
  EXPECT_TRUE(test::wait_until([&] { return d.sc.exchange.working_orders().empty(); }, std::chrono::seconds(60)));
}

TEST(DashboardActions, SplitProposesHalvesAndSplitsIntoTwoParts) {
  test::Dashboard d;
  // Five contracts do not divide evenly: part A gets 5 / 2 = 2 and part B the remaining 3.
  d.open_trade("split-me-1", 5800, 5, 2.00);
  int a_qty = 0;
  QString b_qty;
  double a_tp = 0, b_tp = 0;
  // The proposed values are copied out while the dialog is open, since its widgets need not
  // outlive it.
  when_modal("splitPositionDialog", [&](QWidget* dlg) {
    a_qty = dlg->findChild<QSpinBox*>("part_a_qty")->value();
    b_qty = dlg->findChild<QLabel*>("part_b_qty")->text();
    a_tp = dlg->findChild<QDoubleSpinBox*>("part_a_tp")->value();
    b_tp = dlg->findChild<QDoubleSpinBox*>("part_b_tp")->value();
    dlg->findChild<QPushButton*>("split_confirm")->click();
  });
  d.window->split_position("split-me-1");
  EXPECT_EQ(a_qty, 2);
  EXPECT_EQ(b_qty, "3");
  EXPECT_DOUBLE_EQ(a_tp, 3.0);  // the current take-profit
  EXPECT_DOUBLE_EQ(b_tp, 3.0);
  ASSERT_TRUE(test::qt_wait_until([&] { return d.status() == "Position split into 2 parts"; }, std::chrono::seconds(60)))
      << d.status().toStdString();
  // The first part keeps the original trade id, now with 2 contracts.
  EXPECT_EQ(d.row("split-me-1")["fill_qty"], 2);
}

TEST(DashboardActions, CloseAllAsksTheTypedConfirmationWhenLive) {
  // The typed word must match as a whole, but case and outer blanks do not count: " close " passes
  // and "CLOSED" does not. The mode is read without regard to case too, as "Live" and "LIVE" both
  // ask.
  const struct {
    const char* mode;
    const char* typed;  // nullptr: no confirmation expected
    const char* status;
    bool closes;
  } cases[] = {{"paper", nullptr, "Close All: 1 closed, 0 failed", true},
               {"Live", "CLOSED", "Close All cancelled — confirmation not matched", false},
               {"LIVE", " close ", "Close All: 1 closed, 0 failed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    test::Dashboard d([&](Settings& s) { s.set("trading_mode", c.mode); });
    d.open_trade("all-one-1", 5800, 1, 2.00);
    test::ModalDriver boxes;
    boxes.answer(QMessageBox::Yes).arm();
    bool asked = false;
    // Paper mode opens no such dialog, so nothing is registered that would go on polling for it.
    if (c.typed)
      when_modal("liveConfirmDialog", [&](QWidget* dlg) {
        asked = true;
        auto* input = qobject_cast<QInputDialog*>(dlg);
        input->setTextValue(c.typed);
        // The dialog is accepted even with the wrong word; the comparison comes after it has
        // closed.
        input->accept();
      });
    // The worker enables the button again at its end; a refresh that finds
    // nothing open may disable it right after, so the signal is what counts.
    bool enabled_again = false;
    // Connected before close_all() starts the worker, so the signal cannot be missed.
    QObject::connect(d.window.get(), &ui::MainWindow::enable_close_all_sig, d.window.get(),
                     [&](bool on) { enabled_again = on; });
    d.window->close_all();
    EXPECT_EQ(boxes.boxes().at(0).title, "Close ALL Positions");
    EXPECT_EQ(asked, c.typed != nullptr);
    ASSERT_TRUE(test::qt_wait_until([&] { return d.status() == c.status; }, std::chrono::seconds(60)))
        << d.status().toStdString();
    EXPECT_EQ(d.row("all-one-1")["state"] == "closed", c.closes);
    // Closing everything also switches the kill switch on, with the user as its source. A refused
    // confirmation must leave it off.
    EXPECT_EQ(d.settings.get("kill_switch"), c.closes);
    if (c.closes) {
      EXPECT_EQ(d.settings.get("kill_switch_source"), "user");
    }
    // A refused confirmation never started the worker; the button's state is
    // then the positions refresh's alone.
    EXPECT_EQ(test::qt_wait_until([&] { return enabled_again; }, std::chrono::seconds(c.closes ? 60 : 1)), c.closes);
  }
}

TEST(DashboardActions, ThePreflightRunsOffTheGuiThreadAndShowsItsRows) {
  test::Dashboard d;
  test::ModalDriver boxes;
  boxes.answer(QMessageBox::Ok).arm();
  d.window->run_preflight();
  // run_preflight() returns before the checks are done, so the box must be waited for.
  ASSERT_TRUE(test::qt_wait_until([&] { return !boxes.boxes().empty(); }, std::chrono::seconds(30)));
  const auto& box = boxes.boxes()[0];
  EXPECT_EQ(box.title, "Preflight Check");
  EXPECT_TRUE(box.text.startsWith("Some checks failed:\n\n")) << box.text.toStdString();  // no signal link here
  EXPECT_TRUE(box.text.contains("✗ "));
  // Both marks must appear, since in this setup some checks fail and others pass.
  EXPECT_TRUE(box.text.contains("✓ "));
  EXPECT_EQ(box.format, Qt::PlainText);
}


TEST(DashboardActions, WithTheBrokerFrozenF5ClosePositionAndThePreflightLeaveTheWindowPainting) {
  // With auto_advance off, simulated time does not run on by itself, so a stuck broker call stays
  // stuck while the window is probed.
  test::Dashboard d({}, true, {}, false, {}, {},
                    VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START});
  auto& w = *d.window;
  {
    // Opening the trade needs simulated time to pass, so the clock is moved for this block alone.
    auto moving = d.moving_clock();
    d.open_trade("frozen-close-1", 5800, 2, 2.00);
  }
  QAction* f5 = nullptr;
  // Found by its key, so the test triggers the same action as pressing F5.
  for (auto* a : w.shortcut_actions)
    if (a->shortcut() == QKeySequence(Qt::Key_F5)) f5 = a;
  ASSERT_NE(f5, nullptr);
  test::ModalDriver boxes;  // the preflight's box, and a close failure should one come
  boxes.answer(QMessageBox::Ok).answer(QMessageBox::Ok).arm();

  // The action starts while the broker is stuck; done is asked for after the broker has been
  // released.
  const struct {
    const char* what;
    std::function<void()> action;
    std::function<bool()> done;  // once the broker answers again
  } cases[] = {
      {"F5", [&] { f5->trigger(); }, [&] { return !w.get_bg_refresh_running(); }},
      {"Close Position",
       [&] {
         when_modal("closePositionDialog",
                    [](QWidget* dlg) { dlg->findChild<QPushButton*>("close_confirm")->click(); });
         w.close_single("frozen-close-1");
       },
       [&] { return w.workers_running() == 0; }},
      {"preflight", [&] { w.run_preflight(); },
       [&] {
         // The boxes are searched by title because a box for a failed close may have come first.
         for (const auto& b : boxes.boxes())
           if (b.title == "Preflight Check") return true;
         return false;
       }},
  };
  double strike = 5950;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The strike rises before it is used, giving 5955, 5960 and 5965, so the cases do not share
      // a contract. The block ends the stuck call before the wait for done begins.
      test::StuckBrokerCall stuck(d, strike += 5);
      // Starts the action and measures whether the window keeps responding meanwhile; describe()
      // explains a failed result.
      const auto outcome = test::probe_responsiveness(w, d.sc.exchange, d.sc.clock, c.action);
      EXPECT_TRUE(outcome.ok()) << outcome.describe();
    }
    auto moving = d.moving_clock();
    EXPECT_TRUE(test::qt_wait_until(c.done, std::chrono::seconds(60)));
    // The next case blocks the broker again, so no worker of this one may still be running.
    EXPECT_TRUE(test::qt_wait_until([&] { return w.workers_running() == 0; }, std::chrono::seconds(60)));
  }
}

TEST(DashboardActions, CloseFailuresReachTheBox) {
  test::Dashboard d;
  // The row is already closed, yet the dialog still opens; the refusal comes after the user has
  // confirmed.
  test::insert_trade_row(*d.services->db, {{"signal_id", "gone-trade-1"}, {"strike", 5800.0}, {"right", "C"},
                                           {"state", "closed"}, {"fill_price", 2.0}, {"fill_qty", 1}});
  test::ModalDriver boxes;
  boxes.answer(QMessageBox::Ok).arm();
  when_modal("closePositionDialog",
             [](QWidget* dlg) { dlg->findChild<QPushButton*>("close_confirm")->click(); });
  d.window->close_single("gone-trade-1");
  ASSERT_TRUE(test::qt_wait_until([&] { return !boxes.boxes().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(boxes.boxes()[0].title, "Close Failed");
  EXPECT_EQ(boxes.boxes()[0].text, "Position already closed");

  // A second driver with its own list, so the box of the first part is not counted here.
  test::ModalDriver missing;
  missing.answer(QMessageBox::Ok).arm();
  d.window->close_single("no-such-trade");
  // Checked without waiting: an unknown id is answered within the call, with no close dialog in
  // between.
  ASSERT_EQ(missing.boxes().size(), 1u);
  EXPECT_EQ(missing.boxes()[0].text, "Trade not found in local database.");
}

}  // namespace
}  // namespace morvane::ui

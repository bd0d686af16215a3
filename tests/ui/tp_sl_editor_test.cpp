// The TP/SL edit dialog and the window's gate in front of it: the values and
// preview a trade row gives, results and refusals, a close while busy, and
// edits that reach the simulated exchange through the real position editor.
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "app/services.h"
#include "common/text_format.h"
#include "positions/position_editor.h"
#include "storage/local_db.h"
#include "support/modal_driver.h"
#include "support/qt_wait.h"
#include "support/responsiveness_probe.h"
#include "support/trade_rows.h"
#include "ui/dialogs/tp_sl_edit_dialog.h"
#include "ui/widgets/position_row.h"
#include "ui/widgets/toast.h"
#include "ui/dashboard_fixture.h"

namespace morvane::ui {
namespace {

using test::qt_wait_until;

// Text and variant of the toasts alive over the top-level window of w, in list order, so back() is
// the newest. Entries whose toast is already destroyed are skipped. Toasts from earlier steps may
// still be up, which is why callers compare with a count taken beforehand.
std::vector<std::pair<QString, QString>> toasts_over(QWidget* w) {
  std::vector<std::pair<QString, QString>> out;
  for (const auto& t : _active_toasts()[w->window()])
    if (t) out.emplace_back(t->message_label()->text(), t->variant());
  return out;
}

void enable_editor(Settings& s) { s.set("feature_tp_sl_editor", true); }

// A monitoring trade with no prices and no quantities; the given fields are added, and a field
// that is already in the base row replaces its value. Each test thus names just the prices and
// quantities it depends on.
Json trade_row(const Json& fields) {
  Json row = {{"signal_id", "dlg-test-0001"}, {"symbol", "SPXW"}, {"strike", 5800.0}, {"right", "C"},
              {"expiry", "20260310"}, {"state", "monitoring"}};
  for (const auto& [k, v] : fields.items()) row[k] = v;
  return row;
}

// An editor stand-in that records its calls and answers what it is given.
struct FakeEditor {
  // Guards calls, because the dialog may run the editor call away from the test's thread.
  std::mutex m;
  std::vector<std::string> calls;
  // Succeeds unless a test puts in another answer, which may also throw or block.
  std::function<Json()> answer = [] { return Json{{"success", true}}; };
  TpSlEditCall call() {
    // Captures this, so the fake has to outlive any edit the dialog still has under way.
    return [this](const std::string& op, const std::string& id, double price) {
      {
        // The lock covers the recording alone. answer() runs outside it, since one test makes it
        // wait until released, and a lock held that long would block anyone else who needs the
        // list.
        std::lock_guard g(m);
        // One string per call, with the price to two decimals, such as "update_sl dlg-test-0001
        // 2.25"; a removal is recorded with 0.00.
        calls.push_back(op + " " + id + " " + text::fixed(price, 2));
      }
      return answer();
    };
  }
};

TEST(TpSlEditDialog, ValuesPreviewAndButtonsFollowTheTradeRow) {
  test::GuiApp gui;
  // With no exit set, the field starts from the fill: 3.00 × 1.3 = 3.90 for a take-profit and 3.00
  // × 0.5 = 1.50 for a stop. The preview is price difference × quantity × 100, so 0.90 × 2 × 100 =
  // $180 and -1.50 × 5 × 100 = $-750. An exit that is already set is shown as it is, and without
  // any price the field starts at 0.01.
  const struct {
    const char* what;
    Json row;
    // Several spellings are accepted: "TP", "tp" and "take" give the take-profit dialog, while
    // "sl", "stop" and even "x" give the stop-loss one.
    const char* side;
    double initial;
    const char* fill_text;
    const char* current_text;
    const char* impact;
    const char* color;
    const char* submit;
    const char* remove;  // "" when there is none
    const char* contract;
  } cases[] = {
      {"take-profit, no exit", trade_row({{"fill_price", 3.0}, {"fill_qty", 2}}), "TP", 3.90, "$3.00", "— (not set)",
       "+$180 target gain (+30.0%)", "pnl_pos", "Create Take Profit", "", "SPXW 5800 C 20260310 · qty 2"},
      {"stop-loss, no exit", trade_row({{"fill_price", 3.0}, {"fill_qty", 5}}), "stop", 1.50, "$3.00", "— (not set)",
       "$-750 max loss (-50.0%)", "pnl_neg", "Create Stop Loss", "", "SPXW 5800 C 20260310 · qty 5"},
      {"stop-loss set", trade_row({{"fill_price", 3.0}, {"fill_qty", 1}, {"sl_price", 2.10}}), "sl", 2.10, "$3.00",
       "$2.10", "$-90 max loss (-30.0%)", "pnl_neg", "Update Stop Loss", "Remove Stop Loss",
       "SPXW 5800 C 20260310 · qty 1"},
      {"entry price stands in, requested quantity", trade_row({{"entry_price", 2.0}, {"quantity_requested", 3},
                                                              {"tp_price", 2.5}}),
       "take", 2.50, "$2.00", "$2.50", "+$150 target gain (+25.0%)", "pnl_pos", "Update Take Profit",
       "Remove Take Profit", "SPXW 5800 C 20260310 · qty 3"},
      {"no prices, no quantities", Json{{"signal_id", "x"}}, "tp", 0.01, "—", "— (not set)", "", "",
       "Create Take Profit", "", "? 0 ? ? · qty ?"},
      {"no quantities: one contract in the preview", trade_row({{"fill_price", 2.0}}), "x", 1.00, "$2.00",
       "— (not set)", "$-100 max loss (-50.0%)", "pnl_neg", "Create Stop Loss", "", "SPXW 5800 C 20260310 · qty ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEditor fake;
    TpSlEditDialog dlg(nullptr, fake.call(), c.row, c.side);
    EXPECT_DOUBLE_EQ(dlg.price_field()->value(), c.initial);
    EXPECT_EQ(dlg.fill_label()->text(), c.fill_text);
    EXPECT_EQ(dlg.current_label()->text(), c.current_text);
    EXPECT_EQ(dlg.impact_label()->text(), c.impact);
    EXPECT_EQ(dlg.impact_color(), c.color);
    EXPECT_EQ(dlg.submit_button()->text(), c.submit);
    // The remove button is a null pointer when the row has no exit to remove; mapping that to an
    // empty text lets one column cover both cases.
    EXPECT_EQ(dlg.remove_button() ? dlg.remove_button()->text() : QString(), c.remove);
    EXPECT_EQ(dlg.contract_label()->text(), c.contract);
    EXPECT_EQ(dlg.windowTitle(), "Edit " + dlg.display_name());
    EXPECT_TRUE(dlg.isModal());
  }
}

TEST(TpSlEditDialog, ThePreviewFollowsTheFieldOnBothSidesOfTheFill) {
  test::GuiApp gui;
  // All rows start from a fill of 3.00 and two contracts, so each 0.01 is worth $2: 2.40 is 60
  // steps below and gives $-120, 33.00 is 3000 above and gives $6,000. An exit on the unusual side
  // of the fill is reworded, not refused: a take-profit below it is a locked-in loss, a stop above
  // it a guaranteed profit.
  const struct {
    const char* side;
    double price;
    const char* text;
    const char* color;
  } cases[] = {
      {"tp", 3.00, "Break-even exit", "info"},
      {"tp", 2.40, "⚠ $-120 locked-in LOSS (-20.0%) — accepted", "warning"},
      {"tp", 33.00, "+$6,000 target gain (+1000.0%)", "pnl_pos"},
      {"sl", 3.00, "Break-even stop", "info"},
      {"sl", 3.60, "✓ +$120 GUARANTEED profit stop (+20.0%)", "pnl_pos"},
      {"sl", 2.97, "$-6 max loss (-1.0%)", "pnl_neg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + std::to_string(c.price));
    FakeEditor fake;
    TpSlEditDialog dlg(nullptr, fake.call(), trade_row({{"fill_price", 3.0}, {"fill_qty", 2}}), c.side);
    // The label is read straight after this, so the preview has to be recomputed within the value
    // change itself and not in a later event.
    dlg.price_field()->setValue(c.price);
    EXPECT_EQ(dlg.impact_label()->text(), c.text);
    EXPECT_EQ(dlg.impact_color(), c.color);
  }
}

TEST(TpSlEditDialog, AFailedEditReenablesTheInputsWithItsError) {
  test::GuiApp gui;
  // Each way an edit can fail must end in the same state: a danger status, the inputs back on and
  // the dialog still open. An empty object and a null value both count as no result, and an
  // exception is shown with its type name before its message.
  const struct {
    const char* what;
    std::function<Json()> answer;
    const char* status;
  } cases[] = {
      {"refusal", [] { return Json{{"success", false}, {"error", "Another edit is already in progress for this position"}}; },
       "✗ Another edit is already in progress for this position"},
      {"refusal without text", [] { return Json{{"success", false}}; }, "✗ Unknown error"},
      {"empty result", [] { return Json::object(); }, "✗ No result from editor"},
      {"no result", [] { return Json(); }, "✗ No result from editor"},
      {"exception", []() -> Json { throw std::runtime_error("socket gone"); }, "✗ std::runtime_error: socket gone"},
      {"markup stays text", [] { return Json{{"success", false}, {"error", "<b>rejected</b>"}}; },
       "✗ <b>rejected</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEditor fake;
    fake.answer = c.answer;
    QWidget host;
    // The row has a stop price so that the dialog owns a remove button; the check on
    // remove_button() below would otherwise go through a null pointer.
    auto* dlg = new TpSlEditDialog(&host, fake.call(), trade_row({{"fill_price", 3.0}, {"sl_price", 2.0}}), "sl");
    dlg->show();
    QSignalSpy finished(dlg, &QDialog::finished);
    dlg->price_field()->setValue(2.25);
    dlg->submit_button()->click();
    // This status is set during the click. The answer is handled later, once the event loop turns,
    // so the text can still be seen here even though the fake replies at once.
    EXPECT_EQ(dlg->status_label()->text(), "Sending update to IB…");
    EXPECT_EQ(dlg->status_variant(), "info");
    ASSERT_TRUE(qt_wait_until([&] { return !dlg->busy(); }));
    EXPECT_EQ(dlg->status_label()->text(), c.status);
    EXPECT_EQ(dlg->status_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dlg->status_variant(), "danger");
    EXPECT_TRUE(dlg->price_field()->isEnabled());
    EXPECT_TRUE(dlg->submit_button()->isEnabled());
    EXPECT_TRUE(dlg->remove_button()->isEnabled());
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(finished.count(), 0);
    // One click gives one call, and it carries the 2.25 typed into the field, not the 2.00 from
    // the row.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"update_sl dlg-test-0001 2.25"}));
    delete dlg;
  }
}

TEST(TpSlEditDialog, ARowWithoutSignalIdSendsNothing) {
  test::GuiApp gui;
  FakeEditor fake;
  // The take-profit price gives the dialog its remove button, and removing a take-profit asks
  // nothing, so both clicks reach the check for the id without a message box in between.
  TpSlEditDialog dlg(nullptr, fake.call(), Json{{"fill_price", 2.0}, {"tp_price", 3.0}}, "tp");
  dlg.submit_button()->click();
  EXPECT_EQ(dlg.status_label()->text(), "Trade has no signal_id — cannot edit");
  EXPECT_EQ(dlg.status_variant(), "danger");
  dlg.remove_button()->click();
  EXPECT_FALSE(dlg.busy());
  // Lets queued events run first, so that a call started by mistake has a chance to show up before
  // the list is checked.
  test::qt_drain();
  EXPECT_TRUE(fake.calls.empty());
}

// The edit is under way when the user closes the dialog: the dialog goes at
// once, the result still arrives, a success still toasts over the host and
// accepts again, so the host hears a second finish.
TEST(TpSlEditDialog, AResultAfterACloseWhileBusyStillArrives) {
  test::GuiApp gui;
  for (const bool success : {true, false}) {
    SCOPED_TRACE(success ? "success" : "failure");
    // Holds the editor's answer back until release.set_value(), which keeps the dialog busy for as
    // long as the test needs. The future is shared because the lambda goes into a std::function,
    // which must be copyable, and a plain future can only be moved.
    std::promise<void> release;
    auto released = release.get_future().share();
    FakeEditor fake;
    fake.answer = [released, success] {
      released.wait();
      return success ? Json{{"success", true}} : Json{{"success", false}, {"error", "IB is not connected"}};
    };
    QWidget host;
    host.resize(500, 400);
    host.show();
    auto* dlg = new TpSlEditDialog(&host, fake.call(), trade_row({{"fill_price", 3.0}}), "tp");
    QSignalSpy finished(dlg, &QDialog::finished);
    QSignalSpy settled(dlg, &TpSlEditDialog::work_settled);
    dlg->show();
    dlg->submit_button()->click();
    ASSERT_TRUE(dlg->busy());
    EXPECT_FALSE(dlg->price_field()->isEnabled());
    EXPECT_FALSE(dlg->submit_button()->isEnabled());
    // Cancel stays on while the edit runs; it is how the user leaves a dialog whose editor does
    // not answer.
    EXPECT_TRUE(dlg->cancel_button()->isEnabled());
    dlg->cancel_button()->click();
    EXPECT_FALSE(dlg->isVisible());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), QDialog::Rejected);
    // Closed but still holding work: whoever owns the dialog must not delete it yet, because the
    // result is still to be delivered to it.
    EXPECT_TRUE(dlg->holds_work());
    // Counted while the answer is still held back, so the success toast cannot be in it already.
    const auto before = toasts_over(&host).size();
    release.set_value();
    ASSERT_TRUE(qt_wait_until([&] { return settled.count() == 1; }));
    if (success) {
      EXPECT_EQ(dlg->status_label()->text(), "✓ TP updated successfully");
      const auto shown = toasts_over(&host);
      ASSERT_EQ(shown.size(), before + 1);
      EXPECT_EQ(shown.back(), std::make_pair(QString("TP updated"), QString("success")));
      // The accept is waited for on its own, as it need not have happened by the time work_settled
      // is seen.
      ASSERT_TRUE(qt_wait_until([&] { return finished.count() == 2; }));
      EXPECT_EQ(finished[1][0].toInt(), QDialog::Accepted);
    } else {
      EXPECT_EQ(dlg->status_label()->text(), "✗ IB is not connected");
      // Gives a wrong second finish the chance to arrive; after a failure the Rejected from the
      // close has to remain the only one.
      test::qt_drain();
      EXPECT_EQ(finished.count(), 1);
    }
    EXPECT_FALSE(dlg->holds_work());
    delete dlg;
  }
}

TEST(TpSlEditDialog, RemovingAStopAsksFirstAndATakeProfitDoesNot) {
  test::GuiApp gui;
  FakeEditor fake;
  TpSlEditDialog sl(nullptr, fake.call(), trade_row({{"fill_price", 3.0}, {"sl_price", 2.1}}), "sl");
  sl.show();
  test::ModalDriver boxes;
  // Set up before the click, because click() does not return until the box has been answered.
  boxes.answer(QMessageBox::Cancel).arm();
  sl.remove_button()->click();
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].title, "Remove Stop Loss?");
  EXPECT_EQ(boxes.boxes()[0].text,
            "Removing the stop loss leaves this position without automatic downside protection.\n\nProceed?");
  {
      QStringList buttons = boxes.boxes()[0].buttons;  // the order is the platform's
      buttons.sort();
      EXPECT_EQ(buttons, (QStringList{"Cancel", "Yes"}));
    }
  EXPECT_FALSE(sl.busy());
  // Cancelling leaves no trace: no status text, no busy state and, after the drain, no call to the
  // editor.
  EXPECT_EQ(sl.status_label()->text(), "");
  test::qt_drain();
  EXPECT_TRUE(fake.calls.empty());

  // The driver is armed again for the second box. It keeps what it has seen, so boxes() now grows
  // to two.
  boxes.answer(QMessageBox::Yes).arm();
  sl.remove_button()->click();
  EXPECT_EQ(sl.status_label()->text(), "Removing SL…");
  ASSERT_TRUE(qt_wait_until([&] { return !sl.busy(); }));
  EXPECT_EQ(sl.status_label()->text(), "✓ SL updated successfully");

  TpSlEditDialog tp(nullptr, fake.call(), trade_row({{"fill_price", 3.0}, {"tp_price", 4.0}}), "tp");
  tp.remove_button()->click();
  EXPECT_EQ(tp.status_label()->text(), "Removing TP…");
  ASSERT_TRUE(qt_wait_until([&] { return !tp.busy(); }));
  // Still the two stop-loss boxes, which shows that removing the take-profit asked nothing.
  EXPECT_EQ(boxes.boxes().size(), 2u);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"remove_sl dlg-test-0001 0.00", "remove_tp dlg-test-0001 0.00"}));
}

// --- The window's gate, over the simulated exchange -----------------------------------------

TEST(TpSlEditorGate, RefusesInOrderAndOpensOnlyForAMonitoringTrade) {
  test::Dashboard d(enable_editor);
  auto& w = *d.window;
  d.open_trade("gate-monitor-001", 5800, 1, 2.00);
  test::insert_trade_row(*d.services->db, {{"signal_id", "gate-filled-0001"}, {"state", "filled"}});
  test::insert_trade_row(*d.services->db, {{"signal_id", "gate-empty-00001"}, {"state", ""}});
  std::unique_ptr<positions::PositionEditor> parked;
  // The rows run in order and build on each other: a before step changes the shared settings or
  // services, and the next row starts from what it left. Each row also shows which check comes
  // first. The filled trade meets the flag message while the flag is off, and gets its state
  // message only once flag and editor are back.
  const struct {
    const char* what;
    std::function<void()> before;
    const char* id;
    const char* toast;
    const char* variant;
  } cases[] = {
      {"flag off, whatever the state", [&] { d.settings.set("feature_tp_sl_editor", false); }, "gate-filled-0001",
       "TP/SL editing is disabled. Enable it in Settings → Advanced Features.", "info"},
      {"no editor",
       [&] {
         d.settings.set("feature_tp_sl_editor", true);
         // Moved aside, not destroyed, so that the next row can hand the same editor back to the
         // services.
         parked = std::move(d.services->position_editor);
       },
       "gate-monitor-001", "Position editor unavailable", "danger"},
      {"unknown trade", [&] { d.services->position_editor = std::move(parked); }, "no-such-trade",
       "Trade not found", "danger"},
      {"filled", {}, "gate-filled-0001", "Can only edit exits while monitoring (current state: filled)", "warning"},
      {"empty state", {}, "gate-empty-00001", "Can only edit exits while monitoring (current state: unknown)",
       "danger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last two rows have no step, and calling an empty std::function would throw.
    if (c.before) c.before();
    const auto before = toasts_over(&w).size();
    w.on_edit_tp_requested(c.id);
    const auto shown = toasts_over(&w);
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown.back(), std::make_pair(QString(c.toast), QString(c.variant)));
    EXPECT_TRUE(w.tp_sl_dialog.isNull());
  }

  // A monitoring trade, from the row's SL button: the dialog, and no toast.
  QLabel* net_liq = w.acct_labels.at("net_liquidation");
  ASSERT_EQ(net_liq->text(), "—");  // no refresh yet
  const auto before = toasts_over(&w).size();
  // Goes through the list's signal and not the window's method, so the connection between the two
  // is covered as well.
  Q_EMIT w.pos_list->edit_sl_requested("gate-monitor-001");
  auto* dlg = qobject_cast<TpSlEditDialog*>(w.tp_sl_dialog.data());
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(toasts_over(&w).size(), before);
  EXPECT_EQ(dlg->side(), "sl");
  EXPECT_EQ(dlg->parent(), &w);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->submit_button()->text(), "Update Stop Loss");
  // Closing it refreshes the dashboard (the trade shows up) and lets it go.
  dlg->cancel_button()->click();
  // Waits for the new text and for the background refresh to be over, so no refresh is still
  // running when the test moves on.
  EXPECT_TRUE(qt_wait_until([&] { return net_liq->text() != "—" && !w.get_bg_refresh_running(); },
                            std::chrono::seconds(60)));
  EXPECT_TRUE(qt_wait_until([&] { return w.tp_sl_dialog.isNull(); }));
}

// The last entry whose order reference ends in ref_end, or nothing. Later matches overwrite
// earlier ones. The length is compared first because the subtraction is unsigned and would wrap
// around for a reference shorter than the suffix.
std::optional<broker::JournalEntry> last_sent(const std::vector<broker::JournalEntry>& sent, const std::string& ref_end) {
  std::optional<broker::JournalEntry> found;
  for (const auto& e : sent)
    if (e.order.order_ref.size() >= ref_end.size() &&
        e.order.order_ref.compare(e.order.order_ref.size() - ref_end.size(), ref_end.size(), ref_end) == 0)
      found = e;
  return found;
}

// Through the gate and the real editor: each change reaches the exchange and
// the trade row, each success toasts over the window and accepts.
TEST(TpSlEditorGate, UpdateRemoveAndCreateReachTheExchangeThroughTheEditor) {
  test::Dashboard d(enable_editor);
  auto& w = *d.window;
  const std::string id = "edit-trip-000001";
  d.open_trade(id, 5800, 2, 2.00);  // take-profit 3.00, stop-loss 1.50
  // One full edit: open the dialog through the gate, let act press a button, then wait for the
  // accept, the toast and the dialog's deletion. A failed ASSERT in here leaves only this lambda,
  // so the test goes on with its next step.
  const auto run = [&](const char* side, const std::function<void(TpSlEditDialog&)>& act, const QString& toast) {
    w.open_tp_sl_editor(QString::fromStdString(id), side);
    auto* dlg = qobject_cast<TpSlEditDialog*>(w.tp_sl_dialog.data());
    EXPECT_NE(dlg, nullptr);
    if (!dlg) return;
    // The dialog is deleted after it finishes, so the end is watched through a QPointer; dlg
    // itself must not be used once the wait below has begun to see it go.
    QPointer<TpSlEditDialog> guard(dlg);
    QSignalSpy finished(dlg, &QDialog::finished);
    const auto before = toasts_over(&w).size();
    act(*dlg);
    EXPECT_TRUE(dlg->busy());
    EXPECT_FALSE(dlg->price_field()->isEnabled());
    ASSERT_TRUE(qt_wait_until([&] { return finished.count() == 1; }, std::chrono::seconds(60)))
        << dlg->status_label()->text().toStdString();
    EXPECT_EQ(finished[0][0].toInt(), QDialog::Accepted);
    const auto shown = toasts_over(&w);
    // Only growth is asked for, and the newest toast is compared, so another message arriving
    // during the edit does not break the check.
    ASSERT_GT(shown.size(), before);
    EXPECT_EQ(shown.back(), std::make_pair(toast, QString("success")));
    EXPECT_TRUE(qt_wait_until([&] { return guard.isNull(); }));
  };

  run("sl",
      [](TpSlEditDialog& dlg) {
        EXPECT_EQ(dlg.submit_button()->text(), "Update Stop Loss");
        dlg.price_field()->setValue(1.30);
        dlg.submit_button()->click();
        EXPECT_EQ(dlg.status_label()->text(), "Sending update to IB…");
      },
      "SL updated");
  EXPECT_DOUBLE_EQ(d.row(id).value("sl_price", 0.0), 1.30);
  const auto sl = last_sent(d.sc.orders_sent(), "_sl_edit");
  ASSERT_TRUE(sl.has_value());
  // A stop order carries its trigger in aux_price; the take-profit further down is a limit order
  // and has its price in lmt_price.
  EXPECT_NEAR(sl->order.aux_price, 1.30, 1e-9);

  // Read before the removal, so the order can still be found at the exchange whatever the row
  // holds afterwards.
  const int tp_order = d.row(id).value("tp_order_id", 0);
  run("tp", [](TpSlEditDialog& dlg) { dlg.remove_button()->click(); }, "TP updated");
  // The row loses its price altogether; it does not get the 0.00 that a removal passes to the
  // editor.
  EXPECT_TRUE(d.row(id)["tp_price"].is_null());
  // The exchange reports the cancellation in its own time, so it is waited for and not expected as
  // soon as the dialog accepts.
  EXPECT_TRUE(qt_wait_until([&] {
    auto o = d.sc.exchange.order(tp_order);
    return o && o->status == "Cancelled";
  }, std::chrono::seconds(30)));

  run("tp",
      [](TpSlEditDialog& dlg) {
        EXPECT_EQ(dlg.submit_button()->text(), "Create Take Profit");
        EXPECT_EQ(dlg.remove_button(), nullptr);
        EXPECT_DOUBLE_EQ(dlg.price_field()->value(), 2.60);  // fill × 1.3
        dlg.price_field()->setValue(3.20);
        dlg.submit_button()->click();
      },
      "TP updated");
  EXPECT_DOUBLE_EQ(d.row(id).value("tp_price", 0.0), 3.20);
  const auto tp = last_sent(d.sc.orders_sent(), "_tp_edit");
  ASSERT_TRUE(tp.has_value());
  EXPECT_NEAR(tp->order.lmt_price, 3.20, 1e-9);

  // The editor's own refusal comes back into the open dialog.
  w.open_tp_sl_editor(QString::fromStdString(id), "tp");
  auto* dlg = qobject_cast<TpSlEditDialog*>(w.tp_sl_dialog.data());
  ASSERT_NE(dlg, nullptr);
  // Changed behind the open dialog: the gate has already seen a monitoring trade, so the refusal
  // can only come from the editor, which looks at the state again when the edit is sent.
  d.services->db->execute("UPDATE trade_log SET state = 'closing' WHERE signal_id = ?", {id});
  dlg->submit_button()->click();
  ASSERT_TRUE(qt_wait_until([&] { return !dlg->busy(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(dlg->status_label()->text().startsWith("✗ ")) << dlg->status_label()->text().toStdString();
  EXPECT_TRUE(dlg->status_label()->text().contains("closing")) << dlg->status_label()->text().toStdString();
  EXPECT_TRUE(dlg->submit_button()->isEnabled());
  EXPECT_TRUE(dlg->isVisible());
  dlg->reject();
}

}  // namespace
}  // namespace morvane::ui

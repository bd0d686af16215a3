// The TP/SL edit dialog in each state, the Remove Stop Loss question, the
// position chart waiting and with bars, the Manual Trade panel (CALL, PUT,
// the confirmation, success, error) and the Send Test Signal panel (enabled,
// feature off, the PAPER warning).
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <future>

#include "marketdata/market_data_cache.h"
#include "screenshots/scene.h"
#include "screenshots/scene_services.h"
#include "screenshots/window_scene.h"
#include "support/fake_settings.h"
#include "support/modal_driver.h"
#include "support/qt_wait.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "ui/dialogs/tp_sl_edit_dialog.h"
#include "ui/main_window.h"
#include "ui/panels/manual_trade_panel.h"
#include "ui/panels/test_signal_panel.h"
#include "ui/theme/theme.h"
#include "ui/widgets/spx_chart.h"

namespace morvane::shots {
namespace {

using ui::theme;

// Overlays `more` on a fixed open-position row: a key in `more` replaces the one here or is added.
// With `{}` nothing is overlaid and the row has neither tp_price nor sl_price, the state before a
// level is set.
Json trade(const Json& more) {
  Json row = {{"signal_id", "shot-tpsl-000001"}, {"symbol", "SPXW"}, {"strike", 5800.0}, {"right", "C"},
              {"expiry", "20260310"}, {"state", "monitoring"}, {"fill_price", 3.00}, {"fill_qty", 2}};
  for (const auto& [k, v] : more.items()) row[k] = v;
  return row;
}

void shoot(SceneContext& ctx, QWidget& w, const std::string& state,
           const std::vector<std::pair<std::string, QColor>>& colors = {}) {
  // The picture is saved before the checks, so it is there to look at when one of them fails.
  QImage img = ctx.grab(w);
  ctx.save(img, state);
  ctx.expect_no_magenta(img, state);
  if (!colors.empty()) ctx.expect_colors(img, state, colors);
}

void shoot_tp_sl(SceneContext& ctx) {
  {
    ui::TpSlEditDialog dlg(nullptr, [](const std::string&, const std::string&, double) { return Json(); },
                           trade({}), "tp");
    shoot(ctx, dlg, "tpsl_create_tp", {{"the positive preview", theme().qcolor("pnl_pos")}});
    ctx.check(dlg.remove_button() == nullptr, "tpsl_create_tp", "no Remove without a take-profit");
  }
  {
    ui::TpSlEditDialog dlg(nullptr, [](const std::string&, const std::string&, double) { return Json(); },
                           trade({{"sl_price", 2.10}}), "sl");
    shoot(ctx, dlg, "tpsl_update_sl_with_remove", {{"the loss preview", theme().qcolor("pnl_neg")}});
    // The row has an sl_price, so remove_button() is not null here, unlike in the block above.
    // shoot_modal presses No where the box offers it.
    shoot_modal(ctx, "tpsl_remove_sl_question", "", [&] { dlg.remove_button()->click(); });
  }
  // Busy, then failed: the editor answers once the shot is taken.
  std::promise<void> go;
  // Shared, because std::function needs a copyable callable and a plain future can only be moved.
  auto released = go.get_future().share();
  ui::TpSlEditDialog busy(
      nullptr,
      [released](const std::string&, const std::string&, double) {
        // Holds the answer back until go.set_value() below. The click has to return meanwhile, so
        // the callback must run off the GUI thread; on it, the scene would hang here.
        released.wait();
        return Json{{"success", false}, {"error", "IB is not connected"}};
      },
      trade({{"sl_price", 2.10}}), "sl");
  busy.show();
  busy.price_field()->setValue(1.80);
  busy.submit_button()->click();
  shoot(ctx, busy, "tpsl_busy", {{"the info status", theme().qcolor("info")}});
  ctx.check(!busy.submit_button()->isEnabled() && busy.cancel_button()->isEnabled(), "tpsl_busy",
            "submit greyed, Cancel live");
  // Released only after the busy picture and its check; earlier, the failed answer could replace
  // the busy state before the grab.
  go.set_value();
  test::qt_wait_until([&] { return !busy.busy(); });
  shoot(ctx, busy, "tpsl_failed", {{"the danger status", theme().qcolor("danger")}});

  QWidget host;
  host.resize(700, 500);
  auto* done = new ui::TpSlEditDialog(
      &host, [](const std::string&, const std::string&, double) { return Json{{"success", true}}; },
      trade({{"tp_price", 3.90}}), "tp");
  done->setWindowFlag(Qt::Window);
  done->show();
  done->price_field()->setValue(4.20);
  done->submit_button()->click();
  test::qt_wait_until([&] { return !done->busy(); });
  shoot(ctx, *done, "tpsl_done", {{"the success status", theme().qcolor("success")}});
  // No longer busy does not mean finished: the dialog may still hold work, and deletion waits for
  // that to end.
  test::qt_wait_until([&] { return !done->holds_work(); });
  // Deleted by hand while host still lives. Qt then takes it off host's child list, so host does
  // not delete it a second time.
  delete done;
}

void shoot_chart(SceneContext& ctx, ui::MainWindow& w, market_data_cache::Cache& cache, const std::string& today) {
  // on_chart_requested gets only the id, so the row with that id has to be in the window's cache
  // first.
  w.positions_raw_cache = Json::array({{{"signal_id", "shot-chart-00001"}, {"symbol", "SPXW"}, {"expiry", today},
                                        {"strike", 5800.0}, {"right", "C"}, {"mark_price", 2.35}}});
  // Built from the same symbol, expiry, strike and right as the row, so the bars stored below
  // belong to the contract on the chart.
  const std::string key = market_data_cache::make_key("SPXW", today, 5800.0, "C");
  w.on_chart_requested("shot-chart-00001");
  if (auto* dlg = w.chart_dialog.data()) {
    shoot(ctx, *dlg, "chart_waiting");
    market_data_cache::Bars bars;
    const double closes[] = {1.90, 2.05, 1.95, 2.10, 2.25, 2.15, 2.30, 2.40, 2.20, 2.35, 2.45, 2.35};
    // The prices derive from the close: the first, 1.90, gives 1.85, 1.95, 1.80 and 1.90. The
    // stamps step by 300, so the last is 1773154800 + 3300 = 1773158100.
    for (int i = 0; i < 12; ++i)
      bars.push_back({1773154800 + 300 * i, closes[i] - 0.05, closes[i] + 0.05, closes[i] - 0.10, closes[i]});
    cache.set_contract_bars(key, bars);
    auto* chart = dlg->findChild<ui::SPXChart*>("positionChart");
    // The wait's result is dropped: on a timeout the picture is still saved and the check below
    // records the failure. A chart that was not found fails the same way instead of crashing.
    test::qt_wait_until([&] { return chart && chart->closes().size() == 12; });
    shoot(ctx, *dlg, "chart_with_bars");
    ctx.check(chart && chart->closes().size() == 12, "chart_with_bars", "the poll picked the bars up");
    dlg->reject();
  } else {
    ctx.check(false, "chart_waiting", "no chart dialog");
  }
}

void shoot_manual(SceneContext& ctx, ui::MainWindow& w) {
  w.open_manual_trade();
  auto* dialog = w.findChild<QDialog*>("manualTradeDialog");
  auto* panel = dialog ? dialog->findChild<ui::ManualTradePanel*>() : nullptr;
  if (!panel) {
    ctx.check(false, "manual_call", "no Manual Trade panel");
    return;
  }
  // Stopped so that its timeout cannot change the panel between two pictures.
  panel->spx_timer()->stop();
  panel->expiry_field()->setDate(QDate(2026, 3, 13));
  panel->strike_field()->setValue(5800);
  shoot(ctx, *dialog, "manual_call", {{"the CALL button", QColor("#22c55e")}});
  QTest::mouseClick(panel->put_button(), Qt::LeftButton);
  shoot(ctx, *dialog, "manual_put", {{"the PUT button", QColor("#ef4444")}});
  panel->entry_field()->setValue(2.97);
  // shoot_modal answers No when the box has that button, so the order is not confirmed here and is
  // submitted again below.
  shoot_modal(ctx, "manual_confirm", "", [&] { panel->submit_button()->click(); });

  test::ModalDriver yes;
  // Armed before the click, because a modal question can hold click() until somebody answers it.
  yes.answer(QMessageBox::Yes).arm();
  panel->submit_button()->click();
  shoot(ctx, *dialog, "manual_success", {{"the success status", theme().qcolor("success")}});
  panel->symbol_field()->setText("AAPL");
  test::ModalDriver again;
  again.answer(QMessageBox::Yes).arm();
  panel->submit_button()->click();
  shoot(ctx, *dialog, "manual_error", {{"the danger status", theme().qcolor("danger")}});
  dialog->close();
}

void shoot_test_signal(SceneContext& ctx, ui::MainWindow& w) {
  w.open_test_signal();
  if (auto* dialog = w.findChild<QDialog*>("testSignalDialog")) {
    shoot(ctx, *dialog, "test_signal_enabled", {{"the send button", theme().qcolor("accent")}});
    dialog->close();
  } else {
    ctx.check(false, "test_signal_enabled", "no Send Test Signal dialog");
  }
  // Each row has its own cause for a greyed button: the first turns the feature off in paper
  // trading, the second leaves it on but sets trading_mode to live while ib_mode stays paper.
  const struct {
    const char* state;
    bool flag;
    const char* mode;
  } cases[] = {{"test_signal_feature_off", false, "paper"}, {"test_signal_paper_warning", true, "live"}};
  for (const auto& c : cases) {
    // Declared before the dialog, so it is destroyed after the panel that was built on it.
    test::FakeSettings s;
    s.set("feature_test_signal", c.flag);
    s.set("trading_mode", c.mode);
    s.set("ib_mode", "paper");
    QDialog dialog;
    dialog.setMinimumSize(500, 520);
    auto* v = new QVBoxLayout(&dialog);
    v->setContentsMargins(0, 0, 0, 0);
    auto* panel = new ui::TestSignalPanel(s, &dialog);
    v->addWidget(panel);
    shoot(ctx, dialog, c.state, {{"the warning", theme().qcolor("warning")}});
    ctx.check(!panel->send_button()->isEnabled(), c.state, "the send button is greyed");
  }
}

void run(SceneContext& ctx) {
  theme().set_mode("dark");
  theme().apply_to(*qApp);
  // Runs before any services exist, since these dialogs get their answers from the callbacks
  // passed in.
  shoot_tp_sl(ctx);

  // Set before the services and the window are built. Locals are destroyed in reverse order, so it
  // also outlives both.
  test::ScopedEnv data_folder("LOCALAPPDATA", test::make_temp_dir("shots-trade-dialogs-data"));
  SceneServices env(ctx, "shots-trade-dialogs", [](Settings& s) {
    s.set("feature_manual_trade", true);
    s.set("feature_test_signal", true);
    s.set("hmac_key", "screenshot-signal-key-0123456789");
  });
  {
    // The inner block destroys the window before env, whose services it refers to.
    ui::MainWindow w(*env.services, env.window_options("trade-dialogs"));
    w.resize(1280, 800);
    w.show();
    test::qt_show_and_wait(w);
    shoot_chart(ctx, w, env.services->market_cache, env.sc.exchange.today());
    shoot_manual(ctx, w);
    shoot_test_signal(ctx, w);
    // Closing the dialogs does not end the window's workers, so the window is kept until none is
    // running.
    test::qt_wait_until([&] { return w.workers_running() == 0; });
  }
}

const SceneRegistration registration("trade_dialogs", run);

}  // namespace
}  // namespace morvane::shots

// The dashboard over services on the simulated exchange, filled from fixture
// records, dark and light: the kill switch with the LIVE badge, the pause
// menu, and the dialogs and boxes of the trading actions.
#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <memory>
#include <tuple>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "broker/sim_client.h"
#include "common/time_util.h"
#include "foundation/settings.h"
#include "screenshots/dashboard_scene.h"
#include "screenshots/scene.h"
#include "screenshots/window_scene.h"
#include "storage/local_db.h"
#include "support/fake_secret_store.h"
#include "support/qt_wait.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/trade_rows.h"
#include "support/wait_until.h"
#include "ui/main_window.h"
#include "ui/panels/performance_panel.h"
#include "ui/theme/theme.h"

namespace morvane::shots {
namespace {

using ui::theme;

// Pictures the main window filled with fixture records, then the menu and modal boxes its actions
// open, once in dark and once in light. Records arrive by two routes: ShotWorld writes trade rows
// to the database for the dialogs and the performance group, while fill() emits the window's own
// signals for the account, positions and statistics. run() shares one ShotWorld and its settings
// between both passes and flips trading_mode as it goes, so the order of its steps decides which
// variant of a window or box comes up.
Json position(const std::string& id, double strike, const char* right, int qty, double fill, double mark) {
  // Option prices are per share and a contract covers 100, hence the factor. For 2 contracts
  // filled at 2.5 and marked at 3.2 this is 0.7 * 2 * 100 = 140, and the percentage below is 28.
  // The fill is a divisor there, so it must not be zero.
  const double pnl = (mark - fill) * qty * 100;
  return {{"signal_id", id},       {"strategy_id", "spx_momo"}, {"symbol", "SPXW"},        {"strike", strike},
          {"right", right},        {"expiry", "20260310"},       {"qty", qty},              {"fill_price", fill},
          {"mark_price", mark},    {"unreal_pnl", pnl},          {"unreal_pnl_pct", (mark / fill - 1) * 100},
          {"tp_price", fill * 1.5}, {"sl_price", fill * 0.6},    {"protection_status", "Protected"},
          {"state", "monitoring"}, {"age_sec", 1800}};
}

// One contract bought at 2.0 costs 200, so the exit price and the percentage both follow from pnl.
// A gain of 120 gives an exit at 3.2 and 60 percent; a loss of 40 gives 1.6 and -20 percent. A pnl
// of exactly zero is labelled as a stop.
Json closed(const std::string& id, double pnl, const char* at) {
  return {{"signal_id", id},       {"strategy_id", "fade2"}, {"symbol", "SPXW"}, {"strike", 5790.0},
          {"right", "P"},          {"expiry", "20260310"},   {"closed_at", at},  {"fill_qty", 1},
          {"fill_price", 2.0},     {"exit_price", 2.0 + pnl / 100}, {"exit_reason", pnl > 0 ? "tp_hit" : "sl_hit"},
          {"realized_pnl", pnl},   {"realized_pnl_pct", pnl / 2}};
}

// Services on the simulated exchange with a few trade rows for the dialogs.
struct ShotWorld : SceneServices {
  explicit ShotWorld(SceneContext& ctx) : SceneServices(ctx, "shots-dashboard") {
    auto c = sc.spxw(5800, "C");
    // Only the 5800 call is given a quote. The 9990 row below has none, which is what the picture
    // of the close dialog without a price depends on.
    sc.quote(c, 2.40, 2.50);
    // The 3 contracts held at the broker agree with the quantity in the shot-close-3 row.
    sc.exchange.set_position("DU1234567", c, 3, 200.0);
    row("shot-close-3", 5800, "monitoring", 3);
    row("shot-noquote-1", 9990, "monitoring", 1);
    row("shot-pending-1", 5820, "waiting_fill", nullptr, 77);
    // Closed on earlier days, for the performance group.
    for (const auto& [id, strategy, day, exit] : {std::tuple{"perf-a", "spx_momo", "2026-03-06", 3.1},
                                                  std::tuple{"perf-b", "spx_momo", "2026-03-09", 1.6},
                                                  std::tuple{"perf-c", "fade2", "2026-03-09", 2.45}})
      test::insert_trade_row(*services->db, {{"signal_id", id}, {"strategy_id", strategy}, {"strike", 5800.0},
                                             {"right", "C"}, {"state", "closed"}, {"fill_price", 2.0},
                                             {"fill_qty", 1}, {"exit_price", exit},
                                             {"closed_at", std::string(day) + "T15:00:00.000000+00:00"},
                                             {"updated_at", std::string(day) + "T15:00:00.000000+00:00"}});
  }
  // Writes one open trade expiring on the exchange's own day and created a minute before the
  // scenario clock. The requested quantity stays 3 whatever qty says, and a null qty stands for an
  // entry that has not filled.
  void row(const std::string& id, double strike, const char* state, Json qty, Json oid = nullptr) {
    test::insert_trade_row(*services->db, {{"signal_id", id}, {"strike", strike}, {"right", "C"},
                                           {"expiry", sc.exchange.today()}, {"entry_price", 2.0}, {"fill_price", 2.0},
                                           {"fill_qty", qty}, {"quantity_requested", 3}, {"state", state},
                                           {"entry_order_id", oid}, {"tp_price", 3.0}, {"sl_price", 1.2},
                                           {"created_at", timeutil::iso_utc(sc.clock.now() - 60)}});
  }
};

// The fixture records of the filled dashboard; shown once the performance
// group has its rows.
void fill(ui::MainWindow& w) {
  Q_EMIT w.account_data_sig({{"available_funds", 48210.55}, {"net_liquidation", 101234.5}, {"buying_power", 96421.1},
                             {"excess_liquidity", 47800.0}, {"cushion_pct", 47.21}, {"session_pct", 1.23},
                             {"unrealized_pnl", 275.0}, {"realized_pnl", -120.5}});
  Q_EMIT w.positions_data_sig(Json::array({position("p-5800c-1", 5800, "C", 2, 2.5, 3.2),
                                           position("p-5750p-2", 5750, "P", 1, 3.1, 2.6)}));
  Q_EMIT w.closed_trades_data_sig(Json::array({closed("c-2", -40, "2026-03-10T15:20:00Z"),
                                               closed("c-1", 120, "2026-03-10T14:45:00Z")}));
  Q_EMIT w.stats_data_sig({{"today_signals", 5}, {"today_trades", 3}, {"today_rejected", 1}, {"today_pnl", 80.0}});
  // The two signals spell the same fields differently, an integer strike with CALL and a
  // floating-point strike with P, so both forms pass through the window.
  w.add_signal_to_ui({{"symbol", "SPXW"}, {"strike", 5800}, {"right", "CALL"}, {"entry_price", 2.5},
                      {"strategy_id", "spx_momo"}});
  w.add_signal_to_ui({{"symbol", "SPXW"}, {"strike", 5750.0}, {"right", "P"}, {"entry_price", 3.1},
                      {"strategy_id", "fade2"}});
  // The group's rows come from the closed trades in the database and not from the signals above. A
  // window without the panel skips the wait, and a timeout here is not recorded as a failure.
  if (w.perf_panel)
    test::qt_wait_until([&] { return w.perf_panel->strategy_table()->rowCount() > 0; });
}

// The filled dashboard, tall enough for every group.
void shoot_filled(SceneContext& ctx, ui::MainWindow& w, const std::string& state) {
  w.resize(1280, 1900);
  fill(w);
  w.show();
  test::qt_show_and_wait(w);
  test::qt_drain();
  QImage img = ctx.grab(w);
  // Saved ahead of the colour checks, so a picture that fails them is still there to look at.
  ctx.save(img, state);
  ctx.expect_no_magenta(img, state);
  ctx.expect_colors(img, state, {{"the PAPER badge and gains", QColor("#4ade80")}});
}

void run(SceneContext& ctx) {
  // Rows written in the dark pass are still in the database in the light pass, so a row added
  // inside the loop needs an id of its own for each mode.
  ShotWorld world(ctx);
  auto& services = world.services;
  auto& settings = world.settings;
  for (const char* mode : {"dark", "light"}) {
    const std::string m = mode;
    theme().set_mode(mode);
    theme().apply_to(*qApp);
    // Puts back what the previous pass changed, since the kill button is pressed further down and
    // the trading mode is switched several times.
    settings.set_many({{"trading_mode", "paper"}, {"kill_switch", false}, {"kill_switch_source", ""}});
    const auto wo = world.window_options(m);
    ui::MainWindow w(*services, wo);
    shoot_filled(ctx, w, m + "_dashboard");

    settings.set("trading_mode", "live");
    // The first window is still alive and is used again below, so the second gets a different
    // socket path. The other options are copied unchanged.
    ui::MainWindow live(*services, [&] {
      auto o2 = wo;
      o2.show_socket_path += "-live";
      return o2;
    }());
    live.resize(1280, 700);
    // Pressed before the window is shown, so the first frame drawn already has the switch on.
    live.kill_btn->click();
    live.show();
    test::qt_show_and_wait(live);
    QImage img = ctx.grab(live);
    ctx.save(img, m + "_kill_switch_live");
    ctx.expect_colors(img, m + "_kill_switch_live", {{"the kill switch on", QColor("#c62828")}});
    // popup() returns at once, unlike exec(), so the code can go on to grab the open menu. The
    // point is the button's lower left corner in screen coordinates.
    live.pause_menu->popup(live.pause_btn->mapToGlobal(QPoint(0, live.pause_btn->height())));
    test::qt_drain();
    ctx.save(ctx.grab_popup(*live.pause_menu), m + "_pause_menu");
    live.pause_menu->hide();

    // Ready as soon as the label has left its waiting text, whether a price or a message took its
    // place, so one test serves both close dialogs. The dialog must contain a label with this
    // object name.
    auto priced = [](QWidget* dlg) { return dlg->findChild<QLabel*>("price_label")->text() != "Fetching..."; };
    shoot_modal(ctx, m + "_close_position_price", "closePositionDialog", [&] { w.close_single("shot-close-3"); },
                priced);
    shoot_modal(ctx, m + "_close_position_no_price", "closePositionDialog",
                [&] { w.close_single("shot-noquote-1"); }, priced);
    shoot_modal(ctx, m + "_cancel_question", "", [&] { w.cancel_pending_entry_ui("shot-pending-1", services->db->get_trade("shot-pending-1").value()); });
    // A row of its own, read by the dialog as soon as it is written: the
    // tracker has no time to settle it first (it holds no broker position).
    world.row("shot-split-" + m, 5810, "monitoring", 4);
    // Uses shot-split-dark in the first pass and shot-split-light in the second.
    shoot_modal(ctx, m + "_split", "splitPositionDialog", [&] { w.split_position(QString::fromStdString("shot-split-" + m)); });
    // In paper mode the picture is of the first question; the live mode set afterwards adds a
    // second one behind it.
    settings.set("trading_mode", "paper");
    shoot_modal(ctx, m + "_close_all", "", [&] { w.close_all(); });
    // The live question is reached through the first box's Yes.
    settings.set("trading_mode", "live");
    // The first box is modal and holds up the call that opened it, so a timer running in the box's
    // event loop has to answer it. It looks every 20 ms and simply tries again while no message
    // box is active.
    auto* yes = new QTimer(qApp);
    yes->setInterval(20);
    QObject::connect(yes, &QTimer::timeout, [yes] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        // Stopped before the click, so the timer answers one box and leaves the following dialog
        // open for its picture.
        yes->stop();
        yes->deleteLater();
        box->button(QMessageBox::Yes)->click();
      }
    });
    // Must be running before shoot_modal, because close_all() is called from inside it.
    yes->start();
    shoot_modal(ctx, m + "_close_all_live_confirm", "liveConfirmDialog", [&] { w.close_all(); });
    settings.set("trading_mode", "paper");
    shoot_modal(ctx, m + "_preflight", "", [&] { w.run_preflight(); });
    // Lets the window's workers finish before both windows are destroyed at the end of this pass.
    test::qt_wait_until([&] { return w.workers_running() == 0; });
  }
  theme().set_mode("dark");
  theme().apply_to(*qApp);
}

// Constructed before main() runs, which adds the scene to the list main() walks. The name is what
// --only matches and the folder the pictures go to.
const SceneRegistration registration("dashboard", run);

}  // namespace

// Builds a world of its own and draws just the filled window. The state name equals that of the
// dark pass in run(), so ctx must carry another window name to keep the two pictures apart.
void shoot_dashboard_in_arabic(SceneContext& ctx) {
  ShotWorld world(ctx);
  theme().set_mode("dark");
  theme().apply_to(*qApp);
  ui::MainWindow w(*world.services, world.window_options("ar"));
  shoot_filled(ctx, w, "dark_dashboard");
}

}  // namespace morvane::shots

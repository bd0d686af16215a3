// The window as it lives unattended: the compact and ultra-compact dashboard,
// the disk guard's and the recovery's critical boxes, the drawn tray icon and
// the progress dialog of the orderly shutdown.
#include <QApplication>
#include <QProgressDialog>

#include "screenshots/scene.h"
#include "screenshots/window_scene.h"
#include "storage/local_db.h"
#include "support/qt_wait.h"
#include "ui/main_window.h"
#include "ui/theme/theme.h"
#include "ui/tray/tray_presenter.h"

namespace morvane::shots {
namespace {

Json position(const std::string& id, double strike, const char* right, double fill, double mark) {
  return {{"signal_id", id},         {"strategy_id", "spx_momo"}, {"symbol", "SPXW"},     {"strike", strike},
          {"right", right},          {"expiry", "20260310"},       {"qty", 1},             {"fill_price", fill},
          {"mark_price", mark},      {"unreal_pnl", (mark - fill) * 100}, {"unreal_pnl_pct", (mark / fill - 1) * 100},
          {"tp_price", fill * 1.5},  {"sl_price", fill * 0.6},     {"protection_status", "Protected"},
          {"state", "monitoring"},   {"age_sec", 900}};
}

void run(SceneContext& ctx) {
  SceneServices sim(ctx, "shots-lifecycle");
  ui::MainWindowOptions wo;
  wo.heartbeat_path = sim.root + "/.hb";
  wo.show_socket_path = sim.root + "/.show";
  wo.tick_interval_ms = 3'600'000;
  wo.freeze.exit_process = [](int) {};
  wo.play_sound = [](const std::string&) {};
  wo.run_services = false;
  wo.quit_app = [](int) {};
  wo.disk_space = [] {
    DiskSpace d;
    d.free_mb = 87.4;
    d.is_low = d.is_critical = true;
    return d;
  };
  ui::MainWindow w(*sim.services, wo);
  Q_EMIT w.stats_data_sig({{"today_signals", 4}, {"today_trades", 2}, {"today_rejected", 0}, {"today_pnl", 70.0}});
  w.show();
  test::qt_show_and_wait(w);
  test::qt_drain();
  // After the tracker's own (empty) list has been shown.
  Q_EMIT w.positions_data_sig(Json::array({position("p-5800c-1", 5800, "C", 2.5, 3.2),
                                           position("p-5750p-2", 5750, "P", 3.1, 2.6)}));
  test::qt_drain();
  for (const auto& [width, state] : {std::pair{650, "compact_dashboard"}, std::pair{500, "ultra_compact_dashboard"}}) {
    w.resize(width, 900);
    test::qt_wait_until([&] { return w.width() == width; });
    test::qt_drain();
    QImage img = ctx.grab(w);
    ctx.save(img, state);
    ctx.expect_no_magenta(img, state);
  }
  w.resize(1100, 800);

  shoot_modal(ctx, "disk_space_critical", "", [&] { w.check_disk_space(); });
  shoot_modal(ctx, "missing_exit_orders", "", [&] {
    Q_EMIT w.recovery_warning_sig(
        "⚠️ CRITICAL: After app restart, the following positions\nhad missing or repaired exit orders:\n\n"
        "• SPXW 5800.0C: no_exits_after_fill\n\nReview TP/SL status in the Open Positions panel.");
  });

  // The drawn icon, and the same four times larger to be looked at.
  const QImage icon = ui::drawn_tray_image();
  ctx.save(icon, "tray_icon_drawn");
  ctx.save(icon.scaled(128, 128, Qt::KeepAspectRatio, Qt::FastTransformation), "tray_icon_drawn_x4");
  ctx.expect_colors(icon, "tray_icon_drawn", {{"the icon's blue", QColor(70, 130, 200)}});

  // Last: the shutdown stops the scene's services; the broker frozen keeps the dialog up a while.
  sim.sc.exchange.freeze();
  shoot_modal(ctx, "shutdown_progress", "shutdownProgressDialog", [&] { w.quit(); });
}

const SceneRegistration registration("window_lifecycle", run);

}  // namespace
}  // namespace morvane::shots

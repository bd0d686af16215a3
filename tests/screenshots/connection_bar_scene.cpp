// The main window's connection bar in each link state with the PAPER and
// LIVE badges, the idle status line, and the three boxes the services' events
// open (Mode Mismatch, Update Required, Disconnected).
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "broker/sim_client.h"
#include "foundation/settings.h"
#include "screenshots/scene.h"
#include "screenshots/window_scene.h"
#include "support/fake_secret_store.h"
#include "support/qt_wait.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "ui/main_window.h"
#include "ui/theme/theme.h"

namespace morvane::shots {
namespace {

// The next message box `raise` brings up, checked by its title.
void shoot_box(SceneContext& ctx, const std::string& state, const QString& title, const std::function<void()>& raise) {
  shoot_modal(ctx, state, "", raise, [&](QWidget* box) {
    // A wrong title is reported through ctx.check, not through the callback's return value.
    ctx.check(box->windowTitle() == title, state, "box titled " + title.toStdString());
    return true;
  });
}

// The steps share one window and one settings object, and each starts from what the last one left:
// bar_disconnected_live shows LIVE only because bar_stale_live set it. Reordering them changes the
// pictures.
void run(SceneContext& ctx) {
  SceneServices sim(ctx, "shots-connection-bar");
  auto& settings = sim.settings;
  auto& services = sim.services;
  const std::string& root = sim.root;

  ui::MainWindowOptions wo;
  wo.heartbeat_path = root + "/.hb";
  wo.show_socket_path = root + "/.show";
  // One hour, far longer than the scene, so no timed tick should redraw a state before its picture
  // is taken.
  wo.tick_interval_ms = 3'600'000;
  wo.freeze.exit_process = [](int) {};
  wo.play_sound = [](const std::string&) {};
  wo.run_services = false;  // the scene drives the states
  ui::MainWindow w(*services, wo);
  w.resize(1100, 640);
  w.show();
  test::qt_show_and_wait(w);
  // The bar ends 14 pixels below the server label: a label at y 10 with height 20 gives 44.
  const int bar_height = w.ws_label->mapTo(&w, QPoint(0, 0)).y() + w.ws_label->height() + 14;

  auto ws = [&](bool connected, const char* phase) {
    Q_EMIT w.ws_state_sig(Json{{"connected", connected}, {"phase", phase}});
  };
  auto ib = [&](bool connected) { Q_EMIT w.connection_changed("ib", connected); };
  struct State {
    const char* name;
    std::function<void()> set;
    QColor must_show;
  };
  const State states[] = {
      {"bar_connected_paper", [&] { ws(true, "connected"); ib(true); }, QColor("#4ade80")},
      {"bar_connecting", [&] { ws(false, "connecting"); ib(false); }, QColor("#f0a030")},
      {"bar_stale_live",
       [&] {
         settings.set("trading_mode", "live");
         ib(false);
         ws(false, "stale");
         // The signals' pending work must finish first, or it could overwrite the dot and label
         // set by hand next.
         test::qt_drain();
         w.ib_dot->set_status("warn");
         w.ib_label->setText("IB: Stale — reconnecting...");
       },
       QColor("#ff6b6b")},
      {"bar_disconnected_live", [&] { ws(false, "disconnected"); ib(false); }, QColor("#ff6b6b")},
  };
  for (const auto& s : states) {
    s.set();
    test::qt_drain();
    // Only the strip is kept, so a matching colour lower in the window cannot satisfy the check
    // below.
    QImage img = ctx.grab(w).copy(0, 0, w.width(), bar_height);
    ctx.save(img, s.name);
    ctx.expect_no_magenta(img, s.name);
    ctx.expect_colors(img, s.name, {{"the state's colour", s.must_show}});
  }

  // Back to paper before the broker link comes up; connecting while set to live would open the
  // Mode Mismatch box.
  settings.set("trading_mode", "paper");
  ib(true);
  ws(true, "connected");
  test::qt_drain();
  // An old message is put there first, so the check proves that refresh_ui() replaces it.
  w.statusbar->setText("Trading paused for 15 min");
  w.refresh_ui();
  ctx.check(w.statusbar->text().startsWith("Ready • Server disconnected • IB OK • "), "idle_status_line",
            "the idle line: " + w.statusbar->text().toStdString());
  {
    QImage img = ctx.grab(w);
    // The picture runs from 4 pixels above the status line to the window's bottom edge.
    const int top = w.statusbar->mapTo(&w, QPoint(0, 0)).y() - 4;
    img = img.copy(0, top, w.width(), img.height() - top);
    ctx.save(img, "idle_status_line");
    ctx.expect_no_magenta(img, "idle_status_line");
  }

  // The broker is on paper while the app is set to live.
  shoot_box(ctx, "box_mode_mismatch", "Mode Mismatch", [&] {
    // The setting must change before the signal, since the connection event is what triggers the
    // comparison.
    settings.set("trading_mode", "live");
    ib(true);
  });
  settings.set("trading_mode", "paper");
  shoot_box(ctx, "box_update_required", "Update Required",
            [&] { Q_EMIT w.update_available_sig("2.1.0", "https://downloads.example.invalid/morvane", true); });
  shoot_box(ctx, "box_disconnected", "Disconnected", [&] { Q_EMIT w.force_disconnect_sig(); });
  // Lets events left by the last box run while the window and its services still exist.
  test::qt_drain();
}

// Constructing this object at program start registers the scene, so nothing here calls run()
// directly.
const SceneRegistration registration("connection_bar", run);

}  // namespace
}  // namespace morvane::shots

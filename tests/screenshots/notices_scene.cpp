// The notification bell and its panel, stacked toasts, the emergency banner
// in both pulse phases, the activity strip and the Activity Log, dark theme.
#include <QApplication>
#include <QComboBox>
#include <QVBoxLayout>
#include <QWidget>

#include "common/logging.h"
#include "foundation/activity_log_handler.h"
#include "foundation/log_handler.h"
#include "screenshots/scene.h"
#include "support/qt_wait.h"
#include "ui/dialogs/log_viewer.h"
#include "ui/theme/theme.h"
#include "ui/widgets/activity_dock.h"
#include "ui/widgets/emergency_banner.h"
#include "ui/widgets/notification_center.h"
#include "ui/widgets/toast.h"

namespace morvane::shots {
namespace {

using ui::theme;

// Draws the notification widgets, the activity strip and the log viewer from fixed texts and
// checks that the expected theme colours are in each picture. Every group builds its own widgets
// on the stack, so nothing on screen carries over to the next. The strip and the viewer are given
// handlers that already hold their records, while the bell reads a store shared by the whole
// process, which has to be emptied and handed back. run() sets the dark theme first because the
// style strings and colour tokens are read from it as the widgets are built.
void shot(SceneContext& ctx, QWidget& w, const std::string& state, const Keys& keys) {
  QImage img = ctx.grab(w);
  ctx.save(img, state);
  ctx.expect_no_magenta(img, state);
  ctx.expect_colors(img, state, keys);
}

// The time is passed in, so the lines carry scene time and not the time of the run.
log::Record record(log::Level level, const char* logger, const std::string& message, double t) {
  log::Record r;
  r.level = level;
  r.logger = logger;
  r.time = t;
  r.message = message;
  return r;
}

void notifications(SceneContext& ctx) {
  auto& store = ui::notification_store();
  // The store outlives the scene but the clock does not, so the pointer is cleared again at the
  // end of this function.
  store.set_clock(&ctx.clock());
  // Another scene in the same process may have left notices behind, and the first picture needs a
  // bell with none.
  store.clear();

  QWidget bar;
  bar.setGeometry(700, 100, 120, 40);  // room on screen for the panel below it
  bar.setStyleSheet(QStringLiteral("background: %1;").arg(theme().color("bg_panel")));
  auto* bell = new ui::NotificationBell(&bar);
  bell->move(80, 5);
  shot(ctx, bar, "bell_no_unread", tokens({"bg_panel"}));

  bell->toggle_panel();
  // Fetched after the first opening and used again once the panel has been closed and reopened.
  ui::NotificationPanel* panel = bell->panel();
  test::qt_drain(5);
  // QWidget::grab draws the panel itself, whatever lies over it on screen.
  QImage empty = panel->grab().toImage();
  ctx.save(empty, "panel_empty");
  ctx.expect_no_magenta(empty, "panel_empty");
  ctx.expect_colors(empty, "panel_empty", tokens({"bg_elevated", "border_strong"}));
  bell->toggle_panel();

  double now = ctx.clock().now();
  // The clock is set back before each notice, oldest first, so the list holds four ages: 30 hours,
  // 3 hours, 45 seconds and none.
  ctx.clock().set_now(now - 30 * 3600);
  ui::notify("Kill switch cleared", "Disk space recovered — trading resumed", "success");
  ctx.clock().set_now(now - 3 * 3600);
  ui::notify("Position feed resumed", "", "info");
  ctx.clock().set_now(now - 45);
  ui::notify("0DTE CLOSE BLOCKED — SPXW 5800 C", "Close is already in progress on this position.", "warning");
  // Back at the starting time, so the ages count from here and the scene's clock is left as it was
  // found.
  ctx.clock().set_now(now);
  ui::notify("0DTE CLOSE FAILED — SPXW 5790 P",
             "Automatic close failed before expiry. Use the Emergency Market Close button to resolve. Error: timeout",
             "danger");
  bell->update();
  shot(ctx, bar, "bell_unread", tokens({"danger"}));

  bell->toggle_panel();
  test::qt_drain(5);
  QImage full = panel->grab().toImage();
  ctx.save(full, "panel_variants");
  ctx.expect_no_magenta(full, "panel_variants");
  ctx.expect_colors(full, "panel_variants", tokens({"info", "success", "warning", "danger", "bg_panel"}));
  bell->toggle_panel();
  store.clear();
  store.set_clock(nullptr);
}

void toasts(SceneContext& ctx) {
  QWidget win;
  win.setGeometry(60, 60, 760, 420);
  win.setStyleSheet(QStringLiteral("background: %1;").arg(theme().color("bg_app")));
  ctx.check(test::qt_show_and_wait(win), "stack", "window not exposed");
  // A QPointer turns null when its toast is deleted, which is how the end of this function can
  // tell that all three are gone.
  QPointer<ui::Toast> a = ui::show_toast(&win, "Manual trade queued: BUY 1 SPXW 5800 C", "success", 0);
  QPointer<ui::Toast> b = ui::show_toast(&win, "TP/SL editing only allowed in monitoring state (current: filled)",
                                         "warning", 0);
  QPointer<ui::Toast> c = ui::show_toast(&win, "Could not open Option Chain Scanner", "danger", 0);
  test::qt_wait_until([&] { return c->state() == ui::Toast::State::Shown && a->state() == ui::Toast::State::Shown; });
  QImage img = ctx.grab_popup(win);
  ctx.save(img, "toasts_stacked");
  ctx.expect_no_magenta(img, "toasts_stacked");
  ctx.expect_colors(img, "toasts_stacked", tokens({"success", "warning", "danger", "bg_elevated"}));
  // The toasts go before the window does, as it is a local that is destroyed on return.
  for (auto* t : {a.data(), b.data(), c.data()}) t->dismiss();
  test::qt_wait_until([&] { return a.isNull() && b.isNull() && c.isNull(); });
}

void banner(SceneContext& ctx) {
  QWidget host;
  // The height is only a start, as the layout holds a top-level widget to at least the minimum
  // height of its contents.
  host.resize(980, 10);
  auto* lay = new QVBoxLayout(&host);
  auto* b = new ui::EmergencyBanner;
  lay->addWidget(b);
  // One alert names a signal and the other does not, and their levels differ, so both forms are in
  // the picture.
  b->add_alert({"0dte_sig-1", "0DTE CLOSE FAILED — SPXW 5800 C",
                "Automatic close failed before expiry. Use the Emergency Market Close button to resolve. Error: "
                "Order rejected",
                std::string("sig-1"), "danger"});
  b->add_alert({"manual", "Positions need attention", "The broker link dropped while exits were being placed.",
                std::nullopt, "warning"});
  shot(ctx, host, "banner_pulse_off", tokens({"danger", "warning", "danger_bg", "bg_elevated"}));
  // Called by hand, so the phase does not depend on a timer. The checks tell the phases apart by
  // danger before the call and danger_hover after it.
  b->pulse();
  shot(ctx, host, "banner_pulse_on", tokens({"danger_hover", "warning", "danger_bg"}));
}

void strip(SceneContext& ctx) {
  auto handler = std::make_shared<ActivityLogHandler>();
  double t = ctx.clock().now();
  // The records are a second apart, which fixes their order. This text and the rejected order
  // contain angle brackets, so the picture shows what the strip does with markup.
  handler->emit(record(log::Level::Info, "core.ws_client", "Connected to <signal_server>", t));
  handler->emit(record(log::Level::Info, "core.signal_queue", "Signal accepted: spx_momo BUY 1 SPXW 5800 C", t + 1));
  handler->emit(record(log::Level::Warning, "core.ib_bridge", "IB reconnect failed", t + 2));
  handler->emit(record(log::Level::Error, "core.position_closer", "Close order rejected: <b>201</b>", t + 3));
  handler->emit(record(log::Level::Info, "core.position_tracker", "Positions refreshed: 2 open", t + 4));
  QWidget host;
  host.resize(900, 10);
  auto* lay = new QVBoxLayout(&host);
  lay->setContentsMargins(0, 0, 0, 0);
  auto* dock = new ui::ActivityDock(handler);
  lay->addWidget(dock);
  shot(ctx, host, "strip_collapsed", tokens({"bg_panel", "bg_elevated"}));
  dock->toggle();
  // The host keeps its size when the strip opens, so it is fitted to the larger content before the
  // grab.
  host.adjustSize();
  shot(ctx, host, "strip_expanded", tokens({"bg_panel", "warning", "danger"}));
}

void log_viewer(SceneContext& ctx) {
  auto handler = std::make_shared<LogHandler>();
  double t = ctx.clock().now();
  const struct {
    log::Level level;
    const char* logger;
    const char* message;
  } rows[] = {
      {log::Level::Info, "core.ws_client", "Connected to <signal_server>"},
      {log::Level::Info, "core.signal_queue", "Signal accepted: spx_momo BUY 1 SPXW 5800 C"},
      {log::Level::Info, "core.order_manager", "Entry order placed: #1042 LMT 2.50"},
      {log::Level::Warning, "core.ib_bridge", "IB reconnect failed"},
      {log::Level::Error, "core.position_closer", "Close order rejected: <b>201</b> & retried"},
      {log::Level::Critical, "core.ws_client", "Signature check failed — signal dropped"},
      {log::Level::Debug, "main", "✓ heartbeat written"},
  };
  int i = 0;
  // The rows get the times t to t + 6, one second apart, in the order of the table.
  for (const auto& r : rows) handler->emit(record(r.level, r.logger, r.message, t + i++));
  ui::LogViewer viewer(nullptr, handler);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);  // lives on this stack
  viewer.resize(760, 460);
  const Keys keys = {{"INFO", QColor("#88bbff")}, {"WARNING", QColor("#f0a030")}, {"ERROR", QColor("#ff6b6b")},
                     {"CRITICAL", QColor("#ff3333")}, {"view", QColor("#111111")}};
  shot(ctx, viewer, "log_all", keys);
  // The entry is found by its text, so a change in the order of the filter list does no harm.
  viewer.filter_box()->setCurrentIndex(viewer.filter_box()->findText(QStringLiteral("WebSocket")));
  // Two of the seven rows come from core.ws_client, one Info and one Critical, so these are the
  // two colours to look for once the filter is on.
  shot(ctx, viewer, "log_websocket", {{"INFO", QColor("#88bbff")}, {"CRITICAL", QColor("#ff3333")}});
}

void run(SceneContext& ctx) {
  theme().set_mode("dark");
  theme().apply_to(*qApp);
  notifications(ctx);
  toasts(ctx);
  banner(ctx);
  strip(ctx);
  log_viewer(ctx);
}

const SceneRegistration registration("notices", run);

}  // namespace
}  // namespace morvane::shots

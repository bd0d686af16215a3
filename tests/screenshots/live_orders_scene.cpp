// The live orders panel (the dashboard's group with orders of each role and
// status, and empty), the Tools window that holds a second panel, and the
// boxes of the Help and Tools menus.
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "common/threads.h"
#include "screenshots/scene.h"
#include "screenshots/scene_services.h"
#include "support/qt_wait.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "ui/i18n/qt_text.h"
#include "ui/main_window.h"
#include "ui/panels/live_orders_panel.h"
#include "ui/theme/theme.h"

namespace morvane::shots {
namespace {

using ui::theme;

Json order(int id, const char* ref, const char* action, const char* type, double qty, Json filled, double lmt,
           double aux, const char* status, const char* symbol = "SPX", double strike = 5800, const char* right = "C") {
  return {{"order_id", id},       {"action", action}, {"total_qty", qty}, {"filled_qty", filled},
          {"order_type", type},   {"lmt_price", lmt}, {"aux_price", aux}, {"status", status},
          {"symbol", symbol},     {"strike", strike}, {"right", right},   {"expiry", strike ? "20260310" : ""},
          {"ref", ref}};
}

// Every role and status variant, a stock order and a market order.
Json fixture_orders() {
  return Json::array({
      order(101, "sig-20260310-0930-a", "BUY", "LMT", 3, 1.0, 2.45, 0, "Submitted"),
      order(102, "sig-20260310-0930_tp", "SELL", "LMT", 3, 0.0, 3.70, 0, "PreSubmitted"),
      order(103, "sig-20260310-0930_sl", "SELL", "STP", 3, 0.0, 0, 1.45, "PreSubmitted"),
      order(104, "sig-20260310-0931_sl_edit", "SELL", "STP LMT", 2, 0.0, 1.30, 1.35, "PendingCancel"),
      order(105, "close-5750P", "SELL", "MKT", 1, nullptr, 0, 0, "ApiPending", "SPX", 5750, "P"),
      order(106, "entry-manual", "BUY", "LMT", 1, 1.0, 1234.5, 0, "Filled", "SPX", 5802.5, "P"),
      order(107, "MANUAL_41523_1", "BUY", "LMT", 100, 0.0, 187.25, 0, "Submitted", "AAPL", 0, ""),
  });
}

// Grabs the next message box `open` brings up (also one a worker's report
// opens later), then presses OK.
void shoot_box(SceneContext& ctx, const std::string& state, const std::function<void()>& open) {
  bool taken = false;
  auto* timer = new QTimer(qApp);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [&, timer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    timer->stop();
    timer->deleteLater();
    QImage img = ctx.grab(*box);
    ctx.save(img, state);
    ctx.expect_no_magenta(img, state);
    taken = true;
    box->accept();
  });
  timer->start();
  open();
  if (!test::qt_wait_until([&] { return taken; }, std::chrono::seconds(20))) {
    timer->stop();
    timer->deleteLater();
    ctx.check(false, state, "no box came up");
  }
}

void run(SceneContext& ctx) {
  WorkerThreads threads;  // no poll runs: the timer stays quiet
  // The group as the dashboard builds it, filled from fixture rows.
  for (const char* mode : {"dark", "light"}) {
    const std::string m = mode;
    theme().set_mode(mode);
    theme().apply_to(*qApp);
    QWidget host;
    host.resize(1040, 420);
    auto* column = new QVBoxLayout(&host);
    auto* group = ui::make_group_box("Live IB Orders", &host);
    auto* v = new QVBoxLayout(group);
    v->setContentsMargins(10, 10, 10, 10);
    v->setSpacing(4);
    auto* panel = new ui::LiveOrdersPanel(nullptr, nullptr, threads, 3'600'000, group);
    v->addWidget(panel);
    column->addWidget(group);
    column->addStretch();
    panel->apply_result(fixture_orders());
    QImage img = ctx.grab(host);
    ctx.save(img, m + "_group_orders");
    ctx.expect_no_magenta(img, m + "_group_orders");
    ctx.expect_colors(img, m + "_group_orders", {{"the Cancel text", QColor("#ef4444")}});
    ctx.check(panel->count_label()->text() == "7 orders", m + "_group_orders", "the count reads 7 orders");
    panel->apply_result(Json::array());
    img = ctx.grab(host);
    ctx.save(img, m + "_group_empty");
    ctx.check(!panel->empty_label()->isHidden(), m + "_group_empty", "the empty text shows");
  }
  theme().set_mode("dark");
  theme().apply_to(*qApp);

  // The window over services on the simulated exchange; the report and the
  // folders the boxes name go to a scene folder, not the user's own.
  test::ScopedEnv data_folder("LOCALAPPDATA", test::make_temp_dir("shots-live-orders-data"));
  SceneServices env(ctx, "shots-live-orders", [](Settings& s) { s.set("feature_live_orders", true); });
  {
    ui::MainWindow w(*env.services, env.window_options("live-orders"));
    w.resize(1280, 800);
    w.show();
    test::qt_show_and_wait(w);

    // The dashboard's own group, held on the fixture rows.
    // A poll already running still delivers: wait for it before the rows go in.
    w.live_orders_panel->stop();
    test::qt_wait_until([&] { return !w.live_orders_panel->poll_running(); });
    test::qt_drain();
    w.live_orders_panel->apply_result(fixture_orders());
    test::qt_drain(5);
    QImage group = w.live_orders_group->grab().toImage();  // drawn whether or not scrolled into view
    ctx.save(group, "dashboard_group");
    ctx.expect_no_magenta(group, "dashboard_group");

    w.open_live_orders();
    auto* dialog = w.findChild<QDialog*>("liveOrdersDialog");
    auto* panel = dialog ? dialog->findChild<ui::LiveOrdersPanel*>() : nullptr;
    ctx.check(panel != nullptr, "tools_live_orders", "the window holds a panel");
    if (panel) {
      panel->stop();  // the fixture rows stay as shown
      test::qt_wait_until([&] { return !panel->poll_running(); });
      test::qt_drain();
      panel->apply_result(fixture_orders());
      QImage img = ctx.grab(*dialog);
      ctx.save(img, "tools_live_orders");
      ctx.expect_no_magenta(img, "tools_live_orders");
      ctx.expect_colors(img, "tools_live_orders", {{"the subtitle", QColor("#9aa3b4")}});
      dialog->reject();
    }

    shoot_box(ctx, "about", [&] { w.show_about(); });
    shoot_box(ctx, "support_info", [&] { w.show_support_info(); });
    shoot_box(ctx, "diagnostic_report", [&] { w.gen_diagnostic(); });
    w.open_folder = [](const QUrl&) { return false; };
    shoot_box(ctx, "logs_folder", [&] { w.open_logs_folder(); });
    test::qt_wait_until([&] { return w.workers_running() == 0; });
  }
}

const SceneRegistration registration("live_orders", run);

}  // namespace
}  // namespace morvane::shots

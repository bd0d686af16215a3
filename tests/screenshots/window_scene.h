#pragma once
// What the main window's scenes share: the services over the simulated
// exchange, started and connected, and the grab of a modal dialog or box.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "broker/sim_client.h"
#include "foundation/settings.h"
#include "screenshots/scene.h"
#include "support/fake_secret_store.h"
#include "support/qt_wait.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane::shots {

// The services over the simulator, started, with the bridge connected.
struct SimServices {
  test::SimScenario sc{test::paced_clock(0.02)};
  test::FakeSecretStore secrets;
  std::string root;
  Settings settings;
  std::unique_ptr<app::Services> services;

  SimServices(SceneContext& ctx, const std::string& name)
      : root(test::make_temp_dir(name)), settings(root + "/settings", secrets, system_clock()) {
    app::ServicesOptions o;
    o.settings = &settings;
    o.clock = &sc.clock;
    o.db_path = root + "/local.db";
    o.broker_client = [this] { return std::make_unique<broker::SimClient>(sc.exchange); };
    o.pinned_port = 4002;
    o.start_updater = false;
    o.make_market_data = [](MarketDataConnection::PortGetter) { return std::unique_ptr<MarketDataConnection>(); };
    services = app::build_services(o);
    services->start();
    ctx.check(test::wait_until([&] { return services->ib->connected(); }, std::chrono::seconds(20)), "setup",
              "the bridge connects to the simulator");
  }
  ~SimServices() {
    if (services) services->stop();
  }
};

// Grabs the modal widget of that name (or any message box) once `ready`
// holds, then closes it.
inline void shoot_modal(SceneContext& ctx, const std::string& state, const QString& name, const std::function<void()>& open,
                 const std::function<bool(QWidget*)>& ready = {}) {
  bool shot_taken = false;
  auto* timer = new QTimer(qApp);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [&, timer] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return;
    if (!name.isEmpty() && w->objectName() != name) {
      // Another box in the way: shown in the check, closed so the scene goes on.
      if (auto* other = qobject_cast<QMessageBox*>(w)) {
        ctx.check(false, state, "unexpected box: " + other->text().toStdString());
        other->accept();
      }
      return;
    }
    if (name.isEmpty() && !qobject_cast<QMessageBox*>(w)) return;
    if (ready && !ready(w)) return;
    timer->stop();
    timer->deleteLater();
    QImage img = ctx.grab(*w);
    ctx.save(img, state);
    ctx.expect_no_magenta(img, state);
    shot_taken = true;
    if (auto* box = qobject_cast<QMessageBox*>(w))
      box->button(QMessageBox::No) ? box->button(QMessageBox::No)->click() : box->accept();
    else
      static_cast<QDialog*>(w)->reject();
  });
  timer->start();
  open();
  // A box opened by a worker's report comes up after `open` returns.
  if (!test::qt_wait_until([&] { return shot_taken; }, std::chrono::seconds(20))) {
    timer->stop();
    timer->deleteLater();
    ctx.check(false, state, "nothing came up");
  }
}

}  // namespace morvane::shots

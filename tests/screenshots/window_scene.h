#pragma once
// What the main window's scenes share: the services over the simulated
// exchange (scene_services.h) and the grab of a modal dialog or box.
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
#include "screenshots/scene_services.h"
#include "support/fake_secret_store.h"
#include "support/qt_wait.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane::shots {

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

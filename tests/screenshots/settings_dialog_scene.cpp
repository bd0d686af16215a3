// The Settings dialog: each tab on a fresh store, the scoped editor's
// pre-market and borrowed views, the live-switch confirmation, the busy
// state, a validation box and the strategy failure box.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <functional>

#include "screenshots/scene.h"
#include "screenshots/settings_dialog_fixture.h"

namespace morvane::shots {
namespace {

// Grabs the message box that `open` brings up, then closes it.
void shoot_box(SceneContext& ctx, QWidget& owner, const std::string& state, const std::function<void()>& open) {
  QTimer::singleShot(300, &owner, [&ctx, state] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      QImage shot = ctx.grab(*box);
      ctx.save(shot, state);
      ctx.expect_no_magenta(shot, state);
      box->accept();
    } else {
      ctx.check(false, state, "no message box came up");
    }
  });
  open();
}

const SceneRegistration reg("settings_dialog", [](SceneContext& ctx) {
  SettingsDialogFixture fixture("settings");
  ui::SettingsDialog& d = fixture.dialog;

  const char* tabs[] = {"trading", "safety", "ib_connection", "interface", "advanced"};
  for (int i = 0; i < 5; ++i) {
    d.tabs()->setCurrentIndex(i);
    QImage shot = ctx.grab(d);
    const std::string state = std::string("tab_") + tabs[i];
    ctx.save(shot, state);
    ctx.expect_no_magenta(shot, state);
    if (i == 0) ctx.expect_colors(shot, state, {{"save", QColor("#2563a8")}, {"reset text", QColor("#2a2a2a")}});
  }

  // Tall enough to show the whole editor below the strategy boxes.
  d.tabs()->setCurrentIndex(0);
  d.resize(720, 1060);
  d.session_combo()->setCurrentIndex(1);
  d.premarket_switch()->setChecked(true);
  ctx.save(ctx.grab(d), "premarket_switch_on");
  d.session_combo()->setCurrentIndex(0);
  d.scope_combo()->setCurrentIndex(2);  // alpha_2 shows the global values, greyed
  ctx.save(ctx.grab(d), "strategy_borrowing_global");
  d.scope_combo()->setCurrentIndex(0);
  d.resize(720, 600);

  {
    ui::LiveSwitchConfirmDialog confirm(
        QStringLiteral("I have verified my trade settings (Qty: 1, TP: 5.0%, SL: 100.0%)"));
    QImage shot = ctx.grab(confirm);
    ctx.save(shot, "live_confirm_disabled");
    ctx.expect_colors(shot, "live_confirm_disabled", {{"disabled confirm", QColor("#555555")}});
    for (int i = 0; i < 3; ++i) confirm.box(i)->setChecked(true);
    confirm.word_edit()->setText("live");
    shot = ctx.grab(confirm);
    ctx.save(shot, "live_confirm_enabled");
    ctx.expect_colors(shot, "live_confirm_enabled", {{"confirm", QColor("#cc3333")}});
  }

  d.set_save_busy(true);
  QImage busy = ctx.grab(d);
  ctx.save(busy, "busy");
  ctx.check(d.windowTitle() == QStringLiteral("Settings — Submitting strategies…"), "busy", "busy window title");
  d.set_save_busy(false);

  // A fresh store follows no strategy: Save stops at "Strategy Required".
  shoot_box(ctx, d, "validation_box", [&] { d.save(); });
  shoot_box(ctx, d, "strategy_failure_box", [&] { d.on_strategy_submit_done(QStringLiteral("Invalid device token")); });
});

}  // namespace
}  // namespace morvane::shots

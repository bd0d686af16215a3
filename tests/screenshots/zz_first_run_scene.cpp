// The first-run dialogs in English, then in Arabic. Installing the Arabic
// layer is one-way for the process, so this file sorts last and its scene
// runs after every English one.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include "foundation/settings.h"
#include "screenshots/scene.h"
#include "support/fake_secret_store.h"
#include "support/test_env.h"
#include "ui/dialogs/disclaimer_dialog.h"
#include "screenshots/settings_dialog_fixture.h"
#include "ui/dialogs/setup_wizard.h"
#include "ui/i18n/qt_text.h"
#include "ui/i18n/translation.h"

namespace morvane::shots {
namespace {

void shoot_all(SceneContext& ctx, const std::string& lang) {
  {
    ui::DisclaimerDialog d;
    QImage shot = ctx.grab(d);
    ctx.save(shot, lang + "_disclaimer_unticked");
    d.acceptance_box()->setChecked(true);
    shot = ctx.grab(d);
    ctx.save(shot, lang + "_disclaimer_ticked");
    ctx.expect_no_magenta(shot, lang + "_disclaimer_ticked");
  }
  test::FakeSecretStore secrets;
  Settings store(test::make_temp_dir("shots-wizard"), secrets);
  ui::SetupWizard w(store);
  for (int page = 0; page < ui::SetupWizard::page_count; ++page) {
    if (page == 1) w.timezone_edit()->setText("Asia/Riyadh");
    QImage shot = ctx.grab(w);
    ctx.save(shot, lang + "_wizard_page" + std::to_string(page + 1));
    ctx.expect_no_magenta(shot, lang + "_wizard_page" + std::to_string(page + 1));
    if (page == 1) {
      w.timezone_edit()->setText("Mars/Olympus");
      QTimer::singleShot(300, &w, [&ctx, lang] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
          ctx.save(ctx.grab(*box), lang + "_invalid_setting");
          box->accept();
        }
      });
      w.go_next();
      w.timezone_edit()->setText("Asia/Riyadh");
    }
    if (page < ui::SetupWizard::page_count - 1) w.go_next();
  }
  // A question as the program asks it: title and text through the
  // translation step, Qt's own buttons from its catalogue.
  QTimer::singleShot(300, qApp, [&ctx, lang] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      ctx.save(ctx.grab(*box), lang + "_message_box");
      box->reject();
    }
  });
  ui::message_box(nullptr, QMessageBox::Question, QStringLiteral("Close All Positions"),
                  QStringLiteral("Are you sure this is correct?"),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
}

// The settings dialog under the Arabic layer (its English shots are the
// settings_dialog scene's): mirrored forms, spin and combo arrows on the left.
void shoot_arabic_settings(SceneContext& ctx) {
  SettingsDialogFixture fixture("settings-ar");
  ui::SettingsDialog& d = fixture.dialog;
  const char* tabs[] = {"trading", "safety"};
  for (int i = 0; i < 2; ++i) {
    d.tabs()->setCurrentIndex(i);
    QImage shot = ctx.grab(d);
    const std::string state = std::string("ar_settings_") + tabs[i];
    ctx.save(shot, state);
    ctx.expect_no_magenta(shot, state);
  }
}

const SceneRegistration reg("first_run", [](SceneContext& ctx) {
  shoot_all(ctx, "en");
  ui::i18n::install_arabic_translator(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  shoot_all(ctx, "ar");
  shoot_arabic_settings(ctx);
});

}  // namespace
}  // namespace morvane::shots

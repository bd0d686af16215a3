#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "foundation/settings.h"
#include "support/fake_secret_store.h"
#include "support/test_env.h"
#include "ui/disclaimer_dialog.h"
#include "ui/setup_wizard.h"

namespace morvane::ui {
namespace {

struct App {
  int argc = 1;
  char name[8] = "ui";
  char* argv[2] = {name, nullptr};
  QApplication app{argc, argv};
};

TEST(DisclaimerDialog, AcceptsOnlyOnceTheBoxIsTicked) {
  App app;
  DisclaimerDialog d;
  EXPECT_FALSE(d.accept_button()->isEnabled());
  QTimer::singleShot(0, &d, [&] {
    d.accept_button()->click();  // disabled: nothing happens
    EXPECT_TRUE(d.isVisible());
    d.acceptance_box()->setChecked(true);
    EXPECT_TRUE(d.accept_button()->isEnabled());
    d.acceptance_box()->setChecked(false);
    EXPECT_FALSE(d.accept_button()->isEnabled());
    d.acceptance_box()->setChecked(true);
    d.accept_button()->click();
  });
  EXPECT_EQ(d.exec(), QDialog::Accepted);

  DisclaimerDialog closed;
  QTimer::singleShot(0, &closed, [&] {
    closed.acceptance_box()->setChecked(true);
    closed.close();
  });
  EXPECT_EQ(closed.exec(), QDialog::Rejected);

  DisclaimerDialog declined;
  QTimer::singleShot(0, &declined, [&] { declined.decline_button()->click(); });
  EXPECT_EQ(declined.exec(), QDialog::Rejected);
}

TEST(SetupWizard, StoresItsPagesAndTheCompletionOnlyWhenFinished) {
  App app;
  test::FakeSecretStore secrets;
  Settings store(test::make_temp_dir("wizard"), secrets);

  SetupWizard cancelled(store);
  QTimer::singleShot(0, &cancelled, [&] {
    cancelled.next();
    cancelled.live_choice()->setChecked(true);
    cancelled.reject();
  });
  EXPECT_EQ(cancelled.exec(), QDialog::Rejected);
  EXPECT_FALSE(store.is_setup_complete());
  EXPECT_EQ(store.get("trading_mode"), "paper");

  SetupWizard finished(store);
  EXPECT_TRUE(finished.paper_choice()->isChecked());
  QTimer::singleShot(0, &finished, [&] {
    finished.next();
    finished.button(QWizard::FinishButton)->click();
  });
  EXPECT_EQ(finished.exec(), QDialog::Accepted);
  EXPECT_TRUE(store.is_setup_complete());
  EXPECT_EQ(store.get("trading_mode"), "paper");
}

}  // namespace
}  // namespace morvane::ui

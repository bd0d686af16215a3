/*
 * Drives the disclaimer dialog and the three-page setup wizard with mouse clicks, key presses and
 * direct widget calls, then checks the dialog's exit code and what reached the settings. Scripts
 * run inside the modal loop through run_modal(), so each script must end the dialog itself, by
 * accepting, rejecting or closing it, or exec() does not return. Wizard tests start from a fresh
 * WizardStore, and a value that the wizard should pick up has to be stored before the SetupWizard
 * is built. Settings are written page by page, so the tests read the store between clicks as well
 * as after the loop.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <fstream>
#include <sstream>

#include "foundation/disclaimer.h"
#include "foundation/settings.h"
#include "support/fake_secret_store.h"
#include "support/gui_app.h"
#include "support/modal_driver.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "ui/dialogs/disclaimer_dialog.h"
#include "ui/dialogs/setup_wizard.h"

namespace morvane::ui {
namespace {

// Runs the dialog's modal loop with `script` started inside it.
template <typename Dialog, typename Script>
int run_modal(Dialog& d, Script script) {
  // A zero timer fires only once an event loop runs, so the script starts after exec() has shown
  // the dialog. Capturing `script` by reference holds because this frame stays alive until exec()
  // returns.
  QTimer::singleShot(0, &d, [&] { script(); });
  return d.exec();
}

TEST(DisclaimerDialog, AcceptsOnlyWhileTheBoxIsTickedAndEveryOtherEndingRejects) {
  test::GuiApp app;
  DisclaimerDialog d;
  EXPECT_EQ(d.windowTitle(), "Morvane — Risk Disclaimer");
  EXPECT_EQ(d.minimumSize(), QSize(600, 550));
  EXPECT_TRUE(d.isModal());
  // Qt reads a single & in a button's text as a shortcut mark, so a literal ampersand is written
  // twice, and text() returns both.
  EXPECT_EQ(d.decline_button()->text(), "Decline && Exit");
  EXPECT_TRUE(d.viewer()->openExternalLinks());
  // Plain text is compared, so a heading still matches when markup splits or styles it in the
  // source.
  const QString shown = d.viewer()->toPlainText();
  for (const char* heading : {"IMPORTANT — PLEASE READ CAREFULLY", "Risk Disclosure Statement", "1. Trading Risk.",
                              "4. Your Responsibility.", "8. Software Bugs.", "I ACCEPT"})
    EXPECT_TRUE(shown.contains(QString::fromUtf8(heading))) << heading;
  // The bullets are counted in the HTML source, since the <br> tags are gone from the plain text.
  EXPECT_EQ(QString::fromUtf8(DISCLAIMER_TEXT).count(QStringLiteral("<br>• ")), 5);

  EXPECT_EQ(run_modal(d,
                      [&] {
                        EXPECT_FALSE(d.accept_button()->isEnabled());
                        QTest::mouseClick(d.accept_button(), Qt::LeftButton);  // disabled: nothing happens
                        EXPECT_TRUE(d.isVisible());
                        QTest::mouseClick(d.acceptance_box(), Qt::LeftButton);
                        EXPECT_TRUE(d.accept_button()->isEnabled());
                        QTest::mouseClick(d.acceptance_box(), Qt::LeftButton);
                        EXPECT_FALSE(d.accept_button()->isEnabled());
                        // The third click leaves the box ticked again (on, off, on), so the next
                        // click on Accept ends the loop with Accepted.
                        QTest::mouseClick(d.acceptance_box(), Qt::LeftButton);
                        QTest::mouseClick(d.accept_button(), Qt::LeftButton);
                      }),
            QDialog::Accepted);

  struct Ending {
    const char* name;
    // Must end the dialog it is given, or run_modal() would not return.
    std::function<void(DisclaimerDialog&)> act;
  };
  const Ending endings[] = {
      {"escape", [](DisclaimerDialog& x) { QTest::keyClick(&x, Qt::Key_Escape); }},
      {"close", [](DisclaimerDialog& x) { x.close(); }},
      {"decline", [](DisclaimerDialog& x) { QTest::mouseClick(x.decline_button(), Qt::LeftButton); }},
  };
  for (const auto& e : endings) {
    // A new dialog for each ending, so no tick or result carries over from the one before.
    DisclaimerDialog other;
    EXPECT_EQ(run_modal(other,
                        [&] {
                          other.acceptance_box()->setChecked(true);  // ticked, yet not accepted
                          e.act(other);
                        }),
              QDialog::Rejected)
        << e.name;
  }
}

// Keeps the settings together with what they are built on. The order of the fields matters:
// `store` is initialised from `dir` and `secrets`, so it is declared after both and destroyed
// before them.
struct WizardStore {
  test::FakeSecretStore secrets;
  std::string dir = test::make_temp_dir("wizard");
  Settings store{dir, secrets};
};

void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

// Reads the widgets without running exec(), since the constructor has already filled them from the
// store. Spin boxes are partly compared by text(), which also pins the number of decimals shown,
// as in "5.00".
TEST(SetupWizard, AFreshStoreShowsTheDefaultsWithTheDependentFieldsGreyed) {
  test::GuiApp app;
  WizardStore s;
  SetupWizard w(s.store);
  EXPECT_EQ(w.windowTitle(), "Morvane — Setup");
  EXPECT_EQ(w.minimumSize(), QSize(520, 560));
  // 640 x 600, or taller where the fonts need it for the tallest page.
  EXPECT_EQ(w.width(), 640);
  EXPECT_GE(w.height(), 600);
  EXPECT_GE(w.height(), w.sizeHint().height());
  EXPECT_EQ(w.step_label()->text(), "Step 1 of 3");
  EXPECT_FALSE(w.back_button()->isEnabled());
  EXPECT_EQ(w.next_button()->text(), "Next →");
  EXPECT_EQ(w.mode_combo()->currentText(), "Paper Trading (recommended)");
  EXPECT_EQ(w.port_spin()->text(), "Auto-detect");
  EXPECT_EQ(w.client_id_spin()->value(), 10);
  EXPECT_EQ(w.quantity_spin()->value(), 1);
  EXPECT_EQ(w.tp_mode_combo()->currentText(), "% of entry");
  EXPECT_EQ(w.tp_value_spin()->text(), "5.00");
  EXPECT_FALSE(w.sl_box()->isChecked());
  EXPECT_FALSE(w.sl_mode_combo()->isEnabled());
  EXPECT_FALSE(w.sl_value_spin()->isEnabled());
  EXPECT_EQ(w.sl_value_spin()->text(), "100.00");
  EXPECT_FALSE(w.dynamic_box()->isChecked());
  EXPECT_TRUE(w.dynamic_box()->isEnabled());
  // The box itself is enabled because the mode is "% of entry", but its three fields stay grey
  // until it is ticked.
  for (auto* box : {w.dynamic_threshold_spin(), w.dynamic_step_spin(), w.dynamic_max_spin()})
    EXPECT_FALSE(box->isEnabled());
  EXPECT_EQ(w.dynamic_max_spin()->text(), "60.00");
  EXPECT_EQ(w.max_open_spin()->value(), 20);  // the store's 30 is clamped by the box
  EXPECT_EQ(w.max_daily_spin()->value(), 100);
  EXPECT_EQ(w.timezone_edit()->text(), "Pacific/Kiritimati");  // the host's zone, not the built-in default

  // Enable rules follow the boxes and the TP mode.
  w.sl_box()->setChecked(true);
  EXPECT_TRUE(w.sl_value_spin()->isEnabled());
  w.dynamic_box()->setChecked(true);
  EXPECT_TRUE(w.dynamic_step_spin()->isEnabled());
  // Index 1 is the "$" mode. The dynamic box is still ticked here, yet its step field greys too,
  // so that field depends on both the tick and the mode.
  w.tp_mode_combo()->setCurrentIndex(1);
  EXPECT_FALSE(w.dynamic_box()->isEnabled());
  EXPECT_FALSE(w.dynamic_step_spin()->isEnabled());
}

// Index 0 is paper and index 1 is live. " PAPER " gives 0 after trimming and folding case, while
// an empty value gives 1: a blank does not count as paper.
TEST(SetupWizard, StoredModesAreReadTrimmedAndCaseBlind) {
  test::GuiApp app;
  for (const auto& [stored, index] : std::vector<std::pair<const char*, int>>{
           {"paper", 0}, {"Paper", 0}, {" PAPER ", 0}, {"live", 1}, {"", 1}}) {
    WizardStore s;
    s.store.set("ib_mode", stored);
    SetupWizard w(s.store);
    EXPECT_EQ(w.mode_combo()->currentIndex(), index) << stored;
  }
}

TEST(SetupWizard, NextWritesOnlyItsPageBackWritesNothingAndFinishCompletes) {
  test::GuiApp app;
  WizardStore s;
  SetupWizard w(s.store);
  const int code = run_modal(w, [&] {
    w.mode_combo()->setCurrentIndex(1);
    w.port_spin()->setValue(4002);
    w.client_id_spin()->setValue(33);
    w.quantity_spin()->setValue(7);  // page 1, not yet left with Next
    click(w.next_button());
    EXPECT_EQ(w.step_label()->text(), "Step 2 of 3");
    EXPECT_EQ(s.store.get("ib_mode"), "live");
    // One choice in the mode box writes two keys, ib_mode and trading_mode.
    EXPECT_EQ(s.store.get("trading_mode"), "live");
    EXPECT_EQ(s.store.get("ib_port"), 4002);
    EXPECT_EQ(s.store.get("ib_client_id"), 33);
    // The quantity field already holds 7, but it belongs to the second page, so the first Next
    // leaves the stored 1 alone.
    EXPECT_EQ(s.store.get("default_quantity"), 1);

    // The port field is on the page now hidden, yet it still takes a value. The store keeps 4002
    // through Back and gets 4001 only when Next leaves the first page again.
    w.port_spin()->setValue(4001);
    click(w.back_button());  // writes nothing
    EXPECT_EQ(w.current(), 0);
    EXPECT_EQ(s.store.get("ib_port"), 4002);
    EXPECT_EQ(s.store.get("default_quantity"), 1);
    click(w.next_button());
    EXPECT_EQ(s.store.get("ib_port"), 4001);  // passing again writes again

    w.tp_mode_combo()->setCurrentIndex(0);
    // These values have to pass the page's checks, since a failed one opens a message box that
    // nothing here would answer: the step 3 is above 0 and the cap 40 is not below the base 12.5.
    w.tp_value_spin()->setValue(12.5);
    w.dynamic_box()->setChecked(true);
    w.dynamic_step_spin()->setValue(3);
    w.dynamic_max_spin()->setValue(40);
    w.sl_box()->setChecked(true);
    w.sl_mode_combo()->setCurrentIndex(1);
    w.sl_value_spin()->setValue(2.5);
    w.max_open_spin()->setValue(4);
    w.max_daily_spin()->setValue(9);
    w.timezone_edit()->setText("  Europe/Berlin ");
    click(w.next_button());
    EXPECT_EQ(w.step_label()->text(), "Step 3 of 3");
    EXPECT_EQ(w.next_button()->text(), "Finish ✓");
    EXPECT_EQ(s.store.get("default_quantity"), 7);
    EXPECT_EQ(s.store.get("tp_mode"), "%");
    EXPECT_EQ(s.store.get("tp_value"), 12.5);
    EXPECT_EQ(s.store.get("dynamic_tp_enabled"), true);
    EXPECT_EQ(s.store.get("dynamic_tp_step_pct"), 3.0);
    EXPECT_EQ(s.store.get("dynamic_tp_max_pct"), 40.0);
    EXPECT_EQ(s.store.get("sl_enabled"), true);
    EXPECT_EQ(s.store.get("sl_mode"), "$");
    EXPECT_EQ(s.store.get("sl_value"), 2.5);
    EXPECT_EQ(s.store.get("max_open_positions"), 4);
    EXPECT_EQ(s.store.get("max_daily_trades"), 9);
    EXPECT_EQ(s.store.get("app_timezone"), "Europe/Berlin");
    EXPECT_EQ(s.store.get("tp_enabled"), true);
    // Reaching the last page is not enough; the flag turns true only with Finish.
    EXPECT_EQ(s.store.get("setup_complete"), false);
    QTest::keyClick(w.next_button(), Qt::Key_Space);  // Finish by key
  });
  EXPECT_EQ(code, QDialog::Accepted);
  EXPECT_EQ(s.store.get("setup_complete"), true);
}

// Each case breaks one rule on the second page. The expected result is one message box, the same
// page still showing and none of that page's fields stored.
TEST(SetupWizard, AFailedCheckKeepsThePageAndWritesNothing) {
  test::GuiApp app;
  struct Case {
    const char* name;
    std::function<void(SetupWizard&)> setup;
    const char* message;
  };
  // A spin box clamps setValue() to its range, so the cases that need a 0 in the TP or SL value
  // lower the minimum first; the order of the two calls matters.
  const Case cases[] = {
      {"tp", [](SetupWizard& w) { w.tp_value_spin()->setMinimum(0), w.tp_value_spin()->setValue(0); },
       "Take Profit value must be greater than 0."},
      {"step",
       [](SetupWizard& w) { w.dynamic_box()->setChecked(true), w.dynamic_step_spin()->setValue(0); },
       "Dynamic TP step must be greater than 0\nwhen dynamic TP is enabled."},
      {"cap zero", [](SetupWizard& w) { w.dynamic_box()->setChecked(true), w.dynamic_max_spin()->setValue(0); },
       "Dynamic TP max cap must be greater than 0\nwhen dynamic TP is enabled."},
      {"cap below base",
       [](SetupWizard& w) {
         // The cap of 4 is above 0 and so passes the check for zero, but it lies below the base of
         // 5.
         w.tp_value_spin()->setValue(5), w.dynamic_box()->setChecked(true), w.dynamic_max_spin()->setValue(4);
       },
       "Dynamic TP max cap cannot be lower\nthan the base TP value."},
      {"sl",
       [](SetupWizard& w) {
         w.sl_box()->setChecked(true), w.sl_value_spin()->setMinimum(0), w.sl_value_spin()->setValue(0);
       },
       "Stop Loss value must be greater than 0\nwhen Stop Loss is enabled."},
      {"zone", [](SetupWizard& w) { w.timezone_edit()->setText("Mars/Olympus"); },
       "Unknown time zone \"Mars/Olympus\".\nEnter a time zone name such as America/New_York or Asia/Riyadh."},
  };
  for (const auto& c : cases) {
    WizardStore s;
    SetupWizard w(s.store);
    // One driver per case, so boxes() holds only what this case opened.
    test::ModalDriver driver;
    run_modal(w, [&] {
      click(w.next_button());
      // A valid change next to the invalid one: if the page were written field by field before the
      // checks, the store would show 9 and not 1.
      w.quantity_spin()->setValue(9);
      c.setup(w);
      // Armed before the click because the message box runs its own loop inside click(), which
      // does not return until the box is answered.
      driver.answer(QMessageBox::Ok).arm();
      click(w.next_button());
      EXPECT_EQ(w.current(), 1) << c.name;
      EXPECT_EQ(s.store.get("default_quantity"), 1) << c.name;
      w.reject();
    });
    // Stops here when no box came up, since the next lines index the first entry.
    ASSERT_EQ(driver.boxes().size(), 1u) << c.name;
    EXPECT_EQ(driver.boxes()[0].title, "Invalid Setting");
    EXPECT_EQ(driver.boxes()[0].text, QString::fromUtf8(c.message));
  }
}

// A base of 5 with a cap of 4 would be refused in "%" mode. Switching to "$" lets the page pass,
// and the ticked dynamic box is stored as false.
TEST(SetupWizard, DollarTpTurnsDynamicOffAndSkipsItsChecks) {
  test::GuiApp app;
  WizardStore s;
  SetupWizard w(s.store);
  run_modal(w, [&] {
    click(w.next_button());
    w.dynamic_box()->setChecked(true);
    w.tp_value_spin()->setValue(5);
    w.dynamic_max_spin()->setValue(4);
    w.tp_mode_combo()->setCurrentIndex(1);
    EXPECT_FALSE(w.dynamic_box()->isEnabled());
    click(w.next_button());
    EXPECT_EQ(w.current(), 2);
    w.reject();
  });
  // Still stored although the wizard was rejected, because Next had already written the page.
  EXPECT_EQ(s.store.get("tp_mode"), "$");
  EXPECT_EQ(s.store.get("dynamic_tp_enabled"), false);
}

TEST(SetupWizard, TheTimeZoneFieldFallsBackToTheStoredOrDetectedZone) {
  test::GuiApp app;
  {
    WizardStore s;
    s.store.set("app_timezone", "America/Chicago");
    SetupWizard w(s.store);
    run_modal(w, [&] {
      click(w.next_button());
      // An empty field is not an error like an unknown zone: the page passes and the stored zone
      // stays.
      w.timezone_edit()->clear();
      click(w.next_button());
      EXPECT_EQ(w.current(), 2);
      w.reject();
    });
    EXPECT_EQ(s.store.get("app_timezone"), "America/Chicago");
  }
  // The host's zone replaces only what nobody chose: a blank, or the built-in
  // default before the first finished setup.
  struct Case {
    const char* stored;
    bool setup_complete;
    const char* shown;
  } cases[] = {{"   ", false, "Pacific/Kiritimati"},
               {"Asia/Riyadh", false, "Pacific/Kiritimati"},
               {"Asia/Riyadh", true, "Asia/Riyadh"},
               {"America/Chicago", false, "America/Chicago"},
               {"   ", true, "Pacific/Kiritimati"}};
  for (const auto& c : cases) {
    WizardStore s;
    // Both keys go in before the wizard is built, since together they decide which zone the field
    // shows.
    s.store.set_many(Json{{"app_timezone", c.stored}, {"setup_complete", c.setup_complete}});
    SetupWizard w(s.store);
    EXPECT_EQ(w.timezone_edit()->text(), c.shown) << c.stored << c.setup_complete;
  }
  // A host on UTC offers the zone name itself, which the zone check reads.
  {
    test::ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(SetupWizard::detect_timezone(), "UTC");
  }
  const QString detected = SetupWizard::detect_timezone();
  // Compared in lower case, so "Local" in any spelling fails: it is not the name of a zone.
  EXPECT_NE(detected.trimmed().toLower(), "local");
}

// Page n is reached with n clicks on Next, so page 0 is left with nothing written.
TEST(SetupWizard, EscapeRejectsOnEveryPageAndKeepsWhatNextWrote) {
  test::GuiApp app;
  for (int page = 0; page < SetupWizard::page_count; ++page) {
    auto s = std::make_unique<WizardStore>();
    // The folder is kept for reading the settings file directly, past the Settings object.
    std::string dir = s->dir;
    {
      SetupWizard w(s->store);
      const int code = run_modal(w, [&] {
        w.mode_combo()->setCurrentIndex(1);
        for (int i = 0; i < page; ++i) click(w.next_button());
        EXPECT_EQ(w.current(), page);
        QTest::keyClick(&w, Qt::Key_Escape);
      });
      EXPECT_EQ(code, QDialog::Rejected) << page;
    }
    EXPECT_EQ(s->store.get("setup_complete"), false);
    // On the first page the mode was changed but Next was never clicked, so there is no saved
    // value to wait for.
    if (page == 0) continue;
    // The delayed save puts the broker keys on disk.
    EXPECT_TRUE(test::wait_until([&] {
      // The file is opened again on each try. While it does not exist yet the text is empty, the
      // search fails and the wait goes on.
      std::ifstream in(dir + "/settings.json");
      std::stringstream text;
      text << in.rdbuf();
      return text.str().find("\"ib_mode\": \"live\"") != std::string::npos;
    }));
  }
}

}  // namespace
}  // namespace morvane::ui

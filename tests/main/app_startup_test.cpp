/*
 * Runs the application's startup sequence inside the test process and checks its exit code, log
 * lines, stored settings and the dialogs and windows it asked for. Startup owns a temporary
 * settings store and a set of hooks that record into its own fields; run() hands both to
 * run_application. The scripted dialogs and windows queue zero-delay timers, which fire once an
 * event loop turns, so a start ends without a user. Answers and replaced hooks must be in place
 * before run(). The theme and the notification store outlive a single start, so tests that change
 * them put the defaults back.
 */
#include "main/app_startup.h"
#include "ui/main_window.h"
#include "ui/tray/tray_presenter.h"

#include "app/services.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <fstream>

#include "common/paths.h"
#include "foundation/settings.h"
#include "main/app_lang.h"
#include "main/supervisor.h"
#include "platform/instance_lock.h"
#include "platform/show_window.h"
#include "support/fake_secret_store.h"
#include "support/test_env.h"
#include "support/themed_sample.h"
#include "support/wait_until.h"
#include <QComboBox>
#include <QTest>

#include "ui/dialogs/disclaimer_dialog.h"
#include "ui/dialogs/setup_wizard.h"
#include "ui/theme/theme.h"
#include "ui/widgets/notification_center.h"

namespace morvane {
namespace {

// Records the order of prevent() and allow() instead of touching the system. With fail set,
// prevent() still records its call but returns false with "no logind" as the reason, a text that a
// later test looks for in the log.
class FakeSleep final : public platform::SleepInhibitor {
 public:
  bool fail = false;
  std::vector<std::string> calls;
  bool prevent(std::string& error) override {
    calls.push_back("prevent");
    if (fail) error = "no logind";
    return !fail;
  }
  void allow() override { calls.push_back("allow"); }
};

enum class Answer { accept, decline };

// Builds the real dialog and queues the answer before it is shown. The timer fires once the
// dialog's event loop runs, and the dialog is also the timer's context object, so the raw pointer
// is not used after the dialog is gone.
std::unique_ptr<QDialog> scripted_disclaimer(Answer answer) {
  auto d = std::make_unique<ui::DisclaimerDialog>();
  QTimer::singleShot(0, d.get(), [p = d.get(), answer] {
    if (answer == Answer::accept) {
      p->acceptance_box()->setChecked(true);
      p->accept_button()->click();
    } else {
      p->decline_button()->click();
    }
  });
  return d;
}

// Works like the scripted disclaimer. Accepting picks the second mode and clicks the next button
// once per page, so the last click completes the wizard; declining presses Escape before anything
// is chosen.
std::unique_ptr<QDialog> scripted_wizard(Settings& store, Answer answer) {
  auto w = std::make_unique<ui::SetupWizard>(store);
  QTimer::singleShot(0, w.get(), [p = w.get(), answer] {
    if (answer == Answer::accept) {
      p->mode_combo()->setCurrentIndex(1);  // Live Trading
      for (int page = 0; page < ui::SetupWizard::page_count; ++page) QTest::mouseClick(p->next_button(), Qt::LeftButton);
    } else {
      QTest::keyClick(p, Qt::Key_Escape);
    }
  });
  return w;
}

// The hooks capture this, so a Startup must stay where it was built and must not be copied or
// moved. secrets is declared before store because the store is constructed with it, and sleep is
// shared with the hooks so that its calls can still be read after the run.
struct Startup {
  test::FakeSecretStore secrets;
  Settings store{test::make_temp_dir("startup"), secrets};
  std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();
  Answer disclaimer = Answer::accept, wizard = Answer::accept;
  int disclaimers = 0, wizards = 0, windows = 0;
  std::string theme_mode;
  double theme_scale = 0;
  int loop_code = 0;
  StartupHooks hooks;

  Startup() {
    hooks.setup_logging = [] {};
    hooks.install_crash_hooks = [] {};
    // A default-made result counts as holding the lock, so tests do not block one another. The
    // second-instance test clears this hook to get the real lock.
    hooks.acquire_instance_lock = [] { return InstanceLockResult{}; };
    hooks.dialogs_visible = [] { return true; };  // the scripted dialogs answer themselves
    hooks.apply_theme = [this](QApplication&, const std::string& mode, double scale) {
      theme_mode = mode;
      theme_scale = scale;
    };
    // The counter shows whether the gate was opened at all, which the exit code alone would not
    // tell. The answer field is read when the hook is called, so a test may change it up to the
    // moment of run().
    hooks.make_disclaimer = [this] {
      ++disclaimers;
      return scripted_disclaimer(disclaimer);
    };
    hooks.make_wizard = [this](Settings& s) {
      ++wizards;
      return scripted_wizard(s, wizard);
    };
    // No services are built; the window made below is a bare QWidget that needs none.
    hooks.make_services = [](Settings&) { return nullptr; };
    hooks.make_main_window = [this] {
      ++windows;
      EXPECT_EQ(sleep->calls.back(), "prevent");  // awake before the window
      auto w = std::make_unique<QWidget>();
      // The timer has to wait for the main loop, as an exit asked for before the loop runs would
      // have no effect. loop_code is copied here and comes back as the result of run(): 5 in, 5
      // out.
      QTimer::singleShot(0, [code = loop_code] { QCoreApplication::exit(code); });
      return w;
    };
    hooks.sleep_inhibitor = sleep;
  }

  int run() {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static and the name is a writable array.
    static int argc = 1;
    static char name[] = "morvane";
    static char* argv[] = {name, nullptr};
    return run_application(argc, argv, store, hooks);
  }
};

TEST(AppStartup, AFirstStartPassesBothGatesThenRunsTheWindowUntilTheLoopEnds) {
  test::LogCapture cap;
  Startup s;
  s.loop_code = 5;
  EXPECT_EQ(s.run(), 5);
  EXPECT_EQ(s.disclaimers, 1);
  EXPECT_EQ(s.wizards, 1);
  EXPECT_EQ(s.windows, 1);
  EXPECT_EQ(s.store.get("disclaimer_accepted"), true);
  EXPECT_EQ(s.store.get("setup_complete"), true);
  EXPECT_EQ(s.store.get("trading_mode"), "live");
  EXPECT_EQ(s.sleep->calls, (std::vector<std::string>{"prevent", "allow"}));
  // Nothing was stored for the theme, so dark and 1.0 are the store's defaults.
  EXPECT_EQ(s.theme_mode, "dark");
  EXPECT_EQ(s.theme_scale, 1.0);

  std::vector<std::string> expected = {"Morvane v1.0.1 starting",
                                       "Connecting to Tavrin SPX Private Signal Service",
                                       "UI language: en",
                                       "Sleep prevention enabled (logind sleep and idle inhibitor)",
                                       "Application started",
                                       "Application exiting normally (code 5)"};
  // Only the "main" logger is compared, so lines from other loggers do not disturb the list.
  // Comparing whole lists fixes the order and also catches an extra or repeated line.
  std::vector<std::string> seen;
  for (const auto& r : cap.handler().records())
    if (r.logger == "main") seen.push_back(r.message);
  EXPECT_EQ(seen, expected);

  // Passed gates stay passed.
  s.loop_code = 0;
  // The second run uses the same store. Both gate counters stay at 1 while the window counter goes
  // to 2.
  s.sleep->calls.clear();
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.disclaimers, 1);
  EXPECT_EQ(s.wizards, 1);
  EXPECT_EQ(s.windows, 2);
}

TEST(AppStartup, DecliningTheDisclaimerOrCancellingTheWizardEndsWithZero) {
  {
    test::LogCapture cap;
    Startup s;
    s.disclaimer = Answer::decline;
    EXPECT_EQ(s.run(), 0);
    EXPECT_TRUE(cap.contains("Disclaimer declined — exiting"));
    EXPECT_EQ(s.wizards, 0);
    EXPECT_EQ(s.windows, 0);
    EXPECT_EQ(s.store.get("disclaimer_accepted"), false);
    // A start that ends at the disclaimer never asked the machine to stay awake, so there is
    // nothing to release either.
    EXPECT_TRUE(s.sleep->calls.empty());
  }
  {
    test::LogCapture cap;
    Startup s;
    s.wizard = Answer::decline;
    EXPECT_EQ(s.run(), 0);
    EXPECT_TRUE(cap.contains("Setup wizard cancelled — exiting"));
    EXPECT_EQ(s.windows, 0);
    EXPECT_EQ(s.store.get("disclaimer_accepted"), true);  // the disclaimer's answer is kept
    // The acceptance is in the store but its write to disk is still pending when run() returns.
    EXPECT_TRUE(s.store.save_pending());
    EXPECT_EQ(s.store.get("setup_complete"), false);
    EXPECT_EQ(s.store.get("trading_mode"), "paper");
  }
}

TEST(AppStartup, WithoutAScreenADueGateEndsTheStartWithItsOwnCodeAndAPassedOneNeedsNone) {
  struct Case {
    bool disclaimer_accepted, setup_complete;
    // While either gate is still due the start ends with NO_DISPLAY_EXIT_CODE. With both passed,
    // the third case, it needs no dialog and opens its window offscreen.
    int code, windows;
  } cases[] = {{false, false, NO_DISPLAY_EXIT_CODE, 0}, {true, false, NO_DISPLAY_EXIT_CODE, 0}, {true, true, 0, 1}};
  for (const auto& c : cases) {
    test::LogCapture cap;
    Startup s;
    s.hooks.dialogs_visible = nullptr;  // the real look at the platform: offscreen here
    s.store.set_many(Json{{"disclaimer_accepted", c.disclaimer_accepted}, {"setup_complete", c.setup_complete}});
    EXPECT_EQ(s.run(), c.code) << c.disclaimer_accepted << c.setup_complete;
    EXPECT_EQ(s.disclaimers + s.wizards, 0);
    EXPECT_EQ(s.windows, c.windows);
    // The message appears exactly in the cases with a nonzero code. A missing display must not be
    // logged as a declined disclaimer either, since nobody was asked.
    EXPECT_EQ(cap.contains("First-run dialogs need a display — exiting"), c.code != 0);
    EXPECT_FALSE(cap.contains("Disclaimer declined"));
  }
}

TEST(AppStartup, ASecondInstanceBringsTheFirstForwardAndEndsWithOne) {
  ASSERT_TRUE(ensure_app_dirs());
  // The test itself plays the first instance: it holds the lock at the application's own path and
  // listens on its show-window socket.
  platform::InstanceLock first(instance_lock_path());
  ASSERT_TRUE(first.try_acquire());
  std::atomic<int> shown{0};
  platform::ShowWindowListener listener(show_window_socket_path(), [&] { ++shown; });
  ASSERT_TRUE(listener.start());

  test::LogCapture cap;
  Startup s;
  s.hooks.acquire_instance_lock = nullptr;  // the real lock and the real message
  s.hooks.show_already_running = nullptr;
  EXPECT_EQ(s.run(), 1);
  EXPECT_TRUE(cap.contains("Another instance of Morvane is already running! Exiting."));
  // The request reaches the listener through a socket, so it may arrive after run() has returned;
  // hence the wait instead of a plain check.
  EXPECT_TRUE(test::wait_until([&] { return shown.load() == 1; }));
  EXPECT_EQ(s.disclaimers, 0);
  EXPECT_EQ(s.windows, 0);
  EXPECT_EQ(QApplication::instance(), nullptr);
}

TEST(AppStartup, SleepPreventionTheThemeAndTheTranslatorNeverStopTheStart) {
  test::LogCapture cap;
  Startup s;
  s.store.set_many(Json{{"disclaimer_accepted", true}, {"setup_complete", true}, {"theme", "light"}, {"font_scale", 1.3}});
  s.sleep->fail = true;
  int translators = 0;
  // Neither the spaces nor the capitals are cleaned up for the log, which shows the text as given.
  // It does not count as English, so the translator hook is called.
  s.hooks.app_lang = " AR ";
  s.hooks.install_translator = [&](QApplication&) {
    ++translators;
    // The exception must be caught inside the start and logged with its type and text; the window
    // still opens.
    throw std::runtime_error("no catalogue");
  };
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.windows, 1);
  EXPECT_EQ(translators, 1);
  EXPECT_TRUE(cap.contains("UI language:  AR "));
  EXPECT_TRUE(cap.contains("Arabic translator failed to install: std::runtime_error: no catalogue"));
  EXPECT_TRUE(cap.contains("Could not prevent sleep through logind: no logind"));
  EXPECT_EQ(s.theme_mode, "light");
  EXPECT_DOUBLE_EQ(s.theme_scale, 1.3);

  // Case and surrounding white space do not matter, and an empty language is not taken as English.
  EXPECT_TRUE(is_english_ui("EN"));
  EXPECT_TRUE(is_english_ui("  en \n"));
  EXPECT_FALSE(is_english_ui("ar"));
  EXPECT_FALSE(is_english_ui(""));
  EXPECT_STREQ(APP_LANG, "en");
}

TEST(AppStartup, TheStoredThemeIsOnTheApplicationBeforeTheFirstWindow) {
  Startup s;
  s.store.set_many(Json{{"theme", "light"}, {"font_scale", 1.25}});
  s.hooks.apply_theme = nullptr;  // the real one
  ui::Theme& t = ui::theme();
  bool themed_before_disclaimer = false;
  s.hooks.make_disclaimer = [&] {
    // Checked at the moment the first dialog is built. A theme applied later would leave this
    // false even if the main window came out right.
    themed_before_disclaimer = t.mode() == "light" && qApp->styleSheet() == t.global_stylesheet();
    return scripted_disclaimer(Answer::accept);
  };
  test::ThemedSample sample;
  double app_font = 0;
  QString family;
  // Font and widget colours are taken here, while the application object exists; after run() there
  // is none to ask. The font is 12.5 points at a scale of 1.25, which puts the unscaled size at
  // 10.
  s.hooks.make_main_window = [&] {
    app_font = QApplication::font().pointSizeF();
    family = QApplication::font().family();
    sample = test::sample_themed_widgets(t.qcolor("text_disabled"));
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    return std::make_unique<QWidget>();
  };
  EXPECT_EQ(s.run(), 0);
  EXPECT_TRUE(themed_before_disclaimer);
  EXPECT_DOUBLE_EQ(app_font, 12.5);
  EXPECT_EQ(family, "Segoe UI");
  ASSERT_TRUE(sample.shown);
  EXPECT_EQ(sample.disabled_background, t.qcolor("bg_disabled"));
  EXPECT_GT(sample.disabled_text_pixels, 0);
  EXPECT_EQ(sample.hovered_background, t.qcolor("bg_hover"));
  EXPECT_EQ(sample.hovered_border, t.qcolor("border_strong"));
  // The theme object is shared by the whole process, so later tests would otherwise start with
  // light and 1.25.
  t.set_mode("dark");
  t.set_font_scale(1.0);
}

TEST(AppStartup, TheNotificationHistoryKeepsTheStoredLimit) {
  struct Case {
    Json stored;
    int limit;
  };
  // The store's own rule bounds the setting to 10..1000.
  for (const Case& c : {Case{50, 50}, Case{3, 10}, Case{5000, 1000}, Case{"junk", 200}}) {
    Startup s;
    s.store.set("notification_history_limit", c.stored);
    // Declining ends the start at the first gate, so the limit must already have been applied
    // before the disclaimer. 3 is raised to 10, 5000 is cut to 1000, and text that is no number
    // gives 200.
    s.disclaimer = Answer::decline;
    EXPECT_EQ(s.run(), 0);
    EXPECT_EQ(ui::notification_store().limit(), c.limit) << c.stored.dump();
  }
  ui::notification_store().set_limit(ui::NOTIFICATION_LIMIT_DEFAULT);
}

TEST(AppStartup, AWindowThatFailsToBuildStillLetsTheMachineSleep) {
  Startup s;
  s.store.set_many(Json{{"disclaimer_accepted", true}, {"setup_complete", true}});
  s.hooks.make_main_window = []() -> std::unique_ptr<QWidget> { throw std::runtime_error("window failed"); };
  EXPECT_THROW(s.run(), std::runtime_error);
  // The exception leaves run(), yet allow() was called on the way out. Without it the machine
  // would be kept awake by a start that failed.
  EXPECT_EQ(s.sleep->calls, (std::vector<std::string>{"prevent", "allow"}));
}

TEST(AppStartup, AStopSignalIsAnOrderlyQuit) {
  test::LogCapture cap;
  Startup s;
  s.store.set_many(Json{{"disclaimer_accepted", true}, {"setup_complete", true}});
  s.hooks.make_main_window = [] {
    // The default action of SIGTERM would kill the test process, so reaching the checks at all
    // shows that a handler was installed. If the stop is ignored, the later timer ends the loop
    // with 3 and the test fails instead of hanging.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(3); });  // not reached when the stop works
    return std::make_unique<QWidget>();
  };
  EXPECT_EQ(s.run(), 0);
  EXPECT_TRUE(cap.contains("Stop requested by signal"));
  EXPECT_TRUE(cap.contains("Application exiting normally (code 0)"));
  EXPECT_EQ(s.sleep->calls, (std::vector<std::string>{"prevent", "allow"}));
}

TEST(AppStartup, AStopSignalTakesTheWindowsOrderlyShutdown) {
  test::LogCapture cap;
  Startup s;
  s.store.set_many(Json{{"disclaimer_accepted", true}, {"setup_complete", true}});
  s.hooks.make_main_window = []() -> std::unique_ptr<QWidget> {
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    QTimer::singleShot(30000, [] { QCoreApplication::exit(3); });  // not reached when the stop works
    ui::MainWindowOptions o;
    // This hook does nothing here, so the real window cannot end the test process through it.
    o.freeze.exit_process = [](int) {};
    return std::make_unique<ui::MainWindow>(std::move(o));
  };
  EXPECT_EQ(s.run(), 0);
  EXPECT_TRUE(cap.contains("Stop requested by signal"));
  // This line tells the test apart from the one before: the stop went through the main window's
  // own shutdown and did not merely end the loop.
  EXPECT_TRUE(cap.contains("Shutting down..."));
  EXPECT_TRUE(cap.contains("Application exiting normally (code 0)"));
}

TEST(AppStartup, AStopSignalWhileAGateIsOpenEndsTheStartAsAStopAndNotAsAnAnswer) {
  for (bool at_wizard : {false, true}) {
    test::LogCapture cap;
    Startup s;
    if (at_wizard) s.store.set("disclaimer_accepted", true);
    // Takes either kind of dialog and gives it back unanswered, with a timer that raises SIGTERM
    // once the dialog's loop runs.
    auto stop_instead = [](auto dialog) {
      QTimer::singleShot(0, dialog.get(), [] { ::raise(SIGTERM); });
      return dialog;
    };
    s.hooks.make_disclaimer = [&] {
      ++s.disclaimers;
      return stop_instead(std::make_unique<ui::DisclaimerDialog>());
    };
    s.hooks.make_wizard = [&](Settings& st) {
      ++s.wizards;
      return stop_instead(std::make_unique<ui::SetupWizard>(st));
    };
    EXPECT_EQ(s.run(), 0) << at_wizard;
    EXPECT_EQ(s.disclaimers, at_wizard ? 0 : 1);
    EXPECT_EQ(s.wizards, at_wizard ? 1 : 0);
    EXPECT_EQ(s.windows, 0);
    EXPECT_TRUE(cap.contains("Stop requested by signal"));
    EXPECT_FALSE(cap.contains("Disclaimer declined"));
    EXPECT_FALSE(cap.contains("Setup wizard cancelled"));
    // The stop writes no answer: the disclaimer keeps the value it had before the run, false in
    // the first round and true in the second.
    EXPECT_EQ(s.store.get("disclaimer_accepted"), at_wizard);
    EXPECT_EQ(s.store.get("setup_complete"), false);
  }
}

TEST(AppStartup, TheIconIsTheFirstFileFoundInItsOrder) {
  // Files are added from the lowest rank to the highest, so each new one must win over those
  // already there. The order is icon.ico in resources, icon.ico beside the program, then icon.png
  // in resources and beside the program. With none of them the result is empty.
  std::string program = test::make_temp_dir("prog"), resources = test::make_temp_dir("res");
  EXPECT_EQ(ui::find_app_icon(program, resources), "");
  auto touch = [](const std::string& p) { std::ofstream(p) << "x"; };
  touch(program + "/icon.png");
  EXPECT_EQ(ui::find_app_icon(program, resources), program + "/icon.png");
  touch(resources + "/icon.png");
  EXPECT_EQ(ui::find_app_icon(program, resources), resources + "/icon.png");
  touch(program + "/icon.ico");
  EXPECT_EQ(ui::find_app_icon(program, resources), program + "/icon.ico");
  touch(resources + "/icon.ico");
  EXPECT_EQ(ui::find_app_icon(program, resources), resources + "/icon.ico");
}

}  // namespace
}  // namespace morvane

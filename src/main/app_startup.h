#pragma once
// The application process's start-up, in order: logging and log retention,
// crash hooks, the single-instance lock, high DPI, the Qt application, the
// theme and the translation layer, the disclaimer and setup-wizard gates,
// sleep prevention, then the main window and the event loop. Every step that
// reaches outside the process is a hook, so tests can drive each gate.
#include <QDialog>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "main/single_instance.h"
#include "platform/sleep_inhibitor.h"

class QApplication;

namespace morvane {

class Settings;
namespace app {
class Services;
}

struct StartupHooks {
  // Empty members take the production step.
  std::function<void()> setup_logging;        // the log file, console, retention, Qt message routing
  std::function<void()> install_crash_hooks;
  std::function<InstanceLockResult()> acquire_instance_lock;
  std::function<void()> show_already_running;
  std::function<void(QApplication&, const std::string& mode, double font_scale)> apply_theme;
  std::function<void(QApplication&)> install_translator;
  std::function<std::unique_ptr<QDialog>()> make_disclaimer;
  std::function<std::unique_ptr<QDialog>(Settings&)> make_wizard;
  // The engine's services, built and started before the window; nullptr: none.
  std::function<std::unique_ptr<app::Services>(Settings&)> make_services;
  // Empty: the dashboard over the started services (the bare shell without any).
  std::function<std::unique_ptr<QWidget>()> make_main_window;
  std::function<bool()> dialogs_visible;      // false on a platform without a screen (offscreen, minimal)
  std::shared_ptr<platform::SleepInhibitor> sleep_inhibitor;
  std::string app_lang;                       // empty: APP_LANG
};

// Runs the application process and returns its exit code: the event loop's,
// 0 when a gate is declined or a stop signal ends a gate, 1 for a second
// instance or an instance lock file that cannot be used, NO_DISPLAY_EXIT_CODE when a gate is due and nobody can see it. `argc` and `argv` must
// outlive the call (the Qt application keeps them).
int run_application(int& argc, char** argv, Settings& store, StartupHooks hooks = {});

// High-DPI settings; before the Qt application exists.
void configure_hidpi();

}  // namespace morvane

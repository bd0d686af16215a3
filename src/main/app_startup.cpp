#include "main/app_startup.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QPointer>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/services.h"
#include "common/crash_hooks.h"
#include "common/logging.h"
#include "common/paths.h"
#include "foundation/config.h"
#include "foundation/endpoint.h"
#include "foundation/logging_setup.h"
#include "foundation/settings.h"
#include "main/app_lang.h"
#include "main/single_instance.h"
#include "main/supervisor.h"
#include "platform/stop_signals.h"
#include "ui/dialogs/disclaimer_dialog.h"
#include "ui/dialogs/setup_wizard.h"
#include "ui/i18n/translation.h"
#include "ui/main_window.h"
#include "ui/theme/theme.h"
#include "ui/tray/tray_presenter.h"
#include "ui/widgets/notification_center.h"

namespace morvane {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("main");
  return lg;
}

// Onto the application before any window exists; the theme itself reads an
// unknown mode as dark and clamps the scale.
void apply_theme(QApplication& app, const std::string& mode, double font_scale) {
  ui::theme().set_mode(mode);
  ui::theme().set_font_scale(font_scale);
  ui::theme().apply_to(app);
}

void fill_defaults(StartupHooks& h) {
  if (!h.setup_logging)
    h.setup_logging = [] {
      morvane::setup_logging();
      install_desktop_log_handlers();
      release_early_log_records();  // the settings store's lines from before the log
      cleanup_old_logs();
      install_qt_message_handler();
    };
  if (!h.install_crash_hooks) h.install_crash_hooks = [] { morvane::install_crash_hooks(); };
  if (!h.acquire_instance_lock) h.acquire_instance_lock = [] { return morvane::acquire_instance_lock(instance_lock_path()); };
  if (!h.show_already_running) h.show_already_running = [] { show_already_running_message(show_window_socket_path()); };
  if (!h.apply_theme) h.apply_theme = apply_theme;
  if (!h.install_translator) h.install_translator = [](QApplication& a) { ui::i18n::install_arabic_translator(a); };
  if (!h.make_disclaimer) h.make_disclaimer = [] { return std::make_unique<ui::DisclaimerDialog>(); };
  if (!h.make_wizard) h.make_wizard = [](Settings& s) { return std::make_unique<ui::SetupWizard>(s); };
  if (!h.make_services)
    h.make_services = [](Settings& store) { return app::build_program_services(store, app_data_dir()); };
  if (!h.dialogs_visible) h.dialogs_visible = [] { return !is_headless_platform(QGuiApplication::platformName().toStdString()); };
  if (!h.sleep_inhibitor) h.sleep_inhibitor = std::make_shared<platform::LogindSleepInhibitor>();
  if (h.app_lang.empty()) h.app_lang = APP_LANG;
}

void set_app_icon(QApplication& app) {
  try {
    const std::string icon = ui::find_program_icon();
    if (!icon.empty()) app.setWindowIcon(QIcon(QString::fromStdString(icon)));
  } catch (...) {
    // No icon: the window keeps the default.
  }
}

void apply_theme_settings(QApplication& app, Settings& store, StartupHooks& hooks) {
  std::string mode = "dark";
  double scale = 1.0;
  try {
    Json theme = store.get("theme");
    if (theme.is_string() && !theme.get<std::string>().empty()) mode = theme.get<std::string>();
    Json font = store.get("font_scale");
    if (font.is_number() && font.get<double>() != 0.0) scale = font.get<double>();
  } catch (...) {
    // Unreadable values keep the default theme and font scale.
  }
  hooks.apply_theme(app, mode, scale);
}

// The notification history keeps as many entries as the user chose; the store
// itself never goes below its floor.
void apply_notification_limit(Settings& store) {
  try {
    const auto limit = config::to_int(store.get("notification_history_limit"), ui::NOTIFICATION_LIMIT_DEFAULT);
    ui::notification_store().set_limit(static_cast<int>(limit));
  } catch (...) {
    MLOG_WARNING(logger(), "Notification history limit not applied: {}", log::current_exception_text());
  }
}

// The supervisor that started this process, taken out of the environment so
// nothing this process starts mistakes it for its own; 0 when started by hand.
int take_supervisor_pid() {
  const char* text = std::getenv(SUPERVISOR_PID_ENV);
  int pid = 0;
  if (text) {
    try {
      pid = std::stoi(text);
    } catch (...) {
      MLOG_WARNING(logger(), "Supervisor pid unreadable: {}", log::current_exception_text());
    }
    ::unsetenv(SUPERVISOR_PID_ENV);
  }
  return pid > 1 ? pid : 0;
}

// Lets the machine sleep again however the run ends.
struct SleepGuard {
  platform::SleepInhibitor& inhibitor;
  ~SleepGuard() {
    try {
      inhibitor.allow();
    } catch (...) {
      // Best-effort at exit: the inhibitor ends with the process anyway.
    }
  }
};
}  // namespace

void configure_hidpi() {
  // Qt 6 always scales for high DPI and uses high-DPI pixmaps; only the
  // rounding is left to choose: fractional factors pass through unrounded.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

int run_application(int& argc, char** argv, Settings& store, StartupHooks hooks) {
  fill_defaults(hooks);
  hooks.setup_logging();
  MLOG_INFO(logger(), "Morvane v{} starting", APP_VERSION);
  MLOG_INFO(logger(), "Connecting to {}", endpoint::public_service_name());
  hooks.install_crash_hooks();

  const InstanceLockResult lock = hooks.acquire_instance_lock();
  if (lock.outcome == platform::InstanceLock::Outcome::held_elsewhere) {
    MLOG_ERROR(logger(), "Another instance of Morvane is already running! Exiting.");
    hooks.show_already_running();
    return 1;
  }
  if (lock.outcome != platform::InstanceLock::Outcome::acquired) {
    // No other instance to show: without the lock a second copy could trade beside this one.
    MLOG_ERROR(logger(), "Instance lock unavailable ({}). Exiting.", lock.error);
    return 1;
  }

  configure_hidpi();
  GuardedApplication<QApplication> app(argc, argv);
  QCoreApplication::setApplicationName(QString::fromUtf8(APP_NAME));
  QCoreApplication::setApplicationVersion(QString::fromUtf8(APP_VERSION));
  // The main window hides to the tray; closing it must not end the process.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // A stop signal (the supervisor ending on Ctrl+C, a system shutdown) is an
  // orderly quit: the loop ends with 0 and the exit path saves and flushes.
  platform::install_stop_signal_handlers();
  // Without its supervisor nothing would restart a frozen or crashed process,
  // and the lock it keeps would refuse the next start: it quits in order.
  const int supervisor = take_supervisor_pid();
  std::unique_ptr<QSocketNotifier> supervisor_notifier;
  if (supervisor) {
    const int fd = platform::watch_process_end(supervisor);
    const auto gone = [supervisor] {
      MLOG_WARNING(logger(), "Supervisor (PID {}) is gone — quitting", supervisor);
      ::raise(SIGHUP);  // the same road as any stop signal
    };
    if (fd < 0) {
      MLOG_WARNING(logger(), "The end of the supervisor (PID {}) cannot be watched", supervisor);
    } else {
      supervisor_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
      QObject::connect(supervisor_notifier.get(), &QSocketNotifier::activated, &app,
                       [gone, n = supervisor_notifier.get()] {
                         n->setEnabled(false);  // the descriptor stays readable
                         gone();
                       });
    }
    // Ended before the watch began: we were re-parented already.
    if (::getppid() != supervisor) {
      if (supervisor_notifier) supervisor_notifier->setEnabled(false);
      gone();
    }
  }
  QSocketNotifier stop_notifier(platform::stop_signal_fd(), QSocketNotifier::Read);
  bool stopped = false;  // a dialog's loop ended by the stop is no answer
  // Once the main window runs, a stop takes its orderly shutdown, as its Quit does.
  QPointer<ui::MainWindow> running_window;
  QObject::connect(&stop_notifier, &QSocketNotifier::activated, &app, [&stopped, &running_window] {
    char drained[16];
    while (::read(platform::stop_signal_fd(), drained, sizeof drained) > 0) {
    }
    MLOG_INFO(logger(), "Stop requested by signal");
    stopped = true;
    if (running_window) {
      QPointer<ui::MainWindow> w = running_window;
      QMetaObject::invokeMethod(w, [w] { if (w) w->quit(); }, Qt::QueuedConnection);
      return;
    }
    QCoreApplication::exit(0);
  });
  set_app_icon(app);
  apply_theme_settings(app, store, hooks);
  apply_notification_limit(store);

  MLOG_INFO(logger(), "UI language: {}", hooks.app_lang);
  if (!is_english_ui(hooks.app_lang)) {
    try {
      hooks.install_translator(app);
    } catch (...) {
      MLOG_WARNING(logger(), "Arabic translator failed to install: {}", log::current_exception_text());
    }
  }

  const bool disclaimer_due = !config::to_bool(store.get("disclaimer_accepted"));
  if ((disclaimer_due || !store.is_setup_complete()) && !hooks.dialogs_visible()) {
    // Nobody could answer them: say so instead of waiting for ever.
    std::fputs(NO_DISPLAY_TEXT, stderr);
    std::fflush(stderr);
    MLOG_ERROR(logger(), "First-run dialogs need a display — exiting");
    return NO_DISPLAY_EXIT_CODE;
  }
  if (disclaimer_due) {
    auto dialog = hooks.make_disclaimer();
    const int answer = dialog->exec();
    if (stopped) return 0;
    if (answer != QDialog::Accepted) {
      MLOG_INFO(logger(), "Disclaimer declined — exiting");
      return 0;
    }
    store.set("disclaimer_accepted", true);
  }
  if (!store.is_setup_complete()) {
    auto wizard = hooks.make_wizard(store);
    const int answer = wizard->exec();
    if (stopped) return 0;
    if (answer != QDialog::Accepted) {
      MLOG_INFO(logger(), "Setup wizard cancelled — exiting");
      return 0;
    }
  }

  SleepGuard sleep_guard{*hooks.sleep_inhibitor};
  std::string sleep_error;
  if (hooks.sleep_inhibitor->prevent(sleep_error))
    MLOG_INFO(logger(), "Sleep prevention enabled (logind sleep and idle inhibitor)");
  else
    MLOG_WARNING(logger(), "Could not prevent sleep through logind: {}", sleep_error);

  // The engine runs whatever the window shows: services first, then the window.
  std::unique_ptr<app::Services> services;
  try {
    services = hooks.make_services(store);
  } catch (...) {
    const std::string why = log::current_exception_text();
    MLOG_CRITICAL(logger(), "Services could not be built: {}", why);
    std::fprintf(stderr, "morvane: services could not be built: %s\n", why.c_str());
    return 1;
  }

  // The window wires the services' callbacks, then starts them; it builds none of its own.
  std::unique_ptr<QWidget> window;
  if (hooks.make_main_window) {
    window = hooks.make_main_window();
  } else {
    ui::MainWindowOptions options;
    options.activity_log = activity_log_handler();
    window = services ? std::make_unique<ui::MainWindow>(*services, std::move(options))
                      : std::make_unique<ui::MainWindow>(std::move(options));
  }
  if (services) services->start();  // nothing when the window started them
  running_window = qobject_cast<ui::MainWindow*>(window.get());
  window->show();
  MLOG_INFO(logger(), "Application started");
  int code = QApplication::exec();
  if (services && !services->stopped()) {
    MLOG_INFO(logger(), "Shutting down...");
    app::StopOptions stop;
    stop.progress = [](const std::string& text) { MLOG_INFO(logger(), "Shutdown: {}", text); };
    services->stop(stop);
  }
  MLOG_INFO(logger(), "Application exiting normally (code {})", code);
  return code;
}

}  // namespace morvane

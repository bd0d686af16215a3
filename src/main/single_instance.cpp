/*
 * Takes the lock that keeps a second copy out, and handles a start that finds another instance
 * running. In that case the running instance is signalled over its socket first and a message box
 * is attempted only afterwards, so its window can come forward even where this process has no
 * display. The box uses the Qt application already present or builds a short-lived one, and adds a
 * line when the signal got through.
 */
#include "main/single_instance.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <cstdlib>
#include <memory>

#include "common/logging.h"
#include "foundation/settings.h"
#include "main/app_lang.h"
#include "platform/instance_lock.h"
#include "platform/show_window.h"
#include "platform/stop_signals.h"
#include "ui/i18n/translation.h"
#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"

namespace morvane {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("main");
  return lg;
}

// An empty variable counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool is_headless_platform(std::string_view platform_name) {
  return platform_name == "offscreen" || platform_name == "minimal";
}

InstanceLockResult acquire_instance_lock(const std::string& path) {
  // Held until the process ends.
  static auto* lock = new platform::InstanceLock(path);
  // A repeat call with the same path reuses the same object; another path gets a new one.
  if (lock->path() != path) lock = new platform::InstanceLock(path);
  InstanceLockResult r;
  r.outcome = lock->acquire(&r.error);
  if (r.outcome != platform::InstanceLock::Outcome::acquired)
    MLOG_DEBUG(logger(), "Instance lock not taken: {}", r.error);
  return r;
}

bool signal_existing_instance(const std::string& socket_path) {
  std::string error;
  if (platform::signal_show_window(socket_path, &error)) return true;
  MLOG_DEBUG(logger(), "Running instance not reached: {}", error);
  return false;
}

void show_already_running_message(const std::string& socket_path, Settings* store) {
  const bool reached = signal_existing_instance(socket_path);
  try {
    // Declared ahead of the box, so it is destroyed after it: a widget must not outlive its
    // application.
    std::unique_ptr<QApplication> temporary;
    if (!QApplication::instance()) {
      // Without a display Qt would abort instead of failing.
      if (!env_set("QT_QPA_PLATFORM") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) return;
      // QApplication keeps references to argc and argv, so they must last as long as it does.
      static int argc = 1;
      static char name[] = "morvane";
      static char* argv[] = {name, nullptr};
      temporary = std::make_unique<QApplication>(argc, argv);
    }
    // Catches what the variables cannot tell, such as QT_QPA_PLATFORM=offscreen, which passes the
    // test above.
    if (is_headless_platform(QGuiApplication::platformName().toStdString())) return;
    if (temporary) {
      // The look of the program's own windows.
      QApplication::setStyle(QStyleFactory::create("Fusion"));
      if (store) {
        ui::theme().set_mode(store->get("theme"));
        ui::theme().set_font_scale(store->get("font_scale"));
      }
      ui::theme().apply_to(*temporary);
      if (!is_english_ui(APP_LANG)) ui::i18n::install_arabic_translator(*temporary);
    }
    // Ctrl+C or a shutdown closes the box: the second start ends either way.
    platform::install_stop_signal_handlers();
    // A stop that came before the box opens ends here.
    if (platform::stop_requested()) return;
    QString text = QString::fromUtf8(ALREADY_RUNNING_TEXT);
    QMessageBox box(QMessageBox::Critical, QString(), QString(), QMessageBox::Ok);
    ui::set_window_title(&box, QString::fromUtf8(ALREADY_RUNNING_TITLE));
    box.setTextFormat(Qt::PlainText);
    box.setText(ui::i18n::step(text));
    if (reached) box.setInformativeText(ui::i18n::step(QString::fromUtf8(ALREADY_RUNNING_SHOWN)));
    QSocketNotifier stop(platform::stop_signal_fd(), QSocketNotifier::Read);
    // Emptying the descriptor keeps the notifier from firing again for the same signal; reject()
    // then ends exec() below.
    QObject::connect(&stop, &QSocketNotifier::activated, &box, [&box] {
      char drained[16];
      while (::read(platform::stop_signal_fd(), drained, sizeof drained) > 0) {
      }
      MLOG_INFO(logger(), "Stop requested by signal");
      box.reject();
    });
    box.exec();
  } catch (...) {
    MLOG_DEBUG(logger(), "Already-running message box failed: {}", log::current_exception_text());
  }
}

}  // namespace morvane

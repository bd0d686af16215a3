#include "main/single_instance.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <memory>

#include "common/logging.h"
#include "platform/instance_lock.h"
#include "platform/show_window.h"

namespace morvane {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("main");
  return lg;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool headless_platform(const QString& name) { return name == "offscreen" || name == "minimal"; }
}  // namespace

bool acquire_instance_lock(const std::string& path) {
  // Held until the process ends.
  static auto* lock = new platform::InstanceLock(path);
  if (lock->path() != path) lock = new platform::InstanceLock(path);
  std::string error;
  if (lock->try_acquire(&error)) return true;
  MLOG_DEBUG(logger(), "Instance lock not taken: {}", error);
  return false;
}

bool signal_existing_instance(const std::string& socket_path) {
  std::string error;
  if (platform::signal_show_window(socket_path, &error)) return true;
  MLOG_DEBUG(logger(), "Running instance not reached: {}", error);
  return false;
}

void show_already_running_message(const std::string& socket_path) {
  signal_existing_instance(socket_path);
  try {
    std::unique_ptr<QApplication> temporary;
    if (!QApplication::instance()) {
      // Without a display Qt would abort instead of failing.
      if (!env_set("QT_QPA_PLATFORM") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) return;
      static int argc = 1;
      static char name[] = "morvane";
      static char* argv[] = {name, nullptr};
      temporary = std::make_unique<QApplication>(argc, argv);
    }
    if (headless_platform(QGuiApplication::platformName())) return;
    QMessageBox::critical(nullptr, QString::fromUtf8(ALREADY_RUNNING_TITLE), QString::fromUtf8(ALREADY_RUNNING_TEXT));
    if (temporary) temporary->quit();
  } catch (...) {
  }
}

}  // namespace morvane

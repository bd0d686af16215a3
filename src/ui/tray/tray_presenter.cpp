#include "ui/tray/tray_presenter.h"

#include <QSystemTrayIcon>

#include "common/logging.h"

namespace morvane::ui {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("ui.tray");
  return lg;
}
}  // namespace

void SystemTrayPresenter::show_message(const QString& title, const QString& message, TrayIconKind kind,
                                       int msecs) {
  if (_icon && QSystemTrayIcon::isSystemTrayAvailable() && _icon->isVisible()) {
    _icon->showMessage(title, message, static_cast<QSystemTrayIcon::MessageIcon>(kind), msecs);
    return;
  }
  MLOG_DEBUG(logger(), "Tray message (no tray): {}: {}", title.toStdString(), message.toStdString());
}

}  // namespace morvane::ui

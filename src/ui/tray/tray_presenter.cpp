/*
 * Finds or draws the program's icon, puts it in the system tray with a menu, and shows balloon
 * messages there. program_tray_icon yields a QIcon fit to pass to install, which builds the menu,
 * wires clicks to the caller's actions and shows the icon. While there is no visible icon,
 * including after hide_icon, show_message writes its text to the debug log instead.
 */
#include "ui/tray/tray_presenter.h"

#include <QCoreApplication>
#include <QFont>
#include <QPixmap>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <filesystem>

#include "common/logging.h"
#include "common/paths.h"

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

namespace morvane::ui {

QImage drawn_tray_image() {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(QColor(70, 130, 200));
  QPainter painter(&image);
  painter.setPen(Qt::white);
  QFont font("Segoe UI", 16);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(image.rect(), Qt::AlignCenter, QString::fromUtf8(APP_NAME).left(1));
  return image;
}

std::string find_app_icon(const std::string& program_dir, const std::string& resource_dir) {
  namespace fs = std::filesystem;
  // The file name is the outer loop, so icon.ico in the program's folder wins over icon.png in the
  // resource folder. With the error_code overload, a path that cannot be examined counts as no
  // match instead of throwing.
  for (const char* name : {"icon.ico", "icon.png"}) {
    for (const std::string& dir : {resource_dir, program_dir}) {
      std::error_code ec;
      const fs::path candidate = fs::path(dir) / name;
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  return {};
}

std::string find_program_icon() {
  try {
    const std::string program_dir = QCoreApplication::applicationDirPath().toStdString();
    std::string resources = (std::filesystem::path(program_dir) / "resources").string();
    std::error_code ec;
    // Without a resources folder both arguments name the program's folder, so the search still
    // covers both file names there.
    if (!std::filesystem::is_directory(resources, ec)) resources = program_dir;
    return find_app_icon(program_dir, resources);
  } catch (...) {
    // No icon found: the tray keeps its default.
    return {};
  }
}

QIcon program_tray_icon() {
  const std::string file = find_program_icon();
  if (!file.empty()) {
    QIcon icon(QString::fromStdString(file));
    if (!icon.isNull()) return icon;
  }
  return QIcon(QPixmap::fromImage(drawn_tray_image()));
}

SystemTrayPresenter::SystemTrayPresenter(QSystemTrayIcon* icon) : _icon(icon) {}
SystemTrayPresenter::~SystemTrayPresenter() = default;

void SystemTrayPresenter::install(QObject* parent, const QIcon& icon, TrayMenuActions actions) {
  _actions = std::move(actions);
  if (!_icon) _icon = new QSystemTrayIcon(parent);
  _icon->setIcon(icon);
  // QSystemTrayIcon does not take ownership of its context menu, so the presenter keeps it. A
  // repeated install destroys the previous menu here, which also cuts the connections that have it
  // as context; otherwise one click would run the handler twice.
  _menu = std::make_unique<QMenu>();
  _menu->setStyleSheet("QMenu { background: #2a2a2a; color: #ccc; } QMenu::item:selected { background: #3a3a3a; }");
  // Each entry holds its own copy of the action. An empty action leaves the entry in the menu, but
  // choosing it does nothing.
  auto add = [this](const char* text, const std::function<void()>& run) {
    QAction* action = _menu->addAction(QString::fromUtf8(text));
    QObject::connect(action, &QAction::triggered, _menu.get(), [run] {
      if (run) run();
    });
  };
  add("Show", _actions.show);
  add("Toggle Kill Switch", _actions.toggle_kill_switch);
  _menu->addSeparator();
  add("Quit", _actions.quit);
  _icon->setContextMenu(_menu.get());
  // The menu is the context object because the presenter owns it: once the presenter is gone, the
  // connection is too, and the captured this is not used.
  QObject::connect(_icon, &QSystemTrayIcon::activated, _menu.get(), [this](QSystemTrayIcon::ActivationReason reason) {
    if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && _actions.activated)
      _actions.activated();
  });
  _icon->show();
}

void SystemTrayPresenter::hide_icon() {
  if (_icon) _icon->hide();
}

}  // namespace morvane::ui

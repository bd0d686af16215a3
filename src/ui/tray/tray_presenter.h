#pragma once
// Where tray balloon messages go: the tray icon when the desktop has a tray,
// otherwise a debug log line (no tray on the offscreen platform or a bare X
// server). Tests put a recorder in its place.
#include <QIcon>
#include <QImage>
#include <QString>
#include <functional>
#include <string>
#include <memory>

class QMenu;
class QObject;
class QSystemTrayIcon;

namespace morvane::ui {

// The kinds of QSystemTrayIcon::MessageIcon, by value.
enum class TrayIconKind : int { none = 0, information = 1, warning = 2, critical = 3 };

class TrayPresenter {
 public:
  virtual ~TrayPresenter() = default;
  virtual void show_message(const QString& title, const QString& message, TrayIconKind kind, int msecs) = 0;
};

// The tray's entries and what a click on the icon does.
struct TrayMenuActions {
  std::function<void()> show;
  std::function<void()> toggle_kill_switch;
  std::function<void()> quit;
  // A click or double-click on the icon.
  std::function<void()> activated;
};

// The icon drawn when no icon file exists: 32 x 32, RGB (70, 130, 200), the
// product name's first letter centred in white.
QImage drawn_tray_image();

// The first icon file that exists: icon.ico in the resource folder, then in the
// program's folder, then icon.png in the same order; empty when none does.
std::string find_app_icon(const std::string& program_dir, const std::string& resource_dir);
// The same for the running program: its folder, and its resources folder when it has one.
std::string find_program_icon();
// The program's icon file, or the drawn icon when none exists.
QIcon program_tray_icon();

class SystemTrayPresenter final : public TrayPresenter {
 public:
  // `icon` may be empty; a given icon is not owned.
  explicit SystemTrayPresenter(QSystemTrayIcon* icon);
  ~SystemTrayPresenter() override;
  void show_message(const QString& title, const QString& message, TrayIconKind kind, int msecs) override;

  // Builds the presenter's own icon (parented to `parent`) with its menu, and shows it.
  void install(QObject* parent, const QIcon& icon, TrayMenuActions actions);
  void hide_icon();
  QSystemTrayIcon* icon() const { return _icon; }
  QMenu* menu() const { return _menu.get(); }

 private:
  QSystemTrayIcon* _icon;
  std::unique_ptr<QMenu> _menu;
  TrayMenuActions _actions;
};

}  // namespace morvane::ui

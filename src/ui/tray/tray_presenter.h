#pragma once
// Where tray balloon messages go: the tray icon when the desktop has a tray,
// otherwise a debug log line (no tray on the offscreen platform or a bare X
// server). Tests put a recorder in its place.
#include <QString>

class QSystemTrayIcon;

namespace morvane::ui {

// The kinds of QSystemTrayIcon::MessageIcon, by value.
enum class TrayIconKind : int { none = 0, information = 1, warning = 2, critical = 3 };

class TrayPresenter {
 public:
  virtual ~TrayPresenter() = default;
  virtual void show_message(const QString& title, const QString& message, TrayIconKind kind, int msecs) = 0;
};

class SystemTrayPresenter final : public TrayPresenter {
 public:
  // `icon` may be empty or outlive nothing: the presenter does not own it.
  explicit SystemTrayPresenter(QSystemTrayIcon* icon) : _icon(icon) {}
  void show_message(const QString& title, const QString& message, TrayIconKind kind, int msecs) override;

 private:
  QSystemTrayIcon* _icon;
};

}  // namespace morvane::ui

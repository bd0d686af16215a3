#pragma once
// Short notices at the bottom-right corner of a window that never take the
// focus and go away by themselves. Each top-level window has its own stack,
// newest lowest. GUI thread only.
#include <QFrame>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <array>
#include <map>
#include <string_view>
#include <vector>

class QLabel;
class QTimeLine;
class QPushButton;
class QTimer;

namespace morvane::ui {

struct ToastVariant {
  std::string_view name;
  std::string_view color_token;
  std::string_view icon;
};
inline constexpr std::array<ToastVariant, 4> VARIANTS = {{{"info", "info", "ℹ"},
                                                          {"success", "success", "✓"},
                                                          {"warning", "warning", "⚠"},
                                                          {"danger", "danger", "✕"}}};

inline constexpr int TOAST_DEFAULT_DURATION_MS = 4500;
inline constexpr int TOAST_FADE_IN_MS = 180;
inline constexpr int TOAST_FADE_OUT_MS = 220;
inline constexpr int TOAST_MARGIN = 18;
inline constexpr int TOAST_SPACING = 8;
inline constexpr int TOAST_MESSAGE_MAX_WIDTH = 340;

// The variant a name stands for; an unknown name is info.
const ToastVariant& toast_variant(std::string_view name);

class Toast : public QFrame {
  Q_OBJECT
 public:
  enum class State { Built, FadingIn, Shown, FadingOut, Done };

  Toast(QWidget* parent, const QString& message, const QString& variant = QStringLiteral("info"),
        int duration_ms = TOAST_DEFAULT_DURATION_MS);

  // Moves to the point (global), shows, fades in and starts the dismiss timer.
  void show_at(const QPoint& point);
  // Starts the fade-out unless it already runs.
  void dismiss();

  State state() const { return _state; }
  const QString& variant() const { return _variant; }
  int duration() const { return _duration; }
  QLabel* icon_label() const { return _icon; }
  QLabel* message_label() const { return _message; }
  QPushButton* close_button() const { return _close; }

 Q_SIGNALS:
  void dismissed();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void _on_fade_out_finished();

  QString _variant;
  int _duration;
  State _state = State::Built;
  QLabel* _icon = nullptr;
  QLabel* _message = nullptr;
  QPushButton* _close = nullptr;
  QTimeLine* _fade_in = nullptr;
  QTimeLine* _fade_out = nullptr;
  double _fade_from = 1.0;
  QTimer* _timer = nullptr;
};

// Shows a toast over the parent's top-level window and returns it; nothing
// without a parent. A negative duration is 0: the toast stays until dismissed.
Toast* show_toast(QWidget* parent, const QString& message, const QString& variant = QStringLiteral("info"),
                  int duration_ms = TOAST_DEFAULT_DURATION_MS);

// The live toasts of each top-level window, oldest first.
std::map<QWidget*, std::vector<QPointer<Toast>>>& _active_toasts();
// Lays one window's stack out from its bottom-right corner upward.
void _reposition_stack(QWidget* window);
void _on_toast_dismissed(Toast* toast);

}  // namespace morvane::ui

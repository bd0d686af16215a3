#pragma once
// The collapsible band at the foot of the main window with the client's
// recent log lines. It takes the handler's buffered lines on the GUI thread
// four times a second; no logging thread ever touches it.
#include <QFrame>
#include <QString>
#include <memory>

#include "foundation/activity_log_handler.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace morvane::ui {

class ActivityDock : public QFrame {
  Q_OBJECT
 public:
  static constexpr int EXPANDED_HEIGHT = 180;
  static constexpr int COLLAPSED_HEIGHT = 38;
  static constexpr int HEADER_HEIGHT = 28;
  static constexpr int MAX_LINES = 300;
  static constexpr int PRIME_LINES = 50;
  static constexpr int DRAIN_MS = 250;

  explicit ActivityDock(std::shared_ptr<ActivityLogHandler> handler, QWidget* parent = nullptr);

  void toggle();
  // One drain step, as the timer takes it.
  void drain();
  bool expanded() const { return _expanded; }

  // The message part of a line: what follows its second double blank.
  static QString message_part(const QString& line);
  // Theme token of a level's colour.
  static const char* level_token(log::Level level);

  QLabel* last_line_label() const { return _last_line; }
  QPushButton* toggle_button() const { return _toggle; }
  QPlainTextEdit* view() const { return _view; }
  QTimer* drain_timer() const { return _timer; }

 private:
  void _show_entry(const ActivityEntry& entry);
  void _apply_state();

  std::shared_ptr<ActivityLogHandler> _handler;
  bool _expanded = false;
  QLabel* _last_line = nullptr;
  QPushButton* _toggle = nullptr;
  QPlainTextEdit* _view = nullptr;
  QTimer* _timer = nullptr;
};

}  // namespace morvane::ui

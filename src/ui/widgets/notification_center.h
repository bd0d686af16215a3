#pragma once
// The run's noteworthy events, kept for a user who was away: one store of
// notifications with change listeners, notify() to add to it, and the bell
// of the connection bar with its unread badge and popup list. Nothing is
// written to disk. GUI thread only: service threads reach notify() through
// the main window's Qt signals.
#include <QFrame>
#include <QPushButton>
#include <QString>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace morvane {
class Clock;
}

namespace morvane::ui {

inline constexpr int NOTIFICATION_LIMIT_DEFAULT = 200;
inline constexpr int NOTIFICATION_LIMIT_MIN = 10;

struct Notification {
  std::string title;
  std::string body;
  std::string variant = "info";
  double ts = 0.0;  // epoch seconds
  bool read = false;
};

// "info", "success", "warning" or "danger"; anything else is shown as info.
std::string_view notification_variant(std::string_view variant);

// The age of a record as the list shows it: "just now", "45s ago", "12m ago",
// "3h ago", and from one day on the local clock time HH:MM.
QString relative_time(double ts, double now);

class NotificationStore {
 public:
  using Listener = std::function<void()>;

  explicit NotificationStore(int limit = NOTIFICATION_LIMIT_DEFAULT);

  Notification add(const std::string& title, const std::string& body = {}, const std::string& variant = "info");
  void mark_all_read();
  void clear();
  // Newest first.
  std::vector<Notification> items() const;
  int unread_count() const;
  int limit() const { return _limit; }
  // At least 10; trims at once.
  void set_limit(int limit);

  // One registration per owner; a second one under the same owner is ignored.
  void add_listener(const void* owner, Listener callback);
  void remove_listener(const void* owner);

  // Where the creation time comes from; the system clock unless a test sets one.
  void set_clock(Clock* clock);
  Clock& clock() const;

 private:
  void _trim();
  void _notify_listeners();

  std::vector<Notification> _items;  // oldest first
  int _limit;
  std::vector<std::pair<const void*, Listener>> _listeners;
  Clock* _clock = nullptr;
};

// The one store of the process.
NotificationStore& notification_store();

// How the rest of the program adds a notification.
Notification notify(const std::string& title, const std::string& body = {}, const std::string& variant = "info");

class NotificationPanel;

class NotificationBell : public QPushButton {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 34;
  static constexpr int HEIGHT = 30;

  explicit NotificationBell(QWidget* parent = nullptr);
  ~NotificationBell() override;

  // Opens the panel, or hides it when it is open.
  void toggle_panel();
  NotificationPanel* panel() const { return _panel; }
  int unread() const { return _unread; }
  // What the badge reads: the count below 10, "9+" from 10 on, empty for none.
  static QString badge_text(int unread);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _on_store_changed();

  NotificationPanel* _panel = nullptr;
  int _unread = 0;
};

class NotificationPanel : public QFrame {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 380;
  static constexpr int MIN_HEIGHT = 120;
  static constexpr int MAX_HEIGHT = 500;

  explicit NotificationPanel(QWidget* parent = nullptr);

  // Rebuilds the rows from the store, newest first.
  void refresh();

  QPushButton* clear_button() const { return _clear; }
  QLabel* empty_label() const { return _empty; }
  // The row frames, top to bottom.
  std::vector<QFrame*> rows() const;

 private:
  QFrame* _make_row(const Notification& n, double now);

  QPushButton* _clear = nullptr;
  QLabel* _empty = nullptr;
  QWidget* _list = nullptr;
  QVBoxLayout* _rows = nullptr;
};

}  // namespace morvane::ui

#pragma once
// The application's main window. For now it carries what the supervisor and
// a second instance rely on: the heartbeat written on every tenth tick of its
// one-second timer, the freeze watchdog over that timer, and the show-window
// listener that brings the window forward when a second start asks for it.
#include <QMainWindow>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "foundation/activity_log_handler.h"
#include "foundation/freeze_watchdog.h"

class QTimer;

namespace morvane::platform {
class ShowWindowListener;
}

namespace morvane::ui {

inline constexpr int TICK_INTERVAL_MS = 1000;
inline constexpr int HEARTBEAT_EVERY_TICKS = 10;

struct MainWindowOptions {
  std::string heartbeat_path;    // empty: the data folder's .heartbeat
  std::string show_socket_path;  // empty: the data folder's show-window socket
  Clock* clock = nullptr;        // heartbeat time stamps; nullptr: the system clock
  int tick_interval_ms = TICK_INTERVAL_MS;
  int heartbeat_every_ticks = HEARTBEAT_EVERY_TICKS;
  FreezeWatchdogOptions freeze;
  // The log lines the activity strip shows; start-up passes the one it
  // installed, nullptr when none could be made.
  std::shared_ptr<ActivityLogHandler> activity_log;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  using Options = MainWindowOptions;
  explicit MainWindow(QWidget* parent = nullptr);
  explicit MainWindow(Options options, QWidget* parent = nullptr);
  ~MainWindow() override;

  std::uint64_t ticks() const { return _ticks.load(); }
  int show_requests() const { return _show_requests; }
  const std::shared_ptr<ActivityLogHandler>& activity_log_handler() const { return _opt.activity_log; }

 Q_SIGNALS:
  // Raised on the listener thread; delivered on the GUI thread.
  void showWindowRequested();

 private:
  void _on_tick();
  void _bring_to_front();

  Options _opt;
  Clock& _clock;
  QTimer* _timer = nullptr;
  std::atomic<std::uint64_t> _ticks{0};
  int _show_requests = 0;
  std::unique_ptr<FreezeWatchdog> _freeze;
  std::unique_ptr<platform::ShowWindowListener> _listener;
};

}  // namespace morvane::ui

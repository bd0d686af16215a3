/*
 * Constructs and tears down the window, either as a bare shell or over the services, and runs its
 * background workers. Both construction paths end in the same shell step, which starts the
 * show-window listener, the tick timer and the freeze watchdog, so the destructor can stop them
 * without null checks. Another thread's request to show the window crosses to the GUI thread as a
 * queued signal. Workers sit in a list under a mutex, each with a flag it sets on ending; finished
 * ones are joined when the next starts, the rest at destruction.
 */
#include "ui/main_window.h"

#include <QTimer>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/threads.h"
#include "foundation/heartbeat.h"
#include "foundation/sound_manager.h"
#include "marketdata/diag.h"
#include "platform/show_window.h"
#include "ui/tray/tray_presenter.h"
#include "positions/position_tracker.h"
#include "ui/i18n/qt_text.h"

namespace morvane::ui {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("ui.main_window");
  return lg;
}
}  // namespace

MainWindow::MainWindow(QWidget* parent) : MainWindow(Options{}, parent) {}

MainWindow::MainWindow(Options options, QWidget* parent)
    : QMainWindow(parent), _opt(std::move(options)),
      _clock(_opt.clock ? *_opt.clock : system_clock()),
      _heartbeat_clock(_clock) {
  set_window_title(this, QString::fromUtf8(APP_NAME));
  auto* label = make_label(QString::fromUtf8(APP_NAME) + " v" + QString::fromUtf8(APP_VERSION), this);
  label->setAlignment(Qt::AlignCenter);
  setCentralWidget(label);
  resize(900, 600);
  _init_shell();
}

MainWindow::MainWindow(app::Services& services, Options options, QWidget* parent)
    : QMainWindow(parent),
      _opt(std::move(options)),
      _services(&services),
      _clock(_opt.clock ? *_opt.clock : services.clock),
      _heartbeat_clock(_opt.clock ? *_opt.clock : system_clock()) {
  qRegisterMetaType<morvane::Json>();
  setWindowTitle(QString::fromUtf8(APP_NAME) + " v" + QString::fromUtf8(APP_VERSION));  // untranslated: product name
  setMinimumSize(360, 400);
  _init_event_state();
  _build_ui();
  _apply_initial_window_size();
  _connect_signals();
  _start_services();
  _init_shell();
}

void MainWindow::_init_shell() {
  if (_opt.heartbeat_path.empty()) _opt.heartbeat_path = heartbeat_path();
  if (_opt.show_socket_path.empty()) _opt.show_socket_path = show_window_socket_path();

  // Queued because the signal is emitted on the listener's thread, while the slot touches widgets.
  connect(this, &MainWindow::showWindowRequested, this, &MainWindow::_bring_to_front, Qt::QueuedConnection);
  _listener = std::make_unique<platform::ShowWindowListener>(_opt.show_socket_path,
                                                             [this] { Q_EMIT showWindowRequested(); });
  // A failed start costs only the show-window request: the window carries on, and the listener
  // object stays for the destructor to stop.
  std::string error;
  if (!_listener->start(&error)) MLOG_WARNING(logger(), "Show-window listener unavailable: {}", error);

  _timer = new QTimer(this);
  _timer->setInterval(_opt.tick_interval_ms);
  connect(_timer, &QTimer::timeout, this, &MainWindow::refresh_ui);
  _timer->start();

  _freeze = std::make_unique<FreezeWatchdog>(_ticks, _opt.freeze);
  _freeze->start();
}

MainWindow::~MainWindow() {
  // The threads call back into this object: stop them before it goes.
  _detach_relay();
  _freeze->stop();
  _listener->stop();
  // The gate closes before the listener is removed, and under its mutex, so the flag cannot change
  // while another holder is reading it.
  if (_summary_gate) {
    std::lock_guard lock(_summary_gate->m);
    _summary_gate->open = false;
  }
  if (_services && _services->tracker && _summary_listener)
    _services->tracker->remove_summary_listener(_summary_listener);
  _join_workers();
}

void MainWindow::_bring_to_front() {
  ++_show_requests;
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void MainWindow::_play(const std::string& event) {
  try {
    if (_opt.play_sound)
      _opt.play_sound(event);
    else
      sound_manager().play(event);
  } catch (...) {
    MLOG_DEBUG(logger(), "Sound {} not played: {}", event, log::current_exception_text());
  }
}

// Runs one build step and turns any exception into false. The probe sits inside the try, so its
// throw takes the same path as a real failure. A null site or debug line skips that log.
bool MainWindow::_guard(const std::string& piece, const char* debug_line, const char* failure_site,
                        const std::function<void()>& build) {
  try {
    if (_opt.build_probe) _opt.build_probe(piece);
    build();
    return true;
  } catch (...) {
    if (failure_site) diag_log(failure_site, log::Level::Error, logger());
    if (debug_line) MLOG_DEBUG(logger(), "{}", debug_line);
    return false;
  }
}

// --- Workers --------------------------------------------------------------------

void MainWindow::_start_worker(const std::string& name, std::function<void()> body) {
  _reap_workers();
  // Shared by the thread and its list entry, so the flag keeps its address when the vector moves
  // its entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t = start_thread(name, [body = std::move(body), done] {
    try {
      body();
    } catch (...) {
      MLOG_ERROR(logger(), "Worker {} failed: {}", current_thread_name(), log::current_exception_text());
    }
    // Set after the catch, so a worker whose body threw is reaped too.
    done->store(true);
  });
  std::lock_guard lock(_workers_m);
  _workers.push_back({std::move(t), std::move(done)});
}

// Moves finished workers out under the lock and joins them after releasing it. With flags true,
// false, true, two are joined and one stays listed.
void MainWindow::_reap_workers() {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(_workers_m);
    for (auto it = _workers.begin(); it != _workers.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = _workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

// Waits for every listed worker, finished or not; destroying a std::thread that is still joinable
// would terminate the process.
void MainWindow::_join_workers() {
  std::vector<Worker> all;
  {
    std::lock_guard lock(_workers_m);
    all.swap(_workers);
  }
  for (auto& w : all) w.thread.join();
}

// A worker that has ended but is not yet reaped counts as zero.
int MainWindow::workers_running() const {
  std::lock_guard lock(_workers_m);
  int n = 0;
  for (const auto& w : _workers) n += w.done->load() ? 0 : 1;
  return n;
}

}  // namespace morvane::ui

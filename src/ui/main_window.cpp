#include "ui/main_window.h"

#include <QTimer>

#include "common/logging.h"
#include "common/paths.h"
#include "foundation/heartbeat.h"
#include "platform/show_window.h"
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
    : QMainWindow(parent), _opt(std::move(options)), _clock(_opt.clock ? *_opt.clock : system_clock()) {
  if (_opt.heartbeat_path.empty()) _opt.heartbeat_path = heartbeat_path();
  if (_opt.show_socket_path.empty()) _opt.show_socket_path = show_window_socket_path();

  set_window_title(this, QString::fromUtf8(APP_NAME));
  auto* label = make_label(QString::fromUtf8(APP_NAME) + " v" + QString::fromUtf8(APP_VERSION), this);
  label->setAlignment(Qt::AlignCenter);
  setCentralWidget(label);
  resize(900, 600);

  connect(this, &MainWindow::showWindowRequested, this, &MainWindow::_bring_to_front, Qt::QueuedConnection);
  _listener = std::make_unique<platform::ShowWindowListener>(_opt.show_socket_path,
                                                             [this] { Q_EMIT showWindowRequested(); });
  std::string error;
  if (!_listener->start(&error)) MLOG_WARNING(logger(), "Show-window listener unavailable: {}", error);

  _timer = new QTimer(this);
  _timer->setInterval(_opt.tick_interval_ms);
  connect(_timer, &QTimer::timeout, this, &MainWindow::_on_tick);
  _timer->start();

  _freeze = std::make_unique<FreezeWatchdog>(_ticks, _opt.freeze);
  _freeze->start();
}

MainWindow::~MainWindow() {
  // The threads call back into this object: stop them before it goes.
  _freeze->stop();
  _listener->stop();
}

void MainWindow::_on_tick() {
  std::uint64_t n = ++_ticks;
  if (_opt.heartbeat_every_ticks > 0 && n % static_cast<std::uint64_t>(_opt.heartbeat_every_ticks) == 0)
    write_heartbeat(_opt.heartbeat_path, _clock.now());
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

}  // namespace morvane::ui

// How the window ends: closing to the tray or quitting, and the orderly
// shutdown that cancels what can be cancelled, flushes the acknowledgements
// owed to the signal service and closes every link before the application
// ends with 0. The services stop on a worker thread while the GUI thread keeps
// the progress dialog painted.
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QProgressDialog>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QFrame>
#include <QGroupBox>
#include <cmath>
#include <optional>
#include <QTimer>

#include "app/services.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/threads.h"
#include "foundation/settings.h"
#include "signals/ws_client.h"
#include "ui/main_window.h"
#include "ui/main_window_internal.h"
#include "ui/tray/tray_presenter.h"
#include "ui/widgets/position_row.h"

namespace morvane::ui {

using main_window_detail::logger;

// The services' stop takes and flushes the same snapshot at its step.
Json MainWindow::snapshot_pending_acks() {
  if (!_services) return Json::array();
  return Json(_services->snapshot_pending_acks());
}

void MainWindow::_set_progress(const QString& text, bool log_line) {
  if (_progress_dialog) {
    _progress_dialog->setLabelText(text);
    if (log_line) QCoreApplication::processEvents();
  }
  if (log_line) MLOG_INFO(logger(), "Shutdown: {}", text.toStdString());
}

void MainWindow::_setup_tray() {
  if (_tray_ready) return;
  _tray_ready = true;
  auto* system = dynamic_cast<SystemTrayPresenter*>(_own_tray.get());
  if (!system) return;  // messages go to the caller's presenter
  try {
    TrayMenuActions actions;
    QPointer<MainWindow> self(this);
    actions.show = [self] {
      if (self) self->show_window();
    };
    actions.toggle_kill_switch = [self] {
      // As a click would: the toggle handler records or clears the user as the source.
      if (self && self->kill_btn) self->kill_btn->click();
    };
    actions.quit = [self] {
      if (self) self->quit();
    };
    actions.activated = [self] {
      if (self) self->_tray_activated();
    };
    system->install(this, program_tray_icon(), std::move(actions));
  } catch (...) {
    MLOG_WARNING(logger(), "Tray icon unavailable: {}", log::current_exception_text());
  }
}

void MainWindow::_tray_activated() { show_window(); }

void MainWindow::show_window() {
  setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::showEvent(QShowEvent* event) {
  if (_services && !_tray_ready) restore_geometry();
  QMainWindow::showEvent(event);
  if (_services) _setup_tray();
}

void MainWindow::restore_geometry() {
  Json state;
  try {
    state = _services->settings.get("ui_state", Json::object());
  } catch (...) {
    MLOG_DEBUG(logger(), "Saved window layout unreadable: {}", log::current_exception_text());
    return;
  }
  if (!state.is_object()) return;
  auto bytes = [&](const char* key) -> std::optional<QByteArray> {
    if (!state.contains(key) || !state[key].is_string()) return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(state[key].get<std::string>()),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
  };
  // A damaged value only loses the saved layout.
  try {
    if (auto g = bytes("geometry")) restoreGeometry(*g);
  } catch (...) {
    MLOG_DEBUG(logger(), "Saved window geometry not restored: {}", log::current_exception_text());
  }
  try {
    if (auto st = bytes("state")) restoreState(*st);
  } catch (...) {
    MLOG_DEBUG(logger(), "Saved window state not restored: {}", log::current_exception_text());
  }
}

void MainWindow::_persist_geometry() {
  if (!_services) return;
  try {
    Json state = _services->settings.get("ui_state", Json::object());
    if (!state.is_object()) state = Json::object();
    try {
      state["geometry"] = saveGeometry().toBase64().toStdString();
    } catch (...) {
      MLOG_DEBUG(logger(), "Window geometry not saved: {}", log::current_exception_text());
    }
    try {
      state["state"] = saveState().toBase64().toStdString();
    } catch (...) {
      MLOG_DEBUG(logger(), "Window state not saved: {}", log::current_exception_text());
    }
    _services->settings.set("ui_state", state);
  } catch (...) {
    MLOG_DEBUG(logger(), "Geometry not stored: {}", log::current_exception_text());
  }
}

void MainWindow::_apply_responsive_layout(int width) {
  int threshold = COMPACT_WIDTH_THRESHOLD;
  try {
    if (_services) {
      const auto t = value::read_number(_services->settings.get("compact_mode_width_threshold", COMPACT_WIDTH_THRESHOLD));
      if (t && std::isfinite(*t) && *t > 0) threshold = static_cast<int>(*t);
    }
  } catch (...) {
    // An unreadable threshold leaves the default in place.
  }
  const bool compact = width < threshold;
  const bool ultra = width < ULTRA_COMPACT_WIDTH;
  if (compact != compact_mode_active) {
    compact_mode_active = compact;
    for (PositionList* list : {pos_list, closed_list})
      if (list) list->set_compact(compact);
    for (QFrame* header : {pos_header_frame, closed_header_frame})
      if (header) header->setVisible(!compact);
  }
  _ultra_compact_active = ultra;
  for (QWidget* group : std::initializer_list<QWidget*>{pnl_group, live_orders_group, sig_group, today_stats_group})
    if (group) group->setVisible(!ultra);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  try {
    if (_services) _apply_responsive_layout(event->size().width());
  } catch (...) {
    MLOG_DEBUG(logger(), "Responsive layout failed: {}", log::current_exception_text());
  }
  QMainWindow::resizeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (_shutting_down.load()) {
    event->accept();  // the shutdown under way ends the application
    return;
  }
  _persist_geometry();
  bool to_tray = true;
  try {
    if (_services) to_tray = value::truthy(_services->settings.get("minimize_to_tray", true));
  } catch (...) {
    // An unreadable setting keeps the default: minimise to the tray.
  }
  if (to_tray && _services) {
    event->ignore();
    hide();
    _show_tray(QString::fromUtf8(APP_NAME), "Running in the background. Double-click tray icon to open.",
               static_cast<int>(TrayIconKind::information), 2000);
    return;
  }
  event->accept();
  quit();
}

void MainWindow::quit() {
  // Events run at the progress steps may ask again: one shutdown only.
  if (_shutting_down.exchange(true)) return;
  MLOG_INFO(logger(), "Shutting down...");
  try {
    auto* dialog = new QProgressDialog(this);
    dialog->setObjectName("shutdownProgressDialog");
    dialog->setWindowTitle(QString::fromUtf8(APP_NAME));
    dialog->setLabelText("Closing orders safely…");
    dialog->setCancelButton(nullptr);
    dialog->setRange(0, 0);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->show();
    _progress_dialog = dialog;
    QCoreApplication::processEvents();
  } catch (...) {
    MLOG_DEBUG(logger(), "Shutdown progress dialog failed: {}", log::current_exception_text());
  }
  if (_services) {
    try {
      if (auto* settings = dynamic_cast<Settings*>(&_services->settings); settings && settings->save_pending())
        settings->flush();
    } catch (...) {
      MLOG_WARNING(logger(), "Settings flush at shutdown failed: {}", log::current_exception_text());
    }
  }
  // From here no tick runs: no heartbeat, no watchdog duty of the tick.
  if (_timer) _timer->stop();
  // Service callbacks no longer reach the window while it goes.
  _detach_relay();

  if (_services) {
    // The steps' lines are logged on the worker as each step begins; the
    // dialog follows by queued call while this thread keeps painting it.
    QEventLoop loop;
    std::atomic<bool> finished{false};
    QPointer<MainWindow> self(this);
    app::Services* services = _services;
    app::StopOptions stop;
    stop.progress = [self](const std::string& text) {
      MLOG_INFO(logger(), "Shutdown: {}", text);
      const QString label = QString::fromStdString(text);
      QMetaObject::invokeMethod(
          qApp,
          [self, label] {
            if (self) self->_set_progress(label, false);
          },
          Qt::QueuedConnection);
    };
    std::thread worker = start_thread("services-stop", [services, stop, &finished, &loop] {
      try {
        services->stop(stop);
      } catch (...) {
        MLOG_WARNING(logger(), "Service stop failed: {}", log::current_exception_text());
      }
      finished.store(true);
      QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    // A timer as well: the quit call may be posted before the loop runs.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (finished.load()) loop.quit();
    });
    poll.start(100);
    if (!finished.load()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
  }

  try {
    if (auto* system = dynamic_cast<SystemTrayPresenter*>(_own_tray.get())) system->hide_icon();
  } catch (...) {
    // Best-effort at shutdown: the tray goes away with the process.
  }
  if (_progress_dialog) {
    _progress_dialog->close();
    _progress_dialog->deleteLater();
  }
  if (_opt.quit_app)
    _opt.quit_app(0);
  else
    QCoreApplication::exit(0);
}

}  // namespace morvane::ui

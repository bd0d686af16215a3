// The menus' actions: the diagnostics report, Settings, the Activity Log,
// the logs folder, the support and about boxes and the live orders window.
// Everything here runs on the GUI thread except the report, which reads the
// broker and so is built on a worker.
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "app/services.h"
#include "common/logging.h"
#include "common/paths.h"
#include "foundation/endpoint.h"
#include "foundation/settings.h"
#include "health/diagnostics.h"
#include "marketdata/diag.h"
#include "ui/dialogs/chain_scanner_dialog.h"
#include "ui/dialogs/log_viewer.h"
#include "ui/dialogs/mobile_access_dialog.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/i18n/qt_text.h"
#include "ui/i18n/translation.h"
#include "ui/main_window.h"
#include "ui/main_window_internal.h"
#include "ui/panels/live_orders_panel.h"
#include "ui/widgets/toast.h"

namespace morvane::ui {

using main_window_detail::logger;
using main_window_detail::q;

namespace {
// Callers pass the fixed wording through here and append paths, errors and versions afterwards, so
// the translation step sees the same text whatever the run-time values are.
QString tr_(const QString& s) { return i18n::step(s); }
}  // namespace

// Joins the workers that the live orders, scanner and Mobile Access panels put in these lists. A
// std::thread still joinable when destroyed ends the program, and the wait here lasts as long as
// the slowest worker.
MainWindow::PanelThreads::~PanelThreads() {
  live_orders.join_all();
  tasks.join_all();
  mobile_access.join_all();
}

void MainWindow::_connect_menu_signals() {
  // The report's signal is emitted on a worker, so the queued connection carries its strings to
  // the GUI thread, where the slot may touch widgets.
  connect(this, &MainWindow::diagnostic_done_sig, this, &MainWindow::_on_diagnostic_done_ui, Qt::QueuedConnection);
  // An opener that was set beforehand is kept. The desktop one fills in only when the member is
  // empty, so open_logs_folder can call it without a check.
  if (!open_folder) open_folder = [](const QUrl& folder) { return QDesktopServices::openUrl(folder); };
}

// --- Diagnostics ----------------------------------------------------------------------------

void MainWindow::gen_diagnostic() {
  // The pointer is taken on the GUI thread and captured by value. A null one is reported through
  // the same result signal as a failed save, so the status line returns to Ready either way.
  Diagnostics* diagnostics = _services->diagnostics.get();
  _statusbar_set_text(tr_("Generating diagnostic report..."));
  _start_worker("diagnostic-report", [this, diagnostics] {
    std::string path, error;
    if (!diagnostics) {
      error = "diagnostics are not available";
    } else {
      // An exception must not leave the worker's function: it is turned into the error text that
      // the result box shows.
      try {
        path = diagnostics->save_report({}, &error);
      } catch (...) {
        error = log::current_exception_text();
      }
    }
    // Both strings can be empty if the save fails without giving a reason; the user still gets
    // some text in the warning.
    if (path.empty() && error.empty()) error = "unknown error";
    // The path decides the outcome. With a path the error goes out empty, even if save_report also
    // filled it in; without one the error is non-empty.
    Q_EMIT diagnostic_done_sig(q(path), path.empty() ? q(error) : QString());
  });
}

void MainWindow::_on_diagnostic_done_ui(const QString& path, const QString& error) {
  _statusbar_set_text(tr_("Ready"));
  if (path.isEmpty()) {
    MLOG_WARNING(logger(), "Diagnostic report could not be saved: {}", error.toStdString());
    message_box(this, QMessageBox::Warning, tr_("Diagnostic Report"),
                tr_("Could not save the diagnostic report.") + "\n\n" + error);
    return;
  }
  message_box(this, QMessageBox::Information, tr_("Diagnostic Report"), tr_("Report saved to:") + "\n" + path);
}

// --- Settings and the Activity Log ----------------------------------------------------------

void MainWindow::_open_settings() {
  // The dialog edits a concrete Settings object, while the services hold the store by a more
  // general type. A store of another kind gives a null cast and ends in the toast instead of a
  // dialog.
  auto* store = dynamic_cast<Settings*>(&_services->settings);
  if (!store) {
    MLOG_ERROR(logger(), "Failed to open Settings: the settings store cannot be edited here");
    show_toast(this, tr_("Settings unavailable"), "danger");
    return;
  }
  SettingsDialog::Options options;
  options.strategy_selection = _services->strategy_selection.get();
  SettingsDialog dialog(*store, std::move(options), this);
  // exec() runs a nested event loop, so timers and queued signals are still handled while the
  // dialog is open, and the local dialog lives until it returns.
  dialog.exec();
}

void MainWindow::open_logs() {
  try {
    // One viewer is kept and reused: a second call brings the existing window to the front instead
    // of building another.
    if (!log_viewer) {
      auto* viewer = new LogViewer(this);
      // Clears the stored pointer when the viewer is deleted, so the next open_logs builds a new
      // one rather than using a dangling pointer. The window is the context object, which drops
      // the connection once the window's QObject part is gone.
      connect(viewer, &QObject::destroyed, this, [this] { _on_log_viewer_destroyed(); });
      log_viewer = viewer;
    }
    log_viewer->show();
    log_viewer->raise();
    log_viewer->activateWindow();
  } catch (...) {
    const std::string why = log::current_exception_text();
    MLOG_ERROR(logger(), "Failed to open log viewer: {}", why);
    message_box(this, QMessageBox::Warning, tr_("Activity Log"), tr_("Could not open Activity Log.") + "\n\n" + q(why));
  }
}

void MainWindow::_on_log_viewer_destroyed() { log_viewer = nullptr; }

// --- Help -------------------------------------------------------------------------------------

void MainWindow::open_logs_folder() {
  const QString folder = q(log_dir());
  std::string why;
  try {
    // The folder may not exist yet, so it is created first. The result of mkpath is not examined;
    // a folder that still cannot be opened shows up in the next step.
    QDir().mkpath(folder);
    if (!open_folder(QUrl::fromLocalFile(folder))) why = "no application opened the folder";
  } catch (...) {
    why = log::current_exception_text();
  }
  // An empty reason means the folder was opened. Otherwise the box gives the path, so the user can
  // go there by hand.
  if (why.empty()) return;
  MLOG_WARNING(logger(), "Failed to open logs folder: {}", why);
  message_box(this, QMessageBox::Information, tr_("Logs Folder"), tr_("Open this folder manually:") + "\n\n" + folder);
}

void MainWindow::show_support_info() {
  const QString text = tr_("If you need help or encounter a bug, please send us your log files.") + "\n\n" +
                       tr_("HOW TO FIND YOUR LOGS:") + "\n" + tr_("1. Click Help → Open Logs Folder") + "\n" +
                       tr_("2. Or navigate to:") + "\n   " + q(log_dir()) + "\n\n" +
                       tr_("3. Send us the latest .log file (the one with today's date)") + "\n\n" +
                       tr_("LOG FILE FORMAT:") + "\n   morvane_YYYYMMDD.log\n\n" + tr_("APP DATA FOLDER:") +
                       "\n   " + q(app_data_dir()) + "\n\n" + tr_("App Version: ") + APP_VERSION;
  message_box(this, QMessageBox::Information, tr_("Support Information"), text);
}

void MainWindow::show_about() {
  std::string name;
  try {
    name = endpoint::public_service_name();
  } catch (...) {
    MLOG_DEBUG(logger(), "Public service name unavailable: {}", log::current_exception_text());
  }
  // A name that is empty or could not be read is replaced by a general wording, so the sentence
  // below still reads whole.
  const QString service = name.empty() ? tr_("the signal service") : q(name);
  const QString text = tr_("Morvane v") + APP_VERSION + "\n\n" + tr_("Automated options trading signal execution.") +
                       "\n" + tr_("Connects to ") + service + tr_(" and executes trades") + "\n" +
                       tr_("via Interactive Brokers Gateway.") + "\n\n" + tr_("USE AT YOUR OWN RISK.");
  message_box(this, QMessageBox::Information, tr_("About Morvane"), text);
}

// --- Live IB Orders -------------------------------------------------------------------------

void MainWindow::open_live_orders() {
  try {
    auto* dialog = new QDialog(this);
    // Each call builds a new dialog, which deletes itself on closing along with its child widgets;
    // no member keeps a pointer to it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName("liveOrdersDialog");
    set_window_title(dialog, "Live IB Orders");
    dialog->setMinimumSize(640, 420);
    dialog->resize(880, 460);  // a whole order line fits without scrolling
    auto* v = new QVBoxLayout(dialog);
    v->setContentsMargins(12, 12, 12, 12);
    auto* header = make_label("Live IB Orders", dialog);
    header->setStyleSheet("font-size: 15px; font-weight: 700; color: #e6e9ef;");
    v->addWidget(header);
    auto* subtitle = make_label(
        "Read-only view of every order currently open at Interactive Brokers. Refreshes every 3 seconds.", dialog);
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet("color: #9aa3b4; font-size: 12px;");
    v->addWidget(subtitle);
    auto* scroll = new QScrollArea(dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
    // The panel gets the window's own thread list, which PanelThreads joins, so its workers are
    // not tied to the life of this dialog.
    auto* panel = new LiveOrdersPanel(_services->ib.get(), &_services->mobile_cache, _panel_threads.live_orders,
                                      LIVE_ORDERS_REFRESH_MS);
    scroll->setWidget(panel);
    v->addWidget(scroll, 1);
    // Stops the panel when the dialog finishes, before the deferred deletion takes it. The panel
    // is the context object, so the lambda cannot run once the panel is gone.
    connect(dialog, &QDialog::finished, panel, [panel] { panel->stop(); });
    dialog->show();
  } catch (...) {
    diag_log("Failed to open Live Orders panel", log::Level::Error, logger());
    show_toast(this, tr_("Live Orders panel unavailable"), "danger");
  }
}

// --- Option chain scanner ----------------------------------------------------------------------

void MainWindow::_open_chain_scanner() {
  try {
    // The dialog is local and modal, but its workers go into the window's list and are joined
    // there, not when this function returns.
    ChainScannerDialog dialog(_services->market_data.get(), _panel_threads.tasks, this);
    dialog.exec();
  } catch (...) {
    diag_log("Chain scanner failed to open", log::Level::Debug, logger());
  }
}

// --- Mobile Access --------------------------------------------------------------------------

void MainWindow::_open_mobile_access() {
  try {
    // Workers go into a list of their own, the last one that PanelThreads joins.
    MobileAccessPanel dialog(*_services, _panel_threads.mobile_access, this);
    dialog.exec();
  } catch (...) {
    diag_log("Failed to open Mobile Access panel", log::Level::Error, logger());
    show_toast(this, tr_("Mobile Access panel unavailable"), "danger");
  }
}

}  // namespace morvane::ui

/*
 * Shows log records as coloured lines that arrive by two paths. _reload() rebuilds the view from
 * the handler's stored records at the start and on each filter change, while the callback
 * registered in the constructor emits entry_received, which brings new records to _on_entry. Both
 * paths use log_filter_matches and end in _append. Export reads the handler directly, so neither
 * the filter nor Clear changes what is written.
 */
#include "ui/dialogs/log_viewer.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <initializer_list>

#include "ui/i18n/qt_text.h"

namespace morvane::ui {

namespace {

// Passes the length along, since a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString esc(const std::string& s) { return QString::fromStdString(s).toHtmlEscaped(); }

bool one_of(std::string_view module, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (module == n) return true;
  return false;
}

}  // namespace

// The match is exact and case-sensitive. The returned view points at string constants, so it stays
// valid for the whole run.
std::string_view level_color(std::string_view level) {
  for (const auto& c : LEVEL_COLORS)
    if (c.level == level) return c.color;
  return LEVEL_COLOR_OTHER;
}

// A level filter takes that level alone, not the more severe ones: "WARNING" hides an ERROR entry.
// The subsystem filters overlap, as "order_manager" passes both "Trades" and "IB". "All" and every
// unknown filter text let everything through.
bool log_filter_matches(std::string_view filter, const LogEntry& e) {
  if (filter == "INFO" || filter == "WARNING" || filter == "ERROR") return e.level == filter;
  if (filter == "Trades") return one_of(e.module, {"order_manager", "signal_queue", "position_tracker", "position_closer"});
  if (filter == "IB") return one_of(e.module, {"ib_bridge", "order_manager"});
  if (filter == "WebSocket") return e.module == "ws_client";
  return true;
}

std::string log_export_line(const LogEntry& e) {
  return e.time + " [" + e.level + "] " + e.module + ": " + e.message + "\n";
}

LogViewer::LogViewer(QWidget* parent, std::shared_ptr<LogHandler> handler)
    : QDialog(parent), _handler(handler ? std::move(handler) : LogHandler::get_instance()) {
  // A queued connection copies the entry into an event, for which Qt must know the type at run
  // time.
  qRegisterMetaType<morvane::LogEntry>();
  // Closing deletes the object, so a viewer has to be created with new and no pointer to it may be
  // used afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  set_window_title(this, QStringLiteral("Activity Log"));
  setMinimumSize(700, 450);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);

  auto* bar = new QHBoxLayout();
  bar->addWidget(make_label(QStringLiteral("Filter:"), this));
  _filter = new QComboBox(this);
  // Added as a list: the entries stay English in every build.
  _filter->addItems({QStringLiteral("All"), QStringLiteral("INFO"), QStringLiteral("WARNING"), QStringLiteral("ERROR"),
                     QStringLiteral("Trades"), QStringLiteral("IB"), QStringLiteral("WebSocket")});
  bar->addWidget(_filter);
  bar->addStretch(1);
  _clear = make_push_button(QStringLiteral("Clear"), this);
  _export = make_push_button(QStringLiteral("Export"), this);
  bar->addWidget(_clear);
  bar->addWidget(_export);
  layout->addLayout(bar);

  _view = new QTextEdit(this);
  _view->setReadOnly(true);
  _view->setAcceptRichText(true);
  QFont mono(QStringLiteral("Consolas"), 10);
  mono.setStyleHint(QFont::Monospace);
  _view->setFont(mono);
  layout->addWidget(_view, 1);

  // Fixed colours, the same in both theme modes.
  setStyleSheet(QStringLiteral(
      "QComboBox { background: #2a2a2a; border: 1px solid #444; padding: 4px 8px; color: #eee; border-radius: 3px; }"
      "QPushButton { background: #3a3a3a; color: #ccc; border: 1px solid #555; padding: 6px 14px; border-radius: 3px; }"
      "QPushButton:hover { background: #4a4a4a; }"
      "QTextEdit { background: #111; border: 1px solid #333; border-radius: 4px; padding: 6px; color: #ccc; }"));

  // Connected after the items are in: filling an empty box changes its index, and _reload would
  // have run before _view was made.
  connect(_filter, &QComboBox::currentIndexChanged, this, [this] { _reload(); });
  connect(_clear, &QPushButton::clicked, this, &LogViewer::clear_view);
  connect(_export, &QPushButton::clicked, this, &LogViewer::export_log);
  connect(this, &LogViewer::entry_received, this, &LogViewer::_on_entry, Qt::QueuedConnection);

  _choose_path = [](QWidget* p) {
    return QFileDialog::getSaveFileName(p, QStringLiteral("Export Log"), QStringLiteral("morvane_log.txt"),
                                        QStringLiteral("Text Files (*.txt)"));
  };
  _report_error = [](QWidget* p, const QString& cause) {
    message_box(p, QMessageBox::Warning, QStringLiteral("Export Log"),
                QStringLiteral("Could not export the log.\n\n") + cause);
  };

  _reload();
  // Runs on the logging thread, under the handler's lock; the signal is queued.
  _callback_id = _handler->add_callback([this](const LogEntry& e) { Q_EMIT entry_received(e); });
}

LogViewer::~LogViewer() {
  // Under the handler's lock: no callback into this dialog runs after this.
  _handler->remove_callback(_callback_id);
}

void LogViewer::_reload() {
  _view->clear();
  std::vector<LogEntry> all = _handler->records();
  const auto keep = static_cast<std::size_t>(LOG_VIEW_INITIAL);
  // The test keeps the unsigned subtraction from wrapping. Of 250 records the last 200 are taken
  // (from = 50); of 120, all. The cut comes before the filter, so a filter can leave far fewer
  // lines.
  std::size_t from = all.size() > keep ? all.size() - keep : 0;
  std::string filter = _filter->currentText().toStdString();
  for (std::size_t i = from; i < all.size(); ++i)
    if (log_filter_matches(filter, all[i])) _append(all[i]);
}

void LogViewer::_on_entry(const LogEntry& entry) {
  if (log_filter_matches(_filter->currentText().toStdString(), entry)) _append(entry);
}

// The multi-argument arg() fills all markers in one pass, so a "%1" inside a message is not taken
// for a marker.
void LogViewer::_append(const LogEntry& e) {
  // Every field escaped: markup in a message shows literally.
  QString html = QStringLiteral("<span style=\"color:#666\">%1</span> "
                                "<span style=\"color:%2; font-weight:bold\">[%3]</span> "
                                "<span style=\"color:#777\">%4:</span> "
                                "<span style=\"color:#ddd\">%5</span>")
                     .arg(esc(e.time), qs(level_color(e.level)), esc(e.level), esc(e.module), esc(e.message));
  QTextCursor cursor(_view->document());
  cursor.movePosition(QTextCursor::End);
  // A new block before every entry but the first, so the view does not begin with an empty line.
  if (!_view->document()->isEmpty()) cursor.insertBlock();
  cursor.insertHtml(html);
  _view->verticalScrollBar()->setValue(_view->verticalScrollBar()->maximum());
}

void LogViewer::clear_view() { _view->clear(); }

bool LogViewer::export_to(const QString& path) {
  // QSaveFile writes to a temporary file and puts it in place only on commit(), so a failed export
  // leaves an existing file as it was.
  QSaveFile file(path);
  // Empty stands for success throughout: each step that fails puts its error text here, and
  // commit() is tried only while it is still empty.
  QString cause;
  if (!file.open(QIODevice::WriteOnly)) {
    cause = file.errorString();
  } else {
    std::string text;
    for (const auto& e : _handler->records()) text += log_export_line(e);
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
      cause = file.errorString();
    if (cause.isEmpty() && !file.commit()) cause = file.errorString();
    if (!cause.isEmpty()) file.cancelWriting();
  }
  if (cause.isEmpty()) return true;
  if (_report_error) _report_error(this, path + QStringLiteral(": ") + cause);
  return false;
}

void LogViewer::export_log() {
  QString path = _choose_path ? _choose_path(this) : QString();
  if (path.isEmpty()) return;
  export_to(path);
}

}  // namespace morvane::ui

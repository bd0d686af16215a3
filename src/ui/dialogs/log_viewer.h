#pragma once
// The Activity Log: recent log records in colour, filtered by level or by
// subsystem, exportable to a text file. New entries reach it from the
// logging thread through a queued Qt signal, so the view only changes on the
// GUI thread. Closing it unregisters it and destroys it.
#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <string_view>

#include "foundation/log_handler.h"

class QComboBox;
class QPushButton;
class QTextEdit;

Q_DECLARE_METATYPE(morvane::LogEntry)

namespace morvane::ui {

struct LevelColor {
  std::string_view level;
  std::string_view color;
};
inline constexpr LevelColor LEVEL_COLORS[] = {
    {"DEBUG", "#888"}, {"INFO", "#88bbff"}, {"WARNING", "#f0a030"}, {"ERROR", "#ff6b6b"}, {"CRITICAL", "#ff3333"}};
inline constexpr std::string_view LEVEL_COLOR_OTHER = "#ccc";
inline constexpr int LOG_VIEW_INITIAL = 200;

std::string_view level_color(std::string_view level);
// Whether an entry passes a filter of the list ("All", "INFO", ..., "WebSocket").
bool log_filter_matches(std::string_view filter, const LogEntry& entry);
// One export line: "time [LEVEL] module: message".
std::string log_export_line(const LogEntry& entry);

class LogViewer : public QDialog {
  Q_OBJECT
 public:
  // Where Export writes: an empty answer cancels.
  using PathChooser = std::function<QString(QWidget* parent)>;
  // How a failed export is reported (a warning box unless a test sets one).
  using ErrorReporter = std::function<void(QWidget* parent, const QString& cause)>;

  explicit LogViewer(QWidget* parent = nullptr, std::shared_ptr<LogHandler> handler = nullptr);
  ~LogViewer() override;

  void set_path_chooser(PathChooser chooser) { _choose_path = std::move(chooser); }
  void set_error_reporter(ErrorReporter reporter) { _report_error = std::move(reporter); }

  // Writes every entry the handler holds; false (and reported) on failure.
  bool export_to(const QString& path);
  void export_log();
  void clear_view();

  QComboBox* filter_box() const { return _filter; }
  QPushButton* clear_button() const { return _clear; }
  QPushButton* export_button() const { return _export; }
  QTextEdit* view() const { return _view; }

 Q_SIGNALS:
  void entry_received(const morvane::LogEntry& entry);

 private:
  void _reload();
  void _on_entry(const LogEntry& entry);
  void _append(const LogEntry& entry);

  std::shared_ptr<LogHandler> _handler;
  int _callback_id = 0;
  QComboBox* _filter = nullptr;
  QPushButton* _clear = nullptr;
  QPushButton* _export = nullptr;
  QTextEdit* _view = nullptr;
  PathChooser _choose_path;
  ErrorReporter _report_error;
};

}  // namespace morvane::ui

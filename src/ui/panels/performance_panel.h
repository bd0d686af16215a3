#pragma once
// The dashboard's performance section: realized results by strategy and by
// day for a chosen period, and the export of the closed-trade history as a
// CSV file. The reports, the CSV build and the file write run on the panel's
// worker thread (the database lock may be held by a trade in progress); the
// GUI thread only fills the tables and opens the dialogs and boxes.
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/json.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace morvane {
class LocalDB;
}

namespace morvane::ui {

struct PerformancePeriod {
  const char* text;
  int days;
};
inline constexpr PerformancePeriod PERFORMANCE_PERIODS[] = {
    {"7 days", 7}, {"30 days", 30}, {"90 days", 90}, {"365 days", 365}};
inline constexpr int PERFORMANCE_DEFAULT_PERIOD = 1;  // "30 days"

inline constexpr const char* PERFORMANCE_POSITIVE = "#4ade80";
inline constexpr const char* PERFORMANCE_NEGATIVE = "#ff6b6b";
inline constexpr const char* PERFORMANCE_NEUTRAL = "#d0d0d0";

// "+$1,234.50" for 0 and above, "$-85.00" below.
QString performance_money(double amount);
// Positive above 0, negative below, neutral at 0.
const char* performance_color(double amount);
// "Total: +$50.00   •   3 trades   •   66.7% win rate", from the strategy rows.
QString performance_summary(const std::vector<Json>& strategy_rows);

class SerialWorker;

class PerformancePanel : public QWidget {
  Q_OBJECT
 public:
  // Where the export goes: the suggested path in, the chosen one out; empty
  // cancels. A save dialog unless a test sets one.
  using PathChooser = std::function<QString(QWidget* parent, const QString& suggested)>;

  // `db` must outlive the panel. Builds the content and refreshes once.
  explicit PerformancePanel(LocalDB& db, QWidget* parent = nullptr, Clock& clock = system_clock());
  ~PerformancePanel() override;

  // Reloads both tables and the summary for the selected period. Serves as
  // the slot of any signal: its arguments are ignored.
  void refresh();
  // Builds the CSV, asks for the path and writes it; a second press while
  // one export runs does nothing.
  void export_csv();

  // "trade_history_YYYYMMDD_HHMMSS.csv" (local time) in the home folder.
  QString default_export_path() const;
  int selected_days() const;

  void set_path_chooser(PathChooser chooser) { _choose_path = std::move(chooser); }
  // The write of the export file (the fault seam of the tests).
  void set_write_options(AtomicWriteOptions options) { _write_options = std::move(options); }

  QComboBox* period_box() const { return _period; }
  QPushButton* refresh_button() const { return _refresh; }
  QPushButton* export_button() const { return _export; }
  QLabel* summary_label() const { return _summary; }
  QTabWidget* tabs() const { return _tabs; }
  QTableWidget* strategy_table() const { return _by_strategy; }
  QTableWidget* day_table() const { return _by_day; }

 Q_SIGNALS:
  // The tables and the summary show the newest refresh's results.
  void refreshed();
  // An export ended: written, failed or cancelled, its box closed.
  void export_finished();

 private:
  void _apply(std::uint64_t generation, const std::vector<Json>& strategies, const std::vector<Json>& days);
  void _on_csv_built(bool ok, const std::string& text, std::size_t rows, const QString& error);
  void _on_csv_written(bool ok, const QString& path, std::size_t rows, const QString& error);
  void _finish_export();

  LocalDB& _db;
  Clock& _clock;
  QComboBox* _period = nullptr;
  QPushButton* _refresh = nullptr;
  QPushButton* _export = nullptr;
  QLabel* _summary = nullptr;
  QTabWidget* _tabs = nullptr;
  QTableWidget* _by_strategy = nullptr;
  QTableWidget* _by_day = nullptr;
  PathChooser _choose_path;
  AtomicWriteOptions _write_options;
  std::uint64_t _generation = 0;
  bool _exporting = false;
  // Last member: joined first, before anything its tasks use goes away.
  std::unique_ptr<SerialWorker> _worker;
};

}  // namespace morvane::ui

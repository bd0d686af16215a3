/*
 * Shows trading results per strategy and per day for a chosen period, and exports the trade
 * history as CSV. Database reads and the file write run one after another on a single worker
 * thread; each task sends its result back to the GUI thread through a queued call, and only there
 * are widgets touched. A refresh carries a generation number so that an outdated result is
 * dropped. An export passes through build, path choice, write and message, and `_exporting` stays
 * set until _finish_export ends it.
 */
#include "ui/panels/performance_panel.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "common/value_read.h"
#include "reports/performance.h"
#include "reports/trade_exporter.h"
#include "storage/local_db.h"
#include "ui/i18n/qt_text.h"

namespace morvane::ui {

namespace {

const log::Logger& lg() {
  static const log::Logger logger = log::get("performance_panel");
  return logger;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A missing key or a value that is not a number reads as 0.0, so an incomplete record still gives
// a row.
double number(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Same fallback as number(); a fractional value loses its fraction.
long long whole(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<long long>() : 0;
}

std::string value_text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? std::string() : value::text_of(*it);
}

QString rate_text(double rate) { return qs(text::fixed(rate, 1)) + QLatin1Char('%'); }

// The # selectors match object names set in the constructor. Renaming one side alone silently
// loses that widget's style.
const QString kStyle = QStringLiteral(
    "QLabel#performancePeriodLabel { color: #a8b3c4; font-size: 12px; }"
    "QLabel#performanceSummary { color: #c8d0dc; font-size: 13px; font-weight: 600; }"
    "QComboBox { background: #2d3138; color: #e8e8e8; border: 1px solid #5a6472; border-radius: 4px;"
    " padding: 3px 8px; font-size: 12px; }"
    "QPushButton { color: #f0f0f0; font-weight: 600; font-size: 12px; border-radius: 5px; padding: 5px 12px; }"
    "QPushButton#performanceRefresh { background: #2d3138; border: 1px solid #5a6472; }"
    "QPushButton#performanceRefresh:hover { background: #5a6472; }"
    "QPushButton#performanceExport { background: #1f6feb; border: 1px solid #3b82f6; }"
    "QPushButton#performanceExport:hover { background: #3b82f6; }"
    "QTableWidget { background: #1a1f27; color: #e0e0e0; font-size: 12px; border: none; }"
    "QHeaderView::section { background: #232932; color: #a8b3c4; font-weight: 600; font-size: 11px;"
    " border: none; border-bottom: 1px solid #333a44; padding: 4px 6px; }"
    "QTabWidget::pane { border: 1px solid #333a44; }"
    "QTabBar::tab { background: #2d3138; color: #a8b3c4; padding: 6px 14px; }"
    "QTabBar::tab:selected { background: #1f6feb; color: white; }");

QTableWidget* make_table(const QStringList& columns, QWidget* parent) {
  auto* table = new QTableWidget(0, static_cast<int>(columns.size()), parent);
  QStringList shown;
  for (const QString& c : columns) shown << i18n::step(c);
  table->setHorizontalHeaderLabels(shown);
  table->verticalHeader()->setVisible(false);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionMode(QAbstractItemView::NoSelection);
  table->setFocusPolicy(Qt::NoFocus);
  table->setShowGrid(false);
  table->setMinimumHeight(160);
  QHeaderView* header = table->horizontalHeader();
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  // The first column takes the spare width; the figure columns stay as wide as their contents.
  for (int i = 1; i < columns.size(); ++i) header->setSectionResizeMode(i, QHeaderView::ResizeToContents);
  return table;
}

// A cell: text, colour, and the alignment of its column.
void put(QTableWidget* table, int row, int column, const QString& text, const char* color) {
  // A right-to-left view would move a figure's leading sign to its far end
  // ("$70.00+"): figures are kept left to right inside an isolate.
  const bool isolate = column > 0 && QGuiApplication::isRightToLeft();
  // U+2066 opens a left-to-right isolate and U+2069 closes it. The first column holds names and
  // dates and is left without one.
  auto* item = new QTableWidgetItem(isolate ? QChar(0x2066) + text + QChar(0x2069) : text);
  item->setFlags(Qt::ItemIsEnabled);
  item->setForeground(QColor(QLatin1String(color)));
  item->setTextAlignment(column == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
  // The table takes ownership of the item and deletes the one it replaces, so repeated refreshes
  // need no clean-up.
  table->setItem(row, column, item);
}

void put_money(QTableWidget* table, int row, int column, double amount) {
  put(table, row, column, performance_money(amount), performance_color(amount));
}

}  // namespace

// One thread that runs the panel's tasks in order. Tasks still queued when
// it stops are dropped; the one running is finished and joined.
class SerialWorker {
 public:
  explicit SerialWorker(std::string name) {
    // Started in the constructor's body, when the mutex, queue and flag are already initialised,
    // because _loop uses them at once.
    _thread = start_thread(std::move(name), [this] { _loop(); });
  }
  // Blocks until the running task returns, so a long query or write delays the destruction of the
  // owner.
  ~SerialWorker() {
    {
      std::lock_guard<std::mutex> g(_m);
      // Set under the mutex, so the worker cannot miss it between testing its condition and going
      // to sleep.
      _stop = true;
      _tasks.clear();
    }
    _cv.notify_all();
    if (_thread.joinable()) _thread.join();
  }
  // Returns without waiting for the task. Tasks run in the order posted, so a refresh requested
  // during a CSV build waits for that build.
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> g(_m);
      _tasks.push_back(std::move(task));
    }
    _cv.notify_one();
  }

 private:
  void _loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(_m);
        // The predicate covers spurious wake-ups and tasks posted before the thread began to wait.
        _cv.wait(lock, [this] { return _stop || !_tasks.empty(); });
        // Stop is tested before the queue, so no further task begins once the destructor has set
        // it.
        if (_stop) return;
        task = std::move(_tasks.front());
        _tasks.pop_front();
      }
      // Runs with the mutex released, so the GUI thread can post meanwhile.
      task();
    }
  }

  std::mutex _m;
  std::condition_variable _cv;
  std::deque<std::function<void()>> _tasks;
  bool _stop = false;
  std::thread _thread;
};

QString performance_money(double amount) {
  // Adding positive zero turns -0.0 into 0.0 and leaves other values alone.
  amount += 0.0;  // no "-0.00"
  const std::string money = text::money(amount);
  // Zero counts as a gain here: 70 gives "+$70.00", and 0 also gets the plus. A negative amount
  // gets no prefix.
  return qs(amount >= 0 ? "+" + money : money);
}

const char* performance_color(double amount) {
  if (amount > 0) return PERFORMANCE_POSITIVE;
  if (amount < 0) return PERFORMANCE_NEGATIVE;
  return PERFORMANCE_NEUTRAL;
}

// Pools the counts of all rows instead of averaging their rates. Rows of 3 wins, 1 loss and 2
// wins, 1 loss give 5 / 7 = 71.4%, where the mean of 75.0 and 66.7 would be about 70.8.
QString performance_summary(const std::vector<Json>& strategy_rows) {
  double total = 0.0;
  long long trades = 0, wins = 0, losses = 0;
  for (const Json& row : strategy_rows) {
    total += number(row, "pnl");
    trades += whole(row, "trades");
    wins += whole(row, "wins");
    losses += whole(row, "losses");
  }
  total = text::py_round(total, 2);
  // Trades that are neither win nor loss count in `trades` but not in the rate. Without any win or
  // loss the rate is 0.0, which avoids dividing by zero.
  const double rate =
      wins + losses ? text::py_round(static_cast<double>(wins) / static_cast<double>(wins + losses) * 100.0, 1) : 0.0;
  return QStringLiteral("Total: ") + performance_money(total) + QStringLiteral("   •   ") + QString::number(trades) +
         QStringLiteral(" trades   •   ") + qs(text::fixed(rate, 1)) + QStringLiteral("% win rate");
}

// `db` and `clock` are kept as references and must outlive the panel; the worker reads `db` until
// it is joined.
PerformancePanel::PerformancePanel(LocalDB& db, QWidget* parent, Clock& clock)
    : QWidget(parent), _db(db), _clock(clock), _worker(std::make_unique<SerialWorker>("performance-panel")) {
  setStyleSheet(kStyle);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  auto* controls = new QHBoxLayout();
  controls->setSpacing(8);
  QLabel* period_label = make_label(QStringLiteral("Period:"), this);
  period_label->setObjectName(QStringLiteral("performancePeriodLabel"));
  controls->addWidget(period_label);
  _period = new QComboBox(this);
  // Each entry carries its number of days as item data, which selected_days() reads back; the text
  // is for display only.
  for (const auto& p : PERFORMANCE_PERIODS) add_item(_period, QString::fromLatin1(p.text), p.days);
  _period->setCurrentIndex(PERFORMANCE_DEFAULT_PERIOD);
  controls->addWidget(_period);
  controls->addStretch(1);
  _refresh = make_push_button(QStringLiteral("↻ Refresh"), this);
  _refresh->setObjectName(QStringLiteral("performanceRefresh"));
  controls->addWidget(_refresh);
  _export = make_push_button(QStringLiteral("⬇ Export CSV"), this);
  _export->setObjectName(QStringLiteral("performanceExport"));
  controls->addWidget(_export);
  layout->addLayout(controls);

  _summary = make_label(QString(), this);
  _summary->setObjectName(QStringLiteral("performanceSummary"));
  layout->addWidget(_summary);

  _tabs = new QTabWidget(this);
  _by_strategy = make_table({QStringLiteral("Strategy"), QStringLiteral("Trades"), QStringLiteral("Win Rate"),
                             QStringLiteral("Avg P&L"), QStringLiteral("Total P&L")},
                            _tabs);
  _by_day = make_table({QStringLiteral("Date"), QStringLiteral("Trades"), QStringLiteral("Win Rate"),
                        QStringLiteral("P&L")},
                       _tabs);
  add_tab(_tabs, _by_strategy, QStringLiteral("By Strategy"));
  add_tab(_tabs, _by_day, QStringLiteral("By Day"));
  layout->addWidget(_tabs, 1);

  // Held as a replaceable function. An empty result means the user cancelled.
  _choose_path = [](QWidget* p, const QString& suggested) {
    return QFileDialog::getSaveFileName(p, QStringLiteral("Export Trade History"), suggested,
                                        QStringLiteral("CSV Files (*.csv)"));
  };
  // Octal: the owner may read and write the exported file, others may only read it.
  _write_options.mode = 0644;

  // Connected after the default period was set, so that setting does not trigger a refresh of its
  // own; the one below is the first.
  connect(_period, &QComboBox::currentIndexChanged, this, &PerformancePanel::refresh);
  connect(_refresh, &QPushButton::clicked, this, &PerformancePanel::refresh);
  connect(_export, &QPushButton::clicked, this, &PerformancePanel::export_csv);

  // Gives the line a zero summary until the first result arrives.
  set_text(_summary, performance_summary({}));
  refresh();
}

// Defined here, where SerialWorker is complete, as unique_ptr needs that to delete it. The worker
// is joined while the QWidget base still exists, so a task finishing now can still post to `this`;
// Qt discards the undelivered call with the object.
PerformancePanel::~PerformancePanel() = default;

int PerformancePanel::selected_days() const {
  const QVariant days = _period->currentData();
  // With no entry selected the data is invalid and the default report length applies.
  return days.isValid() ? days.toInt() : DEFAULT_REPORT_DAYS;
}

void PerformancePanel::refresh() {
  // Changed here and compared in _apply, both on the GUI thread, so it needs no lock. The days are
  // read here too, since the worker must not touch the combo box.
  const std::uint64_t generation = ++_generation;
  const int days = selected_days();
  _worker->post([this, generation, days] {
    std::vector<Json> strategies, by_day;
    try {
      strategies = get_strategy_breakdown(_db, days);
      by_day = get_multiday_performance(_db, days);
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "PerformancePanel refresh failed: {}", e.what());
      // If the second query throws, the first has already filled its list. Clearing both shows
      // empty tables instead of one half of a result.
      strategies.clear();
      by_day.clear();
    }
    QMetaObject::invokeMethod(
        this, [this, generation, strategies = std::move(strategies), by_day = std::move(by_day)] {
          _apply(generation, strategies, by_day);
        },
        Qt::QueuedConnection);
  });
}

void PerformancePanel::_apply(std::uint64_t generation, const std::vector<Json>& strategies,
                              const std::vector<Json>& days) {
  // A newer refresh is on its way; its results replace these.
  if (generation != _generation) return;
  // Also removes surplus rows: going from 5 strategies to 3 drops the last two, and the rest are
  // overwritten below.
  _by_strategy->setRowCount(static_cast<int>(strategies.size()));
  for (int r = 0; r < static_cast<int>(strategies.size()); ++r) {
    const Json& row = strategies[static_cast<std::size_t>(r)];
    put(_by_strategy, r, 0, qs(value_text(row, "strategy")), PERFORMANCE_NEUTRAL);
    put(_by_strategy, r, 1, QString::number(whole(row, "trades")), PERFORMANCE_NEUTRAL);
    put(_by_strategy, r, 2, rate_text(number(row, "win_rate")), PERFORMANCE_NEUTRAL);
    put_money(_by_strategy, r, 3, number(row, "avg_pnl"));
    put_money(_by_strategy, r, 4, number(row, "pnl"));
  }
  _by_day->setRowCount(static_cast<int>(days.size()));
  for (int r = 0; r < static_cast<int>(days.size()); ++r) {
    const Json& row = days[static_cast<std::size_t>(r)];
    put(_by_day, r, 0, qs(value_text(row, "date")), PERFORMANCE_NEUTRAL);
    put(_by_day, r, 1, QString::number(whole(row, "trades")), PERFORMANCE_NEUTRAL);
    put(_by_day, r, 2, rate_text(number(row, "win_rate")), PERFORMANCE_NEUTRAL);
    put_money(_by_day, r, 3, number(row, "pnl"));
  }
  // Built from the strategy rows alone, so the by-day rows do not affect the totals.
  set_text(_summary, performance_summary(strategies));
  Q_EMIT refreshed();
}

// The clock's seconds become milliseconds, then local time; at 09:05:07 the name ends in
// "_090507.csv". Without a usable home directory only the bare name is returned.
QString PerformancePanel::default_export_path() const {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(_clock.now() * 1000.0), Qt::LocalTime);
  const QString name =
      QStringLiteral("trade_history_") + local.toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".csv");
  const QString home = QDir::homePath();
  if (home.isEmpty() || !QDir(home).exists()) return name;
  return QDir(home).filePath(name);
}

void PerformancePanel::export_csv() {
  // One export at a time. The flag holds through the build, the dialog and the write, not just
  // through this call.
  if (_exporting) return;
  _exporting = true;
  _export->setEnabled(false);
  _worker->post([this] {
    bool ok = true;
    TradeHistoryCsv csv;
    QString error;
    try {
      csv = build_trade_history(_db);
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "CSV build failed: {}", e.what());
      ok = false;
      // An exception text may hold bytes that are not UTF-8; they are dropped before the text goes
      // into a message box.
      error = QString::fromStdString(text::drop_invalid_utf8(e.what()));
    }
    QMetaObject::invokeMethod(
        this, [this, ok, text = std::move(csv.text), rows = csv.rows, error] { _on_csv_built(ok, text, rows, error); },
        Qt::QueuedConnection);
  });
}

// Back on the GUI thread, where dialogs must run. Failure and cancellation both go through
// _finish_export, or the button would stay disabled.
void PerformancePanel::_on_csv_built(bool ok, const std::string& text, std::size_t rows, const QString& error) {
  if (!ok) {
    message_box(this, QMessageBox::Warning, QStringLiteral("Export failed"),
                QStringLiteral("Could not build export:\n") + error);
    _finish_export();
    return;
  }
  const QString path = _choose_path(this, default_export_path());
  if (path.isEmpty()) {
    _finish_export();
    return;
  }
  // The task takes copies of path, text and options, so it depends on no local of this call and
  // reads no changing member.
  _worker->post([this, path, text, rows, options = _write_options] {
    std::string why;
    const bool written = atomic_write(path.toStdString(), text, options, &why);
    if (!written) MLOG_ERROR(lg(), "CSV write failed: {}", why);
    QMetaObject::invokeMethod(
        this, [this, written, path, rows, why] { _on_csv_written(written, path, rows, QString::fromStdString(why)); },
        Qt::QueuedConnection);
  });
}

void PerformancePanel::_on_csv_written(bool ok, const QString& path, std::size_t rows, const QString& error) {
  if (ok)
    message_box(this, QMessageBox::Information, QStringLiteral("Export complete"),
                QStringLiteral("Exported %1 trades to:\n").arg(rows) + path);
  else
    message_box(this, QMessageBox::Warning, QStringLiteral("Export failed"),
                QStringLiteral("Could not write file:\n") + error);
  // Runs after the message on both branches, so a failed write can be tried again.
  _finish_export();
}

void PerformancePanel::_finish_export() {
  _exporting = false;
  _export->setEnabled(true);
  // Emitted after success, failure and cancellation alike: it says the export has ended, not that
  // a file exists.
  Q_EMIT export_finished();
}

}  // namespace morvane::ui

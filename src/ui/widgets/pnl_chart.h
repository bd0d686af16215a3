#pragma once
// Today's realized P&L: the running sum of the closed trades from $0 as a
// line chart, and the row of statistic cells above it. Pure display, fed by
// the dashboard about once a second with today's closed-trade records.
#include <QFrame>
#include <QString>
#include <QStringList>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "ui/widgets/chart_frame.h"

class QChart;
class QChartView;
class QLineSeries;
class QAreaSeries;
class QScatterSeries;
class QValueAxis;
class QGraphicsSimpleTextItem;
class QLabel;

namespace morvane::ui {

struct Stats {
  int count = 0;
  int wins = 0;
  int losses = 0;
  double win_rate = 0;
  double total = 0;
  double best = 0;
  double worst = 0;
  double avg_win = 0;
  double avg_loss = 0;
  int streak = 0;
  std::string streak_type;
};

// Statistics over P&L values in close-time order.
Stats _compute_stats(const std::vector<double>& pnls);

// An instant as epoch seconds: numbers, numeric text, ISO-8601 (UTC without
// an offset), a bare "HH:MM[:SS]" as that local time today; else 0.
double _parse_ts(const Json& value);

// The value-axis grid of a plotted range that holds $0: the multiples of a
// round step (1, 2, 2.5 or 5 times a power of ten, in whole dollars) that lie inside
// it, top first, without 0 itself (the zero line carries that one). The
// step is the smallest that leaves at most four intervals.
std::vector<double> _grid_values(double lo, double hi);

class PnLChart : public QFrame {
  Q_OBJECT
 public:
  explicit PnLChart(QWidget* parent = nullptr);

  void set_trades(const Json& trades);
  const Stats& stats() const { return _stats; }

  // What the last set_trades computed and what the chart shows.
  const std::vector<double>& points() const { return _points; }
  const std::vector<QString>& labels() const { return _labels; }
  double range_bottom() const { return _lo; }
  double range_top() const { return _hi; }
  QLineSeries* line_series() const { return _line; }
  QAreaSeries* area_series() const { return _area; }
  QLineSeries* zero_series() const { return _zero; }
  QScatterSeries* marker_series() const { return _marker; }
  QChartView* view() const { return _view; }
  // The visible painted texts, in drawing order.
  QStringList painted_texts() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void place();
  QGraphicsSimpleTextItem* text_item();

  ChartParts _parts;
  QChartView* _view = nullptr;
  QChart* _chart = nullptr;
  QValueAxis* _ax = nullptr;
  QValueAxis* _ay = nullptr;
  std::vector<QLineSeries*> _grid;
  QLineSeries* _zero = nullptr;
  QLineSeries* _upper = nullptr;
  QLineSeries* _lower = nullptr;
  QAreaSeries* _area = nullptr;
  QLineSeries* _line = nullptr;
  QScatterSeries* _marker = nullptr;
  std::vector<QGraphicsSimpleTextItem*> _grid_labels;
  QGraphicsSimpleTextItem* _zero_label = nullptr;
  QGraphicsSimpleTextItem* _callout = nullptr;
  QGraphicsSimpleTextItem* _first_time = nullptr;
  QGraphicsSimpleTextItem* _last_time = nullptr;
  QGraphicsSimpleTextItem* _empty = nullptr;

  std::vector<double> _points;
  std::vector<QString> _labels;
  Stats _stats;
  double _lo = 0, _hi = 0;
};

class PnLStatsRow : public QFrame {
  Q_OBJECT
 public:
  explicit PnLStatsRow(QWidget* parent = nullptr);
  void update_stats(const Stats& stats);

  struct Cell {
    QFrame* frame;
    QLabel* label;
    QLabel* value;
  };
  // Keys: total, trades, winrate, avg_win, avg_loss, best, worst, streak.
  const Cell& cell(const std::string& key) const { return _cells.at(key); }
  int visible_cells() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply_width_rule(int width);
  std::map<std::string, Cell> _cells;
};

}  // namespace morvane::ui

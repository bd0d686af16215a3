#pragma once
// The close-price line of a list of price bars (the SPX card's 5-minute bars,
// or one position's own), with the last price in the right-hand column.
#include <QFrame>
#include <QRectF>
#include <QStringList>
#include <optional>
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

namespace morvane::ui {

class SPXChart : public QFrame {
  Q_OBJECT
 public:
  explicit SPXChart(QWidget* parent = nullptr);

  // Bars oldest first ({t, o, h, l, c}); the last price, when given, is the label's.
  void set_bars(const Json& bars, std::optional<double> last = std::nullopt);

  const std::vector<double>& closes() const { return _closes; }
  double range_bottom() const { return _lo; }
  double range_top() const { return _hi; }
  QLineSeries* line_series() const { return _line; }
  QAreaSeries* area_series() const { return _area; }
  QScatterSeries* marker_series() const { return _marker; }
  const std::vector<QLineSeries*>& grid_series() const { return _grid; }
  QStringList painted_texts() const;
  // Where those texts stand in the chart, in the same order.
  std::vector<QRectF> painted_boxes() const;
  QString last_price_text() const;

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
  QLineSeries* _line = nullptr;
  QLineSeries* _upper = nullptr;
  QLineSeries* _lower = nullptr;
  QAreaSeries* _area = nullptr;
  QScatterSeries* _marker = nullptr;
  std::vector<QGraphicsSimpleTextItem*> _grid_labels;
  QGraphicsSimpleTextItem* _last_label = nullptr;
  QGraphicsSimpleTextItem* _waiting = nullptr;

  Json _bars = Json::array();
  std::optional<double> _last;
  std::vector<double> _closes;
  double _lo = 0, _hi = 0;
};

}  // namespace morvane::ui

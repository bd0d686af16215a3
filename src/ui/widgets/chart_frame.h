#pragma once
// The chart view both line charts share: a bare Qt chart (no legend, title,
// margins or background) with hidden value axes, filling its frame, drawn
// antialiased and always left to right.
#include <QColor>
#include <QFont>
#include <QString>

class QAbstractSeries;
class QChart;
class QChartView;
class QFrame;
class QGraphicsSimpleTextItem;
class QValueAxis;

namespace morvane::ui {

struct ChartParts {
  QChart* chart = nullptr;
  QChartView* view = nullptr;
  QValueAxis* ax = nullptr;
  QValueAxis* ay = nullptr;
};

// The chart and its view; the view is laid into `owner`, created after the
// series so that the view starts with them.
ChartParts make_chart();
void place_view(ChartParts& parts, QFrame* owner);
void attach_series(const ChartParts& parts, QAbstractSeries* series);
// A painted text over the series, hidden until given a text.
QGraphicsSimpleTextItem* chart_text(const ChartParts& parts);
void paint_text(QGraphicsSimpleTextItem* item, const QString& text, const QColor& color, const QFont& font);

}  // namespace morvane::ui

/*
 * Builds a bare Qt chart in steps that share one ChartParts. make_chart fills in the chart and
 * both axes and leaves `view` null, attach_series ties series to those axes, and place_view puts
 * the finished chart into its frame. chart_text and paint_text add labels that live inside the
 * chart.
 */
#include "ui/widgets/chart_frame.h"

#include <QChart>
#include <QChartView>
#include <QGraphicsLayout>
#include <QGraphicsSimpleTextItem>
#include <QValueAxis>
#include <QVBoxLayout>

namespace morvane::ui {

ChartParts make_chart() {
  ChartParts p;
  p.chart = new QChart;
  p.chart->legend()->hide();
  p.chart->setBackgroundVisible(false);
  p.chart->setPlotAreaBackgroundVisible(false);
  p.chart->setMargins(QMargins(0, 0, 0, 0));
  p.chart->setBackgroundRoundness(0);
  p.chart->layout()->setContentsMargins(0, 0, 0, 0);
  p.chart->setAnimationOptions(QChart::NoAnimation);
  p.ax = new QValueAxis;
  p.ay = new QValueAxis;
  p.chart->addAxis(p.ax, Qt::AlignBottom);
  p.chart->addAxis(p.ay, Qt::AlignLeft);
  p.ax->setVisible(false);
  p.ay->setVisible(false);
  return p;
}

// `owner` must not have a layout yet: Qt refuses a second one, and the view would then not follow
// the frame's size.
void place_view(ChartParts& p, QFrame* owner) {
  p.view = new QChartView(p.chart, owner);
  p.view->setRenderHint(QPainter::Antialiasing);
  p.view->setFrameShape(QFrame::NoFrame);
  p.view->setStyleSheet("background: transparent;");
  p.view->setLayoutDirection(Qt::LeftToRight);
  p.view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  p.view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* lay = new QVBoxLayout(owner);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(p.view);
}

// addSeries comes first, because a series can attach only to axes of the chart it already belongs
// to.
void attach_series(const ChartParts& p, QAbstractSeries* series) {
  p.chart->addSeries(series);
  series->attachAxis(p.ax);
  series->attachAxis(p.ay);
}

// The item is a child of the chart, so it moves with it and is deleted with it.
QGraphicsSimpleTextItem* chart_text(const ChartParts& p) {
  auto* item = new QGraphicsSimpleTextItem(p.chart);
  item->setZValue(10);
  item->setVisible(false);
  return item;
}

void paint_text(QGraphicsSimpleTextItem* item, const QString& text, const QColor& color, const QFont& font) {
  item->setText(text);
  item->setBrush(color);
  item->setFont(font);
  item->setVisible(!text.isEmpty());
}

}  // namespace morvane::ui

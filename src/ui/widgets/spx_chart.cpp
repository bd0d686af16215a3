/*
 * Draws the closes of a bar list as one line with a faint fill, an end marker, three grid lines
 * and a column of price labels on the right. set_bars stores the input and calls rebuild, which
 * works out the padded range, fills the series and paints the texts, then leaves everything
 * measured in pixels to place. place also runs alone when the size changes, using the closes,
 * range and text sizes the last rebuild left. With fewer than two closes the series are hidden and
 * a waiting text is centred instead.
 */
#include "ui/widgets/spx_chart.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QFontMetricsF>
#include <QGraphicsLayout>
#include <QGraphicsSimpleTextItem>
#include <QLineSeries>
#include <QPen>
#include <QScatterSeries>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "common/text_format.h"
#include "ui/theme/theme.h"
#include "ui/widgets/chart_frame.h"
#include "ui/widgets/display_format.h"

namespace morvane::ui {

namespace {

// Fixed in both themes: the direction of the day, not a P&L.
const QColor kUp("#4ade80");
const QColor kDown("#ff6b6b");

// Pixel margins around the plot. The label column starts kLabelX from the right edge, so it lies 4
// px beyond the plot: at width 400 the plot ends at 344 and the labels begin at 348.
constexpr double kLeft = 8, kRight = 56, kTop = 12, kBottom = 18, kLabelX = 52;

}  // namespace

SPXChart::SPXChart(QWidget* parent) : QFrame(parent) {
  setObjectName("SPXChart");
  setAttribute(Qt::WA_StyledBackground, true);
  const Theme& t = theme();
  setStyleSheet(QString("#SPXChart { background-color: %1; border: 1px solid %2; border-radius: %3px; }")
                    .arg(t.color("bg_panel"), t.color("border"))
                    .arg(t.radius("md")));
  setMinimumHeight(150);

  _parts = make_chart();
  _chart = _parts.chart;
  _ax = _parts.ax;
  _ay = _parts.ay;
  auto attach = [&](QAbstractSeries* s) { attach_series(_parts, s); };

  for (int i = 0; i < 3; ++i) {
    _grid.push_back(new QLineSeries);
    attach(_grid.back());
  }
  _line = new QLineSeries;
  attach(_line);
  // The fill goes over the line, as the chart has always drawn it.
  _upper = new QLineSeries(this);
  _lower = new QLineSeries(this);
  _area = new QAreaSeries(_upper, _lower);
  attach(_area);
  _marker = new QScatterSeries;
  _marker->setMarkerShape(QScatterSeries::MarkerShapeCircle);
  _marker->setMarkerSize(6);
  attach(_marker);
  for (int i = 0; i < 3; ++i) _grid_labels.push_back(text_item());
  _last_label = text_item();
  _waiting = text_item();

  place_view(_parts, this);
  _view = _parts.view;
  // The plot area and the text positions are set by hand, so they must be worked out again
  // whenever the chart's geometry changes.
  connect(_chart, &QGraphicsWidget::geometryChanged, this, [this] { place(); });
  rebuild();
}

QGraphicsSimpleTextItem* SPXChart::text_item() { return chart_text(_parts); }

// Input that is not an array counts as no bars, and a last price that is not finite as none given.
// Bars without a readable close are skipped, and the later closes move up, so x counts kept
// closes, not bars.
void SPXChart::set_bars(const Json& bars, std::optional<double> last) {
  _bars = bars.is_array() ? bars : Json::array();
  _last = last && std::isfinite(*last) ? last : std::nullopt;
  _closes.clear();
  for (const Json& bar : _bars) {
    if (!bar.is_object() || !bar.contains("c")) continue;
    if (auto c = read_finite(bar.at("c"))) _closes.push_back(*c);
  }
  rebuild();
}

void SPXChart::rebuild() {
  const Theme& t = theme();
  std::size_t n = _closes.size();
  bool has_line = n >= 2;
  for (auto* s : _grid) s->setVisible(has_line);
  for (QAbstractSeries* s : std::initializer_list<QAbstractSeries*>{_line, _area, _marker}) s->setVisible(has_line);
  for (auto* item : _grid_labels) item->setVisible(false);
  _last_label->setVisible(false);
  if (!has_line) {
    _lo = _hi = 0;
    paint_text(_waiting, QString::fromUtf8("SPX chart \u2014 waiting for data\u2026"), t.qcolor("text_muted"),
               t.font("base"));
    place();
    return;
  }
  _waiting->setVisible(false);
  auto [mn, mx] = std::minmax_element(_closes.begin(), _closes.end());
  double lo = *mn, hi = *mx;
  // A flat day would give a range of zero height, and place divides by that height. With every
  // close at 5000 the range becomes 5000 to 5001, padded to 4999.95 and 5001.05.
  if (!(hi > lo)) hi = lo + 1.0;
  double pad = (hi - lo) * 0.05;
  _lo = lo - pad;
  _hi = hi + pad;
  double last_x = static_cast<double>(n - 1);
  _ax->setRange(0, last_x);
  _ay->setRange(_lo, _hi);

  // The colour compares the last close with the first, not with the separate last price; an
  // unchanged day counts as up.
  QColor color = _closes.back() >= _closes.front() ? kUp : kDown;
  QList<QPointF> pts, floor;
  for (std::size_t i = 0; i < n; ++i) {
    pts.append(QPointF(static_cast<double>(i), _closes[i]));
    // The fill's lower edge runs along the bottom of the padded range, so the fill reaches the
    // lowest grid line.
    floor.append(QPointF(static_cast<double>(i), _lo));
  }
  _line->replace(pts);
  _line->setPen(QPen(color, 2));
  _upper->replace(pts);
  _lower->replace(floor);
  QColor fill = color;
  fill.setAlpha(38);
  _area->setBrush(fill);
  _area->setPen(Qt::NoPen);
  _marker->replace({pts.back()});
  _marker->setColor(color);
  _marker->setBorderColor(Qt::transparent);
  _marker->setPen(Qt::NoPen);

  QColor muted = t.qcolor("text_muted");
  QFont xs = t.font("xs");
  // place recomputes the same three values in the same order; the two lists must stay alike, or a
  // label would stand at another value's line.
  const double values[3] = {_lo, (_lo + _hi) / 2.0, _hi};
  for (int i = 0; i < 3; ++i) {
    _grid[i]->replace({QPointF(0, values[i]), QPointF(last_x, values[i])});
    _grid[i]->setPen(QPen(t.qcolor("border"), 1));
    paint_text(_grid_labels[i], QString::fromStdString(text::grouped(values[i], 0)), muted, xs);
  }
  paint_text(_last_label, last_price_text(), color, t.font("sm", true));
  // Comes after the texts are set, because place reads their fonts and bounding boxes.
  place();
}

// Empty below two closes, even when a last price was given; otherwise that price, or failing it
// the last close.
QString SPXChart::last_price_text() const {
  if (_closes.size() < 2) return {};
  return QString::fromStdString(text::grouped(_last.value_or(_closes.back()), 2));
}

void SPXChart::place() {
  QRectF area = _chart->geometry();
  double w = area.width(), h = area.height();
  QRectF plot(area.left() + kLeft, area.top() + kTop, w - kLeft - kRight, h - kTop - kBottom);
  // An area too small to hold a plot leaves the previous plot area in force.
  if (plot.width() > 1 && plot.height() > 1 && _chart->plotArea() != plot) _chart->setPlotArea(plot);
  if (_waiting->isVisible()) {
    QRectF b = _waiting->boundingRect();
    _waiting->setPos(area.center().x() - b.width() / 2, area.center().y() - b.height() / 2);
  }
  if (_closes.size() < 2 || !(_hi > _lo)) return;
  // Screen y grows downwards, so _hi maps to the plot's top and _lo to its bottom.
  auto y_of = [&](double v) { return plot.top() + plot.height() * (1 - (v - _lo) / (_hi - _lo)); };
  double column_x = area.left() + w - kLabelX;

  // Every grid line keeps its label.
  const double values[3] = {_lo, (_lo + _hi) / 2.0, _hi};
  std::vector<QRectF> grid_boxes;
  for (int i = 0; i < 3; ++i) {
    QGraphicsSimpleTextItem* item = _grid_labels[i];
    // The whole-pixel y is turned back into a price by inverting y_of, since the series takes
    // prices. A line due at 72.4 is drawn at 72, while its label keeps the exact value.
    double line_y = std::round(y_of(values[i]));
    // Grid lines sit on whole pixels so they stay one pixel thin.
    double snapped = _lo + (1 - (line_y - plot.top()) / plot.height()) * (_hi - _lo);
    _grid[i]->replace({QPointF(0, snapped), QPointF(static_cast<double>(_closes.size() - 1), snapped)});
    QFontMetricsF fm(item->font());
    // An item is positioned by its top edge; taking off the ascent puts the text's baseline 4 px
    // below the line.
    item->setPos(column_x, line_y + 4 - fm.ascent());
    item->setVisible(!item->text().isEmpty());
    if (item->isVisible()) grid_boxes.emplace_back(item->pos(), item->boundingRect().size());
  }

  // The last price stands level with its value on the scale, kept inside the
  // plot; over a grid label it moves to the nearest free place above or below
  // it, and where the column has none, to the left of the column.
  double last_v = _last.value_or(_closes.back());
  QRectF lb = _last_label->boundingRect();
  const double top = plot.top() - 4, bottom = plot.bottom() - lb.height() + 4;
  // The given last price may lie outside the range of the closes, so its place is limited to the
  // plot, with 4 px to spare at either end.
  const double wanted = std::clamp(y_of(last_v) - lb.height() / 2, top, bottom);
  auto free_at = [&](double y) {
    if (y < top || y > bottom) return false;
    const QRectF box(column_x, y, lb.width(), lb.height());
    for (const auto& g : grid_boxes)
      if (box.intersects(g)) return false;
    return true;
  };
  std::optional<double> best;
  std::vector<double> candidates{wanted};
  for (const auto& g : grid_boxes) {
    candidates.push_back(g.top() - lb.height() - 1);
    candidates.push_back(g.bottom() + 1);
  }
  // The wanted place comes first and wins if free. For a label 14 high wanted at 70, over a grid
  // label from 66 to 80, the candidates are 51 and 81, and 81 wins as the nearer. On a tie the
  // earlier candidate stays.
  for (double y : candidates)
    if (free_at(y) && (!best || std::abs(y - wanted) < std::abs(*best - wanted))) best = y;
  if (best)
    _last_label->setPos(column_x, *best);
  else
    _last_label->setPos(column_x - lb.width() - 6, wanted);
}

void SPXChart::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  place();
}

// Must visit the items in the same order and with the same visibility test as painted_texts, so
// that box i belongs to text i.
std::vector<QRectF> SPXChart::painted_boxes() const {
  std::vector<QRectF> out;
  for (auto* item : _grid_labels)
    if (item->isVisible()) out.emplace_back(item->pos(), item->boundingRect().size());
  for (auto* item : {_last_label, _waiting})
    if (item->isVisible()) out.emplace_back(item->pos(), item->boundingRect().size());
  return out;
}

QStringList SPXChart::painted_texts() const {
  QStringList out;
  for (auto* item : _grid_labels)
    if (item->isVisible()) out << item->text();
  for (auto* item : {_last_label, _waiting})
    if (item->isVisible()) out << item->text();
  return out;
}

}  // namespace morvane::ui

/*
 * Turns closed-trade records into a running P&L curve and a row of statistic cells. set_trades()
 * filters and sorts the records, derives points, time labels and statistics from them, and calls
 * rebuild(), which sets the ranges, series data, colours and texts. place() then positions the
 * texts by the chart's geometry; it reads the _lo and _hi that rebuild() stored, so it has to run
 * after them, and it runs again on each resize. The cells do not know the chart: their values
 * change when a caller hands a Stats to update_stats().
 */
#include "ui/widgets/pnl_chart.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QDate>
#include <QDateTime>
#include <QGraphicsLayout>
#include <QGraphicsSimpleTextItem>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QPen>
#include <QRegularExpression>
#include <QScatterSeries>
#include <QTime>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>

#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/chart_frame.h"
#include "ui/widgets/display_format.h"

namespace morvane::ui {

namespace {

// The name must equal the widget's objectName(), because the "#name" selector is what keeps the
// border and background off the child widgets.
QString panel_style(const char* name) {
  const Theme& t = theme();
  return QString("#%1 { background-color: %2; border: 1px solid %3; border-radius: %4px; }")
      .arg(name, t.color("bg_panel"), t.color("border"))
      .arg(t.radius("md"));
}

// A time of 0 or less means unknown and gives an empty text. Hour and minute are padded to two
// digits, so five past nine reads "09:05".
QString local_hhmm(double epoch) {
  if (epoch <= 0) return {};
  auto z = timeutil::in_local_zone(epoch);
  return QString("%1:%2").arg(z.hour, 2, 10, QChar('0')).arg(z.minute, 2, 10, QChar('0'));
}

// A P&L of the trade: the first of realized_pnl and pnl that is neither
// missing, null nor zero, else 0; empty when it is not a finite number.
std::optional<double> trade_pnl(const Json& trade) {
  Json v = chain_value(trade, {"realized_pnl", "pnl"});
  // A record without a usable P&L counts as break-even: it still adds to the trade count and puts
  // a flat step into the curve.
  if (v.is_null()) return 0.0;
  return read_finite(v);
}

// The first key that parses to a positive time wins; a filled but unreadable one falls through to
// the next key. The result 0 means unknown, which sorts such a trade first and leaves its label
// blank.
double trade_time(const Json& trade) {
  for (const char* key : {"close_time_unix", "exit_time_unix", "close_time", "exit_time", "closed_at", "exited_at"}) {
    if (!trade.contains(key) || !value::truthy(trade.at(key))) continue;
    double t = _parse_ts(trade.at(key));
    if (t > 0) return t;
  }
  return 0;
}

// Places an item in a box: horizontally left (-1), right (1); vertically centred.
void put_in_box(QGraphicsSimpleTextItem* item, const QRectF& box, int halign) {
  QRectF b = item->boundingRect();
  // Right alignment subtracts the text's own width, so a text wider than its box sticks out on the
  // left and keeps its right edge.
  double x = halign < 0 ? box.left() : box.right() - b.width();
  double y = box.top() + (box.height() - b.height()) / 2.0;
  item->setPos(x, y);
}

}  // namespace

// Works in one pass, and the streak depends on the order of the input. A zero P&L counts in count,
// best and worst, but is neither win nor loss and does not end a streak. For 50, 0, 30, -20 the
// result is count 4, total 60, two wins averaging 40, a win rate of 66.7 and a streak of 1 "L".
Stats _compute_stats(const std::vector<double>& pnls) {
  Stats s;
  double win_sum = 0, loss_sum = 0;
  bool first = true;
  // The opposite type restarts the count at 1, so what remains after the loop is the run that is
  // still going on. The initial empty type matches neither "W" nor "L".
  auto extend_streak = [&s](const char* type) {
    if (s.streak_type == type) {
      ++s.streak;
    } else {
      s.streak = 1;
      s.streak_type = type;
    }
  };
  for (double p : pnls) {
    ++s.count;
    s.total += p;
    // The first value is taken as it is; compared with the initial 0, a day of losses only would
    // report a best of 0.
    if (first || p > s.best) s.best = p;
    if (first || p < s.worst) s.worst = p;
    first = false;
    if (p > 0) {
      ++s.wins;
      win_sum += p;
      extend_streak("W");
    } else if (p < 0) {
      ++s.losses;
      loss_sum += p;
      extend_streak("L");
    }
  }
  // Break-even trades are left out of the rate's divisor, and with no decided trade the rate stays
  // 0 instead of dividing by zero.
  int decided = s.wins + s.losses;
  s.win_rate = decided > 0 ? static_cast<double>(s.wins) / decided * 100.0 : 0.0;
  s.avg_win = s.wins > 0 ? win_sum / s.wins : 0.0;
  s.avg_loss = s.losses > 0 ? loss_sum / s.losses : 0.0;
  return s;
}

double _parse_ts(const Json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    // A NaN passed on from here would compare false with everything and break an ordering by time.
    return std::isfinite(v) ? v : 0.0;
  }
  if (!value.is_string()) return 0;
  if (auto n = read_finite(value)) return *n;
  std::string text = value::strip(value.get<std::string>());
  // The UTC suffix is rewritten as an explicit offset before parsing, so "10:00:00Z" at the end
  // becomes "10:00:00+00:00".
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text = text.substr(0, text.size() - 1) + "+00:00";
  if (auto t = timeutil::parse_iso(text)) return *t;
  static const QRegularExpression bare("^(\\d{1,2}):(\\d{2})(?::(\\d{2}))?$");
  auto m = bare.match(QString::fromStdString(text));
  if (m.hasMatch()) {
    QTime time(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).isEmpty() ? 0 : m.captured(3).toInt());
    // The pattern checks digits only; "25:00" matches it but is no valid time and gives 0.
    if (!time.isValid()) return 0;
    return static_cast<double>(QDateTime(QDate::currentDate(), time).toSecsSinceEpoch());
  }
  return 0;
}

// Example: from -50 to 150 a quarter of the range is 50, the power of ten is 10, and 10, 20 and 25
// are too small, so the step is 50. The result is 150, 100, 50, -50. At most four intervals mean
// at most five multiples; without 0 that leaves four, as many as the chart has grid lines.
std::vector<double> _grid_values(double lo, double hi) {
  std::vector<double> out;
  // The negated comparison also turns away NaN, which a plain hi <= lo would let through.
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return out;
  // The lower bound of 1 keeps the step at a whole dollar or more in a very narrow range.
  double raw = std::max((hi - lo) / 4.0, 1.0);
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  // Stays in force when even 5 times the power is too small: a quarter of 70 skips 10, 20, 25 and
  // 50 and takes 100.
  double step = 10.0 * power;
  for (double m : {1.0, 2.0, 2.5, 5.0}) {
    if (m == 2.5 && power < 10) continue;  // labels show whole dollars
    // A small tolerance: 200 / 4 is a step of 50, not 100.
    if (m * power >= raw * (1 - 1e-9)) {
      step = m * power;
      break;
    }
  }
  // Counts in whole multiples instead of subtracting the step repeatedly, so no rounding error
  // builds up and the zero line is recognised exactly.
  for (double k = std::floor(hi / step); k * step >= lo; k -= 1.0)
    if (k != 0) out.push_back(k * step);
  return out;
}

// --- PnLChart ----------------------------------------------------------------------

PnLChart::PnLChart(QWidget* parent) : QFrame(parent) {
  setObjectName("PnLChart");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(panel_style("PnLChart"));
  setMinimumHeight(190);

  _parts = make_chart();
  _chart = _parts.chart;
  _ax = _parts.ax;
  _ay = _parts.ay;
  auto attach = [&](QAbstractSeries* s) { attach_series(_parts, s); };

  // The grid lines and their labels are created once and reused; rebuild() hides those that a
  // range does not need.
  for (int i = 0; i < 4; ++i) {
    _grid.push_back(new QLineSeries);
    attach(_grid.back());
  }
  // QAreaSeries does not take ownership of its two boundary lines, so this widget is their parent.
  // They are not attached to the chart themselves.
  _upper = new QLineSeries(this);
  _lower = new QLineSeries(this);
  _area = new QAreaSeries(_upper, _lower);
  attach(_area);
  _zero = new QLineSeries;
  attach(_zero);
  _line = new QLineSeries;
  attach(_line);
  _marker = new QScatterSeries;
  _marker->setMarkerShape(QScatterSeries::MarkerShapeCircle);
  _marker->setMarkerSize(8);
  attach(_marker);

  for (int i = 0; i < 4; ++i) _grid_labels.push_back(text_item());
  _zero_label = text_item();
  _callout = text_item();
  _first_time = text_item();
  _last_time = text_item();
  _empty = text_item();

  place_view(_parts, this);
  _view = _parts.view;
  // Connected after all texts exist, since place() dereferences them.
  connect(_chart, &QGraphicsWidget::geometryChanged, this, [this] { place(); });
  rebuild();
}

QGraphicsSimpleTextItem* PnLChart::text_item() { return chart_text(_parts); }

// Anything but an array counts as no trades. The curve starts at 0 and gets one point per kept
// trade: P&Ls of 50, -20 and 30 give the points 0, 50, 30, 60. _labels has the same length as
// _points, with a blank for the starting 0.
void PnLChart::set_trades(const Json& trades) {
  struct Trade {
    double pnl;
    double time;
  };
  std::vector<Trade> kept;
  if (trades.is_array()) {
    for (const Json& t : trades) {
      if (!t.is_object()) continue;
      auto pnl = trade_pnl(t);
      if (!pnl) continue;  // unreadable or not finite: left out
      kept.push_back({*pnl, trade_time(t)});
    }
  }
  // Stable, so trades with the same or an unknown time keep the order of the records.
  std::stable_sort(kept.begin(), kept.end(), [](const Trade& a, const Trade& b) { return a.time < b.time; });
  _points.clear();
  _labels.clear();
  std::vector<double> pnls;
  if (!kept.empty()) {
    // Thanks to the starting 0 a single trade already yields two points, the minimum for a line.
    _points.push_back(0);
    _labels.emplace_back();
    double sum = 0;
    for (const auto& t : kept) {
      sum += t.pnl;
      _points.push_back(sum);
      _labels.push_back(local_hhmm(t.time));
      pnls.push_back(t.pnl);
    }
  }
  _stats = _compute_stats(pnls);
  rebuild();
}

// Both paths start from hidden texts, so a grid label of an earlier, wider set does not linger.
// Fewer than two points show the empty text and clear the series.
void PnLChart::rebuild() {
  const Theme& t = theme();
  std::size_t n = _points.size();
  bool has_line = n >= 2;
  for (auto* s : _grid) s->setVisible(has_line);
  for (QAbstractSeries* s : std::initializer_list<QAbstractSeries*>{_area, _zero, _line, _marker}) s->setVisible(has_line);
  for (auto* item : _grid_labels) item->setVisible(false);
  for (auto* item : {_zero_label, _callout, _first_time, _last_time}) item->setVisible(false);

  if (!has_line) {
    _lo = _hi = 0;
    for (auto* s : {_line, _upper, _lower, _zero}) s->clear();
    _marker->clear();
    for (auto* s : _grid) s->clear();
    paint_text(_empty, "No closed trades yet today", t.qcolor("text_muted"), t.font("sm"));
    place();
    return;
  }
  _empty->setVisible(false);

  auto [mn, mx] = std::minmax_element(_points.begin(), _points.end());
  // A day of break-even trades has no span at all; taking at least 1 gives the range -0.12 to 0.12
  // and keeps place() from dividing by zero. The points 0, 50, 30, 60 give a margin of 7.2 and the
  // range -7.2 to 67.2. Since the first point is 0, the zero line lies inside the range.
  double span = std::max(*mx - *mn, 1.0);
  double margin = span * 0.12;
  _lo = *mn - margin;
  _hi = *mx + margin;
  double last_x = static_cast<double>(n - 1);
  _ax->setRange(0, last_x);
  _ay->setRange(_lo, _hi);

  double last = _points.back();
  QColor line_color = t.qcolor(last > 0 ? "chart_line_pos" : last < 0 ? "chart_line_neg" : "chart_line_flat");
  QColor fill_color = t.qcolor(last >= 0 ? "chart_fill_pos" : "chart_fill_neg");

  QList<QPointF> pts, zeros;
  // The x value is the position in the sequence, not the time, so trades are evenly spaced however
  // far apart they closed.
  for (std::size_t i = 0; i < n; ++i) {
    pts.append(QPointF(static_cast<double>(i), _points[i]));
    zeros.append(QPointF(static_cast<double>(i), 0.0));
  }
  _line->replace(pts);
  _upper->replace(pts);
  // The lower boundary is $0 and not the bottom of the plot, so the fill lies between the curve
  // and the zero line on either side.
  _lower->replace(zeros);
  _zero->replace({QPointF(0, 0), QPointF(last_x, 0)});
  _marker->replace({pts.back()});

  QPen line_pen(line_color, 2);
  _line->setPen(line_pen);
  _area->setPen(Qt::NoPen);
  _area->setBrush(fill_color);
  QPen zero_pen(t.qcolor("chart_axis"), 1, Qt::DashLine);
  _zero->setPen(zero_pen);
  _marker->setColor(line_color);
  _marker->setBorderColor(Qt::transparent);
  _marker->setPen(Qt::NoPen);

  QColor muted = t.qcolor("text_muted");
  QFont xs = t.font("xs");
  // place() computes the same grid again from the same _lo and _hi; label i therefore belongs to
  // line i in both methods.
  std::vector<double> grid = _grid_values(_lo, _hi);
  for (std::size_t i = 0; i < _grid.size(); ++i) {
    bool used = i < grid.size();
    _grid[i]->setVisible(used);
    if (!used) continue;
    _grid[i]->replace({QPointF(0, grid[i]), QPointF(last_x, grid[i])});
    _grid[i]->setPen(QPen(t.qcolor("chart_grid"), 1));
    paint_text(_grid_labels[i], _short_money(grid[i]), muted, xs);
  }
  paint_text(_zero_label, "$0", muted, xs);
  paint_text(_callout, _short_money(last), line_color, t.font("xs", true));
  // Index 0 is the blank label of the starting point, so the first trade's time is at index 1.
  // With one trade both ends show the same time.
  QString first_time = _labels.size() > 1 ? _labels[1] : QString();
  paint_text(_first_time, first_time, muted, xs);
  paint_text(_last_time, _labels.back(), muted, xs);
  place();
}

// Reserves 48 pixels on the left for the money labels and a strip at the bottom for the two times,
// and gives the rest to the plot.
void PnLChart::place() {
  QRectF area = _chart->geometry();
  QRectF content = area.adjusted(10, 10, -10, -6);
  QRectF plot(content.left() + 48, content.top() + 4, content.width() - 48, content.height() - 16 - 4);
  // A chart not laid out yet can yield a negative size here, so the plot area is set only when it
  // is usable and differs from the current one.
  if (plot.width() > 1 && plot.height() > 1 && _chart->plotArea() != plot) _chart->setPlotArea(plot);
  if (_empty->isVisible()) {
    QRectF b = _empty->boundingRect();
    _empty->setPos(content.center().x() - b.width() / 2, content.center().y() - b.height() / 2);
  }
  if (_points.size() < 2 || _hi <= _lo) return;
  // Screen y grows downwards, hence the subtraction from the bottom. With the range -7.2 to 67.2
  // and a plot 100 pixels high, 60 lies about 90 pixels above the bottom.
  auto y_of = [&](double v) { return plot.bottom() - (v - _lo) / (_hi - _lo) * plot.height(); };
  std::vector<double> grid = _grid_values(_lo, _hi);
  for (std::size_t i = 0; i < grid.size() && i < _grid_labels.size(); ++i)
    put_in_box(_grid_labels[i], QRectF(content.left(), y_of(grid[i]) - 8, 44, 16), 1);
  put_in_box(_zero_label, QRectF(content.left(), y_of(0) - 8, 44, 16), 1);
  double ly = y_of(_points.back());
  double lx = plot.right();
  put_in_box(_callout, QRectF(std::min(lx + 6, plot.right() - 58), ly - 8, 58, 16), -1);
  put_in_box(_first_time, QRectF(plot.left(), plot.bottom() + 2, 60, 16), -1);
  put_in_box(_last_time, QRectF(plot.right() - 60, plot.bottom() + 2, 60, 16), 1);
}

void PnLChart::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  place();
}

QStringList PnLChart::painted_texts() const {
  QStringList out;
  for (auto* item : _grid_labels)
    if (item->isVisible()) out << item->text();
  for (auto* item : {_zero_label, _callout, _first_time, _last_time, _empty})
    if (item->isVisible()) out << item->text();
  return out;
}

// --- PnLStatsRow -------------------------------------------------------------------

namespace {
struct CellSpec {
  const char* key;
  const char* label;
};
// The order here is the order on screen. The keys must match those in update_stats() and
// apply_width_rule(), because _cells.at() throws on an unknown one.
const CellSpec CELLS[] = {{"total", "Today P&L"}, {"trades", "Trades"},   {"winrate", "Win Rate"},
                          {"avg_win", "Avg Win"}, {"avg_loss", "Avg Loss"}, {"best", "Best"},
                          {"worst", "Worst"},     {"streak", "Streak"}};
}  // namespace

PnLStatsRow::PnLStatsRow(QWidget* parent) : QFrame(parent) {
  setObjectName("PnLStatsRow");
  setAttribute(Qt::WA_StyledBackground, true);
  // The width rule hides cells when narrow; the cells' own minimum widths
  // must not keep the row from getting narrow in the first place.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  const Theme& t = theme();
  setStyleSheet(panel_style("PnLStatsRow") +
                QString(" #StatCell { background-color: %1; border: 1px solid %2; border-radius: %3px; padding: 4px 8px; }")
                    .arg(t.color("bg_elevated"), t.color("border"))
                    .arg(t.radius("sm")));
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(12, 8, 12, 8);
  lay->setSpacing(14);
  for (const auto& spec : CELLS) {
    auto* frame = new QFrame;
    frame->setObjectName("StatCell");
    frame->setAttribute(Qt::WA_StyledBackground, true);
    auto* v = new QVBoxLayout(frame);
    v->setContentsMargins(6, 4, 6, 4);
    v->setSpacing(2);
    QLabel* label = make_label(spec.label);
    QFont lf = t.font("xxs");
    lf.setCapitalization(QFont::AllUppercase);
    lf.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    label->setFont(lf);
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(t.color("text_muted")));
    QLabel* value = make_label(kDash);
    value->setFont(t.font("md", true));
    value->setStyleSheet(QString("color: %1; background: transparent;").arg(t.color("text")));
    v->addWidget(label);
    v->addWidget(value);
    lay->addWidget(frame);
    _cells.emplace(spec.key, Cell{frame, label, value});
  }
  // The trailing stretch takes the spare width, so the cells stay packed on the left when others
  // are hidden.
  lay->addStretch(1);
}

void PnLStatsRow::update_stats(const Stats& s) {
  const Theme& t = theme();
  auto put = [&](const char* key, const QString& text, const QString& color) {
    const Cell& c = _cells.at(key);
    set_text(c.value, text);
    QString css = QString("color: %1; background: transparent;").arg(color);
    // Setting a style sheet makes Qt re-polish the widget, so an unchanged colour is not set
    // again.
    if (c.value->styleSheet() != css) c.value->setStyleSheet(css);
  };
  put("total", _money(s.total), t.pnl_color(s.total));
  put("trades", QString::number(s.count), t.color("text"));
  double wr = std::isfinite(s.win_rate) ? s.win_rate : 0.0;
  // The colour follows the unrounded rate: 49.6 is below 50 and gets the loss colour.
  put("winrate", QString::fromStdString(text::fixed(text::py_round(wr, 0), 0)) + "%",
      t.color(wr >= 50 ? "pnl_pos" : "pnl_neg"));
  put("avg_win", _money(s.avg_win), t.color("pnl_pos"));
  put("avg_loss", _money(s.avg_loss), t.color("pnl_neg"));
  put("best", _money(s.best), t.color("pnl_pos"));
  put("worst", _money(s.worst), t.color("pnl_neg"));
  // Without a decided trade the type is empty and the cell shows a dash; three wins in a row read
  // "3W".
  bool streak = s.streak > 0 && !s.streak_type.empty();
  put("streak", streak ? QString::number(s.streak) + QString::fromStdString(s.streak_type) : kDash,
      t.color(!streak ? "text_muted" : s.streak_type == "W" ? "pnl_pos" : "pnl_neg"));
}

// Total, trades and win rate stay at every width; from 440 pixels the two averages join them, and
// from 640 all eight cells show.
void PnLStatsRow::apply_width_rule(int width) {
  try {
    auto show = [&](const char* key, bool on) {
      QFrame* f = _cells.at(key).frame;
      // isHidden() is the cell's own flag and is right even before the window is shown, when
      // isVisible() would still be false. Equal values mean that the cell is in the wrong state.
      if (f->isHidden() == on) f->setVisible(on);
    };
    bool five = width >= 440, eight = width >= 640;
    for (const char* k : {"avg_win", "avg_loss"}) show(k, five);
    for (const char* k : {"best", "worst", "streak"}) show(k, eight);
  } catch (const std::exception&) {
    // A failed re-layout keeps the cells as they were.
  }
}

void PnLStatsRow::resizeEvent(QResizeEvent* event) {
  apply_width_rule(width());
  QFrame::resizeEvent(event);
}

int PnLStatsRow::visible_cells() const {
  int n = 0;
  for (const auto& [k, c] : _cells) n += c.frame->isHidden() ? 0 : 1;
  return n;
}

}  // namespace morvane::ui

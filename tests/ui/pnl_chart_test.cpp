/*
 * Checks how closed trades become a running-sum chart and a row of statistics. The statistics and
 * time parsing are tested alone first, then the chart, which orders the trades by closing time and
 * derives points, range, colours and painted texts from them. Grid steps have a table of their
 * own, and the statistics row is fed ready-made figures and resized. Expected clock times pass
 * through the local zone like the chart's, so the tests don't depend on the machine's zone.
 */
#include "ui/widgets/pnl_chart.h"

#include <gtest/gtest.h>

#include <QAreaSeries>
#include <QLabel>
#include <QLineSeries>
#include <QScatterSeries>
#include <QRegularExpression>
#include <limits>

#include "common/time_util.h"
#include "support/gui_app.h"
#include "support/qt_wait.h"
#include "ui/theme/theme.h"
#include "ui/widgets/display_format.h"

namespace morvane::ui {
namespace {

// A closed trade as the trade database gives it.
Json trade(Json pnl, const std::string& closed_at) {
  // The profit is passed as JSON so that a test can give a number, a text or null in its place.
  return {{"signal_id", "s-" + closed_at}, {"symbol", "SPXW"}, {"strike", 5800.0}, {"right", "C"},
          {"expiry", "20260310"},          {"closed_at", closed_at}, {"fill_qty", 1},
          {"fill_price", 2.0},             {"exit_price", 3.0},      {"exit_reason", "tp_hit"},
          {"realized_pnl", pnl},           {"realized_pnl_pct", 10.0}};
}

QString hhmm(const std::string& iso) {
  // The parse result is used unchecked, so the argument must be a valid ISO time.
  auto z = timeutil::in_local_zone(*timeutil::parse_iso(iso));
  return QString("%1:%2").arg(z.hour, 2, 10, QChar('0')).arg(z.minute, 2, 10, QChar('0'));
}

TEST(PnLStats, StreaksWinRateAndZeroTrades) {
  struct Case {
    std::vector<double> pnls;
    int count, wins, losses, streak;
    std::string type;
    double win_rate, best, worst, avg_win, avg_loss;
  };
  // Profits run from oldest to newest. A zero trade counts in the total and for best and worst,
  // but is neither win nor loss and leaves a streak alone: 50, 0, 30 is 2 W at 100% with a worst
  // of 0, and 10, 20, -5, 0 still ends on 1 L.
  const Case cases[] = {
      {{}, 0, 0, 0, 0, "", 0, 0, 0, 0, 0},
      {{50, 0, 30}, 3, 2, 0, 2, "W", 100, 50, 0, 40, 0},
      {{50, -20}, 2, 1, 1, 1, "L", 50, 50, -20, 50, -20},
      {{10, 20, -5, 0}, 4, 2, 1, 1, "L", 200.0 / 3, 20, -5, 15, -5},
      {{-5, -7}, 2, 0, 2, 2, "L", 0, -5, -7, 0, -6},
  };
  for (const auto& c : cases) {
    Stats s = _compute_stats(c.pnls);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.wins, c.wins);
    EXPECT_EQ(s.losses, c.losses);
    EXPECT_EQ(s.streak, c.streak);
    EXPECT_EQ(s.streak_type, c.type);
    EXPECT_NEAR(s.win_rate, c.win_rate, 1e-9);
    EXPECT_DOUBLE_EQ(s.best, c.best);
    EXPECT_DOUBLE_EQ(s.worst, c.worst);
    EXPECT_DOUBLE_EQ(s.avg_win, c.avg_win);
    EXPECT_DOUBLE_EQ(s.avg_loss, c.avg_loss);
  }
}

TEST(PnLStats, ParsesInstants) {
  EXPECT_DOUBLE_EQ(_parse_ts(1773154800.5), 1773154800.5);
  EXPECT_DOUBLE_EQ(_parse_ts("1773154800"), 1773154800.0);
  // A time without a zone is taken as UTC, so this form, the next and the one with an offset all
  // give the same instant.
  EXPECT_DOUBLE_EQ(_parse_ts("2026-03-10T15:00:00Z"), 1773154800.0);
  EXPECT_DOUBLE_EQ(_parse_ts("2026-03-10T15:00:00"), 1773154800.0);
  EXPECT_DOUBLE_EQ(_parse_ts("2026-03-10T11:00:00-04:00"), 1773154800.0);
  // A bare clock time depends on the current date, so just its being recognised is checked.
  EXPECT_GT(_parse_ts("09:30"), 0);
  EXPECT_EQ(_parse_ts("later"), 0);
  EXPECT_EQ(_parse_ts(Json()), 0);
  // NaN would upset the ordering by time, so it counts as no time, which is 0.
  EXPECT_EQ(_parse_ts("nan"), 0);
}

TEST(PnLChart, RunningSumInTimeOrderWithColoursAndTexts) {
  test::GuiApp gui;
  PnLChart chart;
  chart.resize(600, 220);
  chart.show();
  test::qt_drain();
  EXPECT_EQ(chart.objectName(), "PnLChart");
  // Newest first, as the dashboard passes them; one without a time, one NaN, one null.
  Json trades = Json::array({trade(-20.0, "2026-03-10T15:30:00+00:00"), trade(50.0, "2026-03-10T14:05:00+00:00"),
                             trade("nan", "2026-03-10T14:10:00+00:00"), trade(nullptr, "2026-03-10T15:00:00+00:00"),
                             trade(100.0, "")});
  chart.set_trades(trades);
  // The trade without a time sorts first: 0, then +100, +50, null as +0, and -20 give 130. The one
  // with a NaN profit is dropped, which leaves five points and a count of 4.
  EXPECT_EQ(chart.points(), (std::vector<double>{0, 100, 150, 150, 130}));
  ASSERT_EQ(chart.labels().size(), 5u);
  EXPECT_EQ(chart.labels()[1], "");
  EXPECT_EQ(chart.labels()[2], hhmm("2026-03-10T14:05:00+00:00"));
  EXPECT_EQ(chart.stats().count, 4);
  EXPECT_EQ(chart.stats().streak_type, "L");
  // Range: 0..150, margin 18.
  EXPECT_DOUBLE_EQ(chart.range_bottom(), -18);
  // The margin is 12% of the span on either side: 0.12 x 150 = 18.
  EXPECT_DOUBLE_EQ(chart.range_top(), 168);
  auto expect_colours = [&](const char* line, const char* fill) {
    EXPECT_EQ(chart.line_series()->pen().color(), theme().qcolor(line)) << line;
    EXPECT_EQ(chart.marker_series()->color(), theme().qcolor(line)) << line;
    EXPECT_EQ(chart.area_series()->brush().color(), theme().qcolor(fill)) << fill;
  };
  EXPECT_EQ(chart.line_series()->count(), 5);
  expect_colours("chart_line_pos", "chart_fill_pos");
  EXPECT_EQ(chart.zero_series()->pen().style(), Qt::DashLine);
  // The marker sits on the last point, index 4 of five.
  EXPECT_EQ(chart.marker_series()->at(0), QPointF(4, 130));
  // The texts come as grid amounts from the top, the zero line, the last value, then the start and
  // end times. The first trade has no time, so its empty text is filtered out of the expected
  // list.
  QStringList texts = chart.painted_texts();
  // The grid keeps to round steps of $50 inside -$18..$168.
  EXPECT_EQ(texts, (QStringList{"$150", "$100", "$50", "$0", "$130", "", hhmm("2026-03-10T15:30:00+00:00")}
                        .filter(QRegularExpression(".+"))));

  // Negative, flat, tiny, large.
  chart.set_trades(Json::array({trade(-850.0, "2026-03-10T14:00:00Z")}));
  expect_colours("chart_line_neg", "chart_fill_neg");
  EXPECT_TRUE(chart.painted_texts().contains("-$850"));
  QString t = hhmm("2026-03-10T14:00:00+00:00");
  EXPECT_EQ(chart.painted_texts().count(t), 2);  // one trade: its time at both ends

  // A sum of exactly zero has its own line colour but shares the fill of a gain.
  chart.set_trades(Json::array({trade(10.0, "2026-03-10T14:00:00Z"), trade(-10.0, "2026-03-10T14:30:00Z")}));
  expect_colours("chart_line_flat", "chart_fill_pos");

  chart.set_trades(Json::array({trade(0.3, "2026-03-10T14:00:00Z"), trade(0.2, "2026-03-10T14:30:00Z")}));
  // The span counts as $1 for the margins: 0.5 + 2 x 0.12.
  EXPECT_NEAR(chart.range_top() - chart.range_bottom(), 0.74, 1e-9);

  chart.set_trades(Json::array({trade(12345.0, "2026-03-10T14:00:00Z")}));
  EXPECT_TRUE(chart.painted_texts().contains("$12.3k"));

  // Three ways to have nothing to draw: no entries, no array, and an entry whose profit can't be
  // read. The chart held a trade before, so old points and figures must go as well.
  for (const Json& empty : {Json::array(), Json(), Json::array({trade("abc", "2026-03-10T14:00:00Z")})}) {
    chart.set_trades(empty);
    EXPECT_EQ(chart.painted_texts(), QStringList{"No closed trades yet today"});
    EXPECT_FALSE(chart.line_series()->isVisible());
    EXPECT_EQ(chart.stats().count, 0);
  }
}

TEST(PnLChart, GridFallsOnRoundSteps) {
  struct Case {
    double lo, hi;
    std::vector<double> grid;
  };
  // A quarter of the span is rounded up to a round step: 186 / 4 = 46.5 gives 50, and 15307.8 / 4
  // = 3827 gives 5000. Multiples inside the range are listed from the top down, without $0, which
  // has a line of its own.
  const Case cases[] = {
      {-18, 168, {150, 100, 50}},             // the uneven $168 / $106 / $44 / -$18 of thirds
      {-0.12, 1.12, {1}},                     // under $4 the step stays $1
      {-0.62, 0.12, {}},                      // nothing round but $0 inside
      {-1481.4, 13826.4, {10000, 5000}},      // one trade of 12,345
      {-11200, 1200, {-5000, -10000}},        // losing day
      {-30, 170, {150, 100, 50}},             // 200 / 4 is a step of 50, not 100
      {-250, 250, {200, -200}},               // 500 / 4 = 125 gives 200
      {-9.6, 89.6, {75, 50, 25}},             // 24.8 gives 25
  };
  for (const auto& c : cases) EXPECT_EQ(_grid_values(c.lo, c.hi), c.grid) << c.lo << " .. " << c.hi;
  // A range without height or with a NaN end yields no lines, for no usable step can come from it.
  EXPECT_TRUE(_grid_values(5, 5).empty());
  EXPECT_TRUE(_grid_values(0, std::numeric_limits<double>::quiet_NaN()).empty());
}

TEST(PnLStatsRow, ValuesColoursAndWidthRule) {
  test::GuiApp gui;
  // A child, so the window's minimum size does not hold the width.
  QWidget host;
  host.resize(900, 100);
  auto& row = *new PnLStatsRow(&host);
  // Before the first update the cell shows a dash, which differs from the +$0 of a day without
  // trades.
  EXPECT_EQ(row.cell("total").value->text(), kDash);
  row.update_stats(Stats{});
  auto value = [&](const char* k) { return row.cell(k).value->text(); };
  auto colored = [&](const char* k, const char* token) {
    return row.cell(k).value->styleSheet().contains("color: " + theme().color(token) + ";");
  };
  EXPECT_EQ(value("total"), "+$0");
  EXPECT_TRUE(colored("total", "pnl_flat"));
  EXPECT_EQ(value("trades"), "0");
  EXPECT_EQ(value("winrate"), "0%");
  EXPECT_TRUE(colored("winrate", "pnl_neg"));
  EXPECT_EQ(value("avg_win"), "+$0");
  EXPECT_EQ(value("worst"), "+$0");
  EXPECT_EQ(value("streak"), kDash);
  EXPECT_TRUE(colored("streak", "text_muted"));

  // The sum 1259.56 is shown in whole dollars as 1,260. Three wins against one loss make 75%, and
  // the -5 cuts the streak to the last win alone.
  row.update_stats(_compute_stats({10, 20, -5, 0, 1234.56}));
  EXPECT_EQ(value("total"), "+$1,260");
  EXPECT_TRUE(colored("total", "pnl_pos"));
  EXPECT_EQ(value("trades"), "5");
  EXPECT_EQ(value("winrate"), "75%");
  EXPECT_TRUE(colored("winrate", "pnl_pos"));
  EXPECT_EQ(value("avg_loss"), "-$5");
  EXPECT_EQ(value("best"), "+$1,235");
  EXPECT_EQ(value("streak"), "1W");
  EXPECT_EQ(row.cell("total").label->text(), "Today P&L");

  host.show();
  test::qt_drain();
  // Tests both sides of each limit: three cells below 440, five from 440, eight from 640. The
  // final 300 comes after the widest case and shows that cells are hidden again on shrinking.
  for (auto [w, n] : {std::pair{439, 3}, {440, 5}, {639, 5}, {640, 8}, {300, 3}}) {
    row.resize(w, 80);
    test::qt_drain();
    EXPECT_EQ(row.visible_cells(), n) << w;
  }
}

}  // namespace
}  // namespace morvane::ui

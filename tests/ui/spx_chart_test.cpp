#include "ui/widgets/spx_chart.h"

#include <gtest/gtest.h>

#include <QAreaSeries>
#include <QLineSeries>
#include <QScatterSeries>

#include "support/gui_app.h"
#include "support/qt_wait.h"
#include "ui/theme/theme.h"

namespace morvane::ui {
namespace {

// Price bars as the market-data cache keeps them, oldest first.
Json bars(std::initializer_list<Json> closes) {
  Json out = Json::array();
  double t = 1773149400;
  for (const Json& c : closes) {
    out.push_back({{"t", t}, {"o", 5800.0}, {"h", 5810.0}, {"l", 5790.0}, {"c", c}});
    t += 300;
  }
  return out;
}

TEST(SPXChart, DirectionRangeLabelsAndWaiting) {
  test::GuiApp gui;
  SPXChart chart;
  chart.resize(400, 180);
  chart.show();
  test::qt_drain();
  EXPECT_EQ(chart.objectName(), "SPXChart");
  const QString waiting = QString::fromUtf8("SPX chart \u2014 waiting for data\u2026");
  EXPECT_EQ(chart.painted_texts(), QStringList{waiting});

  chart.set_bars(bars({5800.0, 5812.5, nullptr, 5820.0}));
  EXPECT_EQ(chart.closes(), (std::vector<double>{5800, 5812.5, 5820}));
  EXPECT_DOUBLE_EQ(chart.range_bottom(), 5799.0);
  EXPECT_DOUBLE_EQ(chart.range_top(), 5821.0);
  EXPECT_EQ(chart.line_series()->pen().color(), QColor("#4ade80"));
  QColor fill("#4ade80");
  fill.setAlpha(38);
  EXPECT_EQ(chart.area_series()->brush().color(), fill);
  EXPECT_EQ(chart.marker_series()->at(0), QPointF(2, 5820));
  EXPECT_EQ(chart.grid_series()[0]->pen().color(), theme().qcolor("border"));
  EXPECT_EQ(chart.last_price_text(), "5,820.00");
  QStringList texts = chart.painted_texts();
  EXPECT_TRUE(texts.contains("5,799"));
  EXPECT_TRUE(texts.contains("5,810"));
  // Every grid line keeps its label; the last price beside the range top moves aside.
  EXPECT_TRUE(texts.contains("5,821"));
  EXPECT_TRUE(texts.contains("5,820.00"));
  // Wherever the last price falls, no two texts overlap.
  for (const Json& series : {bars({5800.0, 5820.0}), bars({5820.0, 5800.0}), bars({5800.0, 5810.0, 5820.0, 5810.0})}) {
    chart.set_bars(series);
    const auto boxes = chart.painted_boxes();
    EXPECT_EQ(chart.painted_texts().size(), 4) << chart.painted_texts().join(' ').toStdString();
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j)
        EXPECT_FALSE(boxes[i].intersects(boxes[j])) << chart.painted_texts().join(' ').toStdString();
  }

  // A given last price is the label's; the marker stays on the last close.
  chart.set_bars(bars({5820.0, 5801.0}), 5799.5);
  EXPECT_EQ(chart.line_series()->pen().color(), QColor("#ff6b6b"));
  EXPECT_EQ(chart.last_price_text(), "5,799.50");
  EXPECT_EQ(chart.marker_series()->at(0), QPointF(1, 5801));

  // Flat: value to value + 1, widened by 5 % at each end, drawn up.
  chart.set_bars(bars({5800.0, 5800.0, 5800.0}));
  EXPECT_DOUBLE_EQ(chart.range_bottom(), 5799.95);
  EXPECT_DOUBLE_EQ(chart.range_top(), 5801.05);
  EXPECT_EQ(chart.line_series()->pen().color(), QColor("#4ade80"));

  // An option priced in dollars: whole-dollar grid, two-decimal last price.
  chart.set_bars(bars({2.15, 3.4}));
  EXPECT_TRUE(chart.painted_texts().contains("3.40"));
  EXPECT_TRUE(chart.painted_texts().contains("2"));

  for (const Json& none : {Json::array(), bars({5800.0}), bars({nullptr, nullptr}), bars({"nan", 5800.0}), Json()}) {
    chart.set_bars(none);
    EXPECT_EQ(chart.painted_texts(), QStringList{waiting}) << none.dump();
    EXPECT_FALSE(chart.line_series()->isVisible());
  }
}

}  // namespace
}  // namespace morvane::ui

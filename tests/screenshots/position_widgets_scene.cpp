// The open and closed position lists, the P&L chart over its statistics row
// and the SPX chart, dark and light.
#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include "screenshots/scene.h"
#include "ui/theme/theme.h"
#include "ui/widgets/pnl_chart.h"
#include "ui/widgets/position_row.h"
#include "ui/widgets/spx_chart.h"

namespace morvane::shots {
namespace {

using ui::theme;

// What a translucent fill painted over `under` shows, composed the way the
// chart composes it.
QColor over(const QColor& fill, const QColor& under, QImage::Format format) {
  // One pixel is enough, since the blend is the same across a flat area. The image takes the
  // format of the screenshot because blending rounds differently between formats, and the colour
  // is later looked for in that screenshot. The painter is ended before the pixel is read so that
  // the drawing is finished.
  QImage img(1, 1, format);
  img.fill(under);
  QPainter p(&img);
  p.fillRect(img.rect(), fill);
  p.end();
  return QColor(img.pixel(0, 0));
}

// One open position record. A null protection leaves the protection_status key out altogether,
// while pnl is passed as Json so that a null can stand in the record as a value.
Json position(const std::string& id, const char* protection, const char* state, int qty, Json pnl) {
  Json p = {{"signal_id", id},     {"strategy_id", "spx_momo"}, {"symbol", "SPXW"},  {"strike", 5800.0},
            {"right", "C"},        {"expiry", "20260320"},       {"qty", qty},        {"fill_price", 2.5},
            {"mark_price", 3.2},   {"unreal_pnl", pnl},          {"unreal_pnl_pct", 12.5},
            {"tp_price", 4.0},     {"sl_price", 1.5},            {"state", state},    {"age_sec", 3900}};
  if (protection) p["protection_status"] = protection;
  return p;
}

// One closed trade whose figures agree with each other. At a fill of 2.0, a pnl of -45 gives an
// exit price of 1.55, a percentage of -22.5 (45 of the 200 paid at 100 per point) and the reason
// sl_hit. A pnl of exactly zero would also be labelled sl_hit.
Json closed(const std::string& id, double pnl, const char* at) {
  return {{"signal_id", id},       {"strategy_id", "fade"}, {"symbol", "SPXW"}, {"strike", 5790.0},
          {"right", "P"},          {"expiry", "20260310"},  {"closed_at", at},  {"fill_qty", 1},
          {"fill_price", 2.0},     {"exit_price", 2.0 + pnl / 100}, {"exit_reason", pnl > 0 ? "tp_hit" : "sl_hit"},
          {"realized_pnl", pnl},   {"realized_pnl_pct", pnl / 2}};
}

// Turns closing prices into flat bars: open, high, low and close are equal and the time is 0, so
// the closes alone tell one bar from the next.
Json bars(std::initializer_list<double> closes) {
  Json out = Json::array();
  for (double c : closes) out.push_back({{"t", 0}, {"o", c}, {"h", c}, {"l", c}, {"c", c}});
  return out;
}

void run(SceneContext& ctx) {
  for (const char* mode : {"dark", "light"}) {
    // The theme is set and applied before a widget is built, because tokens() and qcolor() below
    // read the colours of the current mode and the expectations must match what the widgets paint.
    theme().set_mode(mode);
    theme().apply_to(*qApp);
    std::string m = mode;

    // The rows vary in protection, state and the sign of the profit. The last one, still waiting
    // for its fill, has neither a protection status nor a profit.
    Json open = Json::array({position("a", "Protected", "monitoring", 2, 140.0),
                             position("b", "TP Missing", "monitoring", 1, -35.5),
                             position("c", "Unprotected", "filled", 3, 0.0),
                             position("d", nullptr, "waiting_fill", 1, nullptr)});
    // A long strategy name and a four-digit quantity: neither is cut short.
    Json wide = position("e", "Protected", "placing_exits", 1250, 1234.5);
    wide["strategy_id"] = "opening_range_v2";
    open.push_back(wide);
    for (bool compact : {false, true}) {
      QWidget host;
      // The height of 10 is only a start: when the window is shown, its layout raises it to the
      // minimum that the two lists need.
      host.resize(compact ? 420 : 1180, 10);
      auto* lay = new QVBoxLayout(&host);
      // Created without a parent; adding the list to the layout hands it to host, which deletes it
      // at the end of the pass.
      auto* list = new ui::PositionList(ui::RowClass::Position, "No open positions");
      list->set_feature_editor_enabled(true);
      list->set_compact(compact);
      list->update_positions(open);
      lay->addWidget(list);
      auto* closed_list = new ui::PositionList(ui::RowClass::ClosedTrade, "No closed positions today");
      closed_list->set_compact(compact);
      closed_list->update_positions(Json::array({closed("x", 120.0, "2026-03-10T14:35:12+00:00"),
                                                 closed("y", -45.0, "2026-03-10T15:02:00+00:00")}));
      lay->addWidget(closed_list);
      std::string state = m + (compact ? "_compact" : "_desktop");
      QImage shot = ctx.grab(host);
      ctx.save(shot, "lists_" + state);
      ctx.expect_no_magenta(shot, state);
      // State badges and the Close buttons; the wide rows also show the
      // protection badges and the accented TP buttons.
      ctx.expect_colors(shot, state, compact ? tokens({"success_bg", "info_bg", "danger"})
                                             : tokens({"success_bg", "info_bg", "danger", "warning_bg", "danger_bg",
                                                       "accent"}));
    }

    struct Day {
      const char* name;
      Json trades;
      const char* line;  // the line's colour token; the empty day draws none
      const char* fill;
    };
    // The running totals decide the names: positive goes 50, 30, 150; negative goes -80, -50,
    // -145; flat goes 40 and back to 0. The flat day pairs its own line colour with the positive
    // fill.
    const Day days[] = {
        {"positive",
         Json::array({closed("1", 50, "2026-03-10T14:00:00Z"), closed("2", -20, "2026-03-10T14:30:00Z"),
                      closed("3", 120, "2026-03-10T15:10:00Z")}),
         "chart_line_pos", "chart_fill_pos"},
        {"negative",
         Json::array({closed("1", -80, "2026-03-10T14:00:00Z"), closed("2", 30, "2026-03-10T14:45:00Z"),
                      closed("3", -95, "2026-03-10T15:20:00Z")}),
         "chart_line_neg", "chart_fill_neg"},
        {"flat", Json::array({closed("1", 40, "2026-03-10T14:00:00Z"), closed("2", -40, "2026-03-10T14:50:00Z")}),
         "chart_line_flat", "chart_fill_pos"},
        {"empty", Json::array(), nullptr, nullptr},
    };
    for (const auto& day : days) {
      for (int width : {420, 600, 900}) {
        QWidget host;
        host.resize(width, 300);
        auto* lay = new QVBoxLayout(&host);
        auto* row = new ui::PnLStatsRow;
        auto* chart = new ui::PnLChart;
        chart->set_trades(day.trades);
        // The statistics come from the chart, so the trades must be set on it first.
        row->update_stats(chart->stats());
        lay->addWidget(row);
        lay->addWidget(chart, 1);
        std::string state = m + "_pnl_" + day.name + "_" + std::to_string(width);
        QImage shot = ctx.grab(host);
        ctx.save(shot, state);
        ctx.expect_no_magenta(shot, state);
        // The panels; the line and its end marker, and the area under it.
        Keys keys = tokens({"bg_panel", "bg_elevated"});
        if (day.line) {
          // The line is opaque enough to be looked for by its token colour, but the fill is
          // translucent and shows up only blended with the panel behind it, hence over().
          keys.emplace_back(day.line, theme().qcolor(day.line));
          keys.emplace_back(std::string(day.fill) + " over bg_panel",
                            over(theme().qcolor(day.fill), theme().qcolor("bg_panel"), shot.format()));
        }
        ctx.expect_colors(shot, state, keys);
      }
    }

    struct Spx {
      const char* name;
      Json bars;
      std::optional<double> last;
      const char* line;  // green up, red down; none while waiting
    };
    // The up series runs from 5800 to 5824 and the down series from 5824 to 5801, each with small
    // reversals on the way. The last_price case adds a price of 5817.25 beyond its final bar of
    // 5816. With no bars and no price, only the panel colour is expected.
    const Spx spx[] = {{"up", bars({5800, 5805, 5803, 5812, 5818, 5815, 5824}), std::nullopt, "#4ade80"},
                       {"down", bars({5824, 5819, 5821, 5810, 5806, 5801}), std::nullopt, "#ff6b6b"},
                       {"waiting", Json::array(), std::nullopt, nullptr},
                       {"last_price", bars({5800, 5806, 5811, 5809, 5816}), 5817.25, "#4ade80"}};
    for (const auto& s : spx) {
      ui::SPXChart chart;
      chart.resize(520, 200);
      chart.set_bars(s.bars, s.last);
      std::string state = m + "_spx_" + s.name;
      QImage shot = ctx.grab(chart);
      ctx.save(shot, state);
      ctx.expect_no_magenta(shot, state);
      Keys keys = tokens({"bg_panel"});
      if (s.line) {
        QColor fill(s.line);
        // An alpha of 38 out of 255 is about 15 percent, so the area is mostly panel colour with a
        // tint of the line.
        fill.setAlpha(38);
        keys.emplace_back("line", QColor(s.line));
        keys.emplace_back("area over bg_panel", over(fill, theme().qcolor("bg_panel"), shot.format()));
      }
      ctx.expect_colors(shot, state, keys);
    }
  }
  // The loop ends in light mode. The theme is shared by the whole program, so dark is put back for
  // whatever runs next.
  theme().set_mode("dark");
  theme().apply_to(*qApp);
}

const SceneRegistration registration("position_widgets", run);

}  // namespace
}  // namespace morvane::shots

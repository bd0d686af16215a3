/*
 * Feeds hand-built Json records to the row widgets and to the list that holds them, then compares
 * label texts, style sheets, tooltips and signals with what the records should give. A row is
 * filled by its constructor and refilled by update_data, and its desktop and compact labels are
 * both read from the same object. The list tests work one level up: update_positions matches
 * records to rows by signal_id, so they keep row pointers and check that these survive a refresh.
 * The GuiApp has to exist before a test builds its widgets.
 */
#include "ui/widgets/position_row.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QPointer>

#include "support/gui_app.h"
#include "support/qt_wait.h"
#include "ui/theme/theme.h"
#include "ui/widgets/display_format.h"

namespace morvane::ui {
namespace {

// A position summary as the tracker publishes it.
Json summary(const std::string& id, double mark = 3.2) {
  // The P&L fields follow mark: 3.2 gives (3.2 - 2.5) * 200 = 140 and (3.2 / 2.5 - 1) * 100 = 28,
  // while 2.0 gives -100 and -20. They don't follow qty, so a test that overwrites qty keeps the
  // P&L computed here.
  return {{"signal_id", id},          {"strategy_id", "spx_momo"}, {"symbol", "SPXW"},
          {"strike", 5800.0},         {"right", "C"},              {"expiry", "20260320"},
          {"qty", 2},                 {"fill_price", 2.5},         {"mark_price", mark},
          {"unreal_pnl", (mark - 2.5) * 200}, {"unreal_pnl_pct", (mark / 2.5 - 1) * 100},
          {"tp_price", 4.0},          {"sl_price", 1.5},           {"tp_missing", false},
          {"sl_missing", false},      {"protection_status", "Protected"}, {"state", "monitoring"},
          {"age_sec", 720}};
}

// A closed trade as the trade database gives it.
Json closed(const std::string& id, Json pnl) {
  // fill_qty and quantity_requested (2 and 3) differ, as do fill_price and entry_price (2.5 and
  // 2.4), so a label's text tells which key it was read from. The percentage stays 24.0 whatever
  // pnl is.
  return {{"signal_id", id},      {"strategy_id", "spx_momo"}, {"symbol", "SPXW"},
          {"strike", 5800.0},     {"right", "P"},              {"expiry", "20260310"},
          {"closed_at", "2026-03-10T14:35:12.000000+00:00"},   {"fill_qty", 2},
          {"quantity_requested", 3}, {"fill_price", 2.5},      {"entry_price", 2.4},
          {"exit_price", 3.1},    {"exit_reason", "tp_hit"},   {"realized_pnl", pnl},
          {"realized_pnl_pct", 24.0}};
}

// Sent straight to the row: a simulated pointer would stay over the spot
// and later tests of this process would see their widgets hovered.
void double_click(QWidget* w) {
  // sendEvent delivers before it returns, so the event can live on the stack and a signal emitted
  // by the handler is already recorded afterwards.
  QPointF at(5, 5);
  QMouseEvent ev(QEvent::MouseButtonDblClick, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &ev);
}

QString text(QLabel* l) { return l->text(); }
bool has_color(QWidget* w, const QString& color) { return w->styleSheet().contains("color: " + color); }

TEST(PositionRow, ShowsTrackerSummaryInBothLayoutsWithColoursAndBadges) {
  test::GuiApp gui;
  PositionRow row("sig-1", summary("sig-1"));
  // Both layouts exist side by side in one row, so their labels can be read without showing the
  // row or switching it to compact.
  const auto& d = row.desktop();
  const auto& c = row.compact();
  EXPECT_EQ(row.objectName(), "PositionRow");
  EXPECT_EQ(text(d.contract), "SPXW 5800 C 20260320");
  EXPECT_EQ(text(d.strategy), "spx_momo");
  EXPECT_EQ(text(d.qty), "2");
  EXPECT_EQ(text(d.entry), "$2.50");
  EXPECT_EQ(text(d.mark), "$3.20");
  EXPECT_EQ(text(d.pnl), "+$140.00");
  EXPECT_EQ(text(d.pnl_pct), "+28.00%");
  EXPECT_EQ(text(d.tp), "$4.00");
  EXPECT_EQ(text(d.sl), "$1.50");
  EXPECT_EQ(text(d.state), "monitoring");
  EXPECT_EQ(text(d.age), "12m");
  EXPECT_EQ(text(d.protection), "Protected");
  EXPECT_EQ(text(c.qty), "Qty 2");
  EXPECT_EQ(text(c.entry), "E $2.50");
  EXPECT_EQ(text(c.mark), "M $3.20");
  EXPECT_EQ(text(c.tp), "TP $4.00");
  EXPECT_EQ(text(c.sl), "SL $1.50");
  EXPECT_EQ(text(c.age), QString::fromUtf8("\u00b7 12m"));
  EXPECT_TRUE(d.contract->textFormat() == Qt::PlainText);

  QString pos = theme().color("pnl_pos");
  for (QLabel* l : {d.pnl, d.pnl_pct, c.pnl, c.pnl_pct}) EXPECT_TRUE(has_color(l, pos)) << l->styleSheet().toStdString();
  QString sc = Theme::strategy_color("spx_momo");
  // mid(1) drops the leading # of the strategy colour, and 30 goes in front as the hex alpha of
  // Qt's #AARRGGBB form: a faint fill in the hue of the solid border.
  EXPECT_TRUE(d.strategy_box->styleSheet().contains("#30" + sc.mid(1)));
  EXPECT_TRUE(d.strategy_box->styleSheet().contains("1px solid " + sc));
  EXPECT_TRUE(has_color(c.strategy, sc));
  EXPECT_EQ(d.state->styleSheet(), theme().badge_style("success"));
  EXPECT_EQ(d.protection->styleSheet(), theme().badge_style("success"));
  EXPECT_TRUE(row.toolTip().isEmpty());

  // Unfilled, alternative keys, no P&L: flat colour, info badge, derived protection.
  Json waiting = {{"signal_id", "sig-1"}, {"symbol", "SPXW"}, {"strike", 5800.0}, {"right", "P"},
                  {"expiry", "20260320"}, {"quantity", 3}, {"entry_price", 2.45},
                  {"current_price", "2.60"}, {"tp_price", 4.0}, {"sl_price", nullptr},
                  {"state", "waiting_fill"}, {"age_seconds", 45}, {"strategy", "manual"}};
  // The new record replaces the old one whole, so the earlier fill price and P&L must not linger.
  // The mark given as a string is read as a number. With a TP of 4.0, a null SL and no
  // protection_status, the row works out Partial itself.
  row.update_data(waiting);
  EXPECT_EQ(text(d.qty), "3");
  EXPECT_EQ(text(d.entry), "$2.45");
  EXPECT_EQ(text(d.mark), "$2.60");
  EXPECT_EQ(text(d.strategy), "manual");
  EXPECT_EQ(text(d.state), "waiting fill");
  EXPECT_EQ(text(d.age), "45s");
  EXPECT_EQ(text(d.pnl), kDash);
  EXPECT_EQ(text(d.sl), kDash);
  EXPECT_EQ(text(d.protection), "Partial");
  EXPECT_EQ(d.protection->styleSheet(), theme().badge_style("warning"));
  EXPECT_EQ(d.state->styleSheet(), theme().badge_style("info"));
  EXPECT_TRUE(has_color(d.pnl, theme().color("pnl_flat")));
  // An unfilled entry of 3 contracts can be split.
  EXPECT_FALSE(d.split_btn->isHidden());
  EXPECT_FALSE(c.split_btn->isHidden());

  // NaN and a zero age are unreadable; losses are negative.
  Json loss = summary("sig-1", 2.0);
  loss["unreal_pnl_pct"] = "nan";
  loss["age_sec"] = 0;
  loss["qty"] = 1;
  loss.erase("protection_status");
  loss.erase("tp_price");
  loss.erase("sl_price");
  row.update_data(loss);
  // (2.0 - 2.5) * 200 = -100, with the minus ahead of the dollar sign. The unreadable percentage
  // falls to a dash without taking the amount with it.
  EXPECT_EQ(text(d.pnl), "-$100.00");
  EXPECT_EQ(text(d.pnl_pct), kDash);
  EXPECT_EQ(text(d.age), kDash);
  EXPECT_EQ(text(d.protection), "None");
  EXPECT_EQ(d.protection->styleSheet(), theme().badge_style("danger"));
  EXPECT_TRUE(has_color(d.pnl, theme().color("pnl_neg")));
  // One contract can't be divided. The button is disabled as well as hidden, since click() on a
  // hidden but enabled button would still emit.
  EXPECT_TRUE(d.split_btn->isHidden());
  EXPECT_FALSE(d.split_btn->isEnabled());
  EXPECT_EQ(text(d.contract), "SPXW 5800 C 20260320");

  // The first std::pair fixes the element type, which lets the braced entries after it convert.
  // These summaries still carry both prices, so the badge must follow the given status and not one
  // derived from the prices.
  for (auto [status, variant] : {std::pair{"Unprotected", "warning"}, {"TP Missing", "danger"},
                                 {"SL Missing", "danger"}, {"TP+SL Missing", "danger"}}) {
    Json s = summary("sig-1");
    s["protection_status"] = status;
    row.update_data(s);
    EXPECT_EQ(d.protection->styleSheet(), theme().badge_style(variant)) << status;
  }
  // A null record must clear the old values to dashes and not throw.
  row.update_data(Json());
  EXPECT_EQ(text(d.contract), kDash);
  EXPECT_EQ(text(d.state), kDash);
}

// A desktop row under the theme as the program applies it: no label shows
// less than its whole text, also with a long strategy name and a badge that
// needs more than its minimum width; a window too narrow for that lets the
// row keep its width (the dashboard scrolls).
TEST(PositionRow, DesktopRowShowsEveryTextWhole) {
  test::GuiApp gui;
  // Applied before the rows are built, so that the widths measured below are those under the
  // program's style sheet.
  theme().apply_to(gui.app());
  Json data = summary("wide");
  data["strategy_id"] = "opening_range_v2";
  data["protection_status"] = "Unprotected";
  data["state"] = "placing_exits";
  data["qty"] = 1250;
  data["unreal_pnl"] = -12345.5;
  for (int width : {1366, 1180, 900}) {
    SCOPED_TRACE(width);
    QWidget host;
    auto* lay = new QVBoxLayout(&host);
    // addWidget hands the row to host, which destroys it at the end of each pass, so there is no
    // delete here. The edit buttons are switched on below so that their width competes with the
    // labels too.
    auto* row = new PositionRow("wide", data);
    row->set_feature_editor_enabled(true);
    lay->addWidget(row);
    host.resize(width, 60);
    // The layout has to run for the window before label widths mean anything, so the host is shown
    // first.
    ASSERT_TRUE(test::qt_show_and_wait(host));
    const auto& d = row->desktop();
    for (QLabel* l : {d.contract, d.strategy, d.qty, d.entry, d.mark, d.pnl, d.pnl_pct, d.tp, d.sl, d.protection,
                      d.state, d.age}) {
      int need = l->fontMetrics().horizontalAdvance(l->text());
      EXPECT_GE(l->contentsRect().width(), need) << l->text().toStdString();
    }
    EXPECT_GE(row->width(), row->minimumSizeHint().width());
  }
  // The style sheet belongs to the application and would outlast the widgets of this test.
  gui.app().setStyleSheet({});
}

TEST(PositionRow, TooltipFromMarketDataKeys) {
  test::GuiApp gui;
  Json s = summary("sig-2");
  s["md_bid"] = 3.1;
  PositionRow row("sig-2", s);
  // With a bid alone the ask shows a dash, the spread is left out and no further lines appear.
  EXPECT_EQ(row.toolTip(), QString::fromUtf8("Bid 3.10 / Ask \u2014"));
  s["md_ask"] = 3.3;
  s["md_spread"] = 0.2;
  s["md_delta"] = 0.4512;
  s["md_gamma"] = 0.01234;
  s["md_theta"] = -1.5;
  s["md_vega"] = "nan";
  s["md_iv"] = 0.1834;
  s["md_volume"] = 12345.7;
  s["md_open_interest"] = 800;
  s["md_breakeven"] = 5802.5;
  s["md_underlying"] = 5790.12;
  row.update_data(s);
  // Decimals differ by figure: delta 0.4512 gives 0.451 and gamma 0.01234 gives 0.0123. IV is a
  // fraction, so 0.1834 gives 18.3%. Volume is cut, not rounded: 12345.7 gives 12,345. The
  // unreadable vega drops out of its line without leaving a dash.
  EXPECT_EQ(row.toolTip(), QString::fromUtf8("Bid 3.10 / Ask 3.30  (spread 0.20)\n"
                                              "\u0394 0.451  \u0393 0.0123  \u0398 -1.500\n"
                                              "IV 18.3%\nVol 12,345  OI 800\nBreakeven 5802.50\nSPX 5790.12"));
  EXPECT_TRUE(row.desktop().close_btn->toolTip() == "Close this position");
  EXPECT_TRUE(row.compact().close_btn->toolTip().isEmpty());
}

TEST(PositionRow, ButtonsAndDoubleClickEmitTheIdAndFlagsDriveVisibility) {
  test::GuiApp gui;
  PositionRow row("sig-3", summary("sig-3"));
  const auto& d = row.desktop();
  const auto& c = row.compact();
  EXPECT_FALSE(d.tp_btn->isHidden());  // until the first call
  row.set_feature_editor_enabled(false);
  for (auto* b : {d.tp_btn, d.sl_btn, c.tp_btn, c.sl_btn}) EXPECT_TRUE(b->isHidden());
  row.set_feature_editor_enabled(true);
  for (auto* b : {d.tp_btn, d.sl_btn, c.tp_btn, c.sl_btn}) EXPECT_FALSE(b->isHidden());

  QSignalSpy close(&row, &PositionRow::close_requested), tp(&row, &PositionRow::edit_tp_requested),
      sl(&row, &PositionRow::edit_sl_requested), split(&row, &PositionRow::split_requested),
      chart(&row, &PositionRow::chart_requested);
  // click() works on a button that isn't on screen as long as it is enabled, so the compact
  // buttons can be pressed while the desktop layout is active. Both must emit the same signal,
  // hence the count of 2.
  for (auto* b : {d.close_btn, c.close_btn}) b->click();
  for (auto* b : {d.tp_btn, c.tp_btn}) b->click();
  d.sl_btn->click();
  d.split_btn->click();
  double_click(&row);
  ASSERT_EQ(close.count(), 2);
  EXPECT_EQ(close.at(1).at(0).toString(), "sig-3");
  EXPECT_EQ(tp.count(), 2);
  EXPECT_EQ(sl.count(), 1);
  EXPECT_EQ(split.count(), 1);
  ASSERT_EQ(chart.count(), 1);
  EXPECT_EQ(chart.at(0).at(0).toString(), "sig-3");

  EXPECT_FALSE(row.is_compact());
  row.set_compact(true);
  EXPECT_TRUE(row.is_compact());
}

TEST(ClosedTradeRow, ShowsTradeDatabaseRecordInBothLayouts) {
  test::GuiApp gui;
  ClosedTradeRow row("c-1", closed("c-1", 120.0));
  const auto& d = row.desktop();
  const auto& c = row.compact();
  EXPECT_EQ(row.objectName(), "ClosedTradeRow");
  EXPECT_EQ(text(d.time), "14:35");
  EXPECT_EQ(text(d.contract), "SPXW 5800 P 20260310");
  // The filled quantity and price win over the requested 3 and the entry price of 2.40.
  EXPECT_EQ(text(d.qty), "2");
  EXPECT_EQ(text(d.entry), "$2.50");
  EXPECT_EQ(text(d.exit), "$3.10");
  EXPECT_EQ(text(d.pnl), "+$120.00");
  EXPECT_EQ(text(d.pnl_pct), "+24.00%");
  EXPECT_EQ(text(d.reason), "tp_hit");
  EXPECT_EQ(text(c.entry), "E $2.50");
  EXPECT_EQ(text(c.exit), "X $3.10");
  EXPECT_TRUE(has_color(c.pnl, theme().color("pnl_pos")));
  EXPECT_TRUE(has_color(d.strategy, Theme::strategy_color("spx_momo")));

  Json flat = closed("c-1", 0.0);
  flat["realized_pnl_pct"] = 0.0;
  // Null counts as absent: quantity falls back to quantity_requested, 3, and entry to entry_price,
  // 2.4.
  flat["fill_qty"] = nullptr;
  flat["fill_price"] = nullptr;
  flat["exit_reason"] = "sl_hit|0dte_auto_close";
  row.update_data(flat);
  // Zero gets a plus sign in the text but the flat colour, so a change to one rule must not drag
  // the other along.
  EXPECT_EQ(text(d.pnl), "+$0.00");
  EXPECT_EQ(text(d.pnl_pct), "+0.00%");
  EXPECT_EQ(text(d.qty), "3");
  EXPECT_EQ(text(d.entry), "$2.40");
  EXPECT_EQ(text(c.reason), "sl_hit|0dte_auto_close");
  EXPECT_TRUE(has_color(d.pnl, theme().color("pnl_flat")));
}

// Member order matters: gui is declared before list, so the application exists when the list
// widget is built and is destroyed after it.
struct ListFixture {
  test::GuiApp gui;
  PositionList list{RowClass::Position, "No open positions"};
  QString bg(ListRow* r) const { return r->styleSheet(); }
  std::vector<QString> ids() const {
    std::vector<QString> out;
    for (auto* r : list.rows()) out.push_back(r->signal_id());
    return out;
  }
};

TEST(PositionList, RefreshesInPlaceFollowsOrderAndStripesFromTheTop) {
  ListFixture f;
  auto& list = f.list;
  // Set while there are no rows, so the list has to remember the flag and pass it on to rows it
  // creates later.
  list.set_feature_editor_enabled(false);
  list.update_positions(Json::array());
  EXPECT_FALSE(list.empty_label()->isHidden());
  EXPECT_EQ(list.row_count(), 0);

  list.update_positions(Json::array({summary("a"), summary("b")}));
  EXPECT_TRUE(list.empty_label()->isHidden());
  ASSERT_EQ(list.row_count(), 2);
  ListRow* a = list.row("a");
  ListRow* b = list.row("b");
  QString panel = theme().color("bg_panel"), elevated = theme().color("bg_elevated");
  // The stripe follows the place in the list, not the id: index 0 gets the panel colour, index 1
  // the elevated one, and the reorder below swaps them.
  EXPECT_TRUE(a->styleSheet().contains(panel));
  EXPECT_TRUE(b->styleSheet().contains(elevated));
  EXPECT_TRUE(static_cast<PositionRow*>(a)->desktop().tp_btn->isHidden());

  // A refresh a second with new values builds nothing.
  for (int i = 0; i < 5; ++i) list.update_positions(Json::array({summary("a", 3.0 + i), summary("b")}));
  // rows_created counts constructions, not present rows, so it stays at 2 through five refreshes.
  // The last pass has i = 4, hence a mark of 3.0 + 4 = 7.00.
  EXPECT_EQ(list.rows_created(), 2);
  EXPECT_EQ(static_cast<PositionRow*>(a)->desktop().mark->text(), "$7.00");

  // New order: the same objects, moved and restriped.
  list.update_positions(Json::array({summary("b"), summary("a")}));
  EXPECT_EQ(f.ids(), (std::vector<QString>{"b", "a"}));
  EXPECT_EQ(list.row("a"), a);
  EXPECT_TRUE(b->styleSheet().contains(panel));
  EXPECT_TRUE(a->styleSheet().contains(elevated));
  EXPECT_EQ(list.rows_created(), 2);

  // A vanished id is deleted later; a new one is created; repeats keep the later data;
  // maps without an id are skipped.
  QPointer<ListRow> gone = b;
  // Both settings change while a exists and c doesn't, so the checks below cover an existing row
  // as well as one created afterwards.
  list.set_compact(true);
  list.set_feature_editor_enabled(true);
  Json no_id = summary("x");
  no_id.erase("signal_id");
  // Four records give two rows: the one without an id is passed over, and the second a updates its
  // row without moving it behind c. Just c is new, which takes rows_created from 2 to 3.
  list.update_positions(Json::array({summary("a", 3.0), no_id, summary("c"), summary("a", 4.0)}));
  EXPECT_EQ(f.ids(), (std::vector<QString>{"a", "c"}));
  EXPECT_EQ(list.rows_created(), 3);
  EXPECT_EQ(static_cast<PositionRow*>(a)->desktop().mark->text(), "$4.00");
  // Deletion waits for the event loop, so the QPointer turns null only after events have run.
  EXPECT_TRUE(test::qt_wait_until([&] { return gone.isNull(); }));
  auto* c = static_cast<PositionRow*>(list.row("c"));
  EXPECT_TRUE(c->is_compact());
  EXPECT_TRUE(a->is_compact());
  EXPECT_FALSE(c->compact().tp_btn->isHidden());
  EXPECT_FALSE(static_cast<PositionRow*>(a)->compact().sl_btn->isHidden());
  EXPECT_TRUE(c->styleSheet().contains(elevated));

  list.set_compact(false);
  EXPECT_FALSE(c->is_compact());

  list.clear();
  EXPECT_EQ(list.row_count(), 0);
  EXPECT_FALSE(list.empty_label()->isHidden());
}

TEST(PositionList, ForwardsRequestsQueuedSoARefreshMayDeleteTheRow) {
  ListFixture f;
  auto& list = f.list;
  list.update_positions(Json::array({summary("a")}));
  auto* row = static_cast<PositionRow*>(list.row("a"));
  QStringList got;
  QObject::connect(&list, &PositionList::close_requested, [&](const QString& id) { got << "close:" + id; });
  QObject::connect(&list, &PositionList::split_requested, [&](const QString& id) { got << "split:" + id; });
  QObject::connect(&list, &PositionList::chart_requested, [&](const QString& id) { got << "chart:" + id; });
  QObject::connect(&list, &PositionList::edit_tp_requested, [&](const QString& id) { got << "tp:" + id; });
  QObject::connect(&list, &PositionList::edit_sl_requested, [&](const QString& id) { got << "sl:" + id; });
  row->desktop().close_btn->click();
  row->desktop().split_btn->click();
  row->desktop().tp_btn->click();
  row->desktop().sl_btn->click();
  // Emitted by hand in place of a double click; the list forwards the row's signal, whatever
  // raised it.
  Q_EMIT row->chart_requested(row->signal_id());
  EXPECT_TRUE(got.isEmpty());  // nothing runs inside the click
  // The row leaves the list while its requests are still queued. They must arrive all the same,
  // with their id and in the order they were made, so a handler can't count on the row still being
  // listed.
  list.update_positions(Json::array());
  test::qt_drain();
  EXPECT_EQ(got, (QStringList{"close:a", "split:a", "tp:a", "sl:a", "chart:a"}));
}

TEST(PositionList, ClosedTradeListBuildsClosedRows) {
  test::GuiApp gui;
  // The RowClass given here decides which row type update_positions builds.
  PositionList list(RowClass::ClosedTrade, "No closed positions today");
  list.update_positions(Json::array({closed("c1", 10.0), closed("c2", -5.0)}));
  ASSERT_EQ(list.row_count(), 2);
  EXPECT_NE(qobject_cast<ClosedTradeRow*>(list.row("c1")), nullptr);
  list.set_compact(true);
  EXPECT_TRUE(list.row("c2")->is_compact());
  EXPECT_EQ(list.empty_label()->text(), "No closed positions today");
}

}  // namespace
}  // namespace morvane::ui

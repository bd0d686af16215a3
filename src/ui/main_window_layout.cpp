// The dashboard's widgets, menus and shortcuts. Built once, filled later by
// the data slots; optional pieces are built under their own guard.
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "app/services.h"
#include "common/logging.h"
#include "common/value_read.h"
#include "foundation/settings_api.h"
#include "ui/i18n/qt_text.h"
#include "ui/main_window.h"
#include "ui/main_window_internal.h"
#include "ui/panels/equity_trade_panel.h"
#include "ui/panels/live_orders_panel.h"
#include "ui/panels/performance_panel.h"
#include "ui/theme/theme.h"
#include "ui/widgets/activity_dock.h"
#include "ui/widgets/display_format.h"
#include "ui/widgets/emergency_banner.h"
#include "ui/widgets/notification_center.h"
#include "ui/widgets/pnl_chart.h"
#include "ui/widgets/position_row.h"
#include "ui/widgets/spx_chart.h"

namespace morvane::ui {

using value::read_number;
using value::read_whole;
using value::strip;
using value::text_of;
using value::truthy;

using main_window_detail::logger;
using main_window_detail::q;

namespace {

// %1 takes the padding, so the text has to pass through QString::arg before it reaches
// setStyleSheet. The zero-width menu-indicator hides Qt's own arrow, because the pause button's
// caption already draws one.
const char* const GREY_BUTTON =
    "QPushButton { background: #2d3138; color: #d0d0d0; border: 1px solid #5a6472; padding: %1; "
    "border-radius: 5px; font-weight: 600; font-size: 12px; }"
    "QPushButton:hover { background: #3a4048; }"
    "QPushButton::menu-indicator { width: 0px; }";

const char* const COMBO_STYLE =
    "QComboBox { background: #2d3138; color: #d8d8d8; border: 1px solid #4a5260; border-radius: 4px; "
    "padding: 2px 6px; font-size: 11px; }";

// The theme is read on each call and its values are copied into the returned text, so a label
// keeps the colours that held when it was styled.
QString name_style() {
  return QString("color: %1; %2").arg(theme().color("text_secondary"), theme().font_css("sm"));
}
QString value_style() { return QString("color: %1; %2").arg(theme().color("text"), theme().font_css("lg", true)); }

// A null counts as unset and takes the fallback instead of going through truthy, so a feature that
// is on by default is not decided by an empty value.
bool flag(const SettingsReader& s, const char* key, bool fallback) {
  try {
    Json v = s.get(key, fallback);
    return v.is_null() ? fallback : truthy(v);
  } catch (...) {
    // An unreadable setting reads as its fallback.
    return fallback;
  }
}

// The PAPER/LIVE badge: green for PAPER, red otherwise, on a faint tint of
// the same colour; `shape` gives its radius, font and padding.
void paint_mode_badge(QLabel* badge, const QString& text, const QString& shape) {
  // The comparison is exact, so callers upper-case the text first. At build time an unfamiliar
  // stored mode therefore shows its own text in red.
  const QString color = text == "PAPER" ? "#4ade80" : "#ff6b6b";
  QString tint = color;
  // "#4ade80" becomes "#204ade80": Qt reads eight digits as alpha first, and 0x20 is 32 of 255.
  tint.insert(1, "20");  // #AARRGGBB: the mode colour at one eighth
  set_text(badge, "  " + text + "  ");
  // The three values go in with one arg call, so a percent sign inside a substituted value is not
  // taken for a placeholder. %1 appears twice and both places get the mode colour.
  badge->setStyleSheet(QString("color: %1; border: 1px solid %1; background: %2; %3").arg(color, tint, shape));
}

// One heading in a position table. The width becomes the label's minimum width, so a column may
// grow beyond it but does not shrink below it.
struct HeaderColumn {
  const char* text;
  int width;
  Qt::Alignment align;
};
constexpr Qt::Alignment L = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment R = Qt::AlignRight | Qt::AlignVCenter;
constexpr Qt::Alignment C = Qt::AlignHCenter | Qt::AlignVCenter;
}  // namespace

// The top margin leaves a strip above the border, and the title is placed in that strip because
// its origin is the margin. Reducing margin-top would push the title into the frame. The radius is
// turned into text because this form of arg takes only strings.
QString MainWindow::_group_style() const {
  auto& t = theme();
  return QString(
             "QGroupBox { color: %1; border: 1px solid %2; border-radius: %3px; background: %4; "
             "margin-top: 16px; padding-top: 6px; %5 }"
             "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 10px; "
             "padding: 0 4px; }")
      .arg(t.color("text_secondary"), t.color("border"), QString::number(t.radius("lg")), t.color("bg_panel"),
           t.font_css("sm", true));
}

// The window's order from top to bottom is the order of the add calls on `column`. The menus and
// shortcuts come last; the Ctrl+K handler uses kill_btn, which _build_connection_bar has created
// by then.
void MainWindow::_build_ui() {
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(12, 8, 12, 8);
  column->setSpacing(8);

  _build_connection_bar(column);

  if (flag(_services->settings, "feature_emergency_banner", true)) {
    _guard("emergency_banner", "EmergencyBanner unavailable", nullptr, [&] {
      auto* banner = new EmergencyBanner(central);
      connect(banner, &EmergencyBanner::close_signal_requested, this, &MainWindow::close_single);
      connect(banner, &EmergencyBanner::close_all_requested, this, &MainWindow::close_all);
      column->addWidget(banner);
      // The member is set as the last step, so a build that throws part way leaves it as it was
      // instead of pointing at a half-connected banner. The other guarded pieces follow the same
      // order.
      emergency_banner = banner;
    });
  }

  auto* line = new QFrame(central);
  line->setFrameShape(QFrame::HLine);
  line->setFixedHeight(1);
  line->setStyleSheet(QString("background: %1; border: none;").arg(theme().color("border")));
  column->addWidget(line);

  _build_summary(column);
  _build_scroll_groups(column);

  // The dock needs a log to show, so without one in the options it is left out and the status line
  // follows the scroll area directly.
  if (_opt.activity_log) {
    _guard("activity_dock", "ActivityDock unavailable", nullptr, [&] {
      auto* dock = new ActivityDock(_opt.activity_log, central);
      column->addWidget(dock);
      activity_dock = dock;
    });
  }

  // A plain label at the bottom of the column, not QMainWindow's own status bar, so QStatusBar
  // calls such as showMessage do not apply to it.
  statusbar = make_label("Ready", central);
  statusbar->setStyleSheet("color: #8b97a6; font-size: 11px; padding: 4px;");
  column->addWidget(statusbar);

  setCentralWidget(central);
  _build_menus();
  _install_keyboard_shortcuts();
}

// The widgets are created without a parent. They get one at the end, when `bar` joins `column`,
// whose layout already belongs to the central widget; until then the layout only refers to them.
void MainWindow::_build_connection_bar(QVBoxLayout* column) {
  auto* bar = new QHBoxLayout();
  auto conn_style = QString("color: %1; %2").arg(theme().color("text"), theme().font_css("sm", true));
  ws_dot = new StatusDot();
  ws_label = make_label("Server: Disconnected");
  ws_label->setStyleSheet(conn_style);
  ib_dot = new StatusDot();
  ib_label = make_label("IB: Disconnected");
  ib_label->setStyleSheet(conn_style);
  mode_label = make_label("");
  bar->addWidget(ws_dot);
  bar->addWidget(ws_label);
  bar->addSpacing(20);
  bar->addWidget(ib_dot);
  bar->addWidget(ib_label);
  bar->addSpacing(20);
  bar->addWidget(mode_label);
  // As built: the stored mode's own text, in the theme's badge sizes.
  const Json mode = _services->settings.get("trading_mode", "paper");
  // A mode that is not a string, or is blank after trimming, shows as PAPER. Other text is kept: "
  // live " gives LIVE and "demo" gives DEMO, both painted red.
  QString stored = QString::fromStdString(mode.is_string() ? mode.get<std::string>() : std::string("paper")).trimmed();
  paint_mode_badge(mode_label, stored.isEmpty() ? QString("PAPER") : stored.toUpper(),
                   QString("border-radius: %1px; %2 padding: 3px 8px;")
                       .arg(QString::number(theme().radius("sm")), theme().font_css("xs", true)));
  bar->addStretch();

  _guard("notification_bell", "NotificationBell unavailable", nullptr, [&] {
    auto* bell = new NotificationBell();
    bar->addWidget(bell);
    notification_bell = bell;
  });

  // Set and styled before the handler is connected: building writes nothing.
  kill_btn = make_push_button("🛑 KILL SWITCH");
  kill_btn->setCheckable(true);
  kill_btn->setChecked(truthy(_services->settings.get("kill_switch", false)));
  _update_kill_switch_style();
  connect(kill_btn, &QPushButton::toggled, this, &MainWindow::_toggle_kill_switch);
  bar->addWidget(kill_btn);

  _guard("pause_menu", "Pause menu unavailable", nullptr, [&] {
    auto* btn = make_push_button("⏸ Pause ▾");
    btn->setStyleSheet(QString(GREY_BUTTON).arg("8px 12px"));
    // The button is the menu's parent because QPushButton::setMenu does not take ownership.
    // Without the parent the menu would outlive the button.
    auto* menu = new QMenu(btn);
    // `minutes` is captured by value since the loop variable is gone by the time an entry is
    // clicked.
    for (int minutes : {15, 30, 60, 120})
      add_action(menu, QString("Pause %1 minutes").arg(minutes), this, [this, minutes] { start_timed_pause(minutes); });
    menu->addSeparator();
    add_action(menu, "Resume now", this, [this] { clear_timed_pause(); });
    btn->setMenu(menu);
    bar->addWidget(btn);
    pause_btn = btn;
    pause_menu = menu;
  });
  column->addLayout(bar);
}

// From the broker's account or the stored mode once running: PAPER or LIVE only, a little tighter.
void MainWindow::_update_mode_badge(const QString& mode) {
  QString text = mode.trimmed().toUpper();
  // Stricter than the badge painted at build time: an empty or unfamiliar mode falls back to PAPER
  // here, so "demo" reads PAPER instead of DEMO.
  if (text != "LIVE") text = "PAPER";
  paint_mode_badge(mode_label, text, "border-radius: 3px; font-weight: bold; font-size: 11px; padding: 2px 6px;");
}

// Builds the Account and Today boxes side by side. The value labels are filed in acct_labels and
// stat_labels under the row keys, so a key changed here must also change wherever those maps are
// looked up.
void MainWindow::_build_summary(QVBoxLayout* column) {
  _summary_widget = new QWidget();
  auto* row = new QHBoxLayout(_summary_widget);
  row->setContentsMargins(0, 0, 0, 0);

  auto* account = make_group_box("Account");
  account->setStyleSheet(_group_style());
  auto* grid = new QGridLayout(account);
  grid->setSpacing(4);
  acct_id_label = make_label("");
  acct_id_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  acct_id_label->setStyleSheet(QString("color: %1; %2 letter-spacing: 1px; padding-bottom: 2px;")
                                    .arg(theme().color("text_muted"), theme().font_css("xs", true)));
  grid->addWidget(acct_id_label, 0, 0, 1, 2);
  static const std::pair<const char*, const char*> ACCOUNT_ROWS[] = {
      {"available_funds", "Available Funds"}, {"net_liquidation", "Net Liquidation"},
      {"buying_power", "Buying Power"},       {"excess_liquidity", "Excess Liquidity"},
      {"cushion_pct", "Cushion"},             {"session_pct", "Session Change"},
      {"unrealized_pnl", "Open U/P&L"},       {"realized_pnl", "Account Realized P&L"}};
  // Row 0 is taken by the account id, which spans both columns, so the named values start one row
  // down.
  int r = 1;
  for (const auto& [key, name] : ACCOUNT_ROWS) {
    auto* n = make_label(name);
    n->setStyleSheet(name_style());
    // Account values start as a dash because nothing is known before the first update, whereas the
    // Today values below start at 0.
    auto* v = make_label(kDash);
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    v->setStyleSheet(value_style());
    grid->addWidget(n, r, 0);
    grid->addWidget(v, r, 1);
    acct_labels[key] = v;
    ++r;
  }

  today_stats_group = make_group_box("Today");
  today_stats_group->setStyleSheet(_group_style());
  auto* tgrid = new QGridLayout(today_stats_group);
  tgrid->setSpacing(4);
  static const std::pair<const char*, const char*> TODAY_ROWS[] = {{"signals_received", "Signals Received"},
                                                                   {"trades_executed", "Trades Executed"},
                                                                   {"trades_rejected", "Rejected"},
                                                                   {"today_pnl", "Closed P&L Today"}};
  r = 0;
  for (const auto& [key, name] : TODAY_ROWS) {
    auto* n = make_label(name);
    n->setStyleSheet(name_style());
    auto* v = make_label("0");
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    v->setStyleSheet(value_style());
    tgrid->addWidget(n, r, 0);
    tgrid->addWidget(v, r, 1);
    stat_labels[key] = v;
    ++r;
  }
  // After the four rows `r` is 4, an empty row. Giving it the stretch keeps the values packed at
  // the top when the taller Account box sets the height.
  tgrid->setRowStretch(r, 1);
  // Equal stretch factors divide the spare width evenly between the two boxes.
  row->addWidget(account, 1);
  row->addWidget(today_stats_group, 1);
  column->addWidget(_summary_widget);
}

QLabel* MainWindow::_header_label(const QString& text, int width, Qt::Alignment alignment) {
  auto* l = make_label(text);
  l->setMinimumWidth(width);
  l->setAlignment(alignment);
  l->setStyleSheet(QString("color: %1; %2 background: transparent; border: none;")
                       .arg(theme().color("text_secondary"), theme().font_css("xs", true)));
  return l;
}

namespace {
// Makes the empty bar that both table headings fill. The style is tied to the object name because
// QLabel derives from QFrame: a bare QFrame rule would draw the background and border around every
// heading label too.
QFrame* header_frame(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setObjectName("columnHeader");
  f->setStyleSheet(QString("QFrame#columnHeader { background: %1; border: 1px solid %2; border-radius: %3px; }")
                       .arg(theme().color("bg_elevated"), theme().color("border_strong"),
                            QString::number(theme().radius("md"))));
  auto* row = new QHBoxLayout(f);
  row->setContentsMargins(8, 7, 8, 7);
  row->setSpacing(4);
  return f;
}
}  // namespace

QFrame* MainWindow::_make_open_positions_header() {
  // The minimum widths add up to 971. With twelve gaps of 4 and side margins of 8 the header needs
  // at least 1035 pixels, and a narrower window makes the scroll area show its horizontal bar.
  // Widening a column raises that limit.
  static const HeaderColumn COLS[] = {{"Contract", 130, L}, {"Strategy", 50, L},  {"Qty", 42, C},
                                      {"Entry", 67, R},     {"Mark", 67, R},      {"U/P&L", 82, R},
                                      {"U/%", 62, R},       {"TP", 67, R},        {"SL", 67, R},
                                      {"Protection", 70, C}, {"State", 80, C},    {"Age", 42, C},
                                      {"Action", 145, C}};
  auto* f = header_frame(nullptr);
  for (const auto& c : COLS) f->layout()->addWidget(_header_label(c.text, c.width, c.align));
  return f;
}

QFrame* MainWindow::_make_closed_positions_header() {
  static const HeaderColumn COLS[] = {{"Closed", 70, L}, {"Contract", 190, L}, {"Strategy", 55, L},
                                      {"Qty", 40, C},    {"Entry", 60, R},     {"Exit", 60, R},
                                      {"P&L", 85, R},    {"P&L %", 65, R},     {"Reason", 130, L}};
  auto* f = header_frame(nullptr);
  for (const auto& c : COLS) f->layout()->addWidget(_header_label(c.text, c.width, c.align));
  // layout() returns the base QLayout, which has no addStretch; the cast holds because
  // header_frame installs a QHBoxLayout. The stretch absorbs spare width, so these columns stay
  // packed to the left, unlike the open positions header, where the labels share it.
  static_cast<QHBoxLayout*>(f->layout())->addStretch();
  return f;
}

// Fills the scrolling middle of the window. Open positions, closed positions and recent signals
// are built unconditionally, while the groups between them have their own guards, so the order on
// screen holds even when one of those is absent.
void MainWindow::_build_scroll_groups(QVBoxLayout* column) {
  auto* scroll = new QScrollArea();
  // Lets the content widget follow the viewport's size. Without this it would stay at its own size
  // hint and the groups would not widen with the window.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
  auto* content = new QWidget();
  content->setObjectName("dashboardContent");
  // The rule names the container alone, so the transparent background is not passed on to the
  // widgets inside it.
  content->setStyleSheet("QWidget#dashboardContent { background: transparent; }");
  auto* groups = new QVBoxLayout(content);
  groups->setContentsMargins(0, 0, 0, 0);
  groups->setSpacing(8);

  _guard("spx_card", "SPX card unavailable", "building SPX price card + chart (desktop)", [&] {
    auto* g = make_group_box("SPX");
    g->setStyleSheet(_group_style());
    auto* v = new QVBoxLayout(g);
    v->setContentsMargins(10, 10, 10, 10);
    v->setSpacing(6);
    auto* header = new QHBoxLayout();
    auto* price = make_label(kDash);
    price->setStyleSheet(QString("color: %1; %2").arg(theme().color("text"), theme().font_css("xl", true)));
    header->addWidget(price);
    header->addStretch();
    auto* chain = make_push_button("🔗 Option Chain");
    chain->setStyleSheet(QString(GREY_BUTTON).arg("6px 12px"));
    connect(chain, &QPushButton::clicked, this, [this] { _open_chain_scanner(); });
    header->addWidget(chain);
    v->addLayout(header);
    auto* chart = new SPXChart();
    // The stretch factor gives the chart the card's spare height and leaves the price row at its
    // natural size.
    v->addWidget(chart, 1);
    groups->addWidget(g);
    // The four members are set together once the card is complete, so either the whole card is
    // known to the window or none of it is.
    spx_group = g;
    spx_price_label = price;
    chain_btn = chain;
    spx_chart = chart;
  });

  pos_group = make_group_box("Open Positions");
  pos_group->setStyleSheet(_group_style());
  auto* pv = new QVBoxLayout(pos_group);
  pv->setSpacing(6);
  pos_header_frame = _make_open_positions_header();
  pv->addWidget(pos_header_frame);
  _guard("sort_filter", "Position sort/filter bar unavailable", nullptr, [&] {
    auto* bar = new QHBoxLayout();
    bar->setSpacing(6);
    auto* sort_label = make_label("Sort:");
    sort_label->setStyleSheet("color: #8b97a8; font-size: 11px;");
    auto* sort = new QComboBox();
    sort->setStyleSheet(COMBO_STYLE);
    // Each entry holds the caption, the row field to sort by and whether the order is descending.
    // "Newest" sorts age_sec ascending, because the smallest age belongs to the latest position.
    static const std::tuple<const char*, const char*, bool> SORTS[] = {
        {"Newest", "age_sec", false},          {"Oldest", "age_sec", true},
        {"P&L ↑", "unreal_pnl", false},        {"P&L ↓", "unreal_pnl", true},
        {"P&L % ↓", "unreal_pnl_pct", true},   {"Strike", "strike", false},
        {"Strategy", "strategy_id", false}};
    for (const auto& [text, key, desc] : SORTS) {
      // The field and direction travel with the item as a two-element list, so the choice does not
      // depend on the caption's wording.
      QVariantList data{QString(key), desc};
      add_item(sort, text, data);
    }
    auto* show_label = make_label("Show:");
    show_label->setStyleSheet("color: #8b97a8; font-size: 11px; padding-left: 6px;");
    auto* filter = new QComboBox();
    filter->setStyleSheet(COMBO_STYLE);
    static const std::pair<const char*, const char*> SHOWS[] = {
        {"All", "all"}, {"Calls", "C"}, {"Puts", "P"}, {"Winners", "win"}, {"Losers", "lose"}};
    for (const auto& [text, data] : SHOWS) add_item(filter, text, QString(data));
    sort->setCurrentIndex(0);
    filter->setCurrentIndex(0);
    bar->addWidget(sort_label);
    bar->addWidget(sort);
    bar->addWidget(show_label);
    bar->addWidget(filter);
    bar->addStretch();
    pv->addLayout(bar);
    // Connected only after the items are added and the first one chosen, as both steps can emit
    // currentIndexChanged. A signal that early would call _reapply_position_view before pos_list
    // below exists.
    connect(sort, &QComboBox::currentIndexChanged, this, [this] { _reapply_position_view(); });
    connect(filter, &QComboBox::currentIndexChanged, this, [this] { _reapply_position_view(); });
    pos_sort = sort;
    pos_filter = filter;
  });
  // The same list class serves open and closed positions, told apart by the RowClass. Only this
  // one has its close, split, edit and chart requests connected to the window.
  pos_list = new PositionList(RowClass::Position, "No open positions");
  pos_list->set_feature_editor_enabled(flag(_services->settings, "feature_tp_sl_editor", false));
  connect(pos_list, &PositionList::close_requested, this, &MainWindow::close_single);
  connect(pos_list, &PositionList::split_requested, this, &MainWindow::split_position);
  connect(pos_list, &PositionList::edit_tp_requested, this, &MainWindow::on_edit_tp_requested);
  connect(pos_list, &PositionList::edit_sl_requested, this, &MainWindow::_on_edit_sl_requested);
  connect(pos_list, &PositionList::chart_requested, this, &MainWindow::on_chart_requested);
  pv->addWidget(pos_list, 1);
  auto* close_row = new QHBoxLayout();
  close_row->addStretch();
  close_all_btn = make_push_button("Close All Positions");
  // The extra QPushButton block is placed after the theme's style, so its padding and font take
  // effect where an equally specific theme rule sets the same property.
  close_all_btn->setStyleSheet(theme().button("danger") +
                               QString("QPushButton { padding: 10px 20px; %1 }").arg(theme().font_css("base", true)));
  // The lambda drops the checked flag that clicked carries, so the flag cannot arrive as an
  // argument of close_all.
  connect(close_all_btn, &QPushButton::clicked, this, [this] { close_all(); });
  close_row->addWidget(close_all_btn);
  pv->addLayout(close_row);
  groups->addWidget(pos_group);

  _guard("pnl_group", "PnL chart unavailable", nullptr, [&] {
    auto* g = make_group_box("Today's P&L");
    g->setTitle(g->title().replace("&", "&&"));  // a title's "&" marks a mnemonic
    g->setStyleSheet(_group_style());
    auto* v = new QVBoxLayout(g);
    v->setSpacing(6);
    auto* stats = new PnLStatsRow();
    auto* chart = new PnLChart();
    v->addWidget(stats);
    v->addWidget(chart, 1);
    groups->addWidget(g);
    pnl_group = g;
    pnl_stats_row = stats;
    pnl_chart = chart;
  });

  // Built whatever feature_live_orders says: it also feeds the phone's order list.
  _guard("live_orders_group", "Inline LiveOrdersPanel unavailable", nullptr, [&] {
    auto* g = make_group_box("Live IB Orders");
    g->setStyleSheet(_group_style());
    auto* v = new QVBoxLayout(g);
    v->setContentsMargins(10, 10, 10, 10);
    v->setSpacing(4);
    // The broker object is passed as a bare pointer and stays owned by the services; the cache is
    // passed by address, so the panel works with the shared one.
    auto* panel = new LiveOrdersPanel(_services->ib.get(), &_services->mobile_cache, _panel_threads.live_orders,
                                      LIVE_ORDERS_REFRESH_MS);
    v->addWidget(panel);
    groups->addWidget(g);
    live_orders_group = g;
    live_orders_panel = panel;
  });

  closed_group = make_group_box("Today's Closed Positions");
  closed_group->setStyleSheet(_group_style());
  auto* cv = new QVBoxLayout(closed_group);
  cv->setSpacing(6);
  closed_header_frame = _make_closed_positions_header();
  cv->addWidget(closed_header_frame);
  closed_list = new PositionList(RowClass::ClosedTrade, "No closed positions today");
  cv->addWidget(closed_list, 1);
  groups->addWidget(closed_group);

  _guard("perf_group", nullptr, "building performance panel (desktop)", [&] {
    // Throwing hands a missing database to the guard in the same way as a failed build. It happens
    // before a widget is created, and the dereference of db further down relies on it.
    if (!_services->db) throw std::runtime_error("no trade database");
    // Owned here until placed: a panel that fails to build leaves nothing behind.
    std::unique_ptr<QGroupBox> g(make_group_box("Performance & History"));
    g->setTitle(g->title().replace("&", "&&"));
    g->setStyleSheet(_group_style());
    auto* v = new QVBoxLayout(g.get());
    v->setContentsMargins(10, 10, 10, 10);
    v->setSpacing(4);
    auto* panel = new PerformancePanel(*_services->db, g.get(), _services->clock);
    v->addWidget(panel);
    groups->addWidget(g.get());
    // Adding the box to `groups` has already made it a child of the content widget. The release
    // must follow, or the unique_ptr would delete a box the window still shows as soon as the
    // lambda ends.
    perf_group = g.release();
    perf_layout = v;
    perf_panel = panel;
  });

  _guard("equity_group", "EquityTradePanel unavailable", "building manual equity/options trade panel (desktop)", [&] {
    std::unique_ptr<QGroupBox> g(make_group_box("Manual Trade (Equities / Options)"));
    g->setStyleSheet(_group_style());
    auto* v = new QVBoxLayout(g.get());
    v->setContentsMargins(10, 10, 10, 10);
    // The box is the panel's parent, so until the release below, a failure destroys both together.
    // The trade and market data objects are lent as bare pointers and remain with the services.
    auto* panel = new EquityTradePanel(_services->manual_trade.get(), _services->market_data.get(),
                                       _panel_threads.tasks, g.get());
    v->addWidget(panel);
    groups->addWidget(g.get());
    equity_group = g.release();
    equity_panel = panel;
  });

  sig_group = make_group_box("Recent Signals");
  sig_group->setStyleSheet(_group_style());
  // Kept as a member along with the placeholder label, so that signal rows can be put into this
  // box after the build.
  sig_layout = new QVBoxLayout(sig_group);
  sig_empty = make_label("No signals yet");
  sig_empty->setAlignment(Qt::AlignCenter);
  sig_empty->setStyleSheet("color: #738195; font-style: italic; font-size: 14px;");
  sig_layout->addWidget(sig_empty);
  groups->addWidget(sig_group);
  // Takes up leftover height below the last group, so the groups are not pulled apart when the
  // content is shorter than the viewport.
  groups->addStretch();

  // Qt wants the content's layout in place before setWidget, hence this late call. It also passes
  // ownership of the content to the scroll area.
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
}

void MainWindow::_build_menus() {
  auto* bar = menuBar();
  bar->setStyleSheet("QMenuBar { background: #1e1e1e; color: #ccc; } QMenuBar::item:selected { background: #3a3a3a; }");
  const auto& s = _services->settings;
  // The dialogs these open join the window later; until then they are shown disabled.
  auto later = [](QAction* a) { a->setEnabled(false); };
  _connect_menu_signals();

  file_menu = add_menu(bar, "File");
  add_action(file_menu, "Settings", this, [this] { _open_settings(); });
  add_action(file_menu, "Activity Log", this, [this] { open_logs(); });
  file_menu->addSeparator();
  add_action(file_menu, "Quit", this, [] { QCoreApplication::quit(); });

  tools_menu = add_menu(bar, "Tools");
  add_action(tools_menu, "Run Preflight Check", this, [this] { run_preflight(); });
  add_action(tools_menu, "Generate Diagnostic Report", this, [this] { gen_diagnostic(); });
  tools_menu->addSeparator();
  // Records whether at least one optional entry was added. If none was, the second separator is
  // left out, as it would have nothing to divide from the first.
  bool feature_entry = false;
  struct Feature {
    const char* key;
    const char* text;
    std::function<void()> open;  // null: its dialog joins later
  };
  // A local table, not a static one like the tables of plain text above: the handlers capture
  // `this`, and a static would keep the pointer of the first window built.
  const Feature FEATURES[] = {{"feature_manual_trade", "Manual Trade…", [this] { open_manual_trade(); }},
                              {"feature_live_orders", "Live IB Orders…", [this] { open_live_orders(); }},
                              {"feature_test_signal", "Send Test Signal…", [this] { open_test_signal(); }}};
  for (const auto& f : FEATURES) {
    // The settings are read while the menu is being built, so the entries reflect their values at
    // that moment. An unset feature counts as off.
    if (!flag(s, f.key, false)) continue;
    if (f.open)
      add_action(tools_menu, f.text, this, f.open);
    else
      later(add_action(tools_menu, f.text));
    feature_entry = true;
  }
  if (feature_entry) tools_menu->addSeparator();
  add_action(tools_menu, "📱 Mobile Access…", this, [this] { _open_mobile_access(); });

  help_menu = add_menu(bar, "Help");
  add_action(help_menu, "Open Logs Folder", this, [this] { open_logs_folder(); });
  add_action(help_menu, "Support Info", this, [this] { show_support_info(); });
  help_menu->addSeparator();
  add_action(help_menu, "About", this, [this] { show_about(); });
}

void MainWindow::_install_keyboard_shortcuts() {
  const std::pair<const char*, std::function<void()>> SHORTCUTS[] = {
      {"Ctrl+K", [this] { kill_btn->toggle(); }},
      {"Ctrl+Shift+C", [this] { close_all(); }},
      {"Ctrl+,", [this] { _open_settings(); }},
      {"Ctrl+L", [this] { open_logs(); }},
      {"F5", [this] { launch_bg_refresh("manual-refresh"); }},
      {"Ctrl+Q", [] { QCoreApplication::quit(); }},
  };
  for (const auto& [keys, effect] : SHORTCUTS) {
    const std::string seq = keys;
    // Each shortcut has its own guard, so one that cannot be installed does not take the remaining
    // ones with it.
    bool ok = _guard("shortcut " + seq, nullptr, nullptr, [&] {
      auto* a = new QAction(this);
      a->setShortcut(QKeySequence(QString::fromLatin1(keys)));
      // With application context the keys work while another window of the program, such as a
      // dialog, is active; the default context would tie them to this window.
      a->setShortcutContext(Qt::ApplicationShortcut);
      if (effect) connect(a, &QAction::triggered, this, effect);
      // A QAction's shortcut responds only once the action belongs to a widget, so creating it
      // with a parent is not enough.
      addAction(a);
      shortcut_actions.push_back(a);
    });
    if (!ok) MLOG_DEBUG(logger(), "Failed to install shortcut {}", seq);
  }
}

// Sizes the window to a share of the primary screen's usable area. With 1920 by 1040 available it
// becomes 1612 by 915, as the casts cut off the fraction. On a small screen the window's minimum
// size wins, and with no screen the size is left alone.
void MainWindow::_apply_initial_window_size() {
  try {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect avail = screen->availableGeometry();
    const int w = std::max(minimumWidth(), static_cast<int>(0.84 * avail.width()));
    const int h = std::max(minimumHeight(), static_cast<int>(0.88 * avail.height()));
    resize(w, h);
  } catch (...) {
    MLOG_DEBUG(logger(), "Initial window size not applied: {}", log::current_exception_text());
  }
}

}  // namespace morvane::ui

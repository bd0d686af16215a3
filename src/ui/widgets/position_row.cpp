/*
 * Shows open positions and closed trades as list rows that are updated in place. PositionList
 * matches each record to a row by its signal_id, creates and drops rows as ids come and go, and
 * touches the layout when the set or order has changed. Each row holds a wide page and a card page
 * in one stacked layout, and update_data() fills both, so a switch of layout needs no data. Clicks
 * leave a row as signals carrying its signal id, and the list passes them on through queued
 * connections.
 */
#include "ui/widgets/position_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <unordered_set>

#include "common/text_format.h"
#include "common/value_read.h"
#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/display_format.h"

namespace morvane::ui {

namespace {

// Qt re-polishes a widget on every style sheet or text set; a refresh a
// second must only touch what changed.
void put_text(QLabel* label, const QString& text) {
  // The comparison uses the text as it was passed in, kept in a property, and not what the label
  // holds after set_text(). A label without the property has an invalid variant, so its first
  // write goes through even when the text is empty.
  QVariant raw = label->property("raw_text");
  if (raw.isValid() && raw.toString() == text) return;
  label->setProperty("raw_text", text);
  set_text(label, text);
}

// The same value in the wide row and, after its short prefix, in the card.
void put_both(QLabel* desktop, QLabel* compact, const QString& text, const QString& prefix = {}) {
  put_text(desktop, text);
  put_text(compact, prefix + text);
}

void put_style(QWidget* w, const QString& css) {
  if (w->styleSheet() != css) w->setStyleSheet(css);
}

// A cell's label: at least its column's width and never narrower than its
// text (an explicit minimum width would let the layout cut the text short).
class CellLabel : public QLabel {
 public:
  // Plain text keeps Qt from reading markup in a value that comes from a record.
  explicit CellLabel(int min_width) : _min_width(min_width) { setTextFormat(Qt::PlainText); }
  QSize sizeHint() const override {
    // In a column 55 wide, a text of 30 still asks for 55, while a text of 90 asks for 90.
    QSize s = QLabel::sizeHint();
    return {std::max(s.width(), _min_width), s.height()};
  }
  // Returning the same size as the minimum is what stops a layout from squeezing the label below
  // its text.
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  int _min_width;
};

// The dash is stored in raw_text too, so that put_text() recognises it and skips the first update
// of a field that has no value.
QLabel* new_label(const QFont& font, Qt::Alignment align, int min_width = 0) {
  QLabel* l = new CellLabel(min_width);
  set_text(l, kDash);
  l->setProperty("raw_text", kDash);
  l->setFont(font);
  l->setAlignment(align | Qt::AlignVCenter);
  return l;
}

QPushButton* new_button(const QString& text, int w, int h, const QString& css, const QString& tip = {}) {
  QPushButton* b = make_push_button(text);
  b->setFixedSize(w, h);
  if (!css.isEmpty()) b->setStyleSheet(css);
  if (!tip.isEmpty()) b->setToolTip(tip);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// The colours are fixed and do not follow the theme; the font size is the one thing that differs
// between the wide row and the card.
QString split_style(int px) {
  return QString(
             "QPushButton { background: #2563eb; color: #fff; font-weight: 600; border: none; border-radius: 4px; "
             "font-size: %1px; } QPushButton:hover { background: #3b82f6; } "
             "QPushButton:disabled { background: #333; color: #666; }")
      .arg(px);
}

// A label inside a frame of its own (object name CellBox or StrategyBox).
// The box keeps room for its margins around the whole label, so a narrow
// window scrolls the list sideways rather than cut a contract or strategy
// short.
QFrame* boxed(QLabel* label, const char* name, int l, int t, int r, int b) {
  // The box has no parent yet; the caller must add it to a layout, which then gives it one. The
  // label becomes a child of the box through the box's own layout.
  auto* box = new QFrame;
  box->setObjectName(name);
  auto* lay = new QHBoxLayout(box);
  lay->setContentsMargins(l, t, r, b);
  lay->setSpacing(0);
  lay->addWidget(label);
  return box;
}

QString color_css(const QString& color) { return QString("color: %1; background: transparent;").arg(color); }

// Even indexes get the panel colour and odd ones the elevated colour, which stripes the list. The
// name must be the row's objectName(), or the selector matches nothing.
QString frame_style(const char* name, int index) {
  const Theme& t = theme();
  return QString(
             "#%1 { background-color: %2; border: 1px solid %3; border-radius: %4px; margin-bottom: 2px; } "
             "#%1:hover { border-color: %5; }")
      .arg(name, t.color(index % 2 == 0 ? "bg_panel" : "bg_elevated"), t.color("border"))
      .arg(t.radius("md"))
      .arg(t.color("border_strong"));
}


// The text of the first of the keys that holds something, else a dash.
QString chain_text(const Json& data, std::initializer_list<std::string_view> keys) {
  Json v = chain_value(data, keys);
  return value::truthy(v) ? plain_text(v) : kDash;
}

// A state that is not a string gives an empty text, which state_variant() then shows as "info".
std::string lower_text(const Json& v) { return v.is_string() ? text::to_lower(v.get<std::string>()) : std::string(); }

// Every "_" of the state shown as a blank.
QString state_text(const Json& state) {
  if (state.is_null()) return kDash;
  return plain_text(state).replace('_', ' ');
}

// Expects lower case, which lower_text() provides, and the state with its underscores still in
// place.
const char* state_variant(const std::string& state) {
  return state == "monitoring" || state == "filled" ? "success" : "info";
}

// The comparison is exact, including case. "None" and every text not listed here end up as
// "danger".
const char* protection_variant(const QString& text) {
  if (text == "Protected" || text == "Full") return "success";
  if (text == "Unprotected" || text == "Partial") return "warning";
  return "danger";
}

// An absent key and an unreadable number both come back empty, so the tooltip leaves the figure
// out instead of showing a zero.
std::optional<double> md(const Json& data, const char* key) {
  if (!data.is_object() || !data.contains(key)) return std::nullopt;
  return read_finite(data.at(key));
}

QString fx(double v, int decimals) { return QString::fromStdString(text::fixed(v, decimals)); }
QString gr(double v, int decimals) { return QString::fromStdString(text::grouped(v, decimals)); }

// Builds one line per group of figures and drops a group of which nothing is readable. Bid and ask
// share a line as soon as one of them is known, with a dash for the other; a spread on its own is
// not shown. With no figure at all the result is empty, which clears the tooltip.
QString market_tooltip(const Json& data) {
  QStringList lines;
  auto bid = md(data, "md_bid"), ask = md(data, "md_ask"), spread = md(data, "md_spread");
  if (bid || ask) {
    QString line = "Bid " + (bid ? fx(*bid, 2) : kDash) + " / Ask " + (ask ? fx(*ask, 2) : kDash);
    if (spread) line += "  (spread " + fx(*spread, 2) + ")";
    lines << line;
  }
  QStringList greeks;
  if (auto v = md(data, "md_delta")) greeks << QString::fromUtf8("\u0394 ") + fx(*v, 3);
  if (auto v = md(data, "md_gamma")) greeks << QString::fromUtf8("\u0393 ") + fx(*v, 4);
  if (auto v = md(data, "md_theta")) greeks << QString::fromUtf8("\u0398 ") + fx(*v, 3);
  if (auto v = md(data, "md_vega")) greeks << "V " + fx(*v, 3);
  if (!greeks.isEmpty()) lines << greeks.join("  ");
  // The value is a fraction: 0.185 is shown as "IV 18.5%".
  if (auto v = md(data, "md_iv")) lines << "IV " + fx(*v * 100.0, 1) + "%";
  QStringList activity;
  // Cut to a whole number first, so that formatting without decimals cannot round it up: 1234.9
  // counts as 1234.
  if (auto v = md(data, "md_volume")) activity << "Vol " + gr(std::trunc(*v), 0);
  if (auto v = md(data, "md_open_interest")) activity << "OI " + gr(std::trunc(*v), 0);
  if (!activity.isEmpty()) lines << activity.join("  ");
  if (auto v = md(data, "md_breakeven")) lines << "Breakeven " + fx(*v, 2);
  if (auto v = md(data, "md_underlying")) lines << "SPX " + fx(*v, 2);
  return lines.join("\n");
}

// The first of the keys whose value reads as a whole number above 0.
long long split_quantity(const Json& data) {
  // The filled quantity comes first here, unlike in the shown quantity, where "qty" leads. A
  // fill_qty of 0 does not settle it: with a qty of 5 next to it the result is 5.
  for (const char* key : {"fill_qty", "qty", "quantity"}) {
    if (!data.contains(key)) continue;
    auto w = read_whole_display(data.at(key));
    if (w && *w > 0) return *w;
  }
  return 0;
}

void show_split(QPushButton* b, bool on) {
  // isHidden() reports the button's own flag, so the test also works while the row itself is not
  // on screen.
  if (b->isHidden() == on) b->setVisible(on);
  if (b->isEnabled() != on) b->setEnabled(on);
}

}  // namespace

// --- ListRow -------------------------------------------------------------------

ListRow::ListRow(QString signal_id, int index, QWidget* parent)
    : QFrame(parent), _signal_id(std::move(signal_id)), _index(index) {
  setAttribute(Qt::WA_StyledBackground, true);
  // The page index carries meaning: 0 is the wide row and 1 the card. Subclasses must add their
  // pages in that order.
  _stack = new QStackedLayout(this);
  _stack->setContentsMargins(0, 0, 0, 0);
}

// There is no early return for an unchanged page, because the first call has to set the size
// policies even though page 0 is already current. The call has an effect only after both pages
// were added, which is why each subclass constructor makes it at that point.
void ListRow::set_compact(bool compact) {
  int page = compact ? 1 : 0;
  if (_stack->currentIndex() != page) _stack->setCurrentIndex(page);
  // The stack would otherwise keep the wide desktop row's minimum width.
  for (int i = 0; i < _stack->count(); ++i) {
    auto policy = i == page ? QSizePolicy::Preferred : QSizePolicy::Ignored;
    QWidget* w = _stack->widget(i);
    if (w->sizePolicy().horizontalPolicy() != policy) w->setSizePolicy(policy, policy);
  }
}

bool ListRow::is_compact() const { return _stack->currentIndex() == 1; }

void ListRow::_apply_style(int index) {
  _index = index;
  // The temporary byte array lives until the call is over, which is enough because frame_style()
  // copies the name into its result.
  put_style(this, frame_style(objectName().toUtf8().constData(), index));
}

// --- PositionRow -----------------------------------------------------------------

PositionRow::PositionRow(const QString& signal_id, const Json& data, QWidget* parent, int index)
    : ListRow(signal_id, index, parent) {
  // Set before _apply_style() so that the row's style sheet, which selects by this name, applies.
  // update_data() comes last because it writes to labels that the two build methods create.
  setObjectName("PositionRow");
  auto* desk = new QWidget;
  auto* card = new QWidget;
  build_desktop(desk);
  build_compact(card);
  _stack->addWidget(desk);
  _stack->addWidget(card);
  set_compact(false);
  _apply_style(index);
  update_data(data);
}

// Called once for each page, so a button of the wide row and its twin on the card emit the same
// signal. The id is read from the row at the time of the click.
void PositionRow::wire(QPushButton* tp, QPushButton* sl, QPushButton* split, QPushButton* close) {
  auto on_click = [this](QPushButton* button, void (PositionRow::*signal)(const QString&)) {
    connect(button, &QPushButton::clicked, this, [this, signal] { Q_EMIT(this->*signal)(_signal_id); });
  };
  on_click(tp, &PositionRow::edit_tp_requested);
  on_click(sl, &PositionRow::edit_sl_requested);
  on_click(split, &PositionRow::split_requested);
  on_click(close, &PositionRow::close_requested);
}

void PositionRow::build_desktop(QWidget* page) {
  const Theme& t = theme();
  auto* lay = new QHBoxLayout(page);
  lay->setContentsMargins(8, 5, 8, 5);
  lay->setSpacing(4);
  QFont def = t.font("base");
  // The slot is a reference to the member pointer, so one call both stores the label and places
  // it. The order of the calls below is the order of the columns, and the widths are minimums, not
  // fixed sizes.
  auto cell = [&](QLabel*& slot, int width, Qt::Alignment align, const QFont& font) {
    slot = new_label(font, align, width);
    slot->setStyleSheet("background: transparent;");
    lay->addWidget(boxed(slot, "CellBox", 6, 3, 6, 3));
  };
  cell(_d.contract, 130, Qt::AlignLeft, t.font("sm", true));
  _d.strategy = new_label(t.font("xs", true), Qt::AlignHCenter, 50);
  _d.strategy_box = boxed(_d.strategy, "StrategyBox", 8, 2, 8, 2);
  lay->addWidget(_d.strategy_box);
  cell(_d.qty, 30, Qt::AlignHCenter, def);
  cell(_d.entry, 55, Qt::AlignRight, def);
  cell(_d.mark, 55, Qt::AlignRight, def);
  cell(_d.pnl, 70, Qt::AlignRight, t.font("sm", true));
  cell(_d.pnl_pct, 55, Qt::AlignRight, def);
  cell(_d.tp, 55, Qt::AlignRight, def);
  cell(_d.sl, 55, Qt::AlignRight, def);
  _d.protection = new_label(t.font("xs", true), Qt::AlignHCenter, 70);
  _d.protection->setFixedHeight(26);
  lay->addWidget(_d.protection);
  _d.state = new_label(t.font("xs", true), Qt::AlignHCenter, 80);
  _d.state->setFixedHeight(26);
  lay->addWidget(_d.state);
  _d.age = new_label(def, Qt::AlignHCenter, 38);
  _d.age->setStyleSheet(color_css(t.color("text_muted")));
  lay->addWidget(_d.age);
  _d.tp_btn = new_button("TP", 44, 30, t.button("primary"), "Edit Take Profit");
  _d.sl_btn = new_button("SL", 44, 30, t.button("danger"), "Edit Stop Loss");
  _d.split_btn = new_button("Split", 50, 30, split_style(11), "Split position into sub-positions with different TP targets");
  _d.close_btn = new_button("Close", 62, 30, t.button("danger"), "Close this position");
  // Starts hidden; update_data() shows it once the quantity is above 1.
  _d.split_btn->setVisible(false);
  for (auto* b : {_d.tp_btn, _d.sl_btn, _d.split_btn, _d.close_btn}) lay->addWidget(b);
  wire(_d.tp_btn, _d.sl_btn, _d.split_btn, _d.close_btn);
}

void PositionRow::build_compact(QWidget* page) {
  const Theme& t = theme();
  auto* lay = new QVBoxLayout(page);
  lay->setContentsMargins(10, 8, 10, 8);
  lay->setSpacing(4);

  auto* l1 = new QHBoxLayout;
  l1->setSpacing(6);
  _c.contract = new_label(t.font("base", true), Qt::AlignLeft);
  _c.strategy = new_label(t.font("xs", true), Qt::AlignLeft);
  _c.state = new_label(t.font("xs", true), Qt::AlignHCenter);
  _c.pnl_pct = new_label(t.font("base", true), Qt::AlignRight);
  // The stretch factor gives the contract all spare width, which pushes strategy, state and
  // percentage to the right edge.
  l1->addWidget(_c.contract, 1);
  l1->addWidget(_c.strategy);
  l1->addWidget(_c.state);
  l1->addWidget(_c.pnl_pct);
  lay->addLayout(l1);

  auto* l2 = new QHBoxLayout;
  l2->setSpacing(10);
  QString secondary = color_css(t.color("text_secondary"));
  // Goes through the addresses of the members so that each new label is stored in its own slot.
  for (QLabel** slot : {&_c.qty, &_c.entry, &_c.mark}) {
    *slot = new_label(t.font("sm"), Qt::AlignLeft);
    (*slot)->setStyleSheet(secondary);
    l2->addWidget(*slot);
  }
  l2->addStretch(1);
  _c.pnl = new_label(t.font("sm", true), Qt::AlignRight);
  l2->addWidget(_c.pnl);
  lay->addLayout(l2);

  auto* l3 = new QHBoxLayout;
  l3->setSpacing(8);
  QString muted = color_css(t.color("text_muted"));
  for (QLabel** slot : {&_c.tp, &_c.sl, &_c.age}) {
    *slot = new_label(t.font("xs"), Qt::AlignLeft);
    (*slot)->setStyleSheet(muted);
    l3->addWidget(*slot);
  }
  l3->addStretch(1);
  // The card's small buttons lose their text to the application's button padding.
  const QString tight = " QPushButton { padding: 0px; }";
  // TP and SL carry just the padding rule here and no tooltip, while Split and Close add it to
  // their own style.
  _c.tp_btn = new_button("TP", 30, 24, tight);
  _c.sl_btn = new_button("SL", 30, 24, tight);
  _c.split_btn = new_button("Split", 42, 24, split_style(10) + tight);
  _c.close_btn = new_button("Close", 55, 24, t.button("danger") + tight);
  _c.split_btn->setVisible(false);
  for (auto* b : {_c.tp_btn, _c.sl_btn, _c.split_btn, _c.close_btn}) l3->addWidget(b);
  lay->addLayout(l3);
  wire(_c.tp_btn, _c.sl_btn, _c.split_btn, _c.close_btn);
}

void PositionRow::update_data(const Json& input) {
  static const Json empty = Json::object();
  // Both operands are lvalues, so this binds a reference without copying the record. Input that is
  // not an object is read as an empty one, and its missing fields show as dashes.
  const Json& data = input.is_object() ? input : empty;
  const Theme& t = theme();

  QString contract = contract_text(data);
  QString strategy = chain_text(data, {"strategy_id", "strategy"});
  // The first usable key wins. chain_value() passes over a zero as it does over a missing value,
  // which would lose a break-even P&L; the P&L fields below are therefore read with
  // present_value().
  QString qty = _format_qty(chain_value(data, {"qty", "fill_qty", "quantity", "quantity_requested"}));
  QString entry = _format_price(chain_value(data, {"fill_price", "entry_price"}));
  QString mark = _format_price(chain_value(data, {"mark_price", "current_price"}));
  QString tp = _format_price(chain_value(data, {"tp_price"}));
  QString sl = _format_price(chain_value(data, {"sl_price"}));
  // The state is kept as a value of its own because it is needed twice: with blanks for the text
  // and in its original form for the badge.
  Json state_v = data.contains("state") ? data.at("state") : Json();
  QString state = state_text(state_v);
  QString age = _format_age(chain_value(data, {"age_sec", "age_seconds", "age"}));
  Json pnl_v = present_value(data, {"unreal_pnl", "unrealized_pnl", "pnl"});
  QString pnl = _format_money(pnl_v);
  QString pnl_pct = _format_pct(present_value(data, {"unreal_pnl_pct", "unrealized_pnl_pct", "pnl_pct"}));

  put_both(_d.contract, _c.contract, contract);
  put_both(_d.strategy, _c.strategy, strategy);
  // A quantity of 2 reads "2" in the wide row, where the column tells what it is, and "Qty 2" on
  // the card, which has no columns.
  put_both(_d.qty, _c.qty, qty, "Qty ");
  put_both(_d.entry, _c.entry, entry, "E ");
  put_both(_d.mark, _c.mark, mark, "M ");
  put_both(_d.tp, _c.tp, tp, "TP ");
  put_both(_d.sl, _c.sl, sl, "SL ");
  put_both(_d.state, _c.state, state);
  put_both(_d.age, _c.age, age, QString::fromUtf8("\u00b7 "));
  put_both(_d.pnl, _c.pnl, pnl);
  put_both(_d.pnl_pct, _c.pnl_pct, pnl_pct);

  // The percentage takes its colour from the money value too, so the two figures cannot disagree
  // about gain or loss.
  QString pnl_css = color_css(t.pnl_color(pnl_v));
  for (QLabel* l : {_d.pnl, _d.pnl_pct, _c.pnl, _c.pnl_pct}) put_style(l, pnl_css);

  QString sc = Theme::strategy_color(strategy.toStdString());
  put_style(_d.strategy, "color: #ffffff; background: transparent;");
  // Qt reads eight hex digits as alpha first, so "#2563eb" becomes "#302563eb": the same colour at
  // 48 of 255 opacity. This relies on a strategy colour in the six-digit form.
  QString pill_bg = "#30" + sc.mid(1);
  put_style(_d.strategy_box,
            QString("#StrategyBox { border: 1px solid %1; border-radius: 4px; background-color: %2; }").arg(sc, pill_bg));
  put_style(_c.strategy, color_css(sc));

  QString badge = t.badge_style(state_variant(lower_text(state_v)));
  put_style(_d.state, badge);
  put_style(_c.state, badge);

  try {
    QString tip = market_tooltip(data);
    if (toolTip() != tip) setToolTip(tip);
  } catch (const std::exception&) {
    // An unreadable quote leaves the last tooltip; the row still updates.
  }

  // A status in the record takes precedence; otherwise it is derived from the two exit prices.
  Json prot_v = chain_value(data, {"protection_status", "protection"});
  QString protection;
  if (value::truthy(prot_v)) {
    protection = plain_text(prot_v);
  } else {
    // Counts the formatted texts, so a price that was formatted as a dash counts as absent. A take
    // profit without a stop loss gives 1, thus "Partial" and a warning badge.
    int shown = (tp != kDash) + (sl != kDash);
    protection = shown == 2 ? "Full" : shown == 1 ? "Partial" : "None";
  }
  put_text(_d.protection, protection);
  put_style(_d.protection, t.badge_style(protection_variant(protection)));

  // Each update enables these buttons again, so disabling one from outside lasts no longer than
  // until the next record arrives.
  for (auto* b : {_d.close_btn, _c.close_btn, _d.tp_btn, _d.sl_btn, _c.tp_btn, _c.sl_btn})
    if (!b->isEnabled()) b->setEnabled(true);
  // A quantity of 1 cannot be divided, so Split is offered from 2 on.
  bool split = split_quantity(data) > 1;
  show_split(_d.split_btn, split);
  show_split(_c.split_btn, split);
}

// Affects the take-profit and stop-loss buttons of both pages; Split and Close stay as they are.
// Equal values of isHidden() and enabled mean that the button is in the wrong state.
void PositionRow::set_feature_editor_enabled(bool enabled) {
  _editor_enabled = enabled;
  for (auto* b : {_d.tp_btn, _d.sl_btn, _c.tp_btn, _c.sl_btn})
    if (b->isHidden() == enabled) b->setVisible(enabled);
}

// Adds the look of the inner cell boxes to the frame style. One sheet on the row covers them all,
// so a new index or theme mode needs no pass over the cells.
void PositionRow::_apply_style(int index) {
  _index = index;
  const Theme& t = theme();
  QString cell_bg = t.mode() == "dark" ? "#1a1f2e" : "#e8ecf2";
  put_style(this, frame_style("PositionRow", index) +
                      QString(" #CellBox { background-color: %1; border: 1px solid %2; border-radius: 4px; padding: 0; }")
                          .arg(cell_bg, t.color("border")));
}

void PositionRow::mouseDoubleClickEvent(QMouseEvent* event) {
  try {
    Q_EMIT chart_requested(_signal_id);
  } catch (const std::exception&) {
    // A failing chart request must not stop the frame's own handling.
  }
  QFrame::mouseDoubleClickEvent(event);
}

// --- ClosedTradeRow ----------------------------------------------------------------

ClosedTradeRow::ClosedTradeRow(const QString& signal_id, const Json& data, QWidget* parent, int index)
    : ListRow(signal_id, index, parent) {
  // As in PositionRow, the name precedes the styling and the data comes last. There are no buttons
  // here, so nothing is wired.
  setObjectName("ClosedTradeRow");
  const Theme& t = theme();
  QFont def = t.font("base");

  auto* desk = new QWidget;
  auto* dl = new QHBoxLayout(desk);
  dl->setContentsMargins(10, 6, 10, 6);
  dl->setSpacing(8);
  // Stores the label in its member and appends it to the wide row; the calls below thus give the
  // column order.
  auto add = [&](QLabel*& slot, int w, Qt::Alignment a, const QFont& f) {
    slot = new_label(f, a, w);
    dl->addWidget(slot);
  };
  add(_d.time, 70, Qt::AlignLeft, def);
  _d.time->setStyleSheet(color_css(t.color("text_muted")));
  add(_d.contract, 170, Qt::AlignLeft, t.font("base", true));
  add(_d.strategy, 60, Qt::AlignLeft, t.font("xs", true));
  add(_d.qty, 40, Qt::AlignRight, def);
  add(_d.entry, 65, Qt::AlignRight, def);
  add(_d.exit, 65, Qt::AlignRight, def);
  add(_d.pnl, 90, Qt::AlignRight, t.font("base", true));
  add(_d.pnl_pct, 65, Qt::AlignRight, def);
  add(_d.reason, 110, Qt::AlignLeft, def);
  // Takes the spare width at the end, so the columns keep to the left in a wide window.
  dl->addStretch(1);

  auto* card = new QWidget;
  auto* cl = new QVBoxLayout(card);
  cl->setContentsMargins(10, 6, 10, 6);
  cl->setSpacing(2);
  auto* l1 = new QHBoxLayout;
  l1->setSpacing(6);
  _c.contract = new_label(t.font("base", true), Qt::AlignLeft);
  _c.pnl = new_label(t.font("base", true), Qt::AlignRight);
  l1->addWidget(_c.contract, 1);
  l1->addWidget(_c.pnl);
  cl->addLayout(l1);
  auto* l2 = new QHBoxLayout;
  l2->setSpacing(8);
  QString secondary = color_css(t.color("text_secondary"));
  // The card has no quantity label; that figure appears in the wide row alone.
  for (QLabel** slot : {&_c.time, &_c.strategy, &_c.entry, &_c.exit}) {
    *slot = new_label(t.font("xs"), Qt::AlignLeft);
    (*slot)->setStyleSheet(secondary);
    l2->addWidget(*slot);
  }
  l2->addStretch(1);
  _c.pnl_pct = new_label(t.font("xs", true), Qt::AlignRight);
  l2->addWidget(_c.pnl_pct);
  cl->addLayout(l2);
  auto* l3 = new QHBoxLayout;
  _c.reason = new_label(t.font("xs"), Qt::AlignLeft);
  _c.reason->setStyleSheet(color_css(t.color("text_muted")));
  l3->addWidget(_c.reason);
  l3->addStretch(1);
  cl->addLayout(l3);

  _stack->addWidget(desk);
  _stack->addWidget(card);
  set_compact(false);
  _apply_style(index);
  update_data(data);
}

void ClosedTradeRow::update_data(const Json& input) {
  static const Json empty = Json::object();
  const Json& data = input.is_object() ? input : empty;
  const Theme& t = theme();
  QString time = closed_trade_time(data);
  QString contract = contract_text(data);
  QString strategy = chain_text(data, {"strategy_id", "strategy"});
  QString qty = _format_qty(chain_value(data, {"qty", "fill_qty", "quantity", "quantity_requested"}));
  QString entry = _format_price(chain_value(data, {"fill_price", "entry_price"}));
  QString exit = _format_price(chain_value(data, {"exit_price"}));
  // The realized figure is preferred over the general "pnl", and the percentage below follows the
  // same preference.
  Json pnl_v = present_value(data, {"realized_pnl", "pnl"});
  QString pnl = _format_money(pnl_v);
  QString pnl_pct = _format_pct(present_value(data, {"realized_pnl_pct", "pnl_pct"}));
  QString reason = chain_text(data, {"exit_reason", "close_reason"});

  put_both(_d.time, _c.time, time);
  put_both(_d.contract, _c.contract, contract);
  put_both(_d.strategy, _c.strategy, strategy);
  // Written to one label only, since the card has no counterpart for it.
  put_text(_d.qty, qty);
  put_both(_d.entry, _c.entry, entry, "E ");
  put_both(_d.exit, _c.exit, exit, "X ");
  put_both(_d.pnl, _c.pnl, pnl);
  put_both(_d.pnl_pct, _c.pnl_pct, pnl_pct);
  put_both(_d.reason, _c.reason, reason);

  QString pnl_css = color_css(t.pnl_color(pnl_v));
  for (QLabel* l : {_d.pnl, _d.pnl_pct, _c.pnl, _c.pnl_pct}) put_style(l, pnl_css);
  QString sc = color_css(Theme::strategy_color(strategy.toStdString()));
  put_style(_d.strategy, sc);
  put_style(_c.strategy, sc);
}

// --- PositionList --------------------------------------------------------------------

PositionList::PositionList(RowClass row_class, const QString& empty_text, QWidget* parent)
    : QFrame(parent), _row_class(row_class) {
  setObjectName("PositionList");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(6);
  _empty = make_label(empty_text);
  _empty->setAlignment(Qt::AlignCenter);
  _empty->setStyleSheet(QString("color: %1; padding: 16px;").arg(theme().color("text_muted")));
  // The label keeps its place at index 0 even while hidden, so row i sits at layout index i + 1.
  // The stretch after it must stay last.
  _layout->addWidget(_empty);
  _layout->addStretch(1);
}

// Creates a row with the list as its parent but does not place it; update_positions() puts it into
// the layout. A closed-trade row has no signals to forward and returns early.
ListRow* PositionList::make_row(const QString& id, const Json& data, int index) {
  ++_created;
  if (_row_class == RowClass::ClosedTrade) return new ClosedTradeRow(id, data, this, index);
  auto* row = new PositionRow(id, data, this, index);
  // Queued: the dashboard's dialogs must not run inside the row's click
  // handler while a refresh may delete the row.
  auto q = Qt::QueuedConnection;
  connect(row, &PositionRow::close_requested, this, &PositionList::close_requested, q);
  connect(row, &PositionRow::edit_tp_requested, this, &PositionList::edit_tp_requested, q);
  connect(row, &PositionRow::edit_sl_requested, this, &PositionList::edit_sl_requested, q);
  connect(row, &PositionRow::split_requested, this, &PositionList::split_requested, q);
  connect(row, &PositionRow::chart_requested, this, &PositionList::chart_requested, q);
  // A row created after the switch was set would otherwise show its editor buttons regardless of
  // it.
  row->set_feature_editor_enabled(_editor_enabled);
  return row;
}

// The row leaves the layout and the list at once, but is deleted from the event loop, because one
// of its own event handlers may still be running.
void PositionList::drop_row(ListRow* row) {
  _layout->removeWidget(row);
  row->hide();
  row->setParent(nullptr);
  row->deleteLater();
}

// Builds the new order first, then drops what is gone, then fixes the layout. With rows A and B
// and records for B and C, B is updated, C is created, A is dropped and the order becomes B, C.
// Anything but an array empties the list.
void PositionList::update_positions(const Json& positions) {
  std::vector<std::pair<QString, ListRow*>> order;
  std::unordered_set<std::string> seen;
  bool changed = false;
  if (positions.is_array()) {
    int index = 0;
    for (const Json& item : positions) {
      // Counts skipped records too, so it is just a provisional index for the row's first style;
      // the layout pass below sets the final one.
      int position = index++;
      // Without an id a record could not be matched to its row on the next update, so it gets
      // none.
      if (!item.is_object() || !item.contains("signal_id") || item.at("signal_id").is_null()) continue;
      QString id = plain_text(item.at("signal_id"));
      if (id.isEmpty()) continue;
      if (!seen.insert(id.toStdString()).second) {
        // A later record of an id already placed updates that row.
        for (auto& [oid, r] : order)
          if (oid == id) r->update_data(item);
        continue;
      }
      // Searches _rows, which holds the previous order until the end of the method; rows created
      // in this pass are not in it, which is why repeated ids are handled above.
      ListRow* row = this->row(id);
      if (row) {
        row->update_data(item);
      } else {
        row = make_row(id, item, position);
        // Set before the row enters the layout, so it does not first claim the width of the wide
        // page.
        row->set_compact(_compact);
        changed = true;
      }
      order.emplace_back(id, row);
    }
  }
  // Has to run before _rows is replaced, since afterwards no pointer to the vanished rows would be
  // left.
  for (auto& [id, row] : _rows) {
    if (!seen.count(id.toStdString())) {
      drop_row(row);
      changed = true;
    }
  }
  // With nothing created or dropped, both lists hold the same rows and only their order can
  // differ. An unchanged order skips the layout work altogether.
  if (!changed && order.size() == _rows.size()) {
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i].second != _rows[i].second) changed = true;
  }
  _rows = std::move(order);
  if (changed) {
    // The layout holds the empty label first and the stretch last.
    for (std::size_t i = 0; i < _rows.size(); ++i) {
      ListRow* row = _rows[i].second;
      // Going from the top, every row before i is already in place, so only misplaced ones move.
      // When A, B, C becomes C, A, B, moving C to the front also puts A and B right. A new row has
      // index -1 and is simply inserted.
      if (_layout->indexOf(row) != static_cast<int>(i) + 1) {
        _layout->removeWidget(row);
        _layout->insertWidget(static_cast<int>(i) + 1, row);
      }
      // A row's stripe depends on its position, so it is set again after each change of order.
      row->_apply_style(static_cast<int>(i));
    }
  }
  bool empty = _rows.empty();
  if (_empty->isHidden() == empty) _empty->setVisible(empty);
}

void PositionList::set_compact(bool compact) {
  if (compact == _compact) return;
  // Remembered for rows that update_positions() creates later.
  _compact = compact;
  for (auto& [id, row] : _rows) row->set_compact(compact);
}

void PositionList::set_feature_editor_enabled(bool enabled) {
  // Stored for make_row() as well; closed-trade rows have no editor buttons and are passed over by
  // the cast below.
  _editor_enabled = enabled;
  for (auto& [id, row] : _rows)
    if (auto* p = qobject_cast<PositionRow*>(row)) p->set_feature_editor_enabled(enabled);
}

// The vector is emptied right after the loop because the dropped rows will be deleted and their
// pointers must not be used again.
void PositionList::clear() {
  for (auto& [id, row] : _rows) drop_row(row);
  _rows.clear();
  _empty->setVisible(true);
}

// Returned from top to bottom. The list keeps ownership, and a pointer is good only until an
// update or clear() drops its row.
std::vector<ListRow*> PositionList::rows() const {
  std::vector<ListRow*> out;
  for (const auto& [id, row] : _rows) out.push_back(row);
  return out;
}

// A linear search by id; nullptr means that there is no such row, which update_positions() takes
// as the cue to create one.
ListRow* PositionList::row(const QString& signal_id) const {
  for (const auto& [id, row] : _rows)
    if (id == signal_id) return row;
  return nullptr;
}

}  // namespace morvane::ui

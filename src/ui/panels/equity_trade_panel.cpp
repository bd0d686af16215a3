/*
 * Builds a trading form for stocks and options, together with a list of held positions that can be
 * closed. User actions are checked on the GUI thread, and their inputs are copied into a named
 * worker task that makes the blocking connection call. The answer returns through the shared
 * `Delivery` to an `_apply_…` method or small lambda, which updates the widgets. Busy flags allow
 * one symbol search, parameter load, order and position refresh at a time, and `_closing` holds
 * the contracts being closed. Searches, parameter loads and refreshes asked for meanwhile are
 * remembered and run when the current one answers.
 */
#include "ui/panels/equity_trade_panel.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStringListModel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "equity/manual_trade_connection.h"
#include "marketdata/market_data_connection.h"
#include "ui/i18n/qt_text.h"
#include "ui/panels/background_tasks.h"
#include "ui/theme/theme.h"

namespace morvane::ui {

namespace {

// The logger is created on first use, and C++ makes that initialisation thread-safe. This matters
// because the worker tasks log through it as well as the GUI thread.
log::Logger& logger() {
  static log::Logger lg = log::get("ui.equity_trade_panel");
  return lg;
}

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

const QString DASH = QStringLiteral("—");
constexpr const char* FIELD_STYLE =
    "background: #2d3138; color: #e8e8e8; border: 1px solid #5a6472; border-radius: 5px; padding: 6px 8px; "
    "font-size: 13px;";
constexpr const char* CHOICE_STYLE =
    "QComboBox { background: #2d3138; color: #e8e8e8; border: 1px solid #5a6472; border-radius: 5px; "
    "padding: 5px 8px; font-size: 13px; }";
// `side`: the inner spacing left and right; the fixed-width buttons ("↻",
// "Close") keep less, so their text is not cut.
QString button_style(const char* bg, const char* border, int side = 14) {
  // The two-argument `arg` fills `%1` and both places of `%2` in one pass, so the hover background
  // equals the border colour. The second `arg` then fills `%3`; with the default of 14 the padding
  // reads `7px 14px`.
  return QString("QPushButton { background: %1; color: #f0f0f0; border: 1px solid %2; border-radius: 5px; "
                 "padding: 7px %3px; font-weight: 600; font-size: 13px; } "
                 "QPushButton:hover { background: %2; } "
                 "QPushButton:disabled { color: #8b97a6; }")
      .arg(bg, border)
      .arg(side);
}

// Trims and upper-cases before asking, so " spx " is tested as "SPX". `submit` refuses a symbol
// that matches, and the callers of `_load_option_params` in the type switch and the suggestion
// pick skip it.
bool is_forbidden(const QString& symbol) { return equity::is_forbidden_symbol(s(symbol.trimmed().toUpper())); }

// A missing key and a value of another type both give an empty string, so callers can test for
// `empty()` alone and broker data of an unexpected shape does not throw here.
std::string text_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Missing or non-numeric values read as 0.0, which a caller cannot tell from a real zero.
double number_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}
// Searching backwards from position 0 can match only at the start, so this is a prefix test. It
// depends on the wording of the error text: if that wording changes, the position refresh after a
// timed-out order or close no longer happens.
bool timed_out(const Json& result) { return text_of(result, "error").rfind("Manual task timed out", 0) == 0; }

// Blanks and the dash trimmed from both ends.
QString trim_dashes(QString t) {
  // Only the em dash (U+2014) and white space are stripped; an ordinary hyphen at either end of a
  // name stays.
  auto strip = [](QChar c) { return c.isSpace() || c == QChar(0x2014); };
  int a = 0, b = static_cast<int>(t.size());
  while (a < b && strip(t[a])) ++a;
  while (b > a && strip(t[b - 1])) --b;
  // When everything was stripped, `a` equals `b` and the result is empty, which `_apply_search`
  // uses to skip a match without symbol and name.
  return t.mid(a, b - a);
}

}  // namespace

// --- Texts ------------------------------------------------------------------------------------

QString equity_suggestion_label(const Json& match) {
  // A symbol "ABC" with the name "Abc Corp" gives "ABC — Abc Corp". Without a name the trim leaves
  // "ABC", and without a symbol it leaves "Abc Corp", so no dash dangles at an end.
  const QString symbol = q(text_of(match, "symbol"));
  const QString name = q(text_of(match, "name"));
  return trim_dashes(symbol + QStringLiteral(" — ") + name);
}

QString expiry_display(const std::string& expiry) {
  // Accepts exactly eight ASCII digits; text of any other form is shown unchanged instead of being
  // cut into wrong pieces.
  const bool digits = expiry.size() == 8 && std::all_of(expiry.begin(), expiry.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      });
  if (!digits) return q(expiry);
  // "20250117" becomes "01/17/2025": month from offset 4, day from offset 6, year from offset 0.
  return q(expiry.substr(4, 2) + "/" + expiry.substr(6, 2) + "/" + expiry.substr(0, 4));
}

// The 'g' format drops trailing zeros, so 150.0 shows as "150" and 152.5 as "152.5".
QString general_number(double value) { return QString::number(value, 'g', 6); }

QString position_description(const Json& p, bool with_size) {
  QString desc;
  const QString symbol = q(text_of(p, "symbol"));
  // An option reads like "ABC 150C 20250117", with strike and right joined and the expiry left
  // raw. Any other `sec_type`, including a missing one, is labelled as stock.
  if (text_of(p, "sec_type") == "OPT") {
    desc = symbol + " " + general_number(number_of(p, "strike")) + q(text_of(p, "right")).toUpper() + " " +
           q(text_of(p, "expiry"));
  } else {
    desc = symbol + " (stock)";
  }
  // The position rows ask for size and average cost; the close dialog leaves them out.
  if (with_size)
    desc += QStringLiteral("   ×") + general_number(number_of(p, "qty")) + "   @ " +
            q(text::fixed(number_of(p, "avg_cost"), 2));
  return desc;
}

// --- Construction -------------------------------------------------------------------------------

EquityTradePanel::EquityTradePanel(equity::ManualTradeConnection* manual_conn, MarketDataConnection* data_conn,
                                   WorkerThreads& tasks, QWidget* parent)
    : QWidget(parent),
      _manual(manual_conn),
      _data(data_conn),
      _tasks(tasks),
      _delivery(std::make_shared<Delivery>(this)) {
  // The style sheet set next selects this widget by its object name, so the two strings must stay
  // equal.
  setObjectName("equityTradePanel");
  // The group's background shows through (the global rule paints every widget).
  setStyleSheet("QWidget#equityTradePanel, QWidget#equitySymbolBox { background: transparent; }");
  const Theme& t = theme();
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);

  auto* note = make_label("Isolated from SPXW signals. Equities & non-SPXW options only.");
  note->setStyleSheet(QString("color: %1; %2; background: transparent;").arg(t.color("text_muted"), t.font_css("xs")));
  v->addWidget(note);

  _banner = new QLabel();  // outside text (broker errors) goes here: plain text only
  _banner->setTextFormat(Qt::PlainText);
  _banner->setObjectName("equityBanner");
  _banner->setWordWrap(true);
  _banner->hide();
  v->addWidget(_banner);

  auto label_style = QString("color: %1; %2; background: transparent;").arg(t.color("text_secondary"), t.font_css("sm"));
  auto* type_row = new QHBoxLayout();
  auto* type_label = make_label("Type:");
  type_label->setStyleSheet(label_style);
  _type = new QComboBox();
  _type->setStyleSheet(CHOICE_STYLE);
  add_item(_type, "Stock", QString("stock"));
  add_item(_type, "Option", QString("option"));
  type_row->addWidget(type_label);
  type_row->addWidget(_type, 1);
  v->addLayout(type_row);

  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(6);
  int row = 0;
  // Adds one label and field pair to the next grid row. When a group is given, both widgets go
  // into it, so `_update_rows` can show or hide the whole row; rows with a null group stay
  // visible.
  auto add_field = [&](const char* text, QWidget* field, std::vector<QWidget*>* group) {
    auto* l = make_label(text);
    l->setStyleSheet(label_style);
    grid->addWidget(l, row, 0);
    grid->addWidget(field, row, 1);
    if (group) {
      group->push_back(l);
      group->push_back(field);
    }
    ++row;
  };

  auto* symbol_box = new QWidget();
  symbol_box->setObjectName("equitySymbolBox");
  auto* symbol_row = new QHBoxLayout(symbol_box);
  symbol_row->setContentsMargins(0, 0, 0, 0);
  symbol_row->setSpacing(6);
  _symbol = new QLineEdit();
  _symbol->setObjectName("equitySymbol");
  set_placeholder_text(_symbol, "Type name or ticker (e.g. apple)");
  _symbol->setStyleSheet(QString("QLineEdit { %1 }").arg(FIELD_STYLE));
  _search_btn = make_push_button("Search");
  _search_btn->setStyleSheet(button_style("#2d3138", "#5a6472"));
  symbol_row->addWidget(_symbol, 1);
  symbol_row->addWidget(_search_btn);
  add_field("Symbol", symbol_box, nullptr);

  _underlying = make_label("Underlying: —");
  _underlying->setObjectName("equityUnderlying");
  _underlying->setStyleSheet(
      QString("color: %1; %2; background: transparent;").arg(t.color("text_secondary"), t.font_css("sm", true)));
  // Spans both columns and advances `row` by hand, because `add_field` is not used here and the
  // next field would otherwise land in the same row.
  grid->addWidget(_underlying, row++, 0, 1, 2);

  _right = new QComboBox();
  _right->setStyleSheet(CHOICE_STYLE);
  add_item(_right, "Call", QString("C"));
  add_item(_right, "Put", QString("P"));
  add_field("Right", _right, &_option_row_widgets);

  _strike = new QDoubleSpinBox();
  _strike->setDecimals(2);
  // This range and the value 100 hold only until `_apply_params` replaces them with the strikes
  // loaded for a symbol.
  _strike->setRange(0.5, 1000000.0);
  _strike->setValue(100.0);
  _strike->setStyleSheet(QString("QDoubleSpinBox { %1 }").arg(FIELD_STYLE));
  add_field("Strike", _strike, &_option_row_widgets);

  _expiry = new QComboBox();
  _expiry->setEditable(true);
  _expiry->setStyleSheet(CHOICE_STYLE);
  add_field("Expiry", _expiry, &_option_row_widgets);

  _action = new QComboBox();
  _action->setStyleSheet(CHOICE_STYLE);
  add_item(_action, "Buy", QString("BUY"));
  add_item(_action, "Sell", QString("SELL"));
  add_field("Action", _action, nullptr);

  _qty = new QSpinBox();
  _qty->setRange(1, 1000000);
  _qty->setValue(1);
  _qty->setStyleSheet(QString("QSpinBox { %1 }").arg(FIELD_STYLE));
  add_field("Quantity", _qty, nullptr);

  _order_type = new QComboBox();
  _order_type->setStyleSheet(CHOICE_STYLE);
  add_item(_order_type, "Market", QString("MKT"));
  add_item(_order_type, "Limit", QString("LMT"));
  add_field("Order Type", _order_type, nullptr);

  _limit = new QDoubleSpinBox();
  _limit->setDecimals(2);
  _limit->setRange(0.01, 1000000.0);
  _limit->setValue(1.0);
  _limit->setStyleSheet(QString("QDoubleSpinBox { %1 }").arg(FIELD_STYLE));
  add_field("Limit Price", _limit, &_limit_row_widgets);
  grid->setColumnStretch(1, 1);
  v->addLayout(grid);

  _submit_btn = make_push_button("Submit Order");
  _submit_btn->setStyleSheet(button_style("#1f6feb", "#3b82f6"));
  v->addWidget(_submit_btn);

  auto* header = new QHBoxLayout();
  auto* title = make_label("Manual Positions");
  title->setStyleSheet(
      QString("color: %1; %2; background: transparent;").arg(t.color("text_secondary"), t.font_css("base", true)));
  _refresh_btn = make_push_button("↻");
  _refresh_btn->setFixedWidth(34);
  _refresh_btn->setStyleSheet(button_style("#2d3138", "#5a6472", 0));
  header->addWidget(title);
  header->addStretch();
  header->addWidget(_refresh_btn);
  v->addLayout(header);
  _positions_layout = new QVBoxLayout();
  _positions_layout->setSpacing(4);
  v->addLayout(_positions_layout);
  v->addStretch();

  _completer_model = new QStringListModel(this);
  _completer = new QCompleter(_completer_model, this);
  _completer->setCaseSensitivity(Qt::CaseInsensitive);
  // Labels start with the ticker and carry the name after it, so typed text has to match anywhere:
  // "corp" finds "ABC — Abc Corp", which prefix matching would miss.
  _completer->setFilterMode(Qt::MatchContains);
  _completer->setCompletionMode(QCompleter::PopupCompletion);
  _completer->setMaxVisibleItems(EQUITY_MAX_SUGGESTIONS);
  _symbol->setCompleter(_completer);

  _search_timer = new QTimer(this);
  // Starting a running timer restarts it, so each edit pushes the search back and only a pause in
  // typing triggers it.
  _search_timer->setSingleShot(true);
  _search_timer->setInterval(EQUITY_SEARCH_DEBOUNCE_MS);

  // The signals are connected after the combo boxes are filled, since adding the first item
  // already changes the current index. Switching to options with a symbol in the field loads its
  // parameters at once; a symbol that was typed, not picked, is enough.
  connect(_type, &QComboBox::currentIndexChanged, this, [this] {
    _update_rows();
    const QString sym = _symbol->text().trimmed().toUpper();
    if (_is_option() && !sym.isEmpty() && !is_forbidden(sym)) _load_option_params(s(sym));
  });
  connect(_order_type, &QComboBox::currentIndexChanged, this, [this] { _update_rows(); });
  // `textEdited` fires for user input but not for `setText`, so writing the picked ticker into the
  // field does not start another search.
  connect(_symbol, &QLineEdit::textEdited, this, &EquityTradePanel::_on_symbol_edited);
  connect(_symbol, &QLineEdit::returnPressed, this, [this] {
    // Return that picked a suggestion is the pick, not a search.
    if (_completer->popup() && _completer->popup()->isVisible()) return;
    run_search(true);
  });
  connect(_search_btn, &QPushButton::clicked, this, [this] { run_search(true); });
  connect(_search_timer, &QTimer::timeout, this, [this] { run_search(false); });
  connect(_completer, qOverload<const QString&>(&QCompleter::activated), this,
          &EquityTradePanel::_on_suggestion_picked);
  connect(_submit_btn, &QPushButton::clicked, this, &EquityTradePanel::submit);
  connect(_refresh_btn, &QPushButton::clicked, this, &EquityTradePanel::refresh_positions);

  // Needed once by hand: the index changes made while filling the boxes had no listener, so the
  // option and limit rows would otherwise show although Stock and Market are selected.
  _update_rows();
  // The layout that receives the rows must exist before this call, because without a manual
  // connection `refresh_positions` fills it immediately. With one, the answer is queued and runs
  // from the event loop.
  refresh_positions();
  _underlying_timer = new QTimer(this);
  _underlying_timer->setInterval(EQUITY_UNDERLYING_MS);
  connect(_underlying_timer, &QTimer::timeout, this, &EquityTradePanel::update_underlying);
  _underlying_timer->start();
}

// `release` takes the same mutex as `deliver`, so it waits for a hand-over in progress and makes
// later ones return false. Running tasks keep the `Delivery` alive through their own shared
// pointer; their answers are simply discarded.
EquityTradePanel::~EquityTradePanel() { _delivery->release(); }

// Compares the item's data and not the text shown, so the labels can change without affecting the
// logic.
bool EquityTradePanel::_is_option() const { return _type->currentData().toString() == "option"; }
bool EquityTradePanel::_is_limit() const { return _order_type->currentData().toString() == "LMT"; }
bool EquityTradePanel::_data_up() const { return _data && _data->connected(); }

void EquityTradePanel::_update_rows() {
  for (auto* w : _option_row_widgets) w->setVisible(_is_option());
  for (auto* w : _limit_row_widgets) w->setVisible(_is_limit());
}

// Empty text hides the banner. `error` chooses red or green and is also kept in `_banner_error`.
void EquityTradePanel::_show_banner(const QString& text, bool error) {
  _banner_error = error;
  _banner->setText(text);
  _banner->setStyleSheet(
      QString("QLabel { color: %1; background: %2; border-radius: 6px; padding: 8px; font-size: 12px; }")
          .arg(error ? "#ff6b6b" : "#4ade80", error ? "rgba(239,68,68,0.12)" : "rgba(74,222,128,0.12)"));
  _banner->setVisible(!text.isEmpty());
}

QStringList EquityTradePanel::suggestions() const { return _completer_model->stringList(); }

// --- Symbol search ------------------------------------------------------------------------------

void EquityTradePanel::_on_symbol_edited(const QString& text) {
  // Below two characters a pending search is cancelled and a symbol picked earlier is given up.
  // Clearing `_chosen` also makes the periodic `update_underlying` return early, so it does not
  // overwrite the reset line.
  const QString t = text.trimmed().toUpper();
  if (t.size() < 2) {
    _search_timer->stop();
    if (!_chosen.empty()) {
      _chosen.clear();
      if (_data_up()) _data->request_focus_underlying("");  // releases its stream, without waiting
    }
    set_text(_underlying, "Underlying: —");
    return;
  }
  _search_timer->start();
}

void EquityTradePanel::_set_search_busy(bool busy) {
  _search_busy = busy;
  _search_btn->setEnabled(!busy);
  set_text(_search_btn, busy ? "Searching…" : "Search");
}

// `manual` marks a search the user asked for by Return or the button. Such a search reports a
// missing connection and opens the popup with its results; one started by the timer does neither.
void EquityTradePanel::run_search(bool manual) {
  if (!_data_up()) {
    if (manual) _show_banner(i18n::step("Market-data connection not available for symbol search."), true);
    return;
  }
  const QString query = _symbol->text().trimmed();
  if (query.size() < 2) return;
  // `_search_again` is empty when nothing waits, and otherwise holds the manual flag of the
  // waiting search. A manual request is not downgraded: a click followed by a timer tick still
  // leaves true. The query is not stored, because the rerun reads the field again and so uses the
  // newest text.
  if (_search_busy) {
    // One lookup at a time: the latest request runs when this one answers.
    _search_again = manual || _search_again.value_or(false);
    return;
  }
  _set_search_busy(true);
  // The worker gets copies of all it needs, taken here on the GUI thread, because widgets and
  // members must not be read from another thread.
  MarketDataConnection* data = _data;
  auto delivery = _delivery;
  const std::string pattern = s(query);
  // `this` is touched only inside the delivered call, which runs only while it exists.
  _tasks.start("equity-search", [this, data, delivery, pattern, manual] {
    // If the lookup throws, this stays an empty array and is delivered all the same.
    // `_apply_search` has to run in each case, since it is what clears the busy flag.
    Json matches = Json::array();
    try {
      matches = data->search_symbols(pattern);
    } catch (...) {
      MLOG_DEBUG(logger(), "Symbol search failed: {}", log::current_exception_text());
    }
    delivery->deliver([this, matches = std::move(matches), manual] { _apply_search(matches, manual); });
  });
}

void EquityTradePanel::_apply_search(const Json& matches, bool manual) {
  // Must come before the rerun below: with the flag still set, `run_search` would only note the
  // request again and nothing would start.
  _set_search_busy(false);
  QStringList labels;
  // The map leads from the visible label back to the ticker and is rebuilt together with the list,
  // so `_on_suggestion_picked` looks up labels of the current results.
  _suggestion_map.clear();
  if (matches.is_array()) {
    for (const auto& m : matches) {
      if (labels.size() >= EQUITY_MAX_SUGGESTIONS) break;
      const QString label = equity_suggestion_label(m);
      if (label.isEmpty()) continue;
      labels << label;
      _suggestion_map[label] = q(text_of(m, "symbol"));
    }
  }
  _completer_model->setStringList(labels);
  ++_searches_applied;
  // The waiting request is cleared before it is run, or the next answer would start yet another
  // search. Returning here also keeps the popup from opening for results about to be replaced.
  if (_search_again) {
    const bool again_manual = *_search_again;
    _search_again.reset();
    run_search(again_manual);
    return;
  }
  if (manual && !labels.isEmpty()) {
    _completer->setCompletionPrefix(QString());  // every hit of the search the user asked for
    _completer->complete();
  }
}

void EquityTradePanel::_on_suggestion_picked(const QString& label) {
  // A search still pending for the typed text would replace the suggestions after the pick.
  _search_timer->stop();
  const auto it = _suggestion_map.find(label);
  // A label not in the map is used as it stands and cut at the first blank below, so "ABC — Abc
  // Corp" still yields "ABC".
  QString sym = it != _suggestion_map.end() ? it->second : label;
  sym = sym.trimmed();
  const int blank = static_cast<int>(sym.indexOf(' '));
  if (blank >= 0) sym = sym.left(blank);
  sym = sym.toUpper();
  // The completer has written the label into the field just before.
  _symbol->setText(sym);
  // Set before `update_underlying`, which does nothing while `_chosen` is empty. From here on the
  // periodic timer keeps that line current.
  _chosen = s(sym);
  update_underlying();
  if (_is_option() && !is_forbidden(sym)) _load_option_params(_chosen);
}

// --- Underlying line ----------------------------------------------------------------------------

void EquityTradePanel::update_underlying() {
  // The timer runs from construction on, so ticks before the first pick end here and leave the
  // text alone.
  if (_chosen.empty()) return;
  if (!_data_up()) {
    set_text(_underlying, "Underlying: — (data connection unavailable)");
    return;
  }
  // Stays empty when no price is cached or when either call throws; both cases show the waiting
  // text, and the next tick tries again.
  std::optional<double> px;
  try {
    _data->request_focus_underlying(_chosen);
    px = _data->cached_underlying_price(_chosen);
  } catch (...) {
    MLOG_DEBUG(logger(), "Underlying price read failed: {}", log::current_exception_text());
  }
  const QString sym = q(_chosen);
  if (px)
    _underlying->setText(i18n::step("Underlying (") + sym + "): " + q(text::grouped(*px, 2)));
  else
    _underlying->setText(i18n::step("Underlying (") + sym + i18n::step("): — (waiting for data)"));
}

// --- Option parameters --------------------------------------------------------------------------

void EquityTradePanel::_load_option_params(const std::string& symbol) {
  if (!_data_up()) return;
  // Only the latest waiting symbol is kept. If AAA is loading and BBB, then CCC are asked for, BBB
  // is dropped and CCC is loaded after AAA.
  if (_params_busy) {
    _params_again = symbol;
    return;
  }
  _params_busy = true;
  _show_banner(i18n::step("Loading ") + q(symbol) + i18n::step(" option parameters…"), false);
  MarketDataConnection* data = _data;
  auto delivery = _delivery;
  _tasks.start("equity-params", [this, data, delivery, symbol] {
    std::vector<std::string> expiries;
    std::vector<double> strikes;
    try {
      expiries = data->get_option_expiries(symbol);
      // Strikes are requested for the first expiry in the returned list, or with an empty expiry
      // when there is none; choosing another expiry in the form does not reload them.
      strikes = data->get_option_strikes(symbol, expiries.empty() ? std::string() : expiries.front());
    } catch (...) {
      MLOG_DEBUG(logger(), "Option parameters failed for {}: {}", symbol, log::current_exception_text());
      // The expiries may already be filled when the strike request throws. Clearing both makes
      // `_apply_params` report a failure instead of offering half a result.
      expiries.clear();
      strikes.clear();
    }
    // `this` is touched only inside the delivered call, which runs only while it exists.
    delivery->deliver([this, symbol, expiries = std::move(expiries), strikes = std::move(strikes)] {
      _apply_params(symbol, expiries, strikes);
    });
  });
}

void EquityTradePanel::_apply_params(const std::string& symbol, const std::vector<std::string>& expiries,
                                     const std::vector<double>& strikes) {
  _params_busy = false;
  ++_params_applied;
  _expiry->clear();
  // The item shows the date as MM/DD/YYYY but carries the raw string as data. The cap limits the
  // list only; the banner below reports the full number received.
  for (std::size_t i = 0; i < expiries.size() && i < static_cast<std::size_t>(EQUITY_MAX_EXPIRIES); ++i)
    _expiry->addItem(expiry_display(expiries[i]), q(expiries[i]));
  if (!strikes.empty()) {
    std::vector<double> sorted = strikes;
    std::sort(sorted.begin(), sorted.end());
    // The range has to be set first, because `setValue` clamps to the current one. Strikes 110,
    // 90, 105, 100 sort to 90, 100, 105, 110: the range becomes 90 to 110 and index 4 / 2 = 2
    // selects 105. An empty list leaves range and value as they were.
    _strike->setRange(sorted.front(), sorted.back());
    _strike->setValue(sorted[sorted.size() / 2]);
  }
  if (expiries.empty())
    _show_banner(q(symbol) + i18n::step(": no option parameters found."), true);
  else
    _show_banner(q(symbol) + ": " + QString::number(expiries.size()) + i18n::step(" expiries, ") +
                     QString::number(strikes.size()) + i18n::step(" strikes."),
                 false);
  if (!_params_again.empty()) {
    // The waiting symbol is taken out and cleared before the next load starts, since a moved-from
    // string has no guaranteed content. A request for the symbol just loaded is dropped as already
    // answered.
    std::string next = std::move(_params_again);
    _params_again.clear();
    if (next != symbol) _load_option_params(next);
  }
}

// --- Submitting ---------------------------------------------------------------------------------

QString EquityTradePanel::_current_expiry() const {
  // The item's data is preferred because the displayed "01/17/2025" would fail the eight-digit
  // check in `submit`, while the raw "20250117" passes.
  const QVariant data = _expiry->currentData();
  if (_expiry->currentIndex() >= 0 && data.isValid() && !data.toString().isEmpty()) return data.toString();
  return _expiry->currentText();
}

// Gives the text for the confirmation dialog, for example "BUY 1 ABC (stock)  [MKT]" or "BUY 2 ABC
// 150C 20250117  [LMT @ 3.25]". It reads the same fields that `submit` sends, so a new order field
// belongs in both.
QString EquityTradePanel::_describe_order() const {
  const QString action = _action->currentData().toString();
  const QString qty = QString::number(_qty->value());
  const QString sym = _symbol->text().trimmed().toUpper();
  QString desc;
  if (_is_option())
    desc = action + " " + qty + " " + sym + " " + general_number(_strike->value()) + _right->currentData().toString() +
           " " + _current_expiry();
  else
    desc = action + " " + qty + " " + sym + " (stock)";
  desc += "  [" + _order_type->currentData().toString();
  if (_is_limit()) desc += " @ " + q(text::fixed(_limit->value(), 2));
  desc += "]";
  return desc;
}

void EquityTradePanel::submit() {
  if (_order_busy) return;  // the button is disabled meanwhile; a queued click sends nothing
  if (!_manual) {
    _show_banner(i18n::step("Manual trading connection is not available."), true);
    return;
  }
  const QString sym = _symbol->text().trimmed().toUpper();
  if (sym.isEmpty()) {
    _show_banner(i18n::step("Enter a symbol."), true);
    return;
  }
  if (is_forbidden(sym)) {
    _show_banner(i18n::step("SPX/SPXW are handled by the signal system. Use the signal flow."), true);
    return;
  }
  const QString desc = _describe_order();
  // No is the default button, so pressing Return by habit does not send an order.
  const auto answer = message_box(this, QMessageBox::Question, i18n::step("Confirm Manual Order"),
                                  i18n::step("Submit this order?") + "\n\n" + desc,
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  const bool option = _is_option();
  const std::string expiry = s(_current_expiry().trimmed());
  // Applies to options only; for a stock order the expiry, strike and right are read but not
  // passed to `place_stock`.
  if (option && (expiry.size() != 8 || !std::all_of(expiry.begin(), expiry.end(), [](char c) {
                   return c >= '0' && c <= '9';
                 }))) {
    _show_banner(i18n::step("Expiry must be 8 digits YYYYMMDD."), true);
    return;
  }
  const std::string symbol = s(sym);
  const std::string action = s(_action->currentData().toString());
  const int qty = _qty->value();
  const std::string order_type = s(_order_type->currentData().toString());
  // A market order carries no limit, even though the hidden field still holds a value.
  const std::optional<double> limit = _is_limit() ? std::optional<double>(_limit->value()) : std::nullopt;
  const double strike = _strike->value();
  const std::string right = s(_right->currentData().toString());

  // Set before the task starts and cleared in `_apply_order`, which also restores the button. Both
  // success and failure must therefore reach the delivery.
  _order_busy = true;
  _submit_btn->setEnabled(false);
  set_text(_submit_btn, "Submitting…");
  equity::ManualTradeConnection* manual = _manual;
  auto delivery = _delivery;
  _tasks.start("equity-order", [this, manual, delivery, option, symbol, expiry, strike, right, action, qty,
                                     order_type, limit, sym] {
    Json result;
    try {
      result = option ? manual->place_option(symbol, expiry, strike, right, action, qty, order_type, limit)
                      : manual->place_stock(symbol, action, qty, order_type, limit);
    } catch (...) {
      // An exception is given the same shape as a refusal from the connection, so `_apply_order`
      // needs one failure path.
      result = Json{{"ok", false}, {"error", log::current_exception_text()}};
    }
    delivery->deliver([this, result = std::move(result), sym] { _apply_order(result, sym); });
  });
}

void EquityTradePanel::_apply_order(const Json& result, const QString& entered_symbol) {
  _order_busy = false;
  _submit_btn->setEnabled(true);
  set_text(_submit_btn, "Submit Order");
  // A result without `ok` counts as failed. On success the connection's own symbol is preferred,
  // with the entered one as fallback.
  if (result.value("ok", false)) {
    std::string status = text_of(result, "status");
    if (status.empty()) status = "Submitted";
    const std::string symbol = text_of(result, "symbol");
    _show_banner(i18n::step("Order submitted (") + q(status) + i18n::step(") for ") +
                     (symbol.empty() ? entered_symbol : q(symbol)) + ".",
                 false);
    refresh_positions();
    return;
  }
  const std::string error = text_of(result, "error");
  _show_banner(error.empty() ? i18n::step("Order failed.") : q(error), true);
  // A timed-out order may still reach the broker: show what it holds now, so
  // a retry does not double the order unseen.
  if (timed_out(result)) refresh_positions();
}

// --- Positions ----------------------------------------------------------------------------------

void EquityTradePanel::refresh_positions() {
  // Any number of requests during a running refresh fold into one further run. That run is needed
  // because the answer under way may have been read before the order that caused the new request.
  if (_positions_busy) {
    _positions_again = true;
    return;
  }
  if (!_manual) {
    // Without a manual connection no task is started; the empty list makes `_apply_positions` show
    // the unavailable line directly.
    _apply_positions({});
    return;
  }
  _positions_busy = true;
  _refresh_btn->setEnabled(false);
  equity::ManualTradeConnection* manual = _manual;
  auto delivery = _delivery;
  _tasks.start("equity-positions", [this, manual, delivery] {
    std::vector<Json> positions;
    try {
      positions = manual->get_positions();
    } catch (...) {
      MLOG_DEBUG(logger(), "Manual positions failed: {}", log::current_exception_text());
    }
    delivery->deliver([this, positions = std::move(positions)] {
      // Cleared before the rerun below, since `refresh_positions` would otherwise only set
      // `_positions_again` once more and stop.
      _positions_busy = false;
      _refresh_btn->setEnabled(true);
      _apply_positions(positions);
      if (_positions_again) {
        _positions_again = false;
        refresh_positions();
      }
    });
  });
}

void EquityTradePanel::_apply_positions(const std::vector<Json>& positions) {
  ++_positions_applied;
  // Deleting a frame also deletes its label and button as child widgets. `_lines` points to those
  // children, so it must be emptied in the same step, before anything can follow a dangling
  // pointer.
  for (auto* w : _position_widgets) {
    _positions_layout->removeWidget(w);
    delete w;
  }
  _position_widgets.clear();
  _lines.clear();
  const Theme& t = theme();
  if (positions.empty()) {
    const bool up = _manual && _manual->connected();
    auto* line = make_label(up ? "No manual positions." : "Manual trading connection not available.");
    line->setStyleSheet(QString("color: %1; %2; background: transparent;").arg(t.color("text_muted"), t.font_css("sm")));
    _positions_layout->addWidget(line);
    _position_widgets.push_back(line);
    // The message line has no button, which is why code walking `_lines` tests `close` before
    // using it.
    _lines.push_back({line, nullptr, 0});
    return;
  }
  for (const auto& p : positions) {
    auto* frame = new QFrame();
    frame->setObjectName("equityPositionRow");
    frame->setStyleSheet(
        "QFrame#equityPositionRow { background: #1a1f27; border: 1px solid #2a2f38; border-radius: 6px; }");
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(8, 6, 8, 6);
    auto* label = new QLabel(position_description(p, true));  // broker text: plain
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QString("color: %1; %2; background: transparent;").arg(t.color("text"), t.font_css("sm")));
    auto* close = make_push_button("Close");
    close->setFixedWidth(60);
    close->setStyleSheet(button_style("#b91c1c", "#dc2626", 4));
    const long long con_id = static_cast<long long>(number_of(p, "con_id"));
    // Rows are rebuilt on each refresh while `_closing` persists, so a contract whose close is
    // still in flight gets a disabled button again.
    if (_closing.count(con_id)) {
      close->setEnabled(false);
      set_text(close, "Closing…");
    }
    h->addWidget(label, 1);
    h->addWidget(close);
    // The position is captured by value, because the vector it comes from does not outlive this
    // update.
    connect(close, &QPushButton::clicked, this, [this, p] { _close_position(p); });
    _positions_layout->addWidget(frame);
    _position_widgets.push_back(frame);
    _lines.push_back({label, close, con_id});
  }
}

void EquityTradePanel::_close_position(const Json& position) {
  if (!_manual) return;
  const long long con_id = static_cast<long long>(number_of(position, "con_id"));
  if (_closing.count(con_id)) return;  // one close per contract in flight
  const auto answer = message_box(this, QMessageBox::Question, i18n::step("Close Position"),
                                  i18n::step("Close this position with a MARKET order?") + "\n\n" +
                                      position_description(position, false),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  // Checked again because the set can change while the dialog is open. A refresh can also rebuild
  // the rows in that time, so the code below finds the button through `_lines` by contract id.
  if (_closing.count(con_id)) return;
  _closing.insert(con_id);
  for (auto& line : _lines) {
    // The row's button reads busy until the answer.
    if (line.close && line.con_id == con_id) {
      line.close->setEnabled(false);
      set_text(line.close, "Closing…");
    }
  }
  equity::ManualTradeConnection* manual = _manual;
  auto delivery = _delivery;
  _tasks.start("equity-close", [this, manual, delivery, con_id] {
    Json result;
    try {
      // Closes at market, as the dialog said, so no limit price is passed.
      result = manual->close_position(con_id, "MKT", std::nullopt);
    } catch (...) {
      result = Json{{"ok", false}, {"error", log::current_exception_text()}};
    }
    delivery->deliver([this, con_id, result = std::move(result)] { _apply_close(con_id, result); });
  });
}

void EquityTradePanel::_apply_close(long long con_id, const Json& result) {
  // Erased before the refresh, or the rebuilt row of a position that is still held would stay on
  // "Closing…".
  _closing.erase(con_id);
  if (result.value("ok", false)) {
    _show_banner(i18n::step("Close order submitted."), false);
    refresh_positions();
    return;
  }
  const std::string error = text_of(result, "error");
  _show_banner(error.empty() ? i18n::step("Close failed.") : q(error), true);
  // After a failure the button is restored here, since a refresh follows only for a timeout. The
  // success path needs no such step because its refresh replaces the rows.
  for (auto& line : _lines) {
    if (line.close && line.con_id == con_id) {
      line.close->setEnabled(true);
      set_text(line.close, "Close");
    }
  }
  // A timed-out close may still reach the broker: show what is left.
  if (timed_out(result)) refresh_positions();
}

}  // namespace morvane::ui

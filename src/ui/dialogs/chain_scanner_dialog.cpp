/*
 * Runs a look-up in three stages: search text gives a list of matches, a clicked match gives its
 * expiries, and an expiry gives a table of call and put quotes. Each stage has a starter (search,
 * pick, _load_chain) that checks its input, sets the busy flag and starts a named task, and an
 * _apply_ method that receives the task's answer through the Delivery. The stages share _symbol,
 * _busy and the widgets; the tasks work on copies. A non-empty expiry list leads straight on to
 * its first chain, so one click on a result can run two tasks in a row. A look-up that throws is
 * logged and arrives as an empty answer.
 */
#include "ui/dialogs/chain_scanner_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "marketdata/market_data_connection.h"
#include "ui/i18n/qt_text.h"
#include "ui/panels/background_tasks.h"
#include "ui/panels/equity_trade_panel.h"
#include "ui/theme/theme.h"

namespace morvane::ui {

namespace {

// Built on the first call. C++ makes that initialisation thread-safe, which matters because the
// tasks log from their own threads.
log::Logger& logger() {
  static log::Logger lg = log::get("ui.chain_scanner");
  return lg;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Gives an empty string when the key is absent or holds another type, so an incomplete match still
// makes a row in the result list.
std::string text_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The constructor appends this to the dialog's background rule. The #chainSearch rules match by
// object name, so the search button has to keep the name it gets there.
constexpr const char* STYLE = R"(
QLineEdit, QComboBox { background: #2d3138; color: #e8e8e8; border: 1px solid #5a6472; border-radius: 5px; }
QLineEdit { font-size: 13px; padding: 5px 8px; }
QComboBox { font-size: 12px; padding: 4px 8px; }
QPushButton#chainSearch { background: #1f6feb; border: 1px solid #3b82f6; color: #f0f0f0; font-weight: 600;
  font-size: 13px; border-radius: 5px; padding: 6px 14px; }
QPushButton#chainSearch:hover { background: #3b82f6; }
QPushButton#chainSearch:disabled { color: #8b97a6; }
QListWidget, QTableWidget { background: #1a1f27; color: #e0e0e0; font-size: 12px; }
QListWidget { border: 1px solid #333a44; }
QListWidget::item:hover { background: #232932; }
QHeaderView::section { background: #232932; color: #a8b3c4; font-weight: 600; border: none;
  border-bottom: 1px solid #333a44; padding: 4px; }
)";

const QColor CALL_COLOR("#4ade80");
const QColor PUT_COLOR("#ff6b6b");

}  // namespace

// The tests go from the outside in: the leg must be an object before find, the value a number
// before get, and finite before it is formatted. A bid of 1.5 gives "1.50", and a zero is a number
// like any other, so it shows as "0.00".
QString chain_price(const Json& leg, const char* key) {
  if (!leg.is_object()) return QStringLiteral("—");
  const auto it = leg.find(key);
  if (it == leg.end() || !it->is_number()) return QStringLiteral("—");
  const double v = it->get<double>();
  if (!std::isfinite(v)) return QStringLiteral("—");
  return q(text::fixed(v, 2));
}

QString chain_cell(const Json& quote, const char* side) {
  // A default-made Json is null, so a missing quote or side reaches chain_price as a non-object
  // and both halves become dashes.
  Json leg;
  if (quote.is_object()) {
    const auto it = quote.find(side);
    if (it != quote.end()) leg = *it;
  }
  return chain_price(leg, "bid") + " / " + chain_price(leg, "ask");
}

// The general format drops trailing zeros but also rounds: 1234.567 shows as 1234.57, and a value
// of a million or more turns to exponent form.
QString chain_strike(double strike) { return QString::number(strike, 'g', 6); }

// The middle is a position in the sorted list; no price of the underlying enters. Ten strikes give
// mid 5 and the half-open range 2 to 8, so indexes 2 to 7. Four strikes give mid 2, and the range
// is clamped to 0 to 4, so all four stay. An empty list gives an empty window.
std::vector<double> chain_window(std::vector<double> strikes) {
  std::sort(strikes.begin(), strikes.end());
  // Signed, because mid - 3 falls below zero for fewer than six strikes; an unsigned value would
  // wrap to a huge number and the clamp to 0 would miss it.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(strikes.size());
  const std::ptrdiff_t mid = n / 2;
  const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, mid - 3);
  const std::ptrdiff_t to = std::min(n, mid + 3);
  return std::vector<double>(strikes.begin() + from, strikes.begin() + std::max(from, to));
}

// Builds and wires the window; no look-up starts here. The Delivery is shared: each task holds its
// own reference, so the object stays valid for a task that ends after the dialog is gone.
ChainScannerDialog::ChainScannerDialog(MarketDataConnection* data_conn, WorkerThreads& tasks, QWidget* parent)
    : QDialog(parent), _data(data_conn), _tasks(tasks), _delivery(std::make_shared<Delivery>(this)) {
  setObjectName("chainScannerDialog");
  set_window_title(this, "Option Chain Scanner");
  resize(560, 620);
  const Theme& t = theme();
  setStyleSheet(QString("QDialog#chainScannerDialog { background: %1; }").arg(t.color("bg_panel")) + STYLE);

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(8);

  auto* hint = make_label("Search any symbol (name or ticker) — you don't need the exact symbol.");
  hint->setStyleSheet(QString("color: %1; %2; background: transparent;").arg(t.color("text_secondary"), t.font_css("sm")));
  v->addWidget(hint);

  auto* search_row = new QHBoxLayout();
  _field = new QLineEdit();
  set_placeholder_text(_field, "e.g. apple, tesla, SPY…");
  _search_btn = make_push_button("Search");
  _search_btn->setObjectName("chainSearch");
  search_row->addWidget(_field, 1);
  search_row->addWidget(_search_btn);
  v->addLayout(search_row);

  _results = new QListWidget();
  _results->setMaximumHeight(130);
  v->addWidget(_results);

  auto* expiry_row = new QHBoxLayout();
  _symbol_label = make_label("—");
  _symbol_label->setStyleSheet(QString("color: %1; %2; background: transparent;").arg(t.color("text"), t.font_css("base", true)));
  auto* expiry_label = make_label("Expiry:");
  expiry_label->setStyleSheet(QString("color: %1; background: transparent;").arg(t.color("text_secondary")));
  _expiry = new QComboBox();
  _expiry->setMinimumWidth(130);
  expiry_row->addWidget(_symbol_label);
  expiry_row->addStretch();
  expiry_row->addWidget(expiry_label);
  expiry_row->addWidget(_expiry);
  v->addLayout(expiry_row);

  // The columns are addressed by number in _apply_chain: 0 call, 1 strike, 2 put. The header
  // labels have to keep that order.
  _table = new QTableWidget(0, 3);
  _table->setHorizontalHeaderLabels({i18n::step("Call (Bid/Ask)"), i18n::step("Strike"), i18n::step("Put (Bid/Ask)")});
  _table->verticalHeader()->setVisible(false);
  _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _table->setSelectionMode(QAbstractItemView::NoSelection);
  _table->setFocusPolicy(Qt::NoFocus);
  _table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  _table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  _table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  v->addWidget(_table, 1);

  _status = new QLabel();
  _status->setObjectName("chainStatus");
  // The status line can contain a symbol as the data connection gave it; plain text keeps QLabel
  // from reading it as markup.
  _status->setTextFormat(Qt::PlainText);
  _status->setStyleSheet(QString("color: %1; %2; background: transparent;").arg(t.color("text_muted"), t.font_css("xs")));
  v->addWidget(_status);

  // Only a notice: the dialog still opens, and search() tests the connection again on each run, so
  // one that comes up later works without reopening.
  if (!_data_up()) _set_status(i18n::step("Market-data connection not available — chain scanner is read-only and needs it."));

  connect(_field, &QLineEdit::returnPressed, this, &ChainScannerDialog::search);
  connect(_search_btn, &QPushButton::clicked, this, &ChainScannerDialog::search);
  connect(_results, &QListWidget::itemClicked, this, &ChainScannerDialog::pick);
  // Only the user's choice: filling the selector loads the first chain itself.
  connect(_expiry, &QComboBox::activated, this, [this] { _load_chain(); });
}

// Cuts the tasks' way back while the members and child widgets still exist; they are destroyed
// after this body.
ChainScannerDialog::~ChainScannerDialog() { _delivery->release(); }

bool ChainScannerDialog::_data_up() const { return _data && _data->connected(); }

void ChainScannerDialog::_set_status(const QString& text) { _status->setText(text); }

// Flag and controls change together. The flag is still needed, because the text field stays
// enabled and Return in it calls search() during a look-up.
void ChainScannerDialog::_set_busy(bool busy) {
  _busy = busy;
  _search_btn->setEnabled(!busy);
  _results->setEnabled(!busy);
  _expiry->setEnabled(!busy);
}

// --- Search ---------------------------------------------------------------------------------------

void ChainScannerDialog::search() {
  if (_busy) return;  // one look-up at a time; its controls are disabled meanwhile
  const std::string text = text::trim(_field->text().toStdString());
  // Cleared before the test for empty text, so a blank search empties the list and leaves the
  // status line as it was.
  _results->clear();
  if (text.empty()) return;
  if (!_data_up()) {
    _set_status(i18n::step("Market-data connection not available."));
    return;
  }
  _set_status(i18n::step("Searching…"));
  _set_busy(true);
  // Local copies for the lambda, so the worker thread need not read members through `this`, which
  // may be gone by then.
  MarketDataConnection* data = _data;
  auto delivery = _delivery;
  // `this` is touched only inside the delivered call, which runs only while it exists.
  _tasks.start("chain-search", [this, data, delivery, text] {
    Json matches = Json::array();
    try {
      matches = data->search_symbols(text);
    } catch (...) {
      MLOG_DEBUG(logger(), "Chain scanner search failed: {}", log::current_exception_text());
    }
    // Outside the try, so success and failure both get here. Without a delivered answer _busy
    // would stay set and no further look-up could start.
    delivery->deliver([this, matches = std::move(matches)] { _apply_search(matches); });
  });
}

void ChainScannerDialog::_apply_search(const Json& matches) {
  _set_busy(false);
  _results->clear();
  const std::size_t n = matches.is_array() ? matches.size() : 0;
  _set_status(n == 0 ? i18n::step("No results.") : QString::number(n) + i18n::step(" result(s)."));
  for (std::size_t i = 0; i < n; ++i) {
    const Json& m = matches[i];
    const std::string symbol = text_of(m, "symbol");
    auto* item = new QListWidgetItem(q(symbol + "    " + text_of(m, "name") + "    [" + text_of(m, "exchange") + "]"));
    // The bare symbol travels as item data, and pick() reads it from there rather than from the
    // composed text. A match without a symbol still gets a row, but a click on it does nothing.
    item->setData(Qt::UserRole, q(symbol));
    _results->addItem(item);
  }
}

// --- Pick -----------------------------------------------------------------------------------------

void ChainScannerDialog::pick(QListWidgetItem* item) {
  if (_busy || !item) return;
  const std::string symbol = item->data(Qt::UserRole).toString().toStdString();
  if (symbol.empty()) return;
  // Set before the task starts, because _apply_expiries compares the answer's symbol with it and
  // drops an answer for another one.
  _symbol = symbol;
  _symbol_label->setText(q(symbol));
  // The old expiries and quotes go now, so nothing of the previous symbol is left under the new
  // label if the look-up finds nothing.
  _expiry->clear();
  _table->setRowCount(0);
  _set_status(i18n::step("Loading expiries…"));
  if (!_data) {
    _apply_expiries(symbol, {});
    return;
  }
  _set_busy(true);
  MarketDataConnection* data = _data;
  auto delivery = _delivery;
  _tasks.start("chain-expiries", [this, data, delivery, symbol] {
    std::vector<std::string> expiries;
    try {
      expiries = data->get_option_expiries(symbol);
    } catch (...) {
      MLOG_DEBUG(logger(), "Chain scanner expiries failed: {}", log::current_exception_text());
    }
    delivery->deliver([this, symbol, expiries = std::move(expiries)] { _apply_expiries(symbol, expiries); });
  });
}

void ChainScannerDialog::_apply_expiries(const std::string& symbol, const std::vector<std::string>& expiries) {
  // Has to come first: the returns below would otherwise leave the controls disabled, and
  // _load_chain at the end gives up while _busy is set.
  _set_busy(false);
  if (symbol != _symbol) return;
  if (expiries.empty()) {
    _set_status(i18n::step("No expiries found."));
    return;
  }
  // Takes the entries from the front in the order received: of 30 expiries the first 24 are
  // listed. The item data keeps the raw string, which _load_chain sends back to the connection.
  for (std::size_t i = 0; i < expiries.size() && i < static_cast<std::size_t>(CHAIN_MAX_EXPIRIES); ++i)
    _expiry->addItem(expiry_display(expiries[i]), q(expiries[i]));
  _expiry->setCurrentIndex(0);
  _load_chain();
}

// --- Chain ----------------------------------------------------------------------------------------

void ChainScannerDialog::_load_chain() {
  // Reached from the user's choice in the expiry box and from _apply_expiries, which has ended the
  // busy state just before.
  if (_busy) return;
  if (_symbol.empty() || _expiry->count() == 0) return;
  const std::string expiry = _expiry->currentData().toString().toStdString();
  if (expiry.empty()) return;
  _set_status(i18n::step("Loading chain…"));
  _table->setRowCount(0);
  if (!_data) {
    _apply_chain(_symbol, expiry, false, Json::object());
    return;
  }
  _set_busy(true);
  MarketDataConnection* data = _data;
  auto delivery = _delivery;
  const std::string symbol = _symbol;
  _tasks.start("chain-quotes", [this, data, delivery, symbol, expiry] {
    // Tells two empty results apart. If the strikes call throws or returns nothing, this stays
    // false and the status reads "No strikes found."; if the quotes call throws, it is already
    // true and the status reads "No quote data."
    bool had_strikes = false;
    Json quotes = Json::object();
    try {
      const std::vector<double> strikes = data->get_option_strikes(symbol, expiry);
      had_strikes = !strikes.empty();
      if (had_strikes) quotes = data->get_chain_quotes(symbol, expiry, chain_window(strikes));
    } catch (...) {
      MLOG_DEBUG(logger(), "Chain scanner chain failed: {}", log::current_exception_text());
    }
    delivery->deliver([this, symbol, expiry, had_strikes, quotes = std::move(quotes)] {
      _apply_chain(symbol, expiry, had_strikes, quotes);
    });
  });
}

void ChainScannerDialog::_apply_chain(const std::string& symbol, const std::string& expiry, bool had_strikes,
                                      const Json& quotes) {
  _set_busy(false);
  // Counted before the early returns, so an empty answer counts as applied too.
  ++_chains_applied;
  if (!had_strikes) {
    _set_status(i18n::step("No strikes found."));
    return;
  }
  // The object's keys are strikes as text, and in text order "100" comes before "95". Each key is
  // paired with its number for sorting and kept as it was for the look-up, since formatting the
  // number again need not give the same text.
  std::vector<std::pair<double, std::string>> keys;
  if (quotes.is_object())
    for (auto it = quotes.begin(); it != quotes.end(); ++it)
      keys.emplace_back(std::strtod(it.key().c_str(), nullptr), it.key());
  if (keys.empty()) {
    _set_status(i18n::step("No quote data."));
    return;
  }
  std::sort(keys.begin(), keys.end());
  // The rows must exist before setItem, which places nothing outside the table's range.
  _table->setRowCount(static_cast<int>(keys.size()));
  int row = 0;
  for (const auto& [strike, key] : keys) {
    // On a const Json, operator[] cannot add a missing key, so the key has to be present; each one
    // was read from this same object.
    const Json& quote = quotes[key];
    auto cell = [](const QString& text) {
      auto* item = new QTableWidgetItem(text);
      item->setTextAlignment(Qt::AlignCenter);
      return item;
    };
    auto* call = cell(chain_cell(quote, "call"));
    call->setForeground(CALL_COLOR);
    auto* put = cell(chain_cell(quote, "put"));
    put->setForeground(PUT_COLOR);
    // setItem hands the items over to the table, which deletes them when the rows go.
    _table->setItem(row, 0, call);
    _table->setItem(row, 1, cell(chain_strike(strike)));
    _table->setItem(row, 2, put);
    ++row;
  }
  _set_status(QString::number(keys.size()) + i18n::step(" strikes • ") + q(symbol) + " " + q(expiry));
}

}  // namespace morvane::ui

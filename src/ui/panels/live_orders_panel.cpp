/*
 * Shows the open orders read from the IB bridge and lets the user cancel one. A timer or the
 * refresh button starts a poll on a worker thread, which flattens the trades into JSON rows; a
 * queued signal carries them to the panel's thread, where lines are matched by order id and the
 * same rows go to the phone cache. Cancels run as separate tasks whose outcome is only logged, so
 * a line changes when a later poll says so. Panel and tasks share one state block, which lets a
 * task finish after the panel is gone.
 */
#include "ui/panels/live_orders_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "mobile/mobile_cache.h"
#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/display_format.h"

namespace morvane::ui {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("ui.live_orders");
  return lg;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// JSON has no NaN or infinity, so such a value becomes null, which the text functions below treat
// as absent.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(); }

// A missing key and a value of another type both read as an empty string, so callers need no type
// check of their own.
std::string text_field(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Hands back a copy, or null for a missing key; callers then handle absent and null alike.
Json field(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() ? *it : Json();
}
bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

// --- Rows ---------------------------------------------------------------------------------

Json extract_order_row(const broker::TradePtr& trade) {
  Json row = {{"order_id", nullptr}, {"action", ""},   {"total_qty", nullptr}, {"filled_qty", nullptr},
              {"order_type", ""},    {"lmt_price", nullptr}, {"aux_price", nullptr}, {"status", ""},
              {"symbol", ""},        {"strike", nullptr}, {"right", ""},       {"expiry", ""},
              {"ref", ""}};
  if (!trade) return row;
  try {
    // All fields are read from one snapshot rather than from the trade again and again.
    const broker::TradeView v = trade->snapshot();
    // An id of 0 stays null. apply_result makes no line for such a row, since lines are keyed by
    // id and cancelled by it.
    if (v.order.order_id != 0) row["order_id"] = v.order.order_id;
    row["action"] = v.order.action;
    row["total_qty"] = number_or_null(v.order.total_quantity);
    row["filled_qty"] = number_or_null(v.order_status.filled);
    row["order_type"] = v.order.order_type;
    row["lmt_price"] = number_or_null(v.order.lmt_price);
    row["aux_price"] = number_or_null(v.order.aux_price);
    row["status"] = v.order_status.status;
    row["symbol"] = v.contract.symbol;
    row["strike"] = number_or_null(v.contract.strike);
    row["right"] = v.contract.right;
    row["expiry"] = v.contract.last_trade_date;
    row["ref"] = v.order.order_ref;
  } catch (...) {
    MLOG_DEBUG(logger(), "extract_order_row failed: {}", log::current_exception_text());
  }
  return row;
}

// Renames the row's keys to those of the phone list. Numbers pass through with their nulls, while
// text fields are never null, only empty.
Json mobile_order(const Json& row) {
  return {{"orderId", field(row, "order_id")},       {"symbol", text_field(row, "symbol")},
          {"action", text_field(row, "action")},     {"totalQuantity", field(row, "total_qty")},
          {"orderType", text_field(row, "order_type")}, {"lmtPrice", field(row, "lmt_price")},
          {"auxPrice", field(row, "aux_price")},     {"status", text_field(row, "status")},
          {"strike", field(row, "strike")},          {"right", text_field(row, "right")},
          {"expiry", text_field(row, "expiry")},     {"ref", text_field(row, "ref")}};
}

// Keeps two outcomes apart: an empty array when there is no bridge or no connection, and nullopt
// when the read itself failed or threw. Exceptions stop here, so none reaches the worker that
// calls it.
std::optional<Json> read_open_orders(IBBridge* bridge) {
  Json rows = Json::array();
  try {
    if (!bridge || !bridge->connected()) return rows;
    auto orders = bridge->get_open_orders();
    if (!orders.ok()) {
      MLOG_DEBUG(logger(), "live orders poll failed: {}", orders.error().message());
      return std::nullopt;
    }
    for (const auto& trade : *orders) rows.push_back(extract_order_row(trade));
  } catch (...) {
    MLOG_DEBUG(logger(), "live orders poll failed: {}", log::current_exception_text());
    return std::nullopt;
  }
  return rows;
}

Json poll_open_orders(IBBridge* bridge) { return read_open_orders(bridge).value_or(Json::array()); }

// Matches substrings of the lowercased reference, and the first hit wins, so the order of the
// tests matters: "tp_close" gives TP, not EXIT, and "stop_entry" gives SL, not ENTRY. A new
// keyword must be checked against the ones tested before it.
std::pair<QString, QString> order_role(const std::string& ref) {
  const std::string r = text::to_lower(ref);
  if (contains(r, "tp") || contains(r, "take_profit")) return {"TP", "success"};
  if (contains(r, "sl") || contains(r, "stop")) return {"SL", "warning"};
  if (contains(r, "close") || contains(r, "exit")) return {"EXIT", "info"};
  if (contains(r, "entry") || contains(r, "open")) return {"ENTRY", "info"};
  return {kDash, "muted"};
}

// Substring tests cover related states together: "PreSubmitted" and "Submitted" both give info.
// Cancel is tested before submit, and a status that matches nothing, such as "Inactive", is muted.
QString order_status_variant(const std::string& status) {
  const std::string s = text::to_lower(status);
  if (contains(s, "fill")) return "success";
  if (contains(s, "cancel") || contains(s, "reject")) return "danger";
  if (contains(s, "submit")) return "info";
  return "muted";
}

QString order_contract_text(const Json& row) {
  QString strike;
  // A strike of 0 counts as none. Fifteen significant digits in general form print 190 as "190"
  // and 187.5 as "187.5", without trailing zeros.
  if (auto v = read_finite(field(row, "strike")); v && *v != 0.0) strike = QString::number(*v, 'g', 15);
  // Empty parts still add their joining blanks. With only the symbol AAPL set the join gives
  // "AAPL" and three blanks, which trimmed() removes.
  const QString text = QStringList{q(text_field(row, "symbol")), strike, q(text_field(row, "right")),
                                   q(text_field(row, "expiry"))}
                           .join(' ')
                           .trimmed();
  return text.isEmpty() ? kDash : text;
}

QString order_quantity_text(const Json& row) {
  const Json filled = field(row, "filled_qty");
  const Json total = field(row, "total_qty");
  const auto f = read_finite(filled);
  const auto t = read_finite(total);
  // Null means unknown and is handled below, but a value that is present and not readable as a
  // finite number makes the whole cell a dash.
  if ((!filled.is_null() && !f) || (!total.is_null() && !t)) return kDash;
  // Fractions are cut off, not rounded: 2.9 shows as 2.
  auto whole = [](double v) { return QString::number(static_cast<long long>(std::trunc(v))); };
  // Filled 1 of 3 shows as "1/3". A total alone shows as "3", and a filled amount without a total
  // falls through to the dash.
  if (f && t) return whole(*f) + "/" + whole(*t);
  if (t) return whole(*t);
  return kDash;
}

QString order_price_text(const Json& row) {
  const Json lmt = field(row, "lmt_price");
  const Json aux = field(row, "aux_price");
  const auto l = read_finite(lmt);
  const auto a = read_finite(aux);
  if ((!lmt.is_null() && !l) || (!aux.is_null() && !a)) return kDash;
  // Zero counts as no price. The limit comes first, so an order with limit 2.5 and aux 2.4 shows
  // only the limit; with limit 0 it shows the aux price after "stp". With neither price the text
  // is "mkt", whatever the order type says.
  if (l && *l != 0.0) return _format_price(*l);
  if (a && *a != 0.0) return "stp " + _format_price(*a);
  return "mkt";
}

// --- One line -----------------------------------------------------------------------------

OrderRow::OrderRow(const Json& row, QWidget* parent) : QFrame(parent) {
  auto& t = theme();
  setObjectName("OrderRow");
  // The selector names the object because QLabel is itself a QFrame: a plain QFrame rule would
  // draw this border around each cell too.
  setStyleSheet(QString("QFrame#OrderRow { background: %1; border: 1px solid %2; border-radius: %3px; }")
                    .arg(t.color("bg_panel"), t.color("border"))
                    .arg(t.radius("sm")));
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(10, 6, 10, 6);
  h->setSpacing(8);
  // The same minimum width per column in each row keeps the cells lined up from line to line, as
  // each row has its own layout.
  auto cell = [&](int width, Qt::Alignment align) {
    auto* l = make_label("", this);
    l->setMinimumWidth(width);
    l->setAlignment(align);
    h->addWidget(l);
    return l;
  };
  constexpr Qt::Alignment C = Qt::AlignHCenter | Qt::AlignVCenter;
  constexpr Qt::Alignment R = Qt::AlignRight | Qt::AlignVCenter;
  constexpr Qt::Alignment L = Qt::AlignLeft | Qt::AlignVCenter;
  _role = cell(50, C);
  _contract = cell(180, L);
  _contract->setStyleSheet(QString("color: %1; %2 background: transparent; border: none;")
                               .arg(t.color("text"), t.font_css("base", true)));
  _side = cell(45, C);
  _type = cell(55, C);
  _type->setStyleSheet(QString("color: %1; %2 background: transparent; border: none;")
                           .arg(t.color("text_secondary"), t.font_css("xs")));
  _qty = cell(70, R);
  _qty->setStyleSheet(QString("color: %1; background: transparent; border: none;").arg(t.color("text")));
  _price = cell(80, R);
  _price->setStyleSheet(_qty->styleSheet());
  _status = cell(100, C);
  _id = cell(80, L);
  _id->setStyleSheet(QString("color: %1; %2 background: transparent; border: none;")
                         .arg(t.color("text_muted"), t.font_css("xs", false, true)));  // Consolas first
  _cancel = make_push_button("Cancel", this);
  _cancel->setFixedWidth(60);
  _cancel->setCursor(Qt::PointingHandCursor);
  _cancel->setStyleSheet(
      QString("QPushButton { color: #ef4444; background: rgba(239,68,68,.12); border: 1px solid rgba(239,68,68,.25); "
              "border-radius: 4px; padding: 3px 8px; %1 }"
              "QPushButton:hover { background: rgba(239,68,68,.25); }")
          .arg(t.font_css("xs", true)));
  h->addWidget(_cancel);
  h->addStretch();
  // The id is read at the click, not captured here, so the signal carries whatever update_row
  // stored last.
  connect(_cancel, &QPushButton::clicked, this, [this] { Q_EMIT cancel_requested(_order_id); });
  // Must come after the cells exist, as update_row writes to all of them.
  update_row(row);
}

// Fills a new line and also refreshes an existing one in place, so a line keeps its widgets and
// position between polls.
void OrderRow::update_row(const Json& row) {
  auto& t = theme();
  const Json id = field(row, "order_id");
  // A row without an integer id leaves the stored id unchanged, although the id cell then shows a
  // dash or the raw value.
  if (id.is_number_integer()) _order_id = id.get<int>();

  auto [role, role_variant] = order_role(text_field(row, "ref"));
  _role_variant = role_variant;
  set_text(_role, role);
  _role->setStyleSheet(t.badge_style(role_variant.toStdString()));

  set_text(_contract, order_contract_text(row));

  const std::string action = text::to_upper(text_field(row, "action"));
  set_text(_side, action.empty() ? kDash : q(action));
  // Any side other than BUY or SELL, an empty one included, gets the neutral colour.
  const char* side_color = action == "BUY" ? "pnl_pos" : action == "SELL" ? "pnl_neg" : "text_secondary";
  _side->setStyleSheet(QString("color: %1; %2 background: transparent; border: none;")
                           .arg(t.color(side_color), t.font_css("xs", true)));

  const std::string type = text_field(row, "order_type");
  set_text(_type, type.empty() ? kDash : q(type));
  set_text(_qty, order_quantity_text(row));
  set_text(_price, order_price_text(row));

  const std::string status = text_field(row, "status");
  _status_variant = order_status_variant(status);
  set_text(_status, status.empty() ? kDash : q(status));
  _status->setStyleSheet(t.badge_style(_status_variant.toStdString()));

  set_text(_id, id.is_null() ? kDash : "#" + q(id.dump()));
}

// --- The panel ----------------------------------------------------------------------------

struct LiveOrdersPanel::Shared {
  IBBridge* bridge = nullptr;
  mobile::MobileCache* phone_cache = nullptr;
  WorkerThreads* threads = nullptr;
  std::mutex poll_m;
  bool poll_running = false;
  mutable std::mutex in_flight_m;
  std::set<int> in_flight;
  // The panel while it lives; threads emit under this lock, the panel clears it as it goes.
  std::mutex panel_m;
  LiveOrdersPanel* panel = nullptr;
};

// Bridge and phone cache may be null: polls then give an empty list, cancels do nothing and the
// phone update is skipped. The thread set is kept by address and must outlive the panel. The timer
// first fires after a full interval, so the count reads "— orders" until then unless a poll is
// started sooner.
LiveOrdersPanel::LiveOrdersPanel(IBBridge* ib_bridge, mobile::MobileCache* phone_cache, WorkerThreads& threads,
                                 int refresh_interval_ms, QWidget* parent)
    : QWidget(parent), _shared(std::make_shared<Shared>()) {
  _shared->bridge = ib_bridge;
  _shared->phone_cache = phone_cache;
  _shared->threads = &threads;
  _shared->panel = this;
  auto& t = theme();
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  auto* header = new QHBoxLayout();
  _count = make_label("— orders", this);
  _count->setStyleSheet(QString("color: %1; %2").arg(t.color("text_muted"), t.font_css("sm")));
  header->addWidget(_count);
  header->addStretch();
  _refresh = make_push_button("↻", this);
  _refresh->setFixedSize(28, 22);
  _refresh->setToolTip("Refresh now");
  _refresh->setStyleSheet(t.button("ghost") + "QPushButton { padding: 0px; }");  // room for the glyph
  header->addWidget(_refresh);
  v->addLayout(header);

  _list = new QFrame(this);
  _list->setObjectName("LiveOrdersList");
  _list->setStyleSheet("QFrame#LiveOrdersList { background: transparent; border: none; }");
  _list_layout = new QVBoxLayout(_list);
  _list_layout->setContentsMargins(0, 0, 0, 0);
  _list_layout->setSpacing(4);
  _empty = make_label("No open orders at IB.", _list);
  _empty->setAlignment(Qt::AlignCenter);
  _empty->setStyleSheet(QString("color: %1; padding: 16px;").arg(t.color("text_muted")));
  _list_layout->addWidget(_empty);
  _list_layout->addStretch();
  v->addWidget(_list);

  // Queued, so the emit in the worker returns at once and apply_result touches widgets only on the
  // panel's thread. The shared pointer spares copying the rows between threads.
  connect(this, &LiveOrdersPanel::orders_data_sig, this,
          [this](std::shared_ptr<const Json> rows) { apply_result(rows ? *rows : Json::array()); },
          Qt::QueuedConnection);
  connect(_refresh, &QPushButton::clicked, this, [this] { start_poll(); });
  _timer = new QTimer(this);
  _timer->setInterval(refresh_interval_ms);
  connect(_timer, &QTimer::timeout, this, [this] { start_poll(); });
  _timer->start();
}

LiveOrdersPanel::~LiveOrdersPanel() {
  // Waits for an emit in progress to end; after that, workers find a null pointer and drop their
  // result.
  std::lock_guard g(_shared->panel_m);
  _shared->panel = nullptr;
}

void LiveOrdersPanel::stop() {
  // The flag also blocks the refresh button and direct calls to start_poll, which stopping the
  // timer alone would not. A poll already running still delivers its rows.
  _stopped = true;
  _timer->stop();
}

bool LiveOrdersPanel::poll_running() const {
  std::lock_guard g(_shared->poll_m);
  return _shared->poll_running;
}

bool LiveOrdersPanel::cancel_in_flight(int order_id) const {
  std::lock_guard g(_shared->in_flight_m);
  return _shared->in_flight.count(order_id) > 0;
}

// Returns true only when a new poll was started; a call while one is running is dropped, not
// queued.
bool LiveOrdersPanel::start_poll() {
  if (_stopped) return false;
  {
    // Test and set happen under one lock because the worker clears the flag from its own thread.
    std::lock_guard g(_shared->poll_m);
    if (_shared->poll_running) return false;
    _shared->poll_running = true;
  }
  auto shared = _shared;
  _shared->threads->start("live-orders-poll", [shared] {
    // A read that failed shows as no open orders, here and on the phone.
    auto rows = std::make_shared<const Json>(poll_open_orders(shared->bridge));
    {
      std::lock_guard g(shared->panel_m);
      if (shared->panel) Q_EMIT shared->panel->orders_data_sig(rows);
    }
    // Cleared only after the rows were posted, so a later poll cannot post its result ahead of
    // this one. The panel lock was released at the end of the block above.
    std::lock_guard g(shared->poll_m);
    shared->poll_running = false;
  });
  return true;
}

void LiveOrdersPanel::apply_result(const Json& rows) {
  std::set<int> seen;
  for (const auto& row : rows) {
    const Json id = field(row, "order_id");
    if (!id.is_number_integer()) continue;
    const int order_id = id.get<int>();
    seen.insert(order_id);
    if (auto it = _rows.find(order_id); it != _rows.end()) {
      it->second->update_row(row);
      continue;
    }
    auto* line = new OrderRow(row, _list);
    connect(line, &OrderRow::cancel_requested, this, &LiveOrdersPanel::cancel_order);
    _list_layout->insertWidget(_list_layout->count() - 1, line);  // before the trailing stretch
    _rows[order_id] = line;
  }
  for (auto it = _rows.begin(); it != _rows.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    _list_layout->removeWidget(it->second);
    delete it->second;
    // erase returns the next valid iterator; advancing the old one after the erase would be
    // undefined.
    it = _rows.erase(it);
  }
  const auto n = static_cast<int>(_rows.size());
  set_text(_count, QString::number(n) + (n == 1 ? " order" : " orders"));
  _empty->setVisible(n == 0);
  ++_results_applied;

  // Runs after the lines are done, so a failure here costs only the phone update. The list takes
  // in all rows, including those without an id that got no line.
  try {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(mobile_order(row));
    if (_shared->phone_cache) _shared->phone_cache->update(mobile::KEY_ORDERS, std::move(list));
  } catch (...) {
    MLOG_DEBUG(logger(), "Phone cache orders update failed: {}", log::current_exception_text());
  }
}

// Sorts by position in the layout, because iterating over _rows need not follow the order on
// screen.
std::vector<int> LiveOrdersPanel::shown_ids() const {
  std::vector<std::pair<int, int>> at;  // layout index, order id
  for (const auto& [id, line] : _rows) at.emplace_back(_list_layout->indexOf(line), id);
  std::sort(at.begin(), at.end());
  std::vector<int> out;
  for (const auto& p : at) out.push_back(p.second);
  return out;
}

void LiveOrdersPanel::cancel_order(int order_id) {
  IBBridge* bridge = _shared->bridge;
  if (!bridge) return;
  {
    std::lock_guard g(_shared->in_flight_m);
    // insert reports false when the id is already there, so a second click during a running cancel
    // sends nothing.
    if (!_shared->in_flight.insert(order_id).second) return;
  }
  auto shared = _shared;
  _shared->threads->start("cancel-" + std::to_string(order_id), [shared, bridge, order_id] {
    try {
      auto sent = bridge->cancel_order_by_id(order_id);
      if (!sent.ok())
        MLOG_WARNING(logger(), "Order #{} cancel error: {}", order_id, sent.error().message());
      else if (*sent)
        MLOG_INFO(logger(), "Order #{} cancel sent from Live Orders panel", order_id);
      else
        MLOG_WARNING(logger(), "Order #{} cancel failed — may already be filled/cancelled", order_id);
    } catch (...) {
      MLOG_WARNING(logger(), "Order #{} cancel error: {}", order_id, log::current_exception_text());
    }
    // Reached after success, refusal or exception alike, since the catch above swallows the last,
    // so the order can be cancelled again afterwards.
    std::lock_guard g(shared->in_flight_m);
    shared->in_flight.erase(order_id);
  });
}

}  // namespace morvane::ui

// Broker operations of the primary bridge: account figures, contract
// qualification, the guarded order entry, cancels, the forward-only
// order-state cache, positions and option prices.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "bridge/ib_bridge.h"
#include "broker/errors.h"
#include "bridge/ib_bridge_internal.h"
#include "foundation/settings_api.h"
#include "common/value_read.h"

namespace morvane {

using bridge::BrokerError;
using bridge::BrokerErrorKind;
using bridge::BrokerResult;
using ib_bridge_detail::BrokerCallError;
using ib_bridge_detail::logger;

namespace {

constexpr double ACCOUNT_LIMIT = 30.0;
constexpr double ACCOUNT_REQUEST_TIMEOUT = 25.0;
constexpr double PLACE_LIMIT = 20.0;
constexpr double CANCEL_LIMIT = 10.0;
constexpr double OPEN_ORDERS_LIMIT = 15.0;
constexpr double CANCEL_BY_ID_LIMIT = 15.0;
constexpr double ORDER_STATUS_LIMIT = 10.0;
constexpr double FILL_PRICE_LIMIT = 10.0;
constexpr double POSITIONS_LIMIT = 15.0;
// How long an entry fill of ours may stand in for a position report that has
// not caught up with it: exits go in right after a fill.
constexpr double OWN_FILL_WINDOW = 60.0;
constexpr double PRICE_LIMIT = 10.0;
constexpr double OPEN_ORDERS_REQUEST_TIMEOUT = 10.0;
constexpr double TRADES_BY_REF_LIMIT = 15.0;
constexpr double EXECUTIONS_REQUEST_TIMEOUT = 10.0;
constexpr double OPEN_ORDERS_SETTLE = 0.15;
constexpr double FIRST_QUOTE_WAIT = 0.25;
constexpr double RETRY_QUOTE_WAIT = 0.35;

constexpr double CONTRACT_LIFE = 1800.0;
constexpr double NOT_FOUND_LIFE = 300.0;
constexpr double PRICE_LIFE = 2.0;
constexpr double PRICE_PRUNE_AGE = std::max(30.0, PRICE_LIFE * 10);
constexpr double MD_LINE_IDLE = 120.0;
constexpr double ORDER_CACHE_LIFE = 21600.0;

// Summary tag -> AccountData key.
const std::vector<std::pair<std::string, std::string>> ACCOUNT_TAGS{{"NetLiquidation", "net_liq"},
                                                                    {"AvailableFunds", "available"},
                                                                    {"BuyingPower", "buying_power"},
                                                                    {"UnrealizedPnL", "unrealized_pnl"},
                                                                    {"RealizedPnL", "realized_pnl"}};

std::string upper_trim(const std::string& s) { return text::to_upper(text::trim(s)); }

std::string right_letter(const std::string& right) {
  std::string t = text::trim(right);
  if (t.empty()) return "";
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(t[0]))));
}

std::string contract_key(const std::string& symbol, const std::string& expiry, double strike, const std::string& right,
                         const std::string& trading_class) {
  return symbol + "|" + expiry + "|" + text::py_float(strike) + "|" + right_letter(right) + "|" + trading_class;
}

std::string price_key(const broker::Contract& c) {
  return c.symbol + "|" + c.last_trade_date + "|" + text::py_float(c.strike) + "|" + c.right;
}

bool usable(double v) { return broker::has_value(v) && std::isfinite(v) && v > 0; }

// Whole quantities as integers ("2x"), others as reals.
std::string qty_text(double q) {
  if (std::isfinite(q) && q == std::floor(q) && std::fabs(q) < 1e15) return std::to_string(static_cast<long long>(q));
  return text::py_float(q);
}

std::string or_empty_mark(const std::string& s) { return s.empty() ? "<empty>" : s; }

double fill_price_of(const broker::Execution& e) { return e.avg_price > 0 ? e.avg_price : e.price; }

// The trading class: the contract's own field, else the root of its local symbol.
std::string class_of(const broker::Contract& c) {
  std::string cls = upper_trim(c.trading_class);
  if (!cls.empty()) return cls;
  std::string local = upper_trim(c.local_symbol);
  return local.substr(0, local.find(' '));
}

// Symbol, expiry, right and strike alike: an SPX monthly and an SPXW option
// of one strike are the same series on a third Friday.
bool same_series(const broker::Contract& a, const broker::Contract& b) {
  return upper_trim(a.symbol) == upper_trim(b.symbol) && a.last_trade_date == b.last_trade_date &&
         right_letter(a.right) == right_letter(b.right) && std::fabs(a.strike - b.strike) < 0.01;
}

// One option contract: by id when both sides have one, else the series and
// the trading class.
bool same_option(const broker::Contract& a, const broker::Contract& b) {
  if (a.con_id != 0 && b.con_id != 0) return a.con_id == b.con_id;
  return same_series(a, b) && class_of(a) == class_of(b);
}

std::string sell_lock_key(const broker::Contract& c) {
  return upper_trim(c.symbol) + "|" + c.last_trade_date + "|" + text::fixed(c.strike, 2) + "|" + right_letter(c.right) +
         "|" + class_of(c);
}

}  // namespace

// --- Helpers -------------------------------------------------------------------

bool IBBridge::_offline_or_reconnecting() const { return !is_ready() || reconnecting(); }

void IBBridge::_stamp_data_time() {
  std::lock_guard<std::recursive_mutex> g(_m);
  _last_data_time = _clock.now();
}

void IBBridge::_stamp_if_processed(int n) {
  if (n > 0) _stamp_data_time();
}

std::shared_ptr<broker::Client> IBBridge::_client_or_throw() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  if (!_ib) throw BrokerCallError(bridge::BrokerError::not_connected("IB client not available"));
  return _ib;
}

std::string IBBridge::_account_filter() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _account_id;
}

void IBBridge::_clear_market_data_caches(broker::Client* client) {
  std::map<std::string, MarketLine> lines;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    lines.swap(_md_lines);
    _contract_cache.clear();
    _not_found_cache.clear();
    _price_cache.clear();
  }
  if (!client) return;
  for (const auto& [key, line] : lines) {
    try {
      client->cancel_market_data(line.contract);
    } catch (...) {
      // Best-effort: the line goes with the client that held it.
    }
  }
}

// --- Account ---------------------------------------------------------------------

std::vector<broker::AccountValue> IBBridge::_account_summary_impl() {
  auto client = _client_or_throw();
  std::string account = _account_filter();
  auto values = client->account_summary(account);
  if (values.empty()) {
    // The subscription has not delivered yet: ask once.
    for (auto& v : ib_bridge_detail::take(client->request_account_summary(ACCOUNT_REQUEST_TIMEOUT)))
      if (account.empty() || v.account == account) values.push_back(v);
    _stamp_data_time();
  }
  return values;
}

BrokerResult<AccountData> IBBridge::refresh_account_data() {
  if (!is_ready()) return BrokerError::not_connected();
  if (reconnecting()) return BrokerError::not_connected("IB reconnecting");
  // The subscription keeps the values current and the client hands them out
  // under its own lock: read them here rather than queue behind the broker
  // thread's other calls. Only a subscription that has not delivered a whole
  // set yet sends the read there, to ask the broker.
  BrokerResult<std::vector<broker::AccountValue>> r = std::vector<broker::AccountValue>{};
  try {
    std::shared_ptr<broker::Client> client;
    {
      std::lock_guard<std::recursive_mutex> g(_m);
      client = _ib;
    }
    if (client) r = client->account_summary(_account_filter());
  } catch (...) {
    // The broker thread's read below says what went wrong.
    r = std::vector<broker::AccountValue>{};
  }
  if (r->empty()) {
    const std::string name = "_account_summary_impl";
    r = _ib_call(name, ACCOUNT_LIMIT, [this] { return _account_summary_impl(); });
  }
  if (!r.ok()) {
    MLOG_WARNING(logger(), "Account data refresh failed: {}", r.error().message());
    return r.error();
  }
  AccountData data = Json::object();
  for (const auto& v : *r) {
    auto tag = std::find_if(ACCOUNT_TAGS.begin(), ACCOUNT_TAGS.end(), [&](const auto& t) { return t.first == v.tag; });
    if (tag == ACCOUNT_TAGS.end()) continue;
    auto number = value::read_number(Json(v.value));
    if (!number || !std::isfinite(*number)) continue;
    data[tag->second] = *number;
  }
  std::lock_guard<std::recursive_mutex> g(_m);
  _account_data = data;
  return data;
}

BrokerResult<Json> IBBridge::get_account_summary() {
  if (_offline_or_reconnecting()) return BrokerError::not_connected();
  const std::string name = "_account_summary_impl";
  auto r = _ib_call(name, ACCOUNT_LIMIT, [this] { return _account_summary_impl(); });
  if (!r.ok()) {
    MLOG_WARNING(logger(), "get_account_summary failed: {}", r.error().message());
    return r.error();
  }
  Json out = Json::object();
  for (const auto& v : *r) out[v.tag] = v.value;
  return out;
}

Json IBBridge::check_mode_match() const {
  // The same app mode the mode guard reads, so the two never disagree.
  std::string app_mode = app_trading_mode(_settings);
  std::string ib_mode, account;
  int port;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    ib_mode = _mode;
    account = _account_id;
    port = _port;
  }
  std::string port_mode = mode_for_port(port);
  Json out = Json::object();
  out["match"] = app_mode == ib_mode && ib_mode == port_mode;
  out["app_mode"] = app_mode;
  out["ib_mode"] = ib_mode;
  out["port_mode"] = port_mode;
  out["account_id"] = account;
  out["port"] = port;
  return out;
}

std::optional<std::string> IBBridge::get_account_type() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  if (_account_id.empty()) return std::nullopt;
  return _account_id;
}

// --- Contracts -------------------------------------------------------------------

BrokerResult<broker::Contract> IBBridge::qualify_contract(const std::string& symbol, const std::string& expiry,
                                                          double strike, const std::string& right, double timeout) {
  if (_offline_or_reconnecting()) return BrokerError::not_connected();
  const BrokerError not_found =
      BrokerError::refused(broker::err::NO_SECURITY_DEFINITION_TEXT, broker::err::NO_SECURITY_DEFINITION);
  const std::string letter = right_letter(right);
  const std::string request_symbol = text::to_upper(symbol);
  struct Candidate {
    std::string symbol;
    std::string trading_class;
    bool tradable_only = false;  // take only a contract the order guard accepts
  };
  std::vector<Candidate> candidates;
  if (request_symbol == "SPXW")
    candidates = {{"SPX", "SPXW"}};
  else if (request_symbol == "SPX")
    // The SPXW class first: on a monthly expiry the SPX class also resolves,
    // and the order guard refuses every order on it.
    candidates = {{"SPX", "SPXW"}, {"SPX", "", true}};
  else
    candidates = {{symbol, ""}};

  const std::string not_found_key = request_symbol + "|" + expiry + "|" + text::py_float(strike) + "|" + letter;
  // The cached answer: a contract, a remembered "not found", or none.
  auto cached = [&]() -> std::optional<BrokerResult<broker::Contract>> {
    std::lock_guard<std::recursive_mutex> g(_m);
    double now = _clock.monotonic();
    for (const auto& c : candidates) {
      auto it = _contract_cache.find(contract_key(c.symbol, expiry, strike, letter, c.trading_class));
      if (it != _contract_cache.end() && now - it->second.time <= CONTRACT_LIFE)
        return BrokerResult<broker::Contract>(it->second.contract);
    }
    auto nf = _not_found_cache.find(not_found_key);
    if (nf != _not_found_cache.end() && now - nf->second <= NOT_FOUND_LIFE)
      return BrokerResult<broker::Contract>(not_found);
    return std::nullopt;
  };
  if (auto hit = cached()) return *hit;

  const double limit = std::max(timeout + 5.0, 15.0);
  // One lookup per contract at a time: a caller that finds the same contract
  // being looked up waits for that answer and reads it from the cache. An
  // answer the cache does not keep (no answer from the broker) sends it to ask
  // itself. The broker thread never waits here: the lookup it would wait for
  // needs it.
  if (!_on_worker_thread()) {
    std::unique_lock<std::mutex> lk(_lookup_m);
    if (_lookups.count(not_found_key)) {
      MLOG_DEBUG(logger(), "Contract lookup of {} {} {} {} waits for the one in flight", symbol, expiry,
                 text::py_float(strike), right);
      _clock.wait_for(lk, _lookup_cv, limit, [&] { return !_lookups.count(not_found_key); });
      lk.unlock();
      if (auto hit = cached()) return *hit;
      if (_offline_or_reconnecting()) return BrokerError::not_connected();
    }
  }
  {
    std::lock_guard<std::mutex> lg(_lookup_m);
    ++_lookups[not_found_key];
  }
  struct LookupDone {
    IBBridge& bridge;
    const std::string& key;
    ~LookupDone() {
      {
        std::lock_guard<std::mutex> lg(bridge._lookup_m);
        auto it = bridge._lookups.find(key);
        if (it != bridge._lookups.end() && --it->second <= 0) bridge._lookups.erase(it);
      }
      bridge._lookup_cv.notify_all();
    }
  } lookup_done{*this, not_found_key};

  // Only the broker's answer that no such contract exists is remembered: a
  // request that timed out or failed otherwise says nothing about it, and
  // remembering it would fail every repair of the contract for minutes.
  std::optional<BrokerError> unanswered;
  for (const auto& c : candidates) {
    broker::Contract query;
    query.symbol = c.symbol;
    query.sec_type = "OPT";
    query.last_trade_date = expiry;
    query.strike = strike;
    query.right = letter;
    query.exchange = "CBOE";
    query.currency = "USD";
    query.trading_class = c.trading_class;
    const std::string cls = c.trading_class.empty() ? "-" : c.trading_class;
    const std::string name = "_qualify_contract_impl";
    double started = _clock.monotonic();
    auto r = _ib_call(name, limit, [this, query, timeout] {
      return ib_bridge_detail::take(_client_or_throw()->contract_details(query, timeout));
    });
    double elapsed = _clock.monotonic() - started;
    if (elapsed > timeout)
      MLOG_WARNING(logger(), "Contract qualification took {}s (>{}s) for {} {} {} {} tradingClass={}",
                   text::fixed(elapsed, 1), text::py_float(timeout), c.symbol, expiry, text::py_float(strike), letter,
                   cls);
    if (!r.ok()) {
      MLOG_DEBUG(logger(), "Qualify {} tradingClass={} failed: {}", c.symbol, cls, r.error().message());
      if (r.error().code != broker::err::NO_SECURITY_DEFINITION) unanswered = r.error();
      continue;
    }
    auto pick = std::find_if(r->begin(), r->end(), [&](const broker::ContractDetails& d) {
      return !c.tradable_only || contract_is_safe_to_trade(d.contract);
    });
    if (pick == r->end()) continue;
    broker::Contract resolved = pick->contract;
    {
      std::lock_guard<std::recursive_mutex> g(_m);
      double now = _clock.monotonic();
      _contract_cache[contract_key(resolved.symbol, resolved.last_trade_date, resolved.strike, resolved.right,
                                   resolved.trading_class)] = QualifiedEntry{now, resolved};
      _contract_cache[contract_key(c.symbol, expiry, strike, letter, c.trading_class)] = QualifiedEntry{now, resolved};
      _last_data_time = _clock.now();
    }
    MLOG_INFO(logger(),
              "Contract qualified: request_symbol={} resolved_symbol={} expiry={} strike={} right={} exchange={} "
              "tradingClass={} localSymbol={}",
              c.symbol, resolved.symbol, resolved.last_trade_date, text::py_float(resolved.strike), resolved.right,
              resolved.exchange, resolved.trading_class, resolved.local_symbol);
    return resolved;
  }
  if (unanswered) {
    MLOG_WARNING(logger(), "Contract lookup failed: {} {} {} {} (no answer from IB; asked again next time)", symbol,
                 expiry, text::py_float(strike), right);
    return *unanswered;
  }
  MLOG_WARNING(logger(), "Contract not found: {} {} {} {}", symbol, expiry, text::py_float(strike), right);
  std::lock_guard<std::recursive_mutex> g(_m);
  _not_found_cache[not_found_key] = _clock.monotonic();
  return not_found;
}

bool IBBridge::contract_is_safe_to_trade(const broker::Contract& contract) {
  std::string sec_type = upper_trim(contract.sec_type);
  if (!sec_type.empty() && sec_type != "OPT") return false;
  if (upper_trim(contract.symbol) != "SPX") return false;
  return upper_trim(contract.trading_class) == "SPXW" || upper_trim(contract.local_symbol).rfind("SPXW", 0) == 0;
}

// --- Orders ----------------------------------------------------------------------

IBBridge::SellBook IBBridge::_read_sell_book(const broker::Contract& contract, const std::string& account) {
  SellBook book;
  const std::string name = "_read_sell_book_impl";
  // By value: a call that outlives its limit still runs on the broker thread.
  auto r = _ib_call(name, POSITIONS_LIMIT, [this, contract, account] {
    SellBook b;
    auto client = _client_or_throw();
    auto positions = client->positions(_account_filter());
    if (positions.ok()) {
      b.positions.emplace();
      for (auto& p : positions.value())
        if (same_option(p.contract, contract) || same_series(p.contract, contract))
          b.positions->push_back(std::move(p));
    } else {
      MLOG_DEBUG(logger(), "Position read failed: {}", ib_bridge_detail::error_text(positions.error()));
    }
    for (const auto& t : client->open_trades()) {
      if (!t) continue;
      broker::TradeView v;
      v.contract = t->contract();
      if (!same_option(v.contract, contract)) continue;
      v.order = t->order();
      if (upper_trim(v.order.action) != "SELL") continue;
      v.order_status = t->order_status();
      b.open_orders.push_back(std::move(v));
    }
    const int own_id = client->client_id();
    b.own_fills = client->contract_executions(contract.con_id, [&](const broker::Execution& e) {
      return e.client_id == own_id && same_option(e.contract, contract) &&
             (account.empty() || e.account.empty() || e.account == account);
    });
    return b;
  });
  if (!r.ok()) {
    MLOG_DEBUG(logger(), "Position read failed: {}", r.error().message());
    return book;
  }
  return *r;
}

std::shared_ptr<std::mutex> IBBridge::_sell_lock(const broker::Contract& contract) {
  std::lock_guard<std::recursive_mutex> g(_m);
  auto& lock = _sell_locks[sell_lock_key(contract)];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

SellSafety IBBridge::_verify_sell_order_safety(const broker::Contract& contract, const broker::Order& order) {
  SellSafety out;
  // These two refusals hold whatever happens later in the check.
  const std::string open_close = upper_trim(order.open_close);
  if (open_close != "C") {
    out.reason = "SELL order missing openClose='C' (got '" + open_close + "'). This app NEVER opens short positions.";
    return out;
  }
  const auto sell_qty = static_cast<long long>(order.total_quantity);
  if (sell_qty <= 0) {
    out.reason = "SELL order has zero or negative quantity";
    return out;
  }
  long long held = 0;
  long long committed = sell_qty;  // the new SELL and those working, OCA groups once
  bool positions_read = false;
  long long recent_own = 0;  // our own fills of the contract the positions may not show yet
  long long shown = 0;       // what the positions show
  try {
    SellBook book = _read_sell_book(contract, order.account);
    if (!book.positions) book = _read_sell_book(contract, order.account);  // one retry: a refusal leaves exits to their caller's retry
    // Fills of the last window stand in for a position report on its way, but
    // never for more than all our fills of the contract still hold: a step of
    // the wall clock back keeps an entry's BOT "recent" long after the exit
    // that sold it has aged out of the window.
    const double since = _clock.now() - OWN_FILL_WINDOW;
    long long all_own = 0;
    for (const auto& e : book.own_fills) {
      const std::string side = upper_trim(e.side);
      const long long signed_qty = side == "BOT"   ? std::llround(e.shares)
                                   : side == "SLD" ? -std::llround(e.shares)
                                                   : 0;
      all_own += signed_qty;
      if (e.time >= since) recent_own += signed_qty;
    }
    recent_own = std::min(recent_own, all_own);
    if (book.positions) {
      positions_read = true;
      bool found = false;
      for (const auto& p : *book.positions) {
        if (same_option(p.contract, contract)) {
          held = static_cast<long long>(p.position);
          found = true;
          break;
        }
      }
      // A long of the other class (an SPX monthly on a third Friday) shows the
      // positions are current for this series: the SELL is of a contract not held.
      if (!found) {
        for (const auto& p : *book.positions) {
          if (p.position > 0 && same_series(p.contract, contract)) {
            out.reason = "SELL order matches no held position: the LONG " +
                         std::to_string(static_cast<long long>(p.position)) +
                         " of the same strike, right and expiry is trading class " + class_of(p.contract) +
                         ", not " + class_of(contract) + ". Selling it would open a naked short.";
            return out;
          }
        }
      }
    }
    // A short is the broker's word; otherwise a fill of ours not yet in the
    // positions counts as held.
    shown = held;
    if (held >= 0) held = std::max(held, recent_own);
    std::map<std::string, double> groups;
    double loose = 0.0;
    for (const auto& v : book.open_orders) {
      if (upper_trim(v.order.action) != "SELL" || !same_option(v.contract, contract)) continue;
      // A change of a working order replaces it.
      if (order.order_id != 0 && v.order.order_id == order.order_id) continue;
      if (!order.account.empty() && !v.order.account.empty() && v.order.account != order.account) continue;
      if (is_final_order_status(v.order_status.status) || v.order_status.status == "PendingCancel") continue;
      {
        // Cancelled through this bridge, the broker not yet confirming. A
        // cancel sent on an earlier connection may have been lost with it:
        // the broker still listing the order as working is the answer then.
        std::lock_guard<std::recursive_mutex> g(_m);
        auto it = _order_status_cache.find(v.order.order_id);
        auto sent = _cancels_sent.find(v.order.order_id);
        const bool lost_cancel = sent != _cancels_sent.end() && sent->second.first != _generation;
        if (it != _order_status_cache.end() && is_final_order_status(it->second.text) && !lost_cancel) continue;
      }
      double left = std::max(0.0, v.order.total_quantity - v.order_status.filled);
      if (v.order.oca_group.empty())
        loose += left;
      else
        groups[v.order.oca_group] = std::max(groups[v.order.oca_group], left);
    }
    double working = loose;
    for (const auto& [group, qty] : groups) working += qty;
    out.working_qty = static_cast<int>(std::llround(working));
    if (order.oca_group.empty()) {
      loose += static_cast<double>(sell_qty);
    } else {
      auto& g = groups[order.oca_group];
      g = std::max(g, static_cast<double>(sell_qty));
    }
    double total = loose;
    for (const auto& [group, qty] : groups) total += qty;
    committed = std::llround(total);
  } catch (const std::exception& e) {
    out.reason = std::string("Sell safety check error (") + e.what() +
                 "). No known LONG to sell against; the caller retries.";
    return out;
  }
  out.held_qty = static_cast<int>(held);
  if (held < 0) {
    out.reason = "Account is already SHORT " + std::to_string(-held) +
                 " contracts. SELL would deepen the short. This app NEVER shorts.";
    return out;
  }
  if (held == 0) {
    out.reason = positions_read
                     ? "SELL order matches no LONG position and no recent entry fill of ours on this contract. "
                       "Selling would open a naked short."
                     : "Positions could not be read (retried once) and no recent entry fill of ours on this "
                       "contract. Selling without a known LONG could open a naked short.";
    return out;
  }
  if (held > shown)
    out.warning = "SELL order held against our own entry fill of " + std::to_string(recent_own) +
                  " contract(s) that the broker's positions do not show yet. openClose='C' set.";
  if (sell_qty > held) {
    out.reason = "SELL qty (" + std::to_string(sell_qty) + ") exceeds held LONG qty (" + std::to_string(held) +
                 "). Excess would open a naked short.";
    return out;
  }
  if (committed > held) {
    out.reason = "SELL qty (" + std::to_string(sell_qty) + ") with working SELL qty (" +
                 std::to_string(out.working_qty) + ") would exceed held position (" + std::to_string(held) +
                 "). Excess would open a naked short.";
    return out;
  }
  out.allowed = true;
  return out;
}

BrokerResult<broker::TradePtr> IBBridge::place_order(const broker::Contract& contract, const broker::Order& order_in) {
  if (_offline_or_reconnecting()) return BrokerError::not_connected();
  if (!contract_is_safe_to_trade(contract)) {
    MLOG_CRITICAL(logger(),
                  "REFUSING to place order on non-SPXW contract: symbol={} tradingClass={} localSymbol={} expiry={} "
                  "strike={} right={} action={} orderType={} qty={} — this app only trades SPXW. Manual TWS "
                  "intervention required.",
                  contract.symbol, or_empty_mark(contract.trading_class), or_empty_mark(contract.local_symbol),
                  contract.last_trade_date, text::py_float(contract.strike), contract.right, order_in.action,
                  order_in.order_type, qty_text(order_in.total_quantity));
    return BrokerError::refused("not an SPXW option contract — this app only trades SPXW");
  }
  broker::Order order = order_in;
  // Every order goes to the account whose figures and positions the checks read.
  const std::string account = _account_filter();
  if (!account.empty()) order.account = account;
  std::shared_ptr<std::mutex> sell_lock;
  std::unique_lock<std::mutex> sell_guard;
  if (upper_trim(order.action) == "SELL") {
    // Held until the placement returns, so the next SELL's guard sees this one working.
    sell_lock = _sell_lock(contract);
    sell_guard = std::unique_lock<std::mutex>(*sell_lock);
    SellSafety safety = _verify_sell_order_safety(contract, order);
    if (!safety.allowed) {
      MLOG_CRITICAL(logger(),
                    "REFUSING SELL ORDER — {}: contract conId={} symbol={} strike={} right={} sell_qty={} held_qty={} "
                    "openClose={} — REFUSING to prevent accidental naked short.",
                    safety.reason, contract.con_id, contract.symbol, text::py_float(contract.strike), contract.right,
                    static_cast<long long>(order.total_quantity), safety.held_qty, order.open_close);
      return BrokerError::refused(safety.reason);
    }
    if (!safety.warning.empty()) MLOG_WARNING(logger(), "{}", safety.warning);
  }
  const std::string name = "_place_order_impl";
  auto r = _ib_call(name, PLACE_LIMIT, [this, contract, order]() mutable {
    auto client = _client_or_throw();
    if (order.order_id == 0) order.order_id = _fresh_order_id(*client);
    return ib_bridge_detail::take(client->place_order(contract, order));
  });
  if (!r.ok()) {
    MLOG_ERROR(logger(), "Order placement failed: {}", r.error().message());
    return r.error();
  }
  if (!*r) {
    MLOG_ERROR(logger(), "Order placement failed: {}", "no trade returned");
    return BrokerError{BrokerErrorKind::failed, 0, "no trade returned"};
  }
  broker::TradePtr trade = *r;
  try {
    _record_order_state(trade->order_id(), trade->status(), trade->avg_fill_price(), trade->filled());
  } catch (...) {
    MLOG_DEBUG(logger(), "Order state not recorded: {}", log::current_exception_text());
  }
  const std::string type = order.order_type;
  MLOG_INFO(logger(), "Order placed: {} {}x {} {}", order.action, qty_text(order.total_quantity), type,
            text::to_upper(type) == "MKT" ? std::string("MARKET") : "$" + text::fixed(order.lmt_price, 2));
  return trade;
}

// A new order's id: above every order the broker reported to this client and
// every id this bridge sent. A gateway whose id sequence was reset hands out
// ids of orders placed before, and an id sent again is taken as a change of
// that order (or refused, its old fill read back as the new order's).
int IBBridge::_fresh_order_id(broker::Client& client) {
  int floor = client.highest_order_id();
  std::lock_guard<std::mutex> g(_order_id_m);
  floor = std::max(floor, _last_order_id);
  int id = client.next_order_id();
  if (id <= floor) {
    MLOG_WARNING(logger(), "Broker's next order id {} is not above order {} already used; using {}", id, floor,
                 floor + 1);
    id = floor + 1;
  }
  _last_order_id = id;
  return id;
}

void IBBridge::raise_order_id_floor(std::int64_t order_id) {
  if (order_id <= 0) return;
  const int floor = static_cast<int>(std::min<std::int64_t>(order_id, std::numeric_limits<int>::max() - 1));
  std::lock_guard<std::mutex> g(_order_id_m);
  if (floor <= _last_order_id) return;
  _last_order_id = floor;
  MLOG_INFO(logger(), "New order ids start above {}", floor);
}

bridge::BrokerStatus IBBridge::cancel_order(const broker::Order& order) {
  if (_offline_or_reconnecting()) return BrokerError::not_connected();
  const std::string name = "_cancel_order_impl";
  auto r = _ib_call(name, CANCEL_LIMIT, [this, order] {
    ib_bridge_detail::check(_client_or_throw()->cancel_order(order));
    _note_cancel_sent(order.order_id);
    return true;
  });
  if (!r.ok()) {
    MLOG_WARNING(logger(), "Cancel order failed: {}", r.error().message());
    return r.error();
  }
  _record_order_state(order.order_id, "ApiCancelled", 0.0);
  return broker::Done{};
}

void IBBridge::_refresh_open_orders_impl(broker::Client& client) {
  auto r = client.request_open_orders(OPEN_ORDERS_REQUEST_TIMEOUT);
  if (r.ok()) {
    _stamp_data_time();
    // The list's end follows every order of it: the settle ends there, with
    // what came behind it taken. Later messages are the pump's, as always.
    client.run(0.0);
    return;
  }
  MLOG_DEBUG(logger(), "Open orders request failed: {}", ib_bridge_detail::error_text(r.error()));
  _stamp_if_processed(client.run(OPEN_ORDERS_SETTLE));
}

BrokerResult<std::vector<broker::TradePtr>> IBBridge::get_open_orders() {
  if (_offline_or_reconnecting()) return BrokerError::not_connected();
  auto r = _ib_call("_get_open_orders_impl", OPEN_ORDERS_LIMIT, [this] {
    auto client = _client_or_throw();
    auto open = client->open_trades();
    if (open.empty()) {
      _refresh_open_orders_impl(*client);
      open = client->open_trades();
    }
    std::vector<broker::TradePtr> out;
    for (const auto& t : open) {
      if (!t) continue;
      std::string status = t->status();
      _record_order_state(t->order_id(), status, t->avg_fill_price(), t->filled());
      if (!is_final_order_status(status)) out.push_back(t);
    }
    return out;
  });
  return r;
}

BrokerResult<bool> IBBridge::cancel_order_by_id(int order_id) {
  if (_offline_or_reconnecting()) return BrokerError::not_connected();
  const std::string name = "_cancel_order_by_id_impl";
  auto r = _ib_call(name, CANCEL_BY_ID_LIMIT, [this, order_id] {
    OrderState found = _lookup_order_state_impl(order_id, true);
    if (!found.trade) return false;
    // Finality from the order itself: the cache reads "Filled" after one
    // partial execution, yet the working remainder must stay cancellable.
    broker::TradeView view = found.trade->snapshot();
    double total = view.order.total_quantity;
    double done_qty = std::max(view.order_status.filled, found.filled_qty);
    if (is_final_order_status(view.order_status.status) || (total > 0 && done_qty >= total - 1e-9)) return false;
    ib_bridge_detail::check(_client_or_throw()->cancel_order(view.order));
    _note_cancel_sent(order_id);
    _record_order_state(order_id, "ApiCancelled", 0.0);
    return true;
  });
  if (!r.ok()) {
    MLOG_WARNING(logger(), "cancel_order_by_id({}) failed: {}", order_id, r.error().message());
    return r.error();
  }
  return r;
}

// --- Order-state cache ---------------------------------------------------------

void IBBridge::_record_order_state(int order_id, const std::string& status, double fill_price, double filled_qty) {
  if (order_id <= 0) return;
  std::lock_guard<std::recursive_mutex> g(_m);
  double now = _clock.monotonic();
  if (!status.empty()) {
    auto it = _order_status_cache.find(order_id);
    bool store = true;
    if (it != _order_status_cache.end()) {
      const std::string& stored = it->second.text;
      // A final status never yields to a working one; otherwise only forward.
      if (is_final_order_status(stored) && !is_final_order_status(status))
        store = false;
      else
        store = order_status_rank(status) >= order_status_rank(stored);
    }
    if (store) _order_status_cache[order_id] = Stamped{now, status, 0.0};
  }
  if (fill_price > 0) _order_fill_cache[order_id] = Stamped{now, "", fill_price};
  if (filled_qty > 0) {
    auto it = _order_qty_cache.find(order_id);
    if (it == _order_qty_cache.end() || filled_qty >= it->second.number)
      _order_qty_cache[order_id] = Stamped{now, "", filled_qty};
  }
}

void IBBridge::_note_cancel_sent(int order_id) {
  if (order_id <= 0) return;
  std::lock_guard<std::recursive_mutex> g(_m);
  _cancels_sent[order_id] = {_generation, _clock.monotonic()};
}

void IBBridge::_prune_order_caches() {
  std::lock_guard<std::recursive_mutex> g(_m);
  double now = _clock.monotonic();
  for (auto* cache : {&_order_status_cache, &_order_fill_cache, &_order_qty_cache})
    for (auto it = cache->begin(); it != cache->end();)
      it = now - it->second.time > ORDER_CACHE_LIFE ? cache->erase(it) : std::next(it);
  for (auto it = _cancels_sent.begin(); it != _cancels_sent.end();)
    it = now - it->second.second > ORDER_CACHE_LIFE ? _cancels_sent.erase(it) : std::next(it);
}

void IBBridge::_prime_order_cache_impl() {
  auto client = _client_or_throw();
  std::set<int> held;
  for (const auto& list : {client->trades(), client->open_trades()})
    for (const auto& t : list) {
      if (!t) continue;
      held.insert(t->order_id());
      _record_order_state(t->order_id(), t->status(), t->avg_fill_price(), t->filled());
    }
  std::map<int, double> executed;
  std::set<std::string> seen;
  for (const auto& e : client->executions()) {
    held.insert(e.order_id);
    _record_order_state(e.order_id, "Filled", fill_price_of(e));
    if (seen.insert(broker::execution_key(e.exec_id)).second) executed[e.order_id] += e.shares;
  }
  for (const auto& [id, qty] : executed) _record_order_state(id, "", 0.0, qty);
  _forget_unheld_working_statuses(held);
  _prune_order_caches();
}

// The connection's start-up reported every working order of this client id
// and its executions: an order it does not hold that the cache still calls
// working ended while the link was down (filled or cancelled, its reports
// lost), and that stale status would keep it working for ever. A final
// status stays; the next lookup tells what the broker knows.
void IBBridge::_forget_unheld_working_statuses(const std::set<int>& held) {
  std::lock_guard<std::recursive_mutex> g(_m);
  for (auto it = _order_status_cache.begin(); it != _order_status_cache.end();) {
    if (held.count(it->first) || is_final_order_status(it->second.text)) {
      ++it;
      continue;
    }
    MLOG_INFO(logger(), "Order {} read {} before the reconnect and is not at the broker now: status unknown",
              it->first, it->second.text);
    it = _order_status_cache.erase(it);
  }
}

IBBridge::OrderState IBBridge::_lookup_order_state_impl(int order_id, bool refresh_open) {
  auto client = _client_or_throw();
  OrderState found;
  auto take = [&](const broker::TradePtr& t) {
    if (!t) return;
    broker::OrderStatus s = t->order_status();
    found.filled_qty = std::max(found.filled_qty, s.filled);
    if (!s.status.empty()) found.status = s.status;
    if (s.avg_fill_price > 0) found.fill_price = s.avg_fill_price;
    found.trade = t;
  };
  take(client->trade(order_id));
  if (refresh_open && !found.trade) {
    _refresh_open_orders_impl(*client);
    // Only a working order is news of the open-orders answer.
    if (auto t = client->trade(order_id); t && !t->is_done()) take(t);
  }
  double executed = 0.0;
  std::set<std::string> seen;
  for (const auto& e : client->executions_of(order_id)) {
    // One execution is enough for "Filled"; the executed quantity tells the rest.
    found.status = "Filled";
    double price = fill_price_of(e);
    if (price > 0) found.fill_price = price;
    if (seen.insert(broker::execution_key(e.exec_id)).second) executed += e.shares;
  }
  found.filled_qty = std::max(found.filled_qty, executed);
  _record_order_state(order_id, found.status, found.fill_price, found.filled_qty);
  return found;
}

BrokerResult<std::string> IBBridge::get_order_status(int order_id) {
  if (order_id == 0) return std::string();
  std::optional<std::string> cached;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    auto it = _order_status_cache.find(order_id);
    if (it != _order_status_cache.end()) cached = it->second.text;
  }
  // What the cache knows stands in for an answer the broker cannot give.
  auto known_or = [&](BrokerError e) -> BrokerResult<std::string> {
    if (cached) return *cached;
    return e;
  };
  if (_offline_or_reconnecting()) return known_or(BrokerError::not_connected());
  auto r = _ib_call("_lookup_order_state_impl", ORDER_STATUS_LIMIT,
                    [this, order_id] { return _lookup_order_state_impl(order_id, false).status; });
  if (!r.ok()) return known_or(r.error());
  if (r->empty()) return cached.value_or("");
  return r;
}

BrokerResult<double> IBBridge::get_order_fill_price(int order_id) {
  if (order_id == 0) return 0.0;
  std::optional<double> cached;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    auto it = _order_fill_cache.find(order_id);
    if (it != _order_fill_cache.end()) cached = it->second.number;
  }
  auto known_or = [&](BrokerError e) -> BrokerResult<double> {
    if (cached) return *cached;
    return e;
  };
  if (_offline_or_reconnecting()) return known_or(BrokerError::not_connected());
  auto r = _ib_call("_lookup_order_state_impl", FILL_PRICE_LIMIT,
                    [this, order_id] { return _lookup_order_state_impl(order_id, false).fill_price; });
  if (!r.ok()) return known_or(r.error());
  if (*r == 0.0) return cached.value_or(0.0);
  return r;
}

BrokerResult<double> IBBridge::get_order_filled_quantity(int order_id) {
  if (order_id == 0) return 0.0;
  auto cached = [&]() -> std::optional<double> {
    std::lock_guard<std::recursive_mutex> g(_m);
    auto it = _order_qty_cache.find(order_id);
    if (it == _order_qty_cache.end()) return std::nullopt;
    return it->second.number;
  };
  auto known_or = [&](BrokerError e) -> BrokerResult<double> {
    if (auto known = cached()) return *known;
    return e;
  };
  if (_offline_or_reconnecting()) return known_or(BrokerError::not_connected());
  auto r = _ib_call("_lookup_order_state_impl", ORDER_STATUS_LIMIT,
                    [this, order_id] { return _lookup_order_state_impl(order_id, false).filled_qty; });
  if (!r.ok()) return known_or(r.error());
  // The cache keeps the highest quantity seen, across reconnects too.
  return cached().value_or(0.0);
}

std::vector<broker::TradePtr> IBBridge::_trades_by_ref_impl(const std::string& order_ref) {
  auto client = _client_or_throw();
  // Asked afresh: an order of an earlier connection today is known here only
  // by its executions, and a fill of this one may still be on its way.
  auto day = ib_bridge_detail::take(client->request_executions(EXECUTIONS_REQUEST_TIMEOUT));
  std::vector<broker::TradePtr> out;
  std::set<int> known;
  for (const auto& list : {client->trades(), client->open_trades()}) {
    for (const auto& t : list) {
      if (!t || t->order().order_ref != order_ref || !known.insert(t->order_id()).second) continue;
      _record_order_state(t->order_id(), t->status(), t->avg_fill_price(), t->filled());
      out.push_back(t);
    }
  }
  std::map<int, std::vector<broker::Execution>> unmatched;
  std::set<std::string> seen;
  for (const auto& list : {client->executions(), day}) {
    for (const auto& e : list) {
      if (e.order_ref != order_ref || known.count(e.order_id)) continue;
      if (!seen.insert(broker::execution_key(e.exec_id)).second) continue;
      unmatched[e.order_id].push_back(e);
    }
  }
  for (auto& [id, fills] : unmatched) {
    broker::TradeView v;
    v.contract = fills.front().contract;
    v.order.order_id = id;
    v.order.client_id = fills.front().client_id;
    v.order.perm_id = fills.front().perm_id;
    v.order.action = fills.front().side == "SLD" ? "SELL" : "BUY";
    v.order.order_ref = order_ref;
    double qty = 0.0, cost = 0.0;
    for (const auto& e : fills) {
      qty += e.shares;
      cost += e.shares * fill_price_of(e);
    }
    // Only the executed part is known: it stands for the order's size.
    v.order.total_quantity = qty;
    v.order_status.order_id = id;
    v.order_status.status = "Filled";
    v.order_status.filled = qty;
    v.order_status.avg_fill_price = qty > 0 ? cost / qty : 0.0;
    v.fills = std::move(fills);
    _record_order_state(id, "Filled", v.order_status.avg_fill_price, qty);
    out.push_back(std::make_shared<broker::Trade>(std::move(v)));
  }
  return out;
}

BrokerResult<std::vector<broker::TradePtr>> IBBridge::find_trades_by_ref(const std::string& order_ref) {
  const std::string name = "_trades_by_ref_impl";
  // An empty reference would match every order sent without one.
  if (order_ref.empty()) return BrokerError::refused("empty order reference");
  if (_offline_or_reconnecting()) {
    BrokerError e = BrokerError::not_connected();
    MLOG_WARNING(logger(), "find_trades_by_ref({}) failed: {}", order_ref, e.message());
    return e;
  }
  auto r = _ib_call(name, TRADES_BY_REF_LIMIT, [this, order_ref] { return _trades_by_ref_impl(order_ref); });
  if (!r.ok()) {
    MLOG_WARNING(logger(), "find_trades_by_ref({}) failed: {}", order_ref, r.error().message());
    return r.error();
  }
  _stamp_data_time();
  return r;
}

// --- Positions -------------------------------------------------------------------

std::vector<broker::Position> IBBridge::_read_positions_impl() {
  return ib_bridge_detail::take(_client_or_throw()->positions(_account_filter()));
}

BrokerResult<std::vector<broker::Position>> IBBridge::get_positions() {
  if (_offline_or_reconnecting()) return BrokerError::not_connected();
  const std::string name = "_get_positions_impl";
  auto r = _ib_call(name, POSITIONS_LIMIT, [this] { return _read_positions_impl(); });
  if (!r.ok()) {
    MLOG_DEBUG(logger(), "Position read failed: {}", r.error().message());
    return r.error();
  }
  return r;
}

// --- Prices ----------------------------------------------------------------------

std::optional<double> IBBridge::_read_price_impl(const std::string& key, const broker::Contract& contract) {
  auto client = _client_or_throw();
  broker::TickerPtr ticker;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    auto it = _md_lines.find(key);
    if (it != _md_lines.end()) {
      it->second.last_used = _clock.monotonic();
      ticker = it->second.ticker;
    }
  }
  auto two_sided = [&] {
    broker::Ticker t = ticker->snapshot();
    return usable(t.bid) && usable(t.ask);
  };
  auto read = [&]() -> std::optional<double> {
    broker::Ticker t = ticker->snapshot();
    if (usable(t.bid) && usable(t.ask)) return text::round_cents((t.bid + t.ask) / 2.0);
    for (double v : {t.market_price(), t.last, t.close})
      if (usable(v)) return text::round_cents(v);
    return std::nullopt;
  };
  if (!ticker) {
    ticker = ib_bridge_detail::take(client->req_market_data(contract, "", false, false));
    // A fresh line: the first wait ends once the quote has both sides, the
    // answer no later tick outranks; a one-sided one waits the whole wait.
    _stamp_if_processed(_run_until_quote(*client, FIRST_QUOTE_WAIT, two_sided));
    std::lock_guard<std::recursive_mutex> g(_m);
    _md_lines[key] = MarketLine{ticker, contract, _clock.monotonic()};
  }
  auto price = read();
  if (!price) {
    _stamp_if_processed(_run_until_quote(*client, RETRY_QUOTE_WAIT, [&] { return read().has_value(); }));
    price = read();
  }
  if (price) {
    std::lock_guard<std::recursive_mutex> g(_m);
    _price_cache[key] = Stamped{_clock.monotonic(), "", *price};
  }
  return price;
}

int IBBridge::_run_until_quote(broker::Client& client, double seconds, const std::function<bool()>& ready) {
  // The client's run ends early on a wake-up: the tick handler gives one when
  // the quote is ready, and any other (a queued call) only starts the rest.
  const double deadline = _clock.monotonic() + seconds;
  int handler = client.on_pending_tickers.connect([&](const std::vector<broker::Ticker>&) {
    if (ready()) client.wake();
  });
  int processed = 0;
  try {
    do {
      processed += client.run(std::max(0.0, deadline - _clock.monotonic()));
    } while (!ready() && _clock.monotonic() < deadline && client.is_connected());
  } catch (...) {
    client.on_pending_tickers.disconnect(handler);
    throw;
  }
  client.on_pending_tickers.disconnect(handler);
  return processed;
}

void IBBridge::_prune_caches_impl() {
  std::vector<broker::Contract> idle;
  std::shared_ptr<broker::Client> client;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    double now = _clock.monotonic();
    for (auto it = _contract_cache.begin(); it != _contract_cache.end();)
      it = now - it->second.time > CONTRACT_LIFE ? _contract_cache.erase(it) : std::next(it);
    for (auto it = _not_found_cache.begin(); it != _not_found_cache.end();)
      it = now - it->second > NOT_FOUND_LIFE ? _not_found_cache.erase(it) : std::next(it);
    for (auto it = _price_cache.begin(); it != _price_cache.end();)
      it = now - it->second.time > PRICE_PRUNE_AGE ? _price_cache.erase(it) : std::next(it);
    for (auto it = _md_lines.begin(); it != _md_lines.end();) {
      if (now - it->second.last_used > MD_LINE_IDLE) {
        idle.push_back(it->second.contract);
        it = _md_lines.erase(it);
      } else {
        ++it;
      }
    }
    client = _ib;
  }
  _prune_order_caches();
  if (!client) return;
  for (const auto& c : idle) {
    try {
      client->cancel_market_data(c);
    } catch (...) {
      MLOG_DEBUG(logger(), "Idle quote line not cancelled: {}", log::current_exception_text());
    }
  }
}

BrokerResult<std::optional<double>> IBBridge::get_current_price(const std::string& symbol, double strike,
                                                                const std::string& right, const std::string& expiry) {
  if (_offline_or_reconnecting()) return BrokerError::not_connected();
  auto contract = qualify_contract(symbol, expiry, strike, right);
  if (!contract.ok()) return contract.error();
  const std::string key = price_key(*contract);
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    auto it = _price_cache.find(key);
    if (it != _price_cache.end() && _clock.monotonic() - it->second.time <= PRICE_LIFE)
      return std::optional<double>(it->second.number);
  }
  const std::string name = "_get_current_price_impl";
  auto r = _ib_call(name, PRICE_LIMIT, [this, key, c = *contract] {
    auto price = _read_price_impl(key, c);
    _prune_caches_impl();
    return price;
  });
  if (!r.ok()) {
    MLOG_DEBUG(logger(), "get_current_price failed: {}", r.error().message());
    return r.error();
  }
  return r;
}

}  // namespace morvane

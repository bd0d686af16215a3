/*
 * Keeps market-data lines open on a connection of its own and writes their ticks into the cache.
 * Public methods that change or list streams check their input and pass the work to call() or
 * _post(), whose steps alone touch the stream maps and the focus. Option streams are requested
 * from the client directly, while the index and the focused underlying go through the subscription
 * manager, which comes back through _raw_subscribe and _raw_cancel. After a reconnect,
 * _resubscribe_all_impl requests again what those members still remember. Prices are read from the
 * cache, not from the lines.
 */
#include "marketdata/market_data_connection.h"

#include <cmath>
#include <set>

#include "common/text_format.h"
#include "common/value_read.h"
#include "marketdata/diag.h"
#include "marketdata/market_data_connection_internal.h"

namespace morvane {

using market_data_cache::make_key;

// What the base class needs to know of this connection is plain data here. The "{}" parts of the
// texts are format placeholders, so a reworded text must keep them in number and order.
IsolatedConnectionConfig market_data_connection_config() {
  IsolatedConnectionConfig c;
  c.supervisor_thread = "md-connect";
  c.worker_thread = "md-worker";
  c.client_id_key = "ib_data_client_id";
  c.default_client_id = 11;
  c.reserved_client_ids = {{"ib_client_id", 10}, {"ib_manual_client_id", 12}};
  c.logger_name = "core.features.market_data_connection";
  c.timeout_text = "MD task timed out after {:.1f}s";
  c.connected_line = "MarketDataConnection established (isolated data client)";
  c.adopted_line = "MarketDataConnection: adopted already-live session (clientId reuse guard)";
  c.disconnect_line = "MarketDataConnection: disconnect detected — will reconnect";
  c.link_down_line = "MarketDataConnection: heartbeat found link down — will reconnect";
  c.attempt_failed_line = "MarketDataConnection connect attempt failed: {}";
  c.port_failed_line = "MD connect port {} failed: {}";
  c.clash_line =
      "MarketDataConnection: client id {} is the one set in {} — not connecting; choose another data client id";
  return c;
}

MarketDataConnection::MarketDataConnection(PortGetter preferred_port_getter, const SettingsReader& settings,
                                           ClientFactory make_client, Clock& clock, market_data_cache::Cache& cache)
    : IsolatedConnection(market_data_connection_config(), settings, std::move(make_client),
                         std::move(preferred_port_getter), clock),
      _cache(cache) {
  // The manager reaches the broker only through these two functions. Both capture `this`, so it
  // must not call them after this object is gone.
  _subs = std::make_unique<SubscriptionManager>([this](const broker::Contract& c) { return _raw_subscribe(c); },
                                                [this](const broker::Contract& c) { _raw_cancel(c); }, 30, 45.0,
                                                "data", clock);
}

// Called here and not left to the base class: once a base destructor runs, the members of this
// class, such as `_subs` and the stream maps, are already destroyed and its overrides are no
// longer reached.
MarketDataConnection::~MarketDataConnection() { _shutdown(); }

// Reduces display text to its first word in upper case: "xyz (abc)" becomes "xyz  abc)" and then
// "XYZ". Text with nothing but separators gives an empty string, which the focus methods take as
// no symbol.
std::string MarketDataConnection::clean_symbol(std::string_view text) {
  std::string s(text);
  const std::string dash = "\xE2\x80\x94";  // em dash
  // The dash takes three bytes in UTF-8, so it is replaced as a string and not in the character
  // loop below.
  for (std::size_t at; (at = s.find(dash)) != std::string::npos;) s.replace(at, dash.size(), " ");
  for (char& ch : s)
    if (ch == '[' || ch == '(' || ch == ',') ch = ' ';
  std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_first_of(" \t\r\n\f\v", b);
  return text::to_upper(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
}

// --- Steps at the connection's fixed points ---------------------------------

void MarketDataConnection::_on_client_connected(broker::Client& client) {
  // A failure here must not keep the tick handler below from being connected, or no tick of this
  // client would reach the cache.
  try {
    // Delayed data where no live data is available.
    client.set_market_data_type(3);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Delayed market data type not set: {}", log::current_exception_text());
  }
  client.on_pending_tickers.connect([this](const std::vector<broker::Ticker>& t) { on_pending_tickers(t); });
}

void MarketDataConnection::_on_client_current() { _subs->start(); }

// The handler captures `this`; clearing it keeps a client that is being let go from calling into
// this object.
void MarketDataConnection::_on_client_detach(broker::Client& client) { client.on_pending_tickers.clear(); }

// Only the manager is told. The option streams, the index contract and the focus keep their
// values, because _resubscribe_all_impl rebuilds the lines from them.
void MarketDataConnection::_on_link_lost() { _subs->on_disconnect(); }

void MarketDataConnection::_on_supervisor_connected() {
  try {
    call([this] { _resubscribe_all_impl(); }, RESUBSCRIBE_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Resubscribe after connect failed: {}", log::current_exception_text());
  }
}

void MarketDataConnection::_on_teardown() {
  auto* client = _client();
  // Both maps hold the same Line type, so one loop serves them. The try sits inside the inner
  // loop, so one failing cancel does not skip the remaining lines.
  for (auto* lines : {&_option_streams, &_managed}) {
    for (auto& [key, line] : *lines) {
      try {
        if (client) client->cancel_market_data(line.contract);
      } catch (...) {
        // Best-effort cancel: the client is torn down next.
      }
    }
    // Option streams are forgotten here, while `_spx_contract` and the focus stay set and are
    // acquired again by the next _resubscribe_all_impl.
    lines->clear();
  }
  _subs->on_disconnect();
}

void MarketDataConnection::_on_stop_begin() { _subs->stop(); }

// Clearing at the end step also drops what ticks wrote while the stop was under way.
void MarketDataConnection::_on_stop_end() { _cache.clear(); }

// --- Raw lines of the subscription manager -----------------------------------

broker::TickerPtr MarketDataConnection::_raw_subscribe(const broker::Contract& contract) {
  // Every failure reaches the manager as a null ticker, never as an exception: no client, a link
  // that is down, a refused request or a failing call().
  try {
    return call(
        [this, contract]() -> broker::TickerPtr {
          auto* client = _client();
          if (!client || !_link_up()) return nullptr;
          auto r = client->req_market_data(contract, "", false, false);
          if (!r.ok()) throw std::runtime_error(r.error().text);
          // Recorded only after the request was accepted, so _raw_cancel and _on_teardown find no
          // line that was never opened.
          _managed[contract_key(contract)] = Line{contract, r.value()};
          return r.value();
        },
        STREAM_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "raw subscribe failed: {}", log::exception_message(std::current_exception()));
    return nullptr;
  }
}

void MarketDataConnection::_raw_cancel(const broker::Contract& contract) {
  try {
    call(
        [this, contract] {
          auto it = _managed.find(contract_key(contract));
          if (it == _managed.end()) return;
          // The line is copied because erasing destroys the original, and erased before the cancel
          // so that a throwing cancel leaves no record behind.
          Line line = it->second;
          _managed.erase(it);
          try {
            if (auto* client = _client()) client->cancel_market_data(line.contract);
          } catch (...) {
            // Best-effort cancel: the line is already forgotten.
          }
        },
        CANCEL_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "raw cancel failed: {}", log::current_exception_text());
  }
}

// --- Streams ----------------------------------------------------------------

void MarketDataConnection::sync_watchlist(const Json& contracts) {
  // Makes the option streams match the list by opening first and cancelling afterwards: with A and
  // B streaming, a list of B and C opens C, leaves B alone and cancels A. An input that is not an
  // array counts as an empty list, so it cancels all option streams.
  if (!connected()) return;
  std::set<std::string> wanted;
  std::vector<Json> maps;
  if (contracts.is_array()) {
    for (const auto& c : contracts) {
      if (!c.is_object()) continue;
      maps.push_back(c);
      bool all = true;
      for (const char* k : {"symbol", "expiry", "strike", "right"})
        if (!c.contains(k) || c[k].is_null()) all = false;
      // The key must come from make_key, as in _watch_option_impl; any other spelling would make
      // the loop below cancel streams that were just opened.
      if (all) wanted.insert(make_key(c["symbol"], c["expiry"], c["strike"], c["right"]));
    }
  }
  for (const auto& c : maps) {
    auto field = [&](const char* k) { return c.contains(k) ? c[k] : Json(); };
    if (field("symbol").is_null() || field("expiry").is_null() || field("strike").is_null() ||
        field("right").is_null())
      continue;
    watch_option(field("symbol"), field("expiry"), field("strike"), field("right"));
  }
  try {
    call(
        [this, wanted] {
          auto* client = _client();
          for (auto it = _option_streams.begin(); it != _option_streams.end();) {
            if (wanted.count(it->first)) {
              ++it;
              continue;
            }
            try {
              if (client) client->cancel_market_data(it->second.contract);
            } catch (...) {
              // Best-effort cancel: the stream is forgotten either way.
            }
            it = _option_streams.erase(it);
          }
        },
        STREAM_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Watchlist sync failed: {}", log::current_exception_text());
  }
  // Stands outside the try, so old entries go even when the cancelling failed. Quotes of cancelled
  // streams get no more ticks and drop out this way after 120 seconds.
  _cache.prune(120.0);
}

void MarketDataConnection::watch_option(const Json& symbol, const Json& expiry, const Json& strike,
                                        const Json& right) {
  if (!connected()) return;
  try {
    // The arguments are captured by value, so the step does not depend on the caller's objects
    // should the wait end before it runs.
    call([this, symbol, expiry, strike, right] { _watch_option_impl(symbol, expiry, strike, right); }, STREAM_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "MD option watch failed: {}", log::current_exception_text());
  }
}

void MarketDataConnection::_watch_option_impl(const Json& symbol, const Json& expiry, const Json& strike,
                                              const Json& right) {
  auto* client = _client();
  // Checked again inside the step, because the link can drop after watch_option has asked
  // connected().
  if (!client || !_link_up()) return;
  std::string key = make_key(symbol, expiry, strike, right);
  // One stream per key: a repeated watch returns before it costs a qualification or a second
  // request.
  if (_option_streams.count(key)) return;
  broker::Contract c;
  try {
    c = mdc_detail::option_contract(value::text_of(symbol), value::text_of(expiry), strike, value::text_of(right));
  } catch (...) {
    MLOG_DEBUG(_logger(), "MD option subscribe build failed: {}", log::exception_message(std::current_exception()));
    return;
  }
  // Qualification is an improvement and not a condition: without a result the contract goes out as
  // it was built.
  if (auto q = _qualify_first(c, STREAM_WAIT)) c = *q;
  _request_option_stream(key, c);
}

void MarketDataConnection::_request_option_stream(const std::string& key, const broker::Contract& contract) {
  try {
    auto* client = _client();
    if (!client) return;
    auto r = client->req_market_data(contract, GREEKS_TICKS, false, false);
    if (!r.ok()) throw std::runtime_error(r.error().text);
    // Stored only on success, so a refused contract is not taken for a running stream and the next
    // watch_option tries it again.
    _option_streams[key] = Line{contract, r.value()};
  } catch (...) {
    MLOG_DEBUG(_logger(), "MD subscribe failed for {}: {}", key, log::exception_message(std::current_exception()));
  }
}

std::optional<broker::Contract> MarketDataConnection::_qualify_first(const broker::Contract& contract,
                                                                     double timeout) {
  try {
    auto* client = _client();
    if (!client) return std::nullopt;
    auto r = client->qualify_contracts({contract}, timeout);
    if (!r.ok()) return std::nullopt;
    // A con_id of 0 marks a contract that was not resolved, so the first result with another id is
    // taken.
    for (const auto& q : r.value())
      if (q.con_id != 0) return q;
  } catch (...) {
    MLOG_DEBUG(_logger(), "Contract qualify failed for {}: {}", contract.symbol, log::current_exception_text());
  }
  return std::nullopt;
}

// Throws when the qualification request fails, so each caller wraps it in a try. When the request
// succeeds but no result has a con_id, the plain index contract is used.
void MarketDataConnection::_acquire_spx() {
  auto* client = _client();
  if (!client) return;
  broker::Contract spx = mdc_detail::spx_index();
  auto r = client->qualify_contracts({spx}, STREAM_WAIT);
  if (!r.ok()) throw std::runtime_error(r.error().text);
  for (const auto& q : r.value())
    if (q.con_id != 0) {
      spx = q;
      break;
    }
  _subs->acquire(spx, true);
  // Set last, so a failed qualification keeps the earlier value. A contract held here is also what
  // tells _resubscribe_all_impl to acquire the index again.
  _spx_contract = spx;
}

void MarketDataConnection::watch_spx() {
  if (!connected()) return;
  try {
    call(
        [this] {
          if (!_client() || !_link_up()) return;
          try {
            _acquire_spx();
          } catch (...) {
            MLOG_DEBUG(_logger(), "SPX acquire failed: {}", log::exception_message(std::current_exception()));
          }
        },
        STREAM_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "SPX watch failed: {}", log::current_exception_text());
  }
}

// Moves the single focus to `symbol`, releasing the old line before acquiring the new one. The
// focus is recorded only after the new line is acquired: going from XYZ to ABC, a failure with ABC
// leaves no focus at all, and the next request starts afresh.
void MarketDataConnection::_focus_impl(const std::string& symbol) {
  auto* client = _client();
  if (!client || !_link_up()) return;
  // The same symbol again only touches its line, with no new qualification or request.
  if (symbol == _focus_symbol && _focus_contract) {
    _subs->touch(*_focus_contract);
    return;
  }
  // The index line is not released along with the focus, since watch_spx acquires the same line
  // independently of it.
  if (_focus_contract && !mdc_detail::is_spx(_focus_symbol)) _subs->release(*_focus_contract);
  _focus_contract.reset();
  _focus_symbol.clear();
  if (symbol.empty()) return;
  if (mdc_detail::is_spx(symbol)) {
    try {
      _acquire_spx();
    } catch (...) {
      MLOG_DEBUG(_logger(), "SPX acquire failed: {}", log::exception_message(std::current_exception()));
      return;
    }
    _focus_contract = _spx_contract;
    _focus_symbol = symbol;
    return;
  }
  try {
    broker::Contract c = mdc_detail::stock(symbol);
    auto r = client->qualify_contracts({c}, STREAM_WAIT);
    // Raised as a SiteError so that the trace diag_warning writes below names this place.
    if (!r.ok()) MORVANE_RAISE(SiteError, r.error().text);
    if (!r.value().empty() && r.value().front().con_id != 0) c = r.value().front();
    if (!_subs->acquire(c, false)) MORVANE_RAISE(SiteError, "no market data line for " + symbol);
    _focus_contract = c;
    _focus_symbol = symbol;
  } catch (...) {
    diag_warning(_logger(), "focus-underlying acquire failed for " + symbol + ": " +
                                log::exception_message(std::current_exception()));
  }
}

void MarketDataConnection::set_focus_underlying(const std::string& symbol) {
  // Text that cleans to an empty symbol is passed on as well; _focus_impl then just drops the
  // current focus.
  std::string sym = clean_symbol(symbol);
  if (!connected()) return;
  try {
    call([this, sym] { _focus_impl(sym); }, STREAM_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Focus underlying {} failed: {}", sym, log::current_exception_text());
  }
}

void MarketDataConnection::clear_focus_underlying() {
  if (!connected()) return;
  try {
    call(
        [this] {
          if (_focus_contract && !mdc_detail::is_spx(_focus_symbol)) _subs->release(*_focus_contract);
          _focus_contract.reset();
          _focus_symbol.clear();
        },
        CANCEL_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Focus clear failed: {}", log::current_exception_text());
  }
}

void MarketDataConnection::request_focus_underlying(const std::string& symbol) {
  if (!connected()) return;
  {
    // Bursts collapse into one step: if A, B and C are requested before it runs, A queues it, B
    // and C only overwrite `_focus_wanted`, and the step focuses C.
    std::lock_guard<std::mutex> g(_focus_req_m);
    _focus_wanted = clean_symbol(symbol);
    if (_focus_req_queued) return;
    _focus_req_queued = true;
  }
  _post(
      [this] {
        std::string want;
        {
          // Symbol and flag are handled under one lock, so a request arriving meanwhile is either
          // read here or queues a new step. The lock is released before the broker work, so
          // requesting threads do not wait for it.
          std::lock_guard<std::mutex> g(_focus_req_m);
          want = _focus_wanted;
          _focus_req_queued = false;
        }
        try {
          if (!want.empty()) {
            _focus_impl(want);
            return;
          }
          if (_focus_contract && !mdc_detail::is_spx(_focus_symbol)) _subs->release(*_focus_contract);
          _focus_contract.reset();
          _focus_symbol.clear();
        } catch (...) {
          MLOG_DEBUG(_logger(), "Focus request failed: {}", log::exception_message(std::current_exception()));
        }
      },
      STREAM_WAIT);
}

std::optional<double> MarketDataConnection::cached_underlying_price(const std::string& symbol) const {
  std::string sym = clean_symbol(symbol);
  if (!connected() || sym.empty()) return std::nullopt;
  // Accepts a price up to 60 seconds old, where the cache's own default is 3. Unlike
  // get_underlying_price, this leaves the focus alone.
  return _cache.get_underlying_price(sym, 60.0);
}

std::optional<double> MarketDataConnection::get_underlying_price(const std::string& symbol) {
  std::string sym = clean_symbol(symbol);
  if (!connected() || sym.empty()) return std::nullopt;
  // Opens the line but does not wait for a tick, so a newly focused symbol can give no price on
  // the first call.
  set_focus_underlying(sym);
  return _cache.get_underlying_price(sym, 60.0);
}

void MarketDataConnection::_resubscribe_all_impl() {
  if (_spx_contract) {
    try {
      _acquire_spx();
    } catch (...) {
      MLOG_DEBUG(_logger(), "SPX acquire failed: {}", log::exception_message(std::current_exception()));
    }
  }
  if (!_focus_symbol.empty()) {
    std::string sym = _focus_symbol;
    // Reset first, because _focus_impl would otherwise find the symbol already focused and only
    // touch the line of the lost connection.
    _focus_contract.reset();
    _focus_symbol.clear();
    _focus_impl(sym);
  }
  if (!_option_streams.empty()) {
    // Moved out because _request_option_stream inserts into `_option_streams` while the loop runs.
    // The stored contracts are reused without another qualification; one that is refused leaves
    // the map until watch_option asks for it again.
    auto old = std::move(_option_streams);
    _option_streams.clear();
    for (const auto& [key, line] : old) _request_option_stream(key, line.contract);
  }
  _resubscribes.fetch_add(1);
}

std::vector<std::string> MarketDataConnection::option_stream_keys() {
  try {
    // Read inside call(), the same way the map is changed, and not directly from the caller's
    // thread. A failure returns an empty list, which looks the same as having no streams.
    return call([this] {
      std::vector<std::string> keys;
      for (const auto& [k, v] : _option_streams) keys.push_back(k);
      return keys;
    });
  } catch (...) {
    MLOG_DEBUG(_logger(), "Option stream keys unreadable: {}", log::current_exception_text());
    return {};
  }
}

std::vector<std::string> MarketDataConnection::managed_line_keys() {
  try {
    return call([this] {
      std::vector<std::string> keys;
      for (const auto& [k, v] : _managed) keys.push_back(k);
      return keys;
    });
  } catch (...) {
    MLOG_DEBUG(_logger(), "Managed line keys unreadable: {}", log::current_exception_text());
    return {};
  }
}

std::string MarketDataConnection::focused_symbol() {
  try {
    return call([this] { return _focus_symbol; });
  } catch (...) {
    MLOG_DEBUG(_logger(), "Focused symbol unreadable: {}", log::current_exception_text());
    return {};
  }
}

// --- Ticks into the cache ---------------------------------------------------

void MarketDataConnection::on_pending_tickers(const std::vector<broker::Ticker>& tickers) {
  // Touches none of the stream maps and writes only to the cache, which takes its own lock.
  for (const auto& t : tickers) {
    try {
      mdc_detail::write_tick(_cache, t);
    } catch (...) {
      // One bad tick must not cost the rest of the batch; the next tick replaces it.
    }
  }
}

}  // namespace morvane

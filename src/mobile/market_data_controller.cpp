// The phone's view of the isolated market data: underlying prices, symbol
// search, option chains, a position's intraday bars and the SPX index. The
// connection is looked up per request and may be absent or down; both give
// empty answers, never an HTTP error. Every route that calls the connection
// runs on the worker pool (its lookups wait up to 20 s on the broker).
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "marketdata/market_data_cache.h"
#include "marketdata/market_data_connection.h"
#include "mobile/controllers.h"
#include "mobile/mobile_host.h"

namespace morvane::mobile {

namespace {
// Built on the first call and kept for the life of the process; the language makes that first
// initialisation thread-safe, which matters because handlers run on pool threads.
log::Logger& logger() {
  static log::Logger lg = log::get("mobile.market_data");
  return lg;
}

// Bars and contract bars have a minimum refresh interval of their own here.
constexpr double BARS_MIN_INTERVAL = 20.0;
// Thirty times BARS_MIN_INTERVAL (600 against 20), so the age allowed on reading is far wider than
// the gap asked for between refreshes.
constexpr double BARS_MAX_AGE = 600.0;
constexpr double SPX_PRICE_TTL = 60.0;
constexpr double SPX_BARS_MAX_AGE = 300.0;
// Used by /api/underlying only; /api/spx passes no limit of its own for the delayed flag and takes
// the cache's default.
constexpr double DELAYED_TTL = 60.0;

// Null both when there is no host and when the host has no connection, so each caller tests one
// pointer. Handlers call this for every request and must not keep the result between requests.
MarketDataConnection* connection(const ServerServices& s) { return s.host ? s.host->market_data() : nullptr; }

// JSON has no NaN or infinity, so a non-finite price becomes null just like a missing one.
Json price_or_null(std::optional<double> p) { return p && std::isfinite(*p) ? Json(*p) : Json(nullptr); }
Json flag_or_null(std::optional<bool> f) { return f ? Json(*f) : Json(nullptr); }

// A non-finite figure inside a bar turns into null; the bar itself stays in the list.
Json bars_json(const market_data_cache::Bars& bars) {
  Json out = Json::array();
  for (const auto& b : bars) out.push_back(market_data_cache::to_json(b));
  return finite_json(std::move(out));
}

// The strikes of a chain request: blank items skipped; any other item that
// is not a finite number empties the list.
std::vector<double> parse_strikes(const std::string& text) {
  std::vector<double> out;
  std::size_t start = 0;
  // The bound is <= so that a start equal to the size still gives one last, blank item. For
  // "100,,105" start goes 0, 4, 5, 9: it reads 100, skips the blank, reads 105 and stops because 9
  // is past the size of 8.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = value::strip(std::string_view(text).substr(start, comma - start));
    // Moved on before the blank test; otherwise the continue below would look at the same item for
    // ever.
    start = comma + 1;
    if (item.empty()) continue;
    auto n = value::read_number(Json(item));
    // Strikes already read are thrown away too: "100,abc,105" gives an empty list, not 100 and
    // 105.
    if (!n || !std::isfinite(*n)) return {};
    out.push_back(*n);
  }
  return out;
}
}  // namespace

// Walks arrays and objects to any depth and replaces each non-finite float with null; keys, order
// and length stay. {"bid": NaN, "sizes": [1, inf]} becomes {"bid": null, "sizes": [1, null]}.
// Strings, integers and booleans pass through as they are. The manual trading routes use it as
// well.
Json finite_json(Json value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>()) ? value : Json(nullptr);
  if (value.is_structured())
    for (auto& item : value) item = finite_json(std::move(item));
  return value;
}

// Each handler holds its own copy of the services. Handlers with parameters read them all and then
// call check(), before looking at the connection, so a query that check() rejects is rejected
// whether or not a connection exists.
void add_market_data_routes(Dispatcher& d, const ServerServices& s) {
  d.get(
      "/api/underlying", Touches::broker,
      [s](const HttpRequest& r) {
        QueryModel q(r);
        const std::string symbol = q.text("symbol");
        q.check();
        MarketDataConnection* md = connection(s);
        // The symbol goes back here as it was sent, while the full answer below gives it in upper
        // case: "spy" returns as "SPY".
        if (!md || symbol.empty()) return Json{{"symbol", symbol}, {"price", nullptr}, {"delayed", nullptr}};
        const auto price = md->get_underlying_price(symbol);
        const std::string bare = MarketDataConnection::clean_symbol(symbol);
        // Read after the price call, so it sees whatever that call left in the cache. A symbol
        // that cleans to nothing has no cache key, and its flag is null without a lookup.
        const auto delayed =
            bare.empty() ? std::nullopt : md->cache().get_underlying_delayed(bare, DELAYED_TTL);
        return Json{{"symbol", text::to_upper(symbol)}, {"price", price_or_null(price)},
                    {"delayed", flag_or_null(delayed)}};
      });

  d.post(
      "/api/underlying/focus", Touches::broker,
      [s](const HttpRequest& r) {
        QueryModel q(r);
        const std::string symbol = q.text("symbol");
        q.check();
        MarketDataConnection* md = connection(s);
        if (!md) return Json{{"ok", false}};
        md->set_focus_underlying(symbol);
        // ok says that a connection took the request, not that a price has arrived.
        return Json{{"ok", true}, {"symbol", text::to_upper(symbol)}};
      });

  d.post(
      "/api/underlying/clear", Touches::broker,
      [s](const HttpRequest&) {
        MarketDataConnection* md = connection(s);
        if (!md) return Json{{"ok", false}};
        md->clear_focus_underlying();
        return Json{{"ok", true}};
      });

  d.get(
      "/api/search-symbols", Touches::broker,
      [s](const HttpRequest& r) {
        QueryModel q(r);
        const std::string pattern = q.text("q");
        q.check();
        MarketDataConnection* md = connection(s);
        // An empty pattern is answered with an empty list and does not reach the connection.
        Json results = md && !pattern.empty() ? md->search_symbols(pattern) : Json::array();
        return Json{{"results", finite_json(std::move(results))}};
      });

  d.get(
      "/api/chain/expiries", Touches::broker,
      [s](const HttpRequest& r) {
        QueryModel q(r);
        const std::string symbol = q.text("symbol");
        q.check();
        MarketDataConnection* md = connection(s);
        Json expiries = Json::array();
        if (md && !symbol.empty())
          for (auto& e : md->get_option_expiries(symbol)) expiries.push_back(std::move(e));
        return Json{{"expiries", std::move(expiries)}};
      });

  d.get(
      "/api/chain/strikes", Touches::broker,
      [s](const HttpRequest& r) {
        QueryModel q(r);
        const std::string symbol = q.text("symbol");
        const std::string expiry = q.text("expiry");
        q.check();
        MarketDataConnection* md = connection(s);
        Json strikes = Json::array();
        // Only the symbol is required; an empty expiry is handed on as it is, whereas the quotes
        // route below answers empty without one.
        if (md && !symbol.empty())
          for (double k : md->get_option_strikes(symbol, expiry)) strikes.push_back(k);
        return Json{{"strikes", finite_json(std::move(strikes))}};
      });

  d.get(
      "/api/chain/quotes", Touches::broker,
      [s](const HttpRequest& r) {
        QueryModel q(r);
        const std::string symbol = q.text("symbol");
        const std::string expiry = q.text("expiry");
        const std::string strikes = q.text("strikes");
        q.check();
        MarketDataConnection* md = connection(s);
        if (!md || symbol.empty() || expiry.empty()) return Json{{"quotes", Json::object()}};
        // A strike list that fails to parse still leads to this call, with no strikes.
        Json quotes = md->get_chain_quotes(symbol, expiry, parse_strikes(strikes));
        // The phone can rely on quotes being an object, even when the connection returns null or a
        // list.
        if (!quotes.is_object()) quotes = Json::object();
        return Json{{"quotes", finite_json(std::move(quotes))}};
      });

  d.get(
      "/api/position-bars", Touches::broker,
      [s](const HttpRequest& r) {
        QueryModel q(r);
        const std::string symbol = q.text("symbol");
        const std::string expiry = q.text("expiry");
        const double strike = q.number("strike", 0.0);
        const std::string right = q.text("right");
        q.check();
        MarketDataConnection* md = connection(s);
        if (!md || symbol.empty()) return Json{{"bars", Json::array()}};
        // Only the refresh is guarded; the cache read after it runs on both outcomes.
        try {
          md->refresh_contract_bars(symbol, expiry, strike, right, BARS_MIN_INTERVAL);
        } catch (...) {
          // The cached series is answered whatever the refresh did.
          MLOG_DEBUG(logger(), "position bars refresh failed: {}", log::current_exception_text());
        }
        // The key must be made from the same four values as the refresh above, or the read would
        // miss the series just refreshed.
        const std::string key = market_data_cache::make_key(symbol, expiry, strike, right);
        return Json{{"bars", bars_json(md->cache().get_contract_bars(key, BARS_MAX_AGE))}};
      });

  d.get(
      "/api/spx", Touches::broker,
      [s](const HttpRequest&) {
        try {
          MarketDataConnection* md = connection(s);
          if (!md) return Json{{"price", nullptr}, {"bars", Json::array()}, {"delayed", nullptr}};
          // Asked for on every request, before the cache reads. The answer itself comes from the
          // cache alone, so price and bars can be null and empty while nothing has been stored
          // yet.
          md->watch_spx();
          const auto& cache = md->cache();
          return Json{{"price", price_or_null(cache.get_spx(SPX_PRICE_TTL))},
                      {"bars", bars_json(cache.get_spx_bars(SPX_BARS_MAX_AGE))},
                      {"delayed", flag_or_null(cache.get_underlying_delayed("SPX"))}};
        } catch (...) {
          MLOG_DEBUG(logger(), "spx_data failed: {}", log::exception_message(std::current_exception()));
          return Json{{"price", nullptr}, {"bars", Json::array()}};
        }
      });
}

}  // namespace morvane::mobile

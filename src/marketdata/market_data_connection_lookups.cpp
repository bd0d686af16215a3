// The lookups of the market-data connection (symbol search, expiries,
// strikes, chain snapshots, bars) and the tick conversion.
#include <algorithm>
#include <cmath>
#include <set>

#include "common/text_format.h"
#include "common/value_read.h"
#include "marketdata/diag.h"
#include "marketdata/market_data_connection.h"
#include "marketdata/market_data_connection_internal.h"

namespace morvane {

namespace mdc_detail {

// Case is ignored but blanks are not, so " SPX" does not match; the expiry, strike and chain
// lookups pass their text through clean_symbol first.
bool is_spx(const std::string& symbol) {
  std::string s = text::to_upper(symbol);
  return s == "SPX" || s == "SPXW";
}

broker::Contract spx_index() {
  broker::Contract c;
  c.symbol = "SPX";
  c.sec_type = "IND";
  c.exchange = "CBOE";
  c.currency = "USD";
  return c;
}

// The symbol is taken exactly as given, so upper-casing is left to the caller.
broker::Contract stock(const std::string& symbol) {
  broker::Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

broker::Contract option_contract(const std::string& symbol, const std::string& expiry, const Json& strike,
                                 const std::string& right) {
  auto k = value::read_number(strike);
  // The check comes before any field is filled. In refresh_contract_bars the throw lands in the
  // task's own catch, is logged at debug level and leaves the cached bars alone.
  if (!k || !std::isfinite(*k)) throw std::invalid_argument("strike is not a number: " + value::text_of(strike));
  broker::Contract c;
  if (is_spx(symbol)) {
    c.symbol = "SPX";
    c.trading_class = "SPXW";
  } else {
    c.symbol = text::to_upper(symbol);
  }
  c.sec_type = "OPT";
  c.last_trade_date = expiry;
  c.strike = *k;
  std::string r = text::to_upper(text::trim(right));
  // The first letter after trimming decides: "call" and " c" give C, while anything else, an empty
  // text included, gives P. Callers must therefore sort out stocks before they build an option.
  c.right = !r.empty() && r[0] == 'C' ? "C" : "P";
  c.exchange = "SMART";
  return c;
}

// Zero and negative values pass through unchanged, unlike in positive(); only non-finite ones turn
// into null.
Json num(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Zero and negative values count as no price, which lets the fallback chains below move on to
// their next source when a feed sends 0 or -1.
std::optional<double> positive(double value) {
  if (std::isfinite(value) && value > 0) return value;
  return std::nullopt;
}

namespace {

// Three answers: type 0 gives no answer, 3 and 4 give true, and other types give false. The caller
// can so tell "unknown" from "not delayed".
std::optional<bool> delayed_of(const broker::Ticker& t) {
  if (t.market_data_type == 0) return std::nullopt;
  return t.market_data_type == 3 || t.market_data_type == 4;
}

}  // namespace

// The contract's security type picks the cache entry: IND goes to the SPX entry whatever its
// symbol, STK to the underlying of that symbol, and anything else is written as an option. A
// stream for another index would therefore overwrite the SPX price.
void write_tick(market_data_cache::Cache& cache, const broker::Ticker& t) {
  const double bid = t.bid, ask = t.ask, last = t.last, close = t.close;
  std::string type = text::to_upper(t.contract.sec_type);
  if (type == "IND") {
    auto price = positive(last);
    if (!price) price = positive(close);
    // Called even when neither last nor close is positive, with an empty price; the stock branch
    // below writes nothing in that case.
    cache.update_spx(price, delayed_of(t));
    return;
  }
  Json mark = market_data_cache::quote_mark(bid, ask, last, close);
  if (type == "STK") {
    // The sources are tried from the most to the least direct: last trade, the ticker's market
    // price, the quote mark, then the close. With last -1, market price NaN, no mark and close
    // 187.5, the price written is 187.5.
    std::optional<double> price = positive(last);
    if (!price) price = positive(t.market_price());
    if (!price && mark.is_number()) price = positive(mark.get<double>());
    if (!price) price = positive(close);
    if (!t.contract.symbol.empty() && price) cache.update_underlying(t.contract.symbol, price, delayed_of(t));
    return;
  }
  // These keys are present in each option update; a NaN bid goes in as null, a bid of 0 stays 0.
  Json fields{{"bid", num(bid)},   {"ask", num(ask)},
              {"last", num(last)}, {"mark", mark},
              {"spread", market_data_cache::quote_spread(bid, ask)}, {"volume", num(t.volume)}};
  // Without model Greeks the update carries no Greek keys at all, rather than nulls. The
  // underlying price is stricter still: it is added only when finite.
  if (t.model_greeks) {
    const auto& g = *t.model_greeks;
    fields["delta"] = num(g.delta);
    fields["gamma"] = num(g.gamma);
    fields["theta"] = num(g.theta);
    fields["vega"] = num(g.vega);
    fields["iv"] = num(g.implied_vol);
    if (std::isfinite(g.und_price)) fields["underlying"] = g.und_price;
  }
  // The call figure is taken whenever it is finite, 0 included; the put figure is read only
  // otherwise. With neither, the key is left out.
  if (std::isfinite(t.call_open_interest))
    fields["open_interest"] = t.call_open_interest;
  else if (std::isfinite(t.put_open_interest))
    fields["open_interest"] = t.put_open_interest;
  cache.update(market_data_cache::make_key(t.contract.symbol, t.contract.last_trade_date, t.contract.strike,
                                           t.contract.right),
               fields);
}

market_data_cache::Bars to_price_bars(const std::vector<broker::Bar>& bars) {
  market_data_cache::Bars out;
  for (const auto& b : bars) {
    // Casting NaN or infinity to an integer is undefined behaviour, so such a bar is dropped
    // before the cast below. That cast cuts off fractions: 1700000000.9 becomes 1700000000.
    if (!std::isfinite(b.time)) continue;
    out.push_back({static_cast<std::int64_t>(b.time), b.open, b.high, b.low, b.close});
  }
  return out;
}

// Example with a spot: strikes 95, 100, 105, 110, spot 102.5 and around 3 have distances 7.5, 2.5,
// 2.5, 7.5. They sort as 100, 105, 95, 110, the first three are kept, and the result is 95, 100,
// 105.
std::vector<double> select_strikes(const std::vector<double>& strikes, std::optional<double> spot, int around) {
  if (spot) {
    std::vector<double> near = strikes;
    std::stable_sort(near.begin(), near.end(), [&](double a, double b) {
      double da = std::fabs(a - *spot), db = std::fabs(b - *spot);
      return da != db ? da < db : a < b;
    });
    // max(2, around) also keeps a negative count from becoming a huge unsigned size, and the min
    // keeps resize from padding a short list with zeros.
    near.resize(std::min<std::size_t>(near.size(), static_cast<std::size_t>(std::max(2, around))));
    std::sort(near.begin(), near.end());
    return near;
  }
  long n = static_cast<long>(strikes.size());
  // Integer halves make an odd count come out one lower than with a spot: 10 strikes and around 5
  // give mid 5 and half 2, so indexes 3 to 6, four strikes. A single strike is still returned,
  // because half is at least 1.
  long mid = n / 2, half = std::max(1, around / 2);
  long from = std::max(0L, mid - half), to = std::min(n, mid + half);
  if (from >= to) return {};
  return {strikes.begin() + from, strikes.begin() + to};
}

}  // namespace mdc_detail

using namespace mdc_detail;

// --- Symbol search ------------------------------------------------------------

Json MarketDataConnection::search_symbols(const std::string& pattern) {
  if (!connected() || pattern.empty()) return Json::array();
  try {
    return call(
        [this, pattern] {
          Json out = Json::array();
          auto* client = _client();
          if (!client) return out;
          // Failures inside the task are caught here, so matches gathered before the error are
          // still returned; the outer catch handles what call() itself throws and gives an empty
          // array.
          try {
            auto r = client->matching_symbols(pattern, SEARCH_WAIT);
            if (!r.ok()) throw std::runtime_error(r.error().text);
            for (const auto& d : r.value()) {
              // The limit counts kept records, so matches dropped by the type filter below do not
              // use up places.
              if (static_cast<int>(out.size()) >= MAX_SYMBOL_MATCHES) break;
              std::string type = text::to_upper(d.contract.sec_type);
              if (type != "STK" && type != "IND" && type != "ETF") continue;
              const auto& c = d.contract;
              out.push_back(Json{
                  {"symbol", c.symbol},
                  {"name", !d.description.empty() ? d.description : c.description},
                  {"sec_type", type},
                  {"exchange", !c.primary_exchange.empty() ? c.primary_exchange : c.exchange},
                  {"currency", c.currency},
                  {"con_id", static_cast<std::int64_t>(c.con_id)},
              });
            }
          } catch (...) {
            MLOG_DEBUG(_logger(), "Symbol search failed: {}", log::exception_message(std::current_exception()));
          }
          return out;
        },
        SEARCH_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Symbol search failed: {}", log::current_exception_text());
    return Json::array();
  }
}

// --- Expiries and strikes -----------------------------------------------------

std::vector<broker::OptionChain> MarketDataConnection::_chain_params(const std::string& symbol,
                                                                     broker::Contract& underlying) {
  // Runs inside a worker task and reports in two ways: no client or no resolved contract gives an
  // empty list, a broker error throws. The callers turn both into an empty result.
  auto* client = _client();
  if (!client) return {};
  broker::Contract c = is_spx(symbol) ? spx_index() : stock(symbol);
  auto q = client->qualify_contracts({c}, CHAIN_PARAMS_WAIT);
  if (!q.ok()) MORVANE_RAISE(SiteError, q.error().text);
  // A con_id of 0 marks a contract the broker did not resolve. The chain request below needs the
  // id, which is why qualification comes first.
  auto it = std::find_if(q.value().begin(), q.value().end(), [](const auto& x) { return x.con_id != 0; });
  if (it == q.value().end()) return {};
  // Set before the chain request, so a non-empty result guarantees that the caller's `underlying`
  // is filled.
  underlying = *it;
  auto r = client->option_chain_params(underlying.symbol, "", underlying.sec_type, underlying.con_id,
                                       CHAIN_PARAMS_WAIT);
  if (!r.ok()) MORVANE_RAISE(SiteError, r.error().text);
  return r.value();
}

std::vector<std::string> MarketDataConnection::get_option_expiries(const std::string& symbol) {
  std::string sym = clean_symbol(symbol);
  if (!connected() || sym.empty()) return {};
  try {
    return call(
        [this, sym]() -> std::vector<std::string> {
          try {
            broker::Contract und;
            // Several chains can list the same expiry; the set drops duplicates and returns them
            // in text order.
            std::set<std::string> all;
            for (const auto& chain : _chain_params(sym, und))
              for (const auto& e : chain.expirations) all.insert(e);
            return {all.begin(), all.end()};
          } catch (...) {
            MLOG_DEBUG(_logger(), "Expiries lookup failed for {}: {}", sym,
                       log::exception_message(std::current_exception()));
            return {};
          }
        },
        CHAIN_PARAMS_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Expiries lookup failed for {}: {}", sym, log::current_exception_text());
    return {};
  }
}

// Opens a snapshot line, lets the client run so that ticks can arrive, reads the ticker and
// cancels the line. The worker is held for the whole run, so get_option_strikes calls this only
// when the cache has no price.
std::optional<double> MarketDataConnection::_snapshot_spot(const broker::Contract& underlying) {
  try {
    auto* client = _client();
    if (!client) return std::nullopt;
    auto r = client->req_market_data(underlying, "", true, false);
    if (!r.ok()) return std::nullopt;
    client->run(SPOT_SNAPSHOT_RUN);
    auto t = r.value()->snapshot();
    std::optional<double> spot = positive(t.last);
    if (!spot) spot = positive(t.market_price());
    if (!spot) spot = positive(t.close);
    // This has its own try because a throw from the cancel would otherwise reach the outer catch
    // and turn a spot already read into none.
    try {
      client->cancel_market_data(underlying);
    } catch (...) {
      // Best-effort cancel of a snapshot line: the spot is read already.
    }
    return spot;
  } catch (...) {
    MLOG_DEBUG(_logger(), "Spot snapshot of {} failed: {}", underlying.symbol, log::current_exception_text());
    return std::nullopt;
  }
}

std::vector<double> MarketDataConnection::get_option_strikes(const std::string& symbol, const std::string& expiry,
                                                             int around) {
  std::string sym = clean_symbol(symbol);
  if (!connected() || sym.empty()) return {};
  try {
    return call(
        [this, sym, expiry, around]() -> std::vector<double> {
          try {
            broker::Contract und;
            // The set merges the strikes of the matching chains without duplicates and in
            // ascending order, which select_strikes relies on when it takes the middle ones.
            std::set<double> all;
            for (const auto& chain : _chain_params(sym, und)) {
              // An empty expiry accepts each chain; otherwise a chain that does not list it is
              // skipped. If none lists it, the result is empty and no spot is looked up.
              if (!expiry.empty() &&
                  std::find(chain.expirations.begin(), chain.expirations.end(), expiry) == chain.expirations.end())
                continue;
              for (double s : chain.strikes)
                if (std::isfinite(s)) all.insert(s);
            }
            std::vector<double> strikes(all.begin(), all.end());
            if (strikes.empty()) return {};
            std::optional<double> spot = _cache.get_underlying_price(sym, 120.0);
            // `und` is valid here, since strikes were found only after the underlying had been
            // resolved. If the snapshot gives nothing either, select_strikes falls back to the
            // middle of the list.
            if (!spot) spot = _snapshot_spot(und);
            return select_strikes(strikes, spot, around);
          } catch (...) {
            diag_warning(_logger(), "strikes lookup failed for " + sym + ": " +
                                        log::exception_message(std::current_exception()));
            return {};
          }
        },
        CHAIN_PARAMS_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Strikes lookup failed for {}: {}", sym, log::current_exception_text());
    return {};
  }
}

// --- Chain quotes ---------------------------------------------------------------

Json MarketDataConnection::get_chain_quotes(const std::string& symbol, const std::string& expiry,
                                            const std::vector<double>& strikes) {
  std::string sym = clean_symbol(symbol);
  if (!connected() || sym.empty() || expiry.empty()) return Json::object();
  // The list is cut twice, here before it is copied into the task and again inside it. Of 50
  // strikes 40 are copied and the first 12 are quoted, in the caller's order and not by distance
  // from the spot, so the caller should put the wanted ones first.
  std::vector<double> edge(strikes.begin(), strikes.begin() + std::min(strikes.size(), CHAIN_STRIKES_EDGE));
  try {
    return call(
        [this, sym, expiry, edge] {
          Json out = Json::object();
          auto* client = _client();
          if (!client) return out;
          std::vector<double> list(edge.begin(), edge.begin() + std::min(edge.size(), CHAIN_STRIKES_MAX));
          if (list.empty()) return out;
          std::vector<broker::Contract> kept;
          // Declared outside the try below so that the cancel loop at the end still sees the
          // opened lines when something throws midway.
          std::vector<broker::Contract> requested;
          try {
            std::vector<broker::Contract> asked;
            for (double k : list) {
              // Two contracts per strike, so a full list of 12 asks for 24, qualified together in
              // one call.
              for (const char* right : {"C", "P"}) {
                broker::Contract c;
                // SPX options are built here with exchange CBOE, whereas option_contract sets
                // SMART; replacing this block with that helper would change the request.
                if (is_spx(sym)) {
                  c.symbol = "SPX";
                  c.trading_class = "SPXW";
                  c.exchange = "CBOE";
                } else {
                  c.symbol = sym;
                  c.exchange = "SMART";
                }
                c.sec_type = "OPT";
                c.last_trade_date = expiry;
                c.strike = k;
                c.right = right;
                asked.push_back(c);
              }
            }
            try {
              auto q = client->qualify_contracts(asked, CHAIN_QUOTES_WAIT);
              if (!q.ok()) MORVANE_RAISE(SiteError, q.error().text);
              // Combinations the broker cannot resolve are dropped, so a strike may come back with
              // one leg or be absent.
              for (const auto& c : q.value())
                if (c.con_id != 0) kept.push_back(c);
            } catch (...) {
              diag_warning(_logger(), "chain bulk-qualify failed for " + sym + " " + expiry + ": " +
                                          log::exception_message(std::current_exception()));
              kept.clear();
            }
            // Leaving early is fine for the cleanup, as no line has been opened yet.
            if (kept.empty()) return out;
            std::vector<broker::TickerPtr> lines;
            for (const auto& c : kept) {
              try {
                auto r = client->req_market_data(c, "", true, false);
                if (!r.ok()) continue;
                lines.push_back(r.value());
                requested.push_back(c);
              } catch (...) {
                // A strike without a quote line is left out; the rest of the chain still quotes.
              }
            }
            // One run serves the opened lines together, so the wait does not grow with the number
            // of strikes.
            client->run(CHAIN_SNAPSHOT_RUN);
            for (const auto& line : lines) {
              auto t = line->snapshot();
              // Two fixed decimals make the key, so 2.5 becomes "2.50" and the call and put of a
              // strike meet in one entry, created by whichever leg comes first.
              std::string key = text::fixed(t.contract.strike, 2);
              Json leg{{"bid", num(t.bid)}, {"ask", num(t.ask)}, {"last", num(t.last)}};
              if (!out.contains(key)) out[key] = Json{{"strike", t.contract.strike}};
              std::string right = text::to_upper(t.contract.right);
              out[key][!right.empty() && right[0] == 'C' ? "call" : "put"] = leg;
            }
          } catch (...) {
            diag_warning(_logger(), "chain quotes failed for " + sym + " " + expiry + ": " +
                                        log::exception_message(std::current_exception()));
          }
          // Reached after success and after a caught error alike. Each cancel has its own try, so
          // one failure does not leave the remaining lines open.
          for (const auto& c : requested) {
            try {
              client->cancel_market_data(c);
            } catch (...) {
              // Best-effort cancel of a snapshot line: the quotes are read already.
            }
          }
          return out;
        },
        CHAIN_QUOTES_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Chain quotes failed for {} {}: {}", sym, expiry, log::current_exception_text());
    return Json::object();
  }
}

// --- Bars -------------------------------------------------------------------------

market_data_cache::Bars MarketDataConnection::_fetch_bars(const broker::Contract& contract) {
  // Without a client this gives no bars, and on a broker error it throws. Both callers catch the
  // throw and write only non-empty results, so the cached series survives either case.
  auto* client = _client();
  if (!client) return {};
  auto r = client->historical_bars(contract, "", "1 D", "5 mins", "TRADES", true, 2, BARS_WAIT);
  if (!r.ok()) throw std::runtime_error(r.error().text);
  return to_price_bars(r.value());
}

void MarketDataConnection::refresh_spx_bars(double min_interval) {
  // The age check runs before anything is queued: with an interval of 30, bars aged 12 cost no
  // worker task, while bars aged 31 are fetched again.
  if (!connected() || _cache.spx_bars_age() < min_interval) return;
  try {
    call(
        [this] {
          try {
            broker::Contract spx = spx_index();
            // When qualification yields no contract, the bars are requested with the plain index
            // contract instead of giving up.
            if (auto q = _qualify_first(spx, BARS_WAIT)) spx = *q;
            auto bars = _fetch_bars(spx);
            if (!bars.empty()) _cache.set_spx_bars(bars);
          } catch (...) {
            MLOG_DEBUG(_logger(), "MD SPX bars fetch failed: {}", log::exception_message(std::current_exception()));
          }
        },
        BARS_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "MD SPX bars refresh failed: {}", log::current_exception_text());
  }
}

void MarketDataConnection::refresh_contract_bars(const Json& symbol, const Json& expiry, const Json& strike,
                                                 const Json& right, double min_interval) {
  if (!connected()) return;
  // Built from the caller's values before any clean-up, and used both for the age check and for
  // storing, so the bars land under the key the caller would form.
  std::string key = market_data_cache::make_key(symbol, expiry, strike, right);
  if (_cache.contract_bars_age(key) < min_interval) return;
  try {
    call(
        [this, key, symbol, expiry, strike, right] {
          try {
            std::string sym = value::text_of(symbol);
            std::string r = text::to_upper(value::text_of(right));
            broker::Contract c;
            // SPX is tested before the stock case, so neither SPX nor SPXW is ever requested as a
            // stock. For other symbols an empty right, STK or STOCK means the share itself.
            if (is_spx(sym)) {
              c = option_contract(sym, value::text_of(expiry), strike, r);
            } else if (r.empty() || r == "STK" || r == "STOCK") {
              c = stock(sym);
            } else {
              c = option_contract(sym, value::text_of(expiry), strike, r);
              // Restores the caller's spelling of the symbol, which option_contract has
              // upper-cased.
              c.symbol = sym;
            }
            if (auto q = _qualify_first(c, BARS_WAIT)) c = *q;
            auto bars = _fetch_bars(c);
            // An empty answer is not stored, so it cannot wipe bars fetched earlier.
            if (!bars.empty()) _cache.set_contract_bars(key, bars);
          } catch (...) {
            MLOG_DEBUG(_logger(), "MD contract bars fetch failed for {}: {}", key,
                       log::exception_message(std::current_exception()));
          }
        },
        BARS_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "MD contract bars refresh failed for {}: {}", key, log::current_exception_text());
  }
}

}  // namespace morvane

/*
 * Keeps the latest quotes, underlying prices and bar series in memory, guarded by one mutex.
 * Writers merge fields into a keyed entry and stamp it with the clock's time; the quote readers go
 * through _fresh, which checks that stamp against a ttl and hands out a copy. Bar series carry a
 * stamp of their own, which only the age methods look at. Writers and readers must build their
 * keys with the same functions, since an entry is found only by its exact key text.
 */
#include "marketdata/market_data_cache.h"

#include <cmath>
#include <limits>

#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane::market_data_cache {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::string text_or_empty(const Json& value) { return value.is_null() ? std::string() : text::py_str(value); }

bool usable(double v) { return std::isfinite(v); }

// A stored value: infinity and NaN count as absent, like a missing tick.
Json clean(const Json& value) {
  // Only floating-point values can be infinite or NaN; other kinds of value pass as they are.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  return value;
}

bool bar_is_finite(const PriceBar& b) {
  return std::isfinite(b.o) && std::isfinite(b.h) && std::isfinite(b.l) && std::isfinite(b.c);
}

Bars finite_bars(const Bars& bars) {
  Bars out;
  out.reserve(bars.size());
  for (const auto& b : bars)
    if (bar_is_finite(b)) out.push_back(b);
  return out;
}

// A missing or unreadable stamp counts as 0, so the entry's age is the whole clock reading.
double entry_ts(const Entry& entry) {
  auto it = entry.find("ts");
  if (it == entry.end()) return 0.0;
  return value::read_number(*it).value_or(0.0);
}

std::optional<double> number_at(const Entry& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  auto n = value::read_number(*it);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

}  // namespace

// Symbol "spx", expiry "20300118", strike 5000 and right "call" give "SPXW|20300118|5000.00|C". A
// null part leaves its place empty, and a right that starts with neither C nor P is kept in upper
// case.
std::string make_key(const Json& symbol, const Json& expiry, const Json& strike, const Json& right) {
  std::string sym = text::to_upper(text_or_empty(symbol));
  if (sym == "SPX") sym = "SPXW";
  std::string strike_text;
  if (!strike.is_null()) {
    auto n = value::read_number(strike);
    strike_text = n ? text::fixed(*n, 2) : text::py_str(strike);
  }
  std::string r = text::to_upper(text_or_empty(right));
  if (!r.empty() && r[0] == 'C')
    r = "C";
  else if (!r.empty() && r[0] == 'P')
    r = "P";
  return sym + "|" + text_or_empty(expiry) + "|" + strike_text + "|" + r;
}

std::string underlying_key(std::string_view symbol) {
  std::string sym = text::to_upper(symbol);
  if (sym == "SPX" || sym == "SPXW") return std::string(SPX_KEY);
  return "__UND__" + sym;
}

Json quote_mark(double bid, double ask, double last, double close) {
  if (usable(bid) && usable(ask) && bid > 0 && ask > 0) {
    double mid = (bid + ask) / 2.0;
    // Adding two huge finite numbers can overflow to infinity, so the mid is checked as well. A
    // bid of 1.2 and an ask of 1.3 give 1.25.
    if (usable(mid)) return text::py_round(mid, 4);
  }
  if (usable(last)) return last;
  if (usable(close)) return close;
  return nullptr;
}

Json quote_spread(double bid, double ask) {
  // A bid of 0 is accepted here, unlike for the mid: 0 and 0.05 give a spread of 0.05. An ask
  // below the bid gives null.
  if (usable(bid) && usable(ask) && ask >= bid && bid >= 0) {
    double spread = ask - bid;
    if (usable(spread)) return text::py_round(spread, 4);
  }
  return nullptr;
}

Json to_json(const PriceBar& bar) { return Json{{"t", bar.t}, {"o", bar.o}, {"h", bar.h}, {"l", bar.l}, {"c", bar.c}}; }

Cache::Cache(Clock& clock) : _clock(clock) {}

void Cache::update(std::string_view key, const Json& fields) {
  double now = _clock.now();
  std::lock_guard<std::recursive_mutex> g(_m);
  auto it = _entries.find(key);
  // The look-up works on the string_view; a std::string is built only for a new key.
  if (it == _entries.end()) it = _entries.emplace(std::string(key), Json::object()).first;
  Entry& entry = it->second;
  if (fields.is_object())
    for (const auto& [name, value] : fields.items()) entry[name] = clean(value);
  // Stamped after the merge, so a "ts" among the given fields cannot replace the time of writing.
  entry["ts"] = now;
}

void Cache::_write_price(const std::string& key, double price, std::optional<bool> delayed) {
  // The price goes under both names because get_spx reads "underlying" while get_underlying_price
  // can fall back to "last". When `delayed` is not given, the flag of an earlier write stays in
  // the entry.
  Json fields{{"underlying", price}, {"last", price}};
  if (delayed) fields["delayed"] = *delayed;
  update(key, fields);
}

void Cache::update_spx(std::optional<double> price, std::optional<bool> delayed) {
  if (!price || !usable(*price)) return;
  _write_price(std::string(SPX_KEY), *price, delayed);
}

void Cache::update_underlying(std::string_view symbol, std::optional<double> price, std::optional<bool> delayed) {
  if (!price || !usable(*price)) return;
  _write_price(underlying_key(symbol), *price, delayed);
}

void Cache::set_spx_bars(const Bars& bars) {
  // Filtered before the lock is taken, so other threads wait only for the move.
  Bars copy = finite_bars(bars);
  double now = _clock.now();
  std::lock_guard<std::recursive_mutex> g(_m);
  _spx_bars = Series{std::move(copy), now};
}

void Cache::set_contract_bars(std::string_view key, const Bars& bars) {
  Bars copy = finite_bars(bars);
  double now = _clock.now();
  std::lock_guard<std::recursive_mutex> g(_m);
  auto it = _contract_bars.find(key);
  if (it == _contract_bars.end())
    _contract_bars.emplace(std::string(key), Series{std::move(copy), now});
  else
    it->second = Series{std::move(copy), now};
}

int Cache::prune(double max_age) {
  double now = _clock.now();
  std::lock_guard<std::recursive_mutex> g(_m);
  int removed = 0;
  for (auto it = _entries.begin(); it != _entries.end();) {
    // With max_age 60, an entry stamped 100 survives a prune at 160 and goes at 161. Bar series
    // are not pruned.
    if (it->first != SPX_KEY && now - entry_ts(it->second) > max_age) {
      it = _entries.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void Cache::clear() {
  std::lock_guard<std::recursive_mutex> g(_m);
  _entries.clear();
  // A fresh Series has stamp 0, which makes spx_bars_age report infinity again.
  _spx_bars = Series{};
  _contract_bars.clear();
}

std::optional<Entry> Cache::_fresh(std::string_view key, std::optional<double> ttl, double now) const {
  std::lock_guard<std::recursive_mutex> g(_m);
  auto it = _entries.find(key);
  if (it == _entries.end()) return std::nullopt;
  // With a ttl of 3 and a stamp of 100, a read at 103 succeeds and one at 103.5 finds nothing. The
  // copy is made under the lock, so later updates do not change what the caller holds.
  if (ttl && *ttl > 0 && now - entry_ts(it->second) > *ttl) return std::nullopt;
  return it->second;
}

std::optional<Entry> Cache::get(std::string_view key, std::optional<double> ttl) const {
  return _fresh(key, ttl, _clock.now());
}

std::optional<Entry> Cache::get_for_contract(const Json& symbol, const Json& expiry, const Json& strike,
                                             const Json& right, std::optional<double> ttl) const {
  return get(make_key(symbol, expiry, strike, right), ttl);
}

std::optional<double> Cache::get_spx(std::optional<double> ttl) const {
  auto entry = get(SPX_KEY, ttl);
  if (!entry) return std::nullopt;
  return number_at(*entry, "underlying");
}

std::optional<double> Cache::get_underlying_price(std::string_view symbol, std::optional<double> ttl) const {
  auto entry = get(underlying_key(symbol), ttl);
  if (!entry) return std::nullopt;
  auto it = entry->find("underlying");
  // A non-null "underlying" settles the answer even when it is not a usable number; "last" counts
  // only when that field is absent or null.
  if (it != entry->end() && !it->is_null()) return number_at(*entry, "underlying");
  return number_at(*entry, "last");
}

std::optional<bool> Cache::get_underlying_delayed(std::string_view symbol, std::optional<double> ttl) const {
  auto entry = get(underlying_key(symbol), ttl);
  if (!entry) return std::nullopt;
  auto it = entry->find("delayed");
  if (it == entry->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Bars Cache::get_spx_bars(double /*max_age*/) const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _spx_bars.bars;
}

double Cache::spx_bars_age() const {
  double now = _clock.now();
  std::lock_guard<std::recursive_mutex> g(_m);
  // Stamp 0 means nothing was stored since the start or the last clear. Storing an empty series
  // still sets the stamp.
  return _spx_bars.stamp > 0 ? now - _spx_bars.stamp : kInfinity;
}

Bars Cache::get_contract_bars(std::string_view key, double /*max_age*/) const {
  std::lock_guard<std::recursive_mutex> g(_m);
  auto it = _contract_bars.find(key);
  return it == _contract_bars.end() ? Bars{} : it->second.bars;
}

double Cache::contract_bars_age(std::string_view key) const {
  double now = _clock.now();
  std::lock_guard<std::recursive_mutex> g(_m);
  auto it = _contract_bars.find(key);
  return it == _contract_bars.end() || it->second.stamp <= 0 ? kInfinity : now - it->second.stamp;
}

}  // namespace morvane::market_data_cache

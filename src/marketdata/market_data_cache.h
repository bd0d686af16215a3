#pragma once
// The process-wide store of read-only market data: option quotes and Greeks
// by contract, the SPX index price, other underlyings' prices and 5-minute bar
// series. The market-data connection writes; any thread reads copies, and no
// read ever reaches the broker.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"

namespace morvane::market_data_cache {

// Freshness limit of the quote readers when the caller gives none.
inline constexpr double DEFAULT_TTL = 3.0;
inline constexpr std::string_view SPX_KEY = "__SPX__";

// Option key "SYMBOL|EXPIRY|STRIKE|RIGHT": SPX written as SPXW, the strike
// with two decimals (its text when it is not a number), the right cut to C or P.
std::string make_key(const Json& symbol, const Json& expiry, const Json& strike, const Json& right);

// SPX_KEY for SPX and SPXW, else "__UND__" and the upper-cased symbol.
std::string underlying_key(std::string_view symbol);

// Quote fields of an option entry, from a tick's values (NaN or infinite when
// the feed has none): the mid rounded to 4 places when bid and ask are above
// 0, else last, else close; the spread ask - bid rounded to 4 places when
// ask >= bid >= 0. Null when there is none.
Json quote_mark(double bid, double ask, double last, double close);
Json quote_spread(double bid, double ask);

// One bar of a series: start of the bar (epoch seconds), open, high, low, close.
struct PriceBar {
  std::int64_t t = 0;
  double o = 0.0;
  double h = 0.0;
  double l = 0.0;
  double c = 0.0;
  bool operator==(const PriceBar&) const = default;
};
Json to_json(const PriceBar& bar);

using Entry = Json;  // MarketDataEntry: an ordered map of the entry's fields
using Bars = std::vector<PriceBar>;

class Cache {
 public:
  explicit Cache(Clock& clock);

  // Writers.
  // Merges `fields` (an object) into the entry: a field given replaces the
  // old one, null included, fields not given stay; stamps `ts`. A number that
  // is not finite is stored as null.
  void update(std::string_view key, const Json& fields);
  // Nothing for a missing or non-finite price; `delayed` only when given.
  void update_spx(std::optional<double> price, std::optional<bool> delayed = std::nullopt);
  void update_underlying(std::string_view symbol, std::optional<double> price,
                         std::optional<bool> delayed = std::nullopt);
  // Bars with a value that is not finite are left out.
  void set_spx_bars(const Bars& bars);
  void set_contract_bars(std::string_view key, const Bars& bars);
  // Removes entries last written more than `max_age` seconds ago, never the
  // SPX entry; returns how many went.
  int prune(double max_age = 60.0);
  void clear();

  // Readers. A `ttl` that is empty or not above 0 accepts any age; an entry
  // exactly at the limit is fresh.
  std::optional<Entry> get(std::string_view key, std::optional<double> ttl = DEFAULT_TTL) const;
  std::optional<Entry> get_for_contract(const Json& symbol, const Json& expiry, const Json& strike,
                                        const Json& right, std::optional<double> ttl = DEFAULT_TTL) const;
  std::optional<double> get_spx(std::optional<double> ttl = DEFAULT_TTL) const;
  std::optional<double> get_underlying_price(std::string_view symbol,
                                             std::optional<double> ttl = DEFAULT_TTL) const;
  std::optional<bool> get_underlying_delayed(std::string_view symbol, std::optional<double> ttl = 60.0) const;
  // The stored series whatever its age (the connection's stop clears it);
  // `max_age` is kept for the callers' sake and does not filter.
  Bars get_spx_bars(double max_age = 120.0) const;
  // Seconds since the series was stored; infinity when never.
  double spx_bars_age() const;
  Bars get_contract_bars(std::string_view key, double max_age = 120.0) const;
  double contract_bars_age(std::string_view key) const;

 private:
  struct Series {
    Bars bars;
    double stamp = 0.0;
  };
  std::optional<Entry> _fresh(std::string_view key, std::optional<double> ttl, double now) const;
  void _write_price(const std::string& key, double price, std::optional<bool> delayed);

  Clock& _clock;
  mutable std::recursive_mutex _m;
  std::map<std::string, Entry, std::less<>> _entries;
  Series _spx_bars;
  std::map<std::string, Series, std::less<>> _contract_bars;
};

}  // namespace morvane::market_data_cache

/*
 * Merges cached option quotes into a list of position summaries. Each summary's symbol, expiry,
 * strike and right select one cache entry; a hit yields a copy with the md_ fields added, and a
 * miss yields the summary as it came. The look-up never opens a stream or waits for a price, and
 * the input list is left untouched.
 */
#include "marketdata/data_enricher.h"

#include <cmath>
#include <optional>

#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane {

namespace {

// Pairs of output name and cache name. A value the quote lacks is still written, as null.
constexpr const char* kQuoteKeys[][2] = {
    {"md_bid", "bid"},       {"md_ask", "ask"},     {"md_spread", "spread"},
    {"md_mark", "mark"},     {"md_delta", "delta"}, {"md_gamma", "gamma"},
    {"md_theta", "theta"},   {"md_vega", "vega"},   {"md_iv", "iv"},
    {"md_volume", "volume"}, {"md_open_interest", "open_interest"},
};

// The reference points into `record` or to one shared null, so `record` must outlive it.
const Json& field(const Json& record, const char* key) {
  static const Json null_value;
  if (!record.is_object()) return null_value;
  auto it = record.find(key);
  return it == record.end() ? null_value : *it;
}

std::optional<double> finite_number(const Json& value) {
  auto n = value::read_number(value);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// Strike + fill price for a call, strike - fill price for a put.
std::optional<double> breakeven(const Json& summary) {
  const Json& fill = field(summary, "fill_price");
  if (fill.is_null()) return std::nullopt;
  auto strike = finite_number(field(summary, "strike"));
  auto price = finite_number(fill);
  if (!strike || !price) return std::nullopt;
  std::string right = text::to_upper(value::text_of(field(summary, "right")));
  if (right.empty()) return std::nullopt;
  // Strike 5000 and fill price 12.5 give 5012.5 here and 4987.5 for a put.
  if (right[0] == 'C') return text::py_round(*strike + *price, 2);
  if (right[0] == 'P') return text::py_round(*strike - *price, 2);
  return std::nullopt;
}

}  // namespace

Json enrich_positions(const market_data_cache::Cache& cache, const Json& positions, double ttl) {
  if (!positions.is_array()) return Json::array();
  Json out = Json::array();
  for (const Json& summary : positions) {
    std::optional<market_data_cache::Entry> quote;
    if (summary.is_object()) {
      try {
        quote = cache.get_for_contract(field(summary, "symbol"), field(summary, "expiry"), field(summary, "strike"),
                                       field(summary, "right"), ttl);
      } catch (...) {
        quote.reset();  // a failing look-up counts as no quote
      }
    }
    if (!quote) {
      out.push_back(summary);
      continue;
    }
    Json enriched = summary;
    for (const auto& [md_key, key] : kQuoteKeys) enriched[md_key] = field(*quote, key);
    const Json& underlying = field(*quote, "underlying");
    // Written only when known, so a null never replaces an md_underlying the summary already
    // carries.
    if (!underlying.is_null()) enriched["md_underlying"] = underlying;
    if (auto be = breakeven(summary)) enriched["md_breakeven"] = *be;
    out.push_back(std::move(enriched));
  }
  return out;
}

}  // namespace morvane

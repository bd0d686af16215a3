#pragma once
// Fresh market data merged into the position summaries before they go to the
// dashboard and the phone. Works only on what the cache already holds.
#include "common/json.h"
#include "marketdata/market_data_cache.h"

namespace morvane {

// A new list in the same order. A summary with a quote no older than `ttl`
// becomes a copy carrying md_bid, md_ask, md_spread, md_mark, md_delta,
// md_gamma, md_theta, md_vega, md_iv, md_volume, md_open_interest (null when
// the quote lacks them), md_underlying when known and md_breakeven when the
// strike, right and fill price allow; any other summary passes unchanged.
Json enrich_positions(const market_data_cache::Cache& cache, const Json& positions, double ttl = 4.0);

}  // namespace morvane

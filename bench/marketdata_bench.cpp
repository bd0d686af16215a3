// Market-data cache writes and fresh reads, and the enrichment of a full
// position list, the paths that run on every tick and every refresh.
#include <benchmark/benchmark.h>

#include "marketdata/data_enricher.h"
#include "marketdata/market_data_cache.h"

using namespace morvane;
using namespace morvane::market_data_cache;

namespace {

constexpr int kContracts = 50;

std::vector<std::string> option_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kContracts; ++i) keys.push_back(make_key("SPX", "20261215", 5700 + 5 * i, "C"));
  return keys;
}

Json tick(double bid) {
  return Json{{"bid", bid},
              {"ask", bid + 0.1},
              {"last", bid + 0.05},
              {"mark", quote_mark(bid, bid + 0.1, bid + 0.05, bid)},
              {"spread", quote_spread(bid, bid + 0.1)},
              {"volume", 1200},
              {"delta", 0.45},
              {"gamma", 0.02},
              {"theta", -1.5},
              {"vega", 0.3},
              {"iv", 0.18},
              {"underlying", 5801.5}};
}

void BM_CacheTickWrite(benchmark::State& state) {
  VirtualClock clock;
  Cache cache(clock);
  auto keys = option_keys();
  Json fields = tick(3.1);
  size_t i = 0;
  for (auto _ : state) {
    cache.update(keys[i++ % keys.size()], fields);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheTickWrite);

void BM_CacheFreshRead(benchmark::State& state) {
  VirtualClock clock;
  Cache cache(clock);
  auto keys = option_keys();
  for (const auto& k : keys) cache.update(k, tick(3.1));
  size_t i = 0;
  for (auto _ : state) {
    auto e = cache.get(keys[i++ % keys.size()], 4.0);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheFreshRead);

void BM_EnrichPositions50(benchmark::State& state) {
  VirtualClock clock;
  Cache cache(clock);
  Json positions = Json::array();
  for (int i = 0; i < kContracts; ++i) {
    cache.update(make_key("SPX", "20261215", 5700 + 5 * i, "C"), tick(3.1));
    positions.push_back(Json{{"signal_id", "sig-" + std::to_string(i)}, {"strategy_id", "s1"}, {"symbol", "SPXW"},
                             {"strike", 5700 + 5 * i}, {"right", "C"}, {"expiry", "20261215"}, {"qty", 2},
                             {"fill_price", 3.25}, {"mark_price", 3.3}, {"state", "monitoring"}});
  }
  for (auto _ : state) {
    Json out = enrich_positions(cache, positions);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrichPositions50);

}  // namespace

// Market-data cache writes and fresh reads, and the enrichment of a full
// position list, the paths that run on every tick and every refresh.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_stats.h"

#include "foundation/settings_api.h"
#include "marketdata/data_enricher.h"
#include "marketdata/market_data_cache.h"
#include "marketdata/market_data_connection.h"

using namespace morvane;
using namespace morvane::market_data_cache;

namespace {

// Used for the keys and for the position list alike; the strikes run from 5700 to 5945 in steps of
// 5.
constexpr int kContracts = 50;

std::vector<std::string> option_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kContracts; ++i) keys.push_back(make_key("SPX", "20261215", 5700 + 5 * i, "C"));
  return keys;
}

// All prices derive from the bid: 3.1 gives an ask of 3.2 and a last of 3.15. Mark and spread come
// from the cache's own helpers, so they agree with the quote.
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
  // Built once outside the loop, so the time covers the update and not the making of the JSON.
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
  // Every key is written before timing starts, so the loop asks only for contracts the cache has
  // been given.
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
    // Ticks are keyed under SPX while the rows below say SPXW, so a row meets its tick only where
    // key making brings the two names together.
    cache.update(make_key("SPX", "20261215", 5700 + 5 * i, "C"), tick(3.1));
    positions.push_back(Json{{"signal_id", "sig-" + std::to_string(i)}, {"strategy_id", "s1"}, {"symbol", "SPXW"},
                             {"strike", 5700 + 5 * i}, {"right", "C"}, {"expiry", "20261215"}, {"qty", 2},
                             {"fill_price", 3.25}, {"mark_price", 3.3}, {"state", "monitoring"}});
  }
  for (auto _ : state) {
    Json out = enrich_positions(cache, positions);
    benchmark::DoNotOptimize(out);
  }
  // One item is a whole list of 50 positions, not a single row.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrichPositions50);

// Every read returns the caller's fallback, so the connection runs on its built-in defaults.
struct NoSettings final : SettingsReader {
  Json get(const std::string&, const Json& fallback) const override { return fallback; }
};

constexpr int kStreams = 30;

// One pending-tickers batch of 30 streaming option lines, as the client hands
// it over: quotes and model Greeks.
std::vector<broker::Ticker> stream_batch(double bid) {
  std::vector<broker::Ticker> batch;
  for (int i = 0; i < kStreams; ++i) {
    broker::Ticker t;
    t.contract.con_id = 1000 + i;
    t.contract.symbol = "SPX";
    t.contract.sec_type = "OPT";
    t.contract.last_trade_date = "20261215";
    t.contract.strike = 5700 + 5 * i;
    // Calls and puts alternate, and con_id runs from 1000 to 1029, so no two lines of a batch are
    // the same contract.
    t.contract.right = i % 2 ? "P" : "C";
    t.contract.trading_class = "SPXW";
    t.market_data_type = 1;
    t.bid = bid;
    t.ask = bid + 0.1;
    t.last = bid + 0.05;
    t.close = bid;
    t.volume = 1200;
    // The values are positional: they repeat tick()'s iv, delta, gamma, vega and theta in that
    // order, with vega before theta, then bid + 0.05 and the underlying.
    t.model_greeks = broker::OptionGreeks{0.18, 0.45, 0.02, 0.3, -1.5, bid + 0.05, 5801.5};
    t.call_open_interest = 5000;
    batch.push_back(t);
  }
  return batch;
}

// Ticks of 30 streaming lines through the connection's handler into the
// cache: ticks per second, and the p99 from a batch's arrival to its last
// tick's cache write, one measured sample per batch (that write bounds every
// tick of the batch).
void BM_StreamTicksIntoCache30(benchmark::State& state) {
  VirtualClock clock;
  Cache cache(clock);
  NoSettings settings;
  // The factory yields a null client. None is needed, because the loop hands its batches directly
  // to the handler.
  MarketDataConnection conn([] { return 0; }, settings, [] { return std::unique_ptr<broker::Client>(); }, clock,
                            cache);
  // Two batches with different prices take turns, so each one changes the quotes left by the one
  // before.
  auto a = stream_batch(3.1), b = stream_batch(3.2);
  std::vector<double> batch_us;
  batch_us.reserve(1 << 16);
  bool flip = false;
  for (auto _ : state) {
    // flip starts false and is inverted first, so the order is a, b, a, b.
    const auto& batch = (flip = !flip) ? a : b;
    auto arrival = std::chrono::steady_clock::now();
    conn.on_pending_tickers(batch);
    auto written = std::chrono::steady_clock::now();
    // Samples stop once the reserved room, at least 65,536, is full, so the vector never
    // reallocates during the run. Later batches still run and count as items.
    if (batch_us.size() < batch_us.capacity())
      batch_us.push_back(std::chrono::duration<double, std::micro>(written - arrival).count());
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
  // This counts the samples, not all batches run. The p99 is NaN below 1000 of them: 500 samples
  // leave only 5 beyond it.
  state.counters["batches"] = static_cast<double>(batch_us.size());
  state.counters["batch_p99_us"] = bench::percentile(batch_us, 0.99);
}
BENCHMARK(BM_StreamTicksIntoCache30);

}  // namespace

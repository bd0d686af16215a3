// The performance reports and the trade-history CSV over the benchmark trade
// log (36,000 rows over 180 days): what a period change of the performance
// panel, a phone performance request and an export cost, per call.
#include <benchmark/benchmark.h>

#include "reports/performance.h"
#include "reports/trade_exporter.h"
#include "trade_log_db.h"

namespace {

using morvane::bench::bench_db;

void BM_MultidayPerformance(benchmark::State& state) {
  auto& db = *bench_db().db;
  for (auto _ : state) benchmark::DoNotOptimize(morvane::get_multiday_performance(db, state.range(0)));
}
BENCHMARK(BM_MultidayPerformance)->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

void BM_StrategyBreakdown(benchmark::State& state) {
  auto& db = *bench_db().db;
  for (auto _ : state) benchmark::DoNotOptimize(morvane::get_strategy_breakdown(db, state.range(0)));
}
BENCHMARK(BM_StrategyBreakdown)->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

// Rows exported: the default limit and the whole closed log.
void BM_TradeHistoryCsv(benchmark::State& state) {
  auto& db = *bench_db().db;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string csv = morvane::build_trade_history_csv(db, state.range(0));
    bytes = csv.size();
    benchmark::DoNotOptimize(csv);
  }
  state.counters["csv_kib"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_TradeHistoryCsv)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

// Hot paths of every log line: redaction and number rendering.
#include <benchmark/benchmark.h>

#include "common/text_format.h"
#include "foundation/endpoint.h"

// The line is built before the loop, so only the redaction is timed; DoNotOptimize keeps the
// unused result from being optimised away.
static void BM_RedactLogLine(benchmark::State& state) {
  std::string line = "2026-12-15 07:00:00 [INFO] core.ws_client (ws_client.cpp:120 in _run): heartbeat ok seq=42";
  for (auto _ : state) benchmark::DoNotOptimize(morvane::endpoint::redact_text(line));
}
BENCHMARK(BM_RedactLogLine);

static void BM_PyFloat(benchmark::State& state) {
  // 5800.05 has no exact binary form.
  double v = 5800.05;
  for (auto _ : state) benchmark::DoNotOptimize(morvane::text::py_float(v));
}
BENCHMARK(BM_PyFloat);

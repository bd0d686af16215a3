// The broker wire: decoding a tick-heavy stream as the socket client reads
// it, and the round trip from placing an order to its first status from the
// simulated gateway on loopback at zero simulated latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_sim.h"
#include "broker/real_rate_clock.h"
#include "broker/sim_exchange.h"
#include "broker/sim_gateway.h"
#include "broker/tws_client.h"
#include "broker/wire/framing.h"
#include "broker/wire/messages.h"

using namespace morvane;
using namespace morvane::broker;

namespace {

constexpr double BENCH_START = 1773154800.0;  // a regular session day, 11:00 New York

// A second of a busy option line: prices, sizes and model computations.
std::string tick_stream(int messages) {
  std::string bytes;
  for (int i = 0; i < messages; ++i) {
    wire::ServerMessage m;
    switch (i % 4) {
      case 0: m = wire::TickPrice{1000 + i % 50, 1, 2.40 + 0.05 * (i % 7), 10.0 + i % 5, 0}; break;
      case 1: m = wire::TickPrice{1000 + i % 50, 2, 2.50 + 0.05 * (i % 7), 12.0 + i % 3, 0}; break;
      case 2: m = wire::TickSize{1000 + i % 50, 8, 1500.0 + i}; break;
      default: {
        wire::TickOptionComputation c;
        c.req_id = 1000 + i % 50;
        c.tick_type = 13;
        c.greeks.implied_vol = 0.18;
        c.greeks.delta = 0.52;
        c.greeks.opt_price = 2.45;
        c.greeks.gamma = 0.01;
        c.greeks.vega = 0.8;
        c.greeks.theta = -1.2;
        c.greeks.und_price = 5800.5;
        m = c;
      }
    }
    bytes += wire::frame(wire::encode_server_message(m, wire::TARGET_SERVER_VERSION));
  }
  return bytes;
}

void BM_DecodeTickStream(benchmark::State& state) {
  const int count = 10000;
  const std::string bytes = tick_stream(count);
  for (auto _ : state) {
    wire::FrameReader reader;
    reader.feed(bytes);
    int decoded = 0;
    while (auto payload = reader.next()) {
      auto m = wire::decode_server_message(*payload, wire::TARGET_SERVER_VERSION);
      benchmark::DoNotOptimize(m);
      ++decoded;
    }
    if (decoded != count) state.SkipWithError("frames lost");
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<long>(bytes.size()));
}
BENCHMARK(BM_DecodeTickStream)->Unit(benchmark::kMillisecond);

// One order at a time, each far from the market so it only reports its status.
// The client sends at most 45 messages a second, so the run stays under that.
void BM_PlaceToFirstStatus(benchmark::State& state) {
  RealRateClock clock(BENCH_START);
  SimExchange ex(clock, bench::zero_latency());
  SimGateway gw(ex);
  int port = gw.listen("127.0.0.1", 0);
  gw.start();
  TwsClient client(clock);
  if (!client.connect("127.0.0.1", port, 10, 10).ok()) {
    state.SkipWithError("no connection to the simulated gateway");
    gw.stop();
    return;
  }
  Contract call = ex.spxw(ex.today(), 5800, "C");
  SimQuote q;
  q.bid = 2.40;
  q.ask = 2.50;
  ex.set_quote(call, q);
  std::vector<double> samples;
  for (auto _ : state) {
    Order o;
    o.action = "BUY";
    o.total_quantity = 1;
    o.order_type = "LMT";
    o.lmt_price = 1.00;
    o.tif = "DAY";
    double t0 = clock.monotonic();
    auto t = client.place_order(call, o);
    if (!t.ok()) {
      state.SkipWithError("place failed");
      break;
    }
    auto trade = t.value();
    while (trade->status() == "PendingSubmit" || trade->status().empty()) client.run(0.0);
    double took = clock.monotonic() - t0;
    samples.push_back(took);
    state.SetIterationTime(took);
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double p) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))]; };
    state.counters["p50_us"] = at(0.50) * 1e6;
    state.counters["p99_us"] = at(0.99) * 1e6;
  }
  client.disconnect();
  gw.stop();
}
BENCHMARK(BM_PlaceToFirstStatus)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace

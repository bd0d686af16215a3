// The broker wire: decoding a tick-heavy stream as the socket client reads
// it, and the round trip from placing an order to its first status from the
// simulated gateway on loopback at zero simulated latency, beside a bare
// loopback round trip of the same shape.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "bench_stats.h"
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

// Round trips per second in the timed benches: under the client's pacing of
// 45 messages a second with two messages a round (an order and its cancel),
// so no send is held back by it.
constexpr double kOrderGap = 0.05;
constexpr int kOrders = 1000;  // a p99 from ten samples beyond it

// The timed round trips of a bench: each one's time is the iteration's, then
// a pause keeps the next under the pacing; p50 and p99 of them all at the end.
struct RoundTrips {
  std::vector<double> samples;
  void done(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    samples.push_back(took);
    state.SetIterationTime(took);
    std::this_thread::sleep_for(std::chrono::duration<double>(kOrderGap));
  }
  void report(benchmark::State& state) const {
    state.counters["samples"] = static_cast<double>(samples.size());
    state.counters["p50_us"] = bench::percentile(samples, 0.50) * 1e6;
    state.counters["p99_us"] = bench::percentile(samples, 0.99) * 1e6;
  }
};

// One order at a time, each far from the market so it only reports its
// status: from the client's place_order to the status on its owning thread.
// The thread waits as the broker thread does, blocked on the socket and the
// wake-up descriptor until the gateway's bytes arrive; the status handler
// wakes it. The gateway reads its socket as data arrives, so no simulator
// slice is in the figure.
void BM_PlaceToFirstStatus(benchmark::State& state) {
  RealRateClock clock(BENCH_START);
  SimExchange ex(clock, bench::zero_latency());
  // The gateway's longest wait between looks at its socket, in microseconds.
  GatewayOptions gw_opt;
  gw_opt.pump_slice = static_cast<double>(state.range(0)) / 1e6;
  SimGateway gw(ex, gw_opt);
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
  const int slot = client.on_order_status.connect([&client](const TradePtr&) { client.wake(); });
  RoundTrips trips;
  std::vector<double> to_exchange;
  for (auto _ : state) {
    Order o;
    o.action = "BUY";
    o.total_quantity = 1;
    o.order_type = "LMT";
    o.lmt_price = 1.00;
    o.tif = "DAY";
    const double sent = clock.now();
    const auto t0 = std::chrono::steady_clock::now();
    auto t = client.place_order(call, o);
    if (!t.ok()) {
      state.SkipWithError("place failed");
      break;
    }
    auto trade = t.value();
    auto pending = [&trade] { return trade->status() == "PendingSubmit" || trade->status().empty(); };
    for (int slices = 0; pending() && slices < 20 && client.is_connected(); ++slices) client.run(0.5);
    if (pending()) {
      state.SkipWithError("no status within 10 s");
      break;
    }
    trips.done(state, t0);
    // The request's leg alone: the order's arrival in the exchange's journal.
    const auto placed = ex.journal("place_order");
    if (!placed.empty()) to_exchange.push_back(placed.back().time - sent);
    ex.clear_journal();
    // Untimed: the order goes, so the book the gateway looks at stays as
    // small as the program keeps it, and its news lands before the next.
    client.cancel_order(trade->order());
    for (int slices = 0; !trade->is_done() && slices < 20 && client.is_connected(); ++slices) client.run(0.5);
    if (!trade->is_done()) {
      state.SkipWithError("no cancel within 10 s");
      break;
    }
  }
  client.on_order_status.disconnect(slot);
  trips.report(state);
  state.counters["to_exchange_p50_us"] = bench::percentile(to_exchange, 0.50) * 1e6;
  client.disconnect();
  gw.stop();
}
BENCHMARK(BM_PlaceToFirstStatus)->ArgName("gw_slice_us")->Arg(5000)->Arg(500)->UseManualTime()->Iterations(kOrders)->Unit(benchmark::kMicrosecond);

// The floor under it: one request of an order's size and one reply of a
// status's size over a loopback TCP connection (no delay on either side), the
// caller blocked in poll as the client is, the peer on a thread of its own
// as the gateway is.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  constexpr std::size_t kRequest = 256, kReply = 128;
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no loopback listener");
    if (lfd >= 0) ::close(lfd);
    return;
  }
  int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("no loopback connection");
    ::close(cfd);
    ::close(lfd);
    return;
  }
  int sfd = ::accept(lfd, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Reads whole requests and answers each; ends when the caller closes.
  std::thread peer([sfd] {
    char buf[kRequest];
    const std::string reply(kReply, 'r');
    std::size_t have = 0;
    while (true) {
      ssize_t n = ::recv(sfd, buf, sizeof buf - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      if (have < kRequest) continue;
      have = 0;
      if (::send(sfd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
  });
  const std::string request(kRequest, 'q');
  char buf[kReply];
  RoundTrips trips;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::send(cfd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    std::size_t got = 0;
    while (got < kReply) {
      pollfd p{cfd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t n = ::recv(cfd, buf, sizeof buf - got, MSG_DONTWAIT);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < kReply) {
      state.SkipWithError("no reply");
      break;
    }
    trips.done(state, t0);
  }
  ::shutdown(cfd, SHUT_RDWR);
  peer.join();
  ::close(cfd);
  ::close(sfd);
  ::close(lfd);
  trips.report(state);
}
BENCHMARK(BM_LoopbackRoundTrip)->UseManualTime()->Iterations(kOrders)->Unit(benchmark::kMicrosecond);

}  // namespace

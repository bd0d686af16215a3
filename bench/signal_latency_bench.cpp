// The road of one signal on a real-rate clock: a frame from the loopback
// signal service through the link, the queue and the order manager to the
// entry at the exchange (behind the wire protocol of an in-process simulated
// gateway, every exchange latency zero), then from the entry's fill to the
// take-profit and the stop-loss at the exchange, with the position tracker
// polling all along. Every time comes from the exchange's journal and
// executions or from the program's own log records, never from timers
// around calls. The time a position goes without both exits is measured at
// the exchange, whole:
//   unprotected = (the later of TP and SL at the exchange) - (the entry's fill there).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "bench_stats.h"
#include "bridge/ib_bridge.h"
#include "broker/client_factory.h"
#include "broker/real_rate_clock.h"
#include "broker/sim_exchange.h"
#include "broker/sim_gateway.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "engine/signal_queue.h"
#include "execution/order_manager.h"
#include "foundation/settings.h"
#include "positions/position_tracker.h"
#include "signals/ws_client.h"
#include "storage/local_db.h"
#include "support/fake_secret_store.h"
#include "support/probe_client.h"
#include "support/qt_app.h"
#include "support/signed_signal.h"
#include "support/wait_until.h"
#include "support/ws_test_server.h"

namespace {

using namespace morvane;
using bench::percentile;

// Tuesday 2026-03-10, 11:00 New York: the session is open whatever the host's date.
constexpr double kSessionStart = 1773154800.0;
constexpr const char* kKey = "latency-key";
constexpr const char* kGatewayHost = "127.51.0.1";
constexpr int kStrikes = 100;

bool dumping() { return std::getenv("MORVANE_ROAD_DUMP") != nullptr; }

// The log records the road is timed by, each tagged with the signal of the
// execution thread that wrote it (the link's record names its signal).
class RoadLog final : public log::Handler {
 public:
  struct Marks {
    double received = 0, entry_filled = 0, tp_placed = 0;
  };

  void emit(const log::Record& r) override {
    const std::string& m = r.message;
    if (_dump) {
      // Each line names the signal of the execution thread that wrote it, "-" for other threads.
      std::string tag = "-";
      {
        std::lock_guard<std::mutex> g(_m);
        auto it = _thread_signal.find(std::this_thread::get_id());
        if (it != _thread_signal.end()) tag = it->second;
      }
      std::fprintf(stderr, "%.6f [%s] %s %s\n", r.time, tag.c_str(), r.logger.c_str(), m.c_str());
    }
    if (m.rfind("Signal received: id=", 0) == 0) {
      const std::string id8 = m.substr(20, 8);
      std::lock_guard<std::mutex> g(_m);
      _marks[id8].received = r.time;
      return;
    }
    const bool filled = m.rfind("Entry filled: ", 0) == 0;
    const bool tp = m.rfind("TP placed: ", 0) == 0;
    if (!filled && !tp) return;
    std::lock_guard<std::mutex> g(_m);
    auto it = _thread_signal.find(std::this_thread::get_id());
    if (it == _thread_signal.end()) return;
    (filled ? _marks[it->second].entry_filled : _marks[it->second].tp_placed) = r.time;
  }

  void running(const std::string& id8) {
    std::lock_guard<std::mutex> g(_m);
    _thread_signal[std::this_thread::get_id()] = id8;
  }
  std::optional<Marks> marks(const std::string& id8) const {
    std::lock_guard<std::mutex> g(_m);
    auto it = _marks.find(id8);
    if (it == _marks.end()) return std::nullopt;
    return it->second;
  }

 private:
  // MORVANE_ROAD_DUMP set: every record on standard error, to see where the time goes.
  const bool _dump = dumping();
  mutable std::mutex _m;
  std::map<std::thread::id, std::string> _thread_signal;
  std::map<std::string, Marks> _marks;
};

// The order manager, with its thread made known to the log handler first.
class TaggedExecution final : public Execution {
 public:
  TaggedExecution(std::unique_ptr<Execution> inner, RoadLog& log, std::string id8)
      : _inner(std::move(inner)), _log(log), _id8(std::move(id8)) {}
  ExecutionResult execute() override {
    _log.running(_id8);
    return _inner->execute();
  }
  bool request_cancel(const std::string& initiator) override { return _inner->request_cancel(initiator); }

 private:
  std::unique_ptr<Execution> _inner;
  RoadLog& _log;
  std::string _id8;
};

// The engine as the window wires it, over one simulated exchange.
struct Road {
  Road() : exchange(clock, bench::zero_latency()), gateway(exchange) {
    char templ[] = "/tmp/morvane-latency-XXXXXX";
    dir = mkdtemp(templ);
    // Log records carry the system time; the road runs on the real-rate clock.
    offset = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
             clock.now();
    log::add_handler(road_log);
    // The mode guard knows the gateway by its port: a paper port it must be.
    // On an address of its own, so gateways of other programs on the
    // machine's usual paper ports are no hindrance; the client's connects
    // (always to 127.0.0.1) are sent there.
    for (int p : {4002, 7497})
      if (!port) port = gateway.listen(kGatewayHost, p);
    gateway.start();
    probe->redirect_connects(kGatewayHost);

    settings = std::make_unique<Settings>(dir + "/settings", secrets, clock);
    settings->set("ib_port", port);
    settings->set("hmac_key", kKey);
    settings->set("device_token", "tok-1");
    settings->set("app_version", "1.0.1");
    settings->set("tp_enabled", true);
    settings->set("tp_mode", "%");
    settings->set("tp_value", 50.0);
    settings->set("sl_enabled", true);
    settings->set("sl_mode", "%");
    settings->set("sl_value", 50.0);
    // Room for every signal of the run in one trading day.
    settings->set("max_daily_trades", 2000);
    settings->set("max_open_positions", 100);
    bridge = std::make_unique<IBBridge>(
        *settings, [this] { return std::make_unique<test::ProbeClient>(broker::make_tws_client(clock), probe); },
        clock);
    connected = bridge->connect(port);
    db = std::make_unique<LocalDB>(dir + "/data/local.db", *settings, clock);

    server.set_greeting({R"({"type": "welcome"})"});
    WebSocketClient::Options o;
    o.base_url = server.base();
    o.device_id = [] { return std::string("dev-1"); };
    o.clock = &clock;
    ws = std::make_unique<WebSocketClient>(*settings, o);

    ExecutionFactory factory = [this](const Json& sig, const Json& snap) -> std::unique_ptr<Execution> {
      auto manager = std::make_unique<OrderManager>(*bridge, *db, locks.exits, sig, std::optional<SettingsSnapshot>(snap),
                                                    *settings, clock, &slot);
      return std::make_unique<TaggedExecution>(std::move(manager), *road_log,
                                               text::id8(sig.value("signal_id", "")));
    };
    queue = std::make_unique<SignalQueue>(*bridge, *db, ws.get(), *settings, factory, clock, &slot);
    queue->on_signal_processed = [this](const Json& s, const ExecutionResult& r) {
      std::lock_guard<std::mutex> g(m);
      outcomes[s.value("signal_id", "")] = r.value("status", "");
    };
    queue->on_signal_rejected = [this](const Json& s, const std::string& reason) {
      std::lock_guard<std::mutex> g(m);
      outcomes[s.value("signal_id", "")] = "rejected: " + reason;
    };
    ws->on_signal = [this](const Json& s) { queue->enqueue(s); };
    queue->start();
    ws->start();
    tracker = std::make_unique<positions::PositionTracker>(*bridge, *db, locks, *settings, clock, &slot);
    tracker->start();
    linked = test::wait_until([&] { return ws->is_connected(); });
  }

  ~Road() {
    tracker->stop();
    queue->stop(true, 1.0);
    ws->stop();
    tracker.reset();
    queue.reset();
    ws.reset();
    bridge.reset();
    db.reset();
    gateway.stop();
    log::remove_handler(road_log);
    std::filesystem::remove_all(dir);
  }

  std::optional<std::string> outcome(const std::string& id) {
    std::lock_guard<std::mutex> g(m);
    auto it = outcomes.find(id);
    if (it == outcomes.end()) return std::nullopt;
    return it->second;
  }

  broker::Contract contract(int n) { return exchange.spxw(exchange.today(), 5000 + 5 * (n % kStrikes), "C"); }
  void quote(const broker::Contract& c, double bid, double ask) {
    broker::SimQuote q;
    q.bid = bid;
    q.ask = ask;
    exchange.set_quote(c, q);
  }
  void send_signal(const std::string& id, int n) {
    const double now = clock.now();
    Json s = test::signed_signal(id, now, exchange.today(), kKey, {{"strike", 5000.0 + 5 * (n % kStrikes)}});
    server.send(Json{{"type", "signal"}, {"payload", s}}.dump());
  }

  // Before the loopback service, which needs the application object.
  struct QtApp {
    QtApp() { test::ensure_qt_app(); }
  } qt_app;
  broker::RealRateClock clock{kSessionStart};
  broker::SimExchange exchange;
  broker::SimGateway gateway;
  std::shared_ptr<test::ProbeControl> probe = std::make_shared<test::ProbeControl>();
  int port = 0;
  double offset = 0;
  std::string dir;
  std::shared_ptr<RoadLog> road_log = std::make_shared<RoadLog>();
  test::FakeSecretStore secrets;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<IBBridge> bridge;
  bool connected = false;
  bool linked = false;
  std::unique_ptr<LocalDB> db;
  test::WsTestServer server;
  std::unique_ptr<WebSocketClient> ws;
  QueueSlot slot;
  positions::PositionLocks locks;
  std::unique_ptr<SignalQueue> queue;
  std::unique_ptr<positions::PositionTracker> tracker;
  std::mutex m;
  std::map<std::string, std::string> outcomes;
};

// Times of one signal's orders at the exchange.
struct AtExchange {
  double entry = 0, fill = 0, tp = 0, sl = 0;
};

AtExchange at_exchange(const broker::SimExchange& ex, const std::string& id) {
  AtExchange a;
  const std::string entry_ref = text::first_chars(id, 20);
  const std::string exit_ref = text::first_chars(id, 16);
  for (const auto& e : ex.journal("place_order")) {
    const std::string& ref = e.order.order_ref;
    if (ref == entry_ref && e.order.action == "BUY" && a.entry == 0) a.entry = e.time;
    if (ref == exit_ref + "_tp" && a.tp == 0) a.tp = e.time;
    if (ref == exit_ref + "_sl" && a.sl == 0) a.sl = e.time;
  }
  for (const auto& x : ex.executions())
    if (x.order_ref == entry_ref && x.side == "BOT") {
      a.fill = x.time;
      break;
    }
  return a;
}

// The socket client holds sends beyond the broker's pacing (45 messages a
// second); one signal's road costs a few (the entry, the open-order asks
// after the fill, the exits; the balance reads the subscription's kept
// values and sends none), the tracker's polls some more. Rounds start this far apart per signal, so the
// program stays under the pacing and the figures are its own, not the
// pacing queue's.
constexpr double kSignalSpacing = 0.2;

// Signals of a run: MORVANE_ROAD_SIGNALS, else 1000 (a p99 from ten beyond it).
int road_signals() {
  const char* v = std::getenv("MORVANE_ROAD_SIGNALS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 1000;
}

// state.range(0) signals sent together per round; every round's signals run
// to both exits at the exchange, then their take-profits fill so the tracker
// closes them while later rounds run.
void BM_SignalRoad(benchmark::State& state) {
  const int overlap = static_cast<int>(state.range(0));
  Road road;
  if (!road.port || !road.connected || !road.linked) {
    state.SkipWithError("the engine did not come up (paper port, bridge or signal link)");
    return;
  }
  auto ms = [](double s) { return s * 1e3; };
  std::vector<double> to_entry, unprotected, fill_wait, confirm_wait;
  int n = 0;
  for (auto _ : state) {
    const auto round_start = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, broker::Contract>> round;
    for (int k = 0; k < overlap; ++k, ++n) {
      char id[40];
      std::snprintf(id, sizeof id, "l%07d-road-%d", n, overlap);
      round.emplace_back(id, road.contract(n));
      road.quote(round.back().second, 1.90, 1.95);
    }
    for (int k = 0; k < overlap; ++k) road.send_signal(round[k].first, n - overlap + k);
    const bool done = test::wait_until([&] {
      for (const auto& [id, c] : round)
        if (!road.outcome(id)) return false;
      return true;
    });
    if (!done) {
      state.SkipWithError("a signal did not finish within the wait");
      break;
    }
    double round_unprotected = 0;
    for (const auto& [id, c] : round) {
      const std::string outcome = *road.outcome(id);
      const auto marks = road.road_log->marks(text::id8(id));
      const AtExchange at = at_exchange(road.exchange, id);
      if (outcome != "executed" || !marks || !at.entry || !at.fill || !at.tp || !at.sl || !marks->received ||
          !marks->entry_filled || !marks->tp_placed) {
        state.SkipWithError(("incomplete road for " + id + ": " + outcome).c_str());
        return;
      }
      const double received = marks->received - road.offset;
      const double filled = marks->entry_filled - road.offset;
      const double tp_placed = marks->tp_placed - road.offset;
      to_entry.push_back(at.entry - received);
      unprotected.push_back(std::max(at.tp, at.sl) - at.fill);
      fill_wait.push_back(filled - at.fill);
      confirm_wait.push_back(tp_placed - at.tp);
      round_unprotected = std::max(round_unprotected, unprotected.back());
      // The fill-to-exits spans of each signal, in ms from its fill at the exchange.
      if (dumping())
        std::fprintf(stderr, "road %s fill_at_exchange=%.6f entry_filled=%+.3f tp=%+.3f tp_placed=%+.3f sl=%+.3f\n",
                     text::id8(id).c_str(), at.fill, ms(filled - at.fill), ms(at.tp - at.fill),
                     ms(tp_placed - at.fill), ms(at.sl - at.fill));
      // The take-profit fills; the tracker closes the trade on a later poll.
      road.quote(c, 4.00, 4.10);
    }
    road.exchange.clear_journal();
    state.SetIterationTime(round_unprotected);
    std::this_thread::sleep_until(round_start + std::chrono::duration<double>(kSignalSpacing * overlap));
  }
  state.counters["signals"] = static_cast<double>(unprotected.size());
  state.counters["to_entry_p50_ms"] = ms(percentile(to_entry, 0.50));
  state.counters["to_entry_p99_ms"] = ms(percentile(to_entry, 0.99));
  state.counters["unprotected_p50_ms"] = ms(percentile(unprotected, 0.50));
  state.counters["unprotected_p99_ms"] = ms(percentile(unprotected, 0.99));
  // Spans inside the unprotected time: the fill's news reaching the program,
  // and the take-profit's confirmation with its row write.
  state.counters["fill_wait_p50_ms"] = ms(percentile(fill_wait, 0.50));
  state.counters["confirm_wait_p50_ms"] = ms(percentile(confirm_wait, 0.50));
}
// The run's signals one at a time, and in rounds of three overlapping executions.
BENCHMARK(BM_SignalRoad)->Arg(1)->Iterations(road_signals())->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignalRoad)->Arg(3)->Iterations((road_signals() + 2) / 3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

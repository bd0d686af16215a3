// The signal queue's intake, paid on the link's thread for every incoming
// signal: the duplicate checks against a real trade database file, the
// in-memory set and the put (accepted), or the history writes of a refusal
// (duplicate). Reported as signals per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/ib_bridge.h"
#include "common/clock.h"
#include "engine/signal_queue.h"
#include "storage/local_db.h"

namespace {

using morvane::Json;

class MapSettings : public morvane::SettingsStore {
 public:
  Json get(const std::string& key, const Json& fallback) const override {
    std::lock_guard<std::mutex> g(_m);
    auto it = _v.find(key);
    return it == _v.end() ? fallback : it->second;
  }
  void set(const std::string& key, const Json& value) override {
    std::lock_guard<std::mutex> g(_m);
    _v[key] = value;
  }
  bool set_many(const Json& updates, std::string*) override {
    for (const auto& [k, v] : updates.items()) set(k, v);
    return true;
  }

 private:
  mutable std::mutex _m;
  std::map<std::string, Json> _v;
};

struct BenchQueue {
  BenchQueue() : clock(morvane::VirtualClock::Options{.auto_advance = false, .start_epoch = 1797346800.0}) {
    char templ[] = "/tmp/morvane-bench-XXXXXX";
    dir = mkdtemp(templ);
    settings.set("app_timezone", "America/New_York");
    db = std::make_unique<morvane::LocalDB>(dir + "/local.db", settings, clock);
    // Never connected: the pre-qualification answers at once.
    bridge = std::make_unique<morvane::IBBridge>(
        settings, [] { return std::unique_ptr<morvane::broker::Client>(); }, clock);
    // A history of earlier signals, as after a few weeks of running.
    std::lock_guard<std::recursive_mutex> g(db->_lock);
    db->execute("BEGIN");
    for (int i = 0; i < 20000; ++i)
      db->execute("INSERT INTO signal_history (signal_id, sequence_no, received_at, payload, processed, result) "
                  "VALUES (?, ?, '2026-12-01T15:00:00.000000+00:00', '{}', 1, 'executed')",
                  {"old-" + std::to_string(i), i});
    db->execute("COMMIT");
  }
  ~BenchQueue() {
    queue.reset();
    bridge.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  void fresh_queue() {
    queue.reset();
    queue = std::make_unique<morvane::SignalQueue>(*bridge, *db, nullptr, settings, nullptr, clock);
  }
  static Json signal(const std::string& id) {
    return {{"type", "signal"},
            {"payload",
             {{"signal_id", id}, {"strategy_id", "alpha"}, {"symbol", "SPXW"}, {"strike", 5850.0}, {"right", "C"},
              {"expiry", "20261215"}, {"entry_price", 2.35}, {"sequence_no", 1}}}};
  }

  std::string dir;
  morvane::VirtualClock clock;
  MapSettings settings;
  std::unique_ptr<morvane::LocalDB> db;
  std::unique_ptr<morvane::IBBridge> bridge;
  std::unique_ptr<morvane::SignalQueue> queue;
};

// A new signal taken in; every 50 the queue (never started) is rebuilt
// outside the timing, so each put finds room.
void BM_EnqueueAccepted(benchmark::State& state) {
  BenchQueue b;
  b.fresh_queue();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (b.queue->waiting_count() >= morvane::SignalQueue::MAX_QUEUE_SIZE) {
      state.PauseTiming();
      b.fresh_queue();
      state.ResumeTiming();
    }
    b.queue->enqueue(BenchQueue::signal("new-" + std::to_string(n++)));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("signals/s");
}
BENCHMARK(BM_EnqueueAccepted)->Unit(benchmark::kMicrosecond);

// A copy of an already processed signal: lookups, the history result rewrite.
void BM_EnqueueDuplicate(benchmark::State& state) {
  BenchQueue b;
  b.fresh_queue();
  std::int64_t n = 0;
  for (auto _ : state) b.queue->enqueue(BenchQueue::signal("old-" + std::to_string(n++ % 20000)));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("signals/s");
}
BENCHMARK(BM_EnqueueDuplicate)->Unit(benchmark::kMicrosecond);

}  // namespace

// The open-positions summary as the dashboard asks for it every second: 50
// open trades with live exits at the simulated exchange, the mark and status
// caches warm (the tracker's clock stands still), so what remains per row is
// the database read, the exit classification at the bridge and the map.
// Reported as microseconds per build.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/ib_bridge.h"
#include "broker/sim_client.h"
#include "broker/sim_exchange.h"
#include "common/clock.h"
#include "common/time_util.h"
#include "positions/position_tracker.h"
#include "storage/local_db.h"

namespace {

using morvane::Json;

// Settings as plain values; enough for the bridge, the database and the tracker.
class ValueSettings final : public morvane::SettingsStore {
 public:
  // The value is copied while the lock is held, so a later set() cannot change what the caller
  // received.
  Json get(const std::string& key, const Json& fallback) const override {
    std::lock_guard<std::mutex> g(_m);
    auto it = _values.find(key);
    return it != _values.end() ? it->second : fallback;
  }
  void set(const std::string& key, const Json& value) override {
    std::lock_guard<std::mutex> g(_m);
    _values[key] = value;
  }
  // Anything but an object is refused with nothing changed. set() takes the lock for each key, so
  // it must not be held here: std::mutex is not recursive and would deadlock. A concurrent reader
  // can therefore see some keys updated before others.
  bool set_many(const Json& updates, std::string*) override {
    if (!updates.is_object()) return false;
    for (const auto& [k, v] : updates.items()) set(k, v);
    return true;
  }

 private:
  mutable std::mutex _m;
  std::map<std::string, Json> _values;
};

constexpr double START = 1773154800.0;  // a Tuesday, 11:00 in New York

// A simulated exchange, a bridge connected to it, a database and a tracker, holding 50 open
// trades. The bridge and the exchange run on sim_clock, which can advance, so waits on the bridge
// can pass; the database and tracker use a clock that stays at START.
struct Book {
  Book()
      : sim_clock(morvane::VirtualClock::Options{.start_epoch = START, .real_slice_ms = 1}),
        tracker_clock(morvane::VirtualClock::Options{.auto_advance = false, .start_epoch = START}),
        exchange(sim_clock) {
    char templ[] = "/tmp/morvane-bench-XXXXXX";
    dir = mkdtemp(templ);
    settings.set("tp_enabled", true);
    settings.set("sl_enabled", true);
    db = std::make_unique<morvane::LocalDB>(dir + "/local.db", settings, tracker_clock);
    // The factory makes clients of the simulated exchange, so connecting reaches no real server.
    bridge = std::make_unique<morvane::IBBridge>(
        settings, [this] { return std::make_unique<morvane::broker::SimClient>(exchange); }, sim_clock);
    if (!bridge->connect(4002)) throw std::runtime_error("bench bridge did not connect");
    const std::string today = exchange.today();
    const std::string account = exchange.accounts().front();
    for (int i = 0; i < 50; ++i) {
      const double strike = 5600 + 5 * i;
      auto c = exchange.option("SPX", today, strike, "C", "SPXW");
      // The quote's midpoint is 2.00, the fill price stored below. The take-profit at 3.0 and the
      // stop at 1.5 both lie away from the market, so neither exit fills and both stay live.
      exchange.set_quote(c, {.bid = 1.95, .ask = 2.05});
      exchange.set_position(account, c, 1, 200.0);
      // Counting from 1000 keeps the number at four digits and inside the 16 characters that
      // order_ref keeps: "bench-1000-abcdefghijkl" is cut to "bench-1000-abcde". Each trade's
      // references thus stay distinct.
      const std::string id = "bench-" + std::to_string(1000 + i) + "-abcdefghijkl";
      morvane::broker::Order tp;
      tp.action = "SELL";
      tp.order_type = "LMT";
      tp.total_quantity = 1;
      tp.lmt_price = 3.0;
      tp.tif = "GTC";
      tp.open_close = "C";
      tp.oca_group = "signal_" + id;
      tp.oca_type = 1;
      tp.order_ref = id.substr(0, 16) + "_tp";
      // The copy keeps side, quantity, lifetime and the one-cancels-all group, which ties the two
      // exits together; only type, prices and reference change.
      morvane::broker::Order sl = tp;
      sl.order_type = "STP LMT";
      sl.aux_price = 1.5;
      sl.lmt_price = 1.4;
      sl.order_ref = id.substr(0, 16) + "_sl";
      bridge->sleep(0.2);  // the position reaches the connection before the SELL guard reads it
      // An order that yields no trade becomes null here and is stored as order id 0 in the row
      // below.
      auto tp_trade = bridge->place_order(c, tp).value_or(nullptr);
      auto sl_trade = bridge->place_order(c, sl).value_or(nullptr);
      // created_at moves on by one second per row, so the trades have a definite order; fill_time
      // is the same for all.
      db->execute(
          "INSERT INTO trade_log (signal_id, strategy_id, symbol, expiry, strike, \"right\", fill_price, fill_qty, "
          "quantity_requested, state, tp_order_id, sl_order_id, tp_price, sl_price, oca_group, created_at, fill_time) "
          "VALUES (?, 'alpha', 'SPXW', ?, ?, 'C', 2.0, 1, 1, 'monitoring', ?, ?, 3.0, 1.5, ?, ?, ?)",
          {id, today, strike, tp_trade ? tp_trade->order_id() : 0, sl_trade ? sl_trade->order_id() : 0,
           "signal_" + id, morvane::timeutil::iso_utc(START - 600 + i), morvane::timeutil::iso_utc(START - 300)});
    }
    bridge->sleep(0.5);
    tracker = std::make_unique<morvane::positions::PositionTracker>(*bridge, *db, locks, settings, tracker_clock);
  }
  // The tracker was built on the bridge and the database, so it goes first. The exchange is a
  // member and outlives this body, so the bridge still has it while disconnecting. The database is
  // closed before its folder is removed.
  ~Book() {
    tracker.reset();
    bridge->disconnect();
    bridge.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  ValueSettings settings;
  // Must stay declared ahead of exchange: members are built in declaration order, and the
  // exchange's constructor is given this clock.
  morvane::VirtualClock sim_clock;
  morvane::VirtualClock tracker_clock;
  morvane::broker::SimExchange exchange;
  std::unique_ptr<morvane::LocalDB> db;
  morvane::positions::PositionLocks locks;
  std::unique_ptr<morvane::IBBridge> bridge;
  std::unique_ptr<morvane::positions::PositionTracker> tracker;
};

void BM_OpenPositionsSummary50WarmCaches(benchmark::State& state) {
  Book book;
  auto first = book.tracker->get_open_positions_summary();  // fills the mark and status caches
  // The size is tested first, so front() is not reached on an empty list. After SkipWithError the
  // loop below runs no iterations, which is why there is no return here.
  if (first.size() != 50 || first.front()["mark_price"].is_null())
    state.SkipWithError("the book did not build: no 50 priced rows");
  for (auto _ : state) {
    auto summary = book.tracker->get_open_positions_summary();
    benchmark::DoNotOptimize(summary);
  }
  // Each build returns 50 rows, so the rate comes out in rows, as the label says.
  state.SetItemsProcessed(state.iterations() * 50);
  state.SetLabel("rows/s");
}
BENCHMARK(BM_OpenPositionsSummary50WarmCaches)->Unit(benchmark::kMicrosecond);

}  // namespace

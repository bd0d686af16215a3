#pragma once
// An order manager over the connected paper bridge on the simulated exchange,
// a real trade database file and settings whose reads a test can hook (to
// cancel or fail at a given step). Everything runs on the scenario's
// self-advancing virtual clock, so budgets and walk windows take milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/exit_placement_lock.h"
#include "execution/order_manager.h"
#include "storage/local_db.h"
#include "support/bridge_fixture.h"

namespace morvane::test {

// Settings whose reads of one key run a hook first (the hook sees the read's
// number, from 1, and may throw).
class HookSettings final : public SettingsReader {
 public:
  explicit HookSettings(const SettingsReader& inner) : _inner(inner) {}
  Json get(const std::string& key, const Json& fallback = nullptr) const override {
    std::function<void(int)> hook;
    int n = 0;
    {
      std::lock_guard<std::mutex> g(_m);
      n = ++_reads[key];
      auto it = _hooks.find(key);
      if (it != _hooks.end()) hook = it->second;
    }
    if (hook) hook(n);
    return _inner.get(key, fallback);
  }
  void on_read(const std::string& key, std::function<void(int)> hook) {
    std::lock_guard<std::mutex> g(_m);
    _hooks[key] = std::move(hook);
  }

 private:
  const SettingsReader& _inner;
  mutable std::mutex _m;
  mutable std::map<std::string, int> _reads;
  std::map<std::string, std::function<void(int)>> _hooks;
};

// A queue as the balance check sees it.
class FixedQueue final : public QueueView {
 public:
  double committed = 0.0;
  std::map<std::string, double> reserved;
  double get_committed_funds() const override { return committed; }
  double reservation_for(const std::string& id) const override {
    auto it = reserved.find(id);
    return it == reserved.end() ? 0.0 : it->second;
  }
  std::size_t waiting_count() const override { return 0; }
  bool is_queued(const std::string&) const override { return false; }
  bool is_running(const std::string&) const override { return false; }
  bool cancel_signal_by_id(const std::string&, const std::string&) override { return false; }
};

inline constexpr double kStrike = 5850.0;

class OrderManagerTest : public BridgeTest {
 protected:
  // On a clock that moves only when told (no auto_advance), the connect is
  // stepped through and the test moves time itself (step_until).
  explicit OrderManagerTest(VirtualClock::Options clock = scenario_clock(), broker::SimOptions options = {})
      : BridgeTest(clock, options) {
    settings->set("tp_enabled", false);
    settings->set("sl_enabled", false);
    if (clock.auto_advance) {
      connected_bridge(4002);
    } else {
      make_bridge();
      auto up = std::async(std::launch::async, [&] { return bridge->connect(4002); });
      step_until([&] { return ready(up); });
      EXPECT_TRUE(up.get());
    }
    db = std::make_unique<LocalDB>(make_temp_dir("om") + "/data/local.db", *settings, sc.clock);
    call = sc.spxw(kStrike, "C");
    // Away from a 2.00 cap: nothing fills unless a test says so.
    sc.quote(call, 2.40, 2.60);
  }

  // The program's exit-placement registry; a test whose editors share it points this at theirs.
  ExitPlacements own_placements;
  ExitPlacements* placements = &own_placements;

  Json signal(const std::string& id, const Json& overrides = Json::object()) {
    Json s = {{"signal_id", id},       {"strategy_id", "alpha"},  {"symbol", "SPXW"},
              {"strike", kStrike},     {"right", "C"},            {"expiry", sc.exchange.today()},
              {"entry_price", 2.0},    {"sequence_no", 1}};
    for (const auto& [k, v] : overrides.items()) s[k] = v;
    return s;
  }

  // The manager of a signal whose row exists in `received`.
  OrderManager& make(const Json& sig, const Json& snapshot = Json{{"default_quantity", 1}}) {
    db->create_trade(sig["signal_id"].get<std::string>(), sig);
    managers.push_back(std::make_unique<OrderManager>(*bridge, *db, *placements, sig,
                                                      std::optional<SettingsSnapshot>(snapshot), hooks, sc.clock,
                                                      &slot));
    return *managers.back();
  }

  ExecutionResult run(const Json& sig, const Json& snapshot = Json{{"default_quantity", 1}}) {
    return make(sig, snapshot).execute();
  }

  Json row(const std::string& id) {
    auto r = db->get_trade(id);
    return r ? *r : Json();
  }

  std::vector<broker::JournalEntry> buys() {
    return sc.orders_sent([](const broker::JournalEntry& e) { return e.order.action == "BUY"; });
  }

  // Manual clock: moves time on in small steps until `done` holds.
  void step_until(const std::function<bool()>& done) {
    ASSERT_TRUE(wait_until([&] {
      if (done()) return true;
      sc.clock.advance(0.05);
      return done();
    }));
  }
  template <class T>
  static bool ready(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Runs `fn` at that many virtual seconds from now, on the thread pumping the exchange.
  void at(double seconds, std::function<void()> fn) {
    sc.exchange.after(seconds, [fn = std::move(fn)](broker::SimExchange&) { fn(); });
  }

  HookSettings hooks{*settings};
  std::unique_ptr<LocalDB> db;
  broker::Contract call;
  QueueSlot slot;
  std::vector<std::unique_ptr<OrderManager>> managers;
};

}  // namespace morvane::test

#pragma once
// A position tracker over the connected paper bridge on the simulated
// exchange and a real trade database. The bridge runs on the scenario's
// self-advancing clock; the tracker and the database share a manual clock,
// so graces and ages move only when a test says so, and a test runs the
// poll cycle itself (`cycle()`), one poll per call.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/time_util.h"
#include "execution/exit_placement_lock.h"
#include "positions/position_tracker.h"
#include "positions/position_tracker_probe.h"
#include "storage/local_db.h"
#include "support/bridge_fixture.h"
#include "support/trade_rows.h"

namespace morvane::test {

inline constexpr const char* TRACKER_ACCOUNT = "DU1234567";

struct OpenTrade {
  std::string id;
  broker::Contract contract;
  int tp_id = 0;
  int sl_id = 0;
};

struct ExitHit {
  std::string signal_id;
  std::optional<double> price;
  std::optional<double> pnl;
};

// Another path placing a trade's exits: the trade's exit-placement lock,
// held on a thread of its own until this goes.
class HeldExitLock {
 public:
  HeldExitLock(ExitPlacements& placements, const std::string& signal_id)
      : _holder([this, &placements, signal_id] {
          ExitPlacementLock lock(placements, signal_id);
          _held.set_value();
          _release.get_future().wait();
        }) {
    _held.get_future().wait();
  }
  ~HeldExitLock() {
    _release.set_value();
    _holder.join();
  }
  HeldExitLock(const HeldExitLock&) = delete;
  HeldExitLock& operator=(const HeldExitLock&) = delete;

 private:
  std::promise<void> _held;
  std::promise<void> _release;
  std::thread _holder;
};

class TrackerTest : public BridgeTest {
 protected:
  TrackerTest() : tclock(VirtualClock::Options{.auto_advance = false, .start_epoch = SCENARIO_START}) {
    settings->set("tp_enabled", true);
    settings->set("sl_enabled", true);
    connected_bridge(4002);
    db_path = make_temp_dir("trk") + "/data/local.db";
    db = std::make_unique<LocalDB>(db_path, *settings, tclock);
    make_tracker();
  }
  ~TrackerTest() override { tracker.reset(); }

  void make_tracker() {
    tracker.reset();
    tracker = std::make_unique<positions::PositionTracker>(*bridge, *db, locks, *settings, tclock, &slot);
    tracker->on_tp_hit = [this](const Json& r, std::optional<double> p, std::optional<double> pnl) {
      std::lock_guard<std::mutex> g(m);
      tp_hits.push_back({r["signal_id"].get<std::string>(), p, pnl});
    };
    tracker->on_sl_hit = [this](const Json& r, std::optional<double> p, std::optional<double> pnl) {
      std::lock_guard<std::mutex> g(m);
      sl_hits.push_back({r["signal_id"].get<std::string>(), p, pnl});
    };
    tracker->on_external_close = [this](const Json&) { ++external_closes; };
    tracker->on_position_update = [this] { ++position_updates; };
    tracker->on_close_stalled = [this](const Json& r, const std::string& text) {
      std::lock_guard<std::mutex> g(m);
      stalls.push_back(r["signal_id"].get<std::string>() + ": " + text);
    };
  }

  // One poll of the tracker.
  void cycle() { steps().check_positions(); }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) cycle();
  }

  // Lets the bridge's connection take in what the exchange reported.
  void settle() { bridge->sleep(0.3); }

  void hold(const broker::Contract& c, double qty, double avg_cost = 200.0) {
    sc.exchange.set_position(TRACKER_ACCOUNT, c, qty, avg_cost);
    ASSERT_TRUE(wait_until([&] {
      for (const auto& p : bridge->get_positions().value_or({}))
        if (p.contract.con_id == c.con_id && p.position == qty) return true;
      return false;
    }));
  }

  broker::Order exit_order(const std::string& id, const std::string& side, double qty, double price) {
    broker::Order o = side == "tp" ? limit_order("SELL", qty, price) : stop_limit_order("SELL", qty, price, price - 0.1);
    o.open_close = "C";
    o.tif = "GTC";
    o.order_ref = id.substr(0, 16) + "_" + side;
    o.oca_group = "signal_" + id.substr(0, 8);
    o.oca_type = 1;
    return o;
  }

  // A filled trade in `monitoring` at `fill` with a live take-profit at
  // fill + 1 and a stop-loss at fill - 0.5, the position held at the broker.
  OpenTrade open_trade(const std::string& id, double strike, int qty = 1, double fill = 2.00, bool exits = true,
                       const Json& more = Json::object()) {
    OpenTrade t{id, sc.spxw(strike, "C")};
    sc.quote(t.contract, fill - 0.05, fill + 0.05);
    hold(t.contract, qty, fill * 100.0);
    Json row = {{"signal_id", id},
                {"strategy_id", "alpha"},
                {"symbol", "SPXW"},
                {"expiry", sc.exchange.today()},
                {"strike", strike},
                {"right", "C"},
                {"entry_price", fill},
                {"fill_price", fill},
                {"fill_qty", qty},
                {"quantity_requested", qty},
                {"state", "monitoring"},
                {"created_at", timeutil::iso_utc(tclock.now() - 120)},
                {"fill_time", timeutil::iso_utc(tclock.now() - 100)},
                {"updated_at", timeutil::iso_utc(tclock.now())}};
    if (exits) {
      auto tp = bridge->place_order(t.contract, exit_order(id, "tp", qty, fill + 1.0)).value_or(nullptr);
      auto sl = bridge->place_order(t.contract, exit_order(id, "sl", qty, fill - 0.5)).value_or(nullptr);
      EXPECT_TRUE(tp && sl);
      if (tp && sl) {
        t.tp_id = tp->order_id();
        t.sl_id = sl->order_id();
        row["tp_order_id"] = t.tp_id;
        row["sl_order_id"] = t.sl_id;
        row["tp_price"] = fill + 1.0;
        row["sl_price"] = fill - 0.5;
        row["oca_group"] = "signal_" + id.substr(0, 8);
      }
      // Acknowledged by the exchange (a scripted exit may already have filled).
      wait_until([&] {
        settle();
        return !bridge->get_order_status(t.tp_id).value_or("").empty() &&
               !bridge->get_order_status(t.sl_id).value_or("").empty();
      });
    }
    for (const auto& [k, v] : more.items()) row[k] = v;
    insert_trade_row(*db, row);
    return t;
  }

  // An entry row not yet filled (a minute old, for 2 contracts).
  void pending_trade(const std::string& id, const std::string& state, double strike, const Json& entry_id = Json(),
                     const Json& more = Json::object()) {
    Json r = {{"signal_id", id},
              {"strategy_id", "alpha"},
              {"symbol", "SPXW"},
              {"expiry", sc.exchange.today()},
              {"strike", strike},
              {"right", "C"},
              {"entry_price", 2.0},
              {"quantity_requested", 2},
              {"entry_order_id", entry_id},
              {"state", state},
              {"created_at", timeutil::iso_utc(tclock.now() - 60)},
              {"updated_at", timeutil::iso_utc(tclock.now() - 60)}};
    for (const auto& [k, v] : more.items()) r[k] = v;
    insert_trade_row(*db, r);
  }

  // Waits until the bridge reads the status for the order.
  bool bridge_sees(int order_id, const std::string& status) {
    return wait_until([&] {
      settle();
      return bridge->get_order_status(order_id) == status;
    });
  }

  Json row(const std::string& id) {
    auto r = db->get_trade(id);
    return r ? *r : Json();
  }

  std::vector<ExitHit> tp_seen() {
    std::lock_guard<std::mutex> g(m);
    return tp_hits;
  }
  std::vector<ExitHit> sl_seen() {
    std::lock_guard<std::mutex> g(m);
    return sl_hits;
  }
  std::vector<std::string> stalls_seen() {
    std::lock_guard<std::mutex> g(m);
    return stalls;
  }
  int absent(const std::string& id) {
    auto mem = tracker->memory();
    auto it = mem.absent_counts.find(id);
    return it == mem.absent_counts.end() ? 0 : it->second;
  }

  VirtualClock tclock;
  QueueSlot slot;
  // The program's locks, shared by the tracker and whatever a test builds beside it.
  positions::PositionLocks locks;
  std::string db_path;  // kept so a restart can open the same file
  std::unique_ptr<LocalDB> db;
  // Single steps of the tracker's cycle.
  positions::PositionTrackerProbe steps() { return positions::PositionTrackerProbe(*tracker); }
  std::unique_ptr<positions::PositionTracker> tracker;
  std::vector<ExitHit> tp_hits, sl_hits;
  std::vector<std::string> stalls;
  std::atomic<int> external_closes{0};
  std::atomic<int> position_updates{0};
};

}  // namespace morvane::test

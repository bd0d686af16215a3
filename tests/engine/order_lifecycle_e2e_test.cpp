// The real signal queue running real order-manager executions on the
// simulated exchange, from the intake to the fill (exits are not part of
// this yet). The queue's clock is driven by hand; the executions and the
// bridge run on the scenario's self-advancing clock.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/time_util.h"
#include "engine/signal_queue.h"
#include "execution/order_manager.h"
#include "signals/signal_validator.h"
#include "storage/local_db.h"
#include "support/bridge_fixture.h"
#include "support/qt_app.h"
#include "support/signed_signal.h"
#include "support/wait_until.h"

namespace morvane::test {
namespace {

constexpr const char* kKey = "lifecycle-key";

// Wires a queue to real order managers and files each outcome under its signal id. The callbacks
// and the test body use the same results map, so every access takes m.
class QueueLifecycleTest : public BridgeTest {
 protected:
  QueueLifecycleTest() : qclock(VirtualClock::Options{.auto_advance = false, .start_epoch = SCENARIO_START}) {
    ensure_qt_app();
    settings->set("hmac_key", kKey);
    // With both exits off, a filled trade stays open and the tests can look at the entry alone.
    settings->set("tp_enabled", false);
    settings->set("sl_enabled", false);
    connected_bridge(4002);
    db = std::make_unique<LocalDB>(make_temp_dir("lifecycle") + "/data/local.db", *settings, qclock);
    call = sc.spxw(5850, "C");
    // The starting quote, at which the entry of the stop test stays working. The fill test lowers
    // it first.
    sc.quote(call, 2.40, 2.60);
    // The order managers borrow the bridge, the database, placements and the slot by reference or
    // pointer, so these must outlive every execution the queue creates.
    ExecutionFactory factory = [this](const Json& sig, const Json& snap) -> std::unique_ptr<Execution> {
      return std::make_unique<OrderManager>(*bridge, *db, placements, sig, std::optional<SettingsSnapshot>(snap), *settings,
                                            sc.clock, &slot);
    };
    queue = std::make_unique<SignalQueue>(*bridge, *db, nullptr, *settings, factory, qclock, &slot);
    queue->on_signal_processed = [this](const Json& s, const ExecutionResult& r) {
      std::lock_guard<std::mutex> g(m);
      results[s.value("signal_id", "")] = r;
    };
    // Anything but an execution arrives as a rejection with its outcome.
    queue->on_signal_rejected = [this](const Json& s, const std::string& reason) {
      std::lock_guard<std::mutex> g(m);
      // Given the same shape as an execution result, so a test reads status and reason alike for
      // both outcomes.
      results[s.value("signal_id", "")] = Json{{"status", "not_executed"}, {"reason", reason}};
    };
    // Started last, because from here on the callbacks can run and they have to be set by then.
    queue->start();
  }
  // The queue goes first on purpose. m and results are declared after it and would be destroyed
  // before it, while its callbacks still use them. After the stop test this is a second stop.
  ~QueueLifecycleTest() override {
    queue->stop(true, 1.0);
    queue.reset();
  }

  Json signal(const std::string& id) { return signed_signal(id, qclock.now(), sc.exchange.today(), kKey); }
  // Returns a copy made under the lock, or nothing while the signal has no outcome, so it can be
  // polled.
  std::optional<Json> result_of(const std::string& id) {
    std::lock_guard<std::mutex> g(m);
    auto it = results.find(id);
    if (it == results.end()) return std::nullopt;
    return it->second;
  }
  std::string state_of(const std::string& id) {
    auto r = db->get_trade(id);
    return r ? (*r)["state"].get<std::string>() : "none";
  }

  VirtualClock qclock;
  std::unique_ptr<LocalDB> db;
  broker::Contract call;
  QueueSlot slot;
  ExitPlacements placements;
  std::unique_ptr<SignalQueue> queue;
  std::mutex m;
  std::map<std::string, Json> results;
};

TEST_F(QueueLifecycleTest, ServiceSignalRunsToTheFill) {
  // Lowers the offer to 1.95 before the signal goes in, so the buy limit is filled instead of left
  // working.
  sc.quote(call, 1.90, 1.95);
  queue->enqueue(signal("e2e-fill-1"));
  ASSERT_TRUE(wait_until([&] { return result_of("e2e-fill-1").has_value(); }));
  Json r = *result_of("e2e-fill-1");
  EXPECT_EQ(r["status"], "executed");
  EXPECT_TRUE(r["reason"].is_null());
  EXPECT_EQ(r["quantity_used"], 1);
  EXPECT_EQ(state_of("e2e-fill-1"), "monitoring");
  EXPECT_EQ(sc.count_sent("BUY", "LMT"), 1);
  // One contract is held after exactly one buy order. The 220 still reserved equals 2.00 times 1
  // contract times 100 times 1.1.
  EXPECT_DOUBLE_EQ(sc.exchange.position(call), 1.0);
  // An executed signal keeps its reservation for a while after the fill.
  EXPECT_NEAR(queue->get_committed_funds(), 220.0, 1e-6);
}

TEST_F(QueueLifecycleTest, StopWithCancelTakesDownTheWorkingEntry) {
  // The executions' clock advances by itself, so a long timeout keeps the entry from expiring
  // before the stop arrives.
  settings->set("entry_timeout_seconds", 7200);
  queue->enqueue(signal("e2e-stop-1"));
  // Stopping any earlier could catch the signal before its order exists, and no cancel of a
  // working order would be tested.
  ASSERT_TRUE(wait_until([&] { return !sc.exchange.working_orders().empty(); }));
  queue->stop(true, 1.0);
  ASSERT_TRUE(wait_until([&] { return result_of("e2e-stop-1").has_value(); }));
  Json r = *result_of("e2e-stop-1");
  EXPECT_EQ(r["status"], "not_executed");
  EXPECT_EQ(r["reason"], "shutdown_cancel");
  EXPECT_EQ(state_of("e2e-stop-1"), "cancelled");
  // Waits for the exchange's own view, since the result alone does not show that the order is
  // gone.
  EXPECT_TRUE(wait_until([&] { return sc.exchange.working_orders().empty(); }));
  // The cancel must not lead to a second entry order.
  EXPECT_EQ(sc.count_sent("BUY", "LMT"), 1);
}

}  // namespace
}  // namespace morvane::test

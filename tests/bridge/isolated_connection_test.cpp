// The isolated connection core: task marshalling, the connect attempt over
// the port list, generations, the link check and the supervisor's pauses, on
// the simulated exchange and the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/isolated_connection.h"
#include "broker/sim_client.h"
#include "marketdata/market_data_connection.h"
#include "support/fake_settings.h"
#include "support/probe_client.h"
#include "support/scoped_log_level.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

using test::wait_until;

// SkipsFailingPortsAndLogsEachOne lowers this logger to Debug, so that the line for each failed
// port reaches the capture.
constexpr const char* LOGGER = "core.features.market_data_connection";

// Small steps keep the virtual clock in pace with the worker's real work.
VirtualClock::Options stepping_clock(double step = 0.01) {
  auto o = test::scenario_clock();
  o.step = step;
  o.real_slice_ms = 2;
  return o;
}

// One connection under test with everything it leans on. The connection's callbacks reach the
// exchange, the probe and the preferred port through this object, so a Core must stay where it was
// built and conn must be the first member to go.
struct Core {
  test::SimScenario sc;
  test::FakeSettings settings;
  std::shared_ptr<test::ProbeControl> probe = std::make_shared<test::ProbeControl>();
  // Atomic because the test thread writes these two while the connection, which has threads of its
  // own, may be calling the port callback.
  std::atomic<int> preferred{0};
  std::atomic<bool> preferred_throws{false};
  std::unique_ptr<IsolatedConnection> conn;

  // Every client the factory makes shares the one probe, so a fault set on it also reaches the
  // clients built after a reconnect.
  explicit Core(VirtualClock::Options clock = stepping_clock()) : sc(clock) {
    conn = std::make_unique<IsolatedConnection>(
        market_data_connection_config(), settings,
        [this] { return std::make_unique<test::ProbeClient>(sc.exchange, probe); },
        [this] {
          if (preferred_throws) throw std::runtime_error("bridge gone");
          return preferred.load();
        },
        sc.clock);
  }
  // Ends the connection while the exchange, the settings and the clock it refers to still exist.
  ~Core() { conn.reset(); }

  bool connect_once() { return conn->connect_once(); }
  // Ports of the connect requests the exchange saw, in order.
  std::vector<int> ports_tried() const {
    std::vector<int> out;
    for (const auto& e : sc.exchange.journal("connect")) out.push_back(std::stoi(e.detail.substr(e.detail.find(':') + 1)));
    return out;
  }
  std::vector<double> attempt_times() const {
    // The first port of each attempt is 4002 when nothing else comes first.
    std::vector<double> out;
    // Counting a single port gives one time per attempt, provided no earlier port connects and
    // 4002 is not tried twice.
    for (const auto& e : sc.exchange.journal("connect"))
      if (e.detail == "127.0.0.1:4002") out.push_back(e.time);
    return out;
  }
};

// The expected order is the preferred port, then ib_port, then the scan 4002, 4001, 7497, 7496,
// with a port already listed left out. Preferred 7496 with ib_port 4001 therefore leaves only 4002
// and 7497 for the scan. A preferred port of 0 or -1 counts as none, and so does a callback that
// throws: 7000 is missing from the case where it does.
TEST(IsolatedConnectionPorts, PreferredPortThenConfiguredThenScanWithoutRepeats) {
  struct Case {
    int preferred;
    bool throws;
    int ib_port;
    std::vector<int> expected;
  };
  const std::vector<Case> cases{
      {7497, false, 7497, {7497, 4002, 4001, 7496}},
      {0, false, 0, {4002, 4001, 7497, 7496}},
      {7496, false, 4001, {7496, 4001, 4002, 7497}},
      {-1, false, 5555, {5555, 4002, 4001, 7497, 7496}},
      {7000, true, 0, {4002, 4001, 7497, 7496}},
      {7000, false, 5555, {7000, 5555, 4002, 4001, 7497, 7496}},
  };
  for (const auto& c : cases) {
    Core core;
    core.preferred = c.preferred;
    core.preferred_throws = c.throws;
    core.settings.set("ib_port", c.ib_port);
    EXPECT_EQ(core.conn->port_order(), c.expected) << "preferred " << c.preferred << " ib_port " << c.ib_port;
  }
}

TEST(IsolatedConnectionConnect, SkipsFailingPortsAndLogsEachOne) {
  test::ScopedLogLevel debug(LOGGER, log::Level::Debug);
  test::LogCapture logs;
  Core core;
  core.sc.exchange.set_port(4002, broker::PortMode::refuse);
  // A refusing port and a hanging one fail in different ways, and the attempt must get past both
  // to reach 7497.
  core.sc.exchange.set_port(4001, broker::PortMode::hang);
  ASSERT_TRUE(core.connect_once());
  EXPECT_EQ(core.ports_tried(), (std::vector<int>{4002, 4001, 7497}));
  EXPECT_TRUE(core.conn->connected());
  // Only a successful connect advances the generation; the two failed ports before it leave no
  // mark.
  EXPECT_EQ(core.conn->generation(), 1u);
  EXPECT_TRUE(logs.contains("MD connect port 4002 failed: "));
  EXPECT_TRUE(logs.contains("MD connect port 4001 failed: "));
  // With the settings untouched, the data client connects under id 11.
  EXPECT_EQ(core.sc.exchange.connected_clients(), std::vector<int>{11});
}

// A second connect_once() on a live client succeeds without a new connect request, so the exchange
// has seen one port and the generation is still 1.
TEST(IsolatedConnectionConnect, AdoptsALiveClientAndKeepsTheGeneration) {
  test::LogCapture logs;
  Core core;
  ASSERT_TRUE(core.connect_once());
  ASSERT_TRUE(core.connect_once());
  EXPECT_EQ(core.conn->generation(), 1u);
  EXPECT_TRUE(logs.contains("MarketDataConnection: adopted already-live session (clientId reuse guard)"));
  EXPECT_EQ(core.ports_tried().size(), 1u);
}

// A loss report carries the generation it belongs to. After the reconnect the current one is 2, so
// a late report for 1 must not take down the new link, while a report for 2 does.
TEST(IsolatedConnectionConnect, AnOlderGenerationsLossChangesNothing) {
  Core core;
  ASSERT_TRUE(core.connect_once());
  core.conn->disconnect_now();
  ASSERT_TRUE(core.connect_once());
  ASSERT_EQ(core.conn->generation(), 2u);
  core.conn->link_lost(1);
  EXPECT_TRUE(core.conn->connected());
  core.conn->link_lost(2);
  EXPECT_FALSE(core.conn->connected());
}

TEST(IsolatedConnectionConnect, ClientIdOfSignalTradingIsNeverUsed) {
  test::LogCapture logs;
  Core core;
  core.settings.set("ib_data_client_id", 10);
  EXPECT_FALSE(core.connect_once());
  EXPECT_FALSE(core.connect_once());
  // The id is refused before any port is tried, so the exchange sees no request at all.
  EXPECT_TRUE(core.ports_tried().empty());
  int errors = 0;
  for (const auto& r : logs.handler().records())
    if (r.level == log::Level::Error && r.message.find("client id 10") != std::string::npos) ++errors;
  EXPECT_EQ(errors, 1);  // once per change of the setting
  // The manual link's id is refused too; a free id connects.
  core.settings.set("ib_data_client_id", 12);
  EXPECT_FALSE(core.connect_once());
  core.settings.set("ib_data_client_id", 21);
  EXPECT_TRUE(core.connect_once());
  EXPECT_EQ(core.sc.exchange.connected_clients(), std::vector<int>{21});
}

TEST(IsolatedConnectionCalls, InlineOnTheWorkerAndTimeOutText) {
  Core core;
  // The inner call already runs on the worker. Were it queued, the worker would be waiting for a
  // task that only it can run.
  EXPECT_EQ(core.conn->call([&] { return core.conn->call([] { return current_thread_name(); }); }), "md-worker");
  core.probe->hang("block");
  std::atomic<bool> blocked_done{false};
  // Keeps the worker busy from another thread. An exception leaving a thread's function ends the
  // program, hence the catch-all around a call that may itself time out.
  std::thread blocker([&] {
    try {
      core.conn->call([&] { core.probe->enter("block"); }, 60.0);
    } catch (...) {
    }
    blocked_done = true;
  });
  // The next call may only be made once the worker is really stuck, or its task could run at once
  // and never time out.
  ASSERT_TRUE(wait_until([&] { return core.probe->hanging("block"); }));
  std::atomic<bool> late_ran{false};
  try {
    core.conn->call([&] { late_ran = true; }, 2.5);
    ADD_FAILURE() << "no time-out";
  } catch (const TaskTimeout& e) {
    EXPECT_STREQ(e.what(), "MD task timed out after 2.5s");
  }
  // Must come before the join, since the blocker returns only when its task ends or its own 60
  // seconds run out.
  core.probe->release();
  blocker.join();
  // The worker is free again: the abandoned task was skipped, not run.
  EXPECT_EQ(core.conn->call([] { return 7; }), 7);
  EXPECT_FALSE(late_ran);
  // What a task throws comes out of call() on the caller's side with its type kept.
  EXPECT_THROW(core.conn->call([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(IsolatedConnectionSupervisor, BacksOffFromThreeSecondsToThirty) {
  Core core(stepping_clock(0.2));  // two minutes of pauses; no task's timing matters here
  // With all the scanned ports refusing, each attempt fails and passes 4002 exactly once.
  for (int p : {4002, 4001, 7497, 7496}) core.sc.exchange.set_port(p, broker::PortMode::refuse);
  core.conn->start();
  // Nine attempts give the eight gaps compared below.
  ASSERT_TRUE(wait_until([&] { return core.attempt_times().size() >= 9; }));
  core.conn->stop();
  auto t = core.attempt_times();
  // The values fit a pause growing by half from 3 seconds, cut down to a multiple of 0.2 and
  // capped at 30: 4.5 gives 4.4, 6.75 gives 6.6, and the seventh, about 34.2, gives 30.
  const std::vector<double> pauses{3.0, 4.4, 6.6, 10.0, 15.0, 22.6, 30.0, 30.0};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    double gap = t[i + 1] - t[i];
    EXPECT_GE(gap, pauses[i] - 1e-6) << "pause " << i;
    EXPECT_LT(gap, pauses[i] + 3.0) << "pause " << i;  // the pause plus one attempt
  }
  EXPECT_FALSE(core.conn->connected());
}

TEST(IsolatedConnectionSupervisor, ReconnectsEightSecondsAfterADrop) {
  test::LogCapture logs;
  Core core;
  core.conn->start();
  core.conn->start();  // already running: nothing
  ASSERT_TRUE(wait_until([&] { return core.conn->connected(); }));
  double dropped_at = core.sc.clock.now();
  core.sc.exchange.drop_client(11);
  // connected() alone could still be true from before the drop was noticed, so the wait asks for
  // the new generation too.
  ASSERT_TRUE(wait_until([&] { return core.conn->generation() == 2 && core.conn->connected(); }));
  auto connects = core.sc.exchange.journal("connect");
  // One connect per generation; the repeated start() added none.
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_GE(connects[1].time - dropped_at, 8.0);
  // The extra 5.5 seconds leave room for noticing the drop and for the attempt itself.
  EXPECT_LT(connects[1].time - dropped_at, 8.0 + 5.5);
  // Found by the disconnect event or by the link check, whichever comes first.
  EXPECT_TRUE(logs.contains("MarketDataConnection: disconnect detected — will reconnect") ||
              logs.contains("MarketDataConnection: heartbeat found link down — will reconnect"));
  EXPECT_TRUE(logs.contains("MarketDataConnection established (isolated data client)"));
  EXPECT_TRUE(core.conn->supervisor_running());
  core.conn->stop();
  core.conn->stop();
  EXPECT_FALSE(core.conn->connected());
  EXPECT_FALSE(core.conn->supervisor_running());
  EXPECT_FALSE(core.conn->worker_running());
  EXPECT_TRUE(core.sc.exchange.connected_clients().empty());
  // Started again after a stop, it connects again.
  core.conn->start();
  // The test ends with the supervisor running, so the destructor of Core has to take down a live
  // connection.
  ASSERT_TRUE(wait_until([&] { return core.conn->connected(); }));
}

// The worker is stuck inside the client, so no disconnect event can come through it; the link
// check has to find the fault.
TEST(IsolatedConnectionSupervisor, AHungClientBringsTheRebuild) {
  test::LogCapture logs;
  Core core;
  core.conn->start();
  ASSERT_TRUE(wait_until([&] { return core.conn->connected(); }));
  core.probe->hang("run");  // the idle pump never returns
  ASSERT_TRUE(wait_until([&] { return logs.contains("MarketDataConnection: heartbeat found link down — will reconnect"); }));
  ASSERT_TRUE(wait_until([&] { return !core.conn->connected(); }));
  // Faults are cleared before the release, otherwise the next client, which shares the probe,
  // could hang in the same place.
  core.probe->clear_faults();
  core.probe->release();
  // At least 2, because more than one rebuild may have happened by the time this looks.
  ASSERT_TRUE(wait_until([&] { return core.conn->connected() && core.conn->generation() >= 2; }));
}

}  // namespace
}  // namespace morvane

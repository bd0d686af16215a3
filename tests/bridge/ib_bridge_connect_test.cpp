// The bridge's connection half against the simulated gateway: port scan,
// account modes, the error policy, reconnects, the broker thread's limits,
// sleep, staleness and disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "broker/errors.h"
#include "support/bridge_fixture.h"
#include "support/fake_settings.h"

namespace morvane {
namespace {

using test::BridgeTest;
using test::wait_until;

TEST_F(BridgeTest, PortOrderOfConnect) {
  struct Case {
    int port_arg;
    int stored;
    std::vector<int> expected;
  };
  const std::vector<Case> cases{
      {7497, 0, {7497}},
      {0, 7497, {7497, 4002, 4001, 7496}},
      {0, 0, {4002, 4001, 7497, 7496}},
  };
  refuse_all_ports();
  make_bridge();
  for (const auto& c : cases) {
    sc.exchange.clear_journal();
    settings->set("ib_port", c.stored);
    EXPECT_FALSE(bridge->connect(c.port_arg));
    EXPECT_EQ(ports_tried(), c.expected) << "connect(" << c.port_arg << ") with ib_port " << c.stored;
  }
  EXPECT_TRUE(logs.contains("Could not connect to IB on any port"));
  EXPECT_TRUE(logs.contains("Trying IB on port 4002..."));
  EXPECT_FALSE(bridge->connected());
}

TEST_F(BridgeTest, ScanStoresTheWorkingPortAndDescribesTheConnection) {
  sc.exchange.set_port(4002, broker::PortMode::refuse);
  make_bridge();
  ASSERT_TRUE(bridge->connect(0));
  EXPECT_EQ(ports_tried(), (std::vector<int>{4002, 4001}));
  EXPECT_EQ(bridge->port(), 4001);
  EXPECT_EQ(settings->get("ib_port"), 4001);
  EXPECT_EQ(bridge->platform(), "gateway");
  EXPECT_EQ(bridge->mode(), "paper");
  EXPECT_EQ(bridge->account_id(), "DU1234567");
  EXPECT_TRUE(bridge->connected());
  EXPECT_TRUE(bridge->has_client());
  EXPECT_GT(bridge->last_data_time(), 0.0);
  EXPECT_EQ(connected_events.load(), 1);
  EXPECT_TRUE(logs.contains("IB connected: gateway (paper) — account DU1234567 on port 4001"));
  EXPECT_TRUE(logs.contains("Port 4002 failed: Error 502"));

  // The next scan starts at the stored port.
  bridge->disconnect();
  sc.exchange.clear_journal();
  ASSERT_TRUE(bridge->connect(0));
  EXPECT_EQ(ports_tried(), (std::vector<int>{4001}));
}

// A store whose lock the test holds: any thread but the owner's waits on it,
// as the broker thread would wait behind a save.
class HeldSettings : public test::FakeSettings {
 public:
  Json get(const std::string& key, const Json& fallback = nullptr) const override {
    wait_if_foreign();
    return FakeSettings::get(key, fallback);
  }
  void set(const std::string& key, const Json& value) override {
    wait_if_foreign();
    FakeSettings::set(key, value);
  }
  bool set_many(const Json& updates, std::string* error = nullptr) override {
    wait_if_foreign();
    return FakeSettings::set_many(updates, error);
  }
  std::mutex lock;
  std::atomic<int> foreign{0};

 private:
  void wait_if_foreign() const {
    if (std::this_thread::get_id() == _owner) return;
    ++const_cast<HeldSettings*>(this)->foreign;
    std::lock_guard<std::mutex> g(const_cast<HeldSettings*>(this)->lock);
  }
  std::thread::id _owner = std::this_thread::get_id();
};

TEST_F(BridgeTest, TheBrokerThreadNeverWaitsOnTheSettingsLock) {
  struct Case {
    std::vector<std::string> accounts;
    std::string saved, chosen, stored;
  };
  // One account, a saved choice among several, and several that come down
  // to one (which is remembered).
  const std::vector<Case> cases{
      {{"DU111"}, "", "DU111", ""},
      {{"DU111", "DU222"}, "DU222", "DU222", "DU222"},
      {{"DU222 ", "DU222"}, "", "DU222", "DU222"},
  };
  sc.exchange.add_account("DU111", 50000);
  sc.exchange.add_account("DU222", 80000);
  sc.exchange.set_port(4002, broker::PortMode::refuse);
  for (const auto& c : cases) {
    probe->set_accounts(c.accounts);
    HeldSettings store;
    store.set("ib_selected_account", c.saved);
    IBBridge held(store, [this] { return std::make_unique<test::ProbeClient>(sc.exchange, probe); }, sc.clock);
    {
      std::lock_guard<std::mutex> saving(store.lock);
      ASSERT_TRUE(held.connect(0));
      EXPECT_EQ(held.port(), 4001);
      EXPECT_EQ(held.account_id(), c.chosen);
      EXPECT_FALSE(held.get_account_summary().value().empty());
    }
    EXPECT_EQ(store.foreign.load(), 0) << c.chosen;
    EXPECT_EQ(store.get("ib_port"), 4001);
    EXPECT_EQ(store.get("ib_selected_account"), c.stored) << c.chosen;
    held.disconnect();
  }
}

TEST_F(BridgeTest, AccountModeFromTheManagedAccount) {
  struct Case {
    std::vector<std::string> accounts;
    int port;
    std::string account, mode, platform;
  };
  const std::vector<Case> cases{
      {{"DU555"}, 7497, "DU555", "paper", "tws"},
      {{"U777"}, 7496, "U777", "live", "tws"},
      {{"F999"}, 4002, "F999", "unknown", "gateway"},
      {{}, 4002, "", "unknown", "gateway"},
  };
  make_bridge();
  for (const auto& c : cases) {
    probe->set_accounts(c.accounts);
    ASSERT_TRUE(bridge->connect(c.port));
    EXPECT_EQ(bridge->account_id(), c.account);
    EXPECT_EQ(bridge->mode(), c.mode);
    EXPECT_EQ(bridge->platform(), c.platform);
    EXPECT_EQ(bridge->get_account_type().value_or("<none>"), c.account.empty() ? "<none>" : c.account);
    bridge->disconnect();
    EXPECT_EQ(bridge->mode(), "");
  }
  EXPECT_TRUE(logs.contains("IB connected: gateway (unknown) — account N/A on port 4002"));
}

TEST_F(BridgeTest, FailedOnConnectedStepsEndTheAttemptButKeepThePort) {
  probe->throw_on("managed_accounts");
  make_bridge();
  EXPECT_FALSE(bridge->connect(0));
  EXPECT_EQ(ports_tried(), (std::vector<int>{4002}));
  EXPECT_EQ(settings->get("ib_port"), 4002);
  EXPECT_TRUE(logs.contains("IB connection error: probe: managed_accounts"));
  EXPECT_FALSE(bridge->connected());
  EXPECT_FALSE(bridge->has_client());
  EXPECT_EQ(connected_events.load(), 0);
  // The candidate's socket is closed.
  EXPECT_TRUE(wait_until([&] { return sc.exchange.connected_clients().empty(); }));
}

TEST_F(BridgeTest, HangingPortsWaitFiveSecondsEach) {
  sc.exchange.set_port(4002, broker::PortMode::hang);
  make_bridge();
  double t0 = sc.clock.monotonic();
  ASSERT_TRUE(bridge->connect(0));
  EXPECT_EQ(bridge->port(), 4001);
  EXPECT_GE(sc.clock.monotonic() - t0, 5.0);
  EXPECT_LT(sc.clock.monotonic() - t0, 20.0);
}

TEST_F(BridgeTest, DisconnectOnANeverConnectedBridgeNotifiesOnce) {
  make_bridge();
  bridge->disconnect();
  EXPECT_EQ(disconnected_events.load(), 1);
  bridge->disconnect();
  EXPECT_EQ(disconnected_events.load(), 1);
  EXPECT_TRUE(bridge->intentional_disconnect());
  bridge->clear_intentional_disconnect();
  EXPECT_FALSE(bridge->intentional_disconnect());
}

TEST_F(BridgeTest, DisconnectClosesTheSessionAndKeepsThePort) {
  connected_bridge(7497);
  bridge->disconnect();
  EXPECT_FALSE(bridge->connected());
  EXPECT_FALSE(bridge->has_client());
  EXPECT_EQ(bridge->port(), 7497);
  EXPECT_EQ(bridge->account_id(), "");
  EXPECT_EQ(bridge->last_data_time(), 0.0);
  EXPECT_EQ(disconnected_events.load(), 1);
  EXPECT_TRUE(wait_until([&] { return sc.exchange.connected_clients().empty(); }));
  EXPECT_FALSE(logs.contains("thread did not stop"));
  // No reconnect after the owner's disconnect.
  EXPECT_FALSE(bridge->reconnecting());
  // connect clears the mark and works again.
  EXPECT_TRUE(bridge->connect(7497));
  EXPECT_EQ(connected_events.load(), 2);
}

// --- Error policy --------------------------------------------------------------

TEST_F(BridgeTest, ErrorPolicyLogLines) {
  struct Case {
    int code;
    std::string line;
  };
  const std::vector<Case> cases{
      {2104, "IB [2104]: farm"},
      {2119, "IB [2119]: farm"},
      {2158, "IB [2158]: farm"},
      {162, "IB info [162]: farm"},
      {354, "IB info [354]: farm"},
      {2110, "IB info [2110]: farm"},
      {2103, "IB market data [2103]: farm"},
      {2105, "IB market data [2105]: farm"},
      {200, "IB order error [200]: farm"},
      {399, "IB [399]: farm"},
  };
  connected_bridge();
  for (const auto& c : cases) sc.exchange.send_error(10, -1, c.code, "farm");
  for (const auto& c : cases) EXPECT_TRUE(wait_until([&] { return logs.contains(c.line); })) << c.line;
  EXPECT_TRUE(bridge->connected());
  EXPECT_EQ(disconnected_events.load(), 0);
}

TEST_F(BridgeTest, OrderErrorsRecordTerminalStatuses) {
  struct Case {
    int code;
    int order_id;
    std::string status;  // recorded; "" = nothing
  };
  const std::vector<Case> cases{
      {202, 9001, "Cancelled"},     {10148, 9002, "Cancelled"}, {201, 9003, "Inactive"},
      {103, 9004, "Inactive"},      {110, 9005, "Inactive"},    {343, 9006, "Inactive"},
      {10147, 9007, "ApiCancelled"}, {200, 9008, ""},
  };
  connected_bridge();
  for (const auto& c : cases) sc.exchange.send_error(10, c.order_id, c.code, "order text");
  sc.exchange.send_error(10, 0, 202, "no order");
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB order error [202]: no order"); }));
  EXPECT_TRUE(logs.contains("IB order error [10147]: order text"));
  // Read from the cache with the link down.
  bridge->disconnect();
  // Nothing recorded, and no broker to ask: an error, never "".
  for (const auto& c : cases)
    if (c.status.empty())
      EXPECT_EQ(bridge->get_order_status(c.order_id).error().kind, bridge::BrokerErrorKind::not_connected) << c.code;
    else
      EXPECT_EQ(bridge->get_order_status(c.order_id), c.status) << c.code;
  EXPECT_EQ(bridge->get_order_status(0), "");
  EXPECT_TRUE(rejections_seen().empty());
}

TEST_F(BridgeTest, TerminalRejectionIsCleanedAndReported) {
  connected_bridge();
  std::string long_tail(400, 'x');
  sc.exchange.send_error(10, 77, 201,
                         "Order rejected - reason:<b>This account may not hold uncovered option positions.</b>"
                         "\n\n  Call  <i>us</i><br/>" + long_tail);
  sc.exchange.send_error(10, 78, 201, "Order rejected - reason:Price too far from market.");
  ASSERT_TRUE(wait_until([&] { return logs.contains("Price too far"); }));
  auto seen = rejections_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].order_id, 77);
  EXPECT_EQ(seen[0].code, 201);
  std::string expected_start =
      "Order rejected - reason: This account may not hold uncovered option positions. Call us xxx";
  EXPECT_EQ(seen[0].reason.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(seen[0].reason.size(), 303u);
  EXPECT_EQ(seen[0].reason.substr(300), "...");
  bridge->disconnect();
  EXPECT_EQ(bridge->get_order_status(78), "Inactive");
}

TEST_F(BridgeTest, ReadOnlyAlertComesOnce) {
  connected_bridge();
  sc.exchange.send_error(10, 5, 321, broker::err::READ_ONLY_TEXT);
  sc.exchange.send_error(10, 6, 321, broker::err::READ_ONLY_TEXT);
  sc.exchange.send_error(10, 7, 321, "Error validating request: read only session");
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB [321]: Error validating request: read only"); }));
  auto seen = rejections_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].order_id, 0);
  EXPECT_EQ(seen[0].code, 321);
  EXPECT_EQ(seen[0].reason,
            "IB Gateway is in Read-Only mode. No orders can be placed. Disable Read-Only API in IB Gateway > "
            "Configuration > Settings > API.");
  int alerts = 0;
  for (const auto& l : logs.handler().lines())
    if (l.find("IB Gateway API is in READ-ONLY mode — no orders can be placed.") != std::string::npos) ++alerts;
  EXPECT_EQ(alerts, 1);
}

TEST_F(BridgeTest, CallbackFailuresAreLoggedAndSwallowed) {
  make_bridge();
  bridge->on_connected = [] { throw std::runtime_error("window gone"); };
  EXPECT_TRUE(bridge->connect(4002));
  EXPECT_TRUE(logs.contains("on_connected callback failed"));
  EXPECT_TRUE(bridge->connected());
  bridge->on_terminal_order_rejection = [](int, int, const std::string&) { throw std::runtime_error("boom"); };
  sc.exchange.send_error(10, 9, 201, "read-only account");
  EXPECT_TRUE(wait_until([&] { return logs.contains("on_terminal_order_rejection callback failed"); }));
}

// --- Loss, restore and reconnect ------------------------------------------------

TEST_F(BridgeTest, LossThenRestoreInOneBatchThenTheReconnectReplacesTheClient) {
  connected_bridge();
  sc.exchange.freeze();
  sc.exchange.connectivity_lost();
  sc.exchange.connectivity_restored(false);
  sc.exchange.unfreeze();
  ASSERT_TRUE(wait_until([&] { return connected_events.load() == 2; }));
  EXPECT_EQ(disconnected_events.load(), 1);
  EXPECT_TRUE(logs.contains("IB CRITICAL [1100]"));
  EXPECT_TRUE(logs.contains("IB disconnected (error_1100)"));
  EXPECT_TRUE(logs.contains("IB connectivity restored [1102]"));
  // The reconnect whose wait had begun still runs and fills the account again.
  ASSERT_TRUE(wait_until([&] { return connected_events.load() == 3 && !bridge->reconnecting(); }));
  EXPECT_TRUE(logs.contains("IB reconnected successfully"));
  EXPECT_EQ(bridge->account_id(), "DU1234567");
  EXPECT_EQ(disconnected_events.load(), 1);
}

TEST_F(BridgeTest, RestoreWithDataLossSetsConnectedAgain) {
  connected_bridge();
  sc.exchange.freeze();
  sc.exchange.connectivity_lost();
  sc.exchange.connectivity_restored(true);
  sc.exchange.unfreeze();
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB connectivity restored with data loss [1101]"); }));
  EXPECT_TRUE(wait_until([&] { return connected_events.load() >= 2; }));
  bridge->disconnect();
}

TEST_F(BridgeTest, SecondLossSignalNotifiesNothingMore) {
  connected_bridge();
  refuse_all_ports();
  // Both signals reach the client in one batch.
  sc.exchange.after(0.01, [](broker::SimExchange& ex) {
    ex.send_error(10, -1, 504, "Not connected");
    ex.drop_client(10);
  });
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB disconnected (event_callback_gen_"); }));
  EXPECT_TRUE(logs.contains("IB disconnected (error_504)"));
  EXPECT_EQ(disconnected_events.load(), 1);
  ASSERT_TRUE(wait_until([&] { return logs.contains("Reconnect on previous port failed"); }));
  bridge->disconnect();
  // Failed reconnect attempts cleared the flags: the owner's disconnect notifies again.
  EXPECT_EQ(disconnected_events.load(), 2);
  EXPECT_FALSE(bridge->reconnecting());
}

TEST_F(BridgeTest, ReconnectWaitsAndPortOrder) {
  connected_bridge(4001);
  refuse_all_ports();
  sc.exchange.clear_journal();
  sc.exchange.drop_client(10);
  // Seven attempts: each tries 4001, then scans from the stored 4001.
  ASSERT_TRUE(wait_until([&] { return sc.exchange.journal("connect").size() >= 35; }));
  bridge->disconnect();
  auto entries = sc.exchange.journal("connect");
  std::vector<int> ports;
  std::vector<double> attempt_times;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ports.push_back(std::stoi(entries[i].detail.substr(entries[i].detail.find(':') + 1)));
    if (i % 5 == 0) attempt_times.push_back(entries[i].time);
  }
  for (std::size_t i = 0; i + 5 <= 35; i += 5)
    EXPECT_EQ(std::vector<int>(ports.begin() + i, ports.begin() + i + 5),
              (std::vector<int>{4001, 4001, 4002, 7497, 7496}));
  // The waits announced before each attempt, and each one really waited.
  // (Other threads' waits move this clock on too, so a gap may run longer.)
  const std::vector<double> waits{5, 10, 20, 40, 80, 90, 90};
  std::vector<double> announced;
  const std::regex announce(R"(Attempting IB reconnect in (\d+)s\.\.\.)");
  for (const auto& line : logs.handler().lines()) {
    std::smatch m;
    if (std::regex_search(line, m, announce)) announced.push_back(std::stod(m[1].str()));
  }
  ASSERT_GE(announced.size(), waits.size());
  announced.resize(waits.size());
  EXPECT_EQ(announced, waits);
  for (std::size_t i = 1; i < waits.size(); ++i) {
    double gap = attempt_times[i] - attempt_times[i - 1];
    EXPECT_GE(gap, waits[i] - 0.01) << i;
  }
  EXPECT_TRUE(logs.contains("Reconnect on previous port failed; falling back to full auto-scan"));
  EXPECT_FALSE(bridge->reconnecting());
}

TEST_F(BridgeTest, ReconnectFallsBackToTheScan) {
  connected_bridge(4001);
  sc.exchange.set_port(4001, broker::PortMode::refuse);
  sc.exchange.drop_client(10);
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB reconnected successfully via auto-scan"); }));
  EXPECT_EQ(bridge->port(), 4002);
  EXPECT_TRUE(bridge->connected());
  EXPECT_EQ(connected_events.load(), 2);
}

TEST_F(BridgeTest, StaleGenerationEventIsIgnored) {
  connected_bridge();
  // The broker thread is inside the old client's message loop when the owner
  // disconnects; the connection-lost event it then delivers is stale.
  probe->hang("run");
  ASSERT_TRUE(wait_until([&] { return probe->hanging("run"); }));
  sc.exchange.drop_client(10);
  auto done = std::async(std::launch::async, [&] { bridge->disconnect(); });
  // The mark and the new generation are set under one lock: a locked read
  // returns only once both are in place.
  ASSERT_TRUE(wait_until([&] { return bridge->intentional_disconnect(); }));
  (void)bridge->has_client();
  probe->release();
  done.get();
  EXPECT_TRUE(logs.contains("Ignoring stale disconnected callback from generation"));
  EXPECT_FALSE(logs.contains("IB disconnected (event_callback_gen_"));
  EXPECT_EQ(disconnected_events.load(), 1);
}

TEST_F(BridgeTest, AsyncConnectHandsOverToTheReconnectLoop) {
  refuse_all_ports();
  make_bridge();
  bridge->connect_async();
  ASSERT_TRUE(wait_until([&] {
    return logs.contains("Initial IB async connect did not succeed — starting background reconnect loop");
  }));
  EXPECT_TRUE(wait_until([&] { return bridge->reconnecting(); }));
  sc.exchange.set_port(4002, broker::PortMode::accept);
  ASSERT_TRUE(wait_until([&] { return bridge->connected(); }));
  EXPECT_TRUE(wait_until([&] { return !bridge->reconnecting(); }));
  // Nothing while connected.
  bridge->connect_async();
  EXPECT_EQ(connected_events.load(), 1);
}

// --- Broker thread -------------------------------------------------------------

TEST_F(BridgeTest, HungCallTimesOutAndQueuedCallsKeepTheirOwnLimits) {
  connected_bridge();
  auto call = sc.spxw(5800, "C");
  sc.quote(call, 2.40, 2.50);
  probe->hang("place_order");
  double t0 = sc.clock.monotonic();
  auto placing = std::async(std::launch::async, [&] {
    auto t = bridge->place_order(call, test::limit_order("BUY", 1, 2.00)).value_or(nullptr);
    return std::make_pair(t, sc.clock.monotonic() - t0);
  });
  ASSERT_TRUE(wait_until([&] { return probe->hanging("place_order"); }));
  broker::Order cancel_me = test::limit_order("BUY", 1, 1.00);
  cancel_me.order_id = 4242;
  auto cancelling = std::async(std::launch::async, [&] {
    bridge->cancel_order(cancel_me);
    return sc.clock.monotonic() - t0;
  });
  double cancel_after = cancelling.get();
  auto [trade, place_after] = placing.get();
  EXPECT_EQ(trade, nullptr);
  EXPECT_GE(cancel_after, 10.0);
  EXPECT_LT(cancel_after, place_after);
  EXPECT_GE(place_after, 20.0);
  EXPECT_TRUE(logs.contains("Order placement failed: IB task timed out after 20.0s: _place_order_impl"));
  EXPECT_TRUE(logs.contains("Cancel order failed: IB task timed out after 10.0s: _cancel_order_impl"));
  probe->release();
  // The started placement runs to its end; the skipped cancel never runs.
  ASSERT_TRUE(wait_until([&] { return sc.exchange.count("place_order") == 1; }));
  EXPECT_TRUE(bridge->get_positions().has_value());
  EXPECT_EQ(sc.exchange.count("cancel_order"), 0);
  EXPECT_EQ(bridge->get_open_orders().value().size(), 1u);
}

TEST_F(BridgeTest, CallsQueuedBehindAConnectAttemptAreDropped) {
  connected_bridge();
  probe->hang("positions");
  auto first = std::async(std::launch::async, [&] { return bridge->get_positions(); });
  ASSERT_TRUE(wait_until([&] { return probe->hanging("positions"); }));
  auto reconnect = std::async(std::launch::async, [&] { return bridge->connect(4002); });
  ASSERT_TRUE(wait_until([&] { return bridge->queued_calls() == 1; }));
  auto behind = std::async(std::launch::async, [&] { return bridge->get_positions(); });
  ASSERT_TRUE(wait_until([&] { return bridge->queued_calls() == 2; }));
  probe->release();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(reconnect.get());
  // The call behind the attempt never ran: no result, and no second read.
  EXPECT_EQ(behind.get().error().kind, bridge::BrokerErrorKind::cancelled);
  EXPECT_EQ(probe->calls("positions"), 1);
  EXPECT_TRUE(bridge->connected());
}

TEST_F(BridgeTest, SleepRunsSlicesOnTheBrokerThread) {
  make_bridge();
  double t0 = sc.clock.monotonic();
  bridge->sleep(0);
  bridge->sleep(-1);
  EXPECT_LT(sc.clock.monotonic() - t0, 0.5);
  bridge->sleep(1.0);  // not connected: a plain wait
  EXPECT_GE(sc.clock.monotonic() - t0, 1.0 - 1e-9);  // the clock's sums round
  EXPECT_EQ(probe->calls("run"), 0);

  ASSERT_TRUE(bridge->connect(4002));
  probe->clear_counts();
  t0 = sc.clock.monotonic();
  bridge->sleep(1.0);
  EXPECT_GE(sc.clock.monotonic() - t0, 1.0 - 1e-9);
  int slices = 0;
  for (double d : probe->run_durations()) {
    if (d == 0.05) continue;  // the idle pump
    // A slice is one look at what arrived; its time is waited off the broker thread.
    EXPECT_EQ(d, 0.0);
    ++slices;
  }
  // At most one slice per 0.1 s up to the end time. Fewer on a busy machine:
  // the self-moving clock may pass a slice's time while its call waits.
  EXPECT_GE(slices, 1);
  EXPECT_LE(slices, 11);
}

// Time moves only when the test says: whatever the broker thread does while
// the clock stands still, it did without waiting for a sleeper's time.
class SteppedBridgeTest : public BridgeTest {
 protected:
  SteppedBridgeTest() : BridgeTest(manual_clock(), {}) {}
  static VirtualClock::Options manual_clock() {
    VirtualClock::Options o = test::scenario_clock();
    o.auto_advance = false;
    return o;
  }
  // Steps the clock until `done` holds. A step waits until the broker
  // thread and the `callers` still inside a call are all parked on the clock
  // and have seen the last step, so the time that passes is what the bridge
  // waited for, never how fast the host ran it: a thread that is busy (the
  // broker thread handling a tick) holds the clock.
  void step_until(const std::function<bool()>& done, const std::function<int()>& callers = [] { return 0; }) {
    ASSERT_TRUE(wait_until([&] {
      if (done()) return true;
      const int parked = sc.clock.waiters();
      if (parked >= 1 + callers() && sc.clock.settled_waiters() >= parked) sc.clock.advance(0.05);
      return done();
    }));
  }
  // The connect waits on the clock too.
  void connect_stepped() {
    make_bridge();
    auto up = std::async(std::launch::async, [&] { return bridge->connect(4002); });
    step_until([&] { return ready(up); }, [&] { return pending(up); });
    ASSERT_TRUE(up.get());
  }
  template <class T>
  static bool ready(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // How many of the calls have not returned.
  template <class... T>
  static int pending(std::future<T>&... calls) {
    return (0 + ... + (ready(calls) ? 0 : 1));
  }
};

TEST_F(SteppedBridgeTest, ARequestIsServedWhileACallerSleeps) {
  connect_stepped();
  const double t0 = sc.clock.monotonic();
  auto sleeper = std::async(std::launch::async, [&] { bridge->sleep(1.0); });
  // The broker thread reading the socket, and the sleeper on the clock.
  ASSERT_TRUE(wait_until([&] { return sc.clock.waiters() >= 2; }));
  auto request = std::async(std::launch::async, [&] { return bridge->get_positions(); });
  EXPECT_TRUE(wait_until([&] { return ready(request); })) << "the request waited behind the sleep";
  EXPECT_EQ(sc.clock.monotonic(), t0);
  EXPECT_FALSE(ready(sleeper));
  step_until([&] { return ready(request) && ready(sleeper); }, [&] { return pending(request, sleeper); });
  EXPECT_TRUE(request.get().has_value());
  EXPECT_GE(sc.clock.monotonic() - t0, 1.0);
}

TEST_F(SteppedBridgeTest, SleepUntilEndsOnTheOrdersEventOrAtItsTime) {
  connect_stepped();
  for (bool event : {true, false}) {
    SCOPED_TRACE(event ? "an execution comes" : "nothing comes");
    auto trade = bridge->place_order(sc.spxw(5800, "C"), test::limit_order("BUY", 1, 2.00)).value_or(nullptr);
    ASSERT_NE(trade, nullptr);
    const int id = trade->order_id();
    step_until([&] { return bridge->get_order_status(id) == "Submitted"; });
    const std::uint64_t seen = bridge->order_events(id);
    const double t0 = sc.clock.monotonic();
    auto sleeper = std::async(std::launch::async,
                              [&] { return bridge->sleep_until(5.0, [&] { return bridge->order_events(id) > seen; }); });
    ASSERT_TRUE(wait_until([&] { return sc.clock.waiters() >= 2; }));
    if (event) {
      sc.exchange.fill_order(id, 1, 2.00);
      ASSERT_TRUE(wait_until([&] { return ready(sleeper); }));
      EXPECT_TRUE(sleeper.get());
      EXPECT_EQ(sc.clock.monotonic(), t0);
      EXPECT_GT(bridge->order_events(id), seen);
    } else {
      step_until([&] { return ready(sleeper); }, [&] { return pending(sleeper); });
      EXPECT_FALSE(sleeper.get());
      EXPECT_GE(sc.clock.monotonic() - t0, 5.0);
      EXPECT_EQ(bridge->order_events(id), seen);
    }
  }
}

// News already in: the wait ends at once, without a slice on the broker thread.
TEST_F(SteppedBridgeTest, SleepUntilThatAlreadyHoldsTakesNoSlice) {
  connect_stepped();
  probe->clear_counts();
  const double t0 = sc.clock.monotonic();
  EXPECT_TRUE(bridge->sleep_until(5.0, [] { return true; }));
  EXPECT_EQ(sc.clock.monotonic(), t0);
  for (double d : probe->run_durations()) EXPECT_NE(d, 0.0) << "a slice ran";
}

// Several reads as one broker-thread task: each runs there in place, and the
// answers are the ones the calls give alone. Not begun in time, nothing of
// it runs, then or later.
TEST_F(BridgeTest, ReadsTogetherRunAsOneBrokerTaskOrNotAtAll) {
  connected_bridge();
  const auto call = sc.spxw(5800, "C");
  sc.exchange.set_position("DU1234567", call, 2, 245.0);
  ASSERT_TRUE(wait_until([&] { return !bridge->get_positions().value_or({}).empty(); }));
  const int positions_before = probe->calls("positions");
  std::optional<bridge::BrokerResult<std::vector<broker::Position>>> held;
  std::thread::id ran_on;
  EXPECT_TRUE(bridge->read_together(1.0, [&] {
    ran_on = std::this_thread::get_id();
    held = bridge->get_positions();
    EXPECT_TRUE(bridge->get_open_orders().has_value());
  }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  ASSERT_TRUE(held && held->has_value());
  ASSERT_EQ((*held)->size(), 1u);
  EXPECT_EQ((*held)->front().position, 2);
  EXPECT_EQ(probe->calls("positions"), positions_before + 1);

  probe->hang("positions");
  auto busy = std::async(std::launch::async, [&] { return bridge->get_positions(); });
  ASSERT_TRUE(wait_until([&] { return probe->hanging("positions"); }));
  std::atomic<bool> ran{false};
  const double t0 = sc.clock.monotonic();
  EXPECT_FALSE(bridge->read_together(1.0, [&] { ran = true; }));
  EXPECT_GE(sc.clock.monotonic() - t0, 1.0);
  probe->release();
  EXPECT_TRUE(busy.get().has_value());
  EXPECT_TRUE(bridge->get_positions().has_value());  // queued behind the skipped group
  EXPECT_FALSE(ran.load());
}

// Two callers after one contract at once (the pre-qualification and the
// execution's own): the second waits for the first's answer instead of asking
// the broker again. An unanswered lookup leaves the second to ask itself.
TEST_F(SteppedBridgeTest, ALookupOfAContractInFlightServesTheCallerThatComesDuringIt) {
  connect_stepped();
  const std::string today = sc.exchange.today();
  auto requests = [&] { return sc.exchange.journal("contract_details").size(); };
  struct Case {
    const char* what;
    double strike;
    bool answered;
    std::size_t asked;
  };
  const std::vector<Case> cases = {{"answered", 5800, true, 1}, {"no answer", 5805, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc.exchange.clear_journal();
    std::future<bridge::BrokerResult<broker::Contract>> second;
    std::atomic<bool> came{false};
    // At the first lookup's request, before it reaches the gateway: the
    // second caller comes and waits.
    probe->before_next("contract_details", [&] {
      second = std::async(std::launch::async, [&] { return bridge->qualify_contract("SPXW", today, c.strike, "C"); });
      came = true;
      EXPECT_TRUE(wait_until([&] {
        return logs.contains("Contract lookup of SPXW " + today + " " + text::py_float(c.strike) +
                             " C waits for the one in flight");
      }));
      if (!c.answered) sc.exchange.fail_requests("contract_details", 1, 100, "Max rate exceeded");
    });
    auto first = std::async(std::launch::async, [&] { return bridge->qualify_contract("SPXW", today, c.strike, "C"); });
    step_until([&] { return ready(first) && came && ready(second); },
               [&] { return pending(first) + (came && !ready(second) ? 1 : 0); });
    EXPECT_EQ(first.get().has_value(), c.answered);
    auto got = second.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->con_id, sc.spxw(c.strike, "C").con_id);
    EXPECT_EQ(requests(), c.asked);
  }
}

// A new quote line's answer is the tick's: both sides at once, the last price
// once the first wait is out, none when no tick comes in time. No answer comes
// before the waits it needs have run (clock seconds, never an upper bound:
// how many steps a hand-over takes is the host's doing).
TEST_F(SteppedBridgeTest, TheFirstQuoteWaitsAnswerFromTheTickAndNeverEndEarly) {
  connect_stepped();
  const std::string today = sc.exchange.today();
  struct Case {
    const char* what;
    double strike;
    double bid, ask, last;
    double tick_latency;
    std::optional<double> price;
    double least;  // clock seconds the read takes at least
  };
  const std::vector<Case> cases = {
      {"two-sided tick", 5800, 1.20, 1.30, broker::NaN, 0.05, 1.25, 0.05},
      {"one-sided tick", 5805, 0.0, 1.30, 1.27, 0.05, 1.27, 0.25},
      {"no tick in time", 5810, 1.20, 1.30, broker::NaN, 5.0, std::nullopt, 0.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc.quote(sc.spxw(c.strike, "C"), c.bid, c.ask, c.last);
    auto qualified = std::async(std::launch::async, [&] { return bridge->qualify_contract("SPXW", today, c.strike, "C"); });
    step_until([&] { return ready(qualified); }, [&] { return pending(qualified); });
    ASSERT_TRUE(qualified.get().has_value());
    auto options = sc.exchange.options();
    options.market_data_latency = c.tick_latency;
    sc.exchange.set_options(options);
    const double t0 = sc.clock.monotonic();
    auto price = std::async(std::launch::async, [&] { return bridge->get_current_price("SPXW", c.strike, "C", today); });
    step_until([&] { return ready(price); }, [&] { return pending(price); });
    EXPECT_EQ(price.get(), c.price);
    EXPECT_GE(sc.clock.monotonic() - t0, c.least - 1e-9);  // the clock's sums round
  }
}

// On a clock that jumps to each waiter's deadline, a slice's own time-out can
// leap past the sleep's end, and a sleeper a busy machine holds up is carried
// past its end by the others' waits; a paced clock keeps each to its time.
class PacedBridgeTest : public BridgeTest {
 protected:
  PacedBridgeTest() : BridgeTest(test::paced_clock(0.01), {}) {}
};

// Sleepers share the one broker thread: each still wakes at its own end time,
// not after the others' slices as well (the second of three in a row would
// wake at 6 s).
TEST_F(PacedBridgeTest, ConcurrentSleepsEndOnTime) {
  connected_bridge();
  constexpr int kSleepers = 3;
  std::vector<std::future<double>> took;
  for (int i = 0; i < kSleepers; ++i)
    took.push_back(std::async(std::launch::async, [&] {
      const double t0 = sc.clock.monotonic();
      bridge->sleep(3.0);
      return sc.clock.monotonic() - t0;
    }));
  for (auto& f : took) {
    const double d = f.get();
    EXPECT_GE(d, 3.0 - 1e-9);  // the clock's sums round
    EXPECT_LT(d, 5.5);
  }
}

TEST_F(PacedBridgeTest, FailedSleepSlicesWarnAtFive) {
  connected_bridge();
  probe->throw_on("run");
  // Each failed slice waits its 0.1 s plainly; the sleep ends at its end time.
  bridge->sleep(2.0);
  EXPECT_TRUE(logs.contains("IB sleep fallback triggered 5 times. Order status/account data may be stale."));
  probe->clear_faults();
}

// Waits until the account subscription delivered a whole set: the window's
// refresh then reads the client's copy instead of asking the broker.
bool account_copy_held(IBBridge& bridge, test::ProbeControl& probe) {
  return wait_until([&] {
    bridge.sleep(0.1);
    probe.clear_counts();
    return bridge.refresh_account_data().has_value() && probe.calls("request_account_summary") == 0;
  });
}

// Only what the broker sent keeps the link fresh: a call answered from the
// client's own copy proves nothing of a gateway that may have gone silent,
// while a request the broker answered does. No keep-alive here, so nothing
// else stamps the time.
TEST_F(BridgeTest, StalenessFollowsWhatTheBrokerSent) {
  make_bridge();
  EXPECT_FALSE(bridge->is_stale());
  probe->throw_on("req_current_time");
  ASSERT_TRUE(bridge->connect(4002));
  EXPECT_FALSE(bridge->is_stale());
  const std::string today = sc.exchange.today();
  // A working order and the account figures, both held by the client.
  auto placed = bridge->place_order(sc.spxw(5800, "C"), test::limit_order("BUY", 1, 0.05, "rest"));
  ASSERT_TRUE(placed.has_value() && *placed);
  const int id = (*placed)->order_id();
  ASSERT_TRUE(wait_until([&] {
    bridge->sleep(0.1);
    return bridge->get_order_status(id).value_or("") == "Submitted";
  }));
  ASSERT_TRUE(account_copy_held(*bridge, *probe));

  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call succeeded
    bool stamps;
  };
  const std::vector<Case> cases{
      {"positions", [&] { return bridge->get_positions().has_value(); }, false},
      {"order status", [&] { return bridge->get_order_status(id).has_value(); }, false},
      {"fill price", [&] { return bridge->get_order_fill_price(id).has_value(); }, false},
      {"filled quantity", [&] { return bridge->get_order_filled_quantity(id).has_value(); }, false},
      {"open orders, some known", [&] { return !bridge->get_open_orders().value_or({}).empty(); }, false},
      {"account refresh", [&] { return bridge->refresh_account_data().has_value(); }, false},
      {"executions request", [&] { return bridge->find_trades_by_ref("rest").has_value(); }, true},
      {"qualification", [&] { return bridge->qualify_contract("SPXW", today, 5810, "P").has_value(); }, true},
  };
  for (const auto& c : cases) {
    sc.clock.advance(301);
    ASSERT_TRUE(bridge->is_stale()) << c.name;
    EXPECT_TRUE(c.call()) << c.name;
    EXPECT_EQ(bridge->is_stale(), !c.stamps) << c.name;
  }
  bridge->disconnect();
  EXPECT_FALSE(bridge->is_stale());
}

// A gateway that keeps its socket open and sends nothing, with callers
// reading the client's copies and sleeping on the bridge as the tracker and
// the window do: nothing they do is data, the keep-alive goes unanswered, so
// the link goes stale after 300 s and the window forces its reconnect. What
// the gateway sends once it answers again makes the link fresh.
TEST_F(BridgeTest, ASilentGatewayGoesStaleThoughCallersReadAndSleepOnTheBridge) {
  connected_bridge();
  ASSERT_TRUE(account_copy_held(*bridge, *probe));
  bridge->sleep(1.0);  // what the connect left to read
  sc.exchange.freeze();
  const double last = bridge->last_data_time();
  ASSERT_GT(last, 0.0);
  for (int minute = 0; minute < 6; ++minute) {
    sc.clock.advance(60);
    EXPECT_TRUE(bridge->get_positions().has_value());
    EXPECT_TRUE(bridge->refresh_account_data().has_value());
    bridge->sleep(1.0);
  }
  EXPECT_EQ(bridge->last_data_time(), last);
  EXPECT_TRUE(bridge->is_stale());
  // Asked about once a minute, never answered.
  EXPECT_GE(sc.exchange.count("req_current_time"), 4);
  EXPECT_LE(sc.exchange.count("req_current_time"), 8);

  // A report held while the gateway was silent arrives once it answers.
  sc.exchange.set_position("DU1234567", sc.spxw(5800, "C"), 1, 2.0);
  sc.exchange.unfreeze();
  for (int i = 0; i < 20 && bridge->is_stale(); ++i) bridge->sleep(0.5);
  EXPECT_FALSE(bridge->is_stale());
  EXPECT_GT(bridge->last_data_time(), last);
}

// A healthy gateway with nothing to report still answers the keep-alive:
// a link nobody calls on never goes stale.
TEST_F(BridgeTest, AnIdleHealthyLinkAnswersTheKeepAlive) {
  connected_bridge();
  for (int minute = 0; minute < 11; ++minute) {
    sc.clock.advance(60);
    ASSERT_TRUE(wait_until([&] { return sc.exchange.count("req_current_time") > minute; })) << minute;
    const double asked = sc.clock.now();
    ASSERT_TRUE(wait_until([&] { return bridge->last_data_time() >= asked; })) << minute;
    EXPECT_FALSE(bridge->is_stale()) << "after " << minute + 1 << " min";
  }
}

TEST_F(BridgeTest, ModeMatch) {
  connected_bridge(4002);
  auto m = bridge->check_mode_match();
  EXPECT_EQ(m["match"], true);
  EXPECT_EQ(m["app_mode"], "paper");
  EXPECT_EQ(m["ib_mode"], "paper");
  EXPECT_EQ(m["port_mode"], "paper");
  EXPECT_EQ(m["account_id"], "DU1234567");
  EXPECT_EQ(m["port"], 4002);
  // The app mode is `trading_mode` first, as the mode guard reads it.
  settings->set("trading_mode", "live");
  settings->set("ib_mode", "paper");
  m = bridge->check_mode_match();
  EXPECT_EQ(m["match"], false);
  EXPECT_EQ(m["app_mode"], "live");
  settings->set("trading_mode", "");
  settings->set("ib_mode", " Live ");
  EXPECT_EQ(bridge->check_mode_match()["app_mode"], "live");
  bridge->disconnect();
  m = bridge->check_mode_match();
  EXPECT_EQ(m["ib_mode"], "");
  EXPECT_EQ(m["port"], 4002);
}

}  // namespace
}  // namespace morvane

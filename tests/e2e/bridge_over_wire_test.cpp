// The bridge over the socket client against the simulated gateway program,
// started as a child process on free loopback ports: the trade cycle, the
// gateway's connectivity alerts, a gateway restart mid-trade, a read-only
// session and three clients of one account at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ib_bridge.h"
#include "broker/client_factory.h"
#include "broker/errors.h"
#include "foundation/settings.h"
#include "support/fake_secret_store.h"
#include "support/sim_gateway_process.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

using test::wait_until;

constexpr const char* ACCOUNT = "DU1234567";
// Cast to long first, so the text handed to --start is a whole number with no decimal point.
const std::string START = std::to_string(static_cast<long>(test::SCENARIO_START));

// The arguments of one terminal-rejection callback, kept so the test can check them later. An
// order_id of 0 also occurs in a real report: the read-only alert names no single order.
struct Rejection {
  int order_id = 0;
  int code = 0;
  std::string reason;
};

// One bridge with its own settings folder, over the production client factory.
struct BridgeUnderTest {
  // The port and client id are stored before the bridge is built on the settings, and the
  // callbacks are set before a test can call connect. The first connection is therefore counted
  // too, and connected stands at 1 after it. Bridges that run side by side need different client
  // ids.
  explicit BridgeUnderTest(int gateway_port, int client_id = 10) {
    settings = std::make_unique<Settings>(test::make_temp_dir("e2e"), secrets, system_clock());
    // The scan tries the stored port first, then the usual gateway ports.
    settings->set("ib_port", gateway_port);
    settings->set("ib_client_id", client_id);
    bridge = std::make_unique<IBBridge>(*settings, [] { return broker::make_tws_client(); });
    // The callbacks capture this, so the object has to stay at one address. Its mutex and atomics
    // already rule out copying and moving.
    bridge->on_connected = [this] { ++connected; };
    bridge->on_disconnected = [this] { ++disconnected; };
    bridge->on_terminal_order_rejection = [this](int id, int code, const std::string& reason) {
      std::lock_guard<std::mutex> g(m);
      rejections.push_back({id, code, reason});
    };
  }
  // The bridge goes first. Left to the default order, the counters, mutex and rejections declared
  // after it would be destroyed while its callbacks could still use them.
  ~BridgeUnderTest() { bridge.reset(); }
  // Waits for `pred` as the program does: letting the bridge's broker thread
  // process messages between looks (a look that asks the bridge is itself a
  // call on that thread).
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = test::WAIT_LIMIT) {
    return wait_until(
        [&] {
          if (pred()) return true;
          // Reached only after a failed look, so a condition that already holds returns without
          // this pause.
          bridge->sleep(0.05);
          return false;
        },
        limit);
  }
  // Returns a copy made under the lock, so the caller can walk it while further rejections arrive.
  std::vector<Rejection> rejections_seen() {
    std::lock_guard<std::mutex> g(m);
    return rejections;
  }

  // Declared before settings, which is built with it, and so destroyed after it. The bridge below
  // depends on settings in the same way.
  test::FakeSecretStore secrets;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<IBBridge> bridge;
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
  std::mutex m;
  std::vector<Rejection> rejections;
};

// GoogleTest builds a new fixture for each test, so each starts with its own gateway process.
// Orders, journal, quotes and the read-only switch do not carry over.
class BridgeOverWire : public ::testing::Test {
 protected:
  BridgeOverWire() : gw(MORVANE_SIMGW_PATH, {"--start", START, "--accounts", std::string(ACCOUNT) + "=100000"}) {}

  ~BridgeOverWire() override {
    // Any value of E2E_DUMP turns the dump on, even an empty one. The log capture and the gateway
    // are still alive here, because members are destroyed after this body.
    if (HasFailure() && std::getenv("E2E_DUMP")) {
      for (const auto& l : logs.handler().lines()) std::fprintf(stderr, "%s\n", l.c_str());
      std::fprintf(stderr, "--- gateway\n%s\n", gw.output().c_str());
    }
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running against a gateway that never came
    // up.
    ASSERT_TRUE(gw.ready()) << gw.output();
    // The date comes from the gateway, so the contracts expire on its simulated day and not on the
    // machine's.
    today = control({{"cmd", "today"}}).get<std::string>();
  }

  // A control command's result; fails the test on an error answer.
  Json control(const Json& command) {
    Json answer = gw.control(command);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The test goes on
    // with a null result, and an answer without "ok" counts as a failure.
    EXPECT_TRUE(answer.value("ok", false)) << command.dump() << " -> " << answer.dump();
    return answer.value("result", Json());
  }
  void quote(long con_id, double bid, double ask) {
    control({{"cmd", "set_quote"}, {"con_id", con_id}, {"bid", bid}, {"ask", ask}});
  }
  std::string order_status(int order_id) {
    // Asks the gateway itself, not the bridge. An answer that is no order object gives an empty
    // status, so a polling caller simply looks again.
    Json o = control({{"cmd", "order"}, {"order_id", order_id}});
    return o.is_object() ? o.value("status", "") : "";
  }

  // Today's 5800 call as the bridge qualifies it, quoted 2.40 / 2.50.
  std::optional<broker::Contract> quoted_call(BridgeUnderTest& b) {
    auto call = b.bridge->qualify_contract("SPX", today, 5800, "C");
    if (!call.ok()) return std::nullopt;
    // Quoting needs the con_id, hence the qualification first. The 2.50 ask is what lets the
    // tests' BUY limits at 2.50 fill.
    quote(call->con_id, 2.40, 2.50);
    return *call;
  }
  // The bridge's positions hold `qty` of the contract.
  static bool holds(BridgeUnderTest& b, long con_id, double qty) {
    // A failed read counts as no positions, so a caller that polls tries again.
    for (const auto& p : b.bridge->get_positions().value_or({}))
      if (p.contract.con_id == con_id && p.position == qty) return true;
    return false;
  }

  static broker::Order limit(const std::string& action, double qty, double price, const std::string& ref) {
    broker::Order o = test::limit_order(action, qty, price, ref);
    o.account = ACCOUNT;
    return o;
  }

  // Declared before the gateway, so the capture exists before the process starts and outlives it.
  test::LogCapture logs;
  test::SimGatewayProcess gw;
  std::string today;
};

TEST_F(BridgeOverWire, ScanFindsTheGatewayAndAnEntryExitsThroughItsTakeProfit) {
  BridgeUnderTest b(gw.port());
  ASSERT_TRUE(b.bridge->connect(0));
  EXPECT_EQ(b.bridge->port(), gw.port());
  EXPECT_EQ(b.bridge->account_id(), ACCOUNT);
  auto call = quoted_call(b);
  ASSERT_TRUE(call.has_value());
  ASSERT_GT(call->con_id, 0);

  // A capped entry that lives ten minutes at most (UTC).
  broker::Order entry = limit("BUY", 2, 2.50, "e2e_entry");
  entry.tif = "GTD";
  entry.good_till_date = "20260310-15:10:00";
  auto t = b.bridge->place_order(*call, entry).value_or(nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(b.until([&] { return b.bridge->get_order_status(t->order_id()) == "Filled"; }))
      << control({{"cmd", "order"}, {"order_id", t->order_id()}}).dump() << " bridge: " << t->status();
  EXPECT_DOUBLE_EQ(b.bridge->get_order_fill_price(t->order_id()).value_or(0.0), 2.50);
  EXPECT_EQ(b.bridge->get_order_filled_quantity(t->order_id()).value_or(0.0), 2);
  // The journal shows what reached the gateway: one entry means the order was sent once, with its
  // expiry and price intact.
  Json sent = control({{"cmd", "journal"}, {"kind", "place_order"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["order"]["tif"], "GTD");
  EXPECT_EQ(sent[0]["order"]["good_till_date"], entry.good_till_date);
  EXPECT_DOUBLE_EQ(sent[0]["order"]["lmt_price"].get<double>(), 2.50);

  // Both exits in one group: the take-profit's fill cancels the stop.
  ASSERT_TRUE(b.until([&] { return holds(b, call->con_id, 2); }));
  broker::Order tp = limit("SELL", 2, 3.00, "e2e_tp");
  tp.oca_group = "e2e_oca";
  tp.oca_type = 1;
  tp.tif = "GTC";
  // Copying the take-profit gives the stop the same quantity, group and lifetime. The inherited
  // limit price of 3.00 must then be cleared.
  broker::Order sl = tp;
  sl.order_ref = "e2e_sl";
  sl.order_type = "STP";
  sl.lmt_price = 0;
  sl.aux_price = 1.50;
  auto tp_trade = b.bridge->place_order(*call, tp).value_or(nullptr);
  auto sl_trade = b.bridge->place_order(*call, sl).value_or(nullptr);
  ASSERT_NE(tp_trade, nullptr);
  ASSERT_NE(sl_trade, nullptr);
  // The stop must be at the gateway before the market moves. Otherwise the take-profit could fill
  // first and leave the group nothing to cancel.
  ASSERT_TRUE(wait_until([&] { return order_status(sl_trade->order_id()) == "PreSubmitted"; }));
  // The bid rises from 2.40 to 3.00 and meets the take-profit's limit, while staying well above
  // the stop at 1.50.
  quote(call->con_id, 3.00, 3.10);
  ASSERT_TRUE(b.until([&] { return b.bridge->get_order_status(tp_trade->order_id()) == "Filled"; }))
      << control({{"cmd", "orders"}}).dump();
  EXPECT_TRUE(b.until([&] { return b.bridge->get_order_status(sl_trade->order_id()) == "Cancelled"; }));
  EXPECT_TRUE(b.until([&] { return b.bridge->get_positions().value_or({}).empty(); }));
  // The stop's cancellation by its group must not be reported as a rejection.
  EXPECT_TRUE(b.rejections_seen().empty());
}

TEST_F(BridgeOverWire, ConnectivityLossAndRestoreFollowTheBridgesPolicy) {
  BridgeUnderTest b(gw.port());
  ASSERT_TRUE(b.bridge->connect(0));
  control({{"cmd", "connectivity_lost"}});
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB CRITICAL [1100]"); }));
  EXPECT_TRUE(wait_until([&] { return logs.contains("IB disconnected (error_1100)"); }));
  // The line is logged just before the listener is told.
  EXPECT_TRUE(wait_until([&] { return b.disconnected.load() >= 1; }));
  EXPECT_EQ(b.disconnected.load(), 1);
  control({{"cmd", "connectivity_restored"}});
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB connectivity restored [1102]"); }));
  // The first connect made the count 1, so 2 means the restore was announced as well.
  EXPECT_TRUE(wait_until([&] { return b.connected.load() >= 2; }));
  // The reconnect whose wait had begun still runs and leaves the bridge connected.
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB reconnected successfully") && !b.bridge->reconnecting(); },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(b.bridge->connected());
  EXPECT_EQ(b.bridge->account_id(), ACCOUNT);
}

TEST_F(BridgeOverWire, AGatewayRestartMidTradeGivesBackTheOrdersAndPositions) {
  BridgeUnderTest b(gw.port());
  ASSERT_TRUE(b.bridge->connect(0));
  auto call = quoted_call(b);
  ASSERT_TRUE(call.has_value());
  auto entry = b.bridge->place_order(*call, limit("BUY", 1, 2.50, "e2e_entry")).value_or(nullptr);
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(b.until([&] { return b.bridge->get_order_status(entry->order_id()) == "Filled"; }));
  auto tp = b.bridge->place_order(*call, limit("SELL", 1, 3.50, "e2e_tp")).value_or(nullptr);
  ASSERT_NE(tp, nullptr);
  // The exit rests, since its 3.50 limit is above the 2.40 bid. It must be working at the gateway
  // before the restart, or there would be no order to get back.
  ASSERT_TRUE(wait_until([&] { return order_status(tp->order_id()) == "Submitted"; }));

  control({{"cmd", "restart"}, {"seconds", 2}});
  ASSERT_TRUE(wait_until([&] { return b.disconnected.load() >= 1; }));
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB reconnected successfully") && b.bridge->connected(); },
                         std::chrono::seconds(60)));
  // Polled by order id, since the open orders may arrive only after the reconnect is announced.
  bool order_back = b.until([&] {
    for (const auto& t : b.bridge->get_open_orders().value_or({}))
      if (t->order_id() == tp->order_id()) return true;
    return false;
  });
  EXPECT_TRUE(order_back);
  EXPECT_TRUE(b.until([&] { return holds(b, call->con_id, 1); }));
}

TEST_F(BridgeOverWire, AReadOnlySessionRefusesOrdersAndAlertsOnce) {
  BridgeUnderTest b(gw.port());
  ASSERT_TRUE(b.bridge->connect(0));
  auto call = quoted_call(b);
  ASSERT_TRUE(call.has_value());
  // Switched on only after the connect and the qualification, so the orders are what run into it.
  control({{"cmd", "set_read_only"}, {"read_only", true}});
  auto first = b.bridge->place_order(*call, limit("BUY", 1, 2.50, "e2e_a")).value_or(nullptr);
  auto second = b.bridge->place_order(*call, limit("BUY", 1, 2.50, "e2e_b")).value_or(nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto refusals = [&] {
    int n = 0;
    for (const auto& l : logs.handler().lines())
      if (l.find("IB [321]:") != std::string::npos) ++n;
    return n;
  };
  // Both refusals must be in before the alerts are counted, or a second alert could come too late
  // to be noticed.
  ASSERT_TRUE(wait_until([&] { return refusals() == 2; }));
  auto seen = b.rejections_seen();
  // Two refused orders, yet one callback: the alert is for the session, which is also why its
  // order_id is 0.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].order_id, 0);
  EXPECT_EQ(seen[0].code, broker::err::VALIDATION);
  int alerts = 0;
  for (const auto& l : logs.handler().lines())
    if (l.find("IB Gateway API is in READ-ONLY mode") != std::string::npos) ++alerts;
  EXPECT_EQ(alerts, 1);
  EXPECT_TRUE(control({{"cmd", "positions"}}).empty());
  EXPECT_TRUE(b.bridge->connected());
}

TEST_F(BridgeOverWire, ThreeClientsOfOneAccountAtOnce) {
  // Held by pointer because a BridgeUnderTest cannot be moved when the vector grows.
  std::vector<std::unique_ptr<BridgeUnderTest>> bridges;
  for (int id : {10, 11, 12}) bridges.push_back(std::make_unique<BridgeUnderTest>(gw.port(), id));
  std::vector<std::thread> connects;
  // int and not bool: vector<bool> packs its elements into shared bits, so threads writing
  // neighbouring ones would race.
  std::vector<int> ok(3, 0);
  // The index is captured by value, since the loop changes it while the threads run.
  for (std::size_t i = 0; i < bridges.size(); ++i)
    connects.emplace_back([&, i] { ok[i] = bridges[i]->bridge->connect(0) ? 1 : 0; });
  for (auto& t : connects) t.join();
  EXPECT_EQ(ok, (std::vector<int>{1, 1, 1}));
  Json clients = control({{"cmd", "connected_clients"}});
  std::vector<int> ids = clients.get<std::vector<int>>();
  // The connects race, so the ids may be listed in any order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{10, 11, 12}));
  // A fill of one client's order shows in every client's positions.
  auto call = quoted_call(*bridges[1]);
  ASSERT_TRUE(call.has_value());
  auto t = bridges[1]->bridge->place_order(*call, limit("BUY", 1, 2.50, "e2e_11")).value_or(nullptr);
  ASSERT_NE(t, nullptr);
  for (auto& b : bridges) {
    EXPECT_TRUE(b->until([&] { return holds(*b, call->con_id, 1); }));
  }
}

}  // namespace
}  // namespace morvane

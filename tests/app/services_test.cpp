// The composition root over the simulated exchange: what is built, what a
// missing optional service leaves, when the link starts, and the intake
// order on the link's thread.
#include "app/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/demo_profile.h"
#include "broker/sim_client.h"
#include "engine/signal_queue.h"
#include "foundation/settings.h"
#include "positions/position_closer.h"
#include "positions/position_editor.h"
#include "positions/position_tracker.h"
#include "storage/local_db.h"
#include "support/fake_secret_store.h"
#include "support/qt_app.h"
#include "support/signed_signal.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "support/ws_test_server.h"

namespace morvane::app {
namespace {

constexpr const char* KEY = "services-test-key";

struct World {
  test::SimScenario sc{test::paced_clock(0.02)};
  test::FakeSecretStore secrets;
  std::string root = test::make_temp_dir("services");
  Settings settings{root + "/settings", secrets, system_clock()};
  test::WsTestServer server;
  VirtualClock link_clock{VirtualClock::Options{.auto_advance = false}};

  World() {
    test::ensure_qt_app();
    server.set_greeting({R"({"type": "welcome"})"});
    settings.set("device_token", "tok");
    settings.set("hmac_key", KEY);
  }

  ServicesOptions options() {
    ServicesOptions o;
    o.settings = &settings;
    o.clock = &sc.clock;
    o.db_path = root + "/data/local.db";
    o.broker_client = [this] { return std::make_unique<broker::SimClient>(sc.exchange); };
    o.pinned_port = 4002;
    o.link.base_url = server.base();
    o.link.device_id = [] { return std::string("dev-services"); };
    o.link.clock = &link_clock;
    o.link.max_tick_ms = 5;
    o.start_updater = false;
    o.make_market_data = [](MarketDataConnection::PortGetter, market_data_cache::Cache&) { return std::unique_ptr<MarketDataConnection>(); };
    o.make_manual_trade = [](equity::ManualTradeConnection::PortGetter) {
      return std::unique_ptr<equity::ManualTradeConnection>();
    };
    return o;
  }
};

TEST(Services, OptionalServicesThatCannotBeBuiltLeaveARunningEngineAndTheirLines) {
  test::LogCapture logs;
  World w;
  auto o = w.options();
  o.make_position_editor = []() -> std::unique_ptr<positions::PositionEditor> {
    throw std::runtime_error("editor broke");
  };
  o.make_market_data = [](MarketDataConnection::PortGetter, market_data_cache::Cache&) -> std::unique_ptr<MarketDataConnection> {
    throw std::runtime_error("no data client");
  };
  o.make_manual_trade = [](equity::ManualTradeConnection::PortGetter) -> std::unique_ptr<equity::ManualTradeConnection> {
    throw std::runtime_error("no manual client");
  };
  auto s = build_services(o);
  EXPECT_FALSE(s->position_editor);
  EXPECT_FALSE(s->market_data);
  EXPECT_FALSE(s->manual_trade);
  EXPECT_TRUE(logs.contains("ManualTradeConnection unavailable"));
  EXPECT_TRUE(logs.contains("no manual client"));
  EXPECT_TRUE(logs.contains("Failed to instantiate PositionEditor"));
  EXPECT_TRUE(logs.contains("editor broke"));
  EXPECT_TRUE(logs.contains("MarketDataConnection unavailable"));
  EXPECT_TRUE(logs.contains("no data client"));

  s->start();
  EXPECT_TRUE(logs.contains("Starting all services..."));
  EXPECT_TRUE(test::wait_until([&] { return s->ib->is_ready(); }));
  EXPECT_TRUE(s->queue->is_running_flag());
  EXPECT_TRUE(s->tracker->running());
  // The first recovery comes on its own once the broker is up.
  EXPECT_TRUE(test::wait_until([&] { return s->recovery_runs() >= 1; }));
  s->stop();
  s->stop();  // a second stop does nothing
  EXPECT_FALSE(s->ib->is_ready());
  EXPECT_FALSE(s->queue->is_running_flag());
}

// A database that cannot be opened (here a folder where the file belongs) is
// the build's failure, with its cause, and the half-built services go away quietly.
TEST(Services, ADatabaseThatCannotBeOpenedFailsTheBuildWithItsCause) {
  test::LogCapture logs;
  World w;
  auto o = w.options();
  std::filesystem::create_directories(o.db_path);
  try {
    build_services(o);
    FAIL() << "the services were built over an unopenable database";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("unable to open database file"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(logs.contains("Database init error: "));
}

TEST(Services, TheManualTradingConnectionStartsWithTheBrokerOnItsPortAndStopsWithTheServices) {
  World w;
  auto o = w.options();
  o.make_manual_trade = [&w](equity::ManualTradeConnection::PortGetter port) {
    return std::make_unique<equity::ManualTradeConnection>(
        port, w.settings, [&w] { return std::make_unique<broker::SimClient>(w.sc.exchange); }, w.sc.clock);
  };
  auto s = build_services(o);
  ASSERT_TRUE(s->manual_trade);
  EXPECT_FALSE(s->manual_trade->supervisor_running());  // not before the broker connects
  s->start();
  ASSERT_TRUE(test::wait_until([&] { return s->ib->is_ready() && s->manual_trade->connected(); }));
  auto clients = w.sc.exchange.connected_clients();
  EXPECT_NE(std::find(clients.begin(), clients.end(), 12), clients.end());
  // It tries the primary bridge's port of the moment first.
  EXPECT_EQ(s->manual_trade->port_order().front(), s->ib->port());
  s->stop();
  EXPECT_FALSE(s->manual_trade->connected());
  EXPECT_FALSE(s->manual_trade->supervisor_running());
  clients = w.sc.exchange.connected_clients();
  EXPECT_EQ(std::find(clients.begin(), clients.end(), 12), clients.end());
}

TEST(Services, TheLinkStartsOnlyWithATokenAndAKeyAndADemoKeyOnlyOnThisMachine) {
  struct Case {
    const char* name;
    std::string token, key, base;  // empty base: the test service
    std::string refusal;
  };
  const std::string demo_key = std::string(DEMO_KEY_PREFIX) + "abcdef0123";
  const std::vector<Case> cases = {
      {"no_token", "", KEY, "", "no device token is stored"},
      {"no_key", "tok", "", "", "no signing key is stored"},
      {"demo_key_elsewhere", "tok", demo_key, "wss://signals.example.com",
       "the demo signing key is refused for a service that is not on this machine"},
      {"demo_key_here", "tok", demo_key, "", ""},
      {"own_key", "tok", KEY, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    World w;
    w.settings.set("device_token", c.token);
    w.settings.set("hmac_key", c.key);
    auto o = w.options();
    if (!c.base.empty()) o.link.base_url = c.base;
    auto s = build_services(o);
    s->start();
    EXPECT_EQ(s->link_refusal(), c.refusal);
    EXPECT_EQ(s->ws->is_running(), c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_TRUE(logs.contains("Signal service link not started: " + c.refusal));
      EXPECT_TRUE(s->queue->is_running_flag());  // the engine runs without the link
    } else {
      EXPECT_TRUE(test::wait_until([&] { return s->ws->is_connected(); }));
    }
    s->stop();
  }
}

TEST(Services, TheQueueTakesASignalOnTheLinksThreadBeforeTheWindowHearsOfIt) {
  World w;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> told{0};
  auto unblock = [&] {
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
    }
    cv.notify_all();
  };
  auto s = build_services(w.options());
  // Released before the services go, whatever the test's end.
  struct Unblock {
    std::function<void()> fn;
    ~Unblock() { fn(); }
  } unblock_at_end{unblock};
  // A window that is busy: its callback holds the link's thread.
  s->on_signal = [&](const Json&) {
    ++told;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return release; });
  };
  s->start();
  ASSERT_TRUE(test::wait_until([&] { return s->ws->is_connected() && s->ib->is_ready(); }));
  const Json signal = test::signed_signal("sig-intake", w.sc.clock.now(), w.sc.exchange.today(), KEY);
  w.server.send(Json{{"type", "signal"}, {"payload", signal}}.dump());
  ASSERT_TRUE(test::wait_until([&] { return told.load() == 1; }));
  // The window is still busy, and the queue already works on the signal.
  EXPECT_TRUE(test::wait_until([&] { return s->db->get_trade("sig-intake").has_value(); }));
  unblock();
  s->stop();
}

}  // namespace
}  // namespace morvane::app

namespace morvane::app {
namespace {

// Two programs' services in one process: a lock one holds never reaches the other.
TEST(Services, TwoServicesSideBySideShareNoLockAndNoPhoneCache) {
  World wa, wb;
  auto a = build_services(wa.options());
  auto b = build_services(wb.options());

  auto held = a->locks.close.get("sig-both");
  ASSERT_TRUE(held->try_lock());
  EXPECT_FALSE(b->closer->close_lock_held("sig-both"));
  // Shared, B's close would wait out the 35 s lock wait and answer "Position close already in progress".
  EXPECT_EQ(b->closer->close_single("sig-both").value("error", ""), "Trade not found");
  held->unlock();

  ASSERT_TRUE(a->locks.close.all().try_lock());
  EXPECT_NE(b->closer->close_all().value("error", ""), "Close All already in progress");
  a->locks.close.all().unlock();

  auto editing = a->locks.edit.try_acquire("sig-both");
  ASSERT_TRUE(editing);
  EXPECT_TRUE(b->locks.edit.try_acquire("sig-both"));

  ExitPlacementLock placing(a->locks.exits, "sig-both");
  EXPECT_TRUE(ExitPlacementLock(b->locks.exits, "sig-both", std::try_to_lock).owns_lock());

  // What A's dashboard publishes is not what B's phone reads.
  a->mobile_cache.update(mobile::KEY_LAST_REJECTION, Json{{"error_code", 201}});
  a->mobile_cache.update(mobile::KEY_ORDERS, Json::array({Json{{"orderId", 7}}}));
  EXPECT_FALSE(b->mobile_cache.get(mobile::KEY_LAST_REJECTION));
  const auto orders = b->mobile_cache.get_snapshot();
  ASSERT_TRUE(orders.orders);
  EXPECT_TRUE(orders.orders->empty());
  EXPECT_EQ(orders.timestamp, 0.0);

  // Nor is A's market data B's.
  a->market_cache.update_spx(5812.5);
  a->market_cache.set_contract_bars("K", {{1773154800, 2.0, 2.1, 1.9, 2.05}});
  EXPECT_FALSE(b->market_cache.get_spx(0.0));
  EXPECT_TRUE(b->market_cache.get_contract_bars("K").empty());
}

}  // namespace
}  // namespace morvane::app

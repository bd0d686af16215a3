// The preflight checklist over the bridge on the simulated gateway, the
// signal link to the loopback test service and a real trade database.
#include "health/preflight.h"

#include <gtest/gtest.h>

#include "risk/mode_guard.h"
#include "storage/local_db.h"
#include "signals/ws_client.h"
#include "support/bridge_fixture.h"
#include "support/fake_settings.h"
#include "support/qt_app.h"
#include "support/ws_test_server.h"

namespace morvane {
namespace {

using Rows = std::vector<std::tuple<std::string, bool, std::string>>;

// Flattens the checklist's JSON rows into tuples, so that a whole run can be compared with one
// literal table. A row must have exactly the keys name, ok and message: the size check catches an
// extra key, and at() throws on a missing one.
Rows triples(const std::vector<Json>& maps) {
  Rows out;
  for (const auto& m : maps) {
    EXPECT_EQ(m.size(), 3u);
    out.emplace_back(m.at("name").get<std::string>(), m.at("ok").get<bool>(), m.at("message").get<std::string>());
  }
  return out;
}

class PreflightTest : public test::BridgeTest {
 protected:
  // The base fixture is built before db, so its settings and scenario clock already exist when the
  // database takes them.
  PreflightTest() : db(test::make_temp_dir("preflight") + "/data/local.db", *settings, sc.clock) {}

  // Null pointers stand for services that do not exist, and a null s falls back to the fixture's
  // settings. The checker is a temporary made for this one call, so a second run in the same test
  // looks at the bridge, link and settings afresh.
  Rows run(const WebSocketClient* ws, IBBridge* ib, LocalDB* local_db, const SettingsReader* s = nullptr) {
    return triples(PreflightCheck(ws, ib, local_db, s ? *s : *settings).run_all());
  }

  LocalDB db;
};

TEST_F(PreflightTest, BrokerDownAndNoServiceLink) {
  // With every port refused the bridge exists but stays unconnected, which is a different case
  // from the null bridge further down.
  refuse_all_ports();
  EXPECT_FALSE(make_bridge().connect(4002));
  // The failed connect may have left broker calls and log lines of its own. Both are cleared so
  // that what is checked below comes from the checklist alone.
  probe->clear_counts();
  logs.handler().clear();
  EXPECT_EQ(run(nullptr, bridge.get(), &db), (Rows{
                                                  {"Server Connection", false, "WebSocket not connected"},
                                                  {"IB Connected", false, "Not connected"},
                                                  {"IB Account", false, "No account"},
                                                  {"Mode Match", false, "IB not connected"},
                                                  {"Balance Available", false, "IB not connected"},
                                                  {"API Read/Write", false, "IB not connected"},
                                                  {"Local Database", true, "Writable"},
                                                  {"Trade Settings", true, "Qty=1, TP=ON, SL=OFF"},
                                                  {"System Ready", false, "Some checks failed"},
                                              }));
  // Local Database and Trade Settings pass, and the verdict row System Ready counts among the
  // nine, hence 2/9.
  EXPECT_TRUE(logs.contains("Preflight: 2/9 checks passed"));
  // The account rows are settled from the connection state: a broker that is down is not asked for
  // a summary.
  EXPECT_EQ(probe->calls("account_summary") + probe->calls("request_account_summary"), 0);

  // With no service at all every row is still there.
  auto bare = run(nullptr, nullptr, nullptr);
  // This one stops the test on failure, since bare[6] below would read past the end of a shorter
  // list.
  ASSERT_EQ(bare.size(), 9u);
  EXPECT_EQ(bare[6], std::make_tuple(std::string("Local Database"), false, std::string("Database not available")));
  EXPECT_TRUE(logs.contains("Preflight: 1/9 checks passed"));
}

TEST_F(PreflightTest, AllPassAgainstAConnectedBrokerAndAWelcomedService) {
  test::ensure_qt_app();
  test::WsTestServer server;
  server.set_greeting({R"({"type": "welcome"})"});
  test::FakeSettings link_settings{{"device_token", "tok-1"}, {"app_version", "1.0.1"}};
  VirtualClock link_clock{VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START}};
  WebSocketClient::Options o;
  o.base_url = server.base();
  o.device_id = [] { return std::string("dev-1"); };
  o.clock = &link_clock;
  o.max_tick_ms = 5;
  // The client is declared after the clock, settings and server it works with, so it is destroyed
  // before them.
  WebSocketClient ws(link_settings, o);
  ws.start();
  // The link comes up some time after start() returns. Running the checklist at once could still
  // find Server Connection failing.
  ASSERT_TRUE(test::wait_until([&] { return ws.is_connected(); }));

  connected_bridge(4002);
  // The expected balance goes through text::money. The literal $100,000.00 checked after the run
  // pins that text too, so a formatting error shared by both sides would still show.
  const std::string funds = text::money(sc.exchange.account_value("DU1234567", "AvailableFunds"), 2);
  EXPECT_EQ(run(&ws, bridge.get(), &db), (Rows{
                                              {"Server Connection", true, "WebSocket connected"},
                                              {"IB Connected", true, "gateway port 4002"},
                                              {"IB Account", true, "DU1234567"},
                                              {"Mode Match", true, "App=paper, IB=paper, Port=paper"},
                                              {"Balance Available", true, funds},
                                              {"API Read/Write", true, "Account API reachable"},
                                              {"Local Database", true, "Writable"},
                                              {"Trade Settings", true, "Qty=1, TP=ON, SL=OFF"},
                                              {"System Ready", true, "All checks passed"},
                                          }));
  EXPECT_EQ(funds, "$100,000.00");
  EXPECT_TRUE(logs.contains("Preflight: 9/9 checks passed"));

  // Only the link down: every other row passing still leaves the verdict failed.
  ws.stop();
  // Row 0 is the link and row 8 the verdict. The seven rows between them still pass, which gives
  // 7/9.
  auto rows = run(&ws, bridge.get(), &db);
  EXPECT_EQ(rows[0], std::make_tuple(std::string("Server Connection"), false, std::string("WebSocket not connected")));
  EXPECT_EQ(rows[8], std::make_tuple(std::string("System Ready"), false, std::string("Some checks failed")));
  EXPECT_TRUE(logs.contains("Preflight: 7/9 checks passed"));
}

TEST_F(PreflightTest, ConnectedRowsThatFail) {
  connected_bridge(7497);
  // Port 7497 gives a paper connection, so an app set to live fails Mode Match while IB Connected
  // still passes.
  settings->set("trading_mode", "live");
  // With an empty account summary on an open connection the balance falls to $0.00, which counts
  // as a failure, and API Read/Write fails as well.
  probe->set_summary_edit([](std::vector<broker::AccountValue>& values) { values.clear(); });
  test::FakeSettings trade{{"default_quantity", 2}, {"tp_enabled", false}, {"sl_enabled", false}};
  auto rows = run(nullptr, bridge.get(), &db, &trade);
  EXPECT_EQ(rows[1], std::make_tuple(std::string("IB Connected"), true, std::string("tws port 7497")));
  EXPECT_EQ(rows[3], std::make_tuple(std::string("Mode Match"), false, std::string("App=live, IB=paper, Port=paper")));
  EXPECT_EQ(rows[4], std::make_tuple(std::string("Balance Available"), false, std::string("$0.00")));
  EXPECT_EQ(rows[5],
            std::make_tuple(std::string("API Read/Write"), false, std::string("Could not read account summary")));
  // The row fails because TP and SL are both off. In the first test SL=OFF still passed, since TP
  // was on.
  EXPECT_EQ(rows[7], std::make_tuple(std::string("Trade Settings"), false, std::string("Qty=2, TP=OFF, SL=OFF")));

  // A negative balance is shown with its sign and fails.
  probe->set_summary_edit([](std::vector<broker::AccountValue>& values) {
    for (auto& v : values)
      if (v.tag == "AvailableFunds") v.value = "-1234.5";
  });
  // tp_enabled is left out and shows as ON, while the empty quantity is read as 0. With both
  // switches on, the quantity is what fails the row.
  test::FakeSettings empty_qty{{"default_quantity", ""}, {"sl_enabled", true}};
  rows = run(nullptr, bridge.get(), &db, &empty_qty);
  EXPECT_EQ(rows[4], std::make_tuple(std::string("Balance Available"), false, std::string("$-1,234.50")));
  EXPECT_EQ(rows[7], std::make_tuple(std::string("Trade Settings"), false, std::string("Qty=0, TP=ON, SL=ON")));
}

// The checklist's "Mode Match" row and the guard that refuses trades read the
// app mode the same way, whichever of the two keys holds it.
TEST_F(PreflightTest, ModeMatchRowAgreesWithTheModeGuard) {
  // Five values for each of the two keys give 25 pairs per connection, 50 in all. They include an
  // empty key, mixed case with spaces around it, and a word that is neither paper nor live.
  const std::vector<std::string> values{"", "paper", "live", " Live ", "demo"};
  sc.exchange.add_account("U777", 50000);
  sc.exchange.add_account("DU111", 50000);
  struct Connection {
    std::string account;
    int port;
  };
  make_bridge();
  for (const auto& conn : {Connection{"DU111", 4002}, Connection{"U777", 4001}}) {
    probe->set_accounts({conn.account});
    ASSERT_TRUE(bridge->connect(conn.port));
    for (const auto& trading : values) {
      for (const auto& ib : values) {
        settings->set("trading_mode", trading);
        settings->set("ib_mode", ib);
        // The guard's own answer is the expected value, not a table, so the row and the guard are
        // held together whatever the rule for reading the mode is.
        const bool guard_ok = ModeGuard(bridge.get(), *settings).check().ok;
        const auto rows = run_preflight(nullptr, bridge.get(), nullptr, *settings);
        ASSERT_EQ(rows[3].name, "Mode Match");
        EXPECT_EQ(rows[3].passed, guard_ok)
            << conn.account << " trading_mode='" << trading << "' ib_mode='" << ib << "': " << rows[3].detail;
      }
    }
    // The live connection passes only when the app says live, and so on.
    settings->set("trading_mode", "live");
    // ib_mode still holds "demo" from the last round of the inner loop, so trading_mode decides
    // here: live passes on 4001 with U777 and fails on 4002 with DU111.
    EXPECT_EQ(ModeGuard(bridge.get(), *settings).check().ok, conn.port == 4001);
    // One bridge serves both connections, so it is released before the next account and port are
    // tried.
    bridge->disconnect();
  }
}

}  // namespace
}  // namespace morvane

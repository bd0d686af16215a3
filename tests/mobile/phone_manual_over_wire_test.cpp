// A manual stock order from the phone over the wire protocol: the phone
// route, the manual trading connection on the socket client and the
// simulated gateway program; the order fills, the position is listed, and
// its close from the phone leaves the account flat.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "broker/client_factory.h"
#include "equity/manual_trade_connection.h"
#include "mobile/phone_server_fixture.h"
#include "support/sim_gateway_process.h"

namespace morvane {
namespace {

using test::wait_until;

TEST(PhoneManualOverWire, AStockOrderItsPositionAndItsCloseFromThePhone) {
  test::SimGatewayProcess gw(MORVANE_SIMGW_PATH, {"--start", std::to_string(static_cast<long>(test::SCENARIO_START))});
  ASSERT_TRUE(gw.ready()) << gw.output();
  test::PhoneServerFixture f([&](app::ServicesOptions& o) {
    SettingsStore* settings = o.settings;
    const int port = gw.port();
    o.make_manual_trade = [settings, port](equity::ManualTradeConnection::PortGetter) {
      return std::make_unique<equity::ManualTradeConnection>([port] { return port; }, *settings,
                                                             [] { return broker::make_tws_client(); });
    };
  });
  ASSERT_TRUE(wait_until([&] { return f.get("/api/manual/status").json() == Json{{"available", true}}; }));

  auto bought = f.post("/api/manual/stock", Json{{"symbol", "aapl"}, {"action", "buy"}, {"qty", 5}});
  ASSERT_EQ(bought.status, 200);
  ASSERT_EQ(bought.json()["ok"], true) << bought.body;
  EXPECT_EQ(bought.json()["symbol"], "AAPL");

  auto held = [&]() -> std::optional<Json> {
    const Json answer = f.get("/api/manual/positions").json();
    for (const auto& p : answer["positions"])
      if (p["symbol"] == "AAPL") return p;
    return std::nullopt;
  };
  std::optional<Json> aapl;
  ASSERT_TRUE(wait_until([&] { return (aapl = held()) && (*aapl)["qty"].get<double>() == 5.0; }));
  EXPECT_EQ((*aapl)["sec_type"], "STK");

  auto closed = f.post("/api/manual/close", Json{{"con_id", (*aapl)["con_id"]}});
  ASSERT_EQ(closed.status, 200);
  ASSERT_EQ(closed.json()["ok"], true) << closed.body;
  EXPECT_NE(closed.json()["order_ref"], bought.json()["order_ref"]);
  EXPECT_TRUE(wait_until([&] { return !held().has_value(); }));
}

}  // namespace
}  // namespace morvane

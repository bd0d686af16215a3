// The manual trading connection over the socket client against the simulated
// gateway program: a stock order fills, its position is reported as the
// gateway reports it (no exchange), and the close from that position goes
// out and leaves the account flat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/client_factory.h"
#include "equity/manual_trade_connection.h"
#include "support/fake_settings.h"
#include "support/sim_gateway_process.h"
#include "support/sim_scenario.h"
#include "support/wait_until.h"

namespace morvane::equity {
namespace {

using test::wait_until;

std::optional<Json> position_of(ManualTradeConnection& conn, const std::string& symbol) {
  for (const auto& p : conn.get_positions())
    if (p.value("symbol", "") == symbol) return p;
  return std::nullopt;
}

TEST(ManualTradeOverWire, AStockOrderItsPositionAndItsCloseFromThatPosition) {
  test::SimGatewayProcess gw(MORVANE_SIMGW_PATH, {"--start", std::to_string(static_cast<long>(test::SCENARIO_START))});
  ASSERT_TRUE(gw.ready()) << gw.output();
  test::FakeSettings settings;
  ManualTradeConnection conn([&] { return gw.port(); }, settings, [] { return broker::make_tws_client(); });
  conn.start();
  ASSERT_TRUE(wait_until([&] { return conn.connected(); }));

  Json bought = conn.place_stock("aapl", "buy", 5);
  ASSERT_TRUE(bought.value("ok", false)) << bought.dump();
  EXPECT_EQ(bought["symbol"], "AAPL");
  EXPECT_EQ(bought["order_ref"].get<std::string>().rfind(MANUAL_REF_PREFIX, 0), 0u);

  std::optional<Json> held;
  ASSERT_TRUE(wait_until([&] {
    held = position_of(conn, "AAPL");
    return held && (*held)["qty"].get<double>() == 5.0;
  }));
  EXPECT_EQ((*held)["sec_type"], "STK");
  EXPECT_TRUE((*held)["strike"].is_null());
  EXPECT_GT((*held)["avg_cost"].get<double>(), 0.0);
  EXPECT_GT((*held)["con_id"].get<long long>(), 0);

  // The gateway refuses an order without an exchange; the close still goes out.
  Json closed = conn.close_position((*held)["con_id"]);
  ASSERT_TRUE(closed.value("ok", false)) << closed.dump();
  EXPECT_EQ(closed["symbol"], "AAPL");
  EXPECT_NE(closed["order_ref"], bought["order_ref"]);
  EXPECT_TRUE(wait_until([&] { return !position_of(conn, "AAPL").has_value(); }));
  conn.stop();
  EXPECT_FALSE(conn.connected());
}

}  // namespace
}  // namespace morvane::equity

// The market-data connection over the socket client against the simulated
// gateway program without live data entitlement: the SPX line reaches the
// cache flagged delayed, and a chain lookup comes back with quotes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/client_factory.h"
#include "marketdata/market_data_connection.h"
#include "support/fake_settings.h"
#include "support/sim_gateway_process.h"
#include "support/sim_scenario.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

using test::wait_until;

TEST(MarketDataOverWire, DelayedSpxReachesTheCacheAndAChainLookupReturnsQuotes) {
  test::SimGatewayProcess gw(MORVANE_SIMGW_PATH,
                             {"--start", std::to_string(static_cast<long>(test::SCENARIO_START)), "--live-data", "0"});
  ASSERT_TRUE(gw.ready()) << gw.output();
  test::FakeSettings settings;
  market_data_cache::Cache cache(system_clock());
  // The primary bridge's port comes first in the scan.
  MarketDataConnection conn([&] { return gw.port(); }, settings, [] { return broker::make_tws_client(); },
                            system_clock(), cache);
  conn.start();
  ASSERT_TRUE(wait_until([&] { return conn.connected(); }));

  ASSERT_TRUE(wait_until([&] {
    conn.watch_spx();
    return cache.get_spx(0.0).has_value() && cache.get_underlying_delayed("SPX", 0.0).has_value();
  }));
  EXPECT_EQ(cache.get_underlying_delayed("SPX", 0.0), true);
  EXPECT_GT(*cache.get_spx(0.0), 0.0);

  auto expiries = conn.get_option_expiries("SPXW");
  ASSERT_FALSE(expiries.empty());
  auto strikes = conn.get_option_strikes("SPX", expiries.front(), 5);
  ASSERT_GE(strikes.size(), 4u);
  Json quotes = conn.get_chain_quotes("SPX", expiries.front(), strikes);
  ASSERT_FALSE(quotes.empty());
  const Json& first = quotes.begin().value();
  ASSERT_TRUE(first.contains("call"));
  EXPECT_TRUE(first["call"]["bid"].is_number());
  EXPECT_TRUE(first.contains("put"));
  conn.stop();
  EXPECT_FALSE(cache.get_spx(0.0).has_value());  // stop empties the cache
}

}  // namespace
}  // namespace morvane

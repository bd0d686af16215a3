#pragma once
// The program's services over the simulated exchange, for tests that build
// them in a private folder: the primary bridge pinned to the simulated
// gateway's port, no update check, no market-data or manual trading
// connection.
#include <memory>
#include <string>

#include "app/services.h"
#include "broker/sim_client.h"
#include "support/sim_scenario.h"

namespace morvane::test {

inline app::ServicesOptions sim_services_options(SimScenario& sc, SettingsStore& settings, const std::string& root) {
  app::ServicesOptions o;
  o.settings = &settings;
  o.clock = &sc.clock;
  o.db_path = root + "/data/local.db";
  o.broker_client = [&sc] { return std::make_unique<broker::SimClient>(sc.exchange); };
  o.pinned_port = 4002;
  o.start_updater = false;
  o.make_market_data = [](MarketDataConnection::PortGetter, market_data_cache::Cache&) { return std::unique_ptr<MarketDataConnection>(); };
  o.make_manual_trade = [](equity::ManualTradeConnection::PortGetter) {
    return std::unique_ptr<equity::ManualTradeConnection>();
  };
  return o;
}

}  // namespace morvane::test

// The demo's simulated signal service as the program meets it: its strategy
// selection API on the link's port, and the signals of its control port
// (their strategy, their ids, a price taken from the simulated gateway).
#include <gtest/gtest.h>

#include <set>

#include "common/text_format.h"
#include "signals/strategy_selection.h"
#include "support/fake_settings.h"
#include "support/qt_app.h"
#include "support/sim_gateway_process.h"
#include "support/test_env.h"

namespace morvane {
namespace {

struct SimSignal {
  std::string dir = test::make_temp_dir("simsignal");
  test::SimGatewayProcess gateway{MORVANE_SIMGW_PATH};
  test::SimGatewayProcess service{MORVANE_SIMSIGNAL_PATH, {}, 1,
                                  {"--key-file", dir + "/simsignal.key", "--gateway-control",
                                   "127.0.0.1:" + std::to_string(gateway.control_port())}};
  test::FakeSettings settings{{"device_token", "demo-device-token"}};

  SimSignal() { test::ensure_qt_app(); }
  // The program's own client of the selection request.
  std::string select(const std::vector<std::string>& ids) {
    StrategySelection::Options o;
    o.service_base = "ws://127.0.0.1:" + std::to_string(service.port());
    return StrategySelection(settings, o).submit(ids);
  }
  Json signal(const std::string& args) { return service.control_line("signal " + args); }
};

TEST(DemoSignalService, AcceptsASelectionOfItsOfferedStrategiesAndItsSignalsCarryTheFirst) {
  SimSignal s;
  ASSERT_TRUE(s.gateway.ready() && s.service.ready()) << s.service.output();
  // Until the user selects, the signals carry a strategy the settings offer.
  EXPECT_EQ(s.signal("SPXW 5800 C 2.00")["result"]["strategy_id"], "alpha_1");

  EXPECT_EQ(s.select({"alpha_3", "alpha_5"}), "");
  const Json listed = s.service.control_line("strategies")["result"];
  EXPECT_EQ(listed["selected"], Json({"alpha_3", "alpha_5"}));
  EXPECT_EQ(listed["offered"].size(), 7u);
  EXPECT_EQ(s.signal("SPXW 5800 C 2.00")["result"]["strategy_id"], "alpha_3");
  EXPECT_EQ(s.signal("SPXW 5800 C 2.00 alpha_5")["result"]["strategy_id"], "alpha_5");

  // Refused as the service refuses: the selection stays.
  EXPECT_EQ(s.select({"demo"}), "Unknown strategy: demo");
  EXPECT_EQ(s.select({}), "Select at least one strategy");
  EXPECT_EQ(s.service.control_line("strategies")["result"]["selected"], Json({"alpha_3", "alpha_5"}));
}

TEST(DemoSignalService, SignalIdsDifferWithinTheCharactersTheProgramShows) {
  SimSignal s;
  ASSERT_TRUE(s.service.ready()) << s.service.output();
  std::set<std::string> shown;
  for (int i = 0; i < 5; ++i) {
    const Json sent = s.signal("SPXW 5800 C 2.00");
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
    shown.insert(sent["result"]["signal_id"].get<std::string>().substr(0, 8));
  }
  EXPECT_EQ(shown.size(), 5u);
}

TEST(DemoSignalService, AMarketSignalIsPricedAFewTicksAboveTheGatewaysAsk) {
  SimSignal s;
  ASSERT_TRUE(s.gateway.ready() && s.service.ready()) << s.service.output();
  const Json today = s.gateway.control({{"cmd", "today"}})["result"];
  struct Case {
    double strike, bid, ask, price;
  } cases[] = {
      {5800, 6.00, 6.20, 6.60},  // 0.10 grid from 3.00
      {5850, 2.35, 2.40, 2.55},  // 0.05 grid below
  };
  for (const auto& c : cases) {
    const Json option = s.gateway.control(
        {{"cmd", "option"}, {"symbol", "SPX"}, {"expiry", today}, {"strike", c.strike}, {"right", "C"}, {"trading_class", "SPXW"}});
    ASSERT_TRUE(option.value("ok", false)) << option.dump();
    ASSERT_TRUE(s.gateway.control({{"cmd", "set_quote"}, {"con_id", option["result"]["con_id"]}, {"bid", c.bid}, {"ask", c.ask}})
                    .value("ok", false));
    const Json sent = s.signal("SPXW " + text::fixed(c.strike, 0) + " C market");
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
    EXPECT_DOUBLE_EQ(sent["result"]["entry_price"].get<double>(), c.price) << c.strike;
    EXPECT_EQ(sent["result"]["expiry"], today);
  }
  // Without a gateway to ask, a market signal is refused, not guessed.
  test::SimGatewayProcess alone{MORVANE_SIMSIGNAL_PATH, {}, 1, {"--key-file", s.dir + "/alone.key"}};
  const Json refused = alone.control_line("signal SPXW 5800 C market");
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
}

}  // namespace
}  // namespace morvane

// The balance checker over the bridge and the simulated exchange: the summary
// copy's life, the overview's figures and missing values, the funds test.
#include "risk/balance_checker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/bridge_fixture.h"
#include "support/scoped_env.h"

namespace morvane {
namespace {

constexpr const char* ACCOUNT = "DU1234567";

class BalanceTest : public test::BridgeTest {
 protected:
  // The checker's own clock, moved by hand: the bridge's clock runs ahead on its own.
  VirtualClock clock{VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START}};

  int summary_reads() const { return probe->calls("account_summary"); }

  // Replaces one tag's text in every summary answer; nullopt drops the tag.
  void edit_tag(const std::string& tag, std::optional<std::string> text) {
    probe->set_summary_edit([tag, text](std::vector<broker::AccountValue>& values) {
      for (auto& v : values)
        if (v.tag == tag && text) v.value = *text;
      if (!text) std::erase_if(values, [&](const broker::AccountValue& v) { return v.tag == tag; });
    });
  }
};

TEST_F(BalanceTest, BeforeAnyReadEveryFigureIsNotAvailable) {
  BalanceChecker checker(make_bridge(), clock);
  auto o = checker.get_account_overview();
  EXPECT_EQ(o.dump(),
            R"({"available_funds":"N/A","net_liquidation":"N/A","buying_power":"N/A","unrealized_pnl":"N/A",)"
            R"("realized_pnl":"N/A","excess_liquidity":"N/A","full_excess_liquidity":"N/A","cushion_pct":"N/A",)"
            R"("last_update":"Never"})");
  EXPECT_FALSE(checker.get_available_funds().has_value());
  EXPECT_FALSE(checker.get_net_liquidation().has_value());
  auto f = checker.check_sufficient_funds(480.0);
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.available, 0.0);
  EXPECT_DOUBLE_EQ(f.required, 528.0);
  EXPECT_EQ(summary_reads(), 0);
}

TEST_F(BalanceTest, OverviewsInsideTheCacheLifeCostOneRead) {
  test::ScopedEnv zone("TZ", "Pacific/Kiritimati");
  BalanceChecker checker(connected_bridge(), clock);
  probe->clear_counts();

  auto first = checker.get_account_overview();
  EXPECT_EQ(summary_reads(), 1);
  EXPECT_DOUBLE_EQ(first["available_funds"].get<double>(), sc.exchange.account_value(ACCOUNT, "AvailableFunds"));
  EXPECT_DOUBLE_EQ(first["net_liquidation"].get<double>(), sc.exchange.account_value(ACCOUNT, "NetLiquidation"));
  EXPECT_DOUBLE_EQ(first["buying_power"].get<double>(), sc.exchange.account_value(ACCOUNT, "BuyingPower"));
  EXPECT_DOUBLE_EQ(first["cushion_pct"].get<double>(), 100.0);
  // 2026-03-10 15:00:00 UTC on a Kiritimati machine clock (UTC+14).
  EXPECT_EQ(first["last_update"], "05:00:00");

  clock.advance(10);
  EXPECT_EQ(checker.get_account_overview(), first);
  EXPECT_EQ(checker.get_net_liquidation(), sc.exchange.account_value(ACCOUNT, "NetLiquidation"));
  EXPECT_EQ(summary_reads(), 1);

  clock.advance(21);
  auto third = checker.get_account_overview();
  EXPECT_EQ(summary_reads(), 2);
  EXPECT_EQ(third["last_update"], "05:00:31");

  // A lost broker keeps the last figures with their time, and asks it nothing.
  bridge->disconnect();
  clock.advance(60);
  EXPECT_EQ(checker.get_account_overview(), third);
  EXPECT_EQ(summary_reads(), 2);
}

TEST_F(BalanceTest, SufficiencyIsReadFreshWithTheSafetyFactor) {
  sc.exchange.add_account("DU500", 500.0);
  BalanceChecker checker(connected_bridge(), clock);
  probe->clear_counts();

  auto short_of = checker.check_sufficient_funds(480.0);
  EXPECT_FALSE(short_of.ok);
  EXPECT_DOUBLE_EQ(short_of.available, 500.0);
  EXPECT_DOUBLE_EQ(short_of.required, 528.0);
  EXPECT_TRUE(logs.contains("Insufficient funds: available=$500.00 required=$528.00 (cost=$480.00 × 1.1)"));

  auto enough = checker.check_sufficient_funds(400.0, 1.25);
  EXPECT_TRUE(enough.ok);
  EXPECT_DOUBLE_EQ(enough.required, 500.0);
  // Both tests went to the broker, though the copy was seconds old.
  EXPECT_EQ(summary_reads(), 2);

  // After a fill the next figures come from the broker at once.
  sc.exchange.set_cash("DU500", 320.0);
  ASSERT_TRUE(test::wait_until(
      [&] { return bridge->get_account_summary().value_or(Json::object())["AvailableFunds"] == "320.00"; }));
  EXPECT_EQ(checker.get_available_funds(), 500.0);
  checker.refresh_after_fill();
  EXPECT_EQ(checker.get_available_funds(), 320.0);
}

TEST_F(BalanceTest, UnreadableAndMissingFigures) {
  BalanceChecker checker(connected_bridge(), clock);
  edit_tag("Cushion", "0.25");
  EXPECT_DOUBLE_EQ(checker.get_account_overview()["cushion_pct"].get<double>(), 25.0);

  edit_tag("Cushion", std::nullopt);
  clock.advance(31);
  auto o = checker.get_account_overview();
  EXPECT_EQ(o["cushion_pct"], "N/A");

  probe->set_summary_edit([](std::vector<broker::AccountValue>& values) {
    for (auto& v : values) {
      if (v.tag == "NetLiquidation") v.value = "abc";
      if (v.tag == "AvailableFunds") v.value = "n/a";
      if (v.tag == "Cushion") v.value = "high";
    }
    std::erase_if(values, [](const broker::AccountValue& v) { return v.tag == "RealizedPnL"; });
  });
  // The forced read keeps the new copy but cannot answer from it.
  EXPECT_FALSE(checker.get_available_funds(true).has_value());
  EXPECT_TRUE(logs.contains("Failed to get account data: could not convert string to float: 'n/a'"));
  EXPECT_FALSE(checker.get_available_funds().has_value());
  EXPECT_TRUE(logs.contains("Invalid cached AvailableFunds value: 'n/a'"));
  EXPECT_FALSE(checker.get_net_liquidation().has_value());
  EXPECT_TRUE(logs.contains("Invalid cached NetLiquidation value: abc"));
  o = checker.get_account_overview();
  EXPECT_EQ(o["available_funds"], "n/a");
  EXPECT_EQ(o["net_liquidation"], "abc");
  EXPECT_EQ(o["realized_pnl"], "N/A");
  EXPECT_EQ(o["cushion_pct"], "N/A");
  EXPECT_TRUE(o["unrealized_pnl"].is_number());

  // An infinite balance is no balance: the funds test refuses.
  edit_tag("AvailableFunds", "inf");
  EXPECT_FALSE(checker.check_sufficient_funds(100.0).ok);
  EXPECT_EQ(checker.get_account_overview()["available_funds"], "inf");

  // An empty answer keeps the last copy.
  probe->set_summary_edit([](std::vector<broker::AccountValue>& values) { values.clear(); });
  EXPECT_FALSE(checker.get_available_funds(true).has_value());
  EXPECT_EQ(checker.get_account_overview()["available_funds"], "inf");
}

}  // namespace
}  // namespace morvane

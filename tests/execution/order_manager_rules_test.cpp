// The entry's rules apart from the fill: session times and good-till-date in
// both DST seasons (the host in a far zone), the cap, the timeout setting,
// the balance check with other executions in flight, and the repricing
// candidate.
#include <gtest/gtest.h>

#include <cmath>

#include "execution/order_manager_probe.h"
#include "order_manager_fixture.h"

namespace morvane {
namespace {

using test::FixedQueue;
using test::OrderManagerTest;

class OrderRulesTest : public OrderManagerTest {
 protected:
  // The rules of a manager whose clock stands still at `epoch`.
  OrderManagerProbe at_time(double epoch, const Json& sig, const Json& snapshot = Json{{"default_quantity", 1}}) {
    clocks.push_back(std::make_unique<VirtualClock>(VirtualClock::Options{.auto_advance = false, .start_epoch = epoch}));
    managers.push_back(std::make_unique<OrderManager>(*bridge, *db, *placements, sig, std::optional<SettingsSnapshot>(snapshot),
                                                      hooks, *clocks.back(), &slot));
    return OrderManagerProbe(*managers.back());
  }
  Json manual(const std::string& expiry) {
    return signal("manual-abc", {{"manual_trade", true}, {"expiry", expiry}, {"quantity", 2}});
  }
  std::vector<std::unique_ptr<VirtualClock>> clocks;
};

TEST_F(OrderRulesTest, GoodTillDateOfManualAndServiceSignals) {
  struct Case {
    const char* what;
    double epoch;
    Json sig;
    Json snapshot;
    std::string gtd;
  };
  const std::vector<Case> cases{
      // Friday 20:00 Eastern, a contract of next week: Monday 09:34 Eastern in UTC.
      {"friday night, summer", 1783728000.0, manual("20260717"), Json::object(), "20260713-13:34:00"},
      {"friday night, winter", 1797037200.0, manual("20261218"), Json::object(), "20261214-14:34:00"},
      // After 16:00 Eastern on the expiry day: the next open lies past the close.
      {"after close on expiry day", 1773176400.0, manual("20260310"), Json::object(), "20260310-21:04:00"},
      {"service, timeout 600", 1773176400.0, signal("svc-1"), Json{{"entry_timeout_seconds", 600}},
       "20260310-21:11:00"},
      {"service, timeout 120", 1773176400.0, signal("svc-2"), Json{{"entry_timeout_seconds", 120}},
       "20260310-21:04:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(at_time(c.epoch, c.sig, c.snapshot).good_till_date(), c.gtd) << c.what;
}

TEST_F(OrderRulesTest, SessionOpenAndCloseInEasternTime) {
  // Saturday 11:00 EDT: Monday 09:30 EDT.
  EXPECT_DOUBLE_EQ(at_time(1773500400.0, manual("20260320")).next_session_open(), 1773667800.0);
  // Inside the session (Tuesday 11:00 EST): now.
  EXPECT_DOUBLE_EQ(at_time(1797350400.0, manual("20261215")).next_session_open(), 1797350400.0);
  // 16:00 EST on 2026-12-15 is 21:00 UTC.
  EXPECT_DOUBLE_EQ(*at_time(1797350400.0, manual("20261215")).contract_session_close(), 1797368400.0);
  EXPECT_FALSE(at_time(1797350400.0, manual("2026-12-15")).contract_session_close());
}

TEST_F(OrderRulesTest, FixedOffsetFallbackFollowsTheMonth) {
  // 2026-07-11 00:00 UTC is 20:00 on Friday at UTC-4.
  auto summer = OrderManagerProbe::eastern_fixed_offset(1783728000.0);
  EXPECT_EQ(summer.day, 10);
  EXPECT_EQ(summer.hour, 20);
  EXPECT_EQ(summer.weekday, 5);
  // 2026-12-12 01:00 UTC is 20:00 on Friday at UTC-5.
  auto winter = OrderManagerProbe::eastern_fixed_offset(1797037200.0);
  EXPECT_EQ(winter.day, 11);
  EXPECT_EQ(winter.hour, 20);
  EXPECT_DOUBLE_EQ(OrderManagerProbe::eastern_fixed_to_utc(2026, 12, 14, 9, 30, 0), 1797258600.0);
  EXPECT_DOUBLE_EQ(OrderManagerProbe::eastern_fixed_to_utc(2026, 7, 13, 9, 30, 0), 1783949400.0);
}

TEST_F(OrderRulesTest, EntryCapFromSignalCustomSettingOrManualPrice) {
  struct Case {
    Json mode, custom;
    bool manual;
    double price, cap;
  };
  const std::vector<Case> cases{
      {nullptr, nullptr, false, 3.04, 3.00},  {nullptr, nullptr, false, 2.99, 3.00},
      {"custom", 2.43, false, 3.04, 2.45},    {"CUSTOM", 1.5, false, 3.04, 1.50},
      {"custom", 0, false, 3.04, 3.00},       {"custom", 2.43, true, 1.02, 1.00},
      {nullptr, nullptr, false, 0, 0.0},      {nullptr, nullptr, false, -1, 0.0},
  };
  for (const auto& c : cases) {
    settings->set("entry_cap_mode", c.mode);
    settings->set("entry_cap_custom_price", c.custom);
    Json sig = c.manual ? manual("20260320") : signal("cap");
    sig["entry_price"] = c.price;
    EXPECT_DOUBLE_EQ(at_time(1773176400.0, sig).entry_cap_price(), c.cap)
        << c.mode << " " << c.custom << " " << c.price;
  }
  EXPECT_TRUE(logs.contains(
      "entry_cap_mode=custom but entry_cap_custom_price is invalid (0); falling back to signal price"));
}

TEST_F(OrderRulesTest, EntryTimeoutSetting) {
  const std::vector<std::pair<Json, int>> cases{{600, 600}, {10, 10}, {7200, 7200}, {0, 180},   {"", 180},
                                                {5, 180},   {7201, 180}, {"abc", 180}, {"300", 300}};
  for (const auto& [value, want] : cases)
    EXPECT_EQ(at_time(1773176400.0, signal("t"), Json{{"entry_timeout_seconds", value}}).entry_timeout_seconds(),
              want)
        << value;
  EXPECT_TRUE(logs.contains("entry_timeout_seconds=7201 out of range [10,7200]; using default 180"));
}

TEST_F(OrderRulesTest, BalanceCountsOnlyOtherExecutionsInFlight) {
  sc.exchange.set_cash("DU1234567", 1000.0);
  ASSERT_TRUE(test::wait_until([&] {
    auto a = bridge->refresh_account_data().value_or(Json::object());
    return a.contains("available") && a["available"].get<double>() == 1000.0;
  }));
  FixedQueue q;
  slot.set(&q);
  // Cap 2.00, quantity 4: 880 required, and this signal's own 880 reserved.
  struct Case {
    double others;
    bool pass;
  };
  for (const auto& c : std::vector<Case>{{0, true}, {110, true}, {220, false}}) {
    q.reserved["bal"] = 880.0;
    q.committed = 880.0 + c.others;
    EXPECT_EQ(at_time(1773176400.0, signal("bal"), Json{{"default_quantity", 4}}).balance_ok(), c.pass)
        << c.others;
  }
  EXPECT_TRUE(logs.contains("Insufficient balance: effective=$780.00 (available=$1000.00 - other_committed=$220.00) "
                            "< required=$880.00"));
  slot.clear_if(&q);
  // No queue: nothing committed by others.
  EXPECT_TRUE(at_time(1773176400.0, signal("bal"), Json{{"default_quantity", 4}}).balance_ok());
}

TEST_F(OrderRulesTest, RepricingCandidateStaysCapSafeAndMeaningfullyLower) {
  Json sig = signal("cand", {{"entry_price", 3.0}});
  struct Case {
    double bid, ask;
    std::optional<double> last_limit;
    std::optional<double> want;
  };
  const std::vector<Case> cases{
      {2.35, 2.45, 3.00, 2.50},          // 2.40 + 0.10
      {2.40, 2.50, 2.50, std::nullopt},  // 2.55 is not below 2.50 - 0.025
      {2.30, 2.40, 2.50, 2.45},          // 2.35 + 0.10
      {2.90, 3.10, std::nullopt, 3.00},  // 3.00 + 0.20 capped at 3.00
      {0.50, 0.60, std::nullopt, 0.60},  // below 1.00: + 0.05
      {3.10, 3.30, std::nullopt, std::nullopt},  // above the cap
  };
  for (const auto& c : cases) {
    sc.quote(call, c.bid, c.ask);
    OrderManagerProbe m = at_time(1773176400.0, sig);
    auto got = test::wait_until([&] {
      bridge->sleep(0.2);
      auto p = bridge->get_current_price("SPXW", test::kStrike, "C", sc.exchange.today()).value_or(std::nullopt);
      return p && std::abs(*p - (c.bid + c.ask) / 2) < 1e-9;
    });
    ASSERT_TRUE(got);
    auto cand = m.entry_candidate(c.last_limit);
    ASSERT_EQ(cand.has_value(), c.want.has_value()) << c.bid;
    if (cand) {
      EXPECT_DOUBLE_EQ(*cand, *c.want) << c.bid;
    }
  }
  EXPECT_DOUBLE_EQ(OrderManagerProbe::aggression_cushion(0.50), 0.05);
  EXPECT_DOUBLE_EQ(OrderManagerProbe::aggression_cushion(2.00), 0.10);
  EXPECT_DOUBLE_EQ(OrderManagerProbe::aggression_cushion(3.00), 0.20);
}

TEST_F(OrderRulesTest, QuantityAndManualTradeMarks) {
  EXPECT_EQ(at_time(1773176400.0, manual("20260320")).quantity(), 2);
  EXPECT_TRUE(at_time(1773176400.0, manual("20260320")).manual_trade());
  Json marked = signal("manual-x1", {{"strategy_id", "manual"}, {"initiated_by", "user_manual"}, {"quantity", 5}});
  EXPECT_TRUE(at_time(1773176400.0, marked).manual_trade());
  // Without the flag the quantity of the signal is not used.
  EXPECT_EQ(at_time(1773176400.0, marked, Json{{"default_quantity", 3}}).quantity(), 3);
  EXPECT_FALSE(at_time(1773176400.0, signal("test-1", {{"quantity", 5}})).manual_trade());
}

}  // namespace
}  // namespace morvane

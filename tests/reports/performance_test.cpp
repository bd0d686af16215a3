// Realized results per day and per strategy over a real trade database.
#include "reports/performance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/test_env.h"
#include "support/trade_rows.h"

namespace morvane {
namespace {

using test::insert_trade_row;

class PerformanceTest : public test::DbTest {
 protected:
  // A closed trade with a fill of 1.0 for one contract, exiting at `exit` on
  // `closed_at`, with `more` columns over those.
  void closed(const std::string& id, const std::string& closed_at, const Json& exit, const Json& more = Json::object()) {
    Json row = {{"signal_id", id}, {"state", "closed"},  {"strategy_id", "s1"}, {"fill_price", 1.0},
                {"fill_qty", 1},   {"exit_price", exit}, {"closed_at", closed_at}};
    for (const auto& [k, v] : more.items()) row[k] = v;
    insert_trade_row(db(), row);
  }
};

TEST(ReportDays, WholeNumberHeldInRange) {
  const std::vector<std::pair<Json, int>> cases = {
      {nullptr, 30}, {0, 30}, {400, 365}, {-5, 1}, {7, 7}, {7.9, 7}, {"90", 90}, {"soon", 30}, {365, 365}, {1, 1}};
  for (const auto& [days, expected] : cases) EXPECT_EQ(report_days(days), expected) << days.dump();
}

// One trade per case: what the P&L rule makes of it.
TEST_F(PerformanceTest, RealizedRuleOfOneTrade) {
  struct Case {
    const char* what;
    Json columns;
    bool counted;
    double pnl;
    int wins, losses;
    double win_rate;
  };
  const Case cases[] = {
      {"win", {{"fill_price", 2.0}, {"exit_price", 3.0}, {"fill_qty", 2}}, true, 200.0, 1, 0, 100.0},
      {"loss of cents", {{"fill_price", 2.35}, {"exit_price", 2.1}, {"fill_qty", 1}}, true, -25.0, 0, 1, 0.0},
      {"expired without exit price loses the premium",
       {{"fill_price", 2.0}, {"exit_price", nullptr}, {"fill_qty", nullptr}, {"quantity_requested", 3},
        {"exit_reason", "expired_worthless"}},
       true, -600.0, 0, 1, 0.0},
      {"fill_qty 0 falls back to the requested quantity",
       {{"fill_price", 1.0}, {"exit_price", 1.5}, {"fill_qty", 0}, {"quantity_requested", 2}}, true, 100.0, 1, 0,
       100.0},
      {"flat trade counts but is neither", {{"fill_price", 1.2}, {"exit_price", 1.2}}, true, 0.0, 0, 0, 0.0},
      {"no exit price and no expiry", {{"exit_price", nullptr}, {"exit_reason", "external_close"}}, false, 0, 0, 0, 0},
      {"exit reason merely containing expired_",
       {{"exit_price", nullptr}, {"exit_reason", "not_expired_x"}}, false, 0, 0, 0, 0},
      {"fill price that is not a number", {{"fill_price", "n/a"}}, false, 0, 0, 0, 0},
      {"no fill price", {{"fill_price", nullptr}}, false, 0, 0, 0, 0},
      {"no quantity at all", {{"fill_qty", nullptr}, {"quantity_requested", 0}}, false, 0, 0, 0, 0},
      {"not closed", {{"state", "monitoring"}}, false, 0, 0, 0, 0},
      {"no close time", {{"closed_at", nullptr}}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db().execute("DELETE FROM trade_log");
    closed("t1", "2026-12-14T15:00:00.000000+00:00", 1.5, c.columns);
    auto days = get_multiday_performance(db());
    auto strategies = get_strategy_breakdown(db());
    if (!c.counted) {
      EXPECT_TRUE(days.empty());
      EXPECT_TRUE(strategies.empty());
      continue;
    }
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0], (Json{{"date", "2026-12-14"}, {"pnl", c.pnl}, {"trades", 1}, {"wins", c.wins},
                             {"losses", c.losses}, {"win_rate", c.win_rate}}));
    ASSERT_EQ(strategies.size(), 1u);
    EXPECT_EQ(strategies[0], (Json{{"strategy", "s1"}, {"pnl", c.pnl}, {"trades", 1}, {"wins", c.wins},
                                   {"losses", c.losses}, {"win_rate", c.win_rate}, {"avg_pnl", c.pnl}}));
  }
}

// Days are the UTC dates of the close; days without a counted trade do not
// use up the period, and the breakdown covers exactly the daily report's days.
TEST_F(PerformanceTest, PeriodIsTheNewestDaysWithTrades) {
  closed("old", "2026-11-20T16:00:00.000000+00:00", 3.0, {{"strategy_id", "old_only"}});
  closed("mid-a", "2026-12-01T23:59:59.000000+00:00", 1.5, {{"strategy_id", "a"}});
  closed("mid-b", "2026-12-01T01:00:00.000000+00:00", 0.5, {{"strategy_id", "b"}});
  closed("new-a", "2026-12-10T12:00:00.000000+00:00", 2.0, {{"strategy_id", "a"}});
  // Closed without an exit on a newer day: that day does not count.
  closed("new-none", "2026-12-12T12:00:00.000000+00:00", nullptr, {{"strategy_id", "c"}});

  auto two = get_multiday_performance(db(), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (Json{{"date", "2026-12-10"}, {"pnl", 100.0}, {"trades", 1}, {"wins", 1}, {"losses", 0},
                          {"win_rate", 100.0}}));
  EXPECT_EQ(two[1], (Json{{"date", "2026-12-01"}, {"pnl", 0.0}, {"trades", 2}, {"wins", 1}, {"losses", 1},
                          {"win_rate", 50.0}}));

  auto by_strategy = get_strategy_breakdown(db(), 2);
  ASSERT_EQ(by_strategy.size(), 2u);
  EXPECT_EQ(by_strategy[0], (Json{{"strategy", "a"}, {"pnl", 150.0}, {"trades", 2}, {"wins", 2}, {"losses", 0},
                                  {"win_rate", 100.0}, {"avg_pnl", 75.0}}));
  EXPECT_EQ(by_strategy[1]["strategy"], "b");

  // The default period reaches the old day; a period of one the newest alone.
  EXPECT_EQ(get_multiday_performance(db()).size(), 3u);
  EXPECT_EQ(get_strategy_breakdown(db()).front()["strategy"], "old_only");
  auto one = get_strategy_breakdown(db(), -5);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["trades"], 1);
}

TEST_F(PerformanceTest, StrategyOrderNamesAndAverages) {
  const std::string day = "2026-12-14T";
  // Read newest first: "late" is met before "early"; both make exactly 50.
  closed("t-early", day + "10:00:00.000000+00:00", 1.5, {{"strategy_id", "early"}});
  closed("t-late", day + "11:00:00.000000+00:00", 1.5, {{"strategy_id", "late"}});
  // Both show 10.0 once rounded; the unrounded sums decide.
  closed("t-lo", day + "12:00:00.000000+00:00", 1.10001, {{"strategy_id", "lo"}});
  closed("t-hi", day + "09:00:00.000000+00:00", 1.10004, {{"strategy_id", "hi"}});
  // Absent, empty and blank strategies are one "unknown"; names are trimmed.
  closed("t-null", day + "08:00:00.000000+00:00", 0.9, {{"strategy_id", nullptr}});
  closed("t-empty", day + "08:01:00.000000+00:00", 0.9, {{"strategy_id", ""}});
  closed("t-blank", day + "08:02:00.000000+00:00", 1.0, {{"strategy_id", "  "}});
  closed("t-pad", day + "08:03:00.000000+00:00", 1.0, {{"strategy_id", " hi "}});
  // The average comes from the unrounded sum: 0.034 / 2 is 0.02, while the
  // rounded 0.03 / 2 would give 0.01.
  closed("t-avg1", day + "07:00:00.000000+00:00", 1.00017, {{"strategy_id", "avg"}});
  closed("t-avg2", day + "07:01:00.000000+00:00", 1.00017, {{"strategy_id", "avg"}});

  auto rows = get_strategy_breakdown(db());
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["strategy"].get<std::string>());
  ASSERT_EQ(order, (std::vector<std::string>{"late", "early", "hi", "lo", "avg", "unknown"}));
  EXPECT_EQ(rows[2], (Json{{"strategy", "hi"}, {"pnl", 10.0}, {"trades", 2}, {"wins", 1}, {"losses", 0},
                           {"win_rate", 100.0}, {"avg_pnl", 5.0}}));
  EXPECT_EQ(rows[3]["pnl"], 10.0);
  EXPECT_EQ(rows[4]["pnl"], 0.03);
  EXPECT_EQ(rows[4]["avg_pnl"], 0.02);
  EXPECT_EQ(rows[5], (Json{{"strategy", "unknown"}, {"pnl", -20.0}, {"trades", 3}, {"wins", 0}, {"losses", 2},
                           {"win_rate", 0.0}, {"avg_pnl", -6.67}}));
}

TEST_F(PerformanceTest, FailingQueryGivesEmptyReportsAndLogs) {
  closed("t1", "2026-12-14T15:00:00.000000+00:00", 1.5);
  db().execute("DROP TABLE trade_log");
  test::LogCapture logs;
  EXPECT_TRUE(get_multiday_performance(db()).empty());
  EXPECT_TRUE(get_strategy_breakdown(db()).empty());
  EXPECT_TRUE(logs.contains("get_multiday_performance query error: no such table: trade_log"));
  EXPECT_TRUE(logs.contains("get_strategy_breakdown query error: no such table: trade_log"));
}

}  // namespace
}  // namespace morvane

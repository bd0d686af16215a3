// The trade-history CSV over a real trade database, compared byte for byte.
#include "reports/trade_exporter.h"

#include <gtest/gtest.h>

#include <string>

#include "support/db_fixture.h"
#include "support/test_env.h"
#include "support/trade_rows.h"

namespace morvane {
namespace {

using test::insert_trade_row;

const std::string kHeader =
    "signal_id,strategy_id,symbol,expiry,strike,right,state,created_at,fill_time,fill_price,fill_qty,tp_price,"
    "sl_price,exit_price,exit_reason,closed_at,commission,commission_currency,realized_pnl,realized_pnl_pct\r\n";

class TradeExporterTest : public test::DbTest {};

TEST_F(TradeExporterTest, RowsByteForByte) {
  // Newest close first; an equal close time is ordered by the newer update.
  insert_trade_row(db(), {{"signal_id", "tp-1"}, {"strategy_id", "s1"}, {"symbol", "SPXW"}, {"expiry", "20261215"},
                          {"strike", 5800}, {"right", "C"}, {"state", "closed"},
                          {"created_at", "2026-12-15T14:30:00.000000+00:00"},
                          {"fill_time", "2026-12-15T14:30:05.000000+00:00"}, {"fill_price", 2.35}, {"fill_qty", 2},
                          {"tp_price", 3.05}, {"sl_price", nullptr}, {"exit_price", 3.05},
                          {"exit_reason", "tp_hit, confirmed"}, {"closed_at", "2026-12-15T15:00:00.000000+00:00"},
                          {"commission", 1.3}, {"commission_currency", "USD"},
                          {"updated_at", "2026-12-15T15:00:01.000000+00:00"}});
  // A note with quotes and a line break inside; fill 1.5 exit 0.0 via expiry.
  insert_trade_row(db(), {{"signal_id", "exp-2"}, {"strategy_id", "say \"hi\"\nbye"}, {"strike", 5795.5},
                          {"right", "P"}, {"state", "closed"}, {"created_at", "2026-12-14T14:30:00.000000+00:00"},
                          {"fill_price", 1.5}, {"quantity_requested", 1}, {"exit_reason", "expired_worthless"},
                          {"closed_at", "2026-12-15T15:00:00.000000+00:00"},
                          {"updated_at", "2026-12-15T15:00:00.500000+00:00"}});
  // Closed without an exit price and without an expiry: both figures empty;
  // a fill of 0 gives a P&L but no percentage.
  insert_trade_row(db(), {{"signal_id", "ext-3"}, {"state", "closed"}, {"fill_price", 2.0}, {"fill_qty", 1},
                          {"exit_reason", "external_close"}, {"closed_at", "2026-12-13T15:00:00.000000+00:00"}});
  insert_trade_row(db(), {{"signal_id", "free-4"}, {"state", "closed"}, {"fill_price", 0.0}, {"fill_qty", 1},
                          {"exit_price", 0.2}, {"closed_at", "2026-12-12T15:00:00.000000+00:00"}});
  // Not closed: never exported.
  insert_trade_row(db(), {{"signal_id", "open-5"}, {"state", "monitoring"}, {"fill_price", 2.0}, {"fill_qty", 1}});

  const std::string expected =
      kHeader +
      "tp-1,s1,SPXW,20261215,5800.0,C,closed,2026-12-15T14:30:00.000000+00:00,2026-12-15T14:30:05.000000+00:00,"
      "2.35,2,3.05,,3.05,\"tp_hit, confirmed\",2026-12-15T15:00:00.000000+00:00,1.3,USD,140.0,29.79\r\n"
      "exp-2,\"say \"\"hi\"\"\nbye\",SPXW,,5795.5,P,closed,2026-12-14T14:30:00.000000+00:00,,1.5,,,,,"
      "expired_worthless,2026-12-15T15:00:00.000000+00:00,,,-150.0,-100.0\r\n"
      "ext-3,,SPXW,,,,closed,2026-12-15T14:30:00.000000+00:00,,2.0,1,,,,external_close,"
      "2026-12-13T15:00:00.000000+00:00,,,,\r\n"
      "free-4,,SPXW,,,,closed,2026-12-15T14:30:00.000000+00:00,,0.0,1,,,0.2,,2026-12-12T15:00:00.000000+00:00,,,"
      "20.0,\r\n";
  TradeHistoryCsv csv = build_trade_history(db());
  EXPECT_EQ(csv.text, expected);
  // Data rows, not lines: the quoted line break is inside one row.
  EXPECT_EQ(csv.rows, 4u);
  EXPECT_EQ(build_trade_history_csv(db()), expected);

  // A limit keeps the newest rows; 0 means the default.
  EXPECT_EQ(build_trade_history(db(), 1).rows, 1u);
  EXPECT_EQ(build_trade_history(db(), 0).rows, 4u);
}

TEST(CsvField, FormsAndQuoting) {
  const std::pair<Json, std::string> cases[] = {
      {nullptr, ""},         {"", ""},           {"plain", "plain"},      {2, "2"},
      {-7, "-7"},            {5800.0, "5800.0"}, {2.35, "2.35"},          {-150.0, "-150.0"},
      {0.1 + 0.2, "0.30000000000000004"},        {"a,b", "\"a,b\""},      {"cr\rx", "\"cr\rx\""},
      {"q\"", "\"q\"\"\""},  {" lead ", " lead "}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(csv_field(value), expected) << value.dump();
}

TEST_F(TradeExporterTest, HeaderAloneWhenNothingClosedOrTheQueryFails) {
  insert_trade_row(db(), {{"signal_id", "open-1"}, {"state", "monitoring"}});
  TradeHistoryCsv none = build_trade_history(db());
  EXPECT_EQ(none.text, kHeader);
  EXPECT_EQ(none.rows, 0u);

  db().execute("DROP TABLE trade_log");
  test::LogCapture logs;
  EXPECT_EQ(build_trade_history_csv(db()), kHeader);
  EXPECT_TRUE(logs.contains("build_trade_history_csv query error: no such table: trade_log"));
}

}  // namespace
}  // namespace morvane

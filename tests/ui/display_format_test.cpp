/*
 * Checks the functions that turn JSON values into display text, and the helpers that pick a value
 * out of a JSON object by a list of keys. The tests are tables: a loop runs each row through its
 * function and prints the JSON input on a mismatch, so a new case is one more row. Null, empty
 * text, non-numeric text, NaN and infinity are expected to come out as the shared dash, never as a
 * number.
 */
#include "ui/widgets/display_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace morvane::ui {
namespace {

const QString D = kDash;

TEST(DisplayFormat, EveryFormFromNumbersTextsAndUnreadableValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The function pointer lets one table mix the formatters, and a Json input lets a row pass a
  // number, a text or null through the same signature.
  struct Case {
    QString (*fn)(const Json&);
    Json in;
    QString out;
  };
  // Signs: a price keeps its minus after the dollar, money puts it before and gives zero a plus,
  // and -0.4 in short form still shows its minus. Quantities given as numbers are cut toward zero
  // (2.9 to 2, -2.9 to -2), yet the text "2.5" is refused. Ages are cut too: 65 * 60 = 3900
  // seconds is 1h5m. Short money writes 12345 as $12.3k but 1250 in full.
  const Case cases[] = {
      {_format_price, 1234.5, "$1,234.50"},
      {_format_price, 0, "$0.00"},
      {_format_price, "2.5", "$2.50"},
      {_format_price, -3.0, "$-3.00"},
      {_format_price, Json(), D},
      {_format_price, "", D},
      {_format_price, "abc", D},
      {_format_price, "nan", D},
      {_format_price, nan, D},
      {_format_pct, 1.234, "+1.23%"},
      {_format_pct, 0, "+0.00%"},
      {_format_pct, -0.5, "-0.50%"},
      {_format_pct, inf, D},
      {_format_money, 1234.56, "+$1,234.56"},
      {_format_money, -12.5, "-$12.50"},
      {_format_money, 0, "+$0.00"},
      {_format_money, "-inf", D},
      {_format_qty, 3, "3"},
      {_format_qty, 2.0, "2"},
      {_format_qty, 2.9, "2"},
      {_format_qty, -2.9, "-2"},
      {_format_qty, "4", "4"},
      {_format_qty, "2.5", D},
      {_format_qty, nan, D},
      {_format_age, 45, "45s"},
      {_format_age, 720, "12m"},
      {_format_age, 65 * 60, "1h5m"},
      {_format_age, 121 * 60, "2h1m"},
      {_format_age, 59.9, "59s"},
      {_format_age, "x", D},
      {_money, 1234.56, "+$1,235"},
      {_money, -850, "-$850"},
      {_money, 0, "+$0"},
      {_money, "nan", D},
      {_short_money, 12345, "$12.3k"},
      {_short_money, -10000, "-$10.0k"},
      {_short_money, 1250, "$1,250"},
      {_short_money, -850, "-$850"},
      {_short_money, -0.4, "-$0"},
      {_short_money, Json(), D},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in.dump();
}

TEST(DisplayFormat, KeyChainsContractTextAndClosedTime) {
  Json m = {{"qty", 0}, {"fill_qty", ""}, {"quantity", 3}, {"pnl", 0}, {"unreal_pnl", nullptr}};
  // The chain skips 0 and empty text as well as null, so 3 wins here. When nothing qualifies, the
  // last key's value comes back as it is: empty text, or null for a missing key.
  EXPECT_EQ(chain_value(m, {"qty", "fill_qty", "quantity"}), Json(3));
  EXPECT_EQ(chain_value(m, {"qty", "fill_qty"}), Json(""));
  EXPECT_TRUE(chain_value(m, {"qty", "missing"}).is_null());
  // Unlike the chain, this helper skips the null but accepts a zero, so a flat result still counts
  // as a value.
  EXPECT_EQ(present_value(m, {"unreal_pnl", "pnl"}), Json(0));

  struct Case {
    Json in;
    QString out;
  };
  // A ready-made contract text wins over the symbol. Otherwise the text is built from the parts:
  // 5800.0 loses its decimals, 7.5 keeps them, PUT becomes P, and an empty right leaves two
  // spaces. A strike of 0 or none gives the bare symbol, and no symbol gives the dash.
  const Case contracts[] = {
      {{{"contract", "SPX Mar 5800C"}, {"symbol", "SPXW"}}, "SPX Mar 5800C"},
      {{{"symbol_display", "SPXW 5800P"}}, "SPXW 5800P"},
      {{{"symbol", "SPXW"}, {"strike", 5800.0}, {"right", "C"}, {"expiry", "20260320"}}, "SPXW 5800 C 20260320"},
      {{{"symbol", "SPXW"}, {"strike", 7.5}, {"right", "PUT"}, {"expiry", "20260320"}}, "SPXW 7.5 P 20260320"},
      {{{"symbol", "SPXW"}, {"strike", 5800.0}, {"right", ""}, {"expiry", "20260320"}}, "SPXW 5800  20260320"},
      {{{"symbol", "SPXW"}, {"strike", 0}}, "SPXW"},
      {{{"symbol", "SPXW"}}, "SPXW"},
      {{{"strike", 5800.0}}, D},
      {Json::object(), D},
  };
  for (const auto& c : contracts) EXPECT_EQ(contract_text(c.in), c.out) << c.in.dump();

  // The short time wins over the full stamp. From the others the hour and minute are cut, whether
  // a T, a space or nothing stands before them.
  const Case times[] = {
      {{{"exit_time_short", "09:41"}, {"closed_at", "2026-03-10T14:35:12+00:00"}}, "09:41"},
      {{{"closed_at", "2026-03-10T14:35:12.123456+00:00"}}, "14:35"},
      {{{"exit_time", "2026-03-10 15:01:02"}}, "15:01"},
      {{{"exit_time", "16:20:00"}}, "16:20"},
      {Json::object(), D},
  };
  for (const auto& c : times) EXPECT_EQ(closed_trade_time(c.in), c.out) << c.in.dump();
}

}  // namespace
}  // namespace morvane::ui

/*
 * Pins the exact text and values the formatting helpers give: floats, rounding and reprs in
 * Python's style, grouped numbers and money, small string helpers and UTF-8 cleaning. Most tests
 * compare a table of inputs with literal results, and none depends on another. The process locale
 * is the one piece of global state changed here, and its test puts it back.
 */
#include "common/text_format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

using namespace morvane;
using namespace morvane::text;

// The digits are the fewest that read back as the same double, and whole values keep a ".0". Plain
// notation runs from 0.0001 up to but not including 1e16; outside that range the exponent has a
// sign and at least two digits.
TEST(TextFormat, PyFloatMatchesPythonRepr) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {5800.0, "5800.0"},   {0.1, "0.1"},         {1.5, "1.5"},           {-2.25, "-2.25"},
      {0.0, "0.0"},         {-0.0, "-0.0"},       {1e-05, "1e-05"},       {0.0001, "0.0001"},
      {1e16, "1e+16"},      {1e15, "1000000000000000.0"},                  {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},         {1.2345678901234568e17, "1.2345678901234568e+17"},
      {2.5e-7, "2.5e-07"},  {100.0, "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float(c.v), c.want) << c.want;
  EXPECT_EQ(py_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(py_float(std::nan("")), "nan");
}

TEST(TextFormat, FixedGroupedAndMoney) {
  EXPECT_EQ(fixed(2.675, 2), "2.67");  // binary value is below the half
  EXPECT_EQ(fixed(1.005, 2), "1.00");
  EXPECT_EQ(fixed(5.0, 0), "5");
  EXPECT_EQ(fixed(-0.5, 1), "-0.5");
  EXPECT_EQ(grouped(1234567.891, 2), "1,234,567.89");
  EXPECT_EQ(grouped(-1234.5, 2), "-1,234.50");
  EXPECT_EQ(grouped(999.0, 0), "999");
  EXPECT_EQ(grouped(100000.0, 0), "100,000");
  // money puts the minus after the dollar sign, while signed_money puts the sign first and shows a
  // plus as well. Without a digit count, money gives two decimals and signed_money none, so 1234.6
  // becomes 1,235.
  EXPECT_EQ(money(-1234.5), "$-1,234.50");
  EXPECT_EQ(money(0.0), "$0.00");
  EXPECT_EQ(signed_money(1234.6), "+$1,235");
  EXPECT_EQ(signed_money(-12.5, 2), "-$12.50");
  // The sign follows the rounded amount: -0.001 rounds to zero at two digits and so shows a plus.
  EXPECT_EQ(signed_money(-0.001, 2), "+$0.00");
}

TEST(TextFormat, PyRoundMatchesPythonRound) {
  struct Case {
    double v;
    int n;
    double want;
  };
  // Expected values are Python's round(v, n).
  const Case cases[] = {
      {2.675, 2, 2.67},   {1.005, 2, 1.0},       {0.125, 2, 0.12},    {0.375, 2, 0.38},
      {2.5, 0, 2.0},      {3.5, 0, 4.0},         {-2.5, 0, -2.0},     {1.23456789, 4, 1.2346},
      {0.00005, 4, 0.0001}, {0.00015, 4, 0.0001}, {123456.78915, 4, 123456.7891},
      {15.0 / 485.0 * 100.0, 2, 3.09},           {1e300, 2, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(py_round(c.v, c.n), c.want) << c.v << " " << c.n;
  double neg_zero = py_round(-0.001, 2);
  EXPECT_EQ(neg_zero, 0.0);
  // Negative zero compares equal to 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(neg_zero));
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
  EXPECT_EQ(py_round(std::numeric_limits<double>::infinity(), 2), std::numeric_limits<double>::infinity());
}

TEST(TextFormat, IgnoresTheProcessLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that old points to.
  std::string saved = old ? old : "C";
  // German text uses a decimal comma, which would show up in the results. If that locale isn't
  // installed the call changes nothing, and the checks run with the C number format.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(fixed(1.5, 2), "1.50");
  EXPECT_EQ(py_float(1.5), "1.5");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(TextFormat, PythonReprOfRecords) {
  // Python quotes with single quotes but switches to double ones for "it's"; 1 and 2.0 must stay
  // distinguishable as integer and float.
  Json v = Json::parse(R"({"a": [1, 2.0, "x"], "b": true, "c": null, "d": "it's"})");
  EXPECT_EQ(py_repr(v), R"({'a': [1, 2.0, 'x'], 'b': True, 'c': None, 'd': "it's"})");
  EXPECT_EQ(py_repr(Json("line\nbreak")), "'line\\nbreak'");
  EXPECT_EQ(py_str(Json("plain")), "plain");
  EXPECT_EQ(py_str(Json(5)), "5");
  EXPECT_EQ(py_str(Json(5.0)), "5.0");
  EXPECT_EQ(py_bool(false), "False");
}

TEST(TextFormat, SmallTextHelpers) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(to_lower("SPXW"), "spxw");
  EXPECT_EQ(to_upper("call"), "CALL");
  EXPECT_EQ(id8("0123456789abcdef"), "01234567");
  EXPECT_EQ(id8("abc"), "abc");
}

TEST(TextFormat, Utf8CheckingDroppingAndCutting) {
  // A hex escape takes in every hex digit that follows, so the literals are split to keep the
  // letter b out of the escape.
  struct Case {
    std::string in, kept;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xC0\xAF" "b", "ab"},             // overlong
      {"a\xED\xA0\x80" "b", "ab"},         // surrogate
      {"a\xF4\x90\x80\x80" "b", "ab"},     // past U+10FFFF
      {"a\xE2\x82", "a"},                  // cut off at the end
      {"\xFF" "x\x80", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::drop_invalid_utf8(c.in), c.kept) << c.in;
    // The kept text equals the input exactly when nothing was dropped, so one table serves both
    // functions.
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.kept) << c.in;
    // Records holding such text render with the same bytes dropped, keys too.
    const Json dirty = {{c.in, Json::array({c.in})}}, kept = {{c.kept, Json::array({c.kept})}};
    EXPECT_EQ(text::json_dump(dirty), kept.dump()) << c.in;
  }
  // The count is in characters, not bytes: the two kept here take three bytes.
  EXPECT_EQ(text::first_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(text::first_chars("ab", 5), "ab");
}

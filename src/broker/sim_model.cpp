/*
 * Prices options from spot, strike, time and volatility, puts prices on a tick grid, and answers
 * calendar questions about YYYYMMDD texts. The functions depend on their arguments alone, so there
 * is no shared state and no order of calls. The calendar helpers all rest on day_number, which
 * gives a day count or nothing, so they agree on which texts are real dates.
 */
#include "broker/sim_model.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "common/civil_date.h"
#include "common/text_format.h"
#include "common/time_util.h"

namespace morvane::broker::sim {

namespace {
double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double norm_pdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI); }

// Checks shape and rough ranges only: 20260231 passes here and is turned down by the
// is_calendar_date test in day_number.
bool parse_ymd(const std::string& s, int& y, unsigned& m, unsigned& d) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  y = std::stoi(s.substr(0, 4));
  m = static_cast<unsigned>(std::stoi(s.substr(4, 2)));
  d = static_cast<unsigned>(std::stoi(s.substr(6, 2)));
  return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}
}  // namespace

ModelValue black_scholes(bool call, double spot, double strike, double years, double vol) {
  ModelValue out;
  double intrinsic = call ? std::max(0.0, spot - strike) : std::max(0.0, strike - spot);
  // The negated comparisons also catch NaN. An expired or degenerate option is worth its intrinsic
  // value, with a delta that is a plain step.
  if (!(spot > 0) || !(strike > 0) || !(years > 0) || !(vol > 0)) {
    out.price = intrinsic;
    out.greeks = OptionGreeks{vol, call ? (spot > strike ? 1.0 : 0.0) : (spot < strike ? -1.0 : 0.0), 0.0, 0.0, 0.0,
                              intrinsic, spot};
    return out;
  }
  double sq = vol * std::sqrt(years);
  double d1 = (std::log(spot / strike) + 0.5 * vol * vol * years) / sq;
  double d2 = d1 - sq;
  double price = call ? spot * norm_cdf(d1) - strike * norm_cdf(d2) : strike * norm_cdf(-d2) - spot * norm_cdf(-d1);
  out.price = std::max(price, intrinsic);
  OptionGreeks g;
  g.implied_vol = vol;
  g.delta = call ? norm_cdf(d1) : norm_cdf(d1) - 1.0;
  g.gamma = norm_pdf(d1) / (spot * sq);
  g.vega = spot * norm_pdf(d1) * std::sqrt(years) / 100.0;        // per vol point
  g.theta = -(spot * norm_pdf(d1) * vol) / (2.0 * std::sqrt(years)) / 365.0;  // per day
  g.opt_price = out.price;
  g.und_price = spot;
  out.greeks = g;
  return out;
}

double option_tick(bool index_option, double price) {
  if (index_option) return price < 3.0 ? 0.05 : 0.10;
  return price < 3.0 ? 0.01 : 0.05;
}

bool on_grid(double price, double tick) {
  double units = price / tick;
  // Division leaves binary noise: 0.30 / 0.10 gives 2.9999999999999996, which must still count as
  // 3 units.
  return std::fabs(units - std::round(units)) < 1e-6;
}

double round_down(double price, double tick) {
  // The small nudge keeps a price already on the grid where it is; without it 0.30 at tick 0.10
  // would floor to 2 units, 0.20.
  return text::round_cents(std::floor(price / tick + 1e-9) * tick);
}

double round_up(double price, double tick) { return text::round_cents(std::ceil(price / tick - 1e-9) * tick); }

std::string osi_symbol(const std::string& trading_class, const std::string& yyyymmdd, const std::string& right,
                       double strike) {
  std::string root = trading_class;
  while (root.size() < 6) root += ' ';
  char buf[16];
  // The strike is written in thousandths over eight digits: 2.5 becomes 00002500.
  std::snprintf(buf, sizeof buf, "%08lld", static_cast<long long>(std::llround(strike * 1000.0)));
  return root + yyyymmdd.substr(2) + right + buf;
}

// The calendar is plain arithmetic (common/civil_date.h): the exchange asks it
// for every day of a year of expiries on each contract look-up.
std::optional<long> day_number(const std::string& yyyymmdd) {
  int y;
  unsigned m, d;
  if (!parse_ymd(yyyymmdd, y, m, d) || !timeutil::is_calendar_date(y, static_cast<int>(m), static_cast<int>(d)))
    return std::nullopt;
  return static_cast<long>(civil::days_from_civil(y, static_cast<int>(m), static_cast<int>(d)));
}

int weekday_of(const std::string& yyyymmdd) {
  auto n = day_number(yyyymmdd);
  if (!n) return 0;
  // 1970-01-01 was a Thursday.
  long w = (*n + 3) % 7;
  // The remainder keeps the sign for days before 1970: day -4 gives -1, then 6, so Sunday (7).
  if (w < 0) w += 7;
  return static_cast<int>(w) + 1;
}

std::string add_days(const std::string& yyyymmdd, int days) {
  auto n = day_number(yyyymmdd);
  if (!n) return yyyymmdd;
  const civil::Date c = civil::civil_from_days(*n + days);
  if (c.year < 1 || c.year > 9999) return yyyymmdd;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", c.year, c.month, c.day);
  return buf;
}

bool is_third_friday(const std::string& yyyymmdd) {
  if (weekday_of(yyyymmdd) != 5) return false;
  int day = std::stoi(yyyymmdd.substr(6, 2));
  // The first Friday falls on day 1 to 7, so the third falls on 15 to 21.
  return day >= 15 && day <= 21;
}

}  // namespace morvane::broker::sim

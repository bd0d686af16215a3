#pragma once
// Pricing model of the simulated exchange: Black-Scholes values and Greeks,
// the option price grids and the calendar of option expiries.
#include <optional>
#include <string>
#include <vector>

#include "broker/types.h"

namespace morvane::broker::sim {

// A BUY of an option while SELLs of the same account work on it.
inline constexpr const char* OPPOSITE_SIDE_TEXT =
    "Order rejected - reason:An opposite-side order is working on this contract.";

// Black-Scholes with no rates or dividends; years to expiry, annual vol.
struct ModelValue {
  double price = 0.0;
  OptionGreeks greeks;
};
ModelValue black_scholes(bool call, double spot, double strike, double years, double vol);

// Tick of an option price: index options 0.05 below 3.00 and 0.10 from 3.00
// up; equity options 0.01 below 3.00 and 0.05 from 3.00 up. Stocks 0.01.
double option_tick(bool index_option, double price);
bool on_grid(double price, double tick);
double round_down(double price, double tick);
double round_up(double price, double tick);

// "SPXW  261215C05800000".
std::string osi_symbol(const std::string& trading_class, const std::string& yyyymmdd, const std::string& right,
                       double strike);

// Calendar helpers on YYYYMMDD texts in the market zone. A text that names
// no day: weekday 0, add_days gives it back unchanged, no day number.
std::optional<long> day_number(const std::string& yyyymmdd);  // days since 1970-01-01
int weekday_of(const std::string& yyyymmdd);  // 1 = Monday .. 7 = Sunday
std::string add_days(const std::string& yyyymmdd, int days);
bool is_third_friday(const std::string& yyyymmdd);

}  // namespace morvane::broker::sim

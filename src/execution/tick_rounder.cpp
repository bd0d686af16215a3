#include "execution/tick_rounder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane {

namespace {

const log::Logger& logger() {
  static log::Logger lg = log::get("core.tick_rounder");
  return lg;
}

// Rounds to 2 decimals from the exact binary value (ties to even), the way
// the service rounds prices, so 2.675 gives 2.67.
double round2(double x) {
  if (!std::isfinite(x)) return x;
  std::array<char, 512> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, 2);
  if (res.ec != std::errc()) return x;
  double out = x;
  std::from_chars(buf.data(), res.ptr, out);
  return out;
}

double number_or_nan(const Json& price) {
  auto n = value::read_number(price);
  return n ? *n : std::nan("");
}

}  // namespace

double get_tick_size(double price) {
  if (std::isnan(price)) return 0.05;
  return price < 3.0 ? 0.05 : 0.10;
}

double get_tick_size(const Json& price) { return get_tick_size(number_or_nan(price)); }

double round_to_tick(double price, std::string_view direction) {
  // Not-a-number and infinity have no place on the grid.
  if (!std::isfinite(price) || price <= 0.0) return 0.0;
  // The tick comes from the unrounded price: 2.98 rounds on the 0.05 grid.
  double tick = get_tick_size(price);
  double units = price / tick;
  // Past the largest double the quotient is infinite and no grid can be had;
  // such a price is no premium, and it stays what it was.
  if (!std::isfinite(units)) return price;
  // The allowance keeps an on-grid price (1.05 / 0.05 is a hair above 21)
  // from moving a whole tick. The quotient's error grows with its size
  // (5904.90 / 0.10 is a hair below 59049), so the allowance does too; it
  // stays far below a cent at any price.
  const double allowance = 1e-12 * std::max(1.0, units);
  double whole;
  if (direction == "up")
    whole = std::ceil(units - allowance);
  else if (direction == "down")
    whole = std::floor(units + allowance);
  else
    whole = std::floor(units + 0.5);
  double rounded = round2(whole * tick + 1e-12);
  if (rounded < MIN_OPTION_PRICE) rounded = MIN_OPTION_PRICE;
  if (std::fabs(rounded - round2(price)) >= 0.01) {
    MLOG_DEBUG(logger(), "Tick rounded: ${} -> ${} (tick=${}, direction={})", text::fixed(price, 4),
               text::fixed(rounded, 2), text::fixed(tick, 2), std::string(direction));
  }
  return rounded;
}

double round_to_tick(const Json& price, std::string_view direction) {
  return round_to_tick(number_or_nan(price), direction);
}

double round_tp_price(double price) { return round_to_tick(price, "up"); }
double round_sl_trigger(double price) { return round_to_tick(price, "down"); }
double round_sl_limit(double price) { return round_to_tick(price, "down"); }
double round_entry_price(double price) { return round_to_tick(price, "nearest"); }
double round_price_up(double price) { return round_to_tick(price, "up"); }
double round_price_down(double price) { return round_to_tick(price, "down"); }

}  // namespace morvane

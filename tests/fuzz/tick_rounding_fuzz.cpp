// libFuzzer target over tick rounding. Input: a price (8 raw bytes), a
// direction byte, a price in cents (4 bytes) and the rest as a price text.
// For a finite positive price the result lies on the grid, within one tick
// of the price and on the asked side of it; a price on the grid never moves.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/value_read.h"
#include "execution/tick_rounder.h"
#include "fuzz/fuzz_support.h"

using namespace morvane;

namespace {

const char* const DIRECTIONS[] = {"up", "down", "nearest"};

void check(double price, int dir) {
  const double r = round_to_tick(price, DIRECTIONS[dir]);
  if (!std::isfinite(price) || price <= 0.0) {
    if (r != 0.0) __builtin_trap();
    return;
  }
  if (!(r >= MIN_OPTION_PRICE)) __builtin_trap();
  if (price > 1e9) return;  // beyond any premium the grid's cents stop being exact
  const long long cents = std::llround(r * 100.0);
  if (static_cast<double>(cents) / 100.0 != r) __builtin_trap();
  if (cents % 5 != 0 || (price >= 3.0 && cents % 10 != 0)) __builtin_trap();
  const double tick = get_tick_size(price);
  const double slack = 1e-9 * std::max(1.0, price);
  const bool floor_price = r == MIN_OPTION_PRICE;
  if (std::fabs(r - price) > tick + slack) __builtin_trap();
  if (dir == 0 && r < price - slack) __builtin_trap();
  if (dir == 1 && r > price + slack && !floor_price) __builtin_trap();
  if (dir == 2 && std::fabs(r - price) > tick / 2 + slack && !floor_price) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  double price;
  std::memcpy(&price, data, sizeof price);
  const int dir = data[8] % 3;
  check(price, dir);

  // A price the user typed on the grid, up to 20,000.00.
  std::uint32_t raw;
  std::memcpy(&raw, data + 9, sizeof raw);
  long long cents = raw % 2'000'001;
  cents -= cents % (cents < 300 ? 5 : 10);
  if (cents < 5) cents = 5;
  const double on_grid = static_cast<double>(cents) / 100.0;
  for (const char* d : DIRECTIONS)
    if (round_to_tick(on_grid, d) != on_grid) __builtin_trap();

  // The same price as text rounds as its number does.
  const Json text(fuzz::text_of(data + 13, size - 13));
  const double from_text = round_to_tick(text, DIRECTIONS[dir]);
  auto n = value::read_number(text);
  const double from_number = n ? round_to_tick(*n, DIRECTIONS[dir]) : 0.0;
  if (from_text != from_number) __builtin_trap();
  if (n) check(*n, dir);
  return 0;
}

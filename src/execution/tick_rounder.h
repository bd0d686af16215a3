#pragma once
// Option prices on the CBOE grid for SPX and SPXW: steps of 0.05 below 3.00,
// 0.10 from 3.00 up, never below 0.05. Stateless; safe from any thread.
#include <string_view>

#include "common/json.h"

namespace morvane {

inline constexpr double MIN_OPTION_PRICE = 0.05;

// 0.05 below 3.0, else 0.10; a value that is no number gives 0.05.
double get_tick_size(double price);
double get_tick_size(const Json& price);

// Direction "up", "down", anything else means nearest. A value that is no
// number, or a price at or below 0, gives 0.0.
double round_to_tick(double price, std::string_view direction = "nearest");
double round_to_tick(const Json& price, std::string_view direction = "nearest");

// Take-profit limits round up, stop triggers and stop limits down, entry
// prices to the nearest tick, so no exit ever moves toward the fill price.
double round_tp_price(double price);
double round_sl_trigger(double price);
double round_sl_limit(double price);
double round_entry_price(double price);
double round_price_up(double price);
double round_price_down(double price);

}  // namespace morvane

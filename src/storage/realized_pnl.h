#pragma once
// The realized P&L of one closed trade row, the one rule behind the day's
// statistics, the closed-trade list, the performance reports and the
// trade-history export, so every figure agrees with the dashboard.
#include <optional>

#include "common/json.h"

namespace morvane {

struct RealizedPnl {
  bool valid = false;  // false: the row has no P&L (a value missing or not a number)
  double pnl = 0.0;
  std::optional<double> pct;  // only for a fill price above 0
};

// (exit - fill) x quantity x 100. The quantity is `fill_qty` when set and not
// 0, else `quantity_requested`, cut to a whole number; an `expired_` close
// without an exit price exits at 0.0.
RealizedPnl realized_pnl_of(const Json& row);

}  // namespace morvane

#pragma once
// The account figures of the dashboard and the phone, from a short-lived copy
// of the primary bridge's account summary, and an available-funds test with a
// safety factor for order paths. A disconnect keeps the last copy, so the
// last figures stay on screen with their time while the broker is away.
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"

namespace morvane {

class IBBridge;

// Keys in this order: available_funds, net_liquidation, buying_power,
// unrealized_pnl, realized_pnl, excess_liquidity, full_excess_liquidity (each a
// number, "N/A" when the broker gave none, or the broker's text when it is not
// a number), cushion_pct (the cushion x 100, or "N/A") and last_update (local
// "HH:MM:SS" of the copy, or "Never").
using AccountOverview = Json;

struct FundsCheck {
  bool ok = false;
  double available = 0.0;
  double required = 0.0;
};

class BalanceChecker {
 public:
  // Seconds a summary copy answers before it is read again.
  static constexpr double CACHE_TTL = 30.0;
  static constexpr double DEFAULT_MARGIN_FACTOR = 1.1;

  // `bridge` and `clock` must outlive the checker.
  explicit BalanceChecker(IBBridge& bridge, Clock& clock = system_clock());

  // AvailableFunds from a fresh copy (or, unless forced, the copy when it is
  // younger than CACHE_TTL); nothing when the broker gives none.
  std::optional<double> get_available_funds(bool force_refresh = false);
  // NetLiquidation; a failed refresh answers from the older copy.
  std::optional<double> get_net_liquidation();
  // required = estimated_cost x margin_factor, against freshly read funds.
  FundsCheck check_sufficient_funds(double estimated_cost, double margin_factor = DEFAULT_MARGIN_FACTOR);
  // Makes the next read go to the broker, and reads.
  void refresh_after_fill();
  // Never raises: cached or "N/A" figures when the broker is unreachable.
  AccountOverview get_account_overview();

 private:
  bool _cache_fresh() const;  // caller holds _m

  IBBridge& _bridge;
  Clock& _clock;
  // Guards the copy only, never the broker call.
  mutable std::mutex _m;
  Json _cache = Json::object();
  double _cache_time = 0.0;  // epoch seconds of the last fill; 0 = never
  double _cache_mono = 0.0;  // the same instant on the monotonic clock, for its age
};

// The overview of one summary copy filled at `cache_time` (0: never).
AccountOverview build_account_overview(const Json& summary, double cache_time);

}  // namespace morvane

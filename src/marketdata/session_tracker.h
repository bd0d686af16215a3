#pragma once
// Today's session P&L against the equity the account opened the day with,
// rebuilt from figures already at hand: no stored baseline, no broker call.
#include "common/json.h"

namespace morvane {

// {session_pnl, session_pct (null when there is no usable opening equity),
// net_liquidation (as read, null when not a number), available}.
using SessionChange = Json;

// Reads `net_liquidation` and `unrealized_pnl` of the account overview and
// `today_pnl` of today's statistics; either may be null.
SessionChange compute_session_change(const Json& account_overview, const Json& stats);

}  // namespace morvane

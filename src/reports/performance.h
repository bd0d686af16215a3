#pragma once
// Realized results per day and per strategy over the closed trades of the
// trade database. Read-only: one query per call, aggregated in memory. The
// P&L of a trade follows the dashboard's rule (storage/realized_pnl.h).
//
// A period of N days is the N most recent UTC dates on which a counted trade
// closed, not the last N calendar days.
#include <vector>

#include "common/json.h"
#include "storage/local_db.h"

namespace morvane {

// One day: date (YYYY-MM-DD, UTC), pnl, trades, wins, losses, win_rate.
using DailyPerformance = Json;
// One strategy: strategy, pnl, trades, wins, losses, win_rate, avg_pnl.
using StrategyPerformance = Json;

inline constexpr int DEFAULT_REPORT_DAYS = 30;
inline constexpr int MAX_REPORT_DAYS = 365;

// `days` as a whole number: 30 when absent or 0, then held in 1..365.
int report_days(const Json& days);

// Newest day first, at most `days` days. Empty (logged) when the query fails.
std::vector<DailyPerformance> get_multiday_performance(LocalDB& db, const Json& days = DEFAULT_REPORT_DAYS);

// Over the same days as get_multiday_performance, highest P&L first; equal
// P&L keeps the order in which the strategies were first met, newest trade
// first. Empty (logged) when the query fails.
std::vector<StrategyPerformance> get_strategy_breakdown(LocalDB& db, const Json& days = DEFAULT_REPORT_DAYS);

}  // namespace morvane

#include "reports/performance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "reports/report_args.h"
#include "storage/realized_pnl.h"

namespace morvane {

namespace {

const log::Logger& lg() {
  static const log::Logger logger = log::get("core.performance");
  return logger;
}

// Closed rows with an exit (or an expiry that counts as one), newest first.
constexpr const char* kClosedWithExitSql =
    "SELECT strategy_id, fill_price, exit_price, fill_qty, quantity_requested, exit_reason, closed_at "
    "FROM trade_log WHERE state = 'closed' AND closed_at IS NOT NULL "
    "AND (exit_price IS NOT NULL OR substr(exit_reason, 1, 8) = 'expired_') "
    "ORDER BY closed_at DESC, id DESC";

// A closed trade that counts: it has a day and a P&L.
struct CountedTrade {
  std::string day;
  const Json* row;
  double pnl;
};

struct Bucket {
  double pnl = 0.0;  // unrounded
  std::int64_t trades = 0;
  std::int64_t wins = 0;
  std::int64_t losses = 0;

  void add(double trade_pnl) {
    pnl += trade_pnl;
    ++trades;
    if (trade_pnl > 0.0) ++wins;
    if (trade_pnl < 0.0) ++losses;
  }
  double win_rate() const {
    const std::int64_t decided = wins + losses;
    return decided ? text::py_round(static_cast<double>(wins) / static_cast<double>(decided) * 100.0, 1) : 0.0;
  }
};

// The rows that count, in the order read. A row without a day, without a
// P&L, or whose figures are not finite is left out.
std::vector<CountedTrade> counted(const LocalDB::Rows& rows) {
  std::vector<CountedTrade> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    auto closed = row.find("closed_at");
    if (closed == row.end() || !closed->is_string()) continue;
    std::string day = closed->get_ref<const std::string&>().substr(0, 10);
    if (day.empty()) continue;
    const RealizedPnl r = realized_pnl_of(row);
    if (!r.valid || !std::isfinite(r.pnl)) continue;
    out.push_back({std::move(day), &row, r.pnl});
  }
  return out;
}

// The oldest of the `days` newest distinct days; empty when there are none.
std::string oldest_period_day(const std::vector<CountedTrade>& trades, int days) {
  std::map<std::string_view, bool, std::greater<>> distinct;
  for (const auto& t : trades) distinct.emplace(t.day, true);
  std::string_view oldest;
  int n = 0;
  for (const auto& entry : distinct) {
    if (n++ == days) break;
    oldest = entry.first;
  }
  return std::string(oldest);
}

std::string strategy_name(const Json& row) {
  auto it = row.find("strategy_id");
  std::string name = it == row.end() ? std::string() : value::strip(value::text_of(*it));
  return name.empty() ? "unknown" : name;
}

}  // namespace

int report_days(const Json& days) {
  return reports::held_whole(days, DEFAULT_REPORT_DAYS, 1, MAX_REPORT_DAYS);
}

std::vector<DailyPerformance> get_multiday_performance(LocalDB& db, const Json& days) {
  const int period = report_days(days);
  LocalDB::Rows rows;
  try {
    rows = db.execute_fetchall(kClosedWithExitSql);
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "get_multiday_performance query error: {}", e.what());
    return {};
  }
  std::map<std::string, Bucket, std::greater<>> by_day;
  for (const auto& t : counted(rows)) by_day[t.day].add(t.pnl);

  std::vector<DailyPerformance> out;
  for (const auto& [day, b] : by_day) {
    if (static_cast<int>(out.size()) == period) break;
    out.push_back({{"date", day},
                   {"pnl", text::py_round(b.pnl, 2)},
                   {"trades", b.trades},
                   {"wins", b.wins},
                   {"losses", b.losses},
                   {"win_rate", b.win_rate()}});
  }
  return out;
}

std::vector<StrategyPerformance> get_strategy_breakdown(LocalDB& db, const Json& days) {
  const int period = report_days(days);
  LocalDB::Rows rows;
  try {
    rows = db.execute_fetchall(kClosedWithExitSql);
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "get_strategy_breakdown query error: {}", e.what());
    return {};
  }
  const std::vector<CountedTrade> trades = counted(rows);
  const std::string oldest = oldest_period_day(trades, period);

  std::vector<std::pair<std::string, Bucket>> buckets;  // in first-met order
  std::map<std::string, std::size_t> index;
  for (const auto& t : trades) {
    if (t.day < oldest) continue;
    std::string name = strategy_name(*t.row);
    auto [it, fresh] = index.try_emplace(name, buckets.size());
    if (fresh) buckets.emplace_back(std::move(name), Bucket{});
    buckets[it->second].second.add(t.pnl);
  }
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const auto& a, const auto& b) { return a.second.pnl > b.second.pnl; });

  std::vector<StrategyPerformance> out;
  out.reserve(buckets.size());
  for (const auto& [name, b] : buckets) {
    const double avg = b.trades ? text::py_round(b.pnl / static_cast<double>(b.trades), 2) : 0.0;
    out.push_back({{"strategy", name},
                   {"pnl", text::py_round(b.pnl, 2)},
                   {"trades", b.trades},
                   {"wins", b.wins},
                   {"losses", b.losses},
                   {"win_rate", b.win_rate()},
                   {"avg_pnl", avg}});
  }
  return out;
}

}  // namespace morvane

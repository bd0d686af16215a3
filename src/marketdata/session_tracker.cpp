/*
 * Takes the day's realized and unrealized result back out of net liquidation to get the opening
 * equity, then expresses that result as a percentage of it; a missing P&L figure counts as zero.
 */
#include "marketdata/session_tracker.h"

#include <cmath>
#include <optional>

#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane {

namespace {

// A value that converts to a finite number; anything else is absent.
std::optional<double> number_of(const Json& record, const char* key) {
  // A null record ends here, so the caller sees each of its figures as absent.
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  auto n = value::read_number(*it);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

}  // namespace

SessionChange compute_session_change(const Json& account_overview, const Json& stats) {
  std::optional<double> net_liq = number_of(account_overview, "net_liquidation");
  double unrealized = number_of(account_overview, "unrealized_pnl").value_or(0.0);
  double realized = number_of(stats, "today_pnl").value_or(0.0);
  double session_pnl = realized + unrealized;

  Json pct = nullptr;
  if (net_liq) {
    // With net liquidation 10200, realized 150 and unrealized 50, the opening is 10000 and the
    // percentage 200 / 10000 * 100 = 2.0.
    double opening = *net_liq - session_pnl;
    // Dividing by an opening this close to zero would give a huge, meaningless percentage, so it
    // stays null.
    if (opening != 0.0 && std::fabs(opening) > 1e-06) {
      double value = session_pnl / opening * 100.0;
      if (std::isfinite(value)) pct = text::py_round(value, 2);
    }
  }
  return SessionChange{{"session_pnl", text::py_round(session_pnl, 2)},
                       {"session_pct", pct},
                       {"net_liquidation", net_liq ? Json(*net_liq) : Json(nullptr)},
                       {"available", net_liq.has_value()}};
}

}  // namespace morvane

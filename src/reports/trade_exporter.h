#pragma once
// The closed-trade history as CSV text: the columns of EXPORT_COLUMNS, newest
// close first, "," between fields, a field quoted only when it holds a comma,
// a double quote, CR or LF (inner quotes doubled), every line ended CR LF.
// Text is written as stored, whole numbers bare, other numbers in their
// shortest round-trip form with at least one decimal, null as empty.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "storage/local_db.h"

namespace morvane {

// The first eighteen are trade_log columns; the last two are computed.
inline constexpr std::array<std::string_view, 20> EXPORT_COLUMNS = {
    "signal_id",  "strategy_id", "symbol",      "expiry",    "strike",    "right",       "state",
    "created_at", "fill_time",   "fill_price",  "fill_qty",  "tp_price",  "sl_price",    "exit_price",
    "exit_reason", "closed_at",  "commission",  "commission_currency", "realized_pnl", "realized_pnl_pct"};

inline constexpr int DEFAULT_EXPORT_LIMIT = 5000;
inline constexpr int MAX_EXPORT_LIMIT = 100000;

struct TradeHistoryCsv {
  std::string text;
  std::size_t rows = 0;  // data rows written, the header not counted
};

// At most `limit` closed trades (5000 when absent or 0, held in 1..100000).
// A failing query is logged and gives the header line alone.
TradeHistoryCsv build_trade_history(LocalDB& db, const Json& limit = DEFAULT_EXPORT_LIMIT);
std::string build_trade_history_csv(LocalDB& db, const Json& limit = DEFAULT_EXPORT_LIMIT);

// One field as the CSV writes it.
std::string csv_field(const Json& value);

}  // namespace morvane

#include "reports/trade_exporter.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "reports/report_args.h"
#include "storage/realized_pnl.h"

namespace morvane {

namespace {

const log::Logger& lg() {
  static const log::Logger logger = log::get("core.trade_exporter");
  return logger;
}

constexpr std::string_view kLineEnd = "\r\n";

// Appends the field, after a separator unless it is the line's first.
void append_field(std::string& line, bool first, const Json& value) {
  if (!first) line += ',';
  line += csv_field(value);
}

// A computed figure to 2 decimals; null when there is none.
Json cents_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return text::py_round(*v, 2);
}

}  // namespace

std::string csv_field(const Json& value) {
  std::string text;
  if (value.is_null()) return text;
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_number_unsigned())
    text = std::to_string(value.get<std::uint64_t>());
  else if (value.is_number_integer())
    text = std::to_string(value.get<std::int64_t>());
  else if (value.is_number_float())
    text = text::py_float(value.get<double>());
  else
    text = value::text_of(value);
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

TradeHistoryCsv build_trade_history(LocalDB& db, const Json& limit) {
  const int rows_wanted = reports::held_whole(limit, DEFAULT_EXPORT_LIMIT, 1, MAX_EXPORT_LIMIT);
  LocalDB::Rows rows;
  try {
    rows = db.execute_fetchall(
        "SELECT * FROM trade_log WHERE state = 'closed' ORDER BY closed_at DESC, updated_at DESC LIMIT ?",
        {rows_wanted});
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "build_trade_history_csv query error: {}", e.what());
    rows.clear();
  }

  TradeHistoryCsv out;
  std::string line;
  for (std::string_view name : EXPORT_COLUMNS) append_field(line, line.empty(), Json(std::string(name)));
  out.text.reserve((rows.size() + 1) * 256);
  out.text += line;
  out.text += kLineEnd;

  const Json null_value;
  for (const Json& row : rows) {
    const RealizedPnl r = realized_pnl_of(row);
    const Json pnl = cents_or_null(r.valid ? std::optional<double>(r.pnl) : std::nullopt);
    const Json pct = cents_or_null(r.valid ? r.pct : std::nullopt);
    line.clear();
    bool first = true;
    for (std::string_view name : EXPORT_COLUMNS) {
      if (name == "realized_pnl") {
        append_field(line, first, pnl);
      } else if (name == "realized_pnl_pct") {
        append_field(line, first, pct);
      } else {
        auto it = row.find(name);
        append_field(line, first, it == row.end() ? null_value : *it);
      }
      first = false;
    }
    out.text += line;
    out.text += kLineEnd;
    ++out.rows;
  }
  return out;
}

std::string build_trade_history_csv(LocalDB& db, const Json& limit) { return build_trade_history(db, limit).text; }

}  // namespace morvane

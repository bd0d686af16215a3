#pragma once
// Builders for trade-database tests: a signal record for create_trade and a
// direct row insert that sets any column (state, times) without the write
// rules, for setting up the rows a query or a rule is tested against.
#include <string>

#include "common/json.h"
#include "storage/local_db.h"

namespace morvane::test {

// A service signal for SPXW 5800 C expiring 20261215, with `overrides` merged in.
inline Json signal_record(const std::string& signal_id, const Json& overrides = Json::object()) {
  Json s = {{"signal_id", signal_id},   {"strategy_id", "s1"}, {"sequence_no", 7},
            {"symbol", "SPXW"},         {"expiry", "20261215"}, {"strike", 5800},
            {"right", "C"},             {"entry_price", 2.5},   {"created_at_utc", "2026-12-15T14:30:00Z"}};
  for (const auto& [k, v] : overrides.items()) s[k] = v;
  return s;
}

// Inserts one trade_log row with the given columns (signal_id, created_at and
// symbol get defaults when missing). Returns the row id.
inline std::int64_t insert_trade_row(LocalDB& db, Json columns) {
  if (!columns.contains("created_at")) columns["created_at"] = "2026-12-15T14:30:00.000000+00:00";
  if (!columns.contains("symbol")) columns["symbol"] = "SPXW";
  std::string names, marks;
  LocalDB::Params values;
  for (const auto& [k, v] : columns.items()) {
    names += (names.empty() ? "\"" : ", \"") + k + "\"";
    marks += marks.empty() ? "?" : ", ?";
    values.push_back(v);
  }
  db.execute("INSERT INTO trade_log (" + names + ") VALUES (" + marks + ")", values);
  auto row = db.execute_fetchone("SELECT id FROM trade_log WHERE signal_id = ?", {columns["signal_id"]});
  return row ? (*row)["id"].get<std::int64_t>() : -1;
}

}  // namespace morvane::test

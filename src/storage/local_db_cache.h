#pragma once
// What the trade database keeps per connection and per setting so that a hot
// query neither prepares its statement again nor rebuilds its zone.
#include <sqlite3.h>

#include <QTimeZone>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvane {

struct PreparedStatement {
  sqlite3_stmt* stmt = nullptr;
  // Result column names, read again whenever SQLite re-prepared the statement
  // (a schema change can change what "SELECT *" returns).
  std::vector<std::string> names;
  bool unique_names = true;
  int names_at_reprepare = -1;
};

// The statements of one connection, by SQL text; finalized before it closes.
class StatementCache {
 public:
  // Enough for every fixed statement; the dynamic ones (update SET lists)
  // cannot grow it without bound.
  static constexpr std::size_t MAX_STATEMENTS = 256;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  PreparedStatement* find(const std::string& sql) {
    auto it = _by_sql.find(sql);
    return it == _by_sql.end() ? nullptr : &it->second;
  }
  PreparedStatement& add(const std::string& sql, sqlite3_stmt* stmt) {
    if (_by_sql.size() >= MAX_STATEMENTS) clear();
    auto& entry = _by_sql[sql];
    entry.stmt = stmt;
    return entry;
  }
  void clear() {
    for (auto& [sql, entry] : _by_sql) sqlite3_finalize(entry.stmt);
    _by_sql.clear();
  }

 private:
  std::unordered_map<std::string, PreparedStatement> _by_sql;
};

// The zone of "today" for the last `app_timezone` text seen, kept until that
// text changes, and the bounds of the local day last asked for, kept while the
// clock stays inside that day.
struct TodayCache {
  std::mutex mutex;  // "today" is read without the database lock
  std::optional<std::string> setting;  // trimmed text; empty when not a text
  QTimeZone zone;
  double day_start = 0.0;
  double day_end = 0.0;  // start == end: no day known yet
  std::string start_text, end_text;
};

// The limits' two counts, kept in step with this connection's own writes:
// each write it follows moves them by what it changed, and a change it has not
// followed (a raw statement, another connection's commit, a state write inside
// a caller's transaction, another connection) sends the next read back to the
// query. Filled only outside a transaction, which could still roll back.
struct CountCache {
  std::int64_t changes = -1;       // the connection's total changes when last in step; -1: none
  std::int64_t data_version = -1;  // PRAGMA data_version then
  std::optional<int> open;         // count_open_positions
  std::optional<int> today;        // count_trades_today, for the bounds below
  std::string day_start, day_end;
  void forget() {
    changes = -1;
    open.reset();
    today.reset();
  }
};

}  // namespace morvane

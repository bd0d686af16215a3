// Storage side of the trade database: opening, schema and migration, recovery
// of a damaged file, the raw execution operations and maintenance.
#include "storage/local_db.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/logging.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "storage/local_db_cache.h"
#include "storage/wal_checkpointer.h"

namespace fs = std::filesystem;

namespace morvane {

namespace {

// Created on first use, so it does not depend on the order in which static objects are built.
const log::Logger& lg() {
  static const log::Logger logger = log::get("core.local_db");
  return logger;
}

// One row per state, read in both directions by the lookups below.
struct StateInfo {
  TradeState state;
  std::string_view name;
  int rank;
};

// The ranks follow a trade's progress. The three end states share 90, so rank cannot order them
// among themselves.
constexpr StateInfo STATE_TABLE[] = {
    {TradeState::Received, "received", 10},        {TradeState::Qualifying, "qualifying", 20},
    {TradeState::BalanceCheck, "balance_check", 30}, {TradeState::Submitted, "submitted", 40},
    {TradeState::WaitingFill, "waiting_fill", 50},  {TradeState::Filled, "filled", 60},
    {TradeState::PlacingExits, "placing_exits", 70}, {TradeState::Monitoring, "monitoring", 80},
    {TradeState::Closed, "closed", 90},            {TradeState::Cancelled, "cancelled", 90},
    {TradeState::Rejected, "rejected", 90},
};

// A schema SQLite refuses to migrate; treated like a damaged file at start-up.
class SchemaMigrationError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Decides whether start-up may move the file aside. The low byte is the primary code: the extended
// code 779, for a corrupt index, gives 779 & 0xff = 11, which is SQLITE_CORRUPT.
bool is_corruption(const DatabaseError& e) {
  if (dynamic_cast<const SchemaMigrationError*>(&e) != nullptr) return true;
  int primary = e.code() & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
  // A damaged header can claim a file format no SQLite reads; SQLite reports
  // that as a plain error, never as corruption.
  return primary == SQLITE_ERROR && std::string_view(e.what()) == "unsupported file format";
}

// Quoting is needed because a column is called `right`, which is an SQL keyword. The name goes in
// as it stands and must contain no double quote.
std::string ident(std::string_view identifier) {
  std::string out = "\"";
  out += identifier;
  out += '"';
  return out;
}

// Run at every open. IF NOT EXISTS looks at the name alone, so a changed definition under an old
// name would not reach existing files.
const char* const INDEX_SQL[] = {
    "CREATE INDEX IF NOT EXISTS idx_trade_state ON trade_log(state)",
    "CREATE INDEX IF NOT EXISTS idx_trade_signal ON trade_log(signal_id)",
    "CREATE INDEX IF NOT EXISTS idx_trade_created ON trade_log(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_trade_closed_at ON trade_log(closed_at)",
    "CREATE INDEX IF NOT EXISTS idx_trade_updated_at ON trade_log(updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_trade_symbol_contract ON trade_log(symbol, expiry, strike, \"right\", state)",
    "CREATE INDEX IF NOT EXISTS idx_trade_entry_order_id ON trade_log(entry_order_id)",
    "CREATE INDEX IF NOT EXISTS idx_trade_tp_order_id ON trade_log(tp_order_id)",
    "CREATE INDEX IF NOT EXISTS idx_trade_sl_order_id ON trade_log(sl_order_id)",
    "CREATE INDEX IF NOT EXISTS idx_trade_close_order_id ON trade_log(close_order_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_hist ON signal_history(received_at)",
    "CREATE INDEX IF NOT EXISTS idx_signal_hist_processed ON signal_history(processed)",
};

// The three-part key allows one value for each namespace, signal and key.
const char* const SAFETY_COUNTERS_SQL =
    "CREATE TABLE IF NOT EXISTS safety_counters ("
    "namespace TEXT NOT NULL, signal_id TEXT NOT NULL, key TEXT NOT NULL, value TEXT, updated_at TEXT, "
    "PRIMARY KEY (namespace, signal_id, key))";
const char* const SAFETY_COUNTERS_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS idx_safety_counters_ns ON safety_counters(namespace)";

// Column names are quoted, while the table name and the declarations go in verbatim, so they must
// be fixed text from the program.
std::string create_table_sql(const std::string& table, const std::vector<ColumnDecl>& columns) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + table + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += ident(columns[i].name);
    sql += ' ';
    sql += columns[i].declaration;
  }
  sql += ")";
  return sql;
}

// Chooses the SQLite storage class from the JSON type. Booleans become 0 or 1, and a failed bind
// throws instead of leaving a parameter unset.
void bind_value(sqlite3_stmt* stmt, int index, const Json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(v.get<std::uint64_t>()));
      break;
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(stmt, index, v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default: {
      // Lists and maps go in as their compact JSON text.
      std::string s = text::json_dump(v);
      // SQLITE_TRANSIENT makes SQLite copy the bytes at once; `s` is gone before the statement
      // runs.
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errstr(rc), rc);
}

// The reverse of bind_value, though not a full one: lists and maps come back as their JSON text
// and booleans as integers. A blob is read as text.
Json column_value(sqlite3_stmt* stmt, int i) {
  const int type = sqlite3_column_type(stmt, i);
  switch (type) {
    case SQLITE_INTEGER:
      return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = type == SQLITE_TEXT
                          ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                          : sqlite3_column_blob(stmt, i);
      // Asked for after the pointer, because fetching a column as text may convert it and change
      // its length.
      int n = sqlite3_column_bytes(stmt, i);
      // SQLite returns a null pointer for an empty blob, so an empty text stands in for it.
      std::string_view bytes(static_cast<const char*>(p ? p : ""), static_cast<size_t>(n));
      // A damaged or foreign file may hold any bytes; a record's text is UTF-8.
      return Json(text::is_valid_utf8(bytes) ? std::string(bytes) : text::drop_invalid_utf8(bytes));
    }
    default:
      return Json(nullptr);
  }
}

}  // namespace

// ------------------------------------------------------------------ states

std::string_view trade_state_name(TradeState state) {
  for (const auto& s : STATE_TABLE)
    if (s.state == state) return s.name;
  // Reached for a value with no row in the table.
  return "";
}

// Outer blanks and letter case do not matter: " Filled " gives Filled. An unknown name gives
// nothing.
std::optional<TradeState> parse_trade_state(std::string_view name) {
  std::string n = text::to_lower(text::trim(name));
  for (const auto& s : STATE_TABLE)
    if (s.name == n) return s.state;
  return std::nullopt;
}

// "filled" gives 60. An unknown name gives -1, which is below every rank in the table.
int trade_state_rank(std::string_view name) {
  std::string n = text::to_lower(text::trim(name));
  for (const auto& s : STATE_TABLE)
    if (s.name == n) return s.rank;
  return -1;
}

// Only the given state is trimmed and lowered; the entries of the set must already be lower case.
bool state_in(StateSet set, std::string_view state) {
  std::string n = text::to_lower(text::trim(state));
  for (auto s : set)
    if (s == n) return true;
  return false;
}

// ------------------------------------------------------------------ schema

const std::vector<ColumnDecl> TRADE_LOG_COLUMNS = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"signal_id", "TEXT NOT NULL UNIQUE"},
    {"sequence_no", "INTEGER"},
    {"strategy_id", "TEXT"},
    {"created_at", "TEXT NOT NULL"},
    {"symbol", "TEXT NOT NULL"},
    {"expiry", "TEXT"},
    {"strike", "REAL"},
    {"right", "TEXT"},
    {"entry_price", "REAL"},
    {"state", "TEXT NOT NULL DEFAULT 'received'"},
    {"entry_order_id", "INTEGER"},
    {"submitted_at", "TEXT"},
    {"fill_price", "REAL"},
    {"fill_qty", "INTEGER"},
    {"fill_time", "TEXT"},
    {"tp_order_id", "INTEGER"},
    {"sl_order_id", "INTEGER"},
    {"tp_price", "REAL"},
    {"sl_price", "REAL"},
    {"tp_user_removed", "INTEGER DEFAULT 0"},
    {"sl_user_removed", "INTEGER DEFAULT 0"},
    {"oca_group", "TEXT"},
    {"exit_price", "REAL"},
    {"exit_reason", "TEXT"},
    {"closed_at", "TEXT"},
    {"close_order_id", "INTEGER"},
    {"close_method", "TEXT"},
    {"close_initiated_by", "TEXT"},
    {"commission", "REAL"},
    {"commission_currency", "TEXT"},
    {"quantity_requested", "INTEGER"},
    {"tp_setting", "TEXT"},
    {"sl_setting", "TEXT"},
    {"reject_reason", "TEXT"},
    {"updated_at", "TEXT NOT NULL DEFAULT (datetime('now'))"},
    {"settings_snapshot", "TEXT"},
};

// Like the trade_log list, this serves both to create the table and to add columns an older file
// lacks. A new column should be one SQLite can add to a filled table, for instance nullable or
// with a constant default. Otherwise start-up treats the older file as damaged and moves it aside.
const std::vector<ColumnDecl> SIGNAL_HISTORY_COLUMNS = {
    {"signal_id", "TEXT PRIMARY KEY"},
    {"sequence_no", "INTEGER"},
    {"received_at", "TEXT NOT NULL DEFAULT (datetime('now'))"},
    {"payload", "TEXT NOT NULL"},
    {"processed", "BOOLEAN NOT NULL DEFAULT 0"},
    {"result", "TEXT"},
};

// Each entry must be a trade_log column. `state`, `updated_at` and the columns that identify the
// trade and its contract are not among them.
const std::vector<std::string_view> ALLOWED_UPDATE_FIELDS = {
    "entry_order_id", "submitted_at",       "fill_price",  "fill_qty",      "fill_time",
    "tp_order_id",    "sl_order_id",        "tp_price",    "sl_price",      "tp_user_removed",
    "sl_user_removed", "oca_group",         "exit_price",  "exit_reason",   "closed_at",
    "close_order_id", "close_method",       "close_initiated_by", "commission", "commission_currency",
    "quantity_requested", "tp_setting",     "sl_setting",  "reject_reason", "settings_snapshot",
};

// ------------------------------------------------------------------ lifecycle

std::string LocalDB::default_db_path() { return (fs::path(data_dir()) / "local.db").string(); }

// Opens the database before returning and throws DatabaseError if that fails even after recovery.
// The checkpointer is built from the member `_db_path`, as the parameter has been moved from by
// then.
LocalDB::LocalDB(std::string db_path, const SettingsReader& settings, Clock& clock)
    : _db_path(std::move(db_path)),
      _settings(settings),
      _clock(clock),
      _statements(std::make_unique<StatementCache>()),
      _today(std::make_unique<TodayCache>()),
      _counts(std::make_unique<CountCache>()),
      _checkpointer(std::make_unique<WalCheckpointer>(_db_path)) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _connect(OpenMode::Startup);
}

LocalDB::~LocalDB() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _close_quietly();
}

std::string LocalDB::_utc_now_iso() const { return timeutil::iso_utc(_clock.now()); }

std::string LocalDB::_sqlite_error_text() const {
  return _conn ? sqlite3_errmsg(_conn) : "database connection is closed";
}

std::int64_t LocalDB::_last_insert_rowid() const { return _conn ? sqlite3_last_insert_rowid(_conn) : 0; }

// Can be called repeatedly and on a connection that was not fully prepared. Kept statements belong
// to the connection and go first: sqlite3_close_v2 would otherwise keep it alive until the last of
// them is finalized.
void LocalDB::_close_quietly() {
  _statements->clear();
  _counts->forget();
  // The checkpointer's connection first: the last one to close takes the log in.
  _checkpointer->detach();
  if (_conn) sqlite3_close_v2(_conn);
  _conn = nullptr;
}

namespace {
// Puts a reused statement back to its start when a run ends, however it ends,
// so no read transaction stays open between calls.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() { sqlite3_reset(stmt); }
};
}  // namespace

// Runs one statement for the rest of the class. It takes no lock itself, so the caller must hold
// `_lock`. Statements are kept by their exact SQL text; values belong in `params`, so that the
// text repeats. With `collect` false the rows are stepped over and dropped. `spare_keys` reserves
// room in each row for keys the caller will add.
LocalDB::StepResult LocalDB::_run(const std::string& sql, const Params& params, bool collect,
                                  std::size_t spare_keys) {
  if (!_conn) throw DatabaseError("database connection is closed", SQLITE_MISUSE);
  PreparedStatement* prepared = _statements->find(sql);
  if (!prepared) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(_conn, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) throw DatabaseError(_sqlite_error_text(), sqlite3_extended_errcode(_conn));
    if (!raw) return {};  // only white space or a comment
    prepared = &_statements->add(sql, raw);
  }
  sqlite3_stmt* stmt = prepared->stmt;
  // Set up before the first check that can throw, so a kept statement is also reset after an error
  // and can be bound again.
  ResetOnExit reset{stmt};
  // SQLite itself would accept too few values: a missing one would be NULL, or in a kept statement
  // the value from an earlier run.
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(expected) != params.size())
    throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                            std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                            " supplied.",
                        SQLITE_RANGE);
  for (size_t i = 0; i < params.size(); ++i) bind_value(stmt, static_cast<int>(i + 1), params[i]);

  StepResult out;
  bool first = true;
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (!collect) continue;
      if (first) {
        first = false;
        // Names checked once per preparation of the statement.
        const int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        // SQLite prepares a kept statement again by itself after a schema change, so a SELECT *
        // can gain a column. That happens during the first step, which is why the names are
        // compared after it and not before.
        if (prepared->names_at_reprepare != reprepared) {
          const int ncols = sqlite3_column_count(stmt);
          prepared->names.clear();
          prepared->unique_names = true;
          for (int i = 0; i < ncols; ++i) {
            prepared->names.emplace_back(sqlite3_column_name(stmt, i));
            // Looks for the newest name among those before it; a hit means that the row needs the
            // slower path below.
            if (std::find(prepared->names.begin(), prepared->names.end() - 1, prepared->names.back()) !=
                prepared->names.end() - 1)
              prepared->unique_names = false;
          }
          prepared->names_at_reprepare = reprepared;
        }
      }
      const auto& names = prepared->names;
      const int ncols = static_cast<int>(names.size());
      Json row = Json::object();
      auto& obj = row.get_ref<Json::object_t&>();
      obj.reserve(names.size() + spare_keys);
      if (prepared->unique_names) {
        // Append without a lookup per value.
        for (int i = 0; i < ncols; ++i) obj.emplace_back(names[static_cast<size_t>(i)], column_value(stmt, i));
      } else {
        // With a repeated name the last column wins: selecting a.id and b.id gives one key `id`
        // holding b's value.
        for (int i = 0; i < ncols; ++i) row[names[static_cast<size_t>(i)]] = column_value(stmt, i);
      }
      out.rows.push_back(std::move(row));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    throw DatabaseError(_sqlite_error_text(), sqlite3_extended_errcode(_conn));
  }
  // sqlite3_changes keeps the count of the last insert, update or delete, so a read-only statement
  // would report an earlier statement's rows.
  if (!sqlite3_stmt_readonly(stmt)) out.changes = sqlite3_changes(_conn);
  return out;
}

// Leaves `_conn` set when the preparation throws; `_connect` relies on closing it in its own
// handlers.
void LocalDB::_open_and_prepare() {
  fs::path path(_db_path);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw DatabaseError("cannot create folder " + path.parent_path().string() + ": " + ec.message(), 0);
  }
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(_db_path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails. It carries the error text and
    // has to be closed, and closing a null one does nothing.
    std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    int code = conn ? sqlite3_extended_errcode(conn) : rc;
    sqlite3_close_v2(conn);
    throw DatabaseError(msg, code);
  }
  _conn = conn;
  _counts->forget();
  // Codes now carry detail in their upper bits, so comparisons with primary codes in this class
  // mask with 0xff.
  sqlite3_extended_result_codes(_conn, 1);
  _checkpointer->attach(_conn);
  try {
    _prepare_connection();
  } catch (const DatabaseError& e) {
    if ((e.code() & 0xff) == SQLITE_READONLY) _throw_read_only();
    throw;
  }
}

// SQLite opens a file it may not write read-only without a word. A header
// claiming a newer write format does that to a file we can write: damage.
// A file the system keeps from us stays where it is, reported as such.
void LocalDB::_throw_read_only() const {
  // Opened for reading and writing without truncation, so the probe leaves the contents alone. If
  // it opens, the fault lies in the header and the CORRUPT code leads start-up to recovery; if
  // not, the READONLY code keeps the file where it is.
  std::fstream probe(_db_path, std::ios::in | std::ios::out | std::ios::binary);
  if (probe.is_open()) throw DatabaseError("database header claims a file format SQLite cannot write", SQLITE_CORRUPT);
  throw DatabaseError("database file is read-only: " + _db_path, SQLITE_READONLY);
}

// The connection settings come first, then the damage check, and the schema last, so that no table
// is altered in a file that fails the check.
void LocalDB::_prepare_connection() {
  _run("PRAGMA journal_mode=WAL");
  // Another connection's lock is waited for up to 5000 ms before a statement fails as busy.
  _run("PRAGMA busy_timeout=5000");
  // In WAL mode this syncs at checkpoints instead of at each commit: a power cut can lose the
  // latest commits but does not damage the file.
  _run("PRAGMA synchronous=NORMAL");
  _run("PRAGMA foreign_keys=OFF");
  _run("PRAGMA temp_store=MEMORY");
  // A damaged page can open cleanly and fail much later; find it now, while
  // moving the file aside is still safe.
  // Any answer but "ok" is damage, whatever the answer's text holds.
  auto check = _run("PRAGMA quick_check(1)");
  // The verdict is the first column of the first row; no row at all also counts as damage.
  const Json* answer = check.rows.empty() || check.rows[0].empty() ? nullptr : &*check.rows[0].begin();
  if (!answer || !answer->is_string() || answer->get_ref<const std::string&>() != "ok") {
    std::string verdict = "no answer";
    if (answer)
      verdict = answer->is_string() ? text::drop_invalid_utf8(answer->get_ref<const std::string&>())
                                    : text::json_dump(*answer);
    throw DatabaseError("database quick check failed: " + text::first_chars(verdict, 500), SQLITE_CORRUPT);
  }
  // The quick check only reads and can pass on a read-only file, so this is tested separately
  // before the schema is written.
  if (sqlite3_db_readonly(_conn, "main") == 1) _throw_read_only();
  _ensure_schema();
}

// Only the Startup mode may set a damaged file aside. Reopen reports the error, so a file is not
// swapped in the middle of a session. Recovery itself connects in Fresh mode, which keeps a second
// failure from starting recovery again.
void LocalDB::_connect(OpenMode mode) {
  try {
    _open_and_prepare();
    MLOG_INFO(lg(), "Local database ready at {}", _db_path);
    return;
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "Database init error: {}", e.what());
    _close_quietly();
    if (mode == OpenMode::Startup && is_corruption(e)) {
      _handle_corruption();
      return;
    }
    throw;
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "Database init error: {}", e.what());
    _close_quietly();
    // Other exceptions are turned into DatabaseError, so callers have one type to catch.
    throw DatabaseError(e.what(), 0);
  }
}

// Moves the damaged database aside and opens a new one under the old name. The log and
// shared-memory files go with it, because a leftover log must not be paired with a new database.
void LocalDB::_handle_corruption() {
  _close_quietly();
  // At clock time 1700000000.7 `local.db` becomes `local.db.corrupted_1700000000`, and its log
  // `local.db-wal.corrupted_1700000000`.
  const std::string suffix = ".corrupted_" + std::to_string(static_cast<long long>(std::floor(_clock.now())));
  for (const std::string& name : {_db_path, _db_path + "-wal", _db_path + "-shm"}) {
    std::error_code ec;
    if (!fs::exists(name, ec)) continue;
    // A failed rename is only logged. The connect below then meets the old file again and throws
    // if it is still unusable.
    fs::rename(name, name + suffix, ec);
    if (ec)
      MLOG_WARNING(lg(), "Could not back up {}: {}", name, ec.message());
    else
      MLOG_WARNING(lg(), "Corrupted database file backed up to {}", name + suffix);
  }
  try {
    _connect(OpenMode::Fresh);
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "Failed to recover from database corruption: {}", e.what());
    throw;
  }
}

// Every statement here can be repeated without effect on a file that is up to date, so the same
// path serves new, old and current files.
void LocalDB::_ensure_schema() {
  _run(create_table_sql("trade_log", TRADE_LOG_COLUMNS));
  _run(create_table_sql("signal_history", SIGNAL_HISTORY_COLUMNS));
  // Columns first: an index on a column an older file lacks would otherwise
  // fail the open before the column could be added.
  _ensure_table_columns("trade_log", TRADE_LOG_COLUMNS);
  _ensure_table_columns("signal_history", SIGNAL_HISTORY_COLUMNS);
  for (const char* sql : INDEX_SQL) _run(sql);
  _run(SAFETY_COUNTERS_SQL);
  _run(SAFETY_COUNTERS_INDEX_SQL);
}

// Adds the declared columns the table lacks. Columns the file has beyond the list are left alone,
// and so are existing columns whose declaration differs.
void LocalDB::_ensure_table_columns(const std::string& table, const std::vector<ColumnDecl>& columns) {
  auto info = _run("PRAGMA table_info(" + ident(table) + ")");
  if (info.rows.empty()) return;
  std::vector<std::string> existing;
  for (const auto& row : info.rows) existing.push_back(row.value("name", std::string()));
  for (const auto& col : columns) {
    if (std::find(existing.begin(), existing.end(), col.name) != existing.end()) continue;
    // SQLite cannot add a primary key column to an existing table, so such a column is skipped.
    if (text::to_upper(col.declaration).find("PRIMARY KEY") != std::string::npos) continue;
    MLOG_WARNING(lg(), "DB migration: adding missing column {}.{}", table, col.name);
    try {
      _run("ALTER TABLE " + table + " ADD COLUMN " + ident(col.name) + " " + std::string(col.declaration));
    } catch (const DatabaseError& e) {
      // SQLite refuses UNIQUE columns, NOT NULL without a default and
      // expression defaults on a table with rows: this file cannot be carried on.
      int primary = e.code() & 0xff;
      // Only these codes say that the file cannot take the column. Others, such as a busy database
      // or a full disk, pass through unchanged, so the file is not set aside because of them.
      if (primary == SQLITE_ERROR || primary == SQLITE_CONSTRAINT)
        throw SchemaMigrationError(std::string(e.what()) + " (" + table + "." + std::string(col.name) + ")",
                                   e.code());
      throw;
    }
  }
}

void LocalDB::_ensure_connection() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // An open SQLite handle stays usable until it is closed: only a closed one
  // needs opening, and asking an open one costs a statement per operation.
  if (!_conn) _connect(OpenMode::Reopen);
}

// ------------------------------------------------------------------ execution

int LocalDB::execute(const std::string& sql, const Params& params) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    // Rows are not collected; the result is the number of changed rows, or 0 for a read-only
    // statement.
    return _run(sql, params, false).changes;
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "SQL error: {}", e.what());
    throw;
  }
}

// All rows are still read before the first is returned, so a query that can match many should
// carry its own limit.
std::optional<Json> LocalDB::execute_fetchone(const std::string& sql, const Params& params) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    auto r = _run(sql, params);
    if (r.rows.empty()) return std::nullopt;
    return std::move(r.rows.front());
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "SQL fetchone error: {}", e.what());
    throw;
  }
}

LocalDB::Rows LocalDB::execute_fetchall(const std::string& sql, const Params& params) {
  return _fetchall(sql, params, 0);
}

LocalDB::Rows LocalDB::_fetchall(const std::string& sql, const Params& params, std::size_t spare_keys) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    return _run(sql, params, true, spare_keys).rows;
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "SQL fetchall error: {}", e.what());
    throw;
  }
}

// COMMIT outside a transaction is an error in SQLite, so in autocommit mode, where each write has
// already been committed, nothing is run.
void LocalDB::commit() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _ensure_connection();
  if (!sqlite3_get_autocommit(_conn)) _run("COMMIT");
}

// Not final: the next operation that calls `_ensure_connection` opens the file again.
void LocalDB::close() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _close_quietly();
}

bool LocalDB::is_open() const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _conn != nullptr;
}

// Reads the first column of the first row. No row, NULL or a value that is not a number gives 0.
int LocalDB::_count(const std::string& sql, const Params& params) {
  auto row = execute_fetchone(sql, params);
  if (!row || row->empty()) return 0;
  const Json& v = *row->begin();
  return v.is_number() ? v.get<int>() : 0;
}

// ------------------------------------------------------------------ transactions

LocalDB::Transaction::Transaction(LocalDB& db) : _db(db), _hold(db._lock) {
  // `_hold` keeps the database lock for the life of this object, so statements from other threads
  // cannot slip into the transaction.
  try {
    _db._ensure_connection();
    // A transaction is already open, so this one joins it: `_open` stays false and whoever began
    // the outer one decides its fate.
    if (!sqlite3_get_autocommit(_db._conn)) return;
    // IMMEDIATE takes the write lock now, so a busy database shows here and not halfway through
    // the writes.
    _db._run("BEGIN IMMEDIATE");
    _open = true;
  } catch (const DatabaseError& e) {
    MLOG_WARNING(lg(), "Transaction not begun, each write commits alone: {}", e.what());
  }
}

// Returns true if this object opened no transaction, since its writes then stand alone or belong
// to an outer one. False means that the writes were not kept.
bool LocalDB::Transaction::commit() {
  if (!_open) return true;
  // Cleared first, so the destructor does not try a second rollback.
  _open = false;
  // A failed statement can end the whole transaction with it.
  if (!_db._conn || sqlite3_get_autocommit(_db._conn)) {
    MLOG_WARNING(lg(), "Transaction rolled back before its commit");
    return false;
  }
  try {
    _db._run("COMMIT");
    return true;
  } catch (const DatabaseError& e) {
    MLOG_WARNING(lg(), "Transaction not committed: {}", e.what());
  }
  // A COMMIT that fails, for example as busy, can leave the transaction open, and later writes
  // would join it unnoticed.
  try {
    if (_db._conn && !sqlite3_get_autocommit(_db._conn)) _db._run("ROLLBACK");
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "Transaction rollback failed: {}", e.what());
  }
  return false;
}

// Leaving the scope without commit undoes the writes. Database errors are caught because an
// exception must not leave a destructor.
LocalDB::Transaction::~Transaction() {
  if (!_open) return;
  try {
    if (_db._conn && !sqlite3_get_autocommit(_db._conn)) _db._run("ROLLBACK");
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "Transaction rollback failed: {}", e.what());
  }
}

// ------------------------------------------------------------------ kept counts

std::int64_t LocalDB::_total_changes() const { return _conn ? sqlite3_total_changes64(_conn) : -1; }

// Tells whether the kept counts still match the database. The change total reveals writes on this
// connection, and data_version reveals commits by other connections. The total needs no statement
// and is compared first. A mismatch drops the counts; a negative `changes` means that none are
// kept.
bool LocalDB::_counts_in_step() {
  CountCache& c = *_counts;
  if (!_conn || c.changes < 0) return false;
  try {
    if (_total_changes() == c.changes) {
      auto r = _run("PRAGMA data_version");
      if (!r.rows.empty() && !r.rows[0].empty() && *r.rows[0].begin() == c.data_version) return true;
    }
  } catch (const DatabaseError&) {
    // Unknown: counted again.
  }
  c.forget();
  return false;
}

// Stamps the cache with the current change total and data version. Inside a transaction no stamp
// is set, because a rollback could undo what was counted.
void LocalDB::_counts_restamp() {
  CountCache& c = *_counts;
  c.forget();
  if (!_conn || !sqlite3_get_autocommit(_conn)) return;
  try {
    auto r = _run("PRAGMA data_version");
    if (r.rows.empty() || r.rows[0].empty() || !r.rows[0].begin()->is_number_integer()) return;
    c.data_version = r.rows[0].begin()->get<std::int64_t>();
    c.changes = _total_changes();
  } catch (const DatabaseError&) {
    c.forget();
  }
}

// Carries the kept counts over a state change of at most one row, saving a new count.
// `changes_before` must be the change total from just before that write; if it differs from the
// stamp, another write came in between and the counts are dropped.
void LocalDB::_counts_follow(std::int64_t changes_before, int rows, std::string_view from, std::string_view to,
                             const Json& created_at) {
  CountCache& c = *_counts;
  if (c.changes < 0) return;
  if (!_conn || c.changes != changes_before || rows < 0 || rows > 1) {
    c.forget();
    return;
  }
  // Exact text, as the counts' `state IN (...)` compares it.
  auto member = [](StateSet set, std::string_view state) {
    return std::find(set.begin(), set.end(), state) != set.end() ? 1 : 0;
  };
  // Example: one row going from an open-position state to one outside the set gives 1 * (0 - 1) =
  // -1. A move within the set, or no changed row, gives 0.
  const int d_open = rows * (member(trade_states::OPEN_POSITION_STATES, to) -
                             member(trade_states::OPEN_POSITION_STATES, from));
  const int d_today = rows * (member(trade_states::COUNTED_AS_TRADE_STATES, to) -
                              member(trade_states::COUNTED_AS_TRADE_STATES, from));
  // A caller's transaction may still roll back what it counted.
  if ((d_open || d_today) && !sqlite3_get_autocommit(_conn)) {
    c.forget();
    return;
  }
  if (c.open) *c.open += d_open;
  if (c.today && d_today && created_at.is_string()) {
    const std::string& at = created_at.get_ref<const std::string&>();
    // Compared as text, which follows time order as long as the stamps share one format. The day's
    // start belongs to it and its end does not, so a trade at midnight is counted in one day.
    if (at >= c.day_start && at < c.day_end) *c.today += d_today;
  }
  // The new total includes this write, so the next check does not take it for a foreign one.
  c.changes = _total_changes();
}

// ------------------------------------------------------------------ maintenance

void LocalDB::wal_checkpoint() {
  // The log's pages go over first without the lock, while trade steps go on
  // writing: the truncation under the lock then has little left to copy and
  // sync, where it would otherwise hold every writer through both syncs.
  bool open = false;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    open = _conn != nullptr;
  }
  // Runs outside the lock, so the connection may be closed meanwhile; that is why `_conn` is
  // tested again below.
  if (open) _checkpointer->pass_now();
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!_conn) return;
  try {
    _run("PRAGMA wal_checkpoint(TRUNCATE)");
    MLOG_DEBUG(lg(), "WAL checkpoint completed");
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "WAL checkpoint failed: {}", e.what());
  }
}

// Deletes old signals, and old trades in an end state; a trade in any other state stays whatever
// its age. Failures are logged and not thrown.
void LocalDB::cleanup_old_data(int signal_retention_days, int trade_retention_days) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    const double now = _clock.now();
    // The cutoff is made as text to compare with the stored times: 30 days means 30 * 86400 =
    // 2592000 seconds before now.
    const std::string signal_cutoff = timeutil::iso_utc(now - signal_retention_days * 86400.0);
    const std::string trade_cutoff = timeutil::iso_utc(now - trade_retention_days * 86400.0);
    int signals = _run("DELETE FROM signal_history WHERE received_at < ?", {signal_cutoff}).changes;
    // A trade's age comes from closed_at, else updated_at, else created_at. NULLIF turns empty
    // text into NULL, so that it is passed over instead of sorting before every cutoff.
    int trades = _run(
                     "DELETE FROM trade_log WHERE state IN ('closed', 'cancelled', 'rejected') "
                     "AND COALESCE(NULLIF(closed_at, ''), NULLIF(updated_at, ''), NULLIF(created_at, '')) < ?",
                     {trade_cutoff})
                     .changes;
    // In autocommit mode both deletes are already kept. If a transaction is open, this commits all
    // of it, including earlier writes.
    if (!sqlite3_get_autocommit(_conn)) _run("COMMIT");
    if (signals > 0 || trades > 0)
      MLOG_INFO(lg(), "DB retention cleanup: deleted {} old signals, {} old trades", signals, trades);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "DB retention cleanup failed: {}", e.what());
  }
}

DiskSpace LocalDB::check_disk_space() {
  try {
    fs::path folder = fs::path(_db_path).parent_path();
    // A bare file name has no parent folder and lies in the current one.
    if (folder.empty()) folder = ".";
    struct statvfs st {};
    if (statvfs(folder.c_str(), &st) != 0) throw std::runtime_error(std::strerror(errno));
    // f_bavail counts the blocks open to ordinary processes. Example: 262144 blocks of 4096 bytes
    // are 1073741824 bytes, or 1024 MB after the division.
    const double free_mb = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / 1048576.0;
    DiskSpace d;
    d.free_mb = std::round(free_mb * 10.0) / 10.0;
    // Both flags use the unrounded figure, so a value just under a limit is flagged even if it is
    // shown rounded up to it.
    d.is_low = free_mb < LOW_DISK_MB;
    d.is_critical = free_mb < CRITICAL_DISK_MB;
    return d;
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Disk space check failed: {}", e.what());
    // On failure the caller gets a default DiskSpace and no exception; the warning in the log is
    // what tells the two cases apart.
    return DiskSpace{};
  }
}

}  // namespace morvane

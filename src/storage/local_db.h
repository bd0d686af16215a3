#pragma once
// The trade database: one SQLite file (local.db) holding the trade log, the
// signal history and the persisted safety counters. One connection serves
// every thread; each operation holds one re-entrant lock for its whole
// read-check-write sequence and commits before it returns. The log's pages
// move into the file on a thread of its own (WalCheckpointer), never inside
// an operation's commit.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "foundation/settings_api.h"

struct sqlite3;

namespace morvane {

class StatementCache;
class WalCheckpointer;
struct TodayCache;
struct CountCache;

// ---------------------------------------------------------------- trade states

// States of a trade row, in progress order. The three of rank 90 are terminal.
enum class TradeState {
  Received,
  Qualifying,
  BalanceCheck,
  Submitted,
  WaitingFill,
  Filled,
  PlacingExits,
  Monitoring,
  Closed,
  Cancelled,
  Rejected,
};

// "received", "balance_check", ...
std::string_view trade_state_name(TradeState state);
// The state a stored or requested name means, compared trimmed and lower-cased.
std::optional<TradeState> parse_trade_state(std::string_view name);
// 10 .. 90 for the known states (trimmed, lower-cased); -1 for any other name.
int trade_state_rank(std::string_view name);

using StateSet = std::span<const std::string_view>;

// True when `state` (trimmed, lower-cased) is one of the set's names.
bool state_in(StateSet set, std::string_view state);

namespace trade_states {
inline constexpr std::string_view ACTIVE_TRADE_STATES[] = {
    "received", "qualifying", "balance_check", "submitted", "waiting_fill", "filled", "placing_exits", "monitoring"};
inline constexpr std::string_view OPEN_POSITION_STATES[] = {"filled", "placing_exits", "monitoring"};
inline constexpr std::string_view CLOSE_ELIGIBLE_STATES[] = {"filled", "submitted", "monitoring", "waiting_fill",
                                                             "placing_exits"};
inline constexpr std::string_view TERMINAL_STATES[] = {"closed", "cancelled", "rejected"};
// A contract with a row in one of these refuses a new service signal and adoption.
inline constexpr std::string_view CONTRACT_HELD_STATES[] = {"submitted", "waiting_fill", "filled", "placing_exits",
                                                            "monitoring"};
// Today's trade count for the daily limit and the statistics.
inline constexpr std::string_view COUNTED_AS_TRADE_STATES[] = {"submitted",     "waiting_fill", "filled",
                                                               "placing_exits", "monitoring",   "closed"};
inline constexpr std::string_view SAME_CONTRACT_SIBLING_STATES[] = {"filled", "placing_exits", "monitoring"};
// A full close refuses these.
inline constexpr std::string_view NOT_YET_FILLED_STATES[] = {"waiting_fill", "submitted", "qualifying",
                                                             "balance_check", "placing_exits"};
// The user's cancel of a pending entry is offered for these.
inline constexpr std::string_view PENDING_ENTRY_STATES[] = {"submitted", "qualifying", "waiting_fill",
                                                            "balance_check"};
// The queue may turn only these (the empty name included) into `rejected`.
inline constexpr std::string_view PRE_EXECUTION_STATES[] = {"", "received", "qualifying", "balance_check"};
inline constexpr std::string_view TRACKER_WATCHED_STATES[] = {"monitoring", "filled", "placing_exits"};
inline constexpr std::string_view PARTIAL_CLOSE_SPLIT_STATES[] = {"filled", "monitoring"};
inline constexpr std::string_view ZERO_DTE_CLOSE_CANDIDATE_STATES[] = {"monitoring", "filled", "placing_exits",
                                                                       "submitted", "waiting_fill"};
// Trade recovery's three classes: cancelled at once / pending entry / open position.
inline constexpr std::string_view RECOVERY_CANCEL_STATES[] = {"received", "qualifying", "balance_check"};
inline constexpr std::string_view RECOVERY_PENDING_ENTRY_STATES[] = {"submitted", "waiting_fill"};
inline constexpr std::string_view RECOVERY_OPEN_POSITION_STATES[] = {"filled", "placing_exits", "monitoring"};
}  // namespace trade_states

// Prefixes of the reason markers that steer the merge of `reject_reason`.
inline constexpr std::string_view TRANSIENT_MARKER_PREFIXES[] = {"closing_in_progress:", "split_in_progress:"};
inline constexpr std::string_view COMPLETION_MARKER_PREFIXES[] = {
    "split_complete:", "close_stall_cleared:", "partial_close:", "partial_close_failed:", "split_aborted"};

// ------------------------------------------------------------------ schema

struct ColumnDecl {
  std::string_view name;
  std::string_view declaration;
};

// The 37 columns of trade_log, in creation order.
extern const std::vector<ColumnDecl> TRADE_LOG_COLUMNS;
// The 6 columns of signal_history.
extern const std::vector<ColumnDecl> SIGNAL_HISTORY_COLUMNS;
// The columns the update operations accept (25).
extern const std::vector<std::string_view> ALLOWED_UPDATE_FIELDS;

// ------------------------------------------------------------------ errors

// A failure reported by SQLite (or a schema that cannot be migrated).
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& what, int code) : std::runtime_error(what), _code(code) {}
  // SQLite's extended result code; 0 when the failure is not SQLite's own.
  int code() const { return _code; }

 private:
  int _code;
};

// Result of check_disk_space.
struct DiskSpace {
  double free_mb = -1.0;  // MiB, one decimal; -1 when the probe failed
  bool is_low = false;    // below 500 MiB
  bool is_critical = false;  // below 100 MiB
};

// ------------------------------------------------------------------ LocalDB

class LocalDB {
 public:
  using Rows = std::vector<Json>;
  using Params = std::vector<Json>;
  // signal id -> key -> value text
  using CounterMap = std::map<std::string, std::map<std::string, std::string>>;

  static constexpr double LOW_DISK_MB = 500.0;
  static constexpr double CRITICAL_DISK_MB = 100.0;

  // local.db in the data folder.
  static std::string default_db_path();

  // Opens (creating the folder and the schema). A file SQLite reports as
  // damaged, that fails its quick check, or whose schema cannot be migrated is
  // moved aside with ".corrupted_<epoch>" (with its -wal/-shm) and replaced by
  // an empty database. Any other open failure (locked, busy, unreadable, full,
  // I/O) raises DatabaseError and renames nothing.
  LocalDB(std::string db_path, const SettingsReader& settings, Clock& clock = system_clock());
  ~LocalDB();
  LocalDB(const LocalDB&) = delete;
  LocalDB& operator=(const LocalDB&) = delete;

  const std::string& db_path() const { return _db_path; }

  // Guards the connection. Callers that run several statements as one step
  // (the expiry guard) hold it themselves; it is re-entrant.
  mutable std::recursive_mutex _lock;

  // ---- raw execution (each under the lock, after the connection check;
  // failures are logged and raised as DatabaseError). Parameters are bound,
  // never spliced. Statements run in autocommit mode unless the caller opened
  // a transaction with execute("BEGIN") while holding _lock.
  // Returns the number of rows the statement changed.
  int execute(const std::string& sql, const Params& params = {});
  std::optional<Json> execute_fetchone(const std::string& sql, const Params& params = {});
  Rows execute_fetchall(const std::string& sql, const Params& params = {});
  void commit();
  // Closes the connection; the next operation that checks it opens it again.
  void close();
  bool is_open() const;

  // Several operations of one caller as one write transaction, one commit:
  // holds the lock and begins a transaction unless one is open already (the
  // caller's own) or the begin fails; then each statement commits alone as
  // without it. commit() is false when the transaction did not commit and
  // everything written since the begin is gone (rolled back); the destructor
  // rolls back one not committed. Never raises.
  class Transaction {
   public:
    explicit Transaction(LocalDB& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool commit();

   private:
    LocalDB& _db;
    std::lock_guard<std::recursive_mutex> _hold;
    bool _open = false;
  };

  // ---- maintenance (never raise)
  void wal_checkpoint();
  void cleanup_old_data(int signal_retention_days = 90, int trade_retention_days = 180);
  DiskSpace check_disk_space();

  // Opens a missing connection and replaces a dead one. Raises DatabaseError
  // when the database cannot be opened.
  void _ensure_connection();
  // Now as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" on the injected clock.
  std::string _utc_now_iso() const;

  // ---- trade log rules
  // Merges one entry into a `|`-joined reason list (null counts as empty).
  static std::string _merge_reason(const Json& existing, const Json& added);
  static bool _would_be_state_regression(std::string_view current, std::string_view requested);

  // ---- the four writes (under the lock, committed before return)
  // Returns the row id; an existing row with this id is returned unchanged.
  // Raises std::invalid_argument for an empty id, DatabaseError on failure.
  std::int64_t create_trade(const std::string& signal_id, const Json& signal_data,
                            const std::string& settings_snapshot = "");
  // Moves the row to `state` and writes `fields` (a map of column -> value from
  // ALLOWED_UPDATE_FIELDS; `reject_reason` is merged). Refuses (logged, no write)
  // a missing row, a change out of a terminal state and a backward move.
  void update_trade_state(const std::string& signal_id, TradeState state, const Json& fields = Json::object());
  // The same for a state given as text: a name outside the state table is
  // refused with a warning and nothing is written.
  void update_trade_state(const std::string& signal_id, std::string_view state, const Json& fields = Json::object());
  // Compare-and-set close: true only when this call moved the row to `closed`.
  bool close_trade_atomic(const std::string& signal_id, const Json& fields = Json::object());
  // The expiry guard's note on a row it closed, only while the row is still
  // `closed`: "0dte_auto_close" joined to `exit_reason` once, `close_initiated_by`
  // `0dte_auto` when empty, `updated_at` renewed. True when the row was written;
  // raises DatabaseError on failure.
  bool mark_trade_0dte_closed_metadata(const std::string& signal_id);
  // Inserts a split part in `monitoring`; raises when the id exists.
  std::int64_t create_split_trade(const std::string& signal_id, const Json& parent_trade, std::int64_t fill_qty,
                                  const std::string& initiated_by = "user_split",
                                  const std::string& parent_signal_id = "");

  // ---- trade lookups (database errors are logged and raised)
  std::optional<Json> get_trade(const std::string& signal_id);
  std::optional<Json> get_trade_by_order_id(std::int64_t order_id);
  // The highest broker order id any row holds (entry, exits, close); 0 when
  // none. New orders go above it: a broker whose id sequence was reset would
  // otherwise hand out the id of an order from before.
  std::int64_t highest_order_id();
  // The row's `state` alone (null when the row holds none); nothing without a row.
  std::optional<Json> get_trade_state(const std::string& signal_id);
  // The states of several rows, read in one read transaction so they describe
  // one moment and the file is locked once. Each read stands alone: one that
  // fails (logged) leaves its `error` set and the others are still read.
  struct StateRead {
    bool found = false;                // the id has a row
    Json state;                        // its `state`
    std::optional<std::string> error;  // set: this read failed
  };
  std::vector<StateRead> get_trade_states(const std::vector<std::string>& signal_ids);
  // At most `limit` newest rows; below 1 counts as 1, a non-number as 20.
  Rows get_recent_trades(const Json& limit = 20);
  Rows get_open_trades();
  Rows get_open_position_trades();
  int count_open_positions();

  // ---- today, in the `app_timezone` setting
  Rows get_trades_today();
  int count_trades_today();
  // Closed today, newest close first, with realized_pnl and realized_pnl_pct.
  // Never raises (empty list on failure).
  Rows get_closed_trades_today(int limit = 200);
  // today_signals, today_trades, today_rejected, today_pnl, today_closed_count.
  // Never raises (zeros on failure).
  Json get_stats();

  // ---- contract lookups (SPX/SPXW, C/CALL and P/PUT alike; numeric strike)
  bool has_open_position_for_contract(const std::string& symbol, const Json& strike, const std::string& right,
                                      const std::string& expiry);
  Rows get_open_trades_for_contract(const std::string& symbol, const Json& strike, const std::string& right,
                                    const std::string& expiry, const std::string& exclude_signal_id = "");
  bool has_recent_trade_for_contract(const std::string& symbol, const Json& strike, const std::string& right,
                                     const std::string& expiry, double within_seconds = 120);

  // ---- signal history (writes never raise)
  // `payload` is the signal; text is stored as given, anything else as JSON text.
  void record_signal(const std::string& signal_id, const Json& sequence_no, const Json& payload);
  void mark_signal_processed(const std::string& signal_id, const std::string& result = "");
  bool is_signal_processed(const std::string& signal_id);

  // ---- safety counters (do nothing while closed; never raise)
  void safety_counter_set(const std::string& ns, const std::string& signal_id, const std::string& key,
                          const Json& value);
  Json safety_counter_get(const std::string& ns, const std::string& signal_id, const std::string& key,
                          const Json& fallback = nullptr);
  // An empty key deletes every counter of the signal in the namespace.
  void safety_counter_delete(const std::string& ns, const std::string& signal_id, const std::string& key = "");
  // signal id -> key -> value
  CounterMap safety_counter_load_namespace(const std::string& ns);
  int safety_counter_purge_closed_trades();

  // ---- time helpers
  // Reads a stored time stamp: ISO-8601 with "Z" or an offset, or the blank
  // "YYYY-MM-DD HH:MM:SS" form (cut to 19 characters); no zone means UTC.
  static std::optional<double> parse_db_timestamp(std::string_view text);
  // True when the instant falls on today's local day in `app_timezone`.
  bool is_today_local(double epoch_seconds) const;
  // The zone of "today": the setting when it names a known zone, else New York;
  // the machine's zone only when the zone database itself is missing.
  std::string _app_tz() const;
  // [start, end) of today in `app_timezone`, as canonical UTC text.
  std::pair<std::string, std::string> _local_day_bounds_utc() const;

 private:
  enum class OpenMode { Startup, Reopen, Fresh };
  struct StepResult {
    Rows rows;
    int changes = 0;
  };

  void _connect(OpenMode mode);
  void _open_and_prepare();
  void _prepare_connection();
  [[noreturn]] void _throw_read_only() const;
  void _ensure_schema();
  void _ensure_table_columns(const std::string& table, const std::vector<ColumnDecl>& columns);
  void _handle_corruption();
  void _close_quietly();
  // One statement on the open connection; raises DatabaseError, logs nothing.
  // The statement is prepared once per connection and reused. Each row has
  // room for `spare_keys` more keys, so a caller adding them copies nothing.
  StepResult _run(const std::string& sql, const Params& params = {}, bool collect = true,
                  std::size_t spare_keys = 0);
  // execute_fetchall with room for `spare_keys` more keys per row.
  Rows _fetchall(const std::string& sql, const Params& params, std::size_t spare_keys);
  std::string _sqlite_error_text() const;
  std::int64_t _last_insert_rowid() const;
  int _count(const std::string& sql, const Params& params);
  // The kept counts: true when nothing they have not followed changed the
  // file since they were counted (else they are forgotten).
  bool _counts_in_step();
  // A new stamp for the counts, taken before the query it covers, so that a
  // commit of another connection during the query shows at the next read.
  void _counts_restamp();
  // After a write of this connection that began at `changes_before` total
  // changes: `rows` rows moved from state `from` to `to` (both exact stored
  // text; empty for no row), the row created at `created_at`. A write of
  // other tables follows with no rows.
  void _counts_follow(std::int64_t changes_before, int rows = 0, std::string_view from = {},
                      std::string_view to = {}, const Json& created_at = nullptr);
  std::int64_t _total_changes() const;
  // Shared by update_trade_state and close_trade_atomic: the SET list and its values.
  void _build_change(const char* op, const std::string& state, const Json& current_reason, const Json& fields,
                     std::string& set_sql, Params& values) const;

  std::string _db_path;
  const SettingsReader& _settings;
  Clock& _clock;
  sqlite3* _conn = nullptr;
  std::unique_ptr<StatementCache> _statements;  // of _conn
  std::unique_ptr<TodayCache> _today;
  std::unique_ptr<CountCache> _counts;  // under _lock
  std::unique_ptr<WalCheckpointer> _checkpointer;  // of _conn
};

}  // namespace morvane

// The read side of the trade database: lookups, today's lists and figures in
// the user's zone, contract lookups, the signal history and safety counters.
#include <sqlite3.h>

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "storage/local_db.h"
#include "storage/local_db_cache.h"
#include "storage/realized_pnl.h"

namespace morvane {

namespace {

// The logger is a function-local static, so it is created on first use and not during the start-up
// of other static objects.
const log::Logger& lg() {
  static const log::Logger logger = log::get("core.local_db");
  return logger;
}

// This name is only the default handed to the settings reader. A setting that is empty or names an
// unknown zone ends in kFallbackZone instead, so the two constants serve different cases.
constexpr const char* kDefaultAppZone = "Asia/Riyadh";
constexpr const char* kFallbackZone = "America/New_York";

// "(?, ?, ...)" for the set, its names appended to `params`.
std::string in_list(StateSet set, LocalDB::Params& params) {
  // Three states give "(?, ?, ?)". Values bind by position and are appended here, so the list must
  // stand in the SQL after the placeholders of everything already in `params`, and before those of
  // anything added later.
  std::string sql = "(";
  for (size_t i = 0; i < set.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(std::string(set[i]));
  }
  return sql + ")";
}

// A real from a stored value: numbers as they are, text that reads wholly as
// a number. False when the value cannot be converted.
bool to_real(const Json& v, double& out) {
  // `out` can be written even when the result is false: "12abc" leaves 12 in it. A caller with a
  // default of its own has to set it again after a failure.
  if (v.is_number()) {
    out = v.get<double>();
    return true;
  }
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1.0 : 0.0;
    return true;
  }
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The whole trimmed text must have been consumed, so "2.5" passes and "2.5x" does not. The
    // finite check refuses texts such as "inf" and "nan", which strtod accepts.
    return end == s.c_str() + s.size() && std::isfinite(out);
  }
  return false;
}

// Null, zero, false and an empty text, array or object count as false. A text is judged by its
// length alone, so "0" counts as true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_boolean()) return v.get<bool>();
  return !v.empty();
}

// fill_qty, else quantity_requested, else 0.
Json row_quantity(const Json& row) {
  // A fill_qty of 0 or null counts as not given and falls through to quantity_requested. With
  // fill_qty 0 and quantity_requested 3 the result is 3.
  for (const char* key : {"fill_qty", "quantity_requested"}) {
    auto it = row.find(key);
    if (it != row.end() && truthy(*it)) return *it;
  }
  return 0;
}

bool is_expired_reason(const Json& row) {
  auto it = row.find("exit_reason");
  return it != row.end() && it->is_string() && it->get<std::string>().starts_with("expired_");
}

// The exit price of a closed row: the stored one, else 0 for an expired_ close.
Json row_exit(const Json& row) {
  // A missing column and a stored null are treated alike. Only an expired_ reason turns that into
  // a price of 0; any other closed row stays null, which realized_pnl_of takes as "no result".
  Json exit_price = row.value("exit_price", Json(nullptr));
  if (exit_price.is_null() && is_expired_reason(row)) return 0.0;
  return exit_price;
}

// The rows of one contract: SPX and SPXW alike, C/CALL and P/PUT alike, the
// strike compared as a number.
std::string contract_where(const std::string& symbol, const Json& strike, const std::string& right,
                           const std::string& expiry, LocalDB::Params& params) {
  // Each spelling gets a partner, and a value without one is its own partner, so the SQL has the
  // same six placeholders for any contract. SPX with "call" gives SPX, SPXW and CALL, C.
  std::string alias = symbol == "SPX" ? "SPXW" : symbol == "SPXW" ? "SPX" : symbol;
  std::string r = text::to_upper(right);
  std::string r_alias = r == "CALL" ? "C" : r == "C" ? "CALL" : r == "PUT" ? "P" : r == "P" ? "PUT" : r;
  double strike_num;
  // A strike text such as "5000" becomes the number 5000.0. A boolean is kept as it is, because
  // to_real would turn true into a strike of 1.
  Json strike_value = to_real(strike, strike_num) && !strike.is_boolean() ? Json(strike_num) : strike;
  // The order follows the placeholders in the returned text. has_open_position_for_contract also
  // picks these six out by index, so a change of order here must be made there too.
  params.insert(params.end(), {symbol, alias, expiry, strike_value, r, r_alias});
  return "symbol IN (?, ?) AND expiry = ? AND strike = ? AND \"right\" IN (?, ?)";
}

// The trimmed `app_timezone` text; nothing when the setting is not a text.
std::optional<std::string> zone_setting(const SettingsReader& settings) {
  // A setting that is not a text gives nullopt, which differs from an empty text in the cache
  // comparison, though app_zone resolves both to the same fallback.
  Json v = settings.get("app_timezone", kDefaultAppZone);
  if (!v.is_string()) return std::nullopt;
  return text::trim(v.get_ref<const std::string&>());
}

QTimeZone app_zone(const std::optional<std::string>& setting) {
  const std::string name = setting.value_or(std::string());
  if (!name.empty()) {
    QTimeZone tz(QByteArray::fromStdString(name));
    if (tz.isValid()) return tz;
  }
  QTimeZone fallback(kFallbackZone);
  if (fallback.isValid()) return fallback;
  // Only without a zone database: the machine's zone, else UTC.
  QTimeZone local = QTimeZone::systemTimeZone();
  return local.isValid() ? local : QTimeZone::utc();
}

// Brings the cached zone up to the setting; a changed setting also drops the
// cached day. Called with the cache's mutex held.
void refresh_zone(TodayCache& cache, const SettingsReader& settings) {
  // The setting is read on each call, so a changed zone takes effect with the next request for
  // "today". Only building the zone is saved.
  auto setting = zone_setting(settings);
  // The validity check makes the first call build a zone, since a default-constructed QTimeZone is
  // not valid.
  if (cache.zone.isValid() && cache.setting == setting) return;
  cache.zone = app_zone(setting);
  cache.setting = std::move(setting);
  // Equal bounds mean that no day is known. Without this reset the bounds of the old zone would be
  // served until the clock left that day.
  cache.day_start = cache.day_end = 0.0;
}

// The first instant of a local day; a day whose midnight falls in a
// daylight-saving gap starts when the gap ends.
double day_start(QDate day, const QTimeZone& tz) {
  // Tries 00:00, 00:15 and so on up to 04:00 and takes the first time Qt accepts. If 00:00 to
  // 00:45 are not valid, the fifth try, 01:00, starts the day. When none is accepted, midnight UTC
  // stands in.
  for (int minutes = 0; minutes <= 240; minutes += 15) {
    QDateTime dt(day, QTime(minutes / 60, minutes % 60), tz);
    if (dt.isValid()) return static_cast<double>(dt.toMSecsSinceEpoch()) / 1000.0;
  }
  return static_cast<double>(QDateTime(day, QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch()) / 1000.0;
}

}  // namespace

RealizedPnl realized_pnl_of(const Json& row) {
  RealizedPnl r;
  const Json fill = row.value("fill_price", Json(nullptr));
  const Json exit_price = row_exit(row);
  const Json qty = row_quantity(row);
  // Every early return leaves `valid` unset, so callers can tell "cannot be computed" from a true
  // result of zero.
  if (fill.is_null() || exit_price.is_null() || !truthy(qty)) return r;
  double f, e, q;
  if (!to_real(fill, f) || !to_real(exit_price, e) || !to_real(qty, q)) return r;
  // Only whole contracts count: 2.7 becomes 2, and 0.5 becomes 0, which gives no result.
  q = std::trunc(q);
  if (q == 0.0) return r;
  r.valid = true;
  // One contract stands for 100 units. Two contracts filled at 2.00 and closed at 3.50 give (3.50
  // - 2.00) * 2 * 100 = 300, and 75 percent. An expired close without a price at the same fill
  // gives -400 and -100 percent.
  r.pnl = (e - f) * q * 100.0;
  // The percentage divides by the fill price, so a fill of zero or below leaves it unset while the
  // amount stays valid.
  if (f > 0.0) r.pct = (e / f - 1.0) * 100.0;
  return r;
}

// ------------------------------------------------------------------ time

std::optional<double> LocalDB::parse_db_timestamp(std::string_view text) {
  std::string t = text::trim(text);
  // A space at position 10 marks the form "2024-05-01 12:30:45". Its first 19 characters are kept
  // and whatever follows the seconds is dropped; other texts go to the parser whole.
  if (t.size() > 10 && t[10] == ' ') t = t.substr(0, 19);
  return timeutil::parse_iso(t);
}

// Returns the id of the zone in use, which is the fallback's when the setting cannot be used, not
// the setting's own text.
std::string LocalDB::_app_tz() const {
  std::lock_guard<std::mutex> g(_today->mutex);
  refresh_zone(*_today, _settings);
  return _today->zone.id().toStdString();
}

std::pair<std::string, std::string> LocalDB::_local_day_bounds_utc() const {
  // The cache's mutex is held from the check to the copy of both texts, so no thread sees the
  // start of one day with the end of another. get_stats comes here holding `_lock`, so nothing
  // done under this mutex may wait for `_lock`.
  TodayCache& cache = *_today;
  std::lock_guard<std::mutex> g(cache.mutex);
  refresh_zone(cache, _settings);
  const double now = _clock.now();
  // The day last computed holds while now falls inside it.
  if (cache.day_start < cache.day_end && now >= cache.day_start && now < cache.day_end)
    return {cache.start_text, cache.end_text};
  // The instant is turned into a date in the user's zone, not in UTC. In Asia/Riyadh, three hours
  // ahead, 22:00 UTC on 9 March already belongs to 10 March, whose bounds are 21:00 UTC on the 9th
  // and 21:00 UTC on the 10th.
  const auto now_ms = static_cast<qint64>(std::floor(now * 1000.0));
  const QDate today = QDateTime::fromMSecsSinceEpoch(now_ms, cache.zone).date();
  cache.day_start = day_start(today, cache.zone);
  // The end is computed as the start of the next calendar day, not as the start plus 24 hours,
  // because a day with a clock change can last 23 or 25 hours.
  cache.day_end = day_start(today.addDays(1), cache.zone);
  cache.start_text = timeutil::iso_utc(cache.day_start);
  cache.end_text = timeutil::iso_utc(cache.day_end);
  return {cache.start_text, cache.end_text};
}

bool LocalDB::is_today_local(double epoch_seconds) const {
  auto [start, end] = _local_day_bounds_utc();
  auto s = timeutil::parse_iso(start);
  auto e = timeutil::parse_iso(end);
  // The start belongs to the day and the end does not, as in the SQL of the day queries, so an
  // instant on midnight falls into exactly one day.
  return s && e && epoch_seconds >= *s && epoch_seconds < *e;
}

// ------------------------------------------------------------------ lookups

std::optional<Json> LocalDB::get_trade(const std::string& signal_id) {
  if (signal_id.empty()) return std::nullopt;
  return execute_fetchone("SELECT * FROM trade_log WHERE signal_id = ?", {signal_id});
}

namespace {
// Shared by the single and the batch read, so both use the same SQL text, which is the key of the
// statement cache.
constexpr const char* kStateOfTradeSql = "SELECT state FROM trade_log WHERE signal_id = ?";
}  // namespace

std::optional<Json> LocalDB::get_trade_state(const std::string& signal_id) {
  if (signal_id.empty()) return std::nullopt;
  auto row = execute_fetchone(kStateOfTradeSql, {signal_id});
  if (!row) return std::nullopt;
  // No row gives nullopt, while a row whose state is NULL gives a Json null. A caller that needs a
  // text has to check for both.
  return std::move((*row)["state"]);
}

// Entry i of the result answers id i, so the order is kept and a repeated id is read again. An
// entry with neither `found` nor `error` set had an empty id or no row.
std::vector<LocalDB::StateRead> LocalDB::get_trade_states(const std::vector<std::string>& signal_ids) {
  std::vector<StateRead> out(signal_ids.size());
  if (signal_ids.empty()) return out;
  // Held to the end, so that no other thread sharing this lock can run statements inside the
  // transaction opened below.
  std::lock_guard<std::recursive_mutex> g(_lock);
  bool in_txn = false;
  try {
    _ensure_connection();
    // SQLite refuses a BEGIN inside a transaction. When the caller has one open, the reads join
    // it, and `in_txn` stays false so that it is not ended here.
    if (sqlite3_get_autocommit(_conn)) {
      _run("BEGIN");
      in_txn = true;
    }
  } catch (const DatabaseError& e) {
    // Without the transaction each read still stands alone.
    if (!_conn) {
      MLOG_ERROR(lg(), "SQL fetchone error: {}", e.what());
      // Each entry carries the error, so a lost connection is not mistaken for trades that do not
      // exist.
      for (auto& r : out) r.error = e.what();
      return out;
    }
  }
  for (std::size_t i = 0; i < signal_ids.size(); ++i) {
    if (signal_ids[i].empty()) continue;
    // A failure is noted in its own entry and the loop goes on, so one bad read does not cost the
    // states of the other ids.
    try {
      auto r = _run(kStateOfTradeSql, {signal_ids[i]});
      if (r.rows.empty()) continue;
      out[i].found = true;
      out[i].state = std::move(r.rows.front()["state"]);
    } catch (const DatabaseError& e) {
      MLOG_ERROR(lg(), "SQL fetchone error: {}", e.what());
      out[i].error = e.what();
    }
  }
  if (in_txn) {
    try {
      _run("COMMIT");
    } catch (const DatabaseError& e) {
      MLOG_WARNING(lg(), "State reads' transaction not committed: {}", e.what());
      try {
        _run("ROLLBACK");
      } catch (const DatabaseError&) {
        // Best-effort: the reads are done and nothing else can end the transaction.
      }
    }
  }
  return out;
}

std::optional<Json> LocalDB::get_trade_by_order_id(std::int64_t order_id) {
  // 0 stands for "no order" here, so it is answered without a query that could match rows storing
  // 0. When several rows carry the id, the newest by created_at wins.
  if (order_id == 0) return std::nullopt;
  return execute_fetchone(
      "SELECT * FROM trade_log WHERE entry_order_id = ? OR tp_order_id = ? OR sl_order_id = ? "
      "OR close_order_id = ? ORDER BY created_at DESC LIMIT 1",
      {order_id, order_id, order_id, order_id});
}

std::int64_t LocalDB::highest_order_id() {
  // The inner MAX picks the largest of a row's four ids, the outer one the largest over the rows.
  // COALESCE is needed because the inner form gives NULL as soon as one argument is NULL: ids 7,
  // NULL, 12, NULL give 12. The casts make ids stored as text compare as numbers.
  auto row = execute_fetchone(
      "SELECT MAX(MAX(CAST(COALESCE(entry_order_id, 0) AS INTEGER), CAST(COALESCE(tp_order_id, 0) AS INTEGER), "
      "CAST(COALESCE(sl_order_id, 0) AS INTEGER), CAST(COALESCE(close_order_id, 0) AS INTEGER))) AS top "
      "FROM trade_log");
  if (!row) return 0;
  const Json v = row->value("top", Json());
  // An empty table makes the aggregate NULL, which is not an integer and so gives 0. A negative
  // maximum is raised to 0 as well.
  return v.is_number_integer() ? std::max<std::int64_t>(0, v.get<std::int64_t>()) : 0;
}

LocalDB::Rows LocalDB::get_recent_trades(const Json& limit) {
  double value = 20;
  // "15.9" becomes 15. The else branch restores 20, since to_real may have left a partly read
  // number behind.
  if (!limit.is_boolean() && to_real(limit, value)) value = std::trunc(value);
  else value = 20;
  // 0 and negative limits become 1, and the upper bound keeps the conversion to an integer in
  // range.
  const auto n = static_cast<std::int64_t>(std::max(1.0, std::min(value, 1e9)));
  return execute_fetchall("SELECT * FROM trade_log ORDER BY created_at DESC LIMIT ?", {n});
}

LocalDB::Rows LocalDB::get_open_trades() {
  Params p;
  std::string in = in_list(trade_states::ACTIVE_TRADE_STATES, p);
  return execute_fetchall("SELECT * FROM trade_log WHERE state IN " + in + " ORDER BY created_at DESC", p);
}

LocalDB::Rows LocalDB::get_open_position_trades() {
  Params p;
  std::string in = in_list(trade_states::OPEN_POSITION_STATES, p);
  return execute_fetchall("SELECT * FROM trade_log WHERE state IN " + in + " ORDER BY created_at DESC", p);
}

int LocalDB::count_open_positions() {
  // The lock covers the check, the query and the store, so no write made under it can come between
  // the count and its stamp.
  std::lock_guard<std::recursive_mutex> g(_lock);
  CountCache& kept = *_counts;
  const bool in_step = _counts_in_step();
  // The counts can be in step while this one is still empty, for instance when only today's count
  // has been read. Then the query runs, but no new stamp is needed.
  if (in_step && kept.open) return *kept.open;
  if (!in_step) _counts_restamp();
  Params p;
  std::string in = in_list(trade_states::OPEN_POSITION_STATES, p);
  const int n = _count("SELECT COUNT(*) AS n FROM trade_log WHERE state IN " + in, p);
  // A count is kept only with a valid stamp, as -1 leaves nothing to compare with later. The
  // connection is tested first because sqlite3_get_autocommit needs one.
  if (kept.changes >= 0 && _conn && sqlite3_get_autocommit(_conn)) kept.open = n;
  return n;
}

// ------------------------------------------------------------------ today
// A day holds a few hundred rows while one state holds most of the table, so
// the day queries read the time index: "+state" keeps the planner off the
// state index.

LocalDB::Rows LocalDB::get_trades_today() {
  auto [start, end] = _local_day_bounds_utc();
  return execute_fetchall(
      "SELECT * FROM trade_log WHERE created_at >= ? AND created_at < ? ORDER BY created_at DESC", {start, end});
}

int LocalDB::count_trades_today() {
  // The bounds are fetched before `_lock` is taken, so this wait for the day cache does not hold
  // up the database.
  auto [start, end] = _local_day_bounds_utc();
  std::lock_guard<std::recursive_mutex> g(_lock);
  CountCache& kept = *_counts;
  const bool in_step = _counts_in_step();
  // The bounds must match too: midnight passing or a new zone makes the count stale without any
  // write to the database.
  if (in_step && kept.today && kept.day_start == start && kept.day_end == end) return *kept.today;
  if (!in_step) _counts_restamp();
  Params p{start, end};
  std::string in = in_list(trade_states::COUNTED_AS_TRADE_STATES, p);
  const int n =
      _count("SELECT COUNT(*) AS n FROM trade_log WHERE created_at >= ? AND created_at < ? AND +state IN " + in, p);
  if (kept.changes >= 0 && _conn && sqlite3_get_autocommit(_conn)) {
    kept.today = n;
    kept.day_start = start;
    kept.day_end = end;
  }
  return n;
}

// A limit below 1 is raised to 1. This matters for negative values, which SQLite would read as "no
// limit".
LocalDB::Rows LocalDB::get_closed_trades_today(int limit) {
  Rows rows;
  try {
    auto [start, end] = _local_day_bounds_utc();
    // Room for the two figures added below, so no row is copied to fit them.
    rows = _fetchall(
        "SELECT * FROM trade_log WHERE +state = 'closed' AND closed_at >= ? AND closed_at < ? "
        "ORDER BY closed_at DESC, updated_at DESC LIMIT ?",
        {start, end, std::max(1, limit)}, 2);
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "get_closed_trades_today query error: {}", e.what());
    return {};
  }
  for (auto& row : rows) {
    RealizedPnl r = realized_pnl_of(row);
    // A row whose result cannot be computed stays in the list with null figures, so it is not
    // shown as a trade that made exactly zero. The percentage alone is null when the fill price is
    // not positive.
    row["realized_pnl"] = r.valid ? Json(r.pnl) : Json(nullptr);
    row["realized_pnl_pct"] = r.valid && r.pct ? Json(*r.pct) : Json(nullptr);
  }
  return rows;
}

Json LocalDB::get_stats() {
  Json stats = {{"today_signals", 0}, {"today_trades", 0}, {"today_rejected", 0}, {"today_pnl", 0.0},
                {"today_closed_count", 0}};
  std::lock_guard<std::recursive_mutex> g(_lock);
  bool in_txn = false;
  try {
    auto [start, end] = _local_day_bounds_utc();
    _ensure_connection();
    // One read transaction, so the five figures describe one moment.
    if (_conn && sqlite3_get_autocommit(_conn)) {
      execute("BEGIN");
      in_txn = true;
    }
    int signals = _count("SELECT COUNT(*) AS n FROM signal_history WHERE received_at >= ? AND received_at < ?",
                         {start, end});
    Params tp{start, end};
    std::string in = in_list(trade_states::COUNTED_AS_TRADE_STATES, tp);
    int trades =
        _count("SELECT COUNT(*) AS n FROM trade_log WHERE created_at >= ? AND created_at < ? AND +state IN " + in, tp);
    int rejected = _count(
        "SELECT COUNT(*) AS n FROM trade_log WHERE created_at >= ? AND created_at < ? AND +state = 'rejected'",
        {start, end});
    // The last condition is the SQL form of row_exit: a row without an exit price is useful only
    // with an expired_ reason. substr compares the prefix literally, whereas LIKE would take the
    // underscore as a wildcard.
    Rows closed = execute_fetchall(
        "SELECT fill_price, exit_price, exit_reason, fill_qty, quantity_requested FROM trade_log "
        "WHERE +state = 'closed' AND closed_at >= ? AND closed_at < ? "
        "AND (exit_price IS NOT NULL OR substr(exit_reason, 1, 8) = 'expired_')",
        {start, end});
    if (in_txn) {
      in_txn = false;
      execute("COMMIT");
    }
    double pnl = 0.0;
    int closed_count = 0;
    for (const auto& row : closed) {
      RealizedPnl r = realized_pnl_of(row);
      // Skipped rows count in neither figure, so today_closed_count can be lower than the number
      // of trades closed today.
      if (!r.valid) continue;
      pnl += r.pnl;
      ++closed_count;
    }
    stats["today_signals"] = signals;
    stats["today_trades"] = trades;
    stats["today_rejected"] = rejected;
    stats["today_pnl"] = pnl;
    stats["today_closed_count"] = closed_count;
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "get_stats error: {}", e.what());
    if (in_txn) {
      try {
        execute("ROLLBACK");
      } catch (const std::exception&) {
        MLOG_DEBUG(lg(), "get_stats rollback failed: {}", log::current_exception_text());
      }
    }
    // On a failure all five figures are zero; a part of them is never returned. Only the log tells
    // this from a day without activity.
    return {{"today_signals", 0}, {"today_trades", 0}, {"today_rejected", 0}, {"today_pnl", 0.0},
            {"today_closed_count", 0}};
  }
  return stats;
}

// ------------------------------------------------------------------ contracts

bool LocalDB::has_open_position_for_contract(const std::string& symbol, const Json& strike, const std::string& right,
                                             const std::string& expiry) {
  // One equality look-up per spelling of the contract, its states checked
  // here: lists of values in the SQL cost SQLite a temporary table each, on
  // every call, for the few rows a contract has.
  Params p;
  // Only the parameters are used here and the returned condition is dropped. The references below
  // point into `p`, so nothing may be added to it while they are in use.
  contract_where(symbol, strike, right, expiry, p);
  const Json &sym = p[0], &sym_alias = p[1], &exp = p[2], &strike_value = p[3], &r = p[4], &r_alias = p[5];
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    // The finished rows, most of a contract's, stay in the index.
    static const std::string sql =
        "SELECT state FROM trade_log WHERE symbol = ? AND expiry = ? AND strike = ? AND \"right\" = ? "
        "AND state <> 'closed' AND state <> 'cancelled' AND state <> 'rejected'";
    // Up to four look-ups: SPX with CALL tries SPX/CALL, SPX/C, SPXW/CALL and SPXW/C. A partner
    // equal to its original is skipped, so a symbol without an alias needs two.
    for (const Json* s : {&sym, &sym_alias}) {
      if (s == &sym_alias && sym_alias == sym) continue;
      for (const Json* rr : {&r, &r_alias}) {
        if (rr == &r_alias && r_alias == r) continue;
        auto rows = _run(sql, {*s, exp, strike_value, *rr});
        for (const Json& row : rows.rows) {
          const Json& state = *row.begin();
          if (!state.is_string()) continue;
          // Spelled exactly as a held state, as the SQL's comparison takes it.
          const std::string& text = state.get_ref<const std::string&>();
          // The SQL above has already dropped three states, so if one of them were ever added to
          // the held states, that condition would have to change as well.
          for (std::string_view held : trade_states::CONTRACT_HELD_STATES)
            if (text == held) return true;
        }
      }
    }
    return false;
  } catch (const DatabaseError& e) {
    MLOG_ERROR(lg(), "SQL fetchone error: {}", e.what());
    // The error is passed on, because returning false would tell the caller that no position is
    // held when that is not known.
    throw;
  }
}

LocalDB::Rows LocalDB::get_open_trades_for_contract(const std::string& symbol, const Json& strike,
                                                    const std::string& right, const std::string& expiry,
                                                    const std::string& exclude_signal_id) {
  Params p;
  std::string sql = "SELECT * FROM trade_log WHERE " + contract_where(symbol, strike, right, expiry, p);
  // The parts of the SQL and their parameters grow in the same order: contract, states, then the
  // excluded id. An empty id excludes nothing.
  sql += " AND state IN " + in_list(trade_states::SAME_CONTRACT_SIBLING_STATES, p);
  if (!exclude_signal_id.empty()) {
    sql += " AND signal_id != ?";
    p.emplace_back(exclude_signal_id);
  }
  return execute_fetchall(sql, p);
}

bool LocalDB::has_recent_trade_for_contract(const std::string& symbol, const Json& strike, const std::string& right,
                                            const std::string& expiry, double within_seconds) {
  Params p;
  std::string where = contract_where(symbol, strike, right, expiry, p);
  // Added after the contract's six values to match the last placeholder. datetime() on both sides
  // brings differently written timestamps to one form in whole seconds, so the text comparison is
  // by time. The state of the trade does not matter.
  p.emplace_back(timeutil::iso_utc(_clock.now() - within_seconds));
  return execute_fetchone("SELECT 1 AS found FROM trade_log WHERE " + where +
                              " AND datetime(updated_at) >= datetime(?) LIMIT 1",
                          p)
      .has_value();
}

// ------------------------------------------------------------------ signal history

void LocalDB::record_signal(const std::string& signal_id, const Json& sequence_no, const Json& payload) {
  // A signal without an id is ignored. Failures further down are only logged, so the caller does
  // not learn that nothing was stored.
  if (signal_id.empty()) return;
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    std::string text = payload.is_string() ? payload.get<std::string>() : text::json_dump(payload);
    // The change counter is read before the write and handed to _counts_follow after it, under one
    // lock. This write leaves trade_log alone, so the kept trade counts can stay usable.
    const std::int64_t before = _total_changes();
    // OR IGNORE keeps the row already stored when the new one breaks a uniqueness rule, so a
    // repeat does not reset its processed mark.
    _run("INSERT OR IGNORE INTO signal_history (signal_id, sequence_no, received_at, payload, processed) "
         "VALUES (?, ?, ?, ?, 0)",
         {signal_id, sequence_no, _utc_now_iso(), text}, false);
    _counts_follow(before);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "record_signal failed for {}: {}", text::id8(signal_id), e.what());
  }
}

void LocalDB::mark_signal_processed(const std::string& signal_id, const std::string& result) {
  if (signal_id.empty()) return;
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _ensure_connection();
    const std::int64_t before = _total_changes();
    // This only updates: an id that record_signal has not stored matches no row and stays unknown
    // to is_signal_processed.
    _run("UPDATE signal_history SET processed = 1, result = ? WHERE signal_id = ?", {result, signal_id}, false);
    _counts_follow(before);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "mark_signal_processed failed for {}: {}", text::id8(signal_id), e.what());
  }
}

bool LocalDB::is_signal_processed(const std::string& signal_id) {
  if (signal_id.empty()) return false;
  auto row = execute_fetchone("SELECT processed FROM signal_history WHERE signal_id = ?", {signal_id});
  // An unknown id and a processed value of 0 both give false.
  return row && truthy((*row)["processed"]);
}

// ------------------------------------------------------------------ safety counters

void LocalDB::safety_counter_set(const std::string& ns, const std::string& signal_id, const std::string& key,
                                 const Json& value) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // The counter methods do not open a connection themselves. Without one, this write is dropped
  // without a log entry.
  if (!_conn) return;
  try {
    // Values are turned into text before storing, so a reader must not expect the Json type that
    // was passed in.
    std::string text = value.is_string() ? value.get<std::string>() : text::py_str(value);
    const std::int64_t before = _total_changes();
    _run("INSERT OR REPLACE INTO safety_counters (namespace, signal_id, key, value, updated_at) "
         "VALUES (?, ?, ?, ?, ?)",
         {ns, signal_id, key, text, _utc_now_iso()}, false);
    _counts_follow(before);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "safety_counter_set({}/{}/{}) failed: {}", ns, signal_id, key, e.what());
  }
}

Json LocalDB::safety_counter_get(const std::string& ns, const std::string& signal_id, const std::string& key,
                                 const Json& fallback) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!_conn) return fallback;
  try {
    auto r = _run("SELECT value FROM safety_counters WHERE namespace = ? AND signal_id = ? AND key = ?",
                  {ns, signal_id, key});
    // No row, a stored NULL, a missing connection and a failed query all give `fallback`, so the
    // caller cannot tell them apart.
    if (r.rows.empty() || r.rows.front()["value"].is_null()) return fallback;
    return r.rows.front()["value"];
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "safety_counter_get({}/{}/{}) failed: {}", ns, signal_id, key, e.what());
    return fallback;
  }
}

void LocalDB::safety_counter_delete(const std::string& ns, const std::string& signal_id, const std::string& key) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!_conn) return;
  try {
    const std::int64_t before = _total_changes();
    // An empty key is a wildcard: it removes all counters of the signal within this namespace.
    if (key.empty())
      _run("DELETE FROM safety_counters WHERE namespace = ? AND signal_id = ?", {ns, signal_id}, false);
    else
      _run("DELETE FROM safety_counters WHERE namespace = ? AND signal_id = ? AND key = ?", {ns, signal_id, key},
           false);
    _counts_follow(before);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "safety_counter_delete({}/{}) failed: {}", ns, signal_id, e.what());
  }
}

LocalDB::CounterMap LocalDB::safety_counter_load_namespace(const std::string& ns) {
  CounterMap out;
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!_conn) return out;
  try {
    auto r = _run("SELECT signal_id, key, value FROM safety_counters WHERE namespace = ?", {ns});
    for (const auto& row : r.rows) {
      // Values come out as text whatever their stored type, and NULL becomes an empty text. If a
      // row cannot be converted, the loop ends with a warning and the entries already copied are
      // still returned.
      const Json& v = row["value"];
      out[row["signal_id"].get<std::string>()][row["key"].get<std::string>()] =
          v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : text::py_str(v));
    }
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "safety_counter_load_namespace({}) failed: {}", ns, e.what());
  }
  return out;
}

int LocalDB::safety_counter_purge_closed_trades() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!_conn) return 0;
  try {
    Params p;
    std::string in = in_list(trade_states::TERMINAL_STATES, p);
    // Counters whose signal has no row in trade_log are not matched and stay. The result is the
    // number of counters removed, and 0 can also mean that the delete failed.
    return _run("DELETE FROM safety_counters WHERE signal_id IN (SELECT signal_id FROM trade_log WHERE state IN " +
                    in + ")",
                p, false)
        .changes;
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "safety_counter_purge_closed_trades failed: {}", e.what());
    return 0;
  }
}

}  // namespace morvane

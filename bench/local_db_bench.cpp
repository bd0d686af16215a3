// The trade database's hottest reads, on a database of 180 days x 200 trades:
// the day's statistics and closed trades (every dashboard refresh and phone
// snapshot), the open trades (every tracker poll) and the contract check
// (every incoming signal).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/time_util.h"
#include "storage/local_db.h"
#include "bench_stats.h"
#include "trade_log_db.h"

namespace {

using morvane::Json;
using morvane::LocalDB;
using morvane::bench::bench_db;
using morvane::bench::kNow;
using morvane::bench::TempDb;

// bench_db() is called before the loop here and in the benchmarks below, so building or fetching
// the fixture is not timed. DoNotOptimize keeps the compiler from dropping a result nobody reads.
void BM_GetStats(benchmark::State& state) {
  auto& db = *bench_db().db;
  for (auto _ : state) benchmark::DoNotOptimize(db.get_stats());
}
BENCHMARK(BM_GetStats)->Unit(benchmark::kMicrosecond);

void BM_ClosedTradesToday(benchmark::State& state) {
  auto& db = *bench_db().db;
  // The limit of 200 is the one the raw peer binds as its third parameter; change both together or
  // the two times stop being comparable.
  for (auto _ : state) benchmark::DoNotOptimize(db.get_closed_trades_today(200));
}
BENCHMARK(BM_ClosedTradesToday)->Unit(benchmark::kMicrosecond);

void BM_GetOpenTrades(benchmark::State& state) {
  auto& db = *bench_db().db;
  for (auto _ : state) benchmark::DoNotOptimize(db.get_open_trades());
}
BENCHMARK(BM_GetOpenTrades)->Unit(benchmark::kMicrosecond);

void BM_HasOpenPositionForContract(benchmark::State& state) {
  auto& db = *bench_db().db;
  for (auto _ : state) benchmark::DoNotOptimize(db.has_open_position_for_contract("SPX", 5800, "CALL", "20261000"));
}
BENCHMARK(BM_HasOpenPositionForContract)->Unit(benchmark::kMicrosecond);

void BM_GetTrade(benchmark::State& state) {
  auto& db = *bench_db().db;
  // BM_GetTradeRawSql looks up the same id, so both measure the same row.
  for (auto _ : state) benchmark::DoNotOptimize(db.get_trade("sig-18000"));
}
BENCHMARK(BM_GetTrade)->Unit(benchmark::kMicrosecond);

// The peers: the same SQL on a connection of its own with one prepared
// statement reused, each value read once (no rows built).
struct RawStatement {
  // Opening and preparing happen here, outside the timed loops, so run() pays only for executing
  // the statement. The connection is read-only: a peer cannot alter the database it shares with
  // the other benchmarks.
  RawStatement(const std::string& path, const char* sql) {
    sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr);
  }
  // The statement goes before its connection: sqlite3_close_v2 keeps a connection alive for as
  // long as a statement on it is unfinalized.
  ~RawStatement() {
    sqlite3_finalize(stmt);
    sqlite3_close_v2(conn);
  }
  // Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so a caller may
  // pass a temporary string.
  void bind(int i, const std::string& text) { sqlite3_bind_text(stmt, i, text.c_str(), -1, SQLITE_TRANSIENT); }
  void bind(int i, std::int64_t n) { sqlite3_bind_int64(stmt, i, n); }
  // Steps to the end, touching every column; the number of rows.
  std::int64_t run() {
    std::int64_t rows = 0;
    const int ncols = sqlite3_column_count(stmt);
    // Any result other than a row ends the loop, an error just as much as the normal end.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < ncols; ++i) {
        // The type is asked before the value is read, because SQLite leaves it undefined once a
        // conversion has taken place. Reading each value by its own type avoids conversions; NULL
        // and blobs are passed over.
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(stmt, i)); break;
          case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(stmt, i)); break;
          case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(stmt, i)); break;
          default: break;
        }
      }
    }
    // Reset rewinds the statement for the next run and ends its read transaction, but keeps the
    // bound values. That is why the benchmarks bind once, before their loops.
    sqlite3_reset(stmt);
    return rows;
  }
  sqlite3* conn = nullptr;
  sqlite3_stmt* stmt = nullptr;
};

void BM_GetTradeRawSql(benchmark::State& state) {
  RawStatement raw(bench_db().db->db_path(), "SELECT * FROM trade_log WHERE signal_id = ?");
  raw.bind(1, std::string("sig-18000"));
  for (auto _ : state) benchmark::DoNotOptimize(raw.run());
}
BENCHMARK(BM_GetTradeRawSql)->Unit(benchmark::kMicrosecond);

void BM_ClosedTradesTodayRawSql(benchmark::State& state) {
  auto& db = *bench_db().db;
  // The day's bounds are worked out once, so their cost is not in the raw time. The range is
  // half-open: a trade closed exactly at the end bound is left out.
  auto [start, end] = db._local_day_bounds_utc();
  // The unary plus on state keeps SQLite from using an index on that column, which leaves the
  // planner to choose by closed_at.
  RawStatement raw(db.db_path(),
                   "SELECT * FROM trade_log WHERE +state = 'closed' AND closed_at >= ? AND closed_at < ? "
                   "ORDER BY closed_at DESC, updated_at DESC LIMIT ?");
  raw.bind(1, start);
  raw.bind(2, end);
  raw.bind(3, std::int64_t{200});
  for (auto _ : state) benchmark::DoNotOptimize(raw.run());
}
BENCHMARK(BM_ClosedTradesTodayRawSql)->Unit(benchmark::kMicrosecond);

void BM_GetOpenTradesRawSql(benchmark::State& state) {
  RawStatement raw(bench_db().db->db_path(),
                   "SELECT * FROM trade_log WHERE state IN ('received', 'qualifying', 'balance_check', 'submitted', "
                   "'waiting_fill', 'filled', 'placing_exits', 'monitoring') ORDER BY created_at DESC");
  for (auto _ : state) benchmark::DoNotOptimize(raw.run());
}
BENCHMARK(BM_GetOpenTradesRawSql)->Unit(benchmark::kMicrosecond);

// 1,000 open trades (a day of trades left open), against the same SQL raw.
struct OpenTradesDb : TempDb {
  OpenTradesDb() {
    std::lock_guard<std::recursive_mutex> g(db->_lock);
    // One transaction around all the inserts makes a single commit instead of a thousand.
    db->execute("BEGIN");
    for (int n = 0; n < 1000; ++n) {
      // 7919 shares no factor with 1000, so the products give each minute offset from 0 to 999
      // once, out of order: n = 1 gives 919, n = 2 gives 838. ORDER BY created_at therefore cannot
      // profit from insertion order. The largest offset, 59,940 seconds, is below 86,400, so every
      // row is created before kNow. Each third row from n = 0 is "submitted", the others
      // "monitoring"; both states are in the raw query's open list.
      db->execute(
          "INSERT INTO trade_log (signal_id, sequence_no, strategy_id, created_at, symbol, expiry, strike, "
          "\"right\", entry_price, state, entry_order_id, fill_price, fill_qty, quantity_requested, updated_at) "
          "VALUES (?, ?, 's1', ?, 'SPXW', '20261215', ?, 'C', 2.5, ?, ?, 2.4, 1, 1, ?)",
          {"open-" + std::to_string(n), n, morvane::timeutil::iso_utc(kNow - 86400.0 + (n * 7919 % 1000) * 60.0),
           5600.0 + (n % 80) * 5.0, n % 3 ? "monitoring" : "submitted", 10 * n,
           morvane::timeutil::iso_utc(kNow)});
    }
    db->commit();
    // This has to follow the commit: SQLite refuses a checkpoint while the same connection has a
    // write transaction open.
    db->wal_checkpoint();
  }
};

// Built on the first call and then shared by both 1,000-row benchmarks, so a run that selects
// neither does not pay for it. Both must leave the rows unchanged.
OpenTradesDb& open_trades_db() {
  static OpenTradesDb b;
  return b;
}

void BM_GetOpenTrades1000(benchmark::State& state) {
  auto& db = *open_trades_db().db;
  for (auto _ : state) benchmark::DoNotOptimize(db.get_open_trades());
}
BENCHMARK(BM_GetOpenTrades1000)->Unit(benchmark::kMicrosecond);

void BM_GetOpenTrades1000RawSql(benchmark::State& state) {
  RawStatement raw(open_trades_db().db->db_path(),
                   "SELECT * FROM trade_log WHERE state IN ('received', 'qualifying', 'balance_check', 'submitted', "
                   "'waiting_fill', 'filled', 'placing_exits', 'monitoring') ORDER BY created_at DESC");
  for (auto _ : state) benchmark::DoNotOptimize(raw.run());
}
BENCHMARK(BM_GetOpenTrades1000RawSql)->Unit(benchmark::kMicrosecond);

// The entry's three state writes, each its own commit as on the road
// ("qualifying", "balance_check", "submitted"), on a fresh row of a database
// of a day's 200 trades; beside it the same UPDATE raw, on a connection of its
// own with one prepared statement, in autocommit, its automatic checkpoints
// off. The row's creation is left out of the time.
struct WriteDb : TempDb {
  WriteDb() {
    for (int n = 0; n < 200; ++n) db->create_trade("day-" + std::to_string(n), entry_signal(n), "{}");
    db->wal_checkpoint();
  }
  // Strikes repeat after 80 signals: n = 85 gives 5625, as n = 5 does. Callers pass create_trade
  // an id of their own, and the later updates use that one, not the "w-" id in here.
  static Json entry_signal(int n) {
    return Json{{"signal_id", "w-" + std::to_string(n)}, {"strategy_id", "s1"}, {"symbol", "SPXW"},
                {"expiry", "20261217"}, {"strike", 5600.0 + (n % 80) * 5.0}, {"right", "C"},
                {"entry_price", 2.5}};
  }
};

void BM_EntryStateWrite(benchmark::State& state) {
  WriteDb w;
  const morvane::TradeState steps[] = {morvane::TradeState::Qualifying, morvane::TradeState::BalanceCheck,
                                       morvane::TradeState::Submitted};
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "entry-" + std::to_string(n);
    // Each iteration gets a new row, so the three steps start from a newly created trade every
    // time.
    w.db->create_trade(id, WriteDb::entry_signal(n), "{}");
    double total = 0.0;
    for (auto step : steps) {
      const auto t0 = std::chrono::steady_clock::now();
      w.db->update_trade_state(id, step);
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      samples.push_back(us);
      total += us;
    }
    // The library expects seconds: three writes of 20 us add up to 60 and are reported as 0.00006.
    state.SetIterationTime(total / 1e6);
    ++n;
  }
  // The percentiles are per single write, while the reported time is per entry of three. 2000
  // iterations give 6000 samples, which leaves 60 beyond the p99, above the ten that percentile()
  // asks for.
  state.counters["write_p50_us"] = morvane::bench::percentile(samples, 0.50);
  state.counters["write_p99_us"] = morvane::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_EntryStateWrite)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_EntryStateWriteRawSql(benchmark::State& state) {
  WriteDb w;
  // One row for each of the 2000 iterations registered below. With a higher iteration count, n %
  // 2000 would return to rows that are already "submitted".
  for (int n = 0; n < 2000; ++n) w.db->create_trade("entry-" + std::to_string(n), WriteDb::entry_signal(n), "{}");
  w.db->wal_checkpoint();
  sqlite3* conn = nullptr;
  sqlite3_open_v2(w.db->db_path().c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
  // The setting belongs to a connection, so this one needs its own. In WAL mode, NORMAL leaves the
  // disk sync to checkpoints instead of doing it at each commit.
  sqlite3_exec(conn, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // The write alone: the served connection's checkpoints run on a thread of
  // their own, so none runs inside these commits either.
  sqlite3_exec(conn, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "UPDATE trade_log SET state = ?, updated_at = ? WHERE signal_id = ?", -1, &stmt, nullptr);
  const char* steps[] = {"qualifying", "balance_check", "submitted"};
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "entry-" + std::to_string(n % 2000);
    double total = 0.0;
    for (const char* step : steps) {
      const auto t0 = std::chrono::steady_clock::now();
      // Formatting the timestamp and binding the values count as part of the write, since t0 is
      // already taken.
      const std::string at = morvane::timeutil::iso_utc(kNow + n);
      // The step names are literals that outlive the statement, so SQLite may keep the pointer;
      // the two local strings are copied.
      sqlite3_bind_text(stmt, 1, step, -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      // Without the reset, the next round's binds would be refused with SQLITE_MISUSE.
      sqlite3_reset(stmt);
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      samples.push_back(us);
      total += us;
    }
    state.SetIterationTime(total / 1e6);
    ++n;
  }
  // Closed by hand before the function ends, so this connection is gone when w is destroyed.
  sqlite3_finalize(stmt);
  sqlite3_close_v2(conn);
  state.counters["write_p50_us"] = morvane::bench::percentile(samples, 0.50);
  state.counters["write_p99_us"] = morvane::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_EntryStateWriteRawSql)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

// Opening, schema, migration, recovery of damaged files, raw execution and
// maintenance of the trade database, on real SQLite files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/db_fixture.h"
#include "support/scoped_log_level.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using namespace morvane;
using morvane::test::DbTest;
using morvane::test::insert_trade_row;
using morvane::test::LogCapture;

namespace {

std::vector<std::string> column_names(LocalDB& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row : db.execute_fetchall("PRAGMA table_info(" + table + ")")) out.push_back(row["name"]);
  return out;
}

// Runs SQL on a separate raw connection (an older program version, another tool).
void raw_sql(const std::string& path, const std::string& sql) {
  sqlite3* c = nullptr;
  // ASSERT macros need a function returning void, and a failure leaves only this helper: the
  // calling test carries on with whatever state the file is in.
  ASSERT_EQ(sqlite3_open(path.c_str(), &c), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases it, and the connection is closed before the
  // result is asserted, so a failing statement doesn't leave the file open for the rest of the
  // test.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(c);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

std::vector<std::string> corrupted_files(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.find(".corrupted_") != std::string::npos) out.push_back(name);
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The trade_log of an older version, built from today's declarations minus some columns.
std::string old_trade_log_sql(const std::set<std::string_view>& without) {
  // Building from TRADE_LOG_COLUMNS keeps the old table in step with the current declarations: a
  // column added there later appears here too, unless the caller excludes it.
  std::string sql = "CREATE TABLE trade_log (";
  bool first = true;
  for (const auto& c : TRADE_LOG_COLUMNS) {
    if (without.count(c.name)) continue;
    // The first column opens with a quote and later ones with a comma and a quote, so skipped
    // columns, even the leading ones, never leave a stray comma.
    sql += (first ? "\"" : ", \"") + std::string(c.name) + "\" " + std::string(c.declaration);
    first = false;
  }
  // No closing semicolon: callers append their own "; INSERT ..." to run both in one sqlite3_exec.
  return sql + ")";
}

}  // namespace

TEST_F(DbTest, FreshFolderGetsTablesColumnsInOrderAndIndexes) {
  // Must come before db(), which opens the database and is expected to create this folder itself.
  ASSERT_FALSE(fs::exists(dir + "/data"));
  LogCapture logs;
  auto& d = db();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(logs.contains("Local database ready at " + path));

  std::vector<std::string> expected;
  for (const auto& c : TRADE_LOG_COLUMNS) expected.emplace_back(c.name);
  // Both sides of the next comparison come from TRADE_LOG_COLUMNS, so a declaration lost by
  // accident would go unnoticed there. The literal count catches it and has to be changed together
  // with the declarations.
  ASSERT_EQ(expected.size(), 37u);
  EXPECT_EQ(column_names(d, "trade_log"), expected);
  EXPECT_THAT(column_names(d, "signal_history"),
              ::testing::ElementsAre("signal_id", "sequence_no", "received_at", "payload", "processed", "result"));
  EXPECT_THAT(column_names(d, "safety_counters"),
              ::testing::ElementsAre("namespace", "signal_id", "key", "value", "updated_at"));

  std::vector<std::string> indexes;
  // Names starting with sqlite_autoindex_ belong to indexes SQLite builds itself for UNIQUE and
  // PRIMARY KEY constraints, so they are left out of the list.
  for (const auto& row : d.execute_fetchall(
           "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name"))
    indexes.push_back(row["name"]);
  EXPECT_THAT(indexes, ::testing::UnorderedElementsAre(
                           "idx_trade_state", "idx_trade_signal", "idx_trade_created", "idx_trade_closed_at",
                           "idx_trade_updated_at", "idx_trade_symbol_contract", "idx_trade_entry_order_id",
                           "idx_trade_tp_order_id", "idx_trade_sl_order_id", "idx_trade_close_order_id",
                           "idx_signal_hist", "idx_signal_hist_processed", "idx_safety_counters_ns"));

  // WAL mode is stored in the file, but the three settings after it belong to a connection. They
  // have to be read through d; a separate raw connection would show its own defaults.
  auto mode = d.execute_fetchone("PRAGMA journal_mode");
  EXPECT_EQ((*mode)["journal_mode"], "wal");
  EXPECT_EQ((*d.execute_fetchone("PRAGMA busy_timeout"))["timeout"], 5000);
  EXPECT_EQ((*d.execute_fetchone("PRAGMA synchronous"))["synchronous"], 1);  // NORMAL
  EXPECT_EQ((*d.execute_fetchone("PRAGMA temp_store"))["temp_store"], 2);    // MEMORY
}

TEST_F(DbTest, RowsKeepSqliteTypes) {
  auto& d = db();
  // strike is passed as the whole number 5800 and must come back as 5800.0, while fill_qty stays
  // an integer. Code that reads the JSON can then rely on a column's type whatever value was
  // written.
  insert_trade_row(d, {{"signal_id", "a"}, {"strike", 5800}, {"fill_qty", 2}, {"fill_price", 1.25}});
  auto row = *d.get_trade("a");
  EXPECT_TRUE(row["strike"].is_number_float());
  EXPECT_EQ(row["strike"].dump(), "5800.0");
  EXPECT_TRUE(row["fill_qty"].is_number_integer());
  EXPECT_TRUE(row["exit_price"].is_null());
  EXPECT_EQ(row["tp_user_removed"], 0);
  // Keys follow the column order of the query. An alphabetically sorted object would put
  // close_order_id ahead of id.
  EXPECT_EQ(row.begin().key(), "id");
}

// Statements are kept between calls: one whose table changed answers with the
// table as it is now, and a failed run leaves the next one clean.
TEST_F(DbTest, ReusedStatementsFollowSchemaChangesAndErrors) {
  auto& d = db();
  d.execute("CREATE TABLE t (a INTEGER UNIQUE)");
  d.execute("INSERT INTO t (a) VALUES (?)", {1});
  const std::string all = "SELECT * FROM t ORDER BY a";
  // This first run makes the statement text known to the connection while the table still has one
  // column.
  EXPECT_EQ(d.execute_fetchall(all), (LocalDB::Rows{Json{{"a", 1}}}));
  d.execute("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'");
  // SELECT * is expanded when a statement is prepared, so the same text has to be prepared anew to
  // show b. The row written before the ALTER reads the default 'x'.
  EXPECT_EQ(d.execute_fetchall(all), (LocalDB::Rows{Json{{"a", 1}, {"b", "x"}}}));

  const std::string insert = "INSERT INTO t (a) VALUES (?)";
  // The failed statement has to be reset before its text is used again; the insert of 2 right
  // after shows that it was, returning 1 for one changed row.
  EXPECT_THROW(d.execute(insert, {1}), DatabaseError);  // the unique column refuses it
  EXPECT_EQ(d.execute(insert, {2}), 1);
  // SQLite itself would accept this run: an unbound parameter is NULL and a UNIQUE column admits
  // NULLs. The error therefore has to come from a check on the number of bindings.
  EXPECT_THROW(d.execute(insert, {}), DatabaseError);  // a binding missing
  EXPECT_EQ(d.execute(insert, {3}), 1);
  // Exactly 1, 2 and 3: neither refused run left a row behind.
  EXPECT_EQ(d.execute_fetchall("SELECT a FROM t ORDER BY a"),
            (LocalDB::Rows{Json{{"a", 1}}, Json{{"a", 2}}, Json{{"a", 3}}}));

  // A new connection prepares its own.
  d.close();
  // The query reopens the database by itself. A statement kept from the closed connection could
  // not be run on the new one.
  EXPECT_EQ(d.execute_fetchall(all).size(), 3u);
}

TEST_F(DbTest, MissingAddableColumnIsMigratedAndRowsKept) {
  // SQLite creates a missing file but not a missing folder, so the raw connection needs this
  // first.
  fs::create_directories(dir + "/data");
  raw_sql(path, old_trade_log_sql({"tp_user_removed", "close_order_id", "settings_snapshot"}) +
                    "; INSERT INTO trade_log (signal_id, created_at, symbol, state) "
                    "VALUES ('old-1', '2026-01-01T00:00:00.000000+00:00', 'SPXW', 'monitoring')");
  LogCapture logs;
  auto& d = db();
  EXPECT_TRUE(logs.contains("DB migration: adding missing column trade_log.tp_user_removed"));
  EXPECT_TRUE(logs.contains("DB migration: adding missing column trade_log.settings_snapshot"));
  // An indexed column is added before its index is built.
  EXPECT_TRUE(logs.contains("DB migration: adding missing column trade_log.close_order_id"));
  // The old file had neither this column nor its index, so finding the index shows that both were
  // made during the same open.
  EXPECT_TRUE(d.execute_fetchone("SELECT name FROM sqlite_master WHERE name = 'idx_trade_close_order_id'"));
  auto row = d.get_trade("old-1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["state"], "monitoring");
  // The row was written before the column existed, so it reads the declared default instead of
  // null.
  EXPECT_EQ((*row)["tp_user_removed"], 0);
  EXPECT_TRUE(corrupted_files(dir + "/data").empty());
  // Added columns go to the end; every query names its columns.
  EXPECT_EQ(column_names(d, "trade_log").back(), "settings_snapshot");
}

TEST_F(DbTest, UnmigratableSchemaIsMovedAsideWithItsCompanionFiles) {
  fs::create_directories(dir + "/data");
  // Without updated_at the table can't be brought up to date by adding columns, so opening fails
  // and takes the path that moves the files aside.
  raw_sql(path, old_trade_log_sql({"updated_at"}) +
                    "; INSERT INTO trade_log (signal_id, created_at, symbol) VALUES ('old-1', 'x', 'SPXW')");
  // Another connection keeps -wal and -shm in place (closing the last
  // connection would fold them back into the file).
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  // Turning off automatic checkpoints keeps old-2 in the -wal file, so there is a log with content
  // to move.
  ASSERT_EQ(sqlite3_exec(holder,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                         "INSERT INTO trade_log (signal_id, created_at, symbol) VALUES ('old-2', 'x', 'SPXW')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Checks the setup: without both companions on disk, the three-name expectation below would test
  // nothing about them.
  ASSERT_TRUE(fs::exists(path + "-wal") && fs::exists(path + "-shm"));

  LogCapture logs;
  auto& d = db();
  auto moved = corrupted_files(dir + "/data");
  // The suffix is the fixture clock's time cut to whole seconds, which is why the test can predict
  // the exact name. All three files share it, so they can be matched up later.
  const std::string suffix = ".corrupted_" + std::to_string(static_cast<long long>(test::kDbTestEpoch));
  EXPECT_THAT(moved, ::testing::UnorderedElementsAre("local.db" + suffix, "local.db-shm" + suffix, "local.db-wal" + suffix));
  EXPECT_TRUE(logs.contains("Database init error: "));
  EXPECT_TRUE(logs.contains("Corrupted database file backed up to " + path + suffix));
  // The fresh database is complete and works.
  EXPECT_FALSE(d.get_trade("old-1"));
  EXPECT_EQ(column_names(d, "trade_log").size(), 37u);
  EXPECT_GT(d.create_trade("new-1", test::signal_record("new-1")), 0);
  sqlite3_close(holder);
}

TEST_F(DbTest, DamagedFilesAreMovedAsideAndAFreshDatabaseWorks) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  // Each damage function gets the path of a closed, healthy database. The last case stores a NULL
  // while the column still allows it, then rewrites the schema text to NOT NULL, so the row breaks
  // a rule that didn't exist when it was inserted.
  const std::vector<Case> cases = {
      {"not a database",
       [](const std::string& p) {
         // Truncating and filling with letters removes the header string every SQLite file starts
         // with.
         std::ofstream f(p, std::ios::binary | std::ios::trunc);
         for (int i = 0; i < 8192; ++i) f.put(static_cast<char>('A' + i % 26));
       }},
      {"damaged page",
       [](const std::string& p) {
         // Page 3 onward holds trade rows; overwrite the middle of the file.
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         // The 400 rows carry 200 characters each, over 80,000 bytes in total, so the middle lies
         // far beyond the header and schema. Those stay readable, and the damage shows only when
         // the contents are checked.
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) / 2));
         for (int i = 0; i < 4096; ++i) f.put(static_cast<char>(0xA5));
       }},
      {"header claiming a schema format no SQLite reads",
       [](const std::string& p) {
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         // The field is a four-byte big-endian number at offsets 44 to 47, so changing its last
         // byte turns it into 9. The formats SQLite defines are 1 to 4.
         f.seekp(47);  // low byte of the schema format number
         f.put(static_cast<char>(9));
       }},
      {"header claiming a write format no SQLite writes",
       [](const std::string& p) {
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         // The read version in the next byte is left alone, so reading still works and only
         // writing is refused.
         f.seekp(18);  // file format write version: above 2 SQLite opens the file read-only
         f.put(static_cast<char>(3));
       }},
      {"header claiming a write format no SQLite writes, tables missing",
       [](const std::string& p) {
         // Replaces the prepared database with one that has none of the expected tables, so
         // opening must create them in a file that SQLite treats as read-only.
         fs::remove(p);
         raw_sql(p, "PRAGMA journal_mode=DELETE; CREATE TABLE other(x)");
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(18);
         f.put(static_cast<char>(3));
       }},
      {"integrity report naming a table in invalid text",
       [](const std::string& p) {
         // The check reports the NULL against the table's name, which is no UTF-8.
         raw_sql(p,
                 "CREATE TABLE \"bad\xff\xfe\"(x); INSERT INTO \"bad\xff\xfe\" VALUES (NULL); "
                 "PRAGMA writable_schema=ON; "
                 "UPDATE sqlite_schema SET sql='CREATE TABLE \"bad\xff\xfe\"(x NOT NULL)' WHERE name='bad\xff\xfe'");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the count of moved files from including those of earlier cases.
    const std::string folder = test::make_temp_dir("damaged");
    const std::string p = folder + "/local.db";
    {
      // The inner scope closes this connection before the damage is done, so the file is not
      // changed underneath a live one.
      LocalDB d(p, settings, clock);
      for (int i = 0; i < 400; ++i)
        insert_trade_row(d, {{"signal_id", "sig-" + std::to_string(i)}, {"reject_reason", std::string(200, 'x')}});
      // Moves all rows into the main file. Pages still in the log would take precedence over the
      // damaged bytes and could hide them.
      d.wal_checkpoint();
    }
    c.damage(p);
    LogCapture logs;
    LocalDB d(p, settings, clock);
    EXPECT_TRUE(logs.contains("Database init error: "));
    // One file only: after the clean close there is no -wal or -shm left to move with it.
    EXPECT_EQ(corrupted_files(folder).size(), 1u);
    // The replacement starts empty; rows from the damaged file are not carried over.
    EXPECT_TRUE(d.get_open_trades().empty());
    EXPECT_GT(d.create_trade("after", test::signal_record("after")), 0);
    EXPECT_TRUE(d.get_trade("after"));
  }
}

TEST_F(DbTest, DatabaseLockedByAnotherProcessIsNeverRenamed) {
  fs::create_directories(dir + "/data");
  // Rollback-journal mode matters here: BEGIN EXCLUSIVE then shuts out readers too, whereas in WAL
  // mode other connections could still read.
  raw_sql(path, "PRAGMA journal_mode=DELETE; CREATE TABLE keep(x); INSERT INTO keep VALUES (1)");
  QProcess holder;
  holder.start("sqlite3", {QString::fromStdString(path)});
  ASSERT_TRUE(holder.waitForStarted(5000));
  // The shell runs its input in order, so seeing 'locked' on its output means BEGIN EXCLUSIVE has
  // already been handled. Without that wait the open below could run before the lock is taken.
  holder.write("BEGIN EXCLUSIVE;\nINSERT INTO keep VALUES (2);\nSELECT 'locked';\n");
  ASSERT_TRUE(holder.waitForReadyRead(5000));
  ASSERT_TRUE(holder.readAllStandardOutput().contains("locked"));

  LogCapture logs;
  // A lock says nothing about the file's condition, so the constructor must throw and leave the
  // file in place. Renaming it would pull the database away from the process using it.
  EXPECT_THROW(LocalDB(path, settings, clock), DatabaseError);
  EXPECT_TRUE(logs.contains("Database init error: "));
  EXPECT_TRUE(corrupted_files(dir + "/data").empty());
  EXPECT_TRUE(fs::exists(path));

  // The rollback discards the uncommitted 2, which is why the final count is 1.
  holder.write("ROLLBACK;\n.quit\n");
  holder.closeWriteChannel();
  ASSERT_TRUE(holder.waitForFinished(5000));
  // Once the other process lets go, the same file opens with its data.
  auto& d = db();
  EXPECT_EQ((*d.execute_fetchone("SELECT COUNT(*) AS n FROM keep"))["n"], 1);
}

TEST_F(DbTest, FolderThatCannotBeCreatedRaisesWithoutRenaming) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // db() tries to use its path as a folder.
  std::ofstream(dir + "/data") << "a file where the folder should be";
  EXPECT_THROW(db(), DatabaseError);
  EXPECT_TRUE(fs::is_regular_file(dir + "/data"));
}

TEST_F(DbTest, CloseThenNextOperationReopens) {
  auto& d = db();
  insert_trade_row(d, {{"signal_id", "a"}, {"state", "monitoring"}});
  d.safety_counter_set("position_tracker", "a", "k", 1);
  d.close();
  EXPECT_FALSE(d.is_open());

  // Counters and the checkpoint do nothing while closed, and do not reopen.
  d.safety_counter_set("position_tracker", "a", "k", 2);
  EXPECT_TRUE(d.safety_counter_load_namespace("position_tracker").empty());
  // While closed, the fallback argument is returned even though a value for this key is stored in
  // the file.
  EXPECT_EQ(d.safety_counter_get("position_tracker", "a", "k", "none"), "none");
  d.wal_checkpoint();
  EXPECT_FALSE(d.is_open());

  // An ordinary query, unlike the counter calls, opens the database again.
  auto row = d.execute_fetchone("SELECT state FROM trade_log WHERE signal_id = ?", {"a"});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["state"], "monitoring");
  EXPECT_TRUE(d.is_open());
  // The value is 1 and not 2 because the write made while closed was dropped, not queued. It was
  // set as a number and comes back as text.
  EXPECT_EQ(d.safety_counter_get("position_tracker", "a", "k"), "1");
}

TEST_F(DbTest, ExecutionErrorsAreLoggedAndRaised) {
  auto& d = db();
  LogCapture logs;
  EXPECT_THROW(d.execute("UPDATE nowhere SET x = 1"), DatabaseError);
  EXPECT_THROW(d.execute_fetchone("SELECT * FROM nowhere"), DatabaseError);
  EXPECT_THROW(d.execute_fetchall("SELECT ?", {}), DatabaseError);
  EXPECT_TRUE(logs.contains("SQL error: no such table: nowhere"));
  EXPECT_TRUE(logs.contains("SQL fetchone error: no such table: nowhere"));
  EXPECT_TRUE(logs.contains("SQL fetchall error: "));
  // Parameters are bound, never spliced into the statement.
  insert_trade_row(d, {{"signal_id", "x'); DROP TABLE trade_log; --"}});
  // Finding the row under the whole string shows both that the table still exists and that the id
  // was stored unchanged.
  EXPECT_TRUE(d.get_trade("x'); DROP TABLE trade_log; --"));
  // Matching no row is not an error; the changed-row count is simply 0.
  EXPECT_EQ(d.execute("UPDATE trade_log SET oca_group = ? WHERE signal_id = ?", {"g", "nope"}), 0);
}

TEST_F(DbTest, RetentionDeletesOnlyOldTerminalRows) {
  auto& d = db();
  const std::string old_time = "2026-05-01T00:00:00.000000+00:00";   // > 180 days before now
  const std::string recent = "2026-12-01T00:00:00.000000+00:00";
  struct Row {
    const char* id;
    const char* state;
    // Json rather than a string, so a case can tell null from an empty string.
    Json closed_at, updated_at, created_at;
    bool survives;
  };
  // Age is taken from closed_at, then updated_at, then created_at, with null and "" both counted
  // as absent. closed-recent survives despite two old dates because closed_at decides;
  // rejected-old-created goes because only created_at is left. States that aren't terminal survive
  // at any age.
  const std::vector<Row> rows = {
      {"closed-old", "closed", old_time, recent, recent, false},
      {"cancelled-old-updated", "cancelled", nullptr, old_time, recent, false},
      {"rejected-old-created", "rejected", "", "", old_time, false},
      {"closed-recent", "closed", recent, old_time, old_time, true},
      {"closed-aged-by-update", "closed", nullptr, recent, old_time, true},
      {"monitoring-400-days", "monitoring", nullptr, "2025-11-10T00:00:00.000000+00:00",
       "2025-11-10T00:00:00.000000+00:00", true},
      {"received-old", "received", nullptr, old_time, old_time, true},
  };
  for (const auto& r : rows)
    insert_trade_row(d, {{"signal_id", r.id},
                         {"state", r.state},
                         {"closed_at", r.closed_at},
                         {"updated_at", r.updated_at},
                         {"created_at", r.created_at}});
  d.execute("INSERT INTO signal_history (signal_id, received_at, payload) VALUES ('s-old', ?, '{}'), ('s-new', ?, '{}')",
            {"2026-09-01T00:00:00.000000+00:00", "2026-12-10T00:00:00.000000+00:00"});
  LogCapture logs;
  d.cleanup_old_data(90, 180);
  for (const auto& r : rows) EXPECT_EQ(d.get_trade(r.id).has_value(), r.survives) << r.id;
  EXPECT_FALSE(d.is_signal_processed("s-new"));
  // The line above would also hold if s-new had been deleted; this count shows that one signal was
  // kept.
  EXPECT_EQ((*d.execute_fetchone("SELECT COUNT(*) AS n FROM signal_history"))["n"], 1);
  // The three trades are the rows marked false in the table above.
  EXPECT_TRUE(logs.contains("DB retention cleanup: deleted 1 old signals, 3 old trades"));

  // The first run's message would otherwise still be there and fail the check that a run with
  // nothing to delete logs nothing.
  logs.handler().clear();
  d.cleanup_old_data();
  EXPECT_FALSE(logs.contains("DB retention cleanup"));
}

TEST_F(DbTest, DiskProbeReportsFreeSpaceAndFailure) {
  auto& d = db();
  DiskSpace ok = d.check_disk_space();
  EXPECT_GT(ok.free_mb, 0.0);
  // The figure is already rounded to one decimal, so rounding again must not change it: 512.3
  // becomes 5123 and then 512.3.
  EXPECT_DOUBLE_EQ(ok.free_mb, std::round(ok.free_mb * 10) / 10);
  EXPECT_EQ(ok.is_critical, ok.free_mb < 100);

  // The database's folder vanished: the probe fails cleanly.
  d.close();
  fs::remove_all(dir + "/data");
  LogCapture logs;
  DiskSpace bad = d.check_disk_space();
  // -1 marks a failed probe. Both flags must stay false although -1 is below the limit of 100, so
  // that a failure is not reported as a full disk.
  EXPECT_EQ(bad.free_mb, -1.0);
  EXPECT_FALSE(bad.is_low);
  EXPECT_FALSE(bad.is_critical);
  EXPECT_TRUE(logs.contains("Disk space check failed: "));
}

TEST_F(DbTest, CheckpointTruncatesTheWal) {
  test::ScopedLogLevel debug{"core", log::Level::Debug};
  auto& d = db();
  for (int i = 0; i < 50; ++i) insert_trade_row(d, {{"signal_id", "w" + std::to_string(i)}});
  // The log must hold something first, or the size of 0 below would prove nothing.
  ASSERT_GT(fs::file_size(path + "-wal"), 0u);
  LogCapture logs;
  d.wal_checkpoint();
  // The file is emptied but still exists, since the connection remains open; file_size would throw
  // if it were gone.
  EXPECT_EQ(fs::file_size(path + "-wal"), 0u);
  // Every page went over on the checkpointer's connection, without the
  // database lock, before the truncation.
  const auto lines = logs.handler().lines();
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const auto pass = at("WAL checkpoint on its own connection: ");
  const auto truncated = at("WAL checkpoint completed");
  // Checked before pass is dereferenced below; at() returns end() when no line matches.
  ASSERT_NE(pass, lines.end());
  ASSERT_NE(truncated, lines.end());
  EXPECT_LT(pass, truncated);
  int copied = 0, frames = 0;
  // "connection: " is 12 characters long, so the scan starts at the first digit: "connection: 7 of
  // 7" gives copied 7 and frames 7.
  ASSERT_EQ(std::sscanf(pass->c_str() + pass->find("connection: ") + 12, "%d of %d", &copied, &frames), 2) << *pass;
  // Without this, "0 of 0" would pass the equality check that follows.
  EXPECT_GT(frames, 0);
  EXPECT_EQ(copied, frames);
}

TEST_F(DbTest, TheLogMovesIntoTheFileOnItsOwnThread) {
  test::ScopedLogLevel debug{"core", log::Level::Debug};
  LogCapture logs;
  auto& d = db();
  // Several pages a row: past the log's limit within a few hundred commits.
  const std::string snapshot(16 * 1024, 'x');
  for (int i = 0; i < 300; ++i)
    insert_trade_row(d, {{"signal_id", "c" + std::to_string(i)}, {"settings_snapshot", snapshot}});
  // The checkpoint runs on another thread, so its message may arrive after the last insert has
  // returned; the test polls for it.
  EXPECT_TRUE(test::wait_until([&] { return logs.contains("WAL checkpoint on its own connection: "); }));
  EXPECT_FALSE(logs.contains("Background WAL checkpoint failed"));
  // The checkpointer's connection goes with the database's: the file opens
  // again whole, and a maintenance checkpoint still empties the log.
  reopen();
  // db() is called afresh after reopen() instead of relying on the earlier reference.
  auto n = db().execute_fetchone("SELECT COUNT(*) AS n FROM trade_log");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["n"], 300);
  // Puts new pages in the log, so the checkpoint has something to move before the size is checked.
  insert_trade_row(db(), {{"signal_id", "after"}});
  db().wal_checkpoint();
  EXPECT_EQ(fs::file_size(path + "-wal"), 0u);
}

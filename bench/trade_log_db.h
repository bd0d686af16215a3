/*
 * Fills a temporary local database with the same rows on every run and hands one shared instance
 * to its callers. TempDb makes the folder and the database on a fixed start time and fixed
 * settings; BenchDb then writes the rows in its constructor, so callers get it already filled.
 * Rows that one caller changes stay changed for the next.
 */
#pragma once
// The trade database of the benchmarks: 180 days x 200 trades (36,000 rows,
// three in four closed with an exit), in a folder of its own, built once per
// process on first use.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/time_util.h"
#include "storage/local_db.h"

namespace morvane::bench {

class FixedSettings : public morvane::SettingsReader {
 public:
  Json get(const std::string& key, const Json& fallback) const override {
    return key == "app_timezone" ? Json("America/New_York") : fallback;
  }
};

inline constexpr double kNow = 1797336000.0;  // 2026-12-15 12:00 UTC
inline constexpr int kDays = 180;
inline constexpr int kTradesPerDay = 200;

// A database in a folder of its own, removed afterwards.
struct TempDb {
  TempDb() : clock(morvane::VirtualClock::Options{.auto_advance = false, .start_epoch = kNow}) {
    char templ[] = "/tmp/morvane-bench-XXXXXX";
    dir = mkdtemp(templ);
    db = std::make_unique<LocalDB>(dir + "/local.db", settings, clock);
  }
  ~TempDb() {
    // The database is destroyed before its folder is removed, and the error code keeps a failed
    // removal from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  FixedSettings settings;
  morvane::VirtualClock clock;
  std::string dir;
  std::unique_ptr<LocalDB> db;
};

struct BenchDb : TempDb {
  BenchDb() {
    std::lock_guard<std::recursive_mutex> g(db->_lock);
    // One transaction spans all 54,000 inserts: 36,000 trades and 18,000 signals.
    db->execute("BEGIN");
    const char* states[] = {"closed", "closed", "closed", "closed", "closed", "closed", "cancelled", "rejected"};
    int n = 0;
    for (int day = kDays - 1; day >= 0; --day) {
      for (int i = 0; i < kTradesPerDay; ++i, ++n) {
        // Each day starts at 06:00 UTC with trades 100 s apart, so the last (i = 199) opens at
        // 11:31:40 and gets 11:41:40 as its closing time, before kNow and on the same New York
        // date.
        const double created = kNow - day * 86400.0 - 6 * 3600.0 + i * 100.0;
        // Ten trades of the last day (i = 0, 20, up to 180) stay open in place of closed ones,
        // leaving 26,990 closed.
        const bool open = day == 0 && i % 20 == 0;
        const std::string state = open ? "monitoring" : states[n % 8];
        const std::string created_at = morvane::timeutil::iso_utc(created);
        const std::string closed_at = morvane::timeutil::iso_utc(created + 600);
        db->execute(
            "INSERT INTO trade_log (signal_id, sequence_no, strategy_id, created_at, symbol, expiry, strike, "
            "\"right\", entry_price, state, entry_order_id, fill_price, fill_qty, tp_order_id, sl_order_id, "
            "exit_price, exit_reason, closed_at, quantity_requested, reject_reason, updated_at) "
            "VALUES (?, ?, 's1', ?, 'SPXW', ?, ?, ?, 2.5, ?, ?, 2.4, 1, ?, ?, ?, ?, ?, 1, ?, ?)",
            {"sig-" + std::to_string(n), n, created_at, "2026" + std::to_string(1000 + day % 300),
             5600.0 + (i % 80) * 5.0, i % 2 ? "C" : "P", state, 10 * n, 10 * n + 1, 10 * n + 2,
             state == "closed" ? Json(2.4 + (i % 7) * 0.1) : Json(nullptr), state == "closed" ? "tp_hit" : "",
             state == "closed" ? Json(closed_at) : Json(nullptr), "plain_marker", closed_at});
        if (i % 2 == 0)
          db->execute("INSERT INTO signal_history (signal_id, sequence_no, received_at, payload, processed) "
                      "VALUES (?, ?, ?, '{}', 1)",
                      {"sig-" + std::to_string(n), n, created_at});
      }
    }
    db->commit();
    db->wal_checkpoint();
  }
};

inline BenchDb& bench_db() {
  // Built on the first call, even with several threads calling, and destroyed at normal exit.
  static BenchDb b;
  return b;
}

}  // namespace morvane::bench

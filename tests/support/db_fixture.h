#pragma once
// A trade database in a private temporary folder, on a manual virtual clock,
// with a fake settings reader.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "storage/local_db.h"
#include "support/fake_settings.h"
#include "support/test_env.h"
#include "support/trade_rows.h"

namespace morvane::test {

// 2026-12-15 12:00:00 UTC.
inline constexpr double kDbTestEpoch = 1797336000.0;

class DbTest : public ::testing::Test {
 protected:
  DbTest()
      : dir(make_temp_dir("db")),
        path(dir + "/data/local.db"),
        clock(VirtualClock::Options{.auto_advance = false, .start_epoch = kDbTestEpoch}) {
    settings.set("app_timezone", "Asia/Riyadh");
  }

  LocalDB& db() {
    if (!_db) _db = std::make_unique<LocalDB>(path, settings, clock);
    return *_db;
  }
  void reopen() {
    _db.reset();
    db();
  }
  void drop() { _db.reset(); }

  std::string dir;
  std::string path;
  FakeSettings settings;
  VirtualClock clock;

 private:
  std::unique_ptr<LocalDB> _db;
};

}  // namespace morvane::test

// libFuzzer target over opening a damaged trade database at start-up: the
// input is local.db. Whatever it holds, the open succeeds, moving a damaged
// file aside for a fresh one; later calls answer or fail with DatabaseError.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/clock.h"
#include "fuzz/fuzz_support.h"
#include "storage/local_db.h"
#include "support/fake_settings.h"
#include "support/trade_rows.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static test::FakeSettings settings;
  static VirtualClock clock(VirtualClock::Options{.auto_advance = false, .start_epoch = fuzz::kNow});
  const std::string dir = fuzz::scratch_dir() + "/db";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/local.db";
  fuzz::write_file(path, fuzz::text_of(data, size));

  LocalDB db(path, settings, clock);  // an escaping error is a finding: every later start would fail too
  // Damage the open's check cannot see (it reads no index against its table)
  // surfaces later as a DatabaseError, the answer callers handle; anything
  // else escaping is a finding.
  try {
    db.get_open_trades();
    db.count_trades_today();
    db.create_trade("fuzz-1", test::signal_record("fuzz-1"));
    db.get_trade("fuzz-1");
  } catch (const DatabaseError&) {
  }
  return 0;
}

/*
 * Checks two log handlers: a bounded buffer of formatted lines that drain empties, and a list of
 * structured entries that also feeds callbacks. Both replace the server's host before storing a
 * message. Some tests pass records straight to emit, while the threaded one and the set-up one go
 * through the process-wide logging core and therefore have to manage its handlers and root level
 * themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "common/threads.h"
#include "foundation/activity_log_handler.h"
#include "foundation/endpoint.h"
#include "foundation/log_handler.h"
#include "foundation/logging_setup.h"
#include "support/test_env.h"

namespace morvane {
namespace {

log::Record record(log::Level level, std::string message, std::string logger = "core.ib_bridge") {
  log::Record r;
  r.level = level;
  r.logger = std::move(logger);
  // A fixed moment; expected texts format this same number with format_local_time, so the
  // machine's time zone does not matter.
  r.time = 1'773'154'800.0;
  r.message = std::move(message);
  return r;
}

// Each of `threads` threads logs `per_thread` numbered INFO lines through the
// real logging core.
void log_from_threads(int threads, int per_thread) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.push_back(start_thread("logger-" + std::to_string(t), [t, per_thread] {
      // The thread number is captured by value, since the loop variable moves on while earlier
      // threads are still running.
      auto lg = log::get("core.ws_client");
      for (int i = 0; i < per_thread; ++i) MLOG_INFO(lg, "t{} n{}", t, i);
    }));
  // Once this returns no thread is logging any more, so a caller can detach the handler and read a
  // complete result.
  for (auto& t : ts) t.join();
}

// Every thread's lines arrived once each and in that thread's order.
void expect_each_once_in_order(const std::vector<std::string>& lines, int threads, int per_thread) {
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  // Holds the number expected next from each thread. Lines of different threads may interleave
  // freely; only the order within one thread is fixed.
  std::vector<int> next(threads, 0);
  std::regex re(R"(t(\d+) n(\d+)$)");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, re)) << line;
    int t = std::stoi(m[1]), n = std::stoi(m[2]);
    EXPECT_EQ(n, next[t]) << line;
    // Continues from the number just seen, so one gap is reported once: with 5 missing, 6 fails
    // against 5 and 7 then matches.
    next[t] = n + 1;
  }
}

TEST(ActivityLogHandler, LineFormThresholdRedactionAndBound) {
  VirtualClock clock;
  ActivityLogHandler h(3, &clock);
  std::string host = endpoint::_extract_host();
  h.emit(record(log::Level::Debug, "never shown"));
  h.emit(record(log::Level::Info, "Connecting to wss://" + host + "/ws/v1"));
  h.emit(record(log::Level::Warning, "IB reconnect failed"));
  h.emit(record(log::Level::Critical, "c"));
  auto entries = h.drain();
  ASSERT_EQ(entries.size(), 3u);
  std::string time = log::format_local_time(1'773'154'800.0, "%H:%M:%S");
  // The spacing fits a level name padded to five characters plus two spaces; WARNING and CRITICAL
  // are longer and get just the two.
  EXPECT_EQ(entries[0].line, time + "  INFO   Connecting to <signal_server>/ws/v1");
  EXPECT_EQ(entries[0].level, log::Level::Info);
  // The entry's time comes from the handler's clock, while the time in its text comes from the
  // record.
  EXPECT_EQ(entries[0].time, clock.now());
  EXPECT_EQ(entries[1].line, time + "  WARNING  IB reconnect failed");
  EXPECT_EQ(entries[2].line, time + "  CRITICAL  c");
  EXPECT_TRUE(h.drain().empty());

  // Full: each new entry drops the oldest.
  for (int i = 1; i <= 5; ++i) h.emit(record(log::Level::Info, "m" + std::to_string(i)));
  entries = h.drain();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].line.ends_with("m3"));
  EXPECT_TRUE(entries[2].line.ends_with("m5"));
  EXPECT_EQ(ActivityLogHandler().maxlen(), 500u);
}

TEST(ActivityLogHandler, RecordsFromSeveralThreadsAreBufferedOnceInOrder) {
  log::remove_all_handlers();
  log::set_root_level(log::Level::Debug);
  // Room for 1000 lines against the 400 logged, so the bound drops nothing and a missing line
  // means a real loss. The shared pointer held here keeps the handler usable after its removal
  // from the core.
  auto h = std::make_shared<ActivityLogHandler>(1000);
  log::add_handler(h);
  log_from_threads(4, 100);
  log::remove_handler(h);
  std::vector<std::string> lines;
  for (auto& e : h->drain()) lines.push_back(e.line);
  expect_each_once_in_order(lines, 4, 100);
}

TEST(LogHandler, EntriesCutAndCallbacks) {
  LogHandler h;
  std::string host = endpoint::_extract_host();
  h.emit(record(log::Level::Warning, "lost https://" + host + "/api", "core.ib_bridge"));
  h.emit(record(log::Level::Info, "plain", "main"));
  auto recs = h.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].time, log::format_local_time(1'773'154'800.0, "%H:%M:%S"));
  EXPECT_EQ(recs[0].level, "WARNING");
  // The module is the last dotted part of the logger name; a name without a dot, such as main, is
  // used whole.
  EXPECT_EQ(recs[0].module, "ib_bridge");
  EXPECT_EQ(recs[0].message, "lost <signal_server>/api");
  EXPECT_EQ(recs[1].module, "main");

  std::vector<std::string> seen;
  int self = 0;
  // The id exists only once add_callback returns, so the callback reads it by reference when the
  // first entry arrives. Removing itself in the middle of a delivery must not make later callbacks
  // miss that entry.
  self = h.add_callback([&](const LogEntry& e) {
    seen.push_back("self:" + e.message);
    h.remove_callback(self);
  });
  // An exception from one callback must neither leave emit nor stop the callbacks after it.
  h.add_callback([](const LogEntry&) { throw std::runtime_error("boom"); });
  int last = h.add_callback([&](const LogEntry& e) { seen.push_back("last:" + e.message); });
  EXPECT_NO_THROW(h.emit(record(log::Level::Info, "x")));
  h.emit(record(log::Level::Info, "y"));
  EXPECT_EQ(seen, (std::vector<std::string>{"self:x", "last:x", "last:y"}));
  h.remove_callback(last);
  // Only the throwing callback is left; failing does not unregister it.
  EXPECT_EQ(h.callback_count(), 1u);

  // The entry that makes the list 2001 long leaves the last 1500.
  LogHandler big;
  for (int i = 1; i <= 2000; ++i) big.emit(record(log::Level::Info, std::to_string(i)));
  EXPECT_EQ(big.records().size(), 2000u);
  big.emit(record(log::Level::Info, "2001"));
  auto kept = big.records();
  ASSERT_EQ(kept.size(), LOG_RECORDS_KEEP);
  // 2001 entries cut to the last 1500 start at 2001 - 1500 + 1 = 502.
  EXPECT_EQ(kept.front().message, "502");
  EXPECT_EQ(kept.back().message, "2001");
}

TEST(LogHandler, TheSetUpAddsBothHandlersSoEarlyRecordsAreKept) {
  std::string dir = test::make_temp_dir("logs");
  setup_logging({.log_dir = dir, .console = false});
  auto activity = install_desktop_log_handlers();
  ASSERT_NE(activity, nullptr);
  EXPECT_EQ(activity, activity_log_handler());
  auto keeper = LogHandler::get_instance();
  EXPECT_EQ(keeper, LogHandler::get_instance());
  // The keeper is a shared instance that may already hold entries, so the test counts from here
  // and empties the other buffer.
  auto before = keeper->records().size();
  activity->drain();
  auto lg = log::get("core.order_manager");
  MLOG_INFO(lg, "early record");
  MLOG_DEBUG(lg, "below the root level");
  auto lines = activity->drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].line.ends_with("early record"));
  auto recs = keeper->records();
  ASSERT_EQ(recs.size(), before + 1);
  EXPECT_EQ(recs.back().module, "order_manager");
  // Detaches the handlers added by the set-up, so later tests in the same process do not write to
  // them.
  log::remove_all_handlers();
  log::set_root_level(log::Level::Debug);
}

}  // namespace
}  // namespace morvane

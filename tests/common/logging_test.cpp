#include "common/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/threads.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "support/wait_until.h"

using namespace morvane;
namespace fs = std::filesystem;

TEST(Logging, LineFormatCarriesLevelNameCallSiteAndFunction) {
  test::LogCapture cap;
  auto lg = log::get("core.example");
  MLOG_WARNING(lg, "value {} of {}", 5, "x");
  auto lines = cap.handler().lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex want(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] core\.example \(logging_test\.cpp:\d+ in TestBody\): value 5 of x$)");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
}

// A line's stamp is local time to the second in the zone in force for that
// very line: the next second, and a zone changed within the same second, show
// on the next line.
TEST(Logging, LineStampFollowsTheSecondAndTheZoneOfEachLine) {
  struct Case {
    const char* zone;
    double time;
    const char* stamp;
  };
  // 2026-03-10 15:00:00 UTC, New York on summer time since the 8th.
  const Case cases[] = {
      {"UTC", 1773154800.0, "2026-03-10 15:00:00"},
      {"UTC", 1773154800.9, "2026-03-10 15:00:00"},
      {"UTC", 1773154801.0, "2026-03-10 15:00:01"},
      {"Pacific/Kiritimati", 1773154801.0, "2026-03-11 05:00:01"},
      {"America/New_York", 1773154801.5, "2026-03-10 11:00:01"},
      {"UTC", 1773154801.5, "2026-03-10 15:00:01"},
      {"UTC", 1773154799.0, "2026-03-10 14:59:59"},
  };
  log::Record r;
  r.logger = "core.stamp";
  r.filename = "x.cpp";
  r.function = "f";
  r.message = "m";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.time));
    test::ScopedEnv tz("TZ", std::string(c.zone));
    tzset();
    r.time = c.time;
    EXPECT_EQ(log::format_line(r), std::string(c.stamp) + " [INFO] core.stamp (x.cpp:0 in f): m");
    EXPECT_EQ(log::format_local_time(c.time, "%Y-%m-%d %H:%M:%S"), c.stamp);
  }
  tzset();
}

TEST(Logging, LevelsFollowTheDottedHierarchy) {
  log::set_level("noisy.lib", log::Level::Warning);
  EXPECT_EQ(log::effective_level("noisy.lib.sub"), log::Level::Warning);
  test::LogCapture cap;
  auto sub = log::get("noisy.lib.sub");
  MLOG_INFO(sub, "dropped");
  MLOG_ERROR(sub, "kept");
  ASSERT_EQ(cap.handler().records().size(), 1u);
  EXPECT_EQ(cap.handler().records()[0].message, "kept");
  EXPECT_EQ(log::level_name(log::Level::Critical), "CRITICAL");
}

TEST(Logging, TextFilterRewritesMessageAndFinishedLine) {
  auto hide = [](std::string_view t) {
    std::string s(t);
    for (size_t p; (p = s.find("secret")) != std::string::npos;) s.replace(p, 6, "******");
    return s;
  };
  auto has = [](std::string_view t) { return t.find("secret") != std::string_view::npos; };
  auto never = [](std::string_view) { return false; };
  auto fails = [](std::string_view) -> bool { throw std::runtime_error("no"); };
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> touches;
    bool hidden;
  };
  // The logger's name is only in the finished line: the line's own pass finds it.
  for (const Case& c : {Case{"no predicate", nullptr, true}, Case{"predicate", has, true},
                        Case{"untouched", never, false}, Case{"failing predicate", fails, false}}) {
    log::set_text_filter(hide, c.touches);
    test::LogCapture cap;
    auto lg = log::get("core.secret");
    MLOG_INFO(lg, "a {} b", "secret");
    ASSERT_EQ(cap.handler().records().size(), 1u) << c.name;
    EXPECT_EQ(cap.handler().records()[0].message, c.hidden ? "a ****** b" : "a secret b") << c.name;
    const std::string line = cap.handler().lines().at(0);
    log::set_text_filter(nullptr);
    EXPECT_EQ(line.find("secret") == std::string::npos, c.hidden) << c.name << ": " << line;
  }
}

// A handler that logs while it handles a record (a forwarder reporting its own
// trouble) must not hang the process, and its line reaches every handler with
// its own finished line, while the outer record still reaches the rest.
TEST(Logging, AHandlerThatLogsReentersInsteadOfHanging) {
  struct Echo final : log::Handler {
    log::Logger lg = log::get("core.echo");
    log::Logger loop = log::get("core.loop");
    std::vector<std::string> lines;
    void emit(const log::Record& r) override {
      lines.push_back(log::format_line(r));
      if (r.logger == "core.outer") MLOG_WARNING(lg, "echo of {}", r.message);
      if (r.logger == "core.loop") MLOG_WARNING(loop, "again");
    }
  };
  auto echo = std::make_shared<Echo>();
  log::add_handler(echo);
  test::LogCapture cap;  // after the echo: sees the nested line before the outer one
  auto outer = log::get("core.outer");
  MLOG_WARNING(outer, "first");
  MLOG_WARNING(echo->loop, "loop");
  log::remove_handler(echo);

  ASSERT_GE(echo->lines.size(), 2u);
  EXPECT_NE(echo->lines[0].find("core.outer"), std::string::npos);
  EXPECT_NE(echo->lines[1].find("core.echo"), std::string::npos);
  EXPECT_NE(echo->lines[1].find("echo of first"), std::string::npos);
  auto seen = cap.handler().lines();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen[0].find("echo of first"), std::string::npos);
  EXPECT_NE(seen[1].find("core.outer"), std::string::npos) << "the outer line kept its own text";
  EXPECT_NE(seen[1].find(": first"), std::string::npos);
  // A handler that logs on every record of its own logger stops after a few rounds.
  EXPECT_LE(cap.handler().records().size(), 2u + 3u);
  EXPECT_TRUE(cap.contains("loop"));
}

TEST(Logging, RotationKeepsAtMostTheBackupCount) {
  std::string dir = test::make_temp_dir("rot");
  std::string path = dir + "/morvane_20261215.log";
  auto file = std::make_shared<log::RotatingFileHandler>(path, 200, 3);
  log::Record r;
  r.logger = "core.rot";
  r.filename = "x.cpp";
  r.function = "f";
  r.message = std::string(60, 'm');
  for (int i = 0; i < 40; ++i) file->emit(r);
  file->flush();
  EXPECT_TRUE(fs::exists(path));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(path + "." + std::to_string(i))) << i;
  EXPECT_FALSE(fs::exists(path + ".4"));
  for (auto& e : fs::directory_iterator(dir)) EXPECT_LT(fs::file_size(e.path()), 200u) << e.path();
}

TEST(Logging, FileLinesReachTheFileAtOnceFromWarningUpAndWithinASecondBelow) {
  std::string path = test::make_temp_dir("buf") + "/morvane_20261215.log";
  auto file = std::make_shared<log::RotatingFileHandler>(path, 0, 0);
  auto text = [&] {
    std::string t;
    read_file(path, t);
    return t;
  };
  log::Record r;
  r.logger = "core.buf";
  r.filename = "x.cpp";
  r.function = "f";
  r.message = "first info";
  file->emit(r);
  // Nothing else is written: the flusher alone puts the line in the file.
  EXPECT_TRUE(test::wait_until([&] { return text().find("first info") != std::string::npos; })) << text();

  r.message = "second info";
  file->emit(r);
  r.level = log::Level::Warning;
  r.message = "a warning";
  file->emit(r);
  // No wait: the warning went out with the line before it.
  const std::string now = text();
  EXPECT_NE(now.find("second info"), std::string::npos) << now;
  EXPECT_NE(now.find("[WARNING] core.buf (x.cpp:0 in f): a warning"), std::string::npos) << now;
}

TEST(Threads, EscapingExceptionIsLoggedWithTheFullNameAndEndsOnlyThatThread) {
  test::LogCapture cap;
  auto t = start_thread("position-tracker-with-a-long-name", [] { throw std::runtime_error("boom"); });
  t.join();
  EXPECT_TRUE(cap.contains(
      "UNHANDLED EXCEPTION in thread 'position-tracker-with-a-long-name': std::runtime_error: boom"));
  std::string seen;
  auto t2 = start_thread("named", [&] { seen = current_thread_name(); });
  t2.join();
  EXPECT_EQ(seen, "named");
}

TEST(Threads, ParkedThreadsAreJoinedAndOneThatJoinsItsOwnParkDetachesItself) {
  ParkedThreads parked;
  std::atomic<bool> first_done{false};
  parked.park(start_thread("parked-1", [&] { first_done = true; }));
  parked.join_all();
  EXPECT_TRUE(first_done.load());

  // The owner's last reference can fall on a parked thread; joining itself
  // would throw, so it lets itself go.
  std::atomic<bool> go{false};
  std::atomic<bool> survived{false};
  parked.park(start_thread("parked-2", [&] {
    while (!go.load()) std::this_thread::yield();
    parked.join_all();
    survived = true;
  }));
  go = true;
  ASSERT_TRUE(test::wait_until([&] { return survived.load(); }));
  parked.join_all();
}

TEST(Threads, WorkersAreCountedUntilTheyEndAlsoWhenTheyThrowAndJoinAllWaitsForWorkersStartedMeanwhile) {
  WorkerThreads workers;
  std::atomic<bool> release{false};
  workers.start("worker-held", [&] {
    while (!release.load()) std::this_thread::yield();
  });
  workers.start("worker-throws", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(test::wait_until([&] { return workers.running() == 1; }));

  // A worker that starts another while join_all runs: both are joined.
  std::atomic<bool> second_done{false};
  workers.start("worker-chain", [&] {
    while (!release.load()) std::this_thread::yield();
    workers.start("worker-late", [&] { second_done = true; });
  });
  release = true;
  workers.join_all();
  EXPECT_TRUE(second_done.load());
  EXPECT_EQ(workers.running(), 0);
}

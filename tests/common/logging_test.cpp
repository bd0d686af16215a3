#include "common/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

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

// The record names the source file by its base name, whichever separator
// its path uses.
TEST(Logging, RecordNamesTheSourceFileByItsBaseName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/work/src/signals/x.cpp", "x.cpp"}, {"C:\\src\\y.cpp", "y.cpp"}, {"a/b\\z.cpp", "z.cpp"},
      {"a\\b/w.cpp", "w.cpp"},           {"v.cpp", "v.cpp"},              {"dir/", ""},
  };
  test::LogCapture cap;
  auto lg = log::get("core.base_name");
  for (const auto& [path, name] : cases) lg->log(spdlog::source_loc{path, 7, "f"}, spdlog::level::warn, "m");
  const auto records = cap.handler().records();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(records[i].filename, cases[i].second) << cases[i].first;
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

// A filter that says how long its texts are searches a line whose message it
// left alone only as far as such a text could start before the message: one
// in the call site, or one that starts there and ends in the message, is
// still found; with the reach unknown the whole line is searched.
TEST(Logging, AFilterWithAReachFindsTextsThatStartBeforeTheMessage) {
  struct Case {
    const char* what;
    std::string target;
    const char* logger;
    const char* message;
    std::string message_after, line_tail;
  };
  const std::vector<Case> cases = {
      {"in the logger's name", "hidden", "core.hidden", "plain", "plain", "core.****** (logging_test.cpp:"},
      {"from the call site into the message", " boom", "core.reach", "boom and more", "boom and more",
       "TestBody):***** and more"},
      {"in the message", "boom", "core.reach", "a boom", "a ****", "TestBody): a ****"},
  };
  for (const Case& c : cases) {
    for (std::size_t reach : {c.target.size(), std::size_t{0}}) {
      SCOPED_TRACE(std::string(c.what) + ", reach " + std::to_string(reach));
      const std::string target = c.target;
      log::set_text_filter(
          [target](std::string_view t) {
            std::string out(t);
            for (size_t p; (p = out.find(target)) != std::string::npos;)
              out.replace(p, target.size(), target.size(), '*');
            return out;
          },
          [target](std::string_view t) { return t.find(target) != std::string_view::npos; }, reach);
      // The line made while the record is handed out, as the file makes it.
      struct Lines final : log::Handler {
        std::vector<std::pair<std::string, std::string>> seen;  // message, line
        void emit(const log::Record& r) override { seen.emplace_back(r.message, log::format_line(r)); }
      };
      auto kept = std::make_shared<Lines>();
      log::add_handler(kept);
      auto lg = log::get(c.logger);
      MLOG_INFO(lg, "{}", c.message);
      log::remove_handler(kept);
      log::set_text_filter(nullptr);
      ASSERT_EQ(kept->seen.size(), 1u);
      EXPECT_EQ(kept->seen[0].first, c.message_after);
      const std::string line = kept->seen[0].second;
      EXPECT_EQ(line.find(target), std::string::npos) << line;
      EXPECT_NE(line.find(c.line_tail), std::string::npos) << line;
    }
  }
}

// One call site logging line after line, as the validator does: a line made
// from what the slot kept for the line before (its prefix, its stamp and prefix
// found clean) reads as the same record's line made from nothing. A text that
// crosses from the call site into the message, a logger that changes at the
// same call site, and a filter replaced between two lines of the same second
// are each still found.
TEST(Logging, LinesOfOneCallSiteInARowAreFilteredAsEachAlone) {
  auto filter_of = [](std::string target) {
    log::set_text_filter(
        [target](std::string_view t) {
          std::string out(t);
          for (size_t p; (p = out.find(target)) != std::string::npos;) out.replace(p, target.size(), target.size(), '*');
          return out;
        },
        [target](std::string_view t) { return t.find(target) != std::string_view::npos; }, target.size());
  };
  struct Lines final : log::Handler {
    std::vector<std::pair<std::string, std::string>> seen;  // the line as handed out, made from nothing
    void emit(const log::Record& r) override {
      const log::Record alone = r;
      seen.emplace_back(log::format_line(r), log::format_line(alone));
    }
  };
  auto kept = std::make_shared<Lines>();
  log::add_handler(kept);
  auto say = [](const char* logger, const char* message) {
    auto lg = log::get(logger);
    MLOG_INFO(lg, "{}", message);
  };
  struct Step {
    const char* target;  // the filter in force
    const char* logger;
    const char* message;
    const char* hidden;  // a text the line must not hold
  };
  const Step steps[] = {
      {" hid", "core.plain", "first", nullptr},
      {" hid", "core.plain", "hid and more", " hid"},
      {" hid", "core.plain", "second", nullptr},
      {" hid", "core hid", "third", " hid"},
      {" hid", "core.plain", "fourth", nullptr},
      {"plain", "core.plain", "fifth", "plain"},
  };
  const char* in_force = nullptr;
  for (const Step& s : steps) {
    if (!in_force || std::string_view(in_force) != s.target) filter_of(s.target);
    in_force = s.target;
    say(s.logger, s.message);
  }
  log::remove_handler(kept);
  log::set_text_filter(nullptr);
  ASSERT_EQ(kept->seen.size(), std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].message);
    const std::string& line = kept->seen[i].first;
    EXPECT_EQ(line, kept->seen[i].second);
    if (steps[i].hidden) {
      EXPECT_EQ(line.find(steps[i].hidden), std::string::npos) << line;
    }
    EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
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

// Lines by the hundred kilobytes, more than a buffer holds between two
// rotations: every line lands once, in order, in the file that was current
// when it was written, none past the size, and the handler's end writes out
// what it still holds.
TEST(Logging, RotationUnderManyLinesKeepsEveryLineOnceInOrderInItsFile) {
  std::string dir = test::make_temp_dir("rot_handover");
  std::string path = dir + "/morvane_20261215.log";
  constexpr int kLines = 4000;
  constexpr std::uint64_t kMax = 100'000;
  {
    auto file = std::make_shared<log::RotatingFileHandler>(path, kMax, 10);
    log::Record r;
    r.logger = "core.rot";
    r.filename = "x.cpp";
    r.function = "f";
    for (int i = 0; i < kLines; ++i) {
      r.message = "line " + std::to_string(i) + " " + std::string(40 + i % 50, 'm');
      file->emit(r);
    }
  }
  std::vector<std::string> files;
  for (int i = 10; i >= 1; --i)
    if (fs::exists(path + "." + std::to_string(i))) files.push_back(path + "." + std::to_string(i));
  files.push_back(path);
  ASSERT_GE(files.size(), 3u);
  int next = 0;
  for (const auto& name : files) {
    EXPECT_LT(fs::file_size(name), kMax) << name;
    std::string text;
    ASSERT_TRUE(read_file(name, text));
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("): line ");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(std::stoi(line.substr(at + 8)), next) << name;
      ++next;
    }
  }
  EXPECT_EQ(next, kLines);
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
  r.message = "second info";  // while the first waits
  file->emit(r);
  // Nothing else is written: the flusher alone puts the lines in the file.
  EXPECT_TRUE(test::wait_until([&] { return text().find("second info") != std::string::npos; })) << text();
  EXPECT_NE(text().find("first info"), std::string::npos);

  r.message = "third info";
  file->emit(r);
  r.level = log::Level::Warning;
  r.message = "a warning";
  file->emit(r);
  // No wait: the warning went out with the line before it.
  const std::string now = text();
  EXPECT_NE(now.find("third info"), std::string::npos) << now;
  EXPECT_NE(now.find("[WARNING] core.buf (x.cpp:0 in f): a warning"), std::string::npos) << now;
}

// Threads logging at once into the file: every line whole, each thread's in
// the order it wrote them, and an error logged after them is in the file with
// all of them when its call returns.
TEST(Logging, FileLinesFromManyThreadsStayWholeAndInOrderAndAnErrorWritesThemOut) {
  const std::string path = test::make_temp_dir("order") + "/morvane_20261215.log";
  auto file = std::make_shared<log::RotatingFileHandler>(path, 0, 0);
  log::add_handler(file);
  struct Removed {
    std::shared_ptr<log::Handler> handler;
    ~Removed() { log::remove_handler(handler); }
  } removed{file};
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      auto lg = log::get("core.order" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) MLOG_INFO(lg, "thread {} line {} {}", t, i, std::string(i % 97, 'x'));
    });
  for (auto& th : threads) th.join();
  auto end = log::get("core.order_end");
  MLOG_ERROR(end, "the end");

  std::string text;
  ASSERT_TRUE(read_file(path, text));
  std::istringstream in(text);
  const std::regex shape(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] core\.order(\d) \(logging_test\.cpp:\d+ in operator\(\)\): thread (\d) line (\d+) (x*)$)");
  std::vector<int> next(kThreads, 0);
  std::string last;
  for (std::string line; std::getline(in, line); last = line) {
    if (line.find("[ERROR]") != std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1].str());
    EXPECT_EQ(m[2].str(), m[1].str()) << line;
    const int i = std::stoi(m[3].str());
    ASSERT_EQ(i, next[t]) << line;
    EXPECT_EQ(m[4].length(), i % 97) << line;
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  EXPECT_NE(last.find("[ERROR] core.order_end (logging_test.cpp:"), std::string::npos) << last;
  EXPECT_NE(last.find("): the end"), std::string::npos) << last;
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

TEST(Threads, ParkedThreadsLeaveNoneJoinableWhenAJoinedThreadParksAnotherOrOneIsParkedLate) {
  // A thread being joined parks the one it replaced: join_all takes it too.
  std::atomic<bool> replaced_done{false};
  std::atomic<bool> late_done{false};
  {
    ParkedThreads parked;
    parked.park(start_thread("parked-first", [&] {
      // Only once join_all has taken this thread out of the set.
      while (parked.parked() != 0) std::this_thread::yield();
      parked.park(start_thread("parked-replaced", [&] { replaced_done = true; }));
    }));
    parked.join_all();
    EXPECT_EQ(parked.parked(), 0u);
    EXPECT_TRUE(replaced_done.load());

    // Parked after the owner's last join_all: the set joins it as it goes
    // (a joinable std::thread destroyed would end the process).
    parked.park(start_thread("parked-late", [&] { late_done = true; }));
  }
  EXPECT_TRUE(late_done.load());
}

TEST(Threads, WorkerThreadsJoinWhatIsLeftWhenTheyGoAndAWorkerMayEndItsOwnSet) {
  std::atomic<bool> late_done{false};
  {
    WorkerThreads workers;
    workers.join_all();
    workers.start("worker-late", [&] { late_done = true; });
  }
  EXPECT_TRUE(late_done.load());

  // The last owner lets go on one of the workers: it detaches itself, and its
  // end is still counted without touching the set that is gone.
  auto* owned = new WorkerThreads;
  std::atomic<bool> go{false};
  std::atomic<bool> survived{false};
  owned->start("worker-owner", [&] {
    while (!go.load()) std::this_thread::yield();
    delete owned;
    survived = true;
  });
  go = true;
  ASSERT_TRUE(test::wait_until([&] { return survived.load(); }));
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

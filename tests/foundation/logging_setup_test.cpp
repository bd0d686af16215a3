/*
 * Follows log records from the call to the dated file, stderr and an added capture handler,
 * checking format, levels and the replacement of the host name on the way. Handlers, levels and
 * Qt's message hook are process-wide, so the tests that change them put them back at their end.
 * Output is flushed before the file and stderr are read. Retention is checked on files with set
 * modification times.
 */
#include "foundation/logging_setup.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/threads.h"
#include "foundation/endpoint.h"
#include "foundation/log_filter.h"
#include "support/scoped_log_level.h"
#include "support/test_env.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {
// A file that cannot be read gives whatever read_file left in the text, so a missing log shows up
// as a failed search and not as an error here.
std::string read_all(const std::string& path) {
  std::string text;
  read_file(path, text);
  return text;
}
}  // namespace

TEST(LoggingSetup, WritesThePartFormatToTheDatedFileAndStderr) {
  std::string dir = test::make_temp_dir("logs");
  ::testing::internal::CaptureStderr();
  // The time is taken on both sides of the setup because the day in the file name may change
  // between the two.
  const double before = system_clock().now();
  auto handles = setup_logging({.log_dir = dir});
  const double after = system_clock().now();
  auto lg = log::get("core.config");
  MLOG_INFO(lg, "hello {}", 42);
  MLOG_DEBUG(lg, "not at root level INFO");
  log::flush_all();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Named after the day it was opened on (either side of a midnight passed meanwhile).
  const std::string path = handles.file->path();
  EXPECT_TRUE(path == dir + "/" + log_file_name(before) || path == dir + "/" + log_file_name(after)) << path;
  // Date, time and line number are left open; TestBody is the function GoogleTest generates for a
  // test's body.
  std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] core\.config \(logging_setup_test\.cpp:\d+ in TestBody\): hello 42\n)");
  EXPECT_TRUE(std::regex_search(read_all(path), re)) << read_all(path);
  EXPECT_TRUE(std::regex_search(err, re)) << err;
  EXPECT_EQ(read_all(path).find("not at root level"), std::string::npos);
  for (const char* noisy : NOISY_LOGGERS) EXPECT_EQ(log::effective_level(noisy), log::Level::Warning);
  EXPECT_EQ(log::effective_level("qt.network.ssl"), log::Level::Warning);
  // Without this, later tests in the process would keep writing to this test's file and stay at
  // level INFO.
  log::remove_all_handlers();
  log::set_root_level(log::Level::Debug);
}

TEST(LoggingSetup, TheHostNeverReachesAnySink) {
  std::string dir = test::make_temp_dir("logs");
  ::testing::internal::CaptureStderr();
  auto handles = setup_logging({.log_dir = dir});
  test::LogCapture cap;  // stands for the activity strip and the log viewer
  std::string host = endpoint::_extract_host();
  auto lg = log::get("core.ws_client");
  // The host enters by four routes: inside a finished message, as a format argument, in a caught
  // exception's text and in an exception that leaves a thread.
  MLOG_INFO(lg, "Connecting to wss://" + host + "/ws/v1");
  MLOG_WARNING(lg, "failed: {}", "https://" + host + "/api");
  try {
    throw std::runtime_error("cannot reach " + host);
  } catch (...) {
    MLOG_ERROR(lg, "error: {}", log::current_exception_text());
  }
  // An exception leaving a plain std::thread would end the process; start_thread logs it under the
  // thread's name. The join makes sure that record exists before the flush.
  auto t = start_thread("ws-client", [&] { throw std::runtime_error("lost " + host); });
  t.join();
  log::flush_all();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string file = read_all(handles.file->path());
  for (const std::string* text : {&err, &file}) {
    EXPECT_EQ(text->find(host), std::string::npos) << *text;
    // The placeholder stands exactly where the host was, so the rest of the address stays
    // readable.
    EXPECT_NE(text->find("<signal_server>/ws/v1"), std::string::npos);
    EXPECT_NE(text->find("std::runtime_error: cannot reach <signal_server>"), std::string::npos);
    EXPECT_NE(text->find("UNHANDLED EXCEPTION in thread 'ws-client': std::runtime_error: lost <signal_server>"),
              std::string::npos);
  }
  for (const auto& line : cap.handler().lines()) EXPECT_EQ(line.find(host), std::string::npos) << line;
  EXPECT_TRUE(SensitiveRedactionFilter::installed());
  // Installing again returns the same filter object, so repeated setup does not stack filters.
  EXPECT_EQ(&SensitiveRedactionFilter::install_on_root(), &SensitiveRedactionFilter::install_on_root());
  log::remove_all_handlers();
  log::set_root_level(log::Level::Debug);
}

TEST(LoggingSetup, RetentionKeepsTheThirtyNewestByModificationTime) {
  std::string dir = test::make_temp_dir("retention");
  for (int i = 0; i < 31; ++i) {
    // The day runs from 10 to 29 and then starts over, so file 20 shares day 10 with file 0 and
    // the number at the end keeps the names apart. Name order therefore differs from age order,
    // and sorting by name would remove the wrong file.
    std::string path = dir + "/morvane_202612" + std::to_string(10 + i % 20) + ".log." + std::to_string(i);
    ASSERT_TRUE(atomic_write(path, "x"));
    // File 7 is the oldest; the others are ordered by their number.
    double mtime = 1'700'000'000.0 + (i == 7 ? -1000 : i * 10);
    // utimes takes the access time first and the modification time second.
    struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  ASSERT_TRUE(atomic_write(dir + "/other.txt", "x"));
  cleanup_old_logs(dir);
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("morvane_", 0) == 0) ++n;
    // Of the numbers 0 to 30 just one starts with 7, so this search cannot hit another file.
    EXPECT_EQ(name.find(".log.7"), std::string::npos);
  }
  // 31 matching files less the oldest leaves 30; other.txt is neither counted nor removed.
  EXPECT_EQ(n, 30);
  EXPECT_TRUE(fs::exists(dir + "/other.txt"));
  cleanup_old_logs(dir + "/missing");  // a folder that cannot be listed is not an error
}

#include <QLoggingCategory>

TEST(LoggingSetup, QtMessagesReachTheirLoggersWithNoisyOnesAtWarning) {
  std::string dir = test::make_temp_dir("logs");
  ::testing::internal::CaptureStderr();
  setup_logging({.log_dir = dir, .console = false});
  install_qt_message_handler();
  test::LogCapture cap;
  QLoggingCategory net("qt.network.ssl");
  QLoggingCategory mine("morvane.ui");
  qCInfo(net) << "handshake chatter";
  qCWarning(net) << "certificate problem";
  qCInfo(mine) << "window shown";
  ::testing::internal::GetCapturedStderr();
  auto records = cap.handler().records();
  // Three messages went in; the info line of the network category is below Warning and is dropped.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger, "qt.network.ssl");
  EXPECT_EQ(records[0].level, log::Level::Warning);
  EXPECT_NE(records[0].message.find("certificate problem"), std::string::npos);
  // A category without the "qt." prefix gets it, while "qt.network.ssl" above kept its name
  // unchanged.
  EXPECT_EQ(records[1].logger, "qt.morvane.ui");
  // A null handler gives Qt its default one back.
  qInstallMessageHandler(nullptr);
  log::remove_all_handlers();
  log::set_root_level(log::Level::Debug);
}

// A fixture that raises a level gives back what it found, and leaves a logger
// that already logs at that level following its parents.
TEST(ScopedLogLevel, GivesBackTheLevelItFound) {
  const log::Level root = log::effective_level("scoped_level_probe");
  // Picks a level that differs from the root's whatever the root is set to, so the change is
  // visible.
  const log::Level other = root == log::Level::Warning ? log::Level::Error : log::Level::Warning;
  {
    test::ScopedLogLevel quiet("scoped_level_probe.changed", other);
    EXPECT_EQ(log::effective_level("scoped_level_probe.changed.child"), other);
    test::ScopedLogLevel same("scoped_level_probe.same", root);
  }
  EXPECT_EQ(log::effective_level("scoped_level_probe.changed.child"), root);
  // Moving the root shows whether "same" was pinned: a logger with a level of its own would still
  // report the old one.
  log::set_root_level(other);
  EXPECT_EQ(log::effective_level("scoped_level_probe.same"), other);
  log::set_root_level(root);
}

/*
 * Checks what is logged when a failure is caught: the place it was raised, its type and text, and
 * the trace. Failures are thrown through a small chain of calls, caught, and reported from inside
 * the handler, because the diag functions take no exception and work from the one being handled. A
 * log capture then gives back the records for comparison. Several checks compare source lines
 * computed from __LINE__, so the distance between a throw and its __LINE__ must stay as it is.
 */
#include "marketdata/diag.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_env.h"

using namespace morvane;

namespace {

int g_raise_line = 0;

// A derived type with the inherited constructors: the trace has to name FeedError, the type
// thrown, and not its base SiteError.
class FeedError : public SiteError {
 public:
  using SiteError::SiteError;
};

// noinline keeps the three levels as separate calls on the stack, so the innermost one is distinct
// from its callers.
[[gnu::noinline]] void level_three(int strike) {
  // Records the line of the raise just below. The two lines must stay adjacent, or the expected
  // site in the tests will be wrong.
  g_raise_line = __LINE__ + 1;
  if (strike > 0) MORVANE_RAISE(FeedError, "no quote for " + std::to_string(strike));
}
[[gnu::noinline]] void level_two(int strike) { level_three(strike); }
[[gnu::noinline]] void level_one(int strike) { level_two(strike); }

// Keeps one logger's records, so lines from other loggers cannot upset the checks on count.
std::vector<log::Record> diag_records(const test::LogCapture& logs, const std::string& logger) {
  std::vector<log::Record> out;
  for (auto& r : const_cast<test::LogCapture&>(logs).handler().records())
    if (r.logger == logger) out.push_back(r);
  return out;
}

}  // namespace

TEST(DiagLog, ReportsTheInnermostCall) {
  test::LogCapture logs;
  try {
    level_one(5800);
  } catch (...) {
    diag_log("SPX card");
  }
  auto records = diag_records(logs, "morvane.diag");
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.level, log::Level::Error);
  std::string head = "[DIAG] FAILED: SPX card | at diag_test.cpp:" + std::to_string(g_raise_line) + " in level_three\n";
  EXPECT_EQ(r.message.substr(0, head.size()), head);
  EXPECT_NE(r.message.find("Traceback (most recent call last):\n"), std::string::npos);
  // The trace ends with the failure's type and text.
  std::string tail = "FeedError: no quote for 5800";
  ASSERT_GE(r.message.size(), tail.size());
  EXPECT_EQ(r.message.substr(r.message.size() - tail.size()), tail);
}

// A standard exception carries no record of where it was thrown, so the site reads "unknown
// location", while type and text still reach the trace. Level and logger can be chosen by the
// caller.
TEST(DiagLog, OtherFailuresHaveNoSite) {
  test::LogCapture logs;
  auto feature = log::get("test.feature");
  try {
    throw std::out_of_range("strike index 40");
  } catch (...) {
    diag_log("performance panel", log::Level::Warning, feature);
    EXPECT_EQ(failure_site(), "unknown location");
  }
  auto records = diag_records(logs, "test.feature");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warning);
  EXPECT_EQ(records[0].message.substr(0, records[0].message.find('\n')),
            "[DIAG] FAILED: performance panel | at unknown location");
  EXPECT_NE(records[0].message.find("std::out_of_range: strike index 40"), std::string::npos);

  // Outside any failure it still writes its line.
  diag_log("nothing failed");
  EXPECT_TRUE(logs.contains("[DIAG] FAILED: nothing failed | at unknown location"));
}

// Both kinds of slash separate components, even mixed in one path, and a name with neither is
// returned whole.
TEST(DiagLog, SiteFileIsTheLastPathComponent) {
  EXPECT_EQ(source_file_name("C:\\build\\src\\ui\\dashboard.cpp"), "dashboard.cpp");
  EXPECT_EQ(source_file_name("/work/src/marketdata/md_connection.cpp"), "md_connection.cpp");
  EXPECT_EQ(source_file_name("mixed/dir\\file.cpp"), "file.cpp");
  EXPECT_EQ(source_file_name("plain.cpp"), "plain.cpp");
}

TEST(DiagLog, TaggedWarningCarriesTheTrace) {
  test::LogCapture logs;
  auto feature = log::get("test.md_connection");
  try {
    level_one(1);
  } catch (const std::exception& e) {
    diag_warning(feature, std::string("strikes lookup failed for SPX: ") + e.what());
  }
  auto records = diag_records(logs, "test.md_connection");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warning);
  // rfind with position 0 can match only at the start, so this is a prefix test: the trace must
  // begin on the line after the message.
  EXPECT_EQ(records[0].message.rfind("[DIAG] strikes lookup failed for SPX: no quote for 1\nTraceback", 0), 0u);
  EXPECT_NE(records[0].message.find("diag_test.cpp:" + std::to_string(g_raise_line) + " in level_three"),
            std::string::npos);
}

TEST(DiagLog, SiteWithoutTheMacro) {
  try {
    // The expected line below is counted back from the check, 3 lines up to this throw, so nothing
    // may be inserted between them.
    throw SiteError("plain raise");  // the constructor's own default site
  } catch (...) {
    std::string site = failure_site();
    EXPECT_EQ(site.rfind("diag_test.cpp:" + std::to_string(__LINE__ - 3) + " in ", 0), 0u) << site;
    EXPECT_NE(site.find("TestBody"), std::string::npos) << site;
  }
}

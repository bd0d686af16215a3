/*
 * Gives a test process its own folder tree and environment, and captures log records for
 * assertions. The root folder is made once, on first use, and the home folder and the numbered
 * temporary folders all sit below it, so removing the root clears them together. A capturing
 * handler guards its records with one mutex, and its text queries work on a copy taken under that
 * lock.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace morvane::test {

const std::string& test_root() {
  static std::string root = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    return std::string(made ? made : "/tmp");
  }();
  return root;
}

void prepare_test_process() {
  const std::string& root = test_root();
  std::string home = root + "/home";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("LOCALAPPDATA", (root + "/localappdata").c_str(), 1);
  // A zone far from UTC and from the market's, so local-time slips show.
  setenv("TZ", "Pacific/Kiritimati", 1);
  // Makes the C library take up the zone just set.
  tzset();
}

void remove_test_root() {
  std::error_code ec;
  std::filesystem::remove_all(test_root(), ec);
}

std::string make_temp_dir(const std::string& tag) {
  // One counter serves all tags, so two calls with "t" give t-0 and t-1, and threads calling at
  // once get different names.
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::path(test_root()) / (tag + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir.string();
}

void CapturingHandler::emit(const log::Record& record) {
  std::lock_guard<std::mutex> g(_m);
  _records.push_back(record);
}

std::vector<log::Record> CapturingHandler::records() const {
  std::lock_guard<std::mutex> g(_m);
  return _records;
}

std::vector<std::string> CapturingHandler::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(log::format_line(r));
  return out;
}

bool CapturingHandler::contains(const std::string& text) const {
  for (const auto& r : records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

void CapturingHandler::clear() {
  std::lock_guard<std::mutex> g(_m);
  _records.clear();
}

LogCapture::LogCapture() : _handler(std::make_shared<CapturingHandler>()) { log::add_handler(_handler); }
LogCapture::~LogCapture() { log::remove_handler(_handler); }

}  // namespace morvane::test

#pragma once
// Each test process gets a private data folder: LOCALAPPDATA and HOME point at
// a fresh temporary folder, so parallel test runs never collide.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace morvane::test {

// The temporary root of this test process.
const std::string& test_root();

// Points HOME and LOCALAPPDATA at the test root and sets a far time zone;
// every test program's main calls it first, and remove_test_root() last.
void prepare_test_process();
void remove_test_root();

// A fresh empty folder below the test root.
std::string make_temp_dir(const std::string& tag = "t");

// Records every log record it receives.
class CapturingHandler final : public log::Handler {
 public:
  void emit(const log::Record& record) override;
  std::vector<log::Record> records() const;
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex _m;
  std::vector<log::Record> _records;
};

// Attaches a CapturingHandler for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  CapturingHandler& handler() { return *_handler; }
  bool contains(const std::string& text) const { return _handler->contains(text); }

 private:
  std::shared_ptr<CapturingHandler> _handler;
};

}  // namespace morvane::test

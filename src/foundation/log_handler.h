#pragma once
// The Activity Log's record keeper: one handler per process on the root
// logger, holding recent records as small entries and telling registered
// callbacks of each new one. Callbacks run on the thread that logged, under
// the handler's lock, so they see entries in order; they must not log.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace morvane {

inline constexpr std::size_t LOG_RECORDS_MAX = 2000;
inline constexpr std::size_t LOG_RECORDS_KEEP = 1500;

struct LogEntry {
  std::string time;     // local "%H:%M:%S" of the record
  std::string level;    // "INFO", ...
  std::string module;   // last dotted part of the logger's name
  std::string message;  // redacted, no traceback
};

class LogHandler final : public log::Handler {
 public:
  using Callback = std::function<void(const LogEntry&)>;

  LogHandler() = default;

  // The process's handler, created and added to the root logger on first use.
  static std::shared_ptr<LogHandler> get_instance();

  void emit(const log::Record& record) override;
  // A copy, oldest first.
  std::vector<LogEntry> records() const;
  // Returns the id to unregister with.
  int add_callback(Callback callback);
  void remove_callback(int id);
  std::size_t callback_count() const;

  static LogEntry make_entry(const log::Record& record);

 private:
  mutable std::recursive_mutex _mutex;
  std::vector<LogEntry> _records;
  std::vector<std::pair<int, Callback>> _callbacks;
  int _next_id = 1;
};

}  // namespace morvane

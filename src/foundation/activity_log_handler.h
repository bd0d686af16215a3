#pragma once
// Buffers formatted log lines from any thread for the dashboard's activity
// strip, which takes them on the GUI thread with drain(). The buffer is
// bounded, so it may live for the whole run whether or not a strip exists.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace morvane {

class Clock;

inline constexpr std::size_t ACTIVITY_BUFFER_MAXLEN = 500;

struct ActivityEntry {
  log::Level level = log::Level::Info;
  std::string line;
  double time = 0.0;  // when it was buffered, epoch seconds
};

class ActivityLogHandler final : public log::Handler {
 public:
  explicit ActivityLogHandler(std::size_t maxlen = ACTIVITY_BUFFER_MAXLEN, Clock* clock = nullptr);

  // Records below INFO are dropped even when a logger lets them through.
  void emit(const log::Record& record) override;
  // Everything buffered, oldest first; the buffer is empty afterwards.
  std::vector<ActivityEntry> drain();
  std::size_t maxlen() const { return _maxlen; }

  // "HH:MM:SS  LEVEL  message", the level padded to five, redacted.
  static std::string format(const log::Record& record);

 private:
  std::size_t _maxlen;
  Clock* _clock;
  std::mutex _mutex;  // held only around the buffer: nothing under it can log
  std::deque<ActivityEntry> _buffer;
};

}  // namespace morvane

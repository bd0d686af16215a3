/*
 * Turns log records into redacted one-line entries and keeps the newest of them. Logging threads
 * append through emit(), and a reader takes the whole batch with drain(); the two meet only at the
 * buffer, under its mutex.
 */
#include "foundation/activity_log_handler.h"

#include <iterator>

#include "common/clock.h"
#include "foundation/endpoint.h"

namespace morvane {

// A maxlen of 0 becomes 1, because emit() pops before it pushes and must not pop an empty deque.
ActivityLogHandler::ActivityLogHandler(std::size_t maxlen, Clock* clock)
    : _maxlen(maxlen == 0 ? 1 : maxlen), _clock(clock) {
  set_level(log::Level::Info);
}

std::string ActivityLogHandler::format(const log::Record& record) {
  std::string level(log::level_name(record.level));
  if (level.size() < 5) level.resize(5, ' ');
  std::string line = log::format_local_time(record.time, "%H:%M:%S") + "  " + level + "  " + record.message;
  return endpoint::redact_text(line);
}

void ActivityLogHandler::emit(const log::Record& record) {
  if (static_cast<int>(record.level) < static_cast<int>(log::Level::Info)) return;
  ActivityEntry entry;
  try {
    entry.level = record.level;
    entry.line = format(record);
    entry.time = (_clock ? *_clock : system_clock()).now();
  } catch (...) {
    return;  // an unformattable record is dropped; logging never fails here
  }
  // Formatting and the clock read come before the lock, so entries of two threads may sit slightly
  // out of time order.
  std::lock_guard<std::mutex> g(_mutex);
  if (_buffer.size() >= _maxlen) _buffer.pop_front();
  _buffer.push_back(std::move(entry));
}

std::vector<ActivityEntry> ActivityLogHandler::drain() {
  std::lock_guard<std::mutex> g(_mutex);
  std::vector<ActivityEntry> out(std::make_move_iterator(_buffer.begin()), std::make_move_iterator(_buffer.end()));
  // Moving the entries out leaves emptied ones in the deque, so they still have to be removed.
  _buffer.clear();
  return out;
}

}  // namespace morvane

/*
 * Turns log records into short redacted entries, keeps the recent ones and passes each on to the
 * registered callbacks. One recursive mutex guards both lists, so a callback may call back into
 * the handler on its own thread.
 */
#include "foundation/log_handler.h"

#include "foundation/endpoint.h"

namespace morvane {

std::shared_ptr<LogHandler> LogHandler::get_instance() {
  static std::shared_ptr<LogHandler> instance = [] {
    auto h = std::make_shared<LogHandler>();
    log::add_handler(h);
    return h;
  }();
  return instance;
}

LogEntry LogHandler::make_entry(const log::Record& record) {
  LogEntry e;
  e.time = log::format_local_time(record.time, "%H:%M:%S");
  e.level = std::string(log::level_name(record.level));
  // "core.freeze_watchdog" gives "freeze_watchdog"; a name without a dot is kept whole.
  auto dot = record.logger.rfind('.');
  e.module = dot == std::string::npos ? record.logger : record.logger.substr(dot + 1);
  try {
    e.message = endpoint::redact_text(record.message);
  } catch (...) {
    // Inside the log path: a log line here would re-enter the handler.
    e.message = record.message;
  }
  return e;
}

void LogHandler::emit(const log::Record& record) {
  LogEntry entry = make_entry(record);
  std::lock_guard<std::recursive_mutex> g(_mutex);
  _records.push_back(entry);
  // Trims in batches: the 2001st entry drops the oldest 501 and leaves 1500, so the costly shift
  // of the vector is not paid on each record.
  if (_records.size() > LOG_RECORDS_MAX)
    _records.erase(_records.begin(), _records.end() - static_cast<std::ptrdiff_t>(LOG_RECORDS_KEEP));
  // A copy: a callback may unregister itself.
  auto callbacks = _callbacks;
  for (auto& [id, cb] : callbacks) {
    try {
      if (cb) cb(entry);
    } catch (...) {
      // One failing callback stops neither the others nor the logging.
    }
  }
}

std::vector<LogEntry> LogHandler::records() const {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  return _records;
}

int LogHandler::add_callback(Callback callback) {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  // Ids count up and are not reused, so an old id cannot remove a later callback.
  int id = _next_id++;
  _callbacks.emplace_back(id, std::move(callback));
  return id;
}

void LogHandler::remove_callback(int id) {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  // An unknown id changes nothing. A callback removed during emit by an earlier one still gets the
  // current entry, because emit walks its copy.
  std::erase_if(_callbacks, [id](const auto& e) { return e.first == id; });
}

std::size_t LogHandler::callback_count() const {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  return _callbacks.size();
}

}  // namespace morvane

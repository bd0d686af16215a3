/*
 * Builds the logging chain in stages and moves records along it. Records logged early can be held
 * in memory, setup_logging then replaces the root's handlers with the dated file and the console,
 * and release_early_log_records replays what was held, so it belongs after the handlers that
 * should receive those records. Two function-local statics carry the shared state: the holder of
 * early records and the activity handler now installed. Qt's messages enter through a callback
 * that maps each to a logger and a level.
 */
#include "foundation/logging_setup.h"

#include <QLoggingCategory>
#include <QString>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/paths.h"
#include "foundation/log_filter.h"
#include "foundation/log_handler.h"

namespace morvane {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("main");
  return lg;
}

std::shared_ptr<ActivityLogHandler>& installed_activity_handler() {
  static std::shared_ptr<ActivityLogHandler> handler;
  return handler;
}

// Bounded: a start that never sets up logging keeps no more than this.
constexpr std::size_t EARLY_RECORDS_MAX = 200;

class EarlyRecords final : public log::Handler {
 public:
  void emit(const log::Record& record) override {
    std::lock_guard<std::mutex> g(_m);
    // Once 200 records are kept, later ones are dropped, so the earliest of the start survive.
    if (_kept.size() < EARLY_RECORDS_MAX) _kept.push_back(record);
  }
  bool any() {
    std::lock_guard<std::mutex> g(_m);
    return !_kept.empty();
  }
  std::vector<log::Record> take() {
    std::lock_guard<std::mutex> g(_m);
    // Moving the vector out under the lock leaves the holder empty, and the caller can replay the
    // records without holding the mutex.
    return std::move(_kept);
  }

 private:
  std::mutex _m;
  std::vector<log::Record> _kept;
};

std::shared_ptr<EarlyRecords>& early_records() {
  static std::shared_ptr<EarlyRecords> holder;
  return holder;
}

void qt_message_handler(QtMsgType type, const QMessageLogContext& ctx, const QString& message) {
  std::string category = ctx.category ? ctx.category : "default";
  // The default category becomes "qt", a name already starting with "qt." stays, and others get
  // the prefix: "network" turns into "qt.network", the spelling that NOISY_LOGGERS uses.
  std::string name = category == "default" ? "qt" : (category.rfind("qt.", 0) == 0 ? category : "qt." + category);
  auto lg = log::get(name);
  spdlog::level::level_enum lvl = spdlog::level::info;
  switch (type) {
    case QtDebugMsg: lvl = spdlog::level::debug; break;
    case QtInfoMsg: lvl = spdlog::level::info; break;
    case QtWarningMsg: lvl = spdlog::level::warn; break;
    case QtCriticalMsg: lvl = spdlog::level::err; break;
    case QtFatalMsg: lvl = spdlog::level::critical; break;
  }
  if (!lg->should_log(lvl)) return;
  // The text is passed as an argument to "{}", so braces inside a Qt message are not read as
  // format fields.
  lg->log(spdlog::source_loc{ctx.file ? ctx.file : "qt", ctx.line, ctx.function ? ctx.function : ""}, lvl,
          "{}", message.toStdString());
}

}  // namespace

std::string log_file_name(double epoch_seconds) {
  return "morvane_" + log::format_local_time(epoch_seconds, "%Y%m%d") + ".log";
}

LoggingHandles setup_logging(const LoggingOptions& options) {
  namespace fs = std::filesystem;
  std::string dir = options.log_dir.empty() ? log_dir() : options.log_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);

  // The filter goes in before any handler exists, so no line can pass unredacted.
  SensitiveRedactionFilter::install_on_root();

  LoggingHandles handles;
  handles.file = std::make_shared<log::RotatingFileHandler>(
      (fs::path(dir) / log_file_name(system_clock().now())).string(), options.max_bytes, options.backups);
  log::set_root_level(log::Level::Info);
  // This also takes the holder of early records off the root, but its records stay reachable
  // through early_records() until they are released.
  log::remove_all_handlers();
  log::add_handler(handles.file);
  if (options.console) {
    handles.console = log::make_console_handler();
    log::add_handler(handles.console);
  }
  for (const char* name : NOISY_LOGGERS) log::set_level(name, log::Level::Warning);
  return handles;
}

void hold_early_log_records() {
  auto& holder = early_records();
  if (holder) return;
  holder = std::make_shared<EarlyRecords>();
  log::add_handler(holder);
}

bool early_log_records_held() { return early_records() && early_records()->any(); }

void release_early_log_records() {
  const std::shared_ptr<EarlyRecords> holder = std::move(early_records());
  early_records().reset();
  if (!holder) return;
  // The holder leaves the root before the replay, otherwise it would be handed its own records
  // again.
  log::remove_handler(holder);
  for (const log::Record& record : holder->take()) log::replay(record);
}

void cleanup_old_logs(const std::string& dir_in, std::size_t keep) {
  namespace fs = std::filesystem;
  std::string dir = dir_in.empty() ? log_dir() : dir_in;
  try {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      // Looking for ".log" anywhere in the name, not just at its end, also catches rotated files
      // with a suffix after it.
      if (name.rfind("morvane_", 0) != 0 || name.find(".log") == std::string::npos) continue;
      if (!entry.is_regular_file()) continue;
      files.emplace_back(entry.last_write_time(), entry.path());
    }
    // Oldest first, with equal times ordered by path. With 32 files and a keep of 30, the loop
    // deletes the first two and stops.
    std::sort(files.begin(), files.end());
    std::size_t remaining = files.size();
    for (const auto& [mtime, path] : files) {
      if (remaining <= keep) break;
      // Counted before the delete, so a file that cannot be removed is passed over and no newer
      // one is deleted in its place.
      --remaining;
      std::error_code ec;
      if (fs::remove(path, ec)) MLOG_DEBUG(logger(), "Deleted old log file: {}", path.filename().string());
    }
  } catch (...) {
    // Retention never stops the start.
  }
}

std::shared_ptr<ActivityLogHandler> install_desktop_log_handlers() {
  auto& slot = installed_activity_handler();
  // The previous handler goes first, so a second call does not leave two of them receiving the
  // same records.
  if (slot) log::remove_handler(slot);
  slot.reset();
  try {
    auto handler = std::make_shared<ActivityLogHandler>(ACTIVITY_BUFFER_MAXLEN);
    log::add_handler(handler);
    slot = handler;
  } catch (const std::exception& e) {
    MLOG_WARNING(logger(), "Activity dock handler unavailable: {}", e.what());
  }
  try {
    // After a repeated set-up it is back on the root logger, once.
    auto keeper = LogHandler::get_instance();
    log::remove_handler(keeper);
    log::add_handler(keeper);
  } catch (const std::exception& e) {
    MLOG_WARNING(logger(), "Log viewer handler unavailable: {}", e.what());
  }
  return slot;
}

std::shared_ptr<ActivityLogHandler> activity_log_handler() { return installed_activity_handler(); }

void install_qt_message_handler() { qInstallMessageHandler(qt_message_handler); }

}  // namespace morvane

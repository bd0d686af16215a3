#pragma once
// Start-up logging: the dated log file with rotation, the console, the
// redaction filter in front of every handler, the noisy library loggers at
// WARNING and Qt's own messages routed into the same loggers.
#include <cstdint>
#include <memory>
#include <string>

#include "common/logging.h"
#include "foundation/activity_log_handler.h"

namespace morvane {

inline constexpr std::uint64_t LOG_MAX_BYTES = 104'857'600;
inline constexpr int LOG_BACKUP_COUNT = 30;
inline constexpr std::size_t LOG_KEEP_FILES = 30;

// Loggers kept at WARNING: the broker API client and Qt's HTTP, network,
// WebSocket and HTTP-server categories.
inline constexpr const char* NOISY_LOGGERS[] = {"broker.client", "qt.network", "qt.websockets", "qt.httpserver"};

struct LoggingOptions {
  std::string log_dir;                    // empty: the data folder's logs
  std::uint64_t max_bytes = LOG_MAX_BYTES;
  int backups = LOG_BACKUP_COUNT;
  bool console = true;
};

struct LoggingHandles {
  std::shared_ptr<log::RotatingFileHandler> file;
  std::shared_ptr<log::Handler> console;
};

// "morvane_" + local date YYYYMMDD + ".log".
std::string log_file_name(double epoch_seconds);

LoggingHandles setup_logging(const LoggingOptions& options = {});

// Records logged before the log exists (the settings store loads first, and
// may recover from its backup): kept from hold until release, which hands
// them, in order, to the handlers installed by then and stops keeping.
void hold_early_log_records();
bool early_log_records_held();  // some record is kept
void release_early_log_records();

// Keeps the `keep` newest morvane_*.log* files of the folder by modification time.
void cleanup_old_logs(const std::string& dir = {}, std::size_t keep = LOG_KEEP_FILES);

// The desktop's two handlers, added after the file and the console: the
// activity strip's line buffer (500 lines) and the Activity Log's record
// keeper, so the first opening of the log already shows recent records.
// Returns the strip's handler; none when it could not be built (logged as
// "Activity dock handler unavailable: " with the cause).
std::shared_ptr<ActivityLogHandler> install_desktop_log_handlers();
// The strip's handler installed above, for the main window; none before.
std::shared_ptr<ActivityLogHandler> activity_log_handler();

// Routes qDebug/qInfo/qWarning/qCritical into loggers "qt.<category>".
void install_qt_message_handler();

}  // namespace morvane

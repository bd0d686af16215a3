#pragma once
// Start-up logging: the dated log file with rotation, the console, the
// redaction filter in front of every handler, the noisy library loggers at
// WARNING and Qt's own messages routed into the same loggers.
#include <cstdint>
#include <memory>
#include <string>

#include "common/logging.h"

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

// Keeps the `keep` newest morvane_*.log* files of the folder by modification time.
void cleanup_old_logs(const std::string& dir = {}, std::size_t keep = LOG_KEEP_FILES);

// Routes qDebug/qInfo/qWarning/qCritical into loggers "qt.<category>".
void install_qt_message_handler();

}  // namespace morvane

#pragma once
// Logging core: one named logger per module, levels printed as DEBUG INFO
// WARNING ERROR CRITICAL, the call site captured by the MLOG_* macros. Every
// handler receives text that has passed through the installed text filter
// (the service-host redaction), message and finished line alike.
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace morvane::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);
// The spdlog level a record of `level` is written at.
spdlog::level::level_enum to_spd(Level level);

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one module, named by its dotted path ("core.ib_bridge").
// Loggers made before logging is set up write through the handlers added later.
Logger get(std::string_view name);

struct Record {
  Level level = Level::Info;
  std::string logger;
  std::string filename;  // base name of the source file
  int line = 0;
  std::string function;
  double time = 0.0;     // epoch seconds
  std::string message;   // already filtered
};

// The line format of the log file and the console:
// "YYYY-mm-dd HH:MM:SS [LEVEL] logger (file.cpp:12 in func): message" in local time.
std::string format_line(const Record& record);
std::string format_local_time(double epoch, const char* strftime_format);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void emit(const Record& record) = 0;
  virtual void flush() {}
  Level level() const { return _level; }
  void set_level(Level level) { _level = level; }

 private:
  Level _level = Level::Debug;
};

void add_handler(std::shared_ptr<Handler> handler);
// Hands a record made earlier (kept before the handlers existed) to every
// handler now installed at its level, its message through the text filter.
void replay(const Record& record);
void remove_handler(const std::shared_ptr<Handler>& handler);
void remove_all_handlers();
void flush_all();

// Applied to the message before any handler sees it, and by the line
// formatter to the finished line. `touches`, when given, says whether the
// filter could change a text; a text it does not touch is used as it is.
// `reach`, when given with `touches`, is the length of the longest text it
// looks for: a line whose message it did not touch is then searched only
// where such a text could start before the message.
void set_text_filter(std::function<std::string(std::string_view)> filter,
                     std::function<bool(std::string_view)> touches = nullptr, std::size_t reach = 0);
std::string apply_text_filter(std::string_view text);

void set_root_level(Level level);
// Sets the level of a logger and of every logger below it ("qt.network" covers
// "qt.network.ssl").
void set_level(std::string_view logger_name, Level level);
Level effective_level(std::string_view logger_name);

// Standard error, one formatted line per record.
std::shared_ptr<Handler> make_console_handler();

// The log file, rotated when a write would reach max_bytes: name.1 newest to
// name.N oldest, never more than `backups` copies.
class RotatingFileHandler final : public Handler {
 public:
  RotatingFileHandler(std::string path, std::uint64_t max_bytes, int backups);
  ~RotatingFileHandler() override;
  void emit(const Record& record) override;
  void flush() override;
  const std::string& path() const { return _path; }
  bool is_open() const { return _file != nullptr; }

 private:
  void _rollover();
  std::string _path;
  std::uint64_t _max_bytes;
  int _backups;
  std::FILE* _file = nullptr;
  std::uint64_t _size = 0;
};

// "TYPE: TEXT" of the exception being handled (inside a catch block).
std::string current_exception_text();
// Demangled type name and text of an exception.
std::pair<std::string, std::string> describe_exception(std::exception_ptr eptr);
// The text of an exception, or its type name when it has no text.
std::string exception_message(std::exception_ptr eptr);

}  // namespace morvane::log

#define MLOG_AT_(lg, lvl, ...)                                                                         \
  do {                                                                                                 \
    auto& mlog_l_ = (lg);                                                                              \
    if (mlog_l_->should_log(lvl))                                                                      \
      mlog_l_->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, lvl,    \
                   __VA_ARGS__);                                                                       \
  } while (0)

#define MLOG_DEBUG(lg, ...) MLOG_AT_(lg, spdlog::level::debug, __VA_ARGS__)
#define MLOG_INFO(lg, ...) MLOG_AT_(lg, spdlog::level::info, __VA_ARGS__)
#define MLOG_WARNING(lg, ...) MLOG_AT_(lg, spdlog::level::warn, __VA_ARGS__)
#define MLOG_ERROR(lg, ...) MLOG_AT_(lg, spdlog::level::err, __VA_ARGS__)
#define MLOG_CRITICAL(lg, ...) MLOG_AT_(lg, spdlog::level::critical, __VA_ARGS__)

#include "common/logging.h"

#include <cxxabi.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/threads.h"

namespace morvane::log {

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Critical: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

namespace {

Level from_spd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warning;
    case spdlog::level::err: return Level::Error;
    default: return Level::Critical;
  }
}

struct Filter {
  // Told apart from the filter before it even when it takes its address.
  std::uint64_t generation = 0;
  std::function<std::string(std::string_view)> rewrite;
  // Whether rewrite could change the text: when it says no, the text is kept
  // as it is, with no copy of the line.
  std::function<bool(std::string_view)> touches;
  // The longest text `touches` looks for; 0 when not known.
  std::size_t reach = 0;
};
using HandlerList = std::vector<std::shared_ptr<Handler>>;

struct State {
  std::mutex mutex;  // guards everything below
  // Replaced whole on every change, so a record takes the current list and
  // filter by reference instead of copying them.
  std::shared_ptr<const HandlerList> handlers = std::make_shared<const HandlerList>();
  std::shared_ptr<const Filter> filter;
  Level root = Level::Info;
  std::map<std::string, Level, std::less<>> levels;
  std::map<std::string, Logger, std::less<>> loggers;
};

State& state() {
  // Never destroyed: threads may still log while the process exits.
  static State* s = new State();
  return *s;
}

std::shared_ptr<const HandlerList> current_handlers() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.handlers;
}

std::shared_ptr<const Filter> current_filter() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.filter;
}

// The filter's text for `text`; nullopt when it leaves the text as it is.
// `clean` is set when the filter's search found nothing it would change.
std::optional<std::string> rewritten(const Filter* filter, std::string_view text, bool* clean = nullptr) {
  if (!filter || !filter->rewrite) return std::nullopt;
  try {
    if (filter->touches && !filter->touches(text)) {
      if (clean) *clean = true;
      return std::nullopt;
    }
    return filter->rewrite(text);
  } catch (...) {
    // A failing filter leaves the text as it was; logging it here would re-enter the filter.
    return std::nullopt;
  }
}

std::string filtered(const Filter* filter, std::string_view text) {
  auto out = rewritten(filter, text);
  return out ? std::move(*out) : std::string(text);
}

Level effective_locked(State& s, std::string_view name) {
  std::string_view cur = name;
  while (true) {
    auto it = s.levels.find(cur);
    if (it != s.levels.end()) return it->second;
    auto dot = cur.rfind('.');
    if (dot == std::string_view::npos) return s.root;
    cur = cur.substr(0, dot);
  }
}

void refresh_levels_locked(State& s) {
  for (auto& [name, lg] : s.loggers) lg->set_level(to_spd(effective_locked(s, name)));
}

std::string_view basename_of(const char* path) {
  if (!path) return {};
  const std::size_t size = std::strlen(path);
  // The last separator of either kind, found by the library's scan.
  std::size_t from = 0;
  if (const void* slash = ::memrchr(path, '/', size)) from = static_cast<const char*>(slash) - path + 1;
  if (const void* back = ::memrchr(path + from, '\\', size - from))
    from = static_cast<const char*>(back) - path + 1;
  return std::string_view(path + from, size - from);
}

// Sets `out` to `text`, reusing its buffer.
void set_text(std::string& out, std::string_view text) {
  out.clear();
  out.append(text.data(), text.size());
}

// Records being dispatched on this thread: a handler that logs re-enters the
// sink, and a handler that logs on every record would otherwise never end.
constexpr int kMaxDispatchDepth = 3;
// The longest text whose buffer a thread keeps for its next record.
constexpr std::size_t KEPT_TEXT_BYTES = 64 * 1024;

// One record being handed out on this thread, and its finished line, made
// once however many handlers ask for it (the file and the console filter the
// same text). One per depth of re-entry; the strings keep their buffers from
// record to record, so a line costs no allocation once the thread has logged.
struct Dispatch {
  Record record;
  const Filter* filter = nullptr;  // the one the record's message went through
  bool message_clean = false;      // its search found nothing in the message
  bool made = false;
  std::string line;
};
thread_local Dispatch t_dispatch[kMaxDispatchDepth];
thread_local Dispatch* t_current = nullptr;  // the innermost record being handed out
thread_local int t_dispatch_depth = 0;

// The one sink of every logger: turns the record into ours, filters the text
// and hands it to each handler. Re-entrant: a handler may log, and its line is
// dispatched in full before the outer record goes on to the next handler.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // One record at a time across threads, as handlers expect.
    std::lock_guard<std::recursive_mutex> g(_dispatching);
    if (t_dispatch_depth >= kMaxDispatchDepth) return;
    // A handler's own record, inside another's, takes the next slot: the
    // outer record and its line stay as they are.
    struct Depth {
      Dispatch* outer = t_current;
      Depth() { ++t_dispatch_depth; }
      ~Depth() {
        t_current = outer;
        --t_dispatch_depth;
      }
    } depth;
    dispatch(msg, t_dispatch[t_dispatch_depth - 1]);
  }
  void replay(const Record& record) {
    std::lock_guard<std::recursive_mutex> g(_dispatching);
    const auto handlers = current_handlers();
    Record r = record;
    r.message = filtered(current_filter().get(), record.message);
    for (const auto& h : *handlers) {
      if (static_cast<int>(r.level) < static_cast<int>(h->level())) continue;
      try {
        h->emit(r);
      } catch (...) {
        // A failing handler never stops the others.
      }
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::recursive_mutex _dispatching;

  void dispatch(const spdlog::details::log_msg& msg, Dispatch& d) {
    std::shared_ptr<const HandlerList> handlers;
    std::shared_ptr<const Filter> filter;
    {
      State& s = state();
      std::lock_guard<std::mutex> g(s.mutex);
      handlers = s.handlers;
      filter = s.filter;
    }
    const int level = static_cast<int>(from_spd(msg.level));
    if (std::none_of(handlers->begin(), handlers->end(),
                     [level](const auto& h) { return level >= static_cast<int>(h->level()); }))
      return;
    Record& r = d.record;
    r.level = from_spd(msg.level);
    set_text(r.logger, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    set_text(r.filename, basename_of(msg.source.filename));
    r.line = msg.source.line;
    set_text(r.function, msg.source.funcname ? std::string_view(msg.source.funcname) : std::string_view());
    r.time = std::chrono::duration<double>(msg.time.time_since_epoch()).count();
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    d.message_clean = false;
    if (auto out = rewritten(filter.get(), payload, &d.message_clean))
      r.message = std::move(*out);
    else
      set_text(r.message, payload);
    d.filter = filter.get();
    d.made = false;
    t_current = &d;
    for (const auto& h : *handlers) {
      if (static_cast<int>(r.level) < static_cast<int>(h->level())) continue;
      try {
        h->emit(r);
      } catch (...) {
        // A failing handler never stops the others.
      }
    }
    d.filter = nullptr;
    // A rare long record (a dump, a trace) does not keep its size for the thread's life.
    if (r.message.capacity() > KEPT_TEXT_BYTES) r.message = std::string();
    if (d.line.capacity() > KEPT_TEXT_BYTES) d.line = std::string();
  }
};

std::shared_ptr<DispatchSink> dispatch_sink() {
  static auto* sink = new std::shared_ptr<DispatchSink>(std::make_shared<DispatchSink>());
  return *sink;
}

class ConsoleHandler final : public Handler {
 public:
  void emit(const Record& record) override {
    std::string line = format_line(record);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush() override { std::fflush(stderr); }
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "INFO";
}

Logger get(std::string_view name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(name), dispatch_sink());
  lg->set_level(to_spd(effective_locked(s, name)));
  lg->flush_on(spdlog::level::warn);
  s.loggers.emplace(std::string(name), lg);
  return lg;
}

std::string format_local_time(double epoch, const char* strftime_format) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

namespace {

// The zone in force, as the C library's last zone set-up left it: its names
// and offsets change whenever the zone does.
struct Zone {
  const char* std_name = nullptr;
  const char* dst_name = nullptr;
  long offset = 0;
  int daylight = 0;
  bool operator==(const Zone&) const = default;
};

Zone zone_in_force() { return Zone{::tzname[0], ::tzname[1], ::timezone, ::daylight}; }

// The line's time stamp, "YYYY-mm-dd HH:MM:SS" in local time. The text is
// kept per thread for the lines of the same second in the same zone; a new
// second or a change of zone (seen on every line) makes it again.
std::string_view stamp_of(double epoch) {
  struct Stamp {
    bool valid = false;
    std::time_t second = 0;
    Zone zone;
    char text[64] = {};
    std::size_t size = 0;
  };
  thread_local Stamp last;
  const std::time_t t = static_cast<std::time_t>(epoch);
  if (!last.valid || last.second != t || !(last.zone == zone_in_force())) {
    std::tm tm{};
    localtime_r(&t, &tm);
    last.size = std::strftime(last.text, sizeof last.text, "%Y-%m-%d %H:%M:%S", &tm);
    last.second = t;
    // Read after the conversion, which may itself set the names it uses.
    last.zone = zone_in_force();
    last.valid = true;
  }
  return std::string_view(last.text, last.size);
}

// " [LEVEL] logger (file.cpp:12 in func): ", the line between its stamp and its message.
void make_prefix(const Record& r, std::string& prefix) {
  const std::string_view level = level_name(r.level);
  char number[16];
  const std::size_t number_size =
      static_cast<std::size_t>(std::to_chars(number, number + sizeof number, r.line).ptr - number);
  const std::string_view parts[] = {" [", level, "] ", r.logger, " (", r.filename, ":",
                                    std::string_view(number, number_size), " in ", r.function, "): "};
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size();
  prefix.resize(size);
  char* at = prefix.data();
  for (const auto& part : parts) at = std::copy(part.begin(), part.end(), at);
}

// The prefix of one call site, kept per thread for the few sites that log in
// turn (a step's line, then the result's), and what the filter found in the
// stamp and prefix of its last line: a line of the same second from the same
// site, under the same filter, is then searched only where a text could cross
// into the message.
struct Site {
  bool used = false;
  Level level = Level::Info;
  int line = -1;
  std::string logger, filename, function;
  std::string prefix;
  bool head_clean = false;
  std::uint64_t head_generation = 0;
  char head_stamp[64] = {};
  std::size_t head_stamp_size = 0;
};
constexpr std::size_t KEPT_SITES = 4;
thread_local Site t_sites[KEPT_SITES];
thread_local std::size_t t_next_site = 0;

Site& site_of(const Record& r) {
  for (Site& s : t_sites)
    if (s.used && s.line == r.line && s.level == r.level && s.filename == r.filename && s.function == r.function &&
        s.logger == r.logger)
      return s;
  Site& s = t_sites[t_next_site++ % KEPT_SITES];
  s.used = true;
  s.level = r.level;
  s.line = r.line;
  set_text(s.logger, r.logger);
  set_text(s.filename, r.filename);
  set_text(s.function, r.function);
  make_prefix(r, s.prefix);
  s.head_clean = false;
  return s;
}

// Whether the filter looks for anything in `text`; a failing search counts as a find.
bool touched(const Filter& filter, std::string_view text) {
  try {
    return filter.touches(text);
  } catch (...) {
    // The whole line is tried next, where a failing filter leaves it as it is.
    return true;
  }
}

// The finished line, filtered; made in `line`. When the filter's search
// found nothing in the message, only the part of the line before it, and as
// far into it as a text the filter looks for could reach, is searched again.
void make_line(const Record& r, std::string& line, const Filter* filter, bool message_clean) {
  const std::string_view stamp = stamp_of(r.time);
  Site& site = site_of(r);
  const std::string_view prefix = site.prefix;
  const std::size_t head = stamp.size() + prefix.size();
  line.resize(head + r.message.size());
  char* at = std::copy(stamp.begin(), stamp.end(), line.data());
  at = std::copy(prefix.begin(), prefix.end(), at);
  std::copy(r.message.begin(), r.message.end(), at);
  if (message_clean && filter && filter->touches && filter->reach > 0) {
    const std::string_view text(line);
    const std::size_t reach = filter->reach;
    bool head_clean = site.head_clean && site.head_generation == filter->generation &&
                      stamp == std::string_view(site.head_stamp, site.head_stamp_size);
    if (!head_clean) {
      head_clean = !touched(*filter, text.substr(0, head));
      if (stamp.size() <= sizeof site.head_stamp) {
        site.head_clean = head_clean;
        site.head_generation = filter->generation;
        std::copy(stamp.begin(), stamp.end(), site.head_stamp);
        site.head_stamp_size = stamp.size();
      }
    }
    // With the head and the message clean, a text could only cross from one into the other.
    const std::size_t from = head > reach - 1 ? head - (reach - 1) : 0;
    if (head_clean && !touched(*filter, text.substr(from, head + reach - 1 - from))) return;
  }
  if (auto out = rewritten(filter, line)) line = std::move(*out);
}

// The line of a record: made once per record being handed out, in place.
const std::string& line_of(const Record& r, std::string& scratch) {
  Dispatch* d = t_current;
  if (!d || &d->record != &r) {
    const auto filter = current_filter();
    make_line(r, scratch, filter.get(), false);
    return scratch;
  }
  if (!d->made) {
    make_line(r, d->line, d->filter, d->message_clean);
    d->made = true;
  }
  return d->line;
}

}  // namespace

std::string format_line(const Record& r) {
  std::string scratch;
  const std::string& line = line_of(r, scratch);
  return &line == &scratch ? std::move(scratch) : line;
}

void add_handler(std::shared_ptr<Handler> handler) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto next = std::make_shared<HandlerList>(*s.handlers);
  next->push_back(std::move(handler));
  s.handlers = std::move(next);
}

void replay(const Record& record) { dispatch_sink()->replay(record); }

void remove_handler(const std::shared_ptr<Handler>& handler) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto next = std::make_shared<HandlerList>(*s.handlers);
  next->erase(std::remove(next->begin(), next->end(), handler), next->end());
  s.handlers = std::move(next);
}

void remove_all_handlers() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.handlers = std::make_shared<const HandlerList>();
}

void flush_all() {
  auto handlers = current_handlers();
  for (const auto& h : *handlers) h->flush();
}

void set_text_filter(std::function<std::string(std::string_view)> filter,
                     std::function<bool(std::string_view)> touches, std::size_t reach) {
  std::shared_ptr<const Filter> next;
  if (filter) {
    const std::size_t known_reach = touches ? reach : 0;
    static std::atomic<std::uint64_t> generations{0};
    next = std::make_shared<const Filter>(
        Filter{++generations, std::move(filter), std::move(touches), known_reach});
  }
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.filter = std::move(next);
}

std::string apply_text_filter(std::string_view text) { return filtered(current_filter().get(), text); }

void set_root_level(Level level) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.root = level;
  refresh_levels_locked(s);
}

void set_level(std::string_view logger_name, Level level) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.levels[std::string(logger_name)] = level;
  refresh_levels_locked(s);
}

Level effective_level(std::string_view logger_name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return effective_locked(s, logger_name);
}

std::shared_ptr<Handler> make_console_handler() { return std::make_shared<ConsoleHandler>(); }

namespace {

constexpr double FILE_FLUSH_INTERVAL_SEC = 1.0;
// A file's stream buffer. Lines leave it by the rules below whatever its size;
// a larger one only writes them to the system in fewer, larger calls.
constexpr std::size_t FILE_BUFFER_BYTES = 64 * 1024;

// The buffers of every log file. A WARNING or above goes to the file at once
// with everything before it; other lines within a second, by one flusher
// thread for all files that is parked without a time-out while no line waits.
// Its mutex also guards each file's stream, so a flush never meets a rollover.
class FileFlusher {
 public:
  static FileFlusher& instance() {
    // Never destroyed: a file may still be written while the process exits.
    static FileFlusher* f = new FileFlusher();
    return *f;
  }

  std::mutex mutex;

  // All with `mutex` held.
  void add(const void* owner, std::FILE* file) {
    Entry& e = _files[owner];
    e = Entry{file, system_clock().monotonic(), false, std::make_unique<char[]>(FILE_BUFFER_BYTES)};
    set_file(owner, file);
    if (!_started) {
      try {
        start_thread("log-flusher", [this] { _loop(); }).detach();
        _started = true;
      } catch (const std::exception&) {
        // No thread: lines still go out with the next write a second on, a
        // warning, or the flush at exit; the next file tries again.
      }
    }
  }
  // After the owner closed its file: the stream's buffer goes with the entry.
  void remove(const void* owner) {
    auto it = _files.find(owner);
    if (it == _files.end()) return;
    if (it->second.pending) --_pending;
    _files.erase(it);
  }
  // A file just opened, before anything is written to it.
  void set_file(const void* owner, std::FILE* file) {
    Entry& e = _files[owner];
    e.file = file;
    if (file && e.buffer) std::setvbuf(file, e.buffer.get(), _IOFBF, FILE_BUFFER_BYTES);
  }
  // After a write; true when the flusher must be woken.
  bool wrote(const void* owner, bool at_once) {
    Entry& e = _files[owner];
    // Lines already waiting are the flusher's to write out within the second
    // of the first of them: the lines after it need no look at the clock.
    if (!at_once && e.pending && _started) return false;
    if (at_once || system_clock().monotonic() - e.last_flush >= FILE_FLUSH_INTERVAL_SEC) {
      _flush(e);
      return false;
    }
    if (e.pending) return false;
    e.pending = true;
    ++_pending;
    return true;
  }
  void flush(const void* owner) {
    auto it = _files.find(owner);
    if (it != _files.end()) _flush(it->second);
  }

  std::condition_variable cv;

 private:
  struct Entry {
    std::FILE* file = nullptr;
    double last_flush = 0.0;  // monotonic seconds
    bool pending = false;     // lines in the buffer, not yet in the file
    std::unique_ptr<char[]> buffer;  // the stream's, kept until the file is closed
  };

  void _flush(Entry& e) {
    if (e.file) std::fflush(e.file);
    e.last_flush = system_clock().monotonic();
    if (e.pending) {
      e.pending = false;
      --_pending;
    }
  }

  void _loop() {
    std::unique_lock<std::mutex> lk(mutex);
    for (;;) {
      cv.wait(lk, [this] { return _pending > 0; });
      const double now = system_clock().monotonic();
      double next_due = now + FILE_FLUSH_INTERVAL_SEC;
      for (auto& [owner, e] : _files) {
        if (!e.pending) continue;
        const double due = e.last_flush + FILE_FLUSH_INTERVAL_SEC;
        if (due <= now)
          _flush(e);
        else
          next_due = std::min(next_due, due);
      }
      if (_pending > 0) system_clock().wait_for(lk, cv, next_due - now, [this] { return _pending == 0; });
    }
  }

  std::map<const void*, Entry> _files;
  int _pending = 0;
  bool _started = false;
};

}  // namespace

RotatingFileHandler::RotatingFileHandler(std::string path, std::uint64_t max_bytes, int backups)
    : _path(std::move(path)), _max_bytes(max_bytes), _backups(backups) {
  _file = std::fopen(_path.c_str(), "ab");
  if (_file) {
    std::error_code ec;
    auto sz = std::filesystem::file_size(_path, ec);
    _size = ec ? 0 : sz;
  }
  FileFlusher& f = FileFlusher::instance();
  std::lock_guard<std::mutex> g(f.mutex);
  f.add(this, _file);
}

RotatingFileHandler::~RotatingFileHandler() {
  FileFlusher& f = FileFlusher::instance();
  std::lock_guard<std::mutex> g(f.mutex);
  if (_file) std::fclose(_file);
  f.remove(this);
}

void RotatingFileHandler::_rollover() {
  if (_file) {
    std::fclose(_file);
    _file = nullptr;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  if (_backups > 0) {
    for (int i = _backups - 1; i >= 1; --i) {
      std::string src = _path + "." + std::to_string(i);
      std::string dst = _path + "." + std::to_string(i + 1);
      if (fs::exists(src, ec)) {
        fs::remove(dst, ec);
        fs::rename(src, dst, ec);
      }
    }
    std::string first = _path + ".1";
    fs::remove(first, ec);
    fs::rename(_path, first, ec);
  } else {
    fs::remove(_path, ec);
  }
  _file = std::fopen(_path.c_str(), "wb");
  _size = 0;
}

void RotatingFileHandler::emit(const Record& record) {
  std::string scratch;
  const std::string& line = line_of(record, scratch);
  const std::size_t size = line.size() + 1;  // with its new line
  FileFlusher& f = FileFlusher::instance();
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(f.mutex);
    if (_max_bytes > 0 && _size > 0 && _size + size >= _max_bytes) {
      _rollover();
      f.set_file(this, _file);
    }
    if (!_file) return;
    // The flusher's mutex is the stream's lock: every use of it holds it.
    fwrite_unlocked(line.data(), 1, line.size(), _file);
    fputc_unlocked('\n', _file);
    _size += size;
    wake = f.wrote(this, static_cast<int>(record.level) >= static_cast<int>(Level::Warning));
  }
  if (wake) f.cv.notify_all();
}

void RotatingFileHandler::flush() {
  FileFlusher& f = FileFlusher::instance();
  std::lock_guard<std::mutex> g(f.mutex);
  f.flush(this);
}

std::pair<std::string, std::string> describe_exception(std::exception_ptr eptr) {
  if (!eptr) return {"None", ""};
  try {
    std::rethrow_exception(eptr);
  } catch (const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* dem = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string type = (status == 0 && dem) ? dem : mangled;
    std::free(dem);
    return {type, e.what()};
  } catch (const std::string& s) {
    return {"std::string", s};
  } catch (const char* s) {
    return {"const char*", s ? s : ""};
  } catch (...) {
    // Not a std::exception: its type name is all there is to tell.
    std::type_info* ti = abi::__cxa_current_exception_type();
    std::string type = "unknown";
    if (ti) {
      int status = 0;
      char* dem = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
      type = (status == 0 && dem) ? dem : ti->name();
      std::free(dem);
    }
    return {type, ""};
  }
}

std::string exception_message(std::exception_ptr eptr) {
  auto [type, text] = describe_exception(eptr);
  return text.empty() ? type : text;
}

std::string current_exception_text() {
  auto [type, text] = describe_exception(std::current_exception());
  return type + ": " + text;
}

}  // namespace morvane::log

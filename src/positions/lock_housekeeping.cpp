/*
 * Runs a list of named clean-up tasks on one thread, the first time after a full interval and then
 * once per interval until stopped. Tasks are added under the mutex, and the loop runs a copy of
 * the list with the mutex free.
 */
#include "positions/lock_housekeeping.h"

#include <exception>

#include "common/logging.h"
#include "common/threads.h"
#include "positions/edit_locks.h"
#include "positions/position_closer.h"

namespace morvane::positions {

namespace {
log::Logger& lg() {
  static log::Logger l = log::get("core.lock_housekeeping");
  return l;
}
}  // namespace

LockHousekeeping::LockHousekeeping(Clock& clock, double interval_sec) : _clock(clock), _interval(interval_sec) {}

LockHousekeeping::~LockHousekeeping() { stop(); }

void LockHousekeeping::add(std::string name, std::function<void()> run) {
  std::lock_guard<std::mutex> g(_m);
  _tasks.push_back({std::move(name), std::move(run)});
}

void LockHousekeeping::start() {
  std::lock_guard<std::mutex> g(_m);
  if (_thread.joinable()) return;
  _stop = false;
  _thread = start_thread("lock-housekeeping", [this] { _loop(); });
}

void LockHousekeeping::stop() {
  {
    // The mutex is given back before the join: the loop needs it to wake and see the flag. A task
    // already running is waited for.
    std::lock_guard<std::mutex> g(_m);
    _stop = true;
  }
  _cv.notify_all();
  if (_thread.joinable()) _thread.join();
}

void LockHousekeeping::run_once() {
  // Working on a copy lets a task call add() without deadlock, and a slow task blocks neither
  // add() nor start().
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> g(_m);
    tasks = _tasks;
  }
  for (const auto& t : tasks) {
    try {
      if (t.run) t.run();
    } catch (const std::exception& e) {
      MLOG_WARNING(lg(), "Lock clean-up '{}' failed: {}", t.name, e.what());
    }
  }
}

void LockHousekeeping::_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(_m);
      if (_clock.wait_for(l, _cv, _interval, [this] { return _stop; })) return;
    }
    run_once();
  }
}

void add_position_lock_cleanups(LockHousekeeping& hk, PositionCloser& closer, LocalDB& db) {
  hk.add("close locks", [&closer] { closer.cleanup_stale_locks(); });
  hk.add("edit locks", [&closer, &db] { closer.locks().edit.cleanup_stale_locks(db); });
}

}  // namespace morvane::positions

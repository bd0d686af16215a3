/*
 * Keeps a list of due times and makes a recovery run when the earliest one comes, on its own
 * thread, or on the caller's through run_now(). One mutex guards the flags and the list and is let
 * go while the callbacks run; `_running` holds the place meanwhile, so two runs do not overlap.
 * `_scheduled` marks a request that still waits, and a failed run puts its own retry in the list.
 */
#include "app/recovery_runner.h"

#include <algorithm>

#include "common/logging.h"
#include "common/threads.h"
#include "common/value_read.h"

namespace morvane::app {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("app.recovery");
  return lg;
}
}  // namespace

RecoveryRunner::RecoveryRunner(Clock& clock, std::function<bool()> connected, std::function<Json()> run,
                               std::function<void(const Json&)> done)
    : _clock(clock), _connected(std::move(connected)), _run(std::move(run)), _done(std::move(done)) {}

RecoveryRunner::~RecoveryRunner() { stop(); }

void RecoveryRunner::start() {
  std::lock_guard<std::mutex> g(_m);
  if (_thread.joinable()) return;
  _stop = false;
  _thread = start_thread("trade-recovery", [this] { _loop(); });
}

// Called from a callback on the runner's own thread it does not join, as a thread cannot join
// itself; the loop then ends by `_stop` once the run is over.
void RecoveryRunner::stop() {
  // Taken out under the lock: a start() on another thread assigns it there.
  std::thread running;
  {
    std::lock_guard<std::mutex> g(_m);
    _stop = true;
    _due.clear();
    _scheduled = false;
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) running = std::move(_thread);
  }
  _cv.notify_all();
  if (running.joinable()) running.join();
}

void RecoveryRunner::schedule(double delay_sec) {
  {
    std::lock_guard<std::mutex> g(_m);
    if (_stop || _running || _scheduled) return;
    _scheduled = true;
    _due.push_back(_clock.monotonic() + std::max(0.0, delay_sec));
  }
  _cv.notify_all();
}

// Lowers the mark but leaves the timer, so a reconnect can add a second one. With timers at 100
// and 103, a run from 100 to 105 swallows the second, while a run that ends at 101 lets it fire.
void RecoveryRunner::clear_scheduled() {
  std::lock_guard<std::mutex> g(_m);
  _scheduled = false;
}

Json RecoveryRunner::run_now() {
  std::unique_lock<std::mutex> lk(_m);
  _cv.wait(lk, [this] { return !_running; });
  _running = true;
  Json r = _run_once(lk);
  _running = false;
  lk.unlock();
  _cv.notify_all();
  return r;
}

int RecoveryRunner::runs() const {
  std::lock_guard<std::mutex> g(_m);
  return _runs;
}

bool RecoveryRunner::idle() const {
  std::lock_guard<std::mutex> g(_m);
  return _due.empty() && !_running;
}

bool RecoveryRunner::initial_done() const {
  std::lock_guard<std::mutex> g(_m);
  return _initial_done;
}

// Returns with the lock held again. The callbacks are called without it, so they can ask runs() or
// idle() without a deadlock.
Json RecoveryRunner::_run_once(std::unique_lock<std::mutex>& lk) {
  lk.unlock();
  Json result;
  bool ran = false;
  bool failed = false;
  try {
    // Without the broker nothing is done: the next connect schedules a run.
    if (_connected()) {
      {
        // Set before the run, so it says that a first run began, not that it succeeded.
        std::lock_guard<std::mutex> g(_m);
        _initial_done = true;
      }
      ran = true;
      result = _run();
      // A run that could not read the broker (its positions) left every
      // trade as it was: the next connect may be far off, so it runs again.
      const Json error = result.is_object() ? result.value("error", Json()) : Json();
      failed = error.is_string() && !error.get<std::string>().empty() && error != "ib_not_connected";
      if (failed)
        MLOG_WARNING(logger(), "Trade recovery could not finish ({}) — trying again in {} s", error.get<std::string>(),
                     static_cast<int>(RETRY_AFTER_FAILURE_SEC));
      const auto recovered = value::whole_or(result.is_object() ? result.value("recovered", Json(0)) : Json(0), 0, 0);
      if (recovered > 0) MLOG_INFO(logger(), "Recovery: {} trade(s) reconciled", recovered);
    }
  } catch (...) {
    // A throw from the connected check leaves `ran` false and gets no retry; a throw from the run
    // does.
    failed = ran;
    MLOG_ERROR(logger(), "Trade recovery run failed: {}", log::current_exception_text());
  }
  if (ran && _done) {
    try {
      _done(result);
    } catch (...) {
      MLOG_WARNING(logger(), "Recovery result callback failed: {}", log::current_exception_text());
    }
  }
  lk.lock();
  if (ran) ++_runs;
  // The retry lies 30 s ahead, so the loop's removal of timers overtaken by this run does not take
  // it out.
  if (failed && !_stop && !_scheduled) {
    _scheduled = true;
    _due.push_back(_clock.monotonic() + RETRY_AFTER_FAILURE_SEC);
    _cv.notify_all();
  }
  return result;
}

void RecoveryRunner::_loop() {
  std::unique_lock<std::mutex> lk(_m);
  while (!_stop) {
    if (_due.empty()) {
      _cv.wait(lk, [this] { return _stop || !_due.empty(); });
      continue;
    }
    const double next = *std::min_element(_due.begin(), _due.end());
    const double wait = next - _clock.monotonic();
    if (wait > 0) {
      const auto count = _due.size();
      // A changed count means a timer was added or the list was cleared, so the earliest one is
      // looked up again.
      _clock.wait_for(lk, _cv, wait, [this, count] { return _stop || _due.size() != count; });
      continue;
    }
    _due.erase(std::find(_due.begin(), _due.end(), next));
    _scheduled = false;
    // True here when run_now() is at work on another thread.
    if (_running) {
      MLOG_DEBUG(logger(), "Recovery already running — skipping duplicate run");
      continue;
    }
    _running = true;
    _run_once(lk);
    _running = false;
    // Timers that came due while the run went on fired into a running
    // recovery: each is skipped.
    const double now = _clock.monotonic();
    _due.erase(std::remove_if(_due.begin(), _due.end(), [now](double d) { return d <= now; }), _due.end());
    lk.unlock();
    _cv.notify_all();
    lk.lock();
  }
}

}  // namespace morvane::app

#pragma once
// Trade recovery as the program runs it: one run at a time on the
// `trade-recovery` thread, scheduled after the start and after each broker
// connect, each run only while the broker is connected. A request while a run
// is waiting or running is dropped; a timer that comes due during a run is
// skipped; a disconnect clears the waiting mark while a timer already set
// still fires. A run that reached the broker but could not finish (its
// positions unreadable, or a failure) runs again RETRY_AFTER_FAILURE_SEC later.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json.h"

namespace morvane::app {

class RecoveryRunner {
 public:
  static constexpr double RETRY_AFTER_FAILURE_SEC = 30.0;

  // `connected` says whether the broker is up; `run` makes one recovery run
  // and returns its result record; `done` is told of each run that reached
  // the broker. All are called on the runner's thread (or run_now's caller).
  RecoveryRunner(Clock& clock, std::function<bool()> connected, std::function<Json()> run,
                 std::function<void(const Json&)> done);
  ~RecoveryRunner();
  RecoveryRunner(const RecoveryRunner&) = delete;
  RecoveryRunner& operator=(const RecoveryRunner&) = delete;

  void start();
  // Ends the thread after a run in progress; timers not yet due are dropped.
  void stop();

  void schedule(double delay_sec);
  // The broker went away: the next connect may schedule again.
  void clear_scheduled();
  // One run on the caller's thread, after any run in progress; an empty
  // record when the broker is not connected.
  Json run_now();

  int runs() const;
  // Nothing waits and nothing runs.
  bool idle() const;
  bool initial_done() const;

 private:
  void _loop();
  // With _m held and _running set by the caller.
  Json _run_once(std::unique_lock<std::mutex>& lk);

  Clock& _clock;
  std::function<bool()> _connected;
  std::function<Json()> _run;
  std::function<void(const Json&)> _done;

  mutable std::mutex _m;
  std::condition_variable _cv;
  std::vector<double> _due;  // monotonic times of the timers set
  bool _scheduled = false;
  bool _running = false;
  bool _stop = false;
  bool _initial_done = false;
  int _runs = 0;
  std::thread _thread;
};

}  // namespace morvane::app

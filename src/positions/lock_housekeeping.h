#pragma once
// Drops stale per-position lock entries (the closer's, the editor's) once an
// hour, on a named thread whose waits run on the injected clock.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace morvane {
class LocalDB;
}

namespace morvane::positions {

class PositionCloser;

class LockHousekeeping {
 public:
  static constexpr double INTERVAL_SEC = 3600.0;

  struct Task {
    std::string name;  // for the log line of a failed run
    std::function<void()> run;
  };

  explicit LockHousekeeping(Clock& clock = system_clock(), double interval_sec = INTERVAL_SEC);
  ~LockHousekeeping();
  LockHousekeeping(const LockHousekeeping&) = delete;
  LockHousekeeping& operator=(const LockHousekeeping&) = delete;

  // Tasks may be added before or after start().
  void add(std::string name, std::function<void()> run);
  void start();
  void stop();
  // Runs every task once; one that raises does not stop the others.
  void run_once();

 private:
  void _loop();

  Clock& _clock;
  const double _interval;
  std::mutex _m;
  std::condition_variable _cv;
  std::vector<Task> _tasks;
  bool _stop = false;
  std::thread _thread;
};

// Adds the closer's and the editor's stale-lock clean-ups; both must outlive `hk`.
void add_position_lock_cleanups(LockHousekeeping& hk, PositionCloser& closer, LocalDB& db);

}  // namespace morvane::positions

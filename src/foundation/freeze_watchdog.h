#pragma once
// Ends the process when the GUI event loop stops moving: every check period
// it looks at the window timer's tick count, and when the count has not
// changed for more than the limit it logs at CRITICAL and exits with code 99,
// so the supervisor starts the application again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "common/clock.h"

namespace morvane {

inline constexpr double FREEZE_CHECK_INTERVAL_SEC = 15.0;
inline constexpr double FREEZE_LIMIT_SEC = 120.0;
inline constexpr int FREEZE_EXIT_CODE = 99;

struct FreezeWatchdogOptions {
  Clock* clock = nullptr;                   // nullptr: the system clock
  double check_interval = FREEZE_CHECK_INTERVAL_SEC;
  double limit = FREEZE_LIMIT_SEC;
  std::function<void(int)> exit_process;    // empty: flush the logs and end the process
};

class FreezeWatchdog {
 public:
  using Options = FreezeWatchdogOptions;
  FreezeWatchdog(const std::atomic<std::uint64_t>& ticks, Options options);
  ~FreezeWatchdog();
  FreezeWatchdog(const FreezeWatchdog&) = delete;
  FreezeWatchdog& operator=(const FreezeWatchdog&) = delete;

  // Starts the thread "freeze-watchdog".
  void start();
  void stop();
  // Number of checks made so far.
  int checks() const { return _checks.load(); }

 private:
  void _loop();
  const std::atomic<std::uint64_t>& _ticks;
  Options _opt;
  Clock& _clock;
  Event _stop;
  std::atomic<int> _checks{0};
  std::thread _thread;
};

}  // namespace morvane

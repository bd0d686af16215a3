#pragma once
// The supervisor: runs the application process (this program with
// --worker), restarts it after a crash, a freeze its heartbeat betrays, or
// the scheduled daily restart (code 42), and gives up after a loop of rapid
// crashes. All its messages go to standard error.
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "platform/child_process.h"

namespace morvane {

inline constexpr int MAX_RAPID_CRASHES = 5;
inline constexpr double RAPID_WINDOW_SEC = 30;
inline constexpr double RESTART_COOLDOWN_SEC = 3;
inline constexpr double HEARTBEAT_CHECK_SEC = 30;
inline constexpr double HEARTBEAT_STALE_SEC = 180;
// After a kill for a stale heartbeat, and after asking the child to end on an interrupt.
inline constexpr double KILL_WAIT_SEC = 10;
inline constexpr double TERMINATE_WAIT_SEC = 5;

inline constexpr int DAILY_RESTART_EXIT_CODE = 42;
// The application could not show its first-run dialogs: a restart cannot
// help, so the supervisor ends with the same code.
inline constexpr int NO_DISPLAY_EXIT_CODE = 3;
inline constexpr const char* NO_DISPLAY_TEXT =
    "Morvane cannot go on: the disclaimer and the setup wizard of the first run need a display.\n"
    "Start Morvane once with a display and answer them; later starts can run without one.\n";
// Set by the supervisor for its application process: the supervisor's pid, so
// the process ends in order when its supervisor is gone.
inline constexpr const char* SUPERVISOR_PID_ENV = "MORVANE_SUPERVISOR_PID";
// The supervisor's own code for a child it killed as frozen.
inline constexpr int FROZEN_EXIT_CODE = -99;

struct SupervisorTiming {
  int max_rapid_crashes = MAX_RAPID_CRASHES;
  double rapid_window_sec = RAPID_WINDOW_SEC;
  double restart_cooldown_sec = RESTART_COOLDOWN_SEC;
  double heartbeat_check_sec = HEARTBEAT_CHECK_SEC;
  double heartbeat_stale_sec = HEARTBEAT_STALE_SEC;
  double kill_wait_sec = KILL_WAIT_SEC;
  double terminate_wait_sec = TERMINATE_WAIT_SEC;
  // How soon an interrupt is noticed while waiting, where no stop signal cuts
  // the wait short (a stop signal ends a wait for the child at once).
  double interrupt_poll_sec = 1.0;
};

struct SupervisorOptions {
  std::vector<std::string> worker_command;
  std::string heartbeat_path;
  SupervisorTiming timing;
  Clock* clock = nullptr;                      // nullptr: the system clock
  platform::ProcessLauncher* launcher = nullptr;  // nullptr: a POSIX launcher
  std::function<void(const std::string&)> write_line;  // empty: standard error, failures ignored
  std::function<bool()> interrupted;           // the user asked the supervisor to stop
  std::function<bool()> other_instance_running;
  std::function<void()> on_other_instance;     // bring that instance forward and tell the user
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions options);
  // 0: the application ended normally, or the user interrupted. 1: gave up
  // after rapid crashes, or another instance is running. NO_DISPLAY_EXIT_CODE:
  // the application needed a display for its first run.
  int run();

 private:
  enum class WaitEnd { exited, interrupted };
  WaitEnd _wait_child(platform::ChildProcess& child, int& code);
  // False when interrupted during the pause.
  bool _cooldown();
  bool _interrupted() const;
  void _write(const std::string& line) const;

  SupervisorOptions _opt;
  Clock& _clock;
  platform::PosixProcessLauncher _posix;
  platform::ProcessLauncher& _launcher;
};

// exe, "--worker", then `args` in order without any "--worker" among them.
std::vector<std::string> build_worker_command(const std::string& exe, const std::vector<std::string>& args);

// The production supervisor over this program; Ctrl+C, SIGTERM and SIGHUP end
// it (the application process first) with code 0. `on_other_instance` runs
// when another instance holds the lock, before the exit with 1.
int run_supervisor(const std::vector<std::string>& args, std::function<void()> on_other_instance);

}  // namespace morvane

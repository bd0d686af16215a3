/*
 * Keeps one application process running: starts it, waits for it to exit or freeze, and decides
 * from the exit code whether to start another. run() owns the loop and the crash count,
 * _wait_child() turns an exit, a stale heartbeat or a stop request into one result, and
 * _cooldown() spaces the restarts. Waits are cut into short polls so that a stop request is
 * noticed soon. Clock, launcher and callbacks can be supplied through the options;
 * run_supervisor() leaves the clock and launcher at their defaults.
 */
#include "main/supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "common/paths.h"
#include "foundation/heartbeat.h"
#include "platform/instance_lock.h"
#include "platform/stop_signals.h"

namespace morvane {

namespace {
// Whole seconds for measured times: 12.6 gives "13".
std::string seconds_text(double seconds) { return fmt::format("{:.0f}", seconds); }
// Shows a fraction only where there is one: 5.0 gives "5", 2.5 gives "2.5".
std::string constant_text(double value) { return fmt::format("{:g}", value); }
}  // namespace

// A clock or launcher passed in is borrowed, not owned, so it must outlive the supervisor.
Supervisor::Supervisor(SupervisorOptions options)
    : _opt(std::move(options)),
      _clock(_opt.clock ? *_opt.clock : system_clock()),
      _launcher(_opt.launcher ? *_opt.launcher : static_cast<platform::ProcessLauncher&>(_posix)) {}

bool Supervisor::_interrupted() const { return _opt.interrupted && _opt.interrupted(); }

void Supervisor::_write(const std::string& line) const {
  if (_opt.write_line) {
    _opt.write_line(line);
    return;
  }
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// False means a stop request cut the wait short, and run() then ends instead of restarting. With 5
// s left and a 2 s poll the sleeps are 2, 2 and 1 s.
bool Supervisor::_cooldown() {
  double end = _clock.monotonic() + _opt.timing.restart_cooldown_sec;
  for (;;) {
    if (_interrupted()) return false;
    double left = end - _clock.monotonic();
    if (left <= 0) return true;
    _clock.sleep_for(std::min(left, _opt.timing.interrupt_poll_sec));
  }
}

Supervisor::WaitEnd Supervisor::_wait_child(platform::ChildProcess& child, int& code) {
  const auto& t = _opt.timing;
  for (;;) {
    double slice_end = _clock.monotonic() + t.heartbeat_check_sec;
    for (;;) {
      if (_interrupted()) {
        // The kill below follows if terminate() reports failure or the child outlasts the wait.
        bool ended = child.terminate() && child.wait_for(t.terminate_wait_sec).has_value();
        if (!ended) {
          child.kill();
          child.wait_for(t.kill_wait_sec);
        }
        return WaitEnd::interrupted;
      }
      double left = slice_end - _clock.monotonic();
      // The clock may already have passed the slice end; max() turns the negative rest into a zero
      // wait.
      if (auto c = child.wait_for(std::max(0.0, std::min(left, t.interrupt_poll_sec)))) {
        code = *c;
        return WaitEnd::exited;
      }
      // That wait covered the rest of the slice, so the heartbeat is due for a look.
      if (left <= t.interrupt_poll_sec) break;
    }
    // An empty age does not count as a freeze, so the child is left running.
    auto age = read_heartbeat_age(_opt.heartbeat_path, _clock.now());
    if (age && *age > t.heartbeat_stale_sec) {
      _write("[Watchdog] FREEZE DETECTED: heartbeat stale for " + seconds_text(*age) + "s (>" +
             constant_text(t.heartbeat_stale_sec) + "s). Killing frozen process (PID " + std::to_string(child.pid()) +
             ")...");
      child.kill();
      child.wait_for(t.kill_wait_sec);
      // Replaces the killed child's own status, so run() reports a freeze and counts it as a
      // crash.
      code = FROZEN_EXIT_CODE;
      return WaitEnd::exited;
    }
  }
}

int Supervisor::run() {
  const auto& t = _opt.timing;
  int rapid_crashes = 0;
  // A heartbeat left by an earlier run could make the new child look frozen at the first check.
  delete_heartbeat(_opt.heartbeat_path);
  for (;;) {
    if (_interrupted()) return 0;
    // A second program start ends here: the running instance keeps the machine.
    if (_opt.other_instance_running && _opt.other_instance_running()) {
      _write("[Watchdog] Another instance of Morvane is already running! Exiting.");
      if (_opt.on_other_instance) _opt.on_other_instance();
      return 1;
    }
    double started = _clock.monotonic();
    std::string error;
    auto child = _launcher.start(_opt.worker_command, error);
    if (!child) {
      _write("[Watchdog] Could not start the application process: " + error + ". Retrying in " +
             constant_text(t.restart_cooldown_sec) + "s...");
      // A failed start leaves the crash count alone and is retried until it works or a stop
      // request comes.
      if (!_cooldown()) return 0;
      continue;
    }
    int code = 0;
    if (_wait_child(*child, code) == WaitEnd::interrupted) return 0;
    double elapsed = _clock.monotonic() - started;

    if (code == 0) return 0;
    // Another start would meet the same unanswered first-run dialogs.
    if (code == NO_DISPLAY_EXIT_CODE) {
      _write("[Watchdog] The application needs a display for its first run (code 3). Not restarting.");
      return NO_DISPLAY_EXIT_CODE;
    }
    if (code == DAILY_RESTART_EXIT_CODE) {
      _write("[Watchdog] Scheduled restart (code 42) after " + seconds_text(elapsed) + "s. Restarting in " +
             constant_text(t.restart_cooldown_sec) + "s...");
      rapid_crashes = 0;
    } else {
      // A run that lasts the whole window sets the count to 1, not 0, because its exit is itself a
      // crash. Runs that are short, short, long, short count 1, 2, 1, 2.
      rapid_crashes = elapsed < t.rapid_window_sec ? rapid_crashes + 1 : 1;
      if (rapid_crashes >= t.max_rapid_crashes) {
        _write("[Watchdog] " + std::to_string(rapid_crashes) +
               " rapid crashes detected. Stopping to prevent loop. Check logs.");
        return 1;
      }
      std::string reason = code == FROZEN_EXIT_CODE ? "frozen" : "crash (code " + std::to_string(code) + ")";
      _write("[Watchdog] Process " + reason + " after " + seconds_text(elapsed) + "s. Restarting in " +
             constant_text(t.restart_cooldown_sec) + "s...");
    }
    delete_heartbeat(_opt.heartbeat_path);
    if (!_cooldown()) return 0;
  }
}

// The role flag appears exactly once: arguments "--worker --x" become the executable, "--worker",
// "--x".
std::vector<std::string> build_worker_command(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> cmd{exe, "--worker"};
  for (const auto& a : args)
    if (a != "--worker") cmd.push_back(a);
  return cmd;
}

int run_supervisor(const std::vector<std::string>& args, std::function<void()> on_other_instance) {
  platform::install_stop_signal_handlers();
  // Inherited by every application process started from here.
  ::setenv(SUPERVISOR_PID_ENV, std::to_string(::getpid()).c_str(), 1);
  SupervisorOptions opt;
  opt.worker_command = build_worker_command(platform::current_executable_path(), args);
  opt.heartbeat_path = heartbeat_path();
  opt.interrupted = [] { return platform::stop_requested(); };
  // Only asks; the lock itself is taken by the application process.
  opt.other_instance_running = [] { return platform::InstanceLock::held_elsewhere(instance_lock_path()); };
  opt.on_other_instance = std::move(on_other_instance);
  return Supervisor(std::move(opt)).run();
}

}  // namespace morvane

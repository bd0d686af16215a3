/*
 * Runs a thread that samples a tick counter and ends the process when the counter stands still too
 * long. The counter is held by reference and must outlive the watchdog. start and stop may
 * alternate; stop joins the thread, so the exit function, which runs on that thread, must not call
 * it.
 */
#include "foundation/freeze_watchdog.h"

#include "common/logging.h"
#include "common/process_exit.h"
#include "common/threads.h"

namespace morvane {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("core.freeze_watchdog");
  return lg;
}
}  // namespace

FreezeWatchdog::FreezeWatchdog(const std::atomic<std::uint64_t>& ticks, Options options)
    : _ticks(ticks), _opt(std::move(options)), _clock(_opt.clock ? *_opt.clock : system_clock()) {
  if (!_opt.exit_process) _opt.exit_process = [](int code) { end_process(code); };
}

FreezeWatchdog::~FreezeWatchdog() { stop(); }

void FreezeWatchdog::start() {
  if (_thread.joinable()) return;
  _stop.clear();
  _thread = start_thread("freeze-watchdog", [this] { _loop(); });
}

void FreezeWatchdog::stop() {
  _stop.set();
  if (_thread.joinable()) _thread.join();
}

void FreezeWatchdog::_loop() {
  std::uint64_t last_ticks = _ticks.load();
  double last_change = _clock.monotonic();
  while (!_stop.wait(_clock, _opt.check_interval)) {
    std::uint64_t now_ticks = _ticks.load();
    double now = _clock.monotonic();
    double stalled = now - last_change;
    // The stall is counted from the check that last saw a change, and the limit itself is still
    // allowed: with steps of exactly 15 s and a limit of 120 s, the check at 135 s fires.
    bool frozen = now_ticks == last_ticks && stalled > _opt.limit;
    if (now_ticks != last_ticks) {
      last_ticks = now_ticks;
      last_change = now;
    }
    if (frozen) {
      MLOG_CRITICAL(logger(),
                    "FREEZE WATCHDOG: Qt event loop has not ticked for {:.0f}s (>{:.0f}s). App is frozen. "
                    "Force-exiting with code {} — external watchdog will auto-restart.",
                    stalled, _opt.limit, FREEZE_EXIT_CODE);
      _opt.exit_process(FREEZE_EXIT_CODE);
      // Reached when the exit function given in the options returns.
      ++_checks;
      return;
    }
    ++_checks;
  }
}

}  // namespace morvane

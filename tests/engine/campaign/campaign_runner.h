#pragma once
// Plays one FaultSchedule against a whole engine (EngineWorld) on the virtual
// clock: quotes, signals and faults in time order, the continuous invariants
// on every clock step, then, once the faults stopped, a recovery, a few polls
// and the end-of-run check.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/campaign/fault_schedule.h"

namespace morvane::test::campaign {

struct RunResult {
  std::uint64_t seed = 0;
  std::vector<std::string> violations;  // continuous ones first, then the end check's
  std::vector<std::string> log;         // what the runner did, in order
  std::vector<std::string> engine_log;  // the engine's log lines (failing runs only)
  std::string orders;  // every order the exchange saw at the end, and the requests failed (failing runs only)
  double virtual_seconds = 0.0;
  bool ok() const { return violations.empty(); }
};

// The command that replays one seed with this executable.
std::string replay_command(const std::string& program, std::uint64_t seed, bool concurrency_heavy, bool extra_faults);

RunResult run_schedule(const FaultSchedule& schedule);

// The report of a failing run: seed, replay command, violations, what ran and
// the schedule, and on request the engine's log.
std::string failure_report(const FaultSchedule& schedule, const RunResult& result, const std::string& program,
                           bool with_engine_log = false);

}  // namespace morvane::test::campaign

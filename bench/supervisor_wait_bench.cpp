// The supervisor's idle wait on a running application process: one real
// second of the loop it runs (child waits cut into interrupt-poll slices),
// counting how often the waiting thread woke (voluntary context switches).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "platform/child_process.h"

namespace {

long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Runs `idle_second` once per iteration beside a running child and reports
// the waiting thread's wake-ups per second.
template <typename IdleSecond>
void count_idle_wakeups(benchmark::State& state, IdleSecond idle_second) {
  morvane::platform::PosixProcessLauncher launcher;
  std::string error;
  auto child = launcher.start({"/bin/sleep", "600"}, error);
  if (!child) {
    state.SkipWithError(error.c_str());
    return;
  }
  long wakeups = 0;
  for (auto _ : state) {
    const long before = voluntary_switches();
    idle_second(*child);
    wakeups += voluntary_switches() - before;
  }
  child->kill();
  child->wait_for(10);
  state.counters["wakeups_per_s"] =
      benchmark::Counter(static_cast<double>(wakeups) / static_cast<double>(state.iterations()));
}

// Arg: the interrupt-poll slice in milliseconds.
void BM_SupervisorIdleSecond(benchmark::State& state) {
  const double poll = static_cast<double>(state.range(0)) / 1000.0;
  count_idle_wakeups(state, [poll](morvane::platform::ChildProcess& child) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      if (child.wait_for(std::min(left, poll))) break;
    }
  });
}
BENCHMARK(BM_SupervisorIdleSecond)->Arg(50)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the earlier wait, waitpid(WNOHANG) polled with 20 ms sleeps in
// the same 50 ms interrupt-poll slices.
void BM_SupervisorIdleSecondPollingPeer(benchmark::State& state) {
  count_idle_wakeups(state, [](morvane::platform::ChildProcess& child) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
      const auto slice_end = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      for (;;) {
        int status = 0;
        if (::waitpid(child.pid(), &status, WNOHANG) != 0) {
          ended = true;
          break;
        }
        double left = std::chrono::duration<double>(slice_end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        double slice = std::min(left, 0.02);
        timespec ts{0, static_cast<long>(slice * 1e9)};
        ::nanosleep(&ts, nullptr);
      }
    }
  });
}
BENCHMARK(BM_SupervisorIdleSecondPollingPeer)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

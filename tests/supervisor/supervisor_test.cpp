/*
 * Runs the real supervisor against a scripted worker program and checks its return code, the lines
 * it writes and how often it starts the worker. SupervisorRun prepares a fresh folder and the
 * options, whose callbacks collect the output; the worker processes leave one journal line per
 * start, which Journal reads back. Wall time is frozen so that heartbeat ages are exact, while
 * processes and waits run in real time on shortened limits. Options have to be changed before
 * run(), because the supervisor is built from them there.
 */
#include "main/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/show_window.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

// The worker is given the same value as --now, so an age in its plan is measured from the time the
// supervisor sees. It is a whole number, so the conversion to an integer loses nothing.
constexpr double FIXED_NOW = 2'000'000'000.0;

// Wall time stands still (heartbeat ages are exact); everything else is real,
// as the children the supervisor waits for are.
class FixedWallClock final : public Clock {
 public:
  double now() const override { return FIXED_NOW; }
  double monotonic() const override { return system_clock().monotonic(); }
  void sleep_for(double s) override { system_clock().sleep_for(s); }
  bool wait_for(std::unique_lock<std::mutex>& l, std::condition_variable& cv, double s,
                const std::function<bool()>& pred) override {
    return system_clock().wait_for(l, cv, s, pred);
  }
};

SupervisorTiming scaled_timing() {
  SupervisorTiming t;
  // A start and crash on a loaded machine stays far inside; a slow run (10.5 s) is past it.
  t.rapid_window_sec = 10.0;
  // This value is printed in the messages, so crash() and RESTART_42 have to change with it.
  t.restart_cooldown_sec = 0.01;
  t.heartbeat_check_sec = 0.05;
  // Only an age above this is stale: 5 passes and 6 does not. The ages are made up by the worker,
  // so no test waits for them.
  t.heartbeat_stale_sec = 5;
  t.kill_wait_sec = 5;
  t.terminate_wait_sec = 0.2;
  t.interrupt_poll_sec = 0.01;
  return t;
}

struct Journal {
  std::vector<std::string> lines;
  // Returns the text after "key=" up to the next blank, or an empty string when the run or the key
  // is missing. The key goes into the pattern as it is and the first match wins, so it must be
  // plain text and not the end of an earlier key.
  std::string field(std::size_t run, const std::string& key) const {
    std::smatch m;
    std::regex re(key + "=(\\S*)");
    if (run < lines.size() && std::regex_search(lines[run], m, re)) return m[1];
    return {};
  }
};

// The callbacks hold this object's address and the options point to its clock, so it must stay in
// place until run() has returned.
class SupervisorRun {
 public:
  explicit SupervisorRun(const std::string& plan, std::vector<std::string> extra = {}) {
    dir = test::make_temp_dir("sup");
    heartbeat = dir + "/.heartbeat";
    journal = dir + "/journal";
    opt.worker_command = build_worker_command(
        FAKE_WORKER_PATH, {"--plan=" + plan, "--journal=" + journal, "--heartbeat-path=" + heartbeat,
                           "--now=" + std::to_string(static_cast<long long>(FIXED_NOW))});
    for (auto& e : extra) opt.worker_command.push_back(e);
    opt.heartbeat_path = heartbeat;
    opt.timing = scaled_timing();
    opt.clock = &clock;
    // run() may be on another thread than the test, hence the lock. Process ids differ from run to
    // run and are replaced by "*" so that whole lines can be compared.
    opt.write_line = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(m);
      out.push_back(std::regex_replace(line, std::regex("PID \\d+"), "PID *"));
    };
    opt.interrupted = [this] { return interrupt.load(); };
  }

  int run() { return Supervisor(opt).run(); }
  // A journal that was never created reads as no lines, which is how a test sees that no worker
  // was started.
  Journal read_journal() const {
    Journal j;
    std::ifstream in(journal);
    for (std::string l; std::getline(in, l);) j.lines.push_back(l);
    return j;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m);
    return out;
  }

  FixedWallClock clock;
  SupervisorOptions opt;
  std::string dir, heartbeat, journal;
  std::atomic<bool> interrupt{false};
  std::mutex m;
  std::vector<std::string> out;
};

// Run times are real (a slow crash, or a slow start on a loaded machine).
std::vector<std::string> run_times_cleared(std::vector<std::string> lines) {
  for (auto& l : lines) l = std::regex_replace(l, std::regex("after \\d+s"), "after 0s");
  return lines;
}

// The expected line already has its run time set to 0s, so actual output must go through
// run_times_cleared before the comparison.
std::string crash(int code) { return "[Watchdog] Process crash (code " + std::to_string(code) + ") after 0s. Restarting in 0.01s..."; }
const std::string GAVE_UP = "[Watchdog] 5 rapid crashes detected. Stopping to prevent loop. Check logs.";
const std::string RESTART_42 = "[Watchdog] Scheduled restart (code 42) after 0s. Restarting in 0.01s...";

// Five rapid crashes in a row end the supervisor with 1. A run longer than the 10 s window starts
// the count again at one: 2:10500 followed by four rapid crashes makes five and gives up, while
// four crashes, 1:10500 and one more only reach two. Code 42 clears the count, so four crashes on
// each side of it are allowed.
TEST(Supervisor, ExitCodesDecideBetweenStoppingRestartingAndGivingUp) {
  struct Case {
    const char* name;
    // One entry per start, separated by commas: the exit code, then the run time in milliseconds,
    // then the heartbeat to leave. sig6 ends the worker by signal 6, which is reported as code -6.
    const char* plan;
    int rc;
    std::vector<std::string> lines;
    // Shows that the supervisor really stopped: "1,1,1,1,1,0" has six entries, but only five may
    // be used.
    std::size_t runs;
  } cases[] = {
      {"clean exit", "0:0", 0, {}, 1},
      {"daily restart", "42:0:age0,0:0", 0, {RESTART_42}, 2},
      {"five rapid crashes", "1,1,1,1,1,0", 1, {crash(1), crash(1), crash(1), crash(1), GAVE_UP}, 5},
      {"a slow crash then four rapid ones", "2:10500,2,2,2,2,0", 1,
       {crash(2), crash(2), crash(2), crash(2), GAVE_UP}, 5},
      {"a first run without a display is not started again", "3,0", NO_DISPLAY_EXIT_CODE,
       {"[Watchdog] The application needs a display for its first run (code 3). Not restarting."}, 1},
      {"a slow crash resets the count", "1,1,1,1,1:10500,1,0", 0,
       {crash(1), crash(1), crash(1), crash(1), crash(1), crash(1)}, 7},
      {"code 42 clears the count", "1,1,1,1,42,1,1,1,1,0", 0,
       {crash(1), crash(1), crash(1), crash(1), RESTART_42, crash(1), crash(1), crash(1), crash(1)}, 10},
      {"the freeze watchdog's 99 is a crash", "99,0", 0, {crash(99)}, 2},
      {"death by a signal", "sig6,0", 0, {crash(-6)}, 2},
  };
  for (const auto& c : cases) {
    SupervisorRun s(c.plan);
    EXPECT_EQ(s.run(), c.rc) << c.name;
    EXPECT_EQ(run_times_cleared(s.lines()), c.lines) << c.name;
    EXPECT_EQ(s.read_journal().lines.size(), c.runs) << c.name;
  }
}

TEST(Supervisor, AStaleHeartbeatIsKilledAsFrozenAndCountedAsACrash) {
  // Left alone, the first worker would run for 5 s and exit cleanly. Its heartbeat is 6 s old
  // against a limit of 5, so it is killed first and the second entry ends the test.
  SupervisorRun s("0:5000:age6,0");
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(run_times_cleared(s.lines()), (std::vector<std::string>{
                           "[Watchdog] FREEZE DETECTED: heartbeat stale for 6s (>5s). Killing frozen process (PID *)...",
                           "[Watchdog] Process frozen after 0s. Restarting in 0.01s..."}));
  auto j = s.read_journal();
  ASSERT_EQ(j.lines.size(), 2u);
  EXPECT_EQ(j.field(1, "heartbeat_present"), "0");  // deleted before the restart

  // Freezes count towards the same limit as crashes, so the fifth one gives up and the final 0 is
  // not reached.
  SupervisorRun rapid("0:5000:age600,0:5000:age600,0:5000:age600,0:5000:age600,0:5000:age600,0");
  EXPECT_EQ(rapid.run(), 1);
  EXPECT_EQ(rapid.lines().back(), GAVE_UP);
}

// Three plans leave no readable time and the fourth is exactly at the limit. Each worker lives 300
// ms, long enough for several checks at 0.05 s, so a wrong verdict would have time to show.
TEST(Supervisor, AHeartbeatWithoutAnAgeOrNotOlderThanTheLimitIsNeverStale) {
  for (const char* plan : {"0:300:none", "0:300:empty", "0:300:garbage", "0:300:age5"}) {
    SupervisorRun s(plan);
    EXPECT_EQ(s.run(), 0) << plan;
    EXPECT_TRUE(s.lines().empty()) << plan;
  }
}

TEST(Supervisor, PassesItsArgumentsOnAndClearsAnOldHeartbeatBeforeTheFirstStart) {
  SupervisorRun s("0:0", {"--flag", "value"});
  // A file this old would make the new worker look frozen at the first check if it were left in
  // place.
  std::ofstream(s.heartbeat) << static_cast<long long>(FIXED_NOW - 10'000);
  EXPECT_EQ(s.run(), 0);
  auto j = s.read_journal();
  ASSERT_EQ(j.lines.size(), 1u);
  EXPECT_EQ(j.field(0, "heartbeat_present"), "0");
  EXPECT_EQ(j.field(0, "own_group"), "1");  // a terminal's Ctrl+C reaches the supervisor only
  EXPECT_NE(j.lines[0].find("args=--worker --plan="), std::string::npos);
  EXPECT_NE(j.lines[0].find(" --flag value"), std::string::npos);

  // --worker is put first and appears once, even if the caller passed it too; the other arguments
  // keep their order.
  EXPECT_EQ(build_worker_command("/bin/prog", {"--a", "--worker", "b", "--worker"}),
            (std::vector<std::string>{"/bin/prog", "--worker", "--a", "b"}));
}

// The second round uses a worker that ignores the request to terminate, so the supervisor has to
// end it by force. Both rounds must look the same from outside: code 0 and no output.
TEST(Supervisor, AnInterruptEndsTheApplicationAndTheSupervisorQuietly) {
  for (bool ignores_term : {false, true}) {
    std::vector<std::string> extra;
    if (ignores_term) extra.push_back("--ignore-term");
    SupervisorRun s("0:20000", extra);
    int rc = -1;
    std::thread t([&] { rc = s.run(); });
    // The interrupt must hit a running worker, and its pid is needed afterwards, so the test waits
    // for the journal line first.
    ASSERT_TRUE(test::wait_until([&] { return s.read_journal().lines.size() == 1; }));
    int pid = std::stoi(s.read_journal().field(0, "pid"));
    s.interrupt = true;
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(s.lines().empty());
    // Signal 0 delivers nothing and only asks whether the process exists. A child that had ended
    // but was not yet waited for would still be found, so this also shows that it was reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "application process still running";
  }
}

// Fails a given number of starts, then starts for real.
class FlakyLauncher final : public platform::ProcessLauncher {
 public:
  explicit FlakyLauncher(int failures) : _failures(failures) {}
  std::unique_ptr<platform::ChildProcess> start(const std::vector<std::string>& argv, std::string& error) override {
    ++calls;
    // With 6 failures the first six calls return null and the seventh starts a real process.
    if (_failures-- > 0) {
      error = "Resource temporarily unavailable";
      return nullptr;
    }
    return _real.start(argv, error);
  }
  int calls = 0;

 private:
  int _failures;
  platform::PosixProcessLauncher _real;
};

// Six failed starts would already exceed the limit of five if they counted, yet the run goes on
// through four crashes to a clean exit. That makes 6 + 5 = 11 launcher calls and 6 + 4 = 10 lines.
TEST(Supervisor, FailedStartsAreRetriedWithoutCounting) {
  SupervisorRun s("1,1,1,1,0");
  FlakyLauncher launcher(6);
  s.opt.launcher = &launcher;
  EXPECT_EQ(s.run(), 0);
  auto lines = run_times_cleared(s.lines());
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "[Watchdog] Could not start the application process: Resource temporarily unavailable. "
                      "Retrying in 0.01s...");
  EXPECT_EQ(lines[9], crash(1));
  EXPECT_EQ(launcher.calls, 11);
}

// The test itself plays the first instance by holding the lock and listening on the socket. The
// second one must return 1 without starting a worker.
TEST(Supervisor, ASecondProgramStartBringsTheFirstForwardAndStartsNothing) {
  std::string dir = test::make_temp_dir("second");
  platform::InstanceLock first(dir + "/.instance.lock");
  ASSERT_TRUE(first.try_acquire());
  std::atomic<int> shown{0};
  platform::ShowWindowListener listener(dir + "/.show_window.sock", [&] { ++shown; });
  ASSERT_TRUE(listener.start());

  SupervisorRun s("0:0");
  s.opt.other_instance_running = [&] { return platform::InstanceLock::held_elsewhere(dir + "/.instance.lock"); };
  s.opt.on_other_instance = [&] { platform::signal_show_window(dir + "/.show_window.sock"); };
  EXPECT_EQ(s.run(), 1);
  EXPECT_EQ(s.lines(), (std::vector<std::string>{"[Watchdog] Another instance of Morvane is already running! Exiting."}));
  EXPECT_TRUE(s.read_journal().lines.empty());
  // The request travels over a socket, so it may arrive after run() has returned.
  EXPECT_TRUE(test::wait_until([&] { return shown.load() == 1; }));

  // Once the first instance is gone, a start goes ahead.
  first.release();
  SupervisorRun after("0:0");
  // The copied check looks at the same lock file again, so releasing the lock is all that changes
  // the outcome.
  after.opt.other_instance_running = s.opt.other_instance_running;
  EXPECT_EQ(after.run(), 0);
  EXPECT_EQ(after.read_journal().lines.size(), 1u);
}

}  // namespace
}  // namespace morvane

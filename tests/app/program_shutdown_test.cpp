// A stop signal to the real program takes the window's orderly quit: the
// services go down in order, each step's line in the program's log, and the
// process ends with 0, also while the broker answers nothing. So does the
// loss of its supervisor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "program_demo.h"

namespace morvane {
namespace {

using namespace program_test;

// The lines of `log` in which `text` occurs.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// Each step in the log after the one before it.
void expect_in_order(const std::string& log, const std::vector<std::string>& steps) {
  std::size_t last = 0;
  for (const auto& step : steps) {
    const auto at = log.find(step, last);
    ASSERT_NE(at, std::string::npos) << step << "\n" << log;
    last = at;
  }
}

TEST(ProgramShutdown, SigtermTakesTheWindowsOrderlyQuitAndEndsWithZero) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "broker frozen" : "broker live");
    auto demo = make_demo();
    if (!demo) GTEST_SKIP() << "both paper ports are taken on this machine";
    Demo& d = *demo;
    ASSERT_TRUE(d.signals.ready()) << d.signals.output();
    d.start_program();
    ASSERT_TRUE(d.wait_links()) << d.program_log();
    // The window ticks: its heartbeat is written.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(d.data + "/data/.heartbeat"); }, WAIT)) << d.program_log();
    if (frozen) {
      ASSERT_TRUE(d.gateway.control({{"cmd", "freeze"}}).value("ok", false));
    }

    EXPECT_EQ(d.stop_program(), 0) << d.program_log();
    const std::string log = d.program_log();
    const std::vector<std::string> steps = {"Shutting down...",
                                            "Shutdown: Cancelling any in-flight trade…",
                                            "Shutdown: Flushing pending ACKs…",
                                            "Shutdown: Disconnecting from signal service…",
                                            "Shutdown: Disconnecting from IB…",
                                            "Shutdown: Finalizing local database…",
                                            "Application exiting normally (code 0)"};
    expect_in_order(log, steps);
    if (::testing::Test::HasFatalFailure()) return;
    // Once, and by the window: the start-up's own fallback stop did not run.
    const auto quits = lines_with(log, "Shutting down...");
    ASSERT_EQ(quits.size(), 1u) << log;
    EXPECT_NE(quits[0].find("ui.main_window"), std::string::npos) << quits[0];
    EXPECT_LT(log.find("Stop requested by signal"), log.find("Shutting down..."));
    for (const auto& step : steps)
      if (step.rfind("Shutdown: ", 0) == 0) {
        EXPECT_EQ(lines_with(log, step).size(), 1u) << step;
      }
  }
}

// Orphans of this process's children come to it, so it can wait for them.
struct ScopedSubreaper {
  ScopedSubreaper() { ok = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool ok = false;
};

TEST(ProgramShutdown, AWorkerWhoseSupervisorIsKilledQuitsInOrderKeepingItsExitsAndTheNextStartRuns) {
  auto demo = make_demo();
  if (!demo) GTEST_SKIP() << "both paper ports are taken on this machine";
  Demo& d = *demo;
  ASSERT_TRUE(d.signals.ready()) << d.signals.output();
  ScopedSubreaper reaper;
  ASSERT_TRUE(reaper.ok);
  auto option = d.gateway.control({{"cmd", "option"}, {"symbol", "SPX"}, {"expiry", d.gateway.control({{"cmd", "today"}})["result"]},
                                   {"strike", 5800}, {"right", "C"}, {"trading_class", "SPXW"}});
  ASSERT_TRUE(option.value("ok", false)) << option.dump();
  ASSERT_TRUE(d.gateway.control({{"cmd", "set_quote"}, {"con_id", option["result"]["con_id"]}, {"bid", 1.95}, {"ask", 2.0}})
                  .value("ok", false));
  auto working_sells = [&] {
    int n = 0;
    for (const auto& o : d.working())
      if (o["order"]["action"] == "SELL") ++n;
    return n;
  };

  d.start_program({});  // the supervisor, which starts the worker
  ASSERT_TRUE(d.wait_links()) << d.program_log();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(d.data + "/data/.heartbeat"); }, WAIT)) << d.program_log();
  // A position with its take-profit and stop-loss at the broker.
  Json sent = d.signals.control_line("signal SPXW 5800 C 2.00");
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const std::string id = sent["result"]["signal_id"];
  ASSERT_TRUE(test::wait_until([&] { return d.state_of(id) == "monitoring"; }, WAIT)) << d.program_log();
  ASSERT_TRUE(test::wait_until([&] { return working_sells() == 2; }, WAIT)) << d.working().dump();
  // The worker's pid, as its instance lock file holds it.
  const pid_t worker = std::stoi(read_file(d.data + "/.instance.lock"));
  ASSERT_GT(worker, 0);

  d.program->kill();
  ASSERT_TRUE(d.program->waitForFinished(60'000));
  d.program.reset();
  int status = 0;
  ASSERT_TRUE(test::wait_until([&] { return ::waitpid(worker, &status, WNOHANG) == worker; }, WAIT))
      << "the worker outlived its supervisor\n" << d.program_log();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = d.program_log();
  const std::vector<std::string> steps = {"is gone — quitting", "Shutting down...",
                                          "Shutdown: Cancelling any in-flight trade…",
                                          "Shutdown: Finalizing local database…",
                                          "Application exiting normally (code 0)"};
  expect_in_order(log, steps);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(working_sells(), 2) << d.working().dump();

  // The lock went with the worker: a new start takes over the position.
  d.start_program();
  EXPECT_TRUE(d.wait_links()) << d.program_log();
  EXPECT_EQ(d.program_log().find("already running"), std::string::npos) << d.program_log();
}

}  // namespace
}  // namespace morvane

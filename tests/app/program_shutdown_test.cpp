// A stop signal to the real program takes the window's orderly quit: the
// services go down in order, each step's line in the program's log, and the
// process ends with 0, also while the broker answers nothing.
#include <gtest/gtest.h>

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
    std::size_t last = 0;
    for (const auto& step : steps) {
      const auto at = log.find(step, last);
      ASSERT_NE(at, std::string::npos) << step << "\n" << log;
      last = at;
    }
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

}  // namespace
}  // namespace morvane

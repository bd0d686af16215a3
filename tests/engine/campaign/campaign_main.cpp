// The campaign's own entry point: the test process set-up of the other
// suites, plus the seed arguments
//   --seed N         one run (replays a failure)
//   --first-seed N   first seed of a range (default 1)
//   --seeds N        how many seeds from there (default 3)
//   --heavy          concurrency-heavy schedules
//   --extra-faults   the broker-side and program-side fault streams too
//   --engine-log     a failing run also prints the engine's log
//   --debug-log      the same, with the engine's debug lines
//   --print          print the seeds' schedules and run nothing
//   --show-run       a passing run prints what ran too (which faults landed)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "common/crash_hooks.h"
#include "common/logging.h"
#include "common/threads.h"
#include "engine/campaign/campaign_args.h"
#include "engine/campaign/fault_schedule.h"
#include "support/test_env.h"

namespace morvane::test::campaign {
CampaignArgs& campaign_args() {
  static CampaignArgs args;
  return args;
}
}  // namespace morvane::test::campaign

namespace {

// A seed that ends the process leaves only this to go on: the thread and its
// stack (a joinable std::thread destroyed ends it without an exception).
[[noreturn]] void on_terminate() {
  std::string what = "without an active exception";
  if (auto eptr = std::current_exception()) {
    const auto [type, text] = morvane::log::describe_exception(eptr);
    what = "after " + type + ": " + text;
  }
  std::fprintf(stderr, "terminate called %s in thread '%s'\n%s\n", what.c_str(),
               morvane::current_thread_name().c_str(), morvane::stack_text().c_str());
  std::fflush(stderr);
  std::abort();
}

bool parse_number(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& args = morvane::test::campaign::campaign_args();
  args.program = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    long long n = 0;
    const bool has_value = i + 1 < argc;
    if (a == "--heavy") {
      args.heavy = true;
    } else if (a == "--extra-faults") {
      args.extra = true;
    } else if (a == "--engine-log") {
      args.engine_log = true;
    } else if (a == "--debug-log") {
      args.engine_log = args.debug_log = true;
    } else if (a == "--print") {
      args.print_only = true;
    } else if (a == "--show-run") {
      args.show_run = true;
    } else if ((a == "--seed" || a == "--first-seed" || a == "--seeds") && has_value && parse_number(argv[i + 1], n)) {
      ++i;
      if (a == "--seed") {
        args.first_seed = static_cast<std::uint64_t>(n);
        args.seeds = 1;
      } else if (a == "--first-seed") {
        args.first_seed = static_cast<std::uint64_t>(n);
      } else {
        args.seeds = static_cast<int>(n);
      }
    } else {
      std::cerr << "unknown argument: " << a << "\n"
                << "usage: " << argv[0]
                << " [--seed N | --first-seed N --seeds N] [--heavy] [--extra-faults] [--engine-log] [--debug-log] [--print] [--show-run] [gtest flags]\n";
      return 2;
    }
  }
  if (args.print_only) {
    for (int i = 0; i < args.seeds; ++i)
      std::cout << morvane::test::campaign::FaultSchedule::draw(args.first_seed + static_cast<std::uint64_t>(i),
                                                                {.concurrency_heavy = args.heavy, .extra_faults = args.extra})
                       .describe();
    return 0;
  }
  morvane::test::prepare_test_process();
  std::set_terminate(on_terminate);
  // The runs keep their logs in the world's capture; the console stays for the reports.
  morvane::log::set_root_level(args.debug_log ? morvane::log::Level::Debug : morvane::log::Level::Info);
  int rc = RUN_ALL_TESTS();
  morvane::test::remove_test_root();
  return rc;
}

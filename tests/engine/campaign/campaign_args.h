#pragma once
// The campaign's command line: which seeds to run, and how.
#include <cstdint>
#include <string>

namespace morvane::test::campaign {

struct CampaignArgs {
  std::uint64_t first_seed = 1;
  int seeds = 3;
  bool heavy = false;      // concurrency-heavy schedules
  bool extra = false;      // with the broker-side and program-side fault streams
  bool engine_log = false; // a failing run also prints the engine's log
  bool debug_log = false;  // ... with its debug lines
  bool print_only = false; // print the schedules, run nothing
  bool show_run = false;   // a passing run prints what ran too
  std::string program = "engine_campaign";
};

CampaignArgs& campaign_args();

}  // namespace morvane::test::campaign

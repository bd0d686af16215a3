// The seeded fault campaign: every seed draws a schedule of signals, market
// moves and broker faults and plays it against the whole engine; the
// invariants hold throughout and the books agree at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "engine/campaign/campaign_args.h"
#include "engine/campaign/campaign_runner.h"
#include "engine/campaign/fault_schedule.h"

namespace morvane::test::campaign {
namespace {

TEST(FaultScheduleTest, ASeedAlwaysDrawsTheSamePlan) {
  const auto a = FaultSchedule::draw(77);
  const auto b = FaultSchedule::draw(77);
  EXPECT_EQ(a.describe(), b.describe());
  EXPECT_NE(a.describe(), FaultSchedule::draw(78).describe());
  // A heavy schedule of the same seed is another plan.
  EXPECT_NE(a.describe(), FaultSchedule::draw(77, {.concurrency_heavy = true}).describe());
}

TEST(FaultScheduleTest, PlansStayInsideTheRunAndInTimeOrder) {
  const ScheduleOptions opt{.extra_faults = true};
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const auto s = FaultSchedule::draw(seed, opt);
    ASSERT_EQ(s.signals.size(), static_cast<std::size_t>(opt.signals));
    // The table's faults, up to one resend, burst and re-entry each, up to
    // one of each broker report and outage, the program's own, and the
    // user's orders in the broker's window, and up to two steps back of the clock.
    ASSERT_GE(s.faults.size(), static_cast<std::size_t>(opt.faults));
    ASSERT_LE(s.faults.size(), static_cast<std::size_t>(opt.faults) + 3 + 7 + 8 + 2 + 2);
    // The clock steps ahead up to a minute and a half, or back a few seconds
    // to a few minutes: no more than the engine can be expected to ride out.
    for (const auto& f : s.faults) {
      if (f.kind != FaultKind::clock_jump) continue;
      if (f.duration > 0) {
        ASSERT_GE(f.duration, 2.0) << seed;
        ASSERT_LE(f.duration, 90.0) << seed;
      } else {
        ASSERT_LE(f.duration, -3.0) << seed;
        ASSERT_GE(f.duration, -240.0) << seed;
      }
    }
    // A part sold in the window leaves its trade some of its long.
    for (const auto& f : s.faults) {
      if (f.kind != FaultKind::user_window_order || f.detail != "sell_part") continue;
      const auto sig = std::find_if(s.signals.begin(), s.signals.end(), [&](const SignalPlan& p) { return p.id == f.text; });
      ASSERT_NE(sig, s.signals.end()) << seed;
      ASSERT_GE(f.count, 1) << seed;
      ASSERT_LT(f.count, sig->quantity) << seed;
      ASSERT_GT(f.at, sig->at) << seed;
    }
    // A partial fill's entry (of more than one) trades a contract of its
    // own, which no other signal holds, so the queue places it.
    for (const auto& f : s.faults) {
      if (f.kind != FaultKind::partial_fills) continue;
      ASSERT_TRUE(std::any_of(s.signals.begin(), s.signals.end(), [&](const SignalPlan& p) {
        return p.contract >= 3 && p.quantity > 1 && p.at >= f.at && p.at <= f.at + 1.0 + 1e-9;
      })) << seed;
    }
    for (std::size_t c = 3; c < s.contracts.size(); ++c)
      ASSERT_EQ(std::count_if(s.signals.begin(), s.signals.end(),
                              [&](const SignalPlan& p) { return p.contract == static_cast<int>(c); }),
                1)
          << seed;
    for (std::size_t i = 1; i < s.faults.size(); ++i) ASSERT_LE(s.faults[i - 1].at, s.faults[i].at) << seed;
    for (std::size_t i = 1; i < s.signals.size(); ++i) ASSERT_LE(s.signals[i - 1].at, s.signals[i].at) << seed;
    for (const auto& sig : s.signals) {
      ASSERT_GT(sig.entry_price, 0.0) << seed;
      ASSERT_GE(sig.quantity, 1) << seed;
    }
    for (const auto& q : s.quotes) ASSERT_LT(q.bid, q.ask) << seed;
    ASSERT_LT(s.faults.back().at, opt.duration) << seed;
  }
}

// The steps back come from a stream of their own: every other fault, signal
// and quote of a seed stays what that seed drew before they were added.
TEST(FaultScheduleTest, ClockStepsBackLeaveTheRestOfThePlan) {
  std::size_t back = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    auto with = FaultSchedule::draw(seed, {.extra_faults = true});
    const auto without = FaultSchedule::draw(seed, {.extra_faults = true, .clock_steps_back = false});
    back += std::erase_if(with.faults, [](const Fault& f) { return f.kind == FaultKind::clock_jump && f.duration < 0; });
    ASSERT_EQ(with.describe(), without.describe()) << seed;
  }
  EXPECT_GT(back, 60u);
  // The plan of a replay without the extra streams has none.
  for (std::uint64_t seed = 1; seed <= 50; ++seed)
    for (const auto& f : FaultSchedule::draw(seed).faults)
      ASSERT_FALSE(f.kind == FaultKind::clock_jump && f.duration < 0) << seed;
}

TEST(FaultScheduleTest, EveryFaultKindIsDrawn) {
  std::set<FaultKind> seen;
  for (std::uint64_t seed = 1; seed <= 50; ++seed)
    for (const auto& f : FaultSchedule::draw(seed, {.extra_faults = true}).faults) seen.insert(f.kind);
  EXPECT_EQ(seen.size(), 33u);
}

TEST(Campaign, SeedsHoldTheInvariants) {
  const auto& args = campaign_args();
  int failed = 0;
  for (int i = 0; i < args.seeds; ++i) {
    const std::uint64_t seed = args.first_seed + static_cast<std::uint64_t>(i);
    const auto schedule = FaultSchedule::draw(seed, {.concurrency_heavy = args.heavy, .extra_faults = args.extra});
    const bool failed_before = ::testing::Test::HasFailure();
    const RunResult r = run_schedule(schedule);
    // A step of the world that failed reported itself; the run's report follows it.
    const bool world_failed = !failed_before && ::testing::Test::HasFailure();
    if (r.ok() && !world_failed) {
      std::cout << "seed " << seed << " ok (" << r.virtual_seconds << " virtual s)" << std::endl;
      if (args.show_run) {
        for (const auto& l : r.log) std::cout << "  " << l << "\n";
        if (args.engine_log)
          for (const auto& l : r.engine_log) std::cout << "  " << l << "\n";
      }
      continue;
    }
    ++failed;
    ADD_FAILURE() << failure_report(schedule, r, args.program, args.engine_log);
  }
  EXPECT_EQ(failed, 0) << "of " << args.seeds << " seeds from " << args.first_seed;
}

}  // namespace
}  // namespace morvane::test::campaign

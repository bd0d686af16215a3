/*
 * Moves a clock by hand and checks which ids the deduplicator calls repeats, in what order it
 * keeps them and when it forgets them. Apart from clear(), an id leaves by age, which takes effect
 * only when a prune runs, or by the size bound, which drops the front of the list. A prune runs on
 * request or after a set number of adds.
 */
#include "signals/signal_deduplicator.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

VirtualClock manual_clock() { return VirtualClock({.auto_advance = false, .start_epoch = 1'800'000'000.0}); }

std::vector<std::string> ids(const SignalDeduplicator& d) {
  std::vector<std::string> out;
  for (const auto& [id, _] : d.entries()) out.push_back(id);
  return out;
}

TEST(SignalDeduplicator, RecordsNewIdsTrimmedAndNeverEmptyOnes) {
  auto clock = manual_clock();
  SignalDeduplicator d(clock);
  EXPECT_FALSE(d.is_duplicate("abc"));
  EXPECT_TRUE(d.is_duplicate("abc"));
  EXPECT_TRUE(d.is_duplicate("  abc\t"));
  EXPECT_FALSE(d.is_duplicate(""));
  EXPECT_FALSE(d.is_duplicate("   "));
  EXPECT_EQ(d.size(), 1u);
  d.clear();
  EXPECT_EQ(d.size(), 0u);
  EXPECT_FALSE(d.is_duplicate("abc"));
  EXPECT_EQ(d.prune_interval(), 250);
  // The interval depends on the size bound when none is given: 25 for 100, 50 for 400.
  EXPECT_EQ(SignalDeduplicator(clock, 100).prune_interval(), 25);
  EXPECT_EQ(SignalDeduplicator(clock, 400).prune_interval(), 50);
}

TEST(SignalDeduplicator, AnOldIdStaysADuplicateUntilAPruneRemovesIt) {
  auto clock = manual_clock();
  SignalDeduplicator d(clock);
  EXPECT_FALSE(d.is_duplicate("a"));
  clock.advance(1800);
  d.prune();  // exactly at the time to live: kept
  // Being asked again does not renew the id's age; otherwise the explicit prune below would still
  // remove it, but only because 5000 s more have passed.
  EXPECT_TRUE(d.is_duplicate("a"));
  clock.advance(5000);
  EXPECT_TRUE(d.is_duplicate("a"));  // no prune ran, so still remembered
  d.prune();
  EXPECT_FALSE(d.is_duplicate("a"));
}

TEST(SignalDeduplicator, ARepeatMovesToTheNewestEndWithItsFirstSeenTime) {
  auto clock = manual_clock();
  double t0 = clock.now();
  SignalDeduplicator d(clock);
  d.is_duplicate("a");
  clock.advance(100);
  d.is_duplicate("b");
  clock.advance(100);
  EXPECT_TRUE(d.is_duplicate("a"));
  ASSERT_EQ(d.entries().size(), 2u);
  EXPECT_EQ(d.entries()[1], std::make_pair(std::string("a"), t0));
  EXPECT_EQ(ids(d), (std::vector<std::string>{"b", "a"}));

  // "a" is past its time to live but waits behind the younger "b".
  clock.set_now(t0 + 1850);
  // The prune stops at the first young entry: "b" is 1750 s old, so "a" at 1850 s is not reached.
  // At t0 + 1901 "b" is 1801 s old and both go.
  d.prune();
  EXPECT_EQ(ids(d), (std::vector<std::string>{"b", "a"}));
  clock.set_now(t0 + 1901);
  d.prune();
  EXPECT_EQ(d.size(), 0u);
}

TEST(SignalDeduplicator, TheSizeBoundDropsTheOldestFirst) {
  auto clock = manual_clock();
  SignalDeduplicator d(clock, 30);
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(d.is_duplicate("id" + std::to_string(i)));
  EXPECT_EQ(d.size(), 30u);
  EXPECT_EQ(ids(d).front(), "id1");
  // id0 was dropped by the 31st add, so it is new again, and adding it pushes out id1.
  EXPECT_FALSE(d.is_duplicate("id0"));
  EXPECT_EQ(ids(d).front(), "id2");
}

TEST(SignalDeduplicator, EveryIntervalOfAddsPrunesExpiredIds) {
  auto clock = manual_clock();
  SignalDeduplicator d(clock, 2000, 10);
  for (int i = 0; i < 249; ++i) d.is_duplicate("old" + std::to_string(i));
  clock.advance(20);
  EXPECT_EQ(d.size(), 249u);
  d.is_duplicate("new");  // the 250th add
  EXPECT_EQ(ids(d), (std::vector<std::string>{"new"}));
  // The counter restarted: the next 249 adds do not prune "new".
  clock.advance(20);
  for (int i = 0; i < 249; ++i) d.is_duplicate("more" + std::to_string(i));
  EXPECT_TRUE(d.is_duplicate("new"));
}

}  // namespace
}  // namespace morvane

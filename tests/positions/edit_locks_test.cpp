// The process-wide edit locks: one holder per position at a time, waits on
// the injected clock, and the sweep of finished positions.
#include "positions/edit_locks.h"
#include "positions/position_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/db_fixture.h"
#include "support/wait_until.h"

namespace morvane::test {
namespace {

using positions::EditLocks;

class EditLocksTest : public DbTest {
 protected:
  positions::PositionLocks locks;
};

TEST_F(EditLocksTest, OneHolderPerPositionAndOthersRunAtOnce) {
  auto first = locks.edit.acquire("sig-A", clock);
  ASSERT_TRUE(first);
  EXPECT_TRUE(locks.edit.held("sig-A"));
  // The lock is not re-entrant: the same position is refused even on this thread.
  EXPECT_FALSE(locks.edit.try_acquire("sig-A"));
  // Another position is free at once, without time passing.
  EXPECT_TRUE(locks.edit.try_acquire("sig-B"));

  std::atomic<int> outcome{-1};
  std::thread waiter([&] { outcome = locks.edit.acquire("sig-A", clock, 10.0) ? 1 : 0; });
  ASSERT_TRUE(wait_until([&] { return clock.waiters() == 1; }));
  clock.advance(9.9);
  ASSERT_TRUE(wait_until([&] { return clock.settled_waiters() == 1; }));
  EXPECT_EQ(outcome.load(), -1);
  clock.advance(0.2);
  waiter.join();
  EXPECT_EQ(outcome.load(), 0);

  // Released by the holder going away: the next waiter gets it without the time-out.
  std::thread second([&] { outcome = locks.edit.acquire("sig-A", clock, 10.0) ? 1 : 0; });
  ASSERT_TRUE(wait_until([&] { return clock.waiters() == 1; }));
  { auto gone = std::move(first); }
  second.join();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_FALSE(locks.edit.held("sig-A"));  // the waiter's holder was a temporary
}

TEST_F(EditLocksTest, ReleaseIsIdempotentAndMoveKeepsOneOwner) {
  auto h = locks.edit.acquire("sig-A", clock);
  positions::EditLockHolder moved = std::move(h);
  EXPECT_FALSE(h);
  h.release();
  EXPECT_TRUE(locks.edit.held("sig-A"));
  moved.release();
  moved.release();
  EXPECT_FALSE(locks.edit.held("sig-A"));
  EXPECT_TRUE(locks.edit.try_acquire("sig-A"));
}

TEST_F(EditLocksTest, CleanupDropsMissingAndFinishedPositionsOnly) {
  insert_trade_row(db(), {{"signal_id", "open"}, {"state", "monitoring"}});
  insert_trade_row(db(), {{"signal_id", "done"}, {"state", "closed"}});
  insert_trade_row(db(), {{"signal_id", "gone"}, {"state", "cancelled"}});
  insert_trade_row(db(), {{"signal_id", "refused"}, {"state", "rejected"}});
  for (const char* id : {"open", "done", "gone", "refused", "missing"}) locks.edit.get(id);
  auto held_done = locks.edit.acquire("done", clock);

  locks.edit.cleanup_stale_locks(db());

  EXPECT_EQ(locks.edit.size(), 1u);
  EXPECT_TRUE(locks.edit.has_entry("open"));
  // A holder of a dropped entry keeps its lock and releases it without harm.
  EXPECT_TRUE(held_done);
  held_done.release();
  locks.edit.cleanup_stale_locks(db());  // nothing left to drop
  EXPECT_EQ(locks.edit.size(), 1u);
}

}  // namespace
}  // namespace morvane::test

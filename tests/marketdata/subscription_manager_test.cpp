/*
 * Exercises a manager of shared market-data lines against a recording fake feed, on a clock that
 * the tests advance by hand. An acquire passes through the manager into the feed's subscribe,
 * which notes the contract's key and can fail, throw or run a hook at that moment. Cancels come
 * back into the same feed along with the name of the thread that made them, which shows whether
 * eviction, a lost race or the reaper sent them. Cancels made on a thread of their own arrive
 * late, so tests wait for them before comparing the lists.
 */
#include "marketdata/subscription_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/threads.h"
#include "support/test_env.h"
#include "support/wait_until.h"

using namespace morvane;
using broker::Contract;

namespace {

// The non-zero contract id alone decides the key, so line(7) is "cid:7"; the symbol and type are
// the same for all ids.
Contract line(long id) {
  Contract c;
  c.con_id = id;
  c.symbol = "SPX";
  c.sec_type = "OPT";
  return c;
}

// The connection's side: records every subscribe and cancel. Shared with the
// manager's operations, so a late cancel thread never outlives it.
struct FakeFeed {
  std::mutex m;
  std::vector<std::string> subscribed;
  std::vector<std::string> cancelled;
  std::vector<std::string> cancel_threads;
  bool fail = false;
  std::string throw_on_subscribe;
  std::string throw_on_cancel;
  std::function<void()> during_subscribe;  // runs once, outside any lock of the feed
  std::function<void()> during_cancel;

  // The key is recorded before a failure is chosen, so subscribes() counts failed attempts too. A
  // set throw_on_subscribe wins over fail, and either leaves the hook unused.
  broker::TickerPtr subscribe(const Contract& c) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(m);
      subscribed.push_back(contract_key(c));
      if (!throw_on_subscribe.empty()) throw std::runtime_error(throw_on_subscribe);
      if (fail) return nullptr;
      // Emptying the field while the lock is held makes the hook run once: a second subscribe
      // started from inside the hook finds nothing to run and does not start another round.
      hook = std::exchange(during_subscribe, nullptr);
    }
    // The hook may lead to another subscribe on this same feed, which takes m; running it inside
    // the block above would block that call.
    if (hook) hook();
    return std::make_shared<broker::TickerLine>(c);
  }
  // Key and thread name are pushed together before any throw, so cancel_threads[i] belongs to
  // cancelled[i] and a cancel that throws still counts as attempted.
  void cancel(const Contract& c) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(m);
      cancelled.push_back(contract_key(c));
      cancel_threads.push_back(current_thread_name());
      if (!throw_on_cancel.empty()) throw std::runtime_error(throw_on_cancel);
      hook = std::exchange(during_cancel, nullptr);
    }
    if (hook) hook();
  }
  size_t subscribes() {
    std::lock_guard<std::mutex> g(m);
    return subscribed.size();
  }
  std::vector<std::string> cancels() {
    std::lock_guard<std::mutex> g(m);
    return cancelled;
  }
};

struct ManagerFixture : ::testing::Test {
  VirtualClock clock{VirtualClock::Options{.auto_advance = false}};
  std::shared_ptr<FakeFeed> feed = std::make_shared<FakeFeed>();

  std::unique_ptr<SubscriptionManager> make(int max_lines = 30, double idle_ttl = 45.0) {
    // The operations keep the feed that is current now. A test that wants a fresh feed has to
    // replace the member before calling make(), not after.
    auto f = feed;
    return std::make_unique<SubscriptionManager>([f](const Contract& c) { return f->subscribe(c); },
                                                 [f](const Contract& c) { f->cancel(c); }, max_lines, idle_ttl,
                                                 "data", clock);
  }
  // True as soon as n cancels have arrived, and also if there are more; callers compare the whole
  // list afterwards to rule out extras.
  bool cancels_reach(size_t n) {
    return test::wait_until([&] { return feed->cancels().size() >= n; });
  }
};

}  // namespace

// With an id set, symbol and type stay out of the key. Without one, unset fields remain as empty
// places between the bars and the strike keeps one decimal, so 5800 becomes "5800.0" and an unset
// strike "0.0".
TEST(ContractKey, IdOrSpecForm) {
  EXPECT_EQ(contract_key(line(265598)), "cid:265598");
  Contract stock;
  stock.symbol = "AAPL";
  stock.sec_type = "STK";
  stock.exchange = "SMART";
  EXPECT_EQ(contract_key(stock), "spec:AAPL|STK||0.0||SMART");
  Contract opt;
  opt.symbol = "SPX";
  opt.sec_type = "OPT";
  opt.last_trade_date = "20261215";
  opt.strike = 5800;
  opt.right = "C";
  opt.exchange = "SMART";
  EXPECT_EQ(contract_key(opt), "spec:SPX|OPT|20261215|5800.0|C|SMART");
}

TEST_F(ManagerFixture, CapIsAtLeastTwo) {
  EXPECT_EQ(make(1)->cap(), 2);
  EXPECT_EQ(make(-5)->cap(), 2);
  EXPECT_EQ(make(30)->cap(), 30);
}

TEST_F(ManagerFixture, OneLinePerContractAndCountsNeverBelowZero) {
  auto mgr = make();
  auto a = mgr->acquire(line(1));
  ASSERT_TRUE(a);
  EXPECT_EQ(mgr->acquire(line(1)), a);
  EXPECT_EQ(feed->subscribes(), 1u);
  EXPECT_EQ(mgr->entry(line(1))->refcount, 2);

  // Moves time between acquire and release, so last_used can equal now only if the release wrote
  // it. The count goes 2, 1, 0 and stays at 0 on the third release.
  clock.advance(2.0);
  for (int i = 0; i < 3; ++i) mgr->release(line(1));
  auto e = mgr->entry(line(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->refcount, 0);
  EXPECT_EQ(e->last_used, clock.now());  // idle from the last release
  mgr->release(line(99));                // unknown: ignored
  EXPECT_TRUE(feed->cancels().empty());

  // A quick new acquire finds the line still streaming.
  EXPECT_EQ(mgr->acquire(line(1)), a);
  EXPECT_EQ(feed->subscribes(), 1u);
}

// The second acquire does not ask for a pin, and the two releases bring the count to zero; neither
// clears the pin set by the first.
TEST_F(ManagerFixture, APinStays) {
  auto mgr = make();
  mgr->acquire(line(1), true);
  mgr->acquire(line(1));
  mgr->release(line(1));
  mgr->release(line(1));
  EXPECT_TRUE(mgr->entry(line(1))->pinned);
}

// A null ticker and an exception both reach the caller as nullptr. The exception's text goes to
// the log with the manager's label and the contract key.
TEST_F(ManagerFixture, FailedSubscribeLeavesNoEntry) {
  auto mgr = make();
  test::LogCapture logs;
  feed->fail = true;
  EXPECT_EQ(mgr->acquire(line(1)), nullptr);
  feed->fail = false;
  feed->throw_on_subscribe = "no security definition";
  EXPECT_EQ(mgr->acquire(line(2)), nullptr);
  EXPECT_EQ(mgr->size(), 0);
  EXPECT_TRUE(logs.contains("[data] subscribe failed for cid:2: no security definition"));
  feed->throw_on_subscribe.clear();
  EXPECT_TRUE(mgr->acquire(line(2)));  // the caller may try again
}

TEST_F(ManagerFixture, EvictionPrefersIdleThenHeldThenNone) {
  struct Case {
    const char* name;
    std::vector<int> held;    // lines still held (others released)
    std::vector<int> pinned;  // lines acquired pinned
    bool same_time;           // all lines last used at one instant
    std::string victim;       // empty: nothing evicted
  };
  const Case cases[] = {
      {"oldest idle line", {}, {}, false, "cid:1"},
      {"idle before an older held line", {1}, {}, false, "cid:2"},
      {"oldest held line when none is idle", {1, 2, 3}, {}, false, "cid:1"},
      {"pinned lines are never candidates", {}, {1}, false, "cid:2"},
      {"first added among equal times", {}, {}, true, "cid:1"},
      {"only pinned lines: above the cap", {}, {1, 2, 3}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before make(3), so a late cancel from the previous case's manager lands in that
    // case's feed and not in this one.
    feed = std::make_shared<FakeFeed>();
    auto mgr = make(3);
    test::LogCapture logs;
    for (int id = 1; id <= 3; ++id) {
      bool pin = std::find(c.pinned.begin(), c.pinned.end(), id) != c.pinned.end();
      ASSERT_TRUE(mgr->acquire(line(id), pin));
      if (std::find(c.held.begin(), c.held.end(), id) == c.held.end()) mgr->release(line(id));
      if (!c.same_time) clock.advance(1.0);
    }
    ASSERT_TRUE(mgr->acquire(line(4)));
    if (c.victim.empty()) {
      // With no candidate the new line is still granted: four lines under a cap of 3.
      EXPECT_EQ(mgr->size(), 4);
      EXPECT_TRUE(feed->cancels().empty());
      continue;
    }
    EXPECT_EQ(mgr->size(), 3);
    // An evicted line is cancelled on a separate thread, so the list may still be empty when
    // acquire returns.
    ASSERT_TRUE(cancels_reach(1));
    EXPECT_EQ(feed->cancels(), std::vector<std::string>{c.victim});
    EXPECT_EQ(feed->cancel_threads.at(0), "sub-cancel-data");
    EXPECT_TRUE(logs.contains("[data] cap reached — evicting LRU line " + c.victim));
  }
}

TEST_F(ManagerFixture, AHolderOfAnEvictedLineSubscribesAgain) {
  auto mgr = make(2);
  mgr->acquire(line(1));
  clock.advance(1.0);
  mgr->acquire(line(2));
  mgr->acquire(line(3));  // evicts 1, still held
  ASSERT_TRUE(cancels_reach(1));
  mgr->release(line(1));  // finds nothing
  EXPECT_FALSE(mgr->entry(line(1)));
  mgr->acquire(line(1));
  EXPECT_EQ(feed->subscribes(), 4u);
}

TEST_F(ManagerFixture, ALostRaceCancelsItsDuplicate) {
  auto mgr = make();
  std::thread other;
  std::atomic<bool> other_done{false};
  broker::TickerPtr winner;
  // While the first caller is in its subscribe, a second caller acquires the
  // same contract and finishes first; it could not if the lock were held.
  feed->during_subscribe = [&] {
    other = std::thread([&] {
      winner = mgr->acquire(line(7));
      other_done = true;
    });
    test::wait_until([&] { return other_done.load(); }, std::chrono::milliseconds(10000));
  };
  auto got = mgr->acquire(line(7), true);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the program. The join also makes the plain variable winner
  // ready to read.
  other.join();
  ASSERT_TRUE(other_done);
  ASSERT_TRUE(winner);
  EXPECT_EQ(got, winner);
  EXPECT_EQ(feed->subscribes(), 2u);
  auto e = mgr->entry(line(7));
  // One count for each caller, although the first caller's own ticker was dropped in favour of the
  // stored one.
  EXPECT_EQ(e->refcount, 2);
  EXPECT_TRUE(e->pinned);  // the loser's pin is not lost
  ASSERT_TRUE(cancels_reach(1));
  EXPECT_EQ(feed->cancels(), std::vector<std::string>{"cid:7"});
  EXPECT_EQ(feed->cancel_threads.at(0), "sub-cancel-data");
}

TEST_F(ManagerFixture, NoLockHeldAcrossSubscribeOrCancel) {
  auto mgr = make();
  // Each fake operation has another thread take the manager's lock and waits
  // for it: a held lock would keep that thread waiting.
  auto lock_elsewhere = [&](bool& took) {
    std::atomic<bool> done{false};
    // It has to be another thread: a recursive mutex would let the same thread in again and hide a
    // held lock.
    std::thread t([&] {
      mgr->touch(line(1));
      mgr->size();
      done = true;
    });
    took = test::wait_until([&] { return done.load(); }, std::chrono::milliseconds(10000));
    t.join();
  };
  bool in_subscribe = false, in_cancel = false;
  feed->during_subscribe = [&] { lock_elsewhere(in_subscribe); };
  feed->during_cancel = [&] { lock_elsewhere(in_cancel); };
  mgr->acquire(line(1));
  mgr->stop();
  EXPECT_TRUE(in_subscribe);
  EXPECT_TRUE(in_cancel);
}

TEST_F(ManagerFixture, DisconnectForgetsWhileStopCancels) {
  auto mgr = make();
  mgr->start();
  mgr->acquire(line(1));
  mgr->acquire(line(2), true);
  mgr->on_disconnect();
  EXPECT_EQ(mgr->size(), 0);
  // After a disconnect the entries are dropped without a cancel, pinned ones included, while the
  // reaper keeps running.
  EXPECT_TRUE(feed->cancels().empty());
  EXPECT_TRUE(mgr->reaper_running());

  mgr->acquire(line(1));
  mgr->acquire(line(2), true);
  EXPECT_EQ(feed->subscribes(), 4u);  // acquired afresh
  test::LogCapture logs;
  feed->throw_on_cancel = "not connected";
  mgr->stop();
  EXPECT_EQ(mgr->size(), 0);
  // Both cancels throw, and the count of 2 shows that the first failure did not keep the second
  // from being tried. No wait is needed, since they run before stop() returns.
  EXPECT_EQ(feed->cancels().size(), 2u);  // pinned lines too, in stop itself
  EXPECT_TRUE(logs.contains("[data] cancel failed: not connected"));
  EXPECT_FALSE(mgr->reaper_running());
  mgr->stop();  // again: nothing

  mgr->start();
  EXPECT_TRUE(mgr->reaper_running());
}

TEST_F(ManagerFixture, IdleLineIsReapedWithinTheWindow) {
  auto mgr = make();
  mgr->start();
  // The reaper must be parked on the clock before time moves, or its first interval would start
  // from a later moment and the sweep count would not match the steps.
  ASSERT_TRUE(test::wait_until([&] { return clock.waiters() == 1; }));
  mgr->acquire(line(1));
  mgr->acquire(line(2), true);  // pinned: never reaped
  mgr->acquire(line(3));        // held: never reaped
  mgr->acquire(line(4));
  mgr->release(line(1));
  mgr->release(line(2));
  mgr->release(line(4));
  double released = clock.now();

  // One sweep per 5 s; after each, wait until the reaper has swept and parked again.
  long sweeps = 0;
  auto step = [&](double seconds) {
    clock.advance(seconds);
    ++sweeps;
    return test::wait_until([&] { return mgr->sweeps() >= sweeps && clock.waiters() == 1; });
  };
  while (clock.now() - released < 40.0) {
    ASSERT_TRUE(step(5.0));
    if (clock.now() - released == 30.0) mgr->touch(line(4));  // a poller keeps line 4
  }
  EXPECT_TRUE(feed->cancels().empty());
  ASSERT_TRUE(step(5.0));  // released + 45 s
  EXPECT_EQ(feed->cancels(), std::vector<std::string>{"cid:1"});
  EXPECT_EQ(feed->cancel_threads.at(0), "sub-reaper-data");
  while (clock.now() - released < 75.0) ASSERT_TRUE(step(5.0));
  EXPECT_EQ(feed->cancels(), (std::vector<std::string>{"cid:1", "cid:4"}));
  EXPECT_TRUE(mgr->entry(line(2)));
  EXPECT_TRUE(mgr->entry(line(3)));
}

TEST_F(ManagerFixture, DestroyingARunningManagerEndsItsReaper) {
  auto mgr = make();
  mgr->start();
  ASSERT_TRUE(test::wait_until([&] { return clock.waiters() == 1; }));
  mgr->acquire(line(1));
  // Unlike stop(), destruction sends no cancel for the line still held; it does end the reaper's
  // wait on the clock.
  mgr.reset();
  EXPECT_EQ(clock.waiters(), 0);
  EXPECT_TRUE(feed->cancels().empty());
}

// The phone's copy of the dashboard: what a fresh start serves, which writes
// replace and which keep, the stamp, and shared values across threads.
#include "mobile/mobile_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace morvane::mobile {
namespace {

// The clock stands first because the cache is built on it: members are constructed in this order
// and destroyed in reverse. The fraction in the start time would expose a stamp cut to whole
// seconds.
struct Fixture {
  VirtualClock clock{VirtualClock::Options{.auto_advance = false, .start_epoch = 1'773'000'000.25}};
  MobileCache cache{clock};
};

TEST(MobileCache, AFreshStartServesEmptyValuesANullRejectionAndStampZero) {
  Fixture f;
  const Json snap = f.cache.get_snapshot().to_json();
  EXPECT_EQ(snap, Json::parse(R"({"account": {}, "positions": [], "closed_trades": [], "stats": {},
                                 "orders": [], "last_rejection": null, "timestamp": 0.0})"));
  // The snapshot shows JSON null here, but get() answers with a null pointer, or with the caller's
  // own fallback pointer when one is given.
  EXPECT_EQ(f.cache.get("last_rejection"), nullptr);
  auto fallback = share(Json("none"));
  EXPECT_EQ(f.cache.get("last_rejection", fallback), fallback);
  EXPECT_EQ(*f.cache.get("timestamp"), Json(0.0));
}

TEST(MobileCache, UpdateAllReplacesWhatIsGivenKeepsWhatIsAbsentAndAlwaysMovesTheStamp) {
  Fixture f;
  f.cache.update_all({.account = share({{"net_liquidation", 1000.0}}),
                      .positions = share(Json::array({{{"signal_id", "a"}}})),
                      .closed_trades = share(Json::array({{{"signal_id", "c"}}})),
                      .stats = share({{"today_pnl", 12.5}})});
  f.cache.update("orders", Json::array({{{"order_id", 7}}}));

  struct Case {
    const char* what;
    SnapshotUpdate write;
    Json positions;
  };
  // The cases share one cache and run in order: the last expects the empty list that the second
  // left behind. A list that is given but empty replaces; a field not given keeps its value.
  const std::vector<Case> cases = {
      {"only positions", {.positions = share(Json::array({{{"signal_id", "b"}}}))},
       Json::array({{{"signal_id", "b"}}})},
      {"an empty list replaces", {.positions = share(Json::array())}, Json::array()},
      {"nothing given", {}, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.clock.advance(1.5);
    f.cache.update_all(c.write);
    const auto s = f.cache.get_snapshot();
    EXPECT_EQ(*s.positions, c.positions);
    EXPECT_EQ(*s.account, Json({{"net_liquidation", 1000.0}}));
    EXPECT_EQ(*s.closed_trades, Json::array({{{"signal_id", "c"}}}));
    EXPECT_EQ(*s.stats, Json({{"today_pnl", 12.5}}));
    EXPECT_EQ(*s.orders, Json::array({{{"order_id", 7}}}));
    // Time moves 1.5 s before each write, so a stamp left over from the previous write would
    // differ, even in the case that gives no value.
    EXPECT_DOUBLE_EQ(s.timestamp, f.clock.now());
  }
}

TEST(MobileCache, SingleWritesStampOnTheirOwnAndTheNewestRejectionWins) {
  Fixture f;
  f.clock.advance(3);
  f.cache.update("orders", Json::array());
  // get_ptr yields the number only if it is stored as a floating-point value, so this checks the
  // type as well as the time.
  EXPECT_DOUBLE_EQ(*f.cache.get("timestamp")->get_ptr<const double*>(), f.clock.now());
  f.cache.update("last_rejection", Json{{"error_code", 201}, {"reason", "first"}, {"timestamp", 1.0}});
  f.cache.update("last_rejection", Json{{"error_code", 202}, {"reason", "second"}, {"timestamp", 2.0}});
  EXPECT_EQ((*f.cache.get("last_rejection"))["reason"], "second");
  EXPECT_EQ((*f.cache.get_snapshot().last_rejection)["error_code"], 202);
}

TEST(MobileCache, ValuesAreHandedOutAsStoredAndOutliveTheirReplacement) {
  Fixture f;
  auto positions = share(Json::array({{{"signal_id", "a"}, {"strike", 5800.0}}}));
  f.cache.update_all({.positions = positions});
  auto held = f.cache.get("positions");
  // Comparing addresses, not contents, is what shows that the array was shared.
  EXPECT_EQ(held.get(), positions.get());  // no copy on the way in or out
  f.cache.update_all({.positions = share(Json::array())});
  // The held pointer keeps the replaced array alive, and 5800.0 still prints as a float, not as
  // 5800.
  EXPECT_EQ((*held)[0]["strike"].dump(), "5800.0");
}

// The writer stores the same i twice in one array, so a reader that saw a mix of two writes would
// find unequal elements. The list is empty until the first write, hence the check before indexing.
TEST(MobileCache, WritersAndASnapshotReaderOnOtherThreadsSeeWholeValues) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i)
      f.cache.update_all({.positions = share(Json::array({i, i})), .stats = share({{"n", i}})});
    stop = true;
  });
  std::thread orders([&] {
    while (!stop) f.cache.update("orders", Json::array());
  });
  while (!stop) {
    const auto s = f.cache.get_snapshot();
    ASSERT_TRUE(s.positions && s.stats && s.orders && s.account && s.closed_trades);
    if (!s.positions->empty()) {
      EXPECT_EQ((*s.positions)[0], (*s.positions)[1]);
    }
  }
  writer.join();
  orders.join();
}

}  // namespace
}  // namespace morvane::mobile

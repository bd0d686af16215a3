// Tick writers, readers and line users at once; meant to run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "marketdata/data_enricher.h"
#include "marketdata/market_data_cache.h"
#include "marketdata/subscription_manager.h"

using namespace morvane;
using namespace morvane::market_data_cache;

namespace {

// The index sets both con_id and strike, so each i is a contract of its own: i = 3 gives con_id
// 5003 and strike 5815.
broker::Contract option(int i) {
  broker::Contract c;
  c.con_id = 5000 + i;
  c.symbol = "SPX";
  c.sec_type = "OPT";
  c.strike = 5800 + 5 * i;
  return c;
}

}  // namespace

// Seven threads share one cache and one line manager: two write ticks, two enrich positions and
// read, three acquire and release lines. Little is asserted about values, because the order of the
// threads is open; the checks at the end hold for any interleaving.
TEST(MarketDataConcurrency, TicksReadsAndLinesTogether) {
  VirtualClock clock;  // auto mode: the reaper sweeps every few milliseconds
  Cache cache(clock);
  // Evictions and lost races cancel on detached threads: the fakes capture nothing.
  auto subscribe = [](const broker::Contract& c) { return std::make_shared<broker::TickerLine>(c); };
  auto cancel = [](const broker::Contract&) {};
  SubscriptionManager mgr(subscribe, cancel, 6, 0.0, "data", clock);
  mgr.start();

  constexpr int kRounds = 400;
  constexpr int kStrikes = 10;
  Json positions = Json::array();
  for (int i = 0; i < kStrikes; ++i)
    positions.push_back(Json{{"symbol", "SPXW"}, {"expiry", "20261215"}, {"strike", 5800 + 5 * i},
                             {"right", "C"}, {"fill_price", 2.0}});

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // The second writer runs one strike ahead, so both keep meeting on the same keys: at r =
        // 12 they write strikes 2 and 3, and at r = 13 strikes 3 and 4.
        int i = (r + w) % kStrikes;
        double bid = 1.0 + r * 0.01;
        cache.update(make_key("SPX", "20261215", 5800 + 5 * i, "C"),
                     Json{{"bid", bid}, {"ask", bid + 0.1}, {"mark", quote_mark(bid, bid + 0.1, bid, bid)}});
        cache.update_spx(5800.0 + r, r % 2 == 0);
        if (r % 50 == 0) cache.set_contract_bars("K", Bars{{r, 1, 2, 0.5, 1.5}});
        if (r % 97 == 0) cache.prune(120.0);
      }
    });
  std::atomic<long> enriched{0};
  for (int rd = 0; rd < 2; ++rd)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // A limit of 0.0 accepts a quote of any age, which matters because the virtual clock runs
        // on by itself here. The positions say SPXW and the writers SPX, yet make_key gives both
        // one key.
        Json out = enrich_positions(cache, positions, 0.0);
        for (const auto& p : out)
          if (p.contains("md_mark")) enriched.fetch_add(1);
        cache.get_spx(60.0);
        cache.get_underlying_delayed("SPX");
        cache.get_contract_bars("K");
        cache.spx_bars_age();
      }
    });
  for (int u = 0; u < 3; ++u)
    threads.emplace_back([&, u] {
      for (int r = 0; r < kRounds; ++r) {
        auto c = option((r + u) % 9);
        // Only a successful acquire is paired with a release, so a refused contract never lowers a
        // count it did not raise.
        if (mgr.acquire(c, r % 41 == 0)) {
          mgr.touch(c);
          mgr.release(c);
        }
        if (r % 113 == 0) mgr.on_disconnect();
      }
    });
  for (auto& t : threads) t.join();
  mgr.stop();

  EXPECT_GT(enriched.load(), 0);
  // Every acquire was released and the manager is stopped, so no line may remain.
  EXPECT_EQ(mgr.size(), 0);
  EXPECT_FALSE(mgr.reaper_running());
  EXPECT_TRUE(cache.get_spx(0.0).has_value());
}

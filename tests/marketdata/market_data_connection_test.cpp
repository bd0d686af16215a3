// The market-data connection on the simulated exchange: streams that follow
// the watchlist, the SPX and focus lines, the resubscribe after a drop, ticks
// into the cache, and each lookup's shape, bounds and empty results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ib_bridge.h"
#include "common/text_format.h"
#include "broker/sim_client.h"
#include "marketdata/market_data_connection.h"
#include "marketdata/market_data_connection_internal.h"
#include "support/fake_settings.h"
#include "support/probe_client.h"
#include "support/scoped_log_level.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

using market_data_cache::make_key;
using test::wait_until;

// Every waiter moves the virtual clock by small steps, so the reaper's and the
// supervisor's long waits never jump past a task the worker is running, even
// when a busy machine holds the worker up for a while.
VirtualClock::Options stepping_clock() {
  auto o = test::scenario_clock();
  o.step = 0.01;
  o.real_slice_ms = 20;
  return o;
}

// The real rate however many threads wait: a run of lookups whose worker a
// loaded machine holds up for seconds still answers its link checks in time.
VirtualClock::Options paced_stepping_clock() {
  auto o = stepping_clock();
  o.step = 0.02;
  o.paced = true;
  return o;
}

// The connection under test with its simulated exchange, settings and cache. conn is declared last
// and built in the constructor's body, so everything its lambdas and references reach exists
// before it and outlives it.
struct Md {
  explicit Md(broker::SimOptions options = {}, VirtualClock::Options clock = stepping_clock()) : sc(clock, options) {
    conn = std::make_unique<MarketDataConnection>(
        [] { return 0; }, settings, [this] { return std::make_unique<test::ProbeClient>(sc.exchange, probe); },
        sc.clock, cache);
  }
  ~Md() {
    // Ends the connection before the log is printed, so what it writes while shutting down is in
    // the dump of a failed test.
    conn.reset();
    if (::testing::Test::HasFailure())
      for (auto& l : logs.handler().lines()) printf("LOG %s\n", l.c_str());
  }
  test::ScopedLogLevel dbg{"core.features.market_data_connection", log::Level::Debug};
  test::LogCapture logs;

  // Connected, and the resubscribe after the connect is done.
  bool up() {
    // The count is read before the start; read afterwards, it might already include the
    // resubscribe being waited for, and the wait would not end.
    int before = conn->resubscribe_count();
    conn->start();
    return wait_until([&] { return conn->connected() && conn->resubscribe_count() > before; });
  }
  // Counts only requests made under client id 11, the data link's own, because other clients may
  // share the exchange.
  int md_requests(const std::function<bool(const broker::JournalEntry&)>& pred) const {
    return sc.exchange.count("req_mkt_data", [&](const broker::JournalEntry& e) { return e.client_id == 11 && pred(e); });
  }
  static Json position(const std::string& symbol, double strike, const std::string& right, const std::string& expiry) {
    return Json{{"symbol", symbol}, {"expiry", expiry}, {"strike", strike}, {"right", right}};
  }

  test::SimScenario sc;
  test::FakeSettings settings;
  market_data_cache::Cache cache{sc.clock};
  // One control is handed to each client the factory makes, so a test can steer whichever client a
  // reconnect has produced.
  std::shared_ptr<test::ProbeControl> probe = std::make_shared<test::ProbeControl>();
  std::unique_ptr<MarketDataConnection> conn;
};

bool is_spx_line(const broker::JournalEntry& e) { return e.contract.sec_type == "IND"; }

TEST(MarketDataSymbols, CleanSymbolTakesTheTickerOfALabel) {
  // The three escaped bytes are a long dash in UTF-8. In the third case the literal is split
  // because a hex escape takes in all the hex digits that follow, and the A of Apple is one.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"aapl", "AAPL"},
      {"AAPL \xE2\x80\x94 Apple Inc.", "AAPL"},
      {"AAPL\xE2\x80\x94" "Apple", "AAPL"},
      {"brk-b (Berkshire)", "BRK-B"},
      {"SPY, ETF", "SPY"},
      {"[QQQ", "QQQ"},
      {"  ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MarketDataConnection::clean_symbol(in), out) << in;
}

// With a spot, the nearest strikes are taken and returned in rising order: around 5802.5, 5800 and
// 5805 are both 2.5 away, then 5795 wins over 5810 at 7.5. A count of 1 still gives two strikes.
// Without a spot the window is centred on the list: ten on each side of position 25 are positions
// 15 to 34.
TEST(MarketDataSymbols, StrikeSelectionAroundTheSpot) {
  std::vector<double> grid;
  for (int i = 0; i < 50; ++i) grid.push_back(5700 + 5 * i);
  // Spot exactly between two strikes: the lower one first at equal distance.
  EXPECT_EQ(mdc_detail::select_strikes(grid, 5802.5, 3), (std::vector<double>{5795, 5800, 5805}));
  EXPECT_EQ(mdc_detail::select_strikes(grid, 5802.5, 1), (std::vector<double>{5800, 5805}));
  auto mid = mdc_detail::select_strikes(grid, std::nullopt, 21);
  ASSERT_EQ(mid.size(), 20u);  // positions 15 to 34
  EXPECT_EQ(mid.front(), grid[15]);
  EXPECT_EQ(mid.back(), grid[34]);
  EXPECT_EQ(mdc_detail::select_strikes({5800}, std::nullopt, 21), (std::vector<double>{5800}));
}

// Each sync states the whole watchlist, so option streams missing from it are closed. The SPX and
// focus lines are managed apart from it and survive even an empty list.
TEST(MarketDataConnectionStreams, FollowTheWatchlistWhileSpxAndFocusStay) {
  Md md;
  ASSERT_TRUE(md.up());
  const std::string today = md.sc.exchange.today();
  md.conn->watch_spx();
  md.conn->set_focus_underlying("AAPL — Apple Inc.");
  EXPECT_EQ(md.conn->focused_symbol(), "AAPL");
  // Two positions on one contract, written SPX and SPXW, share one stream.
  md.conn->sync_watchlist(Json::array({Md::position("SPX", 5800, "CALL", today), Md::position("SPXW", 5800.0, "C", today),
                                       Md::position("SPXW", 5750, "P", today),
                                       Json{{"symbol", "SPXW"}, {"strike", 5900}, {"right", "C"}}}));
  auto keys = md.conn->option_stream_keys();
  // The 5900 row has no expiry, so no contract can be formed and it opens no stream.
  EXPECT_EQ(keys, (std::vector<std::string>{make_key("SPXW", today, 5750, "P"), make_key("SPXW", today, 5800, "C")}));
  EXPECT_EQ(md.md_requests([](const auto& e) { return e.contract.sec_type == "OPT"; }), 2);
  EXPECT_EQ(md.conn->managed_line_keys().size(), 2u);

  md.conn->sync_watchlist(Json::array({Md::position("SPXW", 5750, "P", today)}));
  EXPECT_EQ(md.conn->option_stream_keys(), std::vector<std::string>{make_key("SPXW", today, 5750, "P")});
  md.conn->sync_watchlist(Json::array());
  EXPECT_TRUE(md.conn->option_stream_keys().empty());
  EXPECT_EQ(md.conn->managed_line_keys().size(), 2u);
  // Emptying the list may cancel options only; a cancel for anything else would mean that the sync
  // had touched a managed line.
  EXPECT_EQ(md.sc.exchange.count("cancel_mkt_data", [](const auto& e) { return e.contract.sec_type != "OPT"; }), 0);

  // Ticks reach the cache under the key either spelling finds.
  ASSERT_TRUE(wait_until([&] { return md.cache.get_spx(0.0).has_value(); }));
  ASSERT_TRUE(wait_until([&] { return md.cache.get_underlying_price("aapl", 0.0).has_value(); }));
  md.conn->sync_watchlist(Json::array({Md::position("SPX", 5800, "C", today)}));
  ASSERT_TRUE(wait_until([&] {
    auto e = md.cache.get_for_contract("SPX", today, 5800, "C", 0.0);
    // Waits for both the delta and a numeric bid, since the fields can arrive in separate ticks
    // and the checks below need a filled entry.
    return e && e->contains("delta") && (*e)["bid"].is_number();
  }));
  auto e = md.cache.get_for_contract("SPXW", today, "5800", "CALL", 0.0);
  ASSERT_TRUE(e);
  EXPECT_TRUE((*e)["mark"].is_number());
  EXPECT_TRUE(e->contains("underlying"));
}

// Follows the reference counts. Setting the same focus again leaves AAPL at 1, while each
// watch_spx call adds a hold on the pinned SPX line.
TEST(MarketDataConnectionStreams, SpxIsPinnedAndAReleasedFocusIsReapedLater) {
  Md md;
  ASSERT_TRUE(md.up());
  md.conn->watch_spx();
  md.conn->watch_spx();
  md.conn->set_focus_underlying("AAPL");
  md.conn->set_focus_underlying("AAPL");  // only touches the line
  auto aapl = *md.sc.exchange.underlying("AAPL");
  auto spx = *md.sc.exchange.underlying("SPX");
  ASSERT_TRUE(md.conn->subscriptions().entry(aapl));
  EXPECT_EQ(md.conn->subscriptions().entry(aapl)->refcount, 1);
  EXPECT_TRUE(md.conn->subscriptions().entry(spx)->pinned);
  EXPECT_EQ(md.conn->subscriptions().entry(spx)->refcount, 2);

  double released_at = md.sc.clock.now();
  md.conn->set_focus_underlying("spxw");
  ASSERT_TRUE(md.conn->subscriptions().entry(aapl));
  // Moving the focus away only lowers the count to 0. The line stays open for now, so a quick
  // return to the symbol could still find it.
  EXPECT_EQ(md.conn->subscriptions().entry(aapl)->refcount, 0);
  auto aapl_cancel = [](const broker::JournalEntry& c) { return c.contract.symbol == "AAPL"; };
  ASSERT_TRUE(wait_until([&] { return md.sc.exchange.count("cancel_mkt_data", aapl_cancel) == 1; }));
  auto cancels = md.sc.exchange.journal("cancel_mkt_data");
  auto it = std::find_if(cancels.begin(), cancels.end(), aapl_cancel);
  ASSERT_NE(it, cancels.end());
  EXPECT_FALSE(md.conn->subscriptions().entry(aapl));
  // The broker's cancel must come between 45 and 51 s after the release: not at once, but not much
  // later than the line's time is up.
  EXPECT_GE(it->time - released_at, 45.0);
  EXPECT_LE(it->time - released_at, 50.0 + 1.0);
  EXPECT_TRUE(md.conn->subscriptions().entry(spx));
  EXPECT_EQ(md.conn->focused_symbol(), "SPXW");
}

TEST(MarketDataConnectionStreams, AQueuedFocusReturnsAtOnceBehindABusyWorkerAndAppliesTheLatestSymbol) {
  Md md;
  ASSERT_TRUE(md.up());
  md.probe->hang("matching_symbols");
  // Runs on its own thread, because the call blocks until the hung worker is released. The wait
  // below makes sure that the worker is really held before the focus requests are made.
  std::thread search([&] { md.conn->search_symbols("apple"); });
  ASSERT_TRUE(wait_until([&] { return md.probe->hanging("matching_symbols"); }));
  // Neither waits for the held worker; the two requests make one task.
  md.conn->request_focus_underlying("MSFT");
  md.conn->request_focus_underlying("aapl");
  // Reads the cache alone, so it answers at once even now; no AAPL price has arrived yet, hence
  // nothing.
  EXPECT_FALSE(md.conn->cached_underlying_price("AAPL"));
  // Must come before the join, or the search would never return.
  md.probe->release();
  search.join();
  ASSERT_TRUE(wait_until([&] { return md.conn->focused_symbol() == "AAPL"; }));
  // MSFT was replaced before the worker got to it, so the broker must never have been asked for
  // it.
  EXPECT_EQ(md.md_requests([](const broker::JournalEntry& e) { return e.contract.symbol == "MSFT"; }), 0);
  ASSERT_TRUE(wait_until([&] { return md.conn->cached_underlying_price("AAPL").has_value(); }));
  EXPECT_DOUBLE_EQ(*md.conn->cached_underlying_price("AAPL"), *md.cache.get_underlying_price("AAPL", 60.0));
  // An empty symbol releases the focus.
  md.conn->request_focus_underlying("");
  ASSERT_TRUE(wait_until([&] { return md.conn->focused_symbol().empty(); }));
  auto aapl = *md.sc.exchange.underlying("AAPL");
  // The entry is still there with no holders; releasing the focus does not close the line itself.
  EXPECT_EQ(md.conn->subscriptions().entry(aapl)->refcount, 0);
}

TEST(MarketDataConnectionStreams, AfterADropManagedLinesReturnOnceAndOptionsWithTheNextSync) {
  Md md;
  ASSERT_TRUE(md.up());
  const std::string today = md.sc.exchange.today();
  auto positions = Json::array({Md::position("SPXW", 5800, "C", today)});
  md.conn->watch_spx();
  md.conn->set_focus_underlying("MSFT");
  md.conn->sync_watchlist(positions);
  // Cleared before the drop, so the counts below cover only what the new link asked for.
  md.sc.exchange.clear_journal();
  md.sc.exchange.drop_client(11);
  // The first link is generation 1. Waiting for 2 as well as for "connected" avoids passing on the
  // old link before the drop is noticed.
  ASSERT_TRUE(wait_until([&] { return md.conn->generation() == 2 && md.conn->connected(); }));
  ASSERT_TRUE(wait_until([&] { return md.conn->managed_line_keys().size() == 2; }));
  // Exactly one request each: a second would mean that two paths had both restored the line.
  EXPECT_EQ(md.md_requests(is_spx_line), 1);
  EXPECT_EQ(md.md_requests([](const auto& e) { return e.contract.symbol == "MSFT"; }), 1);
  // Option streams are not restored by the link. They return when the watchlist is synced again,
  // which also means that no stale position is streamed.
  EXPECT_TRUE(md.conn->option_stream_keys().empty());
  EXPECT_EQ(md.conn->focused_symbol(), "MSFT");
  md.conn->sync_watchlist(positions);
  EXPECT_EQ(md.conn->option_stream_keys().size(), 1u);
}

// Without live data the link asks for market data type 3, delayed, once, and the flag travels with
// the price into the cache. The price check has a tolerance of 50 because the simulated index
// moves.
TEST(MarketDataConnectionStreams, SpxReachesTheCacheFlaggedDelayedWithoutLiveData) {
  broker::SimOptions opt;
  opt.live_data_entitled = false;
  Md md(opt);
  ASSERT_TRUE(md.up());
  md.conn->watch_spx();
  ASSERT_TRUE(wait_until([&] { return md.cache.get_underlying_delayed("SPX", 0.0).has_value(); }));
  EXPECT_EQ(md.cache.get_underlying_delayed("SPX", 0.0), true);
  EXPECT_NEAR(*md.cache.get_spx(0.0), 5800.0, 50.0);
  EXPECT_EQ(md.sc.exchange.count("set_market_data_type", [](const auto& e) { return e.detail == "3"; }), 1);
}

TEST(MarketDataConnectionLookups, ShapesAndBounds) {
  Md md({}, paced_stepping_clock());
  ASSERT_TRUE(md.up());
  Json matches;
  // The result is kept from inside the condition, so the checks below see the answer that ended
  // the wait. An empty answer may only mean that the lookup's wait ran out, so it is asked again.
  ASSERT_TRUE(wait_until([&] { return !(matches = md.conn->search_symbols("A")).empty(); }));
  EXPECT_LE(matches.size(), 20u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : matches[0].items()) keys.push_back(k);
  // The order of the keys belongs to the shape, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "name", "sec_type", "exchange", "currency", "con_id"}));
  auto aapl = std::find_if(matches.begin(), matches.end(), [](const Json& m) { return m["symbol"] == "AAPL"; });
  ASSERT_NE(aapl, matches.end());
  EXPECT_EQ((*aapl)["exchange"], "NASDAQ");
  EXPECT_TRUE((*aapl)["con_id"].is_number_integer());

  std::vector<std::string> expiries;
  ASSERT_TRUE(wait_until([&] { return !(expiries = md.conn->get_option_expiries("SPX")).empty(); }));
  ASSERT_GT(expiries.size(), 10u);
  // Expiries are text with year, month and day in that order, so sorting them as text sorts them
  // by date.
  EXPECT_TRUE(std::is_sorted(expiries.begin(), expiries.end()));
  EXPECT_EQ(expiries.front(), md.sc.exchange.today());  // the weekly of today is among them

  std::vector<double> strikes;
  ASSERT_TRUE(wait_until([&] { return !(strikes = md.conn->get_option_strikes("SPXW", expiries.front())).empty(); }));
  ASSERT_EQ(strikes.size(), 21u);
  EXPECT_TRUE(std::is_sorted(strikes.begin(), strikes.end()));
  EXPECT_LE(strikes.front(), 5800.0);
  EXPECT_GE(strikes.back(), 5800.0);

  // One strike more than a chain lookup accepts, to show that the thirteenth is dropped.
  std::vector<double> thirteen(strikes.begin(), strikes.begin() + 13);
  // A busy machine can let a lookup's wait run out (its empty result); ask again then.
  Json quotes;
  md.sc.exchange.clear_journal();
  ASSERT_TRUE(wait_until([&] {
    quotes = md.conn->get_chain_quotes("SPX — S&P 500", expiries.front(), thirteen);
    return !quotes.empty();
  }));
  ASSERT_EQ(quotes.size(), 12u) << quotes.dump();
  auto first = quotes.begin();
  // Quotes are keyed by the strike as text with two decimals, so 5800 is found under "5800.00";
  // the number itself is in "strike".
  EXPECT_EQ(first.key(), text::fixed(thirteen[0], 2));
  EXPECT_EQ((*first)["strike"], thirteen[0]);
  for (const char* side : {"call", "put"}) {
    ASSERT_TRUE(first->contains(side));
    for (const char* f : {"bid", "ask", "last"}) EXPECT_TRUE((*first)[side].contains(f));
    EXPECT_TRUE((*first)[side]["bid"].is_number());
  }
  // At most twelve strikes are asked of the broker.
  std::set<double> asked;
  // A set, because the call and the put share a strike and a repeated lookup asks for the same
  // ones again.
  for (const auto& e : md.sc.exchange.journal("req_mkt_data")) asked.insert(e.contract.strike);
  EXPECT_EQ(asked.size(), 12u);

  // The refresh itself hands nothing back; its result is read from the cache, and the refresh is
  // repeated until bars are there.
  ASSERT_TRUE(wait_until([&] {
    md.conn->refresh_spx_bars();
    return !md.cache.get_spx_bars().empty();
  }));
  ASSERT_TRUE(wait_until([&] {
    md.conn->refresh_contract_bars("SPXW", expiries.front(), 5800, "C", 15.0);
    return !md.cache.get_contract_bars(make_key("SPXW", expiries.front(), 5800, "C")).empty();
  }));
  int bars_before = md.sc.exchange.count("historical_bars");
  // Written SPX and CALL this time, which reach the same key as SPXW and C. The bars are far
  // younger than the interval given, so the broker must not be asked again.
  md.conn->refresh_contract_bars("SPX", expiries.front(), 5800.0, "CALL", 1e9);  // within its interval
  md.conn->refresh_spx_bars(1e9);
  EXPECT_EQ(md.sc.exchange.count("historical_bars"), bars_before);
  // Each poll keeps the focus line in use until its price is in the cache.
  ASSERT_TRUE(wait_until([&] { return md.conn->get_underlying_price("msft — Microsoft").has_value(); }));
  EXPECT_EQ(md.conn->focused_symbol(), "MSFT");
}

// Covers four ways for a lookup to come back empty: no link, a client that throws, an exchange
// that does not answer, and a search that throws. The caller gets an empty result in each and
// never an exception; failures of the strikes, chain and focus tasks also leave a line in the log.
TEST(MarketDataConnectionLookups, EmptyWhenDownAndDiagLinesOnFailures) {
  test::LogCapture logs;
  Md md;
  // Down: nothing is asked of any client.
  EXPECT_TRUE(md.conn->search_symbols("AAPL").empty());
  EXPECT_TRUE(md.conn->get_option_expiries("SPX").empty());
  EXPECT_TRUE(md.conn->get_option_strikes("SPX").empty());
  EXPECT_TRUE(md.conn->get_chain_quotes("SPX", "20260310", {5800}).empty());
  EXPECT_FALSE(md.conn->get_underlying_price("AAPL"));
  md.conn->sync_watchlist(Json::array({Md::position("SPXW", 5800, "C", "20260310")}));
  md.conn->watch_spx();
  md.conn->refresh_spx_bars();
  EXPECT_TRUE(md.sc.exchange.journal().empty());

  ASSERT_TRUE(md.up());
  // Persistent faults, asked again until the task ran (a busy machine may let
  // a wait run out first).
  const std::string today = md.sc.exchange.today();
  md.probe->throw_on("option_chain_params");
  // Each attempt has to return empty, and the log line ends the loop, because only that shows that
  // the task ran and failed instead of timing out.
  EXPECT_TRUE(wait_until([&] {
    EXPECT_TRUE(md.conn->get_option_strikes("SPX").empty());
    return logs.contains("[DIAG] strikes lookup failed for SPX: probe: option_chain_params");
  }));
  md.probe->throw_on("qualify_contracts");
  EXPECT_TRUE(wait_until([&] {
    EXPECT_TRUE(md.conn->get_chain_quotes("SPX", today, {5800}).empty());
    return logs.contains("[DIAG] chain bulk-qualify failed for SPX " + today + ": probe: qualify_contracts");
  }));
  EXPECT_TRUE(wait_until([&] {
    md.conn->set_focus_underlying("NVDA");
    return logs.contains("[DIAG] focus-underlying acquire failed for NVDA: probe: qualify_contracts");
  }));
  // A focus that could not be acquired is not recorded, so the symbol stays empty instead of
  // naming a line that does not exist.
  EXPECT_EQ(md.conn->focused_symbol(), "");
  // Removes the earlier faults, so that the empty result below comes from the stalled request
  // alone.
  md.probe->clear_faults();
  // A lookup whose wait runs out gives its empty result.
  md.sc.exchange.stall_requests("matching_symbols", true);
  EXPECT_TRUE(md.conn->search_symbols("AAPL").empty());
  md.sc.exchange.stall_requests("matching_symbols", false);
  md.probe->throw_on("matching_symbols");
  EXPECT_TRUE(md.conn->search_symbols("AAPL").empty());
}

// A worker busy for a long time must not be taken for a dead link: the generation stays 1, so
// there was no reconnect, and the SPX line is still managed.
TEST(MarketDataConnectionLookups, ALongLookupLeavesTheLinkAndStreamsUp) {
  test::LogCapture logs;
  Md md;
  ASSERT_TRUE(md.up());
  md.conn->watch_spx();
  // The chain parameters never answer: the task holds the worker for its 12 s.
  md.sc.exchange.stall_requests("option_chain_params", true);
  EXPECT_TRUE(md.conn->get_option_expiries("SPX").empty());
  // Has to be lifted before the last check, which expects the same lookup to succeed on the same
  // link.
  md.sc.exchange.stall_requests("option_chain_params", false);
  EXPECT_TRUE(md.conn->connected());
  EXPECT_EQ(md.conn->generation(), 1u);
  EXPECT_FALSE(logs.contains("heartbeat found link down"));
  EXPECT_EQ(md.conn->managed_line_keys().size(), 1u);
  EXPECT_TRUE(wait_until([&] { return !md.conn->get_option_expiries("SPX").empty(); }));
}

// The bridge and the data link are separate clients of one exchange. An order has to fill in each
// state of the data link: refused for its id, hung, and stopped. md's own connection is never
// started; the local one takes its port from the bridge.
TEST(MarketDataConnectionIsolation, ThePrimaryBridgeTradesWhileThisLinkIsHungOrClashing) {
  Md md;
  IBBridge bridge(md.settings, [&] { return std::make_unique<broker::SimClient>(md.sc.exchange); }, md.sc.clock);
  ASSERT_TRUE(bridge.connect(4002));
  // Declared after the bridge, so it is destroyed first; its port lambda refers to the bridge.
  MarketDataConnection conn([&] { return bridge.port(); }, md.settings,
                            [&] { return std::make_unique<test::ProbeClient>(md.sc.exchange, md.probe); },
                            md.sc.clock, md.cache);
  auto call = md.sc.spxw(5800, "C");
  md.sc.quote(call, 2.40, 2.50);
  // A buy at 2.50 meets the quoted ask of 2.50, so it can fill at once. value_or turns a failed
  // placement into a null trade, which counts as not filled, and the sleep gives the fill time to
  // come through.
  auto buy_fills = [&] {
    auto trade = bridge.place_order(call, test::limit_order("BUY", 1, 2.50, "iso")).value_or(nullptr);
    if (!trade) return false;
    bridge.sleep(1.0);
    return bridge.get_order_status(trade->order_id()) == "Filled";
  };

  // Clashing: the data link never takes signal trading's client id.
  md.settings.set("ib_data_client_id", 10);
  conn.start();
  EXPECT_TRUE(buy_fills());
  // Only the bridge's id 10 is connected: the data link stayed away and did not push the bridge
  // off.
  EXPECT_EQ(md.sc.exchange.connected_clients(), std::vector<int>{10});
  conn.stop();

  // Hung: the data link's client blocks inside a lookup; the bridge trades on.
  md.settings.set("ib_data_client_id", 11);
  conn.start();
  ASSERT_TRUE(wait_until([&] { return conn.connected(); }));
  // Shows that calls run on the link's own worker thread. The hang below therefore holds that
  // thread and not the one placing orders.
  EXPECT_EQ(conn.call([] { return current_thread_name(); }), "md-worker");
  md.probe->hang("matching_symbols");
  std::thread looker([&] { conn.search_symbols("AAPL"); });
  ASSERT_TRUE(wait_until([&] { return md.probe->hanging("matching_symbols"); }));
  EXPECT_TRUE(buy_fills());
  // Frees the blocked call, without which neither the join nor the stop that follows could finish.
  md.probe->clear_faults();
  looker.join();
  conn.stop();

  // Down: nothing of the data link is needed for an order.
  EXPECT_TRUE(buy_fills());
}

}  // namespace
}  // namespace morvane

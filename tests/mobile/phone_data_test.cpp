// The phone's market-data, manual trading and performance routes over real
// HTTP, against the program's services on the simulated exchange: each route
// with its connection absent, present but down, and up; mistyped query values;
// the bar refresh interval; the report periods; the trade-history CSV.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/time_util.h"
#include "marketdata/market_data_connection.h"
#include "mobile/controllers.h"
#include "mobile/phone_server_fixture.h"
#include "reports/trade_exporter.h"
#include "support/probe_client.h"
#include "support/trade_rows.h"

namespace morvane {
namespace {

using test::wait_until;

// The state a test asks of each isolated connection. DataWorld turns it into options: absent
// installs no factory, down installs one whose probe throws on connect, up one whose client goes
// through to the simulated exchange.
enum class Link { absent, down, up };
const char* name_of(Link l) { return l == Link::absent ? "absent" : l == Link::down ? "down" : "up"; }

constexpr const char* ACCOUNT = "DU1234567";
constexpr const char* SPX_TEXT =
    "SPX/SPXW are handled by the signal system and cannot be traded from the manual panel.";

// The phone server over the services with the two isolated connections as
// asked: none, one whose every connect fails, or one on the simulated exchange.
struct DataWorld {
  // The order of these members matters. The lambda given to f's constructor reads both probes and
  // md_cache, and md_cache is built on cache_clock, so all of them must stand above f. Destruction
  // runs the other way, so the services go before the cache and the clock they refer to.
  std::shared_ptr<test::ProbeControl> md_probe = std::make_shared<test::ProbeControl>();
  std::shared_ptr<test::ProbeControl> manual_probe = std::make_shared<test::ProbeControl>();
  // The cache's own clock moves only when a test moves it, so the ages of
  // bars and quotes are the test's to choose.
  VirtualClock cache_clock{[] {
    VirtualClock::Options o;
    o.auto_advance = false;
    o.start_epoch = test::SCENARIO_START;
    return o;
  }()};
  market_data_cache::Cache md_cache{cache_clock};
  test::PhoneServerFixture f;

  // The lambda changes the service options, and the body then waits until each connection has
  // really reached the state asked for. Without that wait a test could query a connection that has
  // not yet tried to connect and take its empty answer for the down case.
  DataWorld(Link md, Link manual)
      : f([&](app::ServicesOptions& o) {
          // Set before any client is made, so the very first connect already fails.
          if (md == Link::down) md_probe->throw_on("connect");
          if (manual == Link::down) manual_probe->throw_on("connect");
          // Wraps the fixture's own broker client in a probe. The inner factory is copied by value
          // because the connection calls the returned function later, when the reference o may no
          // longer be valid.
          auto client = [inner = o.broker_client](std::shared_ptr<test::ProbeControl> probe) {
            return [inner, probe] { return std::make_unique<test::ProbeClient>(inner(), probe); };
          };
          // Copied out as plain pointers so the factories below need not hold on to o, which is
          // only a reference parameter of this lambda.
          SettingsStore* settings = o.settings;
          Clock* clock = o.clock;
          if (md != Link::absent)
            o.make_market_data = [=, this](MarketDataConnection::PortGetter port, market_data_cache::Cache&) {
              // The cache offered by the caller is passed over for md_cache, while the connection
              // itself keeps the services' clock. Advancing cache_clock therefore ages the cached
              // entries without moving the time the connection runs by.
              return std::make_unique<MarketDataConnection>(port, *settings, client(md_probe), *clock, md_cache);
            };
          if (manual != Link::absent)
            o.make_manual_trade = [=, this](equity::ManualTradeConnection::PortGetter port) {
              return std::make_unique<equity::ManualTradeConnection>(port, *settings, client(manual_probe), *clock);
            };
        }) {
    if (md == Link::up) {
      EXPECT_TRUE(wait_until([&] { return f.services->market_data->connected(); }));
    }
    if (manual == Link::up) {
      EXPECT_TRUE(wait_until([&] { return f.services->manual_trade->connected(); }));
    }
    // A down connection has no state to wait for, so one counted connect call stands for "tried
    // and failed".
    if (md == Link::down) {
      EXPECT_TRUE(wait_until([&] { return md_probe->calls("connect") > 0; }));
    }
    if (manual == Link::down) {
      EXPECT_TRUE(wait_until([&] { return manual_probe->calls("connect") > 0; }));
    }
  }

  broker::SimExchange& exchange() { return f.sc.exchange; }
  // Counts journal entries of one kind sent by one client id. In these tests 11 selects the
  // market-data connection's traffic and 12 the manual trading connection's.
  int requests(const std::string& kind, int client_id) {
    return exchange().count(kind, [&](const broker::JournalEntry& e) { return e.client_id == client_id; });
  }
  // A status other than 200 fails the test but does not stop it, and the caller gets a null Json.
  // The check also runs inside wait_until loops, so one bad status during polling fails the test
  // even if a later poll succeeds.
  Json get(const std::string& target) {
    auto r = f.get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.status == 200 ? r.json() : Json();
  }
  Json post(const std::string& target, const Json& body = Json::object()) {
    auto r = f.post(target, body);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.status == 200 ? r.json() : Json();
  }
};

// What every market-data route answers when it has nothing to give.
struct EmptyCase {
  // Either "GET" or "POST"; the loop that uses it posts whatever is not "GET".
  const char* method;
  std::string target;
  Json answer;
};

// Absent and down differ in three answers. With no connection the symbol comes back as typed
// ("aapl") and focus and clear report ok false. A connection that is down still upper-cases the
// symbol and accepts focus and clear, since neither needs the broker to answer. The remaining
// routes give the same empty record for both.
std::vector<EmptyCase> empty_answers(Link link) {
  const bool absent = link == Link::absent;
  return {
      {"GET", "/api/underlying?symbol=aapl",
       Json{{"symbol", absent ? "aapl" : "AAPL"}, {"price", nullptr}, {"delayed", nullptr}}},
      {"GET", "/api/underlying", Json{{"symbol", ""}, {"price", nullptr}, {"delayed", nullptr}}},
      {"POST", "/api/underlying/focus?symbol=msft",
       absent ? Json{{"ok", false}} : Json{{"ok", true}, {"symbol", "MSFT"}}},
      {"POST", "/api/underlying/clear", Json{{"ok", !absent}}},
      {"GET", "/api/search-symbols?q=AAPL", Json{{"results", Json::array()}}},
      {"GET", "/api/chain/expiries?symbol=SPX", Json{{"expiries", Json::array()}}},
      {"GET", "/api/chain/strikes?symbol=SPX&expiry=20260310", Json{{"strikes", Json::array()}}},
      {"GET", "/api/chain/quotes?symbol=SPX&expiry=20260310&strikes=5800,5805", Json{{"quotes", Json::object()}}},
      {"GET", "/api/position-bars?symbol=SPXW&expiry=20260310&strike=5800&right=C", Json{{"bars", Json::array()}}},
      {"GET", "/api/spx", Json{{"price", nullptr}, {"bars", Json::array()}, {"delayed", nullptr}}},
  };
}

TEST(PhoneMarketData, AbsentOrDownConnectionsAnswerEmptyWithoutReachingTheBroker) {
  for (Link link : {Link::absent, Link::down}) {
    SCOPED_TRACE(name_of(link));
    DataWorld w(link, Link::absent);
    // Cleared after the world is up, so the count at the end covers what the routes caused and not
    // the start-up.
    w.exchange().clear_journal();
    for (const auto& k : empty_answers(link)) {
      SCOPED_TRACE(k.target);
      // Wrapped in std::string because comparing two const char* with == would compare addresses,
      // not text.
      auto r = std::string(k.method) == "GET" ? w.f.get(k.target) : w.f.post(k.target);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json(), k.answer);
    }
    EXPECT_EQ(w.exchange().count("", [](const broker::JournalEntry& e) { return e.client_id == 11; }), 0);
  }
}

TEST(PhoneMarketData, UpConnectionAnswersFromTheBrokerAndTheCache) {
  DataWorld w(Link::up, Link::absent);
  auto& md = *w.f.services->market_data;
  const std::string today = w.exchange().today();

  // The price comes once the focused line has ticked into the cache.
  Json und;
  // The first GET does the focusing itself, as no focus route has been called yet. Its answer may
  // still have a null price, so the route is polled until a tick has arrived.
  ASSERT_TRUE(wait_until([&] { return (und = w.get("/api/underlying?symbol=aapl"))["price"].is_number(); }));
  EXPECT_EQ(und["symbol"], "AAPL");
  EXPECT_EQ(und["delayed"], false);
  EXPECT_EQ(md.focused_symbol(), "AAPL");

  EXPECT_EQ(w.post("/api/underlying/focus?symbol=msft"), (Json{{"ok", true}, {"symbol", "MSFT"}}));
  EXPECT_EQ(md.focused_symbol(), "MSFT");
  EXPECT_EQ(w.post("/api/underlying/clear"), (Json{{"ok", true}}));
  // Clearing leaves an empty symbol rather than the one focused before.
  EXPECT_EQ(md.focused_symbol(), "");

  Json results;
  // Search, expiries and strikes may answer empty until the broker's reply is in, so each is
  // polled until it has content. An empty list therefore does not mean that nothing exists.
  ASSERT_TRUE(wait_until([&] { return !(results = w.get("/api/search-symbols?q=A")["results"]).empty(); }));
  EXPECT_LE(results.size(), 20u);
  EXPECT_TRUE(results[0].contains("con_id"));

  Json expiries;
  ASSERT_TRUE(wait_until([&] { return !(expiries = w.get("/api/chain/expiries?symbol=SPX")["expiries"]).empty(); }));
  // The list starts with the exchange's current day, so an expiry falling today is still offered.
  EXPECT_EQ(expiries.front(), today);
  Json strikes;
  ASSERT_TRUE(wait_until(
      [&] { return !(strikes = w.get("/api/chain/strikes?symbol=SPXW&expiry=" + today)["strikes"]).empty(); }));
  EXPECT_EQ(strikes.size(), 21u);

  Json spx;
  ASSERT_TRUE(wait_until([&] { return (spx = w.get("/api/spx"))["price"].is_number(); }));
  // The simulated index need not sit at one value, so the check takes a band, 5750 to 5850,
  // instead of an exact price.
  EXPECT_NEAR(spx["price"].get<double>(), 5800.0, 50.0);
  EXPECT_TRUE(spx["bars"].is_array());
  EXPECT_EQ(spx["delayed"], false);
}

TEST(PhoneMarketData, ChainQuotesSkipBlankStrikesAndAskForNoneWhenOneIsNotAFiniteNumber) {
  DataWorld w(Link::up, Link::absent);
  const std::string today = w.exchange().today();
  // The strikes for which option data was requested since the journal was last cleared. Being a
  // set, it counts a strike once however many requests were made for it.
  auto asked = [&] {
    std::set<double> s;
    for (const auto& e : w.exchange().journal("req_mkt_data"))
      if (e.client_id == 11 && e.contract.sec_type == "OPT") s.insert(e.contract.strike);
    return s;
  };
  const std::string base = "/api/chain/quotes?symbol=SPX&expiry=" + today + "&strikes=";
  Json quotes;
  ASSERT_TRUE(wait_until([&] {
    // Cleared on every round, so asked() afterwards shows just the requests of the round that
    // returned quotes, not those of earlier empty rounds.
    w.exchange().clear_journal();
    // The list splits into 5800, a space, 5805 and an empty tail. The two blanks are dropped and
    // do not spoil the valid strikes around them.
    return !(quotes = w.get(base + "5800,%20,5805,")["quotes"]).empty();
  }));
  std::vector<std::string> keys;
  for (const auto& [k, v] : quotes.items()) keys.push_back(k);
  // Quotes are keyed by the strike written with two decimals, so a client that sends 5800 must
  // look up "5800.00".
  EXPECT_EQ(keys, (std::vector<std::string>{"5800.00", "5805.00"}));
  EXPECT_EQ(asked(), (std::set<double>{5800, 5805}));

  // One bad entry rejects the whole list: for "5800,abc" not even 5800 is requested. The words nan
  // and inf are included because common number parsers accept them, so a check for parse failure
  // alone would let them through. The bad entry stands first in one case and last in the others,
  // so position does not matter.
  for (const char* strikes : {"5800,abc", "5800,nan", "inf,5800", "5800,-Infinity"}) {
    SCOPED_TRACE(strikes);
    w.exchange().clear_journal();
    EXPECT_EQ(w.get(base + strikes), (Json{{"quotes", Json::object()}}));
    EXPECT_TRUE(asked().empty());
  }
  // Without an expiry nothing is asked at all.
  EXPECT_EQ(w.get("/api/chain/quotes?symbol=SPX&strikes=5800"), (Json{{"quotes", Json::object()}}));
  EXPECT_TRUE(asked().empty());
}

TEST(PhoneMarketData, PositionBarsAreFetchedOncePerTwentySecondsAndAnsweredFromTheCache) {
  DataWorld w(Link::up, Link::absent);
  const std::string today = w.exchange().today();
  const std::string target = "/api/position-bars?symbol=SPXW&expiry=" + today + "&strike=5800&right=C";
  Json first;
  ASSERT_TRUE(wait_until([&] { return !(first = w.get(target))["bars"].empty(); }));
  // Exactly one request, however many polls it took for the bars to appear.
  EXPECT_EQ(w.requests("historical_bars", 11), 1);
  for (const char* k : {"t", "o", "h", "l", "c"}) EXPECT_TRUE(first["bars"][0].contains(k)) << k;
  // Within 20 s: the cached series, no request.
  w.cache_clock.advance(19.0);
  EXPECT_EQ(w.get(target), first);
  // SPX, 5800.0 and CALL must lead to the same cached series as SPXW, 5800 and C. If the cache
  // were keyed by the raw text, this call would send a second request and break the count below.
  EXPECT_EQ(w.get("/api/position-bars?symbol=SPX&expiry=" + today + "&strike=5800.0&right=CALL"), first);
  EXPECT_EQ(w.requests("historical_bars", 11), 1);
  // Past it: fetched again.
  w.cache_clock.advance(2.0);
  // The GET inside the loop is what triggers the refresh: 19 + 2 = 21 seconds have now passed,
  // just over the 20 second limit. The loop accepts two or more so that it ends even on an
  // overshoot, and the check after it then demands exactly two.
  EXPECT_TRUE(wait_until([&] {
    w.get(target);
    return w.requests("historical_bars", 11) >= 2;
  }));
  EXPECT_EQ(w.requests("historical_bars", 11), 2);
}

TEST(PhoneAnswers, NumbersThatAreNotFiniteAreWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Covers a number deep inside nested objects and one inside an array. The integer 1 and the text
  // "nan" must come through unchanged, because the replacement looks at numeric values and not at
  // words.
  const Json quote{{"5800.00", {{"strike", 5800.0}, {"call", {{"bid", nan}, {"ask", inf}, {"last", 2.5}}}}},
                   {"bars", Json::array({-inf, 1, "nan"})}};
  EXPECT_EQ(mobile::finite_json(quote),
            (Json{{"5800.00", {{"strike", 5800.0}, {"call", {{"bid", nullptr}, {"ask", nullptr}, {"last", 2.5}}}}},
                  {"bars", Json::array({nullptr, 1, "nan"})}}));
}

TEST(PhoneQueries, MistypedValuesAre422BeforeTheRouteRuns) {
  // Both connections are absent, where position-bars would otherwise answer 200 with no bars. A
  // 422 therefore has to come from the query check.
  DataWorld w(Link::absent, Link::absent);
  struct Case {
    std::string target;
    // The query parameter that must be named in the error's loc, as in ["query", "strike"].
    std::string field;
    const char* type;
  };
  // A strike of nan is refused although it can be read as a float, an empty value is not treated
  // as a missing one, and 1.5 is refused as an integer instead of being cut to 1.
  const std::vector<Case> bad{
      {"/api/position-bars?symbol=SPXW&strike=abc", "strike", "type_error.float"},
      {"/api/position-bars?symbol=SPXW&strike=nan", "strike", "type_error.float"},
      {"/api/position-bars?symbol=SPXW&strike=", "strike", "type_error.float"},
      {"/api/performance/daily?days=x", "days", "type_error.integer"},
      {"/api/performance/daily?days=1.5", "days", "type_error.integer"},
      {"/api/performance/strategy?days=soon", "days", "type_error.integer"},
  };
  for (const auto& k : bad) {
    SCOPED_TRACE(k.target);
    auto r = w.f.get(k.target);
    ASSERT_EQ(r.status, 422) << r.body;
    const Json detail = r.json()["detail"];
    // One bad value gives one error entry, so valid parameters in the same query, such as symbol,
    // are not reported.
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["loc"], (Json::array({"query", k.field})));
    EXPECT_EQ(detail[0]["type"], k.type);
  }
  // The last target decodes to a space followed by 7, which is still accepted as the integer 7.
  for (const char* good : {"/api/position-bars?symbol=SPXW&strike=5800.5", "/api/performance/daily?days=7",
                           "/api/performance/strategy?days=%207"})
    EXPECT_EQ(w.f.get(good).status, 200) << good;
}

TEST(PhonePerformance, PeriodsAreClampedAndReportedPerDayAndStrategy) {
  DataWorld w(Link::absent, Link::absent);
  LocalDB& db = *w.f.services->db;
  // One winning trade a day over 400 days, the newest two by strategy "b".
  const double day0 = *timeutil::parse_iso("2026-03-09");
  // There are 400 rows so that the 365 day cap is seen to cut the result; with fewer rows the data
  // would simply run out. Each close lies one hour after its day's start, so each day holds
  // exactly one trade.
  for (int i = 0; i < 400; ++i) {
    const double t = day0 - i * 86400.0;
    test::insert_trade_row(db, Json{{"signal_id", "p" + std::to_string(i)},
                                    {"state", "closed"},
                                    {"strategy_id", i < 2 ? "b" : "a"},
                                    {"fill_price", 1.0},
                                    {"fill_qty", 1},
                                    {"exit_price", 1.5},
                                    {"closed_at", timeutil::iso_utc(t + 3600.0)}});
  }
  struct Case {
    std::string query;
    std::size_t days;
  };
  // A missing value and 0 both mean 30 days, 1000 is cut to 365, and -5 is raised to 1. So 0
  // selects the default and is not clamped to the minimum as negative values are.
  for (const auto& k : std::vector<Case>{{"", 30}, {"?days=0", 30}, {"?days=1000", 365}, {"?days=2", 2}, {"?days=-5", 1}}) {
    SCOPED_TRACE(k.query);
    Json daily = w.get("/api/performance/daily" + k.query)["days"];
    ASSERT_EQ(daily.size(), k.days);
    // The newest day comes first. Its profit is (1.5 - 1.0) x 1 contract x 100 = 50.0, and one win
    // in one trade gives a rate of 100.0.
    EXPECT_EQ(daily[0], (Json{{"date", "2026-03-09"}, {"pnl", 50.0}, {"trades", 1}, {"wins", 1}, {"losses", 0},
                              {"win_rate", 100.0}}));
    Json strategies = w.get("/api/performance/strategy" + k.query)["strategies"];
    // With one trade a day, the trades summed over the strategies must equal the number of days.
    // This shows that both routes apply the same period.
    long long counted = 0;
    for (const auto& s : strategies) counted += s["trades"].get<long long>();
    EXPECT_EQ(counted, static_cast<long long>(k.days));
  }
  // The two newest trades belong to "b", so a two day period must leave "a" out altogether, not
  // list it with zero trades.
  Json two = w.get("/api/performance/strategy?days=2")["strategies"];
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0]["strategy"], "b");
}

TEST(PhonePerformance, TradeHistoryCsvCarriesItsHeadersAndALocalTimeFileName) {
  DataWorld w(Link::absent, Link::absent);
  // The tests run far from UTC, so a name made in UTC would show.
  const double t0 = w.f.sc.clock.now();
  // Fatal on purpose: in a zone with no offset the file name check below could not tell local time
  // from UTC.
  ASSERT_NE(timeutil::in_local_zone(t0).utc_offset_seconds, 0);
  test::insert_trade_row(*w.f.services->db, Json{{"signal_id", "x1"},
                                                 {"state", "closed"},
                                                 {"fill_price", 2.0},
                                                 {"fill_qty", 2},
                                                 {"exit_price", 2.5},
                                                 {"exit_reason", "tp, filled"},
                                                 {"closed_at", "2026-03-09T15:00:00+00:00"}});
  auto r = w.f.get("/api/export/trades.csv");
  const double t1 = w.f.sc.clock.now();
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.header("content-type"));
  // rfind with position 0 tests for a prefix, so a charset after the type is allowed.
  EXPECT_EQ(r.header("content-type")->rfind("text/csv", 0), 0u) << *r.header("content-type");
  ASSERT_TRUE(r.header("cache-control"));
  EXPECT_EQ(*r.header("cache-control"), "no-store");
  ASSERT_TRUE(r.header("content-disposition"));
  std::smatch m;
  const std::string disposition = *r.header("content-disposition");
  ASSERT_TRUE(std::regex_match(disposition, m,
                               std::regex(R"(attachment; filename="trade_history_(\d{4})(\d\d)(\d\d)_(\d\d)(\d\d)(\d\d)\.csv")")))
      << disposition;
  auto part = [&](int i) { return std::stoi(m[i].str()); };
  // Reads the six captured parts back as local time in the zone the tests run in. A name made in
  // UTC would land hours away from t0 and fail the bounds below.
  const auto named = timeutil::from_zone(part(1), part(2), part(3), part(4), part(5), part(6), "Pacific/Kiritimati");
  ASSERT_TRUE(named);
  // The name holds whole seconds, so t0 is rounded down first, and a second of slack is left at
  // either end. For t0 = 100.7 the earliest accepted time is 99.
  EXPECT_GE(*named, std::floor(t0) - 1);
  EXPECT_LE(*named, t1 + 1);

  std::string header;
  // Built from the exporter's own column list, so the test follows a change of columns but still
  // pins their order and the CRLF line ending.
  for (auto c : EXPORT_COLUMNS) header += (header.empty() ? "" : ",") + std::string(c);
  EXPECT_EQ(r.body.rfind(header + "\r\n", 0), 0u) << r.body;
  // The exit reason contains a comma, so it must be quoted or it would split into two columns.
  EXPECT_NE(r.body.find("\"tp, filled\""), std::string::npos) << r.body;
  // The row ends with profit and percentage: (2.5 - 2.0) x 2 x 100 = 100.0, and 0.5 on 2.0 is 25.0
  // percent.
  EXPECT_NE(r.body.find(",100.0,25.0\r\n"), std::string::npos) << r.body;
}

TEST(PhoneManual, RoutesForAbsentDownAndUpConnections) {
  // Symbol and action are in lower case on purpose: the order that reaches the exchange must carry
  // AAPL and BUY.
  const Json stock{{"symbol", "aapl"}, {"action", "buy"}, {"qty", 2}};
  const Json option{{"symbol", "AAPL"}, {"expiry", "20260313"}, {"strike", 190}, {"right", "C"}, {"action", "BUY"},
                    {"qty", 1}};
  const Json close{{"con_id", 265598}};
  {
    SCOPED_TRACE("absent");
    DataWorld w(Link::absent, Link::absent);
    // Status and positions answer 200 even without a connection, so a page can show that trading
    // is unavailable; just the routes that act give 503.
    EXPECT_EQ(w.get("/api/manual/status"), (Json{{"available", false}}));
    EXPECT_EQ(w.get("/api/manual/positions"), (Json{{"available", false}, {"positions", Json::array()}}));
    for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
             {"/api/manual/stock", stock}, {"/api/manual/option", option}, {"/api/manual/close", close}}) {
      auto r = w.f.post(path, body);
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(r.json(), (Json{{"detail", "Manual trading unavailable"}})) << path;
    }
    // The body is checked before the connection is looked for.
    auto r = w.f.post("/api/manual/stock", Json{{"symbol", "AAPL"}, {"action", "BUY"}, {"qty", "two"}});
    EXPECT_EQ(r.status, 422) << r.body;
  }
  {
    SCOPED_TRACE("down");
    DataWorld w(Link::absent, Link::down);
    EXPECT_EQ(w.get("/api/manual/status"), (Json{{"available", false}}));
    EXPECT_EQ(w.get("/api/manual/positions"), (Json{{"available", false}, {"positions", Json::array()}}));
    // With a connection that is down the request succeeds as HTTP, status 200, and the failure is
    // in the record. A caller must therefore check "ok" as well as the status.
    const Json down{{"ok", false}, {"error", "Manual trading connection is not available."}};
    EXPECT_EQ(w.post("/api/manual/stock", stock), down);
    EXPECT_EQ(w.post("/api/manual/option", option), down);
    EXPECT_EQ(w.post("/api/manual/close", close), down);
  }
  {
    SCOPED_TRACE("up");
    DataWorld w(Link::absent, Link::up);
    auto& ex = w.exchange();
    const auto msft = *ex.underlying("MSFT");
    // A long position of 10 shares, placed before the first query. The close order further down
    // takes its side and size from it.
    ex.set_position(ACCOUNT, msft, 10, 400.0);
    // The orders sent by the manual trading client alone, so orders from other parts of the
    // services cannot disturb the counts.
    auto placed = [&] {
      return w.f.sc.orders_sent([](const broker::JournalEntry& e) { return e.client_id == 12; });
    };
    EXPECT_EQ(w.get("/api/manual/status"), (Json{{"available", true}}));
    Json positions;
    ASSERT_TRUE(wait_until([&] { return !(positions = w.get("/api/manual/positions")["positions"]).empty(); }));
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0]["symbol"], "MSFT");
    // A stock has no strike, and the record says so with null instead of 0.
    EXPECT_TRUE(positions[0]["strike"].is_null());

    Json bought = w.post("/api/manual/stock", stock);
    ASSERT_EQ(bought["ok"], true) << bought.dump();
    EXPECT_EQ(bought["symbol"], "AAPL");
    ASSERT_EQ(placed().size(), 1u);
    EXPECT_EQ(placed().back().order.action, "BUY");
    EXPECT_DOUBLE_EQ(placed().back().order.total_quantity, 2);
    EXPECT_EQ(placed().back().order.order_type, "MKT");
    // The reference in the answer is the one on the order, so the caller can match the two.
    EXPECT_EQ(placed().back().order.order_ref, bought["order_ref"]);

    Json limit_option = option;
    limit_option.update(Json{{"order_type", "LMT"}, {"limit_price", 1.25}});
    Json opt = w.post("/api/manual/option", limit_option);
    ASSERT_EQ(opt["ok"], true) << opt.dump();
    EXPECT_EQ(placed().back().contract.sec_type, "OPT");
    EXPECT_EQ(placed().back().order.order_type, "LMT");
    EXPECT_DOUBLE_EQ(placed().back().order.lmt_price, 1.25);

    // The body names just the contract. Side and quantity come from the position held: long 10
    // gives SELL 10, and no order type or price is needed.
    Json closed = w.post("/api/manual/close", Json{{"con_id", msft.con_id}});
    ASSERT_EQ(closed["ok"], true) << closed.dump();
    EXPECT_EQ(placed().back().contract.con_id, msft.con_id);
    EXPECT_EQ(placed().back().order.action, "SELL");
    EXPECT_DOUBLE_EQ(placed().back().order.total_quantity, 10);

    // The connection's own refusals are answered as its record, status 200.
    const std::size_t sent = placed().size();
    EXPECT_EQ(w.post("/api/manual/stock", Json{{"symbol", "spx"}, {"action", "BUY"}, {"qty", 1}}),
              (Json{{"ok", false}, {"error", SPX_TEXT}}));
    EXPECT_EQ(w.post("/api/manual/close", Json{{"con_id", 1}}), (Json{{"ok", false}, {"error", "Position not found."}}));
    EXPECT_EQ(placed().size(), sent);

    // A field outside its choices is the request's fault: 422 with the
    // connection's text, and nothing sent.
    struct Refused {
      std::string path;
      Json body;
      std::string detail;
    };
    // Near misses: LIMIT for LMT here, and "call" for C just after. The order routes take the
    // exact codes, while the position-bars route also accepts CALL.
    Json limit_word = stock;
    limit_word.update(Json{{"order_type", "LIMIT"}, {"limit_price", 187.5}});
    Json call_word = option;
    call_word["right"] = "call";
    // The connection is up here, so a 422 cannot be put down to a missing link. The close case
    // names a contract that exists, which leaves its order type as the one thing to refuse.
    for (const auto& k : std::vector<Refused>{
             {"/api/manual/stock", Json{{"symbol", "AAPL"}, {"action", ""}, {"qty", 1}}, "Action must be BUY or SELL."},
             {"/api/manual/stock", limit_word, "Order type must be MKT or LMT."},
             {"/api/manual/option", call_word, "Right must be C or P."},
             {"/api/manual/close", Json{{"con_id", msft.con_id}, {"order_type", "LIMIT"}, {"limit_price", 1.0}},
              "Order type must be MKT or LMT."}}) {
      auto r = w.f.post(k.path, k.body);
      EXPECT_EQ(r.status, 422) << k.path << " " << r.body;
      EXPECT_EQ(r.json(), (Json{{"detail", k.detail}})) << k.path;
    }
    EXPECT_EQ(placed().size(), sent);
  }
}

}  // namespace
}  // namespace morvane

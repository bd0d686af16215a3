// The manual trading connection on the simulated exchange (the primary
// bridge's, the data link's and its own client ids on one account): the
// refusals in the order of their checks, the orders and closes as the
// exchange receives them, the positions it reports, and what a time-out
// leaves behind.
#include "equity/manual_trade_connection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/sim_client.h"
#include "support/fake_settings.h"
#include "support/probe_client.h"
#include "support/scoped_log_level.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane::equity {
namespace {

using test::wait_until;

constexpr const char* SPX_TEXT =
    "SPX/SPXW are handled by the signal system and cannot be traded from the manual panel.";
constexpr const char* ACCOUNT = "DU1234567";
constexpr const char* AAPL_EXPIRY = "20260313";  // the Friday of the scenario's week

VirtualClock::Options stepping_clock() {
  auto o = test::scenario_clock();
  o.step = 0.01;
  o.real_slice_ms = 2;
  return o;
}

struct Manual {
  test::SimScenario sc{stepping_clock()};
  test::FakeSettings settings;
  std::shared_ptr<test::ProbeControl> probe = std::make_shared<test::ProbeControl>();
  test::ScopedLogLevel dbg{"core.features.manual_trade_connection", log::Level::Debug};
  test::LogCapture logs;
  std::unique_ptr<ManualTradeConnection> conn;

  Manual() {
    conn = std::make_unique<ManualTradeConnection>(
        [] { return 0; }, settings, [this] { return std::make_unique<test::ProbeClient>(sc.exchange, probe); },
        sc.clock);
  }
  ~Manual() {
    probe->release();
    conn.reset();
    if (::testing::Test::HasFailure())
      for (auto& l : logs.handler().lines()) printf("LOG %s\n", l.c_str());
  }
  bool up() {
    conn->start();
    return wait_until([&] { return conn->connected(); });
  }
  // Connected without the supervisor, so no link check tears down a worker a
  // test holds up on purpose.
  bool connect_once() {
    return conn->connect_once();
  }
  std::vector<broker::JournalEntry> placed() const {
    return sc.orders_sent([](const broker::JournalEntry& e) { return e.client_id == 12; });
  }
  broker::Contract stock(const std::string& symbol) const { return *sc.exchange.underlying(symbol); }
};

std::string error_of(const Json& r) { return r.value("ok", true) ? std::string("<ok>") : r.value("error", ""); }

TEST(ManualTradeRefusals, InTheOrderOfTheChecksAndNothingQueuedWhileDisconnected) {
  Manual m;
  auto& c = *m.conn;
  struct Case {
    const char* name;
    std::function<Json()> call;
    std::string error;
  };
  const std::vector<Case> cases{
      {"empty symbol before quantity", [&] { return c.place_stock("  ", "BUY", 0); }, "Symbol is required."},
      {"spx trimmed and upper-cased", [&] { return c.place_stock(" spx ", "BUY", 0); }, SPX_TEXT},
      {"spxw option", [&] { return c.place_option("SPXW", AAPL_EXPIRY, 5800, "C", "BUY", 1); }, SPX_TEXT},
      {"zero quantity", [&] { return c.place_stock("AAPL", "BUY", 0); }, "Quantity must be positive."},
      {"negative quantity", [&] { return c.place_option("AAPL", AAPL_EXPIRY, 190, "C", "BUY", "-3"); },
       "Quantity must be positive."},
      {"quantity no number", [&] { return c.place_stock("AAPL", "BUY", "ten"); }, "Quantity must be a whole number."},
      {"strike no number", [&] { return c.place_option("AAPL", AAPL_EXPIRY, "x", "C", "BUY", 1); },
       "Strike must be a number."},
      {"stock while down", [&] { return c.place_stock("aapl", "BUY", 1); },
       "Manual trading connection is not available."},
      {"option while down", [&] { return c.place_option("AAPL", AAPL_EXPIRY, 190, "C", "BUY", 1); },
       "Manual trading connection is not available."},
      {"close while down", [&] { return c.close_position(265598); }, "Manual trading connection is not available."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Json r = k.call();
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", k.error}}));
  }
  EXPECT_TRUE(c.get_positions().empty());
  // Nothing was queued: no worker, no request at the exchange.
  EXPECT_FALSE(c.worker_running());
  EXPECT_TRUE(m.sc.exchange.journal().empty());
}

TEST(ManualTradeOrders, StockAndOptionOrdersReachTheExchangeWithTheirSideTypeAndReference) {
  Manual m;
  ASSERT_TRUE(m.up());
  auto& c = *m.conn;
  struct Case {
    const char* action;
    std::string side;
    double limit;  // away from the market, so nothing fills
  };
  const std::vector<Case> actions{{"buy", "BUY", 100.0}, {" Buy ", "BUY", 100.0}, {"BUY", "BUY", 100.0},
                                  {"sell", "SELL", 300.0}, {"SELL ", "SELL", 300.0}};
  for (const auto& k : actions) {
    SCOPED_TRACE(k.action);
    const auto before = m.placed().size();
    Json r = c.place_stock(" aapl ", k.action, "2", "lmt", k.limit);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(r["symbol"], "AAPL");
    auto sent = m.placed();
    ASSERT_EQ(sent.size(), before + 1);
    const auto& e = sent.back();
    EXPECT_EQ(e.order.action, k.side);
    EXPECT_EQ(e.order.order_type, "LMT");
    EXPECT_DOUBLE_EQ(e.order.lmt_price, k.limit);
    EXPECT_DOUBLE_EQ(e.order.total_quantity, 2);
    // The reference the caller got is the one on the exchange's order.
    EXPECT_EQ(e.order.order_ref, r["order_ref"]);
    EXPECT_EQ(e.contract.sec_type, "STK");
    EXPECT_EQ(e.contract.con_id, 265598);  // qualified
    EXPECT_TRUE(e.order.tif.empty() || e.order.tif == "DAY");
    EXPECT_TRUE(e.order.account == ACCOUNT || e.order.account.empty());
  }

  // An option order, market: the right in any case, qualified contract.
  Json r = c.place_option("aapl", AAPL_EXPIRY, "190", " c ", "BUY", 1, " mkt ");
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  const auto sent_now = m.placed();
  ASSERT_FALSE(sent_now.empty());
  const auto& e = sent_now.back();
  EXPECT_EQ(e.contract.sec_type, "OPT");
  EXPECT_EQ(e.contract.right, "C");
  EXPECT_DOUBLE_EQ(e.contract.strike, 190);
  EXPECT_EQ(e.contract.last_trade_date, AAPL_EXPIRY);
  EXPECT_NE(e.contract.con_id, 0);
  EXPECT_EQ(e.order.order_type, "MKT");
  EXPECT_FALSE(r["status"].get<std::string>().empty());

  // A limit without a positive price is refused on the worker, nothing sent.
  const auto before = m.placed().size();
  for (std::optional<double> limit : {std::optional<double>(), std::optional<double>(0.0)}) {
    EXPECT_EQ(error_of(c.place_stock("AAPL", "BUY", 1, "LMT", limit)), "Limit price required for a limit order.");
    EXPECT_EQ(error_of(c.place_option("AAPL", AAPL_EXPIRY, 190, "P", "BUY", 1, "LMT", limit)),
              "Limit price required for a limit order.");
  }
  EXPECT_EQ(m.placed().size(), before);
}

// An action, order type or right outside its choices is refused with its
// text and nothing reaches the exchange: no empty action taken for a SELL, no
// "LIMIT" for a market order, no "call" or "X" for a put.
TEST(ManualTradeRefusals, FieldsOutsideTheirChoicesAreRefusedAndNothingIsSent) {
  Manual m;
  ASSERT_TRUE(m.up());
  auto& c = *m.conn;
  constexpr const char* ACTION = "Action must be BUY or SELL.";
  constexpr const char* TYPE = "Order type must be MKT or LMT.";
  constexpr const char* RIGHT = "Right must be C or P.";
  struct Case {
    const char* name;
    std::function<Json()> call;
    std::string error;
  };
  const std::vector<Case> cases{
      {"empty action", [&] { return c.place_stock("AAPL", "", 1); }, ACTION},
      {"blank action", [&] { return c.place_stock("AAPL", "  ", 1); }, ACTION},
      {"first letter only", [&] { return c.place_stock("AAPL", "b", 1); }, ACTION},
      {"other word", [&] { return c.place_stock("AAPL", "short", 1); }, ACTION},
      {"option action", [&] { return c.place_option("AAPL", AAPL_EXPIRY, 190, "C", "S", 1); }, ACTION},
      {"LIMIT with a price", [&] { return c.place_stock("AAPL", "BUY", 1, "LIMIT", 187.5); }, TYPE},
      {"empty type", [&] { return c.place_stock("AAPL", "BUY", 1, ""); }, TYPE},
      {"stop type", [&] { return c.place_option("AAPL", AAPL_EXPIRY, 190, "C", "BUY", 1, "STP", 1.0); }, TYPE},
      {"close LIMIT", [&] { return c.close_position(265598, "LIMIT", 187.5); }, TYPE},
      {"right word", [&] { return c.place_option("AAPL", AAPL_EXPIRY, 190, "call", "BUY", 1); }, RIGHT},
      {"right other letter", [&] { return c.place_option("AAPL", AAPL_EXPIRY, 190, "X", "BUY", 1); }, RIGHT},
      {"empty right", [&] { return c.place_option("AAPL", AAPL_EXPIRY, 190, "", "BUY", 1); }, RIGHT},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.call(), (Json{{"ok", false}, {"error", k.error}}));
  }
  EXPECT_TRUE(m.placed().empty());
  EXPECT_EQ(m.sc.exchange.count("modify_order"), 0);

  // The same choices in any case and with blanks are taken.
  Json put = c.place_option("AAPL", AAPL_EXPIRY, 190, " p ", " Buy ", 1, "Lmt", 0.05);
  ASSERT_TRUE(put.value("ok", false)) << put.dump();
  const auto sent = m.placed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.back().contract.right, "P");
  EXPECT_EQ(sent.back().order.action, "BUY");
  EXPECT_EQ(sent.back().order.order_type, "LMT");
}

TEST(ManualTradeOrders, ReferencesCarryTheSecondsAndACounterSoTwoInOneSecondDiffer) {
  Manual m;
  const std::regex form("MANUAL_([0-9]{1,5})_([0-9]+)");
  std::vector<std::string> refs;
  for (int i = 0; i < 3; ++i) refs.push_back(m.conn->next_order_ref());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    std::smatch g;
    ASSERT_TRUE(std::regex_match(refs[i], g, form)) << refs[i];
    const auto seconds = static_cast<long long>(std::floor(m.sc.clock.now())) % 100000;
    EXPECT_LE(std::abs(std::stoll(g[1]) - seconds), 1);
    EXPECT_EQ(g[1].str().size() > 1 && g[1].str().front() == '0', false);  // no leading zeros
    EXPECT_EQ(std::stoull(g[2]), i + 1);
  }
  EXPECT_NE(refs[0], refs[1]);
}

TEST(ManualTradeOrders, TheGuardRunsAgainOnTheQualifiedContract) {
  Manual m;
  ASSERT_TRUE(m.up());
  // A gateway that qualifies the asked symbol as the index's.
  m.probe->set_qualify_edit([](std::vector<broker::Contract>& cs) {
    for (auto& c : cs) {
      c.symbol = "SPX";
      c.con_id = 416904;
    }
  });
  EXPECT_EQ(error_of(m.conn->place_stock("AAPL", "BUY", 1)), SPX_TEXT);
  EXPECT_EQ(error_of(m.conn->place_option("AAPL", AAPL_EXPIRY, 190, "C", "BUY", 1)), SPX_TEXT);
  EXPECT_TRUE(m.placed().empty());
}

TEST(ManualTradePositions, ReportedWithoutSpxOrFlatAndClosedWholeOnTheOtherSide) {
  Manual m;
  auto& ex = m.sc.exchange;
  const auto aapl = m.stock("AAPL");
  const auto msft = m.stock("MSFT");
  const auto call = ex.option("AAPL", AAPL_EXPIRY, 190, "C");
  const auto spxw = m.sc.spxw(5800, "C");
  ex.set_position(ACCOUNT, aapl, 100, 187.25);
  ex.set_position(ACCOUNT, msft, 10.5, 400.0);
  ex.set_position(ACCOUNT, call, -3, 520.0);
  ex.set_position(ACCOUNT, spxw, 2, 250.0);
  ASSERT_TRUE(m.up());

  auto positions = m.conn->get_positions();
  ASSERT_EQ(positions.size(), 3u);
  std::map<long, Json> by_id;
  for (const auto& p : positions) by_id[p["con_id"].get<long>()] = p;
  ASSERT_TRUE(by_id.count(aapl.con_id) && by_id.count(msft.con_id) && by_id.count(call.con_id));
  const Json& stock = by_id[aapl.con_id];
  EXPECT_EQ(stock["symbol"], "AAPL");
  EXPECT_EQ(stock["sec_type"], "STK");
  EXPECT_EQ(stock["right"], "");
  EXPECT_TRUE(stock["strike"].is_null());
  EXPECT_DOUBLE_EQ(stock["qty"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(stock["avg_cost"].get<double>(), 187.25);
  std::vector<std::string> keys;
  for (auto it = stock.begin(); it != stock.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "sec_type", "right", "strike", "expiry", "qty", "avg_cost",
                                            "con_id"}));
  const Json& opt = by_id[call.con_id];
  EXPECT_EQ(opt["sec_type"], "OPT");
  EXPECT_EQ(opt["right"], "C");
  EXPECT_DOUBLE_EQ(opt["strike"].get<double>(), 190);
  EXPECT_EQ(opt["expiry"], AAPL_EXPIRY);
  EXPECT_DOUBLE_EQ(opt["qty"].get<double>(), -3);

  // Closes: the short option with BUY 3, the 10.5 shares with SELL 10, each on
  // the reported contract with SMART for its missing exchange.
  struct Close {
    long con_id;
    std::string side;
    double qty;
  };
  for (const auto& k : std::vector<Close>{{call.con_id, "BUY", 3}, {msft.con_id, "SELL", 10}}) {
    SCOPED_TRACE(k.con_id);
    Json r = m.conn->close_position(static_cast<long long>(k.con_id));
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const auto sent_now = m.placed();
    ASSERT_FALSE(sent_now.empty());
    const auto& e = sent_now.back();
    EXPECT_EQ(e.contract.con_id, k.con_id);
    EXPECT_EQ(e.order.action, k.side);
    EXPECT_DOUBLE_EQ(e.order.total_quantity, k.qty);
    EXPECT_EQ(e.order.order_type, "MKT");
    EXPECT_EQ(e.order.order_ref, r["order_ref"]);
    EXPECT_NE(r["status"], "Inactive");
  }

  const auto before = m.placed().size();
  EXPECT_EQ(error_of(m.conn->close_position(static_cast<long long>(spxw.con_id))),
            "Refusing to act on an SPX/SPXW position.");
  EXPECT_EQ(error_of(m.conn->close_position(999999)), "Position not found.");
  EXPECT_EQ(error_of(m.conn->close_position(static_cast<long long>(aapl.con_id), "lmt")), "Limit price required.");
  EXPECT_EQ(error_of(m.conn->close_position("abc")), "Contract id must be a whole number.");
  EXPECT_EQ(m.placed().size(), before);
}

TEST(ManualTradeTimeouts, AQueuedOrderThatTimedOutNeverReachesTheExchange) {
  Manual m;
  ASSERT_TRUE(m.connect_once());
  m.probe->hang("qualify_contracts");
  Json first, second;
  std::thread a([&] { first = m.conn->place_stock("AAPL", "BUY", 1); });
  ASSERT_TRUE(wait_until([&] { return m.probe->hanging("qualify_contracts"); }));
  std::thread b([&] { second = m.conn->place_stock("MSFT", "BUY", 1); });
  a.join();
  b.join();
  EXPECT_EQ(error_of(first), "Manual task timed out after 15.0s");
  EXPECT_EQ(error_of(second), "Manual task timed out after 15.0s");
  m.probe->release();
  // The running one learns its caller left and sends nothing; the queued one is skipped.
  ASSERT_TRUE(wait_until([&] { return m.logs.contains("not sent: its caller stopped waiting"); }));
  ASSERT_TRUE(m.conn->connected());
  Json third = m.conn->place_stock("NVDA", "BUY", 1);
  ASSERT_TRUE(third.value("ok", false)) << third.dump();
  auto sent = m.placed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].contract.symbol, "NVDA");
}

TEST(ManualTradeTimeouts, AnOrderHandedToTheClientBeforeTheTimeOutIsLoggedAsMayStillReachTheBroker) {
  Manual m;
  ASSERT_TRUE(m.connect_once());
  m.probe->hang("place_order");
  Json r = m.conn->place_stock("AAPL", "BUY", 1);
  EXPECT_EQ(error_of(r), "Manual task timed out after 15.0s");
  ASSERT_TRUE(m.logs.contains("may still reach the broker after its time-out"));
  const std::regex line(".*Manual order (MANUAL_[0-9]+_1) may still reach the broker after its time-out.*");
  std::string ref;
  for (const auto& l : m.logs.handler().lines()) {
    std::smatch g;
    if (std::regex_match(l, g, line)) ref = g[1];
  }
  ASSERT_FALSE(ref.empty());
  m.probe->release();
  ASSERT_TRUE(wait_until([&] { return m.placed().size() == 1; }));
  EXPECT_EQ(m.placed()[0].order.order_ref, ref);
}

TEST(ManualTradeOrders, AnOrderTheBrokerRefusesAtOnceAnswersNotOk) {
  Manual m;
  ASSERT_TRUE(m.up());
  m.sc.exchange.reject_next_orders(1, 201, "Order rejected - reason:test refusal");
  Json r = m.conn->place_stock("AAPL", "BUY", 1);
  EXPECT_FALSE(r.value("ok", true)) << r.dump();
  EXPECT_NE(error_of(r).find("test refusal"), std::string::npos) << r.dump();
}

}  // namespace
}  // namespace morvane::equity

// Connection, threading and fault behaviour of the simulated gateway, seen
// through the broker::Client interface.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "broker/client_scenario.h"
#include "broker/errors.h"
#include "support/sim_scenario.h"

namespace morvane::broker {
namespace {

using test::ClientScenario;
using test::SimScenario;

// What holds for either client; the SimConnection tests below drive a
// SimClient itself or need its virtual clock.
class SimConnectionOverClients : public ::testing::TestWithParam<test::ClientKind> {};
// Each TEST_P of this suite runs twice, once as Sim and once as Wire.
MORVANE_OVER_BOTH_CLIENTS(SimConnectionOverClients);

// Three kinds of refusal give CONNECT_FAIL at once, while a hanging port uses up the time-out. The
// same client object goes through all the failures and then connects, so a failed attempt must
// leave nothing behind that blocks the next.
TEST(SimConnection, PortsAcceptRefuseOrHang) {
  SimScenario sc;
  sc.exchange.set_port(4001, PortMode::refuse);
  sc.exchange.set_port(7497, PortMode::hang);
  SimClient sim(sc.exchange);
  Client& c = sim;

  auto refused = c.connect("127.0.0.1", 4001, 10, 5.0);
  EXPECT_EQ(refused.error().code, err::CONNECT_FAIL);
  auto unknown_port = c.connect("127.0.0.1", 5555, 10, 5.0);
  EXPECT_EQ(unknown_port.error().code, err::CONNECT_FAIL);
  // Port 4002 accepts on the local host; here it is the other host that makes it fail.
  auto remote = c.connect("10.0.0.1", 4002, 10, 5.0);
  EXPECT_EQ(remote.error().code, err::CONNECT_FAIL);

  double t0 = sc.clock.monotonic();
  auto hung = c.connect("127.0.0.1", 7497, 10, 5.0);
  EXPECT_FALSE(hung.ok());
  // Code 0 sets a time-out apart from an error the broker reported.
  EXPECT_EQ(hung.error().code, 0);
  EXPECT_NEAR(sc.clock.monotonic() - t0, 5.0, 0.01);  // waited the whole time-out
  EXPECT_FALSE(c.is_connected());

  ASSERT_TRUE(c.connect("127.0.0.1", 4002, 10, 5.0).ok());
  EXPECT_TRUE(c.is_connected());
  EXPECT_EQ(c.managed_accounts(), std::vector<std::string>{"DU1234567"});
  EXPECT_EQ(sc.exchange.connected_clients(), std::vector<int>{10});
}

// The refused client stays usable and connects with the same id as soon as the holder has left. No
// run() is needed in between.
TEST(SimConnection, DuplicateClientIdGetsClientIdInUse) {
  SimScenario sc;
  auto first = sc.connect(10);
  SimClient second_sim(sc.exchange);
  Client& second = second_sim;
  auto r = second.connect("127.0.0.1", 4002, 10, 5.0);
  EXPECT_EQ(r.error().code, err::CLIENT_ID_IN_USE);
  EXPECT_EQ(r.error().text, err::CLIENT_ID_IN_USE_TEXT);
  // Once the first leaves, the id is free again.
  first->disconnect();
  EXPECT_TRUE(second.connect("127.0.0.1", 4002, 10, 5.0).ok());
}

TEST_P(SimConnectionOverClients, SeveralAccountsAndPaperLivePrefixes) {
  ClientScenario sc{GetParam()};
  // The accounts added here take the place of the default DU1234567, which is not in the list
  // below.
  sc.exchange.add_account("U7654321", 50000);
  sc.exchange.add_account("DU1111111", 20000);
  auto c = sc.connect(10);
  EXPECT_EQ(c->managed_accounts(), (std::vector<std::string>{"U7654321", "DU1111111"}));
  // With several accounts an order must name one.
  auto contract = sc.spxw(5800, "C");
  sc.quote(contract, 2.40, 2.50);
  std::vector<BrokerError> errors;
  c->on_error.connect([&](const BrokerError& e) { errors.push_back(e); });
  // The order is accepted for sending and a trade comes back; the refusal arrives during run(), as
  // an error and the status Inactive.
  auto t = c->place_order(contract, test::limit_order("BUY", 1, 2.50));
  c->run(1);
  EXPECT_EQ(t.value()->status(), "Inactive");
  // An assertion that stops the test, because back() on an empty vector is undefined.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, err::ALLOCATION_REQUIRED);
  auto named = test::limit_order("BUY", 1, 2.50);
  named.account = "DU1111111";
  auto t2 = c->place_order(contract, named);
  c->run(1);
  EXPECT_EQ(t2.value()->status(), "Filled");
  EXPECT_EQ(sc.exchange.position(contract, "DU1111111"), 1);
  EXPECT_EQ(sc.exchange.position(contract, "U7654321"), 0);
}

TEST(SimConnection, EventsArriveOnlyInsideRunOnTheCallingThread) {
  SimScenario sc;
  auto c = sc.connect(10);
  auto contract = sc.spxw(5800, "C");
  sc.quote(contract, 2.40, 2.50);
  // Atomic so that a handler called on the wrong thread would be reported as a failure and not be
  // a data race in the test itself.
  std::atomic<int> events{0};
  std::atomic<bool> wrong_thread{false};
  std::thread::id owner = std::this_thread::get_id();
  auto count = [&] {
    ++events;
    if (std::this_thread::get_id() != owner) wrong_thread = true;
  };
  c->on_order_status.connect([&](const TradePtr&) { count(); });
  c->on_execution.connect([&](const TradePtr&, const Execution&) { count(); });
  c->on_position.connect([&](const Position&) { count(); });

  auto t = c->place_order(contract, test::limit_order("BUY", 1, 2.50));
  ASSERT_TRUE(t.ok());
  // Another thread moves the exchange on; nothing reaches this client's handlers.
  std::thread other([&] {
    // Twenty steps of 0.1 move the clock on by 2 seconds, well beyond the half second that is
    // enough for the fill further down.
    for (int i = 0; i < 20; ++i) {
      sc.exchange.poll();
      sc.clock.sleep_for(0.1);
    }
  });
  other.join();
  EXPECT_EQ(events.load(), 0);
  EXPECT_EQ(t.value()->status(), "");  // the record changes only when messages are processed
  // The first run() on the owner's thread takes in everything that has waited, so the handlers
  // fire here and the trade goes to Filled.
  c->run(0.5);
  EXPECT_GT(events.load(), 0);
  EXPECT_FALSE(wrong_thread.load());
  EXPECT_EQ(t.value()->status(), "Filled");
}

TEST(SimConnection, InfoCodesAtConnectAndConnectivityErrors) {
  SimScenario sc;
  SimClient sim(sc.exchange);
  Client& c = sim;
  std::vector<int> codes;
  // Connected before connect(), since the three info codes arrive while that call is still
  // running.
  c.on_error.connect([&](const BrokerError& e) { codes.push_back(e.code); });
  ASSERT_TRUE(c.connect("127.0.0.1", 4002, 10, 5.0).ok());
  EXPECT_EQ(codes, (std::vector<int>{2104, 2106, 2158}));
  codes.clear();
  auto contract = sc.spxw(5800, "C");
  sc.quote(contract, 2.40, 2.50);
  sc.exchange.connectivity_lost();
  // A buy at 2.50 meets the ask of 2.50 and would fill at once if the broker could be reached.
  auto t = c.place_order(contract, test::limit_order("BUY", 1, 2.50));
  c.run(2);
  EXPECT_EQ(codes, std::vector<int>{1100});
  EXPECT_EQ(t.value()->status(), "Submitted");  // no fills while the broker is unreachable
  // The argument picks the code: false gives 1102 and true gives 1101, as their order in the list
  // below shows.
  sc.exchange.connectivity_restored(false);
  sc.exchange.connectivity_restored(true);
  sc.exchange.send_error(10, -1, 2103, err::MD_FARM_BROKEN_TEXT);
  // One run() delivers all three messages in the order they were sent, and the order held back
  // since the loss now fills.
  c.run(1);
  EXPECT_EQ(codes, (std::vector<int>{1100, 1102, 1101, 2103}));
  EXPECT_EQ(t.value()->status(), "Filled");
}

// The client learns of the drop only by reading messages. From then on requests fail with
// NOT_CONNECTED, and further runs on the closed connection must not report the loss again.
TEST_P(SimConnectionOverClients, InjectedDisconnectFiresConnectionLostOnce) {
  ClientScenario sc{GetParam()};
  auto c = sc.connect(10);
  int lost = 0;
  c->on_connection_lost.connect([&] { ++lost; });
  sc.exchange.drop_client(10);
  EXPECT_TRUE(c->is_connected());  // not seen until messages are read
  c->run(0.1);
  EXPECT_FALSE(c->is_connected());
  EXPECT_EQ(lost, 1);
  auto r = c->positions();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, err::NOT_CONNECTED);
  EXPECT_EQ(c->place_order(sc.spxw(5800, "C"), test::limit_order("BUY", 1, 1.0)).error().code, err::NOT_CONNECTED);
  c->run(1);
  EXPECT_EQ(lost, 1);
}

// A frozen gateway answers nothing, so requests end in their time-out, and a new connect fails as
// well. After the thaw the same request succeeds on the same connection.
TEST(SimConnection, FreezeStallsRequestsUntilUnfrozen) {
  SimScenario sc;
  auto c = sc.connect(10);
  sc.exchange.freeze();
  auto r = c->contract_details(sc.spxw(5800, "C"), 3.0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 0);
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos);
  // A connect to a frozen gateway hangs.
  SimClient other_sim(sc.exchange);
  Client& other = other_sim;
  // Id 11 is free and port 4002 accepts, so only the freeze can make this fail.
  EXPECT_FALSE(other.connect("127.0.0.1", 4002, 11, 2.0).ok());
  sc.exchange.freeze_for(0);  // still frozen, thawing at once
  sc.exchange.unfreeze();
  auto again = c->contract_details(sc.spxw(5800, "C"), 3.0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().size(), 1u);

  // The venue keeps matching while the gateway is frozen; the reports wait.
  auto contract = sc.spxw(5800, "C");
  sc.quote(contract, 2.40, 2.45);
  auto t = c->place_order(contract, test::limit_order("BUY", 1, 2.45));
  // Long enough for the order to go in, too short for its fill to be reported before the freeze.
  c->run(0.01);
  sc.exchange.freeze();
  c->run(2);
  // The exchange already holds the position while the client's trade does not yet read Filled.
  EXPECT_EQ(sc.exchange.position(contract), 1);
  EXPECT_NE(t.value()->status(), "Filled");
  // A freeze of zero length replaces the open-ended one, so the next run() gets the reports that
  // were held.
  sc.exchange.freeze_for(0);
  c->run(0.1);
  EXPECT_EQ(t.value()->status(), "Filled");
}

// The answer to a current-time request is a message of the run() that takes
// it in; a frozen gateway holds it, a closed connection cannot ask.
TEST(SimConnection, ACurrentTimeRequestIsAnsweredInsideRunUnlessFrozen) {
  SimScenario sc;
  auto c = sc.connect(10);
  // run() returns the number of messages it took in. Emptying the queue first lets the counts
  // below stand for the time answers alone.
  c->run(0.5);  // what the start-up left
  EXPECT_EQ(c->run(0.5), 0);
  ASSERT_TRUE(c->req_current_time().ok());
  EXPECT_EQ(c->run(0.5), 1);
  sc.exchange.freeze();
  ASSERT_TRUE(c->req_current_time().ok());
  EXPECT_EQ(c->run(2), 0);
  sc.exchange.unfreeze();
  // The answer to the request made during the freeze was held, not lost.
  EXPECT_EQ(c->run(0.5), 1);
  // The request sent while frozen is journalled too, which makes two.
  EXPECT_EQ(sc.exchange.count("req_current_time"), 2);
  c->disconnect();
  EXPECT_FALSE(c->req_current_time().ok());
}

TEST(SimConnection, ScheduledExchangeActions) {
  SimScenario sc;
  auto c = sc.connect(10);
  auto spx = *sc.exchange.underlying("SPX");
  auto line = c->req_market_data(spx);
  // Due 30 seconds from now: the run of 29 stops just short of it, and the next 2 bring the total
  // to 31.
  sc.exchange.after(30, [](SimExchange& ex) { ex.set_underlying_price("SPX", 5780); });
  c->run(29);
  EXPECT_DOUBLE_EQ(line.value()->snapshot().last, 5800.0);
  c->run(2);
  EXPECT_DOUBLE_EQ(line.value()->snapshot().last, 5780.0);
}

TEST(SimConnection, InjectedRequestFailuresAndStalls) {
  SimScenario sc;
  auto c = sc.connect(10);
  // The count of 1 makes only the next request fail; the identical one after it succeeds.
  sc.exchange.fail_requests("historical_bars", 1, 162, "Historical Market Data Service error message:pacing");
  auto spx = *sc.exchange.underlying("SPX");
  auto bad = c->historical_bars(spx, "", "1 D", "5 mins", "TRADES", true);
  EXPECT_EQ(bad.error().code, 162);
  EXPECT_TRUE(c->historical_bars(spx, "", "1 D", "5 mins", "TRADES", true).ok());
  // A stall lasts until it is lifted, and the request meanwhile ends at its 2 second time-out.
  sc.exchange.stall_requests("matching_symbols", true);
  EXPECT_FALSE(c->matching_symbols("AA", 2.0).ok());
  sc.exchange.stall_requests("matching_symbols", false);
  EXPECT_TRUE(c->matching_symbols("AA", 2.0).ok());
}

// Positions belong to the account and show on every client, whereas trades and executions stay
// with the client that placed the order. Client 12 therefore sees the two contracts but no trade.
TEST_P(SimConnectionOverClients, ThreeClientsSeeOneAccount) {
  ClientScenario sc{GetParam()};
  auto c10 = sc.connect(10);
  auto c11 = sc.connect(11);
  auto c12 = sc.connect(12);
  auto contract = sc.spxw(5800, "C");
  sc.quote(contract, 2.40, 2.45);
  auto t = c10->place_order(contract, test::limit_order("BUY", 2, 2.45));
  c10->run(1);
  ASSERT_EQ(t.value()->status(), "Filled");
  c12->run(0.1);
  auto p = c12->positions();
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.value().size(), 1u);
  EXPECT_EQ(p.value()[0].contract.con_id, contract.con_id);
  EXPECT_EQ(p.value()[0].position, 2);
  // The average cost is per contract and includes the multiplier: 2.45 times 100 is 245, not the
  // 490 paid for both.
  EXPECT_DOUBLE_EQ(p.value()[0].avg_cost, 245.0);
  // Order events stay with the client that placed the order.
  EXPECT_TRUE(c12->trades().empty());
  EXPECT_TRUE(c12->executions().empty());
  EXPECT_EQ(c10->executions().size(), 1u);
}

// Reconnecting under the same client id brings back the working order with its id and reference,
// and the earlier execution. Nothing may appear twice, neither after the connect nor after the
// explicit requests at the end.
TEST(SimConnection, WorkingOrdersExecutionsAndPositionsSurviveReconnect) {
  SimScenario sc;
  auto c = sc.connect(10);
  auto contract = sc.spxw(5800, "C");
  sc.quote(contract, 2.40, 2.45);
  auto entry = c->place_order(contract, test::limit_order("BUY", 2, 2.45));
  c->run(1);
  // At 4.00 the sell is far above the bid of 2.40, so it rests and is still working when the
  // connection drops.
  auto tp = c->place_order(contract, test::limit_order("SELL", 2, 4.00, "abc_tp"));
  c->run(1);
  ASSERT_EQ(tp.value()->status(), "Submitted");
  sc.exchange.drop_client(10);
  c->run(0.1);
  ASSERT_FALSE(c->is_connected());

  ASSERT_TRUE(c->connect("127.0.0.1", 4002, 10, 5.0).ok());
  // The entry order has filled, so only the sell is open.
  ASSERT_EQ(c->open_trades().size(), 1u);
  EXPECT_EQ(c->open_trades()[0]->order_id(), tp.value()->order_id());
  EXPECT_EQ(c->open_trades()[0]->status(), "Submitted");
  EXPECT_EQ(c->open_trades()[0]->order().order_ref, "abc_tp");
  ASSERT_EQ(c->executions().size(), 1u);
  EXPECT_EQ(c->executions()[0].order_id, entry.value()->order_id());
  ASSERT_TRUE(c->positions().ok());
  EXPECT_EQ(c->positions().value().size(), 1u);
  // New orders get ids above every earlier one.
  EXPECT_GT(c->next_order_id(), tp.value()->order_id());
  auto open = c->request_open_orders();
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.value().size(), 1u);
  auto execs = c->request_executions();
  ASSERT_TRUE(execs.ok());
  EXPECT_EQ(execs.value().size(), 1u);
}

TEST_P(SimConnectionOverClients, JournalRecordsRequestsInOrder) {
  ClientScenario sc{GetParam()};
  auto c = sc.connect(10);
  auto contract = sc.spxw(5800, "C");
  sc.quote(contract, 2.40, 2.45);
  // A limit of 2.00 under the ask of 2.45 keeps the order working, so there is something to
  // cancel.
  auto t = c->place_order(contract, test::limit_order("BUY", 1, 2.00));
  c->run(0.5);
  c->cancel_order(t.value()->order_id());
  c->run(1);
  auto j = sc.exchange.journal();
  // Connect, place and cancel make at least three entries; the check also guards the access to the
  // first one.
  ASSERT_GE(j.size(), 3u);
  EXPECT_EQ(j[0].kind, "connect");
  EXPECT_EQ(sc.exchange.count("place_order"), 1);
  EXPECT_EQ(sc.exchange.count("cancel_order", [&](const JournalEntry& e) { return e.id == t.value()->order_id(); }),
            1);
  // "no BUY after the cancel"
  bool after_cancel = false, buy_after = false;
  // The flag is set on the way through the journal, so the buy placed before the cancel does not
  // count and only a later one would.
  for (const auto& e : j) {
    if (e.kind == "cancel_order") after_cancel = true;
    if (after_cancel && e.kind == "place_order" && e.order.action == "BUY") buy_after = true;
  }
  EXPECT_FALSE(buy_after);
  EXPECT_EQ(sc.count_sent("BUY", "LMT"), 1);
}

}  // namespace
}  // namespace morvane::broker

namespace morvane::broker {
namespace {

// Three connections driven from three threads at once, as the program does.
TEST(SimConcurrency, ClientsOnTheirOwnThreads) {
  test::SimScenario sc;
  auto contract = sc.spxw(5800, "C");
  sc.quote(contract, 2.40, 2.45);
  std::vector<std::unique_ptr<Client>> clients;
  for (int id : {10, 11, 12}) clients.push_back(sc.connect(id));
  // Three threads raise this counter, each from the handlers of its own client.
  std::atomic<int> fills{0};
  std::vector<std::thread> threads;
  for (auto& cp : clients) {
    // The raw pointer stays good because the clients are held by a vector that no longer changes
    // and that outlives the joined threads.
    Client* c = cp.get();
    c->on_execution.connect([&](const TradePtr&, const Execution&) { ++fills; });
    threads.emplace_back([c, contract] {
      for (int i = 0; i < 5; ++i) {
        c->place_order(contract, test::limit_order("BUY", 1, 2.45));
        c->run(0.3);
        (void)c->positions();
      }
      // Takes in the reports still on their way, so that all fills are counted before the thread
      // ends.
      c->run(1);
    });
  }
  // A fourth thread reads trades and the journal while the others place orders, so these reads
  // have to hold up beside the writers.
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      for (auto& cp : clients)
        for (auto& t : cp->trades()) (void)t->snapshot();
      (void)sc.exchange.journal();
    }
  });
  for (auto& t : threads) t.join();
  reader.join();
  // Three clients placing five orders of one contract each make 15 fills.
  EXPECT_EQ(fills.load(), 15);
  EXPECT_EQ(sc.exchange.position(contract), 15);
  for (auto& cp : clients) {
    cp->run(0.1);  // the last reports are read only inside run()
    auto p = cp->positions();
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.value().size(), 1u);
    // Each client placed only 5, but the account they share holds all 15.
    EXPECT_EQ(p.value()[0].position, 15);
  }
}

}  // namespace
}  // namespace morvane::broker

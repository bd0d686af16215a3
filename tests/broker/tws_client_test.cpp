// The socket client against the simulated gateway in this process, over
// loopback: the connect and its refusals, requests, orders to their fills,
// positions, executions, market data and a lost connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>

#include "broker/errors.h"
#include "broker/real_rate_clock.h"
#include "broker/sim_gateway.h"
#include "broker/tws_client.h"
#include "support/sim_scenario.h"
#include "support/wait_until.h"

using namespace morvane;
using namespace morvane::broker;

namespace {

// Runs a TwsClient over a loopback socket against a SimExchange behind a SimGateway, and compares
// what the client reports with what the exchange holds in its journal, quotes and positions. The
// fixture starts the gateway but does not connect, so a test can set positions or quotes first and
// have them met by the start-up reads. After that a test sends requests or orders and calls
// run_until, which pumps the client on the test's own thread until the expected state shows. The
// tests without the fixture need a peer that misbehaves, played by a thread on a bare socket, or a
// client clock that moves by hand; in the latter an owner thread holds the client while the test
// thread watches and moves time.
struct TwsFixture : ::testing::Test {
  TwsFixture() : clock(test::SCENARIO_START), ex(clock), gw(ex) {
    // Port 0 lets the system pick a free port, so the number returned here is the one to connect
    // to.
    port = gw.listen("127.0.0.1", 0);
    gw.start();
    // Connected before any connect, so that notices raised during the start-up are collected too.
    client.on_error.connect([this](const BrokerError& e) { errors.push_back(e); });
  }
  ~TwsFixture() override {
    // The destructor's body runs before any member is destroyed, so an error raised by the
    // disconnect still finds the errors list, which is declared after the client and goes before
    // it.
    client.disconnect();
    gw.stop();
  }

  void connect(int client_id = 10) {
    // A failed ASSERT returns from this helper alone, not from the calling test, which goes on
    // with the failure recorded.
    Status st = client.connect("127.0.0.1", port, client_id, 10);
    ASSERT_TRUE(st.ok()) << st.error().code << " " << st.error().text;
  }
  // Disconnects and connects again once the gateway has let the old connection go.
  void reconnect(int client_id = 10) {
    client.disconnect();
    // The gateway refuses an id that is still connected, as ConnectRefusals shows, so connecting
    // again straight after the disconnect could fail.
    ASSERT_TRUE(test::wait_until([&] {
      auto ids = ex.connected_clients();
      return std::find(ids.begin(), ids.end(), client_id) == ids.end();
    }));
    connect(client_id);
  }
  // Runs the client until `pred` holds, at most `limit` seconds.
  bool run_until(const std::function<bool()>& pred, double limit = 10.0, TwsClient* c = nullptr) {
    TwsClient& cl = c ? *c : client;
    double end = clock.monotonic() + limit;
    // The condition is tested before the first run, so one that already holds returns without
    // running the client. Each pass both handles messages and lets time go by; at the default
    // limit that is about 500 runs of 0.02 s before it gives up with false.
    while (!pred()) {
      if (clock.monotonic() >= end) return false;
      cl.run(0.02);
    }
    return true;
  }
  // Calling it again with the same strike moves the market of the same contract: the OCA test goes
  // from 2.00/2.10 to 3.00/3.10 this way.
  Contract quoted_call(double bid = 2.40, double ask = 2.50, double strike = 5800) {
    Contract c = ex.spxw(ex.today(), strike, "C");
    SimQuote q;
    q.bid = bid;
    q.ask = ask;
    ex.set_quote(c, q);
    return c;
  }
  // The list is not emptied by a reconnect, so true means the code was seen at some time since the
  // fixture was made.
  bool has_error(int code) const {
    for (const auto& e : errors)
      if (e.code == code) return true;
    return false;
  }

  // The order of these members matters: the exchange is built on the clock, the gateway on the
  // exchange and the client on the clock, and they are destroyed in reverse.
  RealRateClock clock;
  SimExchange ex;
  SimGateway gw;
  int port = 0;
  TwsClient client{clock};
  std::vector<BrokerError> errors;
};

// A free loopback port nothing listens on.
int closed_port() {
  int bound = 0;
  // The port number is learnt by listening on one and closing it at once, so that a connect to it
  // meets no listener.
  int fd = listen_loopback(0, &bound);
  ::close(fd);
  return bound;
}

}  // namespace

TEST_F(TwsFixture, ConnectCompletesTheStartUpExchange) {
  Contract call = quoted_call();
  // Set before the connect, and the client is not run between connect() and positions(), so the
  // position has to arrive with the start-up itself.
  ex.set_position("DU1234567", call, 2, 240.0);
  connect();
  EXPECT_TRUE(client.is_connected());
  EXPECT_EQ(client.server_version(), wire::TARGET_SERVER_VERSION);
  EXPECT_EQ(client.managed_accounts(), (std::vector<std::string>{"DU1234567"}));
  auto pos = client.positions();
  ASSERT_TRUE(pos.ok());
  ASSERT_EQ(pos.value().size(), 1u);
  EXPECT_EQ(pos.value()[0].contract.con_id, call.con_id);
  EXPECT_EQ(pos.value()[0].position, 2);
  // Plain notices come through on_error as well, so an entry in errors does not mean that
  // something failed.
  EXPECT_TRUE(has_error(err::SECDEF_FARM_OK));
  EXPECT_GT(client.next_order_id(), 0);
}

TEST_F(TwsFixture, ConnectRefusals) {
  struct Case {
    std::string name, host;
    int port;
    int code;
  };
  // The first two cases use the gateway's live port, which leaves the host as the only reason for
  // a refusal.
  const std::vector<Case> cases = {
      {"remote host", "10.1.2.3", port, err::CONNECT_FAIL},
      {"a name that is not this machine", "example.com", port, err::CONNECT_FAIL},
      {"nothing listening", "127.0.0.1", closed_port(), err::CONNECT_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwsClient cl(clock);
    Status st = cl.connect(c.host, c.port, 10, 10);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, c.code);
    EXPECT_FALSE(cl.is_connected());
  }
  // The same client id twice: the second gets 326 with the gateway's text.
  connect(10);
  TwsClient second(clock);
  Status st = second.connect("127.0.0.1", port, 10, 10);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, err::CLIENT_ID_IN_USE);
  EXPECT_EQ(st.error().text, err::CLIENT_ID_IN_USE_TEXT);
  // The same object connects once it uses another id: a refused connect leaves the client usable.
  EXPECT_TRUE(second.connect("127.0.0.1", port, 11, 10).ok());
}

TEST(TwsClientOpening, AnOldGatewayAndASilentOneFail) {
  RealRateClock clock(test::SCENARIO_START);
  int port = 0;
  int lfd = listen_loopback(0, &port);
  ASSERT_GE(lfd, 0);
  // A peer that answers the greeting with version 170, then one that says nothing.
  std::thread peer([&] {
    // One round for each connect below, in the same order. The second round sends nothing at all,
    // so that connect has to end by its own timeout.
    for (int round = 0; round < 2; ++round) {
      int fd = -1;
      while (fd < 0) fd = ::accept(lfd, nullptr, nullptr);
      char buf[256];
      ::recv(fd, buf, sizeof buf, 0);
      if (round == 0) {
        std::string hello = wire::encode_server_hello({170, "20260310 11:00:00 US/Eastern"});
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      }
      ::recv(fd, buf, sizeof buf, 0);  // until the client closes
      ::close(fd);
    }
  });
  TwsClient cl(clock);
  Status old = cl.connect("127.0.0.1", port, 10, 10);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().code, 503);
  EXPECT_EQ(old.error().text, "The TWS is out of date and must be upgraded.");
  double start = clock.monotonic();
  Status silent = cl.connect("127.0.0.1", port, 10, 1.0);
  ASSERT_FALSE(silent.ok());
  // A timeout carries code 0, as a timed-out request does, and the elapsed time shows that the
  // full second was waited.
  EXPECT_EQ(silent.error().code, 0);
  EXPECT_GE(clock.monotonic() - start, 1.0);
  // The peer leaves each round when its connection closes, so this join returns only if both
  // failed connects closed their sockets.
  peer.join();
  ::close(lfd);
}

TEST_F(TwsFixture, QualificationChainsAndSymbolSearch) {
  connect();
  Contract c;
  c.symbol = "SPX";
  c.sec_type = "OPT";
  c.last_trade_date = ex.today();
  c.strike = 5800;
  c.right = "C";
  c.trading_class = "SPXW";
  c.exchange = "SMART";
  c.currency = "USD";
  Contract unknown = c;
  // SPXW is the trading class here and SPX the symbol, so this contract matches nothing.
  unknown.symbol = "SPXW";
  auto q = client.qualify_contracts({c, unknown});
  ASSERT_TRUE(q.ok()) << q.error().text;
  // One entry comes back for each contract asked, in the order asked. The unresolved one keeps
  // con_id 0 and is reported through on_error, while the call as a whole succeeds.
  ASSERT_EQ(q.value().size(), 2u);
  EXPECT_GT(q.value()[0].con_id, 0);
  EXPECT_EQ(q.value()[0].local_symbol, ex.spxw(ex.today(), 5800, "C").local_symbol);
  EXPECT_EQ(q.value()[1].con_id, 0);
  EXPECT_TRUE(has_error(err::NO_SECURITY_DEFINITION));

  auto chains = client.option_chain_params("SPX", "", "IND", 416904);
  ASSERT_TRUE(chains.ok());
  EXPECT_FALSE(chains.value().empty());
  auto found = client.matching_symbols("AAP");
  ASSERT_TRUE(found.ok());
  ASSERT_FALSE(found.value().empty());
  EXPECT_EQ(found.value()[0].contract.symbol, "AAPL");

  auto summary = client.request_account_summary();
  ASSERT_TRUE(summary.ok());
  EXPECT_FALSE(summary.value().empty());
  EXPECT_FALSE(client.account_summary("DU1234567").empty());

  auto bars = client.historical_bars(*ex.underlying("SPY"), "", "3600 S", "5 mins", "TRADES", true);
  ASSERT_TRUE(bars.ok()) << bars.error().text;
  ASSERT_FALSE(bars.value().empty());
  // One hour of bars is asked for, so a first bar more than two hours before the start would mean
  // the duration was not respected.
  EXPECT_GT(bars.value()[0].time, test::SCENARIO_START - 7200);
}

TEST_F(TwsFixture, AnOrderToItsFillWithExecutionCommissionAndPosition) {
  Contract call = quoted_call();
  connect();
  std::vector<Position> reported;
  client.on_position.connect([&](const Position& p) { reported.push_back(p); });
  std::vector<Execution> fills;
  client.on_execution.connect([&](const TradePtr&, const Execution& e) { fills.push_back(e); });
  // The reference, account and outside_rth flag are set so that the journal check below can show
  // they survived the trip over the wire.
  Order o = test::limit_order("BUY", 2, 2.50, "sig-1");
  o.account = "DU1234567";
  o.outside_rth = true;
  auto t = client.place_order(call, o);
  ASSERT_TRUE(t.ok());
  // No run has happened since place_order, so this status is the client's own and not yet the
  // gateway's.
  EXPECT_EQ(t.value()->status(), "PendingSubmit");
  ASSERT_TRUE(run_until([&] { return t.value()->status() == "Filled"; }));
  // The wait is for a commission above 0, not just for the execution, because the execution can be
  // listed before its commission is known.
  ASSERT_TRUE(run_until([&] { return !client.executions().empty() && client.executions()[0].commission > 0; }));
  // Two contracts at 0.65 each.
  EXPECT_DOUBLE_EQ(client.executions()[0].commission, 1.30);
  EXPECT_DOUBLE_EQ(t.value()->avg_fill_price(), 2.50);
  // The commission has arrived by now, so a count of 1 also shows that it did not raise
  // on_execution a second time.
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].side, "BOT");
  ASSERT_TRUE(run_until([&] { return !reported.empty(); }));
  EXPECT_EQ(reported.back().position, 2);
  auto sent = ex.journal("place_order");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].order.order_ref, "sig-1");
  EXPECT_EQ(sent[0].order.account, "DU1234567");
  EXPECT_TRUE(sent[0].order.outside_rth);

  // Executions asked for again, and on a new connection after a reconnect.
  auto again = client.request_executions();
  ASSERT_TRUE(again.ok());
  // The execution is already in the client's list; reading it again must not add a duplicate.
  EXPECT_EQ(again.value().size(), 1u);
  reconnect();
  ASSERT_EQ(client.executions().size(), 1u);
  EXPECT_DOUBLE_EQ(client.executions()[0].commission, 1.30);
}

// An old working status replayed after the fill is not the order's status.
TEST_F(TwsFixture, AStatusReplayedAfterTheFillLeavesTheOrderFilled) {
  Contract call = quoted_call();
  connect();
  OrderScript script;
  script.steps = {OrderStep{.kind = OrderStep::Kind::fill},
                  OrderStep{.kind = OrderStep::Kind::stale_status, .delay = 0.1, .text = "Submitted"}};
  ex.add_script(script);
  auto t = client.place_order(call, test::limit_order("BUY", 1, 2.50, "sig-1"));
  ASSERT_TRUE(t.ok());
  // This count shows that the exchange sent the old status, not that the client has read it.
  ASSERT_TRUE(run_until([&] { return ex.count("report_repeated") == 1; }));
  // What the gateway sends after the replay comes after it.
  auto later = client.place_order(call, test::limit_order("BUY", 1, 1.00, "sig-2"));
  ASSERT_TRUE(later.ok());
  // A bid of 1.00 against an ask of 2.50 rests. Messages on one connection keep their order, so
  // once this order shows Submitted the replay has been handled too, and the checks below do not
  // pass merely because it was still unread.
  ASSERT_TRUE(run_until([&] { return later.value()->status() == "Submitted"; }));
  EXPECT_EQ(t.value()->status(), "Filled");
  EXPECT_DOUBLE_EQ(t.value()->avg_fill_price(), 2.50);
  // The one open trade is sig-2; the replay must not put the filled order back among the open
  // ones.
  EXPECT_EQ(client.open_trades().size(), 1u);
}

// A fill while the client was away is known only by the start-up read of
// executions: a failed read is asked again, and a connect that cannot read
// them fails rather than take the filled order for a working one.
TEST_F(TwsFixture, AFailedStartUpExecutionsReadIsAskedAgainOrFailsTheConnect) {
  Contract call = quoted_call();
  connect();
  auto t = client.place_order(call, test::limit_order("BUY", 1, 2.50, "sig-1"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(run_until([&] { return client.executions().size() == 1; }));

  // Two failures still leave a try that succeeds, while the three set further down make the
  // connect fail: the start-up read is tried three times in all.
  ex.fail_requests("req_executions", 2, 504, "Not connected");
  reconnect();
  ASSERT_EQ(client.executions().size(), 1u);
  EXPECT_EQ(client.executions()[0].order_id, t.value()->order_id());

  client.disconnect();
  ASSERT_TRUE(test::wait_until([&] { return ex.connected_clients().empty(); }));
  ex.fail_requests("req_executions", 3, 504, "Not connected");
  Status st = client.connect("127.0.0.1", port, 10, 10);
  ASSERT_FALSE(st.ok());
  // The connect returns the error of the read itself.
  EXPECT_EQ(st.error().code, 504);
  EXPECT_FALSE(client.is_connected());
  // The failed connect must also have closed its socket, or id 10 would still be taken for the
  // next one.
  ASSERT_TRUE(test::wait_until([&] { return ex.connected_clients().empty(); }));
  connect();
  EXPECT_EQ(client.executions().size(), 1u);
}

TEST_F(TwsFixture, OcaPairTheTakeProfitFillCancelsTheStop) {
  Contract call = quoted_call(2.00, 2.10);
  ex.set_position("DU1234567", call, 2, 200.0);
  connect();
  Order tp = test::limit_order("SELL", 2, 3.00, "sig_tp");
  tp.oca_group = "G1";
  tp.oca_type = 1;
  // Both prices lie below the 2.00 bid, so the stop waits untriggered while the take-profit rests
  // above the market.
  Order sl = test::stop_limit_order("SELL", 2, 1.50, 1.40);
  sl.oca_group = "G1";
  sl.oca_type = 1;
  sl.order_ref = "sig_sl";
  auto tpt = client.place_order(call, tp).value();
  auto slt = client.place_order(call, sl).value();
  // Both orders have to be working before the market moves, or the fill would have no live partner
  // to cancel.
  ASSERT_TRUE(run_until([&] { return tpt->status() == "Submitted" && slt->status() == "PreSubmitted"; }));
  // The bid reaches the limit of 3.00 and fills the take-profit. Nothing here cancels the stop, so
  // its Cancelled status comes from the shared group.
  quoted_call(3.00, 3.10);
  ASSERT_TRUE(run_until([&] { return tpt->status() == "Filled" && slt->status() == "Cancelled"; }));
  ASSERT_TRUE(run_until([&] { return client.positions().value().empty(); }));
}

TEST_F(TwsFixture, CancelShowsPendingCancelThenCancelledAndErrorsEnterTheLog) {
  Contract call = quoted_call();
  connect();
  auto t = client.place_order(call, test::limit_order("BUY", 1, 2.00)).value();
  ASSERT_TRUE(run_until([&] { return t->status() == "Submitted"; }));
  ASSERT_TRUE(client.cancel_order(t->order_id()).ok());
  // Checked without a run in between: the client sets this status itself when it sends the cancel.
  EXPECT_EQ(t->status(), "PendingCancel");
  ASSERT_TRUE(run_until([&] { return t->status() == "Cancelled"; }));
  bool logged = false;
  // The log entry is waited for separately, since it need not arrive together with the status.
  ASSERT_TRUE(run_until([&] {
    for (const auto& l : t->log())
      if (l.error_code == err::CANCELLED) logged = true;
    return logged;
  }));

  // An off-tick price is refused: the error names the order and enters its log.
  auto bad = client.place_order(call, test::limit_order("BUY", 1, 2.03)).value();
  // The refusal comes after place_order has already returned a trade, so it shows in the trade's
  // status and log and not as a failed call.
  ASSERT_TRUE(run_until([&] { return bad->status() == "Inactive"; }));
  bool refused = false;
  for (const auto& l : bad->log())
    if (l.error_code == err::PRICE_VARIATION) refused = true;
  EXPECT_TRUE(refused);

  // A working order survives a reconnect of the same client id.
  auto kept = client.place_order(call, test::limit_order("BUY", 1, 2.00)).value();
  ASSERT_TRUE(run_until([&] { return kept->status() == "Submitted"; }));
  reconnect();
  auto open = client.request_open_orders();
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open.value().size(), 1u);
  EXPECT_EQ(open.value()[0]->order_id(), kept->order_id());
  // The start-up read and the explicit request both return this order, yet it must be listed once.
  // The cancelled and the refused orders are not open.
  EXPECT_EQ(client.open_trades().size(), 1u);
}

TEST_F(TwsFixture, MarketDataFillsTheTickerAndAbsentFieldsStayNaN) {
  Contract call = ex.spxw(ex.today(), 5800, "C");
  // Fields such as last and volume are left unset on purpose, for the NaN comparison below.
  SimQuote q;
  q.bid = 2.40;
  q.ask = 2.50;
  q.bid_size = 10;
  q.greeks = OptionGreeks{0.2, 0.5, 0.01, 0.3, -0.4, 2.45, 5800};
  q.open_interest = 1234;
  ex.set_quote(call, q);
  connect();
  int batches = 0;
  client.on_pending_tickers.connect([&](const std::vector<Ticker>&) { ++batches; });
  auto line = client.req_market_data(call, "101");
  ASSERT_TRUE(line.ok());
  // The fields may arrive in separate messages, so the wait names each kind that is checked
  // afterwards. The quote's open_interest lands in call_open_interest because the contract is a
  // call.
  ASSERT_TRUE(run_until([&] {
    auto t = line.value()->snapshot();
    return t.bid == 2.40 && t.ask == 2.50 && t.model_greeks && has_value(t.call_open_interest);
  }));
  Ticker t = line.value()->snapshot();
  EXPECT_EQ(t.market_data_type, 1);
  EXPECT_EQ(t.bid_size, 10);
  EXPECT_DOUBLE_EQ(t.model_greeks->delta, 0.5);
  EXPECT_EQ(t.call_open_interest, 1234);
  // Fields the gateway never sent stay NaN, never 0.
  Ticker sent = ex.quote(call);
  // NaN is not equal to itself, so the pairs are compared by whether each side is NaN and not by
  // value.
  for (auto [mine, theirs] : {std::pair{t.last, sent.last}, {t.close, sent.close}, {t.volume, sent.volume},
                              {t.high, sent.high}, {t.low, sent.low}, {t.put_open_interest, NaN}})
    EXPECT_EQ(std::isnan(mine), std::isnan(theirs));
  EXPECT_GT(batches, 0);

  SimQuote moved = q;
  moved.bid = 2.60;
  moved.ask = 2.70;
  ex.set_quote(call, moved);
  ASSERT_TRUE(run_until([&] { return line.value()->snapshot().bid == 2.60; }));
  client.cancel_market_data(call);
  EXPECT_EQ(client.ticker(call), nullptr);
  ASSERT_TRUE(client.set_market_data_type(3).ok());
  EXPECT_FALSE(client.set_market_data_type(7).ok());
}

TEST_F(TwsFixture, ADroppedConnectionFailsTheWaitingRequestRaisesOneLossAndReconnects) {
  connect();
  int losses = 0;
  client.on_connection_lost.connect([&] { ++losses; });
  // The stall keeps the request waiting until the connection is dropped 0.3 s later, well inside
  // its limit of 10 s.
  ex.stall_requests("contract_details", true);
  ex.after(0.3, [](SimExchange& e) { e.drop_client(10); });
  Contract c = ex.spxw(ex.today(), 5800, "C");
  auto r = client.contract_details(c, 10);
  ASSERT_FALSE(r.ok());
  // A timeout would give code 0, so this code shows that the loss itself ended the request.
  EXPECT_EQ(r.error().code, err::NOT_CONNECTED);
  ASSERT_TRUE(run_until([&] { return losses > 0; }));
  EXPECT_EQ(losses, 1);
  EXPECT_FALSE(client.is_connected());
  // Running on after the loss must not report it again.
  client.run(0.1);
  EXPECT_EQ(losses, 1);
  EXPECT_EQ(client.place_order(c, test::limit_order("BUY", 1, 2.0)).error().code, err::NOT_CONNECTED);
  ex.stall_requests("contract_details", false);
  connect();
  EXPECT_TRUE(client.contract_details(c).ok());
}

TEST_F(TwsFixture, ARequestTimesOutOnTheClockAndItsLateAnswerIsDropped) {
  connect();
  ex.stall_requests("matching_symbols", true);
  auto r = client.matching_symbols("AAP", 0.5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 0);
  EXPECT_EQ(r.error().text, "Request timed out after 0.5s: matching_symbols");
  ex.stall_requests("matching_symbols", false);
  // The answer to the first search may turn up while this one waits. Getting MSFT and not AAPL
  // shows that it was not taken for the answer to this request.
  auto next = client.matching_symbols("MSF");
  ASSERT_TRUE(next.ok()) << next.error().text;
  ASSERT_FALSE(next.value().empty());
  EXPECT_EQ(next.value()[0].contract.symbol, "MSFT");
}

TEST_F(TwsFixture, CallsFromAnotherThreadAreRefusedAndListsReadAnywhere) {
  connect();
  Status st;
  bool connected = false;
  // The client belongs to the thread that connected it: from here a request is refused with a
  // failed status, while the reads still work. The plain variables are safe to check after join(),
  // which orders the two threads.
  std::thread other([&] {
    st = client.set_market_data_type(1);
    connected = client.is_connected();
    (void)client.trades();
  });
  other.join();
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(connected);
}

TEST(TwsClientPacing, HoldsSendsToTheLimitPerSecondOfItsClockInOrderAndDropsNone) {
  // The gateway runs at the real rate with room to spare; the client's pacing
  // window is on a clock that moves only when the test says so.
  RealRateClock gateway_clock(test::SCENARIO_START);
  SimExchange ex(gateway_clock);
  GatewayOptions options;
  // Far above the 60 requests sent, so that any holding back is the client's and not the
  // gateway's.
  options.max_messages_per_second = 10000;
  SimGateway gw(ex, options);
  int port = gw.listen("127.0.0.1", 0);
  gw.start();
  VirtualClock clock(VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START});
  std::vector<Contract> calls;
  // Sixty different strikes, 5500 to 5795, so that the order of arrival can be checked contract by
  // contract.
  for (int i = 0; i < 60; ++i) calls.push_back(ex.spxw(ex.today(), 5500 + 5 * i, "C"));

  std::latch connected(1), fresh_window(1), checked(1);
  std::atomic<bool> sent_all{false};
  std::thread owner([&] {
    TwsClient client(clock);
    Status st = client.connect("127.0.0.1", port, 10, 10);
    // Counted down before the status is looked at, so a failed connect does not leave the test
    // thread waiting here for ever.
    connected.count_down();
    if (!st.ok()) return;
    fresh_window.wait();  // the start-up's own sends are a second old
    bool ok = true;
    // The request stands left of the && so that it is still made after an earlier one has failed.
    for (const auto& c : calls) ok = client.req_market_data(c).ok() && ok;
    client.run(1.0);  // ends when the clock has moved a second on
    sent_all = ok;
    checked.wait();  // the gateway reads what came before a close only while the connection lasts
  });
  auto lines = [&] { return ex.journal("req_mkt_data"); };
  connected.wait();
  clock.advance(1.0);
  fresh_window.count_down();
  // The client parks on its clock with the rest held back.
  EXPECT_TRUE(test::wait_until([&] { return clock.settled_waiters() >= 1 && lines().size() >= 45; }));
  // A full window is 45 messages. The client is parked on a clock that stands still, so a 46th
  // line here would mean the limit was exceeded.
  EXPECT_EQ(lines().size(), 45u);
  // One more second opens a new window, which has room for the remaining 15.
  clock.advance(1.0);
  EXPECT_TRUE(test::wait_until([&] { return lines().size() >= 60; }));
  checked.count_down();
  owner.join();
  gw.stop();
  auto sent = lines();
  ASSERT_EQ(sent.size(), 60u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(sent[i].contract.con_id, calls[i].con_id) << i;
  EXPECT_TRUE(sent_all);
}

// The owner's thread is wanted (a queued call) while a blocking request runs:
// the request takes the wake-up and goes on, and the run after it, a settle
// say, only looks at the socket instead of sitting out its time.
TEST(TwsClientWake, AWakeUpTakenByABlockingRequestEndsTheNextRunAtOnce) {
  RealRateClock gateway_clock(test::SCENARIO_START);
  SimExchange ex(gateway_clock);
  SimGateway gw(ex);
  int port = gw.listen("127.0.0.1", 0);
  gw.start();
  // The client's clock moves only when the test says.
  VirtualClock clock(VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START});
  std::atomic<bool> answered{false}, ran{false};
  std::latch checked(1);
  std::thread owner([&] {
    TwsClient client(clock);
    if (!client.connect("127.0.0.1", port, 10, 10).ok()) return;
    // Raised before the blocking request, which must still get its answer and must leave the
    // effect of the wake-up to the run after it.
    client.wake();
    answered = client.request_open_orders(10).ok();
    client.run(5.0);
    ran = true;
    checked.wait();
  });
  const double t0 = clock.monotonic();
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); })) << "the run sat out its time after the wake-up";
  // The clock was not moved, so the 5 s run can have returned only because of the wake-up.
  EXPECT_EQ(clock.monotonic(), t0);
  EXPECT_TRUE(answered);
  // If the run did wait, this lets it finish so that the join below returns and the failure is
  // reported instead of a hang.
  if (!ran) clock.advance(5.0);
  checked.count_down();
  owner.join();
  gw.stop();
}

TEST(TwsClientHostilePeer, AMalformedMessageIsSkippedAndABadLengthIsAnErrorAndTheLoss) {
  using namespace wire;
  RealRateClock clock(test::SCENARIO_START);
  int port = 0;
  int lfd = listen_loopback(0, &port);
  ASSERT_GE(lfd, 0);
  // Completes the opening and the start-up reads, then misbehaves.
  std::thread peer([&] {
    int fd = -1;
    while (fd < 0) fd = ::accept(lfd, nullptr, nullptr);
    auto put = [&](const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
    auto msg = [&](const ServerMessage& m) { put(frame(encode_server_message(m, TARGET_SERVER_VERSION))); };
    std::string in;
    ClientHello hello;
    std::size_t used = 0;
    char buf[4096];
    // The greeting may arrive in pieces, so bytes are gathered until it is complete.
    while (read_client_hello(in, hello, used) == ReadState::need_more) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    put(encode_server_hello({TARGET_SERVER_VERSION, "20260310 11:00:00 US/Eastern"}));
    FrameReader frames;
    // Bytes received after the greeting may already belong to the first request, so they go to the
    // frame reader and are not lost.
    frames.feed(in.substr(used));
    int ends = 0;
    bool triggered = false;  // the client's first request after its connect
    while (!triggered) {
      auto p = frames.next();
      if (!p) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        frames.feed(buf, static_cast<std::size_t>(n));
        continue;
      }
      Request r = decode_request(*p, TARGET_SERVER_VERSION);
      if (std::holds_alternative<StartApi>(r)) {
        msg(NextValidId{1});
        msg(ManagedAccounts{{"DU1234567"}});
      } else if (std::holds_alternative<ReqPositions>(r)) {
        msg(PositionEnd{});
        ++ends;
      } else if (std::holds_alternative<ReqOpenOrders>(r)) {
        msg(OpenOrderEnd{});
        ++ends;
      } else if (auto* e = std::get_if<ReqExecutions>(&r)) {
        msg(ExecutionDataEnd{e->req_id});
        ++ends;
      } else if (std::holds_alternative<ReqMarketDataType>(r)) {
        // Counts only after the three start-up reads have been answered, so that a request of this
        // kind sent during the connect would not set off the bad messages early.
        triggered = ends == 3;
      }
    }
    // The length 8 is passed because the text contains zero bytes, at the first of which a plain C
    // string would end. \000 is written in full so that the 1 after it is not read as part of the
    // escape.
    put(frame(std::string("9\0001\000abc\000", 8)));  // a next id that is no number
    put(frame(std::string("4\0", 2)));                  // an error cut short
    // A good message after two bad ones: its code reaching the client shows that the stream was
    // still read in step.
    msg(ErrorMessage{-1, 2104, "Market data farm connection is OK:usfarm", ""});
    // Sent without frame(), so the client takes these four bytes as the length of the next
    // message.
    put(std::string("\xff\xff\xff\xff", 4));
    ::recv(fd, buf, sizeof buf, 0);  // until the client closes
    ::close(fd);
  });
  TwsClient cl(clock);
  std::vector<int> codes;
  int losses = 0;
  cl.on_error.connect([&](const BrokerError& e) { codes.push_back(e.code); });
  cl.on_connection_lost.connect([&] { ++losses; });
  Status st = cl.connect("127.0.0.1", port, 10, 10);
  EXPECT_TRUE(st.ok()) << st.error().text;
  // The request the peer is waiting for before it sends the bad messages.
  EXPECT_TRUE(cl.set_market_data_type(1).ok());
  double end = clock.monotonic() + 10;
  while (losses == 0 && clock.monotonic() < end) cl.run(0.02);
  // The two malformed messages add no code of their own; the bad length gives 507.
  EXPECT_EQ(codes, (std::vector<int>{2104, 507}));
  EXPECT_EQ(losses, 1);
  EXPECT_FALSE(cl.is_connected());
  // Still the id from the start-up: the message with abc in its place did not change it.
  EXPECT_EQ(cl.next_order_id(), 1);
  peer.join();
  ::close(lfd);
}

TEST_F(TwsFixture, TheAccountSubscriptionOutlivesABlockingSummaryRead) {
  Contract call = quoted_call();
  connect();
  std::vector<AccountValue> values;
  client.on_account_value.connect([&](const AccountValue& v) { values.push_back(v); });
  ASSERT_TRUE(client.req_account_summary().ok());
  ASSERT_TRUE(run_until([&] { return !values.empty(); }));
  ASSERT_TRUE(client.request_account_summary().ok());
  // Lets rows still on their way from the blocking read arrive before the list is cleared, so that
  // what is counted afterwards comes from the subscription.
  client.run(0.2);
  values.clear();
  auto t = client.place_order(call, test::limit_order("BUY", 1, 2.50)).value();
  // The fill changes the account's values, which reach the handler only if the blocking read did
  // not end the subscription.
  ASSERT_TRUE(run_until([&] { return t->status() == "Filled" && !values.empty(); }));
  EXPECT_EQ(values[0].account, "DU1234567");
}

// The simulated gateway over loopback, driven by a bare client on the wire
// codec: the opening, trading, market data, and hostile peers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "broker/errors.h"
#include "broker/real_rate_clock.h"
#include "broker/sim_control.h"
#include "broker/sim_gateway.h"
#include "support/sim_gateway_process.h"
#include "support/sim_scenario.h"
#include "support/wait_until.h"
#include "support/wire_test_client.h"

using namespace morvane;
using namespace morvane::broker;
using namespace morvane::broker::wire;
using morvane::test::WireTestClient;

namespace {

// A gateway on a free port over an exchange at a fixed market time that runs
// at the real rate (sockets are real; so is their time).
struct Gateway {
  // Members are initialised in declaration order, whatever this list says: ex is built from clock
  // and gw from ex, so the fields must stay in that order.
  explicit Gateway(GatewayOptions options = {}, SimOptions sim = {})
      : clock(test::SCENARIO_START), ex(clock, sim), gw(ex, options) {
    // Port 0 lets the system pick a free port, and listen() returns the one it got. Clients need
    // that number, so it is kept before the gateway starts.
    port = gw.listen("127.0.0.1", 0);
    gw.start();
  }
  RealRateClock clock;
  SimExchange ex;
  SimGateway gw;
  int port = 0;

  // The expiry comes from the exchange's own day, so the contract follows the fixed market time
  // and not the machine's date.
  Contract call() { return ex.spxw(ex.today(), 5800, "C"); }
  // Today's SPXW 5800 call at a fixed bid/ask.
  Contract quoted_call(double bid = 2.40, double ask = 2.50) {
    // With the default 2.40/2.50 quote, a buy limited at 2.50 meets the ask and a sell limited at
    // 2.40 meets the bid. The trading tests rely on both filling at once.
    Contract c = call();
    SimQuote q;
    q.bid = bid;
    q.ask = ask;
    ex.set_quote(c, q);
    return c;
  }
};

// Builds a day limit order; fields not set here keep the defaults of PlaceOrder, and a test that
// needs more sets them on the result.
PlaceOrder limit(const Contract& c, int id, const std::string& action, double qty, double price,
                 const std::string& ref = "") {
  PlaceOrder p;
  p.contract = c;
  p.order.order_id = id;
  p.order.action = action;
  p.order.total_quantity = qty;
  p.order.order_type = "LMT";
  p.order.lmt_price = price;
  p.order.tif = "DAY";
  p.order.order_ref = ref;
  return p;
}

// Matches on the order id as well as the status, so a message about another order cannot satisfy a
// wait.
bool is_status(const OrderStatusMessage& s, int id, const std::string& status) {
  return s.status.order_id == id && s.status.status == status;
}

}  // namespace

TEST(SimGateway, OpensAtTheNegotiatedVersionWithTheStartUpMessagesInOrder) {
  struct Case {
    // An expect of 0 stands for an opening the gateway refuses; otherwise it is the version both
    // sides settle on.
    int client_min, client_max, gateway_max, expect;
  };
  // The result is the highest version both sides know: 100..193 against a gateway maximum of 190
  // gives 190. The refusals are ranges with no overlap: 194..200 starts above the gateway's 193,
  // and 100..175 ends too low, while 176 is still accepted.
  const std::vector<Case> cases = {
      {100, 193, 193, 193}, {100, 193, 190, 190}, {176, 176, 193, 176}, {187, 187, 193, 187},
      {100, 175, 193, 0},   {194, 200, 193, 0},
  };
  int client_id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.client_min) + ".." + std::to_string(c.client_max) + " on " +
                 std::to_string(c.gateway_max));
    GatewayOptions o;
    o.max_version = c.gateway_max;
    Gateway g(o);
    WireTestClient cl;
    ASSERT_TRUE(cl.connect(g.port));
    EXPECT_EQ(cl.open(c.client_min, c.client_max), c.expect);
    // A refused opening ends in a close, with no start to send. The continue also skips the id
    // increment below, so client_id - 1 further down is the id just started.
    if (c.expect == 0) {
      EXPECT_TRUE(cl.wait_closed());
      continue;
    }
    cl.start(client_id++);
    // This notice is the last of the five start-up messages, so once it is here the fixed
    // positions checked below can be read.
    ASSERT_TRUE(cl.wait_for<ErrorMessage>([](const auto& e) { return e.code == err::SECDEF_FARM_OK; }));
    // Has to be an ASSERT, since the indexing below would run past the end of a shorter list.
    ASSERT_GE(cl.seen.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<NextValidId>(cl.seen[0]));
    ASSERT_TRUE(std::holds_alternative<ManagedAccounts>(cl.seen[1]));
    EXPECT_EQ(std::get<ManagedAccounts>(cl.seen[1]).accounts, (std::vector<std::string>{"DU1234567"}));
    EXPECT_EQ(std::get<ErrorMessage>(cl.seen[2]).code, err::MD_FARM_OK);
    EXPECT_EQ(std::get<ErrorMessage>(cl.seen[3]).code, err::HMDS_FARM_OK);
    EXPECT_EQ(g.gw.negotiated_version_of(client_id - 1), c.expect);
  }
}

TEST(SimGateway, AClientIdInUseGets326AndTheClose) {
  Gateway g;
  WireTestClient a, b;
  ASSERT_TRUE(a.connect_and_start(g.port, 10));
  ASSERT_TRUE(b.connect(g.port));
  // The opening itself succeeds, because the client id is first sent with start(); the clash can
  // show only after that.
  ASSERT_GT(b.open(), 0);
  b.start(10);
  auto e = b.wait_for<ErrorMessage>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, err::CLIENT_ID_IN_USE);
  EXPECT_TRUE(b.wait_closed());
  // The refusal must fall on the newcomer alone: the first holder of id 10 still gets its answers.
  a.send(ReqCurrentTime{});
  EXPECT_TRUE(a.wait_for<CurrentTime>());
}

// The time comes from the exchange, so a frozen one leaves the question
// unanswered: the next-id answer the gateway gives itself overtakes it.
TEST(SimGateway, AFrozenExchangeLeavesTheCurrentTimeUnansweredUntilItThaws) {
  Gateway g;
  WireTestClient cl;
  ASSERT_TRUE(cl.connect_and_start(g.port, 10));
  g.ex.freeze();
  // Both requests go out in this order on one connection, so a time answer that was not held back
  // would arrive ahead of the next id.
  cl.send(ReqCurrentTime{});
  cl.send(ReqIds{});
  ASSERT_TRUE(cl.wait_for<NextValidId>());
  EXPECT_TRUE(cl.all<CurrentTime>().empty());
  g.ex.unfreeze();
  auto t = cl.wait_for<CurrentTime>();
  ASSERT_TRUE(t);
  // The real-rate clock runs on between the answer and this reading, hence a tolerance of 5
  // seconds and not equality.
  EXPECT_NEAR(static_cast<double>(t->time), g.clock.now(), 5.0);
}

TEST(SimGateway, LimitBuyFillsWithExecutionThenCommissionAndTheJournalHoldsTheOrderAsSent) {
  Gateway g;
  Contract call = g.quoted_call();
  WireTestClient cl;
  ASSERT_TRUE(cl.connect_and_start(g.port, 10));
  // The start-up sequence begins with NextValidId, so its id is used for the order. std::get
  // throws if another message came first.
  auto first_id = std::get<NextValidId>(cl.seen[0]).order_id;
  PlaceOrder buy = limit(call, first_id, "BUY", 2, 2.50, "sig-1");
  // These fields differ from what limit() sets, so the journal checks further down can show that
  // they crossed the wire unchanged.
  buy.order.outside_rth = true;
  buy.order.open_close = "O";
  buy.order.account = "DU1234567";
  buy.order.good_till_date = "";
  cl.send(buy);
  // Nothing after this waits for the execution or the commission, so both must already have been
  // seen when the Filled status is found.
  ASSERT_TRUE(cl.wait_for<OrderStatusMessage>([&](const auto& s) { return is_status(s, first_id, "Filled"); }));
  // Left empty until found, because index 0 is a valid position and could not also mean "not
  // seen".
  std::optional<std::size_t> exec_at, commission_at;
  for (std::size_t i = 0; i < cl.seen.size(); ++i) {
    // The extra test on exec_at keeps the first match; later messages of the same type do not move
    // it.
    if (std::holds_alternative<ExecutionData>(cl.seen[i]) && !exec_at) exec_at = i;
    if (std::holds_alternative<CommissionReport>(cl.seen[i]) && !commission_at) commission_at = i;
  }
  ASSERT_TRUE(exec_at && commission_at);
  EXPECT_LT(*exec_at, *commission_at);  // the execution, then its commission
  auto exec = std::get<ExecutionData>(cl.seen[*exec_at]);
  auto commission = std::get<CommissionReport>(cl.seen[*commission_at]);
  // The shared execution id is what ties a commission to its fill.
  EXPECT_EQ(commission.exec_id, exec.exec.exec_id);
  // Two contracts cost 1.30, that is 0.65 for each.
  EXPECT_DOUBLE_EQ(commission.commission, 1.30);
  EXPECT_EQ(exec.exec.price, 2.50);
  EXPECT_EQ(exec.exec.side, "BOT");
  // Neither of these two pending statuses may reach the client, at any point up to the fill.
  for (const auto& s : cl.all<OrderStatusMessage>()) {
    EXPECT_NE(s.status.status, "PendingSubmit");
    EXPECT_NE(s.status.status, "PendingCancel");
  }
  EXPECT_FALSE(cl.all<OpenOrder>().empty());

  auto sent = g.ex.journal("place_order");
  // Exactly one entry, so the order was neither recorded twice nor split by its fill.
  ASSERT_EQ(sent.size(), 1u);
  // sent is a local copy that outlives this reference, so the second order below cannot change
  // what is being checked.
  const Order& o = sent[0].order;
  EXPECT_EQ(o.order_id, first_id);
  EXPECT_EQ(o.action, "BUY");
  EXPECT_EQ(o.total_quantity, 2);
  EXPECT_EQ(o.order_type, "LMT");
  EXPECT_EQ(o.lmt_price, 2.50);
  EXPECT_EQ(o.tif, "DAY");
  EXPECT_EQ(o.order_ref, "sig-1");
  EXPECT_TRUE(o.outside_rth);
  EXPECT_EQ(o.open_close, "O");
  EXPECT_EQ(o.account, "DU1234567");
  EXPECT_EQ(sent[0].contract.local_symbol, call.local_symbol);

  // The same contract without an exchange, as a position reports it, is refused.
  PlaceOrder bare = limit(call, first_id + 1, "SELL", 1, 2.40);
  bare.contract.exchange = "";
  cl.send(bare);
  // An error about an order carries the order id in req_id, which is how this refusal is told from
  // other notices.
  auto refused = cl.wait_for<ErrorMessage>([&](const auto& e) { return e.req_id == first_id + 1; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, err::VALIDATION);
  EXPECT_EQ(refused->text, err::MISSING_EXCHANGE_TEXT);
}

TEST(SimGateway, ThreeClientsOnOneAccountSeeEachOthersFillsInPositions) {
  Gateway g;
  Contract call = g.quoted_call();
  WireTestClient c10, c11, c12;
  ASSERT_TRUE(c10.connect_and_start(g.port, 10));
  ASSERT_TRUE(c11.connect_and_start(g.port, 11));
  ASSERT_TRUE(c12.connect_and_start(g.port, 12));
  // Each client subscribes and reads to the end of its first list before any trade, so the
  // position awaited later comes from the fill and not from the opening list.
  for (auto* c : {&c10, &c11, &c12}) {
    c->send(ReqPositions{});
    ASSERT_TRUE(c->wait_for<PositionEnd>());
  }
  c10.send(limit(call, 100, "BUY", 1, 2.50));
  // Compares con_id and not the whole contract, because a position is reported with an empty
  // exchange and would not equal the contract that was ordered.
  auto held = [&](const PositionData& p) { return p.position.contract.con_id == call.con_id && p.position.position == 1; };
  for (auto* c : {&c10, &c11, &c12}) {
    auto p = c->wait_for<PositionData>(held);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->position.contract.exchange, "");
    EXPECT_EQ(p->position.account, "DU1234567");
    // The cost is per contract with the multiplier applied and the commission left out: 2.50 x 100
    // = 250.
    EXPECT_DOUBLE_EQ(p->position.avg_cost, 250.0);
  }
  // Another client sells what client 10 bought. The position belongs to the account, so this
  // closes it for all three.
  PlaceOrder close = limit(call, 101, "SELL", 1, 2.40);
  c11.send(close);
  // A closed position is still reported, with quantity 0; clients learn from that message that it
  // is gone.
  auto flat = [&](const PositionData& p) { return p.position.contract.con_id == call.con_id && p.position.position == 0; };
  for (auto* c : {&c10, &c11, &c12}) EXPECT_TRUE(c->wait_for<PositionData>(flat));
}

TEST(SimGateway, MarketDataSendsChangedFieldsTypesSnapshotsAndDelayedTicks) {
  Gateway g;
  Contract call = g.call();
  // Scripted, so the values hold while the real-rate clock runs on.
  SimQuote scripted;
  scripted.bid = 2.40;
  scripted.ask = 2.50;
  scripted.bid_size = 10;
  scripted.open_interest = 1234;
  // Filled by position, so the order of the fields in OptionGreeks matters; the first value, 0.18,
  // is checked below as implied_vol.
  scripted.greeks = OptionGreeks{0.18, 0.52, 0.004, 0.9, -4.5, 2.45, 5800};
  g.ex.set_quote(call, scripted);
  WireTestClient cl;
  ASSERT_TRUE(cl.connect_and_start(g.port, 10));
  cl.send(ReqMktData{7, call, "101", false, false});
  auto type = cl.wait_for<MarketDataType>();
  ASSERT_TRUE(type);
  EXPECT_EQ(type->market_data_type, 1);
  // The wire values are compared with what the exchange itself reports, which covers the path from
  // the exchange through the codec.
  Ticker live = g.ex.quote(call);
  auto bid = cl.wait_for<TickPrice>([](const auto& t) { return t.tick_type == tick::BID; });
  ASSERT_TRUE(bid);
  EXPECT_EQ(bid->price, live.bid);
  EXPECT_EQ(bid->size, live.bid_size);
  auto model = cl.wait_for<TickOptionComputation>();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->tick_type, tick::MODEL_OPTION);
  EXPECT_EQ(model->greeks.delta, live.model_greeks->delta);
  EXPECT_EQ(model->greeks.implied_vol, 0.18);
  auto oi = cl.wait_for<TickSize>([](const auto& t) { return t.tick_type == tick::OPTION_CALL_OPEN_INTEREST; });
  ASSERT_TRUE(oi);
  // The script has a single open_interest; as the contract is a call, it comes out in the call's
  // field and under the call's tick type.
  EXPECT_EQ(oi->size, live.call_open_interest);
  EXPECT_FALSE(cl.all<TickReqParams>().empty());

  // One field changes: one price tick, the ask is not sent again.
  SimQuote q = scripted;
  q.bid = live.bid - 0.05;
  g.ex.set_quote(call, q);
  std::size_t asks_before = 0;
  // Adds a bool, so each ask tick counts as 1 and any other price tick as 0.
  for (const auto& t : cl.all<TickPrice>()) asks_before += t.tick_type == tick::ASK;
  // Compares with q.bid and not with a literal 2.35, since the subtraction in doubles need not
  // give exactly that literal.
  auto moved = cl.wait_for<TickPrice>([&](const auto& t) { return t.tick_type == tick::BID && t.price == q.bid; });
  ASSERT_TRUE(moved);
  std::size_t asks_after = 0;
  for (const auto& t : cl.all<TickPrice>()) asks_after += t.tick_type == tick::ASK;
  EXPECT_EQ(asks_after, asks_before);

  // The first flag asks for a snapshot: the line ends by itself with TickSnapshotEnd under the
  // same request id.
  cl.send(ReqMktData{8, call, "", true, false});
  EXPECT_TRUE(cl.wait_for<TickSnapshotEnd>([](const auto& e) { return e.req_id == 8; }));

  // Without live entitlement a delayed line gets 10167 and delayed tick types.
  SimOptions o = g.ex.options();
  o.live_data_entitled = false;
  g.ex.set_options(o);
  // A new client is needed: cl has already received live ticks, which would break the check that
  // every price tick is a delayed one.
  WireTestClient d;
  ASSERT_TRUE(d.connect_and_start(g.port, 11));
  // The market data type must be set before the request, as it decides what the request is given
  // when live data is not allowed.
  d.send(ReqMarketDataType{3});
  d.send(ReqMktData{9, call, "", false, false});
  auto notice = d.wait_for<ErrorMessage>([](const auto& e) { return e.req_id == 9; });
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->code, err::DELAYED_INSTEAD);
  auto dtype = d.wait_for<MarketDataType>();
  ASSERT_TRUE(dtype);
  EXPECT_EQ(dtype->market_data_type, 3);
  EXPECT_TRUE(d.wait_for<TickPrice>([](const auto& t) { return t.tick_type == tick::DELAYED_ASK; }));
  EXPECT_TRUE(d.wait_for<TickOptionComputation>([](const auto& t) { return t.tick_type == tick::DELAYED_MODEL_OPTION; }));
  // Works because the live BID and ASK tick numbers lie below DELAYED_BID, so one live tick would
  // fail the comparison.
  for (const auto& t : d.all<TickPrice>()) EXPECT_GE(t.tick_type, tick::DELAYED_BID);
}

TEST(SimGateway, RequestsAnswerContractsChainsSymbolsExecutionsSummaryAndBars) {
  Gateway g;
  WireTestClient cl;
  ASSERT_TRUE(cl.connect_and_start(g.port, 10));
  // No trading class is given. On a third Friday both SPX and SPXW have an expiry, so the same
  // date, strike and right fit two contracts.
  Contract ambiguous;
  ambiguous.symbol = "SPX";
  ambiguous.sec_type = "OPT";
  ambiguous.exchange = "SMART";
  ambiguous.strike = 5800;
  ambiguous.right = "C";
  std::string third_friday = "20260320";
  ambiguous.last_trade_date = third_friday;
  cl.send(ReqContractDetails{1, ambiguous, false, "", "", ""});
  ASSERT_TRUE(cl.wait_for<ContractDataEnd>());
  EXPECT_EQ(cl.all<ContractData>().size(), 2u);  // SPX and SPXW
  Contract unknown;
  unknown.symbol = "NOSUCH";
  unknown.sec_type = "STK";
  unknown.exchange = "SMART";
  // An unknown contract is answered by an error under the request id, so a caller must not wait
  // for ContractDataEnd alone.
  cl.send(ReqContractDetails{2, unknown, false, "", "", ""});
  auto e = cl.wait_for<ErrorMessage>([](const auto& x) { return x.req_id == 2; });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, err::NO_SECURITY_DEFINITION);

  cl.send(ReqSecDefOptParams{3, "SPX", "", "IND", 416904});
  ASSERT_TRUE(cl.wait_for<SecDefOptParameterEnd>());
  // A set, so neither the order of the messages nor a class that comes more than once affects the
  // comparison.
  std::set<std::string> classes;
  for (const auto& p : cl.all<SecDefOptParameter>()) classes.insert(p.chain.trading_class);
  EXPECT_EQ(classes, (std::set<std::string>{"SPX", "SPXW"}));

  cl.send(ReqMatchingSymbols{4, "AAP"});
  auto ss = cl.wait_for<SymbolSamples>();
  ASSERT_TRUE(ss);
  ASSERT_FALSE(ss->descriptions.empty());
  EXPECT_EQ(ss->descriptions[0].contract.symbol, "AAPL");

  cl.send(ReqAccountSummary{5, "All", "NetLiquidation,AvailableFunds"});
  ASSERT_TRUE(cl.wait_for<AccountSummaryEnd>());
  auto values = cl.all<AccountSummaryData>();
  // One value for each of the two tags asked for, with the first tag answered first.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].value.tag, "NetLiquidation");

  Contract spx = *g.ex.underlying("SPX");
  ReqHistoricalData h;
  h.req_id = 6;
  h.contract = spx;
  h.duration = "3600 S";
  h.bar_size = "5 mins";
  h.what_to_show = "TRADES";
  // With format 2 the bar's date is sent as epoch seconds in text, which the check below compares
  // with the parsed time.
  h.format_date = 2;
  cl.send(h);
  auto bars = cl.wait_for<HistoricalData>();
  ASSERT_TRUE(bars);
  ASSERT_FALSE(bars->bars.empty());
  EXPECT_EQ(bars->bars[0].date, std::to_string(static_cast<long long>(bars->bars[0].bar.time)));

  Contract call = g.quoted_call();
  cl.send(limit(call, 50, "BUY", 1, 2.50));
  // The commission follows the execution, so after this wait the pushed execution has been
  // received and the count of two below is exact.
  ASSERT_TRUE(cl.wait_for<CommissionReport>());
  // The empty filter sets no condition, so the fill just made is returned.
  cl.send(ReqExecutions{7, {}});
  ASSERT_TRUE(cl.wait_for<ExecutionDataEnd>());
  auto execs = cl.all<ExecutionData>();
  ASSERT_EQ(execs.size(), 2u);  // the pushed one and the answer
  EXPECT_EQ(execs[1].req_id, 7);
  // The same execution id in both: a request repeats the fill already pushed and does not create a
  // new one.
  EXPECT_EQ(execs[1].exec.exec_id, execs[0].exec.exec_id);
}

TEST(SimGateway, PacingAnswersEachExcessMessageWith100AndActsOnNone) {
  Gateway g;
  WireTestClient cl;
  ASSERT_TRUE(cl.connect_and_start(g.port, 10));
  std::string burst;
  // Joined into one string and sent in one go, so the 60 messages arrive close enough together to
  // pass the rate limit.
  for (int i = 0; i < 60; ++i) burst += frame(encode_request(ReqCurrentTime{}, cl.version));
  cl.send_raw(burst);
  int answers = 0, paced = 0;
  // Each request should bring one reply of either kind, so the loop ends at 60; a missing reply
  // fails the ASSERT on next() instead of looping for ever.
  while (answers + paced < 60) {
    auto m = cl.next();
    ASSERT_TRUE(m);
    if (std::holds_alternative<CurrentTime>(*m)) ++answers;
    if (auto* e = std::get_if<ErrorMessage>(&*m); e && e->code == err::PACING) ++paced;
  }
  // Of the 60 messages, 50 are answered and 60 - 50 = 10 are refused. Going over the limit costs
  // the excess messages, not the connection.
  EXPECT_EQ(answers, 50);
  EXPECT_EQ(paced, 10);
  EXPECT_FALSE(cl.closed());
}

TEST(SimGateway, AMalformedOrUnknownRequestGets320AndTheConnectionStays) {
  Gateway g;
  WireTestClient cl;
  ASSERT_TRUE(cl.connect_and_start(g.port, 10));
  std::string good = encode_request(ReqMktData{5, g.call(), "", false, false}, cl.version);
  std::string bad_number = good;
  // Same length, but the field no longer reads as a number. The text has to be present, since
  // replace() throws if find() returns npos.
  bad_number.replace(bad_number.find("5800"), 4, "58x0");
  // The explicit lengths keep the embedded zero bytes: "999", 0, "1", 0 is 6 bytes. The literals
  // are split because \0 followed directly by 1 would be read as one octal escape. The last
  // payload lacks only its final byte, so its last field has no terminator.
  const std::vector<std::string> payloads = {
      bad_number,
      std::string("999\0" "1\0", 6),
      std::string(),                 // an empty frame
      std::string("59\0" "1\0", 5),  // a market-data type without its type
      good.substr(0, good.size() - 1),
  };
  for (const auto& p : payloads) {
    // frame() puts the right length in front, so the stream stays in step and only the content is
    // bad; that is why the connection can go on.
    cl.send_raw(frame(p));
    auto e = cl.wait_for<ErrorMessage>([](const auto& x) { return x.code == err::READ_REQUEST; });
    ASSERT_TRUE(e);
  }
  cl.send(ReqCurrentTime{});
  EXPECT_TRUE(cl.wait_for<CurrentTime>());
  EXPECT_FALSE(cl.closed());
}

TEST(SimGateway, FramingErrorsAndSilentPeersCloseOnlyTheirOwnConnection) {
  GatewayOptions o;
  o.opening_timeout = 0.5;  // injected: the default is 10 s
  Gateway g(o);
  Contract call = g.quoted_call();
  WireTestClient good;
  ASSERT_TRUE(good.connect_and_start(g.port, 10));

  WireTestClient oversized, silent, half_hello, half_frame, garbage;
  ASSERT_TRUE(oversized.connect_and_start(g.port, 11));
  // The four bytes are a big-endian length, 0x01000000 or 16,777,216. No payload follows, so the
  // announced length alone must bring the close.
  oversized.send_raw(std::string("\x01\x00\x00\x00", 4));
  ASSERT_TRUE(silent.connect(g.port));
  ASSERT_TRUE(half_hello.connect(g.port));
  // The API prefix with its zero byte, then only two of the four length bytes, so the opening
  // stays incomplete.
  half_hello.send_raw(std::string("API\0\0\0", 6));
  ASSERT_TRUE(half_frame.connect_and_start(g.port, 12));
  // Announces 16 bytes and sends 2. The literal is split because the \x escape would otherwise
  // take in the digits 4 and 9 as well.
  half_frame.send_raw(std::string("\0\0\0\x10" "49", 6));
  ASSERT_TRUE(garbage.connect(g.port));
  // The bytes do not begin with the API prefix, so this cannot be an opening.
  garbage.send_raw("GET / HTTP/1.1\r\n\r\n");
  for (auto* c : {&oversized, &silent, &half_hello, &half_frame, &garbage}) EXPECT_TRUE(c->wait_closed());

  // The well-behaved client trades after the other five have been closed, which shows that neither
  // its connection nor the exchange suffered.
  good.send(limit(call, 200, "BUY", 1, 2.50));
  EXPECT_TRUE(good.wait_for<OrderStatusMessage>([](const auto& s) { return is_status(s, 200, "Filled"); }));
  EXPECT_FALSE(good.closed());
  // Clients 11 and 12 had started, so this also shows that a closed connection gives up its id at
  // the exchange.
  EXPECT_EQ(g.ex.connected_clients(), (std::vector<int>{10}));
}

TEST(SimGateway, ListensOnAnyLoopbackAddressAndNothingElse) {
  VirtualClock clock(VirtualClock::Options{false, test::SCENARIO_START});
  SimExchange ex(clock);
  SimGateway gw(ex);
  // listen() returns the bound port, or 0 when it refuses the address.
  EXPECT_GT(gw.listen("localhost", 0), 0);
  // Two gateways can each have the same standard port on their own address.
  const int a = gw.listen("127.9.8.7", 0);
  ASSERT_GT(a, 0);
  SimGateway other(ex);
  // Asks for the very port a on a different loopback address; the two sockets do not clash because
  // the address is part of the binding.
  EXPECT_EQ(other.listen("127.9.8.6", a), a);
  // A private address, the wildcard, the IPv6 loopback, another host name and an empty one are all
  // refused with 0.
  for (const char* host : {"10.1.2.3", "0.0.0.0", "::1", "gateway.example", ""}) EXPECT_EQ(gw.listen(host, 0), 0) << host;
}

TEST(SimGateway, TheOpeningLimitRunsOnTheExchangeClock) {
  VirtualClock clock(VirtualClock::Options{false, test::SCENARIO_START});
  SimExchange ex(clock);
  SimGateway gw(ex);  // the default 10 s
  int port = gw.listen("127.0.0.1", 0);
  gw.start();
  WireTestClient silent;
  ASSERT_TRUE(silent.connect(port));
  // The gateway must have taken the connection before the clock moves; otherwise the 10 s could
  // pass before this peer's limit had begun.
  ASSERT_TRUE(test::wait_until([&] { return gw.connection_count() == 1; }));
  // Half a second beyond the limit, without any real waiting.
  clock.advance(10.5);
  EXPECT_TRUE(silent.wait_closed());
  gw.stop();
}

TEST(SimGateway, RestartDropsEveryClientRefusesConnectsMeanwhileAndKeepsTheExchange) {
  Gateway g;
  Contract call = g.call();
  // Put straight into the exchange, with no trade, so there is state whose survival can be checked
  // after the restart.
  g.ex.set_position("", call, 2, 250);
  WireTestClient a, b;
  ASSERT_TRUE(a.connect_and_start(g.port, 10));
  ASSERT_TRUE(b.connect_and_start(g.port, 11));
  g.gw.restart(1.0);
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(b.wait_closed());
  WireTestClient during;
  // Must run within the one second of downtime, so nothing slow belongs between the restart and
  // this attempt.
  EXPECT_FALSE(during.connect(g.port));
  WireTestClient after;
  // Tries again until the gateway listens once more, on the same port as before.
  ASSERT_TRUE(test::wait_until([&] { return after.connect(g.port); }));
  ASSERT_GT(after.open(), 0);
  // Id 10 was held by a before the restart; that it is accepted here shows the drop released it.
  after.start(10);
  ASSERT_TRUE(after.wait_for<ErrorMessage>([](const auto& e) { return e.code == err::SECDEF_FARM_OK; }));
  after.send(ReqPositions{});
  auto p = after.wait_for<PositionData>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->position.position, 2);
}

TEST(SimControl, CommandsAnswerOkWithTheirResultOrAnError) {
  test::SimScenario sc;
  // There is no gateway behind this control, which is why the restart command below is answered
  // with "no gateway".
  SimControl control(sc.exchange, nullptr);
  struct Case {
    std::string line;
    bool ok;
    // A fragment to look for in the error text; it is not used when ok is true.
    std::string error_part;
  };
  // The lines run in order against one exchange. The price of 5810 set by the third must survive
  // the later failing ones, above all the one that sends "high" as a price; this is checked after
  // the loop.
  const std::vector<Case> cases = {
      {R"({"cmd":"today"})", true, ""},
      {R"({"cmd":"option","symbol":"SPX","expiry":"20260310","strike":5800,"right":"C","trading_class":"SPXW"})", true, ""},
      {R"({"cmd":"set_underlying_price","symbol":"SPX","price":5810})", true, ""},
      {R"({"cmd":"fill_order"})", false, "is required"},
      {R"({"cmd":"set_underlying_price","symbol":"SPX","price":"high"})", false, "price"},
      {R"({"cmd":"restart","seconds":1})", false, "no gateway"},
      {R"({"cmd":"bogus"})", false, "unknown command"},
      {R"([1,2])", false, "object"},
      {"not json", false, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // handle_line() takes and returns text, so even input that is not JSON gets a JSON answer;
    // handle(), used below, works on parsed values.
    Json answer = Json::parse(control.handle_line(c.line));
    EXPECT_EQ(answer["ok"].get<bool>(), c.ok);
    if (!c.ok) {
      EXPECT_NE(answer["error"].get<std::string>().find(c.error_part), std::string::npos);
    }
  }
  EXPECT_EQ(sc.exchange.underlying_price("SPX"), 5810);
  Json opt = control.handle(Json{{"cmd", "option"}, {"symbol", "SPX"}, {"expiry", "20260310"}, {"strike", 5800},
                                 {"right", "C"}, {"trading_class", "SPXW"}});
  // The id from the option command is what the quote command takes, as an outside caller would
  // chain the two.
  long con_id = opt["result"]["con_id"].get<long>();
  Json q = control.handle(Json{{"cmd", "quote"}, {"con_id", con_id}});
  EXPECT_EQ(q["result"]["bid"].get<double>(), sc.exchange.quote(sc.spxw(5800)).bid);
  auto client = sc.connect(10);
  broker::Order o = test::limit_order("BUY", 1, 2.5, "x");
  // Placed through an ordinary client and not through the control, so the journal command is shown
  // to report what clients did.
  client->place_order(sc.spxw(5800), o);
  Json journal = control.handle(Json{{"cmd", "journal"}, {"kind", "place_order"}});
  ASSERT_EQ(journal["result"].size(), 1u);
  EXPECT_EQ(journal["result"][0]["order"]["order_ref"], "x");
}

TEST(SimGatewayProgram, RunsOnFreePortsTakesControlCommandsAndEndsOnSigterm) {
  test::SimGatewayProcess proc(MORVANE_SIMGW_PATH, {"--max-version", "190", "--start", "1773154800"});
  ASSERT_TRUE(proc.ready()) << proc.output();
  Json now = proc.control(Json{{"cmd", "now"}});
  ASSERT_TRUE(now["ok"].get<bool>());
  // The program's clock runs on from the given start while the test proceeds, so the check allows
  // 600 seconds.
  EXPECT_NEAR(now["result"]["epoch"].get<double>(), test::SCENARIO_START, 600);
  WireTestClient cl;
  ASSERT_TRUE(cl.connect(proc.port()));
  // The cap of 190 comes from the command line and shows that the option reaches the negotiation.
  EXPECT_EQ(cl.open(), 190);
  cl.start(10);
  // Waiting for a start-up message makes sure the gateway has handled the start, so id 10 is
  // registered before the control is asked for it.
  EXPECT_TRUE(cl.wait_for<ManagedAccounts>());
  Json clients = proc.control(Json{{"cmd", "connected_clients"}});
  EXPECT_EQ(clients["result"], Json::array({10}));
  EXPECT_EQ(proc.stop(), 0);
}

namespace {
// The program's exit code and what it wrote on standard output (and on
// standard error with `with_stderr`).
std::pair<int, std::string> run_simgw(const std::string& args, bool with_stderr) {
  // The path is quoted so that spaces in it survive; args is left bare for the shell to split into
  // words. Standard error is either merged into the output or dropped.
  std::string cmd = std::string("'") + MORVANE_SIMGW_PATH + "' " + args + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return {-1, {}};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Called once the loop has read to end of file, so the program is not cut off while writing;
  // pclose() then waits for it to end.
  int status = ::pclose(pipe);
  // An end by signal has no exit code and gives -1, the same value as a pipe that could not be
  // opened.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
}  // namespace

TEST(SimGatewayProgram, HelpListsEveryOptionAndExitsZeroWhileAMistakeExitsTwo) {
  for (const char* flag : {"--help", "-h"}) {
    // Standard error is dropped here, so the help text has to come on standard output to be found.
    auto [code, out] = run_simgw(flag, false);
    EXPECT_EQ(code, 0) << flag;
    for (const char* option :
         {"--listen", "--accounts", "--market", "--seed", "--start", "--min-version", "--max-version", "--control",
          "--ready-file", "--opening-timeout", "--connect-latency", "--request-latency", "--order-latency",
          "--cancel-latency", "--market-data-latency", "--position-lag", "--fill-lot", "--fill-interval",
          "--walk-interval", "--live-data", "--help"})
      EXPECT_NE(out.find(std::string("[") + option), std::string::npos) << flag << " omits " << option;
  }
  // Standard error is merged in, so the complaint and the usage text are found on whichever stream
  // they are written.
  auto [code, out] = run_simgw("--no-such-option 1", true);
  EXPECT_EQ(code, 2);
  EXPECT_NE(out.find("unknown option --no-such-option"), std::string::npos) << out;
  EXPECT_NE(out.find("usage: morvane-simgw"), std::string::npos) << out;
}

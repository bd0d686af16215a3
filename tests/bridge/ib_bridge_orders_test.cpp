// The bridge's broker operations against the simulated exchange: the order
// guards, the order-state cache, cancels, positions, accounts, contracts and
// prices.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "broker/errors.h"
#include "support/bridge_fixture.h"

namespace morvane {
namespace {

using test::BridgeTest;
using test::wait_until;
using test::limit_order;
using test::stop_limit_order;

// Positions, fills and balances in the single-account tests belong to this account. It has to be
// the one the bridge ends up using after connecting, because a holding put under another account
// would not cover a SELL.
constexpr const char* ACCOUNT = "DU1234567";

// Every test here starts connected and with one SPXW 5800 call at hand. SetUp places no order, so
// tests can compare the exchange's order counts with absolute numbers.
class BridgeOrdersTest : public BridgeTest {
 protected:
  BridgeOrdersTest() = default;
  // Lets a derived fixture choose how virtual time runs. The clock must be settled at
  // construction, before SetUp connects the bridge.
  explicit BridgeOrdersTest(VirtualClock::Options clock) : BridgeTest(clock, {}) {}
  void SetUp() override {
    connected_bridge();
    call = sc.spxw(5800, "C");
  }

  // Folds a refusal and a lost connection into the same null pointer. Use it where only acceptance
  // matters; a test that checks the error's kind or text has to call place_order itself.
  broker::TradePtr place(const broker::Order& order) { return bridge->place_order(call, order).value_or(nullptr); }

  // Defaults to the closing mark "C", which the guard demands of a SELL. Passing "O" or an empty
  // string is how a test provokes that refusal.
  broker::Order sell(double qty, const std::string& open_close = "C") {
    auto o = limit_order("SELL", qty, 3.00);
    o.open_close = open_close;
    return o;
  }

  // Waits until the bridge's connection has seen the position.
  void hold(const broker::Contract& c, double qty, const std::string& account = ACCOUNT) {
    // The exchange knows the position at once, the bridge only after the report has travelled. A
    // SELL sent without the wait below could meet a guard that still sees nothing held.
    sc.exchange.set_position(account, c, qty, 245.0);
    ASSERT_TRUE(wait_until([&] {
      // A failed read becomes an empty list here, so polling goes on instead of ending the test.
      // The match is on contract and account, not on quantity: it proves that a position has
      // arrived, not that a later change of its size has.
      for (const auto& p : bridge->get_positions().value_or({}))
        if (p.contract.con_id == c.con_id && p.account == account) return true;
      return false;
    }));
  }

  broker::Contract call;
};

// Needs no connection, because the guard is a static function of the contract alone. The rows show
// that symbol and class ignore case, that an empty security type passes, and that an empty trading
// class falls back to the local symbol. With both empty, as in the last row, the class is unknown
// and the contract is refused. The symbol must be the underlying SPX, so SPXW in that place fails.
TEST(ContractGuard, OnlySpxOptionsOfClassSpxw) {
  struct Case {
    std::string sec_type, symbol, trading_class, local_symbol;
    bool safe;
  };
  const std::vector<Case> cases{
      {"OPT", "SPX", "SPXW", "", true},
      {"", "SPX", "SPXW", "", true},
      {"opt", " spx ", "spxw", "", true},
      {"OPT", "SPX", "", "SPXW  260310C05800000", true},
      {"OPT", "SPX", "SPX", "", false},
      {"OPT", "SPX", "SPX", "SPX   260320C05800000", false},
      {"OPT", "SPXW", "SPXW", "", false},
      {"STK", "SPX", "SPXW", "", false},
      {"OPT", "SPY", "SPY", "", false},
      {"OPT", "SPX", "", "", false},
  };
  // Only these four fields are filled in; the rest keep their defaults. The expected verdicts
  // therefore cannot depend on strike, expiry or contract id.
  for (const auto& c : cases) {
    broker::Contract k;
    k.sec_type = c.sec_type;
    k.symbol = c.symbol;
    k.trading_class = c.trading_class;
    k.local_symbol = c.local_symbol;
    EXPECT_EQ(IBBridge::contract_is_safe_to_trade(k), c.safe)
        << c.sec_type << "/" << c.symbol << "/" << c.trading_class << "/" << c.local_symbol;
  }
}

TEST_F(BridgeOrdersTest, NonSpxwContractIsRefusedAndNothingIsSent) {
  // The same underlying and a real contract of the exchange, differing from a tradable one by its
  // class. The refusal can thus come only from the class check, not from a failed lookup.
  broker::Contract spx = sc.exchange.option("SPX", "20260320", 5800, "C", "SPX");
  auto refused = bridge->place_order(spx, limit_order("BUY", 1, 2.00));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, bridge::BrokerErrorKind::refused);
  EXPECT_EQ(sc.exchange.count("place_order"), 0);
  // The message is checked in two pieces, which leaves the value of localSymbol between them open.
  EXPECT_TRUE(logs.contains("REFUSING to place order on non-SPXW contract: symbol=SPX tradingClass=SPX localSymbol="));
  EXPECT_TRUE(logs.contains("action=BUY orderType=LMT qty=1 — this app only trades SPXW. Manual TWS intervention"));
}

// One fixture state serves all rows: long 2 of the call, short 1 of the put, nothing in the third
// contract. The accepted row must stay last, since its working SELL of 2 would use up the whole
// long and change the reason given to any call row after it.
TEST_F(BridgeOrdersTest, SellGuard) {
  hold(call, 2);
  broker::Contract short_put = sc.spxw(5700, "P");
  hold(short_put, -1);
  broker::Contract flat = sc.spxw(5900, "C");
  struct Case {
    broker::Contract contract;
    broker::Order order;
    bool sent;
    std::string log;
  };
  const std::vector<Case> cases{
      {call, sell(1, "O"), false, "REFUSING SELL ORDER — SELL order missing openClose='C' (got 'O'). This app NEVER"},
      {call, sell(1, ""), false, "SELL order missing openClose='C' (got '')"},
      {call, sell(0), false, "SELL order has zero or negative quantity"},
      {call, sell(3), false, "SELL qty (3) exceeds held LONG qty (2). Excess would open a naked short."},
      {short_put, sell(1), false, "Account is already SHORT 1 contracts. SELL would deepen the short. This app NEVER"},
      {flat, sell(1), false, "SELL order matches no LONG position and no recent entry fill of ours on this contract."},
      {call, sell(2), true, "Order placed: SELL 2x LMT $3.00"},
  };
  for (const auto& c : cases) {
    // The exchange's count runs on through the whole test, so each row is judged by the difference
    // it makes: 1 when sent, 0 when refused.
    int before = sc.exchange.count("place_order");
    auto trade = bridge->place_order(c.contract, c.order);
    EXPECT_EQ(trade.ok(), c.sent) << c.log;
    // A guard's refusal comes back as one, with the guard's reason.
    if (!c.sent) {
      EXPECT_EQ(trade.error().kind, bridge::BrokerErrorKind::refused) << c.log;
      // The search runs from the error into the expected log: the first 30 bytes of the error's
      // text must occur inside the row's fragment. A fragment for a refused row therefore has to
      // contain at least that much of the reason, not just its first words.
      EXPECT_NE(c.log.find(trade.error().text.substr(0, 30)), std::string::npos) << trade.error().text;
    }
    EXPECT_EQ(sc.exchange.count("place_order") - before, c.sent ? 1 : 0) << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
  }
  EXPECT_TRUE(logs.contains("held_qty=2 openClose=C — REFUSING to prevent accidental naked short."));

  // A BUY reads no positions.
  int reads = probe->calls("positions");
  EXPECT_NE(place(limit_order("BUY", 5, 2.00)), nullptr);
  // The SELL rows above have already read positions, hence the comparison with a count taken just
  // before. A BUY cannot open a short, so it must not depend on a read that may fail.
  EXPECT_EQ(probe->calls("positions"), reads);
}

// The guard reads positions at most twice for one SELL. One failure is absorbed by the retry; two
// leave it without any knowledge of a long, and with no recent fill of its own to go by it has to
// refuse.
TEST_F(BridgeOrdersTest, SellWithUnreadablePositionsIsRefusedUnlessTheRetryReadsThem) {
  hold(call, 2);
  sc.exchange.fail_position_reads(1);
  EXPECT_NE(place(sell(1)), nullptr);
  // The count stays at 1 through both halves: the first SELL reached the broker, the second was
  // stopped before the call.
  EXPECT_EQ(probe->calls("place_order"), 1);

  sc.exchange.fail_position_reads(2);
  EXPECT_EQ(place(sell(1)), nullptr);
  EXPECT_EQ(probe->calls("place_order"), 1);
  EXPECT_TRUE(logs.contains("REFUSING SELL ORDER — Positions could not be read (retried once) and no recent entry "
                            "fill of ours on this contract. Selling without a known LONG could open a naked short."));
}

// Virtual time at the real rate, however many threads wait: the own-fill
// window is 60 s of it, which a loaded machine must not use up between two
// lines of the test.
class OwnFillTest : public BridgeOrdersTest {
 protected:
  OwnFillTest() : BridgeOrdersTest(real_rate()) {}
  // Static because it runs while the base class is still being constructed, when no member of this
  // object may be used yet.
  static VirtualClock::Options real_rate() { return test::paced_clock(0.001); }

  // An entry of 2 filled, the position report held back.
  void entry_filled_before_its_report() {
    // Starts from the options in force so that only the lag changes. At 1000 s the report stays
    // away far longer than the 60 s window the tests step over, so a SELL accepted here can only
    // be covered by the bridge's own fill.
    auto opt = sc.exchange.options();
    opt.position_lag = 1000.0;
    sc.exchange.set_options(opt);
    auto entry = place(limit_order("BUY", 2, 2.00));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(wait_until([&] { return entry->status() == "Submitted"; }));
    sc.exchange.fill_order(entry->order_id(), 2, 2.00);
    // Waits on the bridge's answer rather than the exchange's, as the guard can use the fill only
    // once its report has arrived. The fatal assertions return from this helper alone, which is
    // why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(wait_until([&] { return bridge->get_order_status(entry->order_id()) == "Filled"; }));
  }
};

// Exits go in right after the entry fill, before the position report catches up.
TEST_F(OwnFillTest, OwnEntryFillStandsInForALaggingPositionReport) {
  ASSERT_NO_FATAL_FAILURE(entry_filled_before_its_report());
  // Confirms that the lag is in force. If the position were already visible, the SELLs below would
  // pass or fail on it and say nothing about the own fill.
  ASSERT_TRUE(bridge->get_positions()->empty());

  // The own fill covers just what was bought: 3 against a fill of 2 is refused in the same words
  // as against a reported long.
  EXPECT_EQ(place(sell(3)), nullptr);
  EXPECT_TRUE(logs.contains("SELL qty (3) exceeds held LONG qty (2)"));
  auto tp = sell(2);
  tp.oca_group = "G1";
  EXPECT_NE(place(tp), nullptr);
  EXPECT_TRUE(logs.contains("SELL order held against our own entry fill of 2 contract(s) that the broker's positions "
                            "do not show yet."));
  // Fails the first read and its retry. The stop must pass on the own fill alone, where the same
  // double failure without a fill is refused. Sharing group G1 with the first exit keeps the two
  // from counting as 4 against 2.
  sc.exchange.fail_position_reads(2);
  auto sl = sell(2);
  sl.oca_group = "G1";
  sl.order_type = "STP";
  EXPECT_NE(place(sl), nullptr);

  // Our own fill stands in only while the report may still be on its way.
  sc.clock.advance(61.0);
  // After 61 s the 60 s window has closed, while the 1000 s lag still holds the report back.
  // Neither source covers a SELL any more, so even one contract is refused.
  auto late = sell(1);
  late.oca_group = "G2";
  EXPECT_EQ(place(late), nullptr);
  EXPECT_TRUE(logs.contains("SELL order matches no LONG position and no recent entry fill of ours"));
}

// The wall clock steps back between the entry's fill and the exit that sold
// it: the BOT stays inside the window after the SLD has left it.
TEST_F(OwnFillTest, OwnEntryFillAlreadySoldStandsInForNothingAfterAClockStep) {
  // With the entry filled at time T, the clock steps back to about T-200, the exit fills there,
  // and 61 s later it reads about T-139. A 60 s window then begins near T-199: the sale at T-200
  // lies outside, the purchase at T inside. Counting only the fills in the window would show a
  // long of 2 that was sold already.
  ASSERT_NO_FATAL_FAILURE(entry_filled_before_its_report());
  auto tp = sell(2);
  tp.oca_group = "G1";
  tp.lmt_price = 50.0;  // it fills when the test says so, after the step
  auto placed = place(tp);
  ASSERT_NE(placed, nullptr);
  ASSERT_TRUE(wait_until([&] { return placed->status() == "Submitted"; }));

  // The step has to come after the entry's fill and before the exit's, or both executions would
  // carry times on the same side of it and leave the window together.
  sc.clock.set_now(sc.clock.now() - 200.0);
  sc.exchange.fill_order(placed->order_id(), 2, 2.10);
  ASSERT_TRUE(wait_until([&] { return bridge->get_order_status(placed->order_id()) == "Filled"; }));
  sc.clock.advance(61.0);

  auto again = sell(1);
  again.oca_group = "G2";
  // Selling once more would open a short, since 2 were bought and 2 sold. The report is still held
  // back, so this answer rests on the bridge's own executions.
  EXPECT_EQ(place(again), nullptr);
  EXPECT_TRUE(logs.contains("SELL order matches no LONG position and no recent entry fill of ours"));
}

// A caller has to tell "nothing held" from "could not find out": the first is a successful empty
// list, the second an error. A direct read is not retried, so a single injected failure is enough
// to show here, unlike on the SELL path.
TEST_F(BridgeOrdersTest, PositionReadTellsFailureFromNone) {
  auto none = bridge->get_positions();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  sc.exchange.fail_position_reads(1);
  auto failed = bridge->get_positions();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, bridge::BrokerErrorKind::refused);
  hold(call, 3);
  auto held = bridge->get_positions();
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->front().position, 3);
}

// Four orders each take a different path to their end, then the link is cut so that the final
// answers can come only from the cache. A final state may give way to Filled, as for the first
// order, but must not fall back to a working one.
TEST_F(BridgeOrdersTest, OrderStateCacheMovesForwardOnly) {
  auto a = place(limit_order("BUY", 1, 2.00));
  auto b = place(limit_order("BUY", 1, 2.00));
  auto c = place(limit_order("BUY", 1, 2.00));
  auto d = place(limit_order("BUY", 1, 2.00));
  ASSERT_TRUE(a && b && c && d);
  ASSERT_TRUE(wait_until([&] { return c->status() == "Submitted"; }));

  // ApiCancelled, then the lookup finds executions: Filled.
  sc.exchange.send_error(10, a->order_id(), broker::err::CANCEL_NOT_FOUND, "cancel not found");
  // The log line shows that the error has been handled. Filling before that could turn the
  // sequence round, and the step from a cancelled state to Filled would go untested.
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB order error [10147]"); }));
  sc.exchange.fill_order(a->order_id(), 1, 1.95);
  ASSERT_TRUE(wait_until([&] { return bridge->get_order_status(a->order_id()) == "Filled"; }));
  EXPECT_DOUBLE_EQ(bridge->get_order_fill_price(a->order_id()).value(), 1.95);

  // Filled, then a cancel: stays Filled.
  sc.exchange.fill_order(b->order_id(), 1, 1.90);
  ASSERT_TRUE(wait_until([&] { return bridge->get_order_status(b->order_id()) == "Filled"; }));
  bridge->cancel_order(b->order());

  // Cancelled, then the order reads Submitted: the lookup answers as found,
  // the cache keeps Cancelled.
  sc.exchange.send_error(10, c->order_id(), broker::err::CANCELLED, broker::err::CANCELLED_TEXT);
  // A rejection followed by a cancel notice for the same order: the second message must leave the
  // order in a final state, read as Cancelled once offline.
  sc.exchange.send_error(10, d->order_id(), broker::err::REJECTED, "Order rejected - reason:size");
  sc.exchange.send_error(10, d->order_id(), broker::err::CANCELLED, broker::err::CANCELLED_TEXT);
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB order error [201]: Order rejected - reason:size"); }));
  ASSERT_TRUE(wait_until([&] { return logs.contains("IB order error [202]"); }));
  // The injected error is only a message; the order itself still works at the exchange. A
  // connected lookup therefore finds Submitted, and that answer must not overwrite the Cancelled
  // in the cache, which is checked after the disconnect.
  EXPECT_TRUE(wait_until([&] { return bridge->get_order_status(c->order_id()) == "Submitted"; }));

  bridge->disconnect();
  EXPECT_EQ(bridge->get_order_status(a->order_id()), "Filled");
  EXPECT_EQ(bridge->get_order_status(b->order_id()), "Filled");
  EXPECT_EQ(bridge->get_order_status(c->order_id()), "Cancelled");
  EXPECT_EQ(bridge->get_order_status(d->order_id()), "Cancelled");
  // An id the cache has never held cannot be answered offline, so the result is an error rather
  // than some default status.
  EXPECT_EQ(bridge->get_order_status(424242).error().kind, bridge::BrokerErrorKind::not_connected);
  EXPECT_DOUBLE_EQ(bridge->get_order_fill_price(b->order_id()).value(), 1.90);
  // Id 0 gives a price of 0.0 even without a connection, not an error.
  EXPECT_DOUBLE_EQ(bridge->get_order_fill_price(0).value(), 0.0);
  // Statuses survive a reconnect.
  ASSERT_TRUE(bridge->connect(4002));
  EXPECT_EQ(bridge->get_order_status(a->order_id()), "Filled");
}

// Orders that ended while the link was down, their reports lost: the new
// connection's start-up holds every working order and execution, so a
// working status cached before the reconnect no longer answers for an order
// it does not hold. A fill tells itself by its execution.
TEST_F(BridgeOrdersTest, AWorkingStatusFromBeforeAReconnectYieldsToTheNewConnection) {
  auto cancelled = place(limit_order("BUY", 1, 1.00));
  auto filled = place(limit_order("BUY", 1, 1.00));
  auto working = place(limit_order("BUY", 1, 1.00));
  ASSERT_TRUE(cancelled && filled && working);
  for (const auto& t : {cancelled, filled, working})
    ASSERT_TRUE(wait_until([&] { return bridge->get_order_status(t->order_id()) == "Submitted"; }));

  // Disconnecting first is what loses the reports: the cancel and the fill below happen while no
  // client is there to receive them.
  bridge->disconnect();
  sc.exchange.cancel_order_at_exchange(cancelled->order_id());
  sc.exchange.fill_order(filled->order_id(), 1, 0.95);
  EXPECT_EQ(bridge->get_order_status(cancelled->order_id()), "Submitted");  // offline: the cache
  ASSERT_TRUE(bridge->connect(4002));

  // The fallback accepts an empty status as well as an error. What it rules out is the old
  // Submitted, which would keep a dead order looking alive.
  EXPECT_EQ(bridge->get_order_status(cancelled->order_id()).value_or(""), "");
  EXPECT_EQ(bridge->get_order_status(filled->order_id()), "Filled");
  // The counterpart of the cancelled order: this one still works at the exchange, the new
  // connection reports it, and so its status must survive.
  EXPECT_EQ(bridge->get_order_status(working->order_id()), "Submitted");
  EXPECT_TRUE(logs.contains("Order " + std::to_string(cancelled->order_id()) + " read Submitted before the reconnect"));
}

TEST_F(BridgeOrdersTest, OpenOrdersNeverListAFinalStatus) {
  // The script applies to the next order placed, so the pending one has to come first.
  // PendingCancel is not final: the order can still fill and must stay in the list.
  sc.next_order().status("PendingCancel");
  auto pending = place(limit_order("BUY", 1, 2.00));
  auto filled = place(limit_order("BUY", 1, 2.00));
  auto cancelled = place(limit_order("BUY", 1, 2.00));
  auto working = place(limit_order("BUY", 1, 2.00));
  auto rejected = place(limit_order("BUY", 1, 2.00));
  ASSERT_TRUE(pending && filled && cancelled && working && rejected);
  ASSERT_TRUE(wait_until([&] { return working->status() == "Submitted" && pending->status() == "PendingCancel"; }));
  sc.exchange.fill_order(filled->order_id(), 1, 1.95);
  // Two routes to a cancelled order: one ended by the exchange on its own, one at the bridge's
  // request. The wait below asks only whether the second is done, without tying it to one
  // particular final status.
  sc.exchange.cancel_order_at_exchange(cancelled->order_id());
  bridge->cancel_order(rejected->order());
  ASSERT_TRUE(wait_until([&] {
    return filled->status() == "Filled" && cancelled->status() == "Cancelled" && rejected->is_done();
  }));
  std::vector<int> ids;
  for (const auto& t : bridge->get_open_orders().value()) ids.push_back(t->order_id());
  // Both lists are sorted because the order in which open trades are returned is not part of what
  // is tested.
  std::sort(ids.begin(), ids.end());
  std::vector<int> expected{pending->order_id(), working->order_id()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

// The broker corrects an execution under a new id: the order filled what it
// filled, not that twice; a report that came twice changes nothing either.
TEST_F(BridgeOrdersTest, CorrectedExecutionIsNoSecondFill) {
  // One fill of 2, then a correction and a repeat at later moments. Adding up every report would
  // give 4 or more where 2 contracts were bought.
  sc.next_order().fill(2, 2.45).correct_exec(0.1).repeat_exec(0.2);
  auto t = place(limit_order("BUY", 2, 2.45));
  ASSERT_NE(t, nullptr);
  // The fill alone already gives the quantity expected below. Without waiting for the later
  // reports the test would pass before the case it is about had occurred.
  ASSERT_TRUE(wait_until([&] { return sc.exchange.count("report_repeated") == 2; }));
  EXPECT_EQ(bridge->get_order_filled_quantity(t->order_id()).value_or(0.0), 2.0);
  EXPECT_EQ(sc.exchange.executions().size(), 2u);  // the original and its correction
}

// An old working status the gateway replays after the fill leaves the order
// filled at its price: no exits refused for a fill "priced 0", no filled
// order listed as working.
TEST_F(BridgeOrdersTest, AStatusReplayedAfterTheFillIsAnOldReport) {
  // Two different working statuses are replayed after the fill, so the order must hold its final
  // state against both of them.
  sc.next_order().fill(2, 2.45).stale_status(0.1).stale_status(0.3, "PreSubmitted");
  auto t = place(limit_order("BUY", 2, 2.45));
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_until([&] { return sc.exchange.count("report_repeated") == 2; }));
  // The reports of an order sent after them come after them.
  auto later = place(limit_order("BUY", 1, 1.00));
  // Serves as a marker: once this order reads Submitted, the stale reports sent ahead of it have
  // been handled and the checks below see their effect, if any.
  ASSERT_TRUE(later && wait_until([&] { return later->status() == "Submitted"; }));
  EXPECT_EQ(t->status(), "Filled");
  EXPECT_DOUBLE_EQ(t->avg_fill_price(), 2.45);
  EXPECT_DOUBLE_EQ(t->filled(), 2.0);
  EXPECT_EQ(bridge->get_order_status(t->order_id()), "Filled");
  EXPECT_DOUBLE_EQ(bridge->get_order_fill_price(t->order_id()).value_or(0.0), 2.45);
  auto open = bridge->get_open_orders().value_or({});
  // Exactly one order may be open. Two would mean the filled one had been revived by the replay;
  // none would mean the read had failed, as a failure also arrives here as an empty list.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->order_id(), later->order_id());
}

TEST_F(BridgeOrdersTest, PartlyFilledWorkingOrderCanBeCancelledById) {
  // Fills 1 of the 3 ordered and leaves 2 working, the state in which the cached word and the
  // order's real state part ways.
  sc.next_order().fill(1, 2.45);
  auto partial = place(limit_order("BUY", 3, 2.45));
  ASSERT_NE(partial, nullptr);
  ASSERT_TRUE(wait_until([&] { return bridge->get_order_filled_quantity(partial->order_id()).value_or(0.0) == 1.0; }));
  // The cache rule for other readers: one execution reads "Filled".
  EXPECT_EQ(bridge->get_order_status(partial->order_id()), "Filled");
  // The bridge's status already says Filled, yet 2 contracts still work at the broker. Cancelling
  // by id must look at the order itself; trusting the cached word would leave the remainder live.
  EXPECT_EQ(bridge->cancel_order_by_id(partial->order_id()), true);
  EXPECT_EQ(sc.exchange.count("cancel_order"), 1);
  ASSERT_TRUE(wait_until([&] { return partial->status() == "Cancelled"; }));
  // Cancelling the rest does not undo the execution: the 1 contract bought stays on record for
  // whoever has to sell it.
  EXPECT_EQ(bridge->get_order_filled_quantity(partial->order_id()).value_or(0.0), 1.0);

  auto whole = place(limit_order("BUY", 2, 2.45));
  ASSERT_TRUE(wait_until([&] { return whole->status() == "Submitted"; }));
  sc.exchange.fill_order(whole->order_id(), 2, 2.40);
  ASSERT_TRUE(wait_until([&] { return whole->status() == "Filled"; }));
  // Nothing to cancel is an answer, not a failure.
  EXPECT_EQ(bridge->cancel_order_by_id(whole->order_id()), false);
  // An order already cancelled and an id never seen get the same answer as the filled order above.
  // The unchanged count of 1 below shows that no request went out for any of the three.
  EXPECT_EQ(bridge->cancel_order_by_id(partial->order_id()), false);
  EXPECT_EQ(bridge->cancel_order_by_id(987654), false);
  EXPECT_EQ(sc.exchange.count("cancel_order"), 1);
  EXPECT_EQ(bridge->get_order_filled_quantity(whole->order_id()).value_or(0.0), 2.0);

  auto working = place(limit_order("BUY", 1, 1.00));
  ASSERT_TRUE(wait_until([&] { return working->status() == "Submitted"; }));
  EXPECT_EQ(bridge->cancel_order_by_id(working->order_id()), true);
  bridge->disconnect();
  EXPECT_EQ(bridge->get_order_status(working->order_id()), "ApiCancelled");
  // Offline the answer is an error, not false. False would tell the caller that nothing is left to
  // cancel, which the bridge cannot know without a connection.
  EXPECT_EQ(bridge->cancel_order_by_id(working->order_id()).error().kind, bridge::BrokerErrorKind::not_connected);
}

TEST_F(BridgeOrdersTest, TradesByReferenceKeepFinishedOrdersAcrossAReconnect) {
  auto filled = place(limit_order("BUY", 1, 2.00, "ref-a"));
  // Scripts the next order only, so it stands right before the partial one: 1 of 2 fills, the rest
  // is cancelled 0.5 s later. That gives a finished order whose filled quantity differs from its
  // size.
  sc.next_order().fill(1, 2.45).after(0.5).cancel().install();
  auto partial = place(limit_order("BUY", 2, 2.45, "ref-a"));
  auto working = place(limit_order("BUY", 1, 1.00, "ref-a"));
  auto other = place(limit_order("BUY", 1, 2.00, "ref-b"));
  ASSERT_TRUE(filled && partial && working && other);
  ASSERT_TRUE(wait_until([&] { return working->status() == "Submitted"; }));
  sc.exchange.fill_order(filled->order_id(), 1, 1.95);
  ASSERT_TRUE(wait_until([&] { return filled->status() == "Filled" && partial->status() == "Cancelled"; }));

  struct Seen {
    std::string status, action;
    double filled = 0.0, price = 0.0;
  };
  // Reads all trades of the reference into a map by order id, so the order of the answer does not
  // matter. The order under "ref-b" would show up as a fourth entry.
  auto read = [&] {
    std::map<int, Seen> out;
    auto trades = bridge->find_trades_by_ref("ref-a");
    EXPECT_TRUE(trades.ok());
    if (trades.ok())
      for (const auto& t : *trades)
        out[t->order_id()] = {t->status(), t->order().action, t->filled(), t->avg_fill_price()};
    return out;
  };
  auto now = read();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[filled->order_id()].status, "Filled");
  EXPECT_EQ(now[partial->order_id()].status, "Cancelled");
  EXPECT_DOUBLE_EQ(now[partial->order_id()].filled, 1.0);
  EXPECT_EQ(now[working->order_id()].status, "Submitted");

  // A new connection knows the finished orders only by the day's executions.
  bridge->disconnect();
  ASSERT_TRUE(bridge->connect(4002));
  auto later = read();
  ASSERT_EQ(later.size(), 3u);
  // Only quantity, price and side are compared for these two, the facts an execution carries.
  // Their status is left out; for the partial order the execution alone does not tell that the
  // rest was cancelled.
  for (const auto& [t, price] : {std::pair{filled, 1.95}, std::pair{partial, 2.45}}) {
    const Seen& s = later[t->order_id()];
    EXPECT_DOUBLE_EQ(s.filled, 1.0) << t->order_id();
    EXPECT_DOUBLE_EQ(s.price, price) << t->order_id();
    EXPECT_EQ(s.action, "BUY");
  }
  EXPECT_EQ(later[working->order_id()].status, "Submitted");
}

// A gateway whose id sequence was reset hands out ids of orders placed
// before: a new order sent with one would be taken as a change of the old
// one (or refused as a duplicate, or read back as the old order's fill).
TEST_F(BridgeOrdersTest, NewOrdersTakeIdsAboveEveryOrderTheBrokerReported) {
  // With 1.90 bid and 2.00 asked, a BUY at 2.10 crosses and fills, while one at 1.00 rests below
  // the market. That yields one finished and one working order without filling by hand.
  sc.quote(call, 1.90, 2.00);
  auto filled = place(limit_order("BUY", 1, 2.10, "ref-a"));
  auto working = place(limit_order("BUY", 1, 1.00, "ref-a"));
  ASSERT_TRUE(filled && working);
  // Asks the exchange rather than the bridge, and gives an empty string for an id it does not
  // hold, so the waiting loop can poll it safely from the start.
  auto status = [&](int id) {
    auto o = sc.exchange.order(id);
    return o ? o->status : std::string();
  };
  ASSERT_TRUE(wait_until([&] { return status(filled->order_id()) == "Filled" && status(working->order_id()) == "Submitted"; }))
      << status(filled->order_id()) << " " << status(working->order_id());
  const int top = std::max(filled->order_id(), working->order_id());

  bridge->disconnect();
  // From here the gateway would offer 1 again, an id range already used. The bridge has to go by
  // the ids it learned from the broker's reports instead.
  sc.exchange.set_next_order_id(1);
  ASSERT_TRUE(bridge->connect(4002));
  auto fresh = place(limit_order("BUY", 1, 1.10, "ref-b"));
  ASSERT_TRUE(fresh);
  EXPECT_GT(fresh->order_id(), top);
  EXPECT_EQ(fresh->order().order_ref, "ref-b");
  // An order sent under the working order's id would arrive as a change of it. No modification
  // counted and the old limit still at 1.00, not 1.10, show that the new order stood on its own.
  EXPECT_EQ(sc.exchange.count("modify_order"), 0);
  auto old = sc.exchange.order(working->order_id());
  ASSERT_TRUE(old);
  EXPECT_DOUBLE_EQ(old->order.lmt_price, 1.00);
  // Ids go on rising from there, whatever the gateway says next.
  auto next = place(limit_order("BUY", 1, 1.10, "ref-c"));
  ASSERT_TRUE(next);
  EXPECT_GT(next->order_id(), fresh->order_id());
}

// Orders from before a restart the broker no longer reports (final ones) are
// known only to the trade database: the floor it gives keeps new ids above
// them, and a lower floor given later never takes ids back down.
TEST_F(BridgeOrdersTest, NewOrdersTakeIdsAboveTheGivenFloor) {
  sc.exchange.set_next_order_id(1);
  // With the gateway at 1 and the floor at 40, the first id is 41: the floor itself counts as
  // used.
  bridge->raise_order_id_floor(40);
  auto first = place(limit_order("BUY", 1, 1.00, "ref-g"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->order_id(), 41);
  // The lower floor and the gateway's second reset both point below the ids in use. The next id is
  // still 42, not 11 or 1.
  bridge->raise_order_id_floor(10);
  sc.exchange.set_next_order_id(1);
  auto second = place(limit_order("BUY", 1, 1.00, "ref-g"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->order_id(), 42);
  EXPECT_EQ(sc.exchange.count("modify_order"), 0);
}

TEST_F(BridgeOrdersTest, TradesByReferenceFailureIsNeverAnEmptyList) {
  ASSERT_TRUE(place(limit_order("BUY", 1, 1.00, "ref-f")));
  // Fails one executions request with code 162. The order itself is working and could still be
  // found, but a list without the executions might lack finished orders, so the whole lookup has
  // to fail and pass the code on.
  sc.exchange.fail_requests("req_executions", 1, 162, "executions unavailable");
  auto failed = bridge->find_trades_by_ref("ref-f");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, bridge::BrokerErrorKind::refused);
  EXPECT_EQ(failed.error().code, 162);
  EXPECT_TRUE(logs.contains("find_trades_by_ref(ref-f) failed: Error 162: executions unavailable"));
  // The injected failure is used up, so the same call now succeeds and finds the working order. An
  // error is not remembered.
  auto again = bridge->find_trades_by_ref("ref-f");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);
  // An empty reference would match every order sent without one.
  EXPECT_EQ(bridge->find_trades_by_ref("").error().kind, bridge::BrokerErrorKind::refused);
  bridge->disconnect();
  EXPECT_EQ(bridge->find_trades_by_ref("ref-f").error().kind, bridge::BrokerErrorKind::not_connected);
}

TEST_F(BridgeOrdersTest, WhileReconnectingOperationsAnswerAtOnce) {
  auto working = place(limit_order("BUY", 1, 1.00));
  ASSERT_TRUE(wait_until([&] { return bridge->get_order_status(working->order_id()) == "Submitted"; }));
  // Ports are closed before the link is dropped. In the other order the bridge could reconnect at
  // once and the offline state would be gone before it was examined.
  refuse_all_ports();
  sc.exchange.drop_client(10);
  ASSERT_TRUE(wait_until([&] { return bridge->reconnecting(); }));
  // Every broker call is `not_connected`; the order-state cache still answers.
  const auto offline = bridge::BrokerErrorKind::not_connected;
  EXPECT_EQ(bridge->place_order(call, limit_order("BUY", 1, 1.00)).error().kind, offline);
  EXPECT_EQ(bridge->get_open_orders().error().kind, offline);
  EXPECT_EQ(bridge->get_positions().error().kind, offline);
  EXPECT_EQ(bridge->cancel_order_by_id(working->order_id()).error().kind, offline);
  EXPECT_EQ(bridge->get_order_status(working->order_id()), "Submitted");
  // The status comes from the cache, but this order never filled and so has no price kept. The
  // answer is an error; a filled order's price does remain available offline.
  EXPECT_EQ(bridge->get_order_fill_price(working->order_id()).error().kind, offline);
  EXPECT_EQ(bridge->get_current_price("SPXW", 5800, "C", sc.exchange.today()).error().kind, offline);
  EXPECT_EQ(bridge->refresh_account_data().error().kind, offline);
  EXPECT_EQ(bridge->get_account_summary().error().kind, offline);
  EXPECT_EQ(bridge->qualify_contract("SPXW", sc.exchange.today(), 5800, "C").error().kind, offline);
}

// --- Accounts ------------------------------------------------------------------

TEST_F(BridgeOrdersTest, AccountFiguresAndSummary) {
  auto data = bridge->refresh_account_data().value();
  for (const char* key : {"net_liq", "available", "buying_power", "unrealized_pnl", "realized_pnl"})
    EXPECT_TRUE(data.contains(key)) << key;
  // Together with the key loop this fixes the exact set: five figures and nothing beside them.
  EXPECT_EQ(data.size(), 5u);
  EXPECT_DOUBLE_EQ(data["net_liq"].get<double>(), sc.exchange.account_value(ACCOUNT, "NetLiquidation"));
  EXPECT_EQ(bridge->account_data(), data);
  auto summary = bridge->get_account_summary().value();
  EXPECT_TRUE(summary.contains("Cushion"));
  // The summary passes values on as text, whereas the refreshed figures above are numbers. Callers
  // must not treat the two as the same shape.
  EXPECT_TRUE(summary["NetLiquidation"].is_string());
  bridge->disconnect();
  EXPECT_FALSE(bridge->refresh_account_data().ok());
  // The kept figures are dropped with the connection, so an old balance cannot be taken for a
  // current one.
  EXPECT_TRUE(bridge->account_data().empty());
  EXPECT_FALSE(bridge->get_account_type().has_value());
}

TEST_F(BridgeOrdersTest, AccountFiguresFromTheSubscriptionDoNotQueueBehindTheBrokerThread) {
  // The first refresh puts values in place to be served later. Without it the second call would
  // have nothing kept to answer from.
  ASSERT_TRUE(bridge->refresh_account_data().ok());
  probe->hang("positions");
  // Runs on a thread of its own because the call blocks until the probe lets go. The wait below
  // makes sure the broker thread is really occupied before the refresh is tried.
  auto busy = std::async(std::launch::async, [&] { return bridge->get_positions(); });
  ASSERT_TRUE(wait_until([&] { return probe->hanging("positions"); }));
  auto data = bridge->refresh_account_data();
  // Answered while the broker thread was still held, from the kept values.
  EXPECT_TRUE(probe->hanging("positions"));
  // Released before the fatal assertion: the destructor of a future from std::async waits for its
  // task, so returning early with the call still held would hang the test instead of failing it.
  probe->release();
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_DOUBLE_EQ((*data)["available"].get<double>(), sc.exchange.account_value(ACCOUNT, "AvailableFunds"));
  EXPECT_EQ(bridge->account_data(), *data);
  EXPECT_TRUE(busy.get().has_value());
}

// Leaves connecting to the tests, because both the accounts and the saved choice must be in place
// before the bridge logs in and picks its account.
class TwoAccountsTest : public BridgeTest {
 protected:
  void SetUp() override {
    sc.exchange.add_account("DU111", 50000);
    sc.exchange.add_account("DU222", 80000);
    call = sc.spxw(5800, "C");
  }
  broker::Contract call;
};

TEST_F(TwoAccountsTest, TheSelectedAccountAloneFeedsBalancesPositionsAndOrders) {
  settings->set("ib_selected_account", "DU222");
  connected_bridge();
  EXPECT_EQ(bridge->account_id(), "DU222");
  EXPECT_FALSE(bridge->needs_account_selection());
  EXPECT_TRUE(logs.contains("Orders, balances and positions use account DU222 only (2 managed accounts)"));

  auto data = bridge->refresh_account_data().value();
  EXPECT_DOUBLE_EQ(data["net_liq"].get<double>(), sc.exchange.account_value("DU222", "NetLiquidation"));
  // Shows that the two balances differ; otherwise the equality above would hold for either account
  // and prove nothing.
  EXPECT_NE(data["net_liq"].get<double>(), sc.exchange.account_value("DU111", "NetLiquidation"));

  sc.exchange.set_position("DU111", call, 5, 245.0);
  sc.exchange.set_position("DU222", call, 2, 245.0);
  ASSERT_TRUE(wait_until([&] { return bridge->get_positions().value_or({}).size() == 1; }));
  // The first read with a single position may simply have come before the other account's report.
  // A second look after some time shows that the other holding stays out for good.
  sc.clock.advance(1);
  auto positions = bridge->get_positions().value();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].account, "DU222");

  // The other account holds 5 of the same contract. Counted together, 7 would cover this SELL of
  // 3; the selected account's 2 do not.
  auto o = limit_order("SELL", 3, 3.00);
  EXPECT_EQ(bridge->place_order(call, o).value_or(nullptr), nullptr);
  EXPECT_TRUE(logs.contains("SELL qty (3) exceeds held LONG qty (2)"));
  EXPECT_NE(bridge->place_order(call, limit_order("SELL", 2, 3.00)).value_or(nullptr), nullptr);
  EXPECT_NE(bridge->place_order(call, limit_order("BUY", 1, 1.00)).value_or(nullptr), nullptr);
  auto sent = sc.orders_sent();
  ASSERT_EQ(sent.size(), 2u);
  // The orders were built without naming an account, so the bridge must fill it in. With several
  // accounts under one login, an order without it would leave the choice to the broker.
  for (const auto& e : sent) EXPECT_EQ(e.order.account, "DU222");
}

TEST_F(TwoAccountsTest, WithoutASavedChoiceTheFirstReportedAccountIsUsed) {
  connected_bridge();
  EXPECT_EQ(bridge->account_id(), "DU111");
  // The bridge works with the first account in the meantime, but keeps the choice flagged as open.
  EXPECT_TRUE(bridge->needs_account_selection());
  EXPECT_TRUE(
      logs.contains("Multiple accounts found: ['DU111', 'DU222']. Using DU111. User should select in Settings."));
  EXPECT_TRUE(logs.contains("IB connected: gateway (paper) — account DU111 on port 4002"));
}

// --- Contracts -------------------------------------------------------------------

TEST_F(BridgeOrdersTest, QualificationCandidatesAndCaches) {
  const std::string today = sc.exchange.today();
  auto requests = [&] { return sc.exchange.journal("contract_details"); };

  // Asks in the caller's terms, SPXW and CALL. The checks below show the translation: underlying
  // SPX, class SPXW, right C.
  auto spxw = bridge->qualify_contract("SPXW", today, 5800, "CALL");
  ASSERT_TRUE(spxw.has_value());
  EXPECT_EQ(spxw->trading_class, "SPXW");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].contract.symbol, "SPX");
  EXPECT_EQ(requests()[0].contract.trading_class, "SPXW");
  EXPECT_EQ(requests()[0].contract.right, "C");
  EXPECT_EQ(requests()[0].contract.exchange, "CBOE");
  EXPECT_TRUE(logs.contains("Contract qualified: request_symbol=SPX resolved_symbol=SPX expiry=" + today +
                            " strike=5800.0 right=C exchange="));
  // Served from the cache.
  EXPECT_TRUE(bridge->qualify_contract("spxw", today, 5800.0, "c").has_value());
  // Lower case, a fractional strike and a short right all lead to the same cache entry. If the key
  // kept the caller's spelling, each variant would cost a request.
  EXPECT_EQ(requests().size(), 1u);

  // "SPX": class SPXW first; the answer also serves a later SPXW request.
  sc.exchange.clear_journal();
  // Uses a strike not asked for before, so the entry cached above cannot answer in its place.
  auto spx = bridge->qualify_contract("SPX", today, 5805, "P");
  ASSERT_TRUE(spx.has_value());
  EXPECT_EQ(spx->trading_class, "SPXW");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].contract.trading_class, "SPXW");
  EXPECT_TRUE(bridge->qualify_contract("SPXW", today, 5805, "PUT").has_value());
  EXPECT_EQ(requests().size(), 1u);

  // When the SPXW class answers nothing, the class-free request is taken
  // only for a contract the order guard accepts.
  sc.exchange.clear_journal();
  // Only the first request fails. The second, sent without a trading class, is answered, which
  // makes two requests in all.
  sc.exchange.fail_requests("contract_details", 1, 200, "No security definition has been found");
  auto retried = bridge->qualify_contract("SPX", today, 5810, "C");
  ASSERT_TRUE(retried.has_value());
  EXPECT_TRUE(IBBridge::contract_is_safe_to_trade(*retried));
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].contract.trading_class, "");

  // Not found: remembered for 300 s.
  sc.exchange.clear_journal();
  EXPECT_FALSE(bridge->qualify_contract("SPXW", "20991231", 5800, "C").has_value());
  EXPECT_TRUE(logs.contains("Contract not found: SPXW 20991231 5800.0 C"));
  auto remembered = bridge->qualify_contract("SPXW", "20991231", 5800, "C");
  EXPECT_EQ(remembered.error().kind, bridge::BrokerErrorKind::refused);
  EXPECT_EQ(remembered.error().code, broker::err::NO_SECURITY_DEFINITION);
  // The remembered refusal carries the same code as a fresh one, but the count of 1 shows that the
  // broker was not asked again.
  EXPECT_EQ(requests().size(), 1u);
  sc.clock.advance(301);
  EXPECT_FALSE(bridge->qualify_contract("SPXW", "20991231", 5800, "C").has_value());
  EXPECT_EQ(requests().size(), 2u);
  // A found contract is asked again after 1800 s.
  sc.exchange.clear_journal();
  // Adds to the 301 s above: 1801 s since the 5800 call was first looked up, just beyond the 1800
  // s for which a found contract is kept.
  sc.clock.advance(1500);
  EXPECT_TRUE(bridge->qualify_contract("SPXW", today, 5800, "C").has_value());
  EXPECT_EQ(requests().size(), 1u);
}

// A lookup the broker did not answer (timed out, refused for its rate or as a
// request) says nothing about the contract: the next lookup asks again, or
// every repair of that contract would fail for the not-found cache's minutes.
TEST_F(BridgeOrdersTest, ALookupWithoutAnAnswerIsNotRememberedAsNotFound) {
  const std::string today = sc.exchange.today();
  auto requests = [&] { return sc.exchange.journal("contract_details").size(); };
  struct Case {
    const char* what;
    double strike;
    std::function<void()> fault, heal;
  };
  // Each case has its own strike, so no answer from an earlier one is cached. The first two faults
  // use themselves up after one request; a stall lasts until it is lifted, hence the only heal
  // that does anything.
  const std::vector<Case> cases = {
      {"rate refusal", 5800, [&] { sc.exchange.fail_requests("contract_details", 1, 100, "Max rate exceeded"); }, [] {}},
      {"request refused", 5805, [&] { sc.exchange.fail_requests("contract_details", 1, 321, "Error validating request"); },
       [] {}},
      {"timed out", 5810, [&] { sc.exchange.stall_requests("contract_details", true); },
       [&] { sc.exchange.stall_requests("contract_details", false); }},
  };
  for (const auto& c : cases) {
    c.fault();
    // The short limit of 2.0 is there for the stalled case, which ends only by running out of
    // time.
    auto unanswered = bridge->qualify_contract("SPXW", today, c.strike, "C", 2.0);
    ASSERT_FALSE(unanswered.ok()) << c.what;
    // No answer is never "no such contract".
    EXPECT_NE(unanswered.error().code, broker::err::NO_SECURITY_DEFINITION) << c.what;
    c.heal();
    EXPECT_TRUE(logs.contains("Contract lookup failed: SPXW " + today + " " + text::py_float(c.strike) + " C")) << c.what;
    // Counted after the failed attempt, so that the difference of 1 below belongs to the new
    // lookup. A remembered failure would leave the count as it was.
    const auto asked = requests();
    auto found = bridge->qualify_contract("SPXW", today, c.strike, "C", 2.0);
    ASSERT_TRUE(found.has_value()) << c.what;
    EXPECT_EQ(found->strike, c.strike);
    EXPECT_EQ(requests(), asked + 1) << c.what;
  }
  EXPECT_FALSE(logs.contains("Contract not found: SPXW"));
}

// On a third Friday both the SPX monthly and the SPXW option of a strike
// exist: an "SPX" signal must come out as the SPXW one, or it never trades.
TEST_F(BridgeOrdersTest, SpxOnAThirdFridayQualifiesToSpxwAndPassesTheContractGuard) {
  const std::string monthly = "20260320";
  // Checks the premise: if the monthly did not exist on this date, the right result below would
  // come without any choice having been made.
  ASSERT_EQ(sc.exchange.option("SPX", monthly, 5800, "C", "SPX").trading_class, "SPX");
  auto contract = bridge->qualify_contract("SPX", monthly, 5800, "CALL");
  ASSERT_TRUE(contract.has_value());
  EXPECT_EQ(contract->trading_class, "SPXW");
  EXPECT_EQ(contract->con_id, sc.spxw(5800, "C", monthly).con_id);
  EXPECT_NE(bridge->place_order(*contract, limit_order("BUY", 1, 2.00)).value_or(nullptr), nullptr);
  EXPECT_EQ(sc.exchange.count("place_order"), 1);
  EXPECT_FALSE(logs.contains("REFUSING to place order"));
}

// The SELL guard against an exchange that would take an uncovered SELL, so
// only the guard stands between an order and a naked short. Limits sit far
// from the market: nothing fills while the guard is tested.
class SellGuardTest : public BridgeTest {
 protected:
  // Allows sells without a holding. On an exchange that refused them itself, a missing guard could
  // go unnoticed.
  static broker::SimOptions margin_account() {
    broker::SimOptions o;
    o.uncovered_sells = true;
    return o;
  }
  SellGuardTest() : BridgeTest(margin_account()) {}
  void SetUp() override { connected_bridge(); }

  void hold(const broker::Contract& c, double qty) {
    sc.exchange.set_position(ACCOUNT, c, qty, 245.0);
    ASSERT_TRUE(wait_until([&] {
      for (const auto& p : bridge->get_positions().value_or({}))
        if (p.contract.con_id == c.con_id) return true;
      return false;
    }));
  }
  // Takes the order by value, so the caller's copy stays out of the group. The guard counts
  // working SELLs of one group once, since a fill of one ends the others.
  static broker::Order in_group(broker::Order o, const std::string& group) {
    o.oca_group = group;
    o.oca_type = 1;
    return o;
  }

  const std::string expiry = "20260320";  // a third Friday
};

TEST_F(SellGuardTest, MatchesTheContractHeldAndCountsWorkingSells) {
  auto spxw = [&](double strike) { return sc.spxw(strike, "C", expiry); };
  auto monthly = [&](double strike) { return sc.exchange.option("SPX", expiry, strike, "C", "SPX"); };
  // With the id at 0 the guard cannot match by contract id and has to compare strike, right,
  // expiry and class.
  auto without_id = [](broker::Contract c) {
    c.con_id = 0;
    return c;
  };
  // Each strike has a holding of its own, so steps at different strikes do not affect each other.
  // At 5800 and 5820 it is the monthly that is held, not the SPXW contract the steps try to sell.
  hold(monthly(5800), 2);
  hold(spxw(5810), 2);
  hold(monthly(5820), 2);
  hold(spxw(5830), 2);
  hold(spxw(5840), 2);
  hold(spxw(5850), 2);

  struct Step {
    broker::Contract contract;
    broker::Order order;
    bool sent;
    std::string log;
  };
  // Steps at one strike build on those before. At 5840 the target and stop of 2 each share a group
  // and count as 2; one more outside it makes 3 against 2 and is refused, while another in the
  // group passes. At 5850 a working 1 plus 2 is again 3 against 2.
  const std::vector<Step> steps{
      {spxw(5800), limit_order("SELL", 2, 903.00), false, "the LONG 2 of the same strike, right and expiry is trading "
                                                        "class SPX, not SPXW"},
      {spxw(5810), limit_order("SELL", 2, 903.00), true, "Order placed: SELL 2x LMT $903.00"},
      // Field match: the trading class decides.
      {without_id(spxw(5820)), limit_order("SELL", 1, 903.00), false, "trading class SPX, not SPXW"},
      {without_id(spxw(5830)), limit_order("SELL", 2, 903.00), true, ""},
      // An exit pair in one group counts once; anything more exceeds the long.
      {spxw(5840), in_group(limit_order("SELL", 2, 904.00), "oca-1"), true, ""},
      {spxw(5840), in_group(stop_limit_order("SELL", 2, 0.10, 0.05), "oca-1"), true, ""},
      {spxw(5840), limit_order("SELL", 1, 905.00), false,
       "SELL qty (1) with working SELL qty (2) would exceed held position (2)"},
      {spxw(5840), in_group(limit_order("SELL", 2, 904.50), "oca-1"), true, ""},
      {spxw(5850), limit_order("SELL", 1, 903.00), true, ""},
      {spxw(5850), limit_order("SELL", 2, 903.00), false,
       "SELL qty (2) with working SELL qty (1) would exceed held position (2)"},
  };
  int sent = 0;
  for (const auto& s : steps) {
    auto trade = bridge->place_order(s.contract, s.order).value_or(nullptr);
    EXPECT_EQ(trade != nullptr, s.sent) << s.contract.strike << ": " << s.log;
    sent += s.sent ? 1 : 0;
    // Compared after every step with the number accepted so far, so an order that slips out is
    // caught at its own step and not only in the final total.
    EXPECT_EQ(sc.exchange.count("place_order"), sent) << s.contract.strike;
    if (!s.log.empty()) {
      EXPECT_TRUE(logs.contains(s.log)) << s.log;
    }
  }
}

// Checking the long and recording the new SELL must be one indivisible step. If both threads
// checked before either was counted, each would see 2 free and 4 would be sold against a long of
// 2. Which thread wins is left open.
TEST_F(SellGuardTest, ConcurrentSellsAgainstOneLongLetOnlyOneThrough) {
  const auto call = sc.spxw(5800, "C", expiry);
  hold(call, 2);
  std::atomic<int> placed{0};
  std::vector<std::thread> sellers;
  for (int i = 0; i < 2; ++i)
    sellers.emplace_back([&] {
      if (bridge->place_order(call, limit_order("SELL", 2, 903.00)).value_or(nullptr)) ++placed;
    });
  for (auto& t : sellers) t.join();
  EXPECT_EQ(placed.load(), 1);
  EXPECT_EQ(sc.exchange.count("place_order"), 1);
  EXPECT_TRUE(logs.contains("SELL qty (2) with working SELL qty (2) would exceed held position (2)"));
}

TEST_F(SellGuardTest, ReplacementsOfWorkingExitsStillPass) {
  const auto call = sc.spxw(5800, "C", expiry);
  hold(call, 2);
  auto tp = bridge->place_order(call, in_group(limit_order("SELL", 2, 904.00), "oca-1")).value_or(nullptr);
  auto sl = bridge->place_order(call, in_group(stop_limit_order("SELL", 2, 0.10, 0.05), "oca-1")).value_or(nullptr);
  ASSERT_NE(tp, nullptr);
  ASSERT_NE(sl, nullptr);

  // A change of a working order replaces it rather than adding to it.
  broker::Order moved = tp->order();
  // The copy keeps the id of the working order, so sending it is a change. Counted as an addition,
  // it would make 4 against 2 and be refused.
  moved.lmt_price = 904.50;
  EXPECT_NE(bridge->place_order(call, moved).value_or(nullptr), nullptr);

  // A split exit outside the group waits for the pair's cancel.
  EXPECT_EQ(bridge->place_order(call, limit_order("SELL", 1, 905.00)).value_or(nullptr), nullptr);
  // Both exits have to go. The group counts as 2 while either one works, which leaves no room for
  // even a single contract outside it.
  bridge->cancel_order(tp->order());
  bridge->cancel_order(sl->order());
  EXPECT_NE(bridge->place_order(call, limit_order("SELL", 1, 905.00)).value_or(nullptr), nullptr);
  EXPECT_NE(bridge->place_order(call, limit_order("SELL", 1, 905.50)).value_or(nullptr), nullptr);
  // Two single exits already use up the long of 2, so a third would make 3 and is refused.
  EXPECT_EQ(bridge->place_order(call, limit_order("SELL", 1, 906.00)).value_or(nullptr), nullptr);
  // The four are the target, the stop and the two single exits. The moved target is counted apart,
  // as a modification.
  EXPECT_EQ(sc.exchange.count("place_order"), 4);
  EXPECT_EQ(sc.exchange.count("modify_order"), 1);
}

// --- Prices ----------------------------------------------------------------------

TEST_F(BridgeOrdersTest, CurrentPriceFromTheQuoteWithAShortCache) {
  const std::string today = sc.exchange.today();
  sc.quote(call, 1.20, 1.30);
  // The midpoint of 1.20 and 1.30.
  EXPECT_EQ(bridge->get_current_price("SPXW", 5800, "C", today), 1.25);
  sc.quote(call, 2.00, 2.10);
  EXPECT_EQ(bridge->get_current_price("SPXW", 5800, "C", today), 1.25);  // within 2 s
  sc.clock.advance(3);
  // Three seconds take the cached price past its 2 s, and the new midpoint of 2.00 and 2.10 is
  // 2.05. It is polled because the quote reaches the bridge with a delay.
  EXPECT_TRUE(wait_until([&] { return bridge->get_current_price("SPXW", 5800, "C", today) == 2.05; }));
  EXPECT_EQ(sc.exchange.count("req_mkt_data"), 1);  // one line, reused

  auto put = sc.spxw(5750, "P");
  // With no bid there is no midpoint: averaging 0.0 and 1.30 would give 0.65, half of any real
  // price. The third figure, 1.27, is used instead.
  sc.quote(put, 0.0, 1.30, 1.27);
  EXPECT_EQ(bridge->get_current_price("SPXW", 5750, "P", today), 1.27);
  EXPECT_GT(bridge->last_data_time(), 0.0);
}

TEST_F(BridgeOrdersTest, IdleQuoteLinesArePruned) {
  const std::string today = sc.exchange.today();
  sc.quote(call, 1.20, 1.30);
  auto put = sc.spxw(5750, "P");
  sc.quote(put, 1.00, 1.10);
  // Two layers have to be present: the call must succeed, and it must hold a price. The fallback
  // turns a failure into "no price", so a single check covers both.
  ASSERT_TRUE(bridge->get_current_price("SPXW", 5800, "C", today).value_or(std::nullopt).has_value());
  // Nobody asks for the call during these 121 s. Its line is cancelled around the request for the
  // put, and the put's own line stays open.
  sc.clock.advance(121);
  ASSERT_TRUE(bridge->get_current_price("SPXW", 5750, "P", today).value_or(std::nullopt).has_value());
  auto cancels = sc.exchange.journal("cancel_mkt_data");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].contract.con_id, call.con_id);
  // A later request opens a new line.
  ASSERT_TRUE(bridge->get_current_price("SPXW", 5800, "C", today).value_or(std::nullopt).has_value());
  // The call, the put, and the call once more after its line was dropped.
  EXPECT_EQ(sc.exchange.count("req_mkt_data"), 3);
}

TEST_F(BridgeOrdersTest, NoPriceForAnUnknownContract) {
  auto price = bridge->get_current_price("SPXW", 5800, "C", "20991231");
  ASSERT_FALSE(price.ok());
  EXPECT_EQ(price.error().kind, bridge::BrokerErrorKind::refused);
  EXPECT_EQ(price.error().code, broker::err::NO_SECURITY_DEFINITION);
  // The contract is looked up first, and its failure ends the request before a market data line is
  // opened.
  EXPECT_EQ(sc.exchange.count("req_mkt_data"), 0);
}

}  // namespace
}  // namespace morvane

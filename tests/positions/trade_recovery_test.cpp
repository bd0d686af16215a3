// Trade recovery over the simulated exchange: rows left behind by a previous
// run of the program are reconciled after a restart of the broker link.
#include "positions/trade_recovery.h"

#include <gtest/gtest.h>

#include "positions/position_closer_fixture.h"
#include "tracker_fixture.h"

namespace morvane::test {
namespace {

using positions::RecoveryResult;
using positions::TradeRecovery;

class RecoveryTest : public TrackerTest {
 protected:
  // A restart of the program: the old link goes, a new one with the same
  // client id reads the exchange's working orders and positions afresh.
  void restart_link() {
    tracker.reset();
    bridge.reset();
    connected_bridge(4002);
  }

  RecoveryResult run(const QueueSlot* queue = nullptr) {
    TradeRecovery recovery(*bridge, *db, tclock, queue);
    return recovery.run_recovery();
  }

  void pending(const std::string& id, const std::string& state, double strike, const Json& entry_id = Json()) {
    insert_trade_row(*db, {{"signal_id", id},
                           {"strategy_id", "alpha"},
                           {"symbol", "SPXW"},
                           {"expiry", sc.exchange.today()},
                           {"strike", strike},
                           {"right", "C"},
                           {"entry_price", 2.0},
                           {"quantity_requested", 2},
                           {"entry_order_id", entry_id},
                           {"state", state},
                           {"created_at", timeutil::iso_utc(tclock.now() - 60)},
                           {"updated_at", timeutil::iso_utc(tclock.now() - 60)}});
  }

  std::string reason(const std::string& id) { return value::text_of(row(id).value("reject_reason", Json())); }
};

TEST_F(RecoveryTest, BrokerDownReturnsAtOnce) {
  pending("down-0000-0000", "qualifying", 5800);
  bridge->disconnect();
  auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 0}, {"error", "ib_not_connected"}}));
  EXPECT_EQ(row("down-0000-0000")["state"], "qualifying");
}

TEST_F(RecoveryTest, NothingOpenCountsZeroAfterThePauses) {
  const double start = sc.clock.now();
  auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 0}, {"recovered_trades", 0}, {"adopted_positions", 0}}));
  // 5 s start pause and two 3 s pauses between three empty reads.
  EXPECT_GE(sc.clock.now() - start, 11.0);
}

TEST_F(RecoveryTest, FailedPositionReadsChangeNothing) {
  pending("fail-0000-0000", "submitted", 5800);
  probe->throw_on("positions");
  auto r = run();
  EXPECT_EQ(r["recovered"], 0);
  EXPECT_EQ(r["error"], "reading the broker positions failed");
  EXPECT_EQ(row("fail-0000-0000")["state"], "submitted");
  EXPECT_TRUE(reason("fail-0000-0000").empty());
}

// Every row of the pending-entry table after a restart, then a second run.
TEST_F(RecoveryTest, PendingEntriesAfterRestart) {
  auto held = sc.spxw(5810, "C");
  sc.quote(held, 2.10, 2.20);
  hold(held, 2, 215.0);

  auto working_c = sc.spxw(5820, "C");
  sc.quote(working_c, 2.00, 2.10);
  auto working = bridge->place_order(working_c, limit_order("BUY", 1, 0.50));
  ASSERT_TRUE(working);

  auto filled_c = sc.spxw(5830, "C");
  sc.quote(filled_c, 2.00, 2.10);
  sc.next_order().fill_rest(2.05);
  auto filled = bridge->place_order(filled_c, limit_order("BUY", 1, 2.10));
  ASSERT_TRUE(filled);
  ASSERT_TRUE(bridge_sees(filled->order_id(), "Filled"));
  // The position went away (sold by hand) but the entry still reads Filled.
  sc.exchange.set_position(TRACKER_ACCOUNT, filled_c, 0, 0.0);

  pending("qual-0000-0000", "qualifying", 5800);
  pending("fill-0000-0000", "waiting_fill", 5810);
  pending("work-0000-0000", "submitted", 5820, working->order_id());
  pending("ambi-0000-0000", "submitted", 5830, filled->order_id());
  pending("gone-0000-0000", "waiting_fill", 5840);
  restart_link();

  auto r = run();
  EXPECT_EQ(r, (Json{{"recovered", 5}, {"recovered_trades", 5}, {"adopted_positions", 0}}));

  struct Case {
    const char* id;
    const char* state;
    const char* marker;
  };
  const Case cases[] = {{"qual-0000-0000", "cancelled", "app_restart_before_submission"},
                        {"fill-0000-0000", "filled", ""},
                        {"work-0000-0000", "waiting_fill", ""},
                        {"ambi-0000-0000", "waiting_fill", "recovery_ambiguous_filled_no_position_yet"},
                        {"gone-0000-0000", "cancelled", "no_position_after_restart"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(row(c.id)["state"], c.state);
    EXPECT_EQ(reason(c.id), c.marker);
  }
  EXPECT_DOUBLE_EQ(row("fill-0000-0000")["fill_qty"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(row("fill-0000-0000")["fill_price"].get<double>(), 2.15);
  EXPECT_TRUE(logs.handler().contains("Recovered qual-000: cancelled (pre-submission)"));
  EXPECT_TRUE(logs.handler().contains("Recovered fill-000: entry filled (recovered 2 contracts)"));
  EXPECT_TRUE(logs.handler().contains("Recovered work-000: entry order still active on IB"));
  EXPECT_TRUE(logs.handler().contains("Recovered ambi-000: entry ambiguous (filled order but no synced position yet)"));
  EXPECT_TRUE(logs.handler().contains("Recovered gone-000: cancelled (no position found)"));

  // The ambiguous row is decided again and keeps a single marker.
  run();
  EXPECT_EQ(reason("ambi-0000-0000"), "recovery_ambiguous_filled_no_position_yet");
  EXPECT_EQ(row("work-0000-0000")["state"], "waiting_fill");
}

// A second open row on the contract holds the position: the entry's own
// order decides, sized by its own executions.
TEST_F(RecoveryTest, SharedContractDecidedByTheEntryOrder) {
  auto c = sc.spxw(5850, "C");
  sc.quote(c, 2.00, 2.10);
  auto working = bridge->place_order(c, limit_order("BUY", 1, 0.50));
  ASSERT_TRUE(working);
  open_trade("othr-0000-0000", 5850, 3, 2.00, false);
  pending("mine-0000-0000", "submitted", 5850, working->order_id());
  run();
  EXPECT_EQ(row("mine-0000-0000")["state"], "waiting_fill");
  EXPECT_FALSE(row("mine-0000-0000").contains("fill_qty") && !row("mine-0000-0000")["fill_qty"].is_null());
}

TEST_F(RecoveryTest, RowsOfRunningExecutionsAreLeftAlone) {
  ScriptedQueue queue;
  queue.running.insert("busy-0000-0000");
  QueueSlot busy_slot;
  busy_slot.set(&queue);
  pending("busy-0000-0000", "qualifying", 5800);
  auto r = run(&busy_slot);
  EXPECT_EQ(r["recovered"], 0);
  EXPECT_EQ(row("busy-0000-0000")["state"], "qualifying");
  busy_slot.clear_if(&queue);
}

// Open rows after a restart: a visible position with working exits is only
// read; a gone position is closed the way its exits explain.
TEST_F(RecoveryTest, OpenPositionsAfterRestart) {
  open_trade("keep-0000-0000", 5900, 2, 2.00);
  sc.next_order().ref_ends_with("_tp").fill_rest(3.00);
  auto tp = open_trade("tphit-000-0000", 5910, 1, 2.00);
  ASSERT_TRUE(bridge_sees(tp.tp_id, "Filled"));
  sc.exchange.set_position(TRACKER_ACCOUNT, tp.contract, 0, 0.0);
  auto alive = open_trade("alive-000-0000", 5920, 1, 2.00);
  sc.exchange.set_position(TRACKER_ACCOUNT, alive.contract, 0, 0.0);
  auto gone = open_trade("gone2-000-0000", 5930, 1, 2.00, false);
  sc.exchange.set_position(TRACKER_ACCOUNT, gone.contract, 0, 0.0);
  restart_link();

  auto r = run();
  EXPECT_EQ(r["recovered_trades"], 4);
  EXPECT_EQ(row("keep-0000-0000")["state"], "monitoring");
  EXPECT_TRUE(reason("keep-0000-0000").empty());
  EXPECT_TRUE(logs.handler().contains("Recovered keep-000: position open (2 contracts)"));

  EXPECT_EQ(row("tphit-000-0000")["state"], "closed");
  EXPECT_EQ(row("tphit-000-0000")["exit_reason"], "tp_hit");
  EXPECT_DOUBLE_EQ(row("tphit-000-0000")["exit_price"].get<double>(), 3.00);

  EXPECT_EQ(row("alive-000-0000")["state"], "monitoring");
  EXPECT_EQ(reason("alive-000-0000"), "recovery_ambiguous_no_position_but_exit_order_alive");

  EXPECT_EQ(row("gone2-000-0000")["state"], "closed");
  EXPECT_EQ(row("gone2-000-0000")["exit_reason"], "closed_during_offline");
  EXPECT_TRUE(row("gone2-000-0000")["exit_price"].is_null());

  run();
  EXPECT_EQ(reason("alive-000-0000"), "recovery_ambiguous_no_position_but_exit_order_alive");
}

}  // namespace
}  // namespace morvane::test

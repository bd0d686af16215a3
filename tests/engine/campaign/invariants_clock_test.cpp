// The invariants' bookkeeping across a step of the wall clock, either way:
// the step itself counts for nothing, and an exit placed after a step back is
// still seen as coming after the fill stamped before it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/sim_exchange.h"
#include "common/time_util.h"
#include "engine/invariants.h"
#include "storage/local_db.h"
#include "support/fake_settings.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/trade_rows.h"

namespace morvane::test {
namespace {

class InvariantsClockTest : public ::testing::Test {
 protected:
  InvariantsClockTest()
      : sc(scenario_clock()),
        db(make_temp_dir("inv-clock") + "/data/local.db", settings, sc.clock),
        inv(sc.exchange, db, sc.clock),
        client(sc.connect(10)),
        contract(sc.spxw(5850)) {
    sc.quote(contract, 2.00, 2.10);
  }

  // A trade of one contract filled now, its row as the lifecycle writes it.
  void fill(const std::string& id) {
    broker::Order buy = limit_order("BUY", 1, 1.50, id);
    buy.account = "DU1234567";
    auto t = client->place_order(contract, buy);
    ASSERT_TRUE(t.ok()) << t.error().text;
    const int entry = t.value()->order_id();
    client->run(0.2);  // the order reaches the exchange
    sc.exchange.fill_order(entry, 1, 2.05);
    insert_trade_row(db, {{"signal_id", id},
                          {"state", "monitoring"},
                          {"strike", contract.strike},
                          {"right", contract.right},
                          {"expiry", contract.last_trade_date},
                          {"quantity_requested", 1},
                          {"entry_order_id", entry},
                          {"fill_qty", 1},
                          {"fill_price", 2.05},
                          {"fill_time", timeutil::iso_utc(sc.clock.now())}});
  }
  // Its take-profit and stop-loss in one group.
  void exits(const std::string& id) {
    broker::Order tp = limit_order("SELL", 1, 4.00, id + "_tp");
    broker::Order sl = stop_limit_order("SELL", 1, 1.00, 0.90);
    sl.order_ref = id + "_sl";
    for (broker::Order* o : {&tp, &sl}) {
      o->account = "DU1234567";
      o->oca_group = "oca-" + id;
      o->oca_type = 1;
      ASSERT_TRUE(client->place_order(contract, *o).ok());
    }
    client->run(0.2);
  }
  void step_clock(double by) {
    inv.jump_clock(by, [&] { sc.clock.set_now(sc.clock.now() + by); });
  }
  // Checks once a second, as the checker does, for that many seconds.
  std::vector<std::string> run_checks(int seconds) {
    std::vector<std::string> all;
    for (int i = 0; i < seconds; ++i) {
      sc.clock.advance(1.0);
      for (auto& v : inv.check_now()) all.push_back(std::move(v));
    }
    return all;
  }
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + "\n";
    return out;
  }

  SimScenario sc;
  FakeSettings settings;
  LocalDB db;
  Invariants inv;
  std::unique_ptr<broker::Client> client;
  broker::Contract contract;
};

const double kSteps[] = {75.0, -8.0, -200.0};

// The exits come 3 s after the fill, with the clock stepped between the two:
// nothing is late, nothing naked, for as long as the checks run.
TEST_F(InvariantsClockTest, ExitsAfterAStepStillFollowTheFill) {
  double strike = 5850;
  for (const double by : kSteps) {
    SCOPED_TRACE(by);
    const std::string id = "ck-own-" + std::to_string(static_cast<int>(by));
    // A contract of its own: the broker refuses a BUY while a SELL of the contract works.
    contract = sc.spxw(strike += 5);
    sc.quote(contract, 2.00, 2.10);
    fill(id);
    EXPECT_TRUE(run_checks(1).empty());
    step_clock(by);
    run_checks(2);
    exits(id);
    const auto v = run_checks(120);
    EXPECT_TRUE(v.empty()) << join(v);
  }
}

// A long without exits: the step adds no naked time and takes none away; the
// window (78 s of link-up time) runs out when it would without the step.
TEST_F(InvariantsClockTest, NakedTimeCountsThroughAStep) {
  for (const double by : kSteps) {
    SCOPED_TRACE(by);
    const std::string id = "ck-nak-" + std::to_string(static_cast<int>(by));
    fill(id);
    run_checks(30);
    step_clock(by);
    const auto early = run_checks(40);
    for (const auto& v : early) EXPECT_EQ(v.find("naked long"), std::string::npos) << v;
    const auto late = run_checks(15);
    bool naked = false;
    for (const auto& v : late) naked = naked || v.find("naked long") != std::string::npos;
    EXPECT_TRUE(naked) << join(late);
    // The next trade is judged on its own contract.
    sc.exchange.external_close("DU1234567", contract, 2.0);
    db.execute("UPDATE trade_log SET state = 'closed' WHERE signal_id = ?", {id});
    run_checks(1);
  }
}

// A manual re-entry took the sibling's exits down for its BUY: while it buys,
// the naked time is the re-entry's, up to its walk window and the restore;
// beyond that bound, or once the re-entry stopped buying, it counts again.
TEST_F(InvariantsClockTest, ARunningReEntryOwnsItsSiblingsNakedTimeUpToItsBound) {
  struct Case {
    const char* name;
    double strike;
    bool buys_on;   // the re-entry never stops buying
    int quiet_sec;  // checks that see nothing naked
  };
  for (const Case& c : {Case{"the re-entry ends", 5900.0, false, 150 + 70},
                        Case{"the re-entry buys on", 5910.0, true, 210 + 70}}) {
    SCOPED_TRACE(c.name);
    contract = sc.spxw(c.strike);
    sc.quote(contract, 2.00, 2.10);
    const std::string sib = std::string("ck-sib-") + (c.buys_on ? "on" : "end");
    fill(sib);
    exits(sib);
    run_checks(5);
    // The re-entry takes them down and marks the row.
    for (const auto& o : sc.exchange.working_orders())
      if (o.order.order_ref.rfind(sib, 0) == 0) sc.exchange.cancel_order_at_exchange(o.order.order_id);
    db.execute("UPDATE trade_log SET reject_reason = 'closing_in_progress:sibling_suspend_for_reentry' "
               "WHERE signal_id = ?", {sib});
    const std::string re = "manual-" + sib;
    insert_trade_row(db, {{"signal_id", re},
                          {"state", "submitted"},
                          {"strike", contract.strike},
                          {"right", contract.right},
                          {"expiry", contract.last_trade_date},
                          {"quantity_requested", 1}});
    std::vector<std::string> quiet = run_checks(c.buys_on ? c.quiet_sec : 150);
    if (!c.buys_on) {
      db.execute("UPDATE trade_log SET state = 'cancelled' WHERE signal_id = ?", {re});
      for (auto& v : run_checks(c.quiet_sec - 150)) quiet.push_back(std::move(v));
    }
    EXPECT_TRUE(quiet.empty()) << join(quiet);
    bool naked = false;
    for (const auto& v : run_checks(15)) naked = naked || v.find("naked long") != std::string::npos;
    EXPECT_TRUE(naked);
    sc.exchange.external_close("DU1234567", contract, 2.0);
    db.execute("UPDATE trade_log SET state = 'closed' WHERE signal_id IN (?, ?)", {sib, re});
    run_checks(1);
  }
}

}  // namespace
}  // namespace morvane::test

// The real program trading end to end: `morvane --worker` on a demo data
// folder against the simulated gateway and signal service programs, each its
// own process.
#include <gtest/gtest.h>

#include <set>

#include "program_demo.h"

namespace morvane {
namespace {

using namespace program_test;

TEST(ProgramTrading, ASignalBecomesAProtectedPositionClosedByItsTakeProfitAndAcknowledged) {
  auto demo = make_demo();
  if (!demo) GTEST_SKIP() << "both paper ports are taken on this machine";
  Demo& d = *demo;
  ASSERT_TRUE(d.signals.ready()) << d.signals.output();
  auto option = d.gateway.control({{"cmd", "option"}, {"symbol", "SPX"}, {"expiry", d.gateway.control({{"cmd", "today"}})["result"]},
                                   {"strike", 5800}, {"right", "C"}, {"trading_class", "SPXW"}});
  ASSERT_TRUE(option.value("ok", false)) << option.dump();
  const auto con_id = option["result"]["con_id"];
  ASSERT_TRUE(d.gateway.control({{"cmd", "set_quote"}, {"con_id", con_id}, {"bid", 1.95}, {"ask", 2.0}}).value("ok", false));

  d.start_program();
  ASSERT_TRUE(d.wait_links()) << d.program_log();
  // The window wired the services before it started them, and ticks for the supervisor.
  EXPECT_NE(d.program_log().find("Starting all services..."), std::string::npos) << d.program_log();
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(d.data + "/data/.heartbeat"); }, WAIT)) << d.program_log();
  Json sent;
  sent = d.signals.control_line("signal SPXW 5800 C 2.00");
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const std::string id = sent["result"]["signal_id"];

  ASSERT_TRUE(test::wait_until([&] { return d.state_of(id) == "monitoring"; }, WAIT))
      << d.state_of(id) << "\n" << d.program_log();
  // Entry filled; take-profit and stop-loss work in one OCA group.
  Json exits = Json::array();
  ASSERT_TRUE(test::wait_until([&] {
    exits = Json::array();
    for (const auto& o : d.working())
      if (o["order"]["action"] == "SELL") exits.push_back(o);
    return exits.size() == 2;
  }, WAIT)) << d.working().dump();
  EXPECT_EQ(exits[0]["order"]["oca_group"], exits[1]["order"]["oca_group"]);
  EXPECT_NE(exits[0]["order"]["oca_group"], "");

  // The market moves through the take-profit: the row closes as tp_hit.
  ASSERT_TRUE(d.gateway.control({{"cmd", "set_quote"}, {"con_id", con_id}, {"bid", 3.0}, {"ask", 3.05}}).value("ok", false));
  ASSERT_TRUE(test::wait_until([&] { return d.state_of(id) == "closed"; }, WAIT)) << d.program_log();
  EXPECT_EQ(d.row_of(id)->value("exit_reason", ""), "tp_hit");
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& a : d.signals.control_line("acks").value("result", Json::array()))
      if (a.value("signal_id", "") == id && a.value("status", "") == "executed") return true;
    return false;
  }, WAIT));
  EXPECT_EQ(d.stop_program(), 0) << d.program_log();
  EXPECT_NE(d.program_log().find("Shutdown: Finalizing local database…"), std::string::npos);
}

TEST(ProgramTrading, AnEntryThatFillsAfterAStopMidExecutionIsProtectedByTheNextStart) {
  // Cancels take longer than the shutdown waits: the entry outlives the stop.
  auto demo = make_demo({"--cancel-latency", "600"});
  if (!demo) GTEST_SKIP() << "both paper ports are taken on this machine";
  Demo& d = *demo;
  ASSERT_TRUE(d.signals.ready());
  auto today = d.gateway.control({{"cmd", "today"}})["result"];
  auto option = d.gateway.control(
      {{"cmd", "option"}, {"symbol", "SPX"}, {"expiry", today}, {"strike", 5810}, {"right", "C"}, {"trading_class", "SPXW"}});
  const auto con_id = option["result"]["con_id"];
  // Asks above the signal's cap: the entry waits for its fill.
  ASSERT_TRUE(d.gateway.control({{"cmd", "set_quote"}, {"con_id", con_id}, {"bid", 2.2}, {"ask", 2.3}}).value("ok", false));
  d.start_program();
  ASSERT_TRUE(d.wait_links()) << d.program_log();
  Json sent = d.signals.control_line("signal SPXW 5810 C 2.10");
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const std::string id = sent["result"]["signal_id"];
  ASSERT_TRUE(test::wait_until([&] { return d.state_of(id) == "waiting_fill"; }, WAIT)) << d.program_log();

  // SIGTERM while the entry works: the services stop in order, the
  // execution gives its entry up within the shutdown's budget.
  EXPECT_EQ(d.stop_program(), 0) << d.program_log();
  const std::string log = d.program_log();
  const auto cancelling = log.find("Shutdown: Cancelling any in-flight trade…");
  const auto given_up = log.find("result: cancelled (shutdown_cancel)");
  const auto link_closed = log.find("Shutdown: Disconnecting from signal service…");
  ASSERT_NE(cancelling, std::string::npos) << log;
  ASSERT_NE(given_up, std::string::npos) << log;
  EXPECT_LT(cancelling, given_up);
  EXPECT_LT(given_up, link_closed);
  EXPECT_EQ(d.state_of(id), "cancelled");

  // While the program is down, the entry whose cancel had not landed fills.
  Json entry;
  for (const auto& o : d.working())
    if (o["order"]["action"] == "BUY") entry = o;
  ASSERT_TRUE(entry.is_object()) << d.orders().dump();
  ASSERT_TRUE(d.gateway.control({{"cmd", "fill_order"}, {"order_id", entry["order"]["order_id"]}, {"qty", 1}, {"price", 2.1}})
                  .value("ok", false));

  // The next start finds the long no row owns, adopts it and protects it.
  d.start_program();
  ASSERT_TRUE(test::wait_until([&] {
    int sells = 0;
    std::set<std::string> groups;
    for (const auto& o : d.working())
      if (o["order"]["action"] == "SELL" && o["order"]["total_quantity"] == 1.0) {
        ++sells;
        groups.insert(o["order"].value("oca_group", ""));
      }
    return sells == 2 && groups.size() == 1 && !groups.count("");
  }, WAIT)) << d.working().dump() << "\n" << d.program_log();
  EXPECT_EQ(d.state_of(id), "cancelled");
  EXPECT_EQ(d.stop_program(), 0);
}

}  // namespace
}  // namespace morvane

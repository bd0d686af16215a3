#include "broker/client_records.h"

#include <gtest/gtest.h>

namespace morvane::broker {
namespace {

Execution exec(const std::string& id, int order_id, double shares, double time = 100.0) {
  Execution e;
  e.exec_id = id;
  e.order_id = order_id;
  e.shares = shares;
  e.time = time;
  return e;
}

TradePtr trade(int order_id, const std::string& status) {
  TradeView v;
  v.order.order_id = order_id;
  v.order_status.order_id = order_id;
  v.order_status.status = status;
  return std::make_shared<Trade>(v);
}

std::vector<int> ids(const std::vector<TradePtr>& list) {
  std::vector<int> out;
  for (const auto& t : list) out.push_back(t->order_id());
  return out;
}

// The indexed records answer as the plain lists would: one execution per key,
// its latest correction, found by its order.
TEST(ClientRecords, ExecutionsKeepTheLatestCorrectionFoundByTheirOrder) {
  ClientRecords r;
  EXPECT_TRUE(r.store_execution(exec("0001.01", 7, 1)));
  EXPECT_TRUE(r.store_execution(exec("0002.01", 8, 2)));
  EXPECT_FALSE(r.store_execution(exec("0001.01", 7, 1)));  // the same report again
  EXPECT_TRUE(r.store_execution(exec("0001.03", 7, 3)));   // a correction
  EXPECT_FALSE(r.store_execution(exec("0001.02", 7, 2)));  // an older one, late
  ASSERT_EQ(r.executions.size(), 2u);
  auto of7 = r.executions_of(7);
  ASSERT_EQ(of7.size(), 1u);
  EXPECT_EQ(of7[0].exec_id, "0001.03");
  EXPECT_DOUBLE_EQ(of7[0].shares, 3.0);
  EXPECT_TRUE(r.executions_of(9).empty());

  // A correction naming another order moves to it.
  EXPECT_TRUE(r.store_execution(exec("0002.02", 9, 2)));
  EXPECT_TRUE(r.executions_of(8).empty());
  ASSERT_EQ(r.executions_of(9).size(), 1u);
  EXPECT_EQ(r.highest_order_id, 9);

  ASSERT_NE(r.execution("0001.03"), nullptr);
  EXPECT_EQ(r.execution("0001.01"), nullptr);  // replaced by its correction
  EXPECT_EQ(r.execution("0003.01"), nullptr);

  EXPECT_TRUE(r.store_execution(exec("0004.01", 10, 1, 50.0)));
  EXPECT_EQ(r.executions_since(100.0).size(), 2u);
  EXPECT_EQ(r.executions_since(0.0).size(), 3u);
}

// A contract's executions come from its index and those without a contract
// id, oldest first, as a filter over the whole list would give them.
TEST(ClientRecords, ContractExecutionsAnswerAsTheFilteredListWould) {
  ClientRecords r;
  auto of = [](long con_id, Execution e) {
    e.contract.con_id = con_id;
    return e;
  };
  r.store_execution(of(11, exec("0001.01", 1, 1)));
  r.store_execution(of(0, exec("0002.01", 2, 1)));
  r.store_execution(of(22, exec("0003.01", 3, 1)));
  r.store_execution(of(11, exec("0004.01", 4, 2)));
  r.store_execution(of(22, exec("0005.01", 5, 1)));
  auto all = [](const Execution&) { return true; };
  auto keys = [](const std::vector<Execution>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.exec_id);
    return out;
  };
  EXPECT_EQ(keys(r.contract_executions(11, all)), (std::vector<std::string>{"0001.01", "0002.01", "0004.01"}));
  EXPECT_EQ(keys(r.contract_executions(33, all)), (std::vector<std::string>{"0002.01"}));
  EXPECT_EQ(keys(r.contract_executions(0, all)).size(), 5u);
  EXPECT_EQ(keys(r.contract_executions(11, [](const Execution& e) { return e.shares > 1; })),
            (std::vector<std::string>{"0004.01"}));

  // A correction naming another contract moves there, in its place.
  r.store_execution(of(11, exec("0005.02", 5, 1)));
  EXPECT_EQ(keys(r.contract_executions(22, all)), (std::vector<std::string>{"0002.01", "0003.01"}));
  EXPECT_EQ(keys(r.contract_executions(11, all)),
            (std::vector<std::string>{"0001.01", "0002.01", "0004.01", "0005.02"}));
  r.store_execution(of(22, exec("0001.02", 1, 1)));
  EXPECT_EQ(keys(r.contract_executions(22, all)), (std::vector<std::string>{"0001.02", "0002.01", "0003.01"}));
}

// Open trades follow each status, a final one coming back to life included,
// in the order the trades became known.
TEST(ClientRecords, OpenTradesFollowEveryStatusInTheOrderTheyBecameKnown) {
  ClientRecords r;
  auto a = trade(30, "Submitted"), b = trade(10, "PendingSubmit"), c = trade(20, "Filled");
  r.add_trade(30, a);
  r.add_trade(10, b);
  r.add_trade(20, c);
  EXPECT_EQ(ids(r.open_trade_list()), (std::vector<int>{30, 10}));
  EXPECT_EQ(r.highest_order_id, 30);

  auto set_status = [&](const TradePtr& t, const std::string& status) {
    t->update([&](TradeView& v) { v.order_status.status = status; });
    r.note_status(t->order_id(), is_final_status(status));
  };
  set_status(a, "Cancelled");
  EXPECT_EQ(ids(r.open_trade_list()), (std::vector<int>{10}));
  set_status(c, "Submitted");  // a status out of order: the trade reads working again
  EXPECT_EQ(ids(r.open_trade_list()), (std::vector<int>{10, 20}));
  // A trade whose own status went final before the records heard is not open.
  b->update([](TradeView& v) { v.order_status.status = "Filled"; });
  EXPECT_EQ(ids(r.open_trade_list()), (std::vector<int>{20}));
  r.note_status(99, false);  // an unknown order changes nothing
  EXPECT_EQ(ids(r.open_trade_list()), (std::vector<int>{20}));
}

}  // namespace
}  // namespace morvane::broker

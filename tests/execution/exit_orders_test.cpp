// Exits of a filled entry against the simulated exchange: the take-profit and
// stop-limit fields and group rules, their prices on the grid, retries with
// resync, the dynamic take-profit, and the close-in-progress guard.
#include <gtest/gtest.h>

#include <thread>

#include "broker/sim_exchange.h"
#include "execution/exit_orders.h"
#include "execution/exit_placement_lock.h"
#include "order_manager_fixture.h"

namespace morvane {
namespace {

using test::OrderManagerTest;

// The exit rules every placing path shares, one case a row: prices from the
// fill, the grid and the side of the fill, the stop's limit and its floor,
// the dynamic take-profit, the size after a partial fill, names and types.
TEST(ExitRules, PricesFromTheFillOnTheGrid) {
  struct Case {
    const char* what;
    double fill;
    ExitPrices raw;  // from the settings
    std::optional<double> tp, trigger, limit;
  };
  const std::vector<Case> cases{
      {"5 % and $0.50 under 3.00", 2.00, {take_profit_from_fill(2.00, 5, "%"), stop_loss_from_fill(2.00, 0.5, "$")},
       2.10, 1.50, 1.40},
      {"TP crosses onto the dime grid", 2.95,
       {take_profit_from_fill(2.95, 5, "%"), stop_loss_from_fill(2.95, 0.5, "$")}, 3.10, 2.45, 2.35},
      {"dollar TP from 3.00", 3.00, {take_profit_from_fill(3.00, 0.5, "$"), stop_loss_from_fill(3.00, 0.5, "$")}, 3.50,
       2.50, 2.40},
      {"TP at the fill moves a tick up", 2.00, {take_profit_from_fill(2.00, 0, "%"), std::nullopt}, 2.05, std::nullopt,
       std::nullopt},
      {"SL at the fill moves a tick down", 2.00, {std::nullopt, 2.00}, std::nullopt, 1.95, 1.85},
      {"SL percentage capped at 95", 2.00, {std::nullopt, stop_loss_from_fill(2.00, 100, "%")}, std::nullopt, 0.10,
       0.05},
      {"SL floor at the minimum price", 0.05, {std::nullopt, stop_loss_from_fill(0.05, 0.5, "$")}, std::nullopt, 0.0,
       0.05},
      {"stored prices off the grid", 2.00, {2.12, 1.53}, 2.15, 1.50, 1.40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ExitPrices p = exit_prices_on_grid(c.raw, c.fill);
    ASSERT_EQ(p.tp.has_value(), c.tp.has_value());
    ASSERT_EQ(p.sl.has_value(), c.trigger.has_value());
    if (c.tp) {
      EXPECT_NEAR(*p.tp, *c.tp, 1e-9);
    }
    if (c.trigger) {
      EXPECT_NEAR(*p.sl, *c.trigger, 1e-9);
      EXPECT_NEAR(stop_limit_for(*p.sl), *c.limit, 1e-9);
    }
  }
}

TEST(ExitRules, UserPricesLimitsDynamicTakeProfitAndSize) {
  // A user's price goes onto the grid away from the fill, whatever the fill.
  EXPECT_DOUBLE_EQ(user_exit_price_on_grid(ExitSide::tp, 2.12), 2.15);
  EXPECT_DOUBLE_EQ(user_exit_price_on_grid(ExitSide::tp, 3.01), 3.10);
  EXPECT_DOUBLE_EQ(user_exit_price_on_grid(ExitSide::sl, 1.98), 1.95);
  EXPECT_DOUBLE_EQ(user_exit_price_on_grid(ExitSide::sl, 3.05), 3.00);
  EXPECT_DOUBLE_EQ(user_exit_price_on_grid(ExitSide::sl, 0.07), 0.05);
  // The stop's limit: ten cents under, on the grid, never under 0.05.
  struct Limit {
    double trigger, limit;
  };
  for (const Limit& l : {Limit{1.95, 1.85}, Limit{3.00, 2.90}, Limit{3.05, 2.95}, Limit{0.10, 0.05}, Limit{0.05, 0.05},
                         Limit{0.0, 0.05}})
    EXPECT_DOUBLE_EQ(stop_limit_for(l.trigger), l.limit) << l.trigger;
  // Dynamic take-profit: a step per loser up to the maximum (0: the base).
  struct Dynamic {
    double base, step, max;
    int losers;
    double pct;
  };
  for (const Dynamic& d : {Dynamic{5, 5, 60, 2, 15}, Dynamic{5, 5, 60, 0, 5}, Dynamic{5, 5, 12, 3, 12},
                           Dynamic{70, 5, 60, 0, 60}, Dynamic{5, 5, 0, 3, 5}})
    EXPECT_DOUBLE_EQ(dynamic_take_profit_pct(d.base, d.step, d.max, d.losers), d.pct) << d.base << "/" << d.losers;
  // Size: what is held, never more than the trade's own (partly filled) count.
  struct Size {
    int held;
    std::optional<long long> trade;
    int qty;
  };
  for (const Size& q : {Size{3, 2, 2}, Size{2, 3, 2}, Size{2, std::nullopt, 2}, Size{2, 0, 2}, Size{1, 1, 1}})
    EXPECT_EQ(exit_quantity(q.held, q.trade), q.qty) << q.held;
}

TEST(ExitRules, OrdersNamesAndTypes) {
  // The fields every exit carries are asserted on the orders sent below.
  const broker::Order tp = build_exit_order({ExitSide::tp, 2.10, 2, "sig-exit-0001-ab_tp", "grp", true});
  EXPECT_EQ(tp.order_type + "/" + tp.action + "/" + tp.tif + "/" + tp.open_close + "/" + tp.oca_group,
            "LMT/SELL/GTC/C/grp");
  EXPECT_DOUBLE_EQ(tp.total_quantity, 2);
  EXPECT_DOUBLE_EQ(tp.lmt_price, 2.10);
  EXPECT_EQ(tp.oca_type, 1);
  const broker::Order sl = build_exit_order({ExitSide::sl, 1.50, 1, "x_sl", "grp", false});
  EXPECT_EQ(sl.order_type, "STP LMT");
  EXPECT_DOUBLE_EQ(sl.aux_price, 1.50);
  EXPECT_DOUBLE_EQ(sl.lmt_price, 1.40);
  EXPECT_EQ(sl.oca_group, "");
  EXPECT_EQ(sl.oca_type, 0);
  EXPECT_EQ(sl.order_ref, "x_sl");

  EXPECT_EQ(exit_order_ref("sig-exit-0001-abcdefghijklmnop", "tp"), "sig-exit-0001-ab_tp");
  EXPECT_EQ(exit_order_ref("ed-stops-0000001", "sl_edit"), "ed-stops-0000001_sl_edit");
  const std::string group = new_exit_group_name("sig-exit-0001-abcdef", 1773154800.7);
  EXPECT_EQ(group.rfind("signal_sig-exit_1773154800_", 0), 0u) << group;
  EXPECT_EQ(group.size(), std::string("signal_sig-exit_1773154800_abcd").size());
  EXPECT_EQ(group.find_first_not_of("0123456789abcdef", group.size() - 4), std::string::npos) << group;
  EXPECT_EQ(recovery_exit_group_name("abcdefghij", 1773154800.9), "recovery_abcdefgh_1773154800");

  struct Type {
    const char* type;
    ExitSide side, adopted;
  };
  for (const Type& t : {Type{"LMT", ExitSide::tp, ExitSide::tp}, Type{"STP LMT", ExitSide::sl, ExitSide::sl},
                        Type{"STP", ExitSide::sl, ExitSide::sl}, Type{"TRAIL", ExitSide::none, ExitSide::sl},
                        Type{"MKT", ExitSide::none, ExitSide::none}, Type{"lmt", ExitSide::none, ExitSide::none}}) {
    EXPECT_EQ(exit_side_of_type(t.type), t.side) << t.type;
    EXPECT_EQ(adopted_exit_side_of_type(t.type), t.adopted) << t.type;
  }
}

class ExitOrdersTest : public OrderManagerTest {
 protected:
  using OrderManagerTest::OrderManagerTest;
  // TP 5 %, SL $0.50 unless a test says otherwise.
  static Json exits(bool tp, bool sl, const Json& more = Json::object()) {
    Json s = {{"default_quantity", 1}, {"tp_enabled", tp}, {"tp_mode", "%"},    {"tp_value", 5},
              {"sl_enabled", sl},      {"sl_mode", "$"},   {"sl_value", 0.5}};
    for (const auto& [k, v] : more.items()) s[k] = v;
    return s;
  }

  std::vector<broker::JournalEntry> sells(const std::string& type = "") {
    return sc.orders_sent([&](const broker::JournalEntry& e) {
      return e.order.action == "SELL" && (type.empty() || e.order.order_type == type);
    });
  }

  // The exit service of a trade whose row exists, as repair and recovery use it.
  ExitService& service(const std::string& id, const Json& snapshot) {
    db->create_trade(id, signal(id));
    services.push_back(std::make_unique<ExitService>(*bridge, *db, id, "C", std::optional<SettingsSnapshot>(snapshot),
                                                     hooks, sc.clock));
    return *services.back();
  }
  std::vector<std::unique_ptr<ExitService>> services;

  // A filled entry at `price` on its own strike (so no other test's exits work there).
  ExecutionResult filled_at(const std::string& id, double strike, double price, const Json& snapshot) {
    auto c = sc.spxw(strike, "C");
    sc.quote(c, price - 0.05 > 0 ? price - 0.05 : 0.0, price);
    return run(signal(id, {{"strike", strike}, {"entry_price", price}}), snapshot);
  }
};

TEST_F(ExitOrdersTest, BothSidesFormOneVerifiedGroup) {
  sc.quote(call, 1.95, 2.00);
  const std::string id = "sig-exit-0001-abcdefghijklmnop";
  auto res = run(signal(id), exits(true, true));
  EXPECT_EQ(res["status"], "executed");
  EXPECT_TRUE(res["reason"].is_null());
  Json r = row(id);
  const std::string group = r["oca_group"].get<std::string>();
  EXPECT_EQ(group.rfind("signal_sig-exit_", 0), 0u) << group;
  EXPECT_EQ(group.size(), std::string("signal_sig-exit_1773154800_abcd").size());

  auto tp = sells("LMT"), sl = sells("STP LMT");
  ASSERT_EQ(tp.size(), 1u);
  ASSERT_EQ(sl.size(), 1u);
  const broker::Order& t = tp[0].order;
  EXPECT_DOUBLE_EQ(t.total_quantity, 1);
  EXPECT_DOUBLE_EQ(t.lmt_price, 2.10);
  EXPECT_TRUE(t.outside_rth);
  EXPECT_EQ(t.tif, "GTC");
  EXPECT_EQ(t.open_close, "C");
  EXPECT_EQ(t.order_ref, "sig-exit-0001-ab_tp");
  EXPECT_EQ(t.oca_group, group);
  EXPECT_EQ(t.oca_type, 1);
  const broker::Order& s = sl[0].order;
  EXPECT_DOUBLE_EQ(s.aux_price, 1.50);
  EXPECT_DOUBLE_EQ(s.lmt_price, 1.40);
  EXPECT_EQ(s.tif, "GTC");
  EXPECT_EQ(s.open_close, "C");
  EXPECT_EQ(s.order_ref, "sig-exit-0001-ab_sl");
  EXPECT_EQ(s.oca_group, group);
  EXPECT_EQ(s.oca_type, 1);

  EXPECT_EQ(r["state"], "monitoring");
  EXPECT_EQ(r["tp_order_id"], t.order_id);
  EXPECT_DOUBLE_EQ(r["tp_price"].get<double>(), 2.10);
  EXPECT_EQ(r["sl_order_id"], s.order_id);
  EXPECT_DOUBLE_EQ(r["sl_price"].get<double>(), 1.50);
  EXPECT_TRUE(logs.contains("TP placed: SELL 1x @ $2.10"));
  EXPECT_TRUE(logs.contains("SL placed: SELL 1x trigger @ $1.50, limit @ $1.40"));
  EXPECT_TRUE(logs.contains("OCA group verified for sig-exit: group=" + group));
  EXPECT_EQ(sc.exchange.working_orders().size(), 2u);
}

TEST_F(ExitOrdersTest, OneSideAloneCarriesNoGroupButTheRowKeepsIt) {
  struct Case {
    std::string id;
    double strike;
    bool tp, sl;
  };
  const std::vector<Case> cases{{"tp-only-1", 5855, true, false}, {"sl-only-1", 5860, false, true}};
  for (const auto& c : cases) {
    auto res = filled_at(c.id, c.strike, 2.00, exits(c.tp, c.sl));
    EXPECT_EQ(res["status"], "executed") << c.id;
    EXPECT_TRUE(res["reason"].is_null()) << c.id;
    Json r = row(c.id);
    ASSERT_TRUE(r["oca_group"].is_string()) << c.id;
    auto sent = sc.orders_sent([&](const broker::JournalEntry& e) {
      return e.order.action == "SELL" && e.order.order_ref.rfind(c.id, 0) == 0;
    });
    ASSERT_EQ(sent.size(), 1u) << c.id;
    EXPECT_EQ(sent[0].order.order_type, c.tp ? "LMT" : "STP LMT");
    EXPECT_EQ(sent[0].order.oca_group, "");
    EXPECT_EQ(sent[0].order.oca_type, 0);
    EXPECT_EQ(r[c.tp ? "tp_order_id" : "sl_order_id"], sent[0].order.order_id);
    EXPECT_TRUE(r[c.tp ? "sl_order_id" : "tp_order_id"].is_null());
  }
  // Both off: nothing beyond the entry, and nothing is missing.
  auto res = filled_at("none-1", 5865, 2.00, exits(false, false));
  EXPECT_TRUE(res["reason"].is_null());
  EXPECT_TRUE(logs.contains("No exit orders configured — manual management only"));
  EXPECT_EQ(sells().size(), 2u);
}

TEST_F(ExitOrdersTest, PricesLandOnTheGridOnTheRightSideOfTheFill) {
  struct Case {
    std::string id;
    double strike, fill;
    Json settings;
    double tp;        // 0: no TP order
    double trigger;   // 0: no SL order
    double limit;
    std::string warning;
  };
  const std::vector<Case> cases{
      {"px-1", 5870, 2.00, {{"tp_value", 5}}, 2.10, 1.50, 1.40, ""},
      {"px-2", 5875, 2.95, {{"tp_value", 5}}, 3.10, 2.45, 2.35, ""},
      {"px-3", 5880, 3.00, {{"tp_mode", "$"}, {"tp_value", 0.5}}, 3.50, 2.50, 2.40, ""},
      {"px-4", 5885, 2.00, {{"tp_value", 0}}, 2.05, 1.50, 1.40, "Adjusted TP upward to valid value: $2.05"},
      {"px-5", 5890, 2.00, {{"sl_mode", "%"}, {"sl_value", 100}}, 2.10, 0.10, 0.05,
       "SL percentage capped from 100.0% to 95.0%"},
      {"px-6", 5895, 0.05, {{"tp_value", 5}}, 0.10, 0.0, 0.0, "SL in $ mode reached floor price $0.05"},
  };
  for (const auto& c : cases) {
    auto res = filled_at(c.id, c.strike, c.fill, exits(true, true, c.settings));
    ASSERT_EQ(res["status"], "executed") << c.id;
    EXPECT_DOUBLE_EQ(res["fill_price"].get<double>(), c.fill) << c.id;
    auto mine = [&](const std::string& type) {
      return sc.orders_sent([&](const broker::JournalEntry& e) {
        return e.order.order_type == type && e.order.action == "SELL" && e.order.order_ref.rfind(c.id, 0) == 0;
      });
    };
    auto tp = mine("LMT"), sl = mine("STP LMT");
    ASSERT_EQ(tp.size(), 1u) << c.id;
    EXPECT_NEAR(tp[0].order.lmt_price, c.tp, 1e-9) << c.id;
    if (c.trigger > 0) {
      ASSERT_EQ(sl.size(), 1u) << c.id;
      EXPECT_NEAR(sl[0].order.aux_price, c.trigger, 1e-9) << c.id;
      EXPECT_NEAR(sl[0].order.lmt_price, c.limit, 1e-9) << c.id;
    } else {
      EXPECT_TRUE(sl.empty()) << c.id;
      EXPECT_EQ(res["reason"], "warning_sl_not_placed") << c.id;
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(c.warning)) << c.id;
    }
  }
}

// The exchange acknowledges a take-profit and refuses it a moment later: it is
// no exit, whatever the acknowledgement said. The retry places it again; a
// broker that refuses every attempt leaves the trade reporting it missing.
TEST_F(ExitOrdersTest, ATakeProfitRefusedRightAfterItsAcknowledgementIsNotPlaced) {
  struct Case {
    const char* id;
    double strike;
    int refusals;
    bool placed;
  };
  const Case cases[] = {{"ack-refused-once-abcdefgh", 5900, 1, true},
                        {"ack-refused-always-abcdefg", 5905, ExitService::EXIT_ORDER_RETRIES, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    for (int i = 0; i < c.refusals; ++i)
      sc.next_order().action("SELL").ref_ends_with("_tp").after(0.1).reject(201).install();
    auto res = filled_at(c.id, c.strike, 2.00, exits(true, true));
    EXPECT_EQ(res["status"], "executed");
    EXPECT_TRUE(logs.contains("TP order rejected by IB after its acknowledgement: status=Inactive"));
    const std::string ref = std::string(c.id).substr(0, 16) + "_tp";
    auto mine = sc.orders_sent([&](const broker::JournalEntry& e) { return e.order.order_ref == ref; });
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(c.placed ? 2 : c.refusals));
    if (c.placed) {
      EXPECT_TRUE(res["reason"].is_null()) << res.dump();
      EXPECT_EQ(row(c.id)["tp_order_id"], mine.back().order.order_id);
      auto live = sc.exchange.order(mine.back().order.order_id);
      ASSERT_TRUE(live);
      EXPECT_FALSE(broker::is_final_status(live->status));
    } else {
      EXPECT_EQ(res["reason"], "warning_tp_not_placed");
    }
  }
}

TEST_F(ExitOrdersTest, PartialFillSizesBothExitsByTheExecutedCount) {
  // The market stays clear of the entry and of both exits.
  sc.quote(call, 1.90, 2.05);
  sc.next_order().action("BUY").after(1).fill(2, 2.00).install();
  Json snap = exits(true, true, {{"default_quantity", 3}, {"entry_timeout_seconds", 60}});
  auto res = run(signal("part-exit-1"), snap);
  EXPECT_EQ(res["quantity_used"], 2);
  EXPECT_DOUBLE_EQ(sc.exchange.position(call), 2);
  EXPECT_TRUE(res["reason"].is_null());
  auto tp = sells("LMT"), sl = sells("STP LMT");
  ASSERT_EQ(tp.size(), 1u);
  ASSERT_EQ(sl.size(), 1u);
  EXPECT_DOUBLE_EQ(tp[0].order.total_quantity, 2);
  EXPECT_DOUBLE_EQ(sl[0].order.total_quantity, 2);
}

TEST_F(ExitOrdersTest, LostPlacementThatFilledAtOnceIsAdoptedWithItsExits) {
  // The BUY's answer is lost and the order fills (wholly, or partly and then
  // dies) before the retry: it is no longer working, yet it is a position.
  struct Case {
    std::string id;
    double strike;
    int qty;
    double bid, ask;
    bool partial;
    int filled;
    double price;
  };
  const std::vector<Case> cases{
      {"lost-fill-whole", 5860, 1, 1.90, 1.95, false, 1, 1.95},
      {"lost-fill-part", 5870, 2, 1.90, 2.05, true, 1, 2.00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto contract = sc.spxw(c.strike, "C");
    sc.quote(contract, c.bid, c.ask);
    if (c.partial) sc.next_order().action("BUY").fill(1, 2.00).after(0.2).cancel().install();
    probe->lose_reply("place_order");
    auto res = run(signal(c.id, {{"strike", c.strike}}), exits(true, true, {{"default_quantity", c.qty}}));
    auto on_strike = [&](const std::string& action, const std::string& type) {
      return sc.orders_sent([&](const broker::JournalEntry& e) {
        return e.contract.strike == c.strike && e.order.action == action &&
               (type.empty() || e.order.order_type == type);
      });
    };
    auto sent = on_strike("BUY", "");
    ASSERT_EQ(sent.size(), 1u);
    const int id = sent[0].order.order_id;
    EXPECT_TRUE(logs.contains("Adopting filled entry order " + std::to_string(id) + " for " + c.id.substr(0, 8) +
                              " found by its order reference (filled=" + std::to_string(c.filled) + ")"));
    EXPECT_EQ(res["status"], "executed");
    EXPECT_TRUE(res["reason"].is_null());
    EXPECT_EQ(res["quantity_used"], c.filled);
    EXPECT_DOUBLE_EQ(res["fill_price"].get<double>(), c.price);
    Json r = row(c.id);
    EXPECT_EQ(r["state"], "monitoring");
    EXPECT_EQ(r["entry_order_id"], id);
    EXPECT_EQ(r["fill_qty"], c.filled);
    EXPECT_FALSE(r["oca_group"].is_null());
    auto tp = on_strike("SELL", "LMT"), sl = on_strike("SELL", "STP LMT");
    ASSERT_EQ(tp.size(), 1u);
    ASSERT_EQ(sl.size(), 1u);
    EXPECT_DOUBLE_EQ(tp[0].order.total_quantity, c.filled);
    EXPECT_DOUBLE_EQ(sl[0].order.total_quantity, c.filled);
    EXPECT_DOUBLE_EQ(sc.exchange.position(contract), c.filled);
  }
}

// A take-profit below the market fills as it arrives: the position is sold,
// and a stop sent after it would open a short on an account that may write
// options. Nothing more is sent, and the trade is not reported unprotected.
TEST_F(ExitOrdersTest, TakeProfitFilledAtOnceGetsNoStop) {
  auto opt = sc.exchange.options();
  opt.uncovered_sells = true;
  sc.exchange.set_options(opt);
  sc.quote(call, 1.95, 2.00);
  sc.next_order().ref_ends_with("_tp").fill_rest(2.10).install();
  const std::string id = "tp-at-once-1";
  auto res = run(signal(id), exits(true, true));
  EXPECT_EQ(res["status"], "executed");
  EXPECT_TRUE(res["reason"].is_null());
  EXPECT_EQ(sells("LMT").size(), 1u);
  EXPECT_TRUE(sells("STP LMT").empty());
  EXPECT_DOUBLE_EQ(sc.exchange.position(call), 0);
  EXPECT_TRUE(logs.contains("TP filled at once for tp-at-on: no SL for contracts already sold"));
}

// At twice the real pace, so the program's own work between the two exits
// (a row write) counts for little on the clock however busy the machine.
class PacedExitOrdersTest : public ExitOrdersTest {
 protected:
  PacedExitOrdersTest() : ExitOrdersTest(test::paced_clock(0.002)) {}
};

// The stop-loss follows the take-profit's acknowledgement; a take-profit the
// broker leaves pending still lets it go at the end of the pause.
TEST_F(PacedExitOrdersTest, StopGoesOutOnTheTakeProfitsAcknowledgementOrAtThePausesEnd) {
  struct Case {
    const char* name;
    bool tp_reported;
  };
  const Case cases[] = {{"acknowledged", true}, {"left pending", false}};
  double strike = 5900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sc.exchange.clear_journal();
    // The broker's PendingSubmit comes at once; acceptance only a second later.
    broker::SimOptions slow = sc.exchange.options();
    slow.order_latency = c.tp_reported ? 0.05 : 1.0;
    sc.exchange.set_options(slow);
    const std::string id = std::string("sig-ack-") + (c.tp_reported ? "a" : "b") + "-abcdefghijklmnop";
    auto res = filled_at(id, strike, 2.00, exits(true, true));
    strike += 5;
    EXPECT_EQ(res["status"], "executed");
    auto tp = sells("LMT"), sl = sells("STP LMT");
    ASSERT_EQ(tp.size(), 1u);
    ASSERT_EQ(sl.size(), 1u);
    const double gap = sl[0].time - tp[0].time;
    if (c.tp_reported) {
      EXPECT_LT(gap, 0.5) << "the stop waited out the whole pause";
    } else {
      EXPECT_GE(gap, 0.5);
      EXPECT_LT(gap, 1.0) << "the stop waited for the acceptance";
    }
    EXPECT_EQ(row(id)["sl_order_id"], sl[0].order.order_id);
  }
}

TEST_F(ExitOrdersTest, UnconfirmedStopFoundByTheResyncIsNotPlacedAgain) {
  sc.quote(call, 1.95, 2.00);
  // Accepted at the exchange but silent past the 8 checks, then reported.
  sc.next_order().ref_ends_with("_sl").silent().after(5).loud().then_match();
  const std::string id = "resync-1";
  auto res = run(signal(id), exits(true, true));
  EXPECT_TRUE(res["reason"].is_null());
  EXPECT_EQ(sells("STP LMT").size(), 1u);
  EXPECT_EQ(sells("LMT").size(), 1u);
  EXPECT_TRUE(logs.contains("SL remained unconfirmed for resync-1 — not marking SL as placed; retry/resync required"));
  EXPECT_TRUE(logs.contains("Exit order incomplete for resync-1 (attempt 1/3) TP=OK SL=FAILED"));
  EXPECT_TRUE(logs.contains("Exit retry 2/3 for resync-1 — resyncing with IB first"));
  EXPECT_TRUE(logs.contains("Resync found live SL order"));
}

// A stop sent but never confirmed may be working: while the group's orders
// cannot be read, the retries send no second one (nor ask the bridge to).
TEST_F(ExitOrdersTest, UnconfirmedStopIsNotSentAgainWhileTheGroupCannotBeRead) {
  sc.quote(call, 1.95, 2.00);
  sc.next_order().ref_ends_with("_sl").silent();
  // The third placement is the stop: from its sending on, the working orders go unread.
  auto p = probe;
  probe->before_next("place_order", [p] {
    p->before_next("place_order", [p] { p->before_next("place_order", [p] { p->throw_on("open_trades"); }); });
  });
  const std::string id = "resync-2";
  auto res = run(signal(id), exits(true, true));
  probe->clear_faults();
  EXPECT_EQ(res["reason"], "warning_sl_not_placed");
  EXPECT_EQ(sells("STP LMT").size(), 1u);
  EXPECT_EQ(sells("LMT").size(), 1u);
  EXPECT_TRUE(logs.contains("Exit retry 3/3 for resync-2 — resyncing with IB first"));
  EXPECT_TRUE(logs.contains("Exit resync failed for resync-2: probe: open_trades"));
  EXPECT_FALSE(logs.contains("REFUSING SELL ORDER"));
}

// The exchange refuses the first stop on arrival, before any acknowledgement.
// (A plan's refusal comes right behind the acknowledgement instead, and which
// of the two statuses the confirmation reads first is up to the threads.)
TEST_F(ExitOrdersTest, RejectedStopIsRetriedAtTheSamePrice) {
  sc.quote(call, 1.95, 2.00);
  // The third placement is the stop (entry, take-profit, stop): armed as it goes out.
  auto p = probe;
  broker::SimExchange& ex = sc.exchange;
  probe->before_next("place_order", [p, &ex] {
    p->before_next("place_order", [p, &ex] { p->before_next("place_order", [&ex] { ex.reject_next_orders(1, 201); }); });
  });
  auto res = run(signal("retry-sl-1"), exits(true, true));
  EXPECT_TRUE(res["reason"].is_null());
  auto sl = sells("STP LMT");
  ASSERT_EQ(sl.size(), 2u);
  EXPECT_DOUBLE_EQ(sl[0].order.aux_price, sl[1].order.aux_price);
  EXPECT_EQ(sells("LMT").size(), 1u);
  EXPECT_TRUE(logs.contains("SL rejected for retry-sl"));
  EXPECT_TRUE(logs.contains("SL order rejected by IB: status=Inactive"));
  EXPECT_EQ(row("retry-sl-1")["sl_order_id"], sl[1].order.order_id);
}

TEST_F(ExitOrdersTest, EveryAttemptRejectedNamesTheMissingSide) {
  sc.quote(call, 1.95, 2.00);
  sc.exchange.reject_orders_with_ref_suffix("_tp");
  auto res = run(signal("tp-fail-1"), exits(true, true));
  EXPECT_EQ(res["status"], "executed");
  EXPECT_EQ(res["reason"], "warning_tp_not_placed");
  EXPECT_EQ(sells("LMT").size(), 3u);
  EXPECT_EQ(sells("STP LMT").size(), 1u);
  EXPECT_TRUE(logs.contains("CRITICAL: TP not placed for tp-fail-"));
}

TEST_F(ExitOrdersTest, LostBrokerStopsTheAttempts) {
  ExitService& m = service("lost-1", exits(true, true));
  m.contract = call;
  m.fill_price = 2.0;
  m.fill_qty = 1;
  bridge->disconnect();
  ExitPlacement p = m.place_with_retry();
  EXPECT_FALSE(p.tp_placed);
  EXPECT_FALSE(p.sl_placed);
  EXPECT_TRUE(logs.contains("IB unavailable during exit placement for lost-1 (attempt 1/3)"));
  EXPECT_FALSE(logs.contains("attempt 2/3"));
  EXPECT_TRUE(sells().empty());
  EXPECT_TRUE(row("lost-1")["oca_group"].is_string());
}

TEST_F(ExitOrdersTest, CloseOrSplitMarkedAnywhereOnTheRowStopsPlacement) {
  struct Case {
    Json fields;
    bool closing;
  };
  const std::vector<Case> cases{
      {{{"reject_reason", "closing_in_progress:user_single:market"}}, true},
      {{{"reject_reason", "warning_oca_not_verified_manual_monitoring_active|closing_in_progress:user_partial:lmt"}},
       true},
      {{{"reject_reason", "partial_close:1of2:exit$2.10:pnl$10.00:remaining=1|split_in_progress:x"}}, true},
      {{{"close_initiated_by", "expiry_guard"}, {"close_method", "market"}}, true},
      {{{"close_initiated_by", "user_single"}}, false},
      {{{"reject_reason", "warning_x|split_complete:done"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "closing-" + std::to_string(++n);
    ExitService& m = service(id, exits(true, true));
    db->update_trade_state(id, std::string_view("monitoring"), c.fields);
    EXPECT_EQ(m.closing_in_progress(), c.closing) << id;
    if (!c.closing) continue;
    m.contract = call;
    m.fill_price = 2.0;
    m.fill_qty = 1;
    ExitPlacement p;
    m.place(p);
    EXPECT_FALSE(p.tp_placed || p.sl_placed) << id;
    EXPECT_TRUE(m.place_with_retry().tp_placed == false) << id;
  }
  EXPECT_TRUE(sells().empty());
  EXPECT_TRUE(logs.contains("Suppressing TP/SL creation for closing- because terminal close is already in progress"));
  EXPECT_TRUE(logs.contains("Skipping exit placement for closing- because terminal close is already in progress"));
}

TEST_F(ExitOrdersTest, DynamicTakeProfitCountsSameSideLosersFromLiveMarks) {
  // Other open trades: two calls at -10 % and +0.5 %, a put at -20 %.
  struct Other {
    std::string id, right;
    double strike, fill, bid, ask;
  };
  const std::vector<Other> others{{"dyn-call-a", "C", 5800, 2.00, 1.75, 1.85},
                                  {"dyn-call-b", "C", 5810, 2.00, 1.95, 2.07},
                                  {"dyn-put-c", "P", 5800, 2.00, 1.55, 1.65}};
  for (const auto& o : others) {
    sc.quote(sc.spxw(o.strike, o.right), o.bid, o.ask);
    db->create_trade(o.id, signal(o.id, {{"strike", o.strike}, {"right", o.right}}));
    db->update_trade_state(o.id, std::string_view("monitoring"), {{"fill_price", o.fill}, {"fill_qty", 1}});
  }
  const Json dyn = {{"dynamic_tp_enabled", true},
                    {"dynamic_tp_loss_threshold_pct", 1},
                    {"dynamic_tp_step_pct", 5},
                    {"dynamic_tp_max_pct", 60}};
  ExitService& m = service("dyn-new", exits(true, true, dyn));
  auto [v, mode] = m.effective_tp_settings();
  EXPECT_DOUBLE_EQ(v, 15.0);
  EXPECT_EQ(mode, "%");
  EXPECT_TRUE(logs.contains(
      "Dynamic TP applied for dyn-new: base=5.00% losing_same_side=2 step=5.00% max=60.00% final=15.00%"));
  EXPECT_TRUE(logs.contains("same-side trade dyn-call mark=1.80 fill=2.00 pnl_pct=-10.00 threshold=1.00 counted=YES"));
  EXPECT_FALSE(logs.contains("dyn-put-"));

  // The maximum holds with no loser at all.
  Json high = dyn;
  high["dynamic_tp_loss_threshold_pct"] = -50;
  ExitService& capped = service("dyn-cap", exits(true, true, high));
  EXPECT_DOUBLE_EQ(capped.effective_tp_settings().first, 5.0);
  Json over = high;
  over["tp_value"] = 70;
  ExitService& over_max = service("dyn-over", exits(true, true, over));
  EXPECT_DOUBLE_EQ(over_max.effective_tp_settings().first, 60.0);
  EXPECT_TRUE(logs.contains("Dynamic TP active for dyn-over: base=70.00% losing_same_side=0"));
}

TEST_F(ExitOrdersTest, StoredPricesComeFirstAndNormalisedRights) {
  ExitService& m = service("stored-1", exits(true, true));
  m.fill_price = 2.0;
  m.stored_tp_price = 2.60;
  m.stored_sl_price = 1.20;
  EXPECT_DOUBLE_EQ(*m.take_profit_price(), 2.60);
  EXPECT_DOUBLE_EQ(*m.stop_loss_price(), 1.20);
  ExitService& off = service("stored-2", exits(false, false));
  off.stored_tp_price = 2.60;
  EXPECT_FALSE(off.take_profit_price());
  EXPECT_FALSE(off.stop_loss_price());
  EXPECT_EQ(ExitService::normalize_right(" c "), "CALL");
  EXPECT_EQ(ExitService::normalize_right("P"), "PUT");
  EXPECT_EQ(ExitService::normalize_right(" call"), "CALL");
}

TEST(ExitPlacementLock, OnePlacerPerTradeAcrossThreadsAndNoneAcrossPrograms) {
  ExitPlacements placements, other_program;
  ExitPlacementLock held(placements, "lock-a");
  ASSERT_TRUE(held.owns_lock());
  bool other_trade = false, same_trade = true, same_trade_elsewhere = false;
  std::thread t([&] {
    other_trade = ExitPlacementLock(placements, "lock-b", std::try_to_lock).owns_lock();
    same_trade = ExitPlacementLock(placements, "lock-a", std::try_to_lock).owns_lock();
    same_trade_elsewhere = ExitPlacementLock(other_program, "lock-a", std::try_to_lock).owns_lock();
  });
  t.join();
  EXPECT_TRUE(other_trade);
  EXPECT_FALSE(same_trade);
  EXPECT_TRUE(same_trade_elsewhere);
}

TEST_F(ExitOrdersTest, ExecuteReleasesThePlacementLock) {
  sc.quote(call, 1.95, 2.00);
  run(signal("lock-exec-1"), exits(true, true));
  bool free = false;
  std::thread t([&] { free = ExitPlacementLock(*placements, "lock-exec-1", std::try_to_lock).owns_lock(); });
  t.join();
  EXPECT_TRUE(free);
}

}  // namespace
}  // namespace morvane

// The partial close: refusals in order, the remainder kept and protected,
// failed and part-filled sales, sides the user removed.
#include "position_closer_fixture.h"
#include "positions/edit_locks.h"
#include "positions/position_editor.h"

namespace morvane::test {
namespace {

using positions::PositionCloser;

class PartialClose : public CloserTest {
 protected:
  std::vector<std::string> sides() {
    std::vector<std::string> out;
    for (const auto& e : edits()) out.push_back(e.side + "@" + text::fixed(e.price, 2));
    return out;
  }
};

TEST_F(PartialClose, SellsPartAndProtectsTheRemainderAtTheOldPrices) {
  auto t = open_trade("part-done-0001-abcdef", 5800, 5, 2.50);
  // The sale takes the 3.40 bid. The bid stays below the take-profit price of 3.50 and above the
  // stop at 2.00.
  sc.quote(t.contract, 3.40, 3.50);
  // The take-profit at 3.50 must not fill at this bid: the exits are cancelled first anyway.
  Json r = closer->close_partial(t.id, 2);
  // The profit is (3.40 - 2.50) x 2 contracts x 100 = 180, and 5 - 2 = 3 remain.
  EXPECT_EQ(r, (Json{{"success", true}, {"partial", true}, {"fill_price", 3.40}, {"closed_qty", 2},
                     {"remaining_qty", 3}, {"partial_pnl", 180.0}}));
  Json row = this->row(t.id);
  EXPECT_EQ(row["state"], "monitoring");
  EXPECT_EQ(row["fill_qty"], 3);
  // The scripted editor writes nothing to the row, so these nulls are the closer's own clearing of
  // the cancelled exits. A real editor fills the columns again afterwards.
  EXPECT_TRUE(row["tp_order_id"].is_null());
  EXPECT_TRUE(row["sl_order_id"].is_null());
  EXPECT_TRUE(row["oca_group"].is_null());
  EXPECT_EQ(row["close_method"], "");
  EXPECT_EQ(row["close_initiated_by"], "");
  EXPECT_EQ(row["reject_reason"], "partial_close:2of5:exit$3.40:pnl$180.00:remaining=3");
  EXPECT_EQ(held(t.contract), 3.0);

  // The editor found the row ready for it: the new quantity, no flags, both sides at the old prices.
  EXPECT_EQ(sides(), (std::vector<std::string>{"tp@3.50", "sl@2.00"}));
  EXPECT_TRUE(logs.contains("TP re-placed for part-don: SELL 3x @ $3.50"));
  EXPECT_TRUE(logs.contains("SL re-placed for part-don: SELL 3x trigger @ $2.00"));
  EXPECT_TRUE(logs.contains("PARTIAL CLOSE DONE part-don: closed 2 @ $3.40, P&L $180.00, 3 remaining with TP/SL re-placed"));
  // Each row was read at the moment of its edit, which pins the order of steps: the quantity is
  // reduced and the flags are cleared before a side is re-placed. Exits sized from the old
  // quantity of 5 would sell more than the 3 still held.
  for (const auto& e : edits()) {
    EXPECT_EQ(e.row["fill_qty"], 3);
    EXPECT_EQ(e.row["close_method"], "");
  }
  auto orders = close_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].order.total_quantity, 2);
  EXPECT_EQ(working_sells(), 0);  // the old exits are gone (the scripted editor places none)
}

// Each case changes just the columns that trigger its refusal on an otherwise open trade. The
// errors are compared in full because their wording tells the user what to do next.
TEST_F(PartialClose, RefusalsInOrderChangeNothing) {
  struct Case {
    const char* name;
    Json columns;  // null: no row
    double qty;
    std::string error;
    std::optional<double> limit = std::nullopt;
  };
  // The closing marker is 39 + 60 = 99 characters long and the error shows its first 60, hence 21
  // of the z's. The method " market " is reported without its blanks. The upper bound in the
  // quantity errors is the filled quantity less one, so a single contract gives "between 1 and 0"
  // and can only go through the full close.
  const std::vector<Case> cases{
      {"no row", nullptr, 1, "Trade not found"},
      {"closed", {{"state", "closed"}}, 1, "Position already closed"},
      {"split marker", {{"reject_reason", "a|split_in_progress:x"}}, 1,
       "Another operation is in progress: a|split_in_progress:x"},
      {"closing marker",
       {{"reject_reason", "closing_in_progress:user_single:market|" + std::string(60, 'z')}},
       1,
       "Another operation is in progress: closing_in_progress:user_single:market|" + std::string(21, 'z')},
      {"flags left by a failed close", {{"close_method", " market "}, {"close_initiated_by", "user_single"}}, 1,
       "Close flags are set (method=market, initiated_by=user_single). Wait for the current operation to complete "
       "or use full close."},
      {"entry state", {{"state", "waiting_fill"}}, 1, "Cannot partial-close: state is 'waiting_fill'"},
      {"no fill", {{"fill_qty", nullptr}}, 1, "No filled quantity to close"},
      {"one contract", {{"fill_qty", 1}}, 1, "close_qty must be between 1 and 0 (use full close for 1)"},
      {"whole position", Json::object(), 5, "close_qty must be between 1 and 4 (use full close for 5)"},
      {"zero", Json::object(), 0, "close_qty must be between 1 and 4 (use full close for 5)"},
      {"fractional", Json::object(), 1.5, "close_qty must be between 1 and 4 (use full close for 5)"},
      {"infinite limit", Json::object(), 2, "Could not determine limit close price", HUGE_VAL},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "part-refuse-" + std::to_string(++n) + "-abcdef";
    // Stays 0 for the case without a row, which has no exit to check below.
    int tp = 0;
    if (!c.columns.is_null()) {
      auto t = open_trade(id, 5800 + 5 * n, 5, 2.00, true, c.columns);
      tp = t.tp_id;
    }
    // The row is compared as a whole, so a refusal that wrote even one flag or marker would fail
    // here.
    Json before = row(id);
    Json r = c.limit ? closer->close_partial(id, c.qty, "limit", "mobile_close", std::nullopt, c.limit)
                     : closer->close_partial(id, c.qty);
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}}));
    EXPECT_EQ(row(id), before);
    if (tp) {
      // A take-profit that is still submitted shows that the refusal came before the exit cancel.
      // Refusing later, for instance on the infinite limit, would leave the position without its
      // exits.
      EXPECT_EQ(bridge->get_order_status(tp), "Submitted");
    }
  }
  EXPECT_EQ(close_orders().size(), 0u);
  EXPECT_TRUE(edits().empty());
}

// By the time the sale fails the old exits are already cancelled, so the closer has to protect all
// 5 contracts again, not just report the error.
TEST_F(PartialClose, FailedSaleKeepsTheQuantityAndReplacesTheExits) {
  auto t = open_trade("part-fail-0001-abcdef", 5800, 5, 2.50);
  // The broker cancels the closer's market order without a fill.
  sc.next_order().action("SELL").order_type("MKT").cancel();
  Json r = closer->close_partial(t.id, 2);
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "Close order Cancelled"}}));
  Json row = this->row(t.id);
  EXPECT_EQ(row["state"], "monitoring");
  EXPECT_EQ(row["fill_qty"], 5);
  EXPECT_TRUE(row["tp_order_id"].is_null());
  EXPECT_TRUE(row["sl_order_id"].is_null());
  EXPECT_TRUE(row["oca_group"].is_null());
  // The flags are cleared although the sale failed. Left in place, they would make the next
  // partial close refuse with "Close flags are set".
  EXPECT_EQ(row["close_method"], "");
  EXPECT_EQ(row["close_initiated_by"], "");
  EXPECT_EQ(row["reject_reason"], "partial_close_failed:Close order Cancelled");
  EXPECT_EQ(sides(), (std::vector<std::string>{"tp@3.50", "sl@2.00"}));
  // Nothing was sold, so the exits are re-placed for the full quantity.
  EXPECT_EQ(edits()[0].row["fill_qty"], 5);
  EXPECT_EQ(held(t.contract), 5.0);
}

TEST_F(PartialClose, TimedOutSaleRecordsWhatSoldAndProtectsTheRest) {
  auto t = open_trade("part-tmo-00001-abcdef", 5800, 5, 2.50);
  // One of the 3 contracts fills at 3.00 and the rest stays open until the 2-second wait runs out.
  sc.next_order().action("SELL").order_type("MKT").fill(1, 3.00);
  Json r = closer->close_partial(t.id, 3, "market", "user_partial", 2.0);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["partial"], true);
  EXPECT_EQ(r["filled_qty"], 1);
  // After a time-out this counts the unsold part of the order, 3 - 1 = 2. The row and its marker
  // count the position instead, 5 - 1 = 4. In a completed partial close the same field holds the
  // position's remainder.
  EXPECT_EQ(r["remaining_qty"], 2);
  // (3.00 - 2.50) x 1 contract x 100 = 50.
  EXPECT_EQ(r["partial_pnl"], 50.0);
  Json row = this->row(t.id);
  EXPECT_EQ(row["fill_qty"], 4);
  EXPECT_EQ(row["reject_reason"], "partial_close:1of5:exit$3.00:pnl$50.00:remaining=4");
  EXPECT_EQ(row["close_method"], "");
  EXPECT_EQ(held(t.contract), 4.0);
  ASSERT_EQ(edits().size(), 2u);
  // The exits are sized from what really sold: 4 contracts, not the 2 that a full sale would have
  // left.
  EXPECT_EQ(edits()[0].row["fill_qty"], 4);
}

TEST_F(PartialClose, SidesTheUserRemovedOrThatHaveNoPriceStayRemoved) {
  struct Case {
    const char* name;
    Json columns;
    std::vector<std::string> placed;
  };
  // A fill at 2.00 gives exits at 3.00 and 1.50. A side is skipped when its removed flag is set or
  // when its price is 0 or null, and the other side is still placed.
  const std::vector<Case> cases{
      {"take-profit removed by the user", {{"tp_user_removed", 1}}, {"sl@1.50"}},
      {"stop-loss price 0", {{"sl_price", 0}}, {"tp@3.00"}},
      {"neither", {{"tp_price", nullptr}, {"sl_user_removed", 1}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script gathers calls across closes, so without this a case would also see the edits of
    // the cases before it.
    editor_script->calls.clear();
    ++n;
    auto t = open_trade("part-sides-" + std::to_string(n) + "-abcdef", 5800 + 5 * n, 3, 2.00, true, c.columns);
    // The quote lies between the stop at 1.50 and the take-profit at 3.00, so neither exit fills
    // before the close.
    sc.quote(t.contract, 2.20, 2.30);
    EXPECT_EQ(closer->close_partial(t.id, 1)["success"], true);
    EXPECT_EQ(sides(), c.placed);
  }
}

TEST_F(PartialClose, SaleWithoutAReportedPriceStillCompletes) {
  auto t = open_trade("part-noprice-1-abcdef", 5800, 3, 2.00);
  // The contract is sold, but no price reaches the closer.
  sc.next_order().action("SELL").order_type("MKT").fill_unpriced(1, 2.20);
  Json r = closer->close_partial(t.id, 1);
  EXPECT_EQ(r["success"], true);
  // The missing price is recorded as 0.00 and the P&L as 0. Working it out from that price would
  // book a false loss of (0 - 2.00) x 1 x 100 = -200.
  EXPECT_EQ(r["partial_pnl"], 0.0);
  EXPECT_EQ(row(t.id)["reject_reason"], "partial_close:1of3:exit$0.00:pnl$0.00:remaining=2");
}

TEST_F(PartialClose, PositionGoneDuringTheCancelClosesTheRow) {
  auto t = open_trade("part-gone-0001-abcdef", 5800, 3, 2.00);
  sc.exchange.set_cancel_latency(t.sl_id, 2.0);
  // The stop sells all 3 contracts half a second into its own 2-second cancel, so nothing is left
  // for the partial close to sell.
  sc.exchange.after(0.5, [id = t.sl_id](broker::SimExchange& ex) { ex.fill_order(id, 3, 1.50); });
  Json r = closer->close_partial(t.id, 1, "limit", "mobile_close", std::nullopt, 2.10);
  EXPECT_EQ(r, (Json{{"success", true}, {"note", "Position closed during TP/SL cancel"}}));
  Json row = this->row(t.id);
  EXPECT_EQ(row["state"], "closed");
  EXPECT_EQ(row["exit_reason"], "closed_during_partial_cancel");
  // The method and initiator stay on a row that ends closed, unlike after a partial close that
  // leaves a remainder, where both are emptied.
  EXPECT_EQ(row["close_method"], "limit");
  EXPECT_EQ(row["close_initiated_by"], "mobile_close");
  EXPECT_TRUE(edits().empty());
}

}  // namespace
}  // namespace morvane::test

namespace morvane::test {
namespace {

TEST_F(PartialClose, RealEditorProtectsTheRemainderOnceTheEditLockIsFree) {
  positions::CloserServices services;
  services.settings = settings.get();
  services.queue = &queue_slot;
  // The editor shares the closer's locks and clock. If the closer still held this trade's edit
  // lock while re-placing, the editor could not get in and the remainder would stay unprotected.
  services.editors = positions::position_editor_factory(locks, sc.clock);
  closer = std::make_unique<PositionCloser>(*bridge, *db, locks, sc.clock, services);
  auto t = open_trade("part-real-0001-abcdef", 5800, 5, 2.50);
  sc.quote(t.contract, 3.40, 3.50);

  Json r = closer->close_partial(t.id, 2);
  ASSERT_EQ(r["success"], true) << r;
  // Both exits work again for the 3 left, as one pair, and the row names them.
  Json row = this->row(t.id);
  // Asserted rather than expected, because the loop below reads these columns as integers.
  ASSERT_TRUE(row["tp_order_id"].is_number() && row["sl_order_id"].is_number()) << row;
  std::vector<broker::SimOrderView> live;
  for (const auto& o : sc.exchange.working_orders())
    if (o.order.action == "SELL") live.push_back(o);
  ASSERT_EQ(live.size(), 2u);
  // Matching the row's group on both orders shows that they form one pair, so a fill of one takes
  // the other out. The order type then tells which column must name the order: a limit is the
  // take-profit, anything else the stop.
  for (const auto& o : live) {
    EXPECT_EQ(o.order.total_quantity, 3);
    EXPECT_EQ(o.order.oca_group, row["oca_group"]);
    const int id = row[o.order.order_type == "LMT" ? "tp_order_id" : "sl_order_id"];
    EXPECT_EQ(o.order.order_id, id);
  }
  EXPECT_EQ(row["tp_price"], 3.5);
  EXPECT_EQ(row["sl_price"], 2.0);
  EXPECT_FALSE(logs.contains("re-place FAILED"));
  // The lock must be free again, or the next edit of this trade would have to wait for it.
  EXPECT_FALSE(locks.edit.held(t.id));
  EXPECT_TRUE(rejections_seen().empty());
}

}  // namespace
}  // namespace morvane::test

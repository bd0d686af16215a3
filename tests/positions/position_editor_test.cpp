// The position editor against the simulated exchange: entry refusals, the
// edit lock, every path's outcome at the broker and in the row, and the
// failures that put the other exit back.
#include "positions/position_editor.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

#include "broker/errors.h"
#include "common/value_read.h"
#include "positions/edit_locks.h"
#include "tracker_fixture.h"

namespace morvane::test {
namespace {

using positions::EditLocks;
using positions::PositionEditor;

class EditorTest : public TrackerTest {
 protected:
  EditorTest() {
    locks.edit.clear();
    editor = std::make_unique<PositionEditor>(*bridge, *db, locks, nullptr, sc.clock);
  }
  ~EditorTest() override { locks.edit.clear(); }

  std::vector<broker::JournalEntry> edit_orders() {
    return sc.orders_sent([](const broker::JournalEntry& e) {
      return e.order.order_ref.size() > 5 && e.order.order_ref.ends_with("_edit");
    });
  }
  int cancels() { return static_cast<int>(sc.exchange.journal("cancel_order").size()); }
  std::vector<broker::SimOrderView> working_sells() {
    std::vector<broker::SimOrderView> out;
    for (const auto& o : sc.exchange.working_orders())
      if (o.order.action == "SELL") out.push_back(o);
    return out;
  }
  std::string status_of(int id) {
    auto o = sc.exchange.order(id);
    return o ? o->status : "";
  }
  // Waits until the exchange reports the order working.
  void wait_working(int id) {
    ASSERT_TRUE(wait_until([&] {
      const auto s = status_of(id);
      return s == "Submitted" || s == "PreSubmitted";
    })) << id;
  }
  std::string reason(const std::string& id) { return value::text_of(row(id)["reject_reason"]); }
  LocalDB::Rows all_rows() { return db->execute_fetchall("SELECT * FROM trade_log ORDER BY id"); }
  int order_id(const Json& v) { return v.is_number() ? v.get<int>() : 0; }

  std::unique_ptr<PositionEditor> editor;
};

// --- Entry checks ---------------------------------------------------------------------

TEST_F(EditorTest, RefusalsReturnTheirTextAndChangeNothing) {
  open_trade("ed-ok-0000000001", 5800);
  open_trade("ed-filled-000001", 5805, 1, 2.0, true, {{"state", "filled"}});
  open_trade("ed-nostate-00001", 5810, 1, 2.0, true, {{"state", ""}});
  open_trade("ed-closing-00001", 5815, 1, 2.0, true, {{"close_method", "market"}});
  open_trade("ed-badright-0001", 5820, 1, 2.0, true, {{"right", "X"}});
  open_trade("ed-noqty-0000001", 5825, 1, 2.0, true, {{"fill_qty", 0}, {"quantity_requested", Json()}});
  open_trade("ed-noexit-000001", 5830, 1, 2.0, false);
  const auto before = all_rows();
  const int sent_before = static_cast<int>(sc.orders_sent().size());
  const int cancels_before = cancels();

  struct Case {
    const char* id;
    std::function<Json(const std::string&)> call;
    std::string error;
  };
  auto tp = [&](Json p) { return [&, p](const std::string& id) { return editor->update_tp(id, p); }; };
  auto sl = [&](Json p) { return [&, p](const std::string& id) { return editor->add_sl(id, p); }; };
  const std::vector<Case> cases{
      {"", tp(3.0), "signal_id is required"},
      {"ed-missing-00001", tp(3.0), "Trade not found"},
      {"ed-filled-000001", tp(3.0), "TP/SL editing only allowed in monitoring state (current: filled)"},
      {"ed-nostate-00001", tp(3.0), "TP/SL editing only allowed in monitoring state (current: unknown)"},
      {"ed-closing-00001", tp(3.0), "Close is already in progress on this position — cannot edit exits"},
      {"ed-ok-0000000001", tp("abc"), "Invalid TP price"},
      {"ed-ok-0000000001", tp("inf"), "Invalid TP price"},
      {"ed-ok-0000000001", sl(std::numeric_limits<double>::infinity()), "Invalid SL price"},
      {"ed-ok-0000000001", tp(0), "TP price must be greater than 0"},
      {"ed-ok-0000000001", sl("-1"), "SL price must be greater than 0"},
      {"ed-badright-0001", tp(3.5), "Could not qualify contract at IB"},
      {"ed-noqty-0000001", tp(3.5), "Trade quantity is zero"},
      {"ed-noexit-000001", [&](const std::string& id) { return editor->remove_tp(id); }, "No TP to remove"},
      {"ed-noexit-000001", [&](const std::string& id) { return editor->remove_sl(id); }, "No SL to remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " -> " + c.error);
    Json r = c.call(c.id);
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}}));
  }
  EXPECT_EQ(static_cast<int>(sc.orders_sent().size()), sent_before);
  EXPECT_EQ(cancels(), cancels_before);
  EXPECT_EQ(all_rows(), before);
}

TEST_F(EditorTest, DisconnectedBrokerIsRefusedBeforeTheLock) {
  open_trade("ed-disc-00000001", 5800);
  auto held = locks.edit.acquire("ed-disc-00000001", sc.clock);
  bridge->disconnect();
  const double t0 = sc.clock.monotonic();
  EXPECT_EQ(editor->update_sl("ed-disc-00000001", 1.5)["error"], "IB is not connected");
  EXPECT_EQ(editor->remove_tp("ed-disc-00000001")["error"], "IB is not connected");
  EXPECT_LT(sc.clock.monotonic() - t0, 1.0);  // no lock wait
}

TEST_F(EditorTest, SecondEditOfAPositionWaitsAndIsRefusedWhileOthersRun) {
  auto a = open_trade("ed-lock-a0000001", 5800);
  auto b = open_trade("ed-lock-b0000001", 5805);
  auto held = locks.edit.acquire(a.id, sc.clock);  // an edit of A is running
  const double t0 = sc.clock.monotonic();
  Json refused = editor->update_tp(a.id, 3.5);
  EXPECT_EQ(refused["error"], "Another edit is already in progress for this position");
  EXPECT_GE(sc.clock.monotonic() - t0, 10.0);
  EXPECT_EQ(row(a.id)["tp_order_id"], a.tp_id);

  Json moved = editor->update_tp(b.id, 3.5);  // B is edited while A's lock is still held
  EXPECT_EQ(moved["success"], true) << moved;
  EXPECT_TRUE(locks.edit.held(a.id));
  EXPECT_FALSE(locks.edit.held(b.id));
}

// --- Single exit ------------------------------------------------------------------------

TEST_F(EditorTest, SingleExitCreatedThenMovedOnTheGridAndNoOpSendsNothing) {
  auto t = open_trade("ed-single-000001", 5800, 2, 2.0, false);
  Json r = editor->update_tp(t.id, "3.22");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["new_price"], 3.3);
  EXPECT_TRUE(r["old_order_id"].is_null());
  const std::string group = r["oca_group"];
  EXPECT_TRUE(std::regex_match(group, std::regex("signal_ed-singl_[0-9]+_[0-9a-f]{4}"))) << group;
  const int first = order_id(r["new_order_id"]);
  auto sent = edit_orders();
  ASSERT_EQ(sent.size(), 1u);
  const auto& o = sent[0].order;
  EXPECT_EQ(o.order_type, "LMT");
  EXPECT_DOUBLE_EQ(o.lmt_price, 3.3);
  EXPECT_EQ(o.total_quantity, 2);
  EXPECT_EQ(o.tif, "GTC");
  EXPECT_TRUE(o.outside_rth);
  EXPECT_EQ(o.open_close, "C");
  EXPECT_EQ(o.order_ref, "ed-single-000001_tp_edit");
  EXPECT_EQ(o.oca_group, group);
  EXPECT_EQ(o.oca_type, 1);
  Json rw = row(t.id);
  EXPECT_EQ(rw["tp_order_id"], first);
  EXPECT_EQ(rw["tp_price"], 3.3);
  EXPECT_EQ(rw["tp_user_removed"], 0);
  EXPECT_EQ(rw["oca_group"], group);
  EXPECT_EQ(rw["state"], "monitoring");
  EXPECT_NE(reason(t.id).find("user_edited_tp_to_3.30_at_"), std::string::npos) << reason(t.id);

  // Moved: the old order is cancelled, the new one works in the row's group.
  r = editor->update_tp(t.id, 2.96);
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["new_price"], 3.0);
  EXPECT_EQ(r["old_order_id"], first);
  EXPECT_EQ(r["oca_group"], group);
  EXPECT_EQ(status_of(first), "Cancelled");
  ASSERT_EQ(working_sells().size(), 1u);
  EXPECT_EQ(working_sells()[0].order.order_id, order_id(r["new_order_id"]));
  EXPECT_NE(reason(t.id).find("user_edited_tp_to_3.00_at_"), std::string::npos);

  // The same price again, within the tolerance after rounding: nothing sent or written.
  const Json before = row(t.id);
  const auto n = edit_orders().size();
  Json noop = editor->add_tp(t.id, 2.999);
  EXPECT_EQ(noop, (Json{{"success", true},
                        {"side", "tp"},
                        {"new_price", 3.0},
                        {"new_order_id", r["new_order_id"]},
                        {"old_order_id", r["new_order_id"]},
                        {"oca_group", group},
                        {"noop", true}}));
  EXPECT_EQ(edit_orders().size(), n);
  EXPECT_EQ(row(t.id), before);
  EXPECT_TRUE(logs.contains("No-op TP edit for ed-singl: price $3.0 unchanged — skipping IB call"));
  EXPECT_TRUE(rejections_seen().empty());
}

TEST_F(EditorTest, StopTriggersAndLimitsLandOnTheGrid) {
  // Fill 4.00 (bid 3.95): none of the triggers below is touched.
  auto t = open_trade("ed-stops-0000001", 5800, 1, 4.0, false);
  struct Case {
    Json asked;
    double trigger, limit;
  };
  for (const Case& c : {Case{1.98, 1.95, 1.85}, Case{3.05, 3.00, 2.90}, Case{0.07, 0.05, 0.05}}) {
    SCOPED_TRACE(c.asked.dump());
    Json r = editor->update_sl(t.id, c.asked);
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_DOUBLE_EQ(r["new_price"].get<double>(), c.trigger);
    const auto o = edit_orders().back().order;
    EXPECT_EQ(o.order_type, "STP LMT");
    EXPECT_DOUBLE_EQ(o.aux_price, c.trigger);
    EXPECT_DOUBLE_EQ(o.lmt_price, c.limit);
    EXPECT_EQ(o.order_ref, "ed-stops-0000001_sl_edit");
    EXPECT_EQ(working_sells().size(), 1u);
  }
  EXPECT_EQ(editor->update_sl(t.id, 0.05)["noop"], true);
}

TEST_F(EditorTest, ExitOnTheWrongSideOfTheFillIsPlacedWithAWarning) {
  auto t = open_trade("ed-wrong-0000001", 5800, 1, 2.0, false);
  Json r = editor->add_tp(t.id, 1.9);
  EXPECT_EQ(r["success"], true) << r;
  EXPECT_TRUE(logs.contains(
      "User-chosen TP $1.9 is at/below fill $2.0 for ed-wrong-0000001 — accepting per user request"));
}

TEST_F(EditorTest, UnconfirmedSingleExitIsCancelledAndTheRowKept) {
  auto t = open_trade("ed-unconf-000001", 5800, 1, 2.0, false);
  const Json before = row(t.id);
  sc.next_order().ref_ends_with("_tp_edit").silent();
  Json r = editor->add_tp(t.id, 3.5);
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "New TP did not confirm at IB"}}));
  EXPECT_TRUE(wait_until([&] { return working_sells().empty(); }));
  EXPECT_EQ(row(t.id), before);
}

// The bridge's guard refuses more SELL than is held: its reason reaches the user.
TEST_F(EditorTest, RefusedPlacementNamesTheBridgesReason) {
  auto t = open_trade("ed-refused-00001", 5800, 2, 2.0, false);
  hold(t.contract, 1);
  const Json before = row(t.id);
  Json r = editor->add_tp(t.id, 3.5);
  EXPECT_EQ(r, (Json{{"success", false},
                     {"error", "IB did not return a trade object for TP: SELL qty (2) exceeds held LONG qty (1). "
                               "Excess would open a naked short."}}));
  EXPECT_EQ(row(t.id), before);
  EXPECT_TRUE(working_sells().empty());
}

// --- Adding beside the other exit ---------------------------------------------------------

TEST_F(EditorTest, AddingBesideTheOtherExitReplacesBothInAFreshGroup) {
  auto t = open_trade("ed-add-000000001", 5800, 1, 2.0, false);
  Json sl = editor->add_sl(t.id, 1.5);
  ASSERT_EQ(sl["success"], true) << sl;
  const int old_sl = order_id(sl["new_order_id"]);
  const std::string old_group = sl["oca_group"];

  Json r = editor->add_tp(t.id, 3.22);
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["side"], "tp");
  EXPECT_EQ(r["new_price"], 3.3);
  const std::string group = r["oca_group"];
  EXPECT_NE(group, old_group);
  const int new_sl = order_id(r["sibling_order_id"]);
  EXPECT_GT(new_sl, 0);
  EXPECT_FALSE(r.contains("old_order_id"));
  EXPECT_EQ(status_of(old_sl), "Cancelled");
  auto live = working_sells();
  ASSERT_EQ(live.size(), 2u);
  for (const auto& o : live) EXPECT_EQ(o.order.oca_group, group);
  Json rw = row(t.id);
  EXPECT_EQ(rw["tp_order_id"], r["new_order_id"]);
  EXPECT_EQ(rw["sl_order_id"], new_sl);
  EXPECT_EQ(rw["sl_price"], 1.5);
  EXPECT_EQ(rw["oca_group"], group);
  EXPECT_NE(reason(t.id).find("user_added_tp_at_3.30_replaced_oca_"), std::string::npos) << reason(t.id);
  EXPECT_TRUE(rejections_seen().empty());  // never two SELLs beyond the position
}

// The stop an edit takes down sits PendingCancel at the exchange: adding a
// take-profit beside it, moving it alone, moving the take-profit of its pair,
// or removing it goes on only once it has ended; when it does not end in time
// or sold meanwhile the edit fails, places nothing and leaves the row as it was.
TEST_F(EditorTest, AnEditWaitsForTheStopItTakesDownToEnd) {
  enum class Edit { add_tp_beside, move_sl_alone, move_tp_of_pair, remove_sl_of_pair };
  struct Case {
    const char* id;
    double strike;
    Edit edit;
    double cancel_latency;
    bool fills;         // the old stop fills while its cancel is pending
    const char* error;  // empty: the edit succeeds
  };
  const std::vector<Case> cases{
      {"ed-slow-00000001", 5800, Edit::add_tp_beside, 3.0, false, ""},
      {"ed-stuck-0000001", 5810, Edit::add_tp_beside, 1e6, false,
       "Sibling SL order {sl} did not end at IB after its cancel"},
      {"ed-sold-00000001", 5820, Edit::add_tp_beside, 3.0, true,
       "Sibling SL order {sl} filled 1x before its cancel took effect"},
      {"ed-mslow-0000001", 5830, Edit::move_sl_alone, 3.0, false, ""},
      {"ed-mstuck-000001", 5840, Edit::move_sl_alone, 1e6, false, "Old SL order {sl} did not end at IB after its cancel"},
      {"ed-msold-0000001", 5850, Edit::move_sl_alone, 3.0, true,
       "Old SL order {sl} filled 1x before its cancel took effect"},
      // The take-profit's cancel lands at once: the stop beside it is waited for too.
      {"ed-pslow-0000001", 5860, Edit::move_tp_of_pair, 3.0, false, ""},
      {"ed-pstuck-000001", 5870, Edit::move_tp_of_pair, 1e6, false,
       "Old SL order {sl} did not end at IB after its cancel"},
      {"ed-psold-0000001", 5880, Edit::move_tp_of_pair, 3.0, true,
       "Old SL order {sl} filled 1x before its cancel took effect"},
      // Sold: the fill took the take-profit down by OCA, and it is not placed again.
      {"ed-rslow-0000001", 5890, Edit::remove_sl_of_pair, 3.0, false, ""},
      {"ed-rstuck-000001", 5900, Edit::remove_sl_of_pair, 1e6, false,
       "Old SL order {sl} did not end at IB after its cancel"},
      {"ed-rsold-0000001", 5910, Edit::remove_sl_of_pair, 3.0, true,
       "Old SL order {sl} filled 1x before its cancel took effect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    locks.edit.clear();
    const bool pair = c.edit == Edit::move_tp_of_pair || c.edit == Edit::remove_sl_of_pair;
    auto t = open_trade(c.id, c.strike, 1, 2.0, pair);
    if (!pair) {
      ASSERT_EQ(editor->add_sl(t.id, 1.5)["success"], true);
    }
    const int old_sl = order_id(row(t.id)["sl_order_id"]);
    wait_working(old_sl);
    const Json before = row(t.id);
    sc.exchange.set_cancel_latency(old_sl, c.cancel_latency);
    if (c.fills) sc.exchange.after(1.0, [old_sl](broker::SimExchange& x) { x.fill_order(old_sl, 1, 1.5); });
    const double sent_from = sc.clock.now();
    Json r;
    switch (c.edit) {
      case Edit::add_tp_beside: r = editor->add_tp(t.id, 3.5); break;
      case Edit::move_sl_alone: r = editor->update_sl(t.id, 1.4); break;
      case Edit::move_tp_of_pair: r = editor->update_tp(t.id, 3.5); break;
      case Edit::remove_sl_of_pair: r = editor->remove_sl(t.id); break;
    }
    std::string error = c.error;
    if (auto at = error.find("{sl}"); at != std::string::npos) error.replace(at, 4, std::to_string(old_sl));
    if (error.empty()) {
      ASSERT_EQ(r["success"], true) << r;
      // Nothing new went out, and nothing was written, before the old stop had ended.
      EXPECT_EQ(status_of(old_sl), "Cancelled");
      for (const auto& e : edit_orders()) {
        if (e.time >= sent_from) {
          EXPECT_GE(e.time - sent_from, 3.0) << e.order.order_ref;
        }
      }
      std::size_t own = 0;
      for (const auto& o : working_sells()) own += o.order.order_ref.rfind(t.id.substr(0, 16), 0) == 0;
      EXPECT_EQ(own, c.edit == Edit::add_tp_beside || c.edit == Edit::move_tp_of_pair ? 2u : 1u);
      if (c.edit == Edit::remove_sl_of_pair) {
        EXPECT_EQ(r["sibling_restored"], false);
        EXPECT_TRUE(row(t.id)["sl_order_id"].is_null());
        EXPECT_EQ(row(t.id)["tp_order_id"], t.tp_id);
      }
    } else {
      EXPECT_EQ(r, (Json{{"success", false}, {"error", error}}));
      for (const auto& e : edit_orders()) EXPECT_LT(e.time, sent_from) << e.order.order_ref;
      EXPECT_EQ(row(t.id), before);
    }
  }
}

TEST_F(EditorTest, AddingBesideFailuresPutTheOtherExitBack) {
  auto t = open_trade("ed-addfail-00001", 5800, 1, 2.0, false);
  ASSERT_EQ(editor->add_sl(t.id, 1.5)["success"], true);
  const Json before = row(t.id);
  const int old_sl = order_id(before["sl_order_id"]);

  // The new take-profit is refused: the stop-loss is placed again, the row kept.
  sc.next_order().ref_ends_with("_tp_edit").reject(201, broker::err::UNCOVERED_TEXT);
  Json r = editor->add_tp(t.id, 3.5);
  EXPECT_EQ(r["error"], "New TP did not confirm at IB — restoring sibling");
  EXPECT_EQ(row(t.id), before);
  EXPECT_TRUE(wait_until([&] {
    auto live = working_sells();
    return live.size() == 1 && live[0].order.order_type == "STP LMT" && live[0].order.order_id != old_sl;
  }));
  EXPECT_TRUE(logs.contains("Restored sibling SL for ed-addfa"));

  // The sibling's re-placement never confirms: still a success, the row keeps the old id.
  locks.edit.clear();
  Json now = row(t.id);
  sc.next_order().ref_ends_with("_sl_edit").silent();
  // The restored stop is not on the row: mark the live one so the add sees a sibling to take down.
  const int live_sl = working_sells()[0].order.order_id;
  db->execute("UPDATE trade_log SET sl_order_id = ? WHERE signal_id = ?", {live_sl, t.id});
  r = editor->add_tp(t.id, 3.5);
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_TRUE(r["sibling_order_id"].is_null());
  EXPECT_EQ(row(t.id)["sl_order_id"], live_sl);
  EXPECT_EQ(row(t.id)["tp_order_id"], r["new_order_id"]);
  EXPECT_TRUE(logs.contains("Sibling SL re-placement did not confirm for ed-addfa. Position has TP but no SL "
                            "protection!"));
}

TEST_F(EditorTest, AddingBesideASiblingWithoutPriceTouchesNothing) {
  auto t = open_trade("ed-adopted-00001", 5800, 1, 2.0, true, {{"tp_order_id", Json()}, {"sl_price", Json()}});
  const int cancels_before = cancels();
  Json r = editor->add_tp(t.id, 3.5);
  EXPECT_EQ(r["error"], "Cannot add TP: sibling SL has no price in DB");
  EXPECT_EQ(cancels(), cancels_before);
  EXPECT_TRUE(edit_orders().empty());
}

// --- Moving one exit of a pair --------------------------------------------------------------

TEST_F(EditorTest, MovingWithinAPairReplacesBothExits) {
  auto t = open_trade("ed-pair-00000001", 5800);
  Json r = editor->update_tp(t.id, 3.52);
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["new_price"], 3.6);
  EXPECT_EQ(r["old_order_id"], t.tp_id);
  const std::string group = r["oca_group"];
  EXPECT_NE(group, "signal_ed-pair-");
  EXPECT_EQ(status_of(t.tp_id), "Cancelled");
  EXPECT_EQ(status_of(t.sl_id), "Cancelled");
  auto live = working_sells();
  ASSERT_EQ(live.size(), 2u);
  for (const auto& o : live) EXPECT_EQ(o.order.oca_group, group);
  Json rw = row(t.id);
  EXPECT_EQ(rw["tp_order_id"], r["new_order_id"]);
  EXPECT_EQ(rw["sl_order_id"], r["sibling_order_id"]);
  EXPECT_EQ(rw["tp_price"], 3.6);
  EXPECT_EQ(rw["sl_price"], 1.5);
  EXPECT_NE(reason(t.id).find("user_edited_tp_to_3.60_cancel_both_replace_"), std::string::npos);
  EXPECT_TRUE(rejections_seen().empty());
}

TEST_F(EditorTest, PairWithoutStoredGroupStillMovesAsAPair) {
  // Replacing only the take-profit would put a second SELL beside the working stop.
  auto t = open_trade("ed-nogroup-00001", 5800, 1, 2.0, true, {{"oca_group", Json()}});
  Json r = editor->update_tp(t.id, 3.5);
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["old_order_id"], t.tp_id);
  EXPECT_GT(order_id(r["sibling_order_id"]), 0);
  EXPECT_EQ(working_sells().size(), 2u);
  EXPECT_EQ(row(t.id)["oca_group"], r["oca_group"]);
}

TEST_F(EditorTest, FailedMoveWithinAPairPutsBothExitsBack) {
  auto t = open_trade("ed-pairfail-0001", 5800);
  const Json before = row(t.id);
  sc.next_order().ref_ends_with("_sl_edit").silent();
  Json r = editor->update_sl(t.id, 1.2);
  EXPECT_EQ(r["error"], "New SL did not confirm at IB — restoring original exits");
  EXPECT_EQ(row(t.id), before);
  // Both back at their stored prices, in one fresh group.
  ASSERT_TRUE(wait_until([&] { return working_sells().size() == 2; }));
  auto live = working_sells();
  EXPECT_EQ(live[0].order.oca_group, live[1].order.oca_group);
  for (const auto& o : live) {
    if (o.order.order_type == "LMT") EXPECT_DOUBLE_EQ(o.order.lmt_price, 3.0);
    else EXPECT_DOUBLE_EQ(o.order.aux_price, 1.5);
  }
}

// A cancel that could not be sent leaves the old exit working: nothing new is
// placed beside it (two working would sell the position twice), the user gets
// the cause, and the row keeps its exits. Moving one of a pair whose second
// cancel was not sent puts the first back beside it in the row's group.
TEST_F(EditorTest, ACancelNotSentPlacesNothingBesideTheOldExit) {
  struct Case {
    const char* id;
    double strike;
    const char* kept;     // the exits the trade has: "tp", "sl" or "pair"
    const char* edit;     // "update_tp" or "add_tp"
    bool second_refused;  // the first cancel goes out, the second is not sent
    const char* error;    // the result's text starts so
  };
  const Case cases[] = {
      {"ed-ns1-single000", 5800, "tp", "update_tp", false, "Failed to cancel TP: "},
      {"ed-ns2-beside000", 5805, "sl", "add_tp", false, "Failed to cancel sibling SL order "},
      {"ed-ns3-pair00000", 5810, "pair", "update_tp", false, "Failed to cancel TP: "},
      {"ed-ns4-pair00000", 5815, "pair", "update_tp", true, "Failed to cancel SL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string kept = c.kept;
    auto t = open_trade(c.id, c.strike, 1, 2.0, kept == "pair");
    if (kept == "tp") {
      ASSERT_EQ(editor->add_tp(t.id, 3.0)["success"], true);
    }
    if (kept == "sl") {
      ASSERT_EQ(editor->add_sl(t.id, 1.5)["success"], true);
    }
    // The trade's working SELLs: id -> type, limit, group.
    auto sells = [&] {
      std::map<int, std::tuple<std::string, double, std::string>> out;
      for (const auto& o : working_sells())
        if (o.contract.con_id == t.contract.con_id)
          out[o.order.order_id] = {o.order.order_type, o.order.lmt_price, o.order.oca_group};
      return out;
    };
    ASSERT_TRUE(wait_until([&] { return sells().size() == (kept == "pair" ? 2u : 1u); }));
    const Json before = row(t.id);
    const auto sells_before = sells();

    if (c.second_refused)
      probe->before_next("cancel_order", [&] {
        probe->before_next("cancel_order", [&] { probe->throw_on("cancel_order"); });
      });
    else
      probe->throw_on("cancel_order");
    const std::string edit = c.edit;
    Json r = edit == "add_tp" ? editor->add_tp(t.id, 3.5) : editor->update_tp(t.id, 3.5);
    probe->clear_faults();

    EXPECT_EQ(r["success"], false) << r;
    EXPECT_EQ(value::text_of(r["error"]).rfind(c.error, 0), 0u) << r;
    EXPECT_EQ(row(t.id), before);
    if (!c.second_refused) {
      EXPECT_EQ(sells(), sells_before);
      continue;
    }
    // The stop still works; the take-profit is back at its stored price in the row's group.
    ASSERT_TRUE(wait_until([&] {
      auto now = sells();
      return now.size() == 2 && now.count(t.tp_id) == 0;
    }));
    auto now = sells();
    ASSERT_EQ(now.count(t.sl_id), 1u);
    for (const auto& [id, o] : now) {
      EXPECT_EQ(std::get<2>(o), before["oca_group"].get<std::string>()) << id;
      if (id != t.sl_id) {
        EXPECT_EQ(std::get<0>(o), "LMT");
        EXPECT_DOUBLE_EQ(std::get<1>(o), 3.0);
      }
    }
  }
  EXPECT_TRUE(rejections_seen().empty());
}

TEST_F(EditorTest, AnEditHoldsTheTradesExitPlacementWhileItReplacesExits) {
  // Between the cancel of the old pair and the new ids on the row the exits
  // look gone: repair and recovery try this lock and must find it taken.
  auto t = open_trade("ed-placing-00001", 5800);
  auto other = open_trade("ed-placing-00002", 5805);
  std::optional<bool> free_mid_edit, other_free;
  probe->before_next("place_order", [&] {
    std::thread([&] {
      ExitPlacementLock same(locks.exits, t.id, std::try_to_lock);
      free_mid_edit = same.owns_lock();
      ExitPlacementLock unrelated(locks.exits, other.id, std::try_to_lock);
      other_free = unrelated.owns_lock();
    }).join();
  });
  Json r = editor->update_sl(t.id, 1.2);
  ASSERT_EQ(r["success"], true) << r;
  ASSERT_TRUE(free_mid_edit && other_free);
  EXPECT_FALSE(*free_mid_edit);
  EXPECT_TRUE(*other_free);
  ExitPlacementLock after(locks.exits, t.id, std::try_to_lock);
  EXPECT_TRUE(after.owns_lock());
}

TEST_F(EditorTest, PairWhoseCancelsWereLostWithTheLinkStillCountsAgainstNewExits) {
  // The cancels went into a link that then dropped: after the reconnect the
  // old pair still works, and a second pair in another group would sell the
  // long twice.
  auto t = open_trade("ed-lostcxl-00001", 5800, 2);
  probe->lose_request("cancel_order", 2);
  ASSERT_EQ(bridge->cancel_order_by_id(t.tp_id), true);
  ASSERT_EQ(bridge->cancel_order_by_id(t.sl_id), true);
  sc.exchange.drop_all_clients();
  ASSERT_TRUE(wait_until([&] { return connected_events.load() >= 2 && bridge->connected() && !bridge->reconnecting(); }));
  ASSERT_TRUE(wait_until([&] { return bridge->get_order_status(t.tp_id) == "Submitted"; }));
  ASSERT_EQ(working_sells().size(), 2u);

  broker::Order tp = exit_order(t.id, "tp", 2, 3.10);
  tp.oca_group = "signal_ed-lostc_2";
  auto placed = bridge->place_order(t.contract, tp);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().message(),
            "SELL qty (2) with working SELL qty (2) would exceed held position (2). Excess would open a naked short.");
  EXPECT_EQ(working_sells().size(), 2u);

  // A cancel the broker has on this connection still frees its quantity.
  ASSERT_EQ(bridge->cancel_order_by_id(t.tp_id), true);
  ASSERT_EQ(bridge->cancel_order_by_id(t.sl_id), true);
  EXPECT_TRUE(bridge->place_order(t.contract, tp).ok());
}

// --- Removing an exit ---------------------------------------------------------------------

TEST_F(EditorTest, RemovingAnExitClearsItsSide) {
  auto t = open_trade("ed-remove-000001", 5800);
  Json r = editor->remove_tp(t.id);
  EXPECT_EQ(r, (Json{{"success", true},
                     {"side", "tp"},
                     {"removed_order_id", t.tp_id},
                     {"sibling_restored", false},
                     {"warning", ""}}));
  Json rw = row(t.id);
  EXPECT_TRUE(rw["tp_order_id"].is_null());
  EXPECT_TRUE(rw["tp_price"].is_null());
  EXPECT_EQ(rw["tp_user_removed"], 1);
  EXPECT_EQ(rw["sl_order_id"], t.sl_id);
  EXPECT_EQ(rw["oca_group"], "signal_ed-remov");
  EXPECT_EQ(status_of(t.sl_id), "PreSubmitted");  // the stop still works
  EXPECT_NE(reason(t.id).find("user_removed_tp_at_"), std::string::npos);

  // The last exit: a warning, and the group goes with it.
  r = editor->remove_sl(t.id);
  EXPECT_EQ(r["warning"], "Position has no SL");
  EXPECT_TRUE(row(t.id)["oca_group"].is_null());
  EXPECT_TRUE(working_sells().empty());
}

TEST_F(EditorTest, RemovingAnExitAlreadyGoneCompletes) {
  auto t = open_trade("ed-gone-00000001", 5800);
  sc.exchange.cancel_order_at_exchange(t.tp_id);
  ASSERT_TRUE(bridge_sees(t.tp_id, "Cancelled"));
  Json r = editor->remove_tp(t.id);
  EXPECT_EQ(r["success"], true) << r;
  EXPECT_TRUE(row(t.id)["tp_order_id"].is_null());
  EXPECT_EQ(row(t.id)["sl_order_id"], t.sl_id);

  // An order the broker does not report at all.
  auto u = open_trade("ed-unknown-00001", 5805, 1, 2.0, false, {{"tp_order_id", 987654}, {"tp_price", 3.0}});
  r = editor->remove_tp(u.id);
  EXPECT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["removed_order_id"], 987654);
  EXPECT_TRUE(row(u.id)["tp_order_id"].is_null());
  EXPECT_TRUE(logs.contains("not found"));
}

// A cancel that could not be sent is no "already gone": the exit stays on the row.
TEST_F(EditorTest, RemovingAnExitWhoseCancelWasNotSentKeepsIt) {
  auto t = open_trade("ed-nocancel-0001", 5800);
  const Json before = row(t.id);
  probe->throw_on("cancel_order");
  Json r = editor->remove_tp(t.id);
  probe->clear_faults();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(value::text_of(r["error"]).rfind("Failed to cancel TP: ", 0), 0u) << r;
  EXPECT_EQ(row(t.id), before);
  EXPECT_EQ(working_sells().size(), 2u);
}

TEST_F(EditorTest, SiblingTakenDownWithTheRemovedExitIsPlacedAgainAlone) {
  auto t = open_trade("ed-cascade-00001", 5800);
  sc.exchange.cancel_order_at_exchange(t.sl_id);  // the broker's OCA handling took it down
  ASSERT_TRUE(bridge_sees(t.sl_id, "Cancelled"));
  Json r = editor->remove_tp(t.id);
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["sibling_restored"], true);
  auto live = working_sells();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].order.order_type, "STP LMT");
  EXPECT_DOUBLE_EQ(live[0].order.aux_price, 1.5);
  Json rw = row(t.id);
  EXPECT_EQ(rw["sl_order_id"], live[0].order.order_id);
  EXPECT_EQ(rw["oca_group"], live[0].order.oca_group);
  EXPECT_NE(rw["oca_group"], "signal_ed-casca");
  EXPECT_TRUE(logs.contains("OCA cascade detected for ed-casca: sibling SL order " + std::to_string(t.sl_id) +
                            " was killed when TP was removed. Re-placing sibling as standalone."));
}

// --- The exit editor of the lifecycle and the closer ------------------------------------------

TEST_F(EditorTest, FactoryEditorAddsExits) {
  auto t = open_trade("ed-factory-00001", 5800, 1, 2.0, false);
  auto made = positions::position_editor_factory(locks, sc.clock)(*bridge, *db);
  ExitEditResult r = made->add_sl(t.id, 1.5);
  EXPECT_TRUE(r.success) << r.error;
  r = made->add_tp("ed-missing-00001", 3.0);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Trade not found");
}

}  // namespace
}  // namespace morvane::test

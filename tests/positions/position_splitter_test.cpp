// The position splitter: part rows, quantities and per-part exits, refusals
// that change nothing, aborts that restore the position, and the working
// exit quantity never above what is held.
#include <atomic>
#include <cmath>
#include <map>

#include "position_closer_fixture.h"
#include "positions/edit_locks.h"
#include "positions/lock_housekeeping.h"
#include "positions/position_editor.h"
#include "positions/position_splitter.h"

namespace morvane::test {
namespace {

using positions::PositionCloser;
using positions::PositionSplitter;

// One call to the scripted editor. It is recorded before the refusal check, so a refused placement
// appears here too, and qty is the row's fill_qty at the moment of the call.
struct PlacedExit {
  std::string side;
  std::string signal_id;
  int qty = 0;
  double price = 0.0;
  Json row;  // as the editor found it
};

// Working SELL quantity of a contract, once per OCA group (one order of a
// group sells for the whole group), with `add_qty` more in `add_group`.
double sell_exposure(const broker::SimExchange& exchange, int con_id, const std::string& add_group = "",
                     double add_qty = 0) {
  // Takes the largest open quantity within a group and adds up the groups. A take-profit of 2 and
  // a stop of 2 in one group count as 2; with a second group of 3 the contract's exposure is 5,
  // not 10.
  std::map<std::string, double> by_group;
  for (const auto& o : exchange.working_orders())
    if (o.order.action == "SELL" && o.contract.con_id == con_id) {
      // An order without an OCA group is keyed by its own order id, so it counts in full beside
      // the others instead of merging with them.
      const std::string key = o.order.oca_group.empty() ? std::to_string(o.order.order_id) : o.order.oca_group;
      by_group[key] = std::max(by_group[key], o.order.total_quantity - o.filled);
    }
  // The planned order joins its group by maximum as well: a stop of 2 added to a group whose
  // take-profit of 2 already works leaves that group at 2.
  if (!add_group.empty()) by_group[add_group] = std::max(by_group[add_group], add_qty);
  double sum = 0;
  for (const auto& [k, q] : by_group) sum += q;
  return sum;
}

// State shared by the test and the editors the factory makes, which is why it is held by
// shared_ptr. The mutex guards the recorded calls, the refusals and the exposure findings; on_call
// is invoked without it.
struct PlacingScript {
  std::mutex m;
  std::vector<PlacedExit> calls;
  std::set<std::string> refuse;  // "tp:<signal id>" answered with a failure
  std::vector<std::string> over_exposed;
  std::function<void()> on_call;
};

// Places real exits as the position editor does: a SELL of the row's
// quantity in an OCA group of the row's own, written back to the row. Before
// each placement it checks that the working exits and the new one never sell
// more than the broker holds.
class PlacingEditor : public ExitEditor {
 public:
  PlacingEditor(IBBridge& bridge, LocalDB& db, broker::SimExchange& exchange, std::shared_ptr<PlacingScript> s)
      : _bridge(bridge), _db(db), _exchange(exchange), _s(std::move(s)) {}
  ExitEditResult add_tp(const std::string& id, double price) override { return _place("tp", id, price); }
  ExitEditResult add_sl(const std::string& id, double price) override { return _place("sl", id, price); }

 private:
  // Shared path of both exits: record the call, refuse if scripted, check the exposure, place the
  // order, wait until the exchange lists it, then write its id to the row. The row for the id must
  // already exist, since the lookup is dereferenced directly.
  ExitEditResult _place(const std::string& side, const std::string& id, double price) {
    if (_s->on_call) _s->on_call();
    Json row = *_db.get_trade(id);
    const int qty = row["fill_qty"].get<int>();
    // Derived from the row's id, so the take-profit and stop of one part share a group while two
    // parts get different ones.
    const std::string group = "oca_" + id;
    {
      // The lock covers just the script's own data and is dropped before the slower broker calls,
      // which pump the bridge and wait on the exchange.
      std::lock_guard<std::mutex> g(_s->m);
      _s->calls.push_back({side, id, qty, price, row});
      if (_s->refuse.count(side + ":" + id)) return {false, "scripted refusal"};
    }
    auto contract = _bridge.qualify_contract(row["symbol"], row["expiry"], row["strike"].get<double>(), row["right"]);
    if (!contract.ok()) return {false, "no contract"};
    const double exposure = sell_exposure(_exchange, contract->con_id, group, qty);
    const double held = _exchange.position(*contract, TRACKER_ACCOUNT);
    // An excess is noted rather than returned as an error, so the placement goes on and the test
    // can report it later through over_exposed().
    if (exposure > held) {
      std::lock_guard<std::mutex> g(_s->m);
      _s->over_exposed.push_back(side + " " + id + ": " + text::fixed(exposure, 0) + " > " + text::fixed(held, 0));
    }
    broker::Order o;
    o.action = "SELL";
    o.total_quantity = qty;
    o.order_type = side == "tp" ? "LMT" : "STP LMT";
    // A take-profit rests at its price, while a stop triggers at the price and sells with a limit
    // 0.1 lower: a stop at 2.00 has aux_price 2.00 and lmt_price 1.90.
    o.lmt_price = side == "tp" ? price : price - 0.1;
    if (side == "sl") o.aux_price = price;
    o.tif = "GTC";
    o.open_close = "C";
    o.oca_group = group;
    o.oca_type = 1;
    o.order_ref = id.substr(0, 16) + "_" + side;
    // A failed result and a null order both end up as a null pointer, so one check covers the two
    // cases.
    auto placed = _bridge.place_order(*contract, o).value_or(nullptr);
    if (!placed) return {false, "placement failed"};
    const int oid = placed->order_id();
    // Seen by the exchange before the next placement is checked.
    wait_until([&] {
      _bridge.sleep(0.1);
      for (const auto& w : _exchange.working_orders())
        if (w.order.order_id == oid) return true;
      return false;
    });
    // The column name is built from the side, giving tp_order_id or sl_order_id. The second
    // placement of a pair writes the same group again and leaves the first order's id alone.
    _db.update_trade_state(id, TradeState::Monitoring, Json{{side + "_order_id", oid}, {"oca_group", group}});
    return {true, ""};
  }
  IBBridge& _bridge;
  LocalDB& _db;
  broker::SimExchange& _exchange;
  std::shared_ptr<PlacingScript> _s;
};

// Fixture that gives the closer and the splitter the same editor factory, so exits placed through
// either one land in the one script and can be compared as a single sequence.
class Split : public CloserTest {
 protected:
  Split() {
    ExitEditorFactory editors = [this](IBBridge& b, LocalDB& d) -> std::unique_ptr<ExitEditor> {
      return std::make_unique<PlacingEditor>(b, d, sc.exchange, script);
    };
    positions::CloserServices services;
    services.editors = editors;
    // The closer has to exist before the splitter, which is constructed with a reference to it.
    closer = std::make_unique<PositionCloser>(*bridge, *db, locks, sc.clock, services);
    splitter = std::make_unique<PositionSplitter>(*bridge, *db, *closer, editors, sc.clock);
  }

  // Returns a copy taken under the lock, so a test can walk the list without holding the mutex.
  std::vector<PlacedExit> placed() {
    std::lock_guard<std::mutex> g(script->m);
    return script->calls;
  }
  std::vector<std::string> over_exposed() {
    std::lock_guard<std::mutex> g(script->m);
    return script->over_exposed;
  }
  // "tp 2x @ 3.80" per placement, in order.
  std::vector<std::string> placements(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& p : placed())
      if (p.signal_id == id) out.push_back(p.side + " " + std::to_string(p.qty) + "x @ " + text::fixed(p.price, 2));
    return out;
  }
  std::vector<std::string> split_rows() {
    std::vector<std::string> out;
    // Rows opened by the tests have ids starting with sp-, which this pattern does not match, so
    // the result holds just the rows that the splitter added.
    for (const auto& r : db->execute_fetchall("SELECT signal_id FROM trade_log WHERE signal_id LIKE 'split-%'"))
      out.push_back(r["signal_id"]);
    return out;
  }
  // Counts cancel requests in the exchange's journal, not cancelled orders, so a repeated request
  // for the same order shows up as 2.
  int cancels_of(int order_id) {
    int n = 0;
    for (const auto& e : sc.exchange.journal("cancel_order"))
      if (e.id == order_id) ++n;
    return n;
  }
  // Working SELL quantity of the contract, one per OCA group.
  double working_exposure(const broker::Contract& c) {
    settle();
    return sell_exposure(sc.exchange, c.con_id);
  }

  // Initialised with the member itself, so it is ready before the constructor body runs, and
  // declared before the splitter so that it is destroyed after it.
  std::shared_ptr<PlacingScript> script = std::make_shared<PlacingScript>();
  std::unique_ptr<PositionSplitter> splitter;
};

// A null argument leaves the key out altogether, which asks for the position's own price. That
// differs from passing 0, which asks for no exit on that side.
Json part(int qty, Json tp = Json(), Json sl = Json()) {
  Json p{{"qty", qty}};
  if (!tp.is_null()) p["tp_price"] = tp;
  if (!sl.is_null()) p["sl_price"] = sl;
  return p;
}

// The full successful path: the original row shrinks to the first part, a new row carries the
// second, and both end with their own exits while the position at the broker stays at 5.
TEST_F(Split, FiveIntoTwoAndThreeWithTheirOwnRowsAndExits) {
  // Exits at 3.50 / 2.00 on 5 contracts.
  auto t = open_trade("sp-base-0001-abcdef", 5800, 5, 2.50);
  // The split's edit lock is free again before the editor, which takes it itself, is called.
  bool edit_lock_free = true;
  // The flag accumulates over the placements: one call that finds the edit lock held turns it
  // false for good.
  script->on_call = [&] { edit_lock_free = edit_lock_free && !locks.edit.held(t.id); };

  Json r = splitter->split_position(t.id, {part(2, 3.80), part(3, 4.00)});
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(r["signal_ids"].size(), 2u);
  const std::string child = r["signal_ids"][1];
  // Comparing the whole object also fixes the order of the ids, the original first and the new row
  // second, and rejects extra keys such as warnings.
  EXPECT_EQ(r, (Json{{"success", true}, {"signal_ids", {t.id, child}}, {"parts", 2}, {"total_qty", 5}}));
  // The prefix split- takes 6 characters and is followed by 16 lowercase hex digits, which makes
  // 22.
  EXPECT_EQ(child.size(), 22u);
  EXPECT_EQ(child.rfind("split-", 0), 0u);
  EXPECT_EQ(child.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_TRUE(edit_lock_free);

  // Both ids are cut to 12 characters: the original contributes sp-base-0001, the new row split-
  // and its first 6 hex digits.
  const std::string marker = "split_complete:user_split:2_parts:" + t.id.substr(0, 12) + "|" + child.substr(0, 12);
  Json own = row(t.id);
  EXPECT_EQ(own["state"], "monitoring");
  EXPECT_EQ(own["fill_qty"], 2);
  EXPECT_EQ(own["close_method"], "");
  EXPECT_EQ(own["close_initiated_by"], "");
  EXPECT_EQ(own["reject_reason"], marker);
  EXPECT_EQ(own["tp_price"], 3.80);
  // The first part named no stop price, so it takes over the position's 2.00, while its
  // take-profit moves from 3.50 to the given 3.80.
  EXPECT_EQ(own["sl_price"], 2.00);
  Json part_row = row(child);
  EXPECT_EQ(part_row["state"], "monitoring");
  EXPECT_EQ(part_row["fill_qty"], 3);
  EXPECT_EQ(part_row["quantity_requested"], 3);
  EXPECT_EQ(part_row["fill_price"], 2.50);
  EXPECT_EQ(part_row["strike"], 5800.0);
  // The completion marker is appended after a bar, so the new row still tells which position it
  // came from.
  EXPECT_EQ(part_row["reject_reason"], "split_from:" + t.id + ":user_split|" + marker);
  EXPECT_EQ(part_row["tp_price"], 4.00);
  EXPECT_EQ(part_row["sl_price"], 2.00);
  // With separate groups, a filled exit of one part cannot take the other part's exits down with
  // it.
  EXPECT_NE(own["oca_group"], part_row["oca_group"]);

  // The take-profit goes before the stop, and each order has its part's quantity instead of the
  // former 5.
  EXPECT_EQ(placements(t.id), (std::vector<std::string>{"tp 2x @ 3.80", "sl 2x @ 2.00"}));
  EXPECT_EQ(placements(child), (std::vector<std::string>{"tp 3x @ 4.00", "sl 3x @ 2.00"}));
  // While its exits went on, each row still kept the tracker's repair away.
  for (const auto& p : placed()) {
    const std::string reason = p.row["reject_reason"];
    // The snapshot taken at placement time is what matters here. By now the rows carry
    // split_complete, so reading them again would not show the in-progress markers.
    EXPECT_NE(reason.find(p.signal_id == t.id ? "closing_in_progress:user_split:split" : "split_in_progress:" + t.id),
              std::string::npos)
        << reason;
  }
  EXPECT_EQ(bridge->get_order_status(t.tp_id), "Cancelled");
  EXPECT_EQ(bridge->get_order_status(t.sl_id), "Cancelled");
  EXPECT_TRUE(over_exposed().empty()) << over_exposed()[0];
  // The group of 2 and the group of 3 add up to exactly the 5 contracts held, so no contract is
  // left without an exit and none is sold twice.
  EXPECT_EQ(working_exposure(t.contract), 5.0);
  EXPECT_EQ(held(t.contract), 5.0);
  EXPECT_EQ(close_orders().size(), 0u);  // nothing sold

  // Log lines use the first 8 characters of an id: sp-base- for the original, and split- plus two
  // hex digits for the new row.
  const std::string c8 = child.substr(0, 8);
  for (const std::string& line : std::vector<std::string>{
           "SPLIT sp-base-: 5 contracts → [2, 3]", "SPLIT part 2: new " + c8 + " → qty=3",
        "SPLIT part 1: original sp-base- → qty=2", "SPLIT sp-base-: TP placed SELL 2x @ $3.80",
        "SPLIT " + c8 + ": SL placed SELL 3x @ $2.00", "SPLIT DONE sp-base-: 2/2 parts created, errors=0"})
    EXPECT_TRUE(logs.contains(line)) << line;
  EXPECT_FALSE(locks.close.held(t.id));
}

// Runs the price rules per side: a value left out is inherited, 0 means no exit, and a side that
// the user removed stays off.
TEST_F(Split, EachPartsPricesAreInheritedGivenOrNone) {
  struct Case {
    const char* name;
    Json columns;
    std::vector<Json> parts;
    std::vector<std::vector<std::string>> expected;  // per part, in part order
  };
  // In the first case the explicit null stop behaves like a missing one and yields 2.00. In the
  // second, the 4.00 take-profit is ignored because tp_user_removed is set. In the third, nothing
  // can be inherited, so the first part gets no exits and the second just its 3.90 take-profit.
  const std::vector<Case> cases{
      {"inherited, none by 0, explicit",
       Json::object(),
       {part(1), part(1, 0, 1.80), Json{{"qty", 1}, {"tp_price", 4.20}, {"sl_price", nullptr}}},
       {{"tp 1x @ 3.50", "sl 1x @ 2.00"}, {"sl 1x @ 1.80"}, {"tp 1x @ 4.20", "sl 1x @ 2.00"}}},
      {"take-profit the user removed stays removed",
       {{"tp_user_removed", 1}},
       {part(1, 4.00), part(2)},
       {{"sl 1x @ 2.00"}, {"sl 2x @ 2.00"}}},
      {"no exits and none given",
       {{"tp_price", nullptr}, {"sl_price", 0}},
       {part(2), part(1, 3.90)},
       {{}, {"tp 1x @ 3.90"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // The strike moves by 5 per case, so every case has its own contract and the exposure check
    // below is not mixed with the exits of earlier cases.
    auto t = open_trade("sp-px-" + std::to_string(n) + "-abcdef", 5800 + 5 * n, 3, 2.50, true, c.columns);
    Json r = splitter->split_position(t.id, c.parts);
    ASSERT_EQ(r["success"], true) << r.dump();
    ASSERT_EQ(r["signal_ids"].size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const std::string id = r["signal_ids"][i];
      EXPECT_EQ(placements(id), c.expected[i]) << "part " << i + 1;
      EXPECT_EQ(row(id)["fill_qty"], c.parts[i]["qty"]);
    }
    // An upper bound rather than equality, because parts without exits add nothing: the last case
    // leaves 1 of its 3 contracts covered.
    EXPECT_LE(working_exposure(t.contract), 3.0);
  }
  EXPECT_TRUE(over_exposed().empty());
}

// Each refusal must come before any write or cancel, so the row, its exit orders and the set of
// split rows are compared with the state before the call.
TEST_F(Split, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    Json columns;  // null: no row
    std::vector<Json> parts;
    std::string error;
    // The test itself takes the lock around the call and so plays the part of the other operation.
    bool hold_close_lock = false;
    bool hold_close_all = false;
  };
  // The case that uses this text stores the method as market with a space on either side, so the
  // message also shows that the value is trimmed.
  const std::string flags_text =
      "Close flags are set (method=market, initiated_by=user_single). Wait for the current operation to complete.";
  // Several quantities add up to 5 on purpose, as 5+0, 6-1 and 2.5+2.5 do, so the sum check alone
  // would let them through. The one-contract case also contains a zero part, which shows that the
  // position size is checked first. In the closing-marker case the echoed reason is cut to 60
  // characters: 39 up to the bar plus 21 of the z filler.
  const std::vector<Case> cases{
      {"close all running", Json::object(), {part(2), part(3)}, "Close All is in progress — cannot split", false, true},
      {"another close", Json::object(), {part(2), part(3)}, "Another close/split operation is in progress", true},
      {"no row", nullptr, {part(2), part(3)}, "Trade not found"},
      {"entry state", {{"state", "waiting_fill"}}, {part(2), part(3)}, "Cannot split: state is 'waiting_fill'"},
      {"one contract", {{"fill_qty", 1}}, {part(1), part(0)}, "Cannot split: position has only 1 contract(s)"},
      {"single part", Json::object(), {part(5)}, "Split requires at least 2 sub-positions"},
      {"more than held", Json::object(), {part(3), part(3)}, "Split quantities (6) must equal position quantity (5)"},
      {"missing qty counts 0", Json::object(), {part(5), Json{{"tp_price", 4.0}}},
       "Split part 2 has invalid quantity: 0"},
      {"zero part", Json::object(), {part(5), part(0)}, "Split part 2 has invalid quantity: 0"},
      {"negative part", Json::object(), {part(6), part(-1)}, "Split part 2 has invalid quantity: -1"},
      {"fractional parts", Json::object(), {Json{{"qty", 2.5}}, Json{{"qty", 2.5}}},
       "Split part 1 has invalid quantity: 2.5"},
      {"infinite price", Json::object(), {part(2), part(3, "inf")}, "Split part 2 has invalid TP price: inf"},
      {"negative price", Json::object(), {part(2, 3.0, -1.0), part(3)}, "Split part 1 has invalid SL price: -1.0"},
      {"closing marker", {{"reject_reason", "closing_in_progress:user_single:market|" + std::string(60, 'z')}},
       {part(2), part(3)}, "Another operation is in progress: closing_in_progress:user_single:market|" +
                               std::string(21, 'z')},
      {"split marker", {{"reject_reason", "a|split_in_progress:x"}}, {part(2), part(3)},
       "Another operation is in progress: a|split_in_progress:x"},
      {"flags of a failed close", {{"close_method", " market "}, {"close_initiated_by", "user_single"}},
       {part(2), part(3)}, flags_text},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "sp-refuse-" + std::to_string(++n) + "-abcdef";
    // Stays 0 when the case has no row, which skips the order status check at the end of the loop.
    int tp = 0;
    if (!c.columns.is_null()) tp = open_trade(id, 5800 + 5 * n, 5, 2.50, true, c.columns).tp_id;
    Json before = row(id);
    auto lock = locks.close.get(id);
    if (c.hold_close_lock) {
      ASSERT_TRUE(lock->try_lock());
    }
    if (c.hold_close_all) {
      ASSERT_TRUE(locks.close.all().try_lock());
    }
    const double start = sc.clock.monotonic();
    Json r = splitter->split_position(id, c.parts);
    if (c.hold_close_lock) {
      lock->unlock();
      // The splitter waits out its full lock timeout on the simulated clock before it gives up;
      // the small tolerance absorbs floating-point rounding.
      EXPECT_GE(sc.clock.monotonic() - start, PositionSplitter::LOCK_WAIT_SEC - 1e-6);
    }
    if (c.hold_close_all) locks.close.all().unlock();
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}}));
    EXPECT_EQ(row(id), before);
    if (tp) {
      // A take-profit that is still Submitted proves that the refusal came before the exits were
      // cancelled.
      EXPECT_EQ(bridge->get_order_status(tp), "Submitted");
    }
  }
  EXPECT_TRUE(split_rows().empty());
  EXPECT_TRUE(placed().empty());
}

// With the link already down the split stops at its first checks, so unlike a later loss of the
// link it writes no abort marker to the row.
TEST_F(Split, RefusedWhileTheBrokerIsDown) {
  auto t = open_trade("sp-down-0001-abcdef", 5800, 5, 2.50);
  Json before = row(t.id);
  // The ports are closed before the clients are dropped, otherwise the bridge could reconnect
  // before the split is tried.
  refuse_all_ports();
  sc.exchange.drop_all_clients();
  ASSERT_TRUE(wait_until([&] { return !bridge->connected(); }));
  EXPECT_EQ(splitter->split_position(t.id, {part(2), part(3)}),
            (Json{{"success", false}, {"error", "IB is not connected"}}));
  EXPECT_EQ(row(t.id), before);
}

// Covers the gap between the checks and the cancel: the split has already marked the row, so it
// must take its flags back and keep the exit ids.
TEST_F(Split, BrokerLostBeforeTheCancelKeepsTheRow) {
  auto t = open_trade("sp-lost-0001-abcdef", 5800, 5, 2.50);
  Json before = row(t.id);
  // The link drops after the checks, while the split waits for the edit lock.
  splitter->edit_lock = [&](const std::string&, double) -> std::function<void()> {
    refuse_all_ports();
    sc.exchange.drop_all_clients();
    EXPECT_TRUE(wait_until([&] { return !bridge->connected(); }));
    // Returning a release function, even one that does nothing, counts as having got the lock, so
    // the split carries on to the cancel step and meets the dead link there.
    return [] {};
  };
  Json r = splitter->split_position(t.id, {part(2), part(3)});
  EXPECT_EQ(r, (Json{{"success", false},
                     {"error", "IB disconnected during TP/SL cancel — split aborted. Original position unchanged."}}));
  Json after = row(t.id);
  // This outcome has a reason of its own, distinct from the plain split_aborted that the other
  // aborts leave behind.
  EXPECT_EQ(after["reject_reason"], "split_aborted_ib_disconnect");
  EXPECT_EQ(after["close_method"], "");
  EXPECT_EQ(after["close_initiated_by"], "");
  // The reason text is the one intended difference, so the fields that describe the position and
  // its exits are compared one by one instead of the whole row.
  for (const char* key : {"state", "fill_qty", "tp_order_id", "sl_order_id", "oca_group", "tp_price", "sl_price"})
    EXPECT_EQ(after[key], before[key]) << key;
  EXPECT_TRUE(split_rows().empty());
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(sc.exchange.journal("cancel_order").size(), 0u);
}

// If an exit may still be working, the split cannot go on: new exits beside it could sell more
// than the 5 contracts held.
TEST_F(Split, ExitsThatDoNotCancelAbortAndKeepTheirIds) {
  auto t = open_trade("sp-stuck-001-abcdef", 5800, 5, 2.50);
  // A latency this long keeps the take-profit working through both waits of the splitter.
  sc.exchange.set_cancel_latency(t.tp_id, 1e9);
  const double start = sc.clock.monotonic();
  Json r = splitter->split_position(t.id, {part(2), part(3)});
  EXPECT_EQ(r, (Json{{"success", false},
                     {"error", "Exit orders did not cancel — split aborted. Original position unchanged."}}));
  // The normal and the extended settle time are both used up before the abort, hence the sum.
  EXPECT_GE(sc.clock.monotonic() - start,
            PositionSplitter::EXIT_SETTLE_SEC + PositionSplitter::EXTENDED_SETTLE_SEC - 1e-6);
  Json after = row(t.id);
  EXPECT_EQ(after["reject_reason"], "split_aborted");
  EXPECT_EQ(after["fill_qty"], 5);
  // The old ids must survive, because the row is what links the position to an order that may
  // still fill.
  EXPECT_EQ(after["tp_order_id"], t.tp_id);
  EXPECT_EQ(after["sl_order_id"], t.sl_id);
  EXPECT_EQ(after["close_method"], "");
  // The first request and one more for the extended wait make two.
  EXPECT_EQ(cancels_of(t.tp_id), 2);  // cancelled again
  EXPECT_TRUE(split_rows().empty());
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(logs.contains("Exit cancel did not settle for sp-stuck split; extended wait"));
  EXPECT_TRUE(logs.contains("SPLIT ABORT sp-stuck: exit orders still working after the extended wait"));
  EXPECT_LE(working_exposure(t.contract), 5.0);
}

// The edit lock is requested before the exits are touched, so a busy editor costs the split its
// waiting time but leaves both orders working.
TEST_F(Split, AnEditThatHoldsTheLockAbortsBeforeAnyCancel) {
  auto t = open_trade("sp-edit-0001-abcdef", 5800, 5, 2.50);
  auto edit = locks.edit.try_acquire(t.id);
  ASSERT_TRUE(edit);
  const double start = sc.clock.monotonic();
  Json r = splitter->split_position(t.id, {part(2), part(3)});
  EXPECT_GE(sc.clock.monotonic() - start, positions::EDIT_LOCK_WAIT_SEC - 1e-6);
  // Held until the call has returned, so the whole wait is spent against a taken lock.
  edit.release();
  EXPECT_EQ(r, (Json{{"success", false},
                     {"error", "Position is being edited — split aborted. Original position unchanged."}}));
  Json after = row(t.id);
  EXPECT_EQ(after["reject_reason"], "split_aborted");
  EXPECT_EQ(after["close_method"], "");
  EXPECT_EQ(after["tp_order_id"], t.tp_id);
  EXPECT_EQ(bridge->get_order_status(t.tp_id), "Submitted");
  EXPECT_EQ(sc.exchange.journal("cancel_order").size(), 0u);
}

// Fails halfway through row creation, after the old exits are gone, so the abort has to undo the
// new row, restore the quantity and place fresh exits.
TEST_F(Split, FailedRowCreationCancelsThePartsAndRestoresThePosition) {
  auto t = open_trade("sp-abort-001-abcdef", 5800, 5, 2.50);
  // The second new row cannot be written.
  db->execute(
      "CREATE TRIGGER refuse_second_part BEFORE INSERT ON trade_log "
      "WHEN NEW.signal_id LIKE 'split-%' AND (SELECT COUNT(*) FROM trade_log WHERE signal_id LIKE 'split-%') >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  Json r = splitter->split_position(t.id, {part(1), part(2), part(2, 4.0)});
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "Split aborted: failed to create trade row for part 3"}}));

  auto parts = split_rows();
  ASSERT_EQ(parts.size(), 1u);
  const std::string created = parts[0];
  Json part_row = row(created);
  // The created row is kept and marked cancelled instead of being deleted, and its reason records
  // both its origin and the abort.
  EXPECT_EQ(part_row["state"], "cancelled");
  EXPECT_EQ(part_row["reject_reason"], "split_from:" + t.id + ":user_split|split_aborted");

  Json own = row(t.id);
  EXPECT_EQ(own["state"], "monitoring");
  EXPECT_EQ(own["fill_qty"], 5);
  EXPECT_EQ(own["close_method"], "");
  EXPECT_EQ(own["close_initiated_by"], "");
  EXPECT_EQ(own["reject_reason"], "split_aborted");
  // The position gets its exits back at the old prices for all it holds.
  EXPECT_EQ(placements(t.id), (std::vector<std::string>{"tp 5x @ 3.50", "sl 5x @ 2.00"}));
  EXPECT_TRUE(placements(created).empty());
  // The former take-profit was cancelled for the split, so the restored one is a new order with a
  // new id.
  EXPECT_NE(own["tp_order_id"], t.tp_id);
  EXPECT_TRUE(over_exposed().empty());
  EXPECT_EQ(working_exposure(t.contract), 5.0);
  EXPECT_TRUE(logs.contains("SPLIT create trade row failed for part 3: "));
  EXPECT_TRUE(logs.contains("SPLIT ABORT sp-abort: cleaning up 1 created row(s)"));
  EXPECT_TRUE(logs.contains("SPLIT ABORT: cancelled split row " + created.substr(0, 8)));
}

// Once the rows are split, a failed exit no longer undoes anything: the quantities stay divided
// and the failure is reported per part and side.
TEST_F(Split, ExitsThatFailAreWarningsAndThePartsStay) {
  auto t = open_trade("sp-warn-0001-abcdef", 5800, 4, 2.50);
  {
    std::lock_guard<std::mutex> g(script->m);
    script->refuse.insert("sl:" + t.id);
  }
  Json r = splitter->split_position(t.id, {part(2), part(2)});
  // False here does not mean that nothing happened. The result still lists the parts and ids, and
  // the warnings tell which exits are lacking.
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["parts"], 2);
  EXPECT_EQ(r["warnings"], (Json{"Part 1 SL failed: scripted refusal"}));
  EXPECT_EQ(row(t.id)["fill_qty"], 2);
  EXPECT_EQ(row(r["signal_ids"][1])["fill_qty"], 2);
  EXPECT_TRUE(logs.contains("SPLIT sp-warn-: SL failed: scripted refusal"));
  EXPECT_TRUE(logs.contains("SPLIT DONE sp-warn-: 2/2 parts created, errors=1"));

  // No editor at all: every part's exits become a warning, the split still stands.
  auto u = open_trade("sp-none-0001-abcdef", 5805, 2, 2.50);
  // A null factory leaves the splitter with nothing to place exits through, yet the rows are still
  // divided 1 and 1.
  PositionSplitter bare(*bridge, *db, *closer, nullptr, sc.clock);
  Json s = bare.split_position(u.id, {part(1), part(1)});
  EXPECT_EQ(s["warnings"], (Json{"Part 1 exit error: no position editor available",
                                 "Part 2 exit error: no position editor available"}));
  EXPECT_EQ(row(u.id)["fill_qty"], 1);
  EXPECT_TRUE(over_exposed().empty());
}

// Replaces the scripted editor with the real one, so the ids and groups checked here are those
// that the production path writes to the rows.
TEST_F(Split, WithThePositionEditorEachPartGetsItsOwnConfirmedPair) {
  auto t = open_trade("sp-real-0001-abcdef", 5800, 5, 2.50);
  // The factory gets the fixture's lock tables, so the editor competes for the same edit locks as
  // the closer and would be blocked if the split still held one.
  auto editors = positions::position_editor_factory(locks, sc.clock);
  positions::CloserServices services;
  services.editors = editors;
  // The fixture's closer is bound to the scripted editor, so this test needs its own pair built on
  // the real factory.
  PositionCloser real_closer(*bridge, *db, locks, sc.clock, services);
  PositionSplitter real(*bridge, *db, real_closer, editors, sc.clock);
  Json r = real.split_position(t.id, {part(2, 3.80), part(3)});
  ASSERT_EQ(r["success"], true) << r.dump();
  std::set<std::string> groups;
  std::map<int, double> qty_by_order;
  for (const auto& o : sc.exchange.working_orders()) qty_by_order[o.order.order_id] = o.order.total_quantity;
  for (std::size_t i = 0; i < 2; ++i) {
    Json part_row = row(r["signal_ids"][i]);
    const int qty = part_row["fill_qty"];
    EXPECT_EQ(qty, i == 0 ? 2 : 3);
    for (const char* key : {"tp_order_id", "sl_order_id"}) {
      ASSERT_TRUE(part_row[key].is_number()) << key;
      // An id that is not among the working orders yields 0 from the map and fails against 2 or 3,
      // so this also proves that the row points to a live order.
      EXPECT_EQ(qty_by_order[part_row[key].get<int>()], qty) << key;
    }
    groups.insert(part_row["oca_group"].get<std::string>());
    EXPECT_EQ(value::text_of(part_row["reject_reason"]).find("_in_progress:"), std::string::npos);
  }
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_EQ(row(t.id)["tp_price"], 3.80);
  EXPECT_EQ(row(r["signal_ids"][1])["tp_price"], 3.50);
  EXPECT_EQ(working_exposure(t.contract), 5.0);
}

// Checks the hourly rhythm on a hand-driven clock, that a throwing task does not stop the ones
// after it, and that tasks may be added after the start.
TEST(LockHousekeeping, RunsEveryTaskHourlyOnTheClock) {
  // Without auto-advance, time moves just by the calls below, so the second before the hour and
  // the hour itself can be told apart.
  VirtualClock clock(VirtualClock::Options{.auto_advance = false});
  positions::LockHousekeeping hk(clock);
  // Atomic because the tasks run on the housekeeping thread while the test reads the counters.
  std::atomic<int> closer_runs{0}, editor_runs{0};
  hk.add("closer", [&] { ++closer_runs; });
  hk.add("broken", [] { throw std::runtime_error("db gone"); });
  hk.start();
  hk.add("editor", [&] { ++editor_runs; });  // added once the editor exists
  // One waiter means that the thread is asleep on the clock. Advancing earlier would let it start
  // its hour late and miss the expected moment.
  ASSERT_TRUE(wait_until([&] { return clock.waiters() == 1; }));
  clock.advance(3599);
  ASSERT_TRUE(wait_until([&] { return clock.waiters() == 1; }));
  EXPECT_EQ(closer_runs, 0);
  clock.advance(1);
  ASSERT_TRUE(wait_until([&] { return closer_runs == 1 && editor_runs == 1; }));
  // The thread must be asleep again before the next hour is added, for the same reason as at the
  // start.
  ASSERT_TRUE(wait_until([&] { return clock.waiters() == 1; }));
  clock.advance(3600);
  ASSERT_TRUE(wait_until([&] { return closer_runs == 2 && editor_runs == 2; }));
  hk.stop();
}

// Lock entries follow the state of the trade row: a closed position loses its close and edit
// entries, while an open one keeps both.
TEST_F(Split, HousekeepingDropsTheLocksOfFinishedPositions) {
  auto open = open_trade("sp-hk-open-0001-abcdef", 5800, 2, 2.50, false);
  auto done = open_trade("sp-hk-done-0001-abcdef", 5805, 2, 2.50, false, {{"state", "closed"}});
  for (const auto& id : {open.id, done.id}) {
    // Asking for a lock creates its entry, so both positions begin with one in each table.
    locks.close.get(id);
    locks.edit.get(id);
  }
  positions::LockHousekeeping hk(sc.clock);
  positions::add_position_lock_cleanups(hk, *closer, *db);
  // Runs the registered cleanups directly, without the background thread or an hour's wait.
  hk.run_once();
  EXPECT_TRUE(locks.close.has_entry(open.id));
  EXPECT_TRUE(locks.edit.has_entry(open.id));
  EXPECT_FALSE(locks.close.has_entry(done.id));
  EXPECT_FALSE(locks.edit.has_entry(done.id));
}

}  // namespace
}  // namespace morvane::test

// The phone's trading actions over real HTTP, against the real closer,
// editor, splitter, signal queue and primary bridge on the simulated exchange.
#include <gtest/gtest.h>

#include <set>

#include "broker/client_factory.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "engine/signal_queue.h"
#include "foundation/config.h"
#include "mobile/phone_server_fixture.h"
#include "positions/position_closer.h"
#include "storage/local_db.h"
#include "support/probe_client.h"
#include "support/signed_signal.h"
#include "support/sim_gateway_process.h"
#include "support/trade_rows.h"

namespace morvane::test {
namespace {

constexpr const char* ACCOUNT = "DU1234567";
constexpr const char* SIGNAL_KEY = "phone-actions-key";

// The tune function is handed to the base fixture to adjust the service options. The constructor
// then waits for the bridge, because the tests place orders straight away.
struct ActionsFixture : PhoneServerFixture {
  explicit ActionsFixture(const std::function<void(app::ServicesOptions&)>& tune = {}) : PhoneServerFixture(tune) {
    EXPECT_TRUE(wait_until([&] { return services->ib->is_ready(); }));
  }
  IBBridge& ib() { return *services->ib; }
  LocalDB& db() { return *services->db; }

  // An unknown id gives JSON null, not an error. The row is a copy, so comparing two of them shows
  // whether any field changed in between.
  Json row(const std::string& id) {
    auto r = db().get_trade(id);
    return r ? *r : Json();
  }
  std::string state(const std::string& id) { return value::text_of(row(id)["state"]); }

  // Side "tp" gives a plain limit order; any other side gives a stop-limit whose limit lies 0.1
  // under the price, so 1.5 goes with 1.4. Both exits of a trade share one OCA group, so a fill of
  // one cancels the other. The non-empty order_ref is what lets close_sells() leave these orders
  // out.
  broker::Order exit_order(const std::string& id, const std::string& side, double qty, double price) {
    broker::Order o = side == "tp" ? limit_order("SELL", qty, price) : stop_limit_order("SELL", qty, price, price - 0.1);
    o.open_close = "C";
    o.tif = "GTC";
    o.order_ref = id.substr(0, 16) + "_" + side;
    o.oca_group = "signal_" + id.substr(0, 8);
    o.oca_type = 1;
    return o;
  }

  // A filled position in `monitoring` at 2.00 with a live take-profit and stop-loss.
  broker::Contract open_trade(const std::string& id, double strike, int qty) {
    const broker::Contract c = sc.spxw(strike, "C");
    sc.quote(c, 1.95, 2.05);
    // The average cost is per contract: a price of 2.00 times the option multiplier of 100.
    sc.exchange.set_position(ACCOUNT, c, qty, 200.0);
    // Waits until the bridge itself reports the position, because setting it at the exchange does
    // not mean that the bridge has heard of it yet.
    EXPECT_TRUE(wait_until([&] {
      for (const auto& p : ib().get_positions().value_or({}))
        if (p.contract.con_id == c.con_id && p.position == qty) return true;
      return false;
    }));
    Json r = {{"signal_id", id},        {"strategy_id", "alpha"},   {"symbol", "SPXW"},
              {"expiry", sc.exchange.today()}, {"strike", strike},  {"right", "C"},
              {"entry_price", 2.0},     {"fill_price", 2.0},        {"fill_qty", qty},
              {"quantity_requested", qty}, {"state", "monitoring"},
              {"created_at", timeutil::iso_utc(sc.clock.now() - 120)},
              {"fill_time", timeutil::iso_utc(sc.clock.now() - 100)}};
    auto tp = ib().place_order(c, exit_order(id, "tp", qty, 3.0)).value_or(nullptr);
    auto sl = ib().place_order(c, exit_order(id, "sl", qty, 1.5)).value_or(nullptr);
    EXPECT_TRUE(tp && sl);
    // The exit ids and prices enter the row only if both orders were placed; otherwise the row
    // shows a position without exits and the failed expectation above reports why.
    if (tp && sl) {
      r["tp_order_id"] = tp->order_id();
      r["sl_order_id"] = sl->order_id();
      r["tp_price"] = 3.0;
      r["sl_price"] = 1.5;
      r["oca_group"] = "signal_" + id.substr(0, 8);
      // Waits for the bridge to know a status for each exit, so that code which looks the orders
      // up finds them.
      EXPECT_TRUE(wait_until([&] {
        return !ib().get_order_status(tp->order_id()).value_or("").empty() &&
               !ib().get_order_status(sl->order_id()).value_or("").empty();
      }));
    }
    // Inserted last, when position and exits are already known to the bridge, so a reader of the
    // table does not meet a row that is ahead of the broker.
    insert_trade_row(db(), r);
    return c;
  }

  // A row without fill fields. Left at its default, entry_oid is stored as null, which stands for
  // a signal whose entry order was not placed yet.
  void pending_trade(const std::string& id, const std::string& state, const Json& entry_oid = Json(),
                     double strike = 5900) {
    insert_trade_row(db(), Json{{"signal_id", id},
                                {"strategy_id", "alpha"},
                                {"symbol", "SPXW"},
                                {"expiry", sc.exchange.today()},
                                {"strike", strike},
                                {"right", "C"},
                                {"entry_price", 2.0},
                                {"quantity_requested", 1},
                                {"entry_order_id", entry_oid},
                                {"state", state},
                                {"created_at", timeutil::iso_utc(sc.clock.now() - 60)}});
  }

  // A working BUY entry at the exchange, as an execution would have left it.
  int working_entry(const std::string& id, double strike) {
    const broker::Contract c = sc.spxw(strike, "C");
    sc.quote(c, 2.9, 3.1);
    broker::Order o = limit_order("BUY", 1, 2.0, id.substr(0, 20));
    auto t = ib().place_order(c, o).value_or(nullptr);
    EXPECT_TRUE(t);
    if (!t) return 0;
    EXPECT_TRUE(wait_until([&] { return ib().get_order_status(t->order_id()) == "Submitted"; }));
    return t->order_id();
  }

  // The closer's own sales carry no order_ref, unlike the take-profit and stop-loss placed by
  // open_trade(), which are closing SELL orders too.
  std::vector<broker::JournalEntry> close_sells() {
    return sc.orders_sent([](const broker::JournalEntry& e) {
      return e.order.action == "SELL" && e.order.open_close == "C" && e.order.order_ref.empty();
    });
  }
};

// --- Close --------------------------------------------------------------------

TEST(PhoneClose, PendingStatesAreRefusedAndTheRowIsUntouched) {
  ActionsFixture f;
  for (const std::string st : {"submitted", "qualifying", "waiting_fill", "balance_check", "placing_exits"}) {
    const std::string id = "pend-" + st;
    f.pending_trade(id, st);
    // The whole row is compared after the refusal, so a state or a close marker written too early
    // would show up.
    const Json before = f.row(id);
    auto r = f.post("/api/close-position", Json{{"signal_id", id}});
    EXPECT_EQ(r.status, 400) << st;
    EXPECT_EQ(r.json()["detail"],
              "Cannot close: position not yet filled (state=" + st + "). Use cancel-entry instead.");
    EXPECT_EQ(f.row(id), before) << st;
  }
  // The same pending trade can be cancelled through cancel-entry.
  auto c = f.post("/api/cancel-entry", Json{{"signal_id", "pend-waiting_fill"}});
  // This row has no entry order id, so the cancel succeeds without any order at the broker.
  EXPECT_EQ(c.json()["ok"], true) << c.body;
  EXPECT_EQ(f.state("pend-waiting_fill"), "cancelled");
  EXPECT_TRUE(f.close_sells().empty());
}

// The table pairs request bodies with the sale they should cause. The method "stop" and a quantity
// of 0 both end in a market order for the full size, while naming the full size of 2 as the
// quantity is refused as a part.
TEST(PhoneClose, MethodsQuantitiesAndCloserRefusals) {
  ActionsFixture f;
  struct Case {
    const char* name;
    Json body;  // signal_id added
    int qty;
    bool ok;
    std::string order_type;  // of the close order; empty: none sent
    double limit;
    bool partial;
  } cases[] = {
      {"limit in capitals at 2.5", {{"method", "LIMIT"}, {"limit_price", 2.5}}, 1, true, "LMT", 2.5, false},
      {"stop closes at market", {{"method", "stop"}}, 1, true, "MKT", 0, false},
      {"quantity 0 closes all", {{"quantity", 0}}, 2, true, "MKT", 0, false},
      {"part of the position", {{"quantity", 1}}, 2, true, "MKT", 0, true},
      {"the whole size as a part is refused", {{"quantity", 2}}, 2, false, "", 0, true},
  };
  // Moves up by 10 per case, so each case gets its own contract and its own trade id: close-5800,
  // close-5810 and so on. Positions from earlier cases therefore do not mix.
  double strike = 5800;
  for (const auto& c : cases) {
    const std::string id = std::string("close-") + std::to_string(static_cast<int>(strike));
    const broker::Contract contract = f.open_trade(id, strike, c.qty);
    // Puts the bid exactly on the limit, 2.5 with an ask of 2.6, so that the limit sale can fill
    // at once and the row can reach "closed".
    if (c.limit > 0) f.sc.quote(contract, c.limit, c.limit + 0.1);
    // Earlier cases have left sales in the journal, so the number before the request is the
    // baseline: one more means a single sale was sent, the same number means none.
    const std::size_t sent_before = f.close_sells().size();
    Json body = c.body;
    body["signal_id"] = id;
    auto r = f.post("/api/close-position", body);
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    const Json a = r.json();
    EXPECT_EQ(a["ok"], c.ok) << c.name << " " << r.body;
    EXPECT_EQ(a["result"]["success"], c.ok) << c.name;
    const auto sells = f.close_sells();
    // A refusal by the closer is still HTTP 200; it shows in ok, in success and in a non-empty
    // error, and the trade stays in monitoring.
    if (c.order_type.empty()) {
      EXPECT_EQ(sells.size(), sent_before) << c.name;
      EXPECT_FALSE(value::text_of(a["result"]["error"]).empty()) << c.name;
      EXPECT_EQ(f.state(id), "monitoring") << c.name;
    } else {
      ASSERT_EQ(sells.size(), sent_before + 1) << c.name;
      EXPECT_EQ(sells.back().order.order_type, c.order_type) << c.name;
      if (c.limit > 0) {
        EXPECT_DOUBLE_EQ(sells.back().order.lmt_price, c.limit) << c.name;
      }
      EXPECT_EQ(sells.back().order.total_quantity, c.partial ? 1 : c.qty) << c.name;
      // Selling 1 of 2 leaves 1. The "closed" state and its initiator are checked for full closes.
      if (c.partial) {
        EXPECT_EQ(a["result"]["partial"], true) << c.name;
        EXPECT_EQ(a["result"]["remaining_qty"], 1) << c.name;
      } else {
        EXPECT_EQ(f.state(id), "closed") << c.name;
        EXPECT_EQ(value::text_of(f.row(id)["close_initiated_by"]), "mobile_close") << c.name;
      }
    }
    strike += 10;
  }
  // A trade the database does not have: the closer's own refusal.
  auto missing = f.post("/api/close-position", Json{{"signal_id", "nope"}});
  // An unknown trade is a 200 with ok false here, while cancel-entry answers 404 for the same
  // situation.
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.json(), (Json{{"ok", false}, {"result", {{"success", false}, {"error", "Trade not found"}}}}));
  // Input that does not fit the model never runs.
  EXPECT_EQ(f.post("/api/close-position", Json{{"method", "market"}}).status, 422);
  // A fractional quantity is rejected by the request model and not rounded.
  EXPECT_EQ(f.post("/api/close-position", Json{{"signal_id", "x"}, {"quantity", 1.5}}).status, 422);
}

// --- Cancel entry -------------------------------------------------------------

TEST(PhoneCancelEntry, EachBranch) {
  ActionsFixture f;
  f.pending_trade("ce-done", "cancelled");
  f.pending_trade("ce-noid", "submitted");
  f.open_trade("ce-filled-row", 5810, 1);
  const int working = f.working_entry("ce-working", 5820);
  f.pending_trade("ce-working", "waiting_fill", working, 5820);
  // An entry that filled before the cancel reached it.
  const broker::Contract fc = f.sc.spxw(5830, "C");
  f.sc.quote(fc, 1.9, 2.1);
  // Scripts the next matching order to fill at 2.05, under its limit of 2.1. That odd price makes
  // it possible to recognise the fill later in the error text and in the row.
  f.sc.next_order().ref_ends_with("ce-fill").fill_rest(2.05);
  auto ft = f.ib().place_order(fc, limit_order("BUY", 1, 2.1, "ce-fill")).value_or(nullptr);
  ASSERT_TRUE(ft);
  // The fill has to be readable through the bridge before the row is written as waiting_fill; that
  // mismatch between row and broker is the case under test.
  ASSERT_TRUE(wait_until([&] { return f.ib().get_order_fill_price(ft->order_id()).value_or(0.0) > 0; }));
  f.pending_trade("ce-fill", "waiting_fill", ft->order_id(), 5830);

  struct Case {
    std::string id;
    int status;
    Json answer;  // checked when not null
    std::string state_after;
  } cases[] = {
      {"ce-missing", 404, {{"detail", "Trade not found"}}, ""},
      {"ce-done", 200, {{"ok", true}, {"result", "Already closed/cancelled"}}, "cancelled"},
      {"ce-filled-row", 400,
       {{"detail", "Cannot cancel entry: trade is in 'monitoring' state. Use close-position for filled trades."}},
       "monitoring"},
      {"ce-noid", 200, {{"ok", true}, {"result", {{"success", true}}}}, "cancelled"},
      {"ce-working", 200, {{"ok", true}, {"result", {{"success", true}}}}, "cancelled"},
      {"ce-fill", 200,
       {{"ok", false},
        {"result", {{"success", false}, {"error", "Entry FILLED during cancel at $2.05 — use close-position to exit."}}}},
       "monitoring"},
  };
  for (const auto& c : cases) {
    auto r = f.post("/api/cancel-entry", Json{{"signal_id", c.id}});
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    EXPECT_EQ(r.json(), c.answer) << c.id;
    // The missing trade has an empty expected state, because there is no row to look at.
    if (!c.state_after.empty()) {
      EXPECT_EQ(f.state(c.id), c.state_after) << c.id;
    }
  }
  // The suffix marks the branch for a row without an order id, where there was nothing to cancel
  // at the broker.
  EXPECT_EQ(value::text_of(f.row("ce-noid")["reject_reason"]), "cancelled_by_mobile_user_no_oid");
  EXPECT_EQ(value::text_of(f.row("ce-working")["reject_reason"]), "cancelled_by_mobile_user");
  EXPECT_EQ(f.ib().get_order_status(working), "Cancelled");
  // The row started without a fill price, so 2.05 was written by the cancel request when it found
  // the entry filled.
  EXPECT_DOUBLE_EQ(f.row("ce-fill")["fill_price"].get<double>(), 2.05);
}

TEST(PhoneCancelEntry, AWorkingOrderWhoseCancelCouldNotBeSentIsNeverReportedCancelled) {
  ActionsFixture f;
  const int working = f.working_entry("ce-stuck", 5840);
  f.pending_trade("ce-stuck", "waiting_fill", working, 5840);
  const Json before = f.row("ce-stuck");
  f.ib().disconnect();  // the cancel cannot reach the broker
  auto r = f.post("/api/cancel-entry", Json{{"signal_id", "ce-stuck"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"ok", false},
                            {"result",
                             {{"success", false},
                              {"error", "Entry cancel could not be sent to the broker — try again"}}}}));
  EXPECT_EQ(f.row("ce-stuck"), before);
  // The order still works at the exchange, so a row marked cancelled would have hidden an entry
  // that can fill later.
  EXPECT_EQ(f.sc.exchange.working_orders().size(), 1u);
}

// The cancel went out, then the entry's fill could not be read: the cancel may
// have lost the race with a fill, so the row is not written cancelled on it.
TEST(PhoneCancelEntry, AFillUnreadableAfterASentCancelLeavesTheRowAsItIs) {
  // Shared between the test and the wrapped client, so the test can set faults while the services
  // run.
  auto probe = std::make_shared<ProbeControl>();
  ActionsFixture f([probe](app::ServicesOptions& o) {
    // The original factory is copied out before the option is overwritten. The new factory calls
    // that copy; calling the option itself would make it call itself without end.
    auto inner = o.broker_client;
    o.broker_client = [inner, probe] { return std::make_unique<ProbeClient>(inner(), probe); };
  });
  const int working = f.working_entry("ce-unread", 5860);
  f.pending_trade("ce-unread", "waiting_fill", working, 5860);
  const Json before = f.row("ce-unread");
  // From the cancel on, the broker's order state cannot be read.
  probe->before_next("cancel_order", [probe] { probe->throw_on("executions"); });
  auto r = f.post("/api/cancel-entry", Json{{"signal_id", "ce-unread"}});
  // Faults are lifted once the answer is in, so that the checks below and the shutdown run against
  // a working client.
  probe->clear_faults();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"ok", false},
                            {"result",
                             {{"success", false},
                              {"error",
                               "Entry cancel sent, but its fill could not be read from the broker — try "
                               "again"}}}}));
  EXPECT_EQ(f.row("ce-unread"), before);
  // The cancel did go out, once, which sets this case apart from the one where it could not be
  // sent.
  EXPECT_EQ(f.sc.exchange.count("cancel_order"), 1);
}

// A signal executing through the real queue: its entry works at the exchange
// and its price walk would place the next one.
struct ExecutingFixture : ActionsFixture {
  std::string id = "phone-exec-0001";
  int entry = 0;
  explicit ExecutingFixture(const std::string& signal_id) : id(signal_id) {
    // The settings must be in place before the signal is queued, and the key has to equal the one
    // that signed_signal() signs with below.
    settings.set("hmac_key", SIGNAL_KEY);
    settings.set("device_token", "tok");
    settings.set("kill_switch", false);
    const broker::Contract c = sc.spxw(5850, "C");
    sc.quote(c, 1.95, 2.05);
    // The entry (and any later one) stays working: nobody sells to it.
    for (int i = 0; i < 4; ++i) sc.next_order().action("BUY").status("Submitted").install();
    services->queue->enqueue(signed_signal(id, sc.clock.now(), sc.exchange.today(), SIGNAL_KEY));
    // All three conditions are needed together: the row exists, it carries a positive entry order
    // id, and the queue still runs the signal. On a timeout the row is printed.
    EXPECT_TRUE(wait_until([&] {
      auto r = db().get_trade(id);
      return r && value::read_whole((*r)["entry_order_id"]).value_or(0) > 0 && services->queue->is_running(id);
    })) << row(id).dump();
    // Stays 0 if the entry did not appear. A constructor cannot use ASSERT, so each test checks
    // entry > 0 before it goes on.
    entry = static_cast<int>(value::read_whole(row(id)["entry_order_id"]).value_or(0));
  }
  int buys() { return f_count("place_order", "BUY"); }
  // Counts journal entries of one kind; an empty action matches any side.
  int f_count(const std::string& kind, const std::string& action) {
    int n = 0;
    for (const auto& e : sc.exchange.journal())
      if (e.kind == kind && (action.empty() || e.order.action == action)) ++n;
    return n;
  }
};

TEST(PhoneCancelEntry, StopsTheExecutionBeforeTheBrokerCancel) {
  ExecutingFixture f("phone-exec-cancel01");
  ASSERT_GT(f.entry, 0);
  auto r = f.post("/api/cancel-entry", Json{{"signal_id", f.id}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ok"], true) << r.body;
  // Checked without a wait: the execution has to be over by the time the answer arrives.
  EXPECT_FALSE(f.services->queue->is_running(f.id));
  const int buys_after = f.buys();
  // No entry is placed after the cancel, however long the walk would have run.
  f.sc.clock.sleep_for(20);
  EXPECT_EQ(f.buys(), buys_after);
  EXPECT_EQ(f.state(f.id), "cancelled");
  // The journal: the execution's own cancel of its entry comes before any later BUY.
  const auto journal = f.sc.exchange.journal();
  // The journal's size stands for "none found yet", so the assertion after the loop fails when no
  // cancel was sent at all.
  std::size_t first_cancel = journal.size();
  for (std::size_t i = 0; i < journal.size(); ++i)
    if (journal[i].kind == "cancel_order" && first_cancel == journal.size()) first_cancel = i;
  ASSERT_LT(first_cancel, journal.size());
  // Stricter than counting buys: after the first cancel no order of either side may be placed.
  for (std::size_t i = first_cancel; i < journal.size(); ++i) EXPECT_NE(journal[i].kind, "place_order") << i;
}

// --- Close All, edits, manual trade, split, cancel-order ------------------------

TEST(PhoneCloseAll, TheRecordAsTextAndTheKillSwitchUntouched) {
  ActionsFixture f;
  f.settings.set("kill_switch", false);
  auto none = f.post("/api/close-all");
  // The result is a string in Python's dict notation, with single quotes and a capital True, and
  // not a nested JSON object. The comparison therefore covers the spacing and the 0.0 as well.
  EXPECT_EQ(none.json(), (Json{{"ok", true},
                               {"result", "{'success': True, 'closed': 0, 'failed': 0, 'total_pnl': 0.0, "
                                          "'message': 'No open positions'}"}}));
  f.open_trade("all-1", 5860, 1);
  auto one = f.post("/api/close-all");
  EXPECT_EQ(one.json()["ok"], true);
  const std::string text = one.json()["result"];
  // rfind with position 0 tests for a prefix. The text is compared up to total_pnl, whose value
  // depends on the price of the sale.
  EXPECT_EQ(text.rfind("{'success': True, 'closed': 1, 'failed': 0, 'total_pnl': ", 0), 0u) << text;
  EXPECT_EQ(f.state("all-1"), "closed");
  EXPECT_FALSE(config::to_bool(f.settings.get("kill_switch", false)));
  // While another Close All runs: ok true, the refusal inside the text.
  f.services->locks.close.all().try_lock();
  auto busy = f.post("/api/close-all");
  // Released as soon as the answer is in, before the checks, so a failing check cannot leave the
  // lock held.
  f.services->locks.close.all().unlock();
  EXPECT_EQ(busy.json()["ok"], true);
  const std::string busy_text = busy.json()["result"];
  EXPECT_NE(busy_text.find("'success': False"), std::string::npos) << busy_text;
  EXPECT_NE(busy_text.find("'error': 'Close All already in progress'"), std::string::npos) << busy_text;
}

TEST(PhoneEdit, ActionsAndRefusals) {
  ActionsFixture f;
  f.open_trade("edit-1", 5870, 1);
  auto unknown = f.post("/api/edit-tp-sl", Json{{"signal_id", "edit-1"}, {"action", "move_tp"}, {"price", 3}});
  // An action name that is not known is an HTTP 400, whereas a refusal by the editor further down
  // is a 200 with ok false.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["detail"], "Unknown action: move_tp");

  auto moved = f.post("/api/edit-tp-sl", Json{{"signal_id", "edit-1"}, {"action", "update_tp"}, {"price", 3.4}});
  EXPECT_EQ(moved.json()["ok"], true) << moved.body;
  EXPECT_DOUBLE_EQ(f.row("edit-1")["tp_price"].get<double>(), 3.4);

  auto removed = f.post("/api/edit-tp-sl", Json{{"signal_id", "edit-1"}, {"action", "remove_sl"}});
  EXPECT_EQ(removed.json()["ok"], true) << removed.body;
  // Removing the stop-loss clears its order id in the row. This also sets up the next step, where
  // add_sl finds no stop-loss in place and lacks just the price.
  EXPECT_TRUE(f.row("edit-1")["sl_order_id"].is_null()) << f.row("edit-1").dump();

  // A missing price reaches the editor, which refuses it.
  auto no_price = f.post("/api/edit-tp-sl", Json{{"signal_id", "edit-1"}, {"action", "add_sl"}});
  EXPECT_EQ(no_price.status, 200);
  EXPECT_EQ(no_price.json()["ok"], false) << no_price.body;

  auto gone = f.post("/api/edit-tp-sl", Json{{"signal_id", "nope"}, {"action", "remove_tp"}});
  EXPECT_EQ(gone.json(), (Json{{"ok", false}, {"result", {{"success", false}, {"error", "Trade not found"}}}}));
}

TEST(PhoneManualTrade, ChecksInOrderThenTheQueue) {
  ActionsFixture f;
  // The lower-case symbol is deliberate: the same body is accepted at the end, so case must not
  // matter.
  const Json good = {{"symbol", "spxw"}, {"right", "C"}, {"strike", 5900}, {"expiry", f.sc.exchange.today()},
                     {"entry_price", 2.0}, {"quantity", 1}};
  // Returns a changed copy, so a case cannot alter the good body that the final request sends.
  auto with = [&](const Json& changes) {
    Json b = good;
    for (const auto& [k, v] : changes.items()) b[k] = v;
    return b;
  };
  f.settings.set("hmac_key", SIGNAL_KEY);
  // The first case is wrong in two ways, feature off and a foreign symbol, and its 403 shows which
  // check comes first. The builder's refusals arrive as status 500 with the builder's text as the
  // detail.
  struct Case {
    const char* name;
    bool feature;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"feature off before the symbol", false, with({{"symbol", "AAPL"}}), 403, "Manual trade not enabled"},
      {"another symbol", true, with({{"symbol", " aapl "}}), 400, "Only SPX/SPXW symbols allowed"},
      {"a builder refusal", true, with({{"right", "X"}}), 500, "Right must be CALL or PUT"},
      {"a past expiry", true, with({{"expiry", "20200101"}}), 500, "Expiry date is in the past"},
      {"a missing field", true, Json{{"symbol", "SPXW"}}, 422, ""},
  };
  for (const auto& c : cases) {
    f.settings.set("feature_manual_trade", c.feature);
    auto r = f.post("/api/manual-trade", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    // The 422 case leaves the detail empty, and its content is then not compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], c.detail) << c.name;
    }
  }
  f.settings.set("feature_manual_trade", true);
  auto ok = f.post("/api/manual-trade", good);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string id = ok.json()["signal_id"];
  EXPECT_EQ(ok.json()["ok"], true);
  EXPECT_EQ(id.rfind("manual-", 0), 0u);
  // The answer does not wait for the trade to be stored, so the row may appear a little later.
  EXPECT_TRUE(wait_until([&] { return f.db().get_trade(id).has_value(); }));
}

TEST(PhoneSplit, PartsAndRefusals) {
  ActionsFixture f;
  f.open_trade("split-1", 5880, 3);
  auto bad = f.post("/api/split-position",
                    Json{{"signal_id", "split-1"}, {"splits", Json::array({{{"qty", 1}}, {{"tp_price", 3}}})}});
  EXPECT_EQ(bad.status, 422);
  // The location holds the zero-based index 1, the second part, which is the one without a qty.
  EXPECT_EQ(bad.json()["detail"][0]["loc"], Json::array({"body", "splits", 1, "qty"})) << bad.body;

  auto r = f.post("/api/split-position",
                  Json{{"signal_id", "split-1"},
                       {"splits", Json::array({{{"qty", 2}, {"tp_price", 3.0}, {"sl_price", 1.5}},
                                               {{"qty", 1}, {"tp_price", 3.5}, {"sl_price", 1.5}}})}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ok"], true) << r.body;
  // The parts of 2 and 1 add up to the position's 3. The first part keeps the original signal id.
  EXPECT_EQ(r.json()["result"]["parts"], 2);
  EXPECT_EQ(r.json()["result"]["signal_ids"][0], "split-1");

  // During Close All the splitter refuses at once.
  f.open_trade("split-2", 5890, 2);
  f.services->locks.close.all().try_lock();
  // The parts 1 and 1 fit the position of 2, so the held lock is the one reason left for a
  // refusal.
  auto busy = f.post("/api/split-position",
                     Json{{"signal_id", "split-2"}, {"splits", Json::array({{{"qty", 1}}, {{"qty", 1}}})}});
  f.services->locks.close.all().unlock();
  EXPECT_EQ(busy.json(), (Json{{"ok", false},
                               {"result", {{"success", false}, {"error", "Close All is in progress — cannot split"}}}}));
}

TEST(PhoneCancelOrder, StopsTheExecutionOnlyForItsEntryOrder) {
  ExecutingFixture f("phone-exec-order01");
  ASSERT_GT(f.entry, 0);
  // A take-profit of another trade: only the order goes.
  f.open_trade("co-open", 5895, 1);
  const int tp = static_cast<int>(value::read_whole(f.row("co-open")["tp_order_id"]).value_or(0));
  auto tp_cancel = f.post("/api/cancel-order", Json{{"order_id", tp}});
  EXPECT_EQ(tp_cancel.json(), (Json{{"ok", true}}));
  // The execution goes on because the cancelled order belongs to another trade, which shows that
  // the order id is matched against the signal's entry.
  EXPECT_TRUE(f.services->queue->is_running(f.id));
  // The executing signal's entry order: the execution stops first.
  auto entry_cancel = f.post("/api/cancel-order", Json{{"order_id", f.entry}});
  EXPECT_EQ(entry_cancel.status, 200) << entry_cancel.body;
  EXPECT_TRUE(wait_until([&] { return !f.services->queue->is_running(f.id); }));
  // Taken after the execution has stopped; 20 seconds of scenario time then give a price walk that
  // had survived the chance to place another buy.
  const int buys = f.buys();
  f.sc.clock.sleep_for(20);
  EXPECT_EQ(f.buys(), buys);
  // An order nobody knows: nothing to cancel.
  EXPECT_EQ(f.post("/api/cancel-order", Json{{"order_id", 987654}}).json(), (Json{{"ok", false}}));
  EXPECT_EQ(f.post("/api/cancel-order", Json{{"order_id", "x"}}).status, 422);
}

// --- Over the wire -------------------------------------------------------------

// One close from the phone through the socket client and the simulated
// gateway program: the sale reaches the gateway and the row closes.
TEST(PhoneWire, ACloseReachesTheGatewayProgram) {
  // The program receives the scenario's start cut to whole seconds, so its trading day is set by
  // the scenario and not by the machine's date.
  const std::string start = std::to_string(static_cast<long>(SCENARIO_START));
  SimGatewayProcess gw(MORVANE_SIMGW_PATH, {"--start", start, "--accounts", std::string(ACCOUNT) + "=100000"});
  ASSERT_TRUE(gw.ready()) << gw.output();
  const int gw_port = gw.port();
  PhoneServerFixture f([&](app::ServicesOptions& o) {
    // The clock pointer is copied because the factory may be called after this function has
    // returned, when the reference to the options may no longer be valid.
    Clock* clock = o.clock;
    o.broker_client = [clock] { return broker::make_tws_client(*clock); };
    o.pinned_port = gw_port;
  });
  IBBridge& ib = *f.services->ib;
  ASSERT_TRUE(wait_until([&] { return ib.is_ready(); }, std::chrono::seconds(60))) << gw.output();
  const std::string expiry = gw.control({{"cmd", "today"}})["result"];
  // The contract id comes from qualifying over the socket, and the quote and position set next are
  // tied to that id.
  auto call = ib.qualify_contract("SPXW", expiry, 5800, "C");
  ASSERT_TRUE(call.has_value());
  ASSERT_TRUE(gw.control({{"cmd", "set_quote"}, {"con_id", call->con_id}, {"bid", 2.00}, {"ask", 2.10}}).value("ok", false));
  ASSERT_TRUE(gw.control({{"cmd", "set_position"}, {"account", ACCOUNT}, {"con_id", call->con_id}, {"qty", 1},
                          {"avg_cost", 200.0}})
                  .value("ok", false));
  // The position travels from the other program to the bridge, so it is awaited before the close.
  // The longer limit leaves room for a real process and real sockets.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& p : ib.get_positions().value_or({}))
          if (p.contract.con_id == call->con_id && p.position == 1) return true;
        return false;
      },
      std::chrono::seconds(60)));
  insert_trade_row(*f.services->db,
                   Json{{"signal_id", "wire-close-1"}, {"strategy_id", "alpha"}, {"symbol", "SPXW"},
                        {"expiry", expiry}, {"strike", 5800}, {"right", "C"}, {"entry_price", 2.0},
                        {"fill_price", 2.0}, {"fill_qty", 1}, {"quantity_requested", 1}, {"state", "monitoring"},
                        {"created_at", timeutil::iso_utc(f.sc.clock.now() - 120)}});
  auto r = f.post("/api/close-position", Json{{"signal_id", "wire-close-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ok"], true) << r.body;
  // Looks for the quoted word in each order's JSON text, so the check does not depend on which
  // field holds the side.
  bool sold = false;
  for (const auto& o : gw.control(Json{{"cmd", "orders"}}).value("result", Json::array()))
    if (o.dump().find("\"SELL\"") != std::string::npos) sold = true;
  EXPECT_TRUE(sold);
  auto row = f.services->db->get_trade("wire-close-1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["state"], "closed");
  EXPECT_EQ((*row)["close_initiated_by"], "mobile_close");
}

// --- Broker status and reconnect ----------------------------------------------

std::vector<std::string> poll_states(ActionsFixture& f, const std::set<std::string>& until) {
  std::vector<std::string> seen;
  wait_until(
      [&] {
        const Json s = f.get("/api/ib-status").json();
        const std::string st = s["reconnect_state"]["status"];
        if (seen.empty() || seen.back() != st) seen.push_back(st);
        return until.count(st) != 0;
      },
      std::chrono::seconds(60));
  return seen;
}

// True if the states seen follow the given order, with gaps allowed: starting, connecting,
// connected passes, but connecting, starting fails, because the position has already moved past
// starting. An empty list passes as well, so callers also check where the sequence ended.
bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& order) {
  std::size_t at = 0;
  for (const auto& s : seen) {
    while (at < order.size() && order[at] != s) ++at;
    if (at == order.size()) return false;
  }
  return true;
}

TEST(PhoneReconnect, StatesByPollingAndOneThreadAtATime) {
  ActionsFixture f;
  const Json idle = f.get("/api/ib-status").json();
  EXPECT_EQ(idle["connected"], true);
  EXPECT_EQ(idle["reconnect_state"], (Json{{"status", "idle"}, {"error", ""}, {"ts", 0.0}}));
  EXPECT_TRUE(idle["last_data_age"].is_number());

  const double asked = f.sc.clock.now();
  EXPECT_EQ(f.post("/api/reconnect-ib").json(), (Json{{"ok", true}}));
  // Sent while the first reconnect is still under way: it is answered with ok, but the note says
  // that no second one was started.
  EXPECT_EQ(f.post("/api/reconnect-ib").json(), (Json{{"ok", true}, {"note", "Already reconnecting"}}));
  auto seen = poll_states(f, {"connected", "retrying", "failed"});
  EXPECT_TRUE(in_order(seen, {"starting", "disconnecting", "connecting", "connected"})) << testing::PrintToString(seen);
  // The order check would accept a sequence that broke off early, so the final state is tested on
  // its own.
  EXPECT_EQ(seen.back(), "connected");
  EXPECT_GE(f.get("/api/ib-status").json()["reconnect_state"]["ts"].get<double>(), asked);
  EXPECT_TRUE(f.ib().connected());
  // A requested reconnect disconnects on purpose; that mark has to be gone afterwards.
  EXPECT_FALSE(f.ib().intentional_disconnect());

  // A gateway that refuses: "retrying" only once the 30 looks are over.
  f.sc.exchange.set_port(4002, broker::PortMode::refuse);
  // Taken just before the request, as the base for the age of the "retrying" stamp checked below.
  const double second = f.sc.clock.now();
  EXPECT_EQ(f.post("/api/reconnect-ib").json(), (Json{{"ok", true}}));
  seen = poll_states(f, {"connected", "retrying", "failed"});
  EXPECT_TRUE(in_order(seen, {"starting", "disconnecting", "connecting", "retrying"})) << testing::PrintToString(seen);
  const Json st = f.get("/api/ib-status").json()["reconnect_state"];
  EXPECT_EQ(st["status"], "retrying");
  EXPECT_EQ(st["error"], "IB Gateway not responding. Check if IB Gateway is running and logged in on the VPS.");
  // The stamp lies at least 17 seconds after the request, so the state was not set at the first
  // refused attempt.
  EXPECT_GE(st["ts"].get<double>() - second, 17.0);

  // The bridge's own reconnect goes on: a request now starts nothing.
  EXPECT_TRUE(f.ib().reconnecting());
  EXPECT_EQ(f.post("/api/reconnect-ib").json(), (Json{{"ok", true}, {"note", "Already reconnecting"}}));
  f.sc.exchange.set_port(4002, broker::PortMode::accept);
  // Both conditions matter: if the bridge were still reconnecting, the next request would get the
  // "Already reconnecting" note and its comparison would fail.
  ASSERT_TRUE(wait_until([&] { return f.ib().connected() && !f.ib().reconnecting(); }, std::chrono::seconds(60)));

  // A server stopped in the middle of a reconnect ends its thread with it.
  EXPECT_EQ(f.post("/api/reconnect-ib").json(), (Json{{"ok", true}}));
  f.server().stop();
  // The stop comes right after the request, so the reconnect may still be running; the wait ends
  // when the server no longer reports that it is dying.
  EXPECT_TRUE(wait_until([&] { return !f.server().is_dying(); }));
}

}  // namespace
}  // namespace morvane::test

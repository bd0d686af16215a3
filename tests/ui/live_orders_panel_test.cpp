// The live orders panel over the real bridge on the simulated exchange: what
// each line shows, in-place updates, the phone's list, cancels, and a broker
// that stops answering.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "broker/client_factory.h"
#include "common/threads.h"
#include "mobile/mobile_cache.h"
#include "support/bridge_fixture.h"
#include "support/gui_app.h"
#include "support/qt_wait.h"
#include "support/responsiveness_probe.h"
#include "support/sim_gateway_process.h"
#include "ui/panels/live_orders_panel.h"

namespace morvane::ui {
namespace {

using test::qt_wait_until;
using test::wait_until;

constexpr const char* ACCOUNT = "DU1234567";
// What the lines show in place of a missing value.
const QString DASH = QStringLiteral("\u2014");

// Builds a trade by hand, with no broker behind it, for tests that only turn trades into rows.
broker::TradePtr trade_of(const broker::Contract& c, const broker::Order& o, const std::string& status, double filled) {
  broker::TradeView v;
  v.contract = c;
  v.order = o;
  // The id is held twice, in the order and in its status, and both must agree.
  v.order_status.order_id = o.order_id;
  v.order_status.status = status;
  v.order_status.filled = filled;
  return std::make_shared<broker::Trade>(v);
}

// The order of the tests decides when a reference fits more than one role: "abc_sl_tp" holds both
// marks and becomes TP. Case does not matter ("STOP-LOSS" is SL), and a reference that fits
// nothing gets the dash and the muted badge.
TEST(LiveOrderRows, RoleAndStatusBadgesInTheirOrderOfTests) {
  struct Case {
    std::string ref;
    QString role, variant;
  };
  const std::vector<Case> cases{
      {"abc_sl_tp", "TP", "success"},  // take-profit is tested first
      {"sig-0001-aaaa-bbb_tp", "TP", "success"},
      {"sig-0001-aaaa-bbb_sl", "SL", "warning"},
      {"sig-0001-aaaa-bbb_sl_edit", "SL", "warning"},
      {"Take_Profit", "TP", "success"},
      {"STOP-LOSS", "SL", "warning"},
      {"close_all", "EXIT", "info"},
      {"EXIT-1", "EXIT", "info"},
      {"entry-42", "ENTRY", "info"},
      {"open-42", "ENTRY", "info"},
      {"MANUAL_41523_1", DASH, "muted"},
      {"", DASH, "muted"},
  };
  for (const auto& c : cases) {
    auto [role, variant] = order_role(c.ref);
    EXPECT_EQ(role, c.role) << c.ref;
    EXPECT_EQ(variant, c.variant) << c.ref;
  }
  // PendingCancel is already coloured like Cancelled, while statuses outside the success, danger
  // and info groups, such as Inactive or an empty one, are muted.
  const std::vector<std::pair<std::string, QString>> statuses{
      {"Filled", "success"},      {"PendingCancel", "danger"}, {"Cancelled", "danger"},
      {"Rejected", "danger"},     {"PreSubmitted", "info"},    {"Submitted", "info"},
      {"ApiPending", "muted"},    {"Inactive", "muted"},       {"", "muted"}};
  for (const auto& [status, variant] : statuses) EXPECT_EQ(order_status_variant(status), variant) << status;
}

// Rows may lack keys or hold null or text where a number belongs, and each column must still give
// a string.
TEST(LiveOrderRows, ContractQuantityAndPriceColumns) {
  test::GuiApp gui;
  struct Case {
    Json row;
    QString contract, qty, price;
  };
  // In quantities, 3.9 with no filled amount gives "3": the fraction is cut, not rounded, and the
  // slash is left out. A filled amount of 0 does count and gives "0/10". In prices a limit above 0
  // is shown first, then a stop price as "stp $2.50", and with neither the text is "mkt". Text
  // such as "many" or "cheap" gives the dash.
  const std::vector<Case> cases{
      {{{"symbol", "SPX"}, {"strike", 5800.0}, {"right", "C"}, {"expiry", "20260310"}, {"total_qty", 3.0},
        {"filled_qty", 1.0}, {"lmt_price", 1234.5}, {"aux_price", 0.0}},
       "SPX 5800 C 20260310", "1/3", "$1,234.50"},
      {{{"symbol", "SPX"}, {"strike", 5802.5}, {"right", "P"}, {"expiry", "20260310"}, {"total_qty", 3.9},
        {"filled_qty", nullptr}, {"lmt_price", 0.0}, {"aux_price", 2.5}},
       "SPX 5802.5 P 20260310", "3", "stp $2.50"},
      {{{"symbol", "AAPL"}, {"strike", 0.0}, {"total_qty", 10.0}, {"filled_qty", 0.0}, {"lmt_price", 0.0},
        {"aux_price", 0.0}},
       "AAPL", "0/10", "mkt"},
      {{{"symbol", "SPX"}, {"strike", nullptr}, {"right", "C"}, {"expiry", "20260310"}, {"lmt_price", nullptr}},
       "SPX  C 20260310", DASH, "mkt"},
      {{{"symbol", ""}, {"total_qty", "many"}, {"lmt_price", "cheap"}}, DASH, DASH, DASH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_contract_text(c.row), c.contract) << c.row.dump();
    EXPECT_EQ(order_quantity_text(c.row), c.qty) << c.row.dump();
    EXPECT_EQ(order_price_text(c.row), c.price) << c.row.dump();
  }
  // The line itself: side, type, status and id forms.
  OrderRow line(extract_order_row(nullptr));
  EXPECT_EQ(line.role_badge()->text(), DASH);
  EXPECT_EQ(line.side_label()->text(), DASH);
  EXPECT_EQ(line.type_label()->text(), DASH);
  EXPECT_EQ(line.status_badge()->text(), DASH);
  EXPECT_EQ(line.id_label()->text(), DASH);
  // Only five keys are given, so the update has to cope with the rest missing. The side is turned
  // to upper case, and "x_sl" gives the SL role with its warning colour.
  line.update_row({{"order_id", 17}, {"action", "sell"}, {"order_type", "STP LMT"}, {"status", "PendingCancel"},
                   {"ref", "x_sl"}});
  EXPECT_EQ(line.side_label()->text(), "SELL");
  EXPECT_EQ(line.type_label()->text(), "STP LMT");
  EXPECT_EQ(line.status_badge()->text(), "PendingCancel");
  EXPECT_EQ(line.status_variant(), "danger");
  EXPECT_EQ(line.role_variant(), "warning");
  EXPECT_EQ(line.id_label()->text(), "#17");
  EXPECT_EQ(line.objectName(), "OrderRow");
  EXPECT_EQ(line.cancel_button()->text(), "Cancel");
}

TEST(LiveOrderRows, ExtractedRowAndThePhoneForm) {
  const Json blank = extract_order_row(nullptr);
  // Six keys that are null and seven that are empty strings make the 13. A row built from no trade
  // still has all of them, so readers can index it without looking first.
  EXPECT_EQ(blank.size(), 13u);
  for (const char* k : {"order_id", "total_qty", "filled_qty", "lmt_price", "aux_price", "strike"})
    EXPECT_TRUE(blank[k].is_null()) << k;
  for (const char* k : {"action", "order_type", "status", "symbol", "right", "expiry", "ref"})
    EXPECT_EQ(blank[k], "") << k;

  broker::Contract c;
  c.symbol = "SPX";
  c.strike = 5800;
  c.right = "C";
  c.last_trade_date = "20260310";
  broker::Order o;
  o.order_id = 41;
  o.action = "SELL";
  o.total_quantity = 2;
  o.order_type = "STP LMT";
  o.lmt_price = 1.9;
  o.aux_price = 2.0;
  o.order_ref = "abc_sl";
  const Json row = extract_order_row(trade_of(c, o, "Submitted", 0));
  const Json m = mobile_order(row);
  // The phone's form renames the keys and has 12 of them, since filled_qty is not passed on.
  EXPECT_EQ(m, Json({{"orderId", 41},        {"symbol", "SPX"},     {"action", "SELL"}, {"totalQuantity", 2.0},
                     {"orderType", "STP LMT"}, {"lmtPrice", 1.9},   {"auxPrice", 2.0},  {"status", "Submitted"},
                     {"strike", 5800.0},     {"right", "C"},        {"expiry", "20260310"}, {"ref", "abc_sl"}}));
  o.order_id = 0;  // not yet given one by the client
  // An id of 0 becomes null, so an order without an id cannot be taken for order number 0.
  EXPECT_TRUE(mobile_order(extract_order_row(trade_of(c, o, "ApiPending", 0)))["orderId"].is_null());
}

// Adds a GUI application, the phone's cache, worker threads and a panel to the bridge fixture.
// Tests start polls by hand and wait with the Qt-aware helper, because the panel takes its results
// on the GUI thread.
class LiveOrdersPanelTest : public test::BridgeTest {
 protected:
  explicit LiveOrdersPanelTest(VirtualClock::Options clock = test::scenario_clock()) : BridgeTest(clock, {}) {}
  void TearDown() override {
    // The panel goes first, so nothing can start another poll or cancel while the workers are
    // being joined.
    panel.reset();
    threads.join_all();  // before the bridge goes
  }

  // Gives null when nothing was ever published, which differs from the empty array published for
  // an empty list.
  Json cached_orders() const {
    auto v = phone_cache.get(mobile::KEY_ORDERS);
    return v ? *v : Json();
  }

  // A panel whose timer stays quiet: the tests start each poll.
  LiveOrdersPanel& make_panel(IBBridge* b) {
    // The interval of 3,600,000 ms is one hour. The new panel is built before the old one is
    // destroyed by the assignment, and references from an earlier call are dead afterwards.
    panel = std::make_unique<LiveOrdersPanel>(b, &phone_cache, threads, 3'600'000);
    return *panel;
  }
  // A connected panel listing one working BUY, polled once; the BUY's trade.
  broker::TradePtr panel_with_one_order() {
    connected_bridge();
    auto call = sc.spxw(5800, "C");
    // The ask of 2.20 is above the BUY limit of 1.50, so the order keeps working and does not
    // fill.
    sc.quote(call, 2.00, 2.20);
    auto entry = bridge->place_order(call, test::limit_order("BUY", 1, 1.50, "x")).value_or(nullptr);
    // ASSERT_TRUE cannot be used in a function that returns a value, so callers have to check the
    // trade and HasFailure() themselves.
    EXPECT_TRUE(entry);
    make_panel(bridge.get());
    poll();
    EXPECT_EQ(panel->count_label()->text(), "1 order");
    return entry;
  }
  // Starts a poll and waits until its result was shown.
  void poll() {
    // Read before the poll starts, so that a quick result is still seen as a rise in the count.
    const int before = panel->results_applied();
    // start_poll() returns false while another poll is running, so it is tried again until one
    // starts. A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(qt_wait_until([&] { return panel->start_poll(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(qt_wait_until([&] { return panel->results_applied() > before; }, std::chrono::seconds(60)));
  }
  // Null when no line shows this id. Callers use the result directly only for ids they expect to
  // be listed.
  OrderRow* line(int id) {
    auto it = panel->rows().find(id);
    return it == panel->rows().end() ? nullptr : it->second;
  }

  test::GuiApp gui;
  mobile::MobileCache phone_cache;
  WorkerThreads threads;
  // Declared last so that it is destroyed before the cache and the workers it was given.
  std::unique_ptr<LiveOrdersPanel> panel;
};

TEST_F(LiveOrdersPanelTest, EachOrderKindShowsItsLineAndThePhoneGetsTheWholeList) {
  connected_bridge();
  auto call = sc.spxw(5800, "C");
  sc.quote(call, 2.00, 2.20);
  sc.exchange.set_position(ACCOUNT, call, 4, 245.0);
  // The two SELL orders below close 2 each, together the 4 held, so the bridge must know the
  // position before they are placed.
  ASSERT_TRUE(wait_until([&] { return !bridge->get_positions().value_or({}).empty(); }));
  auto entry = bridge->place_order(call, test::limit_order("BUY", 3, 1.50, "sig-2026-0310-entry-x")).value_or(nullptr);
  // A limit of 1234.5 is far above the market, so the order keeps working, and it also needs a
  // thousands separator in the price column.
  broker::Order tp = test::limit_order("SELL", 2, 1234.5, "sig-2026-0310-en_tp");
  tp.open_close = "C";
  broker::Order sl;
  sl.action = "SELL";
  sl.total_quantity = 2;
  sl.order_type = "STP";
  // The stop at 1.50 is below the bid of 2.00 and so is not triggered, which is why PreSubmitted
  // is accepted as a working status below.
  sl.aux_price = 1.5;
  sl.tif = "GTC";
  sl.order_ref = "sig-2026-0310-en_sl";
  sl.open_close = "C";
  auto tp_t = bridge->place_order(call, tp).value_or(nullptr);
  auto sl_t = bridge->place_order(call, sl).value_or(nullptr);
  ASSERT_TRUE(entry && tp_t && sl_t);
  ASSERT_TRUE(wait_until([&] { return sl_t->status() == "Submitted" || sl_t->status() == "PreSubmitted"; }));

  auto& p = make_panel(bridge.get());
  // Before the first result the count is shown as unknown, not as 0.
  EXPECT_EQ(p.count_label()->text(), "— orders");
  poll();
  ASSERT_EQ(p.shown_ids(), (std::vector<int>{entry->order_id(), tp_t->order_id(), sl_t->order_id()}));
  EXPECT_EQ(p.count_label()->text(), "3 orders");
  // The panel is never shown here, so isVisible() would be false in any case; isVisibleTo() tells
  // whether the label would appear along with the panel.
  EXPECT_FALSE(p.empty_label()->isVisibleTo(&p));

  auto* e = line(entry->order_id());
  EXPECT_EQ(e->role_badge()->text(), "ENTRY");
  EXPECT_EQ(e->contract_label()->text(), QString("SPX 5800 C ") + QString::fromStdString(call.last_trade_date));
  EXPECT_EQ(e->side_label()->text(), "BUY");
  EXPECT_EQ(e->qty_label()->text(), "0/3");
  EXPECT_EQ(e->price_label()->text(), "$1.50");
  EXPECT_EQ(e->id_label()->text(), "#" + QString::number(entry->order_id()));
  EXPECT_EQ(e->status_variant(), "info");
  EXPECT_EQ(line(tp_t->order_id())->role_badge()->text(), "TP");
  EXPECT_EQ(line(tp_t->order_id())->price_label()->text(), "$1,234.50");
  EXPECT_EQ(line(sl_t->order_id())->role_badge()->text(), "SL");
  EXPECT_EQ(line(sl_t->order_id())->price_label()->text(), "stp $1.50");
  EXPECT_EQ(line(sl_t->order_id())->type_label()->text(), "STP");

  const Json orders = cached_orders();
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0]["orderId"], entry->order_id());
  EXPECT_EQ(orders[0]["ref"], "sig-2026-0310-entry-x");
  EXPECT_EQ(orders[2]["auxPrice"], 1.5);

  // The next poll updates the same lines in place; an order gone takes its line with it.
  OrderRow* tp_line = line(tp_t->order_id());
  ASSERT_TRUE(bridge->cancel_order_by_id(entry->order_id()).value_or(false));
  // The cancel has to be complete before the poll, or the order could still be listed as working.
  ASSERT_TRUE(wait_until([&] { return entry->status() == "Cancelled"; }));
  poll();
  EXPECT_EQ(p.shown_ids(), (std::vector<int>{tp_t->order_id(), sl_t->order_id()}));
  // The same pointer proves that the line was updated and not replaced by a new widget.
  EXPECT_EQ(line(tp_t->order_id()), tp_line);
  EXPECT_EQ(p.count_label()->text(), "2 orders");
  EXPECT_EQ(cached_orders().size(), 2u);
}

// The same orders through the socket client and the simulated gateway program
// poll into the same rows as in process (order ids aside).
TEST_F(LiveOrdersPanelTest, AWirePollShowsWhatTheInProcessOneShows) {
  // The gateway program starts at the same moment as the in-process scenario, so both have the
  // same trading day and the same expiry.
  const std::string start = std::to_string(static_cast<long>(test::SCENARIO_START));
  test::SimGatewayProcess gw(MORVANE_SIMGW_PATH, {"--start", start, "--accounts", std::string(ACCOUNT) + "=100000"});
  ASSERT_TRUE(gw.ready()) << gw.output();
  const std::string expiry = gw.control({{"cmd", "today"}})["result"];
  ASSERT_EQ(expiry, sc.exchange.today());

  // Entry, take-profit and stop-loss on a held call; the rows of one poll.
  auto place_and_poll = [&](IBBridge& b, const std::function<void(const broker::Contract&)>& quote_and_hold) {
    // Both runs share these steps and differ only in `quote_and_hold`: one sets the quote and the
    // position by direct calls, the other by commands to the gateway program.
    auto call = b.qualify_contract("SPXW", expiry, 5800, "C");
    EXPECT_TRUE(call.has_value());
    // Without a contract there is nothing to place, and the empty result then fails the size or
    // equality check at the end.
    if (!call.ok()) return Json();
    quote_and_hold(*call);
    EXPECT_TRUE(wait_until(
        [&] {
          // Matches the contract id and the full size of 4, so a position in something else does
          // not end the wait.
          for (const auto& p : b.get_positions().value_or({}))
            if (p.contract.con_id == call->con_id && p.position == 4) return true;
          return false;
        },
        std::chrono::seconds(60)));
    broker::Order tp = test::limit_order("SELL", 2, 3.10, "sig-wire-0001_tp");
    tp.open_close = "C";
    broker::Order sl = test::stop_limit_order("SELL", 2, 1.50, 1.40);
    sl.order_ref = "sig-wire-0001_sl";
    sl.open_close = "C";
    std::vector<broker::TradePtr> placed{
        b.place_order(*call, test::limit_order("BUY", 3, 1.50, "sig-wire-0001")).value_or(nullptr),
        b.place_order(*call, tp).value_or(nullptr), b.place_order(*call, sl).value_or(nullptr)};
    for (const auto& t : placed) {
      EXPECT_TRUE(t);
      if (!t) return Json();
      // A stop not triggered works as PreSubmitted.
      EXPECT_TRUE(wait_until([&] { return t->status() == "Submitted" || t->status() == "PreSubmitted"; },
                             std::chrono::seconds(60)))
          << t->status();
    }
    // Reads the rows directly, with no panel in between.
    Json rows = poll_open_orders(&b);
    // Each side gives out its own order ids, so they are removed before the rows are compared.
    for (auto& r : rows) r.erase("order_id");
    return rows;
  };

  connected_bridge();
  const Json in_process = place_and_poll(*bridge, [&](const broker::Contract& c) {
    sc.quote(c, 2.00, 2.20);
    sc.exchange.set_position(ACCOUNT, c, 4, 245.0);
  });

  // The gateway is a separate process that cannot share the fixture's virtual clock, so this
  // bridge runs on the system clock.
  IBBridge wire(*settings, [] { return broker::make_tws_client(); }, system_clock());
  wire.pin_port(gw.port());
  ASSERT_TRUE(wire.connect(gw.port())) << gw.output();
  const Json over_wire = place_and_poll(wire, [&](const broker::Contract& c) {
    // A reply without "ok" counts as false, so a command that was not understood fails the test
    // here.
    EXPECT_TRUE(gw.control({{"cmd", "set_quote"}, {"con_id", c.con_id}, {"bid", 2.00}, {"ask", 2.20}}).value("ok", false));
    EXPECT_TRUE(gw.control({{"cmd", "set_position"}, {"account", ACCOUNT}, {"con_id", c.con_id}, {"qty", 4},
                            {"avg_cost", 245.0}})
                    .value("ok", false));
  });
  // Two empty lists would also be equal, so the number of rows is checked first.
  ASSERT_EQ(in_process.size(), 3u) << in_process.dump();
  EXPECT_EQ(over_wire, in_process);
  // Disconnects while the gateway program is still running, as `gw` is destroyed only after
  // `wire`.
  wire.disconnect();
}

TEST_F(LiveOrdersPanelTest, ADisconnectedOrAbsentBrokerEmptiesTheListAndThePhone) {
  auto entry = panel_with_one_order();
  ASSERT_TRUE(entry && !HasFailure());
  auto& p = *panel;
  // The gateway stays away: a reconnect before the poll would list the order again.
  for (int port : SCAN_ORDER) sc.exchange.set_port(port, broker::PortMode::refuse);
  sc.exchange.drop_all_clients();
  // Without this wait the poll could run before the bridge has noticed the drop and still read the
  // order.
  ASSERT_TRUE(wait_until([&] { return !bridge->connected(); }));
  poll();
  EXPECT_TRUE(p.rows().empty());
  EXPECT_EQ(p.count_label()->text(), "0 orders");
  EXPECT_TRUE(p.empty_label()->isVisibleTo(&p));
  // An empty array and not null: the phone's old list was overwritten, not just left out.
  EXPECT_EQ(cached_orders(), Json::array());

  // Replaces the panel, so `p` must not be used from here on.
  auto& none = make_panel(nullptr);
  // Puts an order into the cache again, so the empty list below can only come from the poll of the
  // panel without a bridge.
  phone_cache.update(mobile::KEY_ORDERS, Json::array({{{"orderId", 1}}}));
  poll();
  EXPECT_EQ(none.count_label()->text(), "0 orders");
  EXPECT_EQ(cached_orders(), Json::array());
  none.cancel_order(7);  // no bridge: nothing to send to
  EXPECT_FALSE(none.cancel_in_flight(7));
}

// A read that failed gives the empty list, on the desktop and on the phone;
// the next good read lists the order again.
TEST_F(LiveOrdersPanelTest, AFailedReadEmptiesTheListAndThePhonesUntilTheNextGoodRead) {
  auto entry = panel_with_one_order();
  ASSERT_TRUE(entry && !HasFailure());
  auto& p = *panel;
  ASSERT_EQ(cached_orders().size(), 1u);

  probe->throw_on("open_trades");
  // A failed read is nullopt and not an empty list, so callers can tell the two apart even though
  // the panel shows both as no orders.
  EXPECT_EQ(read_open_orders(bridge.get()), std::nullopt);
  poll();
  EXPECT_TRUE(p.rows().empty());
  EXPECT_EQ(p.count_label()->text(), "0 orders");
  EXPECT_TRUE(p.empty_label()->isVisibleTo(&p));
  EXPECT_EQ(cached_orders(), Json::array());

  probe->clear_faults();
  poll();
  // The line comes back by itself with the next good read; the panel needs no reset after a
  // failure.
  EXPECT_EQ(p.shown_ids(), std::vector<int>{entry->order_id()});
  ASSERT_EQ(cached_orders().size(), 1u);
  EXPECT_EQ(cached_orders()[0]["orderId"], entry->order_id());
}

// Results are handed to the panel directly, so no broker or worker takes part and the order of the
// rows is exactly as written.
TEST_F(LiveOrdersPanelTest, ResultsKeepFirstSeenOrderAndRowsWithoutIdReachOnlyThePhone) {
  auto& p = make_panel(nullptr);
  // Starts from the blank row so that each key is present, then sets the two that matter here.
  auto row = [](Json id, const char* status) {
    Json r = extract_order_row(nullptr);
    r["order_id"] = id;
    r["status"] = status;
    return r;
  };
  p.apply_result(Json::array({row(5, "Submitted"), row(nullptr, "ApiPending"), row(3, "Submitted")}));
  // Three rows came in but only two lines appear, since a line is found by its id and the middle
  // row has none. The phone's list keeps all three, in the order they came.
  EXPECT_EQ(p.shown_ids(), (std::vector<int>{5, 3}));
  EXPECT_EQ(p.count_label()->text(), "2 orders");
  ASSERT_EQ(cached_orders().size(), 3u);
  EXPECT_TRUE(cached_orders()[1]["orderId"].is_null());
  // A newcomer goes last; the same id twice shares one line showing the last.
  p.apply_result(Json::array({row(9, "Submitted"), row(3, "Submitted"), row(5, "PreSubmitted"), row(5, "PendingCancel")}));
  // The second result came as 9, 3, 5, 5, yet 5 and 3 keep the places they got first and 9 is
  // added at the end, so lines do not jump between polls.
  EXPECT_EQ(p.shown_ids(), (std::vector<int>{5, 3, 9}));
  EXPECT_EQ(line(5)->status_badge()->text(), "PendingCancel");
  p.apply_result(Json::array({row(3, "Submitted")}));
  // Lines whose id is not in the new result are removed, here 5 and 9.
  EXPECT_EQ(p.shown_ids(), (std::vector<int>{3}));
  EXPECT_EQ(p.count_label()->text(), "1 order");
}

TEST_F(LiveOrdersPanelTest, AfterStopNeitherTheTimerNorRefreshPolls) {
  connected_bridge();
  // Built without make_panel() because the panel's own timer has to run here; with an interval of
  // 50 ms the first result comes without a call to start_poll().
  panel = std::make_unique<LiveOrdersPanel>(bridge.get(), &phone_cache, threads, 50);
  ASSERT_TRUE(qt_wait_until([&] { return panel->results_applied() > 0; }, std::chrono::seconds(60)));
  panel->stop();
  // A poll begun before stop() may still be under way. It has to end, and its queued events have
  // to be handled, before the count is taken, or a late result would look like a new poll.
  ASSERT_TRUE(qt_wait_until([&] { return !panel->poll_running(); }, std::chrono::seconds(60)));
  test::qt_drain();
  const int applied = panel->results_applied();
  EXPECT_FALSE(panel->timer()->isActive());
  QTest::mouseClick(panel->refresh_button(), Qt::LeftButton);
  EXPECT_FALSE(panel->poll_running());
  EXPECT_FALSE(panel->start_poll());
  test::qt_drain();
  // Equal only if neither the click, the direct call nor the timer led to another result.
  EXPECT_EQ(panel->results_applied(), applied);
  EXPECT_EQ(panel->refresh_button()->toolTip(), "Refresh now");
}

TEST_F(LiveOrdersPanelTest, CancelSendsOncePerOrderAndLogsEachOutcome) {
  connected_bridge();
  auto call = sc.spxw(5800, "C");
  // Both BUY limits, 1.50 and 1.40, are below the ask of 2.20, so the orders stay open to be
  // cancelled.
  sc.quote(call, 2.00, 2.20);
  auto a = bridge->place_order(call, test::limit_order("BUY", 1, 1.50, "a")).value_or(nullptr);
  auto b = bridge->place_order(call, test::limit_order("BUY", 1, 1.40, "b")).value_or(nullptr);
  ASSERT_TRUE(a && b);
  auto& p = make_panel(bridge.get());
  poll();
  // Counts the cancels that reached the exchange, which tells a request really sent from one
  // stopped earlier.
  auto cancels = [&] { return sc.exchange.journal("cancel_order").size(); };
  const std::string a_id = std::to_string(a->order_id());

  QTest::mouseClick(line(a->order_id())->cancel_button(), Qt::LeftButton);
  // The cancel runs on a worker, so its log line can be expected only once the order is no longer
  // marked as in flight.
  ASSERT_TRUE(wait_until([&] { return !p.cancel_in_flight(a->order_id()); }, std::chrono::seconds(60)));
  EXPECT_TRUE(logs.contains("Order #" + a_id + " cancel sent from Live Orders panel"));
  EXPECT_EQ(cancels(), 1u);

  // Done at the broker now: refused, and the button stays for another try.
  ASSERT_TRUE(wait_until([&] { return a->status() == "Cancelled"; }));
  // No poll has run since the cancel, so the line of the finished order is still there and its
  // button can be clicked.
  QTest::mouseClick(line(a->order_id())->cancel_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return !p.cancel_in_flight(a->order_id()); }, std::chrono::seconds(60)));
  EXPECT_TRUE(logs.contains("Order #" + a_id + " cancel failed — may already be filled/cancelled"));
  EXPECT_TRUE(line(a->order_id())->cancel_button()->isEnabled());
  // Still 1: the second try was refused before it reached the exchange.
  EXPECT_EQ(cancels(), 1u);

  // A second click while the first cancel waits at the gateway sends nothing.
  probe->hang("cancel_order");
  QTest::mouseClick(line(b->order_id())->cancel_button(), Qt::LeftButton);
  // Holds right after the click, without waiting, so the mark is set on the GUI thread before the
  // worker has done anything.
  ASSERT_TRUE(p.cancel_in_flight(b->order_id()));
  // Waits until the worker is really inside the held call, so that the second click falls in the
  // middle of the first cancel.
  ASSERT_TRUE(wait_until([&] { return probe->hanging("cancel_order"); }, std::chrono::seconds(60)));
  QTest::mouseClick(line(b->order_id())->cancel_button(), Qt::LeftButton);
  probe->release();
  ASSERT_TRUE(wait_until([&] { return !p.cancel_in_flight(b->order_id()); }, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_until([&] { return cancels() >= 2u; }, std::chrono::seconds(60)));
  // A wrongly started third cancel would run on one of these workers. Joining them first means
  // that it would be in the count below.
  threads.join_all();
  EXPECT_EQ(cancels(), 2u);
}

// The same fixture with a clock that moves only by advance(), so a request to the broker stays
// unanswered for as long as a test needs.
class FrozenOrdersPanelTest : public LiveOrdersPanelTest {
 protected:
  FrozenOrdersPanelTest()
      : LiveOrdersPanelTest(VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START}) {}
  // The clock is held: connect while moving it on by hand.
  void connect_by_hand() {
    make_bridge();
    std::atomic<bool> done{false};
    // connect() waits on the held clock, so it runs on its own thread while the loop below moves
    // time on.
    std::thread t([&] {
      EXPECT_TRUE(bridge->connect(4002));
      done = true;
    });
    EXPECT_TRUE(wait_until([&] {
      if (done) return true;
      sc.clock.advance(0.05);
      return false;
    }, std::chrono::seconds(60)));
    // The thread refers to `done` on this stack frame, so it must end before the function returns.
    t.join();
  }
};

TEST_F(FrozenOrdersPanelTest, AFrozenBrokerNeitherFreezesThePanelNorStartsASecondPoll) {
  connect_by_hand();
  auto& p = make_panel(bridge.get());
  // Starts as true, so the check for false below fails if the second start_poll() was never
  // reached.
  bool second = true;
  auto outcome = test::probe_responsiveness(p, sc.exchange, sc.clock, [&] {
    // A failed assertion inside the lambda leaves only the lambda; the test goes on to the checks
    // below.
    ASSERT_TRUE(p.start_poll());
    second = p.start_poll();  // dropped while the first one waits
  });
  EXPECT_TRUE(outcome.ok()) << outcome.describe();
  EXPECT_FALSE(second);
  // The answer comes once the broker's time moves on.
  EXPECT_TRUE(qt_wait_until([&] {
    // Time has to be moved by hand in each pass, while the Qt-aware wait also lets the finished
    // poll deliver its result.
    sc.clock.advance(0.5);
    return p.results_applied() > 0;
  }, std::chrono::seconds(60)));
}

TEST_F(FrozenOrdersPanelTest, AResultForAPanelAlreadyGoneIsDropped) {
  connect_by_hand();
  make_panel(bridge.get());
  sc.exchange.freeze();
  // Counted before the poll starts. When the number rises above it, the poll's worker is waiting
  // on the clock inside its request, so the panel is destroyed with a poll truly under way.
  const int idle = sc.clock.waiters();
  ASSERT_TRUE(panel->start_poll());
  ASSERT_TRUE(wait_until([&] { return sc.clock.waiters() > idle; }, std::chrono::seconds(60)));
  // Marks the cache with one order. The exchange has none in this test, so a result published by
  // the old poll would replace the mark with an empty list.
  phone_cache.update(mobile::KEY_ORDERS, Json::array({{{"orderId", 1}}}));
  // The poll's worker is still waiting at this point and outlives the panel that started it.
  panel.reset();
  sc.exchange.unfreeze();
  std::atomic<bool> joined{false};
  // join_all() blocks this thread while the worker waits for time to pass, so another thread has
  // to move the held clock or neither would end.
  std::thread mover([&] {
    while (!joined) {
      sc.clock.advance(0.5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  threads.join_all();
  // Set only after the workers are done, since the clock must keep moving until then.
  joined = true;
  mover.join();
  // Handles whatever the finished worker left queued for the GUI thread, so a late publish would
  // show up in the check below.
  test::qt_drain();
  EXPECT_EQ(cached_orders().size(), 1u);  // nothing published for the panel that went
}

}  // namespace
}  // namespace morvane::ui

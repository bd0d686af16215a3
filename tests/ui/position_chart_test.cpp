// The position chart over a market-data connection on the simulated exchange
// (the waiting text, bars picked up by the polls, the end of polling), and
// the window kept responsive with the broker frozen while an edit or a chart
// request waits on it.
#include <gtest/gtest.h>

#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include "app/services.h"
#include "broker/client_factory.h"
#include "broker/sim_client.h"
#include "marketdata/market_data_cache.h"
#include "marketdata/market_data_connection.h"
#include "storage/local_db.h"
#include "support/qt_wait.h"
#include "support/sim_gateway_process.h"
#include "support/trade_rows.h"
#include "ui/panels/live_orders_panel.h"
#include "support/responsiveness_probe.h"
#include "ui/dashboard_fixture.h"
#include "ui/dialogs/tp_sl_edit_dialog.h"
#include "ui/widgets/spx_chart.h"
#include "ui/widgets/toast.h"

namespace morvane::ui {
namespace {

using test::qt_wait_until;

// The dashboard's services with a data connection on the same exchange.
void with_market_data(app::ServicesOptions& o) {
  // The factory below is stored and called later, so it captures copies and pointers and never the
  // options reference itself.
  auto client = o.broker_client;
  SettingsStore* settings = o.settings;
  Clock* clock = o.clock;
  o.make_market_data = [client, settings, clock](MarketDataConnection::PortGetter port, market_data_cache::Cache& cache) {
    return std::make_unique<MarketDataConnection>(std::move(port), *settings, client, *clock, cache);
  };
}

void enable_editor(Settings& s) { s.set("feature_tp_sl_editor", true); }

// The mark price of 2.15 is what the chart's last-price text is later checked against.
Json summary(const std::string& id, const std::string& expiry, double strike) {
  return Json{{"signal_id", id}, {"symbol", "SPXW"}, {"expiry", expiry}, {"strike", strike},
              {"right", "C"},    {"qty", 1},         {"mark_price", 2.15}};
}

// Bars 300 seconds apart, each 0.1 above the one before: from 3.0 the second one opens and closes
// at 3.1 and spans 3.05 to 3.15. Callers tell sets apart by their number of bars.
market_data_cache::Bars some_bars(int n, double from) {
  market_data_cache::Bars bars;
  for (int i = 0; i < n; ++i) bars.push_back({1773154800 + 300 * i, from + i * 0.1, from + i * 0.1 + 0.05,
                                              from + i * 0.1 - 0.05, from + i * 0.1});
  return bars;
}

// Borrowed pointers into a dialog that the window manages; they are null if no dialog opened and
// must not be used once it is deleted.
struct ChartDialog {
  QDialog* dialog = nullptr;
  SPXChart* chart = nullptr;
  QTimer* poll = nullptr;
};
// The tracker's own summaries replace the window's list whenever they change,
// so the list the chart looks in is set just before the request.
ChartDialog open_chart(MainWindow& w, const Json& positions, const QString& id) {
  w.positions_raw_cache = positions;
  w.on_chart_requested(id);
  ChartDialog c;
  c.dialog = w.chart_dialog.data();
  // An unknown id opens no dialog, and the searches below would go through a null pointer.
  if (!c.dialog) return c;
  c.chart = c.dialog->findChild<SPXChart*>("positionChart");
  c.poll = c.dialog->findChild<QTimer*>("chartPoll");
  return c;
}

TEST(PositionChart, WaitsForBarsPicksThemUpByPollingAndStopsAfterSix) {
  test::Dashboard d({}, true, {}, false, {}, with_market_data);
  auto& w = *d.window;
  MarketDataConnection* md = d.services->market_data.get();
  ASSERT_NE(md, nullptr);
  ASSERT_TRUE(test::wait_until([&] { return md->connected(); }, std::chrono::seconds(60)));
  const std::string today = d.sc.exchange.today();
  // The second entry has an empty signal_id, so its dialog can be found only if the lookup falls
  // back to "id".
  const Json positions = Json::array({summary("chart-live-0001", today, 5800.0),
                                      Json{{"signal_id", ""}, {"id", "chart-by-id"}, {"symbol", "SPXW"},
                                           {"expiry", today}, {"strike", 5810.0}, {"right", "C"}}});

  // A position that left the cache opens nothing.
  EXPECT_EQ(open_chart(w, positions, "chart-gone-0001").dialog, nullptr);

  // The real request: its bars reach the cache and the polls show them.
  const int requests = d.sc.exchange.count("historical_bars");
  auto live = open_chart(w, positions, "chart-live-0001");
  ASSERT_NE(live.dialog, nullptr);
  ASSERT_NE(live.chart, nullptr);
  EXPECT_EQ(live.dialog->windowTitle(), "Chart — SPXW 5800.0C " + QString::fromStdString(today));
  EXPECT_EQ(live.dialog->size(), QSize(560, 360));
  // Modal, yet the request returned while the dialog was open, which lets the test go on driving
  // it.
  EXPECT_TRUE(live.dialog->isModal());
  EXPECT_EQ(live.dialog->findChild<QLabel*>("chartTitle")->text(), "SPXW 5800.0C " + QString::fromStdString(today));
  ASSERT_TRUE(qt_wait_until([&] { return live.chart->closes().size() >= 2; }, std::chrono::seconds(60)));
  // The count was taken before the request, so a rise shows that the chart asked the exchange.
  EXPECT_GT(d.sc.exchange.count("historical_bars"), requests);
  EXPECT_TRUE(live.chart->last_price_text().contains("2.15")) << live.chart->last_price_text().toStdString();
  live.dialog->reject();
  // Closing has to stop the timer, or it would go on polling for a dialog nobody sees.
  EXPECT_FALSE(live.poll->isActive());

  // Bars that come late: shown by the poll after they arrive, and after six
  // polls nothing new is picked up.
  d.sc.exchange.stall_requests("historical_bars", true);
  auto late = open_chart(w, positions, "chart-by-id");
  ASSERT_NE(late.dialog, nullptr);
  EXPECT_NE(late.dialog, live.dialog);
  // The stalled request can't deliver, and no earlier chart has filled the cache for strike 5810.
  EXPECT_EQ(late.chart->closes().size(), 0u);  // the waiting text
  ASSERT_TRUE(late.poll->isActive());
  EXPECT_EQ(late.poll->interval(), 1000);
  // Must be built from the same symbol, expiry, strike and right as the position, or the polls
  // would look under another key.
  const std::string key = market_data_cache::make_key("SPXW", today, 5810.0, "C");
  // With a poll each second, 2.5 s falls between the second and third, so the bars miss the first
  // polls but arrive well before the sixth.
  QTimer::singleShot(2500, [&] { d.services->market_cache.set_contract_bars(key, some_bars(5, 3.0)); });
  ASSERT_TRUE(qt_wait_until([&] { return late.chart->closes().size() == 5; }));
  // Finding bars doesn't end the polling; a later poll may bring more.
  EXPECT_TRUE(late.poll->isActive());
  ASSERT_TRUE(qt_wait_until([&] { return !late.poll->isActive(); }));
  // Eight bars instead of five, so a poll after the last one would show up as a changed count.
  d.services->market_cache.set_contract_bars(key, some_bars(8, 4.0));
  test::qt_drain();
  EXPECT_EQ(late.chart->closes().size(), 5u);
  late.dialog->reject();
  d.sc.exchange.stall_requests("historical_bars", false);
  // Lifting the stall lets the hanging request return, and its worker must end before the
  // dashboard is torn down.
  EXPECT_TRUE(qt_wait_until([&] { return w.workers_running() == 0; }, std::chrono::seconds(60)));
}


TEST(PositionChart, WithTheBrokerFrozenAnEditAndAChartLeaveTheWindowResponsive) {
  test::Dashboard d(enable_editor, true, {}, false, {}, with_market_data,
                    VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START});
  auto& w = *d.window;
  const std::string id = "frozen-edit-0001";
  {
    // The clock was created without automatic advance, so opening the trade and connecting happen
    // under this guard. It ends with the block, before the broker is frozen.
    auto moving = d.moving_clock();
    d.open_trade(id, 5800, 1, 2.00);
    ASSERT_TRUE(test::wait_until([&] { return d.services->market_data->connected(); }, std::chrono::seconds(60)));
  }
  const Json positions = Json::array({summary(id, d.sc.exchange.today(), 5800.0)});

  w.open_tp_sl_editor(QString::fromStdString(id), "sl");
  auto* dlg = qobject_cast<TpSlEditDialog*>(w.tp_sl_dialog.data());
  ASSERT_NE(dlg, nullptr);
  // Turns null when the dialog is deleted, which lets the test tell a closed dialog from a
  // destroyed one without touching a stale pointer.
  QPointer<TpSlEditDialog> guard(dlg);
  QSignalSpy finished(dlg, &QDialog::finished);
  {
    // The broker stays frozen until this object goes out of scope, so everything in the block
    // happens while the call hangs.
    test::StuckBrokerCall stuck(d, 5955);
    // The edit is submitted from inside the probe, so the window is measured while the broker call
    // is pending.
    const auto outcome = test::probe_responsiveness(w, d.sc.exchange, d.sc.clock, [&] {
      dlg->price_field()->setValue(1.30);
      dlg->submit_button()->click();
    });
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    // Still waiting for the broker: Cancel closes the dialog at once.
    ASSERT_TRUE(dlg->busy());
    dlg->cancel_button()->click();
    EXPECT_FALSE(dlg->isVisible());
    // This is the end reported by Cancel; the success that comes later adds a second one.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(guard.isNull());  // kept while its worker runs
  }
  // The late success still toasts over the window and accepts once more.
  {
    auto moving = d.moving_clock();
    // The first signal came from Cancel, the second from the broker's late answer. The failure
    // text goes through the guard, since the dialog may be deleted by then.
    ASSERT_TRUE(qt_wait_until([&] { return finished.count() == 2; }, std::chrono::seconds(60)))
        << (guard ? guard->status_label()->text().toStdString() : std::string("gone"));
    EXPECT_EQ(finished[1][0].toInt(), QDialog::Accepted);
    bool toasted = false;
    // The toast is looked up under the main window because the dialog is already closed. Entries
    // can be null, hence the check in the loop.
    for (const auto& t : _active_toasts()[&w])
      if (t && t->message_label()->text() == "SL updated") toasted = true;
    EXPECT_TRUE(toasted);
    EXPECT_TRUE(qt_wait_until([&] { return guard.isNull(); }));
    // Cancel closed the dialog but didn't call back the edit: the new price still reaches the
    // database.
    EXPECT_DOUBLE_EQ(d.row(id).value("sl_price", 0.0), 1.30);
    EXPECT_TRUE(qt_wait_until([&] { return w.workers_running() == 0; }, std::chrono::seconds(60)));
  }

  {
    test::StuckBrokerCall stuck(d, 5960);
    const auto outcome = test::probe_responsiveness(w, d.sc.exchange, d.sc.clock, [&] {
      w.positions_raw_cache = positions;
      w.on_chart_requested(QString::fromStdString(id));
    });
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    ASSERT_FALSE(w.chart_dialog.isNull());
    // The dialog has to appear at once, before any bars, for the request behind it is still stuck.
    EXPECT_TRUE(w.chart_dialog->isVisible());
    // Closed with its request still hanging, so the worker outlasts the dialog and is awaited
    // below.
    w.chart_dialog->reject();
  }
  // Lives to the end of the test, so that time passes while the released request finishes.
  auto moving = d.moving_clock();
  EXPECT_TRUE(qt_wait_until([&] { return w.workers_running() == 0; }, std::chrono::seconds(60)));
}

// One edit and one chart through the socket client against the simulated
// gateway program: the primary bridge and the data connection both on it.
TEST(PositionChart, AnEditAndAChartReachTheGatewayProgramOverTheWire) {
  const std::string start = std::to_string(static_cast<long>(test::SCENARIO_START));
  // Declared before the dashboard and therefore destroyed after it, so the gateway is still
  // running while the dashboard disconnects.
  test::SimGatewayProcess gw(MORVANE_SIMGW_PATH, {"--start", start, "--accounts", "DU1234567=100000"});
  // The gateway is a separate process, so its output goes into the failure messages to explain
  // what happened there.
  ASSERT_TRUE(gw.ready()) << gw.output();
  const int port = gw.port();
  test::Dashboard d(enable_editor, true, {}, false, {}, [port](app::ServicesOptions& o) {
    // A virtual clock can't be shared with another process, so both connections here run on system
    // time.
    o.clock = &system_clock();
    o.broker_client = [] { return broker::make_tws_client(); };
    o.pinned_port = port;
    SettingsStore* settings = o.settings;
    // Ignores the offered port getter and uses the gateway's fixed port, as the primary bridge
    // does through pinned_port.
    o.make_market_data = [settings, port](MarketDataConnection::PortGetter, market_data_cache::Cache& cache) {
      return std::make_unique<MarketDataConnection>([port] { return port; }, *settings,
                                                    [] { return broker::make_tws_client(); }, system_clock(), cache);
    };
  });
  auto& w = *d.window;
  // The bridge must be connected by the time the dashboard is built, while the data connection may
  // still be coming up and gets a wait.
  ASSERT_TRUE(d.services->ib->connected()) << gw.output();
  MarketDataConnection* md = d.services->market_data.get();
  ASSERT_TRUE(test::wait_until([&] { return md->connected(); }, std::chrono::seconds(60))) << gw.output();

  // A held call with both exits at the gateway, and its trade row.
  const std::string expiry = gw.control({{"cmd", "today"}})["result"];
  const std::string id = "wire-edit-000001";
  auto call = d.services->ib->qualify_contract("SPXW", expiry, 5800, "C");
  ASSERT_TRUE(call.has_value());
  // The market around 2.00 lies between the stop at 1.50 and the target at 3.00, so neither exit
  // fires during the test.
  ASSERT_TRUE(gw.control({{"cmd", "set_quote"}, {"con_id", call->con_id}, {"bid", 1.95}, {"ask", 2.05}}).value("ok", false));
  // The average cost is per contract: 2.00 x 100 = 200, in line with the fill price in the trade
  // row.
  ASSERT_TRUE(gw.control({{"cmd", "set_position"}, {"account", "DU1234567"}, {"con_id", call->con_id}, {"qty", 1},
                          {"avg_cost", 200.0}})
                  .value("ok", false));
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The position comes back over the socket, so it is polled; a failed query counts as
        // nothing there yet.
        for (const auto& p : d.services->ib->get_positions().value_or({}))
          if (p.contract.con_id == call->con_id && p.position == 1) return true;
        return false;
      },
      std::chrono::seconds(60)));
  auto exit = [&](const std::string& side, double price) {
    // The stop order's limit lies 0.1 under its trigger: 1.50 gives 1.40, which leaves room to
    // fill in a falling market.
    broker::Order o = side == "tp" ? test::limit_order("SELL", 1, price)
                                   : test::stop_limit_order("SELL", 1, price, price - 0.1);
    o.open_close = "C";
    o.tif = "GTC";
    // The id is exactly 16 characters long, so the reference holds all of it, as in
    // wire-edit-000001_sl. The group takes the first eight, signal_wire-edi, and must match the
    // trade row.
    o.order_ref = id.substr(0, 16) + "_" + side;
    o.oca_group = "signal_" + id.substr(0, 8);
    // Type 1 cancels the rest of the group when one order fills, so target and stop can't both
    // sell the one contract.
    o.oca_type = 1;
    return d.services->ib->place_order(*call, o).value_or(nullptr);
  };
  auto tp = exit("tp", 3.00);
  auto sl = exit("sl", 1.50);
  ASSERT_TRUE(tp && sl);
  const double now = system_clock().now();
  // The row carries the order ids and the group just used at the gateway; with other ids the
  // stored trade would not belong to the working orders.
  test::insert_trade_row(*d.services->db,
                         {{"signal_id", id}, {"strategy_id", "alpha"}, {"expiry", expiry}, {"strike", 5800.0},
                          {"right", "C"}, {"entry_price", 2.0}, {"fill_price", 2.0}, {"fill_qty", 1},
                          {"quantity_requested", 1}, {"state", "monitoring"}, {"tp_order_id", tp->order_id()},
                          {"sl_order_id", sl->order_id()}, {"tp_price", 3.0}, {"sl_price", 1.5},
                          {"oca_group", "signal_" + id.substr(0, 8)}, {"created_at", timeutil::iso_utc(now - 120)},
                          {"fill_time", timeutil::iso_utc(now - 100)}});

  w.open_tp_sl_editor(QString::fromStdString(id), "sl");
  auto* dlg = qobject_cast<TpSlEditDialog*>(w.tp_sl_dialog.data());
  ASSERT_NE(dlg, nullptr);
  QSignalSpy finished(dlg, &QDialog::finished);
  dlg->price_field()->setValue(1.30);
  dlg->submit_button()->click();
  ASSERT_TRUE(qt_wait_until([&] { return finished.count() == 1; }, std::chrono::seconds(60)))
      << dlg->status_label()->text().toStdString() << gw.output();
  EXPECT_EQ(finished[0][0].toInt(), QDialog::Accepted);
  EXPECT_DOUBLE_EQ(d.row(id).value("sl_price", 0.0), 1.30);
  bool at_gateway = false;
  // Reads the orders back through the bridge, because the database row alone would not prove that
  // the change arrived.
  for (const auto& row : poll_open_orders(d.services->ib.get())) {
    const std::string ref = row.value("ref", "");
    // The edited stop goes by a reference ending in _sl_edit. Its trigger is compared within a
    // cent rather than for equality, since it is a floating-point value that went over the wire.
    if (ref == id.substr(0, 16) + "_sl_edit" && row.value("aux_price", 0.0) > 1.29 && row.value("aux_price", 0.0) < 1.31)
      at_gateway = true;
  }
  EXPECT_TRUE(at_gateway);

  // The chart asks the gateway for the contract's bars and draws them.
  auto chart = open_chart(w, Json::array({summary(id, expiry, 5800.0)}), QString::fromStdString(id));
  ASSERT_NE(chart.dialog, nullptr);
  EXPECT_TRUE(qt_wait_until([&] { return chart.chart->closes().size() >= 2; }, std::chrono::seconds(60)));
  chart.dialog->reject();
  // No worker may still be using the connection when the dashboard and then the gateway go away.
  EXPECT_TRUE(qt_wait_until([&] { return w.workers_running() == 0; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace morvane::ui

// The option chain scanner over the real market-data connection on the
// simulated exchange: its texts, the search, the expiry selector, the
// six-strike window and its cells, a stalled lookup, and that closing it
// leaves no market-data line at the exchange. Also the dashboard's opener.
#include "ui/dialogs/chain_scanner_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <map>
#include <memory>

#include "broker/sim_client.h"
#include "common/threads.h"
#include "marketdata/market_data_connection.h"
#include "support/fake_settings.h"
#include "support/gui_app.h"
#include "support/probe_client.h"
#include "support/qt_wait.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "ui/panels/equity_trade_panel.h"

namespace morvane::ui {
namespace {

using test::qt_wait_until;
using test::wait_until;

// Five times the real pace however many threads wait, so a loaded machine
// still answers a look-up within its wait.
VirtualClock::Options stepping_clock() {
  auto o = test::scenario_clock();
  // A step of 0.01 s for each 2 ms of real time is 10 ms against 2 ms, the factor of five.
  o.step = 0.01;
  o.real_slice_ms = 2;
  o.paced = true;
  return o;
}

// The order of the members matters: the cache takes the clock from sc, and conn comes last because
// it is built from the settings, clock, cache and probe above it, which must outlive it.
struct Data {
  test::GuiApp gui;
  test::SimScenario sc{stepping_clock()};
  test::FakeSettings settings;
  market_data_cache::Cache cache{sc.clock};
  std::shared_ptr<test::ProbeControl> probe = std::make_shared<test::ProbeControl>();
  WorkerThreads tasks;  // joined before the connection goes
  std::unique_ptr<MarketDataConnection> conn;

  Data() {
    // The connection gets a factory and not a client. Clients made by it share one probe control,
    // so a test can hold or count calls without knowing which client makes them.
    conn = std::make_unique<MarketDataConnection>(
        [] { return 0; }, settings, [this] { return std::make_unique<test::ProbeClient>(sc.exchange, probe); },
        sc.clock, cache);
  }
  ~Data() {
    // The order is needed: a call still held by the probe would keep its worker from ending and
    // join_all() from returning, and the workers use the connection, so it goes last.
    probe->release();
    tasks.join_all();
    conn.reset();
  }
  // False means that the link did not come up in time; callers assert on it before they build a
  // dialog.
  bool up() {
    conn->start();
    return wait_until([&] { return conn->connected(); });
  }
  // Market-data lines of the data link still open at the exchange, by contract id.
  std::map<long, int> open_lines() const {
    // Requests add one and cancels take one away, so a contract requested twice and cancelled once
    // stays at 1.
    std::map<long, int> open;
    for (const auto& e : sc.exchange.journal()) {
      // The journal holds the entries of other clients too; 11 is the data link's id.
      if (e.client_id != 11) continue;
      if (e.kind == "req_mkt_data") ++open[e.contract.con_id];
      if (e.kind == "cancel_mkt_data") --open[e.contract.con_id];
    }
    // Balanced contracts are dropped, so an empty map means that no request is left without its
    // cancel.
    std::erase_if(open, [](const auto& kv) { return kv.second <= 0; });
    return open;
  }
};

TEST(ChainScannerTexts, CellsStrikesAndTheWindow) {
  const Json quote{{"strike", 190.0}, {"put", {{"bid", 1.2}, {"ask", 1.355}}}};
  // The quote has no "call" part, so both prices become dashes.
  EXPECT_EQ(chain_cell(quote, "call"), "— / —");
  EXPECT_EQ(chain_cell(quote, "put"), "1.20 / 1.35");  // rounded from the binary value
  EXPECT_EQ(chain_cell(Json{{"call", {{"bid", nullptr}, {"ask", 2.0}}}}, "call"), "— / 2.00");
  // A price that is not a number is treated like a missing one.
  EXPECT_EQ(chain_cell(Json{{"call", {{"bid", "x"}, {"ask", 2.0}}}}, "call"), "— / 2.00");
  EXPECT_EQ(chain_strike(5800.0), "5800");
  EXPECT_EQ(chain_strike(187.5), "187.5");
  // Strikes keep the decimals they need and lose trailing zeros, as 5800.0 above does.
  EXPECT_EQ(chain_strike(12.125), "12.125");
  // Up to six strikes are all kept, in rising order.
  EXPECT_EQ(chain_window({5, 1, 3, 2, 4}), (std::vector<double>{1, 2, 3, 4, 5}));
  std::vector<double> many;
  for (int i = 20; i >= 0; --i) many.push_back(100 + i);
  // The 21 strikes 100 to 120 arrive in falling order. Sorted, the middle one is 110 at index 10,
  // and the window takes three below it, itself and two above: 107 to 112.
  EXPECT_EQ(chain_window(many), (std::vector<double>{107, 108, 109, 110, 111, 112}));
  EXPECT_TRUE(chain_window({}).empty());
  EXPECT_EQ(chain_window({7}), (std::vector<double>{7}));
}

TEST(ChainScannerDialog, WithoutAConnectionItSaysSoAndABlankSearchOnlyEmptiesTheList) {
  test::GuiApp gui;
  WorkerThreads tasks;
  ChainScannerDialog d(nullptr, tasks);
  EXPECT_EQ(d.windowTitle(), "Option Chain Scanner");
  EXPECT_EQ(d.size(), QSize(560, 620));
  EXPECT_EQ(d.status_label()->text(),
            "Market-data connection not available — chain scanner is read-only and needs it.");
  EXPECT_EQ(d.search_field()->placeholderText(), "e.g. apple, tesla, SPY…");
  EXPECT_EQ(d.symbol_label()->text(), "—");
  EXPECT_EQ(d.table()->columnCount(), 3);
  EXPECT_EQ(d.table()->horizontalHeaderItem(1)->text(), "Strike");
  d.result_list()->addItem("stale");
  d.search_field()->setText("   ");
  // A blank search empties the list and stops before it looks at the connection, so the opening
  // text stays. "apple" below gets as far as the connection and brings the shorter message.
  d.search();
  EXPECT_EQ(d.result_list()->count(), 0);
  EXPECT_EQ(d.status_label()->text(),
            "Market-data connection not available — chain scanner is read-only and needs it.");
  d.search_field()->setText("apple");
  d.search();
  EXPECT_EQ(d.status_label()->text(), "Market-data connection not available.");
}

TEST(ChainScannerDialog, SearchPickExpiriesAndTheSixStrikeChainThenNoLineLeftOpen) {
  Data data;
  ASSERT_TRUE(data.up());
  // Held by pointer so that the dialog can be closed before the exchange's journal is read.
  auto d = std::make_unique<ChainScannerDialog>(data.conn.get(), data.tasks);
  EXPECT_EQ(d->status_label()->text(), "");
  d->search_field()->setText("  apple ");
  d->search_button()->click();
  // Set before click() returns; the result is applied later, while the wait turns the event loop.
  EXPECT_EQ(d->status_label()->text(), "Searching…");
  ASSERT_TRUE(qt_wait_until([&] { return !d->busy(); }));
  ASSERT_GE(d->result_list()->count(), 1);
  EXPECT_EQ(d->status_label()->text(), QString::number(d->result_list()->count()) + " result(s).");
  // The order of the results is not assumed; the symbol stored with the item decides.
  QListWidgetItem* aapl = nullptr;
  for (int i = 0; i < d->result_list()->count(); ++i)
    if (d->result_list()->item(i)->data(Qt::UserRole).toString() == "AAPL") aapl = d->result_list()->item(i);
  ASSERT_NE(aapl, nullptr);
  EXPECT_EQ(aapl->text(), "AAPL    APPLE INC    [NASDAQ]");

  d->pick(aapl);
  EXPECT_EQ(d->symbol_label()->text(), "AAPL");
  EXPECT_EQ(d->status_label()->text(), "Loading expiries…");
  // Picking a symbol loads its expiries and then, with no further action, the chain of the first
  // one. Both conditions are needed, since busy() alone does not tell that a chain was applied.
  ASSERT_TRUE(qt_wait_until([&] { return d->chains_applied() == 1 && !d->busy(); }))
      << d->status_label()->text().toStdString();
  const auto expiries = data.conn->get_option_expiries("AAPL");
  ASSERT_FALSE(expiries.empty());
  EXPECT_EQ(d->expiry_box()->count(), std::min<int>(CHAIN_MAX_EXPIRIES, static_cast<int>(expiries.size())));
  EXPECT_EQ(d->expiry_box()->itemText(0), expiry_display(expiries[0]));
  EXPECT_EQ(d->expiry_box()->currentIndex(), 0);

  auto strikes = data.conn->get_option_strikes("AAPL", expiries[0]);
  // The expected rows come from the same chain_window() whose results are pinned in the texts
  // test.
  const auto window = chain_window(strikes);
  ASSERT_EQ(d->table()->rowCount(), static_cast<int>(window.size()));
  for (int r = 0; r < d->table()->rowCount(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(d->table()->item(r, 1)->text(), chain_strike(window[r]));
    // Prices may be missing while quotes arrive, so just the form of the cell is checked.
    EXPECT_TRUE(d->table()->item(r, 0)->text().contains(" / "));
    EXPECT_EQ(d->table()->item(r, 0)->foreground().color(), QColor("#4ade80"));
    EXPECT_EQ(d->table()->item(r, 2)->foreground().color(), QColor("#ff6b6b"));
    EXPECT_EQ(d->table()->item(r, 0)->textAlignment(), Qt::AlignCenter);
  }
  EXPECT_EQ(d->status_label()->text().toStdString(),
            std::to_string(window.size()) + " strikes • AAPL " + expiries[0]);

  // Another expiry chosen by the user loads its chain.
  if (d->expiry_box()->count() > 1) {
    d->expiry_box()->setCurrentIndex(1);
    // Qt emits activated() when a user chooses an entry and not for setCurrentIndex(), so the test
    // emits it itself.
    Q_EMIT d->expiry_box()->activated(1);
    EXPECT_EQ(d->status_label()->text(), "Loading chain…");
    ASSERT_TRUE(qt_wait_until([&] { return d->chains_applied() == 2 && !d->busy(); }));
    EXPECT_TRUE(d->status_label()->text().endsWith(QString::fromStdString(" AAPL " + expiries[1])));
  }
  d.reset();
  EXPECT_TRUE(data.open_lines().empty());
}

TEST(ChainScannerDialog, AStalledSearchLeavesTheLoopTurningAndASecondSearchSendsNothing) {
  Data data;
  ASSERT_TRUE(data.up());
  ChainScannerDialog d(data.conn.get(), data.tasks);
  // Calls made while connecting must not count towards the single one expected below.
  data.probe->clear_counts();
  // Must be set before the search starts, or the lookup could answer at once.
  data.probe->hang("matching_symbols");
  d.search_field()->setText("apple");
  d.search();
  // Waits until the call is really held in the client, so that what follows happens during the
  // stall.
  ASSERT_TRUE(qt_wait_until([&] { return data.probe->hanging("matching_symbols"); }));
  bool turned = false;
  // A zero timer fires when the event loop runs. Had the search blocked the GUI thread, this would
  // stay false.
  QTimer::singleShot(0, &d, [&] { turned = true; });
  ASSERT_TRUE(qt_wait_until([&] { return turned; }));
  EXPECT_FALSE(d.search_button()->isEnabled());
  EXPECT_EQ(d.status_label()->text(), "Searching…");
  d.search_button()->click();
  // Clicking a disabled button does nothing, so calling search() directly tests the dialog's own
  // guard as well.
  d.search();
  data.probe->release();
  ASSERT_TRUE(qt_wait_until([&] { return !d.busy(); }));
  // Anything a second search might have queued gets its turn before the calls are counted.
  test::qt_drain();
  EXPECT_EQ(data.probe->calls("matching_symbols"), 1);
  EXPECT_TRUE(d.search_button()->isEnabled());
}

}  // namespace
}  // namespace morvane::ui

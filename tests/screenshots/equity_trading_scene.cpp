// The equity trade panel and the option chain scanner over the market-data
// and manual trading connections on a simulated exchange of their own: the
// stock form with a picked underlying and two positions, the option form
// with its parameters loaded and a limit, the open suggestion list, and the
// scanner without a connection and with a chain.
#include <QComboBox>
#include <QCompleter>
#include <QLineEdit>
#include <QListWidget>
#include <QAbstractItemView>
#include <QDoubleSpinBox>
#include <QLabel>

#include "broker/sim_client.h"
#include "common/threads.h"
#include "equity/manual_trade_connection.h"
#include "marketdata/market_data_connection.h"
#include "screenshots/scene.h"
#include "support/fake_settings.h"
#include "support/qt_wait.h"
#include "support/sim_scenario.h"
#include "support/wait_until.h"
#include "ui/dialogs/chain_scanner_dialog.h"
#include "ui/panels/equity_trade_panel.h"

namespace morvane::shots {
namespace {

// Works the trade panel and the chain scanner through real connection objects whose clients talk
// to a simulated exchange, and saves a picture at each stop. An action on a widget starts work
// whose answer is applied later and raises a counter; the scene waits for that counter before it
// grabs. The counters add up over a panel's life, so the steps depend on their order. Each of the
// two scene functions has its own Links, and thus its own exchange, clock and connections.
constexpr const char* ACCOUNT = "DU1234567";

// Five times the real pace however many threads wait, so a loaded machine
// still answers a look-up within its wait.
VirtualClock::Options stepping_clock() {
  auto o = test::scenario_clock();
  // 0.01 s of virtual time for each 2 ms slice of real time is 10 / 2, the factor of five.
  o.step = 0.01;
  o.real_slice_ms = 2;
  o.paced = true;
  return o;
}

struct Links {
  test::SimScenario sc{stepping_clock()};
  test::FakeSettings settings;
  market_data_cache::Cache cache{sc.clock};
  WorkerThreads tasks;  // joined before the connections go
  std::unique_ptr<MarketDataConnection> data;
  std::unique_ptr<equity::ManualTradeConnection> manual;
  Links() {
    // Each call makes a new client on the same exchange, so both connections see the same
    // positions and prices. It captures this, so a Links object must stay where it was built.
    auto factory = [this] { return std::make_unique<broker::SimClient>(sc.exchange); };
    data = std::make_unique<MarketDataConnection>([] { return 0; }, settings, factory, sc.clock, cache);
    manual = std::make_unique<equity::ManualTradeConnection>([] { return 0; }, settings, factory, sc.clock);
  }
  // Members are destroyed in reverse order, which would take the connections away before tasks.
  // Joining here first keeps a running task from using a connection that is gone.
  ~Links() {
    tasks.join_all();
    manual.reset();
    data.reset();
  }
};

void panel_states(SceneContext& ctx) {
  Links links;
  auto& ex = links.sc.exchange;
  // Both positions, 100 shares and a short put of 2 contracts, are set before the connections
  // start, so the first refresh already finds them.
  ex.set_position(ACCOUNT, *ex.underlying("AAPL"), 100, 187.25);
  ex.set_position(ACCOUNT, ex.option("MSFT", "20260313", 410, "P"), -2, 6.4);
  links.data->start();
  links.manual->start();
  ctx.check(test::wait_until([&] { return links.data->connected() && links.manual->connected(); }), "stock",
            "connections up");

  QWidget frame;
  frame.setStyleSheet(QStringLiteral("background: #161b22;"));
  frame.resize(520, 680);
  // The frame owns the panel and is declared after links, so the panel goes before the connections
  // it points to.
  auto* panel = new ui::EquityTradePanel(links.manual.get(), links.data.get(), links.tasks, &frame);
  panel->setGeometry(10, 10, 500, 660);
  // The second condition keeps a refresh still under way from changing the rows during the grab.
  ctx.check(test::qt_wait_until([&] { return panel->positions_applied() >= 1 && !panel->positions_busy(); }), "stock",
            "positions shown");

  panel->symbol_field()->setText("apple");
  panel->run_search(false);
  ctx.check(test::qt_wait_until([&] { return panel->searches_applied() == 1; }), "stock", "search answered");
  // Emits the completer's signal as if the entry had been picked, so the list need not be open.
  Q_EMIT panel->completer()->activated("AAPL — APPLE INC");
  // The price arrives some time after the pick, so the label is refreshed on every try until it
  // reads 190.00.
  test::qt_wait_until([&] {
    panel->update_underlying();
    return panel->underlying_label()->text().contains("190.00");
  });
  QImage stock = ctx.grab(frame);
  ctx.save(stock, "stock");
  ctx.expect_no_magenta(stock, "stock");
  ctx.expect_colors(stock, "stock",
                    {{"submit", QColor("#1f6feb")}, {"close", QColor("#b91c1c")}, {"row", QColor("#1a1f27")}});

  panel->type_box()->setCurrentIndex(1);
  ctx.check(test::qt_wait_until([&] { return panel->params_applied() == 1; }), "option_limit", "parameters loaded");
  panel->order_type_box()->setCurrentIndex(1);
  panel->limit_field()->setValue(4.35);
  QImage option = ctx.grab(frame);
  ctx.save(option, "option_limit");
  ctx.expect_no_magenta(option, "option_limit");
  ctx.expect_colors(option, "option_limit", {{"success banner text", QColor("#4ade80")}});

  panel->symbol_field()->setText("inc");
  panel->run_search(true);
  // The count is 2 because the search for apple was the first. The list must be visible as well,
  // since it is what gets grabbed.
  ctx.check(test::qt_wait_until([&] { return panel->searches_applied() == 2 && panel->completer()->popup()->isVisible(); }),
            "suggestions", "list open");
  test::qt_drain();
  ctx.save(ctx.grab_popup(*panel->completer()->popup()), "suggestions");
  panel->completer()->popup()->hide();

  panel->symbol_field()->setText("SPXW");
  // No wait follows, so the refusal must be on the panel by the time submit() returns.
  panel->submit();
  QImage refused = ctx.grab(frame);
  ctx.save(refused, "spx_refused");
  ctx.expect_colors(refused, "spx_refused", {{"error banner text", QColor("#ff6b6b")}});
}

void scanner_states(SceneContext& ctx) {
  {
    // Declared before the dialog so that it outlives it.
    WorkerThreads tasks;
    ui::ChainScannerDialog none(nullptr, tasks);
    QImage img = ctx.grab(none);
    ctx.save(img, "scanner_not_available");
    ctx.expect_no_magenta(img, "scanner_not_available");
  }
  Links links;
  links.data->start();
  ctx.check(test::wait_until([&] { return links.data->connected(); }), "scanner_chain", "data link up");
  ui::ChainScannerDialog d(links.data.get(), links.tasks);
  d.search_field()->setText("apple");
  d.search();
  ctx.check(test::qt_wait_until([&] { return !d.busy() && d.result_list()->count() > 0; }), "scanner_chain",
            "search answered");
  // Relies on the wait above having seen at least one result.
  d.pick(d.result_list()->item(0));
  ctx.check(test::qt_wait_until([&] { return d.chains_applied() == 1 && !d.busy(); }), "scanner_chain",
            "chain loaded");
  QImage img = ctx.grab(d);
  ctx.save(img, "scanner_chain");
  ctx.expect_no_magenta(img, "scanner_chain");
  ctx.expect_colors(img, "scanner_chain",
                    {{"calls", QColor("#4ade80")}, {"puts", QColor("#ff6b6b")}, {"search", QColor("#1f6feb")}});
}

void run(SceneContext& ctx) {
  panel_states(ctx);
  scanner_states(ctx);
}

const SceneRegistration reg("equity_trading", run);

}  // namespace
}  // namespace morvane::shots

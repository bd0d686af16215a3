// The dashboard's figures: one refresh over the simulator and a seeded
// database puts the same records in the labels, lists, chart and the
// phone's cache; the position view's sort and filter; the signal cards; the
// performance group over the trade database.
#include <QComboBox>
#include <condition_variable>
#include <mutex>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>

#include "broker/client_factory.h"
#include "common/text_format.h"
#include "positions/position_tracker.h"
#include "dashboard_fixture.h"
#include "support/sim_gateway_process.h"
#include "ui/panels/performance_panel.h"
#include "ui/widgets/pnl_chart.h"
#include "ui/widgets/position_row.h"

namespace morvane::ui {
namespace {

// Keeps the list's own order, so comparing the result also checks the order unless the caller
// sorts it first. An entry without a signal_id becomes "?", which fails the comparison instead of
// throwing.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.value("signal_id", std::string("?")));
  return out;
}

// Two open trades and one closed trade go through a single refresh, then each figure is read
// twice: from the window's widgets and from the snapshot the phone is served. Comparing the two
// sides catches a refresh that feeds only one of them.
TEST(DashboardData, ARefreshShowsAndPublishesTheSameFigures) {
  test::Dashboard d;
  d.open_trade("pos-call-1", 5800, 2, 2.00, "C");
  d.open_trade("pos-put-22", 5700, 1, 3.10, "P");
  const double now = d.sc.clock.now();
  // Created fifteen minutes and closed ten minutes before the scenario clock's present, not the
  // wall clock's, because the simulated services run on the scenario clock.
  test::insert_trade_row(*d.services->db,
                         {{"signal_id", "closed-1"}, {"strike", 5750.0}, {"right", "C"}, {"state", "closed"},
                          {"fill_price", 2.0}, {"exit_price", 2.6}, {"fill_qty", 1}, {"exit_reason", "tp_hit"},
                          {"created_at", timeutil::iso_utc(now - 900)}, {"closed_at", timeutil::iso_utc(now - 600)}});
  // The tracker's own summaries reach the list too: let it see both first.
  ASSERT_TRUE(test::wait_until([&] { return d.services->tracker->get_cached_summary().size() == 2; },
                               std::chrono::seconds(30)));
  // Delivers the events already queued for the window before the refresh begins, so summaries
  // posted by the tracker are not left to arrive in the middle of it.
  test::qt_drain();
  d.refresh();
  auto& w = *d.window;
  const auto snap = d.services->mobile_cache.get_snapshot();

  EXPECT_EQ(ids(w.positions_raw_cache).size(), 2u);
  // Sorted because this check is about which trades reached the phone, not in which order.
  std::vector<std::string> shown_ids = ids(*snap.positions);
  std::sort(shown_ids.begin(), shown_ids.end());
  EXPECT_EQ(shown_ids, (std::vector<std::string>{"pos-call-1", "pos-put-22"}));
  EXPECT_EQ(w.pos_group->title(), "Open Positions (2)");
  EXPECT_EQ(w.pos_list->row_count(), 2);
  EXPECT_TRUE(w.close_all_btn->isEnabled());

  EXPECT_EQ(ids(*snap.closed_trades), std::vector<std::string>{"closed-1"});
  EXPECT_EQ(w.closed_group->title(), "Today's Closed Positions (1)");
  EXPECT_EQ(w.closed_list->row_count(), 1);
  EXPECT_EQ(w.pnl_chart->points().size(), 2u);  // the start at 0 and the one trade

  // The label is checked against the account value in the snapshot rather than a fixed number, so
  // the test holds whatever equity the simulator reports.
  const double net = (*snap.account)["net_liquidation"].get<double>();
  EXPECT_EQ(w.acct_labels.at("net_liquidation")->text().toStdString(), text::money(net, 2));
  // One contract bought at 2.00 and sold at 2.60 makes 0.60 × 100 = 60 dollars. The two open
  // trades add nothing to this figure.
  EXPECT_NEAR((*snap.stats)["today_pnl"].get<double>(), 60.0, 1e-9);
  EXPECT_EQ(w.stat_labels.at("today_pnl")->text(), "$60.00");
  // dump() turns the JSON number into bare digits, which is the form the label shows.
  EXPECT_EQ(w.stat_labels.at("trades_executed")->text().toStdString(), (*snap.stats)["today_trades"].dump());
  EXPECT_GT(snap.timestamp, 0.0);
}

// Renaming the trade table away makes the queries on it fail while the broker side keeps working.
// The first refresh puts a real loss on screen, so the zeros after the second one prove that old
// figures are cleared and not merely that none were ever shown.
TEST(DashboardData, AFailingTradeDatabaseEmptiesItsFiguresWhileTheRestStillShows) {
  test::Dashboard d;
  const double now = d.sc.clock.now();
  test::insert_trade_row(*d.services->db,
                         {{"signal_id", "closed-2"}, {"strike", 5750.0}, {"right", "C"}, {"state", "closed"},
                          {"fill_price", 2.0}, {"exit_price", 1.5}, {"fill_qty", 1}, {"exit_reason", "sl_hit"},
                          {"created_at", timeutil::iso_utc(now - 900)}, {"closed_at", timeutil::iso_utc(now - 600)}});
  d.refresh();
  auto& w = *d.window;
  ASSERT_EQ(w.closed_list->row_count(), 1);
  // (1.50 − 2.00) × 1 × 100 = −50, with the minus sign after the dollar sign.
  ASSERT_EQ(w.stat_labels.at("today_pnl")->text(), "$-50.00");

  d.services->db->execute("PRAGMA legacy_alter_table = ON");  // the indexes and triggers stay as they are
  d.services->db->execute("ALTER TABLE trade_log RENAME TO trade_log_away");
  d.refresh();
  // Renamed back before the checks, so the table is in place again when a failed check ends the
  // test and the fixture stops the services. A failed ASSERT inside refresh() leaves only that
  // helper, so this line still runs.
  d.services->db->execute("ALTER TABLE trade_log_away RENAME TO trade_log");
  // No closed trades, and statistics of nothing: three zeros and a green $0.00.
  EXPECT_EQ(w.closed_group->title(), "Today's Closed Positions (0)");
  EXPECT_EQ(w.closed_list->row_count(), 0);
  for (const char* key : {"signals_received", "trades_executed", "trades_rejected"})
    EXPECT_EQ(w.stat_labels.at(key)->text(), "0") << key;
  EXPECT_EQ(w.stat_labels.at("today_pnl")->text(), "$0.00");
  EXPECT_TRUE(w.stat_labels.at("today_pnl")->styleSheet().contains("#4ade80"));
  // The other sources still reach the window and the phone.
  EXPECT_NE(w.acct_labels.at("net_liquidation")->text(), "—");
  const auto snap = d.services->mobile_cache.get_snapshot();
  EXPECT_TRUE(snap.closed_trades->empty());
  // The −1.0 default makes a missing key fail: the phone must be sent an actual zero.
  EXPECT_EQ(snap.stats->value("today_pnl", -1.0), 0.0);
}

// Same refresh, but the broker is a separate gateway process reached through the real TWS client,
// so the account figures have crossed a socket before they are shown.
TEST(DashboardData, ARefreshOverTheWireShowsTheGatewaysAccount) {
  // The gateway takes its start time as an argument; the cast drops the fraction of a second.
  const std::string start = std::to_string(static_cast<long>(test::SCENARIO_START));
  // Declared before the dashboard and so destroyed after it: the gateway is still there while the
  // services disconnect and stop.
  test::SimGatewayProcess gw(MORVANE_SIMGW_PATH, {"--start", start, "--accounts", "DU7654321=125000"});
  ASSERT_TRUE(gw.ready()) << gw.output();
  // The last argument changes the service options after the fixture has filled them in for the
  // simulator. The clock becomes the system clock, since the scenario clock lives in this process
  // and does not drive the gateway.
  test::Dashboard d({}, true, {}, false, {}, [&](app::ServicesOptions& o) {
    o.clock = &system_clock();
    o.broker_client = [] { return broker::make_tws_client(); };
    o.pinned_port = gw.port();
  });
  // The fixture only records a failed connection and carries on; this stops the test there and
  // prints what the gateway wrote.
  ASSERT_TRUE(d.services->ib->connected()) << gw.output();
  test::insert_trade_row(*d.services->db,
                         {{"signal_id", "wire-closed-1"}, {"strike", 5750.0}, {"right", "P"}, {"state", "closed"},
                          {"fill_price", 1.0}, {"exit_price", 1.25}, {"fill_qty", 2}, {"exit_reason", "tp_hit"},
                          {"closed_at", timeutil::iso_utc(system_clock().now())}});
  d.refresh();
  auto& w = *d.window;
  const auto snap = d.services->mobile_cache.get_snapshot();
  const Json& account = *snap.account;
  ASSERT_TRUE(account.contains("net_liquidation")) << account.dump();
  EXPECT_NEAR(account["net_liquidation"].get<double>(), 125000.0, 1e-6);
  EXPECT_EQ(w.acct_labels.at("net_liquidation")->text(), "$125,000.00");
  EXPECT_EQ(w.acct_labels.at("available_funds")->text().toStdString(),
            text::money(account["available_funds"].get<double>(), 2));
  EXPECT_EQ(w.closed_list->row_count(), 1);
  // (1.25 − 1.00) × 2 contracts × 100 = 50. The row's closing time comes from the system clock,
  // the one the services were given here.
  EXPECT_EQ(w.stat_labels.at("today_pnl")->text(), "$50.00");
}

// Taking the running flag by hand stands for a refresh in progress without a worker behind it.
// That makes the refusal certain, with no race against a real worker finishing.
TEST(DashboardData, ARequestDuringARefreshIsDropped) {
  test::Dashboard d({}, false);
  ASSERT_TRUE(d.window->try_start_bg_refresh());  // one is running
  EXPECT_FALSE(d.window->launch_bg_refresh("manual-refresh"));
  d.window->refresh_positions();
  // With no real worker started above, a count of zero shows that refresh_positions() did not
  // start one either.
  EXPECT_EQ(d.window->workers_running(), 0);
  // Releasing the flag is enough for the next request to be accepted. The worker this starts is
  // waited for when the fixture closes the window.
  d.window->set_bg_refresh_running(false);
  EXPECT_TRUE(d.window->launch_bg_refresh("manual-refresh"));
}

// Runs transform_positions() over one small list that holds the awkward values: both spellings of
// each right, a null P&L, a zero P&L, an empty strategy, a missing strategy, and ties between "a"
// and "e".
TEST(DashboardData, TheViewFiltersAndSortsStablyWithAbsentValuesLast) {
  const Json positions = Json::parse(R"([
    {"signal_id": "a", "right": "C", "unreal_pnl": 10.0, "strategy_id": "beta", "strike": 5800.0},
    {"signal_id": "b", "right": "PUT", "unreal_pnl": null, "strategy_id": "Alpha", "strike": 5700.0},
    {"signal_id": "c", "right": "CALL", "unreal_pnl": -5.0, "strategy_id": "", "strike": 5750.0},
    {"signal_id": "d", "right": "P", "unreal_pnl": 0.0, "strike": 5900.0},
    {"signal_id": "e", "right": "C", "unreal_pnl": 10.0, "strategy_id": "alpha2", "strike": 5800.0}
  ])");
  // Entry 4 is "e", a winner at 10.0 in the plain list. With NaN in its place the "win" filter
  // must leave only "a".
  Json with_nan = positions;
  with_nan[4]["unreal_pnl"] = std::numeric_limits<double>::quiet_NaN();
  // Descending is not ascending reversed: P&L up gives c, d, a, e, b, while down gives a, e, d, c,
  // b, since ties keep their input order and absent values stay last both ways. An empty strategy
  // counts as present, so "c" sorts first and "d", which has no such key, sorts last.
  const struct {
    const char* what;
    PositionView view;
    const Json& input;
    std::vector<std::string> ids;
  } cases[] = {
      {"all, no sort", {"", false, "all"}, positions, {"a", "b", "c", "d", "e"}},
      {"calls", {"", false, "C"}, positions, {"a", "c", "e"}},
      {"puts", {"", false, "P"}, positions, {"b", "d"}},
      {"winners drop zero and absent", {"", false, "win"}, positions, {"a", "e"}},
      {"losers", {"", false, "lose"}, positions, {"c"}},
      {"P&L up, absent last", {"unreal_pnl", false, "all"}, positions, {"c", "d", "a", "e", "b"}},
      {"P&L down, ties keep order, absent last", {"unreal_pnl", true, "all"}, positions, {"a", "e", "d", "c", "b"}},
      {"strategy, case-blind, absent last", {"strategy_id", false, "all"}, positions, {"c", "b", "e", "a", "d"}},
      {"strike", {"strike", false, "all"}, positions, {"b", "c", "a", "e", "d"}},
      {"a non-finite P&L counts as absent", {"unreal_pnl", true, "win"}, with_nan, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json before = c.input;
    EXPECT_EQ(ids(transform_positions(c.input, c.view)), c.ids);
    // The input must come out unchanged. The texts are compared because NaN never equals itself,
    // whereas dump() writes it as null on both sides.
    EXPECT_EQ(c.input.dump(), before.dump());
  }
}

// The list and its title follow the filter, but the close-all button follows the unfiltered
// positions: a put hidden by the Calls filter must still be closable.
TEST(DashboardData, TheShowBoxKeepsCloseAllEnabledWhileAnyPositionIsOpen) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  w.pos_filter->setCurrentIndex(1);  // Calls
  // Emits the window's own signal, so the position takes the usual display path without a broker
  // or a refresh.
  Q_EMIT w.positions_data_sig(Json::parse(R"([{"signal_id": "p1", "right": "P", "qty": 1}])"));
  test::qt_drain();
  EXPECT_EQ(w.pos_group->title(), "Open Positions (0)");
  EXPECT_EQ(w.pos_list->row_count(), 0);
  EXPECT_TRUE(w.close_all_btn->isEnabled());
  // No new data is sent here, so the count of 1 comes from the positions the window kept when it
  // drew the filtered view.
  w.pos_filter->setCurrentIndex(0);
  EXPECT_EQ(w.pos_group->title(), "Open Positions (1)");
}

// Eleven signals are added in all, so the first card has to go for the count to stay at ten.
TEST(DashboardData, SignalCardsReplaceThePlaceholderAndKeepTheTenNewest) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  w.add_signal_to_ui(Json::parse(R"({"symbol": "SPXW", "strike": 5800.0, "right": "", "entry_price": 2.3})"));
  EXPECT_EQ(w.sig_empty, nullptr);
  EXPECT_EQ(w.sig_group->title(), "Recent Signals (1)");
  auto* text = w.sig_group->findChild<QLabel*>("signalText");
  ASSERT_NE(text, nullptr);
  // An empty right shows as "?". Numbers keep their JSON form: 5800.0 prints with its decimal,
  // while the integers used below print as 5809 and 2.
  EXPECT_EQ(text->text(), "SPXW 5800.0? @ $2.3");
  EXPECT_EQ(w.sig_group->findChild<QLabel*>("strategyPill"), nullptr);
  for (int i = 0; i < 10; ++i)
    w.add_signal_to_ui({{"symbol", "SPXW"}, {"strike", 5800 + i}, {"right", "CALL"}, {"entry_price", 2},
                        {"strategy_id", "s2"}});
  EXPECT_EQ(w.signal_cards(), 10);
  EXPECT_EQ(w.sig_group->title(), "Recent Signals (10)");
  // New cards go in at index 0, so the top one is from the last pass, i = 9, with strike 5800 + 9
  // = 5809.
  auto* top = qobject_cast<QFrame*>(w.sig_layout->itemAt(0)->widget());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->findChild<QLabel*>("signalText")->text(), "SPXW 5809C @ $2");
  EXPECT_TRUE(top->findChild<QLabel*>("strategyPill")->styleSheet().contains("#7f77dd"));
}

// Three closed trades on one day give two strategy rows, one day row and a summary line, all
// computed from the database and not from the window's refresh.
TEST(DashboardData, ThePerformanceGroupReportsTheTradeDatabase) {
  test::Dashboard d({}, false);
  auto& w = *d.window;
  ASSERT_NE(w.perf_panel, nullptr);
  EXPECT_EQ(w.perf_panel->parentWidget(), w.perf_group);
  EXPECT_EQ(w.perf_layout->indexOf(w.perf_panel), 0);
  auto closed = [&](const std::string& id, const std::string& strategy, double exit) {
    test::insert_trade_row(*d.services->db,
                           {{"signal_id", id}, {"strategy_id", strategy}, {"state", "closed"}, {"fill_price", 2.0},
                            {"exit_price", exit}, {"fill_qty", 1}, {"closed_at", "2026-03-02T15:00:00.000000+00:00"},
                            {"updated_at", "2026-03-02T15:00:00.000000+00:00"}});
  };
  closed("perf-1", "alpha", 2.6);
  closed("perf-2", "alpha", 1.8);
  closed("perf-3", "beta", 2.1);
  // Shown after the panel's next refresh; the one it made when built found nothing.
  QTest::mouseClick(w.perf_panel->refresh_button(), Qt::LeftButton);
  // The click only starts the refresh, so the test keeps the event loop turning until both
  // strategies have arrived.
  auto* strategies = w.perf_panel->strategy_table();
  ASSERT_TRUE(test::qt_wait_until([&] { return strategies->rowCount() == 2; }));
  EXPECT_EQ(strategies->item(0, 0)->text(), "alpha");
  // Alpha made (2.6 − 2.0) × 100 = 60 and lost (2.0 − 1.8) × 100 = 20, which leaves +40. Beta adds
  // 10 for the total of 50, and two winners out of three give 66.7%.
  EXPECT_EQ(strategies->item(0, 4)->text(), "+$40.00");
  EXPECT_EQ(strategies->item(1, 0)->text(), "beta");
  EXPECT_EQ(w.perf_panel->day_table()->rowCount(), 1);
  EXPECT_EQ(w.perf_panel->day_table()->item(0, 0)->text(), "2026-03-02");
  EXPECT_EQ(w.perf_panel->summary_label()->text(), "Total: +$50.00   •   3 trades   •   66.7% win rate");
}

// The window is destroyed from this thread while the tracker's thread is in the middle of its
// round of listeners. Its destructor must see to it that the call still to come does not touch the
// freed window.
TEST(DashboardData, AWindowGoneWhileTheTrackerCallsItsListenersHearsNothingMore) {
  test::Dashboard d;
  // The tracker calls its listeners in order, outside its lock: ours holds the
  // call while the second window goes, whose listener comes next.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Held through a shared pointer because the same pointer is handed back at the end to remove the
  // listener.
  auto hold = std::make_shared<const std::function<void(std::vector<Json>)>>([&](std::vector<Json> summary) {
    std::unique_lock lock(m);
    if (released || summary.empty()) return;  // the publish of the trade opened below
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test thread see `entered` and later set
    // `released`. The limit keeps a failed test from holding the tracker's thread for good.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  });
  d.services->tracker->add_summary_listener(hold);
  // Has its own heartbeat file and socket path so it does not collide with the first window, and
  // an hour between ticks so its timer stays out of the test.
  auto second = std::make_unique<MainWindow>(*d.services, [&] {
    MainWindowOptions o;
    o.heartbeat_path = d.root + "/.heartbeat-2";
    o.show_socket_path = d.root + "/.show-2.sock";
    o.tick_interval_ms = 3'600'000;
    o.freeze.exit_process = [](int) {};
    o.play_sound = [](const std::string&) {};
    return o;
  }());
  d.open_trade("listener-1", 5800, 1, 2.00);  // a new summary to publish
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  // The listener is still blocked at this point, as `released` is set only afterwards, so the
  // window has to go without waiting for the tracker's current call to end.
  second.reset();
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  // The tracker's next calls reach the first window only (a use after free here fails under ASan).
  EXPECT_TRUE(test::qt_wait_until([&] { return d.window->positions_raw_cache.size() == 1; }, std::chrono::seconds(60)));
  // The listener refers to locals of this test that are destroyed before the dashboard, so it must
  // be removed while they still exist.
  d.services->tracker->remove_summary_listener(hold);
}

// Numeric strings are parsed and rounded ("2.456" becomes $2.46), while null and text that is no
// number show a dash. Thousands are not grouped here, unlike in the account labels.
TEST(DashboardData, MoneyForTheDialogs) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {{1234.5, "$1234.50"}, {"2.456", "$2.46"}, {-3.0, "$-3.00"}, {nullptr, "—"}, {"abc", "—"}};
  for (const auto& c : cases) EXPECT_EQ(_fmt_money(c.value), c.text) << c.value.dump();
}

}  // namespace
}  // namespace morvane::ui

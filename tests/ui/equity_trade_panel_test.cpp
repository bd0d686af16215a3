// The equity trade panel over the real market-data and manual trading
// connections on the simulated exchange (client ids 11 and 12 on one
// account): search after typing, suggestions, a pick, option parameters,
// the order's description and confirmation, the positions and their close,
// and a broker that stops answering while the window goes on.
#include "ui/panels/equity_trade_panel.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <memory>

#include "broker/sim_client.h"
#include "common/threads.h"
#include "equity/manual_trade_connection.h"
#include "marketdata/market_data_connection.h"
#include "support/fake_settings.h"
#include "support/gui_app.h"
#include "support/modal_driver.h"
#include "support/probe_client.h"
#include "support/qt_wait.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane::ui {
namespace {

using test::qt_wait_until;
using test::wait_until;

constexpr const char* ACCOUNT = "DU1234567";
constexpr const char* AAPL_EXPIRY = "20260313";

// Five times the real pace however many threads wait, so a loaded machine
// still answers a look-up within its wait.
VirtualClock::Options stepping_clock() {
  auto o = test::scenario_clock();
  // One step of 0.01 s for each slice of 2 ms gives the factor of five: 0.01 / 0.002 = 5. A wait
  // of 15 s on this clock therefore takes about 3 s of real time.
  o.step = 0.01;
  o.real_slice_ms = 2;
  o.paced = true;
  return o;
}

// Both connections on one simulated exchange; tasks end before they go.
struct World {
  // Members are destroyed in reverse order, so the application object comes first and outlives the
  // rest. The scenario precedes the cache and the connections because they are built on its clock.
  test::GuiApp gui;
  test::SimScenario sc{stepping_clock()};
  test::FakeSettings settings;
  market_data_cache::Cache cache{sc.clock};
  // Shared by every client the factory makes, so one object can count, hang or release a call on
  // either connection.
  std::shared_ptr<test::ProbeControl> probe = std::make_shared<test::ProbeControl>();
  test::LogCapture logs;
  WorkerThreads tasks;  // joined before the connections go
  std::unique_ptr<MarketDataConnection> data;
  std::unique_ptr<equity::ManualTradeConnection> manual;

  World() {
    // Each connection gets a client of its own from this factory, but both clients talk to the
    // same exchange. Capturing this is fine because the connections are members and end before the
    // world does.
    auto factory = [this] { return std::make_unique<test::ProbeClient>(sc.exchange, probe); };
    data = std::make_unique<MarketDataConnection>([] { return 0; }, settings, factory, sc.clock, cache);
    manual = std::make_unique<equity::ManualTradeConnection>([] { return 0; }, settings, factory, sc.clock);
  }
  ~World() {
    // The order matters. A task may still sit in a hung call, and joining would then wait for
    // ever, so the probe is released first. The tasks use the connections, so these go only after
    // the join. The log is printed last, and only for a failed test.
    probe->release();
    tasks.join_all();
    manual.reset();
    data.reset();
    if (::testing::Test::HasFailure())
      for (auto& l : logs.handler().lines()) printf("LOG %s\n", l.c_str());
  }
  bool up() {
    data->start();
    manual->start();
    // Starting only begins the connecting, so a test that needs the broker asserts this result
    // before it makes a panel.
    return wait_until([&] { return data->connected() && manual->connected(); });
  }
  std::vector<broker::JournalEntry> orders() const {
    // Client id 12 is the manual trading connection, so traffic of the market-data client never
    // counts as an order here.
    return sc.orders_sent([](const broker::JournalEntry& e) { return e.client_id == 12; });
  }
  // A panel whose first positions read has been shown.
  std::unique_ptr<EquityTradePanel> panel(bool with_manual = true, bool with_data = true) {
    // A null pointer stands for a connection that doesn't exist, which is a different case from
    // one that exists but is down. The panel keeps using the world's tasks and connections, so a
    // test declares it after the world and it is destroyed first.
    auto p = std::make_unique<EquityTradePanel>(with_manual ? manual.get() : nullptr,
                                                with_data ? data.get() : nullptr, tasks);
    // Waiting for the first read gives the tests a settled start: later comparisons of the
    // positions count then measure a new refresh, not the opening one.
    EXPECT_TRUE(qt_wait_until([&] { return p->positions_applied() >= 1 && !p->positions_busy(); }));
    return p;
  }
};

// Returns what the user sees, so a message such as the one for a missing connection shows up here
// as a line like any position.
QStringList position_texts(const EquityTradePanel& p) {
  QStringList out;
  for (const auto& l : p.position_lines()) out << l.label->text();
  return out;
}

TEST(EquityTexts, SuggestionsExpiriesAndPositionLines) {
  EXPECT_EQ(equity_suggestion_label({{"symbol", "AAPL"}, {"name", "Apple Inc"}}), "AAPL — Apple Inc");
  EXPECT_EQ(equity_suggestion_label({{"symbol", "XYZ"}, {"name", ""}}), "XYZ");
  EXPECT_EQ(equity_suggestion_label({{"symbol", "XYZ"}}), "XYZ");
  EXPECT_EQ(expiry_display("20260313"), "03/13/2026");
  // Only eight plain digits are rearranged into month, day and year. A text with dashes or a
  // shorter one is passed through unchanged.
  EXPECT_EQ(expiry_display("2026-03-13"), "2026-03-13");
  EXPECT_EQ(expiry_display("202603"), "202603");
  const Json stock{{"symbol", "AAPL"}, {"sec_type", "STK"}, {"right", ""}, {"strike", nullptr},
                   {"expiry", ""},     {"qty", 100.0},      {"avg_cost", 187.25}, {"con_id", 265598}};
  EXPECT_EQ(position_description(stock, true), "AAPL (stock)   ×100   @ 187.25");
  // The second argument adds quantity and average cost. Without them the text only names the
  // position, the form that the close confirmation shows.
  EXPECT_EQ(position_description(stock, false), "AAPL (stock)");
  const Json opt{{"symbol", "AAPL"}, {"sec_type", "OPT"}, {"right", "c"}, {"strike", 187.5},
                 {"expiry", AAPL_EXPIRY}, {"qty", -3.0}, {"avg_cost", 520.0}, {"con_id", 1}};
  // The lower-case right is raised to C, the strike keeps just the decimals it needs, a short
  // position shows its minus, and the cost gets two decimals.
  EXPECT_EQ(position_description(opt, true), "AAPL 187.5C 20260313   ×-3   @ 520.00");
  // The keys for right, strike and expiry are absent here, so a stock must be described without
  // them.
  EXPECT_EQ(position_description(Json{{"symbol", "MSFT"}, {"sec_type", "STK"}, {"qty", 10.5}, {"avg_cost", 400}}, true),
            "MSFT (stock)   ×10.5   @ 400.00");
}

TEST(EquityTradePanelSearch, OneSearchAfterABurstOfKeystrokesAndAPickFillsTheFields) {
  World w;
  ASSERT_TRUE(w.up());
  auto p = w.panel();
  EXPECT_EQ(p->underlying_label()->text(), "Underlying: —");
  EXPECT_TRUE(p->underlying_timer()->isActive());
  EXPECT_EQ(p->underlying_timer()->interval(), 3000);

  // A text the panel sets is no edit: no search starts.
  p->symbol_field()->setText("MSFT");
  EXPECT_FALSE(p->search_timer()->isActive());
  p->symbol_field()->clear();

  // Opening the panel may already have made calls, so the counts start again from here.
  w.probe->clear_counts();
  QTest::keyClicks(p->symbol_field(), "ap");
  // The second burst comes while the 400 ms delay is still running, so the whole text "app" must
  // lead to a single look-up.
  QTest::keyClicks(p->symbol_field(), "p");
  EXPECT_TRUE(p->search_timer()->isActive());
  EXPECT_EQ(p->search_timer()->interval(), 400);
  ASSERT_TRUE(qt_wait_until([&] { return p->searches_applied() == 1; }));
  // Runs what is still queued, so that a surplus search has a chance to show before the calls are
  // counted.
  test::qt_drain();
  EXPECT_EQ(w.probe->calls("matching_symbols"), 1);
  EXPECT_TRUE(p->suggestions().contains("AAPL — APPLE INC")) << p->suggestions().join("|").toStdString();
  EXPECT_EQ(p->completer()->filterMode(), Qt::MatchContains);
  EXPECT_EQ(p->completer()->caseSensitivity(), Qt::CaseInsensitive);

  // Picking with the type Option: the field, the underlying line at once, the
  // parameters (after those of the typed APP, which switching the type loads).
  p->type_box()->setCurrentIndex(1);
  EXPECT_TRUE(p->params_busy());
  // Stands in for a click in the completer's list. It carries the whole label, from which the
  // panel has to take the symbol before the dash.
  Q_EMIT p->completer()->activated("AAPL — APPLE INC");
  EXPECT_EQ(p->symbol_field()->text(), "AAPL");
  EXPECT_EQ(p->chosen_underlying(), "AAPL");
  EXPECT_TRUE(p->underlying_label()->text().startsWith("Underlying (AAPL): ")) << p->underlying_label()->text().toStdString();
  ASSERT_TRUE(qt_wait_until([&] { return !p->params_busy(); }));
  // Both loads have been applied by now, the one for APP and the one for AAPL. The checks that
  // follow make sure the fields hold the later one.
  EXPECT_EQ(p->params_applied(), 2);
  const auto expiries = w.data->get_option_expiries("AAPL");
  ASSERT_FALSE(expiries.empty());
  // The list stops at 24 expiries, while the banner further down still reports the full number.
  EXPECT_EQ(p->expiry_box()->count(), std::min<int>(24, static_cast<int>(expiries.size())));
  EXPECT_EQ(p->expiry_box()->itemData(0).toString().toStdString(), expiries[0]);
  EXPECT_EQ(p->expiry_box()->itemText(0), expiry_display(expiries[0]));
  // The strikes belong to the first expiry, which is the one selected after a load. They are
  // sorted because the field's range runs from the lowest to the highest, and the starting value
  // is the middle one: with 5 strikes, index 2.
  auto strikes = w.data->get_option_strikes("AAPL", expiries[0]);
  std::sort(strikes.begin(), strikes.end());
  ASSERT_FALSE(strikes.empty());
  EXPECT_DOUBLE_EQ(p->strike_field()->minimum(), strikes.front());
  EXPECT_DOUBLE_EQ(p->strike_field()->maximum(), strikes.back());
  EXPECT_DOUBLE_EQ(p->strike_field()->value(), strikes[strikes.size() / 2]);
  EXPECT_EQ(p->banner()->text().toStdString(), "AAPL: " + std::to_string(expiries.size()) + " expiries, " +
                                                   std::to_string(strikes.size()) + " strikes.");
  EXPECT_FALSE(p->banner_is_error());

  // The focused stream brings the price into the line on a later poll.
  ASSERT_TRUE(qt_wait_until([&] {
    // Polls by hand on each try, since waiting for the panel's own timer would take up to 3
    // seconds a round.
    p->update_underlying();
    return p->underlying_label()->text() == "Underlying (AAPL): 190.00";
  })) << p->underlying_label()->text().toStdString();

  // Down to one character: the underlying is forgotten and its stream released.
  p->symbol_field()->setFocus();
  // Puts the cursor behind the last character, so the three backspaces eat AAPL from its end and
  // leave "A". Key events are needed because only typed edits count for the panel.
  p->symbol_field()->end(false);
  QTest::keyClick(p->symbol_field(), Qt::Key_Backspace);
  QTest::keyClick(p->symbol_field(), Qt::Key_Backspace);
  QTest::keyClick(p->symbol_field(), Qt::Key_Backspace);
  EXPECT_EQ(p->chosen_underlying(), "");
  EXPECT_EQ(p->underlying_label()->text(), "Underlying: —");
  // The label changes at once, but the release of the stream is waited for, as it need not be done
  // when the key event returns.
  EXPECT_TRUE(wait_until([&] { return w.data->focused_symbol().empty(); }));
}

TEST(EquityTradePanelSearch, AtMostTwelveSuggestionsAndANamelessHitShowsItsSymbol) {
  World w;
  // Fourteen symbols from ZQ101 to ZQ114 match the search, two more than the list may hold. The
  // first has no name and so must appear as its bare symbol.
  for (int i = 1; i <= 14; ++i)
    w.sc.exchange.add_underlying("ZQ" + std::to_string(100 + i), "STK", 900000 + i, 10.0 + i,
                                 i == 1 ? "" : "ZQ HOLDINGS " + std::to_string(i), "NASDAQ", false, 0.3);
  ASSERT_TRUE(w.up());
  auto p = w.panel();
  p->symbol_field()->setText("zq1");
  // The argument marks a search the user asked for, as opposed to one started by typing. It skips
  // the typing delay.
  p->run_search(true);
  ASSERT_TRUE(qt_wait_until([&] { return p->searches_applied() == 1; }));
  const QStringList s = p->suggestions();
  ASSERT_EQ(s.size(), 12) << s.join("|").toStdString();
  EXPECT_TRUE(s.contains("ZQ101")) << s.join("|").toStdString();
  EXPECT_TRUE(s.contains("ZQ102 — ZQ HOLDINGS 2"));
  // A manual search opens the list at once.
  EXPECT_TRUE(p->completer()->popup()->isVisible());
}

TEST(EquityTradePanelSearch, WithoutADataConnectionOnlyAManualSearchSaysSo) {
  World w;
  auto p = w.panel(true, false);
  p->symbol_field()->setText("apple");
  p->run_search(false);
  // A search started by typing stays silent without a connection, or the error would appear while
  // the user is still writing. An explicit one must explain why nothing happens.
  EXPECT_TRUE(p->banner()->isHidden());
  p->run_search(true);
  EXPECT_EQ(p->banner()->text(), "Market-data connection not available for symbol search.");
  EXPECT_TRUE(p->banner_is_error());
}

TEST(EquityTradePanelSearch, SwitchingToOptionWithSpxInTheFieldLoadsNothing) {
  World w;
  ASSERT_TRUE(w.up());
  auto p = w.panel();
  p->symbol_field()->setText("SPX");
  p->type_box()->setCurrentIndex(1);
  EXPECT_FALSE(p->params_busy());
  EXPECT_TRUE(p->banner()->isHidden());
  // Back to stock first: a combo box reports a change only when its index really changes, so
  // choosing the option entry again would otherwise load nothing for MSFT.
  p->type_box()->setCurrentIndex(0);
  p->symbol_field()->setText("MSFT");
  p->type_box()->setCurrentIndex(1);
  EXPECT_TRUE(p->params_busy());
  // SPX was skipped without a message, whereas another symbol announces its load at once, before
  // any answer is in.
  EXPECT_EQ(p->banner()->text(), "Loading MSFT option parameters…");
  ASSERT_TRUE(qt_wait_until([&] { return p->params_applied() == 1; }));
}

TEST(EquityTradePanelRows, OptionAndLimitRowsFollowTheirChoices) {
  World w;
  auto p = w.panel();
  // Widgets report themselves visible only inside a shown window, so without this the later checks
  // could not pass.
  p->show();
  EXPECT_FALSE(p->strike_field()->isVisible());
  EXPECT_FALSE(p->limit_field()->isVisible());
  p->type_box()->setCurrentIndex(1);
  p->order_type_box()->setCurrentIndex(1);
  EXPECT_TRUE(p->strike_field()->isVisible());
  EXPECT_TRUE(p->expiry_box()->isVisible());
  EXPECT_TRUE(p->right_box()->isVisible());
  EXPECT_TRUE(p->limit_field()->isVisible());
  // These are the starting values before any option parameters have been loaded. A load replaces
  // the strike with one from the chain.
  EXPECT_DOUBLE_EQ(p->strike_field()->value(), 100.0);
  EXPECT_DOUBLE_EQ(p->limit_field()->value(), 1.0);
  EXPECT_EQ(p->qty_field()->minimum(), 1);
}

TEST(EquityTradePanelSubmit, RefusalsDescriptionConfirmationAndTheExpiryTestAfterIt) {
  World w;
  ASSERT_TRUE(w.up());
  auto p = w.panel();

  // SPXW: refused before any box.
  p->symbol_field()->setText("spxw");
  {
    test::ModalDriver boxes;
    // The answer is armed before submitting because a message box blocks the call until it is
    // closed. If one did open, it would be answered and recorded, and the check for an empty list
    // would fail instead of the test hanging.
    boxes.answer(QMessageBox::Yes).arm();
    p->submit();
    EXPECT_TRUE(boxes.boxes().empty());
  }
  EXPECT_EQ(p->banner()->text(), "SPX/SPXW are handled by the signal system. Use the signal flow.");
  // A single blank must be treated like an empty field.
  p->symbol_field()->setText(" ");
  p->submit();
  EXPECT_EQ(p->banner()->text(), "Enter a symbol.");

  // A limit stock order described, No is the default, and No sends nothing.
  p->symbol_field()->setText("aapl");
  p->qty_field()->setValue(100);
  p->order_type_box()->setCurrentIndex(1);
  p->limit_field()->setValue(187.5);
  {
    test::ModalDriver boxes;
    boxes.answer(QMessageBox::No).arm();
    p->submit();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Confirm Manual Order");
    // The symbol typed in lower case appears in capitals, and the limit price has two decimals.
    EXPECT_EQ(boxes.boxes()[0].text, "Submit this order?\n\nBUY 100 AAPL (stock)  [LMT @ 187.50]");
    EXPECT_EQ(boxes.boxes()[0].default_button, "No");
  }
  EXPECT_FALSE(p->order_busy());
  EXPECT_TRUE(w.orders().empty());

  // An option with the expiry typed with dashes: refused after the confirmation.
  p->type_box()->setCurrentIndex(1);
  p->order_type_box()->setCurrentIndex(0);
  p->qty_field()->setValue(2);
  p->strike_field()->setValue(190);
  // Drops the listed entries, so that the text typed next is all the box holds.
  p->expiry_box()->clear();
  p->expiry_box()->setEditText("2026-03-13");
  {
    test::ModalDriver boxes;
    boxes.answer(QMessageBox::Yes).arm();
    p->submit();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    // The box shows the expiry just as it was typed. Its format is tested only after Yes, so one
    // box is expected here even though the order is then refused.
    EXPECT_EQ(boxes.boxes()[0].text, "Submit this order?\n\nBUY 2 AAPL 190C 2026-03-13  [MKT]");
  }
  EXPECT_EQ(p->banner()->text(), "Expiry must be 8 digits YYYYMMDD.");
  EXPECT_TRUE(w.orders().empty());

  // Confirmed with a good expiry: sent with the panel's fields and a MANUAL_ reference.
  p->expiry_box()->setEditText(AAPL_EXPIRY);
  // Taken before the order goes out, so that the refresh following it can be told from earlier
  // reads.
  const int before = p->positions_applied();
  {
    test::ModalDriver boxes;
    boxes.answer(QMessageBox::Yes).arm();
    p->submit();
  }
  // The order now runs on a worker. The busy state is read before the event loop turns again,
  // since the answer resets the button.
  EXPECT_TRUE(p->order_busy());
  EXPECT_FALSE(p->submit_button()->isEnabled());
  EXPECT_EQ(p->submit_button()->text(), "Submitting…");
  ASSERT_TRUE(qt_wait_until([&] { return !p->order_busy(); }));
  EXPECT_FALSE(p->banner_is_error()) << p->banner()->text().toStdString();
  EXPECT_TRUE(p->banner()->text().startsWith("Order submitted (")) << p->banner()->text().toStdString();
  EXPECT_TRUE(p->banner()->text().endsWith(") for AAPL."));
  const auto sent = w.orders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].contract.sec_type, "OPT");
  EXPECT_EQ(sent[0].contract.last_trade_date, AAPL_EXPIRY);
  EXPECT_DOUBLE_EQ(sent[0].contract.strike, 190);
  EXPECT_EQ(sent[0].contract.right, "C");
  EXPECT_EQ(sent[0].order.action, "BUY");
  EXPECT_DOUBLE_EQ(sent[0].order.total_quantity, 2);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // reference begins with MANUAL_.
  EXPECT_EQ(sent[0].order.order_ref.rfind("MANUAL_", 0), 0u);
  EXPECT_TRUE(qt_wait_until([&] { return p->positions_applied() > before; }));  // refreshed after it
}

TEST(EquityTradePanelPositions, ListedInTheConnectionsOrderAndClosedWithAMarketOrder) {
  World w;
  auto& ex = w.sc.exchange;
  const auto aapl = *ex.underlying("AAPL");
  const auto call = ex.option("AAPL", AAPL_EXPIRY, 190, "C");
  // The positions are set before the connections start, so the panel's first read already finds
  // them: a long stock and a short option.
  ex.set_position(ACCOUNT, aapl, 100, 187.25);
  ex.set_position(ACCOUNT, call, -3, 520.0);
  ASSERT_TRUE(w.up());
  auto p = w.panel();
  const QStringList texts = position_texts(*p);
  ASSERT_EQ(texts.size(), 2) << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains("AAPL (stock)   ×100   @ 187.25")) << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains("AAPL 190C 20260313   ×-3   @ 520.00"));

  // Points to the panel's own entry for the stock, so it must not be used once a refresh has
  // replaced the lines. The look-up goes by contract id because the place in the list isn't fixed
  // by this test.
  const EquityTradePanel::PositionLine* stock_line = nullptr;
  for (const auto& l : p->position_lines())
    if (l.con_id == aapl.con_id) stock_line = &l;
  ASSERT_NE(stock_line, nullptr);
  EXPECT_EQ(stock_line->close->width(), 60);
  {
    test::ModalDriver boxes;
    boxes.answer(QMessageBox::No).arm();
    stock_line->close->click();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Close Position");
    EXPECT_EQ(boxes.boxes()[0].text, "Close this position with a MARKET order?\n\nAAPL (stock)");
    EXPECT_EQ(boxes.boxes()[0].default_button, "No");
  }
  // Declining has to leave the exchange untouched. This also makes the count of one order below
  // belong to the second click alone.
  EXPECT_TRUE(w.orders().empty());
  {
    test::ModalDriver boxes;
    boxes.answer(QMessageBox::Yes).arm();
    stock_line->close->click();
  }
  // Read straight after the click, while the close is still under way and before a refresh can
  // redraw the line.
  EXPECT_FALSE(stock_line->close->isEnabled());
  EXPECT_EQ(stock_line->close->text(), "Closing…");
  // Closing is tracked per contract id, so one position being closed doesn't mark the others as
  // busy.
  ASSERT_TRUE(qt_wait_until([&] { return !p->close_busy(aapl.con_id); }));
  EXPECT_EQ(p->banner()->text(), "Close order submitted.");
  const auto sent = w.orders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].contract.con_id, aapl.con_id);
  // A long position of 100 is closed by selling exactly 100 at market.
  EXPECT_EQ(sent[0].order.action, "SELL");
  EXPECT_DOUBLE_EQ(sent[0].order.total_quantity, 100);
  EXPECT_EQ(sent[0].order.order_type, "MKT");
}

TEST(EquityTradePanelPositions, WithTheManualConnectionDownOrAbsent) {
  World w;  // not started
  auto p = w.panel();
  // The connection object exists but was never started, and the user sees the same line as when
  // there is none at all.
  EXPECT_EQ(position_texts(*p), QStringList{"Manual trading connection not available."});
  p->symbol_field()->setText("AAPL");
  {
    // With an object present the panel still asks for confirmation, and the refusal comes back
    // later from the worker, hence the wait for the order to end.
    test::ModalDriver boxes;
    boxes.answer(QMessageBox::Yes).arm();
    p->submit();
  }
  ASSERT_TRUE(qt_wait_until([&] { return !p->order_busy(); }));
  EXPECT_EQ(p->banner()->text(), "Manual trading connection is not available.");
  EXPECT_TRUE(p->banner_is_error());

  auto none = w.panel(false, false);
  EXPECT_EQ(position_texts(*none), QStringList{"Manual trading connection not available."});
  none->symbol_field()->setText("AAPL");
  // No box is armed here: with no connection object the refusal must come at once, since a
  // confirmation would block the test.
  none->submit();
  EXPECT_EQ(none->banner()->text(), "Manual trading connection is not available.");

  ASSERT_TRUE(w.up());
  none.reset();
  // The line about the missing connection was drawn by an earlier read. Coming up doesn't redraw
  // it by itself in this test, so a new read is asked for, and an empty account then gets its own
  // text.
  p->refresh_positions();
  ASSERT_TRUE(qt_wait_until([&] { return !p->positions_busy(); }));
  EXPECT_EQ(position_texts(*p), QStringList{"No manual positions."});
}

TEST(EquityTradePanelStalled, AStalledSearchOrOrderLeavesTheLoopTurningAndASecondClickSendsNothing) {
  World w;
  ASSERT_TRUE(w.up());
  auto p = w.panel();

  w.probe->clear_counts();
  w.probe->hang("matching_symbols");
  p->symbol_field()->setText("apple");
  p->search_button()->click();
  // Waits until the call is really stuck on the worker. Checking sooner could pass before anything
  // hangs.
  ASSERT_TRUE(qt_wait_until([&] { return w.probe->hanging("matching_symbols"); }));
  bool turned = false;
  QTimer::singleShot(0, p.get(), [&] { turned = true; });
  ASSERT_TRUE(qt_wait_until([&] { return turned; }));  // the GUI loop turns while the lookup hangs
  EXPECT_FALSE(p->search_button()->isEnabled());
  EXPECT_EQ(p->search_button()->text(), "Searching…");
  // A click on a disabled button does nothing, so only the direct call on the next line registers.
  // It is kept until the running look-up has answered, which is why two calls are expected in
  // total and not three.
  p->search_button()->click();
  p->run_search(true);
  w.probe->release();
  ASSERT_TRUE(qt_wait_until([&] { return p->searches_applied() >= 1 && !p->search_busy(); }));
  // The one asked for meanwhile ran after the first answered, never beside it.
  ASSERT_TRUE(qt_wait_until([&] { return p->searches_applied() == 2 && !p->search_busy(); }));
  EXPECT_EQ(w.probe->calls("matching_symbols"), 2);
  EXPECT_EQ(p->search_button()->text(), "Search");

  // An order whose placing hangs past its wait: the button stays disabled,
  // a second submit asks nothing, and the time-out refreshes the positions.
  w.probe->hang("place_order");
  p->symbol_field()->setText("AAPL");
  p->type_box()->setCurrentIndex(0);
  {
    test::ModalDriver boxes;
    // Two answers are armed although one box is expected. A second box would then be closed and
    // counted, and the check would fail rather than leave the test blocked.
    boxes.answer(QMessageBox::Yes).answer(QMessageBox::Yes).arm();
    p->submit();
    // The order has to be held inside the broker call before the second attempt, or that attempt
    // would not meet a busy panel.
    ASSERT_TRUE(qt_wait_until([&] { return w.probe->hanging("place_order"); }));
    p->submit_button()->click();
    p->submit();
    test::qt_drain();
    EXPECT_EQ(boxes.boxes().size(), 1u);
  }
  // Taken before the time-out, because the refresh it triggers may be applied as soon as the order
  // stops being busy.
  const int before = p->positions_applied();
  ASSERT_TRUE(qt_wait_until([&] { return !p->order_busy(); }));
  // The 15 seconds run on the scaled clock, so the test waits only about 3.
  EXPECT_EQ(p->banner()->text(), "Manual task timed out after 15.0s");
  EXPECT_TRUE(w.logs.contains("may still reach the broker after its time-out"));
  w.probe->release();
  ASSERT_TRUE(qt_wait_until([&] { return p->positions_applied() > before && !p->positions_busy(); }));
  // The time-out ended the waiting, not the order: once released, the held call still reaches the
  // exchange. Exactly one order shows that the extra click and submit sent nothing.
  EXPECT_TRUE(wait_until([&] { return w.orders().size() == 1; }));
}

TEST(EquityTradePanelLifetime, AnAnswerForAPanelAlreadyGoneIsDropped) {
  World w;
  ASSERT_TRUE(w.up());
  auto p = w.panel();
  w.probe->hang("matching_symbols");
  p->symbol_field()->setText("apple");
  p->run_search(true);
  ASSERT_TRUE(qt_wait_until([&] { return w.probe->hanging("matching_symbols"); }));
  // The panel goes while its look-up is still held on the worker, which outlives it because the
  // tasks belong to the world.
  p.reset();
  w.probe->release();
  // The worker must have finished before the events are run, so that its answer is already queued
  // and the drain really delivers it.
  EXPECT_TRUE(wait_until([&] { return w.tasks.running() == 0; }));
  test::qt_drain();  // the delivered answer finds no panel and is dropped
}

}  // namespace
}  // namespace morvane::ui

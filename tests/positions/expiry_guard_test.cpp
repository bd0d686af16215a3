// The expiry guard on the simulated exchange: the close window on normal and
// half days (host zone far from New York, and the fixed-offset fallback), the
// blocked alert and its spacing through the loop's 30 s pauses, market then
// limit sales, failed cycles and their cap across a restart, busy locks and
// unread positions that count nothing, working entries near the cut-off, and
// the sweep of rows past their expiry. The guard and the database run on the
// tracker fixture's manual clock, which says what time it is in New York.
#include <ctime>

#include "position_closer_fixture.h"
#include "positions/expiry_guard.h"
#include "support/scoped_env.h"

namespace morvane::test {
namespace {

using positions::ExpiryGuard;
using positions::PositionCloser;

double et_epoch(int y, int mo, int d, int h, int mi, int s = 0) {
  return *timeutil::from_zone(y, mo, d, h, mi, s, timeutil::kMarketZone);
}

struct Blocked {
  int count;
  double minutes_left;
};

class GuardTest : public CloserTest {
 protected:
  GuardTest() { make_guard(); }
  ~GuardTest() override { guard.reset(); }

  void make_guard() {
    guard.reset();
    guard = std::make_unique<ExpiryGuard>(*bridge, *db, *closer, *settings, tclock, &queue_slot);
    guard->on_close_failed = [this](const Json& trade, const std::string& error) {
      std::lock_guard<std::mutex> g(m);
      failures.push_back(trade["signal_id"].get<std::string>() + ": " + error);
    };
    guard->on_close_blocked = [this](int count, double minutes_left) {
      std::lock_guard<std::mutex> g(m);
      blocked.push_back({count, minutes_left});
    };
  }
  // Wall time in New York on the scenario's day (Tuesday 2026-03-10).
  void at(int h, int mi, int s = 0) { tclock.set_now(et_epoch(2026, 3, 10, h, mi, s)); }
  void pass() { guard->run_cycle(); }
  std::vector<std::string> failures_seen() {
    std::lock_guard<std::mutex> g(m);
    return failures;
  }
  std::vector<Blocked> blocked_seen() {
    std::lock_guard<std::mutex> g(m);
    return blocked;
  }
  void insert_row(const std::string& id, const std::string& expiry, const std::string& state = "monitoring",
                  double strike = 5900) {
    insert_trade_row(*db, {{"signal_id", id},
                           {"symbol", "SPXW"},
                           {"expiry", expiry},
                           {"strike", strike},
                           {"right", "C"},
                           {"fill_price", 2.0},
                           {"fill_qty", 1},
                           {"quantity_requested", 1},
                           {"state", state}});
  }
  int count_logged(const std::string& text) {
    int n = 0;
    for (const auto& l : logs.handler().lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool logged(const std::string& text) {
    for (const auto& l : logs.handler().lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<ExpiryGuard> guard;
  std::vector<std::string> failures;
  std::vector<Blocked> blocked;
};

// --- Time and the window -------------------------------------------------------------------------

TEST_F(GuardTest, WindowOpensAndClosesOnTheWholeMinuteOnNormalAndHalfDays) {
  // The host's zone is half a world away from New York; only Eastern time counts.
  ScopedEnv tz{"TZ", std::string("Pacific/Kiritimati")};
  tzset();
  bridge->disconnect();
  struct Case {
    const char* name;
    int y, mo, d, h, mi, s;
    const char* holidays;  // nullptr: setting absent
    int window;            // auto_close_0dte_minutes
    bool open;
    double minutes_left;
  };
  const Case cases[] = {
      {"half a minute early", 2026, 3, 10, 15, 44, 30, nullptr, 15, false, 0},
      {"opens at 15:45", 2026, 3, 10, 15, 45, 0, nullptr, 15, true, 15.0},
      {"last minute of grace", 2026, 3, 10, 16, 15, 0, nullptr, 15, true, -15.0},
      {"grace over", 2026, 3, 10, 16, 15, 1, nullptr, 15, false, 0},
      {"shorter window", 2026, 3, 10, 15, 54, 30, nullptr, 5, false, 0},
      {"shorter window opens", 2026, 3, 10, 15, 55, 0, nullptr, 5, true, 5.0},
      {"default half day early", 2026, 11, 27, 12, 44, 30, nullptr, 15, false, 0},
      {"default half day opens", 2026, 11, 27, 12, 45, 0, nullptr, 15, true, 15.0},
      {"second default half day", 2026, 12, 24, 13, 10, 0, nullptr, 15, true, -10.0},
      {"hyphenated date", 2026, 12, 31, 12, 45, 0, "2026-12-31", 15, true, 15.0},
      {"comma and lines", 2026, 12, 30, 12, 50, 0, "20261229,\n 20261230 ", 15, true, 10.0},
      {"nine digits is no date", 2026, 12, 31, 12, 45, 0, "2026/12/31 9", 15, false, 0},
      {"nine digits: a normal day", 2026, 12, 31, 15, 45, 0, "2026/12/31 9", 15, true, 15.0},
  };
  int n = 0;
  for (bool zone_db : {true, false}) {
    for (const auto& c : cases) {
      ++n;
      SCOPED_TRACE(std::string(c.name) + (zone_db ? "" : " (fixed offset)"));
      char day[9];
      std::snprintf(day, sizeof day, "%04d%02d%02d", c.y, c.mo, c.d);
      const std::string id = std::string("win-") + day + "-case-" + std::to_string(n);
      insert_row(id, day);
      if (c.holidays)
        settings->set("half_day_holidays", c.holidays);
      else
        settings->set("half_day_holidays", "");
      settings->set("auto_close_0dte_minutes", c.window);
      tclock.set_now(et_epoch(c.y, c.mo, c.d, c.h, c.mi, c.s));
      make_guard();
      guard->zone_database = zone_db;
      blocked.clear();
      pass();
      auto seen = blocked_seen();
      ASSERT_EQ(seen.size(), c.open ? 1u : 0u);
      if (c.open) {
        EXPECT_DOUBLE_EQ(seen[0].minutes_left, c.minutes_left);
      }
      db->close_trade_atomic(id, Json{{"exit_reason", "test"}});
    }
  }
  // No zone database: New York time is UTC-4 from March to October and UTC-5
  // otherwise. 5 March is still EST, so the fallback is an hour late: at 14:45
  // it already sees the window open.
  settings->set("half_day_holidays", "");
  settings->set("auto_close_0dte_minutes", 15);
  insert_row("win-20260305-fixed-offset", "20260305");
  tclock.set_now(et_epoch(2026, 3, 5, 14, 45));
  for (bool zone_db : {true, false}) {
    SCOPED_TRACE(zone_db ? "zone database" : "fixed offset");
    make_guard();
    guard->zone_database = zone_db;
    blocked.clear();
    pass();
    auto seen = blocked_seen();
    ASSERT_EQ(seen.size(), zone_db ? 0u : 1u);
    if (!zone_db) {
      EXPECT_DOUBLE_EQ(seen[0].minutes_left, 15.0);
    }
  }
}

TEST(ExpiryGuardTimeout, SharesTheTimeLeftWithinFiveToFifteenSeconds) {
  EXPECT_DOUBLE_EQ(positions::zero_dte_close_timeout(15.0, 1), 15.0);  // 450 s capped
  EXPECT_DOUBLE_EQ(positions::zero_dte_close_timeout(1.0, 4), 7.5);
  EXPECT_DOUBLE_EQ(positions::zero_dte_close_timeout(0.5, 10), 5.0);  // 1.5 s raised
  EXPECT_DOUBLE_EQ(positions::zero_dte_close_timeout(-3.0, 2), 5.0);
}

TEST(ExpiryGuardTerminalText, NeedsOneOfThePhrasesInAnyCase) {
  for (const char* text : {"Order rejected - reason:Order is ALREADY EXPIRED.", "  Close order Inactive ",
                           "Close order ApiCancelled", "YOUR ACCOUNT MAY NOT HOLD UNCOVERED options"})
    EXPECT_TRUE(positions::is_terminal_close_text(text)) << text;
  for (const char* text : {"", "   ", "Close order timeout (15s) — order cancelled", "IB is not connected"})
    EXPECT_FALSE(positions::is_terminal_close_text(text)) << text;
}

// Before the cut-off even a terminal text is an ordinary failure: retried at
// the limit and counted. Yesterday's row is past its cut-off already; a
// hyphenated expiry never is.
TEST_F(GuardTest, TerminalTextBeforeTheCutoffIsRetriedAndCounted) {
  auto t = open_trade("term-early-01-abcdef", 5800, 1, 2.00);
  insert_row("term-yday-001-abcdef", "20260309", "monitoring", 5950);
  insert_row("term-hyphen-01-abcdef", "2026-03-09", "monitoring", 5960);
  sc.exchange.reject_next_orders(2, 201, "Order rejected - reason:Order is already expired.");
  at(15, 59);
  pass();
  auto orders = close_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[1].order.order_type, "LMT");
  EXPECT_EQ(guard->close_fail_count(t.id), 1);
  auto failed = failures_seen();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(positions::is_terminal_close_text(failed[0])) << failed[0];
  EXPECT_FALSE(logged("0DTE auto-close terminal failure for term-ear"));
  EXPECT_EQ(row("term-yday-001-abcdef")["exit_reason"], "expired_cleanup|0dte_auto_close");
  EXPECT_EQ(row("term-hyphen-01-abcdef")["state"], "monitoring");
}

// --- Broker down ------------------------------------------------------------------------------------

TEST_F(GuardTest, BrokerDownAlertsAtMostEveryTwoMinutesThroughTheLoopsPauses) {
  insert_row("down-today-01-abcdef", "20260310");
  insert_row("down-today-02-abcdef", "20260310", "submitted", 5905);
  insert_row("down-later-01-abcdef", "20260311", "monitoring", 5910);
  bridge->disconnect();
  at(15, 50);
  guard->start();
  guard->start();  // a second start while the thread runs does nothing
  auto parked = [&] { return wait_until([&] { return tclock.settled_waiters() >= 1; }); };
  ASSERT_TRUE(parked());
  for (int i = 1; i <= 8; ++i) {
    tclock.advance(30.0);
    ASSERT_TRUE(parked());
  }
  // Passes at 0, 30, ... 240 s: alerts at 0, 120 and 240 s only.
  auto seen = blocked_seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].count, 2);
  EXPECT_DOUBLE_EQ(seen[0].minutes_left, 10.0);
  EXPECT_DOUBLE_EQ(seen[1].minutes_left, 8.0);
  EXPECT_DOUBLE_EQ(seen[2].minutes_left, 6.0);
  EXPECT_TRUE(logged("Expiry guard started"));
  EXPECT_TRUE(logged("0DTE auto-close window active (10 min to CBOE session end, half_day=False) but IB is "
                     "disconnected — skipping this cycle"));
  EXPECT_EQ(close_orders().size(), 0u);

  // Stop is a flag only; a start while the stopped thread still pauses leaves one loop running.
  guard->stop();
  EXPECT_FALSE(guard->running());
  const int before = count_logged("skipping this cycle");
  guard->start();
  ASSERT_TRUE(wait_until([&] { return count_logged("skipping this cycle") == before + 1 && tclock.settled_waiters() >= 2; }));
  tclock.advance(30.0);
  ASSERT_TRUE(wait_until([&] { return count_logged("skipping this cycle") == before + 2 && tclock.settled_waiters() >= 1; }));
  // The stopped thread wakes from its pause too and must leave without a pass.
  ASSERT_TRUE(wait_until([&] { return tclock.waiters() == 1 && tclock.settled_waiters() == 1; }));
  EXPECT_EQ(count_logged("skipping this cycle"), before + 2);
  guard->stop();
  tclock.advance(30.0);
  ASSERT_TRUE(wait_until([&] { return !guard->thread_alive(); }));
  EXPECT_EQ(blocked_seen().size(), 3u);
}

TEST_F(GuardTest, BrokerDownWithNothingExpiringTodayNeverAlerts) {
  insert_row("down-later-02-abcdef", "20260311");
  bridge->disconnect();
  at(15, 50);
  pass();
  at(15, 53);
  pass();
  EXPECT_TRUE(blocked_seen().empty());
}

// --- Sales in the window ---------------------------------------------------------------------------------

TEST_F(GuardTest, SellsTodaysPositionsAtMarketAndNotesEachRowOnce) {
  auto a = open_trade("sell-mkt-0001-abcdef", 5800, 2, 2.00);
  auto b = open_trade("sell-mkt-0002-abcdef", 5805, 1, 2.00, true, {{"exit_reason", ""}});
  sc.quote(a.contract, 2.40, 2.50);
  sc.quote(b.contract, 2.40, 2.50);
  insert_row("sell-gone-0001-abcdef", sc.exchange.today(), "monitoring", 5990);  // nothing held at the broker
  auto later = open_trade("sell-later-001-abcdef", 5810, 1, 2.00, false, {{"expiry", "20260311"}});
  at(15, 59);
  pass();

  EXPECT_TRUE(logged("0DTE closing 3 positions, 10s timeout per attempt, 1 min to session end"));
  for (const auto& t : {a, b}) {
    Json r = row(t.id);
    EXPECT_EQ(r["state"], "closed") << t.id;
    EXPECT_EQ(r["exit_reason"], "manual_close|0dte_auto_close");
    EXPECT_EQ(r["close_initiated_by"], "0dte_auto");
    EXPECT_EQ(held(t.contract), 0.0);
  }
  EXPECT_TRUE(logged("0DTE position sell-mkt auto-closed"));
  EXPECT_TRUE(logged("0DTE skip for sell-gon: no live IB position found (state=monitoring)"));
  EXPECT_EQ(row("sell-gone-0001-abcdef")["state"], "monitoring");
  EXPECT_EQ(row(later.id)["state"], "monitoring");
  auto orders = close_orders();
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& o : orders) EXPECT_EQ(o.order.order_type, "MKT");
  EXPECT_TRUE(failures_seen().empty());

  // The note is written once.
  db->mark_trade_0dte_closed_metadata(a.id);
  EXPECT_EQ(row(a.id)["exit_reason"], "manual_close|0dte_auto_close");
}

TEST_F(GuardTest, LoopOnTheExchangesClockSellsOnceTheWindowOpensOnNormalAndHalfDays) {
  // The guard runs on the exchange's self-moving clock through a whole afternoon.
  struct Case {
    const char* name;
    bool half_day;
    int start_h, start_m, open_h, open_m;
  };
  // Time only moves forward: the half day first, then the same day as a normal one.
  const Case cases[] = {{"half day", true, 12, 42, 12, 45}, {"normal day", false, 15, 42, 15, 45}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sc.exchange.set_session_close("20260310", c.half_day ? 13 : 16, 0);
    ++n;
    auto t = open_trade("loop-sell-00" + std::to_string(n) + "-abcdef", 5800 + 5 * n, 1, 2.00);
    settings->set("half_day_holidays", c.half_day ? "2026-03-10" : "");
    sc.clock.set_now(et_epoch(2026, 3, 10, c.start_h, c.start_m));
    ExpiryGuard loop(*bridge, *db, *closer, *settings, sc.clock, &queue_slot);
    loop.start();
    // The note follows the close: wait for both.
    ASSERT_TRUE(wait_until([&] { return row(t.id)["exit_reason"] == "manual_close|0dte_auto_close"; },
                           std::chrono::seconds(60)));
    loop.stop();
    const double closed_at = *timeutil::parse_iso(row(t.id)["closed_at"].get<std::string>());
    const double opens = et_epoch(2026, 3, 10, c.open_h, c.open_m);
    EXPECT_GE(closed_at, opens);
    EXPECT_LT(closed_at, opens + 60.0);
    EXPECT_EQ(row(t.id)["close_initiated_by"], "0dte_auto");
  }
}

TEST_F(GuardTest, RefusedMarketSaleIsRetriedAtAFiveCentLimit) {
  auto t = open_trade("sell-limit-001-abcdef", 5800, 1, 2.00);
  sc.next_order().action("SELL").order_type("MKT").cancel();
  at(15, 50);
  pass();
  auto orders = close_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].order.order_type, "MKT");
  EXPECT_EQ(orders[1].order.order_type, "LMT");
  EXPECT_DOUBLE_EQ(orders[1].order.lmt_price, 0.05);
  EXPECT_EQ(row(t.id)["state"], "closed");
  EXPECT_EQ(row(t.id)["close_method"], "limit");
  EXPECT_EQ(row(t.id)["exit_reason"], "manual_close|0dte_auto_close");
  EXPECT_TRUE(logged("0DTE auto-close FAILED for sell-lim: Close order Cancelled. RETRYING with limit@$0.05..."));
  EXPECT_TRUE(logged("0DTE position sell-lim closed on retry"));
  EXPECT_EQ(guard->close_fail_count(t.id), 0);
  EXPECT_TRUE(failures_seen().empty());
}

TEST_F(GuardTest, TerminalErrorAlertsOnceWithoutARetryOrACount) {
  auto t = open_trade("sell-term-0001-abcdef", 5800, 1, 2.00);
  sc.exchange.reject_next_orders(1, 201, "Order rejected - reason:Order is already expired.");
  // The cut-off passes while the attempt runs.
  at(15, 59, 50);
  sc.exchange.after(0.1, [this](broker::SimExchange&) { at(16, 0, 20); });
  pass();
  auto failed = failures_seen();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind(t.id + ": Close order ", 0), 0u) << failed[0];
  EXPECT_TRUE(logged("0DTE auto-close terminal failure for sell-ter: Close order "));
  EXPECT_EQ(guard->close_fail_count(t.id), 0);
  // No limit retry from the window and the row not closed by it: the same
  // pass's sweep, now past the cut-off, sells at market.
  EXPECT_FALSE(logged("RETRYING with limit@$0.05"));
  auto orders = close_orders();
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& o : orders) EXPECT_EQ(o.order.order_type, "MKT");
  EXPECT_TRUE(logged("Trade sell-ter is past expiry cutoff (expiry=20260310). Closing via market order."));
  EXPECT_EQ(row(t.id)["exit_reason"], "manual_close|0dte_auto_close");
}

TEST_F(GuardTest, FailedCyclesAreCountedPersistedCappedAndReloadedAfterARestart) {
  auto t = open_trade("sell-fail-0001-abcdef", 5800, 1, 2.00);
  sc.exchange.reject_next_orders(6);
  at(15, 50);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(close_orders().size(), 6u);
  EXPECT_EQ(guard->close_fail_count(t.id), 3);
  EXPECT_EQ(db->safety_counter_get("expiry_guard", t.id, "close_fail_count"), "3");
  EXPECT_EQ(failures_seen().size(), 3u);
  EXPECT_TRUE(logged("0DTE auto-close attempt 2/3 failed for sell-fai: "));
  EXPECT_TRUE(logged(" — will retry next cycle"));
  EXPECT_TRUE(logged(" — MAX REACHED, will stop retrying"));

  // A restart reloads the count: no fourth attempt, the row waits for the cut-off.
  make_guard();
  guard->start();
  EXPECT_EQ(guard->close_fail_count(t.id), 3);
  EXPECT_TRUE(logged("Hydrated 1 0DTE close-fail counts from DB — safety caps preserved across restart"));
  ASSERT_TRUE(wait_until([&] { return logged("position still live on IB. Waiting for session end to expire."); }));
  guard->stop();
  pass();
  EXPECT_EQ(close_orders().size(), 6u);
  EXPECT_EQ(row(t.id)["state"], "monitoring");
  EXPECT_NE(reason(t.id).find("0dte_close_exhausted:3_attempts"), std::string::npos);
  EXPECT_EQ(row(t.id)["close_initiated_by"], "");
  EXPECT_EQ(failures_seen().size(), 3u);

  // After the cut-off the row is closed locally, without an order.
  at(16, 5);
  pass();
  EXPECT_EQ(row(t.id)["state"], "closed");
  EXPECT_EQ(row(t.id)["exit_reason"], "expired_session_closed|0dte_auto_close");
  EXPECT_EQ(row(t.id)["close_initiated_by"], "expiry_guard");
  EXPECT_TRUE(row(t.id)["exit_price"].is_null());
  EXPECT_EQ(close_orders().size(), 6u);
  EXPECT_EQ(guard->close_fail_count(t.id), 0);
  EXPECT_TRUE(db->safety_counter_get("expiry_guard", t.id, "close_fail_count").is_null());
}

TEST_F(GuardTest, BusyLocksAndUnreadPositionsCountNothingAndCloseNothing) {
  auto t = open_trade("sell-busy-0001-abcdef", 5800, 1, 2.00);
  at(15, 50);

  ASSERT_TRUE(locks.close.all().try_lock());
  pass();
  pass();
  locks.close.all().unlock();
  auto lock = locks.close.get(t.id);
  ASSERT_TRUE(lock->try_lock());
  pass();
  lock->unlock();

  sc.exchange.fail_position_reads(1000);
  pass();
  // Even an exhausted row is not closed locally while its position cannot be read.
  db->safety_counter_set("expiry_guard", t.id, "close_fail_count", "3");
  make_guard();  // a restart: the stored count is loaded
  pass();
  sc.exchange.fail_position_reads(0);

  EXPECT_EQ(close_orders().size(), 0u);
  EXPECT_EQ(row(t.id)["state"], "monitoring");
  EXPECT_TRUE(failures_seen().empty());
  EXPECT_EQ(guard->close_fail_count(t.id), 3);
  EXPECT_EQ(db->safety_counter_get("expiry_guard", t.id, "close_fail_count"), "3");
  EXPECT_TRUE(logged("could not be read — will retry next cycle"));

  // Free again and readable: the next pass sells (the cap held by the restart is lifted by hand here).
  db->safety_counter_delete("expiry_guard", t.id);
  make_guard();  // a restart: the stored count is loaded
  pass();
  EXPECT_EQ(row(t.id)["state"], "closed");
  EXPECT_EQ(close_orders().size(), 1u);
}

// --- Working entries ----------------------------------------------------------------------------------------

class GuardEntryTest : public GuardTest {
 protected:
  // A row still `submitted` whose entry BUY works at the broker.
  std::pair<std::string, int> working_entry(const std::string& id, double strike) {
    auto c = sc.spxw(strike, "C");
    sc.quote(c, 1.95, 2.05);
    auto entry = bridge->place_order(c, limit_order("BUY", 1, 1.00)).value_or(nullptr);
    EXPECT_TRUE(entry);
    const int oid = entry ? entry->order_id() : 0;
    EXPECT_TRUE(bridge_sees(oid, "Submitted"));
    insert_trade_row(*db, {{"signal_id", id},
                           {"state", "submitted"},
                           {"symbol", "SPXW"},
                           {"expiry", sc.exchange.today()},
                           {"strike", strike},
                           {"right", "C"},
                           {"entry_price", 1.00},
                           {"quantity_requested", 1},
                           {"entry_order_id", oid}});
    return {id, oid};
  }
};

TEST_F(GuardEntryTest, WorkingEntriesAreCancelledNeverRecordedClosedAndAFillDuringTheCancelIsSold) {
  // Its execution still runs: cancelled through the queue, and it ends the row itself.
  auto [running, running_oid] = working_entry("entry-run-0001-abcdef", 5800);
  {
    std::lock_guard<std::mutex> g(queue.m);
    queue.running = {running};
  }
  queue.on_cancel = [&, oid = running_oid](const std::string& id) {
    bridge->cancel_order_by_id(oid).value_or(false);
    db->update_trade_state(id, TradeState::Cancelled, Json{{"reject_reason", "user_cancel_0dte_auto"}});
  };
  // No execution: the guard cancels the order itself.
  auto [idle, idle_oid] = working_entry("entry-idle-001-abcdef", 5805);
  // No execution, and the entry fills while its cancel travels: the fill is sold.
  auto [late, late_oid] = working_entry("entry-late-001-abcdef", 5810);
  sc.exchange.set_cancel_latency(late_oid, 1.0);
  sc.exchange.after(0.2, [oid = late_oid](broker::SimExchange& ex) { ex.fill_order(oid, 1, 1.00); });

  at(15, 50);
  pass();

  {
    std::lock_guard<std::mutex> g(queue.m);
    EXPECT_EQ(queue.cancels, (std::vector<std::string>{running + ":0dte_auto"}));
  }
  EXPECT_EQ(row(running)["state"], "cancelled");
  EXPECT_EQ(row(idle)["state"], "cancelled");
  EXPECT_EQ(reason(idle), "cancelled_by_0dte_auto");
  EXPECT_EQ(bridge->get_order_status(idle_oid), "Cancelled");
  Json sold = row(late);
  EXPECT_EQ(sold["state"], "closed");
  EXPECT_EQ(sold["fill_qty"], 1);
  EXPECT_EQ(sold["exit_reason"], "manual_close|0dte_auto_close");
  EXPECT_EQ(held(sc.spxw(5810, "C")), 0.0);
  auto orders = close_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_DOUBLE_EQ(orders[0].order.total_quantity, 1);
  for (const auto& id : {running, idle})
    EXPECT_TRUE(row(id)["exit_reason"].is_null() || row(id)["exit_reason"] == "") << id;
}

TEST_F(GuardEntryTest, AnEntryWhoseCancelIsNotConfirmedStaysOpenUntilTheCutoff) {
  auto [id, oid] = working_entry("entry-slow-001-abcdef", 5800);
  sc.exchange.set_cancel_latency(oid, 1e9);
  at(15, 50);
  pass();
  EXPECT_EQ(row(id)["state"], "submitted");
  EXPECT_TRUE(logged("still working after the cancel"));
  EXPECT_EQ(close_orders().size(), 0u);
  // After the cut-off it can no longer fill: closed locally as expired.
  at(16, 2);
  pass();
  EXPECT_EQ(row(id)["state"], "closed");
  EXPECT_EQ(row(id)["exit_reason"], "expired_session_closed|0dte_auto_close");
}

// A cancel that could not be sent leaves the entry working: nothing is read
// into the row, and the next cycle sends the cancel again.
TEST_F(GuardEntryTest, AnEntryWhoseCancelWasNotSentIsTriedAgainNextCycle) {
  auto [id, oid] = working_entry("entry-nosend-01-abcdef", 5800);
  probe->throw_on("cancel_order");
  at(15, 50);
  pass();
  probe->clear_faults();
  EXPECT_EQ(row(id)["state"], "submitted");
  EXPECT_TRUE(logged("0DTE: entry cancel of entry-no not sent: "));
  EXPECT_FALSE(logged("still working after the cancel"));
  EXPECT_EQ(bridge->get_order_status(oid), "Submitted");

  at(15, 51);
  pass();
  EXPECT_EQ(row(id)["state"], "cancelled");
  EXPECT_EQ(reason(id), "cancelled_by_0dte_auto");
  EXPECT_EQ(bridge->get_order_status(oid), "Cancelled");
}

// --- After the cut-off ---------------------------------------------------------------------------------------

TEST_F(GuardTest, AfterTheCutoffTheWindowClosesLocallyAndLaterTheSweepTakesOver) {
  auto held_trade = open_trade("after-held-001-abcdef", 5800, 1, 2.00, false);
  at(16, 5);
  pass();
  EXPECT_EQ(row(held_trade.id)["state"], "closed");
  EXPECT_EQ(row(held_trade.id)["exit_reason"], "expired_session_closed|0dte_auto_close");
  EXPECT_TRUE(logged("0DTE session already closed (5 min ago) for after-he — marking as expired (cash-settled by OCC)"));
  EXPECT_EQ(close_orders().size(), 0u);

  // At 16:16 the window does nothing (it would mark the row expired); the
  // sweep sells what the broker still holds.
  auto late = open_trade("after-late-001-abcdef", 5805, 1, 2.00, false);
  at(16, 16);
  pass();
  EXPECT_FALSE(logged("0DTE session already closed (16 min ago) for after-la"));
  EXPECT_EQ(row(late.id)["state"], "closed");
  EXPECT_EQ(row(late.id)["exit_reason"], "manual_close|0dte_auto_close");
  EXPECT_TRUE(logged("Trade after-la is past expiry cutoff (expiry=20260310). Closing via market order."));
}

TEST_F(GuardTest, SweepClosesEveryRowPastExpiryAndLeavesPreSubmissionRows) {
  // The exchange itself is past the close of 9 March: orders for that day are refused.
  auto refused = open_trade("sweep-dead-001-abcdef", 5800, 1, 2.00, false, {{"expiry", "20260310"}});
  insert_row("sweep-none-001-abcdef", "20260309", "monitoring", 5950);
  insert_row("sweep-entry-01-abcdef", "20260309", "waiting_fill", 5800);  // another trade holds its contract
  insert_row("sweep-recv-001-abcdef", "20260309", "received", 5960);
  insert_row("sweep-capped-1-abcdef", "20260309", "monitoring", 5970);
  db->safety_counter_set("expiry_guard", "sweep-capped-1-abcdef", "close_fail_count", "3");
  make_guard();  // a restart: the stored count is loaded
  sc.exchange.reject_orders_with_ref_suffix("", 201, "Order rejected - reason:Order is already expired.");
  settings->set("auto_close_0dte", false);  // the sweep runs whatever the setting
  at(16, 30);
  for (int i = 0; i < 2; ++i) pass();
  sc.exchange.clear_rejections();

  EXPECT_EQ(row(refused.id)["exit_reason"], "expired_at_settlement|0dte_auto_close");
  EXPECT_EQ(row("sweep-none-001-abcdef")["exit_reason"], "expired_cleanup|0dte_auto_close");
  EXPECT_EQ(row("sweep-entry-01-abcdef")["exit_reason"], "expired_cleanup|0dte_auto_close");
  EXPECT_EQ(row("sweep-capped-1-abcdef")["exit_reason"], "expired_settled");
  EXPECT_EQ(row("sweep-capped-1-abcdef")["close_initiated_by"], "expiry_guard");
  EXPECT_EQ(guard->close_fail_count("sweep-capped-1-abcdef"), 0);
  EXPECT_EQ(row("sweep-recv-001-abcdef")["state"], "received");
  EXPECT_EQ(held(refused.contract), 1.0);
  EXPECT_TRUE(logged("Expired position sweep-ca settled by IB — closed locally"));
  EXPECT_TRUE(logged("Trade sweep-re is past expiry cutoff (expiry=20260309). No live broker position found; "
                     "closing local record."));
}

}  // namespace
}  // namespace morvane::test

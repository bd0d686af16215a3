// Queries of the trade database: today in the user's zone, closed trades with
// realized P&L, statistics, contract lookups, signal history and counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/time_util.h"
#include "support/db_fixture.h"

using namespace morvane;
using morvane::test::DbTest;
using morvane::test::insert_trade_row;
using morvane::test::LogCapture;

namespace {

// Reduces rows to their signal ids in the order returned, so that comparing the lists checks the
// sorting as well as the selection.
std::vector<std::string> ids(const LocalDB::Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["signal_id"]);
  return out;
}

}  // namespace

TEST_F(DbTest, DayBoundsFollowTheAppZone) {
  struct Case {
    // Json and not text, because the setting can hold a value of another type, such as the 5
    // below.
    Json zone;
    const char* now;
    const char* start;
    const char* end;
  };
  // Riyadh is three hours ahead of UTC, so noon UTC falls in a day that began at 21:00 UTC the
  // evening before. At 21:30 UTC the next local day has already begun. The blanks around the zone
  // name are ignored. In Kiritimati, 14 hours ahead, noon UTC is already 02:00 on the 16th; in
  // Pago Pago, 11 hours behind, it is 01:00 on the 15th.
  const std::vector<Case> cases = {
      {"Asia/Riyadh", "2026-12-15T12:00:00Z", "2026-12-14T21:00:00.000000+00:00", "2026-12-15T21:00:00.000000+00:00"},
      {" Asia/Riyadh ", "2026-12-15T21:30:00Z", "2026-12-15T21:00:00.000000+00:00", "2026-12-16T21:00:00.000000+00:00"},
      // Empty, unknown or not text: New York.
      {"", "2026-12-15T12:00:00Z", "2026-12-15T05:00:00.000000+00:00", "2026-12-16T05:00:00.000000+00:00"},
      {"Mars/Olympus", "2026-12-15T12:00:00Z", "2026-12-15T05:00:00.000000+00:00", "2026-12-16T05:00:00.000000+00:00"},
      {5, "2026-12-15T12:00:00Z", "2026-12-15T05:00:00.000000+00:00", "2026-12-16T05:00:00.000000+00:00"},
      // Far from UTC on both sides.
      {"Pacific/Kiritimati", "2026-12-15T12:00:00Z", "2026-12-15T10:00:00.000000+00:00",
       "2026-12-16T10:00:00.000000+00:00"},
      {"Pacific/Pago_Pago", "2026-12-15T12:00:00Z", "2026-12-15T11:00:00.000000+00:00",
       "2026-12-16T11:00:00.000000+00:00"},
      // Daylight-saving days of 23 and 25 hours.
      {"America/New_York", "2026-03-08T16:00:00Z", "2026-03-08T05:00:00.000000+00:00",
       "2026-03-09T04:00:00.000000+00:00"},
      {"America/New_York", "2026-11-01T16:00:00Z", "2026-11-01T04:00:00.000000+00:00",
       "2026-11-02T05:00:00.000000+00:00"},
      // Midnight falls in the gap: the day starts when the gap ends.
      {"America/Santiago", "2026-09-06T12:00:00Z", "2026-09-06T04:00:00.000000+00:00",
       "2026-09-07T03:00:00.000000+00:00"},
  };
  auto& d = db();
  for (const auto& c : cases) {
    settings.set("app_timezone", c.zone);
    clock.set_now(*timeutil::parse_iso(c.now));
    // The bounds are text in one fixed form, six decimals and +00:00, because the queries compare
    // them with created_at as strings. A change in their form would alter which rows match.
    auto [start, end] = d._local_day_bounds_utc();
    EXPECT_EQ(start, c.start) << c.zone << " " << c.now;
    EXPECT_EQ(end, c.end) << c.zone << " " << c.now;
  }
  // An erased setting is not the same as an empty one: erased gives the default, Riyadh, while the
  // empty text in the table above fell back to New York.
  settings.erase("app_timezone");  // the store's own default
  clock.set_now(test::kDbTestEpoch);
  EXPECT_EQ(d._app_tz(), "Asia/Riyadh");
  // The local day began at 21:00 UTC on the 14th, so 21:30 lies inside it and 20:59:59 just before
  // it.
  EXPECT_TRUE(d.is_today_local(*timeutil::parse_iso("2026-12-14T21:30:00Z")));
  EXPECT_FALSE(d.is_today_local(*timeutil::parse_iso("2026-12-14T20:59:59Z")));
}

TEST_F(DbTest, TodayListsAndCountsUseLocalDay) {
  auto& d = db();  // Asia/Riyadh; today is 2026-12-14T21:00Z .. 2026-12-15T21:00Z
  // The last two rows sit on the edges: one is a microsecond before the day starts, the other
  // exactly at its end. Neither may be listed, since the start belongs to the day and the end does
  // not.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"early", "2026-12-14T21:30:00.000000+00:00"}, {"late", "2026-12-15T20:59:00.000000+00:00"},
      {"yesterday", "2026-12-14T20:59:59.999999+00:00"}, {"tomorrow", "2026-12-15T21:00:00.000000+00:00"}};
  for (auto [id, created] : rows) insert_trade_row(d, {{"signal_id", id}, {"created_at", created}, {"state", "submitted"}});
  insert_trade_row(d, {{"signal_id", "rej"}, {"created_at", "2026-12-15T08:00:00.000000+00:00"}, {"state", "rejected"}});
  insert_trade_row(d, {{"signal_id", "recv"}, {"created_at", "2026-12-15T09:00:00.000000+00:00"}, {"state", "received"}});
  // The list holds every state, newest first by created_at. The count takes only trades that were
  // submitted or got further, which leaves early and late and gives 2.
  EXPECT_EQ(ids(d.get_trades_today()), (std::vector<std::string>{"late", "recv", "rej", "early"}));
  EXPECT_EQ(d.count_trades_today(), 2);

  settings.set("app_timezone", "");  // New York: 05:00Z .. 05:00Z next day
  // The New York day runs from 05:00 UTC on the 15th to 05:00 UTC on the 16th, so the row named
  // tomorrow moves in and early drops out.
  EXPECT_EQ(ids(d.get_trades_today()), (std::vector<std::string>{"tomorrow", "late", "recv", "rej"}));
}

// The two limit counts are kept between reads; after every kind of write
// they read what the table holds, each read primed by the one before.
TEST_F(DbTest, LimitCountsStayExactAcrossWrites) {
  auto& d = db();  // Asia/Riyadh; today is 2026-12-14T21:00Z .. 2026-12-15T21:00Z
  // Counts straight from the table, past the kept numbers, so that it can serve as the reference.
  // The condition is pasted into the statement and only the values are bound, so it must stay a
  // literal written in this test.
  auto truth = [&](const std::string& where, LocalDB::Params p) {
    return (*d.execute_fetchone("SELECT COUNT(*) AS n FROM trade_log WHERE " + where, p))["n"].get<int>();
  };
  // Because this runs after each step, the counts are already kept when the next write comes. A
  // write that fails to update or discard them shows up at the very next check, under the name of
  // its step.
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    const int open = truth("state IN ('filled', 'placing_exits', 'monitoring')", {});
    const int today = truth(
        "created_at >= ? AND created_at < ? AND state IN ('submitted', 'waiting_fill', 'filled', 'placing_exits', "
        "'monitoring', 'closed')",
        {d._local_day_bounds_utc().first, d._local_day_bounds_utc().second});
    EXPECT_EQ(d.count_open_positions(), open);
    EXPECT_EQ(d.count_trades_today(), today);
    // Read twice: the kept answer and the counted one agree.
    EXPECT_EQ(d.count_open_positions(), open);
    EXPECT_EQ(d.count_trades_today(), today);
  };
  auto signal = [](const char* id, const char* created) {
    return test::signal_record(id, {{"created_at_utc", created}});
  };
  check("empty");
  d.create_trade("a", signal("a", "2026-12-15T10:00:00Z"));
  // 20:00 UTC on the 14th is 23:00 in Riyadh, one hour before today begins. The trade can count as
  // an open position but not as one of today's.
  d.create_trade("old", signal("old", "2026-12-14T20:00:00Z"));  // yesterday, local
  check("received rows");
  d.record_signal("a", 1, "{}");
  d.update_trade_state("a", TradeState::Submitted);
  d.update_trade_state("old", TradeState::Submitted);
  check("submitted");
  // The trade was already among today's, so only the open count rises. The old trade raises the
  // open count as well, which makes two open positions and one trade today.
  d.update_trade_state("a", TradeState::Filled, Json{{"fill_price", 2.5}});
  d.update_trade_state("old", TradeState::Monitoring);
  d.update_trade_state("a", TradeState::Received);  // a regression: refused
  // This write and the next one touch other tables, and neither may disturb the two counts.
  d.safety_counter_set("ns", "a", "k", 1);
  d.mark_signal_processed("a", "executed");
  check("filled");
  EXPECT_TRUE(d.close_trade_atomic("old"));
  // The second close finds the trade already closed and returns false, so it must not lower the
  // open count again.
  EXPECT_FALSE(d.close_trade_atomic("old"));
  check("closed");
  auto parent = *d.get_trade("a");
  d.create_split_trade("a-part", parent, 1);
  check("split");

  // Written past the rules: a raw insert, a state stored in another spelling.
  insert_trade_row(d, {{"signal_id", "raw"}, {"state", "filled"}, {"created_at", "2026-12-15T11:00:00+00:00"}});
  check("raw insert");
  // The trailing blank and the capital letter keep this row out of the SQL state lists, so both
  // counts must lose it although the word still reads as filled.
  d.execute("UPDATE trade_log SET state = 'Filled ' WHERE signal_id = 'raw'");
  check("raw spelling");
  // The old state was not being counted, so this update has to add one to each count. Treating the
  // old text as filled would wrongly see a move from one counted state to another.
  d.update_trade_state("raw", TradeState::Monitoring);
  check("out of another spelling");

  // A caller's transaction that rolls back what it wrote.
  {
    // The lock is held from BEGIN to ROLLBACK so that no other thread's statement lands inside the
    // transaction. It is recursive because the calls made in between may take it again on this
    // thread.
    std::lock_guard<std::recursive_mutex> g(d._lock);
    d.execute("BEGIN");
    d.update_trade_state("a", TradeState::Monitoring);
    d.create_trade("b", signal("b", "2026-12-15T12:00:00Z"));
    d.update_trade_state("b", TradeState::Submitted);
    // Inside the transaction the counts must include the uncommitted writes. This check also
    // leaves those numbers kept, so the rollback has to discard them.
    check("inside the transaction");
    d.execute("ROLLBACK");
  }
  check("rolled back");
  {
    LocalDB::Transaction txn(d);
    d.create_trade("c", signal("c", "2026-12-15T12:00:00Z"));
    d.update_trade_state("c", TradeState::Submitted);
  }  // not committed
  // A Transaction that goes out of scope without commit undoes its writes. That frees the id, and
  // the next block can create the same trade again.
  EXPECT_FALSE(d.get_trade("c"));
  check("transaction dropped");
  {
    LocalDB::Transaction txn(d);
    d.create_trade("c", signal("c", "2026-12-15T12:00:00Z"));
    d.update_trade_state("c", TradeState::Submitted);
    EXPECT_TRUE(txn.commit());
  }
  check("transaction committed");

  // Another connection's write, a reopened connection, a new day.
  {
    // A second object on the same file, whose writes the first one does not carry out itself. Its
    // kept counts must still notice that the table has changed.
    LocalDB other(path, settings, clock);
    other.update_trade_state("c", TradeState::Filled);
    other.execute("DELETE FROM trade_log WHERE signal_id = 'a-part'");
  }
  check("other connection");
  d.close();
  // Works on a closed database: the connection is opened again on demand, and counts kept from the
  // earlier one must not be trusted blindly.
  d.update_trade_state("c", TradeState::Monitoring);
  check("reopened");
  // The first instant of the 16th in Riyadh. Nothing is written, so the count for today has to
  // change with the clock alone.
  clock.set_now(*timeutil::parse_iso("2026-12-15T21:00:00Z"));
  check("next day");
  // In New York it is still 16:00 on the 15th, so trades that have just left today are part of it
  // again, once more without any write.
  settings.set("app_timezone", "America/New_York");
  check("other zone");
}

TEST_F(DbTest, ClosedTradesTodayWithRealizedPnl) {
  auto& d = db();
  struct Row {
    const char* id;
    Json fill_price, exit_price, exit_reason, fill_qty, quantity_requested;
    const char* closed_at;
    Json pnl, pct;
  };
  // The profit is (exit - fill) * quantity * 100. For tp that is (3 - 2) * 2 * 100 = 200, with the
  // filled quantity 2 preferred to the requested 5. The expired row has no exit price and counts
  // as sold for nothing: (0 - 2) * 3 * 100 = -600, using the requested 3. A missing price under
  // another reason, a zero quantity or a fill that is no number gives null. The free fill has a
  // profit of 50 but no percentage, as that would divide by zero.
  const std::vector<Row> rows = {
      {"tp", 2.0, 3.0, "tp_hit", 2, 5, "2026-12-15T10:00:00.000000+00:00", 200.0, 50.0},
      {"expired", 2.0, nullptr, "expired_cleanup", nullptr, 3, "2026-12-15T09:00:00.000000+00:00", -600.0, -100.0},
      {"external", 2.0, nullptr, "external_close", 1, 1, "2026-12-15T08:00:00.000000+00:00", nullptr, nullptr},
      {"expired-0dte", 1.0, nullptr, "expired_settled|0dte_auto_close", 1, nullptr,
       "2026-12-15T07:00:00.000000+00:00", -100.0, -100.0},
      {"free-fill", 0.0, 0.5, "tp_hit", 1, nullptr, "2026-12-15T06:00:00.000000+00:00", 50.0, nullptr},
      {"no-qty", 1.0, 2.0, "tp_hit", 0, 0, "2026-12-15T05:00:00.000000+00:00", nullptr, nullptr},
      {"bad-fill", "abc", 2.0, "tp_hit", 1, 1, "2026-12-15T04:00:00.000000+00:00", nullptr, nullptr},
      {"text-nums", "1.5", "2.5", "sl_hit", "2", nullptr, "2026-12-15T03:00:00.000000+00:00", 200.0,
       (2.5 / 1.5 - 1) * 100},
      {"yesterday", 1.0, 2.0, "tp_hit", 1, 1, "2026-12-14T20:00:00.000000+00:00", nullptr, nullptr},
  };
  // The table is written in falling order of closed_at, the order the query returns, so that index
  // i below names the same trade in both lists. The row left out, yesterday, has to stay last.
  for (const auto& r : rows)
    insert_trade_row(d, {{"signal_id", r.id},          {"state", "closed"},
                         {"fill_price", r.fill_price}, {"exit_price", r.exit_price},
                         {"exit_reason", r.exit_reason}, {"fill_qty", r.fill_qty},
                         {"quantity_requested", r.quantity_requested}, {"closed_at", r.closed_at}});
  // Has a closed_at within today but was never a closed trade, so it must not appear in the
  // result.
  insert_trade_row(d, {{"signal_id", "cancelled"}, {"state", "cancelled"}, {"closed_at", "2026-12-15T10:30:00+00:00"}});

  auto closed = d.get_closed_trades_today();
  // An assertion that ends the test on a mismatch, because the loop below pairs the two lists by
  // index.
  ASSERT_EQ(ids(closed), (std::vector<std::string>{"tp", "expired", "external", "expired-0dte", "free-fill", "no-qty",
                                                   "bad-fill", "text-nums"}));
  for (size_t i = 0; i < closed.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    const auto& got = closed[i];
    if (rows[i].pnl.is_null()) {
      EXPECT_TRUE(got["realized_pnl"].is_null());
    } else {
      EXPECT_DOUBLE_EQ(got["realized_pnl"].get<double>(), rows[i].pnl.get<double>());
    }
    if (rows[i].pct.is_null()) {
      EXPECT_TRUE(got["realized_pnl_pct"].is_null());
    } else {
      EXPECT_DOUBLE_EQ(got["realized_pnl_pct"].get<double>(), rows[i].pct.get<double>());
    }
    // A price stored as text comes back as a number. The expired rows keep their null exit price:
    // the zero is used for the calculation and not reported.
    EXPECT_EQ(got["exit_price"], rows[i].exit_price.is_string() ? Json(2.5) : rows[i].exit_price);
  }
  EXPECT_EQ(ids(d.get_closed_trades_today(2)), (std::vector<std::string>{"tp", "expired"}));
  // A limit of 0 is raised to 1 and does not mean an empty list.
  EXPECT_EQ(ids(d.get_closed_trades_today(0)), (std::vector<std::string>{"tp"}));
}

TEST_F(DbTest, StatsOfToday) {
  auto& d = db();
  auto stats0 = d.get_stats();
  // Comparing the whole text pins the order of the keys too, and today_pnl must be 0.0, a float,
  // even when nothing was traded.
  EXPECT_EQ(stats0.dump(),
            R"({"today_signals":0,"today_trades":0,"today_rejected":0,"today_pnl":0.0,"today_closed_count":0})");

  const char* today = "2026-12-15T10:00:00.000000+00:00";
  const char* yesterday = "2026-12-13T10:00:00.000000+00:00";
  insert_trade_row(d, {{"signal_id", "tp"}, {"state", "closed"}, {"created_at", today}, {"closed_at", today},
                       {"fill_price", 2.0}, {"exit_price", 3.0}, {"fill_qty", 2}});
  // Opened on an earlier day but closed today, so it belongs to today's profit and closed count
  // while staying out of today_trades. Its loss is 2 * 3 * 100 = 600.
  insert_trade_row(d, {{"signal_id", "old-open-closed-today"}, {"state", "closed"}, {"created_at", yesterday},
                       {"closed_at", today}, {"fill_price", 2.0}, {"exit_reason", "expired_cleanup"},
                       {"quantity_requested", 3}});
  // Counts as a trade of today, but without an exit price its profit is unknown. The bad row after
  // it is in the same position because its fill price is no number.
  insert_trade_row(d, {{"signal_id", "external"}, {"state", "closed"}, {"created_at", today}, {"closed_at", today},
                       {"fill_price", 2.0}, {"exit_reason", "external_close"}, {"fill_qty", 1}});
  insert_trade_row(d, {{"signal_id", "bad"}, {"state", "closed"}, {"created_at", today}, {"closed_at", today},
                       {"fill_price", "n/a"}, {"exit_price", 1.0}, {"fill_qty", 1}});
  insert_trade_row(d, {{"signal_id", "open"}, {"state", "monitoring"}, {"created_at", today}});
  insert_trade_row(d, {{"signal_id", "cancel"}, {"state", "cancelled"}, {"created_at", today}, {"closed_at", today}});
  insert_trade_row(d, {{"signal_id", "rej"}, {"state", "rejected"}, {"created_at", today}});
  insert_trade_row(d, {{"signal_id", "rej-old"}, {"state", "rejected"}, {"created_at", yesterday}});
  d.record_signal("sig-a", 1, "{}");
  d.record_signal("sig-b", 2, Json{{"signal_id", "sig-b"}});
  // Inserted directly because record_signal stamps the current time and could not produce a row
  // from an earlier day.
  d.execute("INSERT INTO signal_history (signal_id, received_at, payload) VALUES ('sig-old', ?, '{}')", {yesterday});

  auto stats = d.get_stats();
  EXPECT_EQ(stats["today_signals"], 2);
  EXPECT_EQ(stats["today_trades"], 4);  // tp, external, bad, open
  EXPECT_EQ(stats["today_rejected"], 1);
  EXPECT_TRUE(stats["today_pnl"].is_number_float());
  EXPECT_DOUBLE_EQ(stats["today_pnl"].get<double>(), 200.0 - 600.0);
  // Four trades were closed today, but only tp and the expired one have a profit that can be
  // worked out. The closed count covers the same trades as the sum.
  EXPECT_EQ(stats["today_closed_count"], 2);

  // A failure yields zeros and a log line, never an exception.
  d.execute("DROP TABLE signal_history");
  LogCapture logs;
  // All figures fall back to zero together, although trade_log is still there and could have
  // supplied some of them. A caller never gets half a set.
  EXPECT_EQ(d.get_stats(), stats0);
  EXPECT_TRUE(logs.contains("get_stats error: "));
  d.execute("DROP TABLE trade_log");
  EXPECT_TRUE(d.get_closed_trades_today().empty());
  EXPECT_TRUE(logs.contains("get_closed_trades_today query error: "));
}

TEST_F(DbTest, TradeLookupsAndStateLists) {
  auto& d = db();
  insert_trade_row(d, {{"signal_id", "a"}, {"state", "monitoring"}, {"created_at", "2026-12-15T01:00:00+00:00"},
                       {"tp_order_id", 77}});
  insert_trade_row(d, {{"signal_id", "b"}, {"state", "received"}, {"created_at", "2026-12-15T02:00:00+00:00"},
                       {"close_order_id", 77}});
  insert_trade_row(d, {{"signal_id", "c"}, {"state", "filled"}, {"created_at", "2026-12-15T03:00:00+00:00"},
                       {"entry_order_id", 5}});
  insert_trade_row(d, {{"signal_id", "d"}, {"state", "closed"}, {"created_at", "2026-12-15T04:00:00+00:00"}});
  insert_trade_row(d, {{"signal_id", "e"}, {"state", "placing_exits"}, {"created_at", "2026-12-15T00:00:00+00:00"}});

  // Order 77 is the take-profit order of one row and the closing order of another, so the lookup
  // searches several columns. The row returned is the one created later.
  EXPECT_EQ((*d.get_trade_by_order_id(77))["signal_id"], "b");
  EXPECT_EQ((*d.get_trade_by_order_id(5))["signal_id"], "c");
  EXPECT_FALSE(d.get_trade_by_order_id(6));
  EXPECT_FALSE(d.get_trade(""));
  // Rows are sorted by created_at and not by insertion: e was inserted last but is the oldest. The
  // received trade is open without being a position, so it is missing from the next list.
  EXPECT_EQ(ids(d.get_open_trades()), (std::vector<std::string>{"c", "b", "a", "e"}));
  EXPECT_EQ(ids(d.get_open_position_trades()), (std::vector<std::string>{"c", "a", "e"}));
  EXPECT_EQ(d.count_open_positions(), 3);
  EXPECT_EQ(ids(d.get_recent_trades(2)), (std::vector<std::string>{"d", "c"}));
  // The limit is made usable instead of refused: 0 becomes 1, text that is no number falls back to
  // a default large enough for these five rows, and "3" is read as 3.
  EXPECT_EQ(d.get_recent_trades(0).size(), 1u);
  EXPECT_EQ(d.get_recent_trades("lots").size(), 5u);
  EXPECT_EQ(d.get_recent_trades("3").size(), 3u);

  // States alone, several in one read, in the order asked; the caller's own
  // transaction is neither committed nor left open by it.
  EXPECT_EQ(*d.get_trade_state("a"), "monitoring");
  EXPECT_FALSE(d.get_trade_state("zz"));
  for (bool callers_transaction : {false, true}) {
    SCOPED_TRACE(callers_transaction);
    if (callers_transaction) d.execute("BEGIN");
    // One answer comes back for each id asked, in the same places, so a caller can match them by
    // index. An unknown or empty id is reported as not found and not as an error.
    auto states = d.get_trade_states({"c", "zz", "", "d"});
    ASSERT_EQ(states.size(), 4u);
    EXPECT_TRUE(states[0].found);
    EXPECT_EQ(states[0].state, "filled");
    EXPECT_FALSE(states[1].found);
    EXPECT_FALSE(states[2].found);
    EXPECT_TRUE(states[3].found);
    EXPECT_EQ(states[3].state, "closed");
    for (const auto& s : states) EXPECT_FALSE(s.error);
    if (callers_transaction) d.execute("COMMIT");
    // SQLite refuses a BEGIN inside an open transaction, so its success proves that the read left
    // none behind. In the second pass, the COMMIT before it would fail if the read had already
    // ended the caller's transaction.
    EXPECT_NO_THROW(d.execute("BEGIN"));
    d.execute("ROLLBACK");
  }

  // Empty keys return nothing without touching the database.
  d.close();
  EXPECT_FALSE(d.get_trade_by_order_id(0));
  EXPECT_FALSE(d.get_trade(""));
  EXPECT_FALSE(d.is_signal_processed(""));
  // Other calls open a closed database on demand, so its still being closed proves that the three
  // lookups returned before reaching it.
  EXPECT_FALSE(d.is_open());
}

TEST_F(DbTest, ContractLookupsTreatAliasesAlike) {
  auto& d = db();
  // This row and the next describe one contract in two spellings: SPXW and SPX, C and CALL, 5000.0
  // and 5000. The lookups must find both under either form.
  insert_trade_row(d, {{"signal_id", "held"}, {"state", "monitoring"}, {"symbol", "SPXW"}, {"strike", 5000.0},
                       {"right", "C"}, {"expiry", "20261215"}, {"updated_at", "2026-12-15T11:59:00.000000+00:00"}});
  insert_trade_row(d, {{"signal_id", "sibling"}, {"state", "filled"}, {"symbol", "SPX"}, {"strike", 5000},
                       {"right", "CALL"}, {"expiry", "20261215"}, {"updated_at", "2026-12-15 11:00:00"}});
  insert_trade_row(d, {{"signal_id", "pending"}, {"state", "submitted"}, {"symbol", "SPXW"}, {"strike", 4900.0},
                       {"right", "PUT"}, {"expiry", "20261215"}, {"updated_at", "2026-12-15 11:59:30"}});
  insert_trade_row(d, {{"signal_id", "gone"}, {"state", "closed"}, {"symbol", "SPXW"}, {"strike", 4800.0},
                       {"right", "P"}, {"expiry", "20261215"}, {"updated_at", "2026-12-15T10:00:00.000000+00:00"}});
  // A state spelled otherwise than the state table's is no held state.
  insert_trade_row(d, {{"signal_id", "odd"}, {"state", "Monitoring"}, {"symbol", "SPXW"}, {"strike", 4700.0},
                       {"right", "C"}, {"expiry", "20261215"}, {"updated_at", "2026-12-15T10:00:00.000000+00:00"}});

  struct Case {
    const char* symbol;
    Json strike;
    const char* right;
    const char* expiry;
    bool held;
  };
  // The strike may come as a number or as text, and the right in either case, while another
  // expiry, right or symbol is a different contract. Strike 4900 is only submitted yet already
  // counts as held; 4800 is closed and does not. A strike that is no number matches nothing.
  const std::vector<Case> cases = {
      {"SPX", 5000, "CALL", "20261215", true},   {"SPXW", "5000", "c", "20261215", true},
      {"SPX", 5000.0, "C", "20261216", false},   {"SPX", 5000, "P", "20261215", false},
      {"QQQ", 5000, "C", "20261215", false},     {"SPX", 4900, "P", "20261215", true},
      {"SPXW", 4800, "P", "20261215", false},    {"SPX", "abc", "C", "20261215", false},
      {"SPXW", 4700, "C", "20261215", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d.has_open_position_for_contract(c.symbol, c.strike, c.right, c.expiry), c.held)
        << c.symbol << " " << c.strike << " " << c.right << " " << c.expiry;

  EXPECT_THAT(ids(d.get_open_trades_for_contract("SPX", 5000, "C", "20261215")),
              ::testing::UnorderedElementsAre("held", "sibling"));
  // The last argument leaves out one trade by its id, so a trade can ask for the others on its
  // contract without finding itself.
  EXPECT_EQ(ids(d.get_open_trades_for_contract("SPXW", 5000, "CALL", "20261215", "held")),
            (std::vector<std::string>{"sibling"}));
  // The submitted trade blocks the contract in the check above but is not listed here, where only
  // the filled and monitored rows were returned.
  EXPECT_TRUE(d.get_open_trades_for_contract("SPX", 4900, "P", "20261215").empty());

  // Recent updates: the offset form and the column default's blank form compare alike.
  EXPECT_TRUE(d.has_recent_trade_for_contract("SPX", 5000, "C", "20261215"));
  // The clock stands at 12:00:00 and the row was updated at 11:59:30, so it is 30 s old: inside a
  // window of 60 s and outside one of 10 s.
  EXPECT_TRUE(d.has_recent_trade_for_contract("SPXW", 4900, "P", "20261215", 60));
  EXPECT_FALSE(d.has_recent_trade_for_contract("SPXW", 4900, "P", "20261215", 10));
  EXPECT_FALSE(d.has_recent_trade_for_contract("SPXW", 4800, "PUT", "20261215"));
  // Updated at 10:00, exactly 7200 s ago, so the edge of the window still counts. The trade is
  // closed, which makes no difference to this lookup.
  EXPECT_TRUE(d.has_recent_trade_for_contract("SPXW", 4800, "PUT", "20261215", 7200));
}

TEST_F(DbTest, SignalHistory) {
  auto& d = db();
  d.record_signal("sig-12345678", 4, R"({"a":1})");
  clock.advance(30);
  // A second record of the same id changes nothing: the payload, the sequence number and the first
  // receive time all stay, as the checks below show.
  d.record_signal("sig-12345678", 5, R"({"a":2})");
  d.record_signal("", 1, "{}");
  auto row = *d.execute_fetchone("SELECT * FROM signal_history WHERE signal_id = 'sig-12345678'");
  EXPECT_EQ(row["payload"], R"({"a":1})");
  EXPECT_EQ(row["sequence_no"], 4);
  EXPECT_EQ(row["received_at"], "2026-12-15T12:00:00.000000+00:00");
  // Recording a signal does not make it processed; only mark_signal_processed does. A signal that
  // was received but not finished can therefore be told apart.
  EXPECT_FALSE(d.is_signal_processed("sig-12345678"));
  d.mark_signal_processed("sig-12345678", "executed");
  EXPECT_TRUE(d.is_signal_processed("sig-12345678"));
  EXPECT_EQ((*d.execute_fetchone("SELECT result FROM signal_history"))["result"], "executed");
  EXPECT_FALSE(d.is_signal_processed("unknown"));

  d.execute("DROP TABLE signal_history");
  LogCapture logs;
  d.record_signal("sig-87654321", 1, "{}");
  d.mark_signal_processed("sig-87654321");
  // Both calls swallow the database error and log it with the first eight characters of the id
  // only.
  EXPECT_TRUE(logs.contains("record_signal failed for sig-8765: "));
  EXPECT_TRUE(logs.contains("mark_signal_processed failed for sig-8765: "));
}

TEST_F(DbTest, SafetyCounters) {
  auto& d = db();
  d.safety_counter_set("position_tracker", "t1", "consecutive_repair_failures", 3);
  d.safety_counter_set("position_tracker", "t1", "terminal_unhealable", "1");
  d.safety_counter_set("position_tracker", "t2", "consecutive_repair_failures", 1.5);
  d.safety_counter_set("expiry_guard", "t1", "close_fail_count", 2);
  // The same namespace, id and name as the first call, so the value is replaced. Values are kept
  // as text, which is why the checks expect "4" and "1.5" even though numbers were passed in.
  d.safety_counter_set("position_tracker", "t1", "consecutive_repair_failures", 4);

  auto ns = d.safety_counter_load_namespace("position_tracker");
  EXPECT_EQ(ns["t1"]["consecutive_repair_failures"], "4");
  EXPECT_EQ(ns["t1"]["terminal_unhealable"], "1");
  EXPECT_EQ(ns["t2"]["consecutive_repair_failures"], "1.5");
  EXPECT_EQ(ns.size(), 2u);
  EXPECT_EQ(d.safety_counter_get("expiry_guard", "t1", "close_fail_count"), "2");
  EXPECT_TRUE(d.safety_counter_get("expiry_guard", "t9", "close_fail_count").is_null());
  // For a missing counter the caller's default comes back as given, here the number 0. Stored
  // values are returned as text, so a caller must be ready for both.
  EXPECT_EQ(d.safety_counter_get("expiry_guard", "t9", "close_fail_count", 0), 0);

  d.safety_counter_delete("position_tracker", "t1", "terminal_unhealable");
  EXPECT_EQ(d.safety_counter_load_namespace("position_tracker")["t1"].size(), 1u);
  // Without a name, every counter of the id goes, but only within this namespace: the expiry_guard
  // counter of t1 is still there afterwards.
  d.safety_counter_delete("position_tracker", "t1");
  EXPECT_FALSE(d.safety_counter_load_namespace("position_tracker").contains("t1"));
  EXPECT_EQ(d.safety_counter_get("expiry_guard", "t1", "close_fail_count"), "2");

  insert_trade_row(d, {{"signal_id", "t1"}, {"state", "closed"}});
  insert_trade_row(d, {{"signal_id", "t2"}, {"state", "monitoring"}});
  // Only the expiry_guard counter of t1 is left to remove, since the others of t1 were deleted
  // above. The trade t2 is still monitored, so its counter stays.
  EXPECT_EQ(d.safety_counter_purge_closed_trades(), 1);
  EXPECT_TRUE(d.safety_counter_load_namespace("expiry_guard").empty());
  EXPECT_EQ(d.safety_counter_load_namespace("position_tracker").size(), 1u);

  d.execute("DROP TABLE safety_counters");
  LogCapture logs;
  // With the table gone, the writes are logged and dropped, the load gives an empty result and the
  // purge reports 0. None of these calls throws into the trading code.
  d.safety_counter_set("position_tracker", "t2", "k", 1);
  d.safety_counter_delete("position_tracker", "t2");
  EXPECT_TRUE(d.safety_counter_load_namespace("position_tracker").empty());
  EXPECT_EQ(d.safety_counter_purge_closed_trades(), 0);
  EXPECT_TRUE(logs.contains("safety_counter_set(position_tracker/t2/k) failed: "));
  EXPECT_TRUE(logs.contains("safety_counter_delete(position_tracker/t2) failed: "));
  EXPECT_TRUE(logs.contains("safety_counter_load_namespace(position_tracker) failed: "));
}

TEST(LocalDbTime, ParsesStoredTimestamps) {
  struct Case {
    const char* text;
    std::optional<double> epoch;
  };
  const double base = 1797336000.0;  // 2026-12-15 12:00:00 UTC
  // 15:00 at +03:00 is 12:00 UTC. Text without an offset is read as UTC, with a T or a blank in
  // the middle, and the fraction .75 is dropped to whole seconds. Text that is no timestamp gives
  // an empty value instead of a made-up time.
  const std::vector<Case> cases = {
      {"2026-12-15T12:00:00.000000+00:00", base},
      {"2026-12-15T12:00:00Z", base},
      {"2026-12-15T15:00:00+03:00", base},
      {"2026-12-15T12:00:00", base},
      {"2026-12-15 12:00:00", base},
      {"2026-12-15 12:00:00.75", base},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalDB::parse_db_timestamp(c.text), c.epoch) << c.text;
}

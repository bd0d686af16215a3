/*
 * Runs the orphan scan against a test database and a clock moved by hand, and checks which broker
 * positions become `monitoring` rows. A typical test seeds rows with `insert_row`, shapes holdings
 * with `spx`, calls `scan`, then reads back trade_log, the captured log lines and the deferral
 * counters. The fixture's `scan` reads the open rows afresh on each call, so a repeated scan sees
 * what the previous one wrote, while the adopter itself carries the deferral counters from scan to
 * scan. The clock matters twice: it decides whether a row was touched recently enough to defer an
 * adoption, and which expiries still count as same-day.
 */
#include "positions/orphan_adopter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/time_util.h"
#include "positions/position_keys.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"
#include "support/scoped_log_level.h"
#include "support/test_env.h"
#include "support/trade_rows.h"

namespace morvane::positions {
namespace {

constexpr const char* kToday = "20261215";  // the fixture's date, 07:00 Eastern
const std::string kContract = "SPXW_20261215_5800.0_CALL";

// The defaults give a position that the scan adopts, so a test changes just the argument it is
// about. The average cost is per contract: 345.0 ends up as a fill price of 3.45. The local symbol
// is not derived from the other arguments, so a call with another strike or expiry keeps the
// default text unless it passes its own.
broker::Position spx(double size, double avg_cost = 345.0, std::string right = "C", std::string expiry = kToday,
                     std::string trading_class = "SPXW", std::string local_symbol = "SPXW  261215C05800000",
                     std::string symbol = "SPX", double strike = 5800.0) {
  broker::Position p;
  p.account = "DU1";
  p.contract.symbol = std::move(symbol);
  p.contract.sec_type = "OPT";
  p.contract.last_trade_date = std::move(expiry);
  p.contract.strike = strike;
  p.contract.right = std::move(right);
  p.contract.trading_class = std::move(trading_class);
  p.contract.local_symbol = std::move(local_symbol);
  p.position = size;
  p.avg_cost = avg_cost;
  return p;
}

class OrphanScan : public test::DbTest {
 protected:
  OrphanAdopter adopter{db(), clock};
  // Lowers this logger to Debug for the life of the fixture, so that checks on `logs` can also see
  // lines written at that level.
  test::ScopedLogLevel debug{"core.position_tracker", log::Level::Debug};
  test::LogCapture logs;

  void scan(const std::vector<broker::Position>& positions) {
    adopter.scan(build_position_map(positions), db().get_open_trades());
  }
  // Counts rows in any state, so closed and cancelled rows are included in the expected numbers.
  int row_count() { return static_cast<int>(db().execute_fetchall("SELECT id FROM trade_log").size()); }
  std::string now_iso() const { return timeutil::iso_utc(clock.now()); }
  // A row of this contract, touched `age` seconds ago.
  void insert_row(const std::string& id, const std::string& state, double age, Json extra = Json::object()) {
    // The defaults are a one-contract fill under the names `SPXW` and `CALL`. Tests pass an age of
    // 3600 to stay clear of the 120-second activity window and 30 to fall inside it.
    Json cols = {{"signal_id", id},       {"state", state},       {"symbol", "SPXW"},
                 {"expiry", kToday},      {"strike", 5800.0},     {"right", "CALL"},
                 {"fill_qty", 1},         {"updated_at", timeutil::iso_utc(clock.now() - age)}};
    // Extra columns go in last and therefore override the defaults, including with null, as the
    // case of an unrecorded fill needs.
    for (const auto& [k, v] : extra.items()) cols[k] = v;
    test::insert_trade_row(db(), cols);
  }
};

// The whole row is compared because later code works from it alone. The cost of 345.0 per contract
// becomes 3.45 in both price columns, the raw symbol `SPX` is stored as `SPXW`, and `C` is stored
// as `CALL`.
TEST_F(OrphanScan, AdoptsASameDaySpxPositionAsAMonitoringRow) {
  scan({spx(2, 345.0)});

  const std::string id = recovered_trade_id(kContract);
  auto row = db().get_trade(id);
  ASSERT_TRUE(row) << "no adopted row";
  const Json expected = {{"signal_id", id},          {"symbol", "SPXW"},        {"expiry", kToday},
                         {"strike", 5800.0},         {"right", "CALL"},         {"entry_price", 3.45},
                         {"fill_price", 3.45},       {"strategy_id", "manual_tws"}, {"sequence_no", 0},
                         {"quantity_requested", 2},  {"fill_qty", 2},           {"created_at", now_iso()},
                         {"fill_time", now_iso()},   {"settings_snapshot", ""}, {"state", "monitoring"}};
  for (const auto& [k, v] : expected.items()) EXPECT_EQ((*row)[k], v) << k;

  const std::string id16 = id.substr(0, 16);
  EXPECT_TRUE(logs.contains("Adopting untracked SPXW 0DTE position: symbol=SPXW (raw=SPX tradingClass=SPXW "
                            "localSymbol=SPXW  261215C05800000) 5800.0 CALL expiry=20261215 qty=2 fill_price=3.45 "
                            "→ signal_id=" + id16));
  EXPECT_TRUE(logs.contains("Adopted manual TWS position " + id16 +
                            " — TP/SL will be added by protection repair, expiry guard will close at session end"));

  // From now on the row covers the position.
  logs.handler().clear();
  // The broker still holds 2 and the adopted row owns 2, so nothing is left over. The log was
  // cleared first, otherwise the first scan's `Adopting` line would fail the check below.
  scan({spx(2, 345.0)});
  EXPECT_EQ(row_count(), 1);
  EXPECT_FALSE(logs.contains("Adopting"));
}

// An average cost of zero means the price is unknown: both price columns stay null instead of
// becoming 0, and the position is adopted all the same. With class and local symbol both empty,
// the symbol `SPX` is enough.
TEST_F(OrphanScan, EmptyClassAndLocalSymbolAndNoAverageCost) {
  scan({spx(1, 0.0, "P", kToday, "", "")});

  const std::string id = recovered_trade_id("SPXW_20261215_5800.0_PUT");
  auto row = db().get_trade(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["right"], "PUT");
  EXPECT_TRUE((*row)["fill_price"].is_null());
  EXPECT_TRUE((*row)["entry_price"].is_null());
  EXPECT_EQ((*row)["fill_qty"], 1);
  EXPECT_TRUE(logs.contains("(raw=SPX tradingClass=<empty> localSymbol=<empty>) 5800.0 PUT expiry=20261215 qty=1 "
                            "fill_price=None → signal_id=" + id.substr(0, 16)));
}

// A refusal must leave no row, so the table stays empty across the cases and needs no clean-up.
// The class is trimmed and upper-cased before the test, as ` spx ` is logged as `SPX`. An empty
// class passes on to the local symbol, which then decides. A short of -2 is logged as qty=2.
TEST_F(OrphanScan, RefusesPositionsItDoesNotManage) {
  struct Case {
    const char* what;
    broker::Position position;
    std::string line;  // empty: skipped without a line
  } cases[] = {
      {"symbol reported as SPXW", spx(1, 345, "C", kToday, "SPXW", "SPXW  261215C05800000", "SPXW"),
       "is not a position this app manages"},
      {"monthly class", spx(1, 345, "C", kToday, " spx ", "SPX   261215C05800000"),
       "REFUSING to adopt non-SPXW position: symbol=SPX tradingClass=SPX localSymbol=SPX   261215C05800000 "
       "strike=5800.0 C expiry=20261215 qty=1 — this app only manages SPXW weekly options. User must close this "
       "position manually in TWS."},
      {"other local symbol", spx(3, 345, "P", kToday, "", "SPX   261215P05800000"),
       "REFUSING to adopt position with non-SPXW localSymbol: symbol=SPX tradingClass= "
       "localSymbol=SPX   261215P05800000 strike=5800.0 P expiry=20261215 — localSymbol does not identify SPXW "
       "root"},
      {"short", spx(-2, 345),
       "REFUSING to adopt short position: symbol=SPX tradingClass=SPXW localSymbol=SPXW  261215C05800000 "
       "strike=5800.0 C expiry=20261215 qty=2 — this app only manages long SPXW positions. User must close this "
       "position manually in TWS."},
      {"tomorrow's expiry", spx(1, 345, "C", "20261216"), ""},
      {"yesterday's expiry", spx(1, 345, "C", "20261214"), ""},
      {"size zero", spx(0, 345), ""},
      {"size below one contract", spx(0.5, 345), ""},
  };
  for (const auto& c : cases) {
    logs.handler().clear();
    scan({c.position});
    EXPECT_EQ(row_count(), 0) << c.what;
    // For the cases with an empty text, only the missing row and the missing `Adopting` line are
    // checked.
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.line)) << c.what;
    }
    EXPECT_FALSE(logs.contains("Adopting")) << c.what;
  }
}

TEST_F(OrphanScan, CoveredContractsAreNeverAdopted) {
  // Open rows in any non-terminal state cover their contract under every
  // alias; while one is still entering, even when the broker holds more than
  // the rows account for.
  struct Case {
    const char* symbol;
    const char* right;
    const char* state;
    int fill_qty;
  } cases[] = {
      {"SPX", "C", "received", 1},     {"SPXW", "CALL", "waiting_fill", 1}, {"SPXW", "C", "monitoring", 5},
      {"SPX", "CALL", "qualifying", 1}, {"SPXW", "CALL", "placing_exits", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "row" + std::to_string(n++);
    // An age of 3600 rules out the grace period, so it is coverage alone that blocks the adoption.
    // Four of the rows own 1 of the 5 held and block because they are still entering; the
    // `monitoring` row blocks because it owns all 5.
    insert_row(id, c.state, 3600, {{"symbol", c.symbol}, {"right", c.right}, {"fill_qty", c.fill_qty}});
    scan({spx(5, 345)});
    EXPECT_EQ(row_count(), 1) << c.symbol << " " << c.right << " " << c.state;
    db().execute("DELETE FROM trade_log WHERE signal_id = ?", {id});
  }
  EXPECT_FALSE(logs.contains("Adopting"));

  // A row that holds the contract in the database blocks adoption even when
  // the poll's list of open rows missed it.
  insert_row("held", "submitted", 3600, {{"symbol", "SPX"}, {"right", "C"}});
  // The empty list stands for a stale poll. The scan has to find the `SPX`/`C` row in the database
  // by itself and match it to the `SPXW`/`CALL` contract.
  adopter.scan(build_position_map({spx(1, 345)}), {});
  EXPECT_EQ(row_count(), 1);
  EXPECT_FALSE(logs.contains("Adopting"));
}

// The adopted quantity is the broker's 5 minus what the `monitoring` rows own: 5 - 1 = 4, 5 - (1 +
// 2) = 2, 5 - (2 + 3) = 0. The subtraction holds only when the owned amount is certain, so a
// working buy, a sibling still entering or a null fill_qty each stop the adoption.
TEST_F(OrphanScan, ALongBeyondWhatSettledRowsOwnIsAdoptedForTheRest) {
  bool buying = false;
  // `buying` is captured by reference, so the loop below switches the answer for each case without
  // installing a new callback.
  adopter.set_buy_working([&](const broker::Contract& c) {
    EXPECT_DOUBLE_EQ(c.strike, 5800.0);
    return buying;
  });
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Json>> rows;  // state, fill_qty
    bool buy_working;
    int adopted;  // 0: nothing adopted
  } cases[] = {
      {"one monitoring row", {{"monitoring", 1}}, false, 4},
      {"two monitoring rows", {{"monitoring", 1}, {"monitoring", 2}}, false, 2},
      {"rows own it all", {{"monitoring", 2}, {"monitoring", 3}}, false, 0},
      {"an entry of ours still working", {{"monitoring", 1}}, true, 0},
      {"a sibling still entering", {{"monitoring", 1}, {"waiting_fill", 0}}, false, 0},
      {"a fill not recorded yet", {{"monitoring", nullptr}}, false, 0},
  };
  for (const auto& c : cases) {
    db().execute("DELETE FROM trade_log");
    buying = c.buy_working;
    int n = 0;
    for (const auto& [state, qty] : c.rows) insert_row("row" + std::to_string(n++), state, 3600, {{"fill_qty", qty}});
    scan({spx(5, 345)});
    // `insert_row` passes no strategy_id, so this filter picks out the adopted row from the seeded
    // ones.
    const auto adopted = db().execute_fetchall("SELECT * FROM trade_log WHERE strategy_id = 'manual_tws'");
    ASSERT_EQ(adopted.size(), c.adopted > 0 ? 1u : 0u) << c.what;
    if (c.adopted > 0) {
      EXPECT_EQ(adopted[0]["fill_qty"], c.adopted) << c.what;
      EXPECT_EQ(adopted[0]["state"], "monitoring") << c.what;
    }
  }

  // Working orders that cannot be read leave the contract to its rows.
  db().execute("DELETE FROM trade_log");
  insert_row("row0", "monitoring", 3600);
  // An exception from the callback counts as "a buy may be working": 4 of the 5 contracts have no
  // row, yet none are adopted.
  adopter.set_buy_working([](const broker::Contract&) -> bool { throw std::runtime_error("no link"); });
  scan({spx(5, 345)});
  EXPECT_EQ(row_count(), 1);
  adopter.set_buy_working([](const broker::Contract&) { return false; });

  // The contract's own id is held by an open adoption: the rest gets its own
  // id; a trade touched a moment ago defers it as any adoption.
  db().execute("DELETE FROM trade_log");
  insert_row(recovered_trade_id(kContract), "monitoring", 30, {{"fill_qty", 2}});
  scan({spx(3, 345)});
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(adopter.deferral_counts().at(kContract), 1);
  // The seeded row is now 150 seconds old, past the 120-second window, so the remaining 3 - 2 = 1
  // contract can be adopted.
  clock.advance(120);
  scan({spx(3, 345)});
  const auto rows = db().execute_fetchall("SELECT signal_id, fill_qty FROM trade_log ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[1]["signal_id"], recovered_trade_id(kContract));
  EXPECT_EQ(rows[1]["fill_qty"], 1);
  // Now both rows own the position.
  scan({spx(3, 345)});
  EXPECT_EQ(row_count(), 2);
}

// The clock stands still, so the closed row stays 30 seconds old and every scan finds recent
// activity. Scans 1 to 5 defer and count up; the sixth adopts regardless and removes the counter,
// so a later deferral of this contract starts again from 1.
TEST_F(OrphanScan, RecentActivityDefersFiveScansThenAdoptsAnyway) {
  insert_row("just_closed", "closed", 30);
  for (int n = 1; n <= 5; ++n) {
    scan({spx(1, 345)});
    EXPECT_TRUE(logs.contains("Deferring adoption of SPXW 5800.0 CALL 20261215: a trade for this contract was "
                              "touched in the last 120s. Will reconsider on next scan (deferral " +
                              std::to_string(n) + "/5)."));
    EXPECT_EQ(adopter.deferral_counts().at(kContract), n);
    EXPECT_EQ(row_count(), 1);
  }
  scan({spx(1, 345)});
  EXPECT_TRUE(logs.contains("FORCE-ADOPTING SPXW 5800.0 CALL 20261215: deferral cap reached (6 scans). "
                            "Grace-period check may be stuck. Proceeding with adoption to prevent invisible orphan "
                            "positions."));
  EXPECT_EQ(adopter.deferral_counts().count(kContract), 0u);
  EXPECT_TRUE(db().get_trade(recovered_trade_id(kContract)));
}

TEST_F(OrphanScan, DeferralCountIsDroppedOnceActivityEnds) {
  insert_row("just_closed", "closed", 30);
  scan({spx(1, 345)});
  scan({spx(1, 345)});
  EXPECT_EQ(adopter.deferral_counts().at(kContract), 2);

  // Moves the closed row from 30 to 150 seconds of age. The next scan then adopts in the normal
  // way with the count at 2, and must not log the forced path.
  clock.advance(120);
  scan({spx(1, 345)});
  EXPECT_EQ(adopter.deferral_counts().count(kContract), 0u);
  EXPECT_TRUE(db().get_trade(recovered_trade_id(kContract)));
  EXPECT_FALSE(logs.contains("FORCE-ADOPTING"));
}

// The finished row is the record of an earlier trade, so its exit price, reason and closing time
// must survive. The whole row is compared before and after for that reason.
TEST_F(OrphanScan, FinishedRowKeepsItsIdAndTheAdoptionTakesAnotherOne) {
  const std::string base = recovered_trade_id(kContract);
  insert_row(base, "closed", 3600,
             {{"exit_price", 4.1}, {"exit_reason", "tp_hit"}, {"closed_at", "2026-12-15T10:00:00.000000+00:00"}});
  const auto before = db().get_trade(base);

  scan({spx(1, 345)});

  EXPECT_EQ(db().get_trade(base), before);
  // The second id is derived from the contract key, a `|` and the adoption time, so the test can
  // compute it while the clock stands still.
  const std::string alternative = recovered_trade_id(kContract + "|" + now_iso());
  auto adopted = db().get_trade(alternative);
  ASSERT_TRUE(adopted);
  EXPECT_EQ((*adopted)["state"], "monitoring");
  EXPECT_TRUE(logs.contains("→ signal_id=" + alternative.substr(0, 16)));
  EXPECT_EQ(row_count(), 2);
}

// With no row under the base id, that id is returned. A finished row leads to the time-based id,
// and its state is matched without regard to case or surrounding spaces. An open row gives no id
// at all, which keeps one contract from being adopted twice.
TEST_F(OrphanScan, AdoptionIdByTheStateOfTheRowHoldingIt) {
  const std::string base = recovered_trade_id(kContract);
  const std::string at = now_iso();
  const std::string alternative = recovered_trade_id(kContract + "|" + at);
  EXPECT_EQ(adoption_trade_id(db(), kContract, at), base);

  struct Case {
    const char* state;
    std::optional<std::string> id;
  } cases[] = {
      {"closed", alternative},   {"Cancelled", alternative}, {" REJECTED ", alternative},
      {"monitoring", std::nullopt}, {"received", std::nullopt}, {"waiting_fill", std::nullopt},
  };
  for (const auto& c : cases) {
    insert_row(base, c.state, 3600);
    EXPECT_EQ(adoption_trade_id(db(), kContract, at), c.id) << c.state;
    db().execute("DELETE FROM trade_log WHERE signal_id = ?", {base});
  }
  // An alternative already taken is never reused.
  insert_row(base, "closed", 3600);
  insert_row(alternative, "closed", 3600);
  EXPECT_EQ(adoption_trade_id(db(), kContract, at), std::nullopt);
}

TEST_F(OrphanScan, SameDayWindowAroundMidnightUtcAndTheCloseCutOff) {
  // Sets the process to a zone 14 hours ahead of UTC, so a date taken from local time instead of
  // New York or UTC would show up as a wrong result.
  test::ScopedEnv tz{"TZ", std::string("Pacific/Kiritimati")};
  // 2026-12-16 02:00 UTC is still 21:00 on the 15th in New York: both dates
  // are candidates, and the 15th has passed its 16:00 close.
  clock.set_now(1797386400.0);
  // The first position keeps the default local symbol, which carries 261215, and is still filed
  // under 20261216: the expiry comes from the contract's date field. The second uses strike 5805
  // to get an id of its own.
  scan({spx(1, 345, "C", "20261216"), spx(1, 345, "C", "20261215", "SPXW", "SPXW  261215C05800000", "SPX", 5805)});
  EXPECT_TRUE(db().get_trade(recovered_trade_id("SPXW_20261216_5800.0_CALL")));
  EXPECT_FALSE(db().get_trade(recovered_trade_id("SPXW_20261215_5805.0_CALL")));
  EXPECT_TRUE(logs.contains("expired"));

  struct Case {
    double now;
    bool adopted;
  } cutoff[] = {{1797368400.0 - 1, true}, {1797368400.0, false}};  // 15:59:59 and 16:00:00 Eastern
  // Each case uses a new strike, 5900 and then 5905, so the row adopted one second before the
  // close cannot cover the position tested at the close.
  int strike = 5900;
  for (const auto& c : cutoff) {
    clock.set_now(c.now);
    scan({spx(1, 345, "C", "20261215", "SPXW", "SPXW  261215C05900000", "SPX", strike)});
    EXPECT_EQ(db().get_trade(recovered_trade_id("SPXW_20261215_" + std::to_string(strike) + ".0_CALL")).has_value(),
              c.adopted)
        << c.now;
    strike += 5;
  }
}

// A size that is not a number makes the handling of that position fail. The error line names it by
// the broker's own `SPX` and `C`, and the healthy 5800 position in the same scan is still adopted.
TEST_F(OrphanScan, AFailureWithOnePositionSkipsOnlyThatOne) {
  broker::Position broken = spx(std::nan(""), 345, "C", kToday, "SPXW", "SPXW  261215C05810000", "SPX", 5810);
  scan({broken, spx(1, 345)});
  EXPECT_TRUE(logs.contains("Orphan scan error for SPX_20261215_5810.0_C: "));
  EXPECT_TRUE(db().get_trade(recovered_trade_id(kContract)));
  EXPECT_EQ(row_count(), 1);
}

}  // namespace
}  // namespace morvane::positions

// The trade log's rules: reason merging, state ranks and regressions, the
// terminal rule, the compare-and-set close and the create operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/value_read.h"
#include "support/db_fixture.h"

using namespace morvane;
using morvane::test::DbTest;
using morvane::test::insert_trade_row;
using morvane::test::LogCapture;
using morvane::test::signal_record;

namespace {

// Both inputs are Json rather than strings because the merge also takes values that are not text.
// The table passes null, which adds nothing, and the number 42, which is stored as the text "42".
struct MergeCase {
  Json existing;
  Json added;
  std::string expected;
};

// Text and level must match on the same record. The level is part of the rule here: two blocked
// regressions can differ only in being a warning or a debug line.
bool logged_at(LogCapture& logs, const std::string& text, log::Level level) {
  for (const auto& r : logs.handler().records())
    if (r.message.find(text) != std::string::npos && r.level == level) return true;
  return false;
}

}  // namespace

// The merge is called directly, without a database, so each row is one self-contained case.
// Entries are separated by "|"; blanks around the text and empty entries are dropped, and an entry
// already present is not added again. "a||b|" plus "c" keeps a and b, then appends c to give
// "a|b|c".
TEST(TradeLogRules, MergeReason) {
  const std::vector<MergeCase> cases = {
      {nullptr, nullptr, ""},
      {"  a  ", "", "a"},
      {nullptr, " b ", "b"},
      {"a", "a", "a"},
      {"a|b", "b", "a|b"},
      {"a||b|", "c", "a|b|c"},
      {"plain", "closing_in_progress:user_single:market", "plain|closing_in_progress:user_single:market"},
      {"plain|closing_in_progress:user_single:market", "close_stall_cleared:manual_clear",
       "plain|close_stall_cleared:manual_clear"},
      // A plain entry never removes anything.
      {"closing_in_progress:user_single:market", "warning_close_failed_unprotected:user_single:market:boom",
       "closing_in_progress:user_single:market|warning_close_failed_unprotected:user_single:market:boom"},
      // A transient entry replaces the earlier transient ones.
      {"a|closing_in_progress:x:market|split_in_progress:", "closing_in_progress:sibling_suspend_for_reentry",
       "a|closing_in_progress:sibling_suspend_for_reentry"},
      {"a|closing_in_progress:x:split", "split_aborted_ib_disconnect", "a|split_aborted_ib_disconnect"},
      {"a|closing_in_progress:x:split", "split_aborted", "a|split_aborted"},
      {"a|split_in_progress:", "partial_close:1of3:exit$2.00:pnl$50.00:remaining=2",
       "a|partial_close:1of3:exit$2.00:pnl$50.00:remaining=2"},
      // Already present: unchanged, apart from dropped transients.
      {"split_aborted|closing_in_progress:x:split", "split_aborted", "split_aborted"},
      {"a|closing_in_progress:x:m", "a", "a|closing_in_progress:x:m"},
      // Text with "|" is appended whole.
      {"a", "split_complete:user_split:2_parts:id1|id2", "a|split_complete:user_split:2_parts:id1|id2"},
      {"a", 42, "a|42"},
  };
  // The rows have no names, so a failure prints both inputs to show which one it was.
  for (const auto& c : cases)
    EXPECT_EQ(LocalDB::_merge_reason(c.existing, c.added), c.expected)
        << c.existing.dump() << " + " << c.added.dump();
}

TEST(TradeLogRules, StateRanksAndRegression) {
  // Surrounding blanks and letter case do not matter to the lookup, so " Monitoring " has the rank
  // of monitoring.
  EXPECT_EQ(trade_state_rank(" Monitoring "), 80);
  EXPECT_EQ(trade_state_rank("closed"), 90);
  // An unknown name gets -1 instead of an error, which keeps it apart from the ranks of real
  // states.
  EXPECT_EQ(trade_state_rank("bogus"), -1);
  EXPECT_EQ(parse_trade_state("WAITING_FILL"), TradeState::WaitingFill);
  EXPECT_FALSE(parse_trade_state("done"));
  // Each active name has to survive the trip from text to enum and back. The parse result is
  // dereferenced unchecked, so a name added to the list also needs its enum value.
  for (auto s : trade_states::ACTIVE_TRADE_STATES) EXPECT_EQ(trade_state_name(*parse_trade_state(s)), s);

  struct Case {
    const char* current;
    const char* requested;
    bool regression;
  };
  // A regression is a step back along the trade's path, such as monitoring to received. An empty
  // or unknown current state, or an empty request, gives nothing to compare, so the answer is
  // false. False alone does not permit a write: update_trade_state applies a separate rule to
  // terminal rows.
  const std::vector<Case> cases = {
      {"monitoring", "filled", true},  {"waiting_fill", "submitted", true}, {"filled", "monitoring", false},
      {"monitoring", "monitoring", false}, {"", "received", false},         {"monitoring", "", false},
      {"weird", "received", false},    {"closed", "cancelled", false},      {" MONITORING ", "received", true},
      {"cancelled", "monitoring", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LocalDB::_would_be_state_regression(c.current, c.requested), c.regression)
        << c.current << " -> " << c.requested;

  // A row with an empty state counts as not yet executed. The set lookups ignore letter case too,
  // as "Placing_Exits" shows.
  EXPECT_TRUE(state_in(trade_states::PRE_EXECUTION_STATES, ""));
  EXPECT_TRUE(state_in(trade_states::NOT_YET_FILLED_STATES, "Placing_Exits"));
  EXPECT_FALSE(state_in(trade_states::CLOSE_ELIGIBLE_STATES, "received"));
}

TEST_F(DbTest, UpdateMovesForwardAndWritesAllowedFields) {
  auto& d = db();
  d.create_trade("sig-1", signal_record("sig-1"));
  // Moving the clock between the two calls separates the times: a row created at 12:00:00 must
  // show 12:00:05 in updated_at, which can only come from the update.
  clock.advance(5);
  LogCapture logs;
  // A "state" entry among the fields is dropped like any unknown name, so the state argument alone
  // decides where the trade goes. Dropped names do not stop the other fields from being written.
  d.update_trade_state("sig-1", TradeState::Submitted,
                       {{"entry_order_id", 101}, {"submitted_at", "2026-12-15T15:00:00Z"}, {"bogus", 1},
                        {"reject_reason", "a"}, {"state", "closed"}});
  auto row = *d.get_trade("sig-1");
  EXPECT_EQ(row["state"], "submitted");
  EXPECT_EQ(row["entry_order_id"], 101);
  // Times are rewritten to one form on the way in: the "Z" becomes "+00:00" and six decimals are
  // added.
  EXPECT_EQ(row["submitted_at"], "2026-12-15T15:00:00.000000+00:00");
  EXPECT_EQ(row["reject_reason"], "a");
  EXPECT_EQ(row["updated_at"], "2026-12-15T12:00:05.000000+00:00");
  EXPECT_TRUE(logs.contains("update_trade_state: ignoring unknown field 'bogus'"));
  EXPECT_TRUE(logs.contains("update_trade_state: ignoring unknown field 'state'"));

  // Repeating the current state is how an open position's columns change; null stores null.
  d.update_trade_state("sig-1", TradeState::Submitted, {{"entry_order_id", nullptr}, {"reject_reason", nullptr}});
  // The two nulls end differently. entry_order_id is a plain column and is cleared, while
  // reject_reason goes through the merge, where null adds nothing and the earlier "a" stays.
  row = *d.get_trade("sig-1");
  EXPECT_TRUE(row["entry_order_id"].is_null());
  EXPECT_EQ(row["reject_reason"], "a");
}

// A refused update must leave the whole row as it was, not just its state. So each case also sends
// a plain field and a merged one and checks that neither arrives.
TEST_F(DbTest, UpdateRefusals) {
  auto& d = db();
  // One expected line is logged at debug level and would be filtered out at Info.
  log::set_level("core.local_db", log::Level::Debug);
  struct Case {
    const char* current;
    TradeState requested;
    const char* line;
    log::Level level;
  };
  // The expected lines contain the ids case-0 to case-4, which come from the position in this
  // table, so a row put in the middle means renumbering those after it. Leaving a terminal state
  // gives the terminal message even where the step is also a regression, as with cancelled to
  // monitoring. Moving from one terminal state to another, rejected to cancelled, is refused as
  // well.
  const std::vector<Case> cases = {
      {"monitoring", TradeState::Filled, "update_trade_state: blocked state regression for case-0 (monitoring -> filled)",
       log::Level::Warning},
      {"waiting_fill", TradeState::Submitted,
       "update_trade_state: blocked state regression for case-1 (waiting_fill -> submitted)", log::Level::Debug},
      {"cancelled", TradeState::Monitoring,
       "update_trade_state: ignoring non-terminal overwrite for terminal trade case-2 (cancelled -> monitoring)",
       log::Level::Info},
      {"rejected", TradeState::Cancelled,
       "update_trade_state: ignoring non-terminal overwrite for terminal trade case-3 (rejected -> cancelled)",
       log::Level::Info},
      {"Closed", TradeState::Monitoring,
       "update_trade_state: ignoring non-terminal overwrite for terminal trade case-4 (Closed -> monitoring)",
       log::Level::Info},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "case-" + std::to_string(i);
    // "before" is not a time, so any write to updated_at would replace it with something
    // recognisably different.
    insert_trade_row(d, {{"signal_id", id}, {"state", cases[i].current}, {"updated_at", "before"}});
    LogCapture logs;
    d.update_trade_state(id, cases[i].requested, {{"fill_price", 9.9}, {"reject_reason", "x"}});
    auto row = *d.get_trade(id);
    // The stored spelling must survive as well: "Closed" is recognised as terminal but is not
    // rewritten in lower case.
    EXPECT_EQ(row["state"], cases[i].current) << id;
    EXPECT_TRUE(row["fill_price"].is_null()) << id;
    EXPECT_TRUE(row["reject_reason"].is_null()) << id;
    EXPECT_EQ(row["updated_at"], "before") << id;
    EXPECT_TRUE(logged_at(logs, cases[i].line, cases[i].level)) << id;
  }
  // The level was set on the logger by name and does not end with this test, so it is put back by
  // hand.
  log::set_level("core.local_db", log::Level::Info);

  LogCapture logs;
  // An id without a row is only logged, whereas an empty id is a caller's mistake and throws.
  d.update_trade_state("missing-row", TradeState::Monitoring);
  EXPECT_TRUE(logs.contains("update_trade_state: signal_id not found: missing-"));
  EXPECT_THROW(d.update_trade_state("", TradeState::Monitoring), std::invalid_argument);
}

// The terminal rule stops a change of state, not a repeat of it. A cancelled trade can therefore
// still collect a second reason, which is appended after the first.
TEST_F(DbTest, SameTerminalStateStillWritesAndMerges) {
  auto& d = db();
  insert_trade_row(d, {{"signal_id", "c1"}, {"state", "cancelled"}, {"reject_reason", "fill_timeout"}});
  d.update_trade_state("c1", TradeState::Cancelled, {{"reject_reason", "cancelled_by_user"}});
  auto row = *d.get_trade("c1");
  EXPECT_EQ(row["state"], "cancelled");
  EXPECT_EQ(row["reject_reason"], "fill_timeout|cancelled_by_user");
}

TEST_F(DbTest, StateNamesFromTextAreNormalisedOrRefused) {
  auto& d = db();
  d.create_trade("t1", signal_record("t1"));
  // The text overload accepts the same loose spelling as the parser but stores the canonical
  // lower-case name.
  d.update_trade_state("t1", std::string_view(" Qualifying "));
  EXPECT_EQ((*d.get_trade("t1"))["state"], "qualifying");

  LogCapture logs;
  // An unknown state refuses the entire call, so the valid fill_price beside it must not be
  // written either.
  d.update_trade_state("t1", std::string_view("on_hold"), {{"fill_price", 1.0}});
  auto row = *d.get_trade("t1");
  EXPECT_EQ(row["state"], "qualifying");
  EXPECT_TRUE(row["fill_price"].is_null());
  EXPECT_TRUE(logs.contains("update_trade_state: refusing unknown state 'on_hold' for t1"));
}

TEST_F(DbTest, ZeroDteNoteTouchesOnlyClosedRowsAndIsWrittenOnce) {
  auto& d = db();
  // exit_reason and initiated_by are Json so that a row can start with null or with an empty
  // string; both count as not set. The note fills close_initiated_by only in that case, so
  // "user_single" and "tracker" are kept.
  struct Case {
    const char* id;
    const char* state;
    Json exit_reason;
    Json initiated_by;
    bool written;
    const char* reason_after;
    const char* by_after;
  };
  // An id that would break a spliced statement: only bound values reach the query.
  const std::vector<Case> cases = {
      {"note-manual", "closed", "manual_close", "user_single", true, "manual_close|0dte_auto_close", "user_single"},
      {"note-empty", "closed", nullptr, nullptr, true, "0dte_auto_close", "0dte_auto"},
      {"note-twice", "closed", "x|0dte_auto_close", "", true, "x|0dte_auto_close", "0dte_auto"},
      {"note-open", "monitoring", "", nullptr, false, "", ""},
      {"x' OR '1'='1", "closed", "tp_hit", "tracker", true, "tp_hit|0dte_auto_close", "tracker"},
  };
  // Every row exists before the first one is marked, so a mark that spread to later rows would
  // show up when their turn comes.
  for (const auto& c : cases) {
    insert_trade_row(d, {{"signal_id", c.id},
                         {"state", c.state},
                         {"exit_reason", c.exit_reason},
                         {"close_initiated_by", c.initiated_by},
                         {"updated_at", "2026-01-01 00:00:00"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The result tells whether the row was written, not whether the note was new. note-twice
    // already has the note and keeps one copy, yet returns true, and its empty close_initiated_by
    // becomes "0dte_auto".
    EXPECT_EQ(d.mark_trade_0dte_closed_metadata(c.id), c.written);
    auto row = *d.get_trade(c.id);
    // text_of reads null as empty text, so the untouched null in note-open compares equal to "".
    EXPECT_EQ(value::text_of(row["exit_reason"]), c.reason_after);
    EXPECT_EQ(value::text_of(row["close_initiated_by"]), c.by_after);
    // updated_at must move exactly when the call reports a write.
    EXPECT_EQ(row["updated_at"] != "2026-01-01 00:00:00", c.written);
  }
  EXPECT_FALSE(d.mark_trade_0dte_closed_metadata("missing"));
}

// The close succeeds only from an eligible state, and the return value tells the caller whether
// this very call closed the trade. A row that is already closed gets its own message, apart from
// the one for states a close does not expect.
TEST_F(DbTest, CloseTradeAtomicOutcomes) {
  auto& d = db();
  struct Case {
    const char* state;
    bool closes;
    // Null for the closing cases, which do not look at it; the refused ones search the log for
    // this text.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"monitoring", true, nullptr},
      {"Waiting_Fill", true, nullptr},
      {"placing_exits", true, nullptr},
      {"closed", false, "close_trade_atomic: case-3 already closed by another thread"},
      {"cancelled", false, "close_trade_atomic: refusing close for case-4 from unexpected state 'cancelled'"},
      {"received", false, "close_trade_atomic: refusing close for case-5 from unexpected state 'received'"},
      {"odd", false, "close_trade_atomic: refusing close for case-6 from unexpected state 'odd'"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "case-" + std::to_string(i);
    // The row starts with a transient reason so that the close can be seen to merge.
    // "closing_in_progress:a:b" has to give way to "close_stall_cleared:manual_clear" instead of
    // staying in front of it.
    insert_trade_row(d, {{"signal_id", id}, {"state", cases[i].state}, {"reject_reason", "closing_in_progress:a:b"}});
    LogCapture logs;
    bool closed = d.close_trade_atomic(id, {{"exit_price", 3.5},
                                            {"exit_reason", "tp_hit"},
                                            {"closed_at", "2026-12-15T12:00:00+00:00"},
                                            {"reject_reason", "close_stall_cleared:manual_clear"},
                                            {"nope", 1}});
    EXPECT_EQ(closed, cases[i].closes) << id;
    auto row = *d.get_trade(id);
    if (cases[i].closes) {
      EXPECT_EQ(row["state"], "closed");
      EXPECT_EQ(row["exit_price"], 3.5);
      EXPECT_EQ(row["closed_at"], "2026-12-15T12:00:00.000000+00:00");
      EXPECT_EQ(row["reject_reason"], "close_stall_cleared:manual_clear");
      EXPECT_TRUE(logs.contains("close_trade_atomic: ignoring unknown field 'nope'"));
    } else {
      // A refused close leaves the state and the exit price alone.
      EXPECT_EQ(row["state"], cases[i].state);
      EXPECT_TRUE(row["exit_price"].is_null());
      EXPECT_TRUE(logs.contains(cases[i].line)) << id;
    }
  }
  // A missing row is an ordinary false, while an empty id throws, as in update_trade_state.
  EXPECT_FALSE(d.close_trade_atomic("no-such-row"));
  EXPECT_THROW(d.close_trade_atomic(""), std::invalid_argument);
}

// Eight threads try to close the same monitoring row and exactly one may be told that it did.
// Twenty rounds, each on a fresh row, give the threads more chances to overlap.
TEST_F(DbTest, CloseTradeAtomicRacedByEightThreadsClosesOnce) {
  auto& d = db();
  for (int round = 0; round < 20; ++round) {
    const std::string id = "race-" + std::to_string(round);
    insert_trade_row(d, {{"signal_id", id}, {"state", "monitoring"}});
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while threads are starting. The rest is
    // captured by reference, which holds because all threads are joined before the round ends.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        if (d.close_trade_atomic(id, {{"exit_price", 1.0 + t}, {"exit_reason", "tp_hit"}})) ++wins;
      });
    // The threads spin until this is set, so those started first do not finish before the last one
    // exists.
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(wins.load(), 1) << id;
    EXPECT_EQ((*d.get_trade(id))["state"], "closed");
  }
}

// A second create with the same signal id returns the first row's id and changes nothing: neither
// the symbol QQQ nor the snapshot "other" reaches the row.
TEST_F(DbTest, CreateTradeIsIdempotentAndCanonical) {
  auto& d = db();
  auto id = d.create_trade("s-1", signal_record("s-1", {{"created_at_utc", "2026-12-15T17:30:00+03:00"}}), "{\"a\":1}");
  auto again = d.create_trade("s-1", signal_record("s-1", {{"symbol", "QQQ"}}), "other");
  EXPECT_EQ(id, again);
  auto row = *d.get_trade("s-1");
  EXPECT_EQ(row["symbol"], "SPXW");
  EXPECT_EQ(row["state"], "received");
  // The offset is converted, not cut off: 17:30 at +03:00 is 14:30 UTC.
  EXPECT_EQ(row["created_at"], "2026-12-15T14:30:00.000000+00:00");
  // The printed form is compared because it tells a real from an integer; as numbers, 5800 and
  // 5800.0 would be equal.
  EXPECT_EQ(row["strike"].dump(), "5800.0");
  EXPECT_EQ(row["quantity_requested"], 1);
  EXPECT_EQ(row["settings_snapshot"], "{\"a\":1}");
  EXPECT_EQ(row["sequence_no"], 7);
  EXPECT_TRUE(row["fill_qty"].is_null());

  // No created_at_utc (or text that is not a time): the insert time; _quantity sets the request.
  Json rec = signal_record("s-2", {{"_quantity", 3}, {"created_at_utc", "soon"}});
  // A missing strategy_id is stored as null here, whereas create_split_trade puts a default in its
  // place.
  rec.erase("strategy_id");
  d.create_trade("s-2", rec);
  row = *d.get_trade("s-2");
  EXPECT_EQ(row["created_at"], "2026-12-15T12:00:00.000000+00:00");
  EXPECT_EQ(row["quantity_requested"], 3);
  EXPECT_TRUE(row["strategy_id"].is_null());
  EXPECT_THROW(d.create_trade("", rec), std::invalid_argument);
}

// The new row takes its contract and fill data from the parent's row, but its quantity from the
// argument: 2 of the parent's 4, used for both fill_qty and quantity_requested.
TEST_F(DbTest, CreateSplitTrade) {
  auto& d = db();
  insert_trade_row(d, {{"signal_id", "parent-0001"}, {"state", "monitoring"}, {"strategy_id", "s9"},
                       {"expiry", "20261215"}, {"strike", 5800.0}, {"right", "P"}, {"entry_price", 2.0},
                       {"fill_price", 1.9}, {"fill_qty", 4}, {"fill_time", "2026-12-15T14:31:00.000000+00:00"},
                       {"settings_snapshot", "{}"}, {"tp_order_id", 55}});
  auto parent = *d.get_trade("parent-0001");
  LogCapture logs;
  auto id = d.create_split_trade("split-00000000000000ab", parent, 2, "user_split", "parent-0001");
  EXPECT_GT(id, parent["id"].get<std::int64_t>());
  auto row = *d.get_trade("split-00000000000000ab");
  EXPECT_EQ(row["state"], "monitoring");
  EXPECT_EQ(row["strategy_id"], "s9");
  EXPECT_EQ(row["fill_qty"], 2);
  EXPECT_EQ(row["quantity_requested"], 2);
  EXPECT_EQ(row["fill_price"], 1.9);
  EXPECT_EQ(row["fill_time"], "2026-12-15T14:31:00.000000+00:00");
  // The sequence number comes from the clock: the test epoch times 1000.
  EXPECT_EQ(row["sequence_no"], static_cast<std::int64_t>(test::kDbTestEpoch * 1000));
  EXPECT_EQ(row["reject_reason"], "split_from:parent-0001:user_split");
  // The parent's order 55 still belongs to the parent, so the split part starts without an exit
  // order of its own.
  EXPECT_TRUE(row["tp_order_id"].is_null());
  EXPECT_EQ(row["created_at"], "2026-12-15T12:00:00.000000+00:00");
  // The log shortens both ids to their first eight characters.
  EXPECT_TRUE(logs.contains("create_split_trade: split-00 from parent parent-0, qty=2"));

  // A parent without a strategy or fill time still gives a complete row: the strategy becomes
  // "manual_split" and the fill time is the current time.
  Json bare = parent;
  bare.erase("strategy_id");
  bare.erase("fill_time");
  d.create_split_trade("split-2", bare, 1);
  row = *d.get_trade("split-2");
  EXPECT_EQ(row["strategy_id"], "manual_split");
  EXPECT_EQ(row["fill_time"], "2026-12-15T12:00:00.000000+00:00");
  // The two colons in a row are the default parent id, which is empty, followed by the default
  // reason.
  EXPECT_EQ(row["reject_reason"], "split_from::user_split");

  EXPECT_THROW(d.create_split_trade("split-3", parent, 0), std::invalid_argument);
  EXPECT_THROW(d.create_split_trade("", parent, 1), std::invalid_argument);
  // split-2 already exists. Unlike create_trade, which returns the existing row's id, a repeated
  // split is an error and reaches the caller as DatabaseError.
  EXPECT_THROW(d.create_split_trade("split-2", parent, 1), DatabaseError);
  EXPECT_TRUE(logs.contains("create_split_trade SQL error: UNIQUE constraint failed"));
}

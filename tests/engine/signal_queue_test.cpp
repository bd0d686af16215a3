/*
 * Drives a SignalQueue end to end through a shared fixture: a signal goes in through enqueue, is
 * refused at intake or taken by the worker, and may then run as a planned execution on its own
 * thread. The tests judge it by what comes out: rejection reasons, acks, history rows, trade
 * states, committed funds and log lines. Time is a hand-moved clock, so pauses and delayed
 * releases pass only when a test advances it. Because worker and executions run on other threads,
 * a test waits for an outcome or a condition before it checks results that depend on them.
 */
#include "engine/signal_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "common/threads.h"
#include "engine/queue_fixture.h"
#include "support/scoped_log_level.h"
#include "support/test_env.h"
#include "support/trade_rows.h"

namespace morvane::test {
namespace {

using namespace std::string_literals;

// The cases run in order against one database and one started queue, so each inherits the rows and
// settings the earlier ones left. A new case has to use a contract and settings that do not trip
// an earlier refusal than the one it is after.
TEST_F(QueueTest, EveryRefusalHasItsReasonRowHistoryAndOneAck) {
  // Taken from a fixture signal so that the holder's row and the expected reason text carry the
  // same expiry as the signals under test.
  const std::string expiry = signal("x")["expiry"];
  struct Case {
    std::string id;
    // Called in the loop just before the enqueue, not while the table is built; otherwise the last
    // trading mode set would apply to every case.
    std::function<Json()> setup;  // returns the signal to enqueue
    std::string reason;
    std::string state_after;  // "none": no trade row
  };
  std::vector<Case> cases = {
      {"dup-processed", [this] {
         // Only a history row exists here, already marked processed, so the refusal rests on
         // history alone and no trade row appears.
         this->db->record_signal("dup-processed", 1, "{}");
         this->db->mark_signal_processed("dup-processed", "executed");
         return this->signal("dup-processed");
       },
       "duplicate_signal_already_processed", "none"},
      {"dup-monitoring", [this] {
         // The reject_reason already in the row is a marker of its own. The refusal must not
         // overwrite it, which the end of the test checks.
         insert_trade_row(*this->db, {{"signal_id", "dup-monitoring"}, {"state", "monitoring"},
                                  {"reject_reason", "partial_close:1"}});
         return this->signal("dup-monitoring");
       },
       "duplicate_signal_already_in_state_monitoring", "monitoring"},
      {"dup-closed", [this] {
         // Spaces and capitals in the stored state: the reason shows it trimmed and in lower case,
         // while the row keeps its raw text.
         insert_trade_row(*this->db, {{"signal_id", "dup-closed"}, {"state", " Closed "}});
         return this->signal("dup-closed");
       },
       "duplicate_signal_already_seen_closed", " Closed "},
      {"dup-empty", [this] {
         // A row with an empty state still makes the signal a duplicate, but the reason then has
         // no state at its end. The expected "" means a row with empty state, unlike "none", which
         // means no row.
         insert_trade_row(*this->db, {{"signal_id", "dup-empty"}, {"state", ""}});
         return this->signal("dup-empty");
       },
       "duplicate_signal_already_seen", ""},
      {"bad-signature", [this] {
         // Changing the price after the signal is built makes its signature wrong. The expected
         // state "rejected" also shows that the trade row is written before the signature is
         // checked.
         Json s = this->signal("bad-signature");
         s["entry_price"] = 9.0;
         return s;
       },
       "invalid_signature", "rejected"},
      // Held under the other alias pair (SPX against SPXW, CALL against C).
      {"same-contract", [this, expiry] {
         // The strike is stored as the integer 5850, yet it matches and is reported as 5850.0.
         // This refusal comes before a trade row is written, hence "none".
         insert_trade_row(*this->db, {{"signal_id", "holder"}, {"symbol", "SPX"}, {"strike", 5850}, {"right", "CALL"},
                                  {"expiry", expiry}, {"state", "submitted"}});
         return this->signal("same-contract");
       },
       "duplicate_contract_skipped — already holding SPXW 5850.0 C " + expiry, "none"},
      {"live-mode", [this] {
         // Strike 5900 keeps clear of the contract the holder row still occupies; with the default
         // strike the duplicate contract would be refused first.
         this->settings->set("trading_mode", "live");
         return this->signal("live-mode", {{"strike", 5900.0}});
       },
       "mode_guard_failed: MISMATCH: App is set to LIVE mode but connected to PAPER port 4002.", "rejected"},
      // The validation reads the kill switch once; it is on by the gate's read.
      {"kill-late", [this] {
         // Undoes the live mode of the case before, which would otherwise refuse this signal at
         // the mode guard.
         this->settings->set("trading_mode", "paper");
         // Shared because the hook outlives this setup call, and atomic because the reads it
         // counts can come from the worker's thread.
         auto reads = std::make_shared<std::atomic<int>>(0);
         // Read 1 finds the switch off and lets validation pass; read 2 turns it on, so the
         // refusal can only come from the later gate. The switch stays on afterwards, so a case
         // added behind this one would meet it too.
         this->hooked->on_read("kill_switch", [this, reads] {
           if (++*reads == 2) this->settings->set("kill_switch", true);
         });
         return this->signal("kill-late", {{"strike", 5905.0}});
       },
       "kill_switch_active_at_execution", "rejected"},
  };
  queue->start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    queue->enqueue(c.setup());
    ASSERT_TRUE(wait_outcome(c.id));
    EXPECT_EQ(rejection_of(c.id), c.reason);
    expect_one_rejected_ack(c.id, c.reason);
    EXPECT_EQ(trade_state(c.id), c.state_after);
    // A refused signal still gets a history row that is marked processed and holds the same reason
    // as the ack.
    Json h = history(c.id);
    ASSERT_TRUE(h.is_object());
    EXPECT_EQ(h["processed"], 1);
    EXPECT_EQ(h["result"], c.reason);
    EXPECT_FALSE(runs.started(c.id));
    // Only rows the queue itself rejected carry the reason; duplicates of an existing row leave
    // that row's reject_reason as it was.
    if (c.state_after == "rejected") {
      EXPECT_EQ((*db->get_trade(c.id))["reject_reason"], c.reason);
    }
  }
  // The markers of a row that keeps its state are left alone.
  EXPECT_EQ((*db->get_trade("dup-monitoring"))["reject_reason"], "partial_close:1");
  // The duplicate contract refusal must not touch the row that holds the contract.
  EXPECT_EQ(trade_state("holder"), "submitted");
}

// A trade row the database refuses: the signal ends as a database error,
// acknowledged once, and is never executed.
TEST_F(QueueTest, TradeRowTheDatabaseRefusesEndsAsADatabaseError) {
  // The trigger aborts the insert for this one id only, so the later signal in the same database
  // is written normally.
  db->execute(
      "CREATE TRIGGER refuse_row BEFORE INSERT ON trade_log WHEN NEW.signal_id = 'no-row' "
      "BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END");
  queue->start();
  queue->enqueue(signal("no-row"));
  ASSERT_TRUE(wait_outcome("no-row"));
  // Two texts for one failure: the rejection and the ack carry the short code, while history keeps
  // "trade_create_failed: " followed by the database's own message.
  EXPECT_EQ(rejection_of("no-row"), "duplicate_or_db_error");
  expect_one_rejected_ack("no-row", "duplicate_or_db_error");
  EXPECT_EQ(trade_state("no-row"), "none");
  Json h = history("no-row");
  ASSERT_TRUE(h.is_object());
  EXPECT_EQ(h["processed"], 1);
  // rfind with position 0 matches only at the start of the string, so this is a prefix test.
  EXPECT_EQ(h["result"].get<std::string>().rfind("trade_create_failed: ", 0), 0u) << h.dump();
  EXPECT_NE(h["result"].get<std::string>().find("disk refused the row"), std::string::npos) << h.dump();
  EXPECT_FALSE(runs.started("no-row"));

  // The next signal is written and runs as usual.
  queue->enqueue(signal("next-row", {{"strike", 5900.0}}));
  ASSERT_TRUE(wait_outcome("next-row"));
  EXPECT_TRUE(runs.started("next-row"));
}

// An execution thread the system does not start: the signal ends rejected,
// acknowledged once, and gives back its reservation and its slot.
TEST_F(QueueTest, AnExecutionThreadThatDoesNotStartGivesBackWhatTheSignalTook) {
  // With a limit of one, a slot that was not given back would block the signal sent at the end.
  settings->set("max_open_positions", 1);
  // Only names beginning with "exec-" are refused, so the worker thread still starts and can
  // process the signal.
  set_thread_start_refusal([](const std::string& name) { return name.rfind("exec-", 0) == 0; });
  // An ASSERT that fails returns from the test at once; the destructor still lifts the refusal, so
  // it cannot reach into later tests.
  struct Clear {
    ~Clear() { set_thread_start_refusal(nullptr); }
  } clear;
  queue->start();
  queue->enqueue(signal("no-thread"));
  ASSERT_TRUE(wait_outcome("no-thread"));
  const std::string reason = rejection_of("no-thread");
  // The thread name is "exec-" plus the first eight characters of the id: "no-thread" gives
  // "exec-no-threa".
  EXPECT_EQ(reason.rfind("execution_thread_not_started: thread exec-no-threa not started", 0), 0u) << reason;
  expect_one_rejected_ack("no-thread", reason);
  EXPECT_EQ(trade_state("no-thread"), "rejected");
  EXPECT_EQ((*db->get_trade("no-thread"))["reject_reason"], reason);
  EXPECT_FALSE(runs.started("no-thread"));
  EXPECT_FALSE(queue->is_running("no-thread"));
  EXPECT_EQ(queue->reservation_for("no-thread"), 0.0);
  EXPECT_EQ(queue->get_committed_funds(), 0.0);
  // A timeout of zero asks without waiting: nothing may be in flight at this moment.
  EXPECT_TRUE(queue->wait_inflight(0.0));

  // One open position allowed: the next signal runs only with the slot back.
  set_thread_start_refusal(nullptr);
  queue->enqueue(signal("after", {{"strike", 5900.0}}));
  ASSERT_TRUE(wait_outcome("after"));
  EXPECT_TRUE(runs.started("after")) << rejection_of("after");
}

// The log is folded into the database after every hundred finished trades.
TEST_F(QueueTest, EveryHundredFinishedTradesCheckpointTheLog) {
  // Lowers the logger's threshold to debug for this test so that the checkpoint line can be
  // captured.
  ScopedLogLevel debug("core.signal_queue", log::Level::Debug);
  // Hides the fixture's capture of the same name, so both checks below read this one.
  LogCapture logs;
  // Both limits are lifted well above one hundred; otherwise the executed trades would use them up
  // before the count is reached.
  settings->set("max_daily_trades", 1000);
  settings->set("max_open_positions", 1000);
  const std::string line = "Activity-based WAL checkpoint completed (100 trades)";
  queue->start();
  for (int i = 0; i < 100; ++i) {
    const std::string id = "ckpt-" + std::to_string(i);
    // A different strike for each signal, 5000 up to 5495, keeps the duplicate contract check from
    // refusing them.
    queue->enqueue(signal(id, {{"strike", 5000.0 + 5.0 * i}}));
    ASSERT_TRUE(wait_outcome(id)) << id;
    // At i = 98 ninety-nine trades have been sent. Waiting until none is in flight lets the last
    // one finish completely, so a checkpoint that came one trade early would be seen here.
    if (i == 98) {
      ASSERT_TRUE(queue->wait_inflight(30.0));
      EXPECT_FALSE(logs.contains(line));
    }
  }
  EXPECT_EQ(processed_count(), 100u);
  // Polled, since the hundredth outcome can be visible before the line is logged.
  EXPECT_TRUE(wait_until([&] { return logs.contains(line); }));
}

// The queue is never started, so these refusals happen inside enqueue itself and can be checked
// without waiting.
TEST_F(QueueTest, MissingIdIsDroppedWithoutHistoryOrAck) {
  // An id of blanks only counts as missing, because it is judged after normalization. The next
  // input is a bare JSON string, and it ends in a rejection rather than an exception.
  queue->enqueue(Json{{"type", "signal"}, {"signal_id", "  "}});
  queue->enqueue("not a map");
  ASSERT_EQ(rejections().size(), 2u);
  EXPECT_EQ(rejections()[0].second, "missing_signal_id");
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ((*db->execute_fetchone("SELECT COUNT(*) AS n FROM signal_history"))["n"], 0);
  EXPECT_TRUE(logs.contains("Signal dropped — missing signal_id after normalization"));
}

// First fills the queue while no worker runs, to check refusals at intake, then starts it to show
// that the fifty waiting signals were not harmed.
TEST_F(QueueTest, FullQueueRefusesTheNextAndLeavesTheWaitingOnes) {
  // Not started: everything taken in waits.
  for (int i = 0; i < 50; ++i) queue->enqueue(signal("wait-" + std::to_string(i), {{"strike", 5000.0 + 5 * i}}));
  EXPECT_EQ(queue->waiting_count(), 50u);
  queue->enqueue(signal("one-too-many"));
  // The same id and strike as the waiting one (5000 + 5 × 7). It is reported as already queued
  // although the queue is full, so the duplicate check comes before the capacity check.
  queue->enqueue(signal("wait-7", {{"strike", 5035.0}}));
  EXPECT_EQ(rejection_of("one-too-many"), "queue_full");
  EXPECT_EQ(rejection_of("wait-7"), "duplicate_signal_already_queued");
  // Log lines shorten an id to its first eight characters, here "one-too-".
  EXPECT_TRUE(logs.contains("Signal one-too- DROPPED — queue full (50 pending). This may indicate the processing "
                            "thread is stuck."));
  EXPECT_EQ(queue->waiting_count(), 50u);
  EXPECT_FALSE(queue->is_queued("one-too-many"));
  EXPECT_TRUE(queue->is_queued("wait-0"));
  expect_one_rejected_ack("one-too-many", "queue_full");
  // A signal refused for lack of room gets history and an ack but no trade row. One that is merely
  // waiting has no history yet, hence the null below.
  EXPECT_EQ(history("one-too-many")["result"], "queue_full");
  EXPECT_TRUE(history("wait-0").is_null());
  EXPECT_EQ(trade_state("one-too-many"), "none");

  // Fifty executions in flight at once: room for them under both limits.
  settings->set("max_open_positions", 100);
  queue->start();
  ASSERT_TRUE(wait_until([&] { return processed_count() == 50; }));
  // Taken in arrival order.
  std::vector<std::string> order;
  // "Processing signal " is 18 characters long, so the eight after it hold the shortened id.
  // "wait-0" has only six, and the two dots that follow it in the log line fill the rest.
  for (const auto& line : logs.handler().lines())
    if (auto at = line.find("Processing signal "); at != std::string::npos) order.push_back(line.substr(at + 18, 8));
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "wait-0..");
  EXPECT_EQ(order[1], "wait-1..");
  // The queued copy was refused at intake; the original still ran once.
  auto acks7 = acks_for("wait-7");
  ASSERT_EQ(acks7.size(), 2u);
  EXPECT_EQ(acks7[0]["status"], "rejected");
  EXPECT_EQ(acks7[1]["status"], "executed");
}

// Holds one execution open while a second starts, to show that funds are reserved per signal and
// summed over the running ones.
TEST_F(QueueTest, OverlappingExecutionsSeeEachOthersReservations) {
  // A held execution stays running until the test releases it, which makes the overlap certain
  // instead of a matter of timing.
  runs.plan("first", {.hold = true});
  queue->start();
  queue->enqueue(signal("first"));
  ASSERT_TRUE(wait_until([&] { return runs.started("first"); }));
  queue->enqueue(signal("second", {{"strike", 5900.0}, {"entry_price", 1.5}}));
  ASSERT_TRUE(wait_outcome("second"));
  // 2.00 × 1 × 100 × 1.1 plus 1.50 × 1 × 100 × 1.1, while both ran.
  EXPECT_DOUBLE_EQ(runs.seen_committed("first"), 220.0);
  EXPECT_DOUBLE_EQ(runs.seen_committed("second"), 385.0);
  EXPECT_DOUBLE_EQ(queue->reservation_for("first"), 220.0);
  EXPECT_TRUE(queue->is_running("first"));
  runs.release("first");
  // Release only lets the execution go on; the outcome, and then the end of the flight, have to be
  // awaited before the funds are read.
  ASSERT_TRUE(wait_outcome("first"));
  ASSERT_TRUE(queue->wait_inflight(1.0));
  // Both executed: their funds stay committed for 30 s.
  EXPECT_DOUBLE_EQ(queue->get_committed_funds(), 385.0);
  qclock.advance(30);
  // The clock moves at once, but another thread does the release, so the total is polled.
  ASSERT_TRUE(wait_until([&] { return queue->get_committed_funds() == 0.0; }));
  EXPECT_DOUBLE_EQ(queue->reservation_for("first"), 0.0);
}

// A signal validated while another runs counts that one against both limits.
TEST_F(QueueTest, OverlappingSignalsCannotPassTheDailyOrOpenPositionLimit) {
  struct Case {
    const char* key;
    std::string refusal;
  };
  // The figures in the reason are the count and the limit: with a limit of 1 the one running
  // execution already gives 1/1, though it has filled nothing.
  const std::vector<Case> cases{{"max_daily_trades", "daily_limit_reached (1/1)"},
                                {"max_open_positions", "max_positions_reached (1/1)"}};
  queue->start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    settings->set(c.key, 1);
    const std::string first = "lim-a-" + std::to_string(n), second = "lim-b-" + std::to_string(n),
                      third = "lim-c-" + std::to_string(n);
    // Held first, then ending unfilled, so that it uses the limit only while it runs.
    runs.plan(first, {.result = {{"status", "rejected"}, {"reason", "fill_timeout"}}, .hold = true});
    queue->enqueue(signal(first, {{"strike", 5000.0 + 10 * n}}));
    ASSERT_TRUE(wait_until([&] { return runs.started(first); }));
    queue->enqueue(signal(second, {{"strike", 5005.0 + 10 * n}}));
    ASSERT_TRUE(wait_outcome(second));
    EXPECT_FALSE(runs.started(second));
    expect_one_rejected_ack(second, c.refusal);
    // The first gives its slot back when it ends unfilled; the next one runs.
    runs.release(first);
    ASSERT_TRUE(wait_outcome(first));
    // The outcome alone is not enough: the third signal may be sent only once the first is out of
    // flight and its slot is free.
    ASSERT_TRUE(queue->wait_inflight(1.0));
    runs.plan(third, {.result = {{"status", "rejected"}, {"reason", "fill_timeout"}}});
    queue->enqueue(signal(third, {{"strike", 5200.0 + 10 * n}}));
    ASSERT_TRUE(wait_outcome(third));
    EXPECT_TRUE(runs.started(third));
    ASSERT_TRUE(queue->wait_inflight(1.0));
    // Lifts this limit again so that the next round is refused by its own limit and not by this
    // one.
    settings->set(c.key, 100);
    ++n;
  }
}

// A running execution's slot counts from its row's state at every signal
// until the row reaches a state the database counts for good; from then on the
// database's own count holds it.
TEST_F(QueueTest, ARunningExecutionCountsFromItsRowUntilTheDatabaseCountsIt) {
  // The holder takes the only open position, so each next signal tells by running or not whether
  // the holder is still counted.
  settings->set("max_open_positions", 1);
  queue->start();
  runs.plan("holder", {.hold = true});
  queue->enqueue(signal("holder"));
  ASSERT_TRUE(wait_until([&] { return runs.started("holder"); }));
  struct Step {
    const char* row_state;  // the holder's row before the next signal; "" keeps it
    bool refused;
  };
  // Repeated states check that the count lasts over several signals and not just the first after a
  // change. The refusal text stays at 1/1, so the holder is also not counted twice, once as
  // running and once from its row.
  const std::vector<Step> steps{{"", true},           {"submitted", true}, {"waiting_fill", true},
                                {"waiting_fill", true}, {"monitoring", true}, {"monitoring", true},
                                {"closed", false}};
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string("holder ") + (*step.row_state ? step.row_state : trade_state("holder")));
    // Moves the row by hand while the holder's execution is still held; an empty step leaves the
    // row as the queue wrote it.
    if (*step.row_state) db->update_trade_state("holder", std::string_view(step.row_state), Json::object());
    const std::string id = "next-" + std::to_string(n);
    // Planned to end unfilled, so that a signal allowed through does not keep the slot.
    runs.plan(id, {.result = {{"status", "rejected"}, {"reason", "fill_timeout"}}});
    queue->enqueue(signal(id, {{"strike", 5005.0 + 5 * n++}}));
    ASSERT_TRUE(wait_outcome(id));
    EXPECT_EQ(runs.started(id), !step.refused);
    if (step.refused) expect_one_rejected_ack(id, "max_positions_reached (1/1)");
    // The outcome can show before the execution is cleared, so the next step waits until this id
    // no longer runs.
    ASSERT_TRUE(wait_until([&] { return !queue->is_running(id); }));
  }
  runs.release("holder");
  ASSERT_TRUE(wait_outcome("holder"));
}

// The link hands over a signal taken out of its message once: a `payload`
// inside it is only a field, never the signal to run.
TEST_F(QueueTest, ASignalCarryingAPayloadRunsAsItself) {
  queue->start();
  Json outer = signal("outer");
  // The inner signal is complete and has its own id, so it would be recognisable in the runs if
  // the queue unwrapped it.
  outer["payload"] = signal("inner");
  queue->enqueue(outer);
  ASSERT_TRUE(wait_outcome("outer"));
  EXPECT_TRUE(runs.started("outer"));
  EXPECT_FALSE(runs.started("inner"));
}

// Checks when reserved funds come back. An executed trade, a disconnect during the wait and an
// ambiguous cancel hold them for thirty seconds; a plain timeout, a user's cancel or a result
// without status frees them at once.
TEST_F(QueueTest, ReleaseComesAtOnceOrThirtySecondsLater) {
  struct Case {
    Json result;
    bool delayed;
  };
  // The disconnect reason has odd capitals and outer spaces to show that it is matched without
  // regard to either.
  std::vector<Case> cases = {
      {{{"status", "executed"}, {"reason", nullptr}, {"fill_price", 2.0}, {"quantity_used", 1}}, true},
      {{{"status", "rejected"}, {"reason", "fill_timeout"}}, false},
      {{{"status", "rejected"}, {"reason", " IB_Disconnected_During_Wait "}}, true},
      {{{"status", "rejected"}, {"reason", "entry_order_ambiguous_after_cancel"}}, true},
      {{{"status", "cancelled"}, {"reason", "user_cancel_mobile"}}, false},
      {Json::object(), false},  // no status: counted as rejected
  };
  queue->start();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "rel-" + std::to_string(n);
    SCOPED_TRACE(c.result.dump());
    runs.plan(id, {.result = c.result});
    queue->enqueue(signal(id, {{"strike", 5000.0 + 5 * n++}}));
    ASSERT_TRUE(wait_outcome(id));
    ASSERT_TRUE(queue->wait_inflight(1.0));
    // Each case starts from zero, because the one before waited until its funds were gone; 220 is
    // therefore this signal's 2.00 × 1 × 100 × 1.1 alone.
    EXPECT_DOUBLE_EQ(queue->get_committed_funds(), c.delayed ? 220.0 : 0.0);
    if (c.delayed) {
      // 29.5 seconds must still hold the funds, and the further 0.5 reaches exactly thirty and
      // frees them.
      qclock.advance(29.5);
      // Parked again on the clock (worker and release thread) before looking.
      ASSERT_TRUE(wait_until([&] { return qclock.settled_waiters() >= 2; }));
      EXPECT_DOUBLE_EQ(queue->get_committed_funds(), 220.0);
      qclock.advance(0.5);
      ASSERT_TRUE(wait_until([&] { return queue->get_committed_funds() == 0.0; }));
    }
  }
  auto ack = acks_for("rel-5");
  ASSERT_EQ(ack.size(), 1u);
  // Comparing the whole text fixes the order of the fields and shows that missing values are sent
  // as null rather than left out.
  EXPECT_EQ(ack[0].dump(), R"({"type":"ack","signal_id":"rel-5","status":"rejected","reason":null,)"
                           R"("fill_price":null,"quantity_used":null})");
  // With no reason in the result, history falls back to the status.
  EXPECT_EQ(history("rel-5")["result"], "rejected");
  EXPECT_EQ(acks_for("rel-0")[0]["fill_price"], 2.0);
}

// Two executions throw the same error. Both are acknowledged as rejected, but only the row that
// had not moved on is set to rejected; a submitted one keeps its state.
TEST_F(QueueTest, ThrowingExecutionIsAnAcknowledgedErrorRejectedOnlyFromASafeState) {
  runs.plan("boom-early", {.throw_text = "broker exploded"});
  runs.plan("boom-late", {.throw_text = "broker exploded"});
  // The second one's row has moved on before its execution fails.
  runs.before_build = [this](const Json& s) {
    // Runs before the execution is built, so the row already says submitted when the error
    // arrives.
    if (s["signal_id"] == "boom-late") db->update_trade_state("boom-late", "submitted");
  };
  queue->start();
  queue->enqueue(signal("boom-early"));
  queue->enqueue(signal("boom-late", {{"strike", 5900.0}}));
  ASSERT_TRUE(wait_outcome("boom-early"));
  ASSERT_TRUE(wait_outcome("boom-late"));
  const std::string reason = "execution_error: broker exploded";
  for (const std::string id : {"boom-early", "boom-late"}) {
    EXPECT_EQ(rejection_of(id), reason);
    expect_one_rejected_ack(id, reason);
    EXPECT_EQ(history(id)["result"], reason);
    EXPECT_FALSE(queue->is_running(id));
  }
  EXPECT_EQ(trade_state("boom-early"), "rejected");
  EXPECT_EQ(trade_state("boom-late"), "submitted");
  EXPECT_TRUE(logs.contains("Reject path preserved existing trade state for boom-lat: state=submitted, reason=" +
                            reason));
  // The clock is never advanced in this test, so the funds must come back without the thirty
  // second hold.
  EXPECT_TRUE(wait_until([&] { return queue->get_committed_funds() == 0.0; }));
}

// Eleven failures in a row make the worker pause, and a signal sent during the pause waits on the
// clock until it is over.
TEST_F(QueueTest, RepeatedProcessingErrorsPauseTheWorker) {
  // Every read of this setting now throws, which turns each signal into a processing error rather
  // than a refusal.
  hooked->on_read("hmac_key", [] { throw std::runtime_error("store unreadable"); });
  queue->start();
  for (int i = 0; i < 11; ++i) queue->enqueue(signal("err-" + std::to_string(i), {{"strike", 5000.0 + 5 * i}}));
  ASSERT_TRUE(wait_until([&] { return logs.contains("Signal queue has 10+ consecutive errors — pausing 30s"); }));
  EXPECT_TRUE(logs.contains("Signal processing error (#11): store unreadable"));
  // Removed before the next signal is sent, so that only the pause can hold it back.
  hooked->on_read("hmac_key", nullptr);
  queue->enqueue(signal("after-pause"));
  // Waits until the worker is parked on the clock. Advancing earlier could come before the pause
  // begins, and its thirty seconds would then never pass.
  ASSERT_TRUE(wait_until([&] { return qclock.settled_waiters() >= 1; }));
  EXPECT_FALSE(has_outcome("after-pause"));
  qclock.advance(30);
  ASSERT_TRUE(wait_outcome("after-pause"));
  EXPECT_TRUE(runs.started("after-pause"));
  // The failed ones are taken out of the in-memory set; their rows stay received.
  EXPECT_FALSE(queue->is_queued("err-0"));
  EXPECT_EQ(trade_state("err-0"), "received");
}

// An exception that leaves the inner loop loses the signal at hand but not the worker: after five
// seconds on the clock the loop resumes and takes what arrived meanwhile.
TEST_F(QueueTest, CrashedLoopIsRebuiltAfterFiveSeconds) {
  queue->start();
  fclock.fail_next_read();
  queue->enqueue(signal("lost-in-crash"));
  ASSERT_TRUE(wait_until([&] {
    return logs.contains("Signal queue loop crashed with std::runtime_error: clock read failed. Restarting inner loop "
                         "in 5s...");
  }));
  // The restart wait must have begun before the clock moves, or the advance of five seconds would
  // not count towards it.
  ASSERT_TRUE(wait_until([&] { return qclock.settled_waiters() >= 1; }));
  queue->enqueue(signal("after-crash", {{"strike", 5900.0}}));
  EXPECT_FALSE(has_outcome("after-crash"));
  qclock.advance(5);
  ASSERT_TRUE(wait_outcome("after-crash"));
  EXPECT_TRUE(queue->is_healthy());
  // The lost signal's id must leave the in-memory set too, or a resend would be refused as already
  // queued.
  EXPECT_FALSE(queue->is_queued("lost-in-crash"));
}

// Stopping treats the two running executions differently: the one without a fill is cancelled and
// acknowledged, the filled one outlives the worker and still reports its own result.
TEST_F(QueueTest, ShutdownCancelsPreFillExecutionsAndLetsFilledOnesFinish) {
  runs.plan("waiting-fill", {.hold = true});
  runs.plan("filled-one", {.hold = true, .filled = true});
  queue->start();
  queue->enqueue(signal("waiting-fill"));
  queue->enqueue(signal("filled-one", {{"strike", 5900.0}}));
  // Both must be running before the stop; a signal still waiting in the queue would not exercise
  // either path.
  ASSERT_TRUE(wait_until([&] { return runs.started("waiting-fill") && runs.started("filled-one"); }));
  EXPECT_TRUE(queue->is_healthy());
  queue->stop(true, 20.0);
  EXPECT_FALSE(queue->is_healthy());
  EXPECT_FALSE(queue->worker_alive());
  ASSERT_TRUE(wait_outcome("waiting-fill"));
  EXPECT_EQ(runs.cancel_initiator("waiting-fill"), "shutdown");
  auto a = acks_for("waiting-fill");
  ASSERT_EQ(a.size(), 1u);
  // A shutdown cancel is acknowledged as "cancelled", not as "rejected".
  EXPECT_EQ(a[0]["status"], "cancelled");
  EXPECT_EQ(a[0]["reason"], "shutdown_cancel");
  EXPECT_TRUE(logs.contains("Shutdown cancel accepted by manager waiting-"));
  EXPECT_TRUE(logs.contains("Manager filled-o is post-fill — letting exits complete"));
  EXPECT_TRUE(queue->is_running("filled-one"));
  // The worker is gone but the filled execution is still in flight, so the stop did not end it.
  EXPECT_FALSE(queue->wait_inflight(0.0));
  runs.release("filled-one");
  ASSERT_TRUE(wait_outcome("filled-one"));
  EXPECT_EQ(acks_for("filled-one")[0]["status"], "executed");
  // A stopped queue starts again.
  queue->start();
  EXPECT_TRUE(queue->is_healthy());
}

// Executions run on parked threads when there are some, each named for its
// signal while it runs; a thread parked too long ends.
TEST_F(QueueTest, ExecutionThreadsAreReusedAndNamedForTheirSignal) {
  // An outcome can be visible before the execution thread is done with its signal. Sending the
  // next one only after nothing is in flight lets it find the thread parked.
  auto settled = [&] { return wait_until([&] { return queue->wait_inflight(0.0); }); };
  queue->start();
  queue->enqueue(signal("reuse-one"));
  ASSERT_TRUE(wait_outcome("reuse-one"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(queue->exec_threads_alive(), 1u);
  queue->enqueue(signal("reuse-two", {{"strike", 5900.0}}));
  ASSERT_TRUE(wait_outcome("reuse-two"));
  ASSERT_TRUE(settled());
  // The same thread ran both, yet each run saw its own name, so the name is set again for every
  // signal.
  EXPECT_EQ(runs.thread_of("reuse-two"), runs.thread_of("reuse-one"));
  EXPECT_EQ(runs.thread_name("reuse-one"), "exec-reuse-on");
  EXPECT_EQ(runs.thread_name("reuse-two"), "exec-reuse-tw");
  EXPECT_EQ(queue->exec_threads_alive(), 1u);

  // Two at once: the parked thread takes one, a new thread the other.
  runs.plan("both-a", {.hold = true});
  runs.plan("both-b", {.hold = true});
  queue->enqueue(signal("both-a", {{"strike", 5910.0}}));
  queue->enqueue(signal("both-b", {{"strike", 5920.0}}));
  ASSERT_TRUE(wait_until([&] { return runs.started("both-a") && runs.started("both-b"); }));
  EXPECT_NE(runs.thread_of("both-a"), runs.thread_of("both-b"));
  EXPECT_EQ(runs.thread_name("both-b"), "exec-both-b");
  EXPECT_EQ(queue->exec_threads_alive(), 2u);
  EXPECT_FALSE(queue->wait_inflight(0.0));
  runs.release("both-a");
  runs.release("both-b");
  ASSERT_TRUE(settled());
  EXPECT_EQ(acks_for("both-b")[0]["status"], "executed");

  // With no idle time allowed, the threads parked just now end as well, not only those that park
  // later.
  queue->set_exec_idle_seconds(0.0);
  EXPECT_TRUE(wait_until([&] { return queue->exec_threads_alive() == 0; }));
  // With none parked the next execution starts a thread of its own.
  queue->enqueue(signal("after-idle", {{"strike", 5930.0}}));
  ASSERT_TRUE(wait_outcome("after-idle"));
  EXPECT_EQ(runs.thread_name("after-idle"), "exec-after-id");
}

// Cancelling answers whether it was accepted: false for an unknown id and for an execution that is
// already filled, true for one still waiting for its fill.
TEST_F(QueueTest, CancelByIdPassesTheCallersInitiator) {
  runs.plan("to-cancel", {.hold = true});
  runs.plan("filled", {.hold = true, .filled = true});
  queue->start();
  queue->enqueue(signal("to-cancel"));
  queue->enqueue(signal("filled", {{"strike", 5900.0}}));
  ASSERT_TRUE(wait_until([&] { return runs.started("to-cancel") && runs.started("filled"); }));
  EXPECT_FALSE(queue->cancel_signal_by_id("nobody"));
  EXPECT_FALSE(queue->cancel_signal_by_id("filled"));
  EXPECT_TRUE(queue->cancel_signal_by_id("to-cancel", "desktop_rejection"));
  EXPECT_TRUE(logs.contains("User cancel accepted for in-flight signal to-cance — OrderManager walk loop will exit on "
                            "next iteration"));
  ASSERT_TRUE(wait_outcome("to-cancel"));
  // The initiator given by the caller becomes the end of the reason, after "user_cancel_".
  EXPECT_EQ(rejection_of("to-cancel"), "user_cancel_desktop_rejection");
  // Through the slot, with the default initiator of the phone.
  bool accepted = true;
  // accepted starts as true, so finding it false proves that the call inside really ran and was
  // refused.
  ASSERT_TRUE(slot.with([&](QueueView& q) { accepted = q.cancel_signal_by_id("filled"); }));
  EXPECT_FALSE(accepted);
  // One second past the 300 second threshold, while the filled execution is still held.
  qclock.advance(301);
  runs.release("filled");
  ASSERT_TRUE(wait_outcome("filled"));
  EXPECT_TRUE(logs.contains("Signal filled execution took 301s (>300s warning threshold)"));
}

// Blocks the worker inside the build of one signal and moves the clock, to find the point at which
// the queue calls itself unhealthy.
TEST_F(QueueTest, StuckWorkerMakesTheQueueUnhealthy) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false, entered = false;
  // Holds back only the signal named "stuck"; the one behind it passes through once the worker is
  // free.
  runs.before_build = [&](const Json& s) {
    if (s["signal_id"] != "stuck") return;
    std::unique_lock<std::mutex> lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  };
  queue->start();
  queue->enqueue(signal("stuck"));
  {
    // The clock may be moved only after the worker has entered the hook, so that the time counts
    // as spent on this signal.
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, WAIT_LIMIT, [&] { return entered; }));
  }
  queue->enqueue(signal("behind", {{"strike", 5900.0}}));
  EXPECT_TRUE(queue->is_healthy());
  // The limit is exclusive: at exactly 600 seconds the queue is still healthy, at 601 it is not.
  qclock.advance(600);
  EXPECT_TRUE(queue->is_healthy());
  qclock.advance(1);
  EXPECT_FALSE(queue->is_healthy());
  {
    std::lock_guard<std::mutex> g(m);
    // Set under the mutex so that the waiting worker cannot miss the change between its check and
    // its sleep.
    go = true;
  }
  cv.notify_all();
  // An outcome for the second signal proves the worker moved on, and with that health returns by
  // itself.
  ASSERT_TRUE(wait_outcome("behind"));
  EXPECT_TRUE(queue->is_healthy());
}

// The reservation is price × quantity × 100 × 1.1. Quantity comes from the settings snapshot, or
// from the signal itself when it is a manual trade, and is never taken as less than one in these
// cases.
TEST_F(QueueTest, ReservationQuantityRules) {
  struct Case {
    Json signal;
    Json snapshot;
    double amount;
  };
  // Worked through: a default of 3 gives 2.0 × 3 × 100 × 1.1 = 660. A manual "2.9" is read from
  // text and cut to 2, giving 440. A manual 0 becomes 1, not the default 5, giving 220. A price
  // that is no number or is negative reserves nothing.
  const std::vector<Case> cases = {
      {{{"entry_price", 2.0}}, {{"default_quantity", 3}}, 660.0},
      {{{"entry_price", 2.0}}, {{"default_quantity", 0}}, 220.0},
      {{{"entry_price", 2.0}}, Json::object(), 220.0},
      {{{"entry_price", 2.0}, {"manual_trade", true}, {"quantity", "2.9"}}, {{"default_quantity", 5}}, 440.0},
      {{{"entry_price", 2.0}, {"manual_trade", true}, {"quantity", 0}}, {{"default_quantity", 5}}, 220.0},
      // A test signal is not manual: its own quantity is not used.
      {{{"entry_price", 2.0}, {"test_signal", true}, {"quantity", 4}}, {{"default_quantity", 2}}, 440.0},
      {{{"entry_price", "n/a"}}, {{"default_quantity", 2}}, 0.0},
      {{{"entry_price", -1.0}}, {{"default_quantity", 2}}, 0.0},
  };
  // Compared with a small tolerance because 1.1 has no exact binary form.
  for (const auto& c : cases)
    EXPECT_NEAR(SignalQueue::estimate_committed_amount(c.signal, c.snapshot), c.amount, 1e-9) << c.signal.dump();
}

}  // namespace
}  // namespace morvane::test

/*
 * Checks the two builders of locally made signals, manual trades and test signals, first on their
 * own and then through a running signal queue. The fixture tests feed settings and raw inputs to a
 * builder and look at the error it throws or the signal it returns, and at selected_strategies,
 * which a builder may extend in the shared settings. Some finished signals also go through the
 * validator with the matching key. Time stands still unless a test moves the clock, so timestamps
 * and expiries can be compared exactly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "engine/manual_trade.h"
#include "engine/queue_fixture.h"
#include "engine/test_signal.h"
#include "signals/signal_validator.h"
#include "support/fake_settings.h"
#include "support/test_env.h"

namespace morvane::test {
namespace {

constexpr const char* kKey = "local-key";
// Tuesday 2026-12-15 15:00 UTC.
constexpr double kTuesday = 1797346800.0;

// Lists the keys in iteration order. The expected lists below are in insertion order, not
// alphabetical, so these comparisons also pin the order of the fields. The argument has to be an
// object, as array elements have no key.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class LocalSignalsTest : public ::testing::Test {
 protected:
  // The key is stored with spaces around it while signatures are compared using the bare kKey, so
  // a builder that did not trim it would fail. gtest makes a new fixture for each test, so changed
  // settings do not carry over.
  LocalSignalsTest() : clock(VirtualClock::Options{.auto_advance = false, .start_epoch = kTuesday}) {
    settings.set("hmac_key", std::string(" ") + kKey + " ");
    settings.set("feature_manual_trade", true);
    settings.set("feature_test_signal", true);
    settings.set("trading_mode", "paper");
    settings.set("ib_mode", "paper");
    settings.set("selected_strategies", Json::array({"alpha"}));
    // What validation reads, as the real store gives it.
    settings.set("max_signal_age_sec", 120);
    settings.set("max_daily_trades", 100);
    settings.set("kill_switch", false);
    settings.set("max_open_positions", 30);
    settings.set("symbol_whitelist", Json::array({"SPXW", "SPX"}));
  }
  // The defaults build successfully, so a test passes just the arguments it wants to vary. The
  // JSON parameters let a test hand in the wrong type on purpose, such as text for a strike.
  Json manual(const Json& symbol = "SPXW", const Json& right = "C", const Json& strike = 5850,
              const Json& expiry = "20261215", const Json& entry = 2.5, const Json& qty = 1) {
    return build_manual_signal(settings, symbol, right, strike, expiry, entry, qty, "option", 120, clock);
  }
  // Adds the receipt time to a copy, because the caller's signal is already signed. The time comes
  // from the same clock the builder used, so a signal validated at once counts as just received.
  ValidationResult validate(const Json& s) {
    Json received = s;
    received["_received_at_local"] = clock.now();
    return validate_signal(received, settings, clock, true, 0, 0, std::string(kKey));
  }

  FakeSettings settings;
  VirtualClock clock;
  LogCapture logs;
};

TEST_F(LocalSignalsTest, ManualRefusalsInCheckOrderLeaveTheStrategiesAlone) {
  // Infinity is tried both as a number and as text, since a JSON argument can hold either.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<Json> args;  // symbol, right, strike, expiry, entry, quantity
    std::string message;
  };
  // Fields after the one under test are left bad too, so the message also proves the order of the
  // checks: the row with expiry 20261214 has entry 0 and quantity 0, yet must be refused for its
  // date. 20000.5 and 1000.01 lie just above limits that the next test meets exactly. 20270229 has
  // the right form but 2027 is no leap year.
  const std::vector<Case> cases = {
      {{"  ", "X", 0, "", 0, 0}, "Symbol is required (e.g. SPXW)"},
      {{"qqq", "X", 0, "", 0, 0}, "Only SPX/SPXW symbols allowed, got: QQQ"},
      {{"SPX", "calls", 0, "", 0, 0}, "Right must be CALL or PUT"},
      {{"SPX", "p", "abc", "", 0, 0}, "Strike must be a positive number"},
      {{"SPX", "p", 0, "", 0, 0}, "Strike must be a positive number"},
      {{"SPX", "p", 20000.5, "", 0, 0}, "Strike must be a positive number"},
      {{"SPX", "p", "nan", "", 0, 0}, "Strike must be a positive number"},
      {{"SPX", "p", "inf", "", 0, 0}, "Strike must be a positive number"},
      {{"SPX", "p", 5850, "2026121", 0, 0}, "Expiry must be YYYYMMDD (e.g. 20260405)"},
      {{"SPX", "p", 5850, "2026-1215", 0, 0}, "Expiry must be YYYYMMDD (e.g. 20260405)"},
      {{"SPX", "p", 5850, "20261301", 0, 0}, "Expiry is not a valid date"},
      {{"SPX", "p", 5850, "20270229", 0, 0}, "Expiry is not a valid date"},
      {{"SPX", "p", 5850, "20261214", 0, 0}, "Expiry date is in the past"},
      {{"SPX", "p", 5850, "20261215", 0, 0}, "Entry price must be between 0.01 and 1000"},
      {{"SPX", "p", 5850, "20261215", 1000.01, 0}, "Entry price must be between 0.01 and 1000"},
      {{"SPX", "p", 5850, "20261215", "-inf", 0}, "Entry price must be between 0.01 and 1000"},
      {{"SPX", "p", 5850, "20261215", inf, 0}, "Entry price must be between 0.01 and 1000"},
      {{"SPX", "p", 5850, "20261215", 2.5, 0.9}, "Quantity must be at least 1"},
      {{"SPX", "p", 5850, "20261215", 2.5, "inf"}, "Quantity must be at least 1"},
      {{"SPX", "p", 5850, "20261215", 2.5, "two"}, "Quantity must be at least 1"},
  };
  for (const auto& c : cases) {
    try {
      // An error of another type is not caught here and fails the test, so the type is checked
      // along with the text.
      manual(c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ManualTradeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Spaces alone count as no key. The default arguments are valid, so the key is the one thing
  // left to refuse.
  settings.set("hmac_key", "   ");
  try {
    manual();
    ADD_FAILURE() << "built without a signal key";
  } catch (const ManualTradeError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("signal key"), std::string::npos) << m;
    EXPECT_NE(m.find("setup"), std::string::npos) << m;
  }
  // The key is put back before the feature is switched off, so the next refusal can come from the
  // feature flag alone.
  settings.set("hmac_key", kKey);
  settings.set("feature_manual_trade", false);
  EXPECT_THROW(
      {
        try {
          // The inner catch compares the text and throws again, so that EXPECT_THROW still sees
          // the exception type.
          manual();
        } catch (const ManualTradeError& e) {
          EXPECT_STREQ(e.what(), "Manual trading is disabled. Enable it in Settings → Advanced.");
          throw;
        }
      },
      ManualTradeError);
  // A refused manual trade must leave no trace: had any of the calls above extended the list
  // before its checks were done, "manual" would now follow "alpha".
  EXPECT_EQ(settings.get("selected_strategies"), Json::array({"alpha"}));
}

TEST_F(LocalSignalsTest, ManualSignalFormAndSignature) {
  // The inputs need tidying or sit on a limit: a padded lower-case symbol, a short right, the
  // strike as text, the highest strike and entry price, a fractional quantity and an empty
  // instrument type, which becomes "option".
  Json s = build_manual_signal(settings, "  spxw ", "p", "20000", "20261215", 1000, 2.7, "", 10, clock);
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"signal_id", "strategy_id", "symbol", "right", "strike", "expiry",
                                                  "entry_price", "quantity", "instrument_type", "sequence_no",
                                                  "max_age_sec", "created_at_utc", "valid_until_utc", "initiated_by",
                                                  "manual_trade", "signature"}));
  // Sixteen hex digits with a 4 in thirteenth place, which is where a version 4 UUID written
  // without dashes has its version digit.
  EXPECT_TRUE(std::regex_match(s["signal_id"].get<std::string>(), std::regex("manual-[0-9a-f]{12}4[0-9a-f]{3}")));
  EXPECT_EQ(s["strategy_id"], "manual");
  EXPECT_EQ(s["symbol"], "SPXW");
  EXPECT_EQ(s["right"], "PUT");
  EXPECT_EQ(s["strike"], 20000.0);
  EXPECT_EQ(s["entry_price"], 1000.0);
  // 2.7 is cut to 2, not rounded to 3. The same rule turns 0.9 into 0, which is why the refusal
  // test expects "at least 1" for it.
  EXPECT_EQ(s["quantity"], 2);
  EXPECT_EQ(s["instrument_type"], "option");
  // The clock's epoch time in milliseconds: 1797346800.0 seconds times 1000.
  EXPECT_EQ(s["sequence_no"], 1797346800000LL);
  EXPECT_EQ(s["max_age_sec"], 10);
  EXPECT_EQ(s["created_at_utc"], "2026-12-15T15:00:00Z");
  // The validity window is 30 seconds although max_age_sec stays at the 10 asked for, so a short
  // maximum age does not shorten the window to match.
  EXPECT_EQ(s["valid_until_utc"], "2026-12-15T15:00:30Z");
  EXPECT_EQ(s["initiated_by"], "user_manual");
  EXPECT_EQ(s["manual_trade"], true);
  // The signal passed in already carries its signature, so the two can agree only if compute_hmac
  // leaves that field out.
  EXPECT_EQ(s["signature"], compute_hmac(s, kKey));
  // A different id each time.
  EXPECT_NE(manual()["signal_id"], manual()["signal_id"]);
  EXPECT_TRUE(logs.contains("Manual trade built: " + s["signal_id"].get<std::string>() +
                            " SPXW 20000.0 PUT 20261215 qty=2 entry=1000.0"));

  // Starts from a list that already names "manual", so the strategy check admits the signal and
  // the result depends on the other fields and the signature.
  settings.set("selected_strategies", Json::array({"alpha", "manual"}));
  auto r = validate(manual());
  EXPECT_TRUE(r.passed) << r.reject_reason.value_or("");
}

TEST_F(LocalSignalsTest, ManualExpiryIsJudgedOnTheUtcDate) {
  // 21:00 in New York on the 15th, already the 16th in UTC.
  clock.set_now(1797386400.0);
  // The 15th is refused as past even though the market's own date is still the 15th.
  EXPECT_THROW(manual("SPXW", "C", 5850, "20261215"), ManualTradeError);
  // An expiry equal to the current UTC date is not in the past, so a same-day contract can still
  // be built.
  EXPECT_NO_THROW(manual("SPXW", "C", 5850, "20261216"));
}

TEST_F(LocalSignalsTest, StrategySelectionGainsTheLocalIdOnlyWhenNonEmpty) {
  struct Case {
    Json before;
    Json after;
  };
  // The second row shows that entries are compared without their spaces: " manual " already counts
  // as present, so nothing is appended and the stored text keeps its spaces.
  const std::vector<Case> cases = {
      {Json::array({"alpha"}), Json::array({"alpha", "manual"})},
      {Json::array({" manual ", "alpha"}), Json::array({" manual ", "alpha"})},
      // Empty admits every strategy; narrowing it would block service signals.
      {Json::array(), Json::array()},
  };
  for (const auto& c : cases) {
    settings.set("selected_strategies", c.before);
    // Called for its effect on the settings; the signal itself is dropped.
    manual();
    EXPECT_EQ(settings.get("selected_strategies"), c.after) << c.before.dump();
  }
  EXPECT_TRUE(logs.contains("Added 'manual' to client strategy lists for local validation"));
  // The test builder keeps an empty selection empty as well.
  settings.set("selected_strategies", Json::array());
  // Called directly, so the rule for an empty list is checked for this id without the builder's
  // other conditions.
  _ensure_client_strategy(settings, "test_signal");
  EXPECT_EQ(settings.get("selected_strategies"), Json::array());
  // A blank id must be accepted without an exception.
  _ensure_client_strategy(settings, "   ");
}

TEST_F(LocalSignalsTest, TestSignalRefusalsInCheckOrder) {
  struct Case {
    std::function<void()> setup;
    Json price;
    std::string direction;
    std::string message;
    // Whether the list has grown by the time of the refusal. The builder adds its id after the
    // mode, feature and key checks but before it looks at direction and price.
    bool strategies_extended;
  };
  const std::string live = "Test signals are disabled in live mode. Switch to paper trading first.";
  // The settings are not reset between rows, so the order matters. The feature switched off in the
  // first row is still off in the third, which relies on that for its refusal once ib_mode is back
  // to paper. The second row clears trading_mode to show that ib_mode then decides. In the last
  // row the empty direction passes and the price is what fails.
  const std::vector<Case> cases = {
      {[&] {
         settings.set("trading_mode", "LIVE");
         settings.set("feature_test_signal", false);
       },
       5850.0, "call", live, false},
      {[&] {
         settings.set("trading_mode", "");
         settings.set("ib_mode", "live");
       },
       5850.0, "call", live, false},
      {[&] { settings.set("ib_mode", "Paper"); }, 5850.0, "call",
       "Test signal feature is disabled. Enable it in Settings → Advanced Features.", false},
      {[&] {
         settings.set("feature_test_signal", true);
         settings.set("hmac_key", "");
       },
       5850.0, "call", local_signal::MISSING_KEY_MESSAGE, false},
      {[&] { settings.set("hmac_key", kKey); }, 5850.0, "sideways", "Direction must be 'call' or 'put'", true},
      {[] {}, 0.0, "PUT", "current_spx_price must be positive", true},
      {[] {}, "nan", "put", "current_spx_price must be positive", true},
      {[] {}, "lots", "", "current_spx_price must be positive", true},
  };
  for (const auto& c : cases) {
    // Reset before each setup, so that the size check below counts from one entry.
    settings.set("selected_strategies", Json::array({"alpha"}));
    c.setup();
    try {
      build_test_signal(settings, c.price, c.direction, clock);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const TestSignalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(settings.get("selected_strategies").size(), c.strategies_extended ? 2u : 1u) << c.message;
  }
}

TEST_F(LocalSignalsTest, TestSignalStrikeExpiryAndForm) {
  // The price may come as text, and an empty direction means a call.
  Json call = build_test_signal(settings, "5850", "", clock);
  EXPECT_EQ(keys_of(call), (std::vector<std::string>{"signal_id", "strategy_id", "symbol", "right", "strike", "expiry",
                                                     "entry_price", "quantity", "instrument_type", "sequence_no",
                                                     "max_age_sec", "created_at_utc", "valid_until_utc",
                                                     "initiated_by", "test_signal", "signature"}));
  EXPECT_TRUE(std::regex_match(call["signal_id"].get<std::string>(), std::regex("test-[0-9a-f]{12}4[0-9a-f]{3}")));
  EXPECT_EQ(call["right"], "CALL");
  // 5850 raised by 2 percent is 5967, which is 2 above 5965 and 3 below 5970.
  EXPECT_EQ(call["strike"], 5965.0);  // 5967 to the nearest 5
  // Seven days after Tuesday the 15th, again a weekday, so no shift is needed.
  EXPECT_EQ(call["expiry"], "20261222");
  EXPECT_EQ(call["entry_price"], 1.0);
  EXPECT_EQ(call["quantity"], 1);
  EXPECT_EQ(call["valid_until_utc"], "2026-12-15T15:02:00Z");
  EXPECT_EQ(call["initiated_by"], "test_signal");
  // Without this flag the test signal does not get the manual trade's exemption from the
  // same-contract refusal, which the queue test below relies on.
  EXPECT_FALSE(call.contains("manual_trade"));
  EXPECT_TRUE(logs.contains("Test signal built: " + call["signal_id"].get<std::string>() +
                            " SPXW 5965 CALL 20261222 @ $1.00"));
  settings.set("selected_strategies", Json::array({"alpha", "test_signal"}));
  auto r = validate(call);
  EXPECT_TRUE(r.passed) << r.reject_reason.value_or("");

  // A put goes the other way: 2 percent below 5850 is 5733, which is nearer to 5735 than to 5730.
  EXPECT_EQ(build_test_signal(settings, 5850.0, "put", clock)["strike"], 5735.0);  // 5733
  // Built on a Saturday or a Sunday: the Monday after.
  clock.set_now(1797692400.0);
  // Seven days after Saturday the 19th is Saturday the 26th, and after Sunday the 20th it is
  // Sunday the 27th. Both move on to Monday the 28th, not to the Monday that directly follows the
  // build date.
  EXPECT_EQ(build_test_signal(settings, 5850.0, "call", clock)["expiry"], "20261228");
  clock.set_now(1797778800.0);
  EXPECT_EQ(build_test_signal(settings, 5850.0, "call", clock)["expiry"], "20261228");
}

// Needs no fixture. Each submit function must report a null queue with its own exception type.
TEST(LocalSignalsSubmit, WithoutAQueue) {
  try {
    submit_manual_trade(nullptr, Json::object());
    ADD_FAILURE();
  } catch (const ManualTradeError& e) {
    EXPECT_STREQ(e.what(), "Signal queue is not available");
  }
  try {
    submit_test_signal(nullptr, Json::object());
    ADD_FAILURE();
  } catch (const TestSignalError& e) {
    EXPECT_STREQ(e.what(), "Signal queue is not available");
  }
}

// Locally built signals travel the ordinary path: the test signal takes the
// same-contract refusal, the manual one is exempt.
TEST_F(QueueTest, LocalSignalsThroughTheQueue) {
  settings->set("feature_test_signal", true);
  settings->set("feature_manual_trade", true);
  Json first = build_test_signal(*settings, 5850.0, "call", qclock);
  const std::string first_id = first["signal_id"];
  // The script and the hook below are in place before the queue starts, since the hook is read
  // without a lock. The hold keeps the first trade open while the others are judged against it.
  runs.plan(first_id, {.hold = true});
  // Scripted executions write no trade state, so this hook marks the first trade as submitted.
  // That makes its contract count as held when the second signal arrives.
  runs.before_build = [&](const Json& s) {
    if (s["signal_id"] == first_id) db->update_trade_state(first_id, "submitted");
  };
  queue->start();
  submit_test_signal(queue.get(), first);
  // The hook runs while the execution is being built, so once it has started the state is already
  // stored.
  ASSERT_TRUE(wait_until([&] { return runs.started(first_id); }));
  // The test signal reserves by the default quantity, not its own.
  EXPECT_DOUBLE_EQ(queue->reservation_for(first_id), 110.0);

  // Same price, direction and time give the same contract under a new id, so the refusal is about
  // the contract and not a repeated signal.
  Json second = build_test_signal(*settings, 5850.0, "call", qclock);
  submit_test_signal(queue.get(), second);
  ASSERT_TRUE(wait_outcome(second["signal_id"]));
  const std::string expiry = first["expiry"];
  EXPECT_EQ(rejection_of(second["signal_id"]), "duplicate_contract_skipped — already holding SPXW 5965.0 CALL " + expiry);

  // The symbol is SPX while the open trade is on SPXW, and the log line below still expects this
  // to count as an existing contract.
  Json mine = build_manual_signal(*settings, "SPX", "C", 5965, expiry, 1.2, 3, "option", 120, qclock);
  submit_manual_trade(queue.get(), mine);
  ASSERT_TRUE(wait_outcome(mine["signal_id"]));
  EXPECT_TRUE(runs.started(mine["signal_id"]));
  // Eight characters of the id are "manual-" and a single hex digit.
  EXPECT_TRUE(logs.contains("Manual trade " + mine["signal_id"].get<std::string>().substr(0, 8) +
                            " allowed on existing contract SPX 5965.0 CALL " + expiry));
  // The manual trade reserves by its own quantity: 1.2 times 3 contracts times 100 times 1.1 is
  // 396. The amount is still reserved after the outcome has arrived.
  EXPECT_DOUBLE_EQ(queue->reservation_for(mine["signal_id"]), 1.2 * 3 * 100 * 1.1);
  // A copy of the manual signal, once the worker is done with it, is answered
  // at intake from the history.
  ASSERT_TRUE(wait_until([&] { return !queue->is_queued(mine["signal_id"]); }));
  // The reason is read straight after the call, which works because this refusal is recorded
  // before submit returns.
  submit_manual_trade(queue.get(), mine);
  EXPECT_EQ(rejection_of(mine["signal_id"]), "duplicate_signal_already_processed");
  // Lets the held execution end normally; otherwise the fixture's stop would have to cancel it.
  runs.release(first_id);
  ASSERT_TRUE(wait_outcome(first_id));
}

}  // namespace
}  // namespace morvane::test

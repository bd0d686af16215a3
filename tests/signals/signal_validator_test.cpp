/*
 * Checks the signal validator, the text and HMAC it signs with, and the lenient readers for
 * numbers and text. The validator tests start from one correctly signed signal, a clock that
 * stands still and a settings store filled with defaults, then change something and compare the
 * exact reject reason. A change to a signed field must be followed by sign(), or the signature
 * step rejects before the step under test is reached. Validation stops at the first rejection, so
 * the last recorded check is the one that refused. The signature tests need no fixture and compare
 * against fixed texts and digests.
 */
#include "signals/signal_validator.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/value_read.h"
#include "support/fake_settings.h"
#include "support/test_env.h"

namespace morvane {
namespace {

// The last letter is outside ASCII and takes two bytes in UTF-8, so the digests below also depend
// on the key's encoding.
constexpr const char* kKey = "fixture-key-ü";

// 2026-12-15 03:00:00 UTC: still 14 December in New York (22:00 EST) and
// already the 15th afternoon on the test host (Pacific/Kiritimati, UTC+14).
constexpr double kNow = 1'797'303'600.0;

// Works on its own copy and may be given a signal that is already signed: the old signature is not
// part of the signing text, so it is simply replaced.
Json sign(Json s, const std::string& key = kKey) {
  s["signature"] = compute_hmac(s, key);
  return s;
}

// A service signal created 5 s before kNow, received at once, expiring today ET.
Json base_signal() {
  // The reception stamp is 4.5 s before kNow and creation 5 s before, so the age at reception is
  // 0.5 s. Keys outside the signing text, such as _received_at_local, can be changed without
  // signing again.
  return sign(Json{{"signal_id", "sig-0001-abcdef"},
                   {"strategy_id", "alpha"},
                   {"symbol", "SPXW"},
                   {"instrument_type", "OPT"},
                   {"strike", 5850.0},
                   {"right", "C"},
                   {"expiry", "20261214"},
                   {"entry_price", 2.35},
                   {"sequence_no", 42},
                   {"max_age_sec", 120},
                   {"created_at_utc", "2026-12-15T02:59:55Z"},
                   {"valid_until_utc", "2026-12-15T03:05:00+00:00"},
                   {"_received_at_local", kNow - 4.5}});
}

// GoogleTest builds a new fixture for each test, so a setting or clock change made in one test
// does not reach the next.
class SignalValidatorTest : public ::testing::Test {
 protected:
  SignalValidatorTest() {
    clock.set_now(kNow);
    // The values the real store returns when nothing was saved.
    settings.set("max_signal_age_sec", 120);
    // An empty selection admits every strategy, so "alpha" passes without being listed.
    settings.set("selected_strategies", Json::array());
    settings.set("max_daily_trades", 100);
    settings.set("kill_switch", false);
    settings.set("max_open_positions", 30);
    settings.set("symbol_whitelist", Json::array({"SPXW", "SPX"}));
  }

  // The defaults describe the passing case: connected, no open positions, no trades today and the
  // signing key. A key of nullopt stands for no key at all, which is told apart from an empty text
  // here but rejected alike.
  ValidationResult run(const Json& signal, bool connected = true, std::int64_t open = 0, std::int64_t today = 0,
                       std::optional<std::string> key = std::string(kKey)) {
    return validate_signal(signal, settings, clock, connected, open, today, key);
  }

  // Without auto-advance the time stays at kNow, so ages printed in reject reasons come out the
  // same on every run.
  VirtualClock clock{{.auto_advance = false}};
  test::FakeSettings settings;
};

TEST_F(SignalValidatorTest, AGoodSignalPassesSixteenChecks) {
  test::LogCapture cap;
  Json signal = base_signal();
  // Kept to prove that validation leaves the caller's signal as it was.
  const Json before = signal;
  auto r = run(signal);
  EXPECT_TRUE(r.passed);
  EXPECT_FALSE(r.reject_reason.has_value());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.total_passed(), 16);
  ASSERT_EQ(r.checks.size(), 16u);
  // The order is part of the contract, since the first failing step decides the reason. Steps with
  // names ending in _delegated are recorded as OK too, which is why a good signal counts 16.
  const char* names[] = {"hmac_signature",         "duplicate_check_delegated", "sequence_check_delegated",
                         "signal_freshness",       "valid_until",               "strategy_check",
                         "ib_connection",          "contract_check_delegated",  "market_hours_delegated",
                         "price_drift_delegated",  "spread_check_delegated",    "daily_limit",
                         "kill_switch",            "max_positions",             "symbol_whitelist",
                         "sanity_check"};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(r.checks[i].step, i + 1);
    EXPECT_EQ(r.checks[i].name, names[i]);
    EXPECT_EQ(r.checks[i].status, "OK");
    EXPECT_FALSE(r.checks[i].reason.has_value());
  }
  EXPECT_TRUE(cap.contains("Validation passed: 16/16 checks OK, 0 warnings"));
  EXPECT_EQ(signal, before);
  // A check without a reason has no "reason" key in the JSON, rather than a null one.
  EXPECT_EQ(r.to_json()["checks"][0], (Json{{"step", 1}, {"name", "hmac_signature"}, {"status", "OK"}}));
  EXPECT_EQ(r.to_json()["total_passed"], 16);
}

// One fault and the step that must catch it. The earlier steps have to pass, so a change must not
// disturb anything they look at.
struct RejectCase {
  const char* label;
  std::function<void(Json&)> change;  // applied before signing
  int step;
  std::string reason;
};

TEST_F(SignalValidatorTest, EachStepRejectsWithItsExactReason) {
  // Both helpers capture by value, because the returned lambdas run later, in the loop, after
  // these arguments are gone.
  auto set = [](const char* key, Json v) { return [key, v](Json& s) { s[key] = v; }; };
  auto drop = [](const char* key) { return [key](Json& s) { s.erase(key); }; };
  // The cases sit on the edges of the rules. For example, 20261222 is 8 days after New York's 14
  // December and over the 7 allowed by default, and 11 s ahead is just past the 10 s of clock skew
  // that only warns.
  const RejectCase cases[] = {
      {"no created_at", drop("created_at_utc"), 4, "missing_created_at_utc"},
      {"blank created_at", set("created_at_utc", "  "), 4, "missing_created_at_utc"},
      {"created 11 s ahead", set("created_at_utc", "2026-12-15T03:00:11Z"), 4, "signal_from_future (-11s)"},
      {"own max age", [](Json& s) {
         // Created at 02:59:29, 31 s before kNow. The signal's own limit of 30 s is below the
         // setting's 120 s and wins. With no reception stamp the whole age counts.
         s["max_age_sec"] = 30;
         s["created_at_utc"] = "2026-12-15T02:59:29Z";
         s.erase("_received_at_local");
       }, 4, "signal_too_old (31s > 30s)"},
      {"setting max age", [](Json& s) {
         // The signal asks for 600 s, but the setting's 120 s is smaller and caps it. The real age
         // is 120.6 s, which the reason shows rounded as 121. The limit given as text is still
         // read as a number.
         s["max_age_sec"] = "600";
         s["created_at_utc"] = "2026-12-15T02:57:59.400Z";
         s.erase("_received_at_local");
       }, 4, "signal_too_old (121s > 120s)"},
      {"hard max despite a fresh reception", [](Json& s) {
         // The age at reception, 20 s, would pass the 120 s limit. The hard limit looks at the
         // whole age since creation instead, and 601 s is over 600 s.
         s["max_age_sec"] = 100000;
         s["created_at_utc"] = "2026-12-15T02:49:59Z";  // 601 s at the service
         s["_received_at_local"] = kNow - 581;          // 20 s at reception
       }, 4, "signal_exceeded_hard_max_age (601s > 600s)"},
      {"timestamp not a date", set("created_at_utc", "yesterday"), 4,
       "invalid_timestamp: Invalid isoformat string: 'yesterday'"},
      {"no valid_until", drop("valid_until_utc"), 5, "missing_valid_until_utc"},
      {"expired", set("valid_until_utc", "2026-12-15T02:59:59.999Z"), 5, "signal_expired"},
      {"valid_until not a date", set("valid_until_utc", "2026-13-01T00:00:00Z"), 5,
       "invalid_valid_until_utc: Invalid isoformat string: '2026-13-01T00:00:00Z'"},
      {"no symbol", drop("symbol"), 15, "missing_symbol"},
      {"symbol outside the whitelist", set("symbol", " qqq "), 15, "symbol_not_whitelisted: QQQ"},
      {"blank id", set("signal_id", "   "), 16, "missing_signal_id"},
      {"negative price", set("entry_price", -2.5), 16, "invalid_entry_price"},
      {"zero price", set("entry_price", 0), 16, "invalid_entry_price"},
      {"price no number", set("entry_price", "cheap"), 16, "invalid_entry_price"},
      {"price not a number", set("entry_price", "nan"), 16, "invalid_entry_price"},
      {"no price", drop("entry_price"), 16, "invalid_entry_price"},
      {"price above 1000", set("entry_price", 1000.01), 16, "entry_price_out_of_range: 1000.01"},
      {"whole price above 1000", set("entry_price", 1500), 16, "entry_price_out_of_range: 1500.0"},
      {"no strike", drop("strike"), 16, "invalid_strike"},
      {"negative strike", set("strike", -5850), 16, "invalid_strike"},
      {"dashed expiry", set("expiry", "2026-04-05"), 16, "invalid_expiry_format: '2026-04-05' (expected YYYYMMDD)"},
      {"short expiry", set("expiry", 2026121), 16, "invalid_expiry_format: '2026121' (expected YYYYMMDD)"},
      {"30 February", set("expiry", "20260230"), 16, "invalid_expiry_date: 20260230"},
      {"year zero", set("expiry", "00001214"), 16, "invalid_expiry_date: 00001214"},
      // The host's date is already the 15th; New York's is still the 14th.
      {"yesterday ET", set("expiry", "20261213"), 16, "expiry_in_past: 20261213 (today ET: 2026-12-14)"},
      {"8 days ahead", set("expiry", "20261222"), 16, "expiry_too_far: 20261222 (8d > 7d)"},
      {"right CALLS", set("right", "CALLS"), 16, "invalid_right: 'CALLS' (expected CALL/PUT/C/P)"},
      {"right padded", set("right", " X "), 16, "invalid_right: ' X ' (expected CALL/PUT/C/P)"},
      {"no right", drop("right"), 16, "invalid_right: '' (expected CALL/PUT/C/P)"},
      {"strike 50", set("strike", 50), 16, "strike_out_of_range: 50.0 (expected 100-20000)"},
      {"strike above 20000", set("strike", 20000.5), 16, "strike_out_of_range: 20000.5 (expected 100-20000)"},
      {"stock", set("instrument_type", " stk "), 16, "unsupported_instrument_type: STK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json s = base_signal();
    // The change is made before the signal is signed again, so step 1 passes and the fault reaches
    // its own step.
    s.erase("signature");
    c.change(s);
    auto r = run(sign(s));
    EXPECT_FALSE(r.passed);
    ASSERT_TRUE(r.reject_reason.has_value());
    EXPECT_EQ(*r.reject_reason, c.reason);
    // back() on an empty list is undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(r.checks.empty());
    const auto& last = r.checks.back();
    EXPECT_EQ(last.step, c.step);
    EXPECT_EQ(last.status, "REJECT");
    EXPECT_EQ(last.reason, c.reason);
    // Each step before the rejecting one left one OK: an expired signal, refused at step 5, has 4.
    EXPECT_EQ(r.total_passed(), c.step - 1);
  }
}

TEST_F(SignalValidatorTest, SignatureStepRefusesEveryMismatch) {
  Json good = base_signal();
  std::string sig = good["signature"];
  struct Case {
    const char* label;
    Json signal;
    std::optional<std::string> key;
    std::string reason;
  };
  // Changes a copy without signing it again. A signed field then no longer fits the signature,
  // while an unsigned one makes no difference.
  auto with = [&](const char* key, Json v) {
    Json s = good;
    s[key] = v;
    return s;
  };
  // Puts the real signature under another key and removes the proper one, so a lookup that matched
  // keys loosely would find it.
  auto without_signature_but = [&](const char* key, Json v) {
    Json s = with(key, std::move(v));
    s.erase("signature");
    return s;
  };
  auto upper = sig;
  // The cast matters in general: toupper is undefined for a negative char. The result is the same
  // digest in capitals, which must still be refused.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Both kinds of absence, no key and no signature, have their own reason; whatever else does not
  // fit ends as invalid_signature, whether by length, case, type or content.
  const Case cases[] = {
      {"no key", good, std::nullopt, "missing_hmac_key"},
      {"empty key", good, std::string(), "missing_hmac_key"},
      {"no signature", with("signature", nullptr), std::string(kKey), "missing_signature"},
      {"blank signature", with("signature", "  "), std::string(kKey), "missing_signature"},
      {"upper-case hex", with("signature", upper), std::string(kKey), "invalid_signature"},
      {"one character short", with("signature", sig.substr(0, 63)), std::string(kKey), "invalid_signature"},
      {"one character long", with("signature", sig + "0"), std::string(kKey), "invalid_signature"},
      {"other key", good, std::string("fixture-key-u"), "invalid_signature"},
      {"signed field changed", with("strike", 5855.0), std::string(kKey), "invalid_signature"},
      {"field added after signing", with("instrument_type", "OPTIONS"), std::string(kKey), "invalid_signature"},
      {"signature as a number", with("signature", 123), std::string(kKey), "invalid_signature"},
      {"only a look-alike of the signature key", without_signature_but("sigXature", sig), std::string(kKey),
       "missing_signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(c.signal, true, 0, 0, c.key);
    EXPECT_EQ(r.reject_reason, c.reason);
    // A failed signature ends validation at once, so no later step has looked at the unverified
    // fields.
    ASSERT_EQ(r.checks.size(), 1u);
    EXPECT_EQ(r.checks[0].step, 1);
  }
  // Padding around the signature and unsigned local keys do not matter.
  EXPECT_TRUE(run(with("signature", "  " + sig + "\n")).passed);
  // quantity is not in the signing text, so adding it after signing does not invalidate the
  // signal.
  EXPECT_TRUE(run(with("quantity", 7)).passed);
  // Keys that only look like signed ones (same length and ends) are unsigned
  // extras, even ahead of the real key.
  Json look_alikes = {{"strXke", 1}, {"sXgnal_id", "other"}, {"eXpiry", "x"}};
  // update() adds the good fields and keeps the look-alikes. The signature was made without them,
  // so the signal passes only if they stay out of the signing text.
  look_alikes.update(good);
  EXPECT_TRUE(run(look_alikes).passed);
}

TEST_F(SignalValidatorTest, PayloadShapeAndEnvelopes) {
  // The last of these has nothing but envelope keys. It counts as empty, just like the object
  // without any keys.
  for (const Json& bad : {Json(nullptr), Json("signal"), Json::array({1}), Json::object(),
                          Json{{"type", "signal"}, {"topic", "x"}}}) {
    SCOPED_TRACE(bad.dump());
    auto r = run(bad);
    EXPECT_EQ(r.reject_reason, "invalid_or_empty_signal_payload");
    // A payload of the wrong shape is refused as step 0, ahead of the signature check, and leaves
    // a single record.
    ASSERT_EQ(r.checks.size(), 1u);
    EXPECT_EQ(r.checks[0].step, 0);
    EXPECT_EQ(r.checks[0].name, "payload_shape");
  }
  // The link unwraps a service message once; validation never unwraps again,
  // so a wrapper handed over as it came is checked on its own (unsigned) fields.
  Json inner = base_signal();
  // The wrapper is a non-empty object and so gets past the shape check. It fails at the signature
  // because the valid one is inside "payload", where validation does not look.
  EXPECT_EQ(run(Json{{"type", "signal"}, {"payload", inner}}).reject_reason, "missing_signature");
  // A payload nested inside the signal is one more unsigned field: the outer
  // signal's own fields decide, whatever the nested one holds.
  Json nested = base_signal();
  nested["signal_id"] = "sig-other";
  // Signed again after its id changed, so the nested signal is valid by itself and would pass if
  // it were wrongly used in place of the outer one.
  nested = sign(nested);
  Json outer = base_signal();
  outer["payload"] = nested;
  EXPECT_TRUE(run(outer).passed);
  outer["strike"] = 5900.0;  // the outer signature no longer fits; the nested one still would
  EXPECT_EQ(run(outer).reject_reason, "invalid_signature");
  // Only one layer is taken off: the result is the outer signal with its own "payload" field still
  // in it.
  EXPECT_EQ(normalize_signal_payload(Json{{"type", "signal"}, {"payload", outer}}), outer);
  // A message may also carry the signal's fields next to the envelope's. Normalizing removes type,
  // message_type and channel and gives back exactly the inner signal.
  Json flat = inner;
  flat["type"] = "signal";
  flat["message_type"] = "trade";
  flat["channel"] = "c1";
  EXPECT_TRUE(run(flat).passed);
  EXPECT_EQ(normalize_signal_payload(flat), inner);
  Json odd_payload = flat;
  odd_payload["payload"] = "text";  // not a map: the message itself is the signal
  EXPECT_EQ(normalize_signal_payload(odd_payload).count("payload"), 1u);
}

TEST_F(SignalValidatorTest, FreshnessUsesTheAgeAtReception) {
  test::LogCapture cap;
  Json s = base_signal();
  s.erase("signature");
  s["created_at_utc"] = "2026-12-15T02:59:15Z";  // 45 s at the service
  // Created 45 s and received 40 s before kNow, so the signal was 5 s old on arrival. The 40 s
  // spent waiting since then do not count against max_age_sec.
  s["_received_at_local"] = kNow - 40;           // 5 s at reception
  auto r = run(sign(s));
  EXPECT_TRUE(r.passed);
  EXPECT_TRUE(cap.contains(
      "Signal freshness: age_at_reception=5.0s, queue_wait=40.0s, total_server_age=45.0s (queue wait excluded "
      "from freshness check)"));

  // A reception stamp more than 10 s before creation is not believed.
  s["max_age_sec"] = 30;
  // Creation is 45 s ago, so this stamp lies 11 s before it, past the 10 s tolerance. The whole
  // age of 45 s is used instead and is over the limit of 30 s.
  s["_received_at_local"] = kNow - 56;
  EXPECT_EQ(run(sign(s)).reject_reason, "signal_too_old (45s > 30s)");
  // Nor is one that is no number.
  s["_received_at_local"] = "soon";
  EXPECT_EQ(run(sign(s)).reject_reason, "signal_too_old (45s > 30s)");
  // With a believable stamp the same signal passes: 5 s at reception is under 30 s although 45 s
  // have gone by in all.
  s["_received_at_local"] = kNow - 40;
  EXPECT_TRUE(run(sign(s)).passed);
}

TEST_F(SignalValidatorTest, CreationTimesInEveryFormAreUtcInstants) {
  // Each is 5 s before kNow; the test host's own zone is 14 h ahead of UTC.
  for (const char* text : {"2026-12-15T02:59:55Z", "2026-12-15T02:59:55+00:00", "2026-12-14T22:59:55-04:00",
                           "2026-12-15T02:59:55", " 2026-12-15T02:59:55.000000 "}) {
    SCOPED_TRACE(text);
    Json s = base_signal();
    s.erase("signature");
    s.erase("_received_at_local");
    // Leaves 1 s to spare, so a zone read wrongly would show. For example, 22:59:55 at -04:00 is
    // 02:59:55 UTC on the next day, and a text without a zone has to be taken as UTC, not as the
    // host's time.
    s["max_age_sec"] = 6;
    s["created_at_utc"] = text;
    auto r = run(sign(s));
    EXPECT_TRUE(r.passed) << r.reject_reason.value_or("");
  }
}

TEST_F(SignalValidatorTest, ClockSkewWithinTenSecondsWarnsAndPasses) {
  test::LogCapture cap;
  Json s = base_signal();
  s.erase("signature");
  s.erase("_received_at_local");
  // Eight seconds after kNow, which gives an age of -8 s. Up to 10 s ahead is put down to clocks
  // that disagree.
  s["created_at_utc"] = "2026-12-15T03:00:08Z";
  auto r = run(sign(s));
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"signal_clock_skew_detected (-8s)"});
  // Step 4 leaves two records here, a WARN and then its OK. Later entries therefore sit one place
  // further on than in a signal without warnings, and an index into checks is not a step number.
  EXPECT_EQ(r.checks.size(), 17u);
  EXPECT_EQ(r.checks[3].status, "WARN");
  EXPECT_EQ(r.checks[3].reason, "signal_clock_skew_detected (-8s)");
  EXPECT_EQ(r.checks[4].status, "OK");
  EXPECT_EQ(r.checks[4].step, 4);
  // Only OK records are counted, so the warning does not raise the total above 16.
  EXPECT_EQ(r.total_passed(), 16);
  EXPECT_TRUE(cap.contains("Validation WARN at step 4 (signal_freshness): signal_clock_skew_detected (-8s)"));
  EXPECT_TRUE(cap.contains("Validation passed: 16/16 checks OK, 1 warnings"));
}

TEST_F(SignalValidatorTest, LimitsAndSwitchesFromSettingsAndCounts) {
  test::LogCapture cap;
  Json s = base_signal();
  // One signed signal serves the whole test, since the connection, the counts and the settings are
  // not part of what is signed.
  EXPECT_EQ(run(s, false).reject_reason, "ib_not_connected");
  EXPECT_EQ(run(s, true, 0, 100).reject_reason, "daily_limit_reached (100/100)");
  // One below each limit still passes; reaching the limit is already a rejection, as the 100/100
  // and 30/30 cases show.
  EXPECT_TRUE(run(s, true, 29, 99).passed);
  EXPECT_EQ(run(s, true, 30, 0).reject_reason, "max_positions_reached (30/30)");

  settings.set("kill_switch", true);
  EXPECT_EQ(run(s).reject_reason, "kill_switch_active");
  EXPECT_TRUE(cap.contains("Validation REJECT at step 13 (kill_switch): kill_switch_active"));
  settings.set("kill_switch", false);

  // Odd stored values read safely: cut toward zero, default when unreadable, at least 1.
  settings.set("max_daily_trades", " 3.9 ");
  // " 3.9 " is trimmed and cut to 3, so 3 trades already fill the day.
  EXPECT_EQ(run(s, true, 0, 3).reject_reason, "daily_limit_reached (3/3)");
  settings.set("max_daily_trades", "lots");
  EXPECT_EQ(run(s, true, 0, 100).reject_reason, "daily_limit_reached (100/100)");
  settings.set("max_open_positions", -4);
  // A limit of -4 is raised to 1, so one open position is enough to refuse the next signal.
  EXPECT_EQ(run(s, true, 1, 0).reject_reason, "max_positions_reached (1/1)");
  settings.erase("max_open_positions");
  EXPECT_EQ(run(s, true, 30, 0).reject_reason, "max_positions_reached (30/30)");
}

TEST_F(SignalValidatorTest, StrategySelectionAndWhitelistSettings) {
  Json s = base_signal();
  settings.set("selected_strategies", Json::array({" beta ", "gamma"}));
  EXPECT_EQ(run(s).reject_reason, "strategy_not_selected_by_user");
  // The setting may also be one text with commas. Its parts are trimmed and the empty one after
  // the last comma is ignored, so "alpha" is found.
  settings.set("selected_strategies", "beta, alpha ,");
  EXPECT_TRUE(run(s).passed);
  settings.set("selected_strategies", Json::array({"", "  "}));  // nothing selected admits all
  EXPECT_TRUE(run(s).passed);

  Json qqq = s;
  qqq.erase("signature");
  qqq["symbol"] = "QQQ";
  // The symbol is a signed field, so the changed signal needs a new signature to get as far as
  // step 15.
  qqq = sign(qqq);
  // Unlike an empty strategy selection, an empty whitelist does not admit everything: SPXW still
  // passes while QQQ is refused, with a reason different from the one for a filled list.
  settings.set("symbol_whitelist", Json::array());
  EXPECT_EQ(run(qqq).reject_reason, "symbol_not_allowed: QQQ");
  EXPECT_TRUE(run(s).passed);
  settings.set("symbol_whitelist", "qqq, spy");
  // The entries are lower case and the signal's symbol is upper case, so the comparison ignores
  // case. A filled list also replaces the default symbols, which is why SPXW fails next.
  EXPECT_TRUE(run(qqq).passed);
  EXPECT_EQ(run(s).reject_reason, "symbol_not_whitelisted: SPXW");
}

TEST_F(SignalValidatorTest, SanityBoundsThatPass) {
  struct Case {
    const char* key;
    Json value;
  };
  // The limits themselves are allowed: a price of 1000, strikes of 100 and 20000, and 20261221,
  // exactly 7 days after New York's date. An instrument type of null passes, as does a missing one
  // further down.
  const Case cases[] = {
      {"entry_price", 1000},      {"entry_price", "0.05"}, {"strike", 100},         {"strike", 20000.0},
      {"right", "c"},             {"right", " put "},      {"right", "P"},          {"instrument_type", nullptr},
      {"instrument_type", "options"}, {"instrument_type", "Option"}, {"expiry", "20261221"}, {"expiry", " 20261214 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
    Json s = base_signal();
    s.erase("signature");
    s[c.key] = c.value;
    auto r = run(sign(s));
    EXPECT_TRUE(r.passed) << r.reject_reason.value_or("");
  }
  Json s = base_signal();
  s.erase("signature");
  s.erase("instrument_type");
  EXPECT_TRUE(run(sign(s)).passed);

  // The horizon setting is read as a whole number of at least 0.
  s["expiry"] = "20261215";
  // Signed once for the rest of the test, because only the horizon setting changes from here on.
  s = sign(s);
  settings.set("max_signal_expiry_days_ahead", 0);
  EXPECT_EQ(run(s).reject_reason, "expiry_too_far: 20261215 (1d > 0d)");
  // A negative horizon counts as 0, which allows only today's expiry in New York, so one day ahead
  // is too far.
  settings.set("max_signal_expiry_days_ahead", -3);
  EXPECT_EQ(run(s).reject_reason, "expiry_too_far: 20261215 (1d > 0d)");
  settings.set("max_signal_expiry_days_ahead", "1");
  EXPECT_TRUE(run(s).passed);
}

TEST_F(SignalValidatorTest, WrapperReadsLinkStateAndCounts) {
  Json s = base_signal();
  // Without the callbacks the wrapper takes the link to be down, so a correctly signed signal
  // stops at the connection step.
  SignalValidator bare(settings, clock);
  EXPECT_EQ(bare.validate(s, kKey).reject_reason, "ib_not_connected");
  // The key is optional in the call. Leaving it out fails at step 1, before the missing connection
  // can be noticed.
  EXPECT_EQ(bare.validate(s).reject_reason, "missing_hmac_key");

  std::int64_t open = 0, today = 0;
  // The counters are captured by reference and read again on each validate(), so the new values
  // below take effect without building another wrapper. They must outlive it.
  SignalValidator wired(settings, clock,
                        {[] { return true; }, [&open] { return open; }, [&today] { return today; }});
  EXPECT_TRUE(wired.validate(s, kKey).passed);
  today = 100;
  EXPECT_EQ(wired.validate(s, kKey).reject_reason, "daily_limit_reached (100/100)");
  // Reset because the daily limit is step 12 and would reject before the position limit at step
  // 14.
  today = 0;
  open = 31;
  EXPECT_EQ(wired.validate(s, kKey).reject_reason, "max_positions_reached (31/30)");
}

// Expected signature made outside this program with
//   printf '%s' "$TEXT" | openssl dgst -sha256 -hmac 'fixture-key-ü'
// with TEXT the signing text checked below
// (written by hand from the canonical rules; UTF-8 key bytes).
TEST(SignalSignature, MatchesAnIndependentlyComputedHmac) {
  Json fixture = Json::parse(R"({
    "signal_id": "  sig-0001-abcdef  ", "strategy_id": "alpha", "symbol": "SPXW",
    "instrument_type": null, "strike": 5850.0, "right": "C", "expiry": "20261215",
    "entry_price": 3.3000000000000003, "sequence_no": 42, "max_age_sec": 120,
    "created_at_utc": "2026-12-15T14:30:00Z", "valid_until_utc": "2026-12-15T14:35:00+00:00",
    "quantity": 3, "manual_trade": true, "_received_at_local": 1797345000.25, "signature": "ignored"})");
  // The fields are sorted by name and joined with "&". The padded id is trimmed, 5850.0 becomes
  // 5850 and 3.3000000000000003 becomes 3.3. The null instrument_type is left out, and so are
  // quantity, manual_trade, the reception stamp and the signature itself.
  EXPECT_EQ(hmac_signing_text(fixture),
            "created_at_utc=2026-12-15T14:30:00Z&entry_price=3.3&expiry=20261215&max_age_sec=120&right=C&"
            "sequence_no=42&signal_id=sig-0001-abcdef&strategy_id=alpha&strike=5850&symbol=SPXW&"
            "valid_until_utc=2026-12-15T14:35:00+00:00");
  // The validator tests sign with the same compute_hmac they check, so a mistake in it would
  // cancel out there. A digest from outside is what would reveal it.
  EXPECT_EQ(compute_hmac(fixture, kKey), "b5b65b081315005ca186d088e27ecbea8a4c04be64ba9db5a7aa1ea0c77726d5");

  // 5850 and 5850.0 sign the same.
  Json whole = fixture;
  whole["strike"] = 5850;
  EXPECT_EQ(compute_hmac(whole, kKey), compute_hmac(fixture, kKey));
  EXPECT_EQ(compute_hmac(Json::object(), ""), compute_hmac(Json::object(), ""));
  // SHA-256 gives 32 bytes, written as 64 hex digits, even for an empty object under an empty key.
  EXPECT_EQ(compute_hmac(Json::object(), "").size(), 64u);
}

// The signing context is kept between calls: a change of key, the empty key
// included, must key it again, and going back must give the first digest.
TEST(SignalSignature, EachKeyGivesItsOwnDigestWhateverCameBefore) {
  Json fixture = Json::parse(R"({"signal_id": "sig-0001-abcdef", "strategy_id": "alpha", "symbol": "SPXW",
    "strike": 5850.0, "right": "C", "expiry": "20261215", "entry_price": 3.3000000000000003, "sequence_no": 42,
    "max_age_sec": 120, "created_at_utc": "2026-12-15T14:30:00Z", "valid_until_utc": "2026-12-15T14:35:00+00:00"})");
  // The same digest as in the test above: this fixture has no padding and no unsigned fields, but
  // its signing text is identical.
  const std::string keyed = "b5b65b081315005ca186d088e27ecbea8a4c04be64ba9db5a7aa1ea0c77726d5";
  // HMAC-SHA256 of the empty text under the empty key (RFC 4231 tools agree).
  const std::string empty = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";
  // The second round begins right after the longer key was used, so it would show anything left
  // over from that key. The first round alone starts from whatever the context held before.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(compute_hmac(fixture, kKey), keyed) << round;
    EXPECT_EQ(compute_hmac(Json::object(), ""), empty) << round;
    EXPECT_NE(compute_hmac(fixture, std::string(kKey) + "x"), keyed) << round;
  }
  EXPECT_EQ(compute_hmac(fixture, kKey), keyed);
}

// Covers the choices made for numbers. An integral real is written in full, so 1e22 gets all its
// digits, while 1e15 + 0.5 has a fraction and is cut to 15 significant digits, giving 1e+15. The
// largest unsigned value must not pass through a double, which could not hold it exactly.
TEST(SignalSignature, CanonicalTextOfEveryValueKind) {
  struct Case {
    Json value;
    const char* text;
  };
  // Expected texts follow the service's rules (general notation with 15
  // significant digits; exact integer digits for integral reals).
  const Case cases[] = {
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {5850.0, "5850"},
      {-0.0, "0"},
      {1e22, "10000000000000000000000"},
      {1e16 + 2.0, "10000000000000002"},
      {1e300,
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443"
       "832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081"
       "119038967640880074652742780142494579258788820056842838115669472196386865459400540160"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.3"},
      {123456789.12345679, "123456789.123457"},
      {-1234.5678, "-1234.5678"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {1e15 + 0.5, "1e+15"},
      {2.5e-300, "2.5e-300"},
      {"  SPXW \t", "SPXW"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},  // no-break and ideographic spaces
      {"", ""},
      {Json::array({1, nullptr, 2.0, " a ", Json::array({true})}), "[1,,2,a,[true]]"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto got = canonicalize_for_hmac(c.value);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.text);
  }
  // A null alone has no text at all, unlike the empty string, whose text is empty. Inside a list
  // it keeps an empty place, as in "[1,,2]".
  EXPECT_FALSE(canonicalize_for_hmac(nullptr).has_value());

  // In an object the keys are sorted and null members dropped, and each value becomes a JSON
  // string of its own canonical text. The inner object is therefore quoted and escaped as a whole:
  // c turns into "{\"z\":\"true\"}".
  Json obj = Json::parse(R"({"b": 1, "a": " x ", "n": null, "c": {"z": true, "y": null},
                             "l": [1, null, 2.0], "é": "q\"\\\u0001é\t"})");
  EXPECT_EQ(*canonicalize_for_hmac(obj),
            R"({"a":"x","b":"1","c":"{\"z\":\"true\"}","l":"[1,,2]","é":"q\"\\\u0001é"})");
}

// Lists nested `levels` deep around one number.
Json nested_lists(int levels) {
  // Builds from the inside out, wrapping the value once per level: 3 gives [[[1]]]. Moving instead
  // of copying keeps 100000 levels cheap.
  Json v = 1;
  for (int i = 0; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(SignalSignature, CanonicalTextKeepsTheLinkParsersNestingCap) {
  EXPECT_EQ(canonicalize_for_hmac(nested_lists(3)), "[[[1]]]");
  // The cap itself is still accepted; one level more throws.
  EXPECT_TRUE(canonicalize_for_hmac(nested_lists(MAX_JSON_DEPTH)).has_value());
  EXPECT_THROW(canonicalize_for_hmac(nested_lists(MAX_JSON_DEPTH + 1)), JsonTooDeep);
  // Far past any stack: refused at the cap, never walked.
  EXPECT_THROW(canonicalize_for_hmac(nested_lists(100000)), JsonTooDeep);
  // The signing text of a payload: its fields already sit one level down.
  Json p = Json{{"symbol", nested_lists(MAX_JSON_DEPTH - 1)}};
  // The payload object counts as a level, so a list of MAX_JSON_DEPTH - 1 inside it comes to
  // exactly the cap.
  EXPECT_NO_THROW(hmac_signing_text(p));
  p["symbol"] = nested_lists(MAX_JSON_DEPTH);
  EXPECT_THROW(hmac_signing_text(p), JsonTooDeep);
}

TEST_F(SignalValidatorTest, SignedFieldNestedPastTheCapIsAnInvalidPayload) {
  Json s = base_signal();
  // Changed after signing, yet the reason is not invalid_signature: the signing text cannot be
  // built at this depth, and validation reports that as a bad payload instead of letting the
  // exception out.
  s["strategy_id"] = nested_lists(100000);
  auto r = run(s);
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.reject_reason, "invalid_or_empty_signal_payload");
  ASSERT_FALSE(r.checks.empty());
  EXPECT_EQ(r.checks.back().name, "payload_shape");
}

// The answers are those of an ordinary comparison: case counts, and texts of different length are
// unequal, not an error.
TEST(SignalSignature, ConstantTimeEquality) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_FALSE(constant_time_equals("abc", "ABC"));
}

TEST(ValueRead, NumbersAndTextsAsTheServiceReadsThem) {
  struct Case {
    Json value;
    std::optional<double> number;
  };
  // The whole text must be a number, so "1e" gives nothing instead of 1. A single underscore
  // between digits is allowed, a leading or doubled one is not. A value too large for a double
  // becomes infinity and is not treated as unreadable.
  const Case cases[] = {
      {5, 5.0},        {2.5, 2.5},       {true, 1.0},      {" 12 ", 12.0},  {"1e3", 1000.0}, {"-.5", -0.5},
      {"+3.", 3.0},    {"1_000.5", 1000.5}, {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1e", std::nullopt},
      {"0x10", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {nullptr, std::nullopt},
      {Json::array({1}), std::nullopt}, {"-inf", -std::numeric_limits<double>::infinity()},
      {"1e400", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(value::read_number(c.value), c.number);
  }
  // Tested apart from the table because NaN is not equal to itself, so the comparison there would
  // fail.
  EXPECT_TRUE(std::isnan(*value::read_number("NaN")));
  EXPECT_EQ(value::read_whole("3.9"), 3);
  EXPECT_EQ(value::read_whole(-3.9), -3);
  EXPECT_EQ(value::read_whole("nan"), std::nullopt);
  // Too large for 64 bits, so the result is held at the maximum instead of overflowing in the
  // conversion.
  EXPECT_EQ(value::read_whole(1e30), std::numeric_limits<std::int64_t>::max());
  // The arguments are the value, the default and the minimum. Unreadable text gives the default
  // 120, while a readable 0 is raised to the minimum 1.
  EXPECT_EQ(value::whole_or("x", 120, 1), 120);
  EXPECT_EQ(value::whole_or(0, 120, 1), 1);
  // Trimming goes by whole UTF-8 characters, not single bytes. The pair c2 85 is removed as a
  // space while a lone 85 stays; cutting by byte would damage letters that end in such a byte.
  const std::pair<const char*, const char*> strips[] = {
      {"\x1f\t a b \xe2\x80\xaf", "a b"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xc2\xa0", "a"},          // plain start, no-break space at the end
      {"\xe2\x80\x83" "a", "a"},  // em space at the start, plain end
      {"x\xc3\xa9 \n", "x\xc3\xa9"},  // a letter that ends in 0xa9 is no space
      {"a\xa0", "a\xa0"},          // a lone continuation byte is no space either
      {"a\x85", "a\x85"},
      {"\x7f", "\x7f"},
      {" \xc2\x85 ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : strips) {
    EXPECT_EQ(value::strip(in), out) << in;
    // Both forms run over the same table, so they cannot drift apart unnoticed.
    EXPECT_EQ(value::strip_view(in), out) << in;
  }
  EXPECT_EQ(value::text_of(nullptr), "");
  // Unlike the signing text, which writes 2.0 as "2", this keeps the decimal part, so the two are
  // not interchangeable.
  EXPECT_EQ(value::text_of(2.0), "2.0");
}

}  // namespace
}  // namespace morvane

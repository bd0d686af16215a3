/*
 * Builds a small signed option signal and puts it on the signal queue, so the normal path can be
 * tried with an order nobody has to type in. Building runs its refusals first, in order: modes,
 * feature switch, signing key, direction, price. After them it fills in the fields and signs the
 * result. Submitting is a separate step that takes the finished object, and both steps report a
 * refusal as TestSignalError.
 */
#include "engine/test_signal.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "engine/manual_trade.h"
#include "engine/signal_queue.h"
#include "signals/signal_validator.h"

namespace morvane {

namespace {

log::Logger& lg() {
  static log::Logger l = log::get("core.test_signal");
  return l;
}

// A missing setting and a blank one both read as "paper"; trimming and lower-casing let " Paper "
// match too.
std::string mode_of(const SettingsReader& settings, const char* key) {
  std::string mode = text::to_lower(value::strip(value::text_of(settings.get(key, "paper"))));
  return mode.empty() ? "paper" : mode;
}

// Seven days ahead in UTC, moved past a weekend, as YYYYMMDD.
std::string week_ahead_weekday(double now) {
  std::time_t t = static_cast<std::time_t>(std::floor(now)) + 7 * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Runs at most twice: a Saturday moves to Monday, nine days after the starting day.
  while (tm.tm_wday == 0 || tm.tm_wday == 6) {
    t += 86400;
    gmtime_r(&t, &tm);
  }
  return local_signal::utc_format(static_cast<double>(t), "%Y%m%d");
}

}  // namespace

Json build_test_signal(SettingsStore& settings, const Json& current_spx_price, const std::string& direction_in,
                       const Clock& clock) {
  if (mode_of(settings, "trading_mode") != "paper" || mode_of(settings, "ib_mode") != "paper")
    throw TestSignalError("Test signals are disabled in live mode. Switch to paper trading first.");
  if (!value::truthy(settings.get("feature_test_signal", false)))
    throw TestSignalError("Test signal feature is disabled. Enable it in Settings → Advanced Features.");
  const std::string key = local_signal::signal_key(settings);
  if (key.empty()) throw TestSignalError(local_signal::MISSING_KEY_MESSAGE);

  _ensure_client_strategy(settings, "test_signal");

  std::string direction = text::to_lower(direction_in);
  if (direction.empty()) direction = "call";
  if (direction != "call" && direction != "put") throw TestSignalError("Direction must be 'call' or 'put'");

  auto price = value::read_number(current_spx_price);
  if (!price || !std::isfinite(*price) || *price <= 0) throw TestSignalError("current_spx_price must be positive");

  // Nearest multiple of 5; an exact half goes to the even multiple.
  const bool call = direction == "call";
  // At 5850 a call gives 5967 / 5 = 1193.4, rounded to 1193, so strike 5965; a put gives 5733 / 5
  // = 1146.6, rounded to 1147, so 5735.
  const double strike = 5.0 * std::nearbyint(*price * (call ? 1.02 : 0.98) / 5.0);
  const std::string right = call ? "CALL" : "PUT";

  const double now = clock.now();
  const std::string expiry = week_ahead_weekday(now);
  const std::string id = local_signal::new_signal_id("test-");
  Json s = Json::object();
  s["signal_id"] = id;
  s["strategy_id"] = "test_signal";
  s["symbol"] = "SPXW";
  s["right"] = right;
  s["strike"] = strike;
  s["expiry"] = expiry;
  s["entry_price"] = 1.0;
  s["quantity"] = 1;
  s["instrument_type"] = "option";
  s["sequence_no"] = static_cast<std::int64_t>(std::floor(now * 1000.0));
  s["max_age_sec"] = 120;
  s["created_at_utc"] = local_signal::utc_text(now);
  // Must agree with max_age_sec above: both give the signal 120 seconds from the same clock
  // reading.
  s["valid_until_utc"] = local_signal::utc_text(now + 120.0);
  s["initiated_by"] = "test_signal";
  s["test_signal"] = true;
  // Signed last, once the other fields are in place; a field added or changed after this would not
  // be reflected in the signature.
  s["signature"] = compute_hmac(s, key);
  MLOG_INFO(lg(), "Test signal built: {} SPXW {} {} {} @ $1.00", id, fmt::format("{:g}", strike), right, expiry);
  return s;
}

void submit_test_signal(SignalQueue* queue, const Json& signal) {
  if (!queue) throw TestSignalError("Signal queue is not available");
  try {
    // Standard exceptions from the queue are rewrapped, so the caller has one error type to handle
    // for a refusal.
    queue->enqueue(signal);
  } catch (const std::exception& e) {
    throw TestSignalError(std::string("Queue rejected test signal: ") + e.what());
  }
}

}  // namespace morvane

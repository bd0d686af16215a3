/*
 * Turns a user's order into a signed signal object and hands it to the signal queue. The builder
 * cleans and checks the inputs in turn, throws ManualTradeError at the first that fails, and
 * changes the settings only once its checks have passed. It then fills in the signal from a single
 * reading of the clock and signs it last. Submitting is a separate call, so a built signal does
 * nothing in the queue until it is passed on.
 */
#include "engine/manual_trade.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "engine/signal_queue.h"
#include "signals/signal_validator.h"

namespace morvane {

namespace {

log::Logger& lg() {
  static log::Logger l = log::get("core.manual_trade");
  return l;
}



// A finite number from the value, or nothing.
std::optional<double> finite_number(const Json& value) {
  auto n = value::read_number(value);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

}  // namespace

namespace local_signal {

// The random bytes come from OpenSSL, or from std::random_device when RAND_bytes does not report
// success. Only the first 8 of the 16 bytes are written out, so with "manual-" the id has 7 + 16 =
// 23 characters.
std::string new_signal_id(const std::string& prefix) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  // Keeps the low four bits and sets the high four to 4: 0xAB becomes 0x4B, and the 13th hex digit
  // of an id is always 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = prefix;
  for (int i = 0; i < 8; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

std::string utc_format(double epoch_seconds, const char* format) {
  // floor rather than a plain cast, so that an instant before 1970 also goes to the earlier
  // second: -0.5 becomes -1, not 0.
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer, and the result is then an empty
  // string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string utc_text(double epoch_seconds) { return utc_format(epoch_seconds, "%Y-%m-%dT%H:%M:%SZ"); }

std::string signal_key(const SettingsReader& settings) {
  return value::strip(value::text_of(settings.get("hmac_key", "")));
}

}  // namespace local_signal

// Reads the list, appends the id and writes the whole list back. Entries are compared as trimmed
// text, so " manual " already counts as present. A failed write is only logged, and the builder
// carries on.
void _ensure_client_strategy(SettingsStore& settings, const std::string& strategy_id) {
  try {
    const std::string id = value::strip(strategy_id);
    if (id.empty()) return;
    Json current = settings.get("selected_strategies", Json::array());
    if (!current.is_array() || current.empty()) return;
    for (const auto& entry : current)
      if (value::strip(value::text_of(entry)) == id) return;
    current.push_back(id);
    std::string error;
    if (!settings.set_many(Json{{"selected_strategies", current}}, &error)) {
      MLOG_DEBUG(lg(), "Could not add '{}' to client strategy lists: {}", id, error);
      return;
    }
    MLOG_INFO(lg(), "Added '{}' to client strategy lists for local validation", id);
  } catch (...) {
    MLOG_DEBUG(lg(), "Could not add '{}' to client strategy lists: {}", strategy_id, log::current_exception_text());
  }
}

Json build_manual_signal(SettingsStore& settings, const Json& symbol_in, const Json& right_in, const Json& strike_in,
                         const Json& expiry_in, const Json& entry_price_in, const Json& quantity_in,
                         const std::string& instrument_type, const Json& validity_seconds, const Clock& clock) {
  const std::string symbol = text::to_upper(value::strip(value::text_of(symbol_in)));
  if (symbol.empty()) throw ManualTradeError("Symbol is required (e.g. SPXW)");
  if (symbol != "SPX" && symbol != "SPXW") throw ManualTradeError("Only SPX/SPXW symbols allowed, got: " + symbol);

  std::string right = text::to_upper(value::strip(value::text_of(right_in)));
  if (right == "C") right = "CALL";
  if (right == "P") right = "PUT";
  if (right != "CALL" && right != "PUT") throw ManualTradeError("Right must be CALL or PUT");

  // Non-finite numbers are refused with the step's message.
  auto strike = finite_number(strike_in);
  if (!strike || *strike <= 0 || *strike > 20000) throw ManualTradeError("Strike must be a positive number");

  const std::string expiry = value::strip(value::text_of(expiry_in));
  if (expiry.size() != 8 || !std::all_of(expiry.begin(), expiry.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ManualTradeError("Expiry must be YYYYMMDD (e.g. 20260405)");
  if (!timeutil::is_yyyymmdd_date(expiry))
    throw ManualTradeError("Expiry is not a valid date");
  const double now = clock.now();
  // Texts of eight digits sort as their dates do, so comparing them as strings is enough:
  // "20260404" comes before "20260405". Today is the UTC date, and an expiry of today passes.
  if (expiry < local_signal::utc_format(now, "%Y%m%d")) throw ManualTradeError("Expiry date is in the past");

  auto entry = finite_number(entry_price_in);
  if (!entry || *entry <= 0 || *entry > 1000) throw ManualTradeError("Entry price must be between 0.01 and 1000");

  auto quantity = value::read_whole(quantity_in);
  if (!quantity || *quantity < 1) throw ManualTradeError("Quantity must be at least 1");

  if (local_signal::signal_key(settings).empty()) throw ManualTradeError(local_signal::MISSING_KEY_MESSAGE);
  if (!value::truthy(settings.get("feature_manual_trade", false)))
    throw ManualTradeError("Manual trading is disabled. Enable it in Settings → Advanced.");

  // Comes after the last check, so a refused order leaves the strategy selection as it was.
  _ensure_client_strategy(settings, "manual");

  const std::int64_t validity = value::read_whole(validity_seconds).value_or(120);
  const std::string id = local_signal::new_signal_id("manual-");
  Json s = Json::object();
  s["signal_id"] = id;
  s["strategy_id"] = "manual";
  s["symbol"] = symbol;
  s["right"] = right;
  s["strike"] = *strike;
  s["expiry"] = expiry;
  s["entry_price"] = *entry;
  s["quantity"] = *quantity;
  s["instrument_type"] = instrument_type.empty() ? "option" : instrument_type;
  // Milliseconds since the epoch: a clock reading of 1700000000.25 gives 1700000000250.
  s["sequence_no"] = static_cast<std::int64_t>(std::floor(now * 1000.0));
  s["max_age_sec"] = validity;
  s["created_at_utc"] = local_signal::utc_text(now);
  // The end lies at least 30 seconds after creation: a validity of 10 ends at 30 seconds, while
  // 120 ends at 120.
  s["valid_until_utc"] = local_signal::utc_text(now + static_cast<double>(std::max<std::int64_t>(30, validity)));
  s["initiated_by"] = "user_manual";
  s["manual_trade"] = true;
  // Computed from the object as it stands here, so a field that the signature is to cover must be
  // set above this line.
  s["signature"] = compute_hmac(s, local_signal::signal_key(settings));
  MLOG_INFO(lg(), "Manual trade built: {} {} {} {} {} qty={} entry={}", id, symbol, text::py_float(*strike), right,
            expiry, *quantity, text::py_float(*entry));
  return s;
}

// A normal return does not prove that the trade was accepted, since enqueue reports duplicates and
// a full queue without throwing. What it does throw is turned into ManualTradeError, so the caller
// has one type to handle.
void submit_manual_trade(SignalQueue* queue, const Json& signal) {
  if (!queue) throw ManualTradeError("Signal queue is not available");
  try {
    queue->enqueue(signal);
  } catch (const std::exception& e) {
    throw ManualTradeError(std::string("Queue rejected manual trade: ") + e.what());
  }
}

}  // namespace morvane

#pragma once
// Trade signal record, its HMAC-SHA256 signature and the fixed sequence of
// validation steps (0 to 16) every signal passes before any broker work. The
// first failing step rejects the signal with a reason code that becomes the
// trade row's reject reason and the acknowledgement's reason.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "foundation/settings_api.h"

namespace morvane {

// One trade signal: signal_id, strategy_id, symbol, instrument_type, strike,
// right, expiry (YYYYMMDD), entry_price, sequence_no, max_age_sec,
// created_at_utc, valid_until_utc, signature, plus local keys that are never
// signed (_received_at_local, quantity, manual_trade, initiated_by, test_signal).
using SignalPayload = Json;

// The signed keys, in sorted order.
inline constexpr std::array<std::string_view, 12> SIGNED_SIGNAL_FIELDS = {
    "created_at_utc", "entry_price", "expiry",   "instrument_type", "max_age_sec", "right",
    "sequence_no",    "signal_id",   "strategy_id", "strike",       "symbol",      "valid_until_utc"};

// Signals older than this at the service are refused whatever their own limit.
inline constexpr int HARD_MAX_SIGNAL_AGE = 600;

// The signal out of a service message: the object under `payload` when there
// is one, else the message without its envelope keys (type, message_type,
// topic, channel). Anything but an object gives an empty object. Done once,
// where a message arrives; everything after works on its result.
SignalPayload normalize_signal_payload(const Json& message);

// Canonical text of one value for the signature; empty for null (the field is
// left out). 5850 and 5850.0 give "5850"; other reals 15 significant digits.
// Throws JsonTooDeep for containers nested deeper than MAX_JSON_DEPTH.
std::optional<std::string> canonicalize_for_hmac(const Json& value);

// "key=value" pairs of the signed fields the payload holds, joined by "&".
// Throws JsonTooDeep as canonicalize_for_hmac does.
std::string hmac_signing_text(const Json& payload);

// Lower-case hex HMAC-SHA256 (64 characters) of the signing text, keyed with
// the key text's bytes; empty only if the crypto library fails. Throws
// JsonTooDeep as canonicalize_for_hmac does.
std::string compute_hmac(const Json& payload, std::string_view key);

// Constant-time equality of two texts; a length difference is a mismatch.
bool constant_time_equals(std::string_view a, std::string_view b);

struct ValidationCheck {
  int step = 0;
  std::string name;
  std::string status;  // "OK", "WARN" or "REJECT"
  std::optional<std::string> reason;  // WARN and REJECT only

  // {"step", "name", "status"[, "reason"]}
  Json to_json() const;
};

class ValidationResult {
 public:
  bool passed = true;
  std::vector<ValidationCheck> checks;
  std::optional<std::string> reject_reason;
  std::vector<std::string> warnings;

  int total_passed() const;
  void reject(int step, std::string_view name, std::string_view reason);
  void warn(int step, std::string_view name, std::string_view message);
  void ok(int step, std::string_view name);

  // {"passed", "checks", "reject_reason", "warnings", "total_passed"}
  Json to_json() const;
};

// Runs the validation steps on the signal as given (already unwrapped by
// normalize_signal_payload; a `payload` left inside is one more unsigned
// field); never changes it and never throws for a malformed signal. `open_positions` and `trades_today` are
// the trade database's open-position and today's-trade counts; `hmac_key` the
// signal key from the secret store (null or empty refuses every signal).
ValidationResult validate_signal(const Json& signal, const SettingsReader& settings, const Clock& clock,
                                 bool ib_connected = false, std::int64_t open_positions = 0,
                                 std::int64_t trades_today = 0,
                                 const std::optional<std::string>& hmac_key = std::nullopt);

// Where the wrapper below takes the broker link state and the trade database's
// counts from; each may be left empty (false and 0).
struct SignalValidatorSources {
  std::function<bool()> ib_connected;                // the bridge's is_connected
  std::function<std::int64_t()> count_open_positions;  // the database's count_open_positions
  std::function<std::int64_t()> count_trades_today;    // the database's count_trades_today
};

// validate_signal with the link state and counts read from their sources.
class SignalValidator {
 public:
  SignalValidator(const SettingsReader& settings, const Clock& clock, SignalValidatorSources sources = {});
  ValidationResult validate(const Json& signal, const std::string& hmac_key = "") const;

 private:
  const SettingsReader& _settings;
  const Clock& _clock;
  SignalValidatorSources _sources;
};

}  // namespace morvane

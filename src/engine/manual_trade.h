#pragma once
// Manual SPX/SPXW trades built on the user's machine, signed with the signal
// key and fed through the queue's ordinary intake like a service signal.
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "foundation/settings_api.h"

namespace morvane {

class SignalQueue;

class ManualTradeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the user's order and returns the signed manual signal; the first
// failing check throws ManualTradeError with a message for the user. Values
// may be numbers or the texts a form gives.
Json build_manual_signal(SettingsStore& settings, const Json& symbol, const Json& right, const Json& strike,
                         const Json& expiry, const Json& entry_price, const Json& quantity,
                         const std::string& instrument_type = "option", const Json& validity_seconds = 120,
                         const Clock& clock = system_clock());

// Hands the signal to the queue's intake; a refusal by the queue reaches the
// user through its rejection callback, not as an error here.
void submit_manual_trade(SignalQueue* queue, const Json& signal);

// Makes sure a locally built signal's strategy passes the strategy check: a
// non-empty selection gains the id when missing. An empty selection already
// admits every strategy and stays empty. Never throws.
void _ensure_client_strategy(SettingsStore& settings, const std::string& strategy_id);

namespace local_signal {
// "<prefix>" + the first 16 hex digits of a random version 4 UUID.
std::string new_signal_id(const std::string& prefix);
// An instant in UTC through strftime, the fraction dropped.
std::string utc_format(double epoch_seconds, const char* format);
// YYYY-MM-DDTHH:MM:SSZ, the fraction dropped.
std::string utc_text(double epoch_seconds);
// The signal key setting, trimmed.
std::string signal_key(const SettingsReader& settings);
// Shown when no signal key is stored, with the builder's error type.
inline constexpr const char* MISSING_KEY_MESSAGE =
    "No signal key is configured. Complete the setup first (Setup Wizard) so the signal key is stored.";
}  // namespace local_signal

}  // namespace morvane

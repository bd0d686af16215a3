#pragma once
// Synthetic SPXW test signals for checking the whole signal path in paper
// trading only.
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "foundation/settings_api.h"

namespace morvane {

class SignalQueue;

class TestSignalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A signed test signal about 2 % out of the money, expiring a week ahead on a
// weekday; TestSignalError with a message for the user when refused.
Json build_test_signal(SettingsStore& settings, const Json& current_spx_price = 5850.0,
                       const std::string& direction = "call", const Clock& clock = system_clock());

void submit_test_signal(SignalQueue* queue, const Json& signal);

}  // namespace morvane

// libFuzzer target over signal validation with the canonical signing text.
// A signal signed with the key must always pass the signature step, and its
// signing text must survive the trip through the link's JSON form.
#include <cstddef>
#include <cstdint>

#include "common/clock.h"
#include "fuzz/fuzz_support.h"
#include "signals/signal_validator.h"
#include "signals/ws_frames.h"
#include "support/fake_settings.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static test::FakeSettings settings;
  static VirtualClock clock(VirtualClock::Options{.auto_advance = false, .start_epoch = fuzz::kNow});

  Json signal;
  try {
    signal = parse_outside_json(fuzz::text_of(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  const std::string key = fuzz::kKey;
  if (!signal.is_object()) {
    if (validate_signal(signal, settings, clock, true, 0, 0, key).passed) __builtin_trap();
    return 0;
  }
  // As it came: most such signals fail somewhere, but never by throwing.
  validate_signal(signal, settings, clock, true, 0, 0, key);

  signal["signature"] = compute_hmac(signal, key);
  const ValidationResult r = validate_signal(signal, settings, clock, true, 0, 0, key);
  for (const auto& check : r.checks)
    if (check.step == 1 && check.status != "OK") __builtin_trap();

  const Json again = parse_outside_json(ws_json_dumps(signal));
  if (hmac_signing_text(again) != hmac_signing_text(signal)) __builtin_trap();
  return 0;
}

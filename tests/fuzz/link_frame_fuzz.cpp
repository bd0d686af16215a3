// libFuzzer target over what the signal link does with one frame of the
// service: read it, render the fields its log lines name, answer in the
// service's JSON form, and unwrap a signal and check it as the queue will.
// What the client writes back must read as the same message.
#include <cstddef>
#include <cstdint>

#include "common/clock.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "fuzz/fuzz_support.h"
#include "signals/signal_validator.h"
#include "signals/ws_frames.h"
#include "support/fake_settings.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const log::Logger lg = log::get("core.ws_client");
  static test::FakeSettings settings;
  static VirtualClock clock(VirtualClock::Options{.auto_advance = false, .start_epoch = fuzz::kNow});

  std::optional<Json> frame = read_server_frame(fuzz::text_of(data, size), lg);
  if (!frame) return 0;
  const Json msg = *frame;  // the copy each callback is handed
  const std::string type = msg.contains("type") ? value::strip(value::text_of(msg["type"])) : std::string();
  Json keys = Json::array();
  for (auto it = msg.begin(); it != msg.end() && keys.size() < 20; ++it) keys.push_back(it.key());
  text::py_repr(keys);
  for (const char* field : {"message", "min_version", "selected_strategies", "ts"})
    if (msg.contains(field)) text::py_str(msg[field]);

  const std::string out = ws_json_dumps(msg);
  std::optional<Json> back = read_server_frame(out, lg);
  if (!back || *back != msg) __builtin_trap();

  if (type == "signal") {
    Json signal = normalize_signal_payload(msg);
    if (signal.contains("signal_id")) text::id8(value::strip(value::text_of(signal["signal_id"])));
    signal["_received_at_local"] = clock.now();
    validate_signal(signal, settings, clock, true, 0, 0, std::string(fuzz::kKey));
    ws_json_dumps(signal);
  }
  return 0;
}

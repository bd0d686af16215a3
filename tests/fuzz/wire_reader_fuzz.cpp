// libFuzzer target over what the socket client reads from a gateway: the
// greeting frame, then server messages at every version the client speaks.
// A message that reads must also encode, and its encoding must read back to
// the same encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/wire/framing.h"
#include "broker/wire/messages.h"

using namespace morvane::broker::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int span = TARGET_SERVER_VERSION - MIN_SERVER_VERSION + 1;
  const int version = MIN_SERVER_VERSION + data[0] % span;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  FrameReader frames(1u << 16);
  frames.feed(bytes);
  bool greeted = false;
  while (auto payload = frames.next()) {
    if (!greeted) {
      greeted = true;
      try {
        decode_server_hello(*payload);
      } catch (const DecodeError&) {
      }
      continue;
    }
    peek_message_id(*payload);
    std::string once;
    try {
      once = encode_server_message(decode_server_message(*payload, version), version);
    } catch (const DecodeError&) {
      continue;
    }
    std::string twice = encode_server_message(decode_server_message(once, version), version);
    if (twice != once) __builtin_trap();
  }
  return 0;
}

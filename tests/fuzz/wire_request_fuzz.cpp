// libFuzzer target over what a gateway connection reads from its peer: the
// opening, frames and requests at every served version. A request that reads
// must also encode, and its encoding must read back to the same encoding.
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

  ClientHello hello;
  std::size_t used = 0;
  if (read_client_hello(bytes, hello, used) == ReadState::done) {
    negotiate_version(hello, MIN_SERVER_VERSION, TARGET_SERVER_VERSION);
    bytes.remove_prefix(used);
  }

  FrameReader frames(1u << 16);
  frames.feed(bytes);
  while (auto payload = frames.next()) {
    peek_message_id(*payload);
    std::string once;
    try {
      once = encode_request(decode_request(*payload, version), version);
    } catch (const DecodeError&) {
      continue;
    }
    std::string twice = encode_request(decode_request(once, version), version);
    if (twice != once) __builtin_trap();
  }
  return 0;
}

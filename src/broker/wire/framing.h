#pragma once
// The opening of a connection and the frames after it. The client opens with
// "API\0", a 4-byte big-endian length and "v<min>..<max>" (or "v<n>"); the
// server's first frame holds its version and connection time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "broker/wire/fields.h"

namespace morvane::broker::wire {

struct ClientHello {
  int min_version = 0;
  int max_version = 0;
  std::string options;  // connect options after the range, usually empty
};

struct ServerHello {
  int version = 0;
  std::string connection_time;
};

enum class ReadState { need_more, done, bad };

std::string encode_client_hello(const ClientHello& hello);
// Reads the opening from the start of `bytes`; on done, `used` is its length.
ReadState read_client_hello(std::string_view bytes, ClientHello& out, std::size_t& used);
// The version both sides can speak, or 0 when the ranges do not meet.
int negotiate_version(const ClientHello& hello, int own_min, int own_max);

std::string encode_server_hello(const ServerHello& hello);
// From the first frame's payload; throws DecodeError.
ServerHello decode_server_hello(std::string_view payload);

// Cuts a byte stream into frame payloads. A length over the limit is a
// framing error, after which the reader takes nothing more.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame = MAX_FRAME) : _max(max_frame) {}
  void feed(const char* data, std::size_t n) { feed(std::string_view(data, n)); }
  void feed(std::string_view bytes);
  // The next complete payload, if any.
  std::optional<std::string> next();
  bool failed() const { return _failed; }
  // Bytes of a frame that has begun but not ended.
  bool partial() const { return !_failed && _buf.size() > _off; }
  // Bytes held beyond the frames taken (for a hand-over after the opening).
  std::string take_rest();

 private:
  std::size_t _max;
  std::string _buf;
  std::size_t _off = 0;
  bool _failed = false;
};

}  // namespace morvane::broker::wire

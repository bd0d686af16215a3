/*
 * Writes and reads the two hellos that open a connection, then cuts the incoming stream into
 * payloads. read_client_hello() is tried again on the growing bytes until it says done or bad, and
 * negotiate_version() picks a version from both ranges. After that, bytes go to
 * FrameReader::feed() and next() is called until it returns nothing; failed() then tells a broken
 * stream from one that needs more bytes.
 */
#include "broker/wire/framing.h"

#include <limits>

namespace morvane::broker::wire {

namespace {
// The explicit length keeps the NUL, at which a plain C string would end.
constexpr std::string_view API_PREFIX{"API\0", 4};
constexpr std::size_t MAX_HELLO = 1024;
}  // namespace

std::string encode_client_hello(const ClientHello& hello) {
  std::string body = "v" + std::to_string(hello.min_version);
  if (hello.max_version != hello.min_version) body += ".." + std::to_string(hello.max_version);
  if (!hello.options.empty()) body += " " + hello.options;
  return std::string(API_PREFIX) + frame(body);
}

ReadState read_client_hello(std::string_view bytes, ClientHello& out, std::size_t& used) {
  std::size_t n = std::min(bytes.size(), API_PREFIX.size());
  // Compares only what has arrived, so "AP" asks for more while a wrong first byte is refused at
  // once.
  if (bytes.substr(0, n) != API_PREFIX.substr(0, n)) return ReadState::bad;
  if (bytes.size() < 8) return ReadState::need_more;
  std::uint32_t len = read_length(bytes.data() + 4);
  if (len == 0 || len > MAX_HELLO) return ReadState::bad;
  if (bytes.size() < 8 + len) return ReadState::need_more;
  std::string_view body = bytes.substr(8, len);
  if (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  if (body.empty() || body[0] != 'v') return ReadState::bad;
  body.remove_prefix(1);
  std::string_view range = body, options;
  if (auto sp = body.find(' '); sp != std::string_view::npos) {
    range = body.substr(0, sp);
    options = body.substr(sp + 1);
  }
  try {
    constexpr long long hi = std::numeric_limits<int>::max();
    if (auto dots = range.find(".."); dots != std::string_view::npos) {
      out.min_version = static_cast<int>(parse_int(range.substr(0, dots), 1, hi));
      out.max_version = static_cast<int>(parse_int(range.substr(dots + 2), 1, hi));
    } else {
      out.min_version = out.max_version = static_cast<int>(parse_int(range, 1, hi));
    }
  } catch (const DecodeError&) {
    return ReadState::bad;
  }
  if (out.min_version > out.max_version) return ReadState::bad;
  out.options = std::string(options);
  used = 8 + len;
  return ReadState::done;
}

int negotiate_version(const ClientHello& hello, int own_min, int own_max) {
  // Ranges 157..178 and 100..176 give 176; 180..187 against 100..176 gives 0, as 176 is below the
  // client's minimum.
  int v = std::min(hello.max_version, own_max);
  if (v < hello.min_version || v < own_min) return 0;
  return v;
}

std::string encode_server_hello(const ServerHello& hello) {
  FieldWriter w;
  w.integer(hello.version);
  w.str(hello.connection_time);
  return w.frame();
}

ServerHello decode_server_hello(std::string_view payload) {
  FieldReader r(payload);
  ServerHello h;
  h.version = r.integer();
  h.connection_time = r.str();
  // An empty version field reads as 0 and is refused here too.
  if (h.version <= 0) throw DecodeError("bad server version");
  return h;
}

void FrameReader::feed(std::string_view bytes) {
  if (_failed) return;
  if (_off > 0 && _off == _buf.size()) {
    _buf.clear();
    _off = 0;
  }
  _buf.append(bytes);
}

std::optional<std::string> FrameReader::next() {
  if (_failed || _buf.size() - _off < 4) return std::nullopt;
  std::uint32_t len = read_length(_buf.data() + _off);
  // After a length over the limit the next frame's start cannot be found, so the failure is
  // permanent and the held bytes are dropped.
  if (len > _max) {
    _failed = true;
    _buf.clear();
    _off = 0;
    return std::nullopt;
  }
  if (_buf.size() - _off - 4 < len) return std::nullopt;
  std::string payload = _buf.substr(_off + 4, len);
  _off += 4 + len;
  // Drop what was consumed once it is most of the buffer.
  if (_off > 65536 && _off * 2 > _buf.size()) {
    _buf.erase(0, _off);
    _off = 0;
  }
  return payload;
}

std::string FrameReader::take_rest() {
  // The rest starts at a frame boundary, as _off moves only by whole frames; after a failure it is
  // empty.
  std::string rest = _buf.substr(_off);
  _buf.clear();
  _off = 0;
  return rest;
}

}  // namespace morvane::broker::wire

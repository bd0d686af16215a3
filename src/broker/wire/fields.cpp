/*
 * Turns values into NUL-ended text fields and back, and puts a 4-byte length before a finished
 * payload. FieldWriter sends each value through str(), so payload and count grow together.
 * FieldReader cuts its payload into views once, in the constructor; its typed getters then take
 * them in order through raw(), so callers must read in the order the writer wrote. Bad numbers,
 * flags and counts surface as DecodeError, while the two escape functions report nothing and drop,
 * replace or keep malformed text.
 */
#include "broker/wire/fields.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace morvane::broker::wire {

namespace {

constexpr double DOUBLE_MAX = std::numeric_limits<double>::max();

// The thresholds pick the shortest UTF-8 form; each byte after the first carries six bits. 0x20AC,
// for example, comes out as E2 82 AC. The caller keeps surrogates out and cp at or below 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex4(std::string_view t, std::size_t at) {
  if (at + 4 > t.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = t[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void append_escape(std::string& out, std::uint32_t unit) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

}  // namespace

std::string format_double(double value) {
  if (value == 0.0) return "0";  // also -0
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

long long parse_int(std::string_view text, long long lo, long long hi) {
  long long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto r = std::from_chars(b, e, v);
  // from_chars skips no spaces and takes no plus sign. r.ptr short of the end catches trailing
  // text such as "12a", and r.ec catches overflow of long long before the caller's range is
  // applied.
  if (text.empty() || r.ec != std::errc() || r.ptr != e || v < lo || v > hi)
    throw DecodeError("bad integer '" + std::string(text.substr(0, 40)) + "'");
  return v;
}

double parse_double(std::string_view text) {
  double v = 0.0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  // from_chars takes "inf" and "nan"; the protocol has neither.
  if (text.empty() || r.ec != std::errc() || r.ptr != e || !std::isfinite(v))
    throw DecodeError("bad number '" + std::string(text.substr(0, 40)) + "'");
  return v;
}

std::string unescape_unicode(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == 'u') {
      // A malformed escape gives -1 and falls through to the plain copy below, so its backslash
      // goes out unchanged and the scan moves by one character.
      int u = hex4(t, i + 2);
      if (u >= 0) {
        std::uint32_t cp = static_cast<std::uint32_t>(u);
        std::size_t used = 6;
        if (u >= 0xD800 && u <= 0xDBFF && i + 12 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u') {
          int lo = hex4(t, i + 8);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // Each half gives ten bits: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. Both escapes are then consumed, 12 characters in place of 6.
            cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
            used = 12;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
        append_utf8(out, cp);
        i += used;
        continue;
      }
    }
    out += t[i++];
  }
  return out;
}

std::string escape_unicode(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  // A backslash travels as itself unless the next character that goes out is
  // a "u" (then it would read as an escape): dropped bytes between the two do
  // not count, so the check is made on the output.
  bool raw_backslash = false;
  auto escape = [&](std::uint32_t unit) {
    append_escape(out, unit);
    raw_backslash = false;
  };
  for (std::size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20) {
      escape(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c == 'u' && raw_backslash) {
        out.pop_back();
        append_escape(out, '\\');
      }
      out += static_cast<char>(c);
      raw_backslash = c == '\\';
      ++i;
      continue;
    }
    // 0 marks a stray continuation byte or an impossible lead byte. Only one byte is skipped, here
    // and on a bad sequence below, so a valid character right after it is still found.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > t.size()) {
      ++i;
      continue;
    }
    std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(t[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms are invalid too: "\xC0\xB0" must not come out as "0".
    const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (!ok || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      std::uint32_t v = cp - 0x10000;
      escape(0xD800 + (v >> 10));
      escape(0xDC00 + (v & 0x3FF));
    } else {
      escape(cp);
    }
    i += len;
  }
  return out;
}

void FieldWriter::str(std::string_view value) {
  // A NUL inside a field would end it early: it is dropped.
  for (char c : value)
    if (c != '\0') _payload += c;
  // An empty value still adds its NUL and counts as a field, which keeps later fields in their
  // places.
  _payload += '\0';
  ++_count;
}

void FieldWriter::integer(long long value) { str(std::to_string(value)); }

void FieldWriter::int_max(int value) {
  if (value == UNSET_INT)
    str("");
  else
    integer(value);
}

void FieldWriter::dbl(double value) {
  // The largest double also stands for unset, so it goes out empty like NaN and the reader cannot
  // tell the two apart.
  if (std::isnan(value) || value == DOUBLE_MAX)
    str("");
  else
    str(format_double(value));
}

std::string FieldWriter::frame() const { return wire::frame(_payload); }

std::string frame(std::string_view payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(payload.size() + 4);
  out += static_cast<char>((n >> 24) & 0xFF);
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out.append(payload);
  return out;
}

std::uint32_t read_length(const char* b) {
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending into the upper
  // bits of the length.
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

FieldReader::FieldReader(std::string_view bytes, int version) : _version(version), _payload(bytes) {
  // The views must point into the member copy, not the caller's bytes, so that they last as long
  // as the reader. A copied reader's views would still point into the old payload.
  std::string_view payload = _payload;
  if (payload.empty() || payload.back() != '\0') throw DecodeError("message does not end with a field end");
  std::size_t start = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] != '\0') continue;
    if (_fields.size() >= MAX_FIELDS) throw DecodeError("too many fields");
    _fields.push_back(payload.substr(start, i - start));
    start = i + 1;
  }
}

std::string_view FieldReader::raw() {
  if (_pos >= _fields.size()) throw DecodeError("message ends early at field " + std::to_string(_pos));
  return _fields[_pos++];
}

int FieldReader::integer() {
  auto t = raw();
  if (t.empty()) return 0;
  return static_cast<int>(parse_int(t, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

long long FieldReader::long_integer() {
  auto t = raw();
  if (t.empty()) return 0;
  return parse_int(t, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
}

int FieldReader::int_max() {
  auto t = raw();
  if (t.empty()) return UNSET_INT;
  // 2147483647 needs no check of its own: it parses to the very value of UNSET_INT.
  return static_cast<int>(parse_int(t, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

double FieldReader::dbl() {
  auto t = raw();
  if (t.empty()) return 0.0;
  double v = parse_double(t);
  return v == DOUBLE_MAX ? std::numeric_limits<double>::quiet_NaN() : v;
}

double FieldReader::dbl_max() {
  auto t = raw();
  if (t.empty()) return std::numeric_limits<double>::quiet_NaN();
  double v = parse_double(t);
  return v == DOUBLE_MAX ? std::numeric_limits<double>::quiet_NaN() : v;
}

bool FieldReader::boolean() {
  auto t = raw();
  if (t.empty() || t == "0") return false;
  if (t == "1") return true;
  throw DecodeError("bad flag '" + std::string(t.substr(0, 40)) + "'");
}

int FieldReader::count(std::size_t per_item) {
  int n = integer();
  // integer() has already taken the count field, so remaining() covers only what follows. Dividing
  // avoids an overflowing product: with 9 fields left and 2 per item, 9 / 2 = 4, so a count of 5
  // throws. Callers can therefore size a vector by the result before reading the items.
  if (n < 0 || (per_item > 0 && static_cast<std::size_t>(n) > remaining() / per_item))
    throw DecodeError("bad count " + std::to_string(n));
  if (per_item == 0 && n > 0) throw DecodeError("bad count " + std::to_string(n));
  return n;
}

}  // namespace morvane::broker::wire

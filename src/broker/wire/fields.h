#pragma once
// Fields of the broker protocol: UTF-8 texts, each ended by NUL, in frames of
// a 4-byte big-endian length. Unset integers and doubles travel empty; the
// reader also takes the sentinels 2147483647 and 1.7976931348623157E308 as
// unset. Doubles are written in shortest round-trip text, booleans as 1/0.
// The reader is strict: a number that is not wholly a number is an error.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::broker::wire {

// Frames longer than this are a framing error.
inline constexpr std::size_t MAX_FRAME = 0xFFFFFF;
// Fields one message may hold.
inline constexpr std::size_t MAX_FIELDS = 10000;
// An integer that is not set.
inline constexpr int UNSET_INT = std::numeric_limits<int>::max();

// A message that cannot be read: wrong number, missing field, bad count.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Shortest text that reads back as the same double ("5800", "2.45").
std::string format_double(double value);
// Strict readers; nullopt-free: they throw DecodeError naming the field.
long long parse_int(std::string_view text, long long lo, long long hi);
double parse_double(std::string_view text);

// \uXXXX escapes (with surrogate pairs) as UTF-8; anything else is kept.
std::string unescape_unicode(std::string_view text);
// Characters outside printable ASCII, and a backslash before "u", as \uXXXX
// escapes (invalid UTF-8 bytes dropped).
std::string escape_unicode(std::string_view text);

class FieldWriter {
 public:
  explicit FieldWriter(int version = 0) : _version(version) {}
  int version() const { return _version; }

  void str(std::string_view value);
  void integer(long long value);
  // UNSET_INT is written empty.
  void int_max(int value);
  // NaN is written empty.
  void dbl(double value);
  void boolean(bool value) { str(value ? "1" : "0"); }

  std::size_t count() const { return _count; }
  // The fields, each ended by NUL.
  const std::string& payload() const { return _payload; }
  // Length prefix and payload.
  std::string frame() const;

 private:
  int _version;
  std::string _payload;
  std::size_t _count = 0;
};

class FieldReader {
 public:
  // Splits a frame's payload; throws DecodeError when the payload does not
  // end with NUL or holds more than MAX_FIELDS fields.
  // The reader keeps its own copy of the payload.
  FieldReader(std::string_view payload, int version = 0);
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;
  int version() const { return _version; }

  bool at_end() const { return _pos >= _fields.size(); }
  std::size_t remaining() const { return _fields.size() - _pos; }
  std::size_t position() const { return _pos; }

  std::string_view raw();
  std::string str() { return std::string(raw()); }
  // Empty reads as 0.
  int integer();
  long long long_integer();
  // Empty and 2147483647 read as UNSET_INT.
  int int_max();
  // Empty reads as 0; the max sentinel as NaN.
  double dbl();
  // Empty and the max sentinel read as NaN.
  double dbl_max();
  // "", "0" false; "1" true.
  bool boolean();
  // A count of items that each take at least `per_item` fields.
  int count(std::size_t per_item);

 private:
  int _version;
  std::string _payload;
  std::vector<std::string_view> _fields;
  std::size_t _pos = 0;
};

std::string frame(std::string_view payload);
// Big-endian length at the start of `bytes` (at least 4 bytes).
std::uint32_t read_length(const char* bytes);

}  // namespace morvane::broker::wire

#include "common/value_read.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "common/text_format.h"

namespace morvane::value {

namespace {

// Byte length of the white-space character that starts at `s[i]`, else 0.
size_t space_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left >= 3) {
    unsigned char c1 = b(1), c2 = b(2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
    if (c == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
      return 3;                                            // U+2000-200A, 2028, 2029, 202F
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of a white-space character that ends at s[end - 1], else 0.
size_t space_len_before(std::string_view s, size_t end) {
  // Every longer one ends in a continuation byte, so an ASCII byte can only be one alone.
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return space_len(s, end - 1);
  for (size_t n = 2; n <= 3 && n <= end; ++n)
    if (space_len(s, end - n) == n) return n;
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them; appends the digits to `out`.
// Returns the number of characters consumed (0 when none or malformed).
size_t scan_digits(std::string_view s, size_t pos, std::string& out) {
  size_t i = pos;
  if (i >= s.size() || !is_digit(s[i])) return 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i]);
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1]) && i > pos) {
      ++i;
    } else {
      break;
    }
  }
  return i - pos;
}

std::optional<double> parse_number_text(std::string_view raw) {
  std::string_view s = strip_view(raw);
  if (s.empty()) return std::nullopt;
  std::string clean;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    clean.push_back(s[0]);
    ++i;
  }
  std::string word = text::to_lower(s.substr(i));
  if (word == "inf" || word == "infinity")
    return clean == "-" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  size_t int_len = scan_digits(s, i, clean);
  i += int_len;
  size_t frac_len = 0;
  if (i < s.size() && s[i] == '.') {
    clean.push_back('.');
    ++i;
    frac_len = scan_digits(s, i, clean);
    i += frac_len;
  }
  if (int_len == 0 && frac_len == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    size_t exp_len = scan_digits(s, i, clean);
    if (exp_len == 0) return std::nullopt;
    i += exp_len;
  }
  if (i != s.size()) return std::nullopt;

  // The text is plain ASCII decimal now; read it in the C locale whatever the
  // process locale says (Qt sets it from the environment).
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(clean.c_str(), nullptr, c_locale);
}

}  // namespace

std::string strip(std::string_view text) { return std::string(strip_view(text)); }

std::string_view strip_view(std::string_view text) {
  // Printable ASCII at both ends is the common case and never white space.
  auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  size_t b = 0, e = text.size();
  while (b < e) {
    size_t n = space_len(text, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = space_len_before(text.substr(0, e), e);
    if (n == 0) break;
    e -= n;
  }
  return text.substr(b, e - b);
}

std::optional<double> read_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return parse_number_text(value.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> read_whole(const Json& value) {
  auto n = read_number(value);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  double t = std::trunc(*n);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

std::int64_t whole_or(const Json& value, std::int64_t fallback, std::int64_t minimum) {
  std::int64_t v = read_whole(value).value_or(fallback);
  return v < minimum ? minimum : v;
}

std::string text_of(const Json& value) {
  if (value.is_null()) return {};
  return text::py_str(value);
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

}  // namespace morvane::value

/*
 * Renders numbers, money and Json values as text, and trims, cuts and checks strings. Real numbers
 * go through std::to_chars, which ignores the locale. The money forms build on one another: money
 * and signed_money call grouped, which puts commas into the result of fixed. py_repr walks a Json
 * value recursively and hands strings and reals to their own formatters. The UTF-8 check and
 * filter share one decoder, utf8_sequence. Nothing here keeps state between calls.
 */
#include "common/text_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace morvane::text {

std::string py_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest digits in scientific form, then laid out the way Python's repr does.
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // 5800.0 arrives as "5.8e+03", which gives the digits "58" and exp 3.
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // Exponents from -4 to 15 are written out in full, as Python does; 1e16 already takes the
  // exponent form.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      // 0.00012 has exp -4 and digits "12", so three zeros go between the point and the digits.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      auto int_len = static_cast<size_t>(exp) + 1;
      // For 5800.0 int_len is 4: "58" gets two zeros, and ".0" keeps the result recognisable as a
      // real.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    // The exponent has a sign and at least two digits: "1e-05", "1e+16", "1e+100".
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ebuf;
  }
  return out;
}

// A negative count of decimals is treated as zero.
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest finite double has 309 digits before the point, which sets the scale of this
  // buffer.
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                           decimals < 0 ? 0 : decimals);
  return std::string(buf.data(), res.ptr);
}

double py_round(double value, int ndigits) {
  // A negative ndigits returns the value unchanged; there is no rounding to tens or hundreds.
  if (!std::isfinite(value) || ndigits < 0) return value;
  // The fixed form is the exactly rounded decimal; reading it back gives the
  // nearest double, as Python does.
  std::array<char, 512> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, ndigits);
  // Too many decimals for the buffer leave the value as it was.
  if (res.ec != std::errc()) return value;
  double out = value;
  std::from_chars(buf.data(), res.ptr, out);
  return out;
}

std::string grouped(double value, int decimals) {
  std::string plain = fixed(value, decimals);
  if (plain.empty() || !std::isfinite(value)) return plain;
  size_t start = plain[0] == '-' ? 1 : 0;
  size_t dot = plain.find('.');
  size_t int_end = dot == std::string::npos ? plain.size() : dot;
  std::string out = plain.substr(0, start);
  size_t int_len = int_end - start;
  for (size_t i = 0; i < int_len; ++i) {
    // A comma goes in wherever a multiple of three digits is still to come. In "-1234.50" int_len
    // is 4, so at i = 1 three remain and the result is "-1,234.50".
    if (i > 0 && (int_len - i) % 3 == 0) out += ',';
    out += plain[start + i];
  }
  out += plain.substr(int_end);
  return out;
}

std::string money(double value, int decimals) { return "$" + grouped(value, decimals); }

std::string signed_money(double value, int decimals) {
  // The sign is judged on the rounded text: -0.004 with two decimals gives "0.00" and so "+$0.00".
  std::string magnitude = grouped(std::fabs(value), decimals);
  // A value that rounds to zero carries no minus sign.
  bool negative = value < 0 && magnitude.find_first_not_of("0.,") != std::string::npos;
  return std::string(negative ? "-" : "+") + "$" + magnitude;
}

std::string_view py_bool(bool value) { return value ? "True" : "False"; }

namespace {
void repr_string(const std::string& s, std::string& out) {
  // Python prefers single quotes unless the text holds one and no double quote.
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  // Text with both kinds of quote gets single quotes outside, and the single quotes inside are
  // escaped.
  char q = (has_single && !has_double) ? '"' : '\'';
  out += q;
  // The bytes must be unsigned: as negative chars, those of multi-byte UTF-8 would pass the test
  // for control characters below and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
}

void repr_into(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null: out += kPyNone; break;
    case Json::value_t::boolean: out += py_bool(v.get<bool>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // Kept apart from the signed case so that values above the int64 maximum print correctly.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += py_float(v.get<double>()); break;
    case Json::value_t::string: repr_string(v.get_ref<const std::string&>(), out); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        repr_into(item, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        repr_string(it.key(), out);
        out += ": ";
        repr_into(it.value(), out);
      }
      out += '}';
      break;
    }
    default: out += v.dump(); break;
  }
}
}  // namespace

std::string py_repr(const Json& value) {
  std::string out;
  repr_into(value, out);
  return out;
}

std::string py_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

// The -1 keeps the text on one line and false leaves non-ASCII characters as UTF-8. The ignore
// handler replaces the default one, which throws on malformed bytes.
std::string json_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::ignore); }

std::string trim(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

// Only ASCII letters change, so the bytes of multi-byte characters stay intact.
std::string to_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// An id shorter than eight bytes comes back whole.
std::string id8(std::string_view signal_id) { return std::string(signal_id.substr(0, 8)); }

namespace {

// Length of the well-formed UTF-8 sequence starting at `i`; 0 when there is none.
std::size_t utf8_sequence(std::string_view in, std::size_t i) {
  const auto b = static_cast<unsigned char>(in[i]);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned cp = 0;
  // The lead byte gives the length and the top bits of the code point. 0xC0, 0xC1 and bytes above
  // 0xF4 match no range, since no well-formed sequence starts with them.
  if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07;
  // Checked before the loop, so a sequence cut off by the end of the text is never read past it.
  if (len == 0 || i + len > in.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(in[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC builds up 0x2, 0x82 and then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string drop_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) {
      // Skips one byte, not the length the lead byte promised, so a valid character right after a
      // broken sequence is kept.
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Counts only bytes that start a character and stops at the start of number n + 1, so no
    // character is split. For "né1" and n = 2 the cut falls after three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

}  // namespace morvane::text

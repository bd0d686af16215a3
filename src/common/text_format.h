#pragma once
// Number and text rendering in the forms the system's texts use.
// Locale-independent: never reads the C or Qt locale.
#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::text {

// Shortest round-trip form of a real, Python style: 5800.0, 0.1, 1e-05, 1e+16, inf, nan.
std::string py_float(double value);

// Fixed decimals, rounded from the binary value: fixed(2.675, 2) == "2.67".
std::string fixed(double value, int decimals);

// Python's round(value, ndigits): the nearest value with that many decimals,
// ties to even on the exact binary value; round(2.675, 2) == 2.67.
double py_round(double value, int ndigits);

// A price or amount to whole cents, as the texts show it: py_round(value, 2).
inline double round_cents(double value) { return py_round(value, 2); }

// Fixed decimals with thousands grouping: grouped(-1234.5, 2) == "-1,234.50".
std::string grouped(double value, int decimals);

// "$" then the grouped value, the sign after the "$": "$-1,234.50".
std::string money(double value, int decimals = 2);

// Sign first, then "$" and the grouped magnitude: "+$1,235", "-$12.50".
std::string signed_money(double value, int decimals = 0);

// Python's True / False / None.
std::string_view py_bool(bool value);
inline constexpr std::string_view kPyNone = "None";

// Python repr() of a record value: 'text', 5, 5.0, True, None, ['a', 1], {'k': 'v'}.
std::string py_repr(const Json& value);

// Python str() of a record value: text as itself, everything else as repr.
std::string py_str(const Json& value);

// Trim ASCII white space at both ends.
std::string trim(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// First 8 characters of a signal id, as signal ids appear in log lines.
std::string id8(std::string_view signal_id);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The text with every byte that is not part of a well-formed sequence dropped.
std::string drop_invalid_utf8(std::string_view text);
// Compact JSON text of a record with every byte of its texts that is not
// well-formed UTF-8 dropped: text from outside never makes rendering fail.
std::string json_dump(const Json& value);
// The first `n` characters (code points, not bytes) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace morvane::text

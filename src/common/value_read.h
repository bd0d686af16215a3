#pragma once
// Lenient reading of record values (signals, settings) the way the signal
// service reads them: numbers from numbers, booleans or numeric texts, texts
// trimmed of every Unicode white space the service strips.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::value {

// A number from a number, a boolean (1/0) or a numeric text such as " 12 ",
// "1e3", "-.5", "1_000", "inf" or "nan". Empty for null, collections and any
// other text. Not-a-number is returned as such; callers decide what it means.
std::optional<double> read_number(const Json& value);

// read_number cut toward zero; empty when that fails or the number is not
// finite. Values beyond the 64-bit range saturate.
std::optional<std::int64_t> read_whole(const Json& value);

// Whole-number setting or field: the value cut toward zero, `fallback` when
// it cannot be read, then raised to `minimum`.
std::int64_t whole_or(const Json& value, std::int64_t fallback, std::int64_t minimum);

// Text form of a value: text as itself, null as empty, anything else as repr.
std::string text_of(const Json& value);

// Truth value of a record value: null, false, 0, "" and empty collections are false.
bool truthy(const Json& value);

// Trims the characters the service treats as white space: ASCII blanks and
// controls 0x1c-0x1f, NEL, NBSP and the Unicode space separators.
std::string strip(std::string_view text);
// The same as a view into `text`.
std::string_view strip_view(std::string_view text);

}  // namespace morvane::value

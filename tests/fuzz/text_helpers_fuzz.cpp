// libFuzzer target over the helpers that render outside text: host redaction
// and the report's masking (no spelling of the service host survives), the
// invalid-byte dropping (valid and stable), time parsing, number rendering
// (a shortest real reads back as itself) and the record value readers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "foundation/endpoint.h"
#include "fuzz/fuzz_support.h"
#include "health/diagnostics.h"

using namespace morvane;

namespace {

bool holds_any_case(std::string_view text, std::string_view word) {
  return !word.empty() && text::to_lower(text).find(text::to_lower(word)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string host = endpoint::_extract_host();
  const std::string s = fuzz::text_of(data, size);

  if (holds_any_case(endpoint::redact_text(s), host)) __builtin_trap();
  if (holds_any_case(Diagnostics::redact_line(s), host)) __builtin_trap();
  Diagnostics::redact_url(s);
  Diagnostics::redact_account(s);

  const std::string clean = text::drop_invalid_utf8(s);
  if (!text::is_valid_utf8(clean) || text::drop_invalid_utf8(clean) != clean) __builtin_trap();
  if (text::is_valid_utf8(s) != (clean == s)) __builtin_trap();
  if (!text::is_valid_utf8(text::first_chars(clean, size % 64))) __builtin_trap();

  if (auto t = timeutil::parse_iso(clean); t && std::isfinite(*t) && std::fabs(*t) < 1e11) timeutil::iso_utc(*t);

  const Json value(clean);
  value::text_of(value);
  value::truthy(value);
  value::read_whole(value);
  value::whole_or(value, 7, 1);
  value::strip(clean);
  if (auto n = value::read_number(value)) {
    const double d = *n;
    if (std::isfinite(d) && std::strtod(text::py_float(d).c_str(), nullptr) != d) __builtin_trap();
    const int decimals = static_cast<int>(size % 7);
    text::fixed(d, decimals);
    text::py_round(d, decimals);
    text::grouped(d, decimals);
    text::money(d);
    text::signed_money(d);
  }
  text::py_repr(value);
  try {
    const Json parsed = parse_outside_json(s);
    text::py_repr(parsed);
    value::text_of(parsed);
    value::read_number(parsed);
  } catch (const std::exception&) {
  }
  const Json raw(s);  // a record holding invalid bytes still renders
  if (!text::is_valid_utf8(text::json_dump(raw))) __builtin_trap();
  return 0;
}

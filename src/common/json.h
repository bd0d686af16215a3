#pragma once
// The one record type for everything that crosses a service boundary:
// keeps key order and the integer/real distinction.
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane {
using Json = nlohmann::ordered_json;

// Deepest nesting accepted from outside. Copies, dumps and the canonical
// signing text walk records recursively; a bound here keeps them off the
// end of the stack.
inline constexpr int MAX_JSON_DEPTH = 64;

// A document nested deeper than MAX_JSON_DEPTH. Its text names no content.
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep();
};

// Parses text from outside the process (the signal link, settings and
// credentials files, answers of the service, stored records). Throws
// Json::parse_error for malformed text and JsonTooDeep, as soon as the
// limit is passed, for nesting deeper than MAX_JSON_DEPTH.
Json parse_outside_json(std::string_view text);

}  // namespace morvane

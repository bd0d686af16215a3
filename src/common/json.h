#pragma once
// The one record type for everything that crosses a service boundary:
// keeps key order and the integer/real distinction.
#include <nlohmann/json.hpp>

namespace morvane {
using Json = nlohmann::ordered_json;
}

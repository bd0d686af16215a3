#include "common/json.h"

#include <string>

namespace morvane {

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels") {}

Json parse_outside_json(std::string_view text) {
  // The callback sees each container open at the depth of its parent (0 for
  // the outermost); stopping there never builds the deep part at all.
  auto limit = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start ||
         event == Json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH)
      throw JsonTooDeep();
    return true;
  };
  return Json::parse(text, limit);
}

}  // namespace morvane

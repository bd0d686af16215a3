/*
 * Turns messages into JSON text for the socket and turns received text back into message objects.
 * Writing walks the value recursively, lays out objects, arrays and floats itself and leaves other
 * values to the JSON library. Reading turns parse failures into a warning and an empty result, so
 * callers need no exception handling for bad input. No state is kept between calls.
 */
#include "signals/ws_frames.h"

#include <cmath>

#include "common/text_format.h"

namespace morvane {

namespace {

void dump_to(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // Invalid UTF-8 in a key is replaced here; the library's default would throw.
        out += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += ": ";
        dump_to(it.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        dump_to(e, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // The library would write null for these; the words used instead are outside standard JSON.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += text::py_float(d);
      }
      break;
    }
    default:
      out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string ws_json_dumps(const Json& value) {
  std::string out;
  dump_to(value, out);
  return out;
}

std::optional<Json> read_server_frame(const std::string& text, const log::Logger& lg) {
  Json msg;
  try {
    msg = parse_outside_json(text);
  } catch (const JsonTooDeep&) {
    MLOG_WARNING(lg, "Ignoring server message nested deeper than {} levels", MAX_JSON_DEPTH);
    return std::nullopt;
  } catch (const std::exception&) {
    MLOG_WARNING(lg, "Invalid JSON from server: {}", text::first_chars(text, 200));
    return std::nullopt;
  }
  if (!msg.is_object()) {
    MLOG_WARNING(lg, "Ignoring non-dict WebSocket message");
    return std::nullopt;
  }
  return msg;
}

}  // namespace morvane

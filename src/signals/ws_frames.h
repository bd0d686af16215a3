#pragma once
// The text side of the signal link's frames, apart from any socket: reading
// what the service sends and writing what the client sends.
#include <optional>
#include <string>

#include "common/json.h"
#include "common/logging.h"

namespace morvane {

// Outgoing JSON text: keys in insertion order, separators ", " and ": ", every
// character outside ASCII as a \u escape.
std::string ws_json_dumps(const Json& value);

// A frame of the service as a message object. Nothing, with a warning on
// `lg`, for text that is no JSON, nests deeper than MAX_JSON_DEPTH or is not
// an object: such a frame is skipped and the link stays up.
std::optional<Json> read_server_frame(const std::string& text, const log::Logger& lg);

}  // namespace morvane

#pragma once
// The heartbeat file between the running window and its supervisor: the
// current time as whole epoch seconds in decimal text.
#include <optional>
#include <string>

namespace morvane {

// Writes floor(epoch_seconds); false on failure (callers ignore it).
bool write_heartbeat(const std::string& path, double epoch_seconds);

// now - the stored time, in seconds; nothing when the file is missing,
// unreadable, empty or not a number.
std::optional<double> read_heartbeat_age(const std::string& path, double now);

// Removes the file; every failure ignored.
void delete_heartbeat(const std::string& path);

}  // namespace morvane

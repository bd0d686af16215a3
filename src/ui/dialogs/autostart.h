#pragma once
// The login entry that starts the program with the desktop session: an XDG
// autostart desktop file, the Linux counterpart of a Windows Run value.
#include <string>

namespace morvane::ui::autostart {

inline constexpr const char* ENTRY_FILE_NAME = "morvane.desktop";

// $XDG_CONFIG_HOME/autostart when that variable holds an absolute path,
// else ~/.config/autostart.
std::string default_dir();

// The desktop entry that starts `program` without arguments. Empty when the
// path cannot be written into an entry (not absolute, or a control character).
std::string entry_text(const std::string& program);

// Writes the entry atomically (the folder created when missing) or removes
// it (a missing entry is no error). False with `error` set on failure.
bool set_entry(bool enable, const std::string& dir, const std::string& program, std::string* error);

}  // namespace morvane::ui::autostart

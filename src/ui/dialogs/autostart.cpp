/*
 * Turns autostart on or off by writing or deleting one desktop file in a given folder. Enabling
 * builds the whole text first, and an empty text means the program path was refused, so nothing on
 * disk is touched in that case. No state is kept between calls.
 */
#include "ui/dialogs/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/atomic_file.h"

namespace morvane::ui::autostart {

namespace {

// The program path as one quoted argument of Exec: inside the quotes the
// characters " ` $ \ are escaped, then the value's own escape doubles every
// backslash, and a literal % is written %%.
std::string quoted_exec(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    // The order of the two passes matters: /a$b first becomes "/a\$b" and then "/a\\$b", so one
    // backslash in the path ends up as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string default_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/autostart";
}

std::string entry_text(const std::string& program) {
  if (program.empty() || program.front() != '/') return {};
  // The unsigned type keeps UTF-8 bytes from 0x80 up from turning negative and being refused as
  // control characters.
  for (unsigned char c : program)
    if (c < 0x20 || c == 0x7f) return {};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Morvane\n"
         "Exec=" +
         quoted_exec(program) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool set_entry(bool enable, const std::string& dir, const std::string& program, std::string* error) {
  const std::filesystem::path path = std::filesystem::path(dir) / ENTRY_FILE_NAME;
  std::error_code ec;
  if (!enable) {
    // Removal does not look at program, so an entry can be deleted even when the path is unusable.
    std::filesystem::remove(path, ec);
    if (ec && error) *error = ec.message();
    return !ec;
  }
  const std::string text = entry_text(program);
  if (text.empty()) {
    if (error) *error = "program path cannot be used in a desktop entry";
    return false;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  AtomicWriteOptions options;
  options.temp_prefix = ".morvane_";
  options.mode = 0644;
  return atomic_write(path.string(), text, options, error);
}

}  // namespace morvane::ui::autostart

/*
 * Works out where the program keeps its files and creates the main folders. The path functions
 * build on app_data_dir and only compute text; ensure_app_dirs is the one that touches the disk,
 * so it has to succeed before a file is opened in these folders.
 */
#include "common/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace morvane {

namespace {
// An empty HOME counts as unset; the user database is asked next, then the current folder serves.
std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return ".";
}
}  // namespace

std::string app_data_dir() {
  const char* lad = std::getenv("LOCALAPPDATA");
  if (lad && *lad) return (std::filesystem::path(lad) / APP_NAME).string();
  return (std::filesystem::path(home_dir()) / ".morvane").string();
}

std::string log_dir() { return (std::filesystem::path(app_data_dir()) / "logs").string(); }
std::string data_dir() { return (std::filesystem::path(app_data_dir()) / "data").string(); }
std::string diagnostics_dir() { return (std::filesystem::path(app_data_dir()) / "diagnostics").string(); }
std::string heartbeat_path() { return (std::filesystem::path(data_dir()) / ".heartbeat").string(); }
std::string daily_restart_marker_path() {
  return (std::filesystem::path(data_dir()) / ".daily_restart_marker").string();
}
std::string instance_lock_path() { return (std::filesystem::path(app_data_dir()) / ".instance.lock").string(); }
std::string show_window_socket_path() {
  return (std::filesystem::path(app_data_dir()) / ".show_window.sock").string();
}

bool ensure_app_dirs() {
  namespace fs = std::filesystem;
  // With an error_code, create_directories reports failure without throwing, and a folder that
  // already exists is no error.
  std::error_code ec;
  std::string root = app_data_dir();
  fs::create_directories(root, ec);
  if (ec) return false;
  ::chmod(root.c_str(), 0700);
  fs::create_directories(log_dir(), ec);
  if (ec) return false;
  fs::create_directories(data_dir(), ec);
  return !ec;
}

}  // namespace morvane

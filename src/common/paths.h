#pragma once
// The program's name, version and the one data folder every role computes
// the same way: $LOCALAPPDATA/Morvane when LOCALAPPDATA is set, else ~/.morvane.
#include <string>

namespace morvane {

inline constexpr const char* APP_NAME = "Morvane";
inline constexpr const char* APP_VERSION = "1.0.1";

std::string app_data_dir();   // the data folder
std::string log_dir();        // <data folder>/logs
std::string data_dir();       // <data folder>/data
std::string diagnostics_dir();  // <data folder>/diagnostics

// Files the supervisor, the application process and its window must agree on.
std::string heartbeat_path();        // <data folder>/data/.heartbeat
std::string daily_restart_marker_path();  // <data folder>/data/.daily_restart_marker
std::string instance_lock_path();    // <data folder>/.instance.lock
std::string show_window_socket_path();  // <data folder>/.show_window.sock

// Creates the data folder (0700), logs and data with their parents. False on failure.
bool ensure_app_dirs();

}  // namespace morvane

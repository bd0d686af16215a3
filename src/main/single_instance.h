#pragma once
// One running instance: the process-wide instance lock and what a second
// start does (bring the running window forward, tell the user).
#include <string>
#include <string_view>

#include "platform/instance_lock.h"

namespace morvane {

class Settings;

inline constexpr const char* ALREADY_RUNNING_TITLE = "Already Running";
inline constexpr const char* ALREADY_RUNNING_TEXT =
    "Another instance of Morvane is already running.\n\n"
    "Running two copies would cause double trades!";
// The last line when the running instance was reached.
inline constexpr const char* ALREADY_RUNNING_SHOWN = "Its window has been brought to the front.";

// Qt platforms that show nothing to anyone.
bool is_headless_platform(std::string_view platform_name);

struct InstanceLockResult {
  platform::InstanceLock::Outcome outcome = platform::InstanceLock::Outcome::acquired;
  std::string error;  // why, when the lock file cannot be used
};

// Takes the instance lock, which this process then keeps until it ends. A lock
// file that cannot be created or locked is told apart from another instance.
InstanceLockResult acquire_instance_lock(const std::string& path);

// Asks the running instance to show its window; true when it was reached.
bool signal_existing_instance(const std::string& socket_path);

// signal_existing_instance, then the modal "Already Running" box on the
// existing Qt application or a temporary one, styled with the stored theme
// when `store` is given. No box where nobody can see it (no display, or an
// offscreen platform); a stop signal closes it at once. Failures are ignored.
void show_already_running_message(const std::string& socket_path, Settings* store = nullptr);

}  // namespace morvane

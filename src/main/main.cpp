// Program entry.
#include <cstdio>
#include <string>

#include "common/crash_hooks.h"
#include "common/logging.h"
#include "common/paths.h"
#include "core/endpoint.h"
#include "core/logging_setup.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      std::printf("%s %s\n", morvane::APP_NAME, morvane::APP_VERSION);
      return 0;
    }
  }
  morvane::ensure_app_dirs();
  morvane::setup_logging();
  morvane::cleanup_old_logs();
  morvane::install_qt_message_handler();
  auto lg = morvane::log::get("main");
  MLOG_INFO(lg, "Morvane v{} starting", morvane::APP_VERSION);
  MLOG_INFO(lg, "Connecting to {}", morvane::endpoint::public_service_name());
  morvane::install_crash_hooks();
  MLOG_INFO(lg, "Application exiting normally (code {})", 0);
  morvane::log::flush_all();
  return 0;
}

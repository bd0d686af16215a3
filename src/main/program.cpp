#include "main/program.h"

#include <algorithm>

#include "app/demo_profile.h"
#include "common/crash_hooks.h"
#include "common/logging.h"
#include "common/paths.h"
#include "foundation/logging_setup.h"
#include "foundation/secret_store.h"
#include "foundation/settings.h"
#include "main/app_startup.h"
#include "main/single_instance.h"
#include "main/supervisor.h"

namespace morvane {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("main");
  return lg;
}

// A demo data folder keeps its credentials in its own protected file, never
// in the desktop keyring beside the user's.
std::shared_ptr<SecretStore> secret_store_for_data_folder() {
  return app::demo_profile_present(app_data_dir()) ? file_only_secret_store() : default_secret_store();
}

bool has(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

int cleanup_credentials() {
  // No settings store here: a delayed save of it could put a secret back.
  ensure_app_dirs();
  try {
    secret_store_for_data_folder()->cleanup_all();
  } catch (...) {
    // Uninstall path with no logging set up: what cannot be removed stays, nothing more to do.
  }
  return 0;
}

// The store loads before the log exists: what it says (a recovery from its
// backup) waits for the log.
Settings& load_settings() {
  hold_early_log_records();
  return init_settings(secret_store_for_data_folder());
}

int run_worker(int& argc, char** argv) {
  Settings& store = load_settings();
  int code = 1;
  try {
    code = run_application(argc, argv, store);
  } catch (...) {
    log_unhandled_main_exception(std::current_exception());
    code = 1;
  }
  // A gate's answer (or the window's last change) waits in a delayed save.
  try {
    if (store.save_pending()) store.flush();
  } catch (...) {
    MLOG_WARNING(logger(), "Delayed settings save at exit failed: {}", log::current_exception_text());
  }
  return code;
}
}  // namespace

ProgramRole select_role(const std::vector<std::string>& args) {
  if (has(args, "--cleanup-credentials")) return ProgramRole::cleanup_credentials;
  if (has(args, "--worker")) return ProgramRole::worker;
  return ProgramRole::supervisor;
}

int run_program(int& argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (select_role(args)) {
    case ProgramRole::cleanup_credentials:
      return cleanup_credentials();
    case ProgramRole::worker:
      return run_worker(argc, argv);
    case ProgramRole::supervisor: {
      Settings& store = load_settings();
      // The supervisor keeps no log of its own, and its load repairs the file
      // the application then reads: what the load said goes to the log now,
      // before any application process writes there.
      if (early_log_records_held()) {
        LoggingHandles handles = setup_logging();
        release_early_log_records();
        log::flush_all();
        log::remove_all_handlers();
      } else {
        release_early_log_records();
      }
      return run_supervisor(args, [&store] { show_already_running_message(show_window_socket_path(), &store); });
    }
  }
  return 1;
}

}  // namespace morvane

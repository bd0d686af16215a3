#pragma once
// The program's roles, chosen by the command line (the first matching row
// wins, wherever the argument stands): --cleanup-credentials deletes every
// stored secret and exits 0; --worker runs the application process; anything
// else runs the supervisor, which passes the other arguments on.
#include <string>
#include <vector>

namespace morvane {

enum class ProgramRole { cleanup_credentials, worker, supervisor };

ProgramRole select_role(const std::vector<std::string>& args);

// Runs the role and returns the process's exit code. The caller ends the
// process with it through end_process.
int run_program(int& argc, char** argv);

}  // namespace morvane

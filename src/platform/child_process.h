#pragma once
// Child processes for the supervisor: started from an argument list, sharing
// the parent's console and standard streams, each in a process group of its
// own so that a Ctrl+C at the terminal reaches the parent only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane::platform {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Waits at most `seconds` (real time) for the child to end. Its exit code,
  // or minus the signal number that ended it; nothing while it still runs.
  virtual std::optional<int> wait_for(double seconds) = 0;
  // Asks the child's process group to end (SIGTERM). False when that failed.
  virtual bool terminate() = 0;
  // Ends the child's process group at once (SIGKILL). False when that failed.
  virtual bool kill() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts argv[0] with the arguments; nothing with `error` set on failure.
  virtual std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, std::string& error) = 0;
};

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, std::string& error) override;
};

// The path of the running program.
std::string current_executable_path();

}  // namespace morvane::platform

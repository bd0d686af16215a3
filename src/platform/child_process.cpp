#include "platform/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/stop_signals.h"

extern char** environ;

namespace morvane::platform {

namespace {
// A descriptor of the process (close-on-exec); -1 where the kernel has none.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Only where the kernel has no process descriptors: waitpid polled this often.
constexpr double WAIT_POLL_SECONDS = 0.02;

class PosixChild final : public ChildProcess {
 public:
  // The descriptor becomes readable when the child ends, so a wait blocks in
  // poll instead of waking to ask.
  explicit PosixChild(pid_t pid) : _pid(pid), _pidfd(open_pidfd(pid)) {}
  ~PosixChild() override {
    // Reap a child that already ended; one still running is left alone.
    if (!_code) _reap();
    if (_pidfd >= 0) ::close(_pidfd);
  }

  int pid() const override { return _pid; }

  std::optional<int> wait_for(double seconds) override {
    if (_code || _reap()) return _code;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
    // A stop request cuts the wait short, so the caller sees it at once. One
    // already made does not: the wait after asking the child to end runs its course.
    const int stop_fd = stop_requested() ? -1 : stop_signal_fd();
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      double left = std::chrono::duration<double>(deadline - now).count();
      if (_pidfd >= 0) {
        pollfd fds[2] = {{_pidfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int timeout_ms = static_cast<int>(std::min(std::ceil(left * 1000.0), 2.0e9));
        int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);  // a signal cuts it short; the loop goes on
        if (n < 0 && errno != EINTR) {
          ::close(_pidfd);  // unusable: poll waitpid from here on
          _pidfd = -1;
        }
      } else {
        double slice = std::min(left, WAIT_POLL_SECONDS);
        timespec ts{static_cast<time_t>(slice), static_cast<long>((slice - static_cast<time_t>(slice)) * 1e9)};
        ::nanosleep(&ts, nullptr);  // a signal cuts it short; the loop goes on
      }
      if (_reap()) return _code;
      if (stop_fd >= 0 && stop_requested()) return std::nullopt;
    }
  }

  bool terminate() override { return _signal(SIGTERM); }
  bool kill() override { return _signal(SIGKILL); }

 private:
  bool _signal(int sig) {
    if (_code) return false;
    // The whole group, so a helper the child started goes too.
    if (::kill(-_pid, sig) == 0) return true;
    return ::kill(_pid, sig) == 0;
  }

  // True once the child's end is known (and it was reaped).
  bool _reap() {
    int status = 0;
    pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
      _code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      // Not our child any more (reaped elsewhere): it has ended.
      _code = -1;
      return true;
    }
    return false;
  }

  pid_t _pid;
  int _pidfd;
  std::optional<int> _code;
};
}  // namespace

std::unique_ptr<ChildProcess> PosixProcessLauncher::start(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "empty command";
    return nullptr;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group (a terminal's Ctrl+C goes to the parent's group only),
  // default dispositions and an empty mask whatever the parent set.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = std::strerror(rc);
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid);
}

std::string current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace morvane::platform

#include "platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace morvane::platform {

namespace {
std::atomic<bool> g_requested{false};
int g_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  g_requested.store(true);
  char b = 's';
  ssize_t n = ::write(g_pipe[1], &b, 1);  // a full pipe already says enough
  (void)n;
}
}  // namespace

void install_stop_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocking wait is cut short and sees the request
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

bool stop_requested() { return g_requested.load(); }

int stop_signal_fd() { return g_pipe[0]; }

int watch_process_end(int pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace morvane::platform

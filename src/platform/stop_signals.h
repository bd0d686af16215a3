#pragma once
// SIGINT, SIGTERM and SIGHUP as a stop request instead of an abrupt end: the
// handler only records the request and writes one byte to a pipe, so a wait
// loop can poll requested() and an event loop can watch read_fd().
namespace morvane::platform {

// Installs the handlers once per process; later calls do nothing.
void install_stop_signal_handlers();
bool stop_requested();
// Readable once a stop was requested; -1 before install.
int stop_signal_fd();

// A descriptor that becomes readable once the process `pid` has ended (a
// pidfd, close-on-exec), or -1 when the kernel refused it. A parent's death
// signal would not do: the kernel sends it when the thread that started us
// ends, while the parent process may live on.
int watch_process_end(int pid);

}  // namespace morvane::platform

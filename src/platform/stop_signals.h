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

// The end of the parent process `parent` becomes a stop request (the kernel
// sends SIGHUP), also when it ended before this call. Installs the handlers
// first. False when the kernel refused the request.
bool stop_when_parent_dies(int parent);

}  // namespace morvane::platform

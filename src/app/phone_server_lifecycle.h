#pragma once
// What the window's health check and the Mobile Access dialog need of the
// phone server: start it, ask it to stop, and read how it is doing. Every
// read is a memory read, cheap enough for the GUI thread's one-second tick.
#include <string>

namespace morvane::app {

// One start of the phone server, as its callers see it.
struct PhoneServerStart {
  // False with an empty error: a server still runs or a stopped one is still
  // ending (try again later).
  bool started = false;
  std::string host;
  int port = 0;
  // The start failed before a server thread began; nothing was counted or stored.
  std::string error;
};

class PhoneServerLifecycle {
 public:
  virtual ~PhoneServerLifecycle() = default;
  // Starts it over the services on the `remote_api_port` setting.
  virtual PhoneServerStart start() = 0;
  // Asks the running server to exit; returns at once.
  virtual void stop() = 0;
  // The server thread exists and is alive.
  virtual bool is_running() const = 0;
  // A stopped server's thread is still alive (its port may not be free yet).
  virtual bool is_dying() const = 0;
  // Running, and its event loop stamped its heartbeat within the last 20 s.
  virtual bool is_responsive() const = 0;
  // Server starts since the program loaded, the first one included.
  virtual int get_restart_count() const = 0;
};

}  // namespace morvane::app

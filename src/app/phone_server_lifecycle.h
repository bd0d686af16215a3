#pragma once
// What the window's health check needs of the phone server: start it, ask it
// to stop, and read how it is doing. Every read is a memory read, cheap
// enough for the GUI thread's one-second tick. Called on the GUI thread only.
namespace morvane::app {

class PhoneServerLifecycle {
 public:
  virtual ~PhoneServerLifecycle() = default;
  // Starts a server over the program's services; false when none was started
  // (one runs, or a stopped one's thread is still ending). Throws when the
  // server could not be built.
  virtual bool start() = 0;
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

#pragma once
// The running instance's "bring your window forward" channel: a local stream
// socket in the data folder, reachable by this user only. A second instance
// connects, sends the show request and goes; anything else sent to the
// socket is dropped without effect.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace morvane::platform {

// The one request the listener acts on (followed by a newline on the wire).
inline constexpr const char* SHOW_WINDOW_REQUEST = "show";

class ShowWindowListener {
 public:
  // `on_show` runs on the listener thread "show-window-listener" once per
  // accepted show request.
  ShowWindowListener(std::string socket_path, std::function<void()> on_show);
  ~ShowWindowListener();
  ShowWindowListener(const ShowWindowListener&) = delete;
  ShowWindowListener& operator=(const ShowWindowListener&) = delete;

  // Binds the socket (replacing a file left by an earlier run; only the
  // instance-lock holder runs a listener) and starts the thread.
  bool start(std::string* error = nullptr);
  void stop();
  bool running() const { return _thread.joinable(); }

 private:
  void _loop();
  void _serve_one(int client);

  std::string _path;
  std::function<void()> _on_show;
  int _listen_fd = -1;
  int _wake[2] = {-1, -1};
  std::thread _thread;
};

// Connects to the running instance's listener and sends the show request.
// True when the request was delivered.
bool signal_show_window(const std::string& socket_path, std::string* error = nullptr);

}  // namespace morvane::platform

/*
 * Wakes a blocked thread by writing one byte to a pipe, in two places: signal handlers release the
 * main thread that way, and stop() ends the poll loop. The loop accepts clients, gathers their
 * bytes until a line is whole, and writes the handler's answer back before it reads on, so a slow
 * handler holds up all clients. Its thread alone touches the client map until stop() has joined
 * it, so the map has no lock.
 */
#pragma once
// What the development programs share: the control channel (one command a
// line on a loopback port, one answer a line, on a thread of its own) and
// the orderly end on SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "broker/sim_gateway.h"
#include "common/threads.h"

namespace morvane::tools {

// SIGINT and SIGTERM end wait_for_stop(); SIGPIPE is ignored, so a control
// client that leaves never ends the program.
inline int stop_pipe[2] = {-1, -1};
// write() may be called in a signal handler, and the byte stays in the pipe, so a signal that
// comes before wait_for_stop() still ends it.
inline void on_stop_signal(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(stop_pipe[1], &b, 1);
}
inline bool install_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}
inline void wait_for_stop() {
  char b;
  // Without SA_RESTART the handler's signal breaks off the read with EINTR; the second try finds
  // the byte.
  while (::read(stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

class LineServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  LineServer(std::string thread_name, Handler handler)
      : _name(std::move(thread_name)), _handler(std::move(handler)) {}
  ~LineServer() { stop(); }
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // The bound port (0 takes a free one); 0 when the port cannot be had.
  int listen(int port) {
    int bound = 0;
    _fd = broker::listen_loopback(port, &bound);
    if (_fd < 0) return 0;
    if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    _thread = start_thread(_name, [this] { loop(); });
    return bound;
  }

  void stop() {
    if (!_thread.joinable()) return;
    _stop = true;
    char b = 1;
    [[maybe_unused]] auto n = ::write(_wake[1], &b, 1);
    // Join before the closes: until then the loop may still use these descriptors and the map.
    _thread.join();
    for (auto& [fd, buf] : _clients) ::close(fd);
    _clients.clear();
    ::close(_fd);
    ::close(_wake[0]);
    ::close(_wake[1]);
  }

 private:
  static constexpr std::size_t MAX_LINE = 1u << 20;

  void loop() {
    while (!_stop) {
      std::vector<pollfd> fds{{_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
      for (const auto& [fd, buf] : _clients) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) _clients[c] = "";
      }
      // Slots 0 and 1 are the listener and the wake pipe. A client accepted above has no slot
      // until the next round.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int fd = fds[i].fd;
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          drop(fd);
          continue;
        }
        std::string& pending = _clients[fd];
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        bool ok = true;
        // One read can hold several lines or part of one: "a\nb\nc" answers a and b and keeps c
        // for the next read.
        while (ok && (nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) continue;
          ok = write_all(fd, _handler(line) + "\n");
        }
        // Whole lines are gone by now, so the limit falls on an unfinished one.
        if (!ok || pending.size() > MAX_LINE) drop(fd);
      }
    }
  }

  static bool write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void drop(int fd) {
    ::close(fd);
    _clients.erase(fd);
  }

  std::string _name;
  Handler _handler;
  int _fd = -1;
  int _wake[2] = {-1, -1};
  std::atomic<bool> _stop{false};
  std::map<int, std::string> _clients;
  std::thread _thread;
};

}  // namespace morvane::tools

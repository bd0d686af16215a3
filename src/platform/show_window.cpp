/*
 * Runs a one-purpose Unix socket server on its own thread and holds the client call that pokes it.
 * start() binds and listens, opens a wake pipe and launches _loop(), which polls both descriptors
 * and hands each accepted client to _serve_one(). stop() writes to the pipe, joins the thread and
 * only then closes what the loop was using. signal_show_window() is the other end: it connects,
 * sends one line and closes without waiting for a reply.
 */
#include "platform/show_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logging.h"
#include "common/threads.h"

namespace morvane::platform {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("platform.show_window");
  return lg;
}

constexpr int CLIENT_READ_TIMEOUT_MS = 1000;
constexpr std::size_t MAX_REQUEST_BYTES = 64;

bool make_address(const std::string& path, sockaddr_un& addr, std::string* error) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >=: with Linux's 108-byte sun_path the longest
  // accepted path has 107 characters.
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = "socket path too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

ShowWindowListener::ShowWindowListener(std::string socket_path, std::function<void()> on_show)
    : _path(std::move(socket_path)), _on_show(std::move(on_show)) {}

ShowWindowListener::~ShowWindowListener() { stop(); }

bool ShowWindowListener::start(std::string* error) {
  if (running()) return true;
  sockaddr_un addr;
  if (!make_address(_path, addr, error)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno_text("socket");
    return false;
  }
  ::unlink(_path.c_str());
  // Created 0600 under a 0700 folder: only this user can connect.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (rc != 0 || ::listen(fd, 4) != 0) {
    if (error) *error = errno_text(rc != 0 ? "bind" : "listen");
    ::close(fd);
    return false;
  }
  if (::pipe2(_wake, O_CLOEXEC) != 0) {
    if (error) *error = errno_text("pipe");
    ::close(fd);
    ::unlink(_path.c_str());
    return false;
  }
  // Set before the thread starts, because _loop() reads the descriptors without a lock.
  _listen_fd = fd;
  _thread = start_thread("show-window-listener", [this] { _loop(); });
  return true;
}

void ShowWindowListener::stop() {
  // The byte stays in the pipe unread, so the loop still sees it if it is busy with a client right
  // now. on_show runs on the thread joined here, so stop() must be called from a different one.
  if (_thread.joinable()) {
    char b = 'x';
    ssize_t n = ::write(_wake[1], &b, 1);
    (void)n;
    _thread.join();
  }
  if (_listen_fd >= 0) {
    ::close(_listen_fd);
    _listen_fd = -1;
    ::unlink(_path.c_str());
  }
  for (int& fd : _wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ShowWindowListener::_loop() {
  for (;;) {
    pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      MLOG_WARNING(logger(), "Show-window listener stopped: {}", std::strerror(errno));
      return;
    }
    // Checked before the socket, so a stop wins over a client that is already waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    _serve_one(client);
    ::close(client);
  }
}

void ShowWindowListener::_serve_one(int client) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The uid comes from the kernel's record of the connecting process, not from anything the client
  // sent.
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    MLOG_WARNING(logger(), "Show-window request from another user refused");
    return;
  }
  std::string request;
  char buf[MAX_REQUEST_BYTES];
  // A stream may split the line, so "sh" and "ow\n" are joined here. The timeout applies to each
  // wait, not to the whole request.
  while (request.size() <= MAX_REQUEST_BYTES && request.find('\n') == std::string::npos) {
    pollfd pfd{client, POLLIN, 0};
    if (::poll(&pfd, 1, CLIENT_READ_TIMEOUT_MS) <= 0) return;
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // The match is exact: bytes after the newline make the request void as well.
  if (request != std::string(SHOW_WINDOW_REQUEST) + "\n") return;
  if (_on_show) _on_show();
}

bool signal_show_window(const std::string& socket_path, std::string* error) {
  sockaddr_un addr;
  if (!make_address(socket_path, addr, error)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno_text("socket");
    return false;
  }
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) {
    if (error) *error = errno_text("connect");
  } else {
    std::string msg = std::string(SHOW_WINDOW_REQUEST) + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ok = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
    if (!ok && error) *error = errno_text("send");
  }
  ::close(fd);
  return ok;
}

}  // namespace morvane::platform

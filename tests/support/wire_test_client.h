#pragma once
// A bare socket client of the broker protocol for tests, built on the wire
// codec: it opens, starts, sends requests and reads server messages with
// real-time limits (the gateway runs on its own threads).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker/wire/framing.h"
#include "broker/wire/messages.h"

namespace morvane::test {

class WireTestClient {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms LIMIT{10000};

  WireTestClient() = default;
  ~WireTestClient() { close(); }
  WireTestClient(const WireTestClient&) = delete;
  WireTestClient& operator=(const WireTestClient&) = delete;

  bool connect(int port) {
    close();
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    _frames = broker::wire::FrameReader();
    _closed = false;
    return true;
  }

  void close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

  bool send_raw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends the opening and reads the server's first frame: the negotiated
  // version, or 0 when the gateway closed instead.
  int open(int min_version = broker::wire::MIN_SERVER_VERSION, int max_version = broker::wire::TARGET_SERVER_VERSION) {
    if (!send_raw(broker::wire::encode_client_hello({min_version, max_version, ""}))) return 0;
    auto first = next_payload(LIMIT);
    if (!first) return 0;
    auto hello = broker::wire::decode_server_hello(*first);
    version = hello.version;
    connection_time = hello.connection_time;
    return version;
  }

  void send(const broker::wire::Request& r) { send_raw(broker::wire::frame(broker::wire::encode_request(r, version))); }
  void start(int client_id) { send(broker::wire::StartApi{client_id, ""}); }
  // Opens, starts and waits for the start-up messages to end (2158).
  bool connect_and_start(int port, int client_id, int max_version = broker::wire::TARGET_SERVER_VERSION) {
    if (!connect(port) || open(broker::wire::MIN_SERVER_VERSION, max_version) == 0) return false;
    start(client_id);
    return wait_for<broker::wire::ErrorMessage>([](const auto& e) { return e.code == 2158; }).has_value();
  }

  // The next server message, or nullopt on close or after `limit`.
  std::optional<broker::wire::ServerMessage> next(Ms limit = LIMIT) {
    auto p = next_payload(limit);
    if (!p) return std::nullopt;
    auto m = broker::wire::decode_server_message(*p, version);
    seen.push_back(m);
    return m;
  }

  // Reads until a message of type T for which pred holds; others stay in `seen`.
  template <class T>
  std::optional<T> wait_for(const std::function<bool(const T&)>& pred = {}, Ms limit = LIMIT) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = next(left);
      if (!m) return std::nullopt;
      if (auto* t = std::get_if<T>(&*m))
        if (!pred || pred(*t)) return *t;
    }
  }

  // Every message of type T seen so far.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& m : seen)
      if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
    return out;
  }

  // True once the gateway closed the connection (within `limit`).
  bool wait_closed(Ms limit = LIMIT) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!_closed) {
      auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!fill(left) && !_closed) return false;
      while (_frames.next()) {
      }
    }
    return true;
  }

  bool closed() const { return _closed; }

  int version = 0;
  std::string connection_time;
  std::vector<broker::wire::ServerMessage> seen;

 private:
  // Reads what is there (waiting up to `limit`); false on time-out.
  bool fill(Ms limit) {
    pollfd p{_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
    if (n <= 0) {
      _closed = true;
      return true;
    }
    _frames.feed(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string> next_payload(Ms limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto p = _frames.next()) return p;
      if (_closed || _fd < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
  }

  int _fd = -1;
  bool _closed = false;
  broker::wire::FrameReader _frames;
};

}  // namespace morvane::test

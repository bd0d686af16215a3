#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1, plain or TLS, running its own
// event loop on its own thread. It records every request head and body it receives
// and answers each with the current reply (or holds the connection open).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/server_thread.h"

namespace morvane::test {

class LoopbackHttpServer {
 public:
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };
  struct Reply {
    int status = 200;
    std::string body = "{}";
    bool hang = false;  // read the request, never answer
  };

  // Needs ensure_qt_app() first.
  explicit LoopbackHttpServer(std::optional<Tls> tls = std::nullopt);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return _server.port(); }
  void set_reply(Reply reply);
  // Request line and headers of each request, in arrival order.
  std::vector<std::string> requests() const;
  // Body of each request, in arrival order.
  std::vector<std::string> bodies() const;
  std::size_t request_count() const;

 private:
  void _run(const std::optional<Tls>& tls, const ServerThread::Serve& serve);

  mutable std::mutex _m;
  Reply _reply;
  std::vector<std::string> _requests;
  std::vector<std::string> _bodies;
  ServerThread _server;
};

}  // namespace morvane::test

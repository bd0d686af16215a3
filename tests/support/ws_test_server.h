#pragma once
// A signal-service stand-in on 127.0.0.1 (plain ws://, or wss:// with a given
// certificate), on its own thread and event loop. It records each connection's upgrade request and every text
// frame it receives, sends scripted frames on connect, and sends or closes
// on the test's request.
#include <QWebSocket>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/server_thread.h"

namespace morvane::test {

class WsTestServer {
 public:
  struct Upgrade {
    std::string path;
    std::string query;
    std::string authorization;
    std::string client_version;
    std::string last_signal_id;  // empty when the header was absent
    bool has_last_signal_id = false;
  };

  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };

  // A plain HTTP request on the link's port (the service's API beside its
  // WebSocket), and its JSON answer.
  struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    std::string authorization;
    std::string body;
  };
  struct HttpReply {
    int status = 404;
    std::string body = R"({"detail": "Not Found"})";
  };
  using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

  // Call on the main thread (it makes sure the Qt application exists).
  WsTestServer() : WsTestServer(std::nullopt) {}
  // With `tls`: secure mode, reached as wss://localhost.
  // `port` 0 takes a free port; a taken port leaves port() at 0.
  // With `http` (plain mode only): a request that is no WebSocket upgrade is
  // answered by it, on the server's thread.
  explicit WsTestServer(std::optional<Tls> tls, int port = 0, HttpHandler http = {});
  ~WsTestServer();

  int port() const { return _server.port(); }
  std::string base() const {
    return (_secure ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port());
  }
  // Frames sent to every new connection right after it opens.
  void set_greeting(std::vector<std::string> frames);
  // Sends a text frame to the latest connection.
  void send(const std::string& text);
  // Closes the latest connection with this code.
  void close(int code, const std::string& reason = "");

  std::vector<Upgrade> upgrades() const;
  std::vector<std::string> received() const;
  std::size_t connection_count() const;

 private:

  mutable std::mutex _m;
  bool _secure = false;
  std::vector<std::string> _greeting;
  std::vector<Upgrade> _upgrades;
  std::vector<std::string> _received;
  QWebSocket* _latest = nullptr;
  HttpHandler _http;
  ServerThread _server;
};

}  // namespace morvane::test

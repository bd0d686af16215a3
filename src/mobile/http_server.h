#pragma once
// The phone server's HTTP layer: a thin wrapper over Qt HttpServer that keeps
// the preview module's sharp edges away from the routes.
//
// - Every request is copied before a handler sees it; handlers answer through
//   a `Reply`, which sends on the server thread and only while the client's
//   socket still exists (a client that leaves early is never written to).
// - Blocking work runs on a pool of its own; the action is carried out even
//   when the client has gone by the time it ends.
// - Our own TCP server guards each connection before Qt parses a byte: the
//   size of the request head and body, the time to send a request, idle
//   keep-alive connections, and connections per address and in all.
// - CORS headers go on every answer from one place; preflights are answered
//   here. No URL or header is ever logged: URLs and headers carry tokens.
#include <QtHttpServer/QAbstractHttpServer>
#include <QtHttpServer/QHttpServerResponder>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "mobile/server_limits.h"

class QThreadPool;
class QTcpSocket;

namespace morvane::mobile {


// One request, copied out of Qt's parser.
struct HttpRequest {
  std::string method;  // "GET", "POST", "OPTIONS", ...
  std::string path;    // as sent, percent-encoded; never normalised
  std::map<std::string, std::string> query;    // decoded; "+" is a space; the last duplicate wins
  std::map<std::string, std::string> headers;  // lower-case names; the last duplicate wins
  std::string body;
  std::string remote;  // the peer's address

  const std::string* header(std::string_view lower_name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpAnswer json(int status, const Json& body);
  // {"detail": text}
  static HttpAnswer detail(int status, const std::string& text);
};

// The CORS headers of every answer: any origin, no credentials.
const std::vector<std::pair<std::string, std::string>>& cors_headers();

// The way back to one request's client. Copyable; the first send wins.
class Reply {
 public:
  // From any thread: the answer is handed to the server thread and written
  // there if the socket still lives; otherwise it is dropped.
  void send(HttpAnswer answer) const;
  // The client is still connected (server thread only).
  bool connected() const;

  struct State;
  explicit Reply(std::shared_ptr<State> state) : _state(std::move(state)) {}

 private:
  std::shared_ptr<State> _state;
};

class HttpServer;
class WebSocketConnection;

// A WebSocket route. `admit` may refuse the upgrade with an HTTP answer
// before the handshake; `open` receives the connection once the handshake
// is answered (it lives as long as its socket).
struct SocketRoute {
  std::function<std::optional<HttpAnswer>(const HttpRequest& request)> admit;
  std::function<void(WebSocketConnection& socket, const HttpRequest& request, HttpServer& server)> open;
};

class HttpServer : public QAbstractHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest& request, const Reply& reply)>;

  // Built on the thread whose event loop will serve it.
  explicit HttpServer(Handler handler, HttpLimits limits = {});
  ~HttpServer() override;

  // Listens on host:port through the guarded TCP server; false with the reason.
  bool listen_on(const std::string& host, int port, std::string* error);
  int port() const;
  const HttpLimits& limits() const { return _limits; }

  // Upgrades are taken on these paths only (matched exactly); any other
  // upgrade is answered 404 before a handshake.
  void set_socket_routes(std::map<std::string, SocketRoute> routes);

  // Runs `work` on the worker pool; its answer (or a 500 with the error's text)
  // goes to `reply`. The work runs to its end even when the client left.
  void run_blocking(const Reply& reply, std::function<HttpAnswer()> work);
  // Waits up to `timeout_ms` for the pool to have no work; true when it has none.
  bool wait_for_pool(int timeout_ms);

  // Open connections; the counter may be read from any thread and outlives the server.
  int connection_count() const;
  std::shared_ptr<const std::atomic<int>> connection_counter() const;

  // How answers from the pool find the server thread (and learn it is gone).
  struct Gate;

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  class Guard;
  class TcpServer;
  friend class Guard;

  // Called by a connection's guard on a complete upgrade head of `head_len`
  // bytes, `seen_before` of them in earlier reads; false when the upgrade
  // was refused (the guard then answers `refusal`).
  bool _take_upgrade(QTcpSocket* socket, HttpRequest request, std::size_t head_len, std::size_t seen_before,
                     HttpAnswer& refusal);

  Handler _handler;
  HttpLimits _limits;
  TcpServer* _tcp = nullptr;  // owned by Qt (child of this)
  std::unique_ptr<QThreadPool> _pool;
  std::shared_ptr<Gate> _gate;
  std::map<std::string, SocketRoute> _socket_routes;
};

// The query of a raw target ("a=1&b=x+y"): decoded, the last duplicate wins.
std::map<std::string, std::string> parse_query(std::string_view raw);

}  // namespace morvane::mobile

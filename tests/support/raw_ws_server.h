#pragma once
// A hand-made WebSocket peer on 127.0.0.1 over plain TCP, on its own thread
// and event loop, for the misbehaving services a QWebSocketServer cannot play:
// an upgrade never answered, a dropped connection, pings left unanswered and a
// close frame left unanswered. Each new connection asks the plan how to behave.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/server_thread.h"

namespace morvane::test {

class RawWsServer {
 public:
  enum class Mode {
    Hang,     // read the upgrade request, never answer it
    Drop,     // close the TCP connection as soon as it is accepted
    Upgrade,  // answer the upgrade (101 with Sec-WebSocket-Accept)
  };
  struct Behaviour {
    Mode mode = Mode::Upgrade;
    std::vector<std::string> greeting;  // text frames sent right after the upgrade
    bool close_after_greeting = false;  // then a close frame with code 1000
    bool answer_pings = true;
    bool answer_close = true;           // reply to a close frame and end the connection
  };
  // Behaviour of the connection with this number (1 for the first).
  using Plan = std::function<Behaviour(std::size_t connection)>;

  // Call on the main thread (it makes sure the Qt application exists).
  RawWsServer();
  explicit RawWsServer(Behaviour behaviour);
  ~RawWsServer();
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  int port() const { return _server.port(); }
  std::string base() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  // Applies to connections accepted from now on; runs on the server thread.
  void set_plan(Plan plan);
  void set_behaviour(Behaviour behaviour);
  // Sends a text frame / a close frame on the latest upgraded connection.
  void send(const std::string& text);
  void close(int code);

  std::size_t connection_count() const;
  std::size_t request_count() const;  // upgrade requests read
  std::size_t ping_count() const;
  std::size_t close_frames_received() const;
  std::vector<std::string> received() const;  // text frames

 private:
  struct Conn;
  void _run(QObject& ctx, const ServerThread::Serve& serve);
  void _on_data(const std::shared_ptr<Conn>& conn);

  mutable std::mutex _m;
  Plan _plan;
  std::size_t _connections = 0;
  std::size_t _requests = 0;
  std::size_t _pings = 0;
  std::size_t _closes = 0;
  std::vector<std::string> _received;
  std::shared_ptr<Conn> _latest;  // server thread only
  ServerThread _server;
};

}  // namespace morvane::test

#pragma once
// The server side of a WebSocket over a connection the HTTP layer took away
// from Qt's parser. It speaks only what the live socket needs: text frames
// out, pings answered, a close answered and sent, every other frame from the
// client read and dropped; an unmasked frame or a control frame that is
// fragmented or over 125 bytes closes with 1002. It never leaves Qt's own
// connections of the socket, so the socket ends and is freed like any other.
#include <QObject>
#include <QPointer>
#include <functional>
#include <string>

class QTcpSocket;

namespace morvane::mobile {

// The Sec-WebSocket-Accept value for a client's key.
std::string websocket_accept(const std::string& key);

class WebSocketConnection : public QObject {
 public:
  // A child of `socket`; the upgrade head was answered and left the buffer.
  explicit WebSocketConnection(QTcpSocket* socket);

  // One text frame; false when it could not be handed to the socket.
  bool send_text(const std::string& text);
  // Sends a close frame; the connection ends when the client answers or
  // after a grace period.
  void close(int code, const std::string& reason = {});
  // Bytes handed to the socket and not yet sent.
  qint64 unsent_bytes() const;
  bool is_open() const;
  std::string error_text() const;

  // The connection ended (the client left, closed, or broke the protocol).
  std::function<void()> on_ended;

  static constexpr std::size_t MAX_INCOMING_FRAME = 64 * 1024;
  static constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
  static constexpr int CLOSE_GRACE_MS = 10'000;

 private:
  void _read();
  void _write_frame(unsigned char opcode, const std::string& payload);
  void _end();

  QPointer<QTcpSocket> _socket;
  std::string _in;
  bool _closing = false;
  bool _ended = false;
};

}  // namespace morvane::mobile

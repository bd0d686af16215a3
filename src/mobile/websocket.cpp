/*
 * Turns a Qt socket into the server end of a WebSocket by packing outgoing frames and unpacking
 * incoming ones. Arriving bytes gather in _in, and _read takes out each complete frame, leaving a
 * partial one for the next arrival. _closing is set when a close frame is sent and stops further
 * text; _ended is set on disconnection and lets on_ended run once.
 */
#include "mobile/websocket.h"

#include <QCryptographicHash>
#include <QTcpSocket>
#include <QTimer>

namespace morvane::mobile {

namespace {
constexpr unsigned char OP_CONTINUATION = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8, OP_PING = 0x9,
                        OP_PONG = 0xA;

std::string close_payload(int code, const std::string& reason) {
  std::string p;
  // The code goes high byte first: 1002 becomes 0x03 0xEA. These two bytes and 123 of reason make
  // the 125 allowed.
  p += static_cast<char>((code >> 8) & 0xff);
  p += static_cast<char>(code & 0xff);
  p += reason.substr(0, 123);  // a control frame holds at most 125 bytes
  return p;
}
}  // namespace

std::string websocket_accept(const std::string& key) {
  // The fixed text is prescribed by the WebSocket standard. The raw 20-byte digest is encoded, not
  // its hex form, which gives 28 characters.
  const QByteArray text = QByteArray::fromStdString(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return QCryptographicHash::hash(text, QCryptographicHash::Sha1).toBase64().toStdString();
}

WebSocketConnection::WebSocketConnection(QTcpSocket* socket) : QObject(socket), _socket(socket) {
  connect(socket, &QTcpSocket::readyRead, this, [this] { _read(); });
  connect(socket, &QTcpSocket::disconnected, this, [this] { _end(); });
  // Bytes already buffered raise no new readyRead. The read is put off to the event loop so that
  // the creator can set on_ended first.
  if (socket->bytesAvailable() > 0) QTimer::singleShot(0, this, [this] { _read(); });
}

bool WebSocketConnection::is_open() const {
  return !_ended && !_closing && _socket && _socket->state() == QAbstractSocket::ConnectedState;
}

qint64 WebSocketConnection::unsent_bytes() const { return _socket ? _socket->bytesToWrite() : 0; }

std::string WebSocketConnection::error_text() const {
  return _socket ? _socket->errorString().toStdString() : std::string("the connection is gone");
}

void WebSocketConnection::_write_frame(unsigned char opcode, const std::string& payload) {
  std::string head;
  // 0x80 marks a final frame, so each message is sent whole. A server's frames are unmasked, so
  // the length byte below leaves its top bit clear.
  head += static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  // The length takes the shortest form: 5 is one byte, 300 is 126 then 0x01 0x2C, and 70000 is 127
  // then eight bytes.
  if (n < 126) {
    head += static_cast<char>(n);
  } else if (n <= 0xffff) {
    head += static_cast<char>(126);
    head += static_cast<char>((n >> 8) & 0xff);
    head += static_cast<char>(n & 0xff);
  } else {
    head += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((static_cast<unsigned long long>(n) >> shift) & 0xff);
  }
  _socket->write(head.data(), static_cast<qint64>(head.size()));
  if (n) _socket->write(payload.data(), static_cast<qint64>(n));
}

bool WebSocketConnection::send_text(const std::string& text) {
  if (!is_open()) return false;
  const qint64 before = _socket->bytesToWrite();
  _write_frame(OP_TEXT, text);
  // Success is judged by the growth of the socket's buffer, so true means queued, not received by
  // the phone.
  return _socket->bytesToWrite() - before >= static_cast<qint64>(text.size());
}

void WebSocketConnection::close(int code, const std::string& reason) {
  if (_closing || _ended || !_socket) return;
  // Set before the frame is written, so is_open() is false from here on and a second close() does
  // nothing.
  _closing = true;
  _write_frame(OP_CLOSE, close_payload(code, reason));
  QTimer::singleShot(CLOSE_GRACE_MS, this, [this] {
    if (_socket) _socket->abort();
  });
}

void WebSocketConnection::_end() {
  if (_ended) return;
  // Set before the callback, so a disconnection signalled while it runs cannot call it again.
  _ended = true;
  if (on_ended) on_ended();
}

void WebSocketConnection::_read() {
  if (!_socket || _ended) return;
  _in += _socket->readAll().toStdString();
  while (true) {
    if (_in.size() < 2) return;
    const auto b0 = static_cast<unsigned char>(_in[0]), b1 = static_cast<unsigned char>(_in[1]);
    const unsigned char opcode = b0 & 0x0f;
    const bool masked = (b1 & 0x80) != 0;
    unsigned long long len = b1 & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      if (_in.size() < 4) return;
      // The casts to unsigned char matter: a plain char may be signed, and a byte from 0x80 up
      // would spoil the length.
      len = (static_cast<unsigned long long>(static_cast<unsigned char>(_in[2])) << 8) | static_cast<unsigned char>(_in[3]);
      at = 4;
    } else if (len == 127) {
      if (_in.size() < 10) return;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(_in[2 + i]);
      at = 10;
    }
    // A client's frames are masked; a frame over the limit is not buffered.
    // A control frame is whole and at most 125 bytes, or the peer broke the
    // protocol (a ping over it would be echoed as a pong just as large).
    const bool control = (opcode & 0x08) != 0;
    const bool bad_control = control && ((b0 & 0x80) == 0 || len > MAX_CONTROL_PAYLOAD);
    // Tested on the header alone, before the payload is awaited. It also bounds len, so the sums
    // below cannot overflow.
    if (!masked || bad_control || len > MAX_INCOMING_FRAME) {
      if (!_closing) close(!masked || bad_control ? 1002 : 1009);
      // Qt sends what is still buffered before it disconnects, so the close frame goes out first.
      _socket->disconnectFromHost();
      _in.clear();
      return;
    }
    // The 4 is the masking key between header and payload.
    if (_in.size() < at + 4 + len) return;
    const std::string mask = _in.substr(at, 4);
    std::string payload = _in.substr(at + 4, static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    // Removed before it is handled, so the next pass starts at the following frame.
    _in.erase(0, at + 4 + static_cast<std::size_t>(len));
    switch (opcode) {
      case OP_PING:
        if (!_closing) _write_frame(OP_PONG, payload);
        break;
      case OP_CLOSE:
        // The client's close: answered (unless ours went first), then the end.
        if (!_closing) {
          _closing = true;
          // Only the two-byte status code is echoed, without the reason; a shorter payload gets an
          // empty close.
          _write_frame(OP_CLOSE, payload.size() >= 2 ? payload.substr(0, 2) : std::string());
        }
        _socket->disconnectFromHost();
        _in.clear();
        return;
      case OP_TEXT:
      case OP_BINARY:
      case OP_CONTINUATION:
      case OP_PONG:
      default:
        break;  // the server reads nothing from the phone
    }
  }
}

}  // namespace morvane::mobile

/*
 * Runs a small WebSocket server on loopback that builds and parses frames by hand, so a test can
 * make it drop a connection, never answer the upgrade, or leave pings and closes unanswered. _run
 * accepts sockets and picks the behaviour of each from the plan; _on_data does the handshake and
 * then reads frames. send() and close() are posted to the server thread and act on the newest
 * upgraded connection. Counters and received texts are shared with the test under _m.
 */
#include "support/raw_ws_server.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#include "support/qt_app.h"

namespace morvane::test {

namespace {

constexpr const char* ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One unmasked server frame.
QByteArray frame(int opcode, const QByteArray& payload) {
  QByteArray out;
  out.append(static_cast<char>(0x80 | opcode));
  const auto n = static_cast<quint64>(payload.size());
  // Lengths below 126 fit the second byte; 126 and 127 announce a 2- or 8-byte length, high byte
  // first. A payload of 300 gives 126, 0x01, 0x2C.
  if (n < 126) {
    out.append(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.append(static_cast<char>(126));
    out.append(static_cast<char>((n >> 8) & 0xFF));
    out.append(static_cast<char>(n & 0xFF));
  } else {
    out.append(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.append(static_cast<char>((n >> shift) & 0xFF));
  }
  return out + payload;
}

QByteArray close_payload(int code) {
  QByteArray p;
  p.append(static_cast<char>((code >> 8) & 0xFF));
  p.append(static_cast<char>(code & 0xFF));
  return p;
}

QByteArray header_value(const QByteArray& head, const QByteArray& name) {
  for (const QByteArray& line : head.split('\n')) {
    // Cuts at the first colon, so a host value with a port stays whole. trimmed() also takes off
    // the carriage return left by splitting at the newline.
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) return line.mid(colon + 1).trimmed();
  }
  return {};
}

}  // namespace

struct RawWsServer::Conn {
  QTcpSocket* socket = nullptr;
  Behaviour behaviour;
  QByteArray buffer;
  bool upgraded = false;
  bool closing = false;
};

RawWsServer::RawWsServer() : RawWsServer(Behaviour{}) {}

RawWsServer::RawWsServer(Behaviour behaviour) {
  ensure_qt_app();
  // Set without the lock, as the server thread has not started; it must be in place before
  // start(), since the first connection already asks for it.
  _plan = [behaviour](std::size_t) { return behaviour; };
  _server.start([this](QObject& ctx, const ServerThread::Serve& serve) { _run(ctx, serve); });
}

RawWsServer::~RawWsServer() { _server.stop(); }

// Affects later connections only; a Conn keeps the behaviour it got when accepted.
void RawWsServer::set_plan(Plan plan) {
  std::lock_guard<std::mutex> g(_m);
  _plan = std::move(plan);
}

void RawWsServer::set_behaviour(Behaviour behaviour) {
  set_plan([behaviour](std::size_t) { return behaviour; });
}

void RawWsServer::send(const std::string& text) {
  _server.post([this, text] {
    if (_latest) _latest->socket->write(frame(0x1, QByteArray::fromStdString(text)));
  });
}

void RawWsServer::close(int code) {
  _server.post([this, code] {
    if (!_latest || _latest->closing) return;
    _latest->socket->write(frame(0x8, close_payload(code)));
    // Makes a second close() do nothing, and tells _on_data not to send another close frame when
    // the client's reply comes.
    _latest->closing = true;
  });
}

std::size_t RawWsServer::connection_count() const {
  std::lock_guard<std::mutex> g(_m);
  return _connections;
}

std::size_t RawWsServer::request_count() const {
  std::lock_guard<std::mutex> g(_m);
  return _requests;
}

std::size_t RawWsServer::ping_count() const {
  std::lock_guard<std::mutex> g(_m);
  return _pings;
}

std::size_t RawWsServer::close_frames_received() const {
  std::lock_guard<std::mutex> g(_m);
  return _closes;
}

std::vector<std::string> RawWsServer::received() const {
  std::lock_guard<std::mutex> g(_m);
  return _received;
}

void RawWsServer::_on_data(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  c.buffer.append(c.socket->readAll());
  if (!c.upgraded) {
    const qsizetype end = c.buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QByteArray head = c.buffer.left(end);
    // Bytes after the blank line stay in the buffer and are parsed below as frames.
    c.buffer.remove(0, end + 4);
    {
      std::lock_guard<std::mutex> g(_m);
      ++_requests;
    }
    // The request is counted but gets no answer, and the socket stays open, so the client is left
    // waiting.
    if (c.behaviour.mode == Mode::Hang) {
      c.buffer.clear();
      return;
    }
    const QByteArray accept =
        QCryptographicHash::hash(header_value(head, "Sec-WebSocket-Key") + ACCEPT_GUID, QCryptographicHash::Sha1)
            .toBase64();
    c.socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    c.upgraded = true;
    _latest = conn;
    for (const auto& f : c.behaviour.greeting) c.socket->write(frame(0x1, QByteArray::fromStdString(f)));
    if (c.behaviour.close_after_greeting) {
      c.socket->write(frame(0x8, close_payload(1000)));
      c.closing = true;
    }
  }
  // Client frames: always masked.
  while (c.buffer.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(c.buffer[0]);
    const auto b1 = static_cast<unsigned char>(c.buffer[1]);
    const int opcode = b0 & 0x0F;
    quint64 len = b1 & 0x7F;
    qsizetype pos = 2;
    if (len == 126) {
      if (c.buffer.size() < 4) return;
      len = (static_cast<quint64>(static_cast<unsigned char>(c.buffer[2])) << 8) |
            static_cast<unsigned char>(c.buffer[3]);
      pos = 4;
    } else if (len == 127) {
      if (c.buffer.size() < 10) return;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(c.buffer[2 + i]);
      pos = 10;
    }
    const bool masked = (b1 & 0x80) != 0;
    const qsizetype need = pos + (masked ? 4 : 0) + static_cast<qsizetype>(len);
    // TCP may deliver part of a frame. Nothing has been removed yet, so the next readyRead parses
    // the header again from the start.
    if (c.buffer.size() < need) return;
    QByteArray payload = c.buffer.mid(pos + (masked ? 4 : 0), static_cast<qsizetype>(len));
    if (masked)
      for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ c.buffer[pos + (i % 4)]);
    c.buffer.remove(0, need);

    if (opcode == 0x1) {
      std::lock_guard<std::mutex> g(_m);
      _received.push_back(payload.toStdString());
    } else if (opcode == 0x9) {
      {
        std::lock_guard<std::mutex> g(_m);
        ++_pings;
      }
      if (c.behaviour.answer_pings) c.socket->write(frame(0xA, payload));
    } else if (opcode == 0x8) {
      {
        std::lock_guard<std::mutex> g(_m);
        ++_closes;
      }
      // The close is counted but the connection stays open, leaving the client without its half of
      // the handshake.
      if (!c.behaviour.answer_close) continue;
      // Our own close already went out when we started the handshake.
      if (!c.closing) c.socket->write(frame(0x8, payload.left(2)));
      c.closing = true;
      c.socket->disconnectFromHost();
      return;
    }
  }
}

void RawWsServer::_run(QObject& ctx, const ServerThread::Serve& serve) {
  auto server = std::make_unique<QTcpServer>();
  server->listen(QHostAddress::LocalHost, 0);
  QObject::connect(server.get(), &QTcpServer::pendingConnectionAvailable, &ctx, [this, s = server.get()] {
    while (QTcpSocket* socket = s->nextPendingConnection()) {
      auto c = std::make_shared<Conn>();
      c->socket = socket;
      {
        std::lock_guard<std::mutex> g(_m);
        // The first connection is number 1. The plan runs with _m held, so it must not call a
        // method of this server that locks it, such as connection_count().
        c->behaviour = _plan(++_connections);
      }
      // Connected before the Drop check, so an aborted socket is cleaned up as well. An older
      // connection that ends leaves _latest alone.
      QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
        if (_latest && _latest->socket == socket) _latest.reset();
        socket->deleteLater();
      });
      if (c->behaviour.mode == Mode::Drop) {
        socket->abort();
        continue;
      }
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, c] { _on_data(c); });
    }
  });
  serve(server->serverPort());
  // Sockets are children of the server and are deleted with it, so the reference to one must go
  // first.
  _latest.reset();
  server->close();
  server.reset();
}

}  // namespace morvane::test

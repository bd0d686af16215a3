/*
 * Runs a WebSocket server on loopback in a server thread, with an optional HTTP side on the same
 * port. Without a handler the WebSocket server listens itself; with one, a TCP server listens,
 * peeks at each request head, and either hands the socket on or answers it and closes. Both ways
 * lead upgrades to the same new-connection code, which records the request, sends the greeting and
 * makes that socket the target of send and close. Greeting and records are shared with the test's
 * threads under one mutex.
 */
#include "support/ws_test_server.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocketServer>

#include "support/qt_app.h"

namespace morvane::test {

namespace {

constexpr qsizetype MAX_HEAD = 64 * 1024;
constexpr qsizetype MAX_BODY = 1024 * 1024;

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

struct Head {
  QByteArray method, target;
  QMap<QByteArray, QByteArray> headers;  // names in lower case
};

// Splits at line feeds and trims the carriage returns. A missing method or target comes out empty,
// because value() tolerates an index past the end. A repeated header keeps its last value.
Head parse_head(const QByteArray& head) {
  Head h;
  const QList<QByteArray> lines = head.split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  h.method = first.value(0);
  h.target = first.value(1);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    // Only the first colon separates, so "Host: a:80" is stored as host with the value "a:80".
    // Lines without a name before the colon are dropped.
    if (colon > 0) h.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
  }
  return h;
}

void answer(QTcpSocket* s, const WsTestServer::HttpReply& reply) {
  const QByteArray body = QByteArray::fromStdString(reply.body);
  QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reason_of(reply.status) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
  s->write(out);
  s->disconnectFromHost();
}

}  // namespace

// A secure server drops the handler and so listens directly. The choice reads _secure, which must
// stay declared before _http to be set by then.
WsTestServer::WsTestServer(std::optional<Tls> tls, int port, HttpHandler http)
    : _secure(tls.has_value()), _http(_secure ? HttpHandler{} : std::move(http)) {
  ensure_qt_app();
  _server.start([this, tls = std::move(tls), port](QObject& ctx, const ServerThread::Serve& serve) {
    QWebSocketServer server("test", tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode);
    if (tls) {
      QSslConfiguration config = QSslConfiguration::defaultConfiguration();
      config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(tls->cert_pem), QSsl::Pem));
      // The key is read as an elliptic-curve key, so an RSA one would not load.
      config.setPrivateKey(QSslKey(QByteArray::fromStdString(tls->key_pem), QSsl::Ec, QSsl::Pem));
      config.setPeerVerifyMode(QSslSocket::VerifyNone);
      server.setSslConfiguration(config);
    }
    // With an HTTP handler the port is a plain TCP server that reads each
    // request's head and hands upgrades on to the WebSocket server unread.
    QTcpServer front;
    if (_http) {
      if (!front.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
        serve(0);
        return;
      }
      QObject::connect(&front, &QTcpServer::newConnection, &ctx, [this, &front, &server] {
        while (QTcpSocket* s = front.nextPendingConnection()) {
          QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
          QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, &server] {
            // Peeking leaves the bytes in the socket: an incomplete request is looked at again
            // from its start on the next readyRead, and an upgrade reaches the WebSocket server
            // with its head intact.
            const QByteArray seen = s->peek(s->bytesAvailable());
            const qsizetype end = seen.indexOf("\r\n\r\n");
            if (end < 0) {
              if (seen.size() > MAX_HEAD) s->abort();
              return;
            }
            const Head head = parse_head(seen.left(end));
            if (head.headers.value("upgrade").toLower() == "websocket") {
              // The WebSocket that the upgrade makes owns the socket from here.
              s->disconnect(s);
              // Until here the front server is the parent and would delete the socket along with
              // itself.
              s->setParent(nullptr);
              server.handleConnection(s);
              return;
            }
            // A missing or non-numeric length counts as 0, a request without a body.
            const qsizetype length = head.headers.value("content-length", "0").toLongLong();
            if (length < 0 || length > MAX_BODY) {
              s->abort();
              return;
            }
            // The head ends with a four-byte mark at `end`: with end 100 and length 20, the
            // request is complete at 124 bytes. Until then nothing is consumed.
            if (seen.size() < end + 4 + length) return;
            s->read(end + 4);
            HttpRequest req;
            req.method = head.method.toStdString();
            req.path = head.target.left(head.target.indexOf('?') < 0 ? head.target.size() : head.target.indexOf('?'))
                           .toStdString();
            req.authorization = head.headers.value("authorization").toStdString();
            req.body = s->read(length).toStdString();
            // One request is answered per connection, so bytes arriving later must not start the
            // reader again.
            QObject::disconnect(s, &QTcpSocket::readyRead, s, nullptr);
            answer(s, _http(req));
          });
        }
      });
    } else if (!server.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
      serve(0);
      return;
    }
    QObject::connect(&server, &QWebSocketServer::newConnection, &ctx, [this, &server] {
      while (QWebSocket* ws = server.nextPendingConnection()) {
        const QNetworkRequest req = ws->request();
        Upgrade u;
        u.path = req.url().path().toStdString();
        u.query = req.url().query(QUrl::FullyEncoded).toStdString();
        u.authorization = req.rawHeader("Authorization").toStdString();
        u.client_version = req.rawHeader("X-Client-Version").toStdString();
        // An absent header and an empty one both read as empty text; this flag tells them apart.
        u.has_last_signal_id = req.hasRawHeader("X-Last-Signal-Id");
        u.last_signal_id = req.rawHeader("X-Last-Signal-Id").toStdString();
        std::vector<std::string> greeting;
        {
          std::lock_guard<std::mutex> g(_m);
          _upgrades.push_back(u);
          // Copied so that the frames can be sent after the lock is released; a later set_greeting
          // affects later connections.
          greeting = _greeting;
          _latest = ws;
        }
        QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [this](const QString& t) {
          std::lock_guard<std::mutex> g(_m);
          _received.push_back(t.toStdString());
        });
        QObject::connect(ws, &QWebSocket::disconnected, ws, [this, ws] {
          {
            std::lock_guard<std::mutex> g(_m);
            // A newer connection may have become the latest since, and must stay so when an older
            // one ends.
            if (_latest == ws) _latest = nullptr;
          }
          ws->deleteLater();
        });
        for (const auto& f : greeting) ws->sendTextMessage(QString::fromStdString(f));
      }
    });
    serve(_http ? front.serverPort() : server.serverPort());
    // The servers are locals of this function, so the pointer is cleared before they and their
    // sockets go.
    std::lock_guard<std::mutex> g(_m);
    _latest = nullptr;
  });
}

WsTestServer::~WsTestServer() { _server.stop(); }

void WsTestServer::set_greeting(std::vector<std::string> frames) {
  std::lock_guard<std::mutex> g(_m);
  _greeting = std::move(frames);
}

void WsTestServer::send(const std::string& text) {
  // The text is captured by value, as the caller's string may be gone when the posted call runs.
  // With no open connection, nothing is sent.
  _server.post([this, text] {
    if (_latest) _latest->sendTextMessage(QString::fromStdString(text));
  });
}

void WsTestServer::close(int code, const std::string& reason) {
  _server.post([this, code, reason] {
    if (_latest) _latest->close(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromStdString(reason));
  });
}

std::vector<WsTestServer::Upgrade> WsTestServer::upgrades() const {
  std::lock_guard<std::mutex> g(_m);
  return _upgrades;
}

std::vector<std::string> WsTestServer::received() const {
  std::lock_guard<std::mutex> g(_m);
  return _received;
}

std::size_t WsTestServer::connection_count() const {
  std::lock_guard<std::mutex> g(_m);
  return _upgrades.size();
}

}  // namespace morvane::test

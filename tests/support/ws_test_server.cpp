#include "support/ws_test_server.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QUrl>
#include <QWebSocketServer>

#include "support/qt_app.h"

namespace morvane::test {

WsTestServer::WsTestServer(std::optional<Tls> tls, int port) : _secure(tls.has_value()) {
  ensure_qt_app();
  _server.start([this, tls = std::move(tls), port](QObject& ctx, const ServerThread::Serve& serve) {
    QWebSocketServer server("test", tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode);
    if (tls) {
      QSslConfiguration config = QSslConfiguration::defaultConfiguration();
      config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(tls->cert_pem), QSsl::Pem));
      config.setPrivateKey(QSslKey(QByteArray::fromStdString(tls->key_pem), QSsl::Ec, QSsl::Pem));
      config.setPeerVerifyMode(QSslSocket::VerifyNone);
      server.setSslConfiguration(config);
    }
    if (!server.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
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
        u.has_last_signal_id = req.hasRawHeader("X-Last-Signal-Id");
        u.last_signal_id = req.rawHeader("X-Last-Signal-Id").toStdString();
        std::vector<std::string> greeting;
        {
          std::lock_guard<std::mutex> g(_m);
          _upgrades.push_back(u);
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
            if (_latest == ws) _latest = nullptr;
          }
          ws->deleteLater();
        });
        for (const auto& f : greeting) ws->sendTextMessage(QString::fromStdString(f));
      }
    });
    serve(server.serverPort());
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

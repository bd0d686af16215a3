/*
 * The constructor hands _run to the server thread, where it listens, connects the socket handlers
 * and passes the port to serve; the listener is closed once serve returns. Each connection
 * collects bytes until one request is complete, records it and answers with the reply current at
 * that moment. The reply and the recorded requests are shared with the test's threads under _m.
 */
#include "support/loopback_http_server.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace morvane::test {

namespace {

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 422: return "Unprocessable Entity";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::optional<Tls> tls) {
  _server.start([this, tls = std::move(tls)](QObject&, const ServerThread::Serve& serve) { _run(tls, serve); });
}

// Stopped before the members are destroyed, because _run and its handlers use them through this.
LoopbackHttpServer::~LoopbackHttpServer() { _server.stop(); }

void LoopbackHttpServer::set_reply(Reply reply) {
  std::lock_guard<std::mutex> g(_m);
  _reply = std::move(reply);
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  // Returns a copy, so the caller can go through it while more requests arrive.
  std::lock_guard<std::mutex> g(_m);
  return _requests;
}

std::vector<std::string> LoopbackHttpServer::bodies() const {
  std::lock_guard<std::mutex> g(_m);
  return _bodies;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard<std::mutex> g(_m);
  return _requests.size();
}

void LoopbackHttpServer::_run(const std::optional<Tls>& tls, const ServerThread::Serve& serve) {
  std::unique_ptr<QTcpServer> server;
  if (tls) {
    auto ssl = std::make_unique<QSslServer>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(tls->cert_pem), QSsl::Pem));
    // The key is read as an elliptic-curve key in PEM form, so a test certificate must come with
    // that kind.
    config.setPrivateKey(QSslKey(QByteArray::fromStdString(tls->key_pem), QSsl::Ec, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    ssl->setSslConfiguration(config);
    ssl->setHandshakeTimeout(5000);
    server = std::move(ssl);
  } else {
    server = std::make_unique<QTcpServer>();
  }
  // Port 0 asks the system for a free port, so the real number is known only after this call.
  server->listen(QHostAddress::LocalHost, 0);

  QObject::connect(server.get(), &QTcpServer::pendingConnectionAvailable, [this, s = server.get()] {
    while (QTcpSocket* socket = s->nextPendingConnection()) {
      // One buffer per connection, since a request may arrive over several readyRead signals. The
      // handler owns it, so it goes away with the socket.
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        // Wait for the whole body the head announces.
        const QByteArray head_text = buffer->left(end).toLower();
        qsizetype length = 0;
        // The leading line break ties the match to the start of a header line, so
        // "x-content-length:" does not match. The pattern is 17 characters long, so
        // "\r\ncontent-length: 12" leaves " 12", trimmed and read as 12. With no such header the
        // length stays 0.
        if (qsizetype at = head_text.indexOf("\r\ncontent-length:"); at >= 0) {
          const qsizetype stop = head_text.indexOf("\r\n", at + 2);
          length = head_text.mid(at + 17, stop < 0 ? -1 : stop - at - 17).trimmed().toLongLong();
        }
        if (buffer->size() < end + 4 + length) return;
        Reply reply;
        {
          std::lock_guard<std::mutex> g(_m);
          _requests.push_back(buffer->left(end).toStdString());
          _bodies.push_back(buffer->mid(end + 4, length).toStdString());
          // Copied under the lock, so a set_reply during the answer cannot mix two replies and the
          // socket is written without holding _m.
          reply = _reply;
        }
        buffer->clear();
        // The request is already recorded, so a test can see it arrive while its client waits. The
        // connection stays open.
        if (reply.hang) return;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        socket->write(QByteArray::fromStdString(head + reply.body));
        // Qt sends the data still waiting to be written before it closes, so the reply is not cut
        // off.
        socket->disconnectFromHost();
      });
    }
  });

  serve(server->serverPort());
  server->close();
  // Deliver the sockets' pending deletions before the thread ends.
  server.reset();
}

}  // namespace morvane::test

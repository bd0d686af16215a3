#include "mobile/http_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QtHttpServer/QHttpServerRequest>
#include <atomic>
#include <mutex>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "mobile/websocket.h"

namespace morvane::mobile {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("mobile.http_server");
  return lg;
}

std::string lower(std::string_view s) { return text::to_lower(std::string(s)); }

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

std::string method_text(QHttpServerRequest::Method m) {
  switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
  }
}

std::string percent_decode(std::string_view s) {
  std::string plus(s);
  for (auto& c : plus)
    if (c == '+') c = ' ';
  return QByteArray::fromPercentEncoding(QByteArray(plus.data(), static_cast<qsizetype>(plus.size()))).toStdString();
}
}  // namespace

// ---------------------------------------------------------------------------
// Records

const std::string* HttpRequest::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

HttpAnswer HttpAnswer::json(int status, const Json& body) {
  HttpAnswer a;
  a.status = status;
  a.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return a;
}

HttpAnswer HttpAnswer::detail(int status, const std::string& text) { return json(status, Json{{"detail", text}}); }

const std::vector<std::pair<std::string, std::string>>& cors_headers() {
  static const std::vector<std::pair<std::string, std::string>> h{{"Access-Control-Allow-Origin", "*"}};
  return h;
}

std::map<std::string, std::string> parse_query(std::string_view raw) {
  std::map<std::string, std::string> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    out[key] = value;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The way back to the server thread: the pool's threads post answers through
// it, and it forgets the server before the server goes.

struct HttpServer::Gate {
  std::mutex m;
  HttpServer* server = nullptr;
};

struct Reply::State {
  QPointer<QTcpSocket> socket;
  std::optional<QHttpServerResponder> responder;
  std::shared_ptr<HttpServer::Gate> gate;
  std::function<void()> on_sent;  // server thread
  std::function<bool()> closes;   // server thread: the connection ends after this answer
  std::atomic<bool> sent{false};
};

namespace {
QByteArray bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

void write_answer(Reply::State& st, const HttpAnswer& a) {
  if (st.sent.exchange(true)) return;
  if (!st.socket || st.socket->state() != QAbstractSocket::ConnectedState || !st.responder) return;
  auto& r = *st.responder;
  r.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(a.status));
  r.writeHeader("Content-Type", bytes(a.content_type));
  r.writeHeader("Content-Length", QByteArray::number(static_cast<qlonglong>(a.body.size())));
  for (const auto& [k, v] : cors_headers()) r.writeHeader(bytes(k), bytes(v));
  for (const auto& [k, v] : a.headers) r.writeHeader(bytes(k), bytes(v));
  if (st.closes && st.closes()) r.writeHeader("Connection", "close");
  r.writeBody(bytes(a.body));
  if (st.on_sent) st.on_sent();
}

// An answer written straight to a socket Qt has not parsed a request from.
void write_raw(QTcpSocket& socket, const HttpAnswer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
  out += "Content-Type: " + a.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  for (const auto& [k, v] : cors_headers()) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n" + a.body;
  socket.write(bytes(out));
}
}  // namespace

void Reply::send(HttpAnswer answer) const {
  if (!_state) return;
  std::shared_ptr<State> st = _state;
  std::lock_guard<std::mutex> g(st->gate->m);
  HttpServer* server = st->gate->server;
  if (!server) return;  // the server is gone; nobody to answer
  if (QThread::currentThread() == server->thread()) {
    write_answer(*st, answer);
    return;
  }
  QMetaObject::invokeMethod(
      server, [st, answer = std::move(answer)] { write_answer(*st, answer); }, Qt::QueuedConnection);
}

bool Reply::connected() const {
  return _state && _state->socket && _state->socket->state() == QAbstractSocket::ConnectedState;
}

// ---------------------------------------------------------------------------
// Per-connection guard. It sees every byte before Qt's parser does (its
// readyRead connection is made first) and frames requests itself, so a head
// or body over its limit is refused before Qt buffers it.
//
// One request at a time: Qt's parser answers only the first of several
// requests in one read, so bytes past a complete request are refused with
// 400 and the connection closes. When they come in a read of their own the
// request before them is answered first; when they share its read nothing of
// them reaches Qt and the refusal is that request's answer.

class HttpServer::Guard : public QObject {
 public:
  Guard(QTcpSocket* socket, HttpServer* server, const HttpLimits& limits)
      : QObject(socket), _socket(socket), _server(server), _limits(limits) {
    setObjectName(QStringLiteral("morvane-connection-guard"));
    _request_timer.setSingleShot(true);
    _idle_timer.setSingleShot(true);
    connect(&_request_timer, &QTimer::timeout, this, [this] { _close(); });
    connect(&_idle_timer, &QTimer::timeout, this, [this] { _close(); });
    connect(socket, &QTcpSocket::readyRead, this, [this] { _on_ready_read(); });
    // A new connection gets the short first-byte limit, not the keep-alive one.
    _idle_timer.start(_limits.first_byte_timeout_ms);
  }

  // The answer of the request in hand ends the connection.
  bool closes_after() const { return _close_after || _refuse_after_answer; }

  // An answer went out: the connection idles until its next request, or ends
  // when the request asked for that or a pipelined one waits refused.
  void answered() {
    _awaiting_answer = false;
    if (_refuse_after_answer) {
      _refuse_after_answer = false;
      return _refuse(_pipelined());
    }
    if (_close_after) {
      _phase = Phase::Refused;
      _idle_timer.stop();
      QObject::disconnect(_socket, &QTcpSocket::readyRead, _server, nullptr);
      _socket->disconnectFromHost();
      return;
    }
    if (_phase == Phase::Head && _head.empty()) _idle_timer.start(_limits.idle_timeout_ms);
  }

 private:
  enum class Phase { Head, Body, Live, Refused };

  static HttpAnswer _pipelined() {
    return HttpAnswer::detail(400, "Pipelined requests are not supported; send one request at a time");
  }

  void _on_ready_read() {
    if (_phase == Phase::Live || _phase == Phase::Refused) return;
    const QByteArray data = _socket->peek(_socket->bytesAvailable());
    qsizetype i = 0;
    while (i < data.size() && (_phase == Phase::Head || _phase == Phase::Body)) {
      if (_awaiting_answer) {
        // The next request came before this one's answer: Qt never parses
        // it. Sharing a read with the request, the refusal answers both.
        if (_complete_in_this_read) return _refuse(_pipelined());
        _phase = Phase::Refused;
        _refuse_after_answer = true;
        QObject::disconnect(_socket, &QTcpSocket::readyRead, _server, nullptr);
        return;
      }
      if (_phase == Phase::Head) {
        if (_head.empty()) {
          _idle_timer.stop();
          _request_timer.start(_limits.request_timeout_ms);
        }
        const std::size_t before = _head.size();
        const std::size_t room = _limits.max_header_bytes + 1 - std::min(before, _limits.max_header_bytes + 1);
        const auto take = static_cast<qsizetype>(std::min<std::size_t>(room, static_cast<std::size_t>(data.size() - i)));
        _head.append(data.constData() + i, static_cast<std::size_t>(take));
        const auto end = _head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          if (_head.size() > _limits.max_header_bytes)
            return _refuse(HttpAnswer::detail(431, "Request header fields too large"));
          i += take;
          continue;
        }
        const std::size_t head_len = end + 4;
        if (head_len > _limits.max_header_bytes)
          return _refuse(HttpAnswer::detail(431, "Request header fields too large"));
        i += static_cast<qsizetype>(head_len - before);
        if (!_read_head(_head.substr(0, head_len), before)) return;
        _head.clear();
      } else {
        const auto n = static_cast<qsizetype>(std::min<long long>(_body_left, data.size() - i));
        _body_left -= n;
        i += n;
        if (_body_left == 0) _complete();
      }
    }
    _complete_in_this_read = false;
  }

  // Reads the framing of one request head; false when the request was refused.
  bool _read_head(const std::string& head, std::size_t seen_before) {
    std::optional<long long> length;
    bool upgrade = false;
    bool connection_upgrade = false;
    bool connection_close = false;
    std::map<std::string, std::string> headers;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(value_strip(line.substr(0, colon)));
      const std::string value = value_strip(line.substr(colon + 1));
      headers[name] = value;
      if (name == "content-length") {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 12) {
          _refuse(HttpAnswer::detail(400, "Invalid Content-Length"));
          return false;
        }
        // Qt's parser takes the first value: two that differ could frame
        // the body one way here and another way there.
        const long long n = std::stoll(value);
        if (length && *length != n) {
          _refuse(HttpAnswer::detail(400, "Conflicting Content-Length"));
          return false;
        }
        length = n;
      } else if (name == "transfer-encoding") {
        _refuse(HttpAnswer::detail(411, "Content-Length required"));
        return false;
      } else if (name == "upgrade") {
        upgrade = true;
      } else if (name == "connection") {
        for (const std::string& option : connection_options(value)) {
          if (option == "upgrade") connection_upgrade = true;
          if (option == "close") connection_close = true;
        }
      }
    }
    // Qt hands a connection over only when both headers ask for it; any
    // other request stays under the limits.
    upgrade = upgrade && connection_upgrade;
    // HTTP/1.0 (and anything but 1.1) is answered once and closed; 1.1 stays
    // open unless it asks to close.
    const std::string line = head.substr(0, head.find("\r\n"));
    const auto version_at = line.rfind(' ');
    const bool http11 = version_at != std::string::npos && line.substr(version_at + 1) == "HTTP/1.1";
    _close_after = connection_close || !http11;
    if (length.value_or(0) > static_cast<long long>(_limits.max_body_bytes)) {
      _refuse(HttpAnswer::detail(413, "Request body too large"));
      return false;
    }
    if (upgrade) {
      // A WebSocket: taken away from Qt's parser here, on its own paths
      // only; it has no request or idle limits.
      HttpRequest request = _request_of(head.substr(0, head.find("\r\n")));
      request.headers = std::move(headers);
      request.remote = _socket->peerAddress().toString().toStdString();
      _phase = Phase::Live;
      _request_timer.stop();
      _idle_timer.stop();
      HttpAnswer refusal;
      if (!_server->_take_upgrade(_socket, std::move(request), head.size(), seen_before, refusal)) _refuse(refusal);
      return false;
    }
    _body_left = length.value_or(0);
    _phase = Phase::Body;
    if (_body_left == 0) _complete();
    return true;
  }

  // "GET /path?query HTTP/1.1": the method, the path as sent and the query.
  static HttpRequest _request_of(const std::string& line) {
    HttpRequest r;
    const auto sp1 = line.find(' ');
    r.method = line.substr(0, sp1);
    if (sp1 == std::string::npos) return r;
    const auto sp2 = line.find(' ', sp1 + 1);
    const std::string target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = parse_query(std::string_view(target).substr(q + 1));
    return r;
  }

  // The options of a Connection header, lower case: "keep-alive, Upgrade" -> {keep-alive, upgrade}.
  static std::vector<std::string> connection_options(const std::string& value) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= value.size()) {
      const auto comma = value.find(',', at);
      const std::string option = lower(value_strip(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
      if (!option.empty()) out.push_back(option);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return out;
  }

  static std::string value_strip(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
  }

  void _complete() {
    _phase = Phase::Head;
    _awaiting_answer = true;
    _complete_in_this_read = true;
    _request_timer.stop();
    // Idle time runs again once the answer is out (answered()); a handler
    // that never answers still ends with the idle limit.
    _idle_timer.start(_limits.idle_timeout_ms);
  }

  void _refuse(const HttpAnswer& answer) {
    _phase = Phase::Refused;
    _refuse_after_answer = false;
    _request_timer.stop();
    _idle_timer.stop();
    // Qt's parser never reads this connection again.
    QObject::disconnect(_socket, &QTcpSocket::readyRead, _server, nullptr);
    write_raw(*_socket, answer);
    _socket->disconnectFromHost();
  }

  // A connection past its time. Qt's parser drops every connection of a
  // socket it cannot parse (and would then never delete it), so the socket
  // is ended and deleted here, which also frees its place in the limits.
  void _close() {
    if (_phase == Phase::Live) return;
    _phase = Phase::Refused;
    QObject::disconnect(_socket, &QTcpSocket::readyRead, _server, nullptr);
    _socket->abort();
    _socket->deleteLater();
  }

  QTcpSocket* _socket;
  HttpServer* _server;
  HttpLimits _limits;
  Phase _phase = Phase::Head;
  std::string _head;
  long long _body_left = 0;
  bool _close_after = false;           // the request in hand asked to close
  bool _awaiting_answer = false;       // a complete request waits for its answer
  bool _complete_in_this_read = false;  // ... and it completed in the read being looked at
  bool _refuse_after_answer = false;   // a pipelined request waits for the 400
  QTimer _request_timer;
  QTimer _idle_timer;
};

// ---------------------------------------------------------------------------
// The listening socket: connection limits, and a guard on every connection
// before Qt sees it.

class HttpServer::TcpServer : public QTcpServer {
 public:
  TcpServer(HttpServer* http, const HttpLimits& limits) : _http(http), _limits(limits) {}
  int open() const { return _counts->total; }
  std::shared_ptr<const std::atomic<int>> counter() const {
    return std::shared_ptr<const std::atomic<int>>(_counts, &_counts->total);
  }

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    const std::string address = socket->peerAddress().toString().toStdString();
    auto counts = _counts;
    if (counts->total >= _limits.max_connections ||
        counts->per_address[address] >= _limits.max_connections_per_address) {
      socket->abort();
      socket->deleteLater();
      return;
    }
    ++counts->total;
    ++counts->per_address[address];
    QObject::connect(socket, &QObject::destroyed, [counts, address] {
      --counts->total;
      if (--counts->per_address[address] <= 0) counts->per_address.erase(address);
    });
    new Guard(socket, _http, _limits);
    addPendingConnection(socket);
  }

 private:
  struct Counts {
    std::atomic<int> total{0};
    std::map<std::string, int> per_address;
  };
  HttpServer* _http;
  HttpLimits _limits;
  std::shared_ptr<Counts> _counts = std::make_shared<Counts>();
};

// ---------------------------------------------------------------------------

HttpServer::HttpServer(Handler handler, HttpLimits limits)
    : _handler(std::move(handler)), _limits(limits), _pool(std::make_unique<QThreadPool>()),
      _gate(std::make_shared<Gate>()) {
  _pool->setMaxThreadCount(std::max(1, limits.worker_threads));
  _gate->server = this;
}

void HttpServer::set_socket_routes(std::map<std::string, SocketRoute> routes) { _socket_routes = std::move(routes); }

bool HttpServer::_take_upgrade(QTcpSocket* socket, HttpRequest request, std::size_t head_len, std::size_t seen_before,
                               HttpAnswer& refusal) {
  auto route = _socket_routes.find(request.path);
  if (route == _socket_routes.end() || request.method != "GET") {
    refusal = HttpAnswer::detail(404, "Not Found");
    return false;
  }
  const std::string* key = request.header("sec-websocket-key");
  const std::string* version = request.header("sec-websocket-version");
  const std::string* upgrade = request.header("upgrade");
  if (!key || key->empty() || !upgrade || lower(*upgrade) != "websocket") {
    refusal = HttpAnswer::detail(400, "Bad WebSocket handshake");
    return false;
  }
  if (!version || *version != "13") {
    refusal = HttpAnswer::detail(426, "WebSocket version 13 required");
    refusal.headers.emplace_back("Sec-WebSocket-Version", "13");
    return false;
  }
  if (route->second.admit) {
    if (auto refused = route->second.admit(request)) {
      refusal = std::move(*refused);
      return false;
    }
  }
  // Qt's parser never reads this connection again. The head leaves the
  // buffer: what Qt read of it in earlier reads is gone already, unless Qt
  // read it inside a transaction, which goes back first.
  QObject::disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
  if (socket->isTransactionStarted()) {
    socket->rollbackTransaction();
    socket->skip(static_cast<qint64>(head_len));
  } else {
    socket->skip(static_cast<qint64>(head_len - seen_before));
  }
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + websocket_accept(*key) + "\r\n\r\n";
  socket->write(answer.data(), static_cast<qint64>(answer.size()));
  auto* ws = new WebSocketConnection(socket);
  if (route->second.open) route->second.open(*ws, request, *this);
  return true;
}

HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> g(_gate->m);
    _gate->server = nullptr;
  }
  // Actions already running finish; their answers have nowhere to go.
  _pool->waitForDone();
}

bool HttpServer::listen_on(const std::string& host, int port, std::string* error) {
  auto* tcp = new TcpServer(this, _limits);
  QHostAddress address;
  if (!address.setAddress(QString::fromStdString(host))) {
    if (error) *error = "not an address: " + host;
    delete tcp;
    return false;
  }
  if (port < 0 || port > 65535 || !tcp->listen(address, static_cast<quint16>(port))) {
    if (error) *error = port < 0 || port > 65535 ? "port out of range" : tcp->errorString().toStdString();
    delete tcp;
    return false;
  }
  bind(tcp);
  _tcp = tcp;
  return true;
}

int HttpServer::port() const { return _tcp ? _tcp->serverPort() : 0; }

int HttpServer::connection_count() const { return _tcp ? _tcp->open() : 0; }

std::shared_ptr<const std::atomic<int>> HttpServer::connection_counter() const {
  return _tcp ? _tcp->counter() : std::make_shared<const std::atomic<int>>(0);
}

bool HttpServer::wait_for_pool(int timeout_ms) { return _pool->waitForDone(timeout_ms); }

void HttpServer::run_blocking(const Reply& reply, std::function<HttpAnswer()> work) {
  _pool->start([reply, work = std::move(work)] {
    set_current_thread_name("remote-api-worker");
    HttpAnswer answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = HttpAnswer::detail(500, e.what());
    } catch (...) {
      MLOG_ERROR(logger(), "Request work failed: {}", log::current_exception_text());
      answer = HttpAnswer::detail(500, "Internal Server Error");
    }
    reply.send(std::move(answer));
  });
}

bool HttpServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  HttpRequest req;
  req.method = method_text(request.method());
  const QUrl url = request.url();
  req.path = url.path(QUrl::FullyEncoded).toStdString();
  req.query = parse_query(url.query(QUrl::FullyEncoded).toStdString());
  for (const auto& [name, value] : request.headers())
    req.headers[lower(name.toStdString())] = value.toStdString();
  req.body = request.body().toStdString();
  req.remote = request.remoteAddress().toString().toStdString();

  auto state = std::make_shared<Reply::State>();
  state->socket = socket;
  state->responder.emplace(makeResponder(request, socket));
  state->gate = _gate;
  QPointer<QObject> guard =
      socket->findChild<QObject*>(QStringLiteral("morvane-connection-guard"), Qt::FindDirectChildrenOnly);
  state->on_sent = [guard] {
    if (guard) static_cast<Guard*>(guard.data())->answered();
  };
  state->closes = [guard] { return guard && static_cast<Guard*>(guard.data())->closes_after(); };
  Reply reply(state);

  // A CORS preflight: allowed for any origin, method and the headers asked for.
  if (req.method == "OPTIONS" && req.header("access-control-request-method")) {
    HttpAnswer a;
    a.content_type = "text/plain; charset=utf-8";
    a.body = "OK";
    a.headers = {{"Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"},
                 {"Access-Control-Max-Age", "600"},
                 {"Vary", "Origin"}};
    if (const auto* asked = req.header("access-control-request-headers"))
      a.headers.emplace_back("Access-Control-Allow-Headers", *asked);
    reply.send(std::move(a));
    return true;
  }
  try {
    _handler(req, reply);
  } catch (const std::exception& e) {
    MLOG_ERROR(logger(), "Request handler failed: {}", e.what());
    reply.send(HttpAnswer::detail(500, e.what()));
  } catch (...) {
    MLOG_ERROR(logger(), "Request handler failed: {}", log::current_exception_text());
    reply.send(HttpAnswer::detail(500, "Internal Server Error"));
  }
  return true;
}

void HttpServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  auto responder = makeResponder(request, socket);
  const auto a = HttpAnswer::detail(404, "Not Found");
  responder.writeStatusLine(QHttpServerResponder::StatusCode::NotFound);
  responder.writeHeader("Content-Type", "application/json");
  responder.writeHeader("Content-Length", QByteArray::number(static_cast<qlonglong>(a.body.size())));
  for (const auto& [k, v] : cors_headers()) responder.writeHeader(bytes(k), bytes(v));
  responder.writeBody(bytes(a.body));
}

}  // namespace morvane::mobile

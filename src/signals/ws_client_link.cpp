// One connection attempt on the ws-client thread: the socket, its limits and
// the watchdog.
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "common/paths.h"
#include "common/text_format.h"
#include "foundation/endpoint.h"
#include "foundation/machine_id.h"
#include "foundation/settings_api.h"
#include "foundation/ssl_helper.h"
#include "common/value_read.h"
#include "signals/ws_client.h"
#include "signals/ws_client_internal.h"

namespace morvane {

namespace {

// Both texts have the shape the disconnected handler builds below, so a failure found on this side
// reads like a received close code.
constexpr const char* PING_TIMEOUT_FAILURE = "connection_closed code=1011 reason=keepalive ping timeout";
constexpr const char* NO_CLOSE_FRAME_FAILURE = "connection_closed code=1006 reason=";

// 1000 is a normal closure and 1001 a peer going away; an attempt closed with another code counts
// as Failed.
bool clean_close_code(int code) { return code == 1000 || code == 1001; }

}  // namespace

// Runs one attempt from start to end and blocks until it is over. The handlers below share `a`,
// and the first call of finish or end fixes the result and quits the loop. The early returns mark
// the socket closed too, so a thread waiting on the run is not left waiting.
WebSocketClient::AttemptResult WebSocketClient::_connect(const std::shared_ptr<Run>& run) {
  const std::string token = value::strip(value::text_of(_settings.get("device_token", "")));
  if (token.empty()) {
    _mark_fatal("device_token_missing");
    run->mark_socket_closed();
    return {AttemptResult::Kind::Failed, "device_token_missing", false};
  }
  std::string version = value::strip(value::text_of(_settings.get("app_version", APP_VERSION)));
  if (version.empty()) version = APP_VERSION;
  const std::string device_id = _opt.device_id ? _opt.device_id() : get_device_id();

  std::string last_id;
  std::int64_t gen = 0;
  {
    // Both values are copied under one lock so that they belong to the same moment; the network
    // work then runs without it.
    std::lock_guard<std::recursive_mutex> g(_state_lock);
    last_id = _last_signal_id;
    gen = _conn_generation;
  }
  // Tested before the request is built, so the bearer token is not sent to a refused address.
  if (!endpoint::base_allowed(_base)) {
    run->mark_socket_closed();
    return {AttemptResult::Kind::Failed, "signal service address refused (plain text to a remote host)", false};
  }
  QNetworkRequest request(QUrl(QString::fromStdString(ws_connect_url(_base, device_id, last_id))));
  request.setRawHeader("X-Client-Version", QByteArray::fromStdString(version));
  request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token));
  if (header_safe_signal_id(last_id)) request.setRawHeader("X-Last-Signal-Id", QByteArray::fromStdString(last_id));

  MLOG_INFO(_lg, "Connecting to {}... gen={}", endpoint::public_service_name(), gen);

  // The handlers hold references to `a`, which is destroyed before the socket, timer and loop
  // declared ahead of it. That is why the socket's connections are cut before this function
  // returns.
  QEventLoop loop;
  QWebSocket ws;
  QTimer tick;
  // Each tick that does not end the attempt arms the next one, so the sleep can fit the nearest
  // limit.
  tick.setSingleShot(true);
  ws.setSslConfiguration(_opt.ssl ? *_opt.ssl : ssl_helper::get_ssl_context());
  ws.setMaxAllowedIncomingMessageSize(static_cast<quint64>(MAX_MESSAGE_SIZE));
  ws.setMaxAllowedIncomingFrameSize(static_cast<quint64>(MAX_MESSAGE_SIZE));

  Attempt a;
  a.run = run;
  a.gen = gen;
  a.loop = &loop;
  a.ws = &ws;
  a.tick = &tick;
  a.open_deadline = _clock.monotonic() + CONNECT_OPEN_TIMEOUT;

  // An open transport is not yet a session: `_connected` stays false until the welcome message
  // arrives, and the watchdog limits that wait.
  QObject::connect(&ws, &QWebSocket::connected, &loop, [this, &a] {
    if (a.finished) return;
    a.opened = true;
    const double mono = _clock.monotonic();
    a.next_ping = mono + PING_INTERVAL;
    a.next_watchdog = mono + WATCHDOG_INTERVAL;
    _dedup.prune();
    a.run->set([&a] { a.run->socket_closed = false; });
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      // A run that has been replaced must not overwrite the link state of its successor.
      if (_run == a.run) {
        _ws = &a;
        _connected = false;
        _phase = "connecting";
        _last_rx_at = _clock.now();
        _last_welcome_at = _last_heartbeat_at = _last_connected_at = 0;
        _heartbeat_seen_this_session = false;
      }
    }
    MLOG_INFO(_lg, "WebSocket transport open (awaiting welcome) gen={}", a.gen);
    // A stop can arrive during the handshake, so the run is asked again here instead of at the
    // first message.
    if (!_live(*a.run)) _on_stop_requested(*a.run);
  });
  // Serves text and binary frames alike. Once our close has been sent, later messages are dropped.
  // The receive time is stamped before parsing, so even an unreadable frame counts as a sign of
  // life.
  auto on_text = [this, &a](const QString& text) {
    if (a.finished || a.close_sent) return;
    if (!_live(*a.run)) {
      _on_stop_requested(*a.run);
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      _last_rx_at = _clock.now();
    }
    _handle_message(a, text.toStdString());
  };
  QObject::connect(&ws, &QWebSocket::textMessageReceived, &loop, on_text);
  QObject::connect(&ws, &QWebSocket::binaryMessageReceived, &loop,
                   [on_text](const QByteArray& data) { on_text(QString::fromUtf8(data)); });
  QObject::connect(&ws, &QWebSocket::pong, &loop, [&a](quint64, const QByteArray&) { a.pong_deadline = 0; });
  // Before the opening an error decides the attempt: Cancelled when stopping, otherwise Failed.
  // After it, the error is just remembered for the disconnected handler.
  QObject::connect(&ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), &loop, [this, &a](QAbstractSocket::SocketError) {
    if (a.finished) return;
    a.error_seen = true;
    a.error_text = a.ws->errorString().toStdString();
    if (a.opened) return;  // the close that follows decides
    if (a.stopping) {
      a.finish(AttemptResult::Kind::Cancelled, "connect_cancelled");
      return;
    }
    const int status = upgrade_refusal_status(a.error_text);
    if (status == 401 || status == 403) _mark_fatal("websocket_auth_failed_" + std::to_string(status));
    a.end(AttemptResult::Kind::Failed, a.error_text);
  });
  QObject::connect(&ws, &QWebSocket::disconnected, &loop, [this, &a] {
    if (a.finished) return;
    if (!a.opened) {
      if (a.stopping) {
        a.finish(AttemptResult::Kind::Cancelled, "connect_cancelled");
        return;
      }
      a.finish(AttemptResult::Kind::Failed, a.error_text.empty() ? "connection failed" : a.error_text);
      return;
    }
    if (a.stopping) {
      a.finish(AttemptResult::Kind::Normal, "client_stopping");
      return;
    }
    // Example: an error was seen, the code reads 1000 and the reason is empty. The code becomes
    // 1006 and the attempt is Failed, not Normal.
    int code = static_cast<int>(a.ws->closeCode());
    const std::string reason = a.ws->closeReason().toStdString();
    // A dropped transport leaves the code at its normal default; no close frame came.
    if (a.error_seen && clean_close_code(code) && reason.empty()) code = 1006;
    if (clean_close_code(code)) {
      a.finish(AttemptResult::Kind::Normal, "connection_closed");
    } else {
      a.finish(AttemptResult::Kind::Failed,
               "connection_closed code=" + std::to_string(code) + " reason=" + reason);
    }
  });
  // Checks the limits in order of precedence. While stopping, the opening and closing limits are
  // skipped, because the stop has its own deadline.
  QObject::connect(&tick, &QTimer::timeout, &loop, [this, &a] {
    if (a.finished) return;
    const double mono = _clock.monotonic();
    // The stop deadline was taken from the system clock, not from `_clock`, and has to be compared
    // with the same one.
    if (a.stopping && system_clock().monotonic() >= a.stop_deadline) {
      a.end(a.opened ? AttemptResult::Kind::Normal : AttemptResult::Kind::Cancelled,
            a.opened ? "client_stopping" : "connect_cancelled");
      return;
    }
    if (!a.opened && !a.stopping && mono >= a.open_deadline) {
      a.end(AttemptResult::Kind::Failed, "timed out during opening handshake");
      return;
    }
    if (a.close_sent && !a.stopping && mono >= a.close_deadline) {
      a.end(AttemptResult::Kind::Failed, NO_CLOSE_FRAME_FAILURE);
      return;
    }
    if (a.opened && !a.close_sent) {
      if (a.pong_deadline > 0 && mono >= a.pong_deadline) {
        a.end(AttemptResult::Kind::Failed, PING_TIMEOUT_FAILURE);
        return;
      }
      if (mono >= a.next_ping) {
        a.ws->ping();
        // A further ping while one is unanswered keeps the first deadline; moving it each time
        // could put the timeout off.
        if (a.pong_deadline == 0) a.pong_deadline = mono + PING_TIMEOUT;
        a.next_ping = mono + PING_INTERVAL;
      }
      if (!a.watchdog_done && mono >= a.next_watchdog) {
        a.next_watchdog = mono + WATCHDOG_INTERVAL;
        _watchdog_check(a);
        // Closing the socket in the check can raise disconnected at once, which ends the attempt
        // inside the call.
        if (a.finished) return;
      }
    }
    // Sleep until the nearest limit, at most max_tick_ms.
    double next = a.opened ? std::min(a.next_ping, a.next_watchdog) : a.open_deadline;
    if (a.pong_deadline > 0) next = std::min(next, a.pong_deadline);
    if (a.close_sent) next = std::min(next, a.close_deadline);
    // Example: a limit 0.25 s away gives 250 ms if max_tick_ms allows it, and one already past
    // gives 1 ms. max_tick_ms must be at least 1 for the clamp to be valid.
    double ms = std::clamp((next - _clock.monotonic()) * 1000.0, 1.0, static_cast<double>(_opt.max_tick_ms));
    // The stop deadline is not part of `next`, so short sleeps make sure it is noticed soon.
    if (a.stopping) ms = std::min(ms, 50.0);
    a.tick->start(static_cast<int>(std::ceil(ms)));
  });

  // Set before the opening so that a stop request can find the attempt, and cleared once the loop
  // ends so that later calls get null.
  run->attempt = &a;
  ws.open(request);
  tick.start(1);
  // A quit before exec has no effect in Qt, so an attempt that is already finished must not enter
  // the loop.
  if (!a.finished) loop.exec();
  run->attempt = nullptr;
  tick.stop();
  QObject::disconnect(&ws, nullptr, nullptr, nullptr);
  if (ws.state() != QAbstractSocket::UnconnectedState) ws.abort();
  _reset_link_state(*run);
  if (a.result.kind == AttemptResult::Kind::Normal) _transition_to_disconnected(*run, a.result.reason);
  // Comes last, so a thread woken by it finds the link state already reset.
  run->mark_socket_closed();
  return a.result;
}

// Must run on the run's own thread, since it reads `run.attempt`. Repeated calls do nothing. An
// open socket gets a close frame and a time limit, while a handshake still under way is cut at
// once.
void WebSocketClient::_on_stop_requested(Run& run) {
  Attempt* a = run.attempt;
  if (!a || a->finished || a->stopping) return;
  a->stopping = true;
  // The limit falls half a second before the stop budget runs out.
  a->stop_deadline = system_clock().monotonic() + STOP_CLOSE_BUDGET - 0.5;
  if (a->opened) {
    if (!a->close_sent) {
      a->close_sent = true;
      a->ws->close(QWebSocketProtocol::CloseCodeNormal);
    }
    // A long sleep may be running; the restart brings in the short ticks used while stopping.
    a->tick->start(10);
  } else {
    a->end(AttemptResult::Kind::Cancelled, "connect_cancelled");
  }
}

// Qt ends the TCP connection as soon as our close frame is written, without
// waiting for the service's answer; the closing limit bounds a close whose
// writes cannot get out (the attempt then fails as without a close frame).
void WebSocketClient::_close_socket(Attempt& a) {
  // Marked as sent before the close call, so messages delivered from then on are ignored and a
  // second call does nothing. The quick tick afterwards works out the sleep again with the closing
  // limit included.
  if (a.close_sent || a.finished) return;
  a.close_sent = true;
  a.close_deadline = _clock.monotonic() + CLOSE_TIMEOUT;
  a.ws->close(QWebSocketProtocol::CloseCodeNormal);
  if (!a.finished) a.tick->start(1);
}

// True means that the socket took the whole text, not that the service received it. On failure
// `error`, when given, receives a text that is not empty.
bool WebSocketClient::_send_text(Attempt& a, const Json& message, std::string* error) {
  if (a.finished || a.close_sent || a.ws->state() != QAbstractSocket::ConnectedState) {
    if (error) *error = "socket not open";
    return false;
  }
  const std::string text = ws_json_dumps(message);
  const qint64 sent = a.ws->sendTextMessage(QString::fromStdString(text));
  if (sent < static_cast<qint64>(text.size())) {
    if (error) *error = a.ws->errorString().toStdString();
    if (error && error->empty()) *error = "send failed";
    return false;
  }
  a.ws->flush();
  return true;
}

// Copies the link state under the lock and judges the copy. Once the attempt is no longer the
// published one, or has been found stale, `watchdog_done` ends its checks.
void WebSocketClient::_watchdog_check(Attempt& a) {
  std::string phase;
  bool connected = false, hb_seen = false;
  double rx = 0, hb = 0, welcome = 0, attempt_at = 0;
  {
    std::lock_guard<std::recursive_mutex> g(_state_lock);
    if (_ws != &a) {
      a.watchdog_done = true;
      return;
    }
    phase = _phase;
    connected = _connected;
    rx = _last_rx_at;
    hb = _last_heartbeat_at;
    welcome = _last_welcome_at;
    attempt_at = _last_connect_attempt_at;
    hb_seen = _heartbeat_seen_this_session;
  }
  const double now = _clock.now();
  auto stale = [&] {
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      if (_ws == &a) _phase = "stale";
    }
    a.watchdog_done = true;
    _close_socket(a);
  };
  const double welcome_age = welcome > 0 ? now - welcome : 0.0;
  // The welcome wait is measured from the connection attempt, not from the opening of the
  // transport. After the welcome, silence of any kind is judged first. A missing heartbeat counts
  // only when one has been seen in this session, so a service that sends none is not cut off for
  // it.
  if (phase == "connecting" && now - attempt_at > WELCOME_TIMEOUT) {
    MLOG_WARNING(_lg, "WebSocket watchdog: welcome timeout; forcing reconnect");
    stale();
  } else if (connected && now - rx > STALE_RX_SECONDS) {
    MLOG_WARNING(_lg, "WebSocket watchdog: stale RX (last_rx_age={}s, last_welcome_age={}s)", text::fixed(now - rx, 1),
                 text::fixed(welcome_age, 1));
    stale();
  } else if (connected && hb_seen && now - hb > STALE_HEARTBEAT_SECONDS) {
    MLOG_WARNING(_lg, "WebSocket watchdog: stale heartbeat (last_heartbeat_age={}s, session_age={}s)",
                 text::fixed(now - hb, 1), text::fixed(welcome_age, 1));
    stale();
  }
}

}  // namespace morvane

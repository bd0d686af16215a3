// The live socket: the dashboard pushed to the phone every period, from the
// cache, on the server loop. One session per socket, each with its own timer;
// nothing is read from the phone.
#include <QTimer>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/value_read.h"
#include "foundation/config.h"
#include "mobile/controllers.h"
#include "mobile/mobile_cache.h"
#include "mobile/websocket.h"
#include "signals/ws_client.h"

namespace morvane::mobile {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("mobile.live_socket");
  return lg;
}

constexpr int CLOSE_POLICY_VIOLATION = 1008;
constexpr int CLOSE_UNAUTHORIZED = 4001;

Json value_or(const Value& v, Json fallback) { return v ? *v : std::move(fallback); }

// One phone's stream; a child of its connection, so it goes with the socket.
class LiveSession : public QObject {
 public:
  LiveSession(WebSocketConnection& ws, std::string token, const Dispatcher& app, ServerServices services,
              const HttpLimits& limits)
      : QObject(&ws), _ws(ws), _token(std::move(token)), _app(app), _s(std::move(services)),
        _max_unsent(limits.live_max_unsent_bytes) {
    _ws.on_ended = [this] { _on_ended(); };
    connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
    _timer.setInterval(limits.live_period_ms);
  }

  void stream() {
    _streaming = true;
    MLOG_INFO(logger(), "Mobile client connected via WebSocket");
    _tick();
    if (_streaming) _timer.start();
  }

 private:
  void _tick() {
    if (!_streaming) return;
    if (!_ws.is_open()) return _on_ended();
    // A replaced token ends the stream: "New Token" disconnects paired phones.
    if (!_app.token_matches(_token)) {
      MLOG_INFO(logger(), "Mobile live socket closed: its token was replaced");
      _stop();
      return _ws.close(CLOSE_UNAUTHORIZED, "Unauthorized");
    }
    // A phone that does not read: this snapshot is dropped, the next one
    // goes once the earlier ones have left.
    if (static_cast<std::size_t>(_ws.unsent_bytes()) > _max_unsent) return;
    const std::string text = live_snapshot(_s).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!_ws.send_text(text)) {
      MLOG_DEBUG(logger(), "Mobile WS closed: {}", _ws.error_text());
      _stop();
      _ws.close(1011);
    }
  }

  void _stop() {
    _streaming = false;
    _timer.stop();
  }

  void _on_ended() {
    if (_streaming) MLOG_INFO(logger(), "Mobile client disconnected");
    _stop();
  }

  WebSocketConnection& _ws;
  std::string _token;
  const Dispatcher& _app;
  ServerServices _s;
  std::size_t _max_unsent;
  QTimer _timer;
  bool _streaming = false;
};
}  // namespace

Json live_snapshot(const ServerServices& s) {
  const MobileSnapshot snap = s.cache->get_snapshot();
  const std::string mode = value::text_of(s.settings->get("trading_mode", "paper"));
  const double now = s.clock->now();
  Json status{{"ib_connected", s.ib_bridge ? s.ib_bridge->connected() : false},
              {"ws_connected", s.ws_client ? s.ws_client->is_connected() : false},
              {"kill_switch", config::to_bool(s.settings->get("kill_switch", false))},
              {"kill_switch_source", value::strip(value::text_of(s.settings->get("kill_switch_source", "")))},
              {"pause_remaining_sec", pause_remaining_sec(*s.settings, now)},
              {"trading_mode", mode.empty() ? "paper" : mode}};
  return Json{{"type", "snapshot"},
              {"timestamp", phone_instant(now)},
              {"status", std::move(status)},
              {"account", value_or(snap.account, Json::object())},
              {"positions", value_or(snap.positions, Json::array())},
              {"stats", value_or(snap.stats, Json::object())},
              {"orders", value_or(snap.orders, Json::array())},
              {"closed_trades", value_or(snap.closed_trades, Json::array())},
              {"last_rejection", value_or(snap.last_rejection, nullptr)}};
}

void add_live_routes(Dispatcher& d, const ServerServices& s) {
  SocketRoute route;
  // An address over the failed-token limit is refused before the handshake,
  // unless it brings the valid token, as with every request.
  route.admit = [&d](const HttpRequest& r) -> std::optional<HttpAnswer> {
    if (!d.limiter().blocked(r.remote)) return std::nullopt;
    auto token = r.query.find("token");
    if (token != r.query.end() && d.token_matches(token->second)) return std::nullopt;
    return HttpAnswer::detail(429, "Too many invalid tokens; try again later");
  };
  route.open = [&d, s](WebSocketConnection& ws, const HttpRequest& r, HttpServer& server) {
    auto token = r.query.find("token");
    if (token == r.query.end()) return ws.close(CLOSE_POLICY_VIOLATION);
    if (!d.token_matches(token->second)) {
      d.limiter().record_failure(r.remote);
      return ws.close(CLOSE_UNAUTHORIZED, "Unauthorized");
    }
    (new LiveSession(ws, token->second, d, s, server.limits()))->stream();
  };
  d.socket("/ws/live", std::move(route));
}

}  // namespace morvane::mobile

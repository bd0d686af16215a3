/*
 * Runs the phone's HTTP server on a thread of its own and lets other threads start, stop and watch
 * it. start_server builds the routes, then launches a thread that owns the event loop, the server
 * and the heartbeat timer; what both sides need sits in a shared Run. Stopping moves the Run from
 * _server to _dying, and a new start is refused until that thread has ended. _m guards the two
 * slots and is taken before Run::m, which guards the loop pointer and the connection counter.
 */
#include "mobile/remote_api.h"

#include <openssl/rand.h>

#include <QByteArray>
#include <QEventLoop>
#include <QHostAddress>
#include <QTimer>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/logging.h"
#include "common/threads.h"
#include "common/value_read.h"

namespace morvane::mobile {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("mobile.remote_api");
  return lg;
}

// One lock for every check-and-create of the token: the dialog and the
// server never make two (a paired phone would hold a token the server refuses).
std::mutex& token_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string make_access_token() {
  unsigned char raw[32];
  // RAND_bytes returns 1 only on success. On failure the buffer cannot serve as a secret, so no
  // token is made at all.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random bytes for the access token");
  const QByteArray text = QByteArray(reinterpret_cast<const char*>(raw), sizeof raw)
                              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return text.toStdString();
}

std::string _ensure_remote_token(SettingsStore& settings) {
  std::lock_guard<std::mutex> g(token_mutex());
  // A stored token of nothing but spaces counts as missing and is replaced. Otherwise the caller
  // gets the stripped text, while the store keeps its own.
  std::string token = value::strip(value::text_of(settings.get("remote_api_token", "")));
  if (token.empty()) {
    token = make_access_token();
    settings.set("remote_api_token", token);
    MLOG_INFO(logger(), "Generated a new remote API token");
  }
  return token;
}

std::string regenerate_token(SettingsStore& settings) {
  // Sharing the lock with _ensure_remote_token keeps its empty check from overlapping this write,
  // so it cannot overwrite the token stored here with another new one.
  std::lock_guard<std::mutex> g(token_mutex());
  std::string token = make_access_token();
  settings.set("remote_api_token", token);
  MLOG_INFO(logger(), "Remote API token regenerated");
  return token;
}

void _ensure_firewall_rule(int) {}

// Throws before any route exists when a required service is missing. The limiter belongs to
// RemoteApi and goes into the dispatcher of each start, so a restart does not bring in a new one.
std::shared_ptr<Dispatcher> _build_app(const ServerServices& given, FailedTokenLimiter& limiter) {
  if (!given.settings) throw std::invalid_argument("the phone server needs the settings store");
  if (!given.local_db) throw std::invalid_argument("the phone server needs the trade database");
  if (!given.cache) throw std::invalid_argument("the phone server needs the mobile cache");
  ServerServices s = given;
  // Filled in on the copy, so the routes can use s.clock without a null check and the caller's
  // services stay as they were.
  if (!s.clock) s.clock = &system_clock();
  SettingsStore* settings = s.settings;
  // The dispatcher gets a function, not the token itself. Each call reads the settings again, so a
  // regenerated token needs no server restart.
  auto app = std::make_shared<Dispatcher>([settings] { return _ensure_remote_token(*settings); }, limiter);
  add_status_routes(*app, s);
  add_dashboard_routes(*app, s);
  add_settings_routes(*app, s);
  add_action_routes(*app, s);
  add_health_routes(*app, s);
  add_market_data_routes(*app, s);
  add_manual_routes(*app, s);
  add_performance_routes(*app, s);
  add_live_routes(*app, s);
  add_page_routes(*app, s);
  return app;
}

// ---------------------------------------------------------------------------

struct RemoteApi::Run {
  // True from construction, so a run counts as running before its thread has done anything; the
  // Ended guard in the thread clears it.
  std::atomic<bool> alive{true};
  std::atomic<bool> quit{false};
  // 0.0 means no heartbeat: stop_server writes it and is_responsive treats it as not responding.
  std::atomic<double> heartbeat{0.0};
  std::atomic<int> port{0};
  std::mutex m;
  std::shared_ptr<const std::atomic<int>> connections;  // under m
  QEventLoop* loop = nullptr;  // under m
  std::thread thread;

  void request_quit() {
    // Set before the lock is taken. The thread tests quit under m before it publishes its loop, so
    // either it sees the request or the code below sees the loop; a stop that comes early is not
    // lost.
    quit = true;
    std::lock_guard<std::mutex> g(m);
    // Queued, because quit() has to run on the loop's own thread. A call posted before exec() is
    // delivered once the loop turns.
    if (loop) QMetaObject::invokeMethod(loop, [l = loop] { l->quit(); }, Qt::QueuedConnection);
  }
};

RemoteApi::RemoteApi(Clock& clock, RemoteApiOptions options)
    : _clock(clock), _options(options), _limiter(clock, options.token_limits) {}

RemoteApi::~RemoteApi() {
  stop_server();
  std::shared_ptr<Run> dying;
  {
    std::lock_guard<std::mutex> g(_m);
    // Taken out of the slot under the lock, so the wait below does not hold _m.
    dying = std::move(_dying);
  }
  if (!dying) return;
  // Its routes use the services; give it a while to end before they go.
  for (int i = 0; i < 1000 && dying->alive; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Reached after about 10 seconds at the latest: 1000 waits of 10 ms.
  if (!dying->alive) {
    if (dying->thread.joinable()) dying->thread.join();
  } else {
    MLOG_ERROR(logger(), "Remote API server thread did not end; leaving it to the process exit");
    // Destroying a joinable std::thread terminates the process, so a thread that did not end must
    // be let go. It holds its own reference to the Run.
    if (dying->thread.joinable()) dying->thread.detach();
  }
}

// Empties the slot only when its thread has ended; a live run stays. The join must come before the
// reset, because a Run freed with a joinable thread would terminate the process.
void RemoteApi::_reap(std::shared_ptr<Run>& slot) {
  if (slot && !slot->alive) {
    if (slot->thread.joinable()) slot->thread.join();
    slot.reset();
  }
}

std::optional<ServerAddress> RemoteApi::start_server(const ServerServices& services, const std::string& host,
                                                     int port) {
  std::lock_guard<std::mutex> g(_m);
  _reap(_server);  // a server whose loop ended (a taken port, a crash)
  if (_server) {
    MLOG_WARNING(logger(), "Remote API server already running");
    return std::nullopt;
  }
  if (_dying && _dying->alive) {
    MLOG_INFO(logger(),
              "start_server: old server thread still alive — port not free yet. Skipping start; watchdog will "
              "retry on next tick.");
    return std::nullopt;
  }
  // From here _dying is empty, so the next stop_server cannot overwrite a Run whose thread was not
  // joined.
  _reap(_dying);
  // _build_app makes the same check, but the port is read from the settings before it is called.
  if (!services.settings) throw std::invalid_argument("the phone server needs the settings store");
  if (port == 0)
    port = static_cast<int>(value::whole_or(services.settings->get("remote_api_port", DEFAULT_REMOTE_API_PORT),
                                            DEFAULT_REMOTE_API_PORT, 0));
  _ensure_firewall_rule(port);
  std::shared_ptr<Dispatcher> app = _build_app(services, _limiter);
  // The server's configuration: a host or port it could never listen on is
  // the caller's error, not a thread that ends at once.
  if (QHostAddress probe; !probe.setAddress(QString::fromStdString(host)))
    throw std::invalid_argument("the phone server cannot listen on " + host + ": not an IP address");
  if (port < 1 || port > 65535) throw std::invalid_argument("the phone server's port is out of range");

  auto run = std::make_shared<Run>();
  // Stamped before the thread starts, so is_responsive() does not report a frozen server while it
  // is still binding.
  run->heartbeat = _clock.now();
  Clock* clock = &_clock;
  const RemoteApiOptions options = _options;
  run->thread = start_thread("remote-api", [run, app, host, port, clock, options] {
    // Declared outside the try, so it is destroyed after the server and the loop. When alive turns
    // false the port has been given up, which start_server relies on; early returns pass through
    // it too.
    struct Ended {
      Run& r;
      ~Ended() { r.alive = false; }
    } ended{*run};
    try {
      MLOG_INFO(logger(), "Remote API server starting on {}:{}", host, port);
      QEventLoop loop;
      {
        std::lock_guard<std::mutex> lk(run->m);
        if (run->quit) return;
        run->loop = &loop;
      }
      // The handler needs the server that is being constructed with it. The pointer is filled in
      // right after construction and before listen_on, so a request finds it set.
      HttpServer* server_ref = nullptr;
      HttpServer server([app, &server_ref](const HttpRequest& r, const Reply& reply) {
        app->dispatch(r, reply, *server_ref);
      }, options.limits);
      server_ref = &server;
      server.set_socket_routes(app->socket_routes());
      std::string error;
      if (!server.listen_on(host, port, &error)) {
        // start_server does not wait for the bind, so its caller may already hold an address. This
        // failure shows only here and in is_running().
        MLOG_ERROR(logger(), "Remote API server could not listen on {}:{}: {}", host, port, error);
        std::lock_guard<std::mutex> lk(run->m);
        run->loop = nullptr;
        return;
      }
      run->port = server.port();
      {
        std::lock_guard<std::mutex> lk(run->m);
        run->connections = server.connection_counter();
      }
      // The loop's heartbeat: a stamp now and every period while the loop turns.
      QTimer beat;
      // The timer fires only while the loop handles events, so a blocked handler stops the stamps.
      // By default they come every 5 seconds against a limit of 20, which tolerates a few late
      // ones.
      QObject::connect(&beat, &QTimer::timeout, [run, clock] { run->heartbeat = clock->now(); });
      run->heartbeat = clock->now();
      beat.start(options.heartbeat_period_ms);
      // A stop that arrived during the bind skips the loop altogether.
      if (!run->quit) loop.exec();
      {
        std::lock_guard<std::mutex> lk(run->m);
        // Cleared under m before the loop goes out of scope, so a later request_quit does not post
        // to a destroyed object.
        run->loop = nullptr;
      }
      beat.stop();
      MLOG_INFO(logger(), "Remote API server stopped");
    } catch (...) {
      MLOG_ERROR(logger(), "CRITICAL: Remote API server thread crashed unexpectedly!: {}",
                 log::current_exception_text());
    }
  });
  _server = run;
  const int count = ++_restart_count;
  // The port is remembered, so a later start with port 0 uses it again.
  services.settings->set_many(Json{{"remote_api_port", port}, {"remote_api_enabled", true}});
  MLOG_INFO(logger(), "Remote API server started on port {} (start #{})", port, count);
  return ServerAddress{host, port};
}

void RemoteApi::stop_server() {
  std::lock_guard<std::mutex> g(_m);
  if (!_server) return;
  _server->request_quit();
  _server->heartbeat = 0.0;
  // Kept rather than dropped, so that the next start or the destructor can join the thread.
  _dying = std::move(_server);
}

bool RemoteApi::is_running() const {
  std::lock_guard<std::mutex> g(_m);
  // A server that ended by itself stays in _server until the next start reaps it, so a filled slot
  // alone proves nothing.
  return _server && _server->alive;
}

bool RemoteApi::is_dying() const {
  std::lock_guard<std::mutex> g(_m);
  return !_server && _dying && _dying->alive;
}

bool RemoteApi::is_responsive() const {
  std::lock_guard<std::mutex> g(_m);
  if (!_server || !_server->alive) return false;
  const double beat = _server->heartbeat;
  // With the default limit of 20 seconds, a stamp at 1000 still counts at 1019 but not at 1020.
  return beat != 0.0 && _clock.now() - beat < _options.heartbeat_stale_sec;
}

int RemoteApi::open_connections() const {
  std::lock_guard<std::mutex> g(_m);
  if (!_server) return 0;
  std::lock_guard<std::mutex> lk(_server->m);
  // The counter is handed over only after the bind; until then the answer is 0.
  return _server->connections ? _server->connections->load() : 0;
}

int RemoteApi::listening_port() const {
  std::lock_guard<std::mutex> g(_m);
  return _server && _server->alive ? _server->port.load() : 0;
}

}  // namespace morvane::mobile

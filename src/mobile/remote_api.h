#pragma once
// The phone server's lifecycle: one server at a time on its own thread
// `remote-api` with its own event loop, the access token that guards it, and
// the loop heartbeat by which the window tells a frozen server from a working
// one. The composition root holds one RemoteApi for the process.
//
//   RemoteApi api(clock);
//   auto where = api.start_server(services);   // nullopt: one runs or is still ending
//   api.is_running(); api.is_responsive();     // memory reads, cheap on every tick
//   api.stop_server();                          // returns at once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "foundation/settings_api.h"
#include "mobile/controllers.h"
#include "mobile/dispatcher.h"
#include "mobile/http_server.h"
#include "mobile/server_limits.h"

namespace morvane::mobile {

// The current access token; when none is stored one is made and stored first.
// Check and creation happen under one lock, so two callers never make two.
std::string _ensure_remote_token(SettingsStore& settings);
// A new token in place of the old one, which fails from the next request on.
std::string regenerate_token(SettingsStore& settings);
// 32 random bytes as URL-safe Base64 without "=" (43 characters).
std::string make_access_token();

// The firewall rule the phone needs to reach the port: nothing to do on Linux.
void _ensure_firewall_rule(int port);

// Builds the application: every route over the services of one start.
std::shared_ptr<Dispatcher> _build_app(const ServerServices& services, FailedTokenLimiter& limiter);

struct ServerAddress {
  std::string host;
  int port = 0;
};

class RemoteApi {
 public:
  explicit RemoteApi(Clock& clock = system_clock(), RemoteApiOptions options = {});
  // Ends the server threads (bounded wait); the services they use outlive it.
  ~RemoteApi();
  RemoteApi(const RemoteApi&) = delete;
  RemoteApi& operator=(const RemoteApi&) = delete;

  // Starts a server on host:port (port 0: the `remote_api_port` setting,
  // 8095 when unset). Returns where, or nullopt when one still runs or a
  // stopped one is still ending. A failure to build the application throws
  // (nothing counted, nothing stored); a port that cannot be bound ends the
  // server's thread, and is_running() turns false.
  std::optional<ServerAddress> start_server(const ServerServices& services, const std::string& host = "0.0.0.0",
                                            int port = 0);
  // Asks the running server to leave its loop and returns at once.
  void stop_server();

  bool is_running() const;
  bool is_dying() const;
  bool is_responsive() const;
  int get_restart_count() const { return _restart_count.load(); }
  // The port the running server listens on; 0 until it is bound.
  int listening_port() const;
  // Connections the running server holds open.
  int open_connections() const;

  FailedTokenLimiter& limiter() { return _limiter; }

 private:
  struct Run;
  void _reap(std::shared_ptr<Run>& slot);  // caller holds _m

  Clock& _clock;
  RemoteApiOptions _options;
  FailedTokenLimiter _limiter;
  mutable std::mutex _m;
  std::shared_ptr<Run> _server;  // the running server's thread
  std::shared_ptr<Run> _dying;   // the last stopped one, until it has ended
  std::atomic<int> _restart_count{0};
};

}  // namespace morvane::mobile

#pragma once
// The one secure WebSocket link to the signal service. It runs on its own
// `ws-client` thread with its own Qt event loop: every socket operation happens
// there, other threads post to it. The link counts as connected only once the
// service's welcome has arrived; it reconnects with a jittered backoff and a
// circuit breaker until it is stopped or a fatal condition ends reconnecting.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QSslConfiguration>

#include "common/clock.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/threads.h"
#include "foundation/settings_api.h"
#include "signals/signal_deduplicator.h"
#include "signals/ws_frames.h"

namespace morvane {

// The HTTP status of a refused upgrade, read from the socket's error text
// (Qt does not expose it); 0 when the text names none.
int upgrade_refusal_status(std::string_view error_text);

// Whether a last signal id may travel in the X-Last-Signal-Id header: 1 to 128
// visible ASCII characters.
bool header_safe_signal_id(std::string_view id);

// The link's URL for a base, a device id and the last signal id (empty: none);
// both query values percent-encoded.
std::string ws_connect_url(std::string_view base, std::string_view device_id, std::string_view last_signal_id);

class WebSocketClient {
 public:
  static constexpr int MAX_PENDING_ACKS = 100;
  static constexpr double CONNECT_OPEN_TIMEOUT = 20;
  static constexpr double WELCOME_TIMEOUT = 20;
  static constexpr double STALE_RX_SECONDS = 70;
  static constexpr double STALE_HEARTBEAT_SECONDS = 75;
  static constexpr double WATCHDOG_INTERVAL = 5;
  static constexpr double MAX_BACKOFF = 30;
  static constexpr int CIRCUIT_BREAKER_THRESHOLD = 100;
  static constexpr double CIRCUIT_BREAKER_SLEEP = 300;
  static constexpr double PING_INTERVAL = 20;
  static constexpr double PING_TIMEOUT = 10;
  static constexpr std::int64_t MAX_MESSAGE_SIZE = 65536;
  static constexpr double CLOSE_TIMEOUT = 10;
  // A connection that lived longer counts as a success for the backoff.
  static constexpr double HEALTHY_CONNECTION_SECONDS = 60;
  static constexpr double CRASH_RESTART_DELAY = 5;
  // stop(): at most this long for the socket's close, and as long for the join.
  static constexpr double STOP_CLOSE_BUDGET = 3;
  static constexpr double STOP_JOIN_BUDGET = 3;

  struct Options {
    // Base address of the service (wss://host, or ws:// on loopback only).
    // Empty: the built-in address.
    std::string base_url;
    // Empty: get_device_id().
    std::function<std::string()> device_id;
    // Clock of every limit, age and wait; nullptr: the system clock.
    Clock* clock = nullptr;
    // Empty: the shared verified TLS configuration.
    std::optional<QSslConfiguration> ssl;
    // Longest real wait between two looks at the clock while a socket is open
    // (tests with a manually driven clock use a few milliseconds).
    int max_tick_ms = 1000;
    // Seed of the jitter; 0: random.
    std::uint64_t jitter_seed = 0;
  };

  // device_token and app_version are read from `settings`, which must outlive
  // the client.
  explicit WebSocketClient(const SettingsReader& settings);
  WebSocketClient(const SettingsReader& settings, Options options);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Starts the ws-client thread unless it runs; clears a fatal state.
  void start();
  void connect() { start(); }
  // Closes the socket (at most 3 s) and joins the thread (at most 3 s). No
  // on_disconnected is raised once stop has begun.
  void stop();
  void disconnect() { stop(); }

  bool is_connected() const;
  bool connected() const { return is_connected(); }
  // True from start until stop (the health check reads it with thread_alive).
  bool is_running() const;
  bool thread_alive() const;

  // The link's health record; every age in seconds, null when never.
  Json get_diagnostics() const;

  // Sends or queues one acknowledgement: type "ack", signal_id, status, then
  // the keys of `extra` in their order. Returns at once, never throws.
  void send_ack(const std::string& signal_id, const std::string& status, const Json& extra = Json::object());
  std::vector<Json> snapshot_pending_acks() const;
  // Sends the messages over the open, connected socket on the ws-client thread
  // and waits at most `budget_seconds`; the pending list is left as it is.
  // Returns how many were accepted by the socket (orderly shutdown).
  int send_over_open_socket(const std::vector<Json>& messages, double budget_seconds);

  // Callbacks, all raised on the ws-client thread; assign before start.
  std::function<void()> on_connected;
  std::function<void(const std::string& reason)> on_disconnected;
  std::function<void(const Json& signal)> on_signal;
  std::function<void(const Json& message)> on_welcome;
  std::function<void(const Json& message)> on_error;
  std::function<void(const Json& message)> on_force_disconnect;
  std::function<void(const Json& message)> on_update_required;
  std::function<void(const Json& message)> on_strategies_updated;

  // One connection on the ws-client thread (ws_client_link.cpp).
  struct Attempt;
  // One run of the thread, from start to its stop; a thread that outlives its
  // join keeps its own run and never touches the next one's state.
  struct Run;
  // The thread's call box for one pass (ws_client_internal.h).
  struct Loop;

 private:
  struct AttemptResult {
    enum class Kind { Normal, Failed, Cancelled } kind = Kind::Normal;
    std::string reason;
    bool shutdown_notice = false;  // the service announced its restart on this connection
  };

  // ws_client.cpp: life cycle and loops.
  void _run_loop(std::shared_ptr<Run> run);
  // The end of a run, however its thread ended: link down, run done.
  void _end_run(Run& run);
  void _connect_loop(const std::shared_ptr<Run>& run);
  bool _live(const Run& run) const;
  bool _current(const Run& run) const;
  bool _wait(const Run& run, double seconds);
  double _jitter(double backoff);
  void _transition_to_disconnected(const Run& run, const std::string& reason);
  void _mark_fatal(const std::string& reason);
  // The fatal reason, empty while no fatal state is set.
  std::string _fatal_reason_now() const;
  // Link down (connected false, no socket, phase "disconnected"), when `run` is current.
  void _reset_link_state(const Run& run);
  void _guard(const char* name, const std::function<void()>& fn);

  // ws_client_link.cpp: one connection attempt.
  AttemptResult _connect(const std::shared_ptr<Run>& run);
  void _watchdog_check(Attempt& a);
  void _close_socket(Attempt& a);
  void _on_stop_requested(Run& run);
  bool _send_text(Attempt& a, const Json& message, std::string* error);

  // ws_client_messages.cpp: the protocol.
  void _handle_message(Attempt& a, const std::string& text);
  void _handle_signal(const Json& message);
  void _flush_pending_acks(Attempt& a);
  void _close_from_handler(Attempt& a);
  void _queue_ack(const Json& message);
  void _post_ack(const Json& message, const std::string& short_id);

  const SettingsReader& _settings;
  Options _opt;
  Clock& _clock;
  std::string _base;
  log::Logger _lg;

  std::thread _thread;
  ParkedThreads _stragglers;  // threads that outlived their join
  std::shared_ptr<Run> _run;
  bool _running = false;
  bool _connected = false;
  Loop* _loop = nullptr;      // lives on the ws-client thread for one pass
  Attempt* _ws = nullptr;     // the open socket's attempt, ws-client thread only
  SignalDeduplicator _dedup;
  std::vector<Json> _pending_acks;
  mutable std::mutex _ack_lock;
  mutable std::recursive_mutex _state_lock;
  Event _stop_event;
  bool _disconnect_notified = false;
  bool _fatal_error = false;
  std::string _fatal_reason;
  std::string _phase = "disconnected";
  double _last_connect_attempt_at = 0;
  double _last_connected_at = 0;
  double _last_welcome_at = 0;
  double _last_rx_at = 0;
  double _last_heartbeat_at = 0;
  double _last_disconnect_at = 0;
  std::string _last_disconnect_reason;
  bool _heartbeat_seen_this_session = false;
  std::string _last_signal_id;
  double _last_signal_at = 0;
  std::int64_t _conn_generation = 0;

  std::mutex _rng_lock;
  std::mt19937_64 _rng;
};

}  // namespace morvane

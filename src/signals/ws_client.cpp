/*
 * Keeps the WebSocket link alive from a thread of its own: start() creates a Run and a thread for
 * it, _run_loop() gives each pass a fresh Loop, and _connect_loop() makes one attempt after
 * another with waits between them. Link state is shared under _state_lock, and methods acting for
 * a run first check that it is still the current one, so a thread left over from an earlier start
 * cannot disturb its successor. Other threads reach the socket's thread by posting calls to the
 * Loop. stop() signals the run, waits within fixed budgets and parks a thread that does not finish
 * in time.
 */
#include "signals/ws_client.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <regex>

#include "common/text_format.h"
#include "common/threads.h"
#include "foundation/endpoint.h"
#include "signals/ws_client_internal.h"

namespace morvane {

namespace {

// Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the first
// test, as large ones the second. Space (0x20) is excluded too.
bool visible_ascii(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

WebSocketClient::Loop::~Loop() {
  // Declared before the lock guard, so the dropped calls are destroyed after the mutex is
  // released; their destructors may run code that must not meet a held _m.
  std::deque<std::function<void()>> left;
  std::lock_guard<std::mutex> g(_m);
  left.swap(_calls);
}

void WebSocketClient::Loop::post(std::function<void()> call) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(_m);
    _calls.push_back(std::move(call));
    // One wake-up event serves every call queued until the loop drains: three quick posts put
    // three calls in the queue but a single event. The flag changes under the same lock as the
    // queue, so no call is left without a wake-up.
    wake = !_woken;
    _woken = true;
  }
  if (wake) QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

bool WebSocketClient::Loop::event(QEvent* e) {
  // Any event drains: the wake-up's own fields are Qt's and stay unread.
  std::deque<std::function<void()>> batch;
  {
    // The queue is swapped out under the lock and run after its release, so a call may itself
    // post. Since _woken is already cleared, such a post raises a new event and runs in a later
    // batch.
    std::lock_guard<std::mutex> g(_m);
    batch.swap(_calls);
    _woken = false;
  }
  for (auto& call : batch) call();
  return QObject::event(e);
}

int upgrade_refusal_status(std::string_view error_text) {
  // Qt words a refused upgrade as "... Unhandled http status code: 401 (Unauthorized)."
  static const std::regex re(R"(status code:?\s*(\d{3}))", std::regex::icase);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(error_text.begin(), error_text.end(), m, re)) return 0;
  // The pattern admits exactly three digits, so the conversion cannot fail or overflow.
  return std::stoi(m[1].str());
}

bool header_safe_signal_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), visible_ascii);
}

std::string ws_connect_url(std::string_view base, std::string_view device_id, std::string_view last_signal_id) {
  std::string url = endpoint::ws_endpoint_of(base, device_id);
  if (!last_signal_id.empty()) {
    // The endpoint may already carry a query: with one the resume value is added as
    // "&resume_after=...", without one as "?resume_after=...".
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "resume_after=" + endpoint::percent_encode(last_signal_id);
  }
  return url;
}

WebSocketClient::WebSocketClient(const SettingsReader& settings) : WebSocketClient(settings, Options{}) {}

WebSocketClient::WebSocketClient(const SettingsReader& settings, Options options)
    : _settings(settings),
      _opt(std::move(options)),
      _clock(_opt.clock ? *_opt.clock : system_clock()),
      _base(_opt.base_url.empty() ? endpoint::get_wss_url() : _opt.base_url),
      _lg(log::get("core.ws_client")),
      _dedup(_clock) {
  // A nonzero seed makes the jitter sequence repeatable; otherwise two random_device draws fill
  // the upper and lower 32 bits of the seed.
  if (_opt.jitter_seed != 0) {
    _rng.seed(_opt.jitter_seed);
  } else {
    std::random_device rd;
    _rng.seed((static_cast<std::uint64_t>(rd()) << 32) | rd());
  }
}

WebSocketClient::~WebSocketClient() {
  stop();
  // Parked threads still use this object's members, so destruction has to wait for them even after
  // stop() has used up its budgets.
  _stragglers.join_all();
}

bool WebSocketClient::_current(const Run& run) const {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  return _run.get() == &run;
}

// True only while the run is the current one and nobody has asked it to stop. The loops test it
// after each attempt and wait, which is how a replaced or stopped run finds its way out.
bool WebSocketClient::_live(const Run& run) const {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  return _run.get() == &run && _running && !run.stop_requested() && !_stop_event.is_set();
}

// Sleeps on the run's own condition variable, so a stop request cuts the wait short; true means
// stop was requested, false that the time ran out. The const_cast is needed just to lock and wait
// through a const Run.
bool WebSocketClient::_wait(const Run& run, double seconds) {
  auto& r = const_cast<Run&>(run);
  std::unique_lock<std::mutex> lk(r.m);
  return _clock.wait_for(lk, r.cv, seconds, [&r] { return r.stop; });
}

double WebSocketClient::_jitter(double backoff) {
  std::lock_guard<std::mutex> g(_rng_lock);
  // Jitter grows with the backoff up to one second: backoff 1 adds up to 0.2 s, 4 up to 0.8 s, and
  // 8 would give 1.6 s but is capped at 1 s.
  std::uniform_real_distribution<double> d(0.0, std::min(1.0, 0.2 * backoff));
  return d(_rng);
}

// Contains whatever a callback throws, so that a failing handler costs a log line and does not
// unwind the link's thread.
void WebSocketClient::_guard(const char* name, const std::function<void()>& fn) {
  (void)name;
  try {
    fn();
  } catch (const std::exception& e) {
    MLOG_WARNING(_lg, "WebSocket callback error: {}", std::string(e.what()));
  } catch (...) {
    MLOG_WARNING(_lg, "WebSocket callback error: {}", log::current_exception_text());
  }
}

void WebSocketClient::_mark_fatal(const std::string& reason) {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  _fatal_error = true;
  // The reason must not be empty, because _fatal_reason_now() uses an empty text to say that no
  // fatal state is set.
  _fatal_reason = reason.empty() ? "fatal_websocket_error" : reason;
}

void WebSocketClient::_reset_link_state(const Run& run) {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  if (_run.get() != &run) return;
  _connected = false;
  _ws = nullptr;
  _phase = "disconnected";
}

// Records the drop and raises on_disconnected at most once until _disconnect_notified is cleared,
// as start() does. Repeated calls still refresh the time and reason but log nothing when the link
// is already down. The reason is redacted first because it goes to the log, the diagnostics and
// the callback alike.
void WebSocketClient::_transition_to_disconnected(const Run& run, const std::string& reason_in) {
  const std::string reason = endpoint::redact_text(reason_in);
  bool notify = false;
  {
    std::lock_guard<std::recursive_mutex> g(_state_lock);
    if (_run.get() != &run) return;
    const bool already_down = _phase == "disconnected" && !_connected && _ws == nullptr;
    _last_disconnect_at = _clock.now();
    _last_disconnect_reason = reason.empty() ? "unknown_disconnect" : reason;
    _connected = false;
    _ws = nullptr;
    _phase = "disconnected";
    if (!already_down) MLOG_WARNING(_lg, "WebSocket disconnected: {}", reason);
    if (!_stop_event.is_set() && !run.stop_requested() && !_disconnect_notified) {
      _disconnect_notified = true;
      notify = true;
    }
  }
  // Raised after the lock scope above has ended, so a slow handler does not block other threads
  // that ask for the link's state.
  if (notify && on_disconnected) _guard("on_disconnected", [&] { on_disconnected(reason); });
}

void WebSocketClient::start() {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  // A run idling in a fatal state still counts as running and returns here as well; leaving that
  // state takes stop() first, then start().
  if (_running && _run && !_run->is_done() && _thread.joinable()) return;
  if (_thread.joinable()) {
    if (_run && _run->is_done()) {
      _thread.join();
    } else {
      // The old thread is still busy: it is told to stop and parked instead of joined, since
      // waiting here would hold _state_lock, which that thread needs in order to finish.
      if (_run) _run->request_stop();
      _stragglers.park(std::move(_thread));
    }
  }
  _running = true;
  _connected = false;
  _fatal_error = false;
  _fatal_reason.clear();
  _phase = "disconnected";
  _stop_event.clear();
  _disconnect_notified = false;
  // A fresh Run for each start gives the identity that _live() and the state changes compare. The
  // thread's lambda holds its own shared_ptr, so the Run outlives its replacement in _run.
  auto run = std::make_shared<Run>();
  _run = run;
  _thread = start_thread("ws-client", [this, run] { _run_loop(run); });
  MLOG_INFO(_lg, "WebSocket client thread started");
}

// Signals under the lock, then waits without it, because the client thread takes _state_lock on
// its way out. The two waits have separate budgets of 3 s, so with an open socket a stop can take
// about 6 s.
void WebSocketClient::stop() {
  std::shared_ptr<Run> run;
  std::thread thread;
  bool socket_open = false;
  {
    std::lock_guard<std::recursive_mutex> g(_state_lock);
    _running = false;
    _connected = false;
    _phase = "stopping";
    _stop_event.set();
    run = _run;
    thread = std::move(_thread);
    if (run) run->request_stop();
    socket_open = _ws != nullptr && _loop != nullptr;
    // Posting while holding the lock keeps the Loop alive: _run_loop() clears _loop under this
    // same lock before it deletes the object.
    if (_loop && run) _loop->post([this, run] { _on_stop_requested(*run); });
  }
  // The budgets run on the system clock even when the options supply another one; a manually
  // driven clock might never advance and the wait would not end.
  Clock& real = system_clock();
  if (run && socket_open) {
    std::unique_lock<std::mutex> lk(run->m);
    real.wait_for(lk, run->cv, STOP_CLOSE_BUDGET, [&] { return run->socket_closed || run->done; });
  }
  if (thread.joinable()) {
    bool done = false;
    {
      std::unique_lock<std::mutex> lk(run->m);
      done = real.wait_for(lk, run->cv, STOP_JOIN_BUDGET, [&] { return run->done; });
    }
    if (done) {
      try {
        thread.join();
      } catch (const std::exception& e) {
        MLOG_WARNING(_lg, "WebSocket thread join failed: {}", std::string(e.what()));
      }
    } else {
      MLOG_WARNING(_lg, "WebSocket client thread did not stop within 3 seconds");
      _stragglers.park(std::move(thread));
    }
  }
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  // A start() from another thread may have installed a new run during the waits; its state must
  // then be left alone.
  if (_run == run) {
    _connected = false;
    _phase = "disconnected";
    _ws = nullptr;
    _loop = nullptr;
  }
}

bool WebSocketClient::is_connected() const {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  return _connected;
}

bool WebSocketClient::is_running() const {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  return _running;
}

bool WebSocketClient::thread_alive() const {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  return _thread.joinable() && _run && !_run->is_done();
}

Json WebSocketClient::get_diagnostics() const {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  const double now = _clock.now();
  // Zero stands for "never happened" in the time fields and becomes null; otherwise the age is now
  // minus the stamp, so 100 at time 130 gives 30.
  auto age = [now](double at) -> Json { return at == 0 ? Json(nullptr) : Json(now - at); };
  Json d = Json::object();
  d["running"] = _running;
  d["connected"] = _connected;
  d["phase"] = _phase;
  d["fatal_error"] = _fatal_error;
  d["fatal_reason"] = _fatal_reason;
  d["last_connect_attempt_age"] = age(_last_connect_attempt_at);
  d["last_connected_age"] = age(_last_connected_at);
  d["last_welcome_age"] = age(_last_welcome_at);
  d["last_rx_age"] = age(_last_rx_at);
  d["last_heartbeat_age"] = age(_last_heartbeat_at);
  d["last_disconnect_age"] = age(_last_disconnect_at);
  d["last_disconnect_reason"] = _last_disconnect_reason;
  d["last_signal_id"] = _last_signal_id;
  d["last_signal_age"] = age(_last_signal_at);
  {
    // Taken while _state_lock is held. Code that needs both locks has to keep this order, or two
    // threads could each wait for the other.
    std::lock_guard<std::mutex> a(_ack_lock);
    d["pending_ack_count"] = _pending_acks.size();
  }
  d["conn_generation"] = _conn_generation;
  d["heartbeat_seen_this_session"] = _heartbeat_seen_this_session;
  return d;
}

void WebSocketClient::_run_loop(std::shared_ptr<Run> run) {
  // However the body ends, an exception that ends the thread included, the
  // link reads down and the run done: the window's health check then sees a
  // dead thread and may restart it.
  struct End {
    WebSocketClient& client;
    Run& run;
    ~End() { client._end_run(run); }
  } end{*this, *run};
  while (_live(*run)) {
    // Created on the client thread because a QObject's events are delivered on the thread it
    // belongs to; calls posted from elsewhere therefore run here.
    auto* loop_obj = new Loop();
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      if (_run == run) _loop = loop_obj;
    }
    bool crashed = false;
    try {
      _connect_loop(run);
    } catch (...) {
      auto [type, text] = log::describe_exception(std::current_exception());
      MLOG_CRITICAL(_lg, "WebSocket client thread crashed with {}: {}. Restarting event loop in 5s...", type, text);
      _transition_to_disconnected(*run, "thread_crash:" + text);
      crashed = true;
    }
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      // Cleared before the delete below, so that no other thread can pick up a pointer to a Loop
      // that is about to go.
      if (_loop == loop_obj) _loop = nullptr;
    }
    // Sends still posted to this pass are dropped with it; each puts its
    // acknowledgement back in the pending list.
    delete loop_obj;
    _reset_link_state(*run);
    if (crashed) {
      // A crash is retried after a pause instead of ending the thread; a stop during the pause
      // ends it at once and the loop condition then fails.
      if (_live(*run)) _wait(*run, CRASH_RESTART_DELAY);
      continue;
    }
    bool fatal = false;
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      fatal = _fatal_error;
    }
    // Waiting instead of returning keeps thread_alive() true, so a fatal state does not look like
    // a dead thread.
    if (fatal) {
      // Idle until stop: only stop and start clear a fatal state.
      while (!_wait(*run, 3600)) {
      }
      break;
    }
  }
}

void WebSocketClient::_end_run(Run& run) {
  {
    std::lock_guard<std::recursive_mutex> g(_state_lock);
    if (_run.get() == &run) {
      _connected = false;
      _ws = nullptr;
      _loop = nullptr;
      _phase = "disconnected";
    }
  }
  // Marked last and outside the lock: start() joins a finished thread while holding _state_lock,
  // so a run that reads as done must not need that lock any more.
  run.mark_done();
}

std::string WebSocketClient::_fatal_reason_now() const {
  std::lock_guard<std::recursive_mutex> g(_state_lock);
  return _fatal_error ? _fatal_reason : std::string();
}

// Returns when the run is no longer live or a fatal reason is set, and _run_loop() tells the two
// apart. In between, each attempt ends in an immediate reconnect, a jittered backoff or the long
// circuit-breaker sleep.
void WebSocketClient::_connect_loop(const std::shared_ptr<Run>& run) {
  int backoff = 1;
  int failures = 0;
  // A restart notice buys one reconnect at once; a service that keeps
  // announcing restarts on short connections gets the backoff again.
  bool shutdown_reconnect_used = false;
  while (_live(*run)) {
    const std::string fatal_reason = _fatal_reason_now();
    if (!fatal_reason.empty()) {
      MLOG_ERROR(_lg, "WebSocket fatal error state: {}", fatal_reason);
      _transition_to_disconnected(*run, fatal_reason);
      return;
    }
    std::int64_t gen = 0;
    {
      std::lock_guard<std::recursive_mutex> g(_state_lock);
      _last_connect_attempt_at = _clock.now();
      gen = ++_conn_generation;
      _connected = false;
      _ws = nullptr;
      _phase = "connecting";
    }
    MLOG_INFO(_lg, "WebSocket connect attempt #{} (consecutive_failures={}, backoff={}s)", gen, failures, backoff);
    const double started = _clock.monotonic();
    AttemptResult r = _connect(run);
    // Measured on the monotonic clock, so a change of the wall clock cannot turn a short
    // connection into a healthy one. The attempt's connecting time counts too.
    const bool lived = _clock.monotonic() - started > HEALTHY_CONNECTION_SECONDS;

    if (r.kind == AttemptResult::Kind::Cancelled) {
      if (!_live(*run)) {
        MLOG_DEBUG(_lg, "WebSocket connect loop cancelled during stop");
        return;
      }
      MLOG_DEBUG(_lg, "WebSocket connect loop cancelled; reconnecting");
      _transition_to_disconnected(*run, "connect_loop_cancelled");
      ++failures;
      _wait(*run, backoff + _jitter(backoff));
      // Cancelled attempts raise the failure count but use the plain backoff here; the circuit
      // breaker is not consulted on this path.
      backoff = std::min(2 * backoff, static_cast<int>(MAX_BACKOFF));
      continue;
    }
    if (!_live(*run)) return;
    if (lived) {
      backoff = 1;
      failures = 0;
      shutdown_reconnect_used = false;
    }
    if (r.kind == AttemptResult::Kind::Normal) {
      // A fatal notice closed the link: the top of the loop ends reconnecting.
      if (!_fatal_reason_now().empty()) continue;
      // A long-lived connection that ended normally reconnects without any wait; one that failed
      // keeps its reset counters but still passes through the 1 to 1.2 s wait at the bottom.
      if (lived) continue;
      // The service announced its restart: one reconnect at once.
      if (r.shutdown_notice && !shutdown_reconnect_used) {
        shutdown_reconnect_used = true;
        continue;
      }
      // A short connection waits like a failure, so a peer that accepts and
      // closes at once is not hammered.
      ++failures;
    } else {
      _transition_to_disconnected(*run, r.reason);
      if (!lived) ++failures;
      const std::string fatal = _fatal_reason_now();
      if (!fatal.empty()) {
        MLOG_ERROR(_lg, "WebSocket fatal connection failure: {}", fatal);
        // Called a second time so that the diagnostics show the fatal reason in place of the
        // attempt's own; the link is already down, so no second disconnect line is logged.
        _transition_to_disconnected(*run, fatal);
        return;
      }
    }
    if (failures >= CIRCUIT_BREAKER_THRESHOLD) {
      // Equality logs the warning as the count passes 100 and not on each later round, while the
      // count keeps rising until a healthy connection resets it.
      if (failures == CIRCUIT_BREAKER_THRESHOLD)
        MLOG_WARNING(_lg,
                     "WebSocket circuit breaker active after {} failures. Reconnect frequency reduced to every 5 "
                     "minutes.",
                     failures);
      _wait(*run, CIRCUIT_BREAKER_SLEEP);
    } else {
      const double wait = backoff + _jitter(backoff);
      MLOG_WARNING(_lg, "WebSocket reconnect in {}s", text::fixed(wait, 1));
      _wait(*run, wait);
      // The backoff doubles up to the cap: 1, 2, 4, 8, 16, then 30 instead of 32. It is raised
      // after the wait, so the first failure waits on a backoff of 1.
      backoff = std::min(2 * backoff, static_cast<int>(MAX_BACKOFF));
    }
  }
}

}  // namespace morvane

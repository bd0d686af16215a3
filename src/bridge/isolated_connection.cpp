/*
 * Keeps one broker client connected with two threads: a supervisor that decides when to connect,
 * watch the link and tear it down, and a worker that runs this work as queued tasks and pumps the
 * client between them. start() launches the supervisor, the first submitted task launches the
 * worker, and stop() tears down and joins both, after which start() may be used again. _threads_m
 * guards the thread slots, _qm the queue, task states and stop flag, and _state_m the client, its
 * generation and the connected and running flags. Where these locks nest, they are taken in that
 * order.
 */
#include "bridge/isolated_connection.h"

#include <algorithm>

#include <fmt/format.h>

#include "bridge/ib_bridge.h"
#include "common/value_read.h"
#include "foundation/settings_api.h"

namespace morvane {

namespace {

std::string error_text(const std::exception_ptr& e) { return log::exception_message(e); }

}  // namespace

// Starts no thread and opens no connection. _log reads _cfg, so _cfg has to stay declared before
// _log in the class, since members are initialised in order of declaration.
IsolatedConnection::IsolatedConnection(IsolatedConnectionConfig config, const SettingsReader& settings,
                                       ClientFactory make_client, PortGetter preferred_port, Clock& clock)
    : _cfg(std::move(config)),
      _settings(settings),
      _make_client(std::move(make_client)),
      _preferred_port(std::move(preferred_port)),
      _clock(clock),
      _log(log::get(_cfg.logger_name)) {}

IsolatedConnection::~IsolatedConnection() { _shutdown(); }

// Goes further than stop(), which can return early on the worker or supervisor thread and leaves
// overrunning threads parked. Here parked threads are joined without a time limit, so destruction
// can block until their tasks end.
void IsolatedConnection::_shutdown() {
  try {
    stop();
  } catch (...) {
    MLOG_DEBUG(_log, "Stop during shutdown failed: {}", log::current_exception_text());
  }
  {
    std::lock_guard<std::recursive_mutex> g(_state_m);
    _running = false;
  }
  _queue_cv.notify_all();
  std::lock_guard<std::mutex> g(_threads_m);
  _join_slot(_supervisor, _cfg.supervisor_thread);
  _join_slot(_worker, _cfg.worker_thread);
  // A thread that overran its bound still uses this object: wait for it.
  _parked.join_all();
}

// --- State -------------------------------------------------------------

bool IsolatedConnection::connected() const {
  std::lock_guard<std::recursive_mutex> g(_state_m);
  return _connected;
}

std::uint64_t IsolatedConnection::generation() const {
  // Goes up by one each time _connect_impl installs a new client and stays unchanged over a
  // teardown, so a changed value means the client was replaced.
  std::lock_guard<std::recursive_mutex> g(_state_m);
  return _generation;
}

bool IsolatedConnection::supervisor_running() const {
  std::lock_guard<std::mutex> g(_threads_m);
  return _supervisor.alive();
}

bool IsolatedConnection::worker_running() const {
  std::lock_guard<std::mutex> g(_threads_m);
  return _worker.alive();
}

broker::Client* IsolatedConnection::_client() const {
  std::lock_guard<std::recursive_mutex> g(_state_m);
  // The raw pointer carries no ownership: it is good only while _current still holds that client.
  // stop() uses it just as a null test.
  return _current.get();
}

bool IsolatedConnection::_link_up() const {
  std::lock_guard<std::recursive_mutex> g(_state_m);
  return _current && _connected;
}

// With no worker running the stored id is the default one, which equals no running thread's id, so
// this is false everywhere.
bool IsolatedConnection::_on_worker() const { return _worker_id.load() == std::this_thread::get_id(); }

bool IsolatedConnection::_stopping() const {
  std::lock_guard<std::mutex> g(_qm);
  return _stop_flag;
}

// --- Worker and task marshalling -----------------------------------------

void IsolatedConnection::_throw_timeout(double timeout) const {
  // The text comes from the configuration, so its placeholders are checked at run time and a
  // malformed one throws a format error instead.
  throw TaskTimeout(fmt::format(fmt::runtime(_cfg.timeout_text), timeout));
}

void IsolatedConnection::_ensure_thread() {
  {
    std::lock_guard<std::recursive_mutex> g(_state_m);
    // Set before the thread exists: a worker that found the queue empty and _running false would
    // leave its loop at once.
    _running = true;
  }
  std::lock_guard<std::mutex> g(_threads_m);
  if (_worker.alive()) return;
  _start_in_slot(_worker, _cfg.worker_thread, [this] {
    try {
      _worker_loop();
    } catch (...) {
      // Thread ids can be reused after a thread ends. A stale id here could make _on_worker() true
      // on an unrelated thread.
      _worker_id.store(std::thread::id{});
      throw;
    }
  });
}

// Expects the slot's earlier thread to have ended, as both callers check under _threads_m;
// otherwise the join below would block. The done event is shared by slot and thread, so it
// outlives whichever lets go first.
void IsolatedConnection::_start_in_slot(ThreadSlot& slot, const std::string& name, std::function<void()> body) {
  if (slot.thread.joinable()) slot.thread.join();  // ended: reap it
  auto done = std::make_shared<Event>();
  slot.done = done;
  slot.thread = start_thread(name, [body = std::move(body), done] {
    // Marked done however it ends, so a join never waits on a dead thread.
    struct Mark {
      Event& e;
      ~Mark() { e.set(); }
    } mark{*done};
    body();
  });
}

// Queues a task and waits up to timeout seconds for it. Returns true once it has run, rethrows
// what it threw, and returns false if time ran out or, for an interruptible wait, stop was
// requested. On the worker itself this would wait for a task that cannot begin, which is why
// stop() checks _on_worker() first.
bool IsolatedConnection::_submit_and_wait(std::function<void()> run, double timeout, bool skippable,
                                          bool interruptible) {
  auto state = std::make_shared<TaskState>();
  state->skippable = skippable;
  // Also read by _is_socket_alive, which treats the worker as healthy while the running task is
  // younger than this limit.
  state->limit = timeout;
  // Done before taking _qm, because start() takes _threads_m first and _qm second; the reverse
  // order here could deadlock.
  _ensure_thread();
  std::unique_lock<std::mutex> lk(_qm);
  _queue.push_back(Task{std::move(run), state});
  _queue_cv.notify_all();
  auto finished = [&] { return state->done || (interruptible && _stop_flag); };
  // Short slices, so a virtual clock moves on with the worker, not past it.
  const double deadline = _clock.monotonic() + std::max(0.0, timeout);
  while (!finished()) {
    double left = deadline - _clock.monotonic();
    if (left <= 0) break;
    _clock.wait_for(lk, _done_cv, std::min(WAIT_SLICE, left), finished);
  }
  if (!state->done) {
    // Not withdrawn: a task not yet begun is skipped, one running ends on
    // its own and its result is dropped.
    if (!state->started) state->abandoned = true;
    return false;
  }
  if (state->error) std::rethrow_exception(state->error);
  return true;
}

// Queues a task without waiting. It is not skippable, and nobody reads its state afterwards, so an
// exception it throws goes unreported.
void IsolatedConnection::_post(std::function<void()> run, double budget) {
  auto state = std::make_shared<TaskState>();
  state->skippable = false;
  state->limit = budget;
  _ensure_thread();
  std::lock_guard<std::mutex> lk(_qm);
  _queue.push_back(Task{std::move(run), state});
  _queue_cv.notify_all();
}

// Runs tasks one at a time in the order queued. The loop ends only when the queue is empty and
// _running is false, so tasks queued before a stop still get their turn.
void IsolatedConnection::_worker_loop() {
  _worker_id.store(std::this_thread::get_id());
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lk(_qm);
      if (_queue.empty()) {
        bool running;
        {
          std::lock_guard<std::recursive_mutex> g(_state_m);
          running = _running;
        }
        if (!running) break;
        // _running changes without _qm held, so its notification can fall between the check and
        // the wait. The TASK_POLL bound limits that delay and also brings the idle pump round. The
        // predicate takes _state_m inside _qm, so code holding _state_m must not take _qm.
        _clock.wait_for(lk, _queue_cv, TASK_POLL, [&] {
          std::lock_guard<std::recursive_mutex> g(_state_m);
          return !_queue.empty() || !_running;
        });
      }
      if (!_queue.empty()) {
        task = std::move(_queue.front());
        _queue.pop_front();
      }
    }
    if (!task.state) {
      // Idle: let a live client deliver its ticks and events.
      _pump_received(IDLE_PUMP);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(_qm);
      // Only a skippable task is dropped once its caller gave up. An abandoned teardown still
      // runs, or the old client would stay connected.
      if (task.state->abandoned && task.state->skippable) {
        task.state->done = true;
        continue;
      }
      task.state->started = true;
      _busy = task.state;
      _busy_since = _clock.monotonic();
    }
    std::exception_ptr error;
    try {
      task.run();
    } catch (...) {
      // Kept for the waiting caller to rethrow, so a failing task does not end the worker.
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(_qm);
      task.state->error = error;
      task.state->done = true;
      _busy.reset();
    }
    // Callers share this condition variable and each checks its own task state, so all of them
    // have to be woken.
    _done_cv.notify_all();
    // A steady stream of calls leaves no idle pump: what the client has
    // received (ticks, events) is delivered between tasks as well.
    _pump_received();
  }
  _worker_id.store(std::thread::id{});
}

void IsolatedConnection::_pump_received(double seconds) {
  // The copied pointer keeps the client alive during run() while _state_m is free, so other
  // threads can still ask for the state.
  std::shared_ptr<broker::Client> client;
  {
    std::lock_guard<std::recursive_mutex> g(_state_m);
    if (_connected) client = _current;
  }
  if (!client) return;
  try {
    client->run(seconds);
  } catch (...) {
    // A failing client shows in the next link check.
  }
}

// --- Connect attempt ------------------------------------------------------

std::vector<int> IsolatedConnection::port_order() const {
  std::vector<int> ports;
  auto add = [&](int p) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  };
  if (_preferred_port) {
    try {
      int p = _preferred_port();
      if (p > 0) add(p);
    } catch (...) {
      MLOG_DEBUG(_log, "Preferred port unreadable: {}", log::current_exception_text());
    }
  }
  auto configured = value::read_whole(_settings.get("ib_port", 0));
  // A missing, zero or out-of-range setting adds nothing; 70000, for instance, is ignored and the
  // scan list still applies.
  if (configured && *configured != 0 && *configured > 0 && *configured <= 65535) add(static_cast<int>(*configured));
  for (int p : SCAN_ORDER) add(p);
  return ports;
}

// Returns the client id, or -1 when a reserved id has the same value. A clash is logged once per
// id: a repeated clash on 7 stays quiet, a clash on 8 is logged, and after a free id has reset the
// memory, 7 would be logged again.
int IsolatedConnection::_client_id_to_use() {
  int id = static_cast<int>(
      value::whole_or(_settings.get(_cfg.client_id_key, _cfg.default_client_id), _cfg.default_client_id, 0));
  for (const auto& [key, fallback] : _cfg.reserved_client_ids) {
    int other = static_cast<int>(value::whole_or(_settings.get(key, fallback), fallback, 0));
    if (other != id) continue;
    // Never take the slot of signal trading or of the other isolated link.
    if (_clash_reported != id) {
      _clash_reported = id;
      MLOG_ERROR(_log, "{}", fmt::format(fmt::runtime(_cfg.clash_line), id, key));
    }
    return -1;
  }
  _clash_reported.reset();
  return id;
}

// Both callers hand this to the worker as a task. It takes the first port that yields a connected
// client, and returns false on an id clash, a stop request or when no port answers.
bool IsolatedConnection::_connect_impl() {
  {
    std::lock_guard<std::recursive_mutex> g(_state_m);
    if (_current && _current->is_connected()) {
      // An earlier attempt finished after its caller stopped waiting.
      _connected = true;
      _reconnect.clear();
      MLOG_INFO(_log, "{}", _cfg.adopted_line);
      return true;
    }
  }
  const int client_id = _client_id_to_use();
  if (client_id < 0) return false;
  for (int port : port_order()) {
    // Checked before each port, so a stop does not have to sit through the rest of the list.
    if (_stopping()) return false;
    std::shared_ptr<broker::Client> client;
    try {
      client = std::shared_ptr<broker::Client>(_make_client());
      if (!client) throw std::runtime_error("no broker client");
      auto st = client->connect(IB_HOST, port, client_id, PORT_TIMEOUT);
      if (!st.ok()) throw std::runtime_error(st.error().text);
    } catch (...) {
      MLOG_DEBUG(_log, "{}", fmt::format(fmt::runtime(_cfg.port_failed_line), port, error_text(std::current_exception())));
      if (client) _safe_disconnect(client);
      continue;
    }
    if (!client->is_connected()) {
      _safe_disconnect(client);
      continue;
    }
    try {
      // Runs before the client becomes _current, so other threads cannot reach it yet.
      // _on_client_current below runs after the swap. A failure in either is logged and the
      // connection is kept.
      _on_client_connected(*client);
    } catch (...) {
      MLOG_WARNING(_log, "Set-up of the new client failed: {}", log::current_exception_text());
    }
    std::shared_ptr<broker::Client> previous;
    std::uint64_t gen = 0;
    {
      std::lock_guard<std::recursive_mutex> g(_state_m);
      gen = ++_generation;
      previous = std::move(_current);
      _current = client;
      _connected = true;
    }
    if (previous && previous != client) _safe_disconnect(previous);
    // Drops a loss signal left by the previous client; otherwise the supervisor would tear down
    // the new link at its first watch step.
    _reconnect.clear();
    try {
      _on_client_current();
    } catch (...) {
      MLOG_WARNING(_log, "Start of work on the new client failed: {}", log::current_exception_text());
    }
    // The handler carries its client's generation. Once generation 4 is installed, a late event
    // from generation 3 calls link_lost(3) and changes nothing.
    client->on_connection_lost.connect([this, gen] { link_lost(gen); });
    return true;
  }
  return false;
}

// Detaching and closing are guarded separately, so a detach hook that throws does not keep the
// client from being disconnected.
void IsolatedConnection::_safe_disconnect(const std::shared_ptr<broker::Client>& client) {
  if (!client) return;
  try {
    _on_client_detach(*client);
  } catch (...) {
    MLOG_DEBUG(_log, "Client detach failed: {}", log::current_exception_text());
  }
  try {
    // A client going away on purpose reports no loss of its own.
    client->on_connection_lost.clear();
    client->disconnect();
  } catch (...) {
    // Best-effort close: the client is dropped either way.
  }
}

void IsolatedConnection::link_lost(std::uint64_t generation) {
  {
    std::lock_guard<std::recursive_mutex> g(_state_m);
    if (generation != _generation) return;  // a replaced client's late event
    _connected = false;
  }
  try {
    _on_link_lost();
  } catch (...) {
    MLOG_DEBUG(_log, "Link-loss step failed: {}", log::current_exception_text());
  }
  // Wakes the supervisor's watch wait, which then tears down and reconnects; no reconnecting is
  // done on the thread that reported the loss.
  _reconnect.set();
}

// --- Link check and teardown ---------------------------------------------

bool IsolatedConnection::_check_connected_impl() const {
  std::lock_guard<std::recursive_mutex> g(_state_m);
  return _current && _current->is_connected();
}

bool IsolatedConnection::_is_socket_alive() {
  {
    // A worker busy with a task still inside its own wait is not a dead
    // link: answer from the client's own state, readable from any thread.
    std::lock_guard<std::mutex> g(_qm);
    // With a limit of 30 and a start at 100, a check at 120 is answered here, as 20 is below 30.
    // At 131 the task has overrun and the check has to go through the worker.
    if (_busy && _clock.monotonic() - _busy_since < _busy->limit) {
      std::lock_guard<std::recursive_mutex> s(_state_m);
      return _connected && _current && _current->is_connected();
    }
  }
  try {
    return call([this] { return _check_connected_impl(); }, LINK_CHECK_WAIT);
  } catch (...) {
    // A link check that cannot run counts as a dead link; the caller logs that.
    return false;
  }
}

void IsolatedConnection::_disconnect_impl() {
  try {
    // Runs while the client is still current, so the hook can still reach it.
    _on_teardown();
  } catch (...) {
    MLOG_DEBUG(_log, "Teardown step failed: {}", log::current_exception_text());
  }
  std::shared_ptr<broker::Client> client;
  {
    std::lock_guard<std::recursive_mutex> g(_state_m);
    client = _current;
  }
  _safe_disconnect(client);
  std::lock_guard<std::recursive_mutex> g(_state_m);
  if (_current == client) _current.reset();
  _connected = false;
}

bool IsolatedConnection::connect_once() {
  // The link can drop between the end of the task and this return, so the flag is read again.
  return call([this] { return _connect_impl(); }, CONNECT_WAIT) && connected();
}

void IsolatedConnection::disconnect_now() {
  call([this] { _disconnect_impl(); });
}

// --- Supervisor ------------------------------------------------------------

void IsolatedConnection::_pause_steps(int steps) {
  std::unique_lock<std::mutex> lk(_qm);
  const double deadline = _clock.monotonic() + steps * PAUSE_STEP;
  while (!_stop_flag) {
    double left = deadline - _clock.monotonic();
    if (left <= 0) break;
    // stop() notifies _done_cv, which ends the pause early. Finished tasks notify it too, and the
    // predicate filters those out.
    _clock.wait_for(lk, _done_cv, std::min(WAIT_SLICE, left), [&] { return _stop_flag; });
  }
}

bool IsolatedConnection::_wait_event(Event& event, double seconds) {
  const double deadline = _clock.monotonic() + seconds;
  while (!event.is_set()) {
    double left = deadline - _clock.monotonic();
    // Looks once more, so an event set right at the deadline still counts.
    if (left <= 0) return event.is_set();
    event.wait(_clock, std::min(WAIT_SLICE, left));
  }
  return true;
}

// Each round connects, watches the link, tears it down and pauses. Failed attempts wait longer
// each time up to BACKOFF_MAX, and a success resets the delay.
void IsolatedConnection::_connect_loop() {
  double backoff = BACKOFF_START;
  while (!_stopping()) {
    bool ok = false;
    try {
      // Shared with the task because the wait may give up first: the task can still write its
      // result later, when a plain local would be gone.
      auto holder = std::make_shared<bool>(false);
      if (_submit_and_wait([this, holder] { *holder = _connect_impl(); }, CONNECT_WAIT, true, true))
        ok = *holder;
      else if (!_stopping())
        MLOG_DEBUG(_log, "{}",
                   fmt::format(fmt::runtime(_cfg.attempt_failed_line),
                               fmt::format(fmt::runtime(_cfg.timeout_text), CONNECT_WAIT)));
    } catch (...) {
      MLOG_DEBUG(_log, "{}", fmt::format(fmt::runtime(_cfg.attempt_failed_line), error_text(std::current_exception())));
    }
    if (_stopping()) break;
    if (!ok) {
      _pause_steps(static_cast<int>(backoff * 5));
      backoff = std::min(backoff * BACKOFF_FACTOR, BACKOFF_MAX);
      continue;
    }
    MLOG_INFO(_log, "{}", _cfg.connected_line);
    backoff = BACKOFF_START;
    try {
      _on_supervisor_connected();
    } catch (...) {
      MLOG_DEBUG(_log, "Post-connect step failed: {}", log::current_exception_text());
    }
    while (!_stopping()) {
      // A reported loss ends this wait at once; otherwise the link is probed every WATCH_INTERVAL
      // seconds.
      if (_wait_event(_reconnect, WATCH_INTERVAL)) {
        _reconnect.clear();
        MLOG_INFO(_log, "{}", _cfg.disconnect_line);
        break;
      }
      if (_stopping()) break;
      if (!_is_socket_alive()) {
        MLOG_INFO(_log, "{}", _cfg.link_down_line);
        break;
      }
    }
    if (_stopping()) break;  // stop tears down
    // The teardown must run even when the worker frees up late.
    if (!_submit_and_wait([this] { _disconnect_impl(); }, TEARDOWN_WAIT, false, false)) {
      std::lock_guard<std::recursive_mutex> g(_state_m);
      // The teardown is late but still queued, so the link is reported down now. The queue keeps
      // its order, so the next connect attempt runs after it.
      _connected = false;
    }
    _pause_steps(DROP_PAUSE_STEPS);
  }
}

// Does nothing if the supervisor is already running. A failure to start is logged, not thrown.
void IsolatedConnection::start() {
  try {
    std::lock_guard<std::mutex> g(_threads_m);
    if (_supervisor.alive()) return;
    {
      std::lock_guard<std::mutex> q(_qm);
      // stop() leaves this flag set; it must be cleared before the thread starts, or _connect_loop
      // would exit immediately.
      _stop_flag = false;
    }
    _start_in_slot(_supervisor, _cfg.supervisor_thread, [this] { _connect_loop(); });
  } catch (...) {
    MLOG_ERROR(_log, "{} not started: {}", _cfg.supervisor_thread, log::current_exception_text());
  }
}

void IsolatedConnection::stop() {
  {
    std::lock_guard<std::mutex> g(_qm);
    // Set before the wake-ups below, so a woken waiter finds it true and leaves instead of waiting
    // again.
    _stop_flag = true;
  }
  _done_cv.notify_all();
  _reconnect.set();
  try {
    _on_stop_begin();
  } catch (...) {
    MLOG_DEBUG(_log, "Stop step failed: {}", log::current_exception_text());
  }
  try {
    bool worker_alive;
    {
      std::lock_guard<std::mutex> g(_threads_m);
      worker_alive = _worker.alive();
    }
    if (_on_worker())
      _disconnect_impl();
    else if (worker_alive || _client())
      _submit_and_wait([this] { _disconnect_impl(); }, TEARDOWN_WAIT, false, false);
  } catch (...) {
    MLOG_DEBUG(_log, "Teardown at stop failed: {}", log::current_exception_text());
  }
  {
    std::lock_guard<std::recursive_mutex> g(_state_m);
    // Has to follow the teardown, because submitting a task sets _running to true again through
    // _ensure_thread.
    _running = false;
  }
  _queue_cv.notify_all();
  try {
    _on_stop_end();
  } catch (...) {
    MLOG_DEBUG(_log, "Stop clean-up step failed: {}", log::current_exception_text());
  }
  if (_on_worker()) return;  // a task cannot join its own thread
  std::lock_guard<std::mutex> g(_threads_m);
  if (_supervisor.thread.joinable() && _supervisor.thread.get_id() == std::this_thread::get_id()) return;
  // The supervisor goes first, since it may still be waiting on a task that needs the worker.
  _join_slot(_supervisor, _cfg.supervisor_thread);
  _join_slot(_worker, _cfg.worker_thread);
}

// A plain join has no time limit, so the done event is waited on first. After JOIN_LIMIT the
// thread moves to _parked, which leaves the slot free for a new thread.
void IsolatedConnection::_join_slot(ThreadSlot& slot, const std::string& label) {
  if (!slot.thread.joinable()) return;
  if (slot.thread.get_id() == std::this_thread::get_id()) return;
  if (slot.done && !_wait_event(*slot.done, JOIN_LIMIT)) {
    MLOG_WARNING(_log, "{} did not end within {:.1f}s; it finishes on its own", label, JOIN_LIMIT);
    _parked.park(std::move(slot.thread));
    return;
  }
  slot.thread.join();
}

}  // namespace morvane

#pragma once
// A broker connection kept apart from the signal path: its own client id, its
// own worker thread that alone calls the broker client, a first-in first-out
// task queue with a wait per call, a connect attempt over the port list and a
// supervisor that rebuilds the link after a gateway restart. The market-data
// connection and the manual trading connection are both built on it, each with
// its own names and values.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker/client.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/threads.h"

namespace morvane {

class SettingsReader;

// The names and values that tell one isolated connection from another.
struct IsolatedConnectionConfig {
  std::string supervisor_thread;   // "md-connect"
  std::string worker_thread;       // "md-worker"
  std::string client_id_key;       // "ib_data_client_id"
  int default_client_id = 0;       // 11
  // Client ids this link must never take: the settings key and its default
  // (the primary bridge's, the other isolated connection's).
  std::vector<std::pair<std::string, int>> reserved_client_ids;
  std::string logger_name;
  // fmt texts: the time-out takes the wait, the attempt line the error, the
  // port line the port and the error, the clash line the id and the key.
  std::string timeout_text;
  std::string connected_line;
  std::string adopted_line;
  std::string disconnect_line;
  std::string link_down_line;
  std::string attempt_failed_line;
  std::string port_failed_line;
  std::string clash_line;
};

// The wait of a marshalled call ran out.
class TaskTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IsolatedConnection {
 public:
  using ClientFactory = std::function<std::unique_ptr<broker::Client>()>;
  using PortGetter = std::function<int()>;

  static constexpr double CONNECT_WAIT = 45.0;
  static constexpr double PORT_TIMEOUT = 6.0;
  static constexpr double LINK_CHECK_WAIT = 4.0;
  static constexpr double TEARDOWN_WAIT = 5.0;
  static constexpr double WATCH_INTERVAL = 5.0;
  static constexpr double BACKOFF_START = 3.0;
  static constexpr double BACKOFF_FACTOR = 1.5;
  static constexpr double BACKOFF_MAX = 30.0;
  static constexpr double PAUSE_STEP = 0.2;
  static constexpr int DROP_PAUSE_STEPS = 40;
  static constexpr double TASK_POLL = 0.2;
  static constexpr double IDLE_PUMP = 0.05;
  static constexpr double DEFAULT_WAIT = 10.0;
  // Every wait of the connection is cut into slices of this length.
  static constexpr double WAIT_SLICE = 0.02;
  // How long stop and the destructor wait for each thread to end.
  static constexpr double JOIN_LIMIT = 10.0;

  // `settings` and `clock` must outlive the connection. Starts no thread.
  IsolatedConnection(IsolatedConnectionConfig config, const SettingsReader& settings, ClientFactory make_client,
                     PortGetter preferred_port, Clock& clock);
  virtual ~IsolatedConnection();
  IsolatedConnection(const IsolatedConnection&) = delete;
  IsolatedConnection& operator=(const IsolatedConnection&) = delete;

  // Starts the supervisor unless it runs. Never blocks, never throws.
  void start();
  // Stops the supervisor, tears the link down and ends the threads, each
  // waited for within bounds. Safe at any time and more than once.
  void stop();
  bool connected() const;

  // Observations for the owner's tests and the health view.
  std::uint64_t generation() const;
  bool supervisor_running() const;
  bool worker_running() const;
  // Ports a connect attempt tries now, in order.
  std::vector<int> port_order() const;

  // Runs `fn` on the worker and returns its result, or throws its exception
  // or TaskTimeout. Inline when called on the worker. A queued task whose
  // caller stopped waiting is skipped; one already running ends and its
  // result is dropped.
  template <class F>
  auto call(F&& fn, double timeout = DEFAULT_WAIT) -> std::invoke_result_t<F&>;
  // One connect attempt over the port order on the worker, without the
  // supervisor (its link check and back-off); true when a client is current.
  bool connect_once();
  // Tears the current link down on the worker, as the supervisor does before a reconnect.
  void disconnect_now();
  // The client of `generation` reported its link lost; a replaced client's
  // late report changes nothing.
  void link_lost(std::uint64_t generation);

 protected:
  // Steps of the owner at fixed points of the design; each runs on the
  // worker unless noted, and its errors are the owner's to swallow.
  // A new client is connected, before it becomes current.
  virtual void _on_client_connected(broker::Client&) {}
  // The new client is current and its generation counted.
  virtual void _on_client_current() {}
  // A client is being torn down quietly.
  virtual void _on_client_detach(broker::Client&) {}
  // The current link was lost (on the worker, inside a client event).
  virtual void _on_link_lost() {}
  // On the supervisor, after a successful attempt.
  virtual void _on_supervisor_connected() {}
  // The teardown, before the client goes.
  virtual void _on_teardown() {}
  // On the caller of stop: first, and last.
  virtual void _on_stop_begin() {}
  virtual void _on_stop_end() {}

  // The current client, on the worker only; nullptr when none.
  broker::Client* _client() const;
  // A client exists and the connected flag is set.
  bool _link_up() const;
  bool _on_worker() const;
  const log::Logger& _logger() const { return _log; }

  // Owners call this first in their destructor, so no hook runs on a
  // half-destroyed object.
  void _shutdown();

  // Queues `run` on the worker and returns at once; nobody waits for it, so
  // it always runs, in queue order, and must swallow its own errors.
  // `budget` is how long the link check lets it hold the worker.
  void _post(std::function<void()> run, double budget);

  // --- Steps of the connection ---------------------------------------
 private:
  bool _connect_impl();
  void _safe_disconnect(const std::shared_ptr<broker::Client>& client);
  bool _is_socket_alive();
  bool _check_connected_impl() const;
  void _disconnect_impl();

  struct TaskState {
    bool skippable = true;
    bool abandoned = false;
    bool started = false;
    bool done = false;
    double limit = 0.0;
    std::exception_ptr error;
  };
  struct Task {
    std::function<void()> run;
    std::shared_ptr<TaskState> state;
  };
  struct ThreadSlot {
    std::thread thread;
    std::shared_ptr<Event> done;
    bool alive() const { return thread.joinable() && done && !done->is_set(); }
  };

  // Queues `run` and waits for it; false when the wait ran out (or stop
  // cut an interruptible wait short).
  bool _submit_and_wait(std::function<void()> run, double timeout, bool skippable, bool interruptible);
  void _ensure_thread();
  // Under _threads_m: reaps the slot's ended thread and starts `body` there.
  void _start_in_slot(ThreadSlot& slot, const std::string& name, std::function<void()> body);
  // Runs the live client for `seconds` (0: only what it has received), on the worker.
  void _pump_received(double seconds = 0.0);
  void _worker_loop();
  void _connect_loop();
  // Steps of PAUSE_STEP on the clock, ended at once by the stop flag.
  void _pause_steps(int steps);
  // Waits for the event in short slices, so a virtual clock keeps pace with
  // the worker's real work instead of jumping past it.
  bool _wait_event(Event& event, double seconds);
  bool _stopping() const;
  int _client_id_to_use();
  void _join_slot(ThreadSlot& slot, const std::string& label);
  [[noreturn]] void _throw_timeout(double timeout) const;

  const IsolatedConnectionConfig _cfg;
  const SettingsReader& _settings;
  const ClientFactory _make_client;
  const PortGetter _preferred_port;
  Clock& _clock;
  const log::Logger _log;

  // State lock: running and connected flags, client, generation.
  mutable std::recursive_mutex _state_m;
  bool _running = false;
  bool _connected = false;
  std::shared_ptr<broker::Client> _current;
  std::uint64_t _generation = 0;

  // Queue lock: tasks, their states, the worker's current task; the stop
  // flag, so waits on the clock can see it.
  mutable std::mutex _qm;
  std::condition_variable _queue_cv;  // a task was queued, or the worker must look again
  std::condition_variable _done_cv;   // a task finished, or stop was asked
  std::deque<Task> _queue;
  std::shared_ptr<TaskState> _busy;   // the task the worker runs now
  double _busy_since = 0.0;           // monotonic start of _busy
  bool _stop_flag = false;

  std::atomic<std::thread::id> _worker_id{};
  Event _reconnect;
  std::optional<int> _clash_reported;  // the clashing id last logged

  mutable std::mutex _threads_m;  // the slots below
  ThreadSlot _worker;
  ThreadSlot _supervisor;
  ParkedThreads _parked;
};

template <class F>
auto IsolatedConnection::call(F&& fn, double timeout) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (_on_worker()) return fn();
  if constexpr (std::is_void_v<R>) {
    if (!_submit_and_wait([f = std::forward<F>(fn)]() mutable { f(); }, timeout, true, false))
      _throw_timeout(timeout);
  } else {
    // The holder is shared: a task that outlives its caller writes into it.
    auto holder = std::make_shared<std::optional<R>>();
    if (!_submit_and_wait([f = std::forward<F>(fn), holder]() mutable { holder->emplace(f()); }, timeout, true,
                          false))
      _throw_timeout(timeout);
    return std::move(**holder);
  }
}

}  // namespace morvane

#pragma once
// The single entry of every trade signal into execution: intake on the
// caller's thread, one worker that prepares and dispatches, one thread per
// execution so executions overlap, and the funds reserved while they run.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "execution/execution_api.h"
#include "execution/queue_view.h"
#include "foundation/settings_api.h"

namespace morvane {

class IBBridge;
class LocalDB;
class WebSocketClient;

class SignalQueue final : public QueueView {
 public:
  static constexpr std::size_t MAX_QUEUE_SIZE = 50;
  static constexpr double EXECUTION_WARNING_TIMEOUT = 300;
  static constexpr double COMMITTED_RELEASE_DELAY_SEC = 30;

  // Seconds of waiting signals without progress before the queue counts as
  // unhealthy.
  static constexpr double STALL_SECONDS = 600;
  static constexpr double LOOP_RESTART_DELAY = 5;
  static constexpr int MAX_CONSECUTIVE_ERRORS = 10;
  static constexpr double ERROR_PAUSE_SECONDS = 30;
  static constexpr int CHECKPOINT_EVERY = 100;
  // Real seconds an execution thread waits parked for the next execution
  // before it ends.
  static constexpr double EXEC_IDLE_SECONDS = 60;

  // `ws` may be null (no acknowledgements are sent then). Everything given
  // must outlive the queue. The queue enters itself in `slot` when given.
  SignalQueue(IBBridge& ib, LocalDB& db, WebSocketClient* ws, SettingsStore& settings,
              ExecutionFactory make_execution, Clock& clock = system_clock(), QueueSlot* slot = nullptr);
  // Stops the worker and joins every thread the queue started; executions in
  // flight are waited for.
  ~SignalQueue() override;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  void start();
  // Stops taking signals; with cancel_inflight asks every running execution
  // to cancel. Waits for the worker only, at most max(0.5, join_timeout) s.
  void stop(bool cancel_inflight = false, double join_timeout = 3.0);
  // The intake; never throws for a refused signal.
  void enqueue(const Json& signal);
  // Waits at most `seconds` on the clock for every execution in flight to end.
  bool wait_inflight(double seconds);

  // Tests shorten the parked threads' wait (parked ones included).
  void set_exec_idle_seconds(double seconds);
  // Execution threads started and not yet ended, parked ones included.
  std::size_t exec_threads_alive();

  bool is_healthy() const;
  bool is_running_flag() const { return _running.load(); }
  bool worker_alive() const;

  // QueueView
  double get_committed_funds() const override;
  double reservation_for(const std::string& signal_id) const override;
  std::size_t waiting_count() const override;
  bool is_queued(const std::string& signal_id) const override;
  bool is_running(const std::string& signal_id) const override;
  bool cancel_signal_by_id(const std::string& signal_id, const std::string& initiator = "user_mobile") override;

  // Raised through a guard that logs an exception and goes on.
  std::function<void(const Json& signal)> on_signal_received;
  std::function<void(const Json& signal, const ExecutionResult& result)> on_signal_processed;
  std::function<void(const Json& signal, const std::string& reason)> on_signal_rejected;

  // The funds reserved for a signal: entry × quantity × 100 × 1.1, the
  // quantity a manual trade's own (at least 1), else the snapshot's default
  // (0 or unreadable: 1); nothing for an unreadable or negative entry.
  static double estimate_committed_amount(const Json& signal, const Json& snapshot);

 private:
  std::optional<std::string> _existing_signal_reason(const std::string& signal_id);
  void _reject_signal(const Json& signal, const std::string& reason);

  struct Item {
    bool stop_marker = false;
    Json signal;
  };
  // One thread of the execution pool; every field but `thread` under _exec_lock.
  struct ExecThread {
    std::thread thread;
    std::condition_variable cv;
    std::function<void()> job;  // handed out and not yet taken
    std::string name;           // the thread's name while it runs `job`
    bool done = false;
  };
  struct Release {
    double due = 0.0;  // on the monotonic clock
    std::string signal_id;
    double amount = 0.0;
  };

  void _process_loop();
  void _inner_loop();
  void _pause(double seconds);
  std::optional<Item> _take(double seconds);
  bool _try_put(Item item);
  void _process_signal(const Json& raw);
  void _execute_and_finalise(const std::string& signal_id, const Json& signal, std::shared_ptr<Execution> execution,
                             double amount);
  void _refuse(const Json& signal, const std::string& signal_id, const std::string& reason);
  void _start_prequalification(const Json& signal, const std::string& signal_id);
  void _reject_trade_if_safe(const std::string& signal_id, const std::string& reason);
  void _record_signal_if_missing(const std::string& signal_id, const Json& signal);
  void _mark_processed(const std::string& signal_id, const std::string& result);
  void _send_ack(const std::string& signal_id, const std::string& status, const Json& extra);
  void _reserve(const std::string& signal_id, double amount);
  // Executions holding a slot against the daily and open-position limits
  // whose rows the database does not count yet: {trades, open positions}.
  std::pair<std::int64_t, std::int64_t> _uncounted_slots();
  void _release(const std::string& signal_id, double amount);
  void _schedule_release(const std::string& signal_id, double amount);
  void _release_loop();
  void _reap_exec_threads(bool all);
  void _dispatch_execution(const std::string& name, std::function<void()> job);
  void _exec_thread_loop(ExecThread* self);
  void _emit_received(const Json& signal);
  void _emit_processed(const Json& signal, const ExecutionResult& result);
  void _emit_rejected(const Json& signal, const std::string& reason);

  IBBridge& ib;
  LocalDB& db;
  WebSocketClient* ws;
  SettingsStore& _settings;
  ExecutionFactory _make_execution;
  Clock& _clock;
  QueueSlot* _slot;

  mutable std::mutex _queue_lock;
  std::condition_variable _queue_cv;
  std::deque<Item> _queue;

  mutable std::mutex _thread_lock;  // guards _thread and _worker_done
  std::thread _thread;
  std::shared_ptr<Event> _worker_done;
  std::atomic<bool> _running{false};
  std::atomic<double> _last_process_time{0.0};
  std::atomic<int> _trades_since_checkpoint{0};

  mutable std::mutex _committed_lock;
  double _committed_funds = 0.0;
  std::map<std::string, double> _reservations;
  // Executions in flight, released with their funds; true once the slot's
  // row is in a state the database counts for good (an open position or a
  // finished trade: states only move on from there), so it is not read again.
  std::map<std::string, bool> _slots;
  // Held from the limit counts through the slot taken, so overlapping signals
  // never read the same counts.
  std::mutex _admission_lock;

  mutable std::mutex _queued_signal_ids_lock;
  std::set<std::string> _queued_signal_ids;

  mutable std::mutex _active_managers_lock;
  std::map<std::string, std::shared_ptr<Execution>> _active_managers;

  std::atomic<bool> _prequal_in_flight{false};
  std::mutex _prequal_lock;
  std::thread _prequal_thread;

  // Execution threads: a parked one takes the next execution, one parked too
  // long ends; ended ones are joined at the next dispatch, all at destruction.
  std::mutex _exec_lock;
  std::condition_variable _exec_cv;
  std::list<std::unique_ptr<ExecThread>> _exec_threads;
  std::vector<ExecThread*> _exec_idle;  // the last parked at the back
  bool _exec_stop = false;
  double _exec_idle_seconds = EXEC_IDLE_SECONDS;
  int _exec_running = 0;

  // Delayed releases, timed entries served by one thread.
  std::mutex _release_lock;
  std::condition_variable _release_cv;
  std::list<Release> _releases;
  bool _release_stop = false;
  std::thread _release_thread;
};

}  // namespace morvane

/*
 * Takes trade signals in, lets each id through once, and carries the accepted ones to an execution
 * and a final result. Intake puts a signal in a bounded queue; one worker thread takes signals
 * from it, writes their rows, validates them and reserves a slot and funds, then passes the
 * execution to a pool of reusable threads. The execution thread reports the outcome, and a
 * separate thread gives back reservations that must outlast the trade. The queue, the queued ids,
 * the active managers, the funds, the pool and the releases each have their own lock, and
 * callbacks and acknowledgements run outside them. Shutdown has to follow that flow: worker first,
 * then executions, then releases.
 */
#include "engine/signal_queue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "common/value_read.h"
#include "foundation/settings_snapshot.h"
#include "risk/mode_guard.h"
#include "signals/signal_validator.h"
#include "signals/ws_client.h"
#include "storage/local_db.h"

namespace morvane {

namespace {

// The link takes the signal out of its message once; a manual or test signal
// is built bare. Unwrapping here again would reach a `payload` nested inside
// the signal and process another object than the one de-duplicated.
Json signal_object(const Json& s) { return s.is_object() ? s : Json::object(); }


log::Logger& lg() {
  static log::Logger l = log::get("core.signal_queue");
  return l;
}

std::string error_text(const std::exception& e) { return e.what(); }

// Rethrows the exception being handled to get at its text, so it may only be called from inside a
// catch block; elsewhere the bare throw would end the program.
std::string current_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Not a std::exception: there is no text to give.
    return "unknown error";
  }
}

// The id is trimmed, so " a1 " and "a1" are one signal to the duplicate checks. An empty result
// stands for a missing id as well as a blank one.
std::string signal_id_of(const Json& signal) {
  if (!signal.is_object()) return "";
  auto it = signal.find("signal_id");
  if (it == signal.end()) return "";
  return value::strip(value::text_of(*it));
}

std::string field_text(const Json& signal, const char* key) {
  auto it = signal.find(key);
  return it == signal.end() ? std::string() : value::text_of(*it);
}

// Only the JSON boolean true counts. The text "true" or the number 1 leaves the signal an ordinary
// one, which changes both the quantity used for the estimate and the check for an existing
// position.
bool is_manual(const Json& signal) {
  auto it = signal.find("manual_trade");
  return it != signal.end() && it->is_boolean() && it->get<bool>();
}

// The signal as JSON text for the history; text that is not valid UTF-8 is
// replaced rather than refused.
std::string payload_text(const Json& signal) {
  return signal.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// rfind with start position 0 can only match at the very beginning, so the rest of the text is not
// searched.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

SignalQueue::SignalQueue(IBBridge& ib_bridge, LocalDB& local_db, WebSocketClient* ws_client, SettingsStore& settings,
                         ExecutionFactory make_execution, Clock& clock, QueueSlot* slot)
    : ib(ib_bridge),
      db(local_db),
      ws(ws_client),
      _settings(settings),
      _make_execution(std::move(make_execution)),
      _clock(clock),
      _slot(slot) {
  // Starts the stall measurement at construction, so that is_healthy has a real time to compare
  // with before the first signal is processed.
  _last_process_time = _clock.now();
  if (_slot) _slot->set(this);
}

// The order matters. The slot is cleared first, so the queue can no longer be found through it
// while it is being taken down. The worker is joined before the execution threads because it is
// the one that dispatches to them, and these are joined before the release thread because a
// finishing execution may still schedule a release.
SignalQueue::~SignalQueue() {
  if (_slot) _slot->clear_if(this);
  _running = false;
  _queue_cv.notify_all();
  {
    std::lock_guard<std::mutex> g(_thread_lock);
    if (_thread.joinable()) _thread.join();
  }
  {
    std::lock_guard<std::mutex> g(_prequal_lock);
    if (_prequal_thread.joinable()) _prequal_thread.join();
  }
  _reap_exec_threads(true);
  {
    std::lock_guard<std::mutex> g(_release_lock);
    _release_stop = true;
  }
  _release_cv.notify_all();
  // Joined without _release_lock, because the release loop needs that lock to see the stop and
  // leave. Nothing can start the thread again: _schedule_release returns once _release_stop is
  // set.
  if (_release_thread.joinable()) _release_thread.join();
}

// ------------------------------------------------------------------ lifecycle

bool SignalQueue::worker_alive() const {
  // A thread that has finished stays joinable until it is joined, so joinable alone does not show
  // a live worker; the event tells whether its loop has ended.
  std::lock_guard<std::mutex> g(_thread_lock);
  return _thread.joinable() && _worker_done && !_worker_done->is_set();
}

// May be called again at any time: with a live worker and _running set it does nothing. If a stop
// gave up waiting and the old worker is still alive, setting _running back to true lets that one
// continue.
void SignalQueue::start() {
  std::lock_guard<std::mutex> g(_thread_lock);
  const bool alive = _thread.joinable() && _worker_done && !_worker_done->is_set();
  if (_running && alive) return;
  _running = true;
  // A worker that outlived its stop's join carries on; never two workers.
  if (!alive) {
    // The old worker has ended but still has to be joined before its handle is overwritten.
    if (_thread.joinable()) _thread.join();
    _worker_done = std::make_shared<Event>();
    // The thread keeps its own reference to the event of its run, so it signals that one even if
    // _worker_done is later replaced.
    auto done = _worker_done;
    _thread = start_thread("signal-queue", [this, done] {
      try {
        _process_loop();
      } catch (...) {
        done->set();
        throw;
      }
      done->set();
    });
  }
  MLOG_INFO(lg(), "Signal queue started");
}

// Ends the worker, not the executions: those run on in their own threads, and with cancel_inflight
// they are only asked to cancel. The wait for the worker is bounded, so it may still be alive when
// this returns.
void SignalQueue::stop(bool cancel_inflight, double join_timeout) {
  _running = false;
  if (cancel_inflight) {
    std::map<std::string, std::shared_ptr<Execution>> managers;
    {
      // The map is copied so that request_cancel runs without the lock, which a finishing
      // execution needs to remove itself. The shared pointers keep the managers alive meanwhile.
      std::lock_guard<std::mutex> g(_active_managers_lock);
      managers = _active_managers;
    }
    for (const auto& [id, manager] : managers) {
      try {
        if (manager->request_cancel("shutdown"))
          MLOG_INFO(lg(), "Shutdown cancel accepted by manager {}", text::id8(id));
        else
          MLOG_INFO(lg(), "Manager {} is post-fill — letting exits complete", text::id8(id));
      } catch (...) {
        MLOG_WARNING(lg(), "request_cancel failed during shutdown: {}", current_error());
      }
    }
  }
  // The marker makes the queue non-empty, which wakes a worker waiting in _take. It may be refused
  // by a full queue; the worker then still ends, because its loops test _running.
  _try_put(Item{true, Json()});
  _queue_cv.notify_all();
  std::shared_ptr<Event> done;
  {
    std::lock_guard<std::mutex> g(_thread_lock);
    done = _worker_done;
  }
  // The wait is at least half a second: a join_timeout of 0 waits 0.5, and one of 5 waits 5.
  if (done && !done->wait(_clock, std::max(0.5, join_timeout)))
    MLOG_WARNING(lg(), "Signal queue worker did not stop within {}s", text::py_float(join_timeout));
  {
    std::lock_guard<std::mutex> g(_thread_lock);
    // Joins only when the event is set, so that a worker still busy with a signal cannot hold up
    // the stop beyond its timeout.
    if (_thread.joinable() && _worker_done && _worker_done->is_set()) _thread.join();
  }
  std::lock_guard<std::mutex> g(_queued_signal_ids_lock);
  _queued_signal_ids.clear();
}

// Waits for dispatched executions only; signals still in the queue are not counted. The count
// drops after an execution has also reported its result and let go of what it held.
bool SignalQueue::wait_inflight(double seconds) {
  std::unique_lock<std::mutex> lk(_exec_lock);
  return _clock.wait_for(lk, _exec_cv, seconds, [this] { return _exec_running == 0; });
}

// Unhealthy means stopped, a worker that has ended, or signals waiting while none has been started
// or finished for longer than STALL_SECONDS. An idle queue is healthy however long ago the last
// signal was.
bool SignalQueue::is_healthy() const {
  if (!_running) return false;
  {
    std::lock_guard<std::mutex> g(_thread_lock);
    if (_thread.joinable() && _worker_done && _worker_done->is_set()) return false;
  }
  if (waiting_count() > 0 && _clock.now() - _last_process_time.load() > STALL_SECONDS) return false;
  return true;
}

// ------------------------------------------------------------------ views

double SignalQueue::get_committed_funds() const {
  std::lock_guard<std::mutex> g(_committed_lock);
  return _committed_funds;
}

double SignalQueue::reservation_for(const std::string& signal_id) const {
  std::lock_guard<std::mutex> g(_committed_lock);
  auto it = _reservations.find(signal_id);
  return it == _reservations.end() ? 0.0 : it->second;
}

std::size_t SignalQueue::waiting_count() const {
  std::lock_guard<std::mutex> g(_queue_lock);
  // Stop markers are left out here, though they do take up room against MAX_QUEUE_SIZE.
  return static_cast<std::size_t>(
      std::count_if(_queue.begin(), _queue.end(), [](const Item& i) { return !i.stop_marker; }));
}

// An id counts as queued from enqueue until the worker is done with the signal, so this is also
// true while the signal is being checked and dispatched.
bool SignalQueue::is_queued(const std::string& signal_id) const {
  std::lock_guard<std::mutex> g(_queued_signal_ids_lock);
  return _queued_signal_ids.count(signal_id) > 0;
}

// True from just before the dispatch until execute has returned or thrown. Sending the
// acknowledgement and calling the listeners come after that.
bool SignalQueue::is_running(const std::string& signal_id) const {
  std::lock_guard<std::mutex> g(_active_managers_lock);
  return _active_managers.count(signal_id) > 0;
}

// Reaches only signals that have an execution; one still waiting in the queue gives false. False
// also covers a refusal by the manager and an exception, so the log is what tells the cases apart.
bool SignalQueue::cancel_signal_by_id(const std::string& signal_id, const std::string& initiator) {
  try {
    std::shared_ptr<Execution> manager;
    {
      std::lock_guard<std::mutex> g(_active_managers_lock);
      auto it = _active_managers.find(signal_id);
      // Keeps the execution alive after the lock is let go, even if it finishes and is removed
      // from the map before request_cancel is called.
      if (it != _active_managers.end()) manager = it->second;
    }
    if (!manager) {
      MLOG_INFO(lg(), "No in-flight execution for signal {} — nothing to cancel", text::id8(signal_id));
      return false;
    }
    if (manager->request_cancel(initiator)) {
      MLOG_WARNING(lg(),
                   "User cancel accepted for in-flight signal {} — OrderManager walk loop will exit on next iteration",
                   text::id8(signal_id));
      return true;
    }
    MLOG_INFO(lg(), "Cancel refused for signal {} — entry already filled, exits stay in place", text::id8(signal_id));
    return false;
  } catch (...) {
    MLOG_WARNING(lg(), "cancel_signal_by_id failed for {}: {}", text::id8(signal_id), current_error());
    return false;
  }
}

// ------------------------------------------------------------------ queue

bool SignalQueue::_try_put(Item item) {
  {
    std::lock_guard<std::mutex> g(_queue_lock);
    if (_queue.size() >= MAX_QUEUE_SIZE) return false;
    _queue.push_back(std::move(item));
  }
  // All waiters are woken because _take and _pause wait on the same condition variable, each with
  // its own test.
  _queue_cv.notify_all();
  return true;
}

// Returns nothing when the time runs out, or on a stop with an empty queue. On a stop with signals
// still queued it returns the front one, so the caller may process one more before it sees
// _running.
std::optional<SignalQueue::Item> SignalQueue::_take(double seconds) {
  std::unique_lock<std::mutex> lk(_queue_lock);
  _clock.wait_for(lk, _queue_cv, seconds, [this] { return !_queue.empty() || !_running; });
  if (_queue.empty()) return std::nullopt;
  Item item = std::move(_queue.front());
  _queue.pop_front();
  return item;
}

// ------------------------------------------------------------------ callbacks and acks

void SignalQueue::_emit_received(const Json& signal) {
  if (!on_signal_received) return;
  try {
    on_signal_received(signal);
  } catch (...) {
    MLOG_ERROR(lg(), "SignalQueue callback error: {}", current_error());
  }
}

void SignalQueue::_emit_processed(const Json& signal, const ExecutionResult& result) {
  if (!on_signal_processed) return;
  try {
    on_signal_processed(signal, result);
  } catch (...) {
    MLOG_ERROR(lg(), "SignalQueue callback error: {}", current_error());
  }
}

void SignalQueue::_emit_rejected(const Json& signal, const std::string& reason) {
  if (!on_signal_rejected) return;
  try {
    on_signal_rejected(signal, reason);
  } catch (...) {
    MLOG_ERROR(lg(), "SignalQueue callback error: {}", current_error());
  }
}

// Without a WebSocket client there is nobody to answer, and the signal takes its course all the
// same. A failed send is logged and not repeated.
void SignalQueue::_send_ack(const std::string& signal_id, const std::string& status, const Json& extra) {
  if (!ws) return;
  try {
    ws->send_ack(signal_id, status, extra);
  } catch (...) {
    MLOG_ERROR(lg(), "ACK send failed for {} status={}: {}", text::id8(signal_id), status, current_error());
  }
}

void SignalQueue::_record_signal_if_missing(const std::string& signal_id, const Json& signal) {
  if (signal_id.empty()) return;
  try {
    auto seq = signal.find("sequence_no");
    // A missing or null sequence number is stored as 0.
    db.record_signal(signal_id, seq == signal.end() || seq->is_null() ? Json(0) : *seq, payload_text(signal));
  } catch (...) {
    MLOG_WARNING(lg(), "record_signal failed for {}: {}", text::id8(signal_id), current_error());
  }
}

void SignalQueue::_mark_processed(const std::string& signal_id, const std::string& result) {
  if (signal_id.empty()) return;
  try {
    db.mark_signal_processed(signal_id, result);
  } catch (...) {
    MLOG_WARNING(lg(), "Marking signal {} processed failed: {}", text::id8(signal_id), log::current_exception_text());
  }
}

// ------------------------------------------------------------------ duplicates and rejection

std::optional<std::string> SignalQueue::_existing_signal_reason(const std::string& signal_id) {
  // The checks go from memory to the signal history to the trade row, and the first that matches
  // gives the reason. A stored state " Closed " gives "duplicate_signal_already_seen_closed",
  // while "open" would give "duplicate_signal_already_in_state_open". A failed read is logged and
  // counts as no match.
  if (signal_id.empty()) return "missing_signal_id";
  {
    std::lock_guard<std::mutex> g(_queued_signal_ids_lock);
    if (_queued_signal_ids.count(signal_id)) return "duplicate_signal_already_queued";
  }
  try {
    if (db.is_signal_processed(signal_id)) return "duplicate_signal_already_processed";
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Duplicate processed-check failed for {}: {}", text::id8(signal_id), error_text(e));
  }
  try {
    auto stored = db.get_trade_state(signal_id);
    if (!stored) return std::nullopt;
    std::string state = text::to_lower(value::strip(value::text_of(*stored)));
    if (state == "closed" || state == "cancelled" || state == "rejected") return "duplicate_signal_already_seen_" + state;
    if (!state.empty()) return "duplicate_signal_already_in_state_" + state;
    return "duplicate_signal_already_seen";
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Duplicate trade-check failed for {}: {}", text::id8(signal_id), error_text(e));
  }
  return std::nullopt;
}

// Marks the trade row rejected only while its state is one from before the execution, so a trade
// that has moved on keeps its state. For the two duplicate prefixes the row is left alone as well:
// with a repeated id, it belongs to the signal that came first.
void SignalQueue::_reject_trade_if_safe(const std::string& signal_id, const std::string& reason) {
  try {
    auto stored = db.get_trade_state(signal_id);
    const std::string state = stored ? text::to_lower(value::strip(value::text_of(*stored))) : "";
    const bool safe = stored && state_in(trade_states::PRE_EXECUTION_STATES, state) &&
                      !starts_with(reason, "duplicate_signal_") && !starts_with(reason, "duplicate_contract_");
    if (safe) {
      db.update_trade_state(signal_id, TradeState::Rejected, Json{{"reject_reason", reason}});
    } else {
      MLOG_INFO(lg(), "Reject path preserved existing trade state for {}: state={}, reason={}", text::id8(signal_id),
                state, reason);
    }
  } catch (...) {
    MLOG_DEBUG(lg(), "Reject path trade update failed for {}: {}", text::id8(signal_id), current_error());
  }
}

// The full rejection: history, trade row, acknowledgement and callback. With an empty id the
// database steps are skipped, but the acknowledgement and the callback still go out.
void SignalQueue::_reject_signal(const Json& signal, const std::string& reason) {
  std::string id = signal_id_of(signal);
  const std::string shown = id.empty() ? "unknown" : id;
  MLOG_WARNING(lg(), "Signal {} rejected: {}", text::id8(shown), reason);
  _record_signal_if_missing(id, signal);
  if (!id.empty()) _reject_trade_if_safe(id, reason);
  _mark_processed(id, reason);
  _send_ack(id, "rejected", Json{{"reason", reason}});
  _emit_rejected(signal, reason);
}

// A refusal that leaves the trade row alone: history, acknowledgement, callback.
void SignalQueue::_refuse(const Json& signal, const std::string& signal_id, const std::string& reason) {
  _record_signal_if_missing(signal_id, signal);
  _mark_processed(signal_id, reason);
  _send_ack(signal_id, "rejected", Json{{"reason", reason}});
  _emit_rejected(signal, reason);
}

// ------------------------------------------------------------------ intake

void SignalQueue::enqueue(const Json& raw) {
  Json signal = signal_object(raw);
  const std::string id = signal_id_of(signal);
  // Without an id there is nothing to record or acknowledge, so only the callback hears of it.
  if (id.empty()) {
    MLOG_ERROR(lg(), "Signal dropped — missing signal_id after normalization");
    _emit_rejected(signal, "missing_signal_id");
    return;
  }
  if (auto reason = _existing_signal_reason(id)) {
    MLOG_INFO(lg(), "Signal {} ignored at enqueue: {}", text::id8(id), *reason);
    _refuse(signal, id, *reason);
    return;
  }
  bool inserted = false;
  {
    std::lock_guard<std::mutex> g(_queued_signal_ids_lock);
    // The check above and this insert are separate steps, so two callers with the same id can both
    // pass the check. The insert lets exactly one of them through, and the other is refused as a
    // duplicate.
    inserted = _queued_signal_ids.insert(id).second;
  }
  if (!inserted) {
    const std::string reason = "duplicate_signal_already_queued";
    MLOG_INFO(lg(), "Signal {} ignored at enqueue: {}", text::id8(id), reason);
    _refuse(signal, id, reason);
    return;
  }
  if (!_try_put(Item{false, signal})) {
    {
      std::lock_guard<std::mutex> g(_queued_signal_ids_lock);
      // The signal never got into the queue, so its id must not stay behind; it would make
      // is_queued true with no worker step left to clear it.
      _queued_signal_ids.erase(id);
    }
    MLOG_ERROR(lg(),
               "Signal {} DROPPED — queue full ({} pending). This may indicate the processing thread is stuck.",
               text::id8(id), MAX_QUEUE_SIZE);
    _refuse(signal, id, "queue_full");
    return;
  }
  MLOG_INFO(lg(), "Signal {} queued (queue size: {})", text::id8(id), waiting_count());
  _emit_received(signal);
  _start_prequalification(signal, id);
}

// Asks the bridge for the contract in the background, while the signal waits. The answer is
// ignored and failures are only logged, so the signal's way through the queue does not depend on
// it. At most one such request runs at a time; a signal that arrives meanwhile goes without.
void SignalQueue::_start_prequalification(const Json& signal, const std::string& signal_id) {
  try {
    std::string symbol = text::to_upper(value::strip(field_text(signal, "symbol")));
    if (symbol.empty()) symbol = "SPXW";
    const std::string expiry = value::strip(field_text(signal, "expiry"));
    double strike = 0.0;
    auto it = signal.find("strike");
    // A missing, null or blank strike leaves 0, which the test below turns away. A strike that is
    // present but not a finite number ends the attempt here.
    if (it != signal.end() && !it->is_null() && !(it->is_string() && value::strip(it->get<std::string>()).empty())) {
      auto n = value::read_number(*it);
      if (!n || !std::isfinite(*n)) return;
      strike = *n;
    }
    std::string right = text::to_upper(value::strip(field_text(signal, "right")));
    if (right.empty()) right = "CALL";
    if (expiry.empty() || !(strike > 0)) return;
    // Held over the join and the new start, so that the destructor cannot join the handle while it
    // is being replaced.
    std::lock_guard<std::mutex> g(_prequal_lock);
    bool expected = false;
    // Raises the flag only if it is down, in one atomic step. The thread lowers it as its last
    // act.
    if (!_prequal_in_flight.compare_exchange_strong(expected, true)) return;
    // The flag is down, so the previous thread has finished its work.
    if (_prequal_thread.joinable()) _prequal_thread.join();
    _prequal_thread = start_thread("prequal-" + text::id8(signal_id), [this, symbol, expiry, strike, right] {
      try {
        (void)ib.qualify_contract(symbol, expiry, strike, right);
      } catch (...) {
        MLOG_DEBUG(lg(), "Contract pre-qualification failed: {}", log::current_exception_text());
      }
      _prequal_in_flight = false;
    });
  } catch (...) {
    MLOG_DEBUG(lg(), "Contract pre-qualification not started: {}", log::current_exception_text());
    _prequal_in_flight = false;
  }
}

// ------------------------------------------------------------------ worker

void SignalQueue::_process_loop() {
  // The inner loop returns normally only once _running is false. Errors from processing a signal
  // are handled inside it; what arrives here came from the steps around that, and after the delay
  // the loop starts afresh with its error count at 0.
  while (_running) {
    try {
      _inner_loop();
    } catch (...) {
      auto [type, text] = log::describe_exception(std::current_exception());
      MLOG_CRITICAL(lg(), "Signal queue loop crashed with {}: {}. Restarting inner loop in 5s...", type, text);
      _pause(LOOP_RESTART_DELAY);
    }
  }
}

// A pause of the worker that a stop or the destructor cuts short.
void SignalQueue::_pause(double seconds) {
  std::unique_lock<std::mutex> lk(_queue_lock);
  // New signals also wake this wait, but the test looks only at _running, so they do not shorten
  // the pause.
  _clock.wait_for(lk, _queue_cv, seconds, [this] { return !_running; });
}

void SignalQueue::_inner_loop() {
  int consecutive_errors = 0;
  while (_running) {
    // The one-second limit makes the loop look at _running regularly even if a wake-up is missed.
    auto item = _take(1.0);
    if (!item || item->stop_marker) continue;
    std::string id = signal_id_of(signal_object(item->signal));
    // Takes the id out of the queued set on each way out of this round, an exception included. It
    // is declared after id and so destroyed before it, which keeps its reference valid.
    struct Finish {
      SignalQueue& q;
      const std::string& id;
      ~Finish() {
        if (id.empty()) return;
        std::lock_guard<std::mutex> g(q._queued_signal_ids_lock);
        q._queued_signal_ids.erase(id);
      }
    } finish{*this, id};
    Json signal = signal_object(item->signal);
    _last_process_time = _clock.now();
    try {
      _process_signal(signal);
      _last_process_time = _clock.now();
      consecutive_errors = 0;
    } catch (...) {
      ++consecutive_errors;
      MLOG_ERROR(lg(), "Signal processing error (#{}): {}", consecutive_errors, current_error());
      // The test is "greater than", so the pause comes one error after the limit is reached. A
      // single signal processed without an exception, even a rejected one, sets the count back to
      // 0.
      if (consecutive_errors > MAX_CONSECUTIVE_ERRORS) {
        MLOG_CRITICAL(lg(), "Signal queue has 10+ consecutive errors — pausing 30s");
        _pause(ERROR_PAUSE_SECONDS);
        consecutive_errors = 0;
      }
    }
  }
}

// Estimates the funds to hold as price × quantity × 100 × 1.1: a manual signal for 2 at 3.50 gives
// 770. Other signals take their quantity from the settings snapshot, not from the signal. An
// unreadable quantity counts as 1, an unreadable price as 0, and a negative product is raised to
// 0, for which nothing is reserved.
double SignalQueue::estimate_committed_amount(const Json& signal, const Json& snapshot) {
  std::int64_t quantity = 1;
  if (is_manual(signal)) {
    auto q = value::read_whole(signal.value("quantity", Json()));
    quantity = q && *q >= 1 ? *q : 1;
  } else {
    Json dq = snapshot.is_object() ? snapshot.value("default_quantity", Json()) : Json();
    auto q = value::read_whole(dq);
    quantity = q && *q != 0 ? *q : 1;
  }
  auto price = value::read_number(signal.value("entry_price", Json()));
  const double entry = price && std::isfinite(*price) ? *price : 0.0;
  return std::max(0.0, entry * static_cast<double>(quantity) * 100.0 * 1.1);
}

// Runs on the worker thread and ends in a rejection, an exception or a dispatched execution. The
// order is rows first, then validation with the slot, then the last live checks, then the
// reservation; what an early exit has to undo depends on how far it got.
void SignalQueue::_process_signal(const Json& raw) {
  const Json signal = signal_object(raw);
  const std::string id = signal_id_of(signal);
  if (id.empty()) {
    _reject_signal(signal, "missing_signal_id");
    return;
  }
  const std::string id8 = text::id8(id);
  MLOG_INFO(lg(), "Processing signal {}...", id8);

  // The signal's own id is normally still in the queued set, and that answer comes before the
  // database is asked, so it is let pass. The other reasons can show up here when the set has been
  // emptied, as stop does.
  if (auto reason = _existing_signal_reason(id); reason && *reason != "duplicate_signal_already_queued") {
    _reject_signal(signal, *reason);
    return;
  }

  const std::string strategy = value::strip(field_text(signal, "strategy_id"));
  // The settings snapshot is taken once for this signal. Its text is stored with the trade and its
  // loaded form goes to the estimate and the execution.
  StoredSnapshot stored = take_stored_snapshot(_settings, strategy, _clock);
  const std::string& snapshot_text = stored.text;
  Json snapshot = std::move(stored.loaded);

  const std::string symbol = field_text(signal, "symbol");
  const Json strike = signal.value("strike", Json());
  const std::string right = field_text(signal, "right");
  const std::string expiry = field_text(signal, "expiry");
  const std::string contract = symbol + " " + value::text_of(strike) + " " + right + " " + expiry;
  const bool manual = is_manual(signal);
  // The contract check's read and the signal's two rows in one transaction,
  // one commit. A transaction that does not commit leaves nothing written,
  // and the writes are made again one by one.
  bool held = false;
  std::optional<std::string> create_error;
  {
    LocalDB::Transaction txn(db);
    try {
      held = db.has_open_position_for_contract(symbol, strike, right, expiry);
      if (held && manual) MLOG_INFO(lg(), "Manual trade {} allowed on existing contract {}", id8, contract);
    } catch (const std::exception& e) {
      MLOG_WARNING(lg(), "Same-contract duplicate check failed for {}: {}", id8, error_text(e));
    }
    const bool refused = held && !manual;
    // May run twice, so the error of the first run is cleared before the second. A failing
    // create_trade is caught here, so that the history row can still be committed. A refused
    // signal gets its history row but no trade row.
    auto write_rows = [&] {
      create_error.reset();
      _record_signal_if_missing(id, signal);
      if (refused) return;
      try {
        db.create_trade(id, signal, snapshot_text);
      } catch (const std::exception& e) {
        create_error = error_text(e);
      }
    };
    write_rows();
    if (!txn.commit()) write_rows();
  }
  if (held && !manual) {
    // The start of this text is what _reject_trade_if_safe tests for, so the two must be changed
    // together.
    _reject_signal(signal, "duplicate_contract_skipped — already holding " + contract);
    return;
  }
  if (create_error) {
    // The history and the log keep the database's own message, while the sender and the listeners
    // get a fixed text. The trade row is not touched.
    const std::string reason = "trade_create_failed: " + *create_error;
    MLOG_WARNING(lg(), "Signal {} skipped: {}", id8, reason);
    _mark_processed(id, reason);
    _send_ack(id, "rejected", Json{{"reason", "duplicate_or_db_error"}});
    _emit_rejected(signal, "duplicate_or_db_error");
    return;
  }

  const std::string key = value::strip(value::text_of(_settings.get("hmac_key", "")));
  ValidationResult validation;
  {
    std::lock_guard<std::mutex> admission(_admission_lock);
    // The slots are read before the database counts. A trade that moves on in between is then
    // counted twice at worst; the other way round, it could be missed by both and a limit passed.
    const auto [slot_trades, slot_positions] = _uncounted_slots();
    validation = validate_signal(signal, _settings, _clock, ib.connected(), db.count_open_positions() + slot_positions,
                                 db.count_trades_today() + slot_trades, key);
    if (validation.passed) {
      std::lock_guard<std::mutex> g(_committed_lock);
      // Taken under the same admission lock as the counts, and only after them, so a signal does
      // not count against itself. The value false means that the database does not yet count this
      // trade for good.
      _slots.emplace(id, false);
    }
  }
  if (!validation.passed) {
    _reject_signal(signal, validation.reject_reason.value_or("validation_failed"));
    return;
  }
  // Refused before the execution starts: the slot goes back at once.
  struct SlotBack {
    SignalQueue& q;
    const std::string& id;
    bool keep = false;
    ~SlotBack() {
      if (keep) return;
      std::lock_guard<std::mutex> g(q._committed_lock);
      q._slots.erase(id);
    }
  } slot_back{*this, id};
  MLOG_INFO(lg(), "Signal {} passed {}/16 checks — executing", id8, validation.total_passed());

  // Read from the live settings rather than from the snapshot, so a switch thrown after the
  // snapshot was taken still stops the trade here.
  if (value::truthy(_settings.get("kill_switch", false))) {
    _reject_signal(signal, "kill_switch_active_at_execution");
    return;
  }
  if (!ib.connected()) {
    _reject_signal(signal, "ib_disconnected_at_execution");
    return;
  }
  ModeCheck mode = ModeGuard(&ib, _settings).check();
  if (!mode.ok) {
    _reject_signal(signal, "mode_guard_failed: " + mode.message);
    return;
  }

  std::shared_ptr<Execution> execution = _make_execution(signal, snapshot);
  // The exception goes to the worker loop, and the slot is given back on the way out.
  if (!execution) throw std::runtime_error("no execution built for " + id8);
  {
    std::lock_guard<std::mutex> g(_active_managers_lock);
    // Registered before the dispatch, so a cancel can find the execution as soon as it runs. Done
    // afterwards, a quick execution could remove its entry first, and the late insert would then
    // stay for good.
    _active_managers[id] = execution;
  }

  const double amount = estimate_committed_amount(signal, snapshot);
  if (amount > 0) _reserve(id, amount);
  // From here on the slot is given back by _release, together with the funds.
  slot_back.keep = true;

  _reap_exec_threads(false);
  try {
    // The job holds its own copies, since the locals here are gone while it runs. The amount is
    // carried along so that exactly what was reserved is released.
    _dispatch_execution("exec-" + id8,
                        [this, id, signal, execution, amount] { _execute_and_finalise(id, signal, execution, amount); });
  } catch (...) {
    // Nothing runs for this signal: what it took goes back, and it ends
    // rejected and acknowledged instead of staying "received" for good.
    const std::string error = current_error();
    {
      std::lock_guard<std::mutex> g(_active_managers_lock);
      _active_managers.erase(id);
    }
    _release(id, amount);
    _reject_signal(signal, "execution_thread_not_started: " + error);
    return;
  }
  MLOG_INFO(lg(), "Signal {} dispatched to background execution thread (queue freed for next signal)", id8);
}

// Hands the job to a parked thread if there is one, else starts a new one. The running count goes
// up under the lock before the job can begin, so wait_inflight cannot miss it. The thread parked
// last is used first, which lets the longest parked ones run into their idle limit.
void SignalQueue::_dispatch_execution(const std::string& name, std::function<void()> job) {
  std::unique_lock<std::mutex> lk(_exec_lock);
  ++_exec_running;
  if (!_exec_idle.empty()) {
    ExecThread* parked = _exec_idle.back();
    _exec_idle.pop_back();
    parked->job = std::move(job);
    parked->name = name;
    // Woken after the lock is let go, so it does not wake only to wait for it.
    // Its slot stays: only this worker's next dispatch, or the destructor once
    // the worker is gone, removes one.
    lk.unlock();
    parked->cv.notify_one();
    return;
  }
  auto slot = std::make_unique<ExecThread>();
  ExecThread* raw_slot = slot.get();
  raw_slot->job = std::move(job);
  raw_slot->name = name;
  _exec_threads.push_back(std::move(slot));
  try {
    // The new thread first waits for _exec_lock, held here, so it sees its slot only when this
    // function is done with it.
    raw_slot->thread = start_thread(name, [this, raw_slot] { _exec_thread_loop(raw_slot); });
  } catch (...) {
    // Nothing runs: the execution is not in flight.
    --_exec_running;
    // The lock has been held since the push, so the last slot is still the one added above.
    _exec_threads.pop_back();
    throw;
  }
}

// A thread goes back and forth between running a job and waiting parked for the next. The lock is
// held throughout except while the job runs and during the wait itself, so a dispatch finds a
// thread either listed as idle or not at all.
void SignalQueue::_exec_thread_loop(ExecThread* self) {
  std::unique_lock<std::mutex> lk(_exec_lock);
  for (;;) {
    if (self->job) {
      std::function<void()> job = std::move(self->job);
      // A moved-from std::function may still hold something, so it is emptied explicitly;
      // otherwise the loop could take the old job for a new one.
      self->job = nullptr;
      const std::string name = std::move(self->name);
      lk.unlock();
      // The log and the thread list name the signal whose execution runs here.
      if (current_thread_name() != name) set_current_thread_name(name);
      std::exception_ptr escaped;
      try {
        job();
      } catch (...) {
        // Rethrown below: it ends this thread as an escaped exception ends any other.
        escaped = std::current_exception();
      }
      // What the execution held goes now, outside the lock.
      job = nullptr;
      if (!escaped) set_current_thread_name("exec-idle");
      lk.lock();
      --_exec_running;
      _exec_cv.notify_all();
      if (escaped) {
        self->done = true;
        std::rethrow_exception(escaped);
      }
      if (_exec_stop) break;
      // Still under the lock, so a dispatch that picks this thread before it waits is noticed: the
      // wait below first tests for a job.
      _exec_idle.push_back(self);
      continue;
    }
    if (_exec_stop) break;
    // Real time, not the queue's clock: ending a parked thread is no trade
    // timing, and a wait on a test's virtual clock would move its time.
    const auto parked_at = std::chrono::steady_clock::now();
    bool expired = false;
    while (!self->job && !_exec_stop) {
      // Worked out anew on each wake-up, so a changed limit reaches threads already parked. One
      // parked for 40 seconds ends at once if the limit becomes 10, and stays 20 more if it
      // becomes 60.
      const auto until = parked_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(_exec_idle_seconds));
      if (std::chrono::steady_clock::now() >= until) {
        expired = true;
        break;
      }
      self->cv.wait_until(lk, until);
    }
    if (expired) break;
  }
  // Leaves the idle list under the same lock that was held when the time ran out, so no dispatch
  // can pick a thread that is about to end. If it is not in the list, nothing happens.
  _exec_idle.erase(std::remove(_exec_idle.begin(), _exec_idle.end(), self), _exec_idle.end());
  self->done = true;
}

void SignalQueue::set_exec_idle_seconds(double seconds) {
  std::lock_guard<std::mutex> g(_exec_lock);
  _exec_idle_seconds = std::max(0.0, std::min(seconds, 86400.0));
  // Wakes the parked threads so that they measure their time against the new limit now, not when
  // the old one runs out.
  for (ExecThread* t : _exec_idle) t->cv.notify_one();
}

// Counts running and parked threads. One that has finished but has not been joined yet is left
// out.
std::size_t SignalQueue::exec_threads_alive() {
  std::lock_guard<std::mutex> g(_exec_lock);
  return static_cast<std::size_t>(std::count_if(_exec_threads.begin(), _exec_threads.end(),
                                                [](const std::unique_ptr<ExecThread>& t) { return !t->done; }));
}

// Joins the threads that have ended, or with all set, every one, waiting for running executions to
// finish. The slots are moved to a local list so that the joins happen without the lock, which a
// thread needs in order to finish. The list also keeps the slots alive until then.
void SignalQueue::_reap_exec_threads(bool all) {
  std::list<std::unique_ptr<ExecThread>> finished;
  {
    std::lock_guard<std::mutex> g(_exec_lock);
    if (all) {
      // Parked threads end now; running ones end after their execution.
      _exec_stop = true;
      for (ExecThread* t : _exec_idle) t->cv.notify_one();
    }
    for (auto it = _exec_threads.begin(); it != _exec_threads.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = _exec_threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished)
    if (t->thread.joinable()) t->thread.join();
}

// ------------------------------------------------------------------ execution

void SignalQueue::_execute_and_finalise(const std::string& id, const Json& signal,
                                        std::shared_ptr<Execution> execution, double amount) {
  // Runs on an execution thread and brings each outcome to the same end: manager removed, funds
  // released or scheduled, acknowledgement, history, callback.
  const std::string id8 = text::id8(id);
  // Monotonic time, so that a change of the wall clock does not distort the duration.
  const double started = _clock.monotonic();
  ExecutionResult result;
  try {
    result = execution->execute();
    const double took = _clock.monotonic() - started;
    if (took > EXECUTION_WARNING_TIMEOUT)
      MLOG_WARNING(lg(), "Signal {} execution took {}s (>{}s warning threshold)", id8,
                   static_cast<long long>(took), static_cast<int>(EXECUTION_WARNING_TIMEOUT));
  } catch (...) {
    const std::string error = current_error();
    MLOG_ERROR(lg(), "Signal {} execution exception: {}", id8, error);
    const std::string reason = "execution_error: " + error;
    // An exception becomes an ordinary rejected result, so the steps below need no separate path
    // for it.
    result = Json{{"signal_id", id}, {"status", "rejected"}, {"reason", reason}};
    _reject_trade_if_safe(id, reason);
  }
  {
    std::lock_guard<std::mutex> g(_active_managers_lock);
    _active_managers.erase(id);
  }
  // A result that is no object is treated as empty, which makes the status and the outcome both
  // "rejected".
  if (!result.is_object()) result = Json::object();

  auto text_key = [&](const char* key) {
    auto it = result.find(key);
    return it == result.end() || it->is_null() ? std::string() : value::text_of(*it);
  };
  std::string status = text_key("status");
  if (status.empty()) status = "rejected";
  const std::string reason = text_key("reason");
  // The reason wins over the status when there is one: "rejected" with the reason "no_fill" is
  // recorded as "no_fill", and "executed" without a reason as "executed".
  const std::string outcome = reason.empty() ? status : reason;

  {
    const std::string r = text::to_lower(value::strip(reason));
    // An executed trade keeps its slot and funds until the delayed release. The two named reasons
    // are treated the same way; other outcomes give both back at once.
    if (status == "executed" || r == "ib_disconnected_during_wait" || r == "entry_order_ambiguous_after_cancel")
      _schedule_release(id, amount);
    else
      _release(id, amount);
  }

  auto or_null = [&](const char* key) {
    auto it = result.find(key);
    return it == result.end() ? Json() : *it;
  };
  _send_ack(id, status,
            Json{{"reason", or_null("reason")},
                 {"fill_price", or_null("fill_price")},
                 {"quantity_used", or_null("quantity_used")}});
  _mark_processed(id, outcome);

  if (status == "executed") {
    _emit_processed(signal, result);
  } else {
    MLOG_WARNING(lg(), "Signal {} final reject reason: {}", id8, outcome);
    _emit_rejected(signal, outcome);
  }
  MLOG_INFO(lg(), "Signal {} result: {} ({})", id8, status, outcome);

  // Counts finished executions, rejected ones included. A failed checkpoint is logged and tried
  // again only after another full round, because the count has already been reset.
  if (++_trades_since_checkpoint >= CHECKPOINT_EVERY) {
    _trades_since_checkpoint = 0;
    try {
      db.wal_checkpoint();
      MLOG_DEBUG(lg(), "Activity-based WAL checkpoint completed (100 trades)");
    } catch (...) {
      MLOG_WARNING(lg(), "Activity-based WAL checkpoint failed: {}", log::current_exception_text());
    }
  }
}

// ------------------------------------------------------------------ reservations

void SignalQueue::_reserve(const std::string& signal_id, double amount) {
  double total = 0.0;
  {
    std::lock_guard<std::mutex> g(_committed_lock);
    _committed_funds += amount;
    _reservations[signal_id] += amount;
    total = _committed_funds;
  }
  MLOG_DEBUG(lg(), "Committed ${} — total committed: ${}", text::fixed(amount, 2), text::fixed(total, 2));
}

// Returns how many trades and open positions are admitted but not yet counted by the database, for
// the caller to add to the database's own counts. The ids are copied first so that the funds lock
// is not held during the database read.
std::pair<std::int64_t, std::int64_t> SignalQueue::_uncounted_slots() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(_committed_lock);
    for (const auto& [slot_id, settled] : _slots)
      if (!settled) ids.push_back(slot_id);
  }
  auto in = [](const std::string& state, const auto& states) {
    return std::find(std::begin(states), std::end(states), state) != std::end(states);
  };
  std::int64_t trades = 0, positions = 0;
  // Every unsettled slot's state in one read of the file: a slot stays taken
  // for the release delay after its trade, so there are as many as signals
  // then, nearly all of them settled.
  std::vector<LocalDB::StateRead> reads;
  try {
    reads = db.get_trade_states(ids);
  } catch (const std::exception& e) {
    LocalDB::StateRead failed;
    failed.error = error_text(e);
    // If the whole read fails, each slot is given the error. Its state then stays empty, so it
    // adds one trade and one position, which errs on the side of the limits.
    reads.assign(ids.size(), failed);
  }
  std::vector<std::string> settled;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& slot_id = ids[i];
    std::string state;
    if (reads[i].error)
      MLOG_WARNING(lg(), "Slot state read failed for {}: {}", text::id8(slot_id), *reads[i].error);
    else if (reads[i].found)
      state = value::text_of(reads[i].state);
    // Counted by the database from now on, whatever comes next: nothing to add, ever.
    if (in(state, trade_states::OPEN_POSITION_STATES) || in(state, trade_states::TERMINAL_STATES))
      settled.push_back(slot_id);
    // A row the database counts is not counted twice; an unreadable one counts.
    if (in(state, trade_states::TERMINAL_STATES) && state != "closed") continue;
    if (!in(state, trade_states::COUNTED_AS_TRADE_STATES)) ++trades;
    if (!in(state, trade_states::OPEN_POSITION_STATES) && !in(state, trade_states::TERMINAL_STATES)) ++positions;
  }
  if (!settled.empty()) {
    std::lock_guard<std::mutex> g(_committed_lock);
    // The lock was let go during the read, so a slot may have been released since. It is looked up
    // rather than indexed, so that it is not created again.
    for (const auto& slot_id : settled)
      if (auto it = _slots.find(slot_id); it != _slots.end()) it->second = true;
  }
  return {trades, positions};
}

// Gives back the slot and then the funds. The slot goes even when the amount is 0, because a
// signal without a price estimate still took one.
void SignalQueue::_release(const std::string& signal_id, double amount) {
  double total = 0.0;
  {
    std::lock_guard<std::mutex> g(_committed_lock);
    _slots.erase(signal_id);
    if (!(amount > 0)) return;
    _committed_funds = std::max(0.0, _committed_funds - amount);
    auto it = _reservations.find(signal_id);
    if (it != _reservations.end()) {
      it->second -= amount;
      // Subtracting fractions can leave a tiny remainder, so anything up to 1e-9 counts as nothing
      // left. The total is kept from going below 0 for the same reason.
      if (it->second <= 1e-9) _reservations.erase(it);
    }
    total = _committed_funds;
  }
  MLOG_DEBUG(lg(), "Released ${} — total committed: ${}", text::fixed(amount, 2), text::fixed(total, 2));
}

// Keeps the slot and the funds taken for COMMITTED_RELEASE_DELAY_SEC more. The release thread is
// started by the first call, under the lock, so there is only ever one. Once the destructor has
// set the stop, nothing more is scheduled.
void SignalQueue::_schedule_release(const std::string& signal_id, double amount) {
  {
    std::lock_guard<std::mutex> g(_release_lock);
    if (_release_stop) return;
    _releases.push_back(Release{_clock.monotonic() + COMMITTED_RELEASE_DELAY_SEC, signal_id, amount});
    if (!_release_thread.joinable()) _release_thread = start_thread("fund-release", [this] { _release_loop(); });
  }
  _release_cv.notify_all();
}

void SignalQueue::_release_loop() {
  std::unique_lock<std::mutex> lk(_release_lock);
  while (!_release_stop) {
    if (_releases.empty()) {
      // The hour is only an upper bound; a new release or the stop ends the wait sooner.
      _clock.wait_for(lk, _release_cv, 3600.0, [this] { return _release_stop || !_releases.empty(); });
      continue;
    }
    // The list is not kept sorted, so the earliest entry is looked for in each round.
    auto next = std::min_element(_releases.begin(), _releases.end(),
                                 [](const Release& a, const Release& b) { return a.due < b.due; });
    const double wait = next->due - _clock.monotonic();
    if (wait > 0) {
      // Copied because the lock is let go during the wait, and a change to the list may make the
      // iterator invalid. For the same reason the loop starts over after waiting instead of using
      // it again.
      const double due = next->due;
      _clock.wait_for(lk, _release_cv, wait, [this, due] {
        if (_release_stop) return true;
        return std::any_of(_releases.begin(), _releases.end(), [due](const Release& r) { return r.due < due; }) ||
               _clock.monotonic() >= due;
      });
      continue;
    }
    Release due = *next;
    _releases.erase(next);
    // _release takes the funds lock and writes to the log, so it runs without _release_lock, and
    // an execution that wants to schedule its own release does not have to wait for it.
    lk.unlock();
    _release(due.signal_id, due.amount);
    lk.lock();
  }
}

}  // namespace morvane

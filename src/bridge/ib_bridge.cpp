// Connection half of the primary broker bridge: the broker thread and call
// marshalling, connect with port scan, attempts and generations, the error
// policy, reconnection, sleep and disconnect.
#include "bridge/ib_bridge.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include "common/threads.h"
#include "bridge/account_selector.h"
#include "bridge/ib_bridge_internal.h"
#include "foundation/settings_api.h"
#include "common/value_read.h"

namespace morvane {

using ib_bridge_detail::BrokerCallError;
using ib_bridge_detail::logger;

namespace {

// Limits and waits are in seconds. This one covers a whole port scan on the broker thread, so the
// limit per port must stay well below it: four silent ports at 5 s each use 20 of the 60.
constexpr double CONNECT_LIMIT = 60.0;
constexpr double PORT_CONNECT_TIMEOUT = 5.0;
constexpr double TEARDOWN_LIMIT = 10.0;
constexpr double SLEEP_SLICE = 0.1;
// Bounds the wait for a slice's short task on the broker thread, not the length of the slice
// itself.
constexpr double SLEEP_SLICE_LIMIT = 5.0;
constexpr double IDLE_WAIT = 0.2;
// Handed to the client's read when no call is queued. A longer value is bearable because a queued
// call wakes that read.
constexpr double IDLE_PUMP = 0.05;
constexpr double STALE_AFTER = 300.0;
// A link the broker has not spoken on for this long is asked for the time:
// a healthy gateway answers, so only a silent one reaches STALE_AFTER. Well
// under that limit, and rare enough that an idle link stays quiet.
constexpr double KEEPALIVE_AFTER = 60.0;
// Orders whose broker events are counted for waiters; far more than a day holds.
constexpr std::size_t ORDER_EVENTS_KEPT = 4096;
constexpr int RECONNECT_FIRST_WAIT = 5;
constexpr int RECONNECT_MAX_WAIT = 90;
// Past a join limit the thread is parked rather than waited for, so disconnect() goes on; the
// destructor waits for the parked ones.
constexpr double RECONNECT_JOIN = 2.0;
constexpr double ASYNC_CONNECT_JOIN = 2.0;
constexpr double WORKER_JOIN = 3.0;
// A caller waiting for the broker thread wakes this often, so a virtual
// clock moves on in small steps while the broker thread works.
constexpr double WAIT_SLICE = 0.02;
constexpr std::size_t REJECTION_TEXT_MAX = 300;

const char* const READ_ONLY_ALERT =
    "IB Gateway is in Read-Only mode. No orders can be placed. Disable Read-Only API in IB Gateway > Configuration > "
    "Settings > API.";

// Compared with rejection text that was lowered first, so an entry with a capital letter would not
// match.
const std::vector<std::string> TERMINAL_MARKERS{
    "mobile phone number is required",
    "2-factor authentication",
    "read-only",
    "api interface is currently in read-only",
    "this account may not hold uncovered",
    "may not hold uncovered option",
    "contact information",
    "handykey",
    "handy trader",
};

// Sets the event when the scope ends, which puts a thread's done mark after its body, whichever
// return the body took.
struct SetOnExit {
  Event& event;
  ~SetOnExit() { event.set(); }
};

bool has_code(std::initializer_list<int> codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Markup removed, white space collapsed, at most 300 characters then "...".
std::string clean_rejection_text(const std::string& text) {
  // First pass: a tag becomes one space, so the words on both sides do not run together. An
  // opening bracket with no closing one after it is kept as plain text.
  std::string no_tags;
  no_tags.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      auto close = text.find('>', i + 1);
      if (close != std::string::npos) {
        no_tags += ' ';
        i = close;
        continue;
      }
    }
    no_tags += text[i];
  }
  // Second pass: a blank is only remembered, and written when the next visible character comes.
  // Leading and trailing blanks therefore vanish and a run of them becomes one space.
  std::string collapsed;
  bool blank = false;
  for (char ch : no_tags) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      blank = true;
      continue;
    }
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed += ch;
  }
  // Count characters, not bytes, so a cut never splits one.
  std::size_t chars = 0, cut = collapsed.size();
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    // A byte of the form 10xxxxxx continues a UTF-8 character and is not counted. The cut falls at
    // the first byte of character 301, so a text of exactly 300 characters stays whole and gets no
    // dots.
    if ((static_cast<unsigned char>(collapsed[i]) & 0xC0) == 0x80) continue;
    if (chars == REJECTION_TEXT_MAX) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut < collapsed.size()) return collapsed.substr(0, cut) + "...";
  return collapsed;
}

}  // namespace

// --- Module helpers ----------------------------------------------------------

int order_status_rank(const std::string& status) {
  // A higher rank is further along. Cancelled, ApiCancelled and Inactive tie at 4, so the rank
  // alone does not order them, and an unknown status ranks 0 like an empty one.
  static const std::map<std::string, int> rank{{"", 0},          {"PendingSubmit", 1}, {"PreSubmitted", 2},
                                               {"Submitted", 3}, {"Cancelled", 4},     {"ApiCancelled", 4},
                                               {"Inactive", 4},  {"Filled", 5}};
  auto it = rank.find(status);
  return it == rank.end() ? 0 : it->second;
}

bool is_final_order_status(const std::string& status) {
  return broker::is_final_status(status);
}

bool is_live_order_status(const std::string& status) {
  return std::find(ORDER_LIVE_STATUSES.begin(), ORDER_LIVE_STATUSES.end(), status) != ORDER_LIVE_STATUSES.end();
}

// --- Construction --------------------------------------------------------------

IBBridge::IBBridge(SettingsStore& settings, ClientFactory make_client, Clock& clock)
    : _settings(settings), _make_client(std::move(make_client)), _clock(clock) {}

// The callbacks go first, so the disconnect below tells no listener whose owner may be half
// destroyed. Threads that outlasted their join limit still use this object, so they are joined
// before its members go; this can block until their work returns.
IBBridge::~IBBridge() {
  on_connected = nullptr;
  on_disconnected = nullptr;
  on_terminal_order_rejection = nullptr;
  disconnect();
  _parked.join_all();
}

// --- State -------------------------------------------------------------------

bool IBBridge::connected() const {
  // The mutex is recursive because methods that hold it call others that take it again, as
  // _connect() does with _reset_connection_state().
  std::lock_guard<std::recursive_mutex> g(_m);
  return _connected;
}

bool IBBridge::has_client() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _ib != nullptr;
}

// Both are read under one lock, since they change apart: after a connectivity loss the client is
// still held while _connected is false.
bool IBBridge::is_ready() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _connected && _ib != nullptr;
}

std::string IBBridge::account_id() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _account_id;
}

std::string IBBridge::platform() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _platform;
}

std::string IBBridge::mode() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _mode;
}

int IBBridge::port() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _port;
}

// Returned as a copy made under the lock, so a reset on another thread cannot change what the
// caller is reading.
AccountData IBBridge::account_data() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _account_data;
}

bool IBBridge::needs_account_selection() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _needs_account_selection;
}

bool IBBridge::intentional_disconnect() const { return _intentional_disconnect.load(); }

void IBBridge::clear_intentional_disconnect() { _intentional_disconnect = false; }

double IBBridge::last_data_time() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return _last_data_time;
}

// A data time of 0 means the clock has not started, which is not stale. The limit itself still
// counts as fresh: data at 1000 turns stale after 1300, not at it.
bool IBBridge::is_stale() const {
  std::lock_guard<std::recursive_mutex> g(_m);
  if (!_connected || !_ib || _last_data_time == 0.0) return false;
  return _clock.now() - _last_data_time > STALE_AFTER;
}

// Takes no lock, so the caller must hold _m. With data last seen at 1000 the first question is due
// at 1060, and if the link stays silent the next is due at 1120. An answer at 1061 moves the next
// one to 1121.
bool IBBridge::_keepalive_due() {
  if (!_connected || _last_data_time == 0.0) return false;
  const double now = _clock.now();
  if (now - _last_data_time < KEEPALIVE_AFTER) return false;
  // One question per interval: a gateway that does not answer is not asked
  // again at once. A clock stepped back asks again rather than wait it out.
  if (_keepalive_sent > _last_data_time && now >= _keepalive_sent && now - _keepalive_sent < KEEPALIVE_AFTER)
    return false;
  _keepalive_sent = now;
  return true;
}

// A failure is only logged, since a link that stays silent goes stale by itself. The answer is not
// awaited here; it counts as data when a later read takes it in.
void IBBridge::_send_keepalive(broker::Client& client) {
  try {
    auto st = client.req_current_time();
    if (!st.ok()) MLOG_DEBUG(logger(), "IB keep-alive not sent: {}", ib_bridge_detail::error_text(st.error()));
  } catch (...) {
    MLOG_DEBUG(logger(), "IB keep-alive not sent: {}", log::current_exception_text());
  }
}

// The flag is set by the loop's own first statement, so the thread test covers the moment between
// starting the thread and that statement.
bool IBBridge::reconnecting() const {
  if (_reconnect_active.load()) return true;
  std::lock_guard<std::mutex> g(_reconnect_start_m);
  return _reconnect.alive();
}

// Leaves _ib, _port and the notification flags to the caller. The port has to survive, because the
// reconnect loop tries the last one first.
void IBBridge::_reset_connection_state() {
  std::lock_guard<std::recursive_mutex> g(_m);
  _connected = false;
  _account_id.clear();
  _platform.clear();
  _mode.clear();
  _needs_account_selection = false;
  _account_data = Json::object();
  _last_data_time = 0.0;
  _keepalive_sent = 0.0;
}

// Handlers carry the generation they were attached under, so a new number silences the earlier
// ones even while they are still registered. Counting up from the highest number given out keeps a
// number from coming back.
std::uint64_t IBBridge::_new_generation() {
  std::lock_guard<std::recursive_mutex> g(_m);
  _generation = ++_generation_high;
  return _generation;
}

// Token 0 stands for no attempt and is not active. An attempt loses its token when a newer one
// starts, when disconnect() clears it or when its own _connect() ends.
bool IBBridge::_token_active(std::uint64_t token) const {
  std::lock_guard<std::recursive_mutex> g(_m);
  return token != 0 && _active_token == token;
}

// The comparison keeps an older attempt that ends late from voiding the token of a newer one.
void IBBridge::_end_attempt(std::uint64_t token) {
  std::lock_guard<std::recursive_mutex> g(_m);
  if (_active_token == token) _active_token = 0;
}

// --- Broker thread -----------------------------------------------------------

bool IBBridge::_on_worker_thread() const { return _worker_tid.load() == std::this_thread::get_id(); }

// The start mutex keeps two callers from starting two threads. _running must be true before the
// thread starts, or the loop would find an empty queue and leave at once.
void IBBridge::_ensure_worker() {
  std::lock_guard<std::mutex> g(_worker_start_m);
  if (_worker.alive()) return;
  _running = true;
  std::uint64_t id = ++_worker_id;
  _start_in_slot(_worker, "ib-worker", [this, id] { _worker_loop(id); });
}

void IBBridge::_start_in_slot(ThreadSlot& slot, const std::string& name, std::function<void()> body) {
  if (slot.thread.joinable()) {
    // The previous thread has finished: its done mark is its last act.
    if (slot.thread.get_id() == std::this_thread::get_id())
      slot.thread.detach();
    else
      slot.thread.join();
  }
  // Shared by the slot and the thread, so a parked thread can still set its mark after the slot
  // has been cleared or reused.
  auto done = std::make_shared<Event>();
  slot.done = done;
  slot.thread = start_thread(name, [done, body = std::move(body)] {
    SetOnExit mark{*done};
    body();
  });
}

// Each pass takes a client under _m, then at most one task under _queue_m. The two locks are not
// nested here, and neither is held while a task or a read runs. The shared pointer keeps the
// client alive if _ib is replaced during a read.
void IBBridge::_worker_loop(std::uint64_t worker_id) {
  _worker_tid = std::this_thread::get_id();
  bool pump_failed = false;
  while (true) {
    // After a connectivity loss (1100) the socket itself is still up: keep
    // reading it, or the restore (1101/1102) and the order updates sent
    // before the reconnect replaces the client are never seen.
    std::shared_ptr<broker::Client> client;
    bool live = false;
    bool keepalive = false;
    {
      std::lock_guard<std::recursive_mutex> g(_m);
      if (_ib && (_connected || _ib->is_connected())) {
        client = _ib;
        live = _ib->is_connected();
      }
      // Only the thread that still serves the queue speaks to the client.
      keepalive = live && _worker_id.load() == worker_id && _keepalive_due();
    }
    if (keepalive) _send_keepalive(*client);
    std::optional<Task> task;
    {
      std::unique_lock<std::mutex> lk(_queue_m);
      // A changed id means this thread was retired, so it leaves the queue's tasks alone. A plain
      // stop is different: with _running false the loop first runs what is still queued.
      if (_worker_id.load() != worker_id) break;
      if (!_running.load() && _queue.empty()) break;
      // A live socket is read without a pause: a queued call wakes the
      // client's read (_submit), so it never waits behind it. Without one,
      // or when reading fails, the thread waits for a call and reads now and then.
      const bool read_now = client && live && !pump_failed;
      if (_queue.empty() && !read_now)
        _clock.wait_for(lk, _queue_cv, IDLE_WAIT,
                        [&] { return !_queue.empty() || !_running.load() || _worker_id.load() != worker_id; });
      // Tested again because the id may have changed during the wait, and a task queued since then
      // belongs to the successor.
      if (_worker_id.load() != worker_id) break;
      if (!_queue.empty()) {
        task = std::move(_queue.front());
        _queue.pop_front();
      }
    }
    if (!task) {
      // Idle: the client processes incoming messages, so events flow as they arrive.
      if (client) {
        try {
          // Messages read here are data as much as a sleep slice's are.
          if (client->run(IDLE_PUMP) > 0) {
            // The client may have been replaced during the read; messages of the old one must not
            // make the new link look fresh.
            std::lock_guard<std::recursive_mutex> g(_m);
            if (_connected && _ib == client) _last_data_time = _clock.now();
          }
          pump_failed = false;
        } catch (...) {
          // The failed pump is the stale rule's input; the link's own events report the cause.
          pump_failed = true;
        }
      }
      continue;
    }
    // A wake entry has no state and nothing to run; it only ends the wait so that the loop tests
    // its exit conditions again.
    if (task->wake) continue;
    _run_task(*task);
  }
  // Cleared only if the id is still this thread's own: a newer broker thread may already have
  // stored its id.
  std::thread::id me = std::this_thread::get_id();
  _worker_tid.compare_exchange_strong(me, std::thread::id{});
}

// Cancelling and starting are both decided under the state's mutex, so a waiter that gives up
// knows whether the task can still run. The error and the done flag are written before the event
// is set, so a woken waiter finds the result complete.
void IBBridge::_run_task(Task& task) {
  TaskState& st = *task.state;
  {
    std::lock_guard<std::mutex> g(st.m);
    if (st.cancelled) {
      st.done = true;
      st.dropped = true;
      st.done_event.set();
      return;
    }
    st.started = true;
  }
  std::optional<bridge::BrokerError> error;
  try {
    task.run();
  } catch (...) {
    error = _error_of(std::current_exception());
  }
  {
    std::lock_guard<std::mutex> g(st.m);
    st.error = std::move(error);
    st.done = true;
  }
  st.done_event.set();
}

// A broker call's error keeps its kind and code. Any other exception broke on this side and
// becomes `failed` with code 0.
bridge::BrokerError IBBridge::_error_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BrokerCallError& e) {
    return e.error();
  } catch (...) {
    return bridge::BrokerError{bridge::BrokerErrorKind::failed, 0, log::exception_message(std::current_exception())};
  }
}

// Wake entries are left out, as no caller waits for them.
std::size_t IBBridge::queued_calls() const {
  std::lock_guard<std::mutex> g(_queue_m);
  return static_cast<std::size_t>(std::count_if(_queue.begin(), _queue.end(), [](const Task& t) { return !t.wake; }));
}

// The order matters: the task is queued before the client is woken. Woken first, the loop could
// find the queue empty and go back into a read with the task waiting behind it.
void IBBridge::_submit(Task task) {
  _ensure_worker();
  {
    std::lock_guard<std::mutex> g(_queue_m);
    _queue.push_back(std::move(task));
  }
  _queue_cv.notify_all();
  _wake_client();
}

// The pointer is copied under the lock and the client is woken outside it, so this does not hold
// up others that need _m.
void IBBridge::_wake_client() {
  std::shared_ptr<broker::Client> client;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    client = _ib;
  }
  if (client) client->wake();
}

// The task may finish between the end of the wait and the lock, so done is tested again and such a
// late result still counts.
bool IBBridge::_await(TaskState& state, double limit) {
  if (_wait_event(state.done_event, limit)) return true;
  std::lock_guard<std::mutex> g(state.m);
  if (state.done) return true;
  // A call not yet begun is skipped; one already running ends and its result is dropped.
  state.cancelled = true;
  return false;
}

// The deadline is fixed once on the monotonic clock and the wait goes in steps: 0.05 s is waited
// as 0.02, 0.02 and about 0.01. A limit of zero or less only tests the event.
bool IBBridge::_wait_event(Event& event, double seconds) {
  double deadline = _clock.monotonic() + seconds;
  while (!event.is_set()) {
    double left = deadline - _clock.monotonic();
    if (left <= 0) return event.is_set();
    event.wait(_clock, std::min(WAIT_SLICE, left));
  }
  return true;
}

// The queue is swapped out in one step and its waiters are released without the queue lock. They
// are told their call was dropped instead of running into their time limits. A task already
// running has left the queue and is not touched.
void IBBridge::_drain_task_queue() {
  std::deque<Task> drained;
  {
    std::lock_guard<std::mutex> g(_queue_m);
    drained.swap(_queue);
  }
  for (auto& task : drained) {
    if (task.wake || !task.state) continue;
    {
      std::lock_guard<std::mutex> g(task.state->m);
      task.state->cancelled = true;
      task.state->dropped = true;
      task.state->done = true;
    }
    task.state->done_event.set();
  }
}

// Unlike _submit() this starts no thread; it only stirs one that may be waiting for a call or
// reading the client.
void IBBridge::_wake_worker() {
  {
    std::lock_guard<std::mutex> g(_queue_m);
    Task wake;
    wake.wake = true;
    _queue.push_back(std::move(wake));
  }
  _queue_cv.notify_all();
  _wake_client();
}

// The slot is empty on every way out. A thread that misses the limit is parked, not detached, so
// the destructor can still wait for it.
void IBBridge::_join_slot(ThreadSlot& slot, double limit, const std::string& label) {
  if (!slot.thread.joinable()) {
    slot = ThreadSlot{};
    return;
  }
  if (slot.thread.get_id() == std::this_thread::get_id()) {
    // Never join oneself; the thread ends when its current work returns.
    _parked.park(std::move(slot.thread));
    slot = ThreadSlot{};
    return;
  }
  if (!_wait_event(*slot.done, limit)) {
    MLOG_WARNING(logger(), "{} thread did not stop within {}s", label, text::fixed(limit, 1));
    _parked.park(std::move(slot.thread));
    slot = ThreadSlot{};
    return;
  }
  try {
    slot.thread.join();
  } catch (const std::system_error& e) {
    MLOG_WARNING(logger(), "{} thread join failed: {}", label, e.what());
  }
  slot = ThreadSlot{};
}

// --- Connect -----------------------------------------------------------------

bool IBBridge::connect(int port) { return _connect(port, true); }

// Registers an attempt, reads the settings, runs the scan on the broker thread and saves what it
// found. A pinned port overrides the argument. The reconnect loop passes false, so it cannot undo
// a disconnect the owner asked for; a direct connect may.
bool IBBridge::_connect(int port, bool clear_intentional) {
  if (_pinned_port > 0) port = _pinned_port;
  std::uint64_t token;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    if (clear_intentional)
      _intentional_disconnect = false;
    else if (_intentional_disconnect)
      return false;  // the owner's disconnect ends a reconnect; nothing may restart
    _running = true;
  }
  _ensure_worker();
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    // Taking the active token voids an earlier attempt, which notices at its next check and closes
    // its own client.
    token = ++_attempt_counter;
    _active_token = token;
  }
  // The settings are read and written here, never on the broker thread: a save
  // holds the store's lock across keyring calls and file writes.
  ConnectPlan plan;
  // A given port is the only one tried. Otherwise the stored port goes first and is left out of
  // the scan that follows, so it is not tried twice.
  if (port > 0) {
    plan.ports.push_back(port);
  } else {
    auto stored = static_cast<int>(value::whole_or(_settings.get("ib_port", 0), 0, 0));
    if (stored > 0) plan.ports.push_back(stored);
    for (int p : SCAN_ORDER)
      if (p != stored) plan.ports.push_back(p);
  }
  plan.client_id = static_cast<int>(value::whole_or(_settings.get("ib_client_id", 10), 10, 0));
  plan.saved_account = text::trim(value::text_of(_settings.get("ib_selected_account", "")));
  // Shared with the task, which can outlast this call when the limit passes. For the same reason
  // the task takes its own copy of the plan, and the outcome is read under its mutex.
  auto outcome = std::make_shared<ConnectOutcome>();
  auto r = _ib_call("_connect_impl", CONNECT_LIMIT,
                    [this, plan, token, outcome] { return _connect_impl(plan, token, *outcome); });
  int accepted_port;
  std::string remember_account;
  {
    std::lock_guard<std::mutex> g(outcome->m);
    accepted_port = outcome->accepted_port;
    remember_account = outcome->remember_account;
  }
  // An accepted port is saved even if the attempt failed later, because the port itself answered.
  // A failed save is only logged and does not undo the connection.
  try {
    if (accepted_port > 0) _settings.set("ib_port", accepted_port);
    if (!remember_account.empty()) _settings.set("ib_selected_account", remember_account);
  } catch (...) {
    MLOG_WARNING(logger(), "Connected port or account not saved: {}", log::current_exception_text());
  }
  if (r.ok() && *r) {
    _end_attempt(token);
    return true;
  }
  std::lock_guard<std::recursive_mutex> g(_m);
  if (_active_token == token) _active_token = 0;
  // A newer attempt owns the connection state; leave it alone.
  bool newest = _attempt_counter == token;
  // A cancelled call was dropped before it ran, so it is not logged as a connection error. It
  // still resets the state further down when no newer attempt has begun.
  if (!r.ok() && r.error().kind != bridge::BrokerErrorKind::cancelled) {
    MLOG_ERROR(logger(), "IB connection error: {}", r.error().message());
    if (newest) {
      // The attempt still running on the broker thread finds its token void
      // and closes its candidate there; its events are ignored from now on.
      _ib = nullptr;
      _reset_connection_state();
      _connected_notified = false;
      _new_generation();
    }
    return false;
  }
  if (newest) _reset_connection_state();
  return false;
}

bool IBBridge::_connect_impl(const ConnectPlan& plan, std::uint64_t token, ConnectOutcome& outcome) {
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    // Comes before the old client is closed: its callbacks are stale from here on and cannot start
    // a reconnect against this attempt.
    _new_generation();
    _connected_notified = false;
    _disconnect_notified = false;
  }
  // Calls queued for the previous session end as dropped. This task itself has already left the
  // queue, so it does not drop itself.
  _drain_task_queue();
  if (_intentional_disconnect || !_token_active(token)) return false;

  std::shared_ptr<broker::Client> old;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    // Taken out of _ib under the lock and closed outside it, so other threads stop finding the old
    // client before it starts to close.
    old = std::move(_ib);
    _ib = nullptr;
  }
  if (old) {
    _clear_market_data_caches(old.get());
    _close_client(old);
  }

  const int client_id = plan.client_id;
  // Each port gets a fresh client, and a port that fails leads to the next. Once a port has
  // accepted, a later failure ends the attempt instead of trying the remaining ports.
  for (int p : plan.ports) {
    std::shared_ptr<broker::Client> client;
    try {
      client = std::shared_ptr<broker::Client>(_make_client());
      if (!client) throw BrokerCallError(bridge::BrokerError{bridge::BrokerErrorKind::failed, 0, "no broker client"});
      MLOG_INFO(logger(), "Trying IB on port {}...", p);
      ib_bridge_detail::check(client->connect(IB_HOST, p, client_id, PORT_CONNECT_TIMEOUT));
      if (!client->is_connected()) {
        client->disconnect();
        continue;
      }
    } catch (const std::exception& e) {
      MLOG_DEBUG(logger(), "Port {} failed: {}", p, e.what());
      if (client) {
        try {
          client->disconnect();
        } catch (...) {
          // Best-effort close of a candidate that already failed (logged above).
        }
      }
      continue;
    }
    // The connect above can block for seconds, and a disconnect or newer attempt may have come
    // meanwhile. The candidate is closed before it is ever put into _ib.
    if (_intentional_disconnect || !_token_active(token)) {
      client->disconnect();
      return false;
    }
    {
      std::lock_guard<std::recursive_mutex> g(_m);
      _ib = client;
      _port = p;
    }
    {
      std::lock_guard<std::mutex> g(outcome.m);
      outcome.accepted_port = p;
    }
    bool ok = false;
    try {
      ok = _on_connected_impl(plan, token, client, outcome);
    } catch (...) {
      _abort_connect_candidate(client);
      throw;
    }
    if (ok) return true;
    // If another thread has already taken _ib away, the shared state is no longer this attempt's
    // to reset, and only the client is closed.
    bool held;
    {
      std::lock_guard<std::recursive_mutex> g(_m);
      held = _ib == client;
    }
    if (held)
      _abort_connect_candidate(client);
    else
      _close_client(client);
    return false;
  }
  // Reached when no port accepted a connection.
  MLOG_WARNING(logger(), "Could not connect to IB on any port");
  std::lock_guard<std::recursive_mutex> g(_m);
  _ib = nullptr;
  _reset_connection_state();
  return false;
}

// Turns an accepted socket into a usable session: picks the account, attaches the handlers, fills
// the caches and only then marks it connected. Token 0 skips the token checks. On false or an
// exception the caller closes the client.
bool IBBridge::_on_connected_impl(const ConnectPlan& plan, std::uint64_t token,
                                  const std::shared_ptr<broker::Client>& client, ConnectOutcome& outcome) {
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    if (!_ib) return false;
  }
  if (_intentional_disconnect || (token != 0 && !_token_active(token))) return false;

  std::vector<std::string> accounts = client->managed_accounts();
  std::string account;
  bool needs_selection = false;
  // With several accounts the saved one goes into the choice, and the first in the list stands in
  // when none is chosen. With no account at all the name stays empty and the connection still goes
  // ahead.
  if (accounts.size() > 1) {
    AccountChoice choice = AccountSelector::choose_account(accounts, plan.saved_account);
    account = choice.account;
    needs_selection = choice.needs_selection;
    if (choice.remember) {
      std::lock_guard<std::mutex> g(outcome.m);
      outcome.remember_account = account;
    }
    if (account.empty()) {
      account = accounts.front();
      MLOG_INFO(logger(), "Multiple accounts found: {}. Using {}. User should select in Settings.",
                text::py_repr(Json(accounts)), account);
    }
  } else if (accounts.size() == 1) {
    account = accounts.front();
  }
  std::string mode = mode_for_account(account);
  int port;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    port = _port;
  }
  std::string platform = platform_for_port(port);
  // Tested before the identity fields are written, so a voided attempt does not put its account
  // and mode over newer state.
  if (token != 0 && !_token_active(token)) return false;

  std::uint64_t generation;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    _account_id = account;
    _mode = mode;
    _platform = platform;
    _needs_account_selection = needs_selection;
    // Read under the same lock as the writes above, then bound into the handlers. A disconnect
    // that raises the number afterwards makes these handlers stale.
    generation = _generation;
  }
  // Detaching first keeps each handler registered once if this client already had them; otherwise
  // every event would be handled twice.
  _detach_handlers(client);
  _attach_handlers(client, generation);
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    // Starts the stale and keep-alive clocks at connect. Left at 0, a link that sends nothing from
    // the start would not be asked for the time and would not go stale.
    _last_data_time = _clock.now();
    _failed_sleep_slices = 0;
  }
  // The cache warmup and the account summary are extras: if either throws, the failure is logged
  // and the session goes on without it.
  try {
    _prime_order_cache_impl();
  } catch (const std::exception& e) {
    MLOG_DEBUG(logger(), "Order-state cache warmup failed: {}", e.what());
  }
  try {
    ib_bridge_detail::check(client->req_account_summary());
  } catch (const std::exception& e) {
    MLOG_WARNING(logger(), "Account summary subscription failed: {}", e.what());
  }
  // The requests above take time, so the attempt is checked once more before it is announced.
  if (_intentional_disconnect || (token != 0 && !_token_active(token))) return false;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    // Tested under the lock that also covers setting _connected, so a client removed in between is
    // not marked connected.
    if (_ib != client) return false;
    _connected = true;
  }
  MLOG_INFO(logger(), "IB connected: {} ({}) — account {} on port {}", platform, mode,
            account.empty() ? std::string("N/A") : account, port);
  if (accounts.size() > 1)
    MLOG_INFO(logger(), "Orders, balances and positions use account {} only ({} managed accounts)", account,
              accounts.size());
  _notify_connected();
  return true;
}

// Undoes a candidate that was already in _ib. A newer client put there meanwhile stays, because
// _ib is cleared only if it still holds this one. Both notification flags are cleared, so the next
// connect or loss is reported again.
void IBBridge::_abort_connect_candidate(const std::shared_ptr<broker::Client>& client) {
  _clear_market_data_caches(client.get());
  _close_client(client);
  std::lock_guard<std::recursive_mutex> g(_m);
  if (_ib == client) _ib = nullptr;
  _reset_connection_state();
  _connected_notified = false;
  _disconnect_notified = false;
  _new_generation();
}

// Handlers come off before the client closes, so a close made here does not arrive as a lost
// connection. Null is accepted, and an exception from the client is only logged.
void IBBridge::_close_client(const std::shared_ptr<broker::Client>& client) {
  if (!client) return;
  _detach_handlers(client);
  try {
    client->disconnect();
  } catch (...) {
    MLOG_DEBUG(logger(), "Client close failed: {}", log::current_exception_text());
  }
}

// The loss and error handlers carry the generation because they change connection state. The order
// handlers only count events for waiters. The returned ids are kept, as _detach_handlers() needs
// them.
void IBBridge::_attach_handlers(const std::shared_ptr<broker::Client>& client, std::uint64_t generation) {
  int lost = client->on_connection_lost.connect([this, generation] { _on_disconnected(generation); });
  int err = client->on_error.connect([this, generation](const broker::BrokerError& error) {
    _on_error(generation, error);
    // After the cache took the error: a waiter woken by it reads the new state.
    if (error.req_id > 0) _note_order_event(error.req_id);
  });
  // The client has updated the trade before it tells: a waiter reads it current.
  int status = client->on_order_status.connect([this](const broker::TradePtr& t) {
    if (t) _note_order_event(t->order_id());
  });
  int open = client->on_open_order.connect([this](const broker::TradePtr& t) {
    if (t) _note_order_event(t->order_id());
  });
  // An execution can come without a trade, and then its own order id is used.
  int exec = client->on_execution.connect([this](const broker::TradePtr& t, const broker::Execution& e) {
    _note_order_event(t ? t->order_id() : e.order_id);
  });
  std::lock_guard<std::recursive_mutex> g(_m);
  _handlers_client = client;
  _lost_handler = lost;
  _error_handler = err;
  _order_handlers = {status, open, exec};
}

// Null stands for whichever client is attached; a client that is not the attached one is left
// alone. The record is cleared under the lock before the handlers are removed, so a second call
// finds nothing to do.
void IBBridge::_detach_handlers(const std::shared_ptr<broker::Client>& client) {
  std::shared_ptr<broker::Client> attached;
  int lost, err;
  std::array<int, 3> order;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    if (!_handlers_client || (client && _handlers_client != client)) return;
    attached = std::move(_handlers_client);
    _handlers_client = nullptr;
    lost = _lost_handler;
    err = _error_handler;
    order = _order_handlers;
  }
  attached->on_connection_lost.disconnect(lost);
  attached->on_error.disconnect(err);
  attached->on_order_status.disconnect(order[0]);
  attached->on_open_order.disconnect(order[1]);
  attached->on_execution.disconnect(order[2]);
}

// --- Order events --------------------------------------------------------------

void IBBridge::_note_order_event(int order_id) {
  // The per-order count lets a waiter compare before and after; the total tells a sleeper that
  // something has changed. Ids of zero or less belong to no order and are ignored.
  if (order_id <= 0) return;
  {
    std::lock_guard<std::mutex> g(_event_m);
    ++_order_events[order_id];
    ++_event_count;
    // Order ids only grow: the oldest go first.
    while (_order_events.size() > ORDER_EVENTS_KEPT) _order_events.erase(_order_events.begin());
  }
  _event_cv.notify_all();
}

// Zero means no event was counted for the order or its count has been pushed out, so callers
// should compare two readings rather than rely on the number.
std::uint64_t IBBridge::order_events(int order_id) const {
  std::lock_guard<std::mutex> g(_event_m);
  auto it = _order_events.find(order_id);
  return it == _order_events.end() ? 0 : it->second;
}

// --- Events --------------------------------------------------------------------

bool IBBridge::_is_current_generation(std::uint64_t generation, const char* what) {
  std::uint64_t active;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    active = _generation;
  }
  if (generation == active) return true;
  MLOG_DEBUG(logger(), "Ignoring stale {} callback from generation {} (active={})", what, generation, active);
  return false;
}

// State and listeners are brought up to date before the reconnect thread starts. The old client
// stays in _ib until the next attempt replaces it.
void IBBridge::_on_disconnected(std::uint64_t generation) {
  if (!_is_current_generation(generation, "disconnected")) return;
  _mark_disconnected("event_callback_gen_" + std::to_string(generation), true);
  if (!_intentional_disconnect) _auto_reconnect();
}

void IBBridge::_mark_disconnected(const std::string& reason, bool notify) {
  _reset_connection_state();
  if (reason.empty())
    MLOG_WARNING(logger(), "IB disconnected");
  else
    MLOG_WARNING(logger(), "IB disconnected ({})", reason);
  if (notify) _notify_disconnected();
}

// The two notify methods clear each other's flag, so repeated connects without a loss between them
// reach the listener once.
void IBBridge::_notify_connected() {
  std::function<void()> cb;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    _disconnect_notified = false;
    _reconnect_active = false;
    if (_connected_notified) return;
    _connected_notified = true;
    // Copied under the lock and called outside it, so a listener that waits for another thread
    // does not hold up the bridge's state.
    cb = on_connected;
  }
  if (!cb) return;
  try {
    cb();
  } catch (...) {
    MLOG_ERROR(logger(), "on_connected callback failed\n{}", log::current_exception_text());
  }
}

// One loss can show up twice, first as code 1100 and then as the socket's own end; the flag lets
// only the first through. disconnect() ends here too and stays silent if the loss was already
// reported.
void IBBridge::_notify_disconnected() {
  std::function<void()> cb;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    if (_disconnect_notified) return;
    _disconnect_notified = true;
    _connected_notified = false;
    cb = on_disconnected;
  }
  if (!cb) return;
  try {
    cb();
  } catch (...) {
    MLOG_ERROR(logger(), "on_disconnected callback failed\n{}", log::current_exception_text());
  }
}

// Runs for each error the client reports and picks a policy by code: log only, restore, drop the
// connection or record an order's new state. Errors from an older generation are ignored, so a
// replaced client cannot take down the current session.
void IBBridge::_on_error(std::uint64_t generation, const broker::BrokerError& error) {
  if (!_is_current_generation(generation, "IB error")) return;
  const int code = error.code;
  const std::string& text = error.text;
  const int req_id = error.req_id;
  if (has_code({2104, 2106, 2107, 2108, 2119, 2157, 2158}, code)) {
    MLOG_INFO(logger(), "IB [{}]: {}", code, text);
  } else if (has_code({162, 354, 2110}, code)) {
    MLOG_DEBUG(logger(), "IB info [{}]: {}", code, text);
  } else if (code == 1102) {
    MLOG_INFO(logger(), "IB connectivity restored [{}]: {}", code, text);
    _on_connectivity_restored(false);
  } else if (code == 1101) {
    MLOG_WARNING(logger(), "IB connectivity restored with data loss [{}]: {}", code, text);
    _on_connectivity_restored(true);
  } else if (has_code({2103, 2105}, code)) {
    MLOG_WARNING(logger(), "IB market data [{}]: {}", code, text);
  } else if (has_code({1100, 504}, code)) {
    MLOG_ERROR(logger(), "IB CRITICAL [{}]: {}", code, text);
    // The state is dropped although the socket may still be up. The client stays in _ib, so the
    // broker thread keeps reading it and a restore can still arrive.
    _mark_disconnected("error_" + std::to_string(code), true);
    if (!_intentional_disconnect) _auto_reconnect();
  } else if (has_code({202, 10148}, code)) {
    MLOG_WARNING(logger(), "IB order error [{}]: {}", code, text);
    // For these codes the request id is the order's id; zero or less names no order, and nothing
    // is recorded.
    if (req_id > 0) _record_order_state(req_id, "Cancelled", 0.0);
  } else if (has_code({201, 103, 110, 343}, code)) {
    MLOG_WARNING(logger(), "IB order error [{}]: {}", code, text);
    if (req_id > 0) _record_order_state(req_id, "Inactive", 0.0);
    // Of the codes in this branch only 201 can reach the owner's listener, and only when its text
    // holds a terminal marker.
    if (code == 201) _report_terminal_rejection(req_id, code, text);
  } else if (code == 10147) {
    MLOG_WARNING(logger(), "IB order error [{}]: {}", code, text);
    if (req_id > 0) _record_order_state(req_id, "ApiCancelled", 0.0);
  } else if (code == 200) {
    MLOG_WARNING(logger(), "IB order error [{}]: {}", code, text);
  } else if (code == 321) {
    // The code alone does not show read-only mode, so the text decides, in either spelling. The
    // flag is tested and set under the lock, so the alert goes out for the first such error and
    // later ones are only logged.
    std::string lower = text::to_lower(text);
    bool read_only = lower.find("read-only") != std::string::npos || lower.find("read only") != std::string::npos;
    bool first = false;
    std::function<void(int, int, const std::string&)> cb;
    if (read_only) {
      std::lock_guard<std::recursive_mutex> g(_m);
      if (!_read_only_mode) {
        _read_only_mode = true;
        first = true;
        cb = on_terminal_order_rejection;
      }
    }
    if (first) {
      MLOG_ERROR(logger(),
                 "IB Gateway API is in READ-ONLY mode — no orders can be placed. User must disable Read-Only API in "
                 "IB Gateway configuration.");
      if (cb) {
        try {
          // Order id 0, because the alert concerns the whole gateway and not one order.
          cb(0, 321, READ_ONLY_ALERT);
        } catch (...) {
          MLOG_WARNING(logger(), "Read-only alert listener failed: {}", log::current_exception_text());
        }
      }
    }
    MLOG_INFO(logger(), "IB [{}]: {}", code, text);
  } else {
    MLOG_INFO(logger(), "IB [{}]: {}", code, text);
  }
}

// Called for code 201. A rejection without a marker stays in the log only. The markers are looked
// for in the raw text; the listener gets the cleaned and shortened one.
void IBBridge::_report_terminal_rejection(int req_id, int code, const std::string& text) {
  std::function<void(int, int, const std::string&)> cb;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    cb = on_terminal_order_rejection;
  }
  if (!cb) return;
  std::string lower = text::to_lower(text);
  bool terminal = std::any_of(TERMINAL_MARKERS.begin(), TERMINAL_MARKERS.end(),
                              [&](const std::string& m) { return lower.find(m) != std::string::npos; });
  if (!terminal) return;
  try {
    cb(req_id, code, clean_rejection_text(text));
  } catch (...) {
    MLOG_ERROR(logger(), "on_terminal_order_rejection callback failed\n{}", log::current_exception_text());
  }
}

// Brings the same client back into use, so its handlers and generation stay valid. The data time
// restarts, or the silence of the outage would count towards staleness. Listeners are told only if
// the loss had been noticed here.
void IBBridge::_on_connectivity_restored(bool data_lost) {
  bool was_connected;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    was_connected = _connected;
    _connected = true;
    _last_data_time = _clock.now();
  }
  try {
    _prime_order_cache_impl();
  } catch (const std::exception& e) {
    MLOG_DEBUG(logger(), "Order cache reprime after {} failed: {}", data_lost ? 1101 : 1102, e.what());
  }
  if (!was_connected) _notify_connected();
}

// --- Reconnect and background connect ---------------------------------------

bool IBBridge::_stop_requested() const { return !_running.load() || _intentional_disconnect.load(); }

// Returns early when disconnect() signals, so a long backoff does not hold up the join of the
// reconnect thread.
void IBBridge::_wait_unless_stopped(double seconds) {
  std::unique_lock<std::mutex> lk(_stop_m);
  _clock.wait_for(lk, _stop_cv, seconds, [this] { return _stop_requested(); });
}

// The test and the start share one mutex, so several loss events in a row lead to one loop.
// _running is set first because the loop would otherwise take itself as stopped.
void IBBridge::_auto_reconnect() {
  if (_intentional_disconnect) return;
  std::lock_guard<std::mutex> g(_reconnect_start_m);
  if (_reconnect.alive()) return;
  _running = true;
  _start_in_slot(_reconnect, "ib-reconnect", [this] { _reconnect_loop(); });
}

// Waits first, then tries, until an attempt succeeds, a restore makes the bridge ready again or a
// stop is asked for.
void IBBridge::_reconnect_loop() {
  _reconnect_active = true;
  int backoff = RECONNECT_FIRST_WAIT;
  // The loss that started the loop is its first connection test; a restore
  // that lands while the thread starts does not cancel the first attempt.
  bool first = true;
  while ((first || !is_ready()) && !_stop_requested()) {
    first = false;
    MLOG_INFO(logger(), "Attempting IB reconnect in {}s...", backoff);
    _wait_unless_stopped(backoff);
    if (_stop_requested()) break;
    try {
      // The port last accepted is tried alone, then port 0 asks for the stored port and the full
      // scan. With no earlier port only the scan is made.
      int last_port = port();
      bool ok;
      if (last_port > 0) {
        ok = _connect(last_port, false);
        if (ok) {
          MLOG_INFO(logger(), "IB reconnected successfully");
        } else {
          MLOG_INFO(logger(), "Reconnect on previous port failed; falling back to full auto-scan");
          ok = _connect(0, false);
          if (ok) MLOG_INFO(logger(), "IB reconnected successfully via auto-scan");
        }
      } else {
        ok = _connect(0, false);
        if (ok) MLOG_INFO(logger(), "IB reconnected successfully");
      }
      if (ok) break;
    } catch (const std::exception& e) {
      MLOG_WARNING(logger(), "Reconnect attempt failed: {}", e.what());
    }
    // The waits before successive attempts are 5, 10, 20, 40, 80 and then 90 s for each later one.
    backoff = std::min(backoff * 2, RECONNECT_MAX_WAIT);
  }
  _reconnect_active = false;
}

// Returns at once and reports success through on_connected. Nothing starts when the bridge is
// ready or an earlier background connect is still running.
void IBBridge::connect_async(int port) {
  std::lock_guard<std::mutex> g(_connect_start_m);
  if (is_ready() || _async_connect.alive()) return;
  _running = true;
  _start_in_slot(_async_connect, "ib-connect", [this, port] {
    // A failed first attempt is handed to the reconnect loop, unless the owner has disconnected
    // meanwhile.
    if (!connect(port) && !_intentional_disconnect) {
      MLOG_INFO(logger(), "Initial IB async connect did not succeed — starting background reconnect loop");
      _auto_reconnect();
    }
  });
}

// --- Sleep -------------------------------------------------------------------

void IBBridge::sleep(double seconds) { _sleep(seconds, nullptr); }

// True when `ready` held at some test, false when the time ran out. A null `ready` gives false.
bool IBBridge::sleep_until(double seconds, const std::function<bool()>& ready) { return _sleep(seconds, ready); }

// Runs several reads as one task, so no other call comes between them. True means they all ran
// without an error. On the broker thread they run directly, as waiting there for a queued task
// would block the thread that has to run it.
bool IBBridge::read_together(double start_limit, const std::function<void()>& reads) {
  if (_on_worker_thread()) {
    reads();
    return true;
  }
  auto state = std::make_shared<TaskState>();
  Task task;
  task.name = "_read_together";
  task.state = state;
  // The caller waits for a begun task to end, so `reads` may use its state.
  task.run = [&reads] { reads(); };
  _submit(std::move(task));
  const double deadline = _clock.monotonic() + start_limit;
  while (!state->done_event.is_set()) {
    {
      std::lock_guard<std::mutex> g(state->m);
      // The limit covers only the start. A task that begins after 0.9 s of a 1 s limit and runs
      // for 3 s is waited for to its end. Cancelling under this lock means it cannot start after
      // the caller has left with its `reads`.
      if (!state->started && _clock.monotonic() >= deadline) {
        state->cancelled = true;
        return false;
      }
    }
    state->done_event.wait(_clock, WAIT_SLICE);
  }
  std::lock_guard<std::mutex> g(state->m);
  if (state->error) {
    // Some reads may not have run: the caller makes them itself.
    MLOG_DEBUG(logger(), "Read group failed: {}", state->error->message());
    return false;
  }
  // A task thrown out of the queue is done without having started, and counts as not run.
  return state->started && !state->dropped;
}

bool IBBridge::_sleep(double seconds, const std::function<bool()>& ready) {
  // A missing `ready` counts as not yet true. The negated comparison below also returns at once
  // for a NaN time.
  auto done = [&] { return ready && ready(); };
  // News that came before the call ends the wait without a slice: the
  // caller goes on at once instead of behind the broker thread's queue.
  if (!(seconds > 0) || done()) return done();
  // With no session there is nothing to read, so the whole time passes on the clock and `ready` is
  // tested again only at the end.
  if (!is_ready()) {
    _clock.sleep_for(seconds);
    return done();
  }
  // Each slice is one short task on the broker thread (the client processes
  // what has arrived); the rest of the slice is waited here on the clock,
  // so the broker thread serves other callers and reads the socket
  // meanwhile. Ends at its end time on the clock, however many sleep at once.
  const double end = _clock.monotonic() + seconds;
  // A sleep of 0.25 s makes slices of 0.1, 0.1 and 0.05. What is left is taken from the fixed end,
  // so time spent waiting for the broker thread is not added on top. The small bound drops a
  // rounding remainder.
  for (double left = seconds; left > 1e-9; left = end - _clock.monotonic()) {
    const double slice_end = _clock.monotonic() + std::min(SLEEP_SLICE, left);
    auto r = _ib_call("_sleep_slice", SLEEP_SLICE_LIMIT, [this] { return _client_or_throw()->run(0.0); });
    if (r.ok()) {
      std::lock_guard<std::recursive_mutex> g(_m);
      _failed_sleep_slices = 0;
      // Only what the broker sent is data: a slice of a silent gateway
      // leaves the time alone, so a frozen link goes stale.
      if (*r > 0) _last_data_time = _clock.now();
    } else {
      int count;
      {
        std::lock_guard<std::recursive_mutex> g(_m);
        count = ++_failed_sleep_slices;
      }
      // The count is of failures in a row, as a good slice sets it back to 0. The warning comes at
      // 5 and the error at 50, 100, 150 and so on, so a long outage does not fill the log.
      if (count == 5)
        MLOG_WARNING(logger(), "IB sleep fallback triggered 5 times. Order status/account data may be stale.");
      else if (count > 5 && count % 50 == 0)
        MLOG_ERROR(logger(), "IB sleep fallback triggered {} times. Stale data risk is HIGH.", count);
    }
    // `ready` is read outside the event lock, after each order event.
    while (true) {
      // The count is read before `ready` is tested. An event landing between the two then differs
      // from `seen` and ends the wait at once; read the other way round, it would be missed until
      // the slice ends.
      std::uint64_t seen;
      {
        std::lock_guard<std::mutex> g(_event_m);
        seen = _event_count;
      }
      if (done()) return true;
      const double rest = std::min(slice_end, end) - _clock.monotonic();
      if (rest <= 0) break;
      std::unique_lock<std::mutex> lk(_event_m);
      // Without a `ready` the events do not matter, and the rest of the slice is waited out.
      _clock.wait_for(lk, _event_cv, rest, [&] { return ready && _event_count != seen; });
    }
  }
  return done();
}

// --- Disconnect ----------------------------------------------------------------

void IBBridge::disconnect() {
  // Goes in a fixed order: void the running attempts, close the client on its own thread, clear
  // the state, release the waiters, then stop the threads.
  std::shared_ptr<broker::Client> client;
  {
    std::lock_guard<std::recursive_mutex> g(_m);
    _intentional_disconnect = true;
    _reconnect_active = false;
    // Raised before the client closes, so its callbacks are already stale and start no reconnect.
    // Clearing the token ends an attempt still in progress at its next check.
    _new_generation();
    _active_token = 0;
    client = _ib;
  }
  {
    // Taken and released on purpose. A waiter holds this mutex from testing the stop condition
    // until it waits, so passing through it keeps the notify from falling into that gap and being
    // lost.
    std::lock_guard<std::mutex> g(_stop_m);
  }
  _stop_cv.notify_all();

  if (client) {
    bool worker_alive;
    {
      std::lock_guard<std::mutex> g(_worker_start_m);
      worker_alive = _worker.alive();
    }
    bool torn_down = false;
    if (worker_alive) {
      auto r = _ib_call("_teardown_impl", TEARDOWN_LIMIT, [this, client] {
        _clear_market_data_caches(client.get());
        _close_client(client);
        return true;
      });
      torn_down = r.ok();
    }
    // Closes the client from this thread when the broker thread is not alive or the teardown did
    // not succeed within its limit.
    if (!torn_down) _close_client(client);
  }

  {
    std::lock_guard<std::recursive_mutex> g(_m);
    _ib = nullptr;
    // Set before the broker thread is woken, so the loop sees the stop and leaves once its queue
    // is empty.
    _running = false;
    _reset_connection_state();
  }
  _clear_market_data_caches(nullptr);
  // Releases callers whose tasks came in during the teardown, rather than letting the stopping
  // thread run them.
  _drain_task_queue();
  _wake_worker();
  // The worker may still be reading the client it took before `_ib` went:
  // that read ends now too, not at its own time.
  if (client) client->wake();
  {
    std::lock_guard<std::mutex> g(_stop_m);
  }
  _stop_cv.notify_all();

  // The slots are moved out under their mutexes and joined without them. The threads may need
  // those mutexes to finish: a failed background connect takes the reconnect one, and an attempt
  // takes the worker one.
  ThreadSlot reconnect, async_connect, worker;
  {
    std::lock_guard<std::mutex> g(_reconnect_start_m);
    reconnect = std::move(_reconnect);
    _reconnect = ThreadSlot{};
  }
  {
    std::lock_guard<std::mutex> g(_connect_start_m);
    async_connect = std::move(_async_connect);
    _async_connect = ThreadSlot{};
  }
  // The broker thread goes last, because the other two may be waiting for a call on it.
  _join_slot(reconnect, RECONNECT_JOIN, "IB reconnect");
  _join_slot(async_connect, ASYNC_CONNECT_JOIN, "IB async connect");
  {
    std::lock_guard<std::mutex> g(_worker_start_m);
    worker = std::move(_worker);
    _worker = ThreadSlot{};
    // A broker thread still inside a hung request ends after it and never
    // serves the queue again.
    ++_worker_id;
  }
  // The changed id is part of the wait's condition, so a thread idling on the queue wakes and
  // leaves.
  _queue_cv.notify_all();
  _join_slot(worker, WORKER_JOIN, "IB worker");
  // Needed for a parked broker thread, which has not reached the point where it clears the id
  // itself.
  _worker_tid = std::thread::id{};
  // Comes last, so a listener finds the state cleared and the thread slots empty.
  _notify_disconnected();
}

}  // namespace morvane

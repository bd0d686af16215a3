#pragma once
// The primary broker bridge: the one connection of signal trading to the local
// IB Gateway or TWS. One thread, `ib-worker`, owns the broker client; every
// broker call is marshalled onto it with a per-call time limit, and every
// client event is handled there. Public operations never throw: a broker
// call gives its value or a BrokerError, and a log line of the failure.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bridge/broker_result.h"
#include "bridge/trading_mode.h"
#include "broker/client.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"

namespace morvane {

class SettingsStore;

// Order in which ports are tried when no port is given: the table's order.
inline constexpr std::array<int, 4> SCAN_ORDER{PORTS[0].port, PORTS[1].port, PORTS[2].port,
                                               PORTS[3].port};
inline const std::vector<std::string> ORDER_LIVE_STATUSES{"Submitted", "PreSubmitted", "PendingSubmit"};
inline constexpr const char* IB_HOST = "127.0.0.1";

// Forward-only rank of an order status in the order-state cache; unknown texts rank 0.
int order_status_rank(const std::string& status);
bool is_final_order_status(const std::string& status);
bool is_live_order_status(const std::string& status);

// Account figures: net_liq, available, buying_power, unrealized_pnl,
// realized_pnl as numbers; only the keys whose tag arrived.
using AccountData = Json;

// The outcome of the SELL guard.
struct SellSafety {
  bool allowed = false;
  std::string reason;
  int held_qty = 0;
  // SELL contracts already working at the broker for the contract (one OCA
  // group counted once, at its largest member).
  int working_qty = 0;
  std::string warning;
};

class IBBridge {
 public:
  using ClientFactory = std::function<std::unique_ptr<broker::Client>()>;

  // `settings` and `clock` must outlive the bridge. `make_client` builds one
  // broker client per connect attempt and port.
  IBBridge(SettingsStore& settings, ClientFactory make_client, Clock& clock = system_clock());
  // Stops every thread without raising callbacks.
  ~IBBridge();
  IBBridge(const IBBridge&) = delete;
  IBBridge& operator=(const IBBridge&) = delete;

  // --- Connection ---------------------------------------------------------
  // Blocking connect (at most 60 s); 0 scans the stored port, then SCAN_ORDER.
  // Clears the requested-disconnect mark first.
  bool connect(int port = 0);
  // Connects on `ib-connect` and returns at once; the reconnect loop takes over
  // when that fails. Nothing while connected or while such a thread runs.
  void connect_async(int port = 0);
  // Above 0: every connect, the reconnect loop's scans included, tries this
  // port alone (a demo's simulated gateway, never another one). Set before
  // the first connect.
  void pin_port(int port) { _pinned_port = port > 0 ? port : 0; }
  // The owner's disconnect: stops reconnects, closes the session, joins the
  // threads and fires on_disconnected (once per disconnect cycle).
  void disconnect();
  // Lets time pass while the broker thread keeps processing broker messages.
  // The caller waits on the clock; the broker thread stays free for others.
  void sleep(double seconds);
  // Broker events seen so far for the order: its statuses, open-order
  // reports, executions and errors.
  std::uint64_t order_events(int order_id) const;
  // As sleep(seconds), but ends as soon as `ready()` holds, looked at on
  // the caller's thread after every broker event of an order and at each
  // slice. True when it held. Read order_events before the order's state to
  // wait for news of it.
  bool sleep_until(double seconds, const std::function<bool()>& ready);
  // Runs `reads` as one task on the broker thread, the bridge operations it
  // calls running there in place: several reads cost one hand-over. Once
  // begun it runs to its end, the caller waiting (each request in it keeps
  // the client's own time-out); `reads` must not pause. False, with nothing
  // run, when the broker thread did not begin it within `start_limit`, or
  // the connection went.
  bool read_together(double start_limit, const std::function<void()>& reads);
  bool is_stale() const;
  bool reconnecting() const;

  // --- State (any thread) -------------------------------------------------
  bool connected() const;
  bool has_client() const;
  // connected() and has_client(): what every broker operation needs.
  bool is_ready() const;
  std::string account_id() const;
  std::string platform() const;
  std::string mode() const;
  int port() const;
  AccountData account_data() const;
  bool needs_account_selection() const;
  // The requested-disconnect mark; forced reconnects clear it after disconnect().
  bool intentional_disconnect() const;
  void clear_intentional_disconnect();
  // Epoch seconds of the last successful broker exchange; 0 when none.
  double last_data_time() const;
  // Broker calls waiting for the broker thread (not yet begun).
  std::size_t queued_calls() const;

  // --- Callbacks (each guarded; called without any lock held) -------------
  // On ib-worker, once per connected state.
  std::function<void()> on_connected;
  // On ib-worker for a lost link, on the caller's thread for disconnect().
  std::function<void()> on_disconnected;
  // On ib-worker: (order id, code, cleaned text) for a terminal rejection;
  // (0, 321, fixed text) once for read-only API mode.
  std::function<void(int order_id, int code, const std::string& reason)> on_terminal_order_rejection;

  // --- Account ------------------------------------------------------------
  // Broker calls give their value or the BrokerError that stopped them
  // (bridge/broker_result.h).
  // Asks for the account figures and keeps them (account_data()). Not
  // connected, or reconnecting, is `not_connected`.
  bridge::BrokerResult<AccountData> refresh_account_data();
  // Tag -> value text of the connection's account.
  bridge::BrokerResult<Json> get_account_summary();
  // match, app_mode, ib_mode, port_mode, account_id, port.
  Json check_mode_match() const;
  std::optional<std::string> get_account_type() const;

  // --- Contracts, orders, positions, prices -------------------------------
  // No such contract is `refused` with the broker's code 200 (remembered for
  // a while); a lookup that got no answer keeps the kind of its failure.
  bridge::BrokerResult<broker::Contract> qualify_contract(const std::string& symbol, const std::string& expiry,
                                                          double strike, const std::string& right,
                                                          double timeout = 10.0);
  // Guarded: only SPX options of class SPXW; a SELL only as a closing order
  // within the long position held. A guard's refusal is `refused` with its
  // reason; a placed order always comes with its trade.
  bridge::BrokerResult<broker::TradePtr> place_order(const broker::Contract& contract, const broker::Order& order);
  // New order ids go above `order_id` from now on: the ids of orders from
  // before a restart, which the broker may no longer report (the trade
  // database's highest). A lower floor than the present one changes nothing.
  void raise_order_id_floor(std::int64_t order_id);
  bridge::BrokerStatus cancel_order(const broker::Order& order);
  // The working orders of the connection (final ones left out).
  bridge::BrokerResult<std::vector<broker::TradePtr>> get_open_orders();
  // True when the cancel was sent; false when there was nothing to cancel
  // (no such order, or it is final or wholly filled).
  bridge::BrokerResult<bool> cancel_order_by_id(int order_id);
  // The order-state reads give the best answer known: the broker's, else the
  // forward-only cache of what it reported before. An error only when the
  // broker could not be asked and nothing of the order is known; "" or 0 is
  // "nothing reported", never a failure. Order id 0 is "" or 0.
  bridge::BrokerResult<std::string> get_order_status(int order_id);
  bridge::BrokerResult<double> get_order_fill_price(int order_id);
  // Contracts actually executed for the order (the sum of its executions, or
  // the broker's filled count when higher). An order can read "Filled" after
  // one partial execution; size exits from this, never from totalQuantity.
  bridge::BrokerResult<double> get_order_filled_quantity(int order_id);
  // Every order of the session with this order reference, working, filled or
  // cancelled (the client's trades and the day's executions, asked afresh). An
  // order known only by its executions comes back as a "Filled" trade built
  // from them. An empty reference is `refused`: it would match every order.
  bridge::BrokerResult<std::vector<broker::TradePtr>> find_trades_by_ref(const std::string& order_ref);
  // Positions of the connection's account.
  bridge::BrokerResult<std::vector<broker::Position>> get_positions();
  // nullopt: the broker was asked and has no usable quote; a contract that
  // does not qualify gives the lookup's error.
  bridge::BrokerResult<std::optional<double>> get_current_price(const std::string& symbol, double strike,
                                                                const std::string& right, const std::string& expiry);

  static bool contract_is_safe_to_trade(const broker::Contract& contract);

 private:
  // --- Broker thread and call marshalling ---------------------------------
  struct TaskState {
    std::mutex m;
    bool cancelled = false;
    bool started = false;
    bool done = false;
    bool dropped = false;  // completed without running (drained or cancelled)
    std::optional<bridge::BrokerError> error;  // set when the operation failed
    Event done_event;
  };
  struct Task {
    std::string name;
    std::function<void()> run;
    std::shared_ptr<TaskState> state;
    bool wake = false;
  };
  struct ThreadSlot {
    std::thread thread;
    std::shared_ptr<Event> done;
    bool alive() const { return thread.joinable() && done && !done->is_set(); }
  };

  // Runs `op` on the broker thread within `limit`. A failed client call
  // (BrokerCallError) keeps its kind; any other exception is `failed`.
  template <class F>
  auto _ib_call(const std::string& name, double limit, F&& op) -> bridge::BrokerResult<std::invoke_result_t<F&>>;
  // The error an operation's exception stands for.
  static bridge::BrokerError _error_of(std::exception_ptr failure);
  bool _on_worker_thread() const;
  void _ensure_worker();
  // Reaps the slot's finished thread and starts `body` there, marked done when it ends.
  void _start_in_slot(ThreadSlot& slot, const std::string& name, std::function<void()> body);
  void _worker_loop(std::uint64_t worker_id);
  void _submit(Task task);
  // Waits for a queued call; false on time-out (the call is then marked cancelled).
  bool _await(TaskState& state, double limit);
  static void _run_task(Task& task);
  void _drain_task_queue();
  void _wake_worker();
  // Ends the held client's run() so the broker thread takes the queue.
  void _wake_client();
  // `ready` may be empty: a plain sleep.
  bool _sleep(double seconds, const std::function<bool()>& ready);
  void _note_order_event(int order_id);
  // Waits up to `limit` for a thread slot to finish, then joins it; an
  // overrun is logged and the thread is kept for the destructor.
  void _join_slot(ThreadSlot& slot, double limit, const std::string& label);
  bool _wait_event(Event& event, double seconds);

  // --- Connect ------------------------------------------------------------
  bool _connect(int port, bool clear_intentional);
  // What a connect reads of the settings, read on the caller's thread.
  struct ConnectPlan {
    std::vector<int> ports;
    int client_id = 10;
    std::string saved_account;  // `ib_selected_account`
  };
  // What the broker thread hands back for the caller to store.
  struct ConnectOutcome {
    std::mutex m;
    int accepted_port = 0;         // the port whose socket opened
    std::string remember_account;  // the one account the login came down to
  };
  // On the broker thread.
  bool _connect_impl(const ConnectPlan& plan, std::uint64_t token, ConnectOutcome& outcome);
  bool _on_connected_impl(const ConnectPlan& plan, std::uint64_t token, const std::shared_ptr<broker::Client>& client,
                          ConnectOutcome& outcome);
  void _abort_connect_candidate(const std::shared_ptr<broker::Client>& client);
  void _close_client(const std::shared_ptr<broker::Client>& client);
  void _attach_handlers(const std::shared_ptr<broker::Client>& client, std::uint64_t generation);
  void _detach_handlers(const std::shared_ptr<broker::Client>& client);
  bool _token_active(std::uint64_t token) const;
  void _end_attempt(std::uint64_t token);
  void _reset_connection_state();
  std::uint64_t _new_generation();

  // --- Events ---------------------------------------------------------------
  void _on_disconnected(std::uint64_t generation);
  void _on_error(std::uint64_t generation, const broker::BrokerError& error);
  void _on_connectivity_restored(bool data_lost);
  void _mark_disconnected(const std::string& reason, bool notify);
  void _notify_connected();
  void _notify_disconnected();
  void _report_terminal_rejection(int req_id, int code, const std::string& text);
  bool _is_current_generation(std::uint64_t generation, const char* what);

  // --- Reconnect and background connect -------------------------------------
  void _auto_reconnect();
  void _reconnect_loop();
  bool _stop_requested() const;
  // Waits `seconds` unless disconnect() asks the bridge to stop first.
  void _wait_unless_stopped(double seconds);

  // --- Order layer (orders file) -------------------------------------------
  struct OrderState {
    std::string status;
    double fill_price = 0.0;
    double filled_qty = 0.0;
    broker::TradePtr trade;
  };
  void _record_order_state(int order_id, const std::string& status, double fill_price, double filled_qty = 0.0);
  // A cancel of ours went out for the order on the current connection.
  void _note_cancel_sent(int order_id);
  int _fresh_order_id(broker::Client& client);
  void _prime_order_cache_impl();
  void _forget_unheld_working_statuses(const std::set<int>& held);
  OrderState _lookup_order_state_impl(int order_id, bool refresh_open);
  void _refresh_open_orders_impl(broker::Client& client);
  std::vector<broker::TradePtr> _trades_by_ref_impl(const std::string& order_ref);
  void _prune_order_caches();
  void _prune_caches_impl();
  // Empties the contract, not-found, price and market-data caches; cancels the
  // streaming lines through `client` when given (broker thread only).
  void _clear_market_data_caches(broker::Client* client);
  SellSafety _verify_sell_order_safety(const broker::Contract& contract, const broker::Order& order);
  // What the SELL guard reads of one contract and account, in one
  // broker-thread task so the positions and the working orders are the same
  // moment of the connection's view; picked there, so a SELL copies nothing
  // of the day's other contracts.
  struct SellBook {
    // Of the contract's series (either class); nullopt: the read failed.
    std::optional<std::vector<broker::Position>> positions;
    std::vector<broker::TradeView> open_orders;  // working SELLs of the contract, without logs and fills
    std::vector<broker::Execution> own_fills;    // this client's executions of the contract and account
  };
  SellBook _read_sell_book(const broker::Contract& contract, const std::string& account);
  // Held across a SELL's guard and placement: two SELLs of one contract never
  // read the same book.
  std::shared_ptr<std::mutex> _sell_lock(const broker::Contract& contract);
  std::vector<broker::Position> _read_positions_impl();
  std::optional<double> _read_price_impl(const std::string& key, const broker::Contract& contract);
  // Lets the client run up to `seconds`, ending as soon as `ready()` holds
  // after a tick (broker thread only). Answers the messages processed.
  int _run_until_quote(broker::Client& client, double seconds, const std::function<bool()>& ready);
  std::vector<broker::AccountValue> _account_summary_impl();
  std::shared_ptr<broker::Client> _client_or_throw() const;
  // The broker sent something: a message the client processed, or the
  // answer of a request. A read of the client's own copy is no such proof.
  void _stamp_data_time();
  // `n` messages from the broker were processed: stamps when there were any.
  void _stamp_if_processed(int n);
  // The broker has been silent for the keep-alive interval and was not asked
  // within it (under _m; notes the question as asked).
  bool _keepalive_due();
  // Broker thread only.
  void _send_keepalive(broker::Client& client);
  bool _offline_or_reconnecting() const;
  std::string _account_filter() const;

  SettingsStore& _settings;
  ClientFactory _make_client;
  Clock& _clock;

  // State lock: every field, flag, counter and cache below.
  mutable std::recursive_mutex _m;
  std::shared_ptr<broker::Client> _ib;
  bool _connected = false;
  std::string _account_id;
  std::string _platform;
  std::string _mode;
  int _port = 0;
  std::atomic<int> _pinned_port{0};
  AccountData _account_data = Json::object();
  bool _needs_account_selection = false;
  std::atomic<bool> _intentional_disconnect{false};
  double _last_data_time = 0.0;  // wall time the broker last sent anything
  double _keepalive_sent = 0.0;   // wall time the last keep-alive was sent

  std::atomic<bool> _running{false};
  std::atomic<bool> _reconnect_active{false};
  bool _connected_notified = false;
  bool _disconnect_notified = false;
  std::uint64_t _attempt_counter = 0;
  std::uint64_t _active_token = 0;
  std::uint64_t _generation = 0;
  std::uint64_t _generation_high = 0;
  bool _read_only_mode = false;
  int _failed_sleep_slices = 0;
  // Handler ids attached to the held client.
  std::shared_ptr<broker::Client> _handlers_client;
  int _lost_handler = 0;
  int _error_handler = 0;
  std::array<int, 3> _order_handlers{};  // order status, open order, execution

  // Broker events per order id, for waiters (a leaf lock).
  std::mutex _order_id_m;
  int _last_order_id = 0;  // the highest id this bridge sent
  mutable std::mutex _event_m;
  std::condition_variable _event_cv;
  std::map<int, std::uint64_t> _order_events;
  std::uint64_t _event_count = 0;  // all orders

  // Contract lookups in flight, by asked contract (a leaf lock).
  std::mutex _lookup_m;
  std::condition_variable _lookup_cv;
  std::map<std::string, int> _lookups;

  // Broker thread and its queue.
  std::mutex _worker_start_m;
  ThreadSlot _worker;
  std::atomic<std::uint64_t> _worker_id{0};
  std::atomic<std::thread::id> _worker_tid{};
  mutable std::mutex _queue_m;
  std::condition_variable _queue_cv;
  std::deque<Task> _queue;

  mutable std::mutex _reconnect_start_m;
  ThreadSlot _reconnect;
  std::mutex _connect_start_m;
  ThreadSlot _async_connect;
  // Threads that did not stop in time; joined by the destructor.
  ParkedThreads _parked;

  // Reconnect waits end early when disconnect() asks.
  mutable std::mutex _stop_m;
  std::condition_variable _stop_cv;

  // Caches (under _m). Ages use the monotonic clock.
  struct Stamped {
    double time = 0.0;
    std::string text;
    double number = 0.0;
  };
  struct QualifiedEntry {
    double time = 0.0;
    broker::Contract contract;
  };
  struct MarketLine {
    broker::TickerPtr ticker;
    broker::Contract contract;
    double last_used = 0.0;
  };
  std::map<std::string, QualifiedEntry> _contract_cache;
  std::map<std::string, double> _not_found_cache;
  std::map<std::string, Stamped> _price_cache;
  std::map<std::string, MarketLine> _md_lines;
  std::map<int, Stamped> _order_status_cache;
  std::map<int, Stamped> _order_fill_cache;
  std::map<int, Stamped> _order_qty_cache;
  // Cancels this bridge sent, by order id: the connection generation they went out on.
  std::map<int, std::pair<std::uint64_t, double>> _cancels_sent;
  std::map<std::string, std::shared_ptr<std::mutex>> _sell_locks;
};

// --- _ib_call ---------------------------------------------------------------

template <class F>
auto IBBridge::_ib_call(const std::string& name, double limit, F&& op)
    -> bridge::BrokerResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "broker operations return a value");
  if (_on_worker_thread()) {
    // Already on the broker thread: run in place, so operations may nest.
    try {
      return op();
    } catch (...) {
      return _error_of(std::current_exception());
    }
  }
  auto state = std::make_shared<TaskState>();
  auto value = std::make_shared<std::optional<R>>();
  Task task;
  task.name = name;
  task.state = state;
  task.run = [value, fn = std::forward<F>(op)]() mutable { *value = fn(); };
  _submit(std::move(task));
  if (!_await(*state, limit))
    return bridge::BrokerError{bridge::BrokerErrorKind::timeout, 0,
                               "IB task timed out after " + text::fixed(limit, 1) + "s: " + name};
  std::lock_guard<std::mutex> g(state->m);
  if (state->error) return *state->error;
  if (state->dropped || !value->has_value())
    return bridge::BrokerError{bridge::BrokerErrorKind::cancelled, 0, "IB task dropped before it ran: " + name};
  return std::move(**value);
}

}  // namespace morvane

#pragma once
// Inside of the simulated exchange, shared by SimExchange and SimClient.
// Everything here is guarded by Impl::m.
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "broker/sim_exchange.h"

namespace morvane::broker {

namespace simdetail {

enum class MsgKind {
  error,
  open_order,
  order_status,
  execution,
  position,
  account_value,
  account_summary_end,
  account_summary_restart,
  tick,
  response,
  handshake,
  handshake_end,
  connection_lost,
  current_time
};

struct Msg {
  MsgKind kind = MsgKind::error;
  BrokerError error;
  Contract contract;
  Order order;
  OrderStatus status;
  std::string log_message;
  Execution exec;
  Position pos;
  AccountValue value;
  Ticker ticker;
  int req_id = 0;
  bool failed = false;
  std::shared_ptr<void> payload;
  std::vector<std::string> accounts;
};

struct Line {
  bool snapshot = false;
  std::string generic_ticks;
  bool has_sent = false;
  Ticker last_sent;
};

struct Session {
  int client_id = 0;
  int port = 0;
  bool alive = true;
  std::deque<Msg> inbox;
  bool account_summary = false;
  int market_data_type = 1;
  std::map<long, Line> lines;
};

}  // namespace simdetail

struct SimExchange::Impl {
  using Session = simdetail::Session;
  using Msg = simdetail::Msg;
  using SessionPtr = std::shared_ptr<Session>;
  using External = std::function<void(SimExchange&)>;

  Impl(SimExchange& owner, Clock& clock, SimOptions options);

  SimExchange& owner;
  Clock& clock;
  SimOptions opt;
  std::mutex m;
  std::condition_variable cv;
  uint64_t version = 0;

  // Gateway.
  std::map<int, PortMode> ports;
  std::map<int, SessionPtr> sessions;
  bool frozen = false;
  std::vector<std::pair<SessionPtr, Msg>> held;
  bool connectivity_ok = true;
  struct Fault {
    std::string kind;
    int count = 0;
    int code = 0;
    std::string text;
  };
  std::vector<Fault> faults;
  std::set<std::string> stalled;
  // Account subscriptions started over while account requests were stalled:
  // their first delivery comes once the stall is cleared.
  std::vector<SessionPtr> account_restarts_held;
  // Cancel latency of single orders, in place of the option's.
  std::map<int, double> cancel_latency_by_order;
  int failing_position_reads = 0;
  int next_req_id = 90000001;  // apart from order ids, so request errors never land on an order

  // Scheduler, on the monotonic clock.
  struct Item {
    std::function<void()> internal;
    External external;
  };
  std::multimap<std::pair<double, uint64_t>, Item> agenda;
  uint64_t seq = 0;
  // When the last position report is due: the gateway reports in order, so a
  // report sent as a lag ends never overtakes one sent during it.
  double last_position_due = 0.0;

  // Accounts.
  struct PosRec {
    Contract contract;
    double qty = 0.0;
    double avg_cost = 0.0;
  };
  struct Account {
    std::string id;
    double cash = 0.0;
    double realized = 0.0;
    std::map<long, PosRec> pos;
  };
  std::vector<Account> accounts;
  bool default_account = true;  // the built-in account until one is added
  bool read_only = false;

  // Contracts and quotes.
  struct Underlying {
    Contract contract;
    double price = 0.0;
    double close = 0.0;
    double vol = 0.3;
    bool has_options = false;
    std::vector<std::string> classes;
  };
  std::map<std::string, Underlying> underlyings;
  // An underlying's strikes, kept for the price they were listed at.
  struct StrikeList {
    bool built = false;
    double price = 0.0;
    std::vector<double> strikes;
  };
  mutable std::map<std::string, StrikeList> strike_lists;
  std::map<long, Contract> by_con_id;
  std::map<std::string, long> option_ids;
  long next_con_id = 700000001;
  std::map<long, SimQuote> quotes;
  std::map<long, std::vector<Bar>> bars;
  std::map<std::string, std::pair<int, int>> session_closes;
  mutable std::map<std::string, double> close_epochs;  // by day, as close_epoch gave them
  bool quotes_dirty = false;
  double next_cutoff = 0.0;

  // Orders.
  struct SimOrder {
    int client_id = 0;
    Contract contract;
    Order order;
    std::string status;
    double filled = 0.0;
    double avg = 0.0;
    double last_fill = 0.0;
    bool accepted = false;
    bool triggered = false;
    bool scripted = false;
    bool muted = false;
    bool hide_price = false;  // fills reported at 0 until corrected
    double next_lot = 0.0;  // monotonic
    double gtd = 0.0;       // epoch, 0 = none
    double accepted_at = 0.0;  // epoch
    std::deque<OrderStep> steps;
    std::vector<OrderStep> on_fill;  // repeat_exec / correct_exec steps armed, for the first execution
    std::vector<OrderStep> on_filled;  // stale_status steps armed, for Filled
    bool final() const { return is_final_status(status); }
    double remaining() const { return std::max(0.0, order.total_quantity - filled); }
  };
  // Order ids are each client's own, as at a gateway: two clients may both
  // use id 2, and each order stays its client's. Ordered by order id first,
  // so a walk of the book goes in id order.
  struct OrderKey {
    int order_id = 0;
    int client_id = 0;
    auto operator<=>(const OrderKey&) const = default;
  };
  static OrderKey key_of(const SimOrder& o) { return OrderKey{o.order.order_id, o.client_id}; }
  std::map<OrderKey, SimOrder> orders;
  // The order with this id, of the lowest client id when several use it: for
  // the control operations, which name an order by its id alone.
  std::map<OrderKey, SimOrder>::iterator find_order(int order_id) {
    auto it = orders.lower_bound(OrderKey{order_id, std::numeric_limits<int>::min()});
    return it != orders.end() && it->first.order_id == order_id ? it : orders.end();
  }
  // The orders match() looks at: every order until it is final and no
  // longer scripted (final is for good then), so a pass costs what works.
  std::set<OrderKey> unfinished;
  // Every order not final, in id order: a walk of the working book, not of the day.
  template <class F>
  void each_working(F&& f) {
    for (const OrderKey& key : unfinished) {
      auto it = orders.find(key);
      if (it != orders.end() && !it->second.final()) f(it->first, it->second);
    }
  }
  int next_order_id = 1;
  long next_perm_id = 1900000001;
  uint64_t exec_seq = 0;
  std::deque<OrderScript> scripts;
  uint64_t reports_epoch = 0;  // repeated reports due from an earlier epoch are dropped
  int reject_next = 0;
  int reject_code = 201;
  std::string reject_text;
  struct RefRule {
    std::string suffix;
    int code;
    std::string text;
  };
  std::vector<RefRule> ref_rules;
  std::vector<Execution> executions;
  std::vector<JournalEntry> journal;

  // --- helpers (all with m held) ---
  void touch();
  void schedule(double delay, std::function<void()> fn);
  void schedule_external(double delay, External fn);
  std::optional<double> next_due() const;
  // Runs what is due; returns the test actions to run without the lock.
  std::vector<External> advance();
  void deliver(const SessionPtr& s, Msg msg, double delay = 0.0);
  void deliver_to_client(int client_id, const Msg& msg, double delay = 0.0);
  void broadcast(const Msg& msg, double delay = 0.0);
  void note(int client_id, const std::string& kind, int id, const Contract& c, const Order& o,
            const std::string& detail);

  // Gateway.
  struct Opened {
    int code = 0;
    std::string text;
    bool hang = false;
    SessionPtr session;
  };
  Opened open_session(const std::string& host, int port, int client_id);
  void close_session(const SessionPtr& s);
  void drop(int client_id);
  // A blocking request: journal, faults; false when it is not to be answered.
  bool begin_request(const SessionPtr& s, const std::string& kind, int req_id, const Contract& c,
                     const std::string& detail);
  void respond(const SessionPtr& s, int req_id, std::shared_ptr<void> payload);
  void respond_error(const SessionPtr& s, int req_id, int code, const std::string& text);

  // Accounts.
  Account* find_account(const std::string& id);
  std::map<std::string, double> summary(const Account& a) const;
  std::vector<AccountValue> summary_values(const Account& a) const;
  void publish_account(const Account& a);
  void publish_account_to(const SessionPtr& s, const Account& a, double delay);
  // A subscription's first delivery: every account's values, then its end.
  void deliver_account_subscription(const SessionPtr& s, double delay);
  void change_position(Account& a, const Contract& c, double qty_delta, double price);
  void send_position(const Account& a, const Contract& c);

  // Contracts.
  void seed_contracts();
  std::vector<std::string> expirations(const Underlying& u, const std::string& trading_class) const;
  std::vector<double> strikes(const Underlying& u) const;
  const std::vector<double>& strike_list(const Underlying& u) const;
  bool lists_expiry(const Underlying& u, const std::string& trading_class, int days_ahead,
                    const std::string& yyyymmdd) const;
  std::optional<Contract> make_option(const std::string& symbol, const std::string& trading_class,
                                      const std::string& expiry, double strike, const std::string& right);
  std::vector<Contract> resolve(const Contract& query);
  std::vector<ContractDetails> details(const Contract& query);
  const Underlying* underlying_of(const Contract& c) const;
  double tick_for(const Contract& c, double price) const;
  double close_epoch(const std::string& yyyymmdd) const;
  std::string market_today() const;
  Ticker live_quote(long con_id) const;
  double mark(const Contract& c) const;
  std::vector<Bar> make_bars(const Contract& c, double end, double duration, double bar, bool use_rth) const;

  // Orders.
  void client_place(const SessionPtr& s, const Contract& c, const Order& o);
  void client_cancel(const SessionPtr& s, int order_id);
  void accept(const OrderKey& key);
  void modify(const OrderKey& key, const Contract& c, const Order& o);
  void reject(SimOrder& o, int code, const std::string& text, const std::string& status = "Inactive");
  std::optional<std::pair<int, std::string>> validate(SimOrder& o);
  void run_step(const OrderKey& key);
  void match();
  void fill(const OrderKey& key, double qty, double price);
  void cancel_now(SimOrder& o, bool send_202, const std::string& why);
  void oca_after_fill(const SimOrder& filled, double qty);
  void release_children(const OrderKey& parent);
  void send_status(const SimOrder& o, const std::string& message = "");
  // The armed reports again (see OrderStep); after an execution of the order.
  void echo_reports(SimOrder& o, const Execution& e);
  void send_open_order(const SimOrder& o);
  bool held_back(const SimOrder& o) const;

  // Market data and expiry.
  void req_mkt(const SessionPtr& s, int req_id, const Contract& c, const std::string& generic, bool snapshot);
  void cancel_mkt(const SessionPtr& s, const Contract& c);
  void publish_ticks();
  Ticker line_ticker(const Session& s, long con_id) const;
  void process_cutoff();
  void plan_cutoff();
};

}  // namespace morvane::broker

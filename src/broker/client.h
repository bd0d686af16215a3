#pragma once
// The broker API as this program uses it: one connection to the gateway, one
// event loop. Events are delivered only on the thread that calls into the
// client, while it runs `run(seconds)` or a blocking request, never on a
// thread of its own; so an owner that serialises its calls on one thread also
// sees every event there.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/types.h"

namespace morvane::broker {

// A list of handlers for one event. Handlers may be attached and detached from
// any thread; they are called without any lock held.
template <class... Args>
class EventSlot {
 public:
  using Handler = std::function<void(const Args&...)>;
  int connect(Handler handler) {
    std::lock_guard<std::mutex> g(_m);
    int id = ++_next;
    _handlers.emplace(id, std::move(handler));
    return id;
  }
  void disconnect(int id) {
    std::lock_guard<std::mutex> g(_m);
    _handlers.erase(id);
  }
  void clear() {
    std::lock_guard<std::mutex> g(_m);
    _handlers.clear();
  }
  bool empty() const {
    std::lock_guard<std::mutex> g(_m);
    return _handlers.empty();
  }
  void emit(const Args&... args) const {
    std::vector<Handler> copy;
    {
      std::lock_guard<std::mutex> g(_m);
      for (const auto& [id, h] : _handlers) copy.push_back(h);
    }
    for (const auto& h : copy) h(args...);
  }

 private:
  mutable std::mutex _m;
  int _next = 0;
  std::map<int, Handler> _handlers;
};

// Default waits of blocking requests, seconds.
inline constexpr double DEFAULT_REQUEST_TIMEOUT = 10.0;

class Client {
 public:
  virtual ~Client() = default;

  // --- Connection ---------------------------------------------------------
  // Blocking: connects and completes the start-up exchange (managed accounts,
  // next order id, positions, this client id's working orders and
  // executions). Fails with the broker's code and text (502 refused, 326
  // client id in use) or with code 0 on a time-out.
  virtual Status connect(const std::string& host, int port, int client_id, double timeout) = 0;
  virtual void disconnect() = 0;
  virtual bool is_connected() const = 0;
  virtual int client_id() const = 0;
  // Processes incoming messages for `seconds` (at least one pass); returns
  // sooner once wake() was called (from any thread) since the last run.
  // Answers how many messages from the broker it processed: 0 means the
  // broker sent nothing meanwhile, which is how a silent gateway shows.
  virtual int run(double seconds) = 0;
  // Ends the current or next run() early: the owner has work for its thread.
  // Safe from any thread; a blocking request is not cut short by it.
  virtual void wake() = 0;
  // Asks the broker for its time without waiting for the answer: a link
  // with nothing else to say still hears back, and the answer counts as a
  // message of the run() that takes it in.
  virtual Status req_current_time() = 0;

  // --- Accounts -----------------------------------------------------------
  virtual std::vector<std::string> managed_accounts() const = 0;
  // Starts the account summary subscription; values arrive as events and in
  // account_summary().
  virtual Status req_account_summary() = 0;
  virtual void cancel_account_summary() = 0;
  // Blocking: every account's current summary values (also kept in account_summary()).
  virtual Result<std::vector<AccountValue>> request_account_summary(double timeout = DEFAULT_REQUEST_TIMEOUT) = 0;
  // Current values of the subscription; all accounts when `account` is empty.
  // Empty until the subscription's first whole set (or a whole read) arrived.
  virtual std::vector<AccountValue> account_summary(const std::string& account = "") const = 0;

  // --- Contracts ----------------------------------------------------------
  // Blocking contract details request: every contract that matches; an
  // unknown contract is an empty list (with the broker's error 200 event).
  virtual Result<std::vector<ContractDetails>> contract_details(const Contract& contract,
                                                                double timeout = DEFAULT_REQUEST_TIMEOUT) = 0;
  // One answer per asked contract: the single match, or a contract with
  // con_id 0 when there is none or several.
  virtual Result<std::vector<Contract>> qualify_contracts(const std::vector<Contract>& contracts,
                                                          double timeout = DEFAULT_REQUEST_TIMEOUT) = 0;
  virtual Result<std::vector<OptionChain>> option_chain_params(const std::string& underlying_symbol,
                                                               const std::string& fut_fop_exchange,
                                                               const std::string& underlying_sec_type,
                                                               long underlying_con_id,
                                                               double timeout = DEFAULT_REQUEST_TIMEOUT) = 0;
  virtual Result<std::vector<ContractDescription>> matching_symbols(const std::string& pattern,
                                                                    double timeout = DEFAULT_REQUEST_TIMEOUT) = 0;

  // --- Orders -------------------------------------------------------------
  // Sends the order (an order id of 0 takes the next id; a known working id
  // modifies that order). The answer comes back at once; the broker's
  // statuses, fills and errors arrive as events and in the Trade.
  virtual Result<TradePtr> place_order(const Contract& contract, const Order& order) = 0;
  virtual Status cancel_order(const Order& order) = 0;
  virtual Status cancel_order(int order_id) = 0;
  // Orders placed or reported on this connection since it was made.
  virtual std::vector<TradePtr> trades() const = 0;
  // The known orders whose status is not final.
  virtual std::vector<TradePtr> open_trades() const = 0;
  // Blocking: asks the broker for this client id's working orders and
  // returns them once the answer is complete.
  virtual Result<std::vector<TradePtr>> request_open_orders(double timeout = DEFAULT_REQUEST_TIMEOUT) = 0;
  // Executions of this connection's orders, oldest first.
  virtual std::vector<Execution> executions() const = 0;
  // Every order look-up reads these, so a client that indexes its records
  // answers them without copying the day's lists; the defaults read the lists.
  // The known order with this id (working or not); nullptr when none.
  virtual TradePtr trade(int order_id) const;
  // executions() of one order, oldest first.
  virtual std::vector<Execution> executions_of(int order_id) const;
  // The highest order id of trades() and executions(); 0 when none.
  virtual int highest_order_id() const;
  // executions() from `time` (epoch seconds) on, oldest first.
  virtual std::vector<Execution> executions_since(double time) const;
  // executions() of contract id `con_id` (every contract when 0) and those
  // that carry no contract id, oldest first, that `keep` takes. Only those
  // are copied; `keep` runs under the client's lock and must not call it.
  using ExecutionFilter = std::function<bool(const Execution&)>;
  virtual std::vector<Execution> contract_executions(long con_id, const ExecutionFilter& keep) const;
  // Blocking: this client id's executions of the day, as the broker has them.
  virtual Result<std::vector<Execution>> request_executions(double timeout = DEFAULT_REQUEST_TIMEOUT) = 0;
  virtual int next_order_id() = 0;

  // --- Positions ----------------------------------------------------------
  // Non-flat positions of the managed accounts (all when `account` is
  // empty), as last reported. A read that cannot be answered fails; it is
  // never an empty list.
  virtual Result<std::vector<Position>> positions(const std::string& account = "") const = 0;

  // --- Market data --------------------------------------------------------
  // 1 live, 2 frozen, 3 delayed, 4 delayed frozen.
  virtual Status set_market_data_type(int type) = 0;
  // Streaming (or one snapshot) quote line for a contract with a con_id.
  virtual Result<TickerPtr> req_market_data(const Contract& contract, const std::string& generic_ticks = "",
                                            bool snapshot = false, bool regulatory_snapshot = false) = 0;
  virtual void cancel_market_data(const Contract& contract) = 0;
  virtual TickerPtr ticker(const Contract& contract) const = 0;
  virtual std::vector<TickerPtr> tickers() const = 0;
  // Blocking historical bars. end_date_time empty means now; duration like
  // "1 D", "3600 S", "2 W"; bar size like "5 mins", "1 hour", "1 day".
  virtual Result<std::vector<Bar>> historical_bars(const Contract& contract, const std::string& end_date_time,
                                                   const std::string& duration, const std::string& bar_size,
                                                   const std::string& what_to_show, bool use_rth,
                                                   int format_date = 2,
                                                   double timeout = DEFAULT_REQUEST_TIMEOUT) = 0;

  // --- Events (delivered only inside run() or a blocking request) ---------
  EventSlot<> on_connection_lost;
  EventSlot<BrokerError> on_error;
  EventSlot<TradePtr> on_order_status;
  EventSlot<TradePtr> on_open_order;
  EventSlot<TradePtr, Execution> on_execution;
  EventSlot<Position> on_position;
  EventSlot<AccountValue> on_account_value;
  EventSlot<std::vector<Ticker>> on_pending_tickers;
};

// Qualification by contract details, one request per contract: the single
// match, or the asked contract with con_id 0 when there is none or several.
inline Result<std::vector<Contract>> qualify_by_details(Client& client, const std::vector<Contract>& contracts,
                                                        double timeout) {
  std::vector<Contract> out;
  for (const auto& c : contracts) {
    auto r = client.contract_details(c, timeout);
    if (!r.ok()) return Result<std::vector<Contract>>::failure(r.error());
    Contract q = c;
    if (r.value().size() == 1)
      q = r.value().front().contract;
    else
      q.con_id = 0;
    out.push_back(q);
  }
  return Result<std::vector<Contract>>::success(out);
}

}  // namespace morvane::broker

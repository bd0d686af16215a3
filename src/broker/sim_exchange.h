#pragma once
// A simulated gateway and exchange behind the broker interface, driven by an
// injected Clock. SimClient connects to it the way a socket client connects
// to the gateway; every client of one exchange sees the same accounts,
// orders, positions and quotes. See docs/simulator.md.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/types.h"
#include "common/clock.h"

namespace morvane::broker {

enum class PortMode { accept, refuse, hang };

struct SimOptions {
  double connect_latency = 0.05;  // start-up exchange after a connect
  double request_latency = 0.02;  // answer of a blocking request
  double order_latency = 0.05;    // a new order, change or cancel reaching the exchange
  double cancel_latency = 0.2;    // PendingCancel until Cancelled
  double market_data_latency = 0.05;
  double position_lag = 0.0;      // position reports trail the fill by this much
  double fill_lot = 0.0;          // 0: a marketable order fills whole; else at most this per lot
  double fill_interval = 1.0;     // seconds between lots
  double option_commission = 0.65;   // per contract
  double stock_commission = 0.005;   // per share, at least stock_commission_min
  double stock_commission_min = 1.0;
  bool live_data_entitled = true;    // false: only delayed data
  double start_cash = 100000.0;      // default cash of a new account
  // SELLs of options beyond the long held are accepted (and open a short), as
  // a margin account with writing permission would; otherwise refused.
  bool uncovered_sells = false;
};

// A quote set by a test. NaN fields fall back to the model.
struct SimQuote {
  double bid = NaN;
  double ask = NaN;
  double last = NaN;
  double close = NaN;
  double volume = NaN;
  double bid_size = NaN;
  double ask_size = NaN;
  std::optional<OptionGreeks> greeks;
  double open_interest = NaN;
};

// One request a client sent to the exchange.
struct JournalEntry {
  double time = 0.0;
  int client_id = 0;
  // "connect", "place_order", "modify_order", "cancel_order", "req_mkt_data", ...;
  // "request_failed" (detail: the request's kind) when fail_requests answered one;
  // "report_repeated" (detail: what) when an armed report came again.
  std::string kind;
  int id = 0;        // order id or request id
  Contract contract;
  Order order;
  std::string detail;
};

// What happens to one order instead of (or before) market matching.
struct OrderStep {
  // fill_unpriced: a fill reported at price 0 (executions and status) until a
  // later price_fix step reports the real price.
  // Reports that come again once the order fills (armed when the order is
  // placed, wherever they stand; each comes `delay` after the order's first
  // execution, or after it is Filled). A script of only these leaves the
  // order to the market, and rides along with another script of the order:
  //   repeat_exec:  that execution again, the same exec id;
  //   correct_exec: that execution again as the broker corrects one, its exec
  //                 id's last part one higher (".01" -> ".02"), listed too;
  //   stale_status: a status `text` (default "Submitted", nothing filled) after
  //                 Filled, as an old status the gateway replays late; the
  //                 order itself stays Filled.
  enum class Kind { fill, cancel, reject, status, match, mute, unmute, fill_unpriced, price_fix,
                    repeat_exec, correct_exec, stale_status };
  Kind kind = Kind::fill;
  double delay = 0.0;  // after the previous step (the first: after the order reached the exchange)
  double qty = 0.0;    // fill: contracts; 0 = all that remain
  double price = 0.0;  // fill: price; 0 = the order's limit, else the market
  int code = 0;        // reject
  std::string text;    // reject text, or the status of a status step
};

struct OrderScript {
  // Which order the script takes: the first order sent after the script was
  // added for which this holds. Empty: the next order.
  std::function<bool(const Contract&, const Order&)> match;
  std::vector<OrderStep> steps;
};

// The exchange's own view of an order.
struct SimOrderView {
  int client_id = 0;
  Contract contract;
  Order order;
  std::string status;
  double filled = 0.0;
  double avg_fill_price = 0.0;
  bool scripted = false;
};

class SimClient;

class SimExchange {
 public:
  explicit SimExchange(Clock& clock, SimOptions options = {});
  ~SimExchange();
  SimExchange(const SimExchange&) = delete;
  SimExchange& operator=(const SimExchange&) = delete;

  Clock& clock() const;
  SimOptions options() const;
  void set_options(const SimOptions& options);

  // --- Gateway ------------------------------------------------------------
  // Ports 4001, 4002, 7496 and 7497 accept by default; other ports refuse.
  void set_port(int port, PortMode mode);
  // Connected client ids, ascending.
  std::vector<int> connected_clients() const;
  // Drops one client's socket (connection-lost event), or every client.
  void drop_client(int client_id);
  void drop_all_clients();
  // The gateway stops answering: nothing reaches any client and new
  // connects hang, until unfreeze (messages are then delivered in order).
  void freeze();
  void unfreeze();
  void freeze_for(double seconds);
  // Broker connectivity: 1100 to every client and no fills until restored
  // with 1101 (data lost) or 1102 (data maintained).
  void connectivity_lost();
  void connectivity_restored(bool data_lost = false);
  // Any error or information event, to one client or (client_id 0) all.
  void send_error(int client_id, int req_id, int code, const std::string& text);
  // Fails the next `count` blocking requests of a kind ("contract_details",
  // "option_chain_params", "matching_symbols", "historical_bars",
  // "req_open_orders", "req_executions"; "" = any) with that code and text.
  void fail_requests(const std::string& kind, int count, int code, const std::string& text);
  // Requests of a kind (or all) go unanswered until cleared.
  void stall_requests(const std::string& kind, bool stalled);
  // The gateway starts every client's account subscription over, as after a
  // re-login: a client reads no account values until the first delivery ends
  // (a read meanwhile asks with a request). While account requests are
  // stalled that delivery waits for the stall to clear. Each client notes
  // "account_summary_restarted" in the journal when it takes the restart in.
  // Returns how many subscriptions were started over.
  int restart_account_subscriptions();
  // The next `count` position reads of any client fail.
  void fail_position_reads(int count);

  // --- Accounts -----------------------------------------------------------
  // "DU..." accounts are paper, "U..." live. With no account added, "DU1234567"
  // exists with the default cash.
  void add_account(const std::string& account, double cash);
  std::vector<std::string> accounts() const;
  void set_cash(const std::string& account, double cash);
  // Current summary value of a tag ("NetLiquidation", "AvailableFunds", ...).
  double account_value(const std::string& account, const std::string& tag) const;
  // Orders are refused with the read-only text (321).
  void set_read_only(bool read_only);

  // --- Contracts and quotes -----------------------------------------------
  // An underlying of the contract database (sec_type "IND" or "STK").
  void add_underlying(const std::string& symbol, const std::string& sec_type, long con_id, double price,
                      const std::string& description, const std::string& primary_exchange, bool has_options,
                      double volatility = 0.3);
  void set_underlying_price(const std::string& symbol, double price);
  double underlying_price(const std::string& symbol) const;
  void set_volatility(const std::string& symbol, double volatility);
  // A qualified option of the database (con_id and local_symbol filled);
  // for SPX the trading class is "SPXW" or "SPX".
  Contract option(const std::string& symbol, const std::string& expiry, double strike, const std::string& right,
                  const std::string& trading_class = "");
  Contract spxw(const std::string& expiry, double strike, const std::string& right) {
    return option("SPX", expiry, strike, right, "SPXW");
  }
  std::optional<Contract> underlying(const std::string& symbol) const;
  // Today's date in the market zone, YYYYMMDD.
  std::string today() const;
  // Scripted quote for one contract (by con_id); replaces the model's values.
  void set_quote(const Contract& contract, const SimQuote& quote);
  void clear_quote(const Contract& contract);
  // The quote the exchange matches against and streams (live values).
  Ticker quote(const Contract& contract) const;
  void set_bars(const Contract& contract, std::vector<Bar> bars);
  // Session close of a day (half days); 16:00 market time otherwise.
  void set_session_close(const std::string& yyyymmdd, int hour, int minute);
  double session_close(const std::string& yyyymmdd) const;

  // --- Orders -------------------------------------------------------------
  void add_script(OrderScript script);
  // The next `count` orders are rejected (201 and the generic text unless given).
  void reject_next_orders(int count, int code = 201, const std::string& text = "");
  // Orders whose reference ends with `suffix` are rejected.
  void reject_orders_with_ref_suffix(const std::string& suffix, int code = 201, const std::string& text = "");
  void clear_rejections();
  // Reports armed to come again (repeat_exec, correct_exec, stale_status) are
  // dropped: those still waiting for their order's fill and those due.
  void clear_repeated_reports();
  // Acts on one order at the exchange, as the venue would.
  void fill_order(int order_id, double qty, double price = 0.0);
  void cancel_order_at_exchange(int order_id);
  // A working order's prices changed outside its client (by hand in the
  // broker's own window); its client hears of it as of any change. NaN keeps a price.
  void modify_order_at_exchange(int order_id, double lmt_price, double aux_price = NaN);
  // A working order's size changed there: false (nothing changed) for an
  // order not working or a size not above what it already filled.
  bool resize_order_at_exchange(int order_id, double total_quantity);
  // The ids the exchange hands out from here start at `id`, as a gateway
  // whose id sequence was reset hands out ids its clients used before.
  void set_next_order_id(int id);
  // A cancel of this order ends Cancelled that long after it reached the
  // exchange, in place of `cancel_latency` (a large value: never).
  void set_cancel_latency(int order_id, double seconds);
  std::optional<SimOrderView> order(int order_id) const;
  std::vector<SimOrderView> orders() const;
  // Working (not final) orders, all clients.
  std::vector<SimOrderView> working_orders() const;

  // --- Positions ----------------------------------------------------------
  // A position that no order of a client made (opened by hand elsewhere).
  void set_position(const std::string& account, const Contract& contract, double qty, double avg_cost);
  // The position is closed outside the clients (by hand elsewhere) at the bid, or at `price`.
  void external_close(const std::string& account, const Contract& contract, double price = NaN);
  // Signed size at the exchange (0 when flat); empty account = first account.
  double position(const Contract& contract, const std::string& account = "") const;
  std::vector<Position> positions() const;
  std::vector<Execution> executions() const;

  // --- Time ---------------------------------------------------------------
  // Runs `action` (unlocked, on whichever thread is pumping the exchange) at
  // that many seconds from now on the exchange's clock.
  void after(double seconds, std::function<void(SimExchange&)> action);
  // Brings the exchange up to the clock: due actions, matching, expiries.
  void poll();

  // --- Journal ------------------------------------------------------------
  std::vector<JournalEntry> journal(const std::string& kind = "") const;
  int count(const std::string& kind, const std::function<bool(const JournalEntry&)>& pred = {}) const;
  void clear_journal();

  struct Impl;

 private:
  friend class SimClient;
  std::unique_ptr<Impl> _impl;
};

}  // namespace morvane::broker

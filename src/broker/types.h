#pragma once
// Records that cross the broker interface. Plain values, except Trade and
// TickerLine, which the client keeps current while callers hold them.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::broker {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A value the feed has given: a number that is not NaN.
inline bool has_value(double v) { return !std::isnan(v); }

struct Contract {
  long con_id = 0;
  std::string symbol;
  std::string sec_type;         // "OPT", "STK", "IND", "ETF"
  std::string last_trade_date;  // YYYYMMDD for options
  double strike = 0.0;
  std::string right;            // "C" or "P"
  std::string multiplier;       // "100" for equity and index options
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  std::string description;

  // "SPXW 20261215 5800.0 C" style text for logs and journals.
  std::string summary() const;
};

struct ContractDetails {
  Contract contract;
  std::string market_name;
  std::string long_name;
  double min_tick = 0.01;
  long under_con_id = 0;
  std::string time_zone_id;
  // "YYYYMMDD:HHMM-YYYYMMDD:HHMM;..." in time_zone_id, "YYYYMMDD:CLOSED" for closed days.
  std::string trading_hours;
  std::string liquid_hours;
};

struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
  std::string description;
};

// One record of the option-chain parameters answer: one exchange and trading class.
struct OptionChain {
  std::string exchange;
  long underlying_con_id = 0;
  std::string trading_class;
  std::string multiplier;
  std::vector<std::string> expirations;  // YYYYMMDD, ascending
  std::vector<double> strikes;           // ascending
};

struct Order {
  int order_id = 0;  // 0: the client assigns the next id
  int client_id = 0;
  long perm_id = 0;
  int parent_id = 0;
  std::string action;  // "BUY" or "SELL"
  double total_quantity = 0.0;
  std::string order_type;  // "LMT", "MKT", "STP", "STP LMT"
  double lmt_price = 0.0;  // 0 when not set
  double aux_price = 0.0;  // stop trigger; 0 when not set
  std::string tif;         // "DAY", "GTC", "GTD", "IOC"
  std::string good_till_date;  // "YYYYMMDD-HH:MM:SS" (UTC) or "YYYYMMDD HH:MM:SS ZONE"
  bool outside_rth = false;
  std::string open_close;  // "O", "C" or empty
  std::string order_ref;
  std::string oca_group;
  int oca_type = 0;
  std::string account;
  bool transmit = true;
};

inline const std::vector<std::string>& final_statuses() {
  static const std::vector<std::string> v{"Filled", "Inactive", "Cancelled", "ApiCancelled"};
  return v;
}
bool is_final_status(const std::string& status);

struct OrderStatus {
  int order_id = 0;
  std::string status;  // empty until the broker reports one
  double filled = 0.0;
  double remaining = 0.0;
  double avg_fill_price = 0.0;
  long perm_id = 0;
  int parent_id = 0;
  double last_fill_price = 0.0;
  int client_id = 0;
  std::string why_held;
};

// Takes a status report of an order into what the connection knows of it.
// A report older than what is known (replayed, or overtaken by a later one)
// moves nothing back: an order once final stays final for a report of a
// working status, and its filled count and average price never go down.
// Whether the status text changed.
bool take_status_report(OrderStatus& known, const OrderStatus& report);

struct TradeLogEntry {
  double time = 0.0;
  std::string status;
  std::string message;
  int error_code = 0;
};

struct Execution {
  std::string exec_id;
  double time = 0.0;
  std::string account;
  std::string exchange;
  std::string side;  // "BOT" or "SLD"
  double shares = 0.0;
  double price = 0.0;
  long perm_id = 0;
  int client_id = 0;
  int order_id = 0;
  double cum_qty = 0.0;
  double avg_price = 0.0;
  std::string order_ref;
  double commission = 0.0;
  Contract contract;
};

// The broker corrects an execution by reporting it again under the same id
// with its last part counted up ("....01.01" -> "....01.02"): the id without
// that part names the execution, whatever its corrections.
std::string execution_key(const std::string& exec_id);
// Whether `report` (of the same execution) takes the place of `known`: only a
// later correction does, neither the same report again nor an older one late.
bool corrects(const Execution& known, const Execution& report);
// Records an execution report in `list`: a correction takes the place of what
// it corrects, a report already there changes nothing. Whether it was news.
bool record_execution(std::vector<Execution>& list, const Execution& e);

// Everything the client knows about one order, as one consistent copy.
struct TradeView {
  Contract contract;
  Order order;
  OrderStatus order_status;
  std::vector<Execution> fills;
  std::vector<TradeLogEntry> log;
};

// One order as the connection knows it. The client updates it on the thread
// that runs the connection; any thread may read it.
class Trade {
 public:
  explicit Trade(TradeView view) : _v(std::move(view)) {}
  Trade(const Trade&) = delete;
  Trade& operator=(const Trade&) = delete;

  TradeView snapshot() const;
  Contract contract() const;
  Order order() const;
  OrderStatus order_status() const;
  std::vector<TradeLogEntry> log() const;
  std::vector<Execution> fills() const;
  int order_id() const;
  std::string status() const;
  double filled() const;
  // Contracts executed: the status's count or the executions' (each once,
  // a correction in place of what it corrects), the larger.
  double executed() const;
  double remaining() const;
  double avg_fill_price() const;
  bool is_done() const;

  // For the client that owns the record.
  void update(const std::function<void(TradeView&)>& change);

 private:
  mutable std::mutex _m;
  TradeView _v;
};

using TradePtr = std::shared_ptr<Trade>;

struct Position {
  std::string account;
  Contract contract;
  double position = 0.0;  // signed; negative is short
  double avg_cost = 0.0;  // per contract: the option price x multiplier, per share for stocks
};

struct AccountValue {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
};

struct OptionGreeks {
  double implied_vol = NaN;
  double delta = NaN;
  double gamma = NaN;
  double vega = NaN;
  double theta = NaN;
  double opt_price = NaN;
  double und_price = NaN;
};

struct Ticker {
  Contract contract;
  double time = 0.0;
  int market_data_type = 0;  // 1 live, 2 frozen, 3 delayed, 4 delayed frozen; 0 none yet
  double bid = NaN;
  double ask = NaN;
  double last = NaN;
  double close = NaN;
  double bid_size = NaN;
  double ask_size = NaN;
  double last_size = NaN;
  double volume = NaN;
  double high = NaN;
  double low = NaN;
  std::optional<OptionGreeks> model_greeks;
  double call_open_interest = NaN;
  double put_open_interest = NaN;
  bool snapshot_done = false;

  double midpoint() const;
  // The price this client derives from a quote: the last trade when it lies
  // within a valid bid/ask, else the midpoint; without a valid bid/ask the
  // last, else the close (each only when above 0); NaN when none.
  double market_price() const;
};

// A market-data line: the client keeps it current; any thread may read it.
class TickerLine {
 public:
  explicit TickerLine(Contract contract) { _t.contract = std::move(contract); }
  TickerLine(const TickerLine&) = delete;
  TickerLine& operator=(const TickerLine&) = delete;
  Ticker snapshot() const;
  Contract contract() const;
  void update(const std::function<void(Ticker&)>& change);

 private:
  mutable std::mutex _m;
  Ticker _t;
};

using TickerPtr = std::shared_ptr<TickerLine>;

struct Bar {
  double time = 0.0;  // epoch seconds of the bar's start
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  double wap = 0.0;
  int count = 0;
};

// An error event, or the failure of a call.
struct BrokerError {
  int req_id = -1;  // order id for order errors; -1 when not tied to a request
  int code = 0;     // the broker's code; 0 for failures the client reports itself
  std::string text;
  std::optional<Contract> contract;
};

// The outcome of a call: a value, or the broker error that stopped it. A
// failed read is never confused with an empty answer.
template <class T>
class Result {
 public:
  Result() = default;
  static Result success(T value) {
    Result r;
    r._value = std::move(value);
    return r;
  }
  static Result failure(int code, std::string text, int req_id = -1) {
    Result r;
    r._error = BrokerError{req_id, code, std::move(text), std::nullopt};
    return r;
  }
  static Result failure(BrokerError error) {
    Result r;
    r._error = std::move(error);
    return r;
  }
  bool ok() const { return !_error.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const { return _value; }
  T& value() { return _value; }
  T value_or(T fallback) const { return ok() ? _value : std::move(fallback); }
  // Empty BrokerError on success.
  const BrokerError& error() const {
    static const BrokerError none{};
    return _error ? *_error : none;
  }

 private:
  T _value{};
  std::optional<BrokerError> _error;
};

struct Done {};
using Status = Result<Done>;

}  // namespace morvane::broker

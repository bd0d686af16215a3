/*
 * Carries the user's manual orders, closes and position reads from the calling thread to the
 * connection's worker and brings back a JSON answer. A public operation checks its fields first,
 * then passes a task to the worker through call(); the task looks at the link again, completes the
 * contract or finds the position, builds the order and ends in _submit. A Handoff shared by caller
 * and task settles what happens when the caller's wait runs out just as the order is about to go.
 * Failures on the way become an answer with ok false, or an empty list for positions.
 */
#include "equity/manual_trade_connection.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane::equity {

namespace {

constexpr const char* SPX_REFUSAL =
    "SPX/SPXW are handled by the signal system and cannot be traded from the manual panel.";
constexpr const char* NOT_AVAILABLE = "Manual trading connection is not available.";
constexpr const char* NOT_AVAILABLE_IN_TASK = "Manual connection not available.";

ManualOrderResult failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// Works only inside a catch block, where there is a current exception to describe.
std::string current_error() { return log::exception_message(std::current_exception()); }

// A whole number from a number or a text of digits; anything else is refused
// with `refusal`.
long long whole_number(const Json& v, const char* refusal) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound stays below the largest long long (about 9.22e18), since casting a double outside
    // the range is undefined. The fraction is dropped: 2.9 gives 2, and 0.5 gives 0, which the
    // quantity check then refuses.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(std::trunc(d));
  } else if (v.is_string()) {
    std::string s = value::strip(v.get<std::string>());
    // from_chars does not accept a leading plus, so one is removed to let "+5" read as 5.
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    long long out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed, so "10x" and "2.5" are refused; a value too large for long
    // long sets ec and is refused as well.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return out;
  }
  throw ManualTradeError(refusal);
}

double finite_number(const Json& v, const char* refusal) {
  // Booleans are turned away before read_number sees them, so true cannot pass as a strike.
  if (!v.is_boolean()) {
    auto n = value::read_number(v);
    if (n && std::isfinite(*n)) return *n;
  }
  throw ManualTradeError(refusal);
}

std::string clean_symbol(const std::string& symbol) { return text::to_upper(value::strip(symbol)); }

void guard_symbol(const std::string& symbol) {
  if (is_forbidden_symbol(symbol)) throw ManualTradeError(SPX_REFUSAL);
}

// The refusal checks and the code that fills the order both normalise through here. The public
// operations pass the raw text on, so " buy " passes the check and still reaches the order as
// "BUY".
std::string field(std::string_view text) { return text::to_upper(value::strip(text)); }

// Only after order_type_refusal took the type: "LMT" or "MKT" then.
bool is_limit(const std::string& order_type) { return field(order_type) == "LMT"; }

// A field that is refused goes no further: nothing is queued or sent.
void take(const std::optional<std::string>& refusal) {
  if (refusal) throw ManualTradeError(*refusal);
}

}  // namespace

std::optional<std::string> action_refusal(std::string_view action) {
  const std::string a = field(action);
  if (a == "BUY" || a == "SELL") return std::nullopt;
  return "Action must be BUY or SELL.";
}

std::optional<std::string> order_type_refusal(std::string_view order_type) {
  const std::string t = field(order_type);
  if (t == "MKT" || t == "LMT") return std::nullopt;
  return "Order type must be MKT or LMT.";
}

std::optional<std::string> right_refusal(std::string_view right) {
  const std::string r = field(right);
  if (r == "C" || r == "P") return std::nullopt;
  return "Right must be C or P.";
}

bool is_forbidden_symbol(std::string_view symbol) {
  const std::string s = text::to_upper(value::strip(symbol));
  // Whole-symbol comparison, so SPY or SPXL is not caught by the SPX entry.
  for (auto f : FORBIDDEN_SYMBOLS)
    if (s == f) return true;
  return false;
}

IsolatedConnectionConfig manual_trade_connection_config() {
  IsolatedConnectionConfig c;
  c.supervisor_thread = "manual-connect";
  c.worker_thread = "manual-worker";
  c.client_id_key = "ib_manual_client_id";
  c.default_client_id = 12;
  c.reserved_client_ids = {{"ib_client_id", 10}, {"ib_data_client_id", 11}};
  c.logger_name = "core.features.manual_trade_connection";
  // _submit formats this same text with ORDER_WAIT, so it has to keep exactly one numeric
  // placeholder.
  c.timeout_text = "Manual task timed out after {:.1f}s";
  c.connected_line = "ManualTradeConnection established (isolated manual client)";
  c.adopted_line = "ManualTradeConnection: adopted already-live session (clientId reuse guard)";
  c.disconnect_line = "ManualTradeConnection: disconnect detected — will reconnect";
  c.link_down_line = "ManualTradeConnection: heartbeat found link down — will reconnect";
  c.attempt_failed_line = "ManualTradeConnection connect attempt failed: {}";
  c.port_failed_line = "Manual connect port {} failed: {}";
  c.clash_line =
      "ManualTradeConnection: client id {} is the one set in {} — not connecting; choose another manual client id";
  return c;
}

ManualTradeConnection::ManualTradeConnection(PortGetter preferred_port_getter, const SettingsReader& settings,
                                             ClientFactory make_client, Clock& clock)
    : IsolatedConnection(manual_trade_connection_config(), settings, std::move(make_client),
                         std::move(preferred_port_getter), clock),
      _clock_ref(clock) {}

// The tasks use the clock reference, the mutex and the counter of this class, which are gone by
// the time the base destructor runs. The shutdown therefore has to be called from here.
ManualTradeConnection::~ManualTradeConnection() { _shutdown(); }

std::string ManualTradeConnection::next_order_ref() {
  const auto seconds = static_cast<long long>(std::floor(_clock_ref.now()));
  std::uint64_t n;
  {
    // The lock covers just the increment, which is enough to give two threads different numbers.
    std::lock_guard<std::mutex> g(_ref_m);
    n = ++_ref_counter;
  }
  // At epoch second 1700012345 with the counter at 7 the result is MANUAL_12345_7. The seconds
  // part repeats after 100000 seconds, so it is the counter that keeps references of one
  // connection apart. Adding 100000 before the second modulo keeps the part non-negative for a
  // clock before the epoch: -1 gives 99999.
  return std::string(MANUAL_REF_PREFIX) + std::to_string(((seconds % 100000) + 100000) % 100000) + "_" +
         std::to_string(n);
}

// --- Public operations --------------------------------------------------------

ManualOrderResult ManualTradeConnection::_run_order(const std::shared_ptr<Handoff>& handoff, double wait,
                                                    const std::function<ManualOrderResult()>& task) {
  try {
    return call(task, wait);
  } catch (const TaskTimeout&) {
    // The same mutex guards the check in _submit, so one side comes first. If this side does, the
    // task sees gave_up and sends nothing; if the task does, handed is already set and the order
    // may be on its way, which the warning records.
    std::lock_guard<std::mutex> g(handoff->m);
    handoff->gave_up = true;
    if (handoff->handed)
      MLOG_WARNING(_logger(), "Manual order {} may still reach the broker after its time-out", handoff->order_ref);
    // Rethrown so that the public operation's catch block turns the time-out into its failure
    // answer.
    throw;
  }
}

// The fields are checked before the connection, so a bad request gets its own message even while
// disconnected. The limit price is the exception: _order_task checks it on the worker.
ManualOrderResult ManualTradeConnection::place_stock(const std::string& symbol, const std::string& action,
                                                     const Json& qty, const std::string& order_type,
                                                     std::optional<double> limit_price) {
  try {
    const std::string sym = clean_symbol(symbol);
    if (sym.empty()) throw ManualTradeError("Symbol is required.");
    guard_symbol(sym);
    const long long q = whole_number(qty, "Quantity must be a whole number.");
    if (q <= 0) throw ManualTradeError("Quantity must be positive.");
    take(action_refusal(action));
    take(order_type_refusal(order_type));
    // Answers at once instead of queueing work for a link that is down. The task tests the link
    // again, because it can drop in between.
    if (!connected()) throw ManualTradeError(NOT_AVAILABLE);
    broker::Contract c;
    c.symbol = sym;
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    auto handoff = std::make_shared<Handoff>();
    // The lambda copies its inputs and shares the handoff. After a time-out this function returns
    // while the task may still run, so references to the locals would dangle.
    return _run_order(handoff, ORDER_WAIT, [this, c, action, q, order_type, limit_price, handoff] {
      return _order_task(c, action, q, order_type, limit_price, handoff);
    });
  } catch (...) {
    const std::string e = current_error();
    MLOG_DEBUG(_logger(), "Manual stock order not placed: {}", e);
    return failure(e);
  }
}

// Follows the same path as a stock order, with strike and right checked as well. The right must be
// C or P after trimming and upper-casing; "CALL" is refused. The expiry goes into the contract as
// given.
ManualOrderResult ManualTradeConnection::place_option(const std::string& symbol, const std::string& expiry,
                                                      const Json& strike, const std::string& right,
                                                      const std::string& action, const Json& qty,
                                                      const std::string& order_type,
                                                      std::optional<double> limit_price) {
  try {
    const std::string sym = clean_symbol(symbol);
    if (sym.empty()) throw ManualTradeError("Symbol is required.");
    guard_symbol(sym);
    const long long q = whole_number(qty, "Quantity must be a whole number.");
    if (q <= 0) throw ManualTradeError("Quantity must be positive.");
    const double k = finite_number(strike, "Strike must be a number.");
    take(right_refusal(right));
    take(action_refusal(action));
    take(order_type_refusal(order_type));
    if (!connected()) throw ManualTradeError(NOT_AVAILABLE);
    broker::Contract c;
    c.symbol = sym;
    c.sec_type = "OPT";
    c.last_trade_date = expiry;
    c.strike = k;
    c.right = field(right);
    c.exchange = "SMART";
    auto handoff = std::make_shared<Handoff>();
    return _run_order(handoff, ORDER_WAIT, [this, c, action, q, order_type, limit_price, handoff] {
      return _order_task(c, action, q, order_type, limit_price, handoff);
    });
  } catch (...) {
    const std::string e = current_error();
    MLOG_DEBUG(_logger(), "Manual option order not placed: {}", e);
    return failure(e);
  }
}

// An empty list can mean no positions, no connection, or a read that failed or timed out; the last
// two differ only in the debug log.
std::vector<ManualPosition> ManualTradeConnection::get_positions() {
  if (!connected()) return {};
  try {
    // A read sends no order, so a time-out needs no handoff here.
    return call([this] { return _positions_task(); }, POSITIONS_WAIT);
  } catch (...) {
    MLOG_DEBUG(_logger(), "Manual positions not read: {}", current_error());
    return {};
  }
}

// Takes only a contract id, so the symbol is unknown at this point; _close_task refuses SPX and
// SPXW once it has found the position.
ManualOrderResult ManualTradeConnection::close_position(const Json& con_id, const std::string& order_type,
                                                        std::optional<double> limit_price) {
  try {
    if (!connected()) throw ManualTradeError(NOT_AVAILABLE);
    const long long id = whole_number(con_id, "Contract id must be a whole number.");
    take(order_type_refusal(order_type));
    auto handoff = std::make_shared<Handoff>();
    return _run_order(handoff, CLOSE_WAIT, [this, id, order_type, limit_price, handoff] {
      return _close_task(id, order_type, limit_price, handoff);
    });
  } catch (...) {
    const std::string e = current_error();
    MLOG_DEBUG(_logger(), "Manual close not placed: {}", e);
    return failure(e);
  }
}

// --- Tasks on the worker --------------------------------------------------------

ManualOrderResult ManualTradeConnection::_order_task(broker::Contract contract, const std::string& action,
                                                     long long qty, const std::string& order_type,
                                                     std::optional<double> limit_price,
                                                     const std::shared_ptr<Handoff>& handoff) {
  auto* client = _client();
  if (!client || !_link_up()) return failure(NOT_AVAILABLE_IN_TASK);
  try {
    // May use up to 8 of the caller's 15 seconds, so a slow answer here leaves less time for
    // placing the order.
    auto r = client->qualify_contracts({contract}, QUALIFY_WAIT);
    if (r.ok())
      for (const auto& q : r.value())
        if (q.con_id != 0) {
          // The first result with a contract id replaces the whole contract, symbol included,
          // which is why _submit checks the symbol again. With no such result the contract goes
          // out as it was built.
          contract = q;
          break;
        }
  } catch (...) {
    // Sent unqualified: the broker resolves what it can.
    MLOG_DEBUG(_logger(), "Manual contract qualification failed: {}", current_error());
  }
  broker::Order order;
  order.action = field(action);
  order.total_quantity = static_cast<double>(qty);
  if (is_limit(order_type)) {
    // Written as a negated comparison so that NaN is refused along with zero and negative prices.
    if (!limit_price || !(*limit_price > 0)) throw ManualTradeError("Limit price required for a limit order.");
    order.order_type = "LMT";
    order.lmt_price = *limit_price;
  } else {
    order.order_type = "MKT";
  }
  // Drawn after the limit price check, so a refused order uses up no number.
  order.order_ref = next_order_ref();
  return _submit(*client, contract, std::move(order), handoff);
}

// Side and quantity come from a fresh position read on the worker, not from what the caller last
// saw. A position that has changed since it was displayed is closed as it stands now.
ManualOrderResult ManualTradeConnection::_close_task(long long con_id, const std::string& order_type,
                                                     std::optional<double> limit_price,
                                                     const std::shared_ptr<Handoff>& handoff) {
  auto* client = _client();
  if (!client || !_link_up()) return failure(NOT_AVAILABLE_IN_TASK);
  std::optional<broker::Position> found;
  try {
    auto r = client->positions();
    if (!r.ok()) throw std::runtime_error(r.error().text);
    for (const auto& p : r.value())
      if (p.contract.con_id == con_id) {
        found = p;
        break;
      }
  } catch (...) {
    // A failed read leaves found empty, so the caller gets the same "Position not found." as for
    // an unknown id.
    MLOG_DEBUG(_logger(), "Manual positions read failed: {}", current_error());
  }
  if (!found) return failure("Position not found.");
  if (is_forbidden_symbol(found->contract.symbol)) return failure("Refusing to act on an SPX/SPXW position.");
  if (found->position == 0) return failure("Position already flat.");
  broker::Order order;
  // The opposite side brings the position towards zero: holding 200 sells 200, and a short of 300,
  // reported as -300, buys 300.
  order.action = found->position > 0 ? "SELL" : "BUY";
  order.total_quantity = std::trunc(std::fabs(found->position));
  if (is_limit(order_type)) {
    if (!limit_price || !(*limit_price > 0)) return failure("Limit price required.");
    order.order_type = "LMT";
    order.lmt_price = *limit_price;
  } else {
    order.order_type = "MKT";
  }
  order.order_ref = next_order_ref();
  broker::Contract contract = found->contract;
  // A gateway reports positions without an exchange and refuses an order
  // without one; the contract id still names the same contract.
  if (value::strip(contract.exchange).empty()) contract.exchange = "SMART";
  return _submit(*client, contract, std::move(order), handoff);
}

// The last step for both new orders and closes. It runs on the worker, and its lock, placing, pump
// and status reading depend on that order.
ManualOrderResult ManualTradeConnection::_submit(broker::Client& client, const broker::Contract& contract,
                                                 broker::Order order, const std::shared_ptr<Handoff>& handoff) {
  // Repeats the earlier symbol check because qualification may have replaced the contract since
  // then.
  if (is_forbidden_symbol(contract.symbol)) return failure(SPX_REFUSAL);
  try {
    {
      // The lock ends before place_order, so a caller that times out is not held up by the broker
      // call. Setting handed first means the caller may warn about an order that was not sent yet,
      // but does not stay silent about one that was.
      std::lock_guard<std::mutex> g(handoff->m);
      if (handoff->gave_up) {
        // The caller was told of a time-out: an order sent now would be one
        // the user does not know about.
        MLOG_INFO(_logger(), "Manual order {} not sent: its caller stopped waiting", order.order_ref);
        // ORDER_WAIT also fits a close, since CLOSE_WAIT has the same value; the text then reads
        // "Manual task timed out after 15.0s". If the two ever differ, the wait has to be passed
        // in.
        return failure(fmt::format(fmt::runtime(manual_trade_connection_config().timeout_text), ORDER_WAIT));
      }
      handoff->handed = true;
      handoff->order_ref = order.order_ref;
    }
    auto placed = client.place_order(contract, order);
    if (!placed.ok()) throw std::runtime_error(placed.error().text);
    broker::TradePtr trade = placed.value();
    // Lets the client process incoming events for 0.2 seconds, so that an early refusal shows up
    // in the status read next.
    client.run(STATUS_PUMP);
    std::string status = trade ? trade->status() : "";
    // Requires that nothing was filled. An order that ended after a partial fill did trade, so it
    // is answered as placed, with its final status.
    if (trade && broker::is_final_status(status) && trade->filled() <= 0) {
      // Refused by the broker within the pump: not an order that works.
      std::string reason;
      // Later entries overwrite earlier ones, so the reason given is the last error that carries a
      // message.
      for (const auto& entry : trade->log())
        if (entry.error_code != 0 && !entry.message.empty()) reason = entry.message;
      MLOG_DEBUG(_logger(), "Manual order {} refused by the broker: {} {}", order.order_ref, status, reason);
      return failure("Order rejected by the broker (" + status + ")" + (reason.empty() ? "." : ": " + reason));
    }
    // Covers a missing trade object as well as a trade that has no status yet.
    if (status.empty()) status = "Submitted";
    MLOG_INFO(_logger(), "Manual order {} placed: {} {} {} ({})", order.order_ref, order.action,
              text::py_float(order.total_quantity), contract.symbol, status);
    return Json{{"ok", true}, {"order_ref", order.order_ref}, {"status", status}, {"symbol", contract.symbol}};
  } catch (...) {
    const std::string e = current_error();
    MLOG_DEBUG(_logger(), "Manual order submit failed: {}", e);
    return failure(e);
  }
}

std::vector<ManualPosition> ManualTradeConnection::_positions_task() {
  std::vector<ManualPosition> out;
  auto* client = _client();
  if (!client || !_link_up()) return out;
  try {
    auto r = client->positions();
    if (!r.ok()) throw std::runtime_error(r.error().text);
    for (const auto& p : r.value()) {
      // The inner try confines a failure to one position, so the others are still listed.
      try {
        const std::string symbol = text::to_upper(p.contract.symbol);
        // Besides the refused symbols and flat positions, a quantity that is not finite is left
        // out, as JSON has no number for it.
        if (is_forbidden_symbol(symbol) || p.position == 0 || !std::isfinite(p.position)) continue;
        const std::string sec_type = text::to_upper(p.contract.sec_type);
        const bool option = sec_type == "OPT";
        ManualPosition m;
        m["symbol"] = symbol;
        m["sec_type"] = sec_type;
        m["right"] = option ? text::to_upper(p.contract.right) : std::string();
        // Null rather than 0 for anything but an option, so a reader can tell "no strike" from a
        // number.
        m["strike"] = option ? Json(p.contract.strike) : Json();
        m["expiry"] = p.contract.last_trade_date;
        m["qty"] = p.position;
        // An average cost that is not finite becomes 0.0 and the position stays in the list, so
        // 0.0 can also mean that the cost is unknown.
        m["avg_cost"] = std::isfinite(p.avg_cost) ? p.avg_cost : 0.0;
        m["con_id"] = p.contract.con_id;
        out.push_back(std::move(m));
      } catch (...) {
        MLOG_DEBUG(_logger(), "Manual position skipped: {}", current_error());
      }
    }
  } catch (...) {
    MLOG_DEBUG(_logger(), "Manual positions read failed: {}", current_error());
  }
  return out;
}

}  // namespace morvane::equity

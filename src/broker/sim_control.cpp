/*
 * Turns JSON commands into calls on a SimExchange, and in the case of "restart" on its gateway,
 * and turns the results back into JSON. A line of text enters at handle_line(), which makes it a
 * JSON value and passes it to handle(); that finds the command's handler in a table by name. The
 * handler reads its arguments with the req_ and opt_ helpers, makes the call and converts what
 * comes back. A bad argument leaves a helper as an exception, which handle() turns into a reply
 * with "ok" false. Nothing is remembered between commands here, so lasting effects live in the
 * exchange or the gateway.
 */
#include "broker/sim_control.h"

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

#include "broker/sim_gateway.h"
#include "common/time_util.h"

namespace morvane::broker {

namespace {

// Marks a mistake in the command itself. handle() passes its text to the caller unchanged, whereas
// other exceptions get the prefix "command failed: ".
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// JSON has no NaN, so a value that is not known goes out as null. opt_num() takes null as "not
// given", so a null sent back in turns into the caller's fallback again.
Json num(double v) { return std::isnan(v) ? Json(nullptr) : Json(v); }

// A missing key and an explicit null both give the fallback; a value of the wrong type is an error
// rather than a fallback. The contains() test has to come first, because operator[] on a const
// Json must not be used with a key that is absent. Keys nobody asks for are not reported, so a
// misspelt optional argument simply leaves its fallback in force.
double opt_num(const Json& j, const char* key, double fallback) {
  if (!j.contains(key) || j[key].is_null()) return fallback;
  if (!j[key].is_number()) throw CommandError(std::string("'") + key + "' must be a number");
  return j[key].get<double>();
}
// Null is refused here like a missing key, since it is not a number. Integers and fractions are
// both accepted.
double req_num(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number()) throw CommandError(std::string("'") + key + "' (a number) is required");
  return j[key].get<double>();
}
// Goes by how the number was written: 5 is accepted, while 5.0 is parsed as a floating point value
// and refused.
int req_int(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer())
    throw CommandError(std::string("'") + key + "' (an integer) is required");
  return j[key].get<int>();
}
// Missing or null gives the fallback, but 5.0 is refused as in req_int().
int opt_int(const Json& j, const char* key, int fallback) {
  if (!j.contains(key) || j[key].is_null()) return fallback;
  if (!j[key].is_number_integer()) throw CommandError(std::string("'") + key + "' must be an integer");
  return j[key].get<int>();
}
// Only presence and type are checked, so an empty text passes and reaches the exchange.
std::string req_str(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) throw CommandError(std::string("'") + key + "' (a text) is required");
  return j[key].get<std::string>();
}
std::string opt_str(const Json& j, const char* key, const std::string& fallback = "") {
  if (!j.contains(key) || j[key].is_null()) return fallback;
  if (!j[key].is_string()) throw CommandError(std::string("'") + key + "' must be a text");
  return j[key].get<std::string>();
}
// Takes only JSON true or false; 0, 1 and "true" are errors.
bool opt_bool(const Json& j, const char* key, bool fallback) {
  if (!j.contains(key) || j[key].is_null()) return fallback;
  if (!j[key].is_boolean()) throw CommandError(std::string("'") + key + "' must be true or false");
  return j[key].get<bool>();
}

// A contract named by "con_id", or by the fields of "contract".
Contract contract_arg(const Json& j) {
  // "contract" wins when both forms are given. Its presence alone decides, so a null "contract"
  // does not fall back to "con_id" but fails in contract_from_json().
  if (j.contains("contract")) return contract_from_json(j["contract"]);
  Contract c;
  // The id is read as a number and cut to a whole one, so 7.0 is accepted as 7. The other fields
  // keep their defaults, which leaves the exchange to identify the contract by id alone.
  c.con_id = static_cast<long>(req_num(j, "con_id"));
  return c;
}

// Null as a whole means there are no greeks; an object with null members means there are greeks of
// which some values are not known.
Json greeks_json(const std::optional<OptionGreeks>& g) {
  if (!g) return nullptr;
  return Json{{"implied_vol", num(g->implied_vol)}, {"delta", num(g->delta)},   {"gamma", num(g->gamma)},
              {"vega", num(g->vega)},               {"theta", num(g->theta)},   {"opt_price", num(g->opt_price)},
              {"und_price", num(g->und_price)}};
}

// Prices, sizes and open interest pass through num(), so a field without a value is still present
// in the reply, as null. A reader can rely on the keys being there.
Json ticker_json(const Ticker& t) {
  return Json{{"contract", contract_to_json(t.contract)},
              {"market_data_type", t.market_data_type},
              {"bid", num(t.bid)},
              {"ask", num(t.ask)},
              {"last", num(t.last)},
              {"close", num(t.close)},
              {"bid_size", num(t.bid_size)},
              {"ask_size", num(t.ask_size)},
              {"last_size", num(t.last_size)},
              {"volume", num(t.volume)},
              {"high", num(t.high)},
              {"low", num(t.low)},
              {"model_greeks", greeks_json(t.model_greeks)},
              {"call_open_interest", num(t.call_open_interest)},
              {"put_open_interest", num(t.put_open_interest)}};
}

Json position_json(const Position& p) {
  return Json{{"account", p.account},
              {"contract", contract_to_json(p.contract)},
              {"position", p.position},
              {"avg_cost", p.avg_cost}};
}

Json execution_json(const Execution& e) {
  return Json{{"exec_id", e.exec_id},   {"time", e.time},         {"account", e.account},
              {"exchange", e.exchange}, {"side", e.side},         {"shares", e.shares},
              {"price", e.price},       {"perm_id", e.perm_id},   {"client_id", e.client_id},
              {"order_id", e.order_id}, {"cum_qty", e.cum_qty},   {"avg_price", e.avg_price},
              {"order_ref", e.order_ref}, {"commission", e.commission}, {"contract", contract_to_json(e.contract)}};
}

// Nests the order as it was placed beside the exchange's view of it, so "filled" and "status" are
// read from the outer object and "total_quantity" from the inner "order".
Json sim_order_json(const SimOrderView& o) {
  return Json{{"client_id", o.client_id},  {"contract", contract_to_json(o.contract)}, {"order", order_to_json(o.order)},
              {"status", o.status},        {"filled", o.filled},
              {"avg_fill_price", o.avg_fill_price}, {"scripted", o.scripted}};
}

Json journal_json(const JournalEntry& e) {
  return Json{{"time", e.time},         {"client_id", e.client_id}, {"kind", e.kind},  {"id", e.id},
              {"contract", contract_to_json(e.contract)}, {"order", order_to_json(e.order)}, {"detail", e.detail}};
}

// Uses the same keys as options_from(), so a reply to "options" can be edited and sent back with
// "set_options". A new option has to be added to both functions to keep that true.
Json options_json(const SimOptions& o) {
  return Json{{"connect_latency", o.connect_latency},
              {"request_latency", o.request_latency},
              {"order_latency", o.order_latency},
              {"cancel_latency", o.cancel_latency},
              {"market_data_latency", o.market_data_latency},
              {"position_lag", o.position_lag},
              {"fill_lot", o.fill_lot},
              {"fill_interval", o.fill_interval},
              {"option_commission", o.option_commission},
              {"stock_commission", o.stock_commission},
              {"stock_commission_min", o.stock_commission_min},
              {"live_data_entitled", o.live_data_entitled},
              {"start_cash", o.start_cash}};
}

// Works on a copy of the current options and replaces only the fields that are given: {"cmd":
// "set_options", "fill_lot": 2} changes the fill lot and keeps the other twelve. If a later field
// has the wrong type the exception discards the copy, so no part of the command takes effect.
SimOptions options_from(const Json& j, SimOptions o) {
  o.connect_latency = opt_num(j, "connect_latency", o.connect_latency);
  o.request_latency = opt_num(j, "request_latency", o.request_latency);
  o.order_latency = opt_num(j, "order_latency", o.order_latency);
  o.cancel_latency = opt_num(j, "cancel_latency", o.cancel_latency);
  o.market_data_latency = opt_num(j, "market_data_latency", o.market_data_latency);
  o.position_lag = opt_num(j, "position_lag", o.position_lag);
  o.fill_lot = opt_num(j, "fill_lot", o.fill_lot);
  o.fill_interval = opt_num(j, "fill_interval", o.fill_interval);
  o.option_commission = opt_num(j, "option_commission", o.option_commission);
  o.stock_commission = opt_num(j, "stock_commission", o.stock_commission);
  o.stock_commission_min = opt_num(j, "stock_commission_min", o.stock_commission_min);
  o.live_data_entitled = opt_bool(j, "live_data_entitled", o.live_data_entitled);
  o.start_cash = opt_num(j, "start_cash", o.start_cash);
  return o;
}

// Reads one element of the "steps" of "add_script". Only "kind" is required; the remaining fields
// are read alike for each kind and default to zero or no text, so a field that a kind has no use
// for is not an error.
OrderStep step_from(const Json& j) {
  static const std::map<std::string, OrderStep::Kind> kinds = {
      {"fill", OrderStep::Kind::fill},     {"cancel", OrderStep::Kind::cancel}, {"reject", OrderStep::Kind::reject},
      {"status", OrderStep::Kind::status}, {"match", OrderStep::Kind::match},   {"mute", OrderStep::Kind::mute},
      {"unmute", OrderStep::Kind::unmute}, {"fill_unpriced", OrderStep::Kind::fill_unpriced},
      {"price_fix", OrderStep::Kind::price_fix}, {"repeat_exec", OrderStep::Kind::repeat_exec},
      {"correct_exec", OrderStep::Kind::correct_exec}, {"stale_status", OrderStep::Kind::stale_status}};
  // An element that is not an object also ends here with "'kind' (a text) is required", because
  // contains() is false for it.
  auto it = kinds.find(req_str(j, "kind"));
  if (it == kinds.end()) throw CommandError("unknown step kind");
  OrderStep s;
  s.kind = it->second;
  s.delay = opt_num(j, "delay", 0.0);
  s.qty = opt_num(j, "qty", 0.0);
  s.price = opt_num(j, "price", 0.0);
  s.code = opt_int(j, "code", 0);
  s.text = opt_str(j, "text");
  return s;
}

// Starts from an explicit array because a default Json is null: an empty list must go out as [],
// not as null.
template <class T, class F>
Json array_of(const std::vector<T>& items, F to_json) {
  Json out = Json::array();
  for (const auto& x : items) out.push_back(to_json(x));
  return out;
}

using Handler = std::function<Json(SimExchange&, SimGateway*, const Json&)>;

// The commands in the order in which "help" lists them. A handler gets the whole command object,
// its "cmd" included, so no argument can be named "cmd". Handlers without a result return null.
// Names should keep to lower-case letters and underscores: handle_line() accepts only those as a
// bare word, and a name with a digit would work in the JSON form alone.
const std::vector<std::pair<std::string, Handler>>& table() {
  static const std::vector<std::pair<std::string, Handler>> t = {
      // Gateway and faults.
      {"connected_clients", [](SimExchange& ex, SimGateway*, const Json&) { return Json(ex.connected_clients()); }},
      {"drop_client", [](SimExchange& ex, SimGateway*, const Json& j) { ex.drop_client(req_int(j, "client_id")); return Json(nullptr); }},
      {"drop_all_clients", [](SimExchange& ex, SimGateway*, const Json&) { ex.drop_all_clients(); return Json(nullptr); }},
      {"freeze", [](SimExchange& ex, SimGateway*, const Json&) { ex.freeze(); return Json(nullptr); }},
      {"unfreeze", [](SimExchange& ex, SimGateway*, const Json&) { ex.unfreeze(); return Json(nullptr); }},
      {"freeze_for", [](SimExchange& ex, SimGateway*, const Json& j) { ex.freeze_for(req_num(j, "seconds")); return Json(nullptr); }},
      {"connectivity_lost", [](SimExchange& ex, SimGateway*, const Json&) { ex.connectivity_lost(); return Json(nullptr); }},
      {"connectivity_restored", [](SimExchange& ex, SimGateway*, const Json& j) { ex.connectivity_restored(opt_bool(j, "data_lost", false)); return Json(nullptr); }},
      {"send_error", [](SimExchange& ex, SimGateway*, const Json& j) { ex.send_error(opt_int(j, "client_id", 0), opt_int(j, "req_id", -1), req_int(j, "code"), req_str(j, "text")); return Json(nullptr); }},
      {"fail_requests", [](SimExchange& ex, SimGateway*, const Json& j) { ex.fail_requests(opt_str(j, "kind"), req_int(j, "count"), req_int(j, "code"), req_str(j, "text")); return Json(nullptr); }},
      {"stall_requests", [](SimExchange& ex, SimGateway*, const Json& j) { ex.stall_requests(opt_str(j, "kind"), opt_bool(j, "stalled", true)); return Json(nullptr); }},
      {"fail_position_reads", [](SimExchange& ex, SimGateway*, const Json& j) { ex.fail_position_reads(req_int(j, "count")); return Json(nullptr); }},
      {"restart", [](SimExchange&, SimGateway* gw, const Json& j) {
         // The gateway pointer may be null, when an exchange is controlled without one. This is
         // the one handler that uses it, and a new one that does needs the same test.
         if (!gw) throw CommandError("no gateway to restart");
         gw->restart(req_num(j, "seconds"));
         return Json(nullptr);
       }},
      {"options", [](SimExchange& ex, SimGateway*, const Json&) { return options_json(ex.options()); }},
      {"set_options", [](SimExchange& ex, SimGateway*, const Json& j) { ex.set_options(options_from(j, ex.options())); return options_json(ex.options()); }},
      // Accounts.
      {"add_account", [](SimExchange& ex, SimGateway*, const Json& j) { ex.add_account(req_str(j, "account"), req_num(j, "cash")); return Json(nullptr); }},
      {"accounts", [](SimExchange& ex, SimGateway*, const Json&) { return Json(ex.accounts()); }},
      {"set_cash", [](SimExchange& ex, SimGateway*, const Json& j) { ex.set_cash(req_str(j, "account"), req_num(j, "cash")); return Json(nullptr); }},
      {"account_value", [](SimExchange& ex, SimGateway*, const Json& j) { return num(ex.account_value(req_str(j, "account"), req_str(j, "tag"))); }},
      {"set_read_only", [](SimExchange& ex, SimGateway*, const Json& j) { ex.set_read_only(opt_bool(j, "read_only", true)); return Json(nullptr); }},
      // Contracts and quotes.
      {"add_underlying", [](SimExchange& ex, SimGateway*, const Json& j) {
         // The arguments are all read before the exchange is called, so a bad one adds nothing.
         // C++ leaves their order of evaluation open; with several bad arguments the error may
         // name any one of them.
         ex.add_underlying(req_str(j, "symbol"), req_str(j, "sec_type"), static_cast<long>(req_num(j, "con_id")), req_num(j, "price"),
                           opt_str(j, "description"), opt_str(j, "primary_exchange"), opt_bool(j, "has_options", false),
                           opt_num(j, "volatility", 0.3));
         return Json(nullptr);
       }},
      {"set_underlying_price", [](SimExchange& ex, SimGateway*, const Json& j) { ex.set_underlying_price(req_str(j, "symbol"), req_num(j, "price")); return Json(nullptr); }},
      {"underlying_price", [](SimExchange& ex, SimGateway*, const Json& j) { return num(ex.underlying_price(req_str(j, "symbol"))); }},
      {"set_volatility", [](SimExchange& ex, SimGateway*, const Json& j) { ex.set_volatility(req_str(j, "symbol"), req_num(j, "volatility")); return Json(nullptr); }},
      {"option", [](SimExchange& ex, SimGateway*, const Json& j) {
         Contract c = ex.option(req_str(j, "symbol"), req_str(j, "expiry"), req_num(j, "strike"), req_str(j, "right"), opt_str(j, "trading_class"));
         // A con_id of 0 is how a failed lookup shows here. It becomes an error reply, unlike
         // "underlying" and "order", which answer a failed lookup with "ok" true and a null
         // result.
         if (c.con_id == 0) throw CommandError("no such option");
         return contract_to_json(c);
       }},
      {"underlying", [](SimExchange& ex, SimGateway*, const Json& j) {
         auto u = ex.underlying(req_str(j, "symbol"));
         return u ? contract_to_json(*u) : Json(nullptr);
       }},
      {"today", [](SimExchange& ex, SimGateway*, const Json&) { return Json(ex.today()); }},
      {"now", [](SimExchange& ex, SimGateway*, const Json&) {
         // The clock is read once so that both forms in the reply name the same instant.
         double now = ex.clock().now();
         return Json{{"epoch", now}, {"iso", timeutil::iso_utc(now)}};
       }},
      {"set_quote", [](SimExchange& ex, SimGateway*, const Json& j) {
         // The quote is built from nothing, not from the one in force: a field left out is handed
         // over as NaN. A caller who wants to change only the bid must send the other fields
         // again.
         SimQuote q;
         q.bid = opt_num(j, "bid", NaN);
         q.ask = opt_num(j, "ask", NaN);
         q.last = opt_num(j, "last", NaN);
         q.close = opt_num(j, "close", NaN);
         q.volume = opt_num(j, "volume", NaN);
         q.bid_size = opt_num(j, "bid_size", NaN);
         q.ask_size = opt_num(j, "ask_size", NaN);
         q.open_interest = opt_num(j, "open_interest", NaN);
         // Anything but an object, null included, leaves the greeks unset instead of raising an
         // error.
         if (j.contains("greeks") && j["greeks"].is_object()) {
           const Json& g = j["greeks"];
           // The values go in by position, so their order must follow that of the fields of
           // OptionGreeks. Exchanging two would still compile, as they are all doubles.
           q.greeks = OptionGreeks{opt_num(g, "implied_vol", NaN), opt_num(g, "delta", NaN), opt_num(g, "gamma", NaN),
                                   opt_num(g, "vega", NaN),        opt_num(g, "theta", NaN), opt_num(g, "opt_price", NaN),
                                   opt_num(g, "und_price", NaN)};
         }
         // contract_arg() may still throw here, before the exchange has seen the quote.
         ex.set_quote(contract_arg(j), q);
         return Json(nullptr);
       }},
      {"clear_quote", [](SimExchange& ex, SimGateway*, const Json& j) { ex.clear_quote(contract_arg(j)); return Json(nullptr); }},
      {"quote", [](SimExchange& ex, SimGateway*, const Json& j) { return ticker_json(ex.quote(contract_arg(j))); }},
      {"set_session_close", [](SimExchange& ex, SimGateway*, const Json& j) { ex.set_session_close(req_str(j, "date"), req_int(j, "hour"), req_int(j, "minute")); return Json(nullptr); }},
      {"session_close", [](SimExchange& ex, SimGateway*, const Json& j) { return Json(ex.session_close(req_str(j, "date"))); }},
      // Orders.
      {"add_script", [](SimExchange& ex, SimGateway*, const Json& j) {
         OrderScript s;
         std::string suffix = opt_str(j, "ref_suffix");
         // Without a suffix the script's match function stays unset. The suffix is captured by
         // value because the script is moved into the exchange and the function can be called
         // after this handler has returned.
         if (!suffix.empty())
           s.match = [suffix](const Contract&, const Order& o) {
             // The size test must come first, since the subtraction is unsigned. With the suffix
             // "-tp" the reference "a12-tp" is compared from position 6 - 3 = 3 and matches; for
             // the reference "tp", 2 - 3 would wrap to a huge position and compare() would throw.
             return o.order_ref.size() >= suffix.size() && o.order_ref.compare(o.order_ref.size() - suffix.size(), suffix.size(), suffix) == 0;
           };
         // Steps keep the order of the array. A "steps" that is missing or not an array gives a
         // script without steps, while one bad element throws before add_script() is reached, so a
         // script is never stored in part.
         if (j.contains("steps") && j["steps"].is_array())
           for (const auto& st : j["steps"]) s.steps.push_back(step_from(st));
         ex.add_script(std::move(s));
         return Json(nullptr);
       }},
      {"reject_next_orders", [](SimExchange& ex, SimGateway*, const Json& j) { ex.reject_next_orders(req_int(j, "count"), opt_int(j, "code", 201), opt_str(j, "text")); return Json(nullptr); }},
      {"reject_orders_with_ref_suffix", [](SimExchange& ex, SimGateway*, const Json& j) { ex.reject_orders_with_ref_suffix(req_str(j, "suffix"), opt_int(j, "code", 201), opt_str(j, "text")); return Json(nullptr); }},
      {"clear_rejections", [](SimExchange& ex, SimGateway*, const Json&) { ex.clear_rejections(); return Json(nullptr); }},
      {"fill_order", [](SimExchange& ex, SimGateway*, const Json& j) { ex.fill_order(req_int(j, "order_id"), req_num(j, "qty"), opt_num(j, "price", 0.0)); return Json(nullptr); }},
      {"cancel_order_at_exchange", [](SimExchange& ex, SimGateway*, const Json& j) { ex.cancel_order_at_exchange(req_int(j, "order_id")); return Json(nullptr); }},
      {"order", [](SimExchange& ex, SimGateway*, const Json& j) {
         // An order id the exchange does not know gives a null result, not an error.
         auto o = ex.order(req_int(j, "order_id"));
         return o ? sim_order_json(*o) : Json(nullptr);
       }},
      {"orders", [](SimExchange& ex, SimGateway*, const Json&) { return array_of(ex.orders(), sim_order_json); }},
      {"working_orders", [](SimExchange& ex, SimGateway*, const Json&) { return array_of(ex.working_orders(), sim_order_json); }},
      // Positions.
      {"set_position", [](SimExchange& ex, SimGateway*, const Json& j) { ex.set_position(opt_str(j, "account"), contract_arg(j), req_num(j, "qty"), req_num(j, "avg_cost")); return Json(nullptr); }},
      {"external_close", [](SimExchange& ex, SimGateway*, const Json& j) { ex.external_close(opt_str(j, "account"), contract_arg(j), opt_num(j, "price", NaN)); return Json(nullptr); }},
      {"position", [](SimExchange& ex, SimGateway*, const Json& j) { return Json(ex.position(contract_arg(j), opt_str(j, "account"))); }},
      {"positions", [](SimExchange& ex, SimGateway*, const Json&) { return array_of(ex.positions(), position_json); }},
      {"executions", [](SimExchange& ex, SimGateway*, const Json&) { return array_of(ex.executions(), execution_json); }},
      // Journal.
      {"journal", [](SimExchange& ex, SimGateway*, const Json& j) { return array_of(ex.journal(opt_str(j, "kind")), journal_json); }},
      {"count", [](SimExchange& ex, SimGateway*, const Json& j) { return Json(ex.count(req_str(j, "kind"))); }},
      {"clear_journal", [](SimExchange& ex, SimGateway*, const Json&) { ex.clear_journal(); return Json(nullptr); }},
  };
  return t;
}

}  // namespace

// Shares its keys with contract_from_json(), so a contract from a reply can be sent back as the
// "contract" of another command. Renaming a key on one side only would lose the field silently, as
// the reader treats it as not given.
Json contract_to_json(const Contract& c) {
  return Json{{"con_id", c.con_id},
              {"symbol", c.symbol},
              {"sec_type", c.sec_type},
              {"last_trade_date", c.last_trade_date},
              {"strike", c.strike},
              {"right", c.right},
              {"multiplier", c.multiplier},
              {"exchange", c.exchange},
              {"primary_exchange", c.primary_exchange},
              {"currency", c.currency},
              {"local_symbol", c.local_symbol},
              {"trading_class", c.trading_class},
              {"description", c.description}};
}

// Every field is optional, and one left out becomes zero or an empty text, so {"con_id": 7} is
// enough for a contract known by its id. "description" is output only and not read back. The
// exception type is local to this file; callers elsewhere can catch it as std::runtime_error.
Contract contract_from_json(const Json& j) {
  if (!j.is_object()) throw CommandError("'contract' must be an object");
  Contract c;
  c.con_id = static_cast<long>(opt_num(j, "con_id", 0));
  c.symbol = opt_str(j, "symbol");
  c.sec_type = opt_str(j, "sec_type");
  c.last_trade_date = opt_str(j, "last_trade_date");
  c.strike = opt_num(j, "strike", 0.0);
  c.right = opt_str(j, "right");
  c.multiplier = opt_str(j, "multiplier");
  c.exchange = opt_str(j, "exchange");
  c.primary_exchange = opt_str(j, "primary_exchange");
  c.currency = opt_str(j, "currency");
  c.local_symbol = opt_str(j, "local_symbol");
  c.trading_class = opt_str(j, "trading_class");
  return c;
}

// Goes one way only: no command takes an order as JSON, so there is no reader to keep in step with
// these keys.
Json order_to_json(const Order& o) {
  return Json{{"order_id", o.order_id},     {"client_id", o.client_id},   {"perm_id", o.perm_id},
              {"parent_id", o.parent_id},   {"action", o.action},         {"total_quantity", o.total_quantity},
              {"order_type", o.order_type}, {"lmt_price", o.lmt_price},   {"aux_price", o.aux_price},
              {"tif", o.tif},               {"good_till_date", o.good_till_date}, {"outside_rth", o.outside_rth},
              {"open_close", o.open_close}, {"order_ref", o.order_ref},   {"oca_group", o.oca_group},
              {"oca_type", o.oca_type},     {"account", o.account},       {"transmit", o.transmit}};
}

// Built from the table on first use, so a new handler shows up in "help" without further work. The
// list is static, which keeps the returned reference valid.
const std::vector<std::string>& SimControl::commands() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& [name, h] : table()) n.push_back(name);
    // "help" has no entry in the table, because handle() answers it itself, and so has to be added
    // by hand.
    n.push_back("help");
    return n;
  }();
  return names;
}

// Answers {"ok": true, "result": ...} or {"ok": false, "error": ...}. Exceptions derived from
// std::exception do not leave it, whether they come from the argument helpers, the JSON library or
// the exchange, so a failing command still gets a reply.
Json SimControl::handle(const Json& command) {
  try {
    // Needed for input that is valid JSON but no command, such as 5 or [], which handle_line()
    // lets through.
    if (!command.is_object()) throw CommandError("a command is a JSON object");
    std::string cmd = req_str(command, "cmd");
    if (cmd == "help") return Json{{"ok", true}, {"result", commands()}};
    // A linear search in which the first entry with the name wins; a second entry of the same name
    // would never be called.
    for (const auto& [name, h] : table())
      if (name == cmd) return Json{{"ok", true}, {"result", h(_ex, _gw, command)}};
    throw CommandError("unknown command '" + cmd + "'");
  } catch (const CommandError& e) {
    // This handler must stand before the one for std::exception, which is a base of CommandError
    // and would otherwise catch it and add the prefix.
    return Json{{"ok", false}, {"error", e.what()}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", std::string("command failed: ") + e.what()}};
  }
}

// Takes one command as text and returns the reply as text without a line break, as compact output
// has none and those inside strings are escaped.
std::string SimControl::handle_line(const std::string& line) {
  Json command;
  // A bare command name ("orders") stands for a command without arguments.
  const bool bare = !line.empty() && line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
  // The line orders becomes {"cmd": "orders"}. The bare form is tried before JSON, so the word
  // null is looked up as a command and answered with "unknown command 'null'". An empty line, or a
  // name with a space or carriage return around it, is not bare, goes to the parser and is
  // answered with "not JSON".
  try {
    command = bare ? Json{{"cmd", line}} : Json::parse(line);
  } catch (const std::exception&) {
    return Json{{"ok", false}, {"error", "not JSON"}}.dump();
  }
  // By default dump() throws on text that is not valid UTF-8, and this call is outside the try
  // block. With the replace handler such bytes become the Unicode replacement character and the
  // caller still gets its reply.
  return handle(command).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace morvane::broker

/*
 * Builds order scripts for a simulated exchange and bundles that exchange with its virtual clock
 * for a test. On a plan, condition calls collect predicates and step calls append entries in the
 * order written; install() then hands both to the exchange as one script, and the destructor calls
 * it if nobody did. The scenario's own quote, contract and journal methods forward to free
 * functions that take any exchange, so both routes behave alike. Small factories at the end fill
 * in order structures for tests to send.
 */
#include "support/sim_scenario.h"

#include <gtest/gtest.h>

#include "common/text_format.h"

namespace morvane::test {

using broker::OrderStep;

OrderPlan::OrderPlan(OrderPlan&& other) noexcept
    : _ex(other._ex),
      _preds(std::move(other._preds)),
      _steps(std::move(other._steps)),
      _pending_delay(other._pending_delay),
      _installed(other._installed) {
  // The moved-from plan still runs its destructor. Marking it installed keeps that from adding a
  // second script, one with neither conditions nor steps.
  other._installed = true;
}

// A plan held in a named variable reaches the exchange only when its scope ends, unless install()
// is called earlier. The exchange is held by plain pointer, so it must outlive the plan.
OrderPlan::~OrderPlan() { install(); }

OrderPlan& OrderPlan::where(std::function<bool(const broker::Contract&, const broker::Order&)> pred) {
  _preds.push_back(std::move(pred));
  return *this;
}

// The size test comes first because the subtraction is unsigned: a reference shorter than the
// suffix would wrap to a huge offset and make compare() throw. For "x_tp" and "_tp" the comparison
// starts at offset 1.
OrderPlan& OrderPlan::ref_ends_with(const std::string& suffix) {
  return where([suffix](const broker::Contract&, const broker::Order& o) {
    return o.order_ref.size() >= suffix.size() &&
           o.order_ref.compare(o.order_ref.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

// Both sides are upper-cased, so "buy" also takes an order marked "BUY".
OrderPlan& OrderPlan::action(const std::string& action) {
  return where([a = text::to_upper(action)](const broker::Contract&, const broker::Order& o) {
    return text::to_upper(o.action) == a;
  });
}

OrderPlan& OrderPlan::order_type(const std::string& type) {
  return where([t = text::to_upper(type)](const broker::Contract&, const broker::Order& o) {
    return text::to_upper(o.order_type) == t;
  });
}

// Delays add up until a step uses them: after(1).after(2).fill(1) fills after 3 seconds.
OrderPlan& OrderPlan::after(double seconds) {
  _pending_delay += seconds;
  return *this;
}

// Uses up the pending delay, so after(2).fill(1, 2.45).cancel() gives the fill a delay of 2 and
// the cancel 0. It overwrites any delay already in the step.
OrderPlan& OrderPlan::_step(OrderStep step) {
  step.delay = _pending_delay;
  _pending_delay = 0.0;
  _steps.push_back(step);
  return *this;
}

OrderPlan& OrderPlan::fill(double qty, double price) {
  OrderStep s;
  s.kind = OrderStep::Kind::fill;
  s.qty = qty;
  s.price = price;
  return _step(s);
}

// Makes the same step as fill(0, price): quantity 0 marks the rest.
OrderPlan& OrderPlan::fill_rest(double price) { return fill(0.0, price); }

OrderPlan& OrderPlan::fill_unpriced(double qty, double price) {
  OrderStep s;
  s.kind = OrderStep::Kind::fill_unpriced;
  s.qty = qty;
  s.price = price;
  return _step(s);
}

OrderPlan& OrderPlan::price_fix() {
  OrderStep s;
  s.kind = OrderStep::Kind::price_fix;
  return _step(s);
}

// Skips _step() because the delay is the step's own. A pending after() stays for the next ordinary
// step: after(2).repeat_exec(1).cancel() gives delays 1 and 2.
OrderPlan& OrderPlan::repeat_exec(double delay) {
  OrderStep s;
  s.kind = OrderStep::Kind::repeat_exec;
  s.delay = delay;
  _steps.push_back(s);
  return *this;
}

OrderPlan& OrderPlan::correct_exec(double delay) {
  OrderStep s;
  s.kind = OrderStep::Kind::correct_exec;
  s.delay = delay;
  _steps.push_back(s);
  return *this;
}

OrderPlan& OrderPlan::stale_status(double delay, const std::string& status) {
  OrderStep s;
  s.kind = OrderStep::Kind::stale_status;
  s.delay = delay;
  s.text = status;
  _steps.push_back(s);
  return *this;
}

OrderPlan& OrderPlan::cancel() {
  OrderStep s;
  s.kind = OrderStep::Kind::cancel;
  return _step(s);
}

OrderPlan& OrderPlan::reject(int code, const std::string& text) {
  OrderStep s;
  s.kind = OrderStep::Kind::reject;
  s.code = code;
  s.text = text;
  return _step(s);
}

OrderPlan& OrderPlan::status(const std::string& status) {
  OrderStep s;
  s.kind = OrderStep::Kind::status;
  s.text = status;
  return _step(s);
}

OrderPlan& OrderPlan::then_match() {
  OrderStep s;
  s.kind = OrderStep::Kind::match;
  return _step(s);
}

OrderPlan& OrderPlan::silent() {
  OrderStep s;
  s.kind = OrderStep::Kind::mute;
  return _step(s);
}

OrderPlan& OrderPlan::loud() {
  OrderStep s;
  s.kind = OrderStep::Kind::unmute;
  return _step(s);
}

// Takes effect once; conditions or steps added after an explicit call never reach the exchange.
void OrderPlan::install() {
  if (_installed) return;
  _installed = true;
  broker::OrderScript script;
  auto preds = _preds;
  // The predicates are captured by value because the script outlives the plan. With no conditions,
  // match is left unset.
  if (!preds.empty())
    script.match = [preds](const broker::Contract& c, const broker::Order& o) {
      for (const auto& p : preds)
        if (!p(c, o)) return false;
      return true;
    };
  script.steps = _steps;
  _ex->add_script(std::move(script));
}

VirtualClock::Options scenario_clock() {
  VirtualClock::Options o;
  o.start_epoch = SCENARIO_START;
  o.real_slice_ms = 1;
  return o;
}

VirtualClock::Options paced_clock(double step) {
  VirtualClock::Options o = scenario_clock();
  o.step = step;
  o.paced = true;
  return o;
}

SimScenario::SimScenario(broker::SimOptions options) : SimScenario(scenario_clock(), options) {}

// The clock is declared before the exchange in the class, so it exists when the exchange is built
// on it and is destroyed after it.
SimScenario::SimScenario(VirtualClock::Options clock_options, broker::SimOptions options)
    : clock(clock_options), exchange(clock, options) {}

// A failed connect is recorded without ending the test, and the unconnected client is still
// returned.
std::unique_ptr<broker::Client> SimScenario::connect(int client_id, int port) {
  auto c = std::make_unique<broker::SimClient>(exchange);
  auto r = c->connect("127.0.0.1", port, client_id, 5.0);
  EXPECT_TRUE(r.ok()) << r.error().code << " " << r.error().text;
  return c;
}

broker::Contract spxw_of(broker::SimExchange& exchange, double strike, const std::string& right,
                         const std::string& expiry) {
  return exchange.spxw(expiry.empty() ? exchange.today() : expiry, strike, right);
}

void set_quote(broker::SimExchange& exchange, const broker::Contract& contract, double bid, double ask,
               double last) {
  broker::SimQuote q;
  q.bid = bid;
  q.ask = ask;
  q.last = last;
  exchange.set_quote(contract, q);
}

// An empty predicate keeps all the placed orders, in journal order.
std::vector<broker::JournalEntry> orders_sent_to(const broker::SimExchange& exchange,
                                                 const std::function<bool(const broker::JournalEntry&)>& pred) {
  std::vector<broker::JournalEntry> out;
  for (const auto& e : exchange.journal("place_order"))
    if (!pred || pred(e)) out.push_back(e);
  return out;
}

// An empty order_type counts orders of any type.
int count_sent_to(const broker::SimExchange& exchange, const std::string& action, const std::string& order_type) {
  return static_cast<int>(orders_sent_to(exchange, [&](const broker::JournalEntry& e) {
                            return text::to_upper(e.order.action) == text::to_upper(action) &&
                                   (order_type.empty() || text::to_upper(e.order.order_type) == order_type);
                          }).size());
}

broker::Contract SimScenario::spxw(double strike, const std::string& right, const std::string& expiry) {
  return spxw_of(exchange, strike, right, expiry);
}

SimScenario& SimScenario::quote(const broker::Contract& contract, double bid, double ask, double last) {
  set_quote(exchange, contract, bid, ask, last);
  return *this;
}

std::vector<broker::JournalEntry> SimScenario::orders_sent(
    const std::function<bool(const broker::JournalEntry&)>& pred) const {
  return orders_sent_to(exchange, pred);
}

int SimScenario::count_sent(const std::string& action, const std::string& order_type) const {
  return count_sent_to(exchange, action, order_type);
}

broker::Order limit_order(const std::string& action, double qty, double limit, const std::string& ref) {
  broker::Order o;
  o.action = action;
  o.total_quantity = qty;
  o.order_type = "LMT";
  o.lmt_price = limit;
  o.tif = "DAY";
  o.order_ref = ref;
  if (action == "SELL") o.open_close = "C";
  return o;
}

broker::Order market_order(const std::string& action, double qty) {
  broker::Order o;
  o.action = action;
  o.total_quantity = qty;
  o.order_type = "MKT";
  o.tif = "DAY";
  return o;
}

broker::Order stop_limit_order(const std::string& action, double qty, double trigger, double limit) {
  broker::Order o;
  o.action = action;
  o.total_quantity = qty;
  o.order_type = "STP LMT";
  o.aux_price = trigger;
  o.lmt_price = limit;
  o.tif = "GTC";
  if (action == "SELL") o.open_close = "C";
  return o;
}

}  // namespace morvane::test

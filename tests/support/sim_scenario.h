#pragma once
// Scenario builder over the simulated exchange, so broker-side tests read as
// scenarios:
//
//   SimScenario sc;
//   auto client = sc.connect(10);
//   sc.next_order().ref_ends_with("_tp").after(2).fill(1, 2.45).cancel();
//
// reads "the next take-profit fills 1 at 2.45 two seconds after it reaches the
// exchange, then the broker cancels the rest". A plan is installed when the
// expression that built it ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/sim_client.h"
#include "broker/sim_exchange.h"
#include "common/clock.h"

namespace morvane::test {

class OrderPlan {
 public:
  explicit OrderPlan(broker::SimExchange& exchange) : _ex(&exchange) {}
  OrderPlan(OrderPlan&& other) noexcept;
  OrderPlan(const OrderPlan&) = delete;
  OrderPlan& operator=(const OrderPlan&) = delete;
  ~OrderPlan();

  // Which order the plan takes (all conditions must hold); default: the next one.
  OrderPlan& where(std::function<bool(const broker::Contract&, const broker::Order&)> pred);
  OrderPlan& ref_ends_with(const std::string& suffix);
  OrderPlan& action(const std::string& action);
  OrderPlan& order_type(const std::string& type);

  // Delay before the next step.
  OrderPlan& after(double seconds);
  OrderPlan& fill(double qty, double price = 0.0);
  OrderPlan& fill_rest(double price = 0.0);
  // A fill reported at price 0 until a later price_fix() reports the real price.
  OrderPlan& fill_unpriced(double qty, double price = 0.0);
  OrderPlan& price_fix();
  // Once the order fills, `delay` after its first execution: that execution
  // again (the same id), or as the broker's correction (its id's last part
  // one higher); `delay` after Filled: an old status replayed.
  OrderPlan& repeat_exec(double delay = 0.0);
  OrderPlan& correct_exec(double delay = 0.0);
  OrderPlan& stale_status(double delay = 0.0, const std::string& status = "Submitted");
  OrderPlan& cancel();  // the broker cancels (202)
  OrderPlan& reject(int code = 201, const std::string& text = "");
  OrderPlan& status(const std::string& status);
  OrderPlan& then_match();  // hand the order back to market matching
  OrderPlan& silent();      // no status report from here on
  OrderPlan& loud();

  void install();

 private:
  OrderPlan& _step(broker::OrderStep step);

  broker::SimExchange* _ex;
  std::vector<std::function<bool(const broker::Contract&, const broker::Order&)>> _preds;
  std::vector<broker::OrderStep> _steps;
  double _pending_delay = 0.0;
  bool _installed = false;
};

// Tuesday 2026-03-10, 11:00 in New York: a regular session day.
inline constexpr double SCENARIO_START = 1773154800.0;
// The scenario's virtual clock: from SCENARIO_START, moving on by itself.
VirtualClock::Options scenario_clock();
// The same at a fixed pace: `step` virtual seconds per real millisecond
// however many threads wait, so a thread a busy machine holds up loses little.
VirtualClock::Options paced_clock(double step);

class SimScenario {
 public:
  explicit SimScenario(broker::SimOptions options = {});
  explicit SimScenario(VirtualClock::Options clock_options, broker::SimOptions options = {});

  VirtualClock clock;
  broker::SimExchange exchange;

  // A client connected on `port` with that client id (fails the test if it cannot).
  std::unique_ptr<broker::Client> connect(int client_id = 10, int port = 4002);

  // Today's SPXW option of the exchange's database.
  broker::Contract spxw(double strike, const std::string& right = "C", const std::string& expiry = "");
  SimScenario& quote(const broker::Contract& contract, double bid, double ask,
                     double last = broker::NaN);

  OrderPlan next_order() { return OrderPlan(exchange); }

  // Orders sent, as the journal has them.
  std::vector<broker::JournalEntry> orders_sent(
      const std::function<bool(const broker::JournalEntry&)>& pred = {}) const;
  int count_sent(const std::string& action, const std::string& order_type = "") const;
};

// The scenario steps over any exchange, for scenarios that build their own.
broker::Contract spxw_of(broker::SimExchange& exchange, double strike, const std::string& right = "C",
                         const std::string& expiry = "");
void set_quote(broker::SimExchange& exchange, const broker::Contract& contract, double bid, double ask,
               double last = broker::NaN);
std::vector<broker::JournalEntry> orders_sent_to(
    const broker::SimExchange& exchange, const std::function<bool(const broker::JournalEntry&)>& pred = {});
int count_sent_to(const broker::SimExchange& exchange, const std::string& action, const std::string& order_type = "");

// A plain limit/market/stop order.
broker::Order limit_order(const std::string& action, double qty, double limit, const std::string& ref = "");
broker::Order market_order(const std::string& action, double qty);
broker::Order stop_limit_order(const std::string& action, double qty, double trigger, double limit);

}  // namespace morvane::test

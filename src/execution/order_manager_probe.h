#pragma once
// What tests read of one order manager's entry rules that a whole execution
// shows only in part: the good-till-date, the session times (also without
// the zone database), the cap, the timeout setting, the balance check, the
// repricing candidate, the quantity and the manual-trade mark, and the
// broker readiness wait. The engine never uses it.
#include <optional>
#include <string>

#include "execution/order_manager.h"

namespace morvane {

class OrderManagerProbe {
 public:
  explicit OrderManagerProbe(OrderManager& m) : _m(m) {}

  std::string good_till_date() const { return _m._build_ib_gtd_utc(); }
  double next_session_open() const { return _m._next_cboe_session_open_utc(); }
  std::optional<double> contract_session_close() const { return _m._contract_session_close_utc(); }
  double entry_cap_price() { return _m._get_entry_cap_price(); }
  int entry_timeout_seconds() const { return _m._get_entry_timeout_seconds(); }
  bool balance_ok() { return _m._check_balance(); }
  int quantity() const { return _m._get_quantity(); }
  bool manual_trade() const { return _m._is_manual_trade(); }
  bool wait_for_broker_ready(double budget) { return _m._wait_for_broker_ready(budget); }
  // The repricing candidate after an entry last priced at `last_limit`.
  std::optional<double> entry_candidate(std::optional<double> last_limit) {
    _m._last_entry_limit = last_limit;
    return _m._get_current_entry_candidate_price();
  }
  static double aggression_cushion(double market_price) {
    return OrderManager::_get_entry_aggression_cushion(market_price);
  }
  // Eastern time without the zone database.
  static auto eastern_fixed_offset(double epoch) { return OrderManager::eastern_fixed_offset(epoch); }
  static double eastern_fixed_to_utc(int year, int month, int day, int hour, int minute, int second) {
    return OrderManager::eastern_fixed_to_utc(year, month, day, hour, minute, second);
  }

 private:
  OrderManager& _m;
};

}  // namespace morvane

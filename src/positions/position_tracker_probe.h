#pragma once
// Single steps of a position tracker's cycle, for tests that drive the
// tracker without its thread: one check of the positions or a whole cycle,
// the exit order reads, protection repair of one row, the close of a row,
// the repair counters and the summary publishing. The engine never uses it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "positions/position_tracker.h"

namespace morvane::positions {

class PositionTrackerProbe {
 public:
  explicit PositionTrackerProbe(PositionTracker& t) : _t(t) {}

  void check_positions() { _t._check_positions(); }
  void run_cycle() { _t._run_cycle(); }
  double poll_interval() const { return _t._poll_interval(); }
  bool close_trade(const Json& row, std::optional<double> exit_price, const std::string& reason) {
    return _t._close_trade(row, exit_price, reason);
  }
  ExitState exit_order_state(int order_id, ExitKind kind, double required_qty = 0.0) {
    return _t._get_exit_order_state(order_id, kind, required_qty);
  }
  bool exit_order_alive(int order_id, ExitKind kind) { return _t._is_exit_order_alive(order_id, kind); }
  LiveExitOrders find_live_exit_orders(const Json& row) { return _t._find_live_exit_orders_for_trade(row); }
  Json reconcile_live_exit_order_ids(const Json& row) { return _t._reconcile_live_exit_order_ids(row); }
  bool closing_in_progress(const Json& row) { return _t._trade_is_closing_in_progress(row); }
  bool ensure_protection(const Json& row) { return _t._ensure_protection_if_needed(row); }
  bool repair_missing_exit_orders(const Json& row, bool tp_alive, bool sl_alive) {
    return _t._repair_missing_exit_orders(row, tp_alive, sl_alive);
  }
  void mark_exit_resolution(const std::string& signal_id) { _t._mark_exit_resolution(signal_id); }
  void persist_repair_failure(const std::string& signal_id, int count, bool terminal, const std::string& error) {
    _t._persist_repair_failure(signal_id, count, terminal, error);
  }
  void clear_persisted_counters(const std::string& signal_id) { _t._clear_persisted_counters(signal_id); }
  void prune_caches() { _t._prune_caches(); }
  void publish_summary_if_changed() { _t._publish_summary_if_changed(); }

  static bool is_terminal_repair_error(std::string_view error) {
    return PositionTracker::_is_terminal_repair_error(error);
  }
  static std::optional<bool> status_implies_alive(int order_id, const std::string& status) {
    return PositionTracker::_status_implies_alive(order_id, status);
  }
  static std::string summary_fingerprint(const PositionSummaries& summary) {
    return PositionTracker::_compute_summary_fingerprint(summary);
  }

 private:
  PositionTracker& _t;
};

}  // namespace morvane::positions

#pragma once
// The position editor: moves, creates or removes the take-profit or the
// stop-loss of one open position without closing it. Every operation runs on
// the caller's thread under the position's process-wide edit lock, waits for
// the broker to confirm what it placed, records the outcome on the trade row
// with an audit marker and returns a result record; nothing is thrown.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "broker/types.h"
#include "common/clock.h"
#include "common/json.h"
#include "execution/exit_editor.h"
#include "positions/position_locks.h"

namespace morvane {
class IBBridge;
class LocalDB;
class OCAManager;
}  // namespace morvane

namespace morvane::positions {

// The editor's own failure; its message is the result's error text.
class PositionEditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// success, and error; or side, new_price, order ids, oca_group, noop,
// sibling_order_id, removed_order_id, sibling_restored, warning as the path gives them.
using EditResult = Json;

class PositionEditor {
 public:
  static constexpr double CONFIRM_WAIT_SEC = 4.0;
  static constexpr double CANCEL_SETTLE_SEC = 1.5;
  static constexpr double CANCEL_BOTH_SETTLE_SEC = 2.0;
  static constexpr double CONFIRM_HOLD_SEC = 1.0;
  static constexpr double CONFIRM_POLL_SEC = 0.25;
  static constexpr double MIN_CONFIRM_WINDOW_SEC = 0.5;
  static constexpr double LOCK_WAIT_SEC = 10.0;
  static constexpr double NOOP_TOLERANCE = 0.005;

  // The bridge, database, locks, manager and clock must outlive the editor.
  // The OCA manager is kept for the owner; no operation uses it.
  PositionEditor(IBBridge& bridge, LocalDB& db, PositionLocks& locks, OCAManager* oca_manager = nullptr,
                 Clock& clock = system_clock());

  // A price is a number or a text holding one.
  EditResult update_tp(const std::string& signal_id, const Json& new_tp_price);
  EditResult add_tp(const std::string& signal_id, const Json& tp_price);
  EditResult update_sl(const std::string& signal_id, const Json& new_sl_price);
  EditResult add_sl(const std::string& signal_id, const Json& sl_price);
  EditResult remove_tp(const std::string& signal_id);
  EditResult remove_sl(const std::string& signal_id);
  // Drops the lock entries of positions whose row is gone or terminal.
  void cleanup_stale_locks();

  OCAManager* oca_manager() const { return _oca_manager; }

 private:
  // Entry checks, lock, and the failure wrapping around `op`.
  EditResult _dispatch(const std::string& op_name, const std::string& signal_id,
                       const std::function<EditResult(const Json& trade)>& op);
  EditResult _update_exit(const Json& trade, const std::string& side, const Json& new_price);
  EditResult _remove_exit(const Json& trade, const std::string& side);
  std::optional<broker::Contract> _get_contract_for_trade(const Json& trade);
  broker::Order _build_exit_order(const Json& trade, const std::string& side, double price, int qty,
                                  const std::string& oca_group) const;
  bool _wait_for_confirmation(const broker::TradePtr& trade, double timeout);
  void _sleep_safe(double seconds);
  std::string _new_oca_group(const std::string& signal_id) const;

  struct Plan;
  EditResult _single_exit(Plan& p);
  EditResult _add_exit_with_sibling(Plan& p);
  EditResult _cancel_both_and_replace(Plan& p);
  void _restore_sibling(const Plan& p, const std::string& side, double price, const std::string& oca_group);
  // Cancels an exit the edit replaces: true when the cancel went out, false
  // when the broker had nothing left to cancel; a cancel not sent throws
  // "Failed to cancel <label>: <cause>".
  bool _cancel_old_exit(int order_id, const std::string& label);
  // Places a built order; the cause in `raised` when placement raised, in
  // `refused` when the bridge gave an error (its guard's reason, the broker's
  // code and text, or no session), and a null trade then.
  broker::TradePtr _place(const broker::Contract& contract, const broker::Order& order, std::string& raised,
                          std::string& refused);
  // Places the other exit again in `group` and confirms it; its order id or nothing.
  std::optional<int> _replace_sibling(const Plan& p, const std::string& group);
  // Builds, places and confirms the new exit of an add or a move in `group`;
  // each failure runs `put_back` first and throws its error text.
  int _place_new_of_pair(const Plan& p, const std::string& group, const std::string& build_error,
                         const std::string& restoring, const std::function<void()>& put_back);
  void _write_row(const std::string& signal_id, const std::string& side, const Json& fields);
  long long _epoch() const;

  IBBridge& _bridge;
  LocalDB& _db;
  PositionLocks& _locks;
  OCAManager* _oca_manager;
  Clock& _clock;
};

// The exit editor seen by the order lifecycle and the closer.
class PositionExitEditor final : public ExitEditor {
 public:
  explicit PositionExitEditor(std::unique_ptr<PositionEditor> editor) : _editor(std::move(editor)) {}
  ExitEditResult add_tp(const std::string& signal_id, double price) override;
  ExitEditResult add_sl(const std::string& signal_id, double price) override;

 private:
  std::unique_ptr<PositionEditor> _editor;
};

// Builds position editors over the program's locks, on `clock`, for whoever
// needs one on the fly.
ExitEditorFactory position_editor_factory(PositionLocks& locks, Clock& clock = system_clock());

}  // namespace morvane::positions

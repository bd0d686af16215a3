#pragma once
// The position closer: sells an open SPXW position back to the broker on
// request (whole, part of it, or every open trade at once) and records the
// outcome on the trade row. It has no thread of its own: every operation runs
// on the caller's thread and blocks it. The close locks are the program's
// (its PositionLocks), so the desktop, the phone server and the expiry guard
// never close one position by two paths at once.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "execution/exit_editor.h"
#include "execution/queue_view.h"
#include "foundation/settings_api.h"
#include "positions/position_locks.h"
#include "storage/local_db.h"

namespace morvane {
class IBBridge;
}

namespace morvane::positions {

inline constexpr double CLOSE_WAIT_TIMEOUT = 30.0;
inline constexpr double CLOSE_RECHECK_INTERVAL = 0.5;
inline constexpr double EXIT_CANCEL_SETTLE_SEC = 1.0;
inline constexpr double EXIT_CANCEL_WAIT_TIMEOUT = 8.0;
inline constexpr double EXIT_CANCEL_POLL_SEC = 0.25;
inline constexpr double ENTRY_CANCEL_SETTLE_SEC = 2.0;

// Success, error, fill_price, filled_qty, remaining_qty, partial, note (as the path gives them).
using CloseResult = Json;
// Success, error or note; done: partial, fill_price, closed_qty, remaining_qty, partial_pnl.
using PartialCloseResult = Json;
// Success, closed, failed, total_pnl, and error or message.
using CloseAllResult = Json;

// What a broker position read says of one trade's contract.
enum class Holding { held, gone, unknown };

// What the closer reaches beyond the bridge and the database. Each may be
// absent: no settings store means Close All cannot set the kill switch, no
// queue means no execution is seen running, no editor factory means a
// partial close cannot re-place exits (the tracker's repair then heals them).
struct CloserServices {
  SettingsStore* settings = nullptr;
  const QueueSlot* queue = nullptr;
  ExitEditorFactory editors;
};

class PositionCloser {
 public:
  static constexpr double LOCK_WAIT_SEC = 35.0;
  static constexpr double CLOSE_ALL_LOCK_WAIT_SEC = 1.0;
  static constexpr double EXTENDED_SETTLE_SEC = 12.0;
  static constexpr double TIMED_OUT_CANCEL_PAUSE_SEC = 2.0;
  static constexpr double LIMIT_ORDER_LIFETIME_SEC = 300.0;
  static constexpr double CLOSE_ALL_CANCEL_PAUSE_SEC = 3.0;
  static constexpr double RECONNECT_WAIT_SEC = 30.0;
  static constexpr double RECONNECT_POLL_SEC = 2.0;
  static constexpr double RETRY_PAUSE_SEC = 2.0;
  // A running execution asked to cancel gets this long to end.
  static constexpr double EXECUTION_END_WAIT_SEC = 30.0;
  static constexpr double EXECUTION_END_POLL_SEC = 0.5;
  // Pause before a failed position read is tried once more.
  static constexpr double POSITION_REREAD_PAUSE_SEC = 1.0;

  using Services = CloserServices;

  // The bridge, database, locks, clock and services must outlive the closer.
  PositionCloser(IBBridge& bridge, LocalDB& db, PositionLocks& locks, Clock& clock = system_clock(),
                 Services services = {});

  CloseResult close_single(const std::string& signal_id, const std::string& method = "market",
                           const std::string& initiated_by = "user_single",
                           std::optional<double> wait_timeout = std::nullopt,
                           std::optional<double> limit_price = std::nullopt);
  PartialCloseResult close_partial(const std::string& signal_id, double close_qty, const std::string& method = "market",
                                   const std::string& initiated_by = "user_partial",
                                   std::optional<double> wait_timeout = std::nullopt,
                                   std::optional<double> limit_price = std::nullopt);
  CloseAllResult close_all(bool activate_kill_switch = false);
  // Drops the lock entries of trades whose row is gone or terminal.
  void cleanup_stale_locks();

  // The tracker's stall test: the trade's close lock or the Close All lock is held.
  bool close_lock_held(const std::string& signal_id) const { return _locks.close.held(signal_id); }
  // A close that ended while the database refused its last writes (the
  // failure's record, the flag's clearing) left the row saying a close runs.
  // Those writes are made again here while no close of the trade runs; true
  // once they are written.
  bool settle_ended_close(const std::string& signal_id);

  // --- The program's locks, shared with every closer, editor and guard ---------
  PositionLocks& locks() const { return _locks; }
  // The position's close lock, made when the map has none.
  std::shared_ptr<CloseLock> close_lock(const std::string& signal_id) { return _locks.close.get(signal_id); }
  // Removes the entry; a thread holding or waiting on the lock is not disturbed.
  void release_close_lock(const std::string& signal_id) { _locks.close.release(signal_id); }
  bool has_lock_entry(const std::string& signal_id) const { return _locks.close.has_entry(signal_id); }
  // Held while Close All runs: every other close path refuses or defers at once.
  CloseLock& close_all_lock() { return _locks.close.all(); }

  // --- Steps the splitter and the expiry guard share with the closes --------
  void mark_trade_closing(const std::string& signal_id, const std::string& initiated_by, const std::string& method);
  std::vector<int> cancel_exit_orders(const Json& trade);
  bool wait_for_exit_orders_to_settle(const std::vector<int>& order_ids,
                                      std::optional<double> timeout = EXIT_CANCEL_WAIT_TIMEOUT);
  void reapply_exit_orders(const std::string& signal_id, int qty, const Json& tp_price, const Json& sl_price,
                           bool tp_was_active, bool sl_was_active, bool tp_removed, bool sl_removed);
  // What one checked position read says of the trade's contract.
  Holding broker_holding(const Json& trade);
  // Waits through the bridge while it is up, so broker events keep flowing;
  // on the clock otherwise.
  void pause(double seconds);

  // An entry order as the broker reports it after a cancel: the status, fill
  // price and executed count, the tracked trade's figures winning when known.
  struct EntryReading {
    std::string status;
    double price = 0.0;
    double filled = 0.0;
    // Set when neither the order's state nor the working orders could be
    // read: nothing is known of a fill.
    std::optional<std::string> unread;
  };
  EntryReading read_entry_order(int order_id);

 private:
  void _mark_close_failure(const std::string& signal_id, const std::string& initiated_by, const std::string& method,
                           const std::string& error);
  void _clear_close_in_progress_marker(const std::string& signal_id);
  // True only when a position read succeeded and shows no position of the contract.
  bool _check_if_already_closed(const Json& trade);
  // As broker_holding, with one more read after a pause when the first failed
  // while the bridge was up.
  Holding _broker_holding_confirmed(const Json& trade);
  CloseResult _place_close_order(const Json& trade, const std::string& method, int override_qty = 0,
                                 std::optional<double> wait_timeout = std::nullopt,
                                 std::optional<double> limit_price = std::nullopt);
  double _calc_pnl(const Json& trade, const Json& exit_price) const;
  std::optional<int> _get_ib_position_quantity(const Json& trade);
  // Cancels again every tried exit still live at the broker once the close
  // order has ended; CRITICAL when one survives.
  void _ensure_exits_dead(const std::string& signal_id, const std::vector<int>& order_ids);
  void _cancel_pending_entry(const Json& trade);

  CloseResult _close_single_inner(const std::string& signal_id, const std::string& method,
                                  const std::string& initiated_by, std::optional<double> wait_timeout,
                                  std::optional<double> limit_price);
  PartialCloseResult _close_partial_inner(const std::string& signal_id, int close_qty, const std::string& method,
                                          const std::string& initiated_by, std::optional<double> wait_timeout,
                                          std::optional<double> limit_price);
  // The lock protocol of single and partial closes: refused at once while
  // Close All runs, then at most LOCK_WAIT_SEC for the position's lock; a
  // raised error comes back as a failure after the lock is released.
  Json _under_position_lock(const std::string& signal_id, const std::function<Json()>& inner);
  // The row for a close: a failure when it is missing or closed.
  std::optional<Json> _closable_row(const std::string& signal_id, Json& trade);
  // Cancels the row's exits and waits for them, once more (the extended
  // wait) when they did not settle; returns the ids tried.
  std::vector<int> _cancel_and_settle(const Json& trade, const std::string& unsettled_warning,
                                      const std::string& still_unsettled_warning);
  // Runs `cancel` on the marked position's row as it stands under its edit
  // lock (waiting at most EDIT_LOCK_WAIT_SEC), so no edit places an exit
  // beside the cancel; `trade` becomes that row. The lock is released before
  // the close goes on and calls the editor.
  std::vector<int> _cancel_under_edit_lock(Json& trade, const std::function<std::vector<int>(const Json&)>& cancel);
  struct AllRun;
  CloseAllResult _close_all_locked(bool activate_kill_switch, AllRun& run);
  CloseResult _retry_failed_sale(const Json& trade, CloseResult first);
  // Closes the row; returns what close_trade_atomic answered.
  bool _close_row(const std::string& signal_id, const Json& exit_price, const std::string& exit_reason,
                  const std::string& method, const std::string& initiated_by);
  void _drop_entry_if_finished(const std::string& signal_id);
  bool _bridge_ready() const;
  bool _execution_running(const std::string& signal_id) const;
  std::string _utc_now_iso() const;

  // The end of a close the database has not taken yet.
  struct UnwrittenEnd {
    std::optional<Json> failure;  // the failure marker's fields
    bool clear = false;           // the close-in-progress flag still to clear
  };
  void _note_unwritten_end(const std::string& signal_id, std::optional<Json> failure, bool clear);
  // Clears the flag; raises what the database raises.
  void _clear_close_flag_now(const std::string& signal_id);

  IBBridge& _bridge;
  LocalDB& _db;
  PositionLocks& _locks;
  Clock& _clock;
  Services _services;
  std::mutex _unwritten_m;
  std::map<std::string, UnwrittenEnd> _unwritten;
};

}  // namespace morvane::positions

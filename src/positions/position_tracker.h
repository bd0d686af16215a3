#pragma once
// The position tracker: on its own thread `position-tracker` it polls the
// broker every 3 s (6 s while signals wait in the queue), closes a trade when
// its take-profit or stop-loss filled, declares an external close when the
// broker position stayed away long enough, hands present positions to
// protection repair, adopts orphan positions every 60 s and publishes the
// open-positions summary when it changed. The summary is also built on the
// callers' threads (dashboard refresh, unprotected-position check).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "broker/types.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/threads.h"
#include "common/time_util.h"
#include "execution/queue_view.h"
#include "foundation/settings_api.h"
#include "foundation/settings_snapshot.h"
#include "positions/contract_exits.h"
#include "positions/orphan_adopter.h"
#include "positions/position_keys.h"
#include "positions/position_locks.h"
#include "storage/local_db.h"

namespace morvane {
class IBBridge;
}

namespace morvane::positions {

inline constexpr double POLL_INTERVAL = 3.0;
inline constexpr double BUSY_QUEUE_POLL_INTERVAL = 2 * POLL_INTERVAL;
inline constexpr double EXIT_HEAL_COOLDOWN_SEC = 60.0;
inline const std::vector<std::string> LIVE_ORDER_STATUSES{"Submitted", "PreSubmitted", "PendingSubmit"};
inline const std::vector<std::string> NONLIVE_FINAL_STATUSES{"Filled", "Inactive", "Cancelled", "ApiCancelled"};

// What the classifier makes of one exit order; `off` is an exit the trade
// does not enable, `unread` one the broker could not be asked about (no
// evidence either way: nothing is placed, cancelled or closed on it).
enum class ExitState { alive, filled, final, missing, ambiguous, off, unread };
std::string_view exit_state_name(ExitState state);

enum class ExitKind { tp, sl };

// A summary is one map per open trade row, 25 keys in a fixed order.
using PositionSummary = Json;
using PositionSummaries = std::vector<PositionSummary>;
using SummaryCallback = std::function<void(PositionSummaries)>;
// Listeners are told apart by identity, so one registered twice counts once.
using SummaryListener = std::shared_ptr<const SummaryCallback>;

// Absent polls before an external close: 40 in the gateway's restart window
// (05:00-06:14 Eastern), 20 while broker data is under 90 s old, 10
// otherwise; at most 3 once the contract has expired. `eastern` empty: the
// time could not be read (outside the window).
int external_close_threshold(const std::optional<timeutil::ZonedTime>& eastern, double last_data_time, double now,
                             bool expired);

// The live take-profit and stop-loss of one trade found among the open orders.
struct LiveExitOrders {
  std::optional<broker::TradeView> tp;
  std::optional<broker::TradeView> sl;
};

class PositionTracker {
 public:
  static constexpr const char* SAFETY_NS = "position_tracker";
  static constexpr int EXTERNAL_CLOSE_THRESHOLD = 10;
  static constexpr int MAX_CONSECUTIVE_REPAIR_FAILURES = 3;
  static constexpr int PROTECTION_CONFIRM_THRESHOLD = 3;
  // Polls an exit order may stay unknown to the broker (no status, not among
  // its open orders: after a restart, a refused order is not reported) before
  // it counts as missing; until then the broker may still be reporting it.
  static constexpr int UNKNOWN_EXIT_POLLS = 5;
  static constexpr double STARTUP_PROTECTION_GRACE_SEC = 45.0;
  static constexpr double EXIT_GRACE_PERIOD_SEC = 30.0;
  static constexpr double EXIT_RESOLUTION_GRACE_SEC = 8.0;
  static constexpr double CLOSE_IN_PROGRESS_STALL_SEC = 60.0;
  inline static const std::vector<std::string> TERMINAL_REPAIR_ERROR_CODES{"201", "203", "10148", "10327"};
  inline static const std::vector<std::string> TERMINAL_REPAIR_ERROR_PHRASES{
      "uncovered options", "may not hold", "not available or allowed for this account", "permission"};
  static constexpr double _summary_cache_ttl_sec = 2.0;
  static constexpr double _mark_cache_ttl_sec = 1.0;
  static constexpr double _orphan_scan_interval_sec = 60.0;
  static constexpr int MAX_ORPHAN_DEFERRALS = OrphanAdopter::MAX_ORPHAN_DEFERRALS;
  // How long stop() waits for the thread.
  static constexpr double STOP_WAIT_SEC = 5.0;

  // Everything given must outlive the tracker; `queue` (may be null) tells
  // whether signals wait. Construction only stores its inputs.
  PositionTracker(IBBridge& bridge, LocalDB& db, PositionLocks& locks, const SettingsReader& settings,
                  Clock& clock = system_clock(), const QueueSlot* queue = nullptr);
  // Stops the thread and waits for it.
  ~PositionTracker();
  PositionTracker(const PositionTracker&) = delete;
  PositionTracker& operator=(const PositionTracker&) = delete;

  // Nothing while the thread runs; otherwise reloads the persisted counters
  // and starts the thread.
  void start();
  // Clears the run flag and waits up to STOP_WAIT_SEC for the thread (not
  // when called on the tracker thread itself).
  void stop();
  // The run flag, and whether the thread is still alive: the health check
  // starts a tracker again whose flag is set but whose thread died.
  bool running() const { return _running.load(); }
  bool thread_alive() const;

  // --- Callbacks: on the tracker thread (the stall alert also on a summary
  // caller's thread). A callback that throws never leaves the tracker.
  std::function<void(const Json& row, std::optional<double> exit_price, std::optional<double> pnl)> on_tp_hit;
  std::function<void(const Json& row, std::optional<double> exit_price, std::optional<double> pnl)> on_sl_hit;
  std::function<void(const Json& row)> on_external_close;
  std::function<void()> on_position_update;
  std::function<void(const Json& row, const std::string& missing, const std::string& status)> on_protection_issue;
  // Once per trade when a stalled close flag was cleared.
  std::function<void(const Json& row, const std::string& text)> on_close_stalled;
  // True while the trade's own close lock or the Close All lock is held:
  // a close flag is never stalled while a close still runs. Unset: none held.
  std::function<bool(const std::string& signal_id)> close_lock_held;
  // A close that ended while the database refused the writes saying so left
  // its flag on the row: this writes that end now, and says true once the
  // row no longer claims a close. Unset: no such close is known.
  std::function<bool(const std::string& signal_id)> settle_ended_close;

  // --- Summary ---------------------------------------------------------------
  // Builds the summary now; may call the broker for every open trade. Raises
  // what the database raises.
  PositionSummaries get_open_positions_summary();
  // A null listener, or one already registered, is ignored.
  void add_summary_listener(const SummaryListener& listener);
  void remove_summary_listener(const SummaryListener& listener);
  // The last published list, without a broker call.
  PositionSummaries get_cached_summary() const;

  // --- Per-trade memory, as the cycle leaves it (tests read it) ----------------
  // Its times (graces, cooldowns, cache stamps) are monotonic clock readings.
  struct Memory {
    std::map<std::string, int> absent_counts;
    std::map<std::string, double> monitoring_entry_times;
    std::map<std::string, double> exit_resolution;
    std::map<std::string, std::pair<std::string, int>> protection_missing;
    std::map<std::string, int> unknown_exit_polls;
    std::map<std::string, double> last_heal_attempt;
    std::map<std::string, int> repair_failures;
    std::set<std::string> terminal_unhealable;
    std::map<std::string, std::string> last_repair_error;
    std::map<std::string, std::optional<SettingsSnapshot>> snapshots;
    std::map<std::string, std::pair<double, double>> marks;
    std::map<int, std::pair<double, std::string>> order_statuses;
    std::set<std::string> stall_alerted;
  };
  Memory memory() const;
  const std::map<std::string, int>& orphan_deferrals() const { return _orphans.deferral_counts(); }

 private:
  // Reads and drives single steps of the cycle for tests (position_tracker_probe.h).
  friend class PositionTrackerProbe;

  // --- Steps of the cycle --------------------------------------------------------
  void _monitor_loop();
  // One cycle: the checks, the pruning, the publishing. Never raises.
  void _run_cycle();
  double _poll_interval() const;
  void _sleep_safe(double seconds);
  void _check_positions();
  void _check_exit_fills(const Json& trade, const PositionMap& positions);
  // Closes the trade row; true when this call closed it.
  bool _close_trade(const Json& row, std::optional<double> exit_price, const std::string& reason);
  // `required_qty` > 0: a "Filled" exit that executed fewer contracts counts
  // as alive while it still works, final once it is done.
  ExitState _get_exit_order_state(int order_id, ExitKind kind, double required_qty = 0.0);
  LiveExitOrders _find_live_exit_orders_for_trade(const Json& row);
  Json _reconcile_live_exit_order_ids(const Json& row);
  // The working exits of the row's contract that no other open row owns (in
  // an OCA group); raises when the broker's orders cannot be read.
  ContractExits _unowned_contract_exits(const Json& row);
  bool _trade_is_closing_in_progress(const Json& row);
  std::pair<bool, bool> _get_trade_exit_enabled_flags(const Json& row);
  std::optional<SettingsSnapshot> _load_trade_settings_snapshot(const Json& row);
  void _prune_caches();
  void _scan_and_adopt_orphans(const PositionMap& positions, const LocalDB::Rows& open_trades);
  // Protection repair: true when it handled a protection issue (attempted,
  // cooling down or given up).
  bool _ensure_protection_if_needed(const Json& row);
  // Re-places the missing exits; true when every enabled exit is live at the end.
  bool _repair_missing_exit_orders(const Json& row, bool tp_alive, bool sl_alive);
  // The trade's option position at the broker, or none; `read_failed` (when
  // given) tells a read the broker did not answer from no position held.
  std::optional<broker::Position> _get_live_position_for_trade(const Json& row, bool* read_failed = nullptr);
  static bool _is_terminal_repair_error(std::string_view error);
  bool _is_exit_order_alive(int order_id, ExitKind kind);
  // Alive for a live status, not alive for a final one, undecided otherwise.
  static std::optional<bool> _status_implies_alive(int order_id, const std::string& status);

  void _hydrate_persisted_counters();
  void _persist_repair_failure(const std::string& signal_id, int count, bool terminal, const std::string& error);
  void _clear_persisted_counters(const std::string& signal_id);

  timeutil::ZonedTime _get_now_et() const;
  bool _is_contract_expired(const Json& row) const;
  std::optional<double> _age_seconds_from_db_timestamp(std::string_view text) const;

  void _mark_exit_resolution(const std::string& signal_id);
  bool _in_exit_resolution_grace(const std::string& signal_id) const;

  PositionSummary _build_summary(const Json& row, double now);
  std::pair<bool, bool> _missing_flags(const Json& row, bool tp_enabled, bool sl_enabled);
  std::optional<double> _get_trade_mark_price(const Json& row);
  std::string _cached_order_status(const Json& order_id);
  void _publish_summary_if_changed();
  static std::string _compute_summary_fingerprint(const PositionSummaries& summary);

  enum class Drop : unsigned {
    absent = 1,
    heal = 2,
    failures = 4,
    missing = 8,
    entry_time = 16,
    snapshot = 32,
    mark = 64,
    resolution = 128,
  };
  void _drop(const std::string& signal_id, unsigned what);
  // A failed position read is no evidence and counts as no failure.
  enum class RepairOutcome { repaired, failed, positions_unread, orders_unread };
  RepairOutcome _repair_exits(const Json& row, bool tp_alive, bool sl_alive);
  void _cancel_counterpart_orders(const Json& row, const std::string& filled_reason);
  void _cancel_all_exit_orders(const Json& row);
  bool _cancel_exit(int order_id);
  bool _exit_fill_covers(int order_id, const Json& row, bool position_present);
  bool _broker_ready() const;
  template <class F>
  void _guarded(const std::string& id8, bool log_failure, F&& call);

  IBBridge& _bridge;
  LocalDB& _db;
  const SettingsReader& _settings;
  Clock& _clock;
  const QueueSlot* _queue;
  PositionLocks& _locks;
  const double _created_at;

  // The tracker lock: every per-trade map, the caches, the stall-alerted set.
  mutable std::recursive_mutex _lock;
  Memory _mem;
  double _last_orphan_scan = 0.0;
  OrphanAdopter _orphans;

  // Listener list and cached summary.
  mutable std::recursive_mutex _summary_lock;
  std::vector<SummaryListener> _listeners;
  PositionSummaries _cached_summary;
  std::optional<std::string> _last_fingerprint;

  // Thread.
  std::atomic<bool> _running{false};
  std::mutex _thread_m;
  std::thread _thread;
  mutable std::mutex _done_m;
  std::shared_ptr<Event> _thread_done;  // under _done_m
  std::atomic<std::thread::id> _thread_id{};
  ParkedThreads _parked;
  // Plain waits end early on stop().
  std::mutex _wait_m;
  std::condition_variable _wait_cv;
};

}  // namespace morvane::positions

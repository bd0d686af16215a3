#pragma once
// The expiry guard: same-day SPXW options stop trading at the session
// cut-off and are then cash-settled. Every 30 s, in a window around today's
// cut-off, it sells each open position that expires today through the
// desktop's closer (market first, then a limit at 0.05, with a bounded number
// of failed cycles), and at all times it sweeps rows whose contract is past
// its cut-off. All times are US Eastern, whatever the host's zone.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "common/threads.h"
#include "common/time_util.h"
#include "execution/queue_view.h"
#include "foundation/settings_api.h"
#include "positions/position_closer.h"
#include "storage/local_db.h"

namespace morvane {
class IBBridge;
}

namespace morvane::positions {

inline constexpr int NORMAL_0DTE_CLOSE_HOUR = 16;
inline constexpr int NORMAL_0DTE_CLOSE_MIN = 0;
inline constexpr int HALF_DAY_0DTE_CLOSE_HOUR = 13;
inline constexpr int HALF_DAY_0DTE_CLOSE_MIN = 0;
inline constexpr const char* DEFAULT_HALF_DAY_HOLIDAYS[] = {"20261127", "20261224"};
inline constexpr int CBOE_SESSION_CLOSE_HOUR = 16;
inline constexpr int CBOE_SESSION_CLOSE_MIN = 0;
inline constexpr double CHECK_INTERVAL = 30.0;
inline constexpr int POST_CLOSE_GRACE_MINUTES = 15;

// The cut-off of one expiry date, Eastern time.
struct ExpiryClose {
  int hour = NORMAL_0DTE_CLOSE_HOUR;
  int minute = NORMAL_0DTE_CLOSE_MIN;
  bool half_day = false;
  int minute_of_day() const { return hour * 60 + minute; }
};

// Whether a refused close says the contract can no longer be sold (already
// expired, the close order inactive or cancelled, uncovered options): case
// and surrounding blanks do not matter; an empty text never is.
bool is_terminal_close_text(const std::string& error_text);

// Wait time-out of one close attempt: the time left shared by two attempts
// per candidate, kept between 5 and 15 s.
double zero_dte_close_timeout(double minutes_left, std::size_t candidates);

class ExpiryGuard {
 public:
  static constexpr double BLOCKED_ALERT_INTERVAL = 120.0;
  static constexpr int MAX_CLOSE_ATTEMPTS = 3;
  static constexpr const char* SAFETY_NS = "expiry_guard";
  static constexpr double RETRY_PAUSE_SEC = 1.0;
  static constexpr double SWEEP_CLOSE_TIMEOUT = 4.0;
  static constexpr double LIMIT_RETRY_PRICE = 0.05;
  static constexpr double MIN_CLOSE_TIMEOUT = 5.0;
  static constexpr double MAX_CLOSE_TIMEOUT = 15.0;
  static constexpr int DEFAULT_WINDOW_MINUTES = 15;

  // The bridge, database, closer, settings, clock and queue slot must outlive
  // the guard. The queue slot may be absent (no execution is then seen running).
  ExpiryGuard(IBBridge& bridge, LocalDB& db, PositionCloser& closer, const SettingsReader& settings,
              Clock& clock = system_clock(), const QueueSlot* queue = nullptr);
  ~ExpiryGuard();
  ExpiryGuard(const ExpiryGuard&) = delete;
  ExpiryGuard& operator=(const ExpiryGuard&) = delete;

  // Starts the thread; nothing while it runs. The failed-cycle counts the
  // database kept are loaded by the constructor, so a restart keeps its caps.
  void start();
  // Clears the run flag only: the thread ends after its current pass and pause.
  void stop();
  bool running() const { return _running.load(); }
  bool thread_alive() const;

  // One pass of the thread, on the caller's thread: the close window when
  // auto_close_0dte is on, then the sweep of rows past their cut-off. A
  // failure is logged, never thrown.
  void run_cycle();

  // On the guard's thread: the row as read at the start of the pass, and the failure's text.
  std::function<void(const Json& trade, const std::string& error)> on_close_failed;
  // On the guard's thread: open trades expiring today (-1 when unreadable), minutes to the cut-off.
  std::function<void(int count, double minutes_left)> on_close_blocked;

  int close_fail_count(const std::string& signal_id) const;

  // Whether America/New_York can be read (the constructor asks the host);
  // without it, a fixed offset stands in. Set before the thread starts.
  bool zone_database = true;

 private:
  enum class EntryOutcome { done, sell };

  timeutil::ZonedTime _get_now_et() const;
  std::set<std::string> _configured_half_day_holidays() const;
  ExpiryClose _resolved_expiry_close_et(const std::string& yyyymmdd) const;
  bool _is_past_expiry_cutoff(const Json& trade) const;
  // What the broker holds of the row's contract: gone when the bridge is down
  // or has no client, unknown when the positions could not be read.
  Holding _trade_has_live_ib_position(const Json& trade);
  void _mark_trade_expiry_closing(const std::string& signal_id, const std::string& method);
  void _mark_trade_0dte_closed_metadata(const std::string& signal_id);
  // A terminal refusal counts only once the row's contract is past its cut-off.
  bool _is_terminal_close_error(const Json& trade, const std::string& error_text) const;
  void _hydrate_persisted_counters();
  // `generation` ties a thread to the start() that made it; -1 runs while the flag is set.
  void _monitor_loop(int generation = -1);
  void _check_0dte_positions();
  void _check_expired_positions();

  void _process_candidate(const Json& trade, double minutes_left, double timeout, bool half_day);
  // Cancels a still-working entry; `sell` when it filled and the fill is to be sold.
  EntryOutcome _dispose_working_entry(const Json& trade);
  EntryOutcome _cancel_entry_order(const Json& trade);
  void _sell_candidate(const Json& trade, double minutes_left, double timeout, bool half_day);
  void _sweep_one(const Json& trade);
  CloseResult _close(const std::string& signal_id, const std::string& method, double timeout,
                     std::optional<double> limit_price);
  bool _close_locally(const std::string& signal_id, const std::string& exit_reason);
  void _record_failed_cycle(const std::string& signal_id, int count);
  void _drop_counter(const std::string& signal_id);
  void _notify_failed(const Json& trade, const std::string& error);
  void _pause();
  void _sleep_safe(double seconds);
  bool _bridge_ready() const;
  bool _execution_running(const std::string& signal_id) const;
  double _window_minutes() const;

  IBBridge& _bridge;
  LocalDB& _db;
  PositionCloser& _closer;
  const SettingsReader& _settings;
  Clock& _clock;
  const QueueSlot* _queue;

  std::atomic<bool> _running{false};
  std::mutex _thread_m;
  std::thread _thread;
  mutable std::mutex _done_m;
  std::shared_ptr<Event> _thread_done;
  ParkedThreads _parked;
  // Set only by the destructor, so its join never waits out a pause.
  std::atomic<bool> _closing_down{false};
  std::atomic<int> _generation{0};
  Event _wake;

  double _last_blocked_alert_ts = 0.0;
  mutable std::mutex _closing_lock;
  std::set<std::string> _closing_signals;  // under _closing_lock
  std::map<std::string, int> _close_fail_count;  // under _closing_lock
};

}  // namespace morvane::positions

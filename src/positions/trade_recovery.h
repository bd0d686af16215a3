#pragma once
// Reconciles the trade log with the broker after a start or a reconnect:
// pending entries are cancelled or taken over as fills, open positions get
// their missing exits again or are closed the way the broker's orders show.
// One blocking run on the caller's thread; no state between runs.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "foundation/settings_snapshot.h"
#include "positions/position_keys.h"
#include "positions/position_locks.h"

namespace morvane {
class Clock;
class IBBridge;
class LocalDB;
class QueueSlot;
class SettingsReader;
}  // namespace morvane

namespace morvane::positions {

// "recovered"/"error" on a run that did no work, else "recovered",
// "recovered_trades" and "adopted_positions".
using RecoveryResult = Json;

inline constexpr const char* MARK_PRE_SUBMISSION = "app_restart_before_submission";
inline constexpr const char* MARK_FILLED_NO_POSITION = "recovery_ambiguous_filled_no_position_yet";
inline constexpr const char* MARK_NO_POSITION = "no_position_after_restart";
inline constexpr const char* MARK_EXIT_ALIVE_NO_POSITION = "recovery_ambiguous_no_position_but_exit_order_alive";

class TradeRecovery {
 public:
  static constexpr int POSITION_RESYNC_RETRIES = 3;
  static constexpr double POSITION_RESYNC_SLEEP_SEC = 3.0;
  static constexpr double EXIT_REPLACEMENT_SYNC_WAIT_SEC = 15.0;
  static constexpr double START_PAUSE_SEC = 5.0;
  // Waiting for the cancel of a partly filled entry's rest.
  static constexpr int ENTRY_CANCEL_POLLS = 20;
  static constexpr double ENTRY_CANCEL_POLL_SEC = 0.5;

  // `queue` (may be null) tells which rows an execution of this process still
  // works on; those are left to it.
  TradeRecovery(IBBridge& bridge, LocalDB& db, PositionLocks& locks, const SettingsReader& settings, Clock& clock,
                const QueueSlot* queue = nullptr);

  RecoveryResult run_recovery();

 private:
  // Empty optional when every read failed (the last cause in `error`).
  std::optional<PositionMap> _refresh_positions_map_with_retries(std::string* error = nullptr);
  // Null when the read failed.
  std::optional<PositionMap> _build_ib_positions_map();
  // The action text; raises on a failure.
  std::string _recover_trade(const Json& row, PositionMap& positions);
  std::string _recover_pending_entry(const Json& row, PositionMap& positions);
  std::string _recover_open_position(const Json& row, PositionMap& positions);
  bool _attempt_exit_replacement(const Json& row, bool tp_alive, bool sl_alive);
  // Same-day SPX/SPXW positions without an open row become `monitoring` rows,
  // their live SELL orders linked as exits; the count adopted.
  int _adopt_orphaned_ib_positions(const PositionMap& positions);
  // An option of symbol SPX or SPXW.
  static bool _is_our_position(const broker::Position& position);
  bool _entry_refused_unfilled(const Json& entry_id);
  // No BUY of the row's signal executed anything, and its entry works no
  // more; false when that cannot be read.
  bool _entry_executed_nothing(const Json& row);
  bool _order_still_active(const Json& order_id);
  std::string _order_status(const Json& order_id);
  std::pair<bool, bool> _get_trade_exit_enabled_flags(const Json& row);
  const broker::Position* _find_position(const Json& row, const PositionMap& positions) const;
  void _pause(double seconds);
  std::optional<SettingsSnapshot> _load_snapshot(const Json& row);
  bool _replace_exits(const Json& listed, bool tp_alive, bool sl_alive);
  // Contracts of the row's contract held at the broker and not covered by a
  // live SELL outside `own_group`; nothing when the positions or the working
  // orders cannot be read, with what could not be read in `unread`.
  std::optional<int> _uncovered_contracts(const Json& row, const broker::Contract& contract,
                                          const std::string& own_group, std::string& unread);
  bool _busy_in_queue(const std::string& signal_id) const;
  bool _contract_shared(const Json& row) const;
  bool _entry_rest_working(const Json& entry_id);
  broker::Position _cancel_entry_rest(const Json& row, const broker::Position& held, PositionMap& positions);
  std::string _take_over_fill(const Json& row, double size, const Json& price, const std::string& prefix);
  // A take-over of a position larger than the row asked for: the row keeps
  // what it asked for, the rest is noted for adoption as a row of its own.
  double _own_share(const Json& row, const broker::Position& held, const PositionMap& positions);

  // Contracts taken-over rows left to adoption in this run, by position key.
  std::map<std::string, long long> _excess;

  IBBridge& _bridge;
  LocalDB& _db;
  const SettingsReader& _settings;
  Clock& _clock;
  const QueueSlot* _queue;
  PositionLocks& _locks;
};

}  // namespace morvane::positions

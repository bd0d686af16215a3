#pragma once
// The per-signal order state machine: contract qualification, the balance
// check, the paper/live mode guard, a capped good-till-date limit BUY with a
// cap-safe repricing walk and its fill wait, then the exits. One manager per
// executing signal; execute() runs on the signal's own thread and
// request_cancel() may be called from any thread.
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/types.h"
#include "common/clock.h"
#include "common/json.h"
#include "execution/execution_api.h"
#include "execution/exit_editor.h"
#include "execution/exit_orders.h"
#include "execution/exit_placement_lock.h"
#include "execution/queue_view.h"
#include "foundation/settings_api.h"
#include "foundation/settings_snapshot.h"

namespace morvane {

class IBBridge;
class LocalDB;

// What the by-id lookup of an entry order found.
struct EntryOrderStatus {
  std::string status;  // empty when the broker reports none
  int filled_qty = 0;
  double avg_fill_price = 0.0;
  broker::TradePtr live_trade;  // the working order, when it still works
};

// One sibling trade whose exits a manual re-entry took down.
struct SuspendedSibling {
  std::string signal_id;
  Json tp_price;
  Json sl_price;
  bool tp_removed = false;
  bool sl_removed = false;
  // The old order of each side whose cancel was sent (0: none); only these
  // sides are restored.
  int tp_cancelled_id = 0;
  int sl_cancelled_id = 0;
  std::vector<int> canceled_ids() const {
    std::vector<int> out;
    for (int id : {tp_cancelled_id, sl_cancelled_id})
      if (id > 0) out.push_back(id);
    return out;
  }
};

// The fill wait's answer: filled_qty always; fill_price with a fill;
// reason when nothing filled.
using FillAnswer = Json;

class OrderManager final : public Execution {
 public:
  static constexpr double ENTRY_TIMEOUT = 180;
  static constexpr double CANCEL_WAIT = 10;
  static constexpr double ENTRY_POLL_INTERVAL = 0.5;
  static constexpr double ENTRY_REPRICE_CHECK_INTERVAL = 1.0;
  static constexpr double PRE_ENTRY_RETRY_TIMEOUT = 20.0;
  static constexpr double PRE_ENTRY_RETRY_SLEEP = 1.0;
  static constexpr double SETTLE_TIMEOUT = 10;
  static constexpr double SETTLE_POLL = 0.5;
  static constexpr double CANCEL_FILL_RECONCILE_SEC = 15.0;
  static constexpr double PRICE_WAIT_LOG_INTERVAL = 30.0;

  // `settings` is the live store (keys outside the snapshot, the mode guard);
  // `queue` reaches the running queue's reservations (null: nothing
  // committed); `placements` is the program's exit-placement registry.
  // Everything given must outlive the manager. Construction starts nothing
  // and talks to nobody.
  OrderManager(IBBridge& ib, LocalDB& db, ExitPlacements& placements, Json signal,
               std::optional<SettingsSnapshot> snapshot,
               const SettingsReader& settings, Clock& clock = system_clock(), const QueueSlot* queue = nullptr);

  ExecutionResult execute() override;
  bool request_cancel(const std::string& initiator = "shutdown") override;

  // Builds the editor that gives suspended siblings their exits back; none
  // means position management is not present.
  ExitEditorFactory exit_editor_factory;

 private:
  // Reads the entry rules for tests (order_manager_probe.h).
  friend class OrderManagerProbe;

  // The state last written (or asked to be written) to the row.
  std::string state() const;
  void set_state(const std::string& state);

  // --- Session times (Eastern = America/New_York) ---------------------------
  // Eastern wall time of now, as a broken-down time.
  struct WallTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int weekday = 0;  // 1 Monday .. 7 Sunday
  };
  // Eastern wall time of an instant and back; a fixed offset (UTC-4 from
  // March to October, else UTC-5) when the zone database is missing.
  static WallTime eastern_of(double epoch);
  static double eastern_to_utc(int year, int month, int day, int hour, int minute, int second);
  static WallTime eastern_fixed_offset(double epoch);
  static double eastern_fixed_to_utc(int year, int month, int day, int hour, int minute, int second);
  static std::string format_gtd(double epoch);

  IBBridge& ib;
  LocalDB& db;
  const Json signal;
  const std::string signal_id;
  broker::TradePtr entry_trade;
  broker::TradePtr tp_trade;
  broker::TradePtr sl_trade;
  std::optional<broker::Contract> contract;
  double fill_price = 0.0;
  int fill_qty = 0;
  std::string _oca_group;

  // --- Settings, quantity, state ------------------------------------------
  Json _setting(const std::string& key, const Json& fallback = nullptr) const;
  int _get_quantity() const;
  bool _is_post_fill_state() const;
  void _update_state(const std::string& state, const Json& fields = Json::object());

  // --- Entry preparation ---------------------------------------------------
  std::optional<broker::Contract> _qualify_contract();
  std::optional<broker::Contract> _qualify_contract_with_retry(double budget = PRE_ENTRY_RETRY_TIMEOUT);
  bool _broker_ready_for_new_entry() const;
  bool _wait_for_broker_ready(double budget = PRE_ENTRY_RETRY_TIMEOUT);
  std::vector<SuspendedSibling> _suspend_sibling_exits_if_needed();
  void _restore_sibling_exits(const std::vector<SuspendedSibling>& siblings);
  bool _check_balance();
  bool _is_manual_trade() const;

  // --- Session times -------------------------------------------------------
  WallTime _now_et_naive() const;
  double _next_cboe_session_open_utc() const;
  std::optional<double> _contract_session_close_utc() const;
  std::string _build_ib_gtd_utc(double extra_seconds = ENTRY_TIMEOUT + 60) const;

  // --- Entry order -----------------------------------------------------------
  double _get_entry_cap_price();
  int _get_entry_timeout_seconds() const;
  broker::TradePtr _place_entry_order(std::optional<double> limit = std::nullopt);
  broker::TradePtr _place_entry_order_with_retry(double budget = PRE_ENTRY_RETRY_TIMEOUT);
  // This signal's BUY (by its order reference) that a placement whose answer
  // was lost may have left at the broker: working, or with contracts
  // executed. nullptr when there is none; nullopt when the read failed.
  std::optional<broker::TradePtr> _find_entry_by_ref();
  // Takes such an order as the entry (row and log line).
  void _adopt_entry(const broker::TradePtr& trade);
  // After a placement without an answer: the BUY found by reference, adopted;
  // nullptr when there is none (the mark is cleared); nullopt when the read
  // failed (the mark stays, so no replacement may go out).
  std::optional<broker::TradePtr> _resolve_unanswered_entry();
  broker::TradePtr _refresh_trade_object(const broker::TradePtr& trade, int order_id);
  broker::TradePtr _find_live_trade_by_order_id(int order_id);
  EntryOrderStatus _query_entry_status_by_order_id(int order_id);
  bool _entry_order_is_safely_dead(int order_id);
  static double _get_entry_aggression_cushion(double market_price);
  std::optional<double> _get_current_entry_candidate_price();
  bool _try_submit_better_entry_if_available(double deadline);

  // --- Fill wait -------------------------------------------------------------
  FillAnswer _wait_for_fill();

  // --- Exits (the exit service over this trade) ------------------------------
  ExitService _exit_service();

  double _entry_cap_price = 0.0;
  std::optional<double> _last_entry_limit;
  // On the elapsed clock; never yet at the start.
  double _last_reprice_check_ts = -std::numeric_limits<double>::infinity();
  int _entry_retry_count = 0;
  double _price_wait_log_ts = -std::numeric_limits<double>::infinity();
  const SettingsSnapshot _snap;

  // Executed contracts of an order, and its price, as the broker now reports them.
  struct Observed {
    std::string status;
    int filled = 0;
    double price = 0.0;
  };
  Observed _observe(int order_id);
  int _executed_qty(int order_id);
  int _order_id_of(const broker::TradePtr& trade) const;
  int _total_of(const broker::TradePtr& trade) const;
  std::string _cancel_reason() const;
  void _record_entry_on_row(const broker::TradePtr& trade, const std::string& row_state);
  // After the entry order has been cancelled: polls up to `window` s for a
  // fill that raced the cancel; {filled, price, last status}.
  Observed _reconcile_after_cancel(int order_id, double window);
  // Waits (10 x 0.5 s) for a corrected price of a fill reported at 0.
  double _wait_price_correction(int order_id, double price);
  // Cancels what is still working of a partly filled entry and reads the
  // final executed count.
  Observed _cancel_remainder(int order_id, Observed seen);
  FillAnswer _answer_fill(int qty, double price);
  FillAnswer _answer_reason(const std::string& reason);
  void _run_execute(Json& result, std::vector<SuspendedSibling>& siblings);
  void _finish_after_fill(Json& result, const FillAnswer& fill);
  void _handle_exception(Json& result, const std::string& text);
  // Wall time, for what the row and the broker are told.
  double _now() const { return _clock.now(); }
  // For deadlines and intervals: a step of the wall clock neither stretches
  // an entry's wait nor cuts it short.
  double _elapsed() const { return _clock.monotonic(); }
  void _pause(double seconds);

  const SettingsReader& _settings;
  Clock& _clock;
  const QueueSlot* _queue;
  ExitPlacements& _placements;
  mutable std::mutex _state_m;
  std::string _state = "qualifying";
  std::atomic<bool> _cancel_requested{false};
  std::atomic<bool> _fill_answered{false};
  mutable std::mutex _cancel_m;
  std::string _cancel_initiator = "shutdown";
  int _requested_qty = 0;
  // Id of the last entry order placed (0: none); survives its death.
  int _last_entry_id = 0;
  // A placement call gave no answer: its BUY may be at the broker until a
  // look-up by order reference says otherwise.
  bool _entry_unanswered = false;
  bool _lookup_failure_logged = false;
};

}  // namespace morvane

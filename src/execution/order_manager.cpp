/*
 * Takes one signal through qualification, balance and mode checks, the entry order and its fill,
 * and then the placing of its exits. The steps run in order on the thread that calls execute(),
 * and each stage is written to the trade row before its work starts. Cancel requests from other
 * threads only set a flag, which the steps test between broker calls; once a fill has been
 * answered they are refused. Exceptions end in one handler that decides by what exists at the
 * broker: nothing, an entry order or a fill. Exits of sibling trades taken down on the way are
 * given back at the end of execute().
 */
#include "execution/order_manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "bridge/ib_bridge.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "execution/exit_placement_lock.h"
#include "execution/order_manager_internal.h"
#include "risk/mode_guard.h"
#include "storage/local_db.h"

namespace morvane {

using order_manager_detail::is_dead_status;
using order_manager_detail::logger;

namespace {

std::string id_of(const Json& signal) {
  auto it = signal.find("signal_id");
  return it == signal.end() ? std::string() : value::text_of(*it);
}

// "%:5.0": the mode, a colon and the value with at least one decimal.
std::string exit_setting_text(const Json& mode, const Json& value) {
  std::string v;
  // A value that reads as a number is normalised, so 5 is recorded as "5.0"; other values keep
  // their own text.
  auto n = value::read_number(value);
  v = n ? text::py_float(*n) : value::text_of(value);
  return value::text_of(mode) + ":" + v;
}

}  // namespace

// signal must stay declared before signal_id, which is read from the member after signal_in has
// been moved into it. A snapshot that is absent or not an object becomes an empty one.
OrderManager::OrderManager(IBBridge& bridge, LocalDB& database, ExitPlacements& placements, Json signal_in,
                           std::optional<SettingsSnapshot> snapshot, const SettingsReader& settings, Clock& clock,
                           const QueueSlot* queue)
    : ib(bridge),
      db(database),
      signal(std::move(signal_in)),
      signal_id(id_of(signal)),
      _snap(snapshot && snapshot->is_object() ? *snapshot : SettingsSnapshot::object()),
      _settings(settings),
      _clock(clock),
      _queue(queue),
      _placements(placements) {}

// --- State, settings, quantity ----------------------------------------------

std::string OrderManager::state() const {
  std::lock_guard<std::mutex> g(_state_m);
  return _state;
}

void OrderManager::set_state(const std::string& s) {
  std::lock_guard<std::mutex> g(_state_m);
  _state = s;
}

bool OrderManager::_is_post_fill_state() const {
  const std::string s = state();
  return s == "filled" || s == "monitoring";
}

void OrderManager::_update_state(const std::string& new_state, const Json& fields) {
  // Memory is updated first and a failed write is only logged, so a database fault cannot stop a
  // trade halfway. The state in memory may then be ahead of the row.
  set_state(new_state);
  try {
    db.update_trade_state(signal_id, std::string_view(new_state), fields);
  } catch (...) {
    MLOG_ERROR(logger(), "Failed to update trade state for {}: {}", text::id8(signal_id),
               log::exception_message(std::current_exception()));
  }
}

Json OrderManager::_setting(const std::string& key, const Json& fallback) const {
  return get_setting(_settings, std::optional<SettingsSnapshot>(_snap), key, fallback);
}

int OrderManager::_get_quantity() const {
  // A manual trade's own quantity wins if it is at least 1; a 0 or unreadable one falls through to
  // default_quantity. The cap is applied before narrowing to int, so 5000000 becomes 1000000.
  if (signal.contains("manual_trade") && value::truthy(signal["manual_trade"]) && signal.contains("quantity")) {
    auto q = value::read_whole(signal["quantity"]);
    if (q && *q >= 1) return static_cast<int>(std::min<std::int64_t>(*q, 1000000));
  }
  return static_cast<int>(std::min<std::int64_t>(value::whole_or(_setting("default_quantity", 1), 1, 1), 1000000));
}

// --- Cancellation -----------------------------------------------------------

bool OrderManager::request_cancel(const std::string& initiator) {
  std::string who = initiator.empty() ? std::string("shutdown") : initiator;
  {
    // The same mutex guards the setting of _fill_answered, so a cancel is either accepted before
    // the fill is answered or refused. The state mutex is taken inside this one; taking them the
    // other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> g(_cancel_m);
    // A fill already answered cannot be undone by a cancel.
    if (_fill_answered || _is_post_fill_state()) return false;
    // A later accepted request replaces the initiator of an earlier one.
    _cancel_initiator = who;
    _cancel_requested = true;
  }
  MLOG_INFO(logger(), "Cancel requested for {} (initiator: {})", text::id8(signal_id), who);
  return true;
}

std::string OrderManager::_cancel_reason() const {
  std::string who;
  {
    std::lock_guard<std::mutex> g(_cancel_m);
    who = _cancel_initiator;
  }
  if (who == "shutdown") return "shutdown_cancel";
  if (who == "user_mobile") return "user_cancel_mobile";
  if (who == "user_desktop") return "user_cancel_desktop";
  // Other initiators keep their name, so "web" gives "user_cancel_web". _run_execute recognises
  // user cancels by this prefix, so it must stay the same in both places.
  return "user_cancel_" + who;
}

FillAnswer OrderManager::_answer_fill(int qty, double price) {
  {
    std::lock_guard<std::mutex> g(_cancel_m);
    // Set before the state turns to "filled", which closes the gap in which a cancel could still
    // be accepted for a filled entry.
    _fill_answered = true;
  }
  return Json{{"filled_qty", qty}, {"fill_price", price}};
}

FillAnswer OrderManager::_answer_reason(const std::string& reason) {
  return Json{{"filled_qty", 0}, {"reason", reason}};
}

// --- execute -----------------------------------------------------------------

ExecutionResult OrderManager::execute() {
  Json result = {{"signal_id", signal_id}, {"status", "rejected"}, {"reason", "unknown"}};
  // Declared out here so the list survives early returns and exceptions of _run_execute, and the
  // restore below runs in either case.
  std::vector<SuspendedSibling> siblings;
  try {
    _run_execute(result, siblings);
  } catch (...) {
    const std::string text = log::exception_message(std::current_exception());
    // The handler talks to the broker again and may throw too; execute() must still return an
    // answer and reach the sibling restore.
    try {
      _handle_exception(result, text);
    } catch (...) {
      MLOG_ERROR(logger(), "Error handling failed for {}: {}", text::id8(signal_id),
                 log::exception_message(std::current_exception()));
      result["status"] = "rejected";
      result["reason"] = "error: " + text;
    }
  }
  if (!siblings.empty()) {
    try {
      _restore_sibling_exits(siblings);
    } catch (...) {
      MLOG_ERROR(logger(), "Sibling restore failed for {}: {}", text::id8(signal_id),
                 log::exception_message(std::current_exception()));
    }
  }
  return result;
}

void OrderManager::_run_execute(Json& result, std::vector<SuspendedSibling>& siblings) {
  const std::string id8 = text::id8(signal_id);
  // Sets the reason and the row but not the result's status, which keeps its initial "rejected". A
  // stale link, for example, gives a "cancelled" row and a "rejected" result.
  auto end = [&](const std::string& row_state, const std::string& reason) {
    result["reason"] = reason;
    _update_state(row_state, {{"reject_reason", reason}});
  };
  // A cancel accepted before anything was placed ends the execution there.
  auto cancelled_before_entry = [&] {
    if (!_cancel_requested) return false;
    const std::string reason = _cancel_reason();
    MLOG_INFO(logger(), "Cancel accepted for {} before the entry order was placed: {}", id8, reason);
    end("cancelled", reason);
    result["status"] = "cancelled";
    return true;
  };

  _update_state("qualifying");
  if (cancelled_before_entry()) return;
  contract = _qualify_contract_with_retry();
  if (cancelled_before_entry()) return;
  if (!contract) return end("rejected", "contract_not_found");

  _entry_cap_price = _get_entry_cap_price();
  // Written as a negated comparison so that NaN is refused along with zero and negative caps.
  if (!(_entry_cap_price > 0)) return end("rejected", "invalid_entry_cap");

  _update_state("balance_check");
  if (cancelled_before_entry()) return;
  const bool funded = _check_balance();
  // The account read can take many seconds; a cancel accepted meanwhile must
  // leave the siblings' exits alone.
  if (cancelled_before_entry()) return;
  if (!funded) return end("rejected", "insufficient_balance");

  // Throwing here is an ordinary way out: no entry order exists yet, so _handle_exception writes
  // the row as rejected.
  ModeGuard(&ib, _settings).assert_safe_or_raise();
  if (cancelled_before_entry()) return;

  // From here on siblings may be without exits, and a return at any later step relies on execute()
  // to restore them.
  if (_is_manual_trade()) siblings = _suspend_sibling_exits_if_needed();
  if (cancelled_before_entry()) return;

  if (!_wait_for_broker_ready()) {
    if (cancelled_before_entry()) return;
    std::string reason = "ib_unavailable_before_submit";
    if (ib.reconnecting())
      reason = "ib_reconnecting";
    else if (ib.is_stale())
      reason = "ib_stale";
    return end("cancelled", reason);
  }
  if (cancelled_before_entry()) return;

  _update_state("submitted");
  // Fixed at submission, so a settings change during the wait cannot make a full fill look
  // partial.
  _requested_qty = _get_quantity();
  entry_trade = _place_entry_order_with_retry();
  if (!entry_trade) {
    // A cancel can be why nothing was placed, so it is tested before the general reason is given.
    if (cancelled_before_entry()) return;
    return end("cancelled", "entry_order_not_submitted");
  }

  _update_state("waiting_fill");
  FillAnswer fill = _wait_for_fill();
  const int filled = static_cast<int>(value::read_whole(fill.value("filled_qty", Json(0))).value_or(0));
  if (filled <= 0) {
    std::string reason = fill.contains("reason") && fill["reason"].is_string() ? fill["reason"].get<std::string>()
                                                                               : std::string("fill_timeout");
    result["reason"] = reason;
    if (reason == "ib_disconnected_during_wait") {
      // The order may still work or fill at the broker: recovery resolves the row.
      _update_state("waiting_fill", {{"reject_reason", reason}});
      return;
    }
    _update_state("cancelled", {{"reject_reason", reason}});
    // Only a requested cancel reports "cancelled"; a "fill_timeout" leaves the result "rejected"
    // although the row says "cancelled".
    if (reason == "shutdown_cancel" || reason.rfind("user_cancel_", 0) == 0) result["status"] = "cancelled";
    return;
  }
  _finish_after_fill(result, fill);
}

// Reached from the normal run and from _handle_exception, so it takes quantity and price from the
// answer alone. If 2 of 5 contracts filled, the exits are for 2.
void OrderManager::_finish_after_fill(Json& result, const FillAnswer& fill) {
  const std::string id8 = text::id8(signal_id);
  fill_price = value::read_number(fill.value("fill_price", Json(0.0))).value_or(0.0);
  fill_qty = static_cast<int>(value::read_whole(fill.value("filled_qty", Json(0))).value_or(0));
  const int requested = _requested_qty > 0 ? _requested_qty : _get_quantity();
  if (fill_qty != requested)
    MLOG_WARNING(logger(), "PARTIAL FILL: requested={}, filled={}. Exit orders will use filled quantity.", requested,
                 fill_qty);
  // The fill goes on the row before any exit is tried, so it is recorded even if placing fails.
  // The exit settings in force at this moment are stored with it.
  _update_state("filled", {{"fill_price", fill_price},
                           {"fill_qty", fill_qty},
                           {"fill_time", timeutil::iso_utc(_now())},
                           {"tp_setting", exit_setting_text(_setting("tp_mode"), _setting("tp_value"))},
                           {"sl_setting", exit_setting_text(_setting("sl_mode"), _setting("sl_value"))}});
  // The position exists whatever happens to its exits, so the status is "executed" on each path;
  // trouble with the exits shows only in the reason, which is null when there is none.
  auto executed = [&](const Json& reason) {
    result["status"] = "executed";
    result["reason"] = reason;
    result["fill_price"] = fill_price;
    result["quantity_used"] = fill_qty;
  };
  if (!(fill_price > 0)) {
    MLOG_ERROR(logger(), "Fill price is {} for {} — refusing to place TP/SL. Manual management required.",
               text::py_float(fill_price), id8);
    _update_state("monitoring", {{"reject_reason", "fill_price_zero_no_exits_placed"}});
    return executed("fill_price_zero_no_exits_placed");
  }
  if (!ib.connected() || ib.reconnecting() || ib.is_stale()) {
    MLOG_ERROR(logger(), "CRITICAL: IB unavailable after fill for {}. TP/SL not placed. Recovery/position tracker must heal this.",
               id8);
    _update_state("monitoring", {{"reject_reason", "warning_ib_unavailable_no_exits"}});
    return executed("warning_ib_unavailable_no_exits");
  }
  ExitPlacement placed;
  ExitService exits = _exit_service();
  {
    // Waits for any other path that is placing exits for this trade. The scope ends right after
    // placing, so the lock is not held during the verification below.
    ExitPlacementLock placing(_placements, signal_id);
    placed = exits.place_with_retry();
  }
  // The service is a local object, so its orders and group must be copied back to outlast this
  // call.
  tp_trade = exits.tp_trade;
  sl_trade = exits.sl_trade;
  _oca_group = exits.oca_group;
  const bool tp_placed = placed.tp_placed;
  const bool sl_placed = placed.sl_placed;
  // Only a complete pair can be verified; with one side disabled or not placed there is no group
  // to check.
  if (tp_placed && sl_placed && tp_trade && sl_trade && tp_trade->order_id() > 0 && sl_trade->order_id() > 0 &&
      !_oca_group.empty()) {
    try {
      if (!exits.verify_group()) {
        MLOG_WARNING(logger(), "OCA verification FAILED for {}. Position tracker/manual monitoring backup required.",
                     id8);
        _update_state("monitoring", {{"reject_reason", "warning_oca_not_verified_manual_monitoring_active"},
                                     {"oca_group", _oca_group}});
      }
    } catch (...) {
      // Both exits are already placed here, so an error in the check is logged and must not turn
      // the result into a failure.
      MLOG_WARNING(logger(), "OCA verification error for {}: {}", id8,
                   log::exception_message(std::current_exception()));
    }
  }
  _update_state("monitoring", {{"oca_group", _oca_group.empty() ? Json() : Json(_oca_group)}});
  std::vector<std::string> words;
  // A side that is switched off is not missing. With both enabled and neither placed, the reason
  // becomes "warning_tp_not_placed+sl_not_placed".
  if (value::truthy(_setting("tp_enabled")) && !tp_placed) {
    words.push_back("tp_not_placed");
    MLOG_ERROR(logger(), "CRITICAL: TP not placed for {}", id8);
  }
  if (value::truthy(_setting("sl_enabled")) && !sl_placed) {
    words.push_back("sl_not_placed");
    MLOG_ERROR(logger(), "CRITICAL: SL not placed for {}", id8);
  }
  if (words.empty()) return executed(nullptr);
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : "+") + w;
  executed("warning_" + joined);
}

// Three cases in order. After a fill the trade counts as executed and goes to monitoring. Without
// an entry order it is rejected. With an entry order whose outcome is open, the order is cancelled
// and its fills are read back before the row is settled.
void OrderManager::_handle_exception(Json& result, const std::string& text) {
  const std::string id8 = text::id8(signal_id);
  MLOG_ERROR(logger(), "Order execution error for {}: {}", id8, text);
  result["reason"] = "error: " + text;
  auto write = [&](const std::string& s, const Json& fields) {
    try {
      _update_state(s, fields);
    } catch (...) {
      // _update_state logs its own write failures; nothing else can throw here.
    }
  };
  // The flag is needed besides the state, because an exception can strike after the fill was
  // answered but before "filled" was set.
  if (_is_post_fill_state() || _fill_answered) {
    if (!_is_post_fill_state()) write("filled", {{"fill_price", fill_price}, {"fill_qty", fill_qty}});
    write("monitoring", {{"reject_reason", "warning_post_fill_exception:" + text}});
    result["status"] = "executed";
    result["fill_price"] = fill_price;
    result["quantity_used"] = fill_qty;
    return;
  }
  const int order_id = _last_entry_id;
  if (order_id <= 0) {
    write("rejected", {{"reject_reason", text}});
    result["status"] = "rejected";
    return;
  }
  // An entry order exists: never abandon it working, never leave a fill unprotected.
  MLOG_WARNING(logger(), "Entry order {} exists for {} after an error — cancelling and reconciling", order_id, id8);
  try {
    // A failed cancel does not end the handling, since the order may have filled already and the
    // read below must still find that out.
    ib.cancel_order_by_id(order_id);
  } catch (...) {
    MLOG_WARNING(logger(), "Cancel of entry order {} for {} failed: {}", order_id, id8,
                 log::exception_message(std::current_exception()));
  }
  Observed seen = _reconcile_after_cancel(order_id, CANCEL_FILL_RECONCILE_SEC);
  if (seen.filled > 0) {
    // A fill can be reported before its price; exits are not placed on a price of zero, so a
    // corrected one is awaited first.
    double price = seen.price > 0 ? seen.price : _wait_price_correction(order_id, seen.price);
    Json fill = _answer_fill(seen.filled, price);
    // Stored before the exits are tried, so the result below has price and quantity even if
    // _finish_after_fill throws early.
    fill_price = price;
    fill_qty = seen.filled;
    try {
      _finish_after_fill(result, fill);
    } catch (...) {
      MLOG_ERROR(logger(), "Order execution error for {}: {}", id8, log::exception_message(std::current_exception()));
    }
    result["status"] = "executed";
    result["fill_price"] = fill_price;
    result["quantity_used"] = fill_qty;
    const std::string reason = "warning_entry_exception_filled:" + text;
    write("monitoring", {{"reject_reason", reason}});
    result["reason"] = reason;
    return;
  }
  result["status"] = "rejected";
  // Only a dead status without fills lets the row be closed as cancelled; the result is "rejected"
  // here and in the unresolved case below.
  if (is_dead_status(seen.status)) {
    write("cancelled", {{"reject_reason", text}});
    return;
  }
  // Neither dead nor filled as far as the broker says: keep the row pending for recovery.
  write("waiting_fill", {{"reject_reason", "entry_order_unresolved_after_exception"}});
}

void OrderManager::_pause(double seconds) { ib.sleep(seconds); }

// The service gets copies of the contract, fill and group as they are now, so call this only once
// the fill is stored. Its state changes come back through _update_state, keeping memory and row in
// step; the callback holds this, so the service must not outlive the manager.
ExitService OrderManager::_exit_service() {
  ExitService exits(ib, db, signal_id, value::text_of(signal.value("right", Json("CALL"))), _snap, _settings, _clock,
                    [this](const std::string& s, const Json& fields) { _update_state(s, fields); });
  exits.contract = contract;
  exits.fill_price = fill_price;
  exits.fill_qty = fill_qty;
  exits.oca_group = _oca_group;
  return exits;
}

}  // namespace morvane

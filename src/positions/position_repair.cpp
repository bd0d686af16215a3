// Protection repair: a present position whose enabled exits have been seen
// missing on three polls in a row gets them re-placed through the exit
// service, at the prices stored on the trade row, with a cooldown
// between attempts, a limit on failures and a stop on errors no retry cures.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/exit_placement_lock.h"
#include "execution/exit_orders.h"
#include "positions/position_tracker.h"
#include "positions/row_fields.h"

namespace morvane::positions {

namespace {

using rows::order_id_field;
using rows::text_field;

log::Logger& lg() {
  static log::Logger l = log::get("core.position_tracker");
  return l;
}

// A stored exit price, when it reads as a positive number.
std::optional<double> stored_price(const Json& row, const char* key) {
  auto v = value::read_number(row.value(key, Json()));
  if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}

// Cuts the text at each bar, trims every piece and tests whether it begins with the prefix. In
// "late fill | 0dte_close_exhausted:2" the second piece matches, while the same words in the
// middle of a piece do not. An empty text is one empty piece, and the loop ends because start then
// moves past the size.
bool has_marker_starting(const std::string& reasons, std::string_view prefix) {
  std::size_t start = 0;
  while (start <= reasons.size()) {
    std::size_t bar = reasons.find('|', start);
    if (bar == std::string::npos) bar = reasons.size();
    if (text::trim(std::string_view(reasons).substr(start, bar - start)).rfind(prefix, 0) == 0) return true;
    start = bar + 1;
  }
  return false;
}

// Expects at least one flag set: with both false it would still answer "SL". The caller returns
// before this when nothing is missing.
std::string missing_parts(bool tp, bool sl) {
  if (tp && sl) return "TP+SL";
  return tp ? "TP" : "SL";
}

// "[code] text" of the newest log entry of an order with both a text and an error code.
std::optional<std::string> newest_broker_error(const broker::TradePtr& trade) {
  if (!trade) return std::nullopt;
  auto log = trade->log();
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (!it->message.empty() && it->error_code != 0) return "[" + std::to_string(it->error_code) + "] " + it->message;
  return std::nullopt;
}

// The user's callbacks never change what repair does.
template <class F>
void quietly(F&& call) {
  try {
    call();
  } catch (...) {
    // A callback's own failure is its owner's; repair's outcome stands.
  }
}

}  // namespace

// Matches a code only inside a delimiting form, so that its digits within a longer number do not
// count: a code written 123 is found in "[123] text", the form newest_broker_error builds, but not
// in "order 41237". Codes and phrases are compared with lower-cased text, so both have to be
// stored in lower case. An empty error is not terminal.
bool PositionTracker::_is_terminal_repair_error(std::string_view error) {
  if (error.empty()) return false;
  const std::string t = text::to_lower(error);
  for (const auto& code : TERMINAL_REPAIR_ERROR_CODES)
    for (const std::string& form : {"error " + code, "[" + code + "]", " " + code + ":", " " + code + " "})
      if (t.find(form) != std::string::npos) return true;
  for (const auto& phrase : TERMINAL_REPAIR_ERROR_PHRASES)
    if (t.find(phrase) != std::string::npos) return true;
  return false;
}

// An empty result has two meanings, told apart by read_failed: the broker gave no answer, or it
// answered and holds no such option. The first match in the broker's order is returned even when
// its quantity is zero, so callers check the quantity themselves.
std::optional<broker::Position> PositionTracker::_get_live_position_for_trade(const Json& row, bool* read_failed) {
  if (read_failed) *read_failed = false;
  std::optional<std::vector<broker::Position>> read;
  try {
    auto positions = _bridge.get_positions();
    if (positions.ok()) read = std::move(*positions);
  } catch (...) {
    MLOG_DEBUG(lg(), "Broker positions read failed: {}", log::exception_message(std::current_exception()));
    read.reset();
  }
  if (!read) {
    if (read_failed) *read_failed = true;
    return std::nullopt;
  }
  const auto keys = build_position_keys(row);
  for (const auto& p : *read) {
    if (text::to_upper(p.contract.sec_type) != "OPT") continue;
    // The broker's symbol and right go in as reported; the aliases are all on the row's side, in
    // keys, so an SPX position with right C still matches an SPXW row with CALL.
    auto key = position_key(p.contract.symbol, p.contract.last_trade_date, p.contract.strike, p.contract.right);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return p;
  }
  return std::nullopt;
}

// Runs from cheap row checks to broker reads, then counting, then placing, and each stage may end
// the round. True means a confirmed gap was dealt with in this round, by an attempt, by the
// cooldown or by giving up; false means nothing is confirmed, or the work is left to a later poll.
bool PositionTracker::_ensure_protection_if_needed(const Json& trade) {
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  // Used by the returns that rule a repair out. Returns that merely postpone it, such as the grace
  // periods or unread orders, leave the count as it is.
  auto drop_count = [&] { _drop(sid, unsigned(Drop::missing)); };

  const std::string state = text::to_lower(text_field(trade, "state"));
  if (state != "monitoring") {
    MLOG_DEBUG(lg(), "Skipping protection repair for {}: state is {}", id8, state);
    return false;
  }
  const std::string reasons = text_field(trade, "reject_reason");
  if (has_marker_starting(reasons, "0dte_close_exhausted:")) {
    MLOG_INFO(lg(), "Skipping protection repair for {}: 0DTE close already exhausted ({})", id8, reasons);
    drop_count();
    return false;
  }
  if (_trade_is_closing_in_progress(trade)) {
    MLOG_INFO(lg(), "Skipping protection repair for {}: close already in progress ({}:{})", id8,
              text::trim(text_field(trade, "close_initiated_by")), text::trim(text_field(trade, "close_method")));
    drop_count();
    return false;
  }
  if (_is_contract_expired(trade)) {
    MLOG_INFO(lg(), "Skipping protection repair for {}: contract expiry {} has passed", id8, text_field(trade, "expiry"));
    drop_count();
    return false;
  }
  // Monotonic, as the start-up grace and the heal cooldown: a wall clock set
  // back would hold the repair off again for as long.
  const double now = _clock.monotonic();
  if (now - _created_at < STARTUP_PROTECTION_GRACE_SEC) return false;
  if (_in_exit_resolution_grace(sid)) return false;

  auto [tp_on, sl_on] = _get_trade_exit_enabled_flags(trade);

  bool terminal;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    terminal = _mem.terminal_unhealable.count(sid) > 0;
  }
  if (terminal) {
    // The user set a take-profit again. A take-profit that stood all along
    // proves nothing while the stop-loss is still missing: the stop ends only
    // once every enabled exit is live, or the limit and the terminal stop
    // would be lifted on every check. The classification asks the broker, so
    // it runs outside the tracker lock; the change to the memory is one step
    // under it.
    const bool restored =
        tp_on && _get_exit_order_state(order_id_field(trade, "tp_order_id"), ExitKind::tp) == ExitState::alive &&
        (!sl_on || _get_exit_order_state(order_id_field(trade, "sl_order_id"), ExitKind::sl) == ExitState::alive);
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      // Goes in both cases: while the stop stands no count may build up, and once it is lifted a
      // new gap has to be confirmed from the first poll again.
      _mem.protection_missing.erase(sid);
      if (!restored) return false;
      _mem.terminal_unhealable.erase(sid);
      // Has to go together with the terminal mark. A failure count still at the limit would set
      // the mark again at the next confirmed gap, without any attempt.
      _mem.repair_failures.erase(sid);
    }
    MLOG_INFO(lg(), "Terminal-unhealable cleared for {}: user manually set TP (order alive)", id8);
  }

  if (!tp_on && !sl_on) {
    drop_count();
    return false;
  }

  // Exit order ids are read from this reconciled row from here on, no longer from the trade passed
  // in.
  const Json row = _reconcile_live_exit_order_ids(trade);

  const double fill_qty = static_cast<double>(value::read_whole(row.value("fill_qty", Json())).value_or(0));
  const double fill_price = [&] {
    auto v = value::read_number(row.value("fill_price", Json()));
    return v && std::isfinite(*v) ? *v : 0.0;
  }();
  // Unreadable, missing or non-finite values became 0 above, so they end here too: without a
  // quantity and a price there is no filled position to protect.
  if (!(fill_qty > 0) || !(fill_price > 0)) {
    drop_count();
    return false;
  }

  // A disabled side gets the state off without a question to the broker, and tp_on and sl_on keep
  // it from counting as missing below.
  const ExitState tp_state =
      tp_on ? _get_exit_order_state(order_id_field(row, "tp_order_id"), ExitKind::tp, fill_qty) : ExitState::off;
  const ExitState sl_state =
      sl_on ? _get_exit_order_state(order_id_field(row, "sl_order_id"), ExitKind::sl, fill_qty) : ExitState::off;
  // A filled exit means the position is already being closed, and a new exit placed now could
  // close it a second time. This is tested before the unread state, so a fill on one side decides
  // even if the other side gave no answer.
  if (tp_state == ExitState::filled || sl_state == ExitState::filled) {
    _mark_exit_resolution(sid);
    drop_count();
    return false;
  }
  if (tp_state == ExitState::unread || sl_state == ExitState::unread) {
    // No answer from the broker is no evidence: nothing counts and nothing is placed.
    MLOG_DEBUG(lg(), "Protection check for {} skipped: its exit orders could not be read", id8);
    return false;
  }
  if (tp_state == ExitState::ambiguous || sl_state == ExitState::ambiguous) {
    int polls;
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      // Counts polls in a row with an unknown exit. Below the limit the round ends without
      // touching the missing count. From the limit on, the unknown side counts as missing and
      // still needs its own confirmation, so with a threshold of 3 and no earlier count the repair
      // starts two polls after the limit is reached.
      polls = ++_mem.unknown_exit_polls[sid];
    }
    if (polls < UNKNOWN_EXIT_POLLS) return false;
    // Still unknown: what the broker never reports does not protect the trade.
    if (polls == UNKNOWN_EXIT_POLLS)
      MLOG_WARNING(lg(), "Exit order of {} unknown to IB for {} polls — treating it as missing", id8, polls);
  } else {
    std::lock_guard<std::recursive_mutex> g(_lock);
    // One round in which every enabled exit has a definite state ends the streak of unknown polls.
    _mem.unknown_exit_polls.erase(sid);
  }

  // Anything other than alive is missing here, including an exit that has stayed unknown up to the
  // limit.
  const bool tp_missing = tp_on && tp_state != ExitState::alive;
  const bool sl_missing = sl_on && sl_state != ExitState::alive;
  if (!tp_missing && !sl_missing) {
    drop_count();
    return false;
  }
  const std::string parts = missing_parts(tp_missing, sl_missing);

  int seen;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto& entry = _mem.protection_missing[sid];
    // The count belongs to one exact set of missing parts and starts again when the set changes:
    // polls that see TP, TP, TP+SL give 1, 2, 1. The right side is worked out before the
    // assignment, so entry.first is still the previous set. A new entry holds an empty text and
    // therefore starts at 1.
    entry = {parts, entry.first == parts ? entry.second + 1 : 1};
    seen = entry.second;
  }
  if (seen < PROTECTION_CONFIRM_THRESHOLD) {
    MLOG_WARNING(lg(), "Protection issue candidate for {} ({}) seen {}/{} polls — waiting for confirmation", id8, parts,
                 seen, PROTECTION_CONFIRM_THRESHOLD);
    return false;
  }

  // Recovery and the order lifecycle place exits of this trade under the
  // same lock: while one of them works, this round steps aside.
  ExitPlacementLock placing(_locks.exits, sid, std::try_to_lock);
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto heal = _mem.last_heal_attempt.find(sid);
    // The cooldown is measured on the same monotonic clock that supplied now. The answer is true
    // although nothing is placed, because the gap itself is confirmed.
    if (heal != _mem.last_heal_attempt.end() && now - heal->second < EXIT_HEAL_COOLDOWN_SEC) {
      MLOG_WARNING(lg(), "Protection issue still present for {} ({}) but heal is in cooldown", id8, parts);
      return true;
    }
    const int failures = _mem.repair_failures.count(sid) ? _mem.repair_failures.at(sid) : 0;
    // The first confirmed poll after the last allowed failure only sets the mark. Later polls then
    // end in the terminal branch above, so this warning is not logged at each of them.
    if (failures >= MAX_CONSECUTIVE_REPAIR_FAILURES) {
      MLOG_WARNING(lg(),
                   "Protection repair EXHAUSTED for {} ({}) after {} consecutive failures. Suppressing further "
                   "attempts — user must fix manually or close position.",
                   id8, parts, failures);
      _mem.terminal_unhealable.insert(sid);
      return true;
    }
    // Tested after the cooldown and the limit but before the time stamp below. A round that steps
    // aside therefore starts no cooldown, and the next poll can try at once.
    if (!placing.owns_lock()) {
      MLOG_INFO(lg(), "Protection repair for {} ({}) deferred: exits are being placed by another path", id8, parts);
      return false;
    }
    // Stamped before the attempt, so the cooldown also follows an attempt that fails, throws or
    // gets no answer from the broker.
    _mem.last_heal_attempt[sid] = now;
  }

  MLOG_ERROR(lg(), "CRITICAL: {} is missing {} protection on IB. Attempting automatic repair.", id8, parts);
  // Called only after the scopes that take _lock here have closed, while the exit-placement lock
  // is still held.
  auto report = [&](const char* status) {
    quietly([&] {
      if (on_protection_issue) on_protection_issue(row, parts, status);
    });
  };
  report("repair_attempt_started");

  // The two flags tell the repair which side already works, so that only the other one is placed.
  const RepairOutcome outcome =
      _repair_exits(row, tp_state == ExitState::alive, sl_state == ExitState::alive);
  if (outcome == RepairOutcome::repaired) {
    {
      // Success clears the confirmation, the failure count and the stored error in one step, so an
      // old error cannot make a later failure look terminal. The time of the attempt stays: a gap
      // that reappears soon still waits for the cooldown.
      std::lock_guard<std::recursive_mutex> g(_lock);
      _mem.protection_missing.erase(sid);
      _mem.repair_failures.erase(sid);
      _mem.last_repair_error.erase(sid);
    }
    _clear_persisted_counters(sid);
    MLOG_INFO(lg(), "Protection repair completed for {} (TP={}, SL={})", id8, tp_on ? "OK" : "OFF",
              sl_on ? "OK" : "OFF");
    report("repair_ok");
  } else if (outcome == RepairOutcome::positions_unread || outcome == RepairOutcome::orders_unread) {
    // The broker did not answer a read: no evidence about the position or
    // its exits, so the attempt does not count towards the limit.
    int failures;
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      // Read for the log line only; the count is not raised.
      failures = _mem.repair_failures.count(sid) ? _mem.repair_failures.at(sid) : 0;
    }
    MLOG_ERROR(lg(),
               "Protection repair FAILED for {} (missing {}): broker {} could not be read. Not counted "
               "({}/{}). Will retry after cooldown.",
               id8, parts, outcome == RepairOutcome::positions_unread ? "positions" : "orders", failures,
               MAX_CONSECUTIVE_REPAIR_FAILURES);
    report("repair_failed");
  } else {
    std::string error;
    int failures;
    bool terminal_error;
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      auto it = _mem.last_repair_error.find(sid);
      // The text was left by _repair_exits, either from an exception or from the broker's order
      // logs, and it alone decides whether the failure is terminal.
      if (it != _mem.last_repair_error.end()) error = it->second;
      terminal_error = _is_terminal_repair_error(error);
      failures = ++_mem.repair_failures[sid];
      if (terminal_error) {
        _mem.terminal_unhealable.insert(sid);
        // Raises the count straight to the limit, so that the count and the mark agree: a first
        // failure with a terminal error is stored as the maximum, not as 1.
        failures = _mem.repair_failures[sid] = MAX_CONSECUTIVE_REPAIR_FAILURES;
      }
    }
    if (terminal_error) {
      MLOG_CRITICAL(lg(),
                    "Protection repair TERMINAL FAILURE for {} (missing {}). Cause: {}. Suppressing further repair "
                    "attempts — manual intervention required.",
                    id8, parts, text::first_chars(error, 200));
    } else {
      MLOG_ERROR(lg(), "Protection repair FAILED for {} (missing {}). Attempt {}/{}. {}", id8, parts, failures,
                 MAX_CONSECUTIVE_REPAIR_FAILURES,
                 failures < MAX_CONSECUTIVE_REPAIR_FAILURES ? "Will retry after cooldown."
                                                            : "Max attempts reached — no further retries.");
    }
    // Works from the local copies taken under the lock, so the tracker lock is not taken here for
    // the write.
    _persist_repair_failure(sid, failures, terminal_error, error);
    report(terminal_error ? "repair_failed_terminal" : "repair_failed");
  }
  quietly([&] {
    if (on_position_update) on_position_update();
  });
  return true;
}

// Folds every outcome other than repaired into false, so a broker that did not answer looks the
// same as a failed placement. Callers that must tell them apart use _repair_exits.
bool PositionTracker::_repair_missing_exit_orders(const Json& row, bool tp_alive, bool sl_alive) {
  return _repair_exits(row, tp_alive, sl_alive) == RepairOutcome::repaired;
}

// Runs the attempt as one lambda, so that its early returns and exceptions all reach the error
// collection at the end. A true tp_alive or sl_alive is taken over from the caller without a new
// check. It does not take the exit-placement lock itself; _ensure_protection_if_needed holds it
// around the call.
PositionTracker::RepairOutcome PositionTracker::_repair_exits(const Json& trade, bool tp_alive, bool sl_alive) {
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  // Declared outside the attempt because its orders are read for broker errors afterwards. It
  // stays null when the attempt ends before the service is built.
  std::unique_ptr<ExitService> exits;
  RepairOutcome outcome = RepairOutcome::failed;
  auto attempt = [&]() -> RepairOutcome {
    // Re-read after reconciling, so exit prices the user changed meanwhile are used.
    Json row = _reconcile_live_exit_order_ids(trade);
    // The stored row wins when it can be found; otherwise the reconciled one is used.
    if (auto fresh = _db.get_trade(sid)) row = *fresh;

    // An exit the broker could not be asked about may be working: no second one goes out beside it.
    bool unread = false;
    // Besides its answer, it records in unread that some state could not be read. The flag is not
    // reset during the attempt, so one check after several calls covers them all.
    auto alive = [&](const Json& r, const char* key, ExitKind kind) {
      const ExitState state = _get_exit_order_state(order_id_field(r, key), kind);
      if (state == ExitState::unread) unread = true;
      return state == ExitState::alive;
    };
    auto orders_unread = [&] {
      MLOG_WARNING(lg(), "Exit repair skipped for {}: broker orders could not be read", id8);
      return RepairOutcome::orders_unread;
    };
    // Evaluation stops at the first side that is not alive, so the stop-loss may not have been
    // asked yet. The second check of unread, after the resync, catches that case.
    if ((tp_alive || alive(row, "tp_order_id", ExitKind::tp)) && (sl_alive || alive(row, "sl_order_id", ExitKind::sl)))
      return RepairOutcome::repaired;
    if (unread) return orders_unread();

    const double row_fill = [&] {
      auto v = value::read_number(row.value("fill_price", Json()));
      return v && std::isfinite(*v) ? *v : 0.0;
    }();
    exits = std::make_unique<ExitService>(_bridge, _db, sid, value::text_of(row.value("right", Json())),
                                          _load_trade_settings_snapshot(row), _settings, _clock);

    bool read_failed = false;
    // Asked afresh because the position may have been closed since the poll; exits for a position
    // that is gone must not be sent.
    auto position = _get_live_position_for_trade(row, &read_failed);
    if (read_failed) {
      MLOG_WARNING(lg(), "Exit repair skipped for {}: broker positions could not be read", id8);
      return RepairOutcome::positions_unread;
    }
    if (!position) {
      MLOG_WARNING(lg(), "Exit repair skipped for {}: no matching live broker position found", id8);
      return RepairOutcome::failed;
    }
    // The sign is dropped and a fraction cut off, so anything below one contract ends as zero and
    // is refused.
    const int held = static_cast<int>(std::fabs(position->position));
    if (held == 0) {
      MLOG_WARNING(lg(), "Exit repair skipped for {}: live broker quantity is {}", id8, held);
      return RepairOutcome::failed;
    }
    // The broker reports one quantity per contract, which several trades may share. The row's
    // fill_qty goes in so that this trade's exits are not sized for the others as well.
    const int qty = exit_quantity(held, value::read_whole(row.value("fill_qty", Json())));
    if (qty != held)
      MLOG_INFO(lg(), "Exit repair for {}: live broker quantity {} is shared; sizing exits to the trade's fill_qty {}",
                id8, held, qty);

    auto contract = _bridge.qualify_contract(text_field(row, "symbol"), text_field(row, "expiry"),
                                             value::read_number(row.value("strike", Json())).value_or(0.0),
                                             text_field(row, "right"));
    if (!contract.ok()) {
      MLOG_ERROR(lg(), "Exit repair failed for {}: contract re-qualification failed", id8);
      return RepairOutcome::failed;
    }
    exits->contract = *contract;
    exits->fill_qty = qty;
    // An empty group is allowed; the resync below then does nothing.
    exits->oca_group = text_field(row, "oca_group");

    const auto tp_price = stored_price(row, "tp_price");
    const auto sl_price = stored_price(row, "sl_price");
    if (tp_price) {
      exits->stored_tp_price = tp_price;
      MLOG_INFO(lg(), "Protection repair for {}: using DB tp_price ${} (user-set) instead of settings default", id8,
                text::py_float(*tp_price));
    }
    if (sl_price) {
      exits->stored_sl_price = sl_price;
      MLOG_INFO(lg(), "Protection repair for {}: using DB sl_price ${} (user-set) instead of settings default", id8,
                text::py_float(*sl_price));
    }

    // The service keeps a take-profit above and a stop-loss below its fill
    // price; a shifted fill price leaves the stored prices where they are.
    double synthetic = row_fill;
    // With a fill of 5.00 and a take-profit stored at 4.80, the service gets 4.75 as its fill
    // price, and 4.80 again lies above it.
    if (tp_price && *tp_price <= synthetic) synthetic = *tp_price - 0.05;
    // The mirror case: a fill of 5.00 and a stop-loss raised to 5.50 give 5.55. It compares with
    // the value the line above may already have lowered.
    if (sl_price && *sl_price >= synthetic) synthetic = *sl_price + 0.05;
    // The floor keeps the price positive: a take-profit of 0.05 below the fill would otherwise
    // give 0.00.
    synthetic = std::max(0.01, text::round_cents(synthetic));
    // Half a cent of tolerance, so rounding alone, such as 5.004 to 5.00, is not logged as a
    // shift.
    if (std::fabs(synthetic - row_fill) > 0.005)
      MLOG_INFO(lg(), "Protection repair for {}: using synthetic fill_price ${} (original ${}) to honour user-set exits",
                id8, text::py_float(synthetic), text::py_float(row_fill));
    exits->fill_price = synthetic;

    // Read again from the fresh row, since the user may have switched an exit off after the caller
    // looked.
    auto [tp_on, sl_on] = _get_trade_exit_enabled_flags(row);
    ExitPlacement placed{tp_alive, sl_alive};
    // A side the trade does not enable (the user removed it) is never sent,
    // whatever the trade's settings say.
    if (!tp_on) placed.tp_placed = true;
    // From here on a true flag means only that nothing is to be sent for this side, not that an
    // order is working.
    if (!sl_on) placed.sl_placed = true;
    // False when the group's working orders could not be read.
    auto resync = [&] {
      if (exits->oca_group.empty()) return true;
      try {
        return exits->resync(placed);
      } catch (const std::exception& e) {
        MLOG_DEBUG(lg(), "Exit resync failed for {}: {}", id8, e.what());
      }
      return true;
    };
    if (!resync()) return orders_unread();
    // A second way to find a working exit: the resync goes by the group, this goes by the order id
    // on the row.
    if (!placed.tp_placed && alive(row, "tp_order_id", ExitKind::tp)) placed.tp_placed = true;
    if (!placed.sl_placed && alive(row, "sl_order_id", ExitKind::sl)) placed.sl_placed = true;
    // The last stop before orders go out; a state that could not be read must not lead to a second
    // exit beside a working one.
    if (unread) return orders_unread();

    // The first pass places at once. Later passes wait two seconds and resync, so that orders the
    // broker accepted late are seen before anything more is sent. A take-profit still missing on
    // the second pass ends the loop, so only the stop-loss can be sent again, on passes two and
    // three.
    for (int pass = 1; pass <= 3; ++pass) {
      if ((!tp_on || placed.tp_placed) && (!sl_on || placed.sl_placed)) break;
      if (pass >= 2) {
        _bridge.sleep(2.0);
        if (!resync()) return orders_unread();
        if (tp_on && !placed.tp_placed) {
          // One placement only: never chase the market with a nearer price.
          MLOG_ERROR(lg(),
                     "Protection repair for {}: TP price rejected by IB after {} attempts. STOPPING — position is "
                     "UNPROTECTED. User must set TP manually via Edit.",
                     id8, pass);
          {
            std::lock_guard<std::recursive_mutex> g(_lock);
            // Later polls then end in the terminal branch of _ensure_protection_if_needed until
            // every enabled exit is alive.
            _mem.terminal_unhealable.insert(sid);
          }
          _persist_repair_failure(sid, 99, true, "TP_rejected_by_IB_not_falling_back_to_market_price");
          break;
        }
      }
      exits->place(placed);
    }

    Json after = row;
    // Read again because the order ids on the row may have changed during placement.
    if (auto fresh = _db.get_trade(sid)) after = *fresh;
    // A side is in order when it is disabled, flagged as placed, or found alive under its stored
    // id.
    const bool tp_ok = !tp_on || placed.tp_placed || alive(after, "tp_order_id", ExitKind::tp);
    const bool sl_ok = !sl_on || placed.sl_placed || alive(after, "sl_order_id", ExitKind::sl);
    return tp_ok && sl_ok ? RepairOutcome::repaired : RepairOutcome::failed;
  };
  try {
    outcome = attempt();
  } catch (...) {
    const std::string error = log::exception_message(std::current_exception());
    MLOG_ERROR(lg(), "Exit repair exception for {}: {}", id8, error);
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Kept for _ensure_protection_if_needed, which searches this text for terminal codes and
    // phrases.
    _mem.last_repair_error[sid] = error;
    outcome = RepairOutcome::failed;
  }

  if (exits) {
    std::string errors;
    // Joins the newest error of each order with " ; ". One terminal code in either part is enough
    // for the later check.
    for (const auto* trade_ptr : {&exits->tp_trade, &exits->sl_trade})
      if (auto e = newest_broker_error(*trade_ptr)) errors += (errors.empty() ? "" : " ; ") + *e;
    if (!errors.empty()) {
      std::lock_guard<std::recursive_mutex> g(_lock);
      // Written after the exception handler, so broker errors replace an exception text from the
      // same attempt; without any, that text stays.
      _mem.last_repair_error[sid] = errors;
    }
  }
  return outcome;
}

}  // namespace morvane::positions

/*
 * Sets and removes the TP and SL exit orders of an open position. Each edit goes through
 * _dispatch, which takes the edit lock for the signal, reads the row and refuses unless it is in
 * monitoring with no close under way. Setting an exit builds a Plan from that row, puts the price
 * on the grid, qualifies the contract and picks a route by which exits the row already names.
 * Steps that cannot go on throw PositionEditError, which _dispatch turns into a failed result. The
 * adapter at the end gives the closer and the lifecycle the same path through the ExitEditor
 * interface.
 */
#include "positions/position_editor.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "bridge/ib_bridge.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/exit_editor.h"
#include "execution/exit_orders.h"
#include "execution/exit_placement_lock.h"
#include "positions/edit_locks.h"
#include "positions/position_closer_internal.h"
#include "positions/position_editor_internal.h"
#include "storage/local_db.h"

namespace morvane::positions {

using closer_detail::number_field;
using closer_detail::text_field;
using closer_detail::whole_field;
using editor_detail::failure;
using editor_detail::lg;
using editor_detail::with_cause;

namespace {

// The comparison is exact and case-sensitive, so callers have to normalise the text first or use
// the broker's own spelling.
bool in(std::initializer_list<const char*> list, const std::string& s) {
  return std::any_of(list.begin(), list.end(), [&](const char* x) { return s == x; });
}

// Written as !(> 0) so that NaN is dropped along with zero and negative prices.
std::optional<double> price_field(const Json& row, const char* key) {
  auto v = number_field(row, key);
  if (!v || !(*v > 0)) return std::nullopt;
  return v;
}

}  // namespace

// Zero, negative and missing ids all mean "no order". The upper bound is the largest 32-bit int,
// which keeps the cast from changing the id.
std::optional<int> editor_detail::order_id_field(const Json& row, const std::string& key) {
  auto v = whole_field(row, key.c_str());
  if (!v || *v <= 0 || *v > 0x7fffffff) return std::nullopt;
  return static_cast<int>(*v);
}

// An empty string means the order ended without selling, and callers test for just that. A sale is
// checked first, so an order that sold 2 is reported as "filled 2x" even if it has not reached its
// final status.
std::string editor_detail::cancel_not_done(const std::string& order, const ExitService::Ended& ended) {
  if (ended.sold) return order + " filled " + std::to_string(ended.executed) + "x before its cancel took effect";
  if (!ended.final) return order + " did not end at IB after its cancel";
  return "";
}

// Later members are computed from earlier ones (id8 from signal_id, existing from side), and C++
// initialises in declaration order, so the class has to declare them in this order. price, qty and
// contract are not set here; _update_exit fills them in once they are checked.
PositionEditor::Plan::Plan(const Json& row, const std::string& exit_side)
    : trade(row),
      signal_id(text_field(row, "signal_id")),
      id8(text::id8(signal_id)),
      side(exit_side),
      other_side(exit_side == "tp" ? "sl" : "tp"),
      SIDE(text::to_upper(exit_side)),
      OTHER(text::to_upper(other_side)),
      existing(editor_detail::order_id_field(row, side + "_order_id")),
      sibling(editor_detail::order_id_field(row, other_side + "_order_id")),
      stored_price(price_field(row, (side + "_price").c_str())),
      sibling_price(price_field(row, (other_side + "_price").c_str())),
      oca_group(text_field(row, "oca_group")) {}

PositionEditor::PositionEditor(IBBridge& bridge, LocalDB& db, PositionLocks& locks, OCAManager* oca_manager,
                               Clock& clock)
    : _bridge(bridge), _db(db), _locks(locks), _oca_manager(oca_manager), _clock(clock) {}

// --- Operations ---------------------------------------------------------------------

EditResult PositionEditor::update_tp(const std::string& signal_id, const Json& new_tp_price) {
  return _dispatch("update_tp", signal_id, [&](const Json& t) { return _update_exit(t, "tp", new_tp_price); });
}
// Adding and updating share _update_exit. The order id in the row decides whether an order is
// replaced or created, so an add over an existing exit acts as an update.
EditResult PositionEditor::add_tp(const std::string& signal_id, const Json& tp_price) {
  return _dispatch("add_tp", signal_id, [&](const Json& t) { return _update_exit(t, "tp", tp_price); });
}
EditResult PositionEditor::update_sl(const std::string& signal_id, const Json& new_sl_price) {
  return _dispatch("update_sl", signal_id, [&](const Json& t) { return _update_exit(t, "sl", new_sl_price); });
}
EditResult PositionEditor::add_sl(const std::string& signal_id, const Json& sl_price) {
  return _dispatch("add_sl", signal_id, [&](const Json& t) { return _update_exit(t, "sl", sl_price); });
}
EditResult PositionEditor::remove_tp(const std::string& signal_id) {
  return _dispatch("remove_tp", signal_id, [&](const Json& t) { return _remove_exit(t, "tp"); });
}
EditResult PositionEditor::remove_sl(const std::string& signal_id) {
  return _dispatch("remove_sl", signal_id, [&](const Json& t) { return _remove_exit(t, "sl"); });
}

void PositionEditor::cleanup_stale_locks() { _locks.edit.cleanup_stale_locks(_db); }

EditResult PositionEditor::_dispatch(const std::string& op_name, const std::string& signal_id,
                                     const std::function<EditResult(const Json& trade)>& op) {
  if (signal_id.empty()) return failure("signal_id is required");
  if (!_bridge.connected()) return failure("IB is not connected");
  // The lock is taken before the row is read, so op sees what the previous edit wrote. Both locks
  // are held until this method returns, which covers the broker calls and the row update inside
  // op.
  auto lock = _locks.edit.acquire(signal_id, _clock, LOCK_WAIT_SEC);
  if (!lock) return failure("Another edit is already in progress for this position");
  // An edit takes the exits down before it puts new ones (or the old ones)
  // back, and the row names the new ids only at its end: the repair and
  // recovery must not see the exits as gone and place a second pair.
  ExitPlacementLock placing(_locks.exits, signal_id);
  try {
    auto trade = _db.get_trade(signal_id);
    if (!trade || !trade->is_object()) return failure("Trade not found");
    const std::string state = text_field(*trade, "state");
    if (state != "monitoring")
      return failure("TP/SL editing only allowed in monitoring state (current: " + (state.empty() ? "unknown" : state) +
                     ")");
    // Either flag alone is enough to refuse. A closer that wants its exits back therefore has to
    // blank both in the row before it calls add_tp or add_sl.
    if (!text_field(*trade, "close_initiated_by").empty() || !text_field(*trade, "close_method").empty())
      return failure("Close is already in progress on this position — cannot edit exits");
    // The re-entry gives these exits back itself: one placed now would stand
    // beside its BUY and beside the ones it restores.
    const std::string reason = text_field(*trade, "reject_reason");
    if (reason.find(SIBLING_SUSPEND_MARKER) != std::string::npos)
      return failure("Another operation is in progress: " + text::first_chars(reason, 60));
    return op(*trade);
  } catch (const PositionEditError& e) {
    // These messages are written for the user and go back as they are. Other exceptions are logged
    // with the operation name and returned with a prefix.
    return failure(e.what());
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "position_editor.{} failed for {}: {}", op_name, text::id8(signal_id), e.what());
    return failure(std::string("Unexpected error: ") + e.what());
  } catch (...) {
    MLOG_ERROR(lg(), "position_editor.{} failed for {}: unknown error", op_name, text::id8(signal_id));
    return failure("Unexpected error: unknown error");
  }
}

// --- Shared steps -------------------------------------------------------------------

std::optional<broker::Contract> PositionEditor::_get_contract_for_trade(const Json& trade) {
  std::string symbol = text_field(trade, "symbol");
  if (symbol.empty()) symbol = "SPXW";
  const std::string expiry = text_field(trade, "expiry");
  const auto strike = number_field(trade, "strike");
  const std::string right = text::to_upper(text::trim(text_field(trade, "right")));
  if (expiry.empty() || !strike || !(*strike > 0) || !in({"CALL", "PUT", "C", "P"}, right)) return std::nullopt;
  auto contract = _bridge.qualify_contract(symbol, expiry, *strike, right);
  if (!contract.ok()) return std::nullopt;
  return *contract;
}

// A side other than "tp" is built as a stop-loss. The order reference carries the suffix "tp_edit"
// or "sl_edit" after the signal id.
broker::Order PositionEditor::_build_exit_order(const Json& trade, const std::string& side, double price, int qty,
                                                const std::string& oca_group) const {
  const std::string sid = text_field(trade, "signal_id");
  return build_exit_order({side == "tp" ? ExitSide::tp : ExitSide::sl, price, qty, exit_order_ref(sid, side + "_edit"),
                           oca_group, true});
}

// One accepted status is not enough: an order can be accepted and then cancelled moments later. It
// has to be still accepted CONFIRM_HOLD_SEC after the first sighting, while a cancelled or
// inactive status ends the wait at once. A null trade is never confirmed.
bool PositionEditor::_wait_for_confirmation(const broker::TradePtr& trade, double timeout) {
  if (!trade) return false;
  const double window = std::max(MIN_CONFIRM_WINDOW_SEC, timeout);
  const double start = _clock.monotonic();
  std::optional<double> first_confirmed;
  auto status_now = [&]() -> std::optional<std::string> {
    try {
      return trade->status();
    } catch (...) {
      // Polled: an unreadable status is no answer yet, the window decides.
      return std::nullopt;
    }
  };
  while (_clock.monotonic() - start < window) {
    if (auto s = status_now()) {
      if (in({"Cancelled", "ApiCancelled", "Inactive"}, *s)) return false;
      if (in({"Submitted", "PreSubmitted", "Filled"}, *s)) {
        const double t = _clock.monotonic();
        // The first sighting is kept even if a later poll reads nothing, so one unreadable status
        // does not restart the hold.
        if (!first_confirmed) first_confirmed = t;
        else if (t - *first_confirmed >= CONFIRM_HOLD_SEC) return true;
      }
    }
    _sleep_safe(CONFIRM_POLL_SEC);
  }
  // When the window runs out before the hold is complete, the last status alone decides. An order
  // accepted late in the window therefore still counts as confirmed.
  auto s = status_now();
  return s && in({"Submitted", "PreSubmitted", "Filled"}, *s);
}

// Pauses through the bridge while it is connected and has a client, otherwise on the clock. If the
// bridge throws part-way, the full time is spent again on the clock, so the pause can last longer
// than asked.
void PositionEditor::_sleep_safe(double seconds) {
  if (seconds <= 0) return;
  if (_bridge.connected() && _bridge.has_client()) {
    try {
      _bridge.sleep(seconds);
      return;
    } catch (...) {
      // The link went during the pause: the pause passes on the clock instead.
    }
  }
  _clock.sleep_for(seconds);
}

std::string PositionEditor::_new_oca_group(const std::string& signal_id) const {
  return new_exit_group_name(signal_id, static_cast<double>(_epoch()));
}

long long PositionEditor::_epoch() const { return static_cast<long long>(_clock.now()); }

// There are three outcomes: an order, a null with raised set (an exception), or a null with
// refused set (an error the bridge returned). Both strings are cleared first, so text from an
// earlier call cannot be mistaken for this one's.
broker::TradePtr PositionEditor::_place(const broker::Contract& contract, const broker::Order& order,
                                        std::string& raised, std::string& refused) {
  raised.clear();
  refused.clear();
  try {
    auto placed = _bridge.place_order(contract, order);
    if (placed.ok()) return *placed;
    refused = placed.error().message();
    if (refused.empty()) refused = bridge::kind_name(placed.error().kind);
    return nullptr;
  } catch (const std::exception& e) {
    raised = e.what();
    // Callers detect an exception by raised not being empty, so an exception without text still
    // needs some.
    if (raised.empty()) raised = "unknown error";
  } catch (...) {
    // The caller reports the refusal with this text.
    raised = "unknown error";
  }
  return nullptr;
}

// Throws when the cancel fails, which keeps the caller from placing a second SELL beside the old
// one. The returned flag tells _single_exit whether to wait for the order's end or just to pause.
bool PositionEditor::_cancel_old_exit(int order_id, const std::string& label) {
  try {
    auto cancel = _bridge.cancel_order_by_id(order_id);
    if (!cancel.ok()) throw PositionEditError("Failed to cancel " + label + ": " + cancel.error().message());
    return *cancel;
  } catch (const PositionEditError&) {
    // Rethrown untouched so that the handler below does not put "Failed to cancel" in front of it
    // a second time.
    throw;
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Cancel of old {} {} failed: {}", label, order_id, e.what());
    throw PositionEditError("Failed to cancel " + label + ": " + e.what());
  }
}

// A failed write is logged and not thrown. By the time _single_exit gets here the new order is
// confirmed at the broker, and an exception would report the edit as failed.
void PositionEditor::_write_row(const std::string& signal_id, const std::string& side, const Json& fields) {
  try {
    _db.update_trade_state(signal_id, TradeState::Monitoring, fields);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "DB update after {} edit failed for {}: {}", side, text::id8(signal_id), e.what());
  }
}

// --- Setting an exit ------------------------------------------------------------------

EditResult PositionEditor::_update_exit(const Json& trade, const std::string& side, const Json& new_price) {
  Plan p(trade, side);
  auto price = value::read_number(new_price);
  // A non-finite price ("inf" from the phone) would pass every comparison.
  if (!price || !std::isfinite(*price)) throw PositionEditError("Invalid " + p.SIDE + " price");
  if (!(*price > 0)) throw PositionEditError(p.SIDE + " price must be greater than 0");

  // The fill price, or the entry price if there is no fill, only serves the warnings below. A TP
  // at or under it, or an SL at or over it, is still accepted.
  auto fill = number_field(trade, "fill_price");
  if (!fill) fill = number_field(trade, "entry_price");
  if (fill && *fill > 0) {
    if (side == "tp" && *price <= *fill)
      MLOG_WARNING(lg(), "User-chosen TP ${} is at/below fill ${} for {} — accepting per user request",
                   text::py_float(*price), text::py_float(*fill), p.signal_id);
    if (side == "sl" && *price >= *fill)
      MLOG_WARNING(lg(), "User-chosen SL ${} is at/above fill ${} for {} — accepting per user request",
                   text::py_float(*price), text::py_float(*fill), p.signal_id);
  }

  // From here on the rounded price counts. The no-op check compares it with the stored one, so a
  // request that rounds to the current price leaves the working order alone.
  p.price = user_exit_price_on_grid(side == "tp" ? ExitSide::tp : ExitSide::sl, *price);

  auto stored = number_field(trade, side == "tp" ? "tp_price" : "sl_price");
  // The no-op needs an order id as well: with the same price but no order in the row, a new one is
  // placed.
  if (p.existing && stored && std::fabs(*stored - p.price) < NOOP_TOLERANCE) {
    MLOG_INFO(lg(), "No-op {} edit for {}: price ${} unchanged — skipping IB call", p.SIDE, p.id8,
              text::py_float(p.price));
    return Json{{"success", true},       {"side", side},        {"new_price", p.price},
                {"new_order_id", *p.existing}, {"old_order_id", *p.existing}, {"oca_group", p.oca_group},
                {"noop", true}};
  }

  auto contract = _get_contract_for_trade(trade);
  if (!contract) throw PositionEditError("Could not qualify contract at IB");
  p.contract = *contract;

  // fill_qty comes first because a partial close lowers it: after 2 of 5 are sold, the exit is
  // placed for 3. The requested quantity is used only when no positive fill is recorded.
  int qty = closer_detail::quantity_field(trade, "fill_qty");
  if (qty <= 0) qty = closer_detail::quantity_field(trade, "quantity_requested");
  if (qty <= 0) throw PositionEditError("Trade quantity is zero");
  p.qty = qty;

  // With only the other exit working, the new one has to join it. The single route is left with
  // two cases: this exit alone is in the row, or neither is.
  if (!p.existing && p.sibling) return _add_exit_with_sibling(p);
  // A pair moves as a pair even without a stored group: a replacement SELL
  // beside the still working other exit would be refused as uncovered after
  // the old one was already cancelled.
  if (p.existing && p.sibling) return _cancel_both_and_replace(p);
  return _single_exit(p);
}

EditResult PositionEditor::_single_exit(Plan& p) {
  const std::string group = p.oca_group.empty() ? _new_oca_group(p.signal_id) : p.oca_group;
  broker::Order order;
  // Built before the cancel, so that an order that cannot be built leaves the old exit working.
  try {
    order = _build_exit_order(p.trade, p.side, p.price, p.qty, group);
  } catch (const std::exception&) {
    throw PositionEditError("Failed to build exit order");
  }
  if (p.existing) {
    // A cancel not sent leaves the old exit working: a new one beside it would sell twice.
    if (_cancel_old_exit(*p.existing, p.SIDE)) {
      // The new exit goes out once the old one has ended at the broker: beside
      // it still working, or after it sold, the new one would sell more than is held.
      const int id = *p.existing;
      // An empty cause means the old order ended unsold. Otherwise the edit stops here, before the
      // new order goes out.
      const std::string cause = editor_detail::cancel_not_done(
          "Old " + p.SIDE + " order " + std::to_string(id), ExitService::await_ended(_bridge, _clock, {id})[id]);
      if (!cause.empty()) throw PositionEditError(cause);
    } else {
      _sleep_safe(CANCEL_SETTLE_SEC);
    }
  }
  std::string raised, refused;
  auto placed = _place(p.contract, order, raised, refused);
  // Checked before the null test, because an exception also returns null and its text would be
  // lost in the general message.
  if (!raised.empty()) throw PositionEditError("IB rejected " + p.SIDE + " order: " + raised);
  if (!placed) throw PositionEditError("IB did not return a trade object for " + p.SIDE + with_cause(refused));
  if (!_wait_for_confirmation(placed, CONFIRM_WAIT_SEC)) {
    const int id = placed->order_id();
    // The row will not name this order, so it is cancelled rather than left working unrecorded. A
    // cancel that throws is only logged, and the caller still gets the confirmation error.
    if (id > 0) {
      try {
        _bridge.cancel_order_by_id(id);
      } catch (...) {
        MLOG_WARNING(lg(), "Cancel of unconfirmed {} {} failed: {}", p.SIDE, id,
                     log::exception_message(std::current_exception()));
      }
    }
    throw PositionEditError("New " + p.SIDE + " did not confirm at IB");
  }
  const int new_id = placed->order_id();
  // Written only after the confirmation, so the row does not name an order the broker dropped.
  // Resetting the removed flag matters to the partial close, which skips exits the user removed. A
  // TP set to 3.5 leaves a reason starting with "user_edited_tp_to_3.50_at_".
  _write_row(p.signal_id, p.side,
             Json{{p.side + "_order_id", new_id},
                  {p.side + "_price", p.price},
                  {p.side + "_user_removed", 0},
                  {"oca_group", group},
                  {"reject_reason", "user_edited_" + p.side + "_to_" + text::fixed(p.price, 2) + "_at_" +
                                        std::to_string(_epoch())}});
  MLOG_INFO(lg(), "{} {} for {}: ${} (order {}, oca {})", p.SIDE, p.existing ? "updated" : "created", p.id8,
            text::fixed(p.price, 2), new_id, group);
  return Json{{"success", true},
              {"side", p.side},
              {"new_price", p.price},
              {"new_order_id", new_id},
              {"old_order_id", editor_detail::id_or_null(p.existing)},
              {"oca_group", group}};
}

// --- The exit editor of the lifecycle and the closer -------------------------------------

namespace {
// A result without a success field counts as failed.
ExitEditResult to_exit_result(const EditResult& r) {
  if (r.value("success", false)) return {true, ""};
  return {false, value::text_of(r.value("error", Json()))};
}
}  // namespace

// The price takes the same checks and rounding as a user's edit, so a bad one comes back as a
// failed result.
ExitEditResult PositionExitEditor::add_tp(const std::string& signal_id, double price) {
  return to_exit_result(_editor->add_tp(signal_id, price));
}

ExitEditResult PositionExitEditor::add_sl(const std::string& signal_id, double price) {
  return to_exit_result(_editor->add_sl(signal_id, price));
}

// The factory keeps references to locks and clock, so both have to outlive it and the editors it
// makes. Sharing one PositionLocks is what lets these edits and others on the same position
// exclude each other. These editors run without an OCA manager.
ExitEditorFactory position_editor_factory(PositionLocks& locks, Clock& clock) {
  return [&locks, &clock](IBBridge& bridge, LocalDB& db) -> std::unique_ptr<ExitEditor> {
    return std::make_unique<PositionExitEditor>(std::make_unique<PositionEditor>(bridge, db, locks, nullptr, clock));
  };
}

}  // namespace morvane::positions

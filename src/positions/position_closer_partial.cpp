// Partial close: sell part of a position, keep the rest open and protected.
#include <cmath>
#include <exception>

#include "positions/position_closer.h"
#include "positions/position_closer_internal.h"

namespace morvane::positions {

using namespace closer_detail;

namespace {

// Zero, a negative number, NaN or a field with no readable number all mean there is no exit to put
// back.
bool active_price(const Json& row, const char* key) {
  auto v = number_field(row, key);
  return v && *v > 0;
}

// For a total of 5 the text reads "between 1 and 4 (use full close for 5)": the last contract can
// only go through the full close.
std::string range_error(int total) {
  return "close_qty must be between 1 and " + std::to_string(total - 1) + " (use full close for " +
         std::to_string(total) + ")";
}

}  // namespace

// The 1e9 bound keeps the cast to int within range. So 2.0 becomes 2, while 2.5, NaN, infinity and
// 1e12 all become 0.
PartialCloseResult PositionCloser::close_partial(const std::string& signal_id, double close_qty,
                                                 const std::string& method, const std::string& initiated_by,
                                                 std::optional<double> wait_timeout,
                                                 std::optional<double> limit_price) {
  // A fractional count reaches the range refusal as 0.
  const int qty = std::isfinite(close_qty) && std::floor(close_qty) == close_qty && std::fabs(close_qty) < 1e9
                      ? static_cast<int>(close_qty)
                      : 0;
  // Row check, cancel, sale and re-placement run as one callable under the position lock. The
  // lambda captures by reference, so it has to finish before this call returns.
  return _under_position_lock(
      signal_id, [&] { return _close_partial_inner(signal_id, qty, method, initiated_by, wait_timeout, limit_price); });
}

// The order is: refuse, mark the row, cancel the exits, check the holding, sell, write the row,
// put the exits back. The row write has to precede the last step, because the editor refuses a row
// that still has close flags or is not in monitoring, and it takes the quantity from fill_qty.
PartialCloseResult PositionCloser::_close_partial_inner(const std::string& signal_id, int close_qty,
                                                        const std::string& method, const std::string& initiated_by,
                                                        std::optional<double> wait_timeout,
                                                        std::optional<double> limit_price) {
  const std::string id8 = text::id8(signal_id);
  Json trade;
  if (auto refused = _closable_row(signal_id, trade)) return *refused;
  const std::string state = state_of(trade);
  const std::string reason = text_field(trade, "reject_reason");
  // reject_reason also carries markers of running operations, so it is searched for them before
  // anything is changed.
  if (reason.find("closing_in_progress:") != std::string::npos || reason.find("split_in_progress:") != std::string::npos)
    return failure("Another operation is in progress: " + text::first_chars(reason, 60));
  const std::string cm = text::trim(text_field(trade, "close_method"));
  const std::string ci = text::trim(text_field(trade, "close_initiated_by"));
  if (!cm.empty() || !ci.empty())
    return failure("Close flags are set (method=" + cm + ", initiated_by=" + ci +
                   "). Wait for the current operation to complete or use full close.");
  if (state != "filled" && state != "monitoring") return failure("Cannot partial-close: state is '" + state + "'");
  const int total = quantity_field(trade, "fill_qty");
  if (total <= 0) return failure("No filled quantity to close");
  // At least one contract has to remain: with 3 held, 1 and 2 pass and 3 is refused; with 1 held,
  // every count is refused.
  if (close_qty < 1 || close_qty >= total) return failure(range_error(total));
  // Anything other than "market" is treated as a limit close. A missing limit price is passed on
  // to the order step; only a non-finite one is refused here.
  const std::string plain_method = method == "market" ? "market" : "limit";
  if (plain_method == "limit" && limit_price && !std::isfinite(*limit_price))
    return failure("Could not determine limit close price");

  const int remaining = total - close_qty;
  MLOG_INFO(lg(), "PARTIAL CLOSE {}: closing {} of {}, {} will remain", id8, close_qty, total, remaining);
  // All refusals of the request itself come before this mark, so a refused call does not leave the
  // row flagged as closing.
  mark_trade_closing(signal_id, initiated_by, "partial_" + plain_method);
  const auto tried = _cancel_under_edit_lock(trade, [&](const Json& row) {
    return _cancel_and_settle(row, "Exit cancel did not settle for " + id8 + " partial close; extended wait", "");
  });
  // The exits to put back, from the row as the lock found it (an edit may have just moved one).
  const Json tp_price = trade.value("tp_price", Json());
  const Json sl_price = trade.value("sl_price", Json());
  // An exit counts as active by its stored price, not by an order id, so one with a price but no
  // working order is placed too, unless the user removed it.
  const bool tp_active = active_price(trade, "tp_price");
  const bool sl_active = active_price(trade, "sl_price");
  const bool tp_removed = value::truthy(trade.value("tp_user_removed", Json()));
  const bool sl_removed = value::truthy(trade.value("sl_user_removed", Json()));

  Holding holding = _bridge_ready() ? _broker_holding_confirmed(trade) : Holding::unknown;
  // An exit may fill while it is being cancelled. Nothing is left to sell or protect then, so the
  // row is closed without an exit price and no exits go back.
  if (holding == Holding::gone) {
    _ensure_exits_dead(signal_id, tried);
    _close_row(signal_id, Json(), "closed_during_partial_cancel", plain_method, initiated_by);
    return Json{{"success", true}, {"note", "Position closed during TP/SL cancel"}};
  }

  // With the bridge ready, an unreadable holding stops the sale, since selling contracts no longer
  // held would open a short. That failure still runs through the restore path below.
  CloseResult r = holding == Holding::unknown && _bridge_ready()
                      ? failure("Could not read IB positions")
                      : _place_close_order(trade, plain_method, close_qty, wait_timeout, limit_price);
  _ensure_exits_dead(signal_id, tried);
  const auto fill_price = number_field(trade, "fill_price");
  // Bought at 2.00 and sold at 2.50, 3 contracts give 0.50 * 3 * 100 = 150.00. Without a usable
  // exit or fill price the result is 0.0, so zero can also mean unknown.
  auto pnl_of = [&](const Json& exit, int qty) {
    auto e = value::read_number(exit);
    // Dollars to the cent, as the marker shows them.
    if (e && std::isfinite(*e) && *e != 0 && fill_price && *fill_price > 0)
      return text::round_cents((*e - *fill_price) * qty * 100.0);
    return 0.0;
  };
  // Selling 2 of 5 at 2.50 with a gain of 100 gives
  // "partial_close:2of5:exit$2.50:pnl$100.00:remaining=3".
  auto marker = [&](int closed, const Json& exit, double pnl) {
    auto e = value::read_number(exit);
    return "partial_close:" + std::to_string(closed) + "of" + std::to_string(total) + ":exit$" +
           money2(e && std::isfinite(*e) ? *e : 0.0) + ":pnl$" + money2(pnl) +
           ":remaining=" + std::to_string(total - closed);
  };
  Json cleared_exits{{"close_method", ""}, {"close_initiated_by", ""}};
  if (!tried.empty()) cleared_exits["oca_group"] = nullptr;
  // Only ids that were tried for cancel are blanked. An id left in the row makes the editor see an
  // existing order, and an unchanged price then ends as a no-op instead of a new order.
  for (int id : tried) {
    if (whole_field(trade, "tp_order_id") == id) cleared_exits["tp_order_id"] = nullptr;
    if (whole_field(trade, "sl_order_id") == id) cleared_exits["sl_order_id"] = nullptr;
  }

  if (!r.value("success", false)) {
    std::string error = r.contains("error") ? value::text_of(r["error"]) : "unknown";
    // If 3 of 5 were asked for and 1 sold before the timeout, sold is 1 and the row goes on with
    // 4. The result still reports success as false, with the P&L of the sold part added.
    const int sold = r.value("partial", false) ? r.value("filled_qty", 0) : 0;
    if (sold > 0 && sold < total) {
      // The timed-out sale sold part of close_qty: the row keeps only what is still held.
      Json exit = r.value("fill_price", Json());
      double pnl = pnl_of(exit, sold);
      Json fields = cleared_exits;
      fields["fill_qty"] = total - sold;
      fields["reject_reason"] = marker(sold, exit, pnl);
      _db.update_trade_state(signal_id, TradeState::Monitoring, fields);
      MLOG_ERROR(lg(), "Partial close SELL for {} timed out after {} of {}: {} remain, TP/SL re-placed for them", id8,
                 sold, close_qty, total - sold);
      reapply_exit_orders(signal_id, total - sold, tp_price, sl_price, tp_active, sl_active, tp_removed, sl_removed);
      r["partial_pnl"] = pnl;
      return r;
    }
    MLOG_ERROR(lg(), "Partial close SELL failed for {}: {}. Re-placing TP/SL at original qty.", id8, error);
    // Nothing is recorded as sold here, so fill_qty stays out of the update and the exits return
    // at the full quantity.
    Json fields = cleared_exits;
    fields["reject_reason"] = "partial_close_failed:" + text::first_chars(error, 80);
    _db.update_trade_state(signal_id, TradeState::Monitoring, fields);
    reapply_exit_orders(signal_id, total, tp_price, sl_price, tp_active, sl_active, tp_removed, sl_removed);
    return r;
  }

  Json exit = r.value("fill_price", Json());
  double pnl = pnl_of(exit, close_qty);
  Json fields{{"fill_qty", remaining},
              {"tp_order_id", nullptr},
              {"sl_order_id", nullptr},
              {"oca_group", nullptr},
              {"close_method", ""},
              {"close_initiated_by", ""},
              {"reject_reason", marker(close_qty, exit, pnl)}};
  _db.update_trade_state(signal_id, TradeState::Monitoring, fields);
  reapply_exit_orders(signal_id, remaining, tp_price, sl_price, tp_active, sl_active, tp_removed, sl_removed);
  auto e = value::read_number(exit);
  MLOG_INFO(lg(), "PARTIAL CLOSE DONE {}: closed {} @ ${}, P&L ${}, {} remaining with TP/SL re-placed", id8,
            close_qty, money2(e && std::isfinite(*e) ? *e : 0.0), money2(pnl), remaining);
  return Json{{"success", true},
              {"partial", true},
              {"fill_price", exit},
              {"closed_qty", close_qty},
              {"remaining_qty", remaining},
              {"partial_pnl", pnl}};
}

// qty only feeds the log lines; the order size comes from the row's fill_qty, which callers must
// have written first. Failures are logged and not returned, so the close result does not show
// them.
void PositionCloser::reapply_exit_orders(const std::string& signal_id, int qty, const Json& tp_price,
                                         const Json& sl_price, bool tp_was_active, bool sl_was_active,
                                         bool tp_removed, bool sl_removed) {
  const std::string id8 = text::id8(signal_id);
  try {
    // Thrown so that a missing editor ends in the same critical log line as other exceptions.
    if (!_services.editors) throw std::runtime_error("no position editor available");
    auto editor = _services.editors(_bridge, _db);
    if (!editor) throw std::runtime_error("no position editor available");
    auto replace = [&](const char* side, const char* placed_as, const Json& price_value, bool active,
                       bool removed, auto add) {
      if (!active || removed) return;
      auto price = value::read_number(price_value);
      if (!price || !(*price > 0)) return;
      ExitEditResult r = add(*price);
      if (r.success)
        MLOG_INFO(lg(), "{} re-placed for {}: SELL {}x {}${}", side, id8, qty, placed_as, money2(*price));
      else
        MLOG_ERROR(lg(), "{} re-place FAILED for {}: {}", side, id8, r.error);
    };
    // TP goes first. Once its id is in the row, the SL that follows finds it as a sibling and is
    // added beside it.
    replace("TP", "@ ", tp_price, tp_was_active, tp_removed, [&](double p) { return editor->add_tp(signal_id, p); });
    replace("SL", "trigger @ ", sl_price, sl_was_active, sl_removed,
            [&](double p) { return editor->add_sl(signal_id, p); });
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "CRITICAL: Failed to re-place TP/SL after partial close for {}: {}. Position is UNPROTECTED.",
               id8, e.what());
  }
}

}  // namespace morvane::positions

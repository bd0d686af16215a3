// The editor's paths that touch both exits of a position: adding one beside
// the other, moving one of a pair, putting one back after a failure, and
// removing one (with the re-placement of a sibling the broker took down).
#include <exception>
#include <vector>

#include "bridge/ib_bridge.h"
#include "common/text_format.h"
#include "execution/exit_orders.h"
#include "positions/position_closer_internal.h"
#include "positions/position_editor.h"
#include "positions/position_editor_internal.h"
#include "storage/local_db.h"

namespace morvane::positions {

using closer_detail::text_field;
using editor_detail::cancel_not_done;
using editor_detail::order_id_field;
using editor_detail::failure;
using editor_detail::id_or_null;
using editor_detail::lg;
using editor_detail::with_cause;

namespace {

// True when an order with this status is taken as no longer working. Filled counts here beside the
// cancelled states, and so does an empty text, which the log shows as "not found"; any other
// status, such as Submitted, counts as alive.
bool is_gone_status(const std::string& s) {
  return s.empty() || s == "Cancelled" || s == "ApiCancelled" || s == "Inactive" || s == "Filled";
}

}  // namespace

// Best-effort put-back of one exit, which may be either side, at the price and group the caller
// gives. It does not wait for the broker's confirmation and hands back no order id; the outcome
// shows only in the log.
void PositionEditor::_restore_sibling(const Plan& p, const std::string& side, double price,
                                      const std::string& oca_group) {
  const std::string SIDE = text::to_upper(side);
  try {
    auto order = _build_exit_order(p.trade, side, price, p.qty, oca_group);
    std::string raised, refused;
    auto placed = _place(p.contract, order, raised, refused);
    // _place reports its failures instead of throwing them, so they are turned into exceptions
    // here and end in the same catch as a failed build.
    if (!raised.empty()) throw std::runtime_error(raised);
    if (!placed) throw std::runtime_error("IB did not return a trade object" + with_cause(refused));
    MLOG_INFO(lg(), "Restored sibling {} for {}", SIDE, p.id8);
  } catch (const std::exception& e) {
    // Nothing is rethrown: callers run this while another failure is on its way to the user, and
    // an exception from here would replace that error.
    MLOG_ERROR(lg(), "CRITICAL: Failed to restore sibling {} for {}: {}. Position may have no {} protection!", SIDE,
               p.id8, e.what(), SIDE);
  }
}

// Expects p.sibling_price, p.contract and p.qty to be set; the price is dereferenced unchecked.
// Failures end in a warning and an empty result rather than an exception, because by now the main
// change at the broker stands and the caller still has to record it.
std::optional<int> PositionEditor::_replace_sibling(const Plan& p, const std::string& group) {
  try {
    auto order = _build_exit_order(p.trade, p.other_side, *p.sibling_price, p.qty, group);
    std::string raised, refused;
    auto placed = _place(p.contract, order, raised, refused);
    if (!raised.empty()) throw std::runtime_error(raised);
    if (!refused.empty()) throw std::runtime_error(refused);
    // The null test must come before the wait. A positive id is required because the caller writes
    // it to the row, where order_id_field reads anything else as absent.
    if (placed && _wait_for_confirmation(placed, CONFIRM_WAIT_SEC) && placed->order_id() > 0)
      return placed->order_id();
    MLOG_WARNING(lg(), "Sibling {} re-placement did not confirm for {}. Position has {} but no {} protection!",
                 p.OTHER, p.id8, p.SIDE, p.OTHER);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed to re-place sibling {} for {}: {}. Position has {} but no {} protection!", p.OTHER,
                 p.id8, e.what(), p.SIDE, p.OTHER);
  }
  return std::nullopt;
}

// The caller must have seen the old exits end before calling this. On each failure put_back runs
// once and the error is thrown afterwards, so by the time the user sees the message the put-back
// has been tried.
int PositionEditor::_place_new_of_pair(const Plan& p, const std::string& group, const std::string& build_error,
                                       const std::string& restoring, const std::function<void()>& put_back) {
  // Returns the error instead of throwing it, so each failure reads as "throw fail(...)"; put_back
  // has finished before the throw happens.
  auto fail = [&](const std::string& error) {
    put_back();
    return PositionEditError(error);
  };
  broker::Order order;
  try {
    order = _build_exit_order(p.trade, p.side, p.price, p.qty, group);
  } catch (const std::exception&) {
    // The cause from the builder is dropped; the caller's fixed text becomes the result's error.
    throw fail(build_error);
  }
  std::string raised, refused;
  auto placed = _place(p.contract, order, raised, refused);
  if (!raised.empty()) throw fail("IB rejected new " + p.SIDE + " order: " + raised);
  if (!placed) throw fail("IB did not return a trade object for " + p.SIDE + with_cause(refused));
  // An order that did not confirm in time may still become active later. It is cancelled before
  // the old exits go back, since both together could sell more than is held. Without a positive id
  // there is nothing to address a cancel to.
  if (!_wait_for_confirmation(placed, CONFIRM_WAIT_SEC)) {
    if (placed->order_id() > 0) {
      try {
        _bridge.cancel_order_by_id(placed->order_id());
      } catch (...) {
        // An exception from the cancel is only logged, so that the put-back below still runs.
        MLOG_WARNING(lg(), "Cancel of unconfirmed {} {} failed: {}", p.SIDE, placed->order_id(),
                     log::exception_message(std::current_exception()));
      }
    }
    throw fail("New " + p.SIDE + " did not confirm at IB — " + restoring);
  }
  return placed->order_id();
}

// The sibling cannot simply stay: both exits have to share one new OCA group, so it is cancelled
// and placed again. The new exit goes first because its failure can still be undone by restoring
// the sibling. If the sibling then fails to come back, the edit still succeeds and
// sibling_order_id is null.
EditResult PositionEditor::_add_exit_with_sibling(Plan& p) {
  // Checked before the cancel, because the row's price is what the sibling is rebuilt from; once
  // it is cancelled, a missing price would leave nothing to restore.
  if (!p.sibling_price)
    throw PositionEditError("Cannot add " + p.SIDE + ": sibling " + p.OTHER + " has no price in DB");
  const std::string group = _new_oca_group(p.signal_id);
  try {
    // Not sent leaves the sibling working: the new pair beside it would sell twice.
    auto cancel = _bridge.cancel_order_by_id(*p.sibling);
    // Only an error stops here. A cancel that found nothing to cancel goes on as well, and the
    // wait below judges the order by how it ended.
    if (!cancel.ok()) throw std::runtime_error(cancel.error().message());
  } catch (const std::exception& e) {
    throw PositionEditError("Failed to cancel sibling " + p.OTHER + " order " + std::to_string(*p.sibling) + ": " +
                            e.what());
  }
  // The new pair goes out once the sibling has ended at the broker: beside it
  // still working, or after it sold, the pair would sell more than is held.
  const std::string cause =
      cancel_not_done("Sibling " + p.OTHER + " order " + std::to_string(*p.sibling),
                      ExitService::await_ended(_bridge, _clock, {*p.sibling})[*p.sibling]);
  // Thrown without restoring the sibling: it either sold or may still be working, and a second
  // copy could sell again.
  if (!cause.empty()) throw PositionEditError(cause);

  const int new_id = _place_new_of_pair(p, group, "Failed to build new exit order", "restoring sibling",
                                        [&] { _restore_sibling(p, p.other_side, *p.sibling_price, group); });
  const auto sibling_id = _replace_sibling(p, group);

  // Setting the user_removed flag to 0 undoes the mark that _remove_exit leaves when the user
  // takes this exit off.
  Json fields{{p.side + "_order_id", new_id},
              {p.side + "_price", p.price},
              {p.side + "_user_removed", 0},
              {"oca_group", group}};
  if (sibling_id) fields[p.other_side + "_order_id"] = *sibling_id;
  // The audit marker goes into reject_reason although the edit succeeded. A take-profit added at
  // 12.5 gives "user_added_tp_at_12.50_replaced_oca_" followed by the epoch.
  fields["reject_reason"] =
      "user_added_" + p.side + "_at_" + text::fixed(p.price, 2) + "_replaced_oca_" + std::to_string(_epoch());
  _write_row(p.signal_id, p.side, fields);
  MLOG_INFO(lg(), "{} added for {} at ${} beside {} (order {}, sibling {}, oca {})", p.SIDE, p.id8,
            text::fixed(p.price, 2), p.OTHER, new_id, sibling_id ? std::to_string(*sibling_id) : "none", group);
  return Json{{"success", true},
              {"side", p.side},
              {"new_price", p.price},
              {"new_order_id", new_id},
              {"sibling_order_id", id_or_null(sibling_id)},
              {"oca_group", group}};
}

EditResult PositionEditor::_cancel_both_and_replace(Plan& p) {
  if (!p.sibling_price)
    throw PositionEditError("Cannot modify " + p.SIDE + ": sibling " + p.OTHER + " has no price in DB");
  const std::string group = _new_oca_group(p.signal_id);
  // Both cancels go out before anything is placed: an old exit still working
  // beside the new pair would sell the position twice.
  const bool existing_sent = _cancel_old_exit(*p.existing, p.SIDE);
  bool sibling_sent = false;
  try {
    sibling_sent = _cancel_old_exit(*p.sibling, p.OTHER);
  } catch (const PositionEditError&) {
    // The other exit still works in the row's group: the one just cancelled goes back beside it.
    if (existing_sent && p.stored_price) _restore_sibling(p, p.side, *p.stored_price, p.oca_group);
    throw;
  }
  // The new pair goes out once both old exits have ended at the broker.
  std::vector<int> sent;
  if (existing_sent) sent.push_back(*p.existing);
  if (sibling_sent) sent.push_back(*p.sibling);
  // Neither cancel went out, since the broker had nothing left to cancel, so there is no order
  // whose end could be awaited and a fixed pause takes its place.
  if (sent.empty()) {
    _sleep_safe(CANCEL_BOTH_SETTLE_SEC);
  } else {
    // One call waits for both orders, and the outcomes are looked up by id. The sold test covers
    // both before either is tested for having ended, so a sale of the second is reported ahead of
    // a first that is merely still pending.
    auto ended = ExitService::await_ended(_bridge, _clock, sent);
    auto fail = [&](int id, const char* left) {
      const std::string& SIDE = id == *p.existing ? p.SIDE : p.OTHER;
      const std::string cause = cancel_not_done("Old " + SIDE + " order " + std::to_string(id), ended[id]);
      // The remark on what was left undone goes to the log only; the user's error text is the bare
      // cause.
      MLOG_WARNING(lg(), "{} for {}: {}", cause, p.id8, left);
      return PositionEditError(cause);
    };
    // One that sold took the position or part of it: exits put back at the
    // trade's size would sell more than is left.
    for (int id : sent)
      if (ended[id].sold) throw fail(id, "nothing put back, position_tracker will reconcile");
    // One still on its way out: an exit put back beside it would sell twice.
    for (int id : sent)
      if (!ended[id].final) throw fail(id, "nothing put back beside it, position_tracker will repair");
  }

  const int new_id =
      _place_new_of_pair(p, group, "Failed to build " + p.SIDE + " order", "restoring original exits", [&] {
        // The moved exit can go back only if the row held its old price, while the sibling's price
        // was checked at the top. Both are put back in the new group, so they still form a pair.
        if (p.stored_price) _restore_sibling(p, p.side, *p.stored_price, group);
        _restore_sibling(p, p.other_side, *p.sibling_price, group);
      });
  const auto sibling_id = _replace_sibling(p, group);

  Json fields{{p.side + "_order_id", new_id},
              {p.side + "_price", p.price},
              {p.side + "_user_removed", 0},
              {"oca_group", group}};
  if (sibling_id) fields[p.other_side + "_order_id"] = *sibling_id;
  // A stop-loss moved to 3.2 is marked "user_edited_sl_to_3.20_cancel_both_replace_" followed by
  // the epoch.
  fields["reject_reason"] = "user_edited_" + p.side + "_to_" + text::fixed(p.price, 2) + "_cancel_both_replace_" +
                            std::to_string(_epoch());
  _write_row(p.signal_id, p.side, fields);
  MLOG_INFO(lg(), "{} moved for {} to ${} (order {}, sibling {} {}, oca {})", p.SIDE, p.id8, text::fixed(p.price, 2),
            new_id, p.OTHER, sibling_id ? std::to_string(*sibling_id) : "none", group);
  return Json{{"success", true},
              {"side", p.side},
              {"new_price", p.price},
              {"new_order_id", new_id},
              {"old_order_id", *p.existing},
              {"sibling_order_id", id_or_null(sibling_id)},
              {"oca_group", group}};
}

// --- Removing an exit -------------------------------------------------------------------

EditResult PositionEditor::_remove_exit(const Json& trade, const std::string& side) {
  // The row is written last, after the broker work, so an error thrown on the way leaves it as it
  // was. The plan's contract and quantity are set further down, and only when the sibling has to
  // be placed again.
  Plan p(trade, side);
  if (!p.existing) throw PositionEditError("No " + p.SIDE + " to remove");
  const int id = *p.existing;

  std::string warning;
  // A missing take-profit does not block the removal; the text travels back in the result's
  // warning, which is otherwise empty.
  if (side == "sl" && !order_id_field(trade, "tp_order_id")) {
    warning = "Position has no SL";
    MLOG_WARNING(lg(), "Removing SL from {} with no TP: the position has no downside protection and relies on a "
                       "manual or 0DTE close", p.id8);
  }

  bool sent = false;
  try {
    auto cancel = _bridge.cancel_order_by_id(id);
    // Not sent is not "already gone": the order may still work.
    if (!cancel.ok()) throw PositionEditError("Failed to cancel " + p.SIDE + ": " + cancel.error().message());
    sent = *cancel;
  } catch (const PositionEditError&) {
    // PositionEditError is itself a std::exception, so without this earlier catch the handler
    // below would put the "Failed to cancel" prefix on the message twice.
    throw;
  } catch (const std::exception& e) {
    throw PositionEditError("Failed to cancel " + p.SIDE + ": " + e.what());
  }
  if (sent) {
    // Removed only once it has ended at the broker. One that sold while its
    // cancel was pending took the position, and by OCA its sibling, with it:
    // neither the removal nor a re-placed sibling stands.
    const std::string cause = cancel_not_done("Old " + p.SIDE + " order " + std::to_string(id),
                                              ExitService::await_ended(_bridge, _clock, {id})[id]);
    if (!cause.empty()) throw PositionEditError(cause);
  } else {
    std::string status;
    try {
      status = _bridge.get_order_status(id).value_or("");
    } catch (const std::exception&) {
      throw PositionEditError("IB did not cancel " + p.SIDE + " order " + std::to_string(id));
    }
    // No cancel was sent, so the order's status decides. One still reported as Submitted, for
    // example, stops the removal before the row is touched.
    if (!is_gone_status(status))
      throw PositionEditError("IB did not cancel " + p.SIDE + " order " + std::to_string(id) + " (status=" + status +
                              ")");
    MLOG_INFO(lg(), "{} order {} for {} already gone ({}); removing", p.SIDE, id, p.id8,
              status.empty() ? "not found" : status);
    _sleep_safe(CANCEL_SETTLE_SEC);
  }

  // Null clears the id and price of the removed side only; the sibling's price stays on the row
  // even if its order id is cleared below.
  Json fields{{side + "_order_id", Json()},
              {side + "_price", Json()},
              {side + "_user_removed", 1},
              {"reject_reason", "user_removed_" + side + "_at_" + std::to_string(_epoch())}};
  bool sibling_restored = false;
  // Cancelling one order of an OCA group can take the other down with it, so the sibling is looked
  // at only after the removed exit has been dealt with.
  if (p.sibling) {
    bool alive = false;
    try {
      auto status = _bridge.get_order_status(*p.sibling);
      if (status.ok()) {
        alive = !is_gone_status(*status);
      } else {
        // Unread is not killed: a sibling re-placed beside a working one would sell twice.
        MLOG_WARNING(lg(), "Status of sibling {} order {} for {} unreadable ({}): leaving it on the row", p.OTHER,
                     *p.sibling, p.id8, status.error().message());
        alive = true;
      }
    } catch (...) {
      MLOG_WARNING(lg(), "Status of sibling {} order {} for {} unreadable ({}): leaving it on the row", p.OTHER,
                   *p.sibling, p.id8, log::exception_message(std::current_exception()));
      alive = true;
    }
    if (!alive) {
      MLOG_WARNING(lg(),
                   "OCA cascade detected for {}: sibling {} order {} was killed when {} was removed. Re-placing "
                   "sibling as standalone.",
                   p.id8, p.OTHER, *p.sibling, p.SIDE);
      std::optional<int> new_id;
      std::string group;
      if (p.sibling_price) {
        int qty = closer_detail::quantity_field(trade, "fill_qty");
        // The filled quantity is preferred, being what is held; a fill_qty of 0 with
        // quantity_requested 5 gives 5.
        if (qty <= 0) qty = closer_detail::quantity_field(trade, "quantity_requested");
        std::optional<broker::Contract> contract;
        try {
          contract = _get_contract_for_trade(trade);
        } catch (const std::exception& e) {
          // A failed contract lookup does not undo the removal; the contract stays empty, the
          // re-placement is skipped and the sibling's id is cleared from the row.
          MLOG_WARNING(lg(), "Contract for {} re-placement of {} failed: {}", p.OTHER, p.id8, e.what());
        }
        if (contract && qty > 0) {
          p.contract = *contract;
          p.qty = qty;
          group = _new_oca_group(p.signal_id);
          new_id = _replace_sibling(p, group);
        }
      }
      if (new_id) {
        fields[p.other_side + "_order_id"] = *new_id;
        fields["oca_group"] = group;
        sibling_restored = true;
      } else {
        // The old sibling order is dead and no replacement was confirmed, so the row must not go
        // on naming it.
        fields[p.other_side + "_order_id"] = Json();
      }
    }
  } else {
    // With no sibling there is nothing left to link. When a sibling is still alive the row keeps
    // its group, because that order still belongs to it.
    fields["oca_group"] = Json();
  }
  _write_row(p.signal_id, side, fields);
  MLOG_INFO(lg(), "{} removed for {} (order {}{})", p.SIDE, p.id8, id, sibling_restored ? ", sibling re-placed" : "");
  return Json{{"success", true},
              {"side", side},
              {"removed_order_id", id},
              {"sibling_restored", sibling_restored},
              {"warning", warning}};
}

}  // namespace morvane::positions

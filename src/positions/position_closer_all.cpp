// Close All: flatten every open trade at once.
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "bridge/ib_bridge.h"
#include "positions/position_closer.h"
#include "positions/position_closer_internal.h"

namespace morvane::positions {

using namespace closer_detail;

namespace {

// Goes into each closing mark, failure record and row closure made here, and names the canceller
// to the queue.
const char* const ALL_BY = "user_close_all";
const char* const ALL_METHOD = "market";
const char* const DISCONNECT_TEXT =
    "IB disconnected during Close All — TP/SL cancelled but positions not closed. Reconnect and retry immediately.";

Json all_result(bool success, int closed, int failed, double pnl) {
  return Json{{"success", success}, {"closed", closed}, {"failed", failed}, {"total_pnl", pnl}};
}

// A missing or null error gives the fallback, so the failure text passed on is not blank for want
// of the field.
std::string error_of(const Json& r, const std::string& fallback) {
  return r.contains("error") && !r["error"].is_null() ? value::text_of(r["error"]) : fallback;
}

}  // namespace

// What one Close All holds and has learnt so far.
struct PositionCloser::AllRun {
  // Filled as each lock is taken. The shared pointer keeps a lock alive even if its map entry is
  // dropped during the run.
  std::vector<std::pair<std::string, std::shared_ptr<CloseLock>>> held;
  // Trades this run has marked as closing. The exit cancel pass and the failure records of triage
  // go by this set.
  std::set<std::string> marked;
  // Exit order ids per trade, kept from the cancel step so they can be checked again after the
  // sales.
  std::map<std::string, std::vector<int>> tried;
};

// Runs the whole close under the Close All lock. The run record lives out here so that position
// locks already taken are still released when the inner step raises.
CloseAllResult PositionCloser::close_all(bool activate_kill_switch) {
  if (!_locks.close.all().try_lock()) {
    Json r = all_result(false, 0, 0, 0.0);
    r["error"] = "Close All already in progress";
    return r;
  }
  AllRun run;
  CloseAllResult result;
  try {
    result = _close_all_locked(activate_kill_switch, run);
  } catch (const std::exception& e) {
    result = all_result(false, 0, 0, 0.0);
    result["error"] = e.what();
  }
  // Every position lock is freed before any clean-up starts, so a clean-up that fails cannot keep
  // another position locked.
  for (auto& [sid, lock] : run.held) lock->unlock();
  for (auto& [sid, lock] : run.held) {
    try {
      _drop_entry_if_finished(sid);
    } catch (const std::exception& e) {
      MLOG_WARNING(lg(), "Close lock clean-up failed for {}: {}", text::id8(sid), e.what());
    }
  }
  // Released last: other close paths are refused until this run has let go of its positions and
  // tidied their entries.
  _locks.close.all().unlock();
  return result;
}

// Works in phases over one list of open trades: lock and mark, cancel exits, pause, triage each
// row, sell what the broker still holds, then check the exits again. Raised errors go to
// close_all, which owns the unlocking.
CloseAllResult PositionCloser::_close_all_locked(bool activate_kill_switch, AllRun& run) {
  if (activate_kill_switch) {
    if (_services.settings)
      _services.settings->set("kill_switch", true);
    else
      MLOG_WARNING(lg(), "Close All asked for the kill switch, but no settings store was given");
  }
  const LocalDB::Rows trades = _db.get_open_trades();
  if (trades.empty()) {
    Json r = all_result(true, 0, 0, 0.0);
    r["message"] = "No open positions";
    return r;
  }
  MLOG_INFO(lg(), "CLOSE ALL: {} open trades", trades.size());

  // Holds skipped, failed and sold trades; the final counts come from this list alone.
  Json outcomes = Json::array();
  std::set<std::string> skipped;
  std::set<std::string> running;
  for (const auto& t : trades) {
    const std::string sid = text_field(t, "signal_id");
    auto lock = close_lock(sid);
    // The wait applies per position, so four busy trades can add about four seconds. A skipped
    // trade is left untouched by the later phases and counts as failed.
    if (!lock->lock_for(_clock, CLOSE_ALL_LOCK_WAIT_SEC)) {
      skipped.insert(sid);
      outcomes.push_back(
          Json{{"success", false}, {"error", "Position already being closed elsewhere"}, {"signal_id", sid}});
      continue;
    }
    // Recorded before anything else can raise, so close_all will unlock it.
    run.held.emplace_back(sid, lock);
    if (_execution_running(sid)) {
      // Its own repricing would send a new BUY behind a cancel made here: stop it through the queue.
      running.insert(sid);
      bool accepted = false;
      // The pointer needs no test here, because without a queue no execution is seen running. The
      // answer is only logged; triage waits for the execution to end either way.
      _services.queue->with([&](QueueView& q) { accepted = q.cancel_signal_by_id(sid, ALL_BY); });
      MLOG_INFO(lg(), "CLOSE ALL: asked the running execution of {} to cancel (accepted={})", text::id8(sid),
                text::py_bool(accepted));
    }
    // Rows without a fill stay unmarked: a running execution's later writes must not be refused.
    if (is_open_position_state(state_of(t))) {
      mark_trade_closing(sid, ALL_BY, ALL_METHOD);
      run.marked.insert(sid);
    }
  }

  // Exits are cancelled for all trades before any is sold, so one shared pause serves them all:
  // five trades cost one 3-second wait, not five.
  for (const auto& t : trades) {
    const std::string sid = text_field(t, "signal_id");
    if (skipped.count(sid) || !run.marked.count(sid)) continue;
    try {
      // A copy, because the cancel replaces it with the row as it stands under the edit lock,
      // while the listed rows are const.
      Json row = t;
      run.tried[sid] = _cancel_under_edit_lock(row, [&](const Json& r) { return cancel_exit_orders(r); });
    } catch (const std::exception& e) {
      MLOG_WARNING(lg(), "Failed cancelling exits for {}: {}", text::id8(sid), e.what());
    }
  }
  pause(CLOSE_ALL_CANCEL_PAUSE_SEC);

  if (!_bridge_ready()) {
    MLOG_ERROR(lg(), "CRITICAL: IB disconnected during Close All after cancelling TP/SL. Waiting for reconnect up to "
                     "30 seconds.");
    // Sleeps on the clock, as there is no live bridge to wait through. At one look every 2
    // seconds, 30 seconds allow about 15 looks.
    const double deadline = _clock.monotonic() + RECONNECT_WAIT_SEC;
    while (!_bridge.connected() && _clock.monotonic() < deadline) _clock.sleep_for(RECONNECT_POLL_SEC);
    // Tested again because the loop also ends when the time runs out.
    if (!_bridge_ready()) {
      MLOG_ERROR(lg(), "{}", DISCONNECT_TEXT);
      for (const auto& sid : run.marked) _mark_close_failure(sid, ALL_BY, ALL_METHOD, DISCONNECT_TEXT);
      Json r = all_result(false, 0, static_cast<int>(trades.size()), 0.0);
      r["error"] = DISCONNECT_TEXT;
      return r;
    }
    MLOG_INFO(lg(), "IB reconnected during Close All wait — continuing");
  }

  // Triage. Rows whose execution ran are taken as they stand once it ended.
  std::vector<Json> sale;
  // Ends a trade as failed. Only a marked row is written to; an unmarked one may still belong to a
  // running execution, so it gets an outcome and nothing more.
  auto fail_outcome = [&](const std::string& sid, const std::string& error) {
    if (run.marked.count(sid)) {
      _mark_close_failure(sid, ALL_BY, ALL_METHOD, error);
      _clear_close_in_progress_marker(sid);
    }
    outcomes.push_back(Json{{"success", false}, {"error", error}, {"signal_id", sid}});
  };
  for (const auto& listed : trades) {
    const std::string sid = text_field(listed, "signal_id");
    if (skipped.count(sid)) continue;
    Json t = listed;
    if (running.count(sid)) {
      // The deadline starts anew for each such trade, so two stuck executions can hold the run for
      // about a minute.
      const double deadline = _clock.monotonic() + EXECUTION_END_WAIT_SEC;
      while (_execution_running(sid) && _clock.monotonic() < deadline) _clock.sleep_for(EXECUTION_END_POLL_SEC);
      // The listed row predates the end of the execution, so its state and fill may be out of
      // date.
      auto now_row = _db.get_trade(sid);
      if (!now_row) continue;
      t = *now_row;
      if (_execution_running(sid)) {
        MLOG_WARNING(lg(), "CLOSE ALL: execution of {} still running after the cancel request", text::id8(sid));
        fail_outcome(sid, "Signal execution still running");
        continue;
      }
      if (is_open_position_state(state_of(t))) {
        // It filled before the cancel took: close it like any open position.
        mark_trade_closing(sid, ALL_BY, ALL_METHOD);
        run.marked.insert(sid);
        run.tried[sid] = _cancel_under_edit_lock(t, [&](const Json& r) { return cancel_exit_orders(r); });
        // This trade's exits may have been cancelled after the shared pause, so they get their own
        // wait before the sale.
        wait_for_exit_orders_to_settle(run.tried[sid]);
      }
    }
    const std::string state = state_of(t);
    if (is_terminal(state)) continue;
    if (state == "submitted" || state == "waiting_fill") {
      _cancel_pending_entry(t);
      continue;
    }
    if (!is_open_position_state(state)) {
      MLOG_INFO(lg(), "CLOSE ALL: {} has no fill (state={}) — left alone", text::id8(sid), state);
      continue;
    }
    // Only a confirmed holding is sold: selling contracts no longer held would open a short
    // position. An unreadable position therefore fails instead of being taken as held or gone.
    Holding h = _broker_holding_confirmed(t);
    if (h == Holding::held) {
      sale.push_back(t);
    } else if (h == Holding::gone) {
      // The position ended outside this run, so no exit price is known and none is stored.
      _close_row(sid, Json(), "external_close", ALL_METHOD, ALL_BY);
    } else {
      fail_outcome(sid, "Could not read IB positions");
    }
  }

  double total_pnl = 0.0;
  for (const auto& t : sale) {
    const std::string sid = text_field(t, "signal_id");
    CloseResult r = _place_close_order(t, ALL_METHOD);
    if (!r.value("success", false)) r = _retry_failed_sale(t, r);
    if (r.value("success", false)) {
      // Can be null: the retry reports success without a price when it finds the position already
      // gone.
      Json fill = r.value("fill_price", Json());
      total_pnl += _calc_pnl(t, fill);
      _close_row(sid, fill, "close_all", ALL_METHOD, ALL_BY);
    } else {
      _mark_close_failure(sid, ALL_BY, ALL_METHOD, error_of(r, "unknown"));
      _clear_close_in_progress_marker(sid);
    }
    r["signal_id"] = sid;
    outcomes.push_back(r);
  }
  // Runs after the sales because an exit still working at the broker could sell the same contracts
  // a second time.
  for (const auto& [sid, ids] : run.tried) _ensure_exits_dead(sid, ids);

  int closed = 0;
  int failed = 0;
  for (const auto& o : outcomes) (o.value("success", false) ? closed : failed) += 1;
  MLOG_INFO(lg(), "CLOSE ALL complete: closed={}, failed={}, pnl=${}", closed, failed, money2(total_pnl));
  try {
    _bridge.refresh_account_data();
  } catch (...) {
    // Best effort: the account view refreshes on its own schedule too.
  }
  // One failed or skipped trade makes the whole result unsuccessful: three sold and one skipped
  // gives closed 3, failed 1, success false.
  return all_result(failed == 0, closed, failed, text::round_cents(total_pnl));
}

// Gives a failed sale one more attempt, after asking the broker what is still held. When the
// position cannot be read, the first result is returned unchanged and nothing more is sold.
CloseResult PositionCloser::_retry_failed_sale(const Json& trade, CloseResult first) {
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  const int first_filled = first.value("filled_qty", 0);
  if (first.value("partial", false) && first_filled > 0) {
    const int remaining = first.value("remaining_qty", 0);
    MLOG_WARNING(lg(), "Partial close for {}: {} filled, {} remaining. Retrying remainder.", id8, first_filled,
                 remaining);
    pause(RETRY_PAUSE_SEC);
    // With nothing remaining there is no need to ask the broker; the sale counts as complete.
    Holding h = remaining > 0 ? _broker_holding_confirmed(trade) : Holding::gone;
    if (h == Holding::gone)
      return Json{{"success", true}, {"fill_price", first.value("fill_price", Json())}, {"filled_qty", first_filled}};
    if (h == Holding::unknown) return first;
    CloseResult again = _place_close_order(trade, ALL_METHOD, remaining);
    if (again.value("success", false) || again.value("filled_qty", 0) > 0) {
      // Adds both attempts together. If 3 of 5 sold first and the retry sells 2, this gives 5 with
      // none remaining, a success; if it sells only 1, this gives 4 with 1 remaining, a failure.
      again["filled_qty"] = first_filled + again.value("filled_qty", 0);
      again["success"] = again.value("remaining_qty", 0) <= 0;
      return again;
    }
    return first;
  }

  // A sale reported as failed may still have gone through, so the holding is read before another
  // order is sent.
  Holding h = _broker_holding_confirmed(trade);
  if (h == Holding::gone) {
    MLOG_INFO(lg(), "Position {} already closed on IB despite close failure return", id8);
    return Json{{"success", true}, {"fill_price", nullptr}};
  }
  if (h == Holding::unknown) return first;
  MLOG_WARNING(lg(), "Close failed for {}: {}. Checking actual IB quantity before retry.", id8,
               error_of(first, "unknown"));
  pause(RETRY_PAUSE_SEC);
  std::optional<int> actual = _get_ib_position_quantity(trade);
  if (!actual) {
    // Selling without a position read is what the guard cannot check: leave it failed.
    MLOG_WARNING(lg(), "Could not determine IB quantity for {} — not retrying without a position read", id8);
    return first;
  }
  int qty = *actual;
  const int fill_qty = quantity_field(trade, "fill_qty");
  // The broker's figure is for the contract and can include other trades in it. With 5 held and a
  // fill of 2, only 2 are sold; with 1 held, 1 is sold. A fill quantity of zero sets no cap.
  if (fill_qty > 0 && qty > fill_qty) {
    MLOG_INFO(lg(), "Capping retry qty from {} to trade fill_qty={} for {}", qty, fill_qty, id8);
    qty = fill_qty;
  }
  if (qty == 0) {
    MLOG_INFO(lg(), "Position {} already gone on IB after failed close attempt", id8);
    return Json{{"success", true}, {"fill_price", nullptr}};
  }
  MLOG_INFO(lg(), "Retry close for {} using actual IB quantity {}", id8, qty);
  CloseResult again = _place_close_order(trade, ALL_METHOD, qty);
  if (!again.value("success", false))
    MLOG_ERROR(lg(), "Close retry also failed for {}: {}", id8, error_of(again, "unknown"));
  return again;
}

// Reads the order by its id first, then lets the matching working order override. Empty or zero
// figures there do not override, so a known fill of 1 survives a tracked 0.
PositionCloser::EntryReading PositionCloser::read_entry_order(int oid) {
  auto status = _bridge.get_order_status(oid);
  EntryReading r{status.value_or(""), _bridge.get_order_fill_price(oid).value_or(0.0),
                 _bridge.get_order_filled_quantity(oid).value_or(0.0)};
  try {
    auto orders = _bridge.get_open_orders();
    if (!orders.ok()) {
      // Set only when both reads failed; if the status was read, the direct figures stand.
      if (!status.ok()) r.unread = status.error().message();
      return r;
    }
    for (const auto& t : *orders) {
      if (!t || t->order_id() != oid) continue;
      if (!t->status().empty()) r.status = t->status();
      if (t->avg_fill_price() != 0) r.price = t->avg_fill_price();
      if (t->filled() != 0) r.filled = t->filled();
    }
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed checking entry order {} status via tracked trades: {}", oid, e.what());
  }
  return r;
}

// Cancels a working entry and then checks whether it filled anyway. A fill is recorded as an open
// position and sold at once; without one the row becomes cancelled.
void PositionCloser::_cancel_pending_entry(const Json& trade) {
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  auto entry = whole_field(trade, "entry_order_id");
  if (!entry || *entry == 0 || !_bridge.has_client()) {
    // Nothing to cancel: the row keeps the closing mark as a close in progress.
    mark_trade_closing(sid, ALL_BY, ALL_METHOD);
    return;
  }
  const int oid = static_cast<int>(*entry);
  try {
    // A cancel not sent leaves the entry working, and an entry not read may
    // have filled: neither closes the row as cancelled.
    auto sent = _bridge.cancel_order_by_id(oid);
    if (!sent.ok()) throw std::runtime_error(sent.error().message());
    // Gives a fill that raced the cancel time to show up before the order is read.
    pause(ENTRY_CANCEL_SETTLE_SEC);
    const auto [status, price, filled, unread] = read_entry_order(oid);
    if (unread) throw std::runtime_error("entry order " + std::to_string(oid) + " unreadable: " + *unread);
    // A cancelled order can still have filled in part: status Cancelled with price 1.20 and 1
    // executed leaves one contract to sell. Without the Filled status, both figures must be above
    // zero.
    if (status == "Filled" || (price > 0 && filled > 0)) {
      MLOG_WARNING(lg(), "Entry {} during cancel for {}: qty={}, fill=${}",
                   status == "Filled" ? "FILLED" : "PARTIALLY FILLED", id8, static_cast<int>(filled), money2(price));
      Json fields{{"fill_price", price},
                  {"close_method", ALL_METHOD},
                  {"close_initiated_by", ALL_BY},
                  {"reject_reason", std::string("closing_in_progress:") + ALL_BY + ":" + ALL_METHOD}};
      if (filled > 0) fields["fill_qty"] = static_cast<int>(filled);
      _db.update_trade_state(sid, TradeState::Monitoring, fields);
      // Read back so that the sale works from the fill just stored; the caller's row serves only
      // if none is found.
      auto row = _db.get_trade(sid);
      Json now_row = row ? *row : trade;
      CloseResult r = _place_close_order(now_row, ALL_METHOD);
      if (r.value("success", false)) {
        _close_row(sid, r.value("fill_price", Json()), "close_all_filled_during_cancel", ALL_METHOD, ALL_BY);
      } else if (_check_if_already_closed(now_row)) {
        _close_row(sid, r.value("fill_price", Json()), "close_all_filled_during_cancel_after_broker_confirmation",
                   ALL_METHOD, ALL_BY);
      } else {
        std::string error = error_of(r, "phantom_close_failed");
        MLOG_ERROR(lg(), "CRITICAL: Failed to close phantom position {}: {}", id8, error);
        _mark_close_failure(sid, ALL_BY, ALL_METHOD, error);
      }
      return;
    }
    // Reached only when the cancel was sent, the order was readable and no fill was seen.
    _db.update_trade_state(sid, TradeState::Cancelled,
                           Json{{"reject_reason", "cancelled_by_close_all"},
                                {"close_method", ALL_METHOD},
                                {"close_initiated_by", ALL_BY}});
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed to cancel pending entry {}: {}", oid, e.what());
    _mark_close_failure(sid, ALL_BY, ALL_METHOD, std::string("cancel_pending_entry_failed:") + e.what());
  }
}

}  // namespace morvane::positions

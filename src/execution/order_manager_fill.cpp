// The entry fill wait: passes until the order fills, dies or runs out of time;
// cancels, repricing steps after a dead order, and the reconcile of fills
// that race a cancel.
#include <algorithm>
#include <cmath>
#include <exception>

#include "bridge/ib_bridge.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/order_manager.h"
#include "execution/order_manager_internal.h"

namespace morvane {

using order_manager_detail::is_dead_status;
using order_manager_detail::logger;

namespace {

std::string p2(double v) { return text::fixed(v, 2); }
// An id of 0 or less means that no order id is known yet, and the log shows "None".
std::string id_text(int id) { return id > 0 ? std::to_string(id) : std::string("None"); }

// How long a pass's reads wait to go to the broker thread as one task before
// the pass makes them one by one, each within its own limit.
constexpr double PASS_READS_START_LIMIT = 1.0;

}  // namespace

// Counts what the bridge reports as filled for the order; no id or no answer gives 0. The small
// addition guards the cut to a whole number: 2.9999999995 becomes 3 instead of 2.
int OrderManager::_executed_qty(int order_id) {
  if (order_id <= 0) return 0;
  return static_cast<int>(ib.get_order_filled_quantity(order_id).value_or(0.0) + 1e-9);
}

// Merges two views of the entry order, the handle held here and a lookup by id. The lookup's
// status and price win when present, while its count can only raise the handle's. It may also
// replace entry_trade with the live handle, so callers see a newer order object afterwards.
OrderManager::Observed OrderManager::_observe(int order_id) {
  Observed ob;
  if (entry_trade) {
    ob.status = entry_trade->status();
    ob.filled = static_cast<int>(entry_trade->filled() + 1e-9);
    ob.price = entry_trade->avg_fill_price();
  }
  if (order_id > 0) {
    EntryOrderStatus q = _query_entry_status_by_order_id(order_id);
    if (q.live_trade) entry_trade = q.live_trade;
    if (!q.status.empty()) ob.status = q.status;
    if (q.filled_qty > ob.filled) ob.filled = q.filled_qty;
    if (q.avg_fill_price > 0) ob.price = q.avg_fill_price;
  }
  return ob;
}

// "Filled" with no count: the order's size counts only when the order itself
// says Filled and no execution of it is known; an execution count always wins.
static int recovered_total(const broker::TradePtr& trade, int executed) {
  // An answer of 0 means there is nothing to recover; it does not pass the known execution count
  // on.
  if (!trade || executed > 0) return 0;
  if (trade->status() != "Filled" || !trade->fills().empty()) return 0;
  return static_cast<int>(trade->order().total_quantity + 1e-9);
}

// Waits up to ten pauses of 0.5s for a usable average price. The fill is already certain at this
// point, so if none comes the original price is returned and the caller still reports the
// position.
double OrderManager::_wait_price_correction(int order_id, double price) {
  if (price > 0) return price;
  MLOG_WARNING(logger(), "Fill price is 0 — waiting for IB correction");
  for (int i = 0; i < 10; ++i) {
    _pause(0.5);
    if (order_id > 0) {
      entry_trade = _refresh_trade_object(entry_trade, order_id);
      EntryOrderStatus q = _query_entry_status_by_order_id(order_id);
      if (q.avg_fill_price > 0) return q.avg_fill_price;
    } else if (entry_trade && entry_trade->avg_fill_price() > 0) {
      return entry_trade->avg_fill_price();
    }
  }
  return price;
}

// Watches an order after its cancel for a fill that got in first. It ends at the first fill seen,
// at a cancelled status, or once the window has passed. The window is tested after a read, so at
// least one read happens for a valid id; without an id the result is empty.
OrderManager::Observed OrderManager::_reconcile_after_cancel(int order_id, double window) {
  const std::string id8 = text::id8(signal_id);
  Observed out;
  double pause = 0.5;
  const double start = _elapsed();
  auto read = [&] {
    entry_trade = _refresh_trade_object(entry_trade, order_id);
    EntryOrderStatus q = _query_entry_status_by_order_id(order_id);
    const int own = entry_trade ? static_cast<int>(entry_trade->filled() + 1e-9) : 0;
    // The handle and the lookup can lag behind each other, so the larger count is taken.
    out.filled = std::max(own, q.filled_qty);
    out.status = !q.status.empty() ? q.status : (entry_trade ? entry_trade->status() : std::string());
    if (q.avg_fill_price > 0) out.price = q.avg_fill_price;
  };
  while (order_id > 0) {
    read();
    if (out.filled > 0) {
      MLOG_INFO(logger(), "Fill detected during cancel reconcile for {}: qty={} after {}s", id8, out.filled,
                text::fixed(_elapsed() - start, 1));
      break;
    }
    if (out.status == "Cancelled" || out.status == "ApiCancelled") {
      // Executions can arrive after the cancelled status, so one more pause and read come before
      // the order is taken as unfilled.
      _pause(pause);
      read();
      if (out.filled > 0)
        MLOG_WARNING(logger(), "Late fill detected for {} after Cancelled status: qty={}", id8, out.filled);
      break;
    }
    if (_elapsed() - start >= window) break;
    _pause(pause);
    // The pauses grow from 0.5s to 0.65s, then about 0.85s, up to 2s: quick at first, when a
    // racing fill is most likely to show, and lighter on the broker later.
    pause = std::min(2.0, pause * 1.3);
  }
  return out;
}

// Cancels the unfilled rest and returns the observation brought up to date. More contracts may
// fill while the cancel is under way, so the count is read again and can only rise: 2 seen before
// and 3 reported afterwards gives 3.
OrderManager::Observed OrderManager::_cancel_remainder(int order_id, Observed seen) {
  if (!entry_trade) return seen;
  ib.cancel_order(entry_trade->order());
  _pause(std::min(CANCEL_WAIT, 5.0));
  entry_trade = _refresh_trade_object(entry_trade, order_id);
  EntryOrderStatus q = _query_entry_status_by_order_id(order_id);
  const int own = static_cast<int>(entry_trade->filled() + 1e-9);
  const int best = std::max(own, q.filled_qty);
  if (best > seen.filled) seen.filled = best;
  if (q.avg_fill_price > 0)
    seen.price = q.avg_fill_price;
  else if (entry_trade->avg_fill_price() != 0)
    seen.price = entry_trade->avg_fill_price();
  return seen;
}

// Polls the entry order until there is a fill, a final reason to stop, or the deadline. Whatever
// ends the wait, known fills are answered as a fill, because contracts held need exits. A dead
// order without fills does not end it: a repriced order may follow within the same deadline.
FillAnswer OrderManager::_wait_for_fill() {
  const std::string id8 = text::id8(signal_id);
  const bool manual = _is_manual_trade();
  // The session offset is a wall-time span; the wait itself runs on the elapsed clock.
  const double start = _now();
  const double started = _elapsed();
  double offset = 0.0;
  if (manual) {
    try {
      // A manual order sent outside the session waits for the next open, and the window starts
      // counting from there. The contract's own close caps that extension: an open 36000s away
      // with a close 20000s away gives 20000s.
      offset = std::max(0.0, _next_cboe_session_open_utc() - start);
      if (auto close = _contract_session_close_utc()) offset = std::min(offset, std::max(0.0, *close - start));
    } catch (...) {
      MLOG_WARNING(logger(), "Session times unavailable for {}: {}", text::id8(signal_id),
                   log::exception_message(std::current_exception()));
      // The exception may come from the second lookup, after offset was set, so it is put back to
      // zero here.
      offset = 0.0;
    }
  }
  const int window = manual ? static_cast<int>(ENTRY_TIMEOUT) : _get_entry_timeout_seconds();
  const double deadline = started + offset + window;
  if (offset > 0)
    MLOG_INFO(logger(),
              "Entry wait deadline extended for {} (manual trade): submitted outside RTH, holding until next session "
              "open + {}s walk window (offset={}s)",
              id8, window, text::fixed(offset, 0));
  else if (!manual)
    MLOG_INFO(logger(), "Entry fill timeout for {}: {}s{}", id8, window,
              window == static_cast<int>(ENTRY_TIMEOUT) ? " (default)" : " (user-configured)");

  while (_elapsed() < deadline) {
    const int id = _order_id_of(entry_trade);
    // Taken before this pass reads the order: news during the pass ends the next pause.
    const std::uint64_t events_seen = id > 0 ? ib.order_events(id) : 0;
    if (_cancel_requested) {
      std::string who;
      {
        // The initiator is shared with the thread that requests the cancel. It is copied under the
        // lock, which is released before the broker calls below.
        std::lock_guard<std::mutex> g(_cancel_m);
        who = _cancel_initiator;
      }
      MLOG_INFO(logger(), "Cancel accepted for {} (initiator: {}, entry_order_id={})", id8, who, id_text(id));
      if (entry_trade && id > 0) {
        try {
          ib.cancel_order_by_id(id);
        } catch (const std::exception& e) {
          // A cancel that could not be sent does not end the handling: the order may have filled
          // meanwhile, so the reconcile runs anyway.
          MLOG_WARNING(logger(), "Failed to cancel entry order {} during {} cancel: {}", id, who, e.what());
        }
        // A fill racing the cancel is a position: answer it so exits follow.
        Observed seen = _reconcile_after_cancel(id, CANCEL_FILL_RECONCILE_SEC);
        if (seen.filled > 0) {
          MLOG_WARNING(logger(), "Entry filled during cancel: {} contracts", seen.filled);
          return _answer_fill(seen.filled, _wait_price_correction(id, seen.price));
        }
      }
      return _answer_reason(_cancel_reason());
    }
    if (!ib.connected()) {
      MLOG_WARNING(logger(), "IB disconnected during entry wait for {} (entry_order_id={})", id8, id_text(id));
      return _answer_reason("ib_disconnected_during_wait");
    }
    // No order is out, for instance after the last one died. A better entry is tried on each pass
    // until the deadline, so this branch has to pause by itself.
    if (!entry_trade) {
      _try_submit_better_entry_if_available(deadline);
      _pause(ENTRY_POLL_INTERVAL);
      continue;
    }
    // The refresh and the by-id lookups, the same reads in the same order,
    // in one hand-over to the broker thread: a fill is seen a few waits for
    // a processor sooner.
    Observed ob;
    auto read_pass = [&] {
      entry_trade = _refresh_trade_object(entry_trade, id);
      ob = _observe(id);
    };
    // When the broker thread does not take the reads as one task in time, the same reads run from
    // here instead, so the pass has its observation either way.
    if (!ib.read_together(PASS_READS_START_LIMIT, read_pass)) read_pass();
    const int total = _total_of(entry_trade);
    // The status can arrive ahead of the count. A count of 0 must not be answered as a fill, so it
    // is recovered from the order's size where that is allowed.
    if (ob.status == "Filled" && ob.filled <= 0) {
      ob.filled = recovered_total(entry_trade, _executed_qty(id));
      if (ob.filled > 0)
        MLOG_WARNING(logger(), "Filled order qty recovered from order.totalQuantity for {}: qty={}", id8, ob.filled);
    }
    if (ob.status == "Filled" && ob.filled > 0) {
      if (total > 0 && ob.filled < total) {
        MLOG_WARNING(logger(),
                     "Filled status but qty mismatch for {}: filled={}, expected={}. Waiting up to {}s for remaining "
                     "fills...",
                     id8, ob.filled, total, static_cast<int>(SETTLE_TIMEOUT));
        bool settled = false;
        // The settle time is divided into whole polls, and the loop ends early once the full
        // quantity is there.
        const int polls = static_cast<int>(SETTLE_TIMEOUT / SETTLE_POLL);
        for (int i = 0; i < polls && !settled; ++i) {
          _pause(SETTLE_POLL);
          try {
            int count = 0;
            double price = 0.0;
            if (id > 0) {
              EntryOrderStatus q = _query_entry_status_by_order_id(id);
              if (q.live_trade) entry_trade = q.live_trade;
              count = q.filled_qty;
              price = q.avg_fill_price;
            } else {
              count = static_cast<int>(entry_trade->filled() + 1e-9);
              price = entry_trade->avg_fill_price();
            }
            if (count >= total) {
              ob.filled = count;
              if (price > 0) ob.price = price;
              MLOG_INFO(logger(), "All fills settled for {}: {}x @ ${}", id8, ob.filled, p2(ob.price));
              settled = true;
            } else if (count > ob.filled) {
              // Progress short of the total is kept, so that a settle timeout accepts the highest
              // count seen.
              ob.filled = count;
              if (price > 0) ob.price = price;
            }
          } catch (const std::exception& e) {
            // A failed read uses up one poll and leaves the count as it was.
            MLOG_DEBUG(logger(), "Settle read failed for {}: {}", id8, e.what());
          }
        }
        if (!settled) {
          MLOG_WARNING(logger(), "Settle timeout for {}: accepted {}/{} after {}s", id8, ob.filled, total,
                       static_cast<int>(SETTLE_TIMEOUT));
          // The rest may still work at the broker: take it down so the
          // position is exactly what the exits will cover.
          if (_find_live_trade_by_order_id(id)) ob = _cancel_remainder(id, ob);
        }
      }
      MLOG_INFO(logger(), "Entry filled: {}x @ ${}", ob.filled, p2(ob.price));
      return _answer_fill(ob.filled, _wait_price_correction(id, ob.price));
    }
    if (is_dead_status(ob.status)) {
      // A cancelled or rejected order can still have filled in part, and that part is a position.
      // It is answered as a fill before any repricing is considered.
      if (ob.filled > 0) {
        MLOG_WARNING(logger(),
                     "Entry ended with status={} but has filled_qty={} for {} — accepting partial/filled result",
                     ob.status, ob.filled, id8);
        return _answer_fill(ob.filled, _wait_price_correction(id, ob.price));
      }
      MLOG_WARNING(logger(), "Entry order became {} for {} (last_limit={}, cap={})", ob.status, id8,
                   _last_entry_limit ? p2(*_last_entry_limit) : std::string("None"), p2(_entry_cap_price));
      // Dropping the handle sends later passes into the branch for no order, where a replacement
      // can be submitted.
      entry_trade = nullptr;
      // A replacement is sent only once the old order is known to be dead; if both could fill, the
      // position would be larger than intended. In doubt the lookup is asked for fills, and
      // without any the wait ends with its own reason.
      if (id > 0 && !_entry_order_is_safely_dead(id)) {
        EntryOrderStatus q = _query_entry_status_by_order_id(id);
        if (q.filled_qty > 0) return _answer_fill(q.filled_qty, _wait_price_correction(id, q.avg_fill_price));
        return _answer_reason("entry_order_ambiguous_after_cancel");
      }
      _try_submit_better_entry_if_available(deadline);
      _pause(ENTRY_POLL_INTERVAL);
      continue;
    }
    // Working: the next pass comes with the order's next status or execution,
    // or at the poll interval.
    if (id > 0)
      ib.sleep_until(ENTRY_POLL_INTERVAL, [&] { return ib.order_events(id) > events_seen; });
    else
      _pause(ENTRY_POLL_INTERVAL);
  }

  // --- Timeout ---
  if (!ib.connected()) {
    MLOG_WARNING(logger(), "IB disconnected during entry wait for {} (entry_order_id={})", id8,
                 id_text(_order_id_of(entry_trade)));
    return _answer_reason("ib_disconnected_during_wait");
  }
  // The deadline passed with no order out, so there is nothing to cancel and the answer is a plain
  // zero fill.
  if (!entry_trade) return Json{{"filled_qty", 0}, {"fill_price", 0.0}};
  const int id = _order_id_of(entry_trade);
  // One last read before deciding, since the order may have filled during the final pause.
  entry_trade = _refresh_trade_object(entry_trade, id);
  Observed ob = _observe(id);
  if (ob.status == "Filled" && ob.filled <= 0) {
    ob.filled = recovered_total(entry_trade, _executed_qty(id));
    if (ob.filled > 0)
      MLOG_WARNING(logger(), "Filled timeout-path qty recovered from order.totalQuantity for {}: qty={}", id8,
                   ob.filled);
  }
  if (ob.filled > 0 && ob.status == "Filled") {
    // "Filled" can follow one execution of several: a working rest is taken down.
    if (_find_live_trade_by_order_id(id)) ob = _cancel_remainder(id, ob);
  } else if (ob.filled > 0) {
    MLOG_INFO(logger(), "Partial fill detected ({}) — cancelling remainder", ob.filled);
    // Fewer contracts than ordered are kept as the position, and the rest is cancelled so that it
    // cannot add to it after the answer.
    ob = _cancel_remainder(id, ob);
  } else {
    MLOG_INFO(logger(), "Entry timeout for {} — cancelling", id8);
    ib.cancel_order(entry_trade->order());
    // Nothing was filled at the last read, but the cancel may lose the race. fill_timeout is
    // declared only after the reconcile has found no fill.
    Observed seen = _reconcile_after_cancel(id, CANCEL_FILL_RECONCILE_SEC);
    ob.filled = seen.filled;
    // The reconcile can end with status "Filled" and no count, so the recovery from the order's
    // size is tried once more.
    if (ob.filled <= 0 && seen.status == "Filled") {
      ob.filled = recovered_total(entry_trade, _executed_qty(id));
      if (ob.filled > 0)
        MLOG_WARNING(logger(), "Recovered qty from order.totalQuantity for {} after cancel reconcile: qty={}", id8,
                     ob.filled);
    }
    if (ob.filled > 0) {
      MLOG_WARNING(logger(), "Entry filled during cancel: {} contracts", ob.filled);
      ob.price = seen.price > 0 ? seen.price : (entry_trade ? entry_trade->avg_fill_price() : 0.0);
    } else {
      MLOG_INFO(logger(), "Cancel-fill reconcile complete for {}: no fill detected after {}s — declaring fill_timeout",
                id8, text::py_float(CANCEL_FILL_RECONCILE_SEC));
      return _answer_reason("fill_timeout");
    }
  }
  return _answer_fill(ob.filled, _wait_price_correction(id, ob.price));
}

}  // namespace morvane

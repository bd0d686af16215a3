// Exit orders of a filled position: the take-profit limit and the stop-limit,
// one OCA group, placed with retries that resynchronise with the broker first
// so that an exit the broker did accept is never placed twice.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>

#include "bridge/ib_bridge.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/oca_manager.h"
#include "execution/order_manager.h"
#include "execution/order_manager_internal.h"
#include "execution/tick_rounder.h"
#include "storage/local_db.h"

namespace morvane {

using order_manager_detail::is_dead_status;
using order_manager_detail::logger;

namespace {

std::string p2(double v) { return text::fixed(v, 2); }
const char* ok(bool b) { return b ? "OK" : "FAILED"; }

// PendingSubmit counts as working here, although it is still the client's own status. "Filled" is
// left out, so a caller that accepts a filled order has to test for it separately, as
// _confirm_exit_trade does.
bool is_working_exit_status(const std::string& s) {
  return s == "PendingSubmit" || s == "Submitted" || s == "PreSubmitted";
}

// One generator serves all callers, so the mutex keeps concurrent draws from corrupting its state.
// Each draw adds 16 zero-padded hex digits and the tail is cut off: asking for 4 digits takes one
// draw and keeps its first four.
std::string random_hex(std::size_t digits) {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> g(m);
  std::string out;
  while (out.size() < digits) {
    // Sixteen hex digits of a 64-bit value plus the terminating zero.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    out += buf;
  }
  return out.substr(0, digits);
}

// Splits the '|' separated list into trimmed entries and drops the blank ones: "a| |b" gives "a"
// and "b". Trimming matters because the caller compares prefixes from position 0, where a leading
// space would hide a marker.
std::vector<std::string> reason_entries(const Json& reason) {
  std::vector<std::string> out;
  const std::string text = value::text_of(reason);
  std::size_t start = 0;
  // The test is <= so that start may equal the size, where substr still yields an empty view.
  // After the last entry start becomes size + 1, which ends the loop before substr could throw.
  while (start <= text.size()) {
    std::size_t bar = text.find('|', start);
    if (bar == std::string::npos) bar = text.size();
    // The local string named text does not hide the namespace: a name looked up before :: ignores
    // variables.
    std::string e = text::trim(std::string_view(text).substr(start, bar - start));
    if (!e.empty()) out.push_back(e);
    start = bar + 1;
  }
  return out;
}

}  // namespace

// --- Close in progress ---------------------------------------------------------

bool OrderManager::_trade_is_closing_in_progress() {
  // Reads the row afresh on each call, because a close can be started elsewhere between two
  // placement attempts. A missing row, a row that is not an object and a failed read all answer
  // false, so the caller goes on to place exits.
  try {
    auto row = db.get_trade(signal_id);
    if (!row || !row->is_object()) return false;
    // The merge appends markers, so a running close or split may stand
    // behind earlier entries of the list.
    bool failed = false;  // a close that failed has ended; its flags stay for the record
    for (const auto& e : reason_entries(row->value("reject_reason", Json()))) {
      // A running marker wins at once, even behind an earlier failure entry:
      // "warning_close_failed_unprotected:x|closing_in_progress:y" answers true. The marker that
      // _suspend_sibling_exits_if_needed writes has this prefix too, so a suspended sibling reads
      // as closing.
      if (e.rfind("closing_in_progress:", 0) == 0 || e.rfind("split_in_progress:", 0) == 0) return true;
      failed = failed || e.rfind("warning_close_failed_unprotected:", 0) == 0;
    }
    if (failed) return false;
    const std::string who = text::trim(value::text_of(row->value("close_initiated_by", Json())));
    const std::string method = text::trim(value::text_of(row->value("close_method", Json())));
    // Without a marker, both fields must agree that a close was begun: one of these initiators and
    // a method that is not blank. An initiator alone does not hold back the exits.
    if ((who == "0dte_auto" || who == "user_single" || who == "expiry_guard" || who == "user_close_all") &&
        !method.empty())
      return true;
  } catch (...) {
  }
  return false;
}

// --- Prices --------------------------------------------------------------------

std::string OrderManager::_normalize_right(const std::string& right) {
  // Brings both spellings to one form so that rows can be compared: " c" and "call" both become
  // "CALL". Other text comes back trimmed and in upper case, and empty stays empty.
  std::string r = text::to_upper(text::trim(right));
  if (r == "C") return "CALL";
  if (r == "P") return "PUT";
  return r;
}

// Counts the other open trades on the same side (call or put) whose live mark stands at or below
// the threshold, in percent of their fill price. A trade that cannot be priced is skipped and so
// does not count as a loser, which leaves the take-profit nearer its base.
int OrderManager::_count_losing_same_side_open_positions(double threshold) {
  const std::string id8 = text::id8(signal_id);
  LocalDB::Rows trades;
  try {
    trades = db.get_open_position_trades();
  } catch (...) {
    MLOG_WARNING(logger(), "Dynamic TP: failed to query open trades for {}: {}", id8,
                 log::exception_message(std::current_exception()));
    // Without the list of trades the count is 0, so the take-profit gets no dynamic step and exit
    // placement still goes on.
    return 0;
  }
  const std::string side = _normalize_right(value::text_of(signal.value("right", Json("CALL"))));
  int losers = 0;
  for (const auto& t : trades) {
    if (!t.is_object()) continue;
    const std::string other = value::text_of(t.value("signal_id", Json()));
    // This trade must not count itself, and a trade on the other side does not matter. Strike and
    // expiry are not compared here, so a different contract on the same side does count.
    if (other == signal_id || _normalize_right(value::text_of(t.value("right", Json()))) != side) continue;
    const std::string other8 = text::id8(other);
    try {
      const Json fp = t.value("fill_price", Json()), fq = t.value("fill_qty", Json());
      const double price = value::read_number(fp).value_or(0.0);
      const double qty = value::read_number(fq).value_or(0.0);
      // Unreadable numbers have become 0 by now. Writing the test as !(x > 0) also turns away NaN,
      // and it protects the division by price below.
      if (!(price > 0) || !(qty > 0)) {
        MLOG_INFO(logger(), "Dynamic TP skip for {}: same-side trade {} missing fill data (fill_price={}, fill_qty={})",
                  id8, other8, text::py_str(fp), text::py_str(fq));
        continue;
      }
      auto mark = ib.get_current_price(value::text_of(t.value("symbol", Json("SPXW"))),
                                       value::read_number(t.value("strike", Json(0))).value_or(0.0),
                                       value::text_of(t.value("right", Json())), value::text_of(t.value("expiry", Json())));
      if (!mark) {
        MLOG_INFO(logger(), "Dynamic TP skip for {}: same-side trade {} has no live mark", id8, other8);
        continue;
      }
      if (!(*mark > 0)) {
        MLOG_INFO(logger(), "Dynamic TP skip for {}: same-side trade {} invalid mark={}", id8, other8,
                  text::py_float(*mark));
        continue;
      }
      // With a fill of 2.00 and a threshold of -30, a mark of 1.30 gives -35 and is counted, while
      // a mark of 1.50 gives -25 and is not.
      const double pnl = (*mark / price - 1.0) * 100.0;
      const bool counted = pnl <= threshold;
      MLOG_INFO(logger(),
                "Dynamic TP inspect for {}: same-side trade {} mark={} fill={} pnl_pct={} threshold={} counted={}", id8,
                other8, p2(*mark), p2(price), p2(pnl), p2(threshold), counted ? "YES" : "NO");
      if (counted) ++losers;
    } catch (...) {
      // The catch sits inside the loop, so one trade that cannot be read costs its own vote and
      // the rest are still inspected.
      MLOG_INFO(logger(), "Dynamic TP skip for {}: failed to inspect same-side trade {} ({})", id8, other8,
                log::exception_message(std::current_exception()));
    }
  }
  return losers;
}

// Returns the take-profit value together with its mode. The dynamic raise exists in "%" mode
// alone, since the step and the maximum are percentages; in another mode the base value goes back
// as configured.
std::pair<double, std::string> OrderManager::_compute_effective_tp_settings() {
  const std::string mode = value::text_of(_setting("tp_mode", "%"));
  const double base = value::read_number(_setting("tp_value")).value_or(0.0);
  if (mode != "%") return {base, mode};
  if (!value::truthy(_setting("dynamic_tp_enabled"))) return {base, mode};
  const double threshold = value::read_number(_setting("dynamic_tp_loss_threshold_pct")).value_or(0.0);
  const double step = value::read_number(_setting("dynamic_tp_step_pct")).value_or(0.0);
  double max = value::read_number(_setting("dynamic_tp_max_pct")).value_or(0.0);
  // A maximum that is unset or 0 falls back to the base, so a positive step then has no room to
  // raise the target.
  if (max == 0) max = base;
  const int losers = _count_losing_same_side_open_positions(threshold);
  // Each losing trade adds one step up to the maximum. With base 20, step 10 and max 50, two
  // losers give 40, and four would give 60 but are held at 50.
  const double v = std::min(max, base + losers * step);
  MLOG_INFO(logger(), "Dynamic TP {} for {}: base={}% losing_same_side={} step={}% max={}% final={}%",
            losers > 0 ? "applied" : "active", text::id8(signal_id), p2(base), losers, p2(step), p2(max), p2(v));
  return {v, "%"};
}

// Gives the raw target, or nothing when the take-profit is off; rounding to a valid tick is left
// to _place_exit_orders. With a fill of 2.00, 30 in "%" mode gives 2.60, and 0.50 in another mode
// is added as a price offset and gives 2.50.
std::optional<double> OrderManager::_calculate_tp() {
  if (!value::truthy(_setting("tp_enabled"))) return std::nullopt;
  // A stored price wins over the settings, so neither the configured percentage nor the dynamic
  // raise touches it.
  if (stored_tp_price) return stored_tp_price;
  auto [v, mode] = _compute_effective_tp_settings();
  if (mode == "%") return fill_price * (1 + v / 100.0);
  return fill_price + v;
}

// Gives the raw stop trigger, or nothing when the stop is off. A computed stop is held at 0.05 or
// more, because a wide setting on a cheap fill would otherwise reach zero or below. A stored price
// is returned before the cap and the floor apply.
std::optional<double> OrderManager::_calculate_sl() {
  if (!value::truthy(_setting("sl_enabled"))) return std::nullopt;
  if (stored_sl_price) return stored_sl_price;
  const double v = value::read_number(_setting("sl_value")).value_or(0.0);
  constexpr double floor = 0.05;
  if (value::text_of(_setting("sl_mode", "%")) == "%") {
    // The percentage is capped first and the floor comes second. A fill of 2.00 with 98% is capped
    // to 95% and gives 0.10; a fill of 0.80 would then give 0.04 and is lifted to 0.05.
    const double capped = std::min(v, 95.0);
    if (v > 95.0) MLOG_WARNING(logger(), "SL percentage capped from {}% to {}%", text::py_float(v), text::py_float(capped));
    const double sl = std::max(floor, fill_price * (1 - capped / 100.0));
    if (sl <= 0.06) MLOG_WARNING(logger(), "SL reached floor price ${}", p2(sl));
    return sl;
  }
  // In price mode the offset can exceed the fill: 1.20 less 1.50 is -0.30, which the floor turns
  // into 0.05.
  const double sl = std::max(floor, fill_price - v);
  if (sl <= 0.06)
    MLOG_WARNING(logger(), "SL in $ mode reached floor price ${} (fill=${}, sl_value={})", p2(sl), p2(fill_price),
                 text::py_float(v));
  return sl;
}

// --- Orders ----------------------------------------------------------------------

std::string OrderManager::_new_oca_group_name() const {
  // The name must be distinctive, since the resync recognises this placement's orders by it. The
  // clock value is cut to a whole number, so the random digits are what tells apart two names made
  // for one signal at the same value.
  return "signal_" + text::first_chars(signal_id, 8) + "_" + std::to_string(static_cast<long long>(_now())) + "_" +
         random_hex(4);
}

// Works on its own copy of the order and returns it. "C" marks the order as closing a position,
// and the reference ties it to the signal and the side, so it can be recognised at the broker.
broker::Order OrderManager::_apply_exit_order_safety_fields(broker::Order order, const std::string& label) const {
  order.open_close = "C";
  order.order_ref = text::first_chars(signal_id, 16) + "_" + label;
  return order;
}

// Answers {confirmed, rejected}. Both false means unknown: the connection dropped or no usable
// status came in time. The caller must not read that as a rejection, because the order may well be
// working. Eight pauses of up to 0.5s bound the wait at about 4s, lookups aside.
std::pair<bool, bool> OrderManager::_confirm_exit_trade(const broker::TradePtr& trade, const std::string& label) {
  for (int i = 0; i < 8; ++i) {
    if (!ib.connected()) return {false, false};
    // The pause ends early once the broker has answered for the order (any
    // status past the client's own PendingSubmit): the next side goes out
    // on the acknowledgement, not after the whole pause.
    ib.sleep_until(0.5, [&] {
      const std::string s = trade ? trade->status() : std::string();
      return !s.empty() && s != "PendingSubmit";
    });
    const std::string s = trade ? trade->status() : std::string();
    if (is_dead_status(s)) {
      MLOG_ERROR(logger(), "{} order rejected by IB: status={}", label, s);
      return {false, true};
    }
    // PendingSubmit ends the wait as confirmed too, but only after the pause above has given the
    // broker its chance to answer or reject.
    if (is_working_exit_status(s) || s == "Filled") return {true, false};
    const int id = trade ? trade->order_id() : 0;
    if (id > 0) {
      // The handle at hand shows no usable status, so the open order with the same id is asked
      // instead.
      auto live = _find_live_trade_by_order_id(id);
      // The live handle replaces the stored one. In _place_exit_orders the trade argument refers
      // to that same member, so the caller reads the order id from the adopted handle afterwards.
      // The label must be exactly "TP" to select the take-profit; any other text selects the stop.
      if (live && is_working_exit_status(live->status())) {
        (label == "TP" ? tp_trade : sl_trade) = live;
        return {true, false};
      }
    }
  }
  MLOG_WARNING(logger(), "{} order not confirmed within verification window", label);
  return {false, false};
}

// Looks through the broker's open orders for exits of this group that an earlier attempt sent
// without getting them confirmed, and adopts their handles. It turns flags on and never off, so a
// side confirmed before stays so. If the read fails, the flags keep what was found up to then.
void OrderManager::_recheck_exit_orders_on_ib(ExitPlacement& placed) {
  if (_oca_group.empty()) return;
  try {
    for (const auto& t : ib.get_open_orders()) {
      if (!t) continue;
      const std::string s = t->status();
      if (s.empty() || is_dead_status(s) || s == "Filled") continue;
      const broker::Order o = t->order();
      // The group name ties an order to this placement, and the SELL test keeps anything but exits
      // out. The order type then tells the side: a limit is the take-profit, a stop or stop-limit
      // is the stop.
      if (o.oca_group != _oca_group || text::to_upper(o.action) != "SELL") continue;
      const std::string type = text::to_upper(o.order_type);
      if (type == "LMT" && !placed.tp_placed) {
        placed.tp_placed = true;
        tp_trade = t;
        MLOG_INFO(logger(), "Resync found live TP order {} in OCA {}", t->order_id(), _oca_group);
      } else if ((type == "STP LMT" || type == "STP") && !placed.sl_placed) {
        placed.sl_placed = true;
        sl_trade = t;
        MLOG_INFO(logger(), "Resync found live SL order {} in OCA {}", t->order_id(), _oca_group);
      }
    }
  } catch (...) {
    MLOG_WARNING(logger(), "Exit resync failed for {}: {}", text::id8(signal_id),
                 log::exception_message(std::current_exception()));
  }
}

void OrderManager::_place_exit_orders() {
  // Starts with both flags off, so each enabled side is considered for sending; the resulting
  // flags are dropped.
  ExitPlacement fresh;
  _place_exit_orders(fresh);
}

// Makes one attempt at whatever the flags say is still missing. The caller keeps the flags between
// attempts, so a confirmed side is not sent again. The take-profit goes first, because the stop
// depends on whether it filled at once.
void OrderManager::_place_exit_orders(ExitPlacement& placed) {
  const std::string id8 = text::id8(signal_id);
  if (_trade_is_closing_in_progress()) {
    MLOG_WARNING(logger(), "Suppressing TP/SL creation for {} because terminal close is already in progress", id8);
    return;
  }
  const bool tp_on = value::truthy(_setting("tp_enabled"));
  const bool sl_on = value::truthy(_setting("sl_enabled"));
  if (!tp_on && !sl_on) return;
  std::optional<double> tp = _calculate_tp();
  std::optional<double> sl = _calculate_sl();
  // Rounding comes before the comparisons with the fill price, because it can itself move a price
  // onto or past the fill.
  if (tp) tp = round_tp_price(*tp);
  if (sl) sl = round_sl_trigger(*sl);
  // A target at or below the fill would sell without a gain, which a small percentage or a stored
  // price can bring about. It is moved to one tick above the fill and rounded again.
  if (tp && *tp <= fill_price) {
    tp = round_tp_price(fill_price + get_tick_size(fill_price));
    MLOG_WARNING(logger(), "Adjusted TP upward to valid value: ${}", p2(*tp));
  }
  // The mirror case: a stop trigger at or above the fill could fire straight away, so it moves to
  // one tick below.
  if (sl && *sl >= fill_price) {
    sl = round_sl_trigger(fill_price - get_tick_size(fill_price));
    MLOG_WARNING(logger(), "Adjusted SL downward to valid value: ${}", p2(*sl));
  }
  // The retry path has already chosen and stored a name, which must survive from attempt to
  // attempt for the resync to match orders. A name is made here just for a call that arrives
  // without one.
  if (_oca_group.empty()) _oca_group = _new_oca_group_name();
  const bool paired = tp_on && sl_on;
  if (!contract) return;

  auto exit_order = [&](const char* type, const char* label) {
    broker::Order o;
    o.action = "SELL";
    o.order_type = type;
    o.total_quantity = fill_qty;
    o.outside_rth = true;
    o.tif = "GTC";
    // A group makes sense with two orders, where a fill of one must take the other down; type 1
    // asks IB to cancel the rest, with blocking against overfills. A single exit goes out without
    // a group.
    if (paired) {
      o.oca_group = _oca_group;
      o.oca_type = 1;
    }
    return _apply_exit_order_safety_fields(o, label);
  };
  // Places one side and records it once the broker confirms it; true when confirmed.
  auto place_side = [&](const broker::Order& o, const std::string& label, broker::TradePtr& trade,
                        const char* id_key, const char* price_key, double price) {
    // trade is a reference to tp_trade or sl_trade, so the member is overwritten right here, also
    // with null when nothing was placed.
    trade = ib.place_order(*contract, o);
    if (!trade) return false;
    auto [confirmed, rejected] = _confirm_exit_trade(trade, label);
    if (confirmed) {
      // The id, price and group reach the row together and only after confirmation, so the row
      // does not name an order the broker may have refused.
      _update_state("monitoring", {{id_key, trade->order_id()}, {price_key, price}, {"oca_group", _oca_group}});
      return true;
    }
    // A rejected side and an unconfirmed side both leave the flag off. The difference lies in the
    // log; the next attempt resyncs before it sends again.
    if (rejected)
      MLOG_ERROR(logger(), "{} rejected for {}", label, id8);
    else
      MLOG_WARNING(logger(), "{0} remained unconfirmed for {1} — not marking {0} as placed; retry/resync required",
                   label, id8);
    return false;
  };

  if (tp_on && tp && *tp > 0 && !placed.tp_placed) {
    broker::Order o = exit_order("LMT", "tp");
    // The rounded price is the one sent and also the one recorded on the row.
    o.lmt_price = text::round_cents(*tp);
    if (place_side(o, "TP", tp_trade, "tp_order_id", "tp_price", o.lmt_price)) {
      placed.tp_placed = true;
      MLOG_INFO(logger(), "TP placed: SELL {}x @ ${}", fill_qty, p2(o.lmt_price));
    }
  }
  // A take-profit the market had already passed fills at once: its contracts
  // are sold, and a stop sent now would sell what is no longer held.
  if (sl_on && !placed.sl_placed && placed.tp_placed && tp_trade) {
    const broker::TradeView v = tp_trade->snapshot();
    // Only a complete fill counts, with a small tolerance because quantities are doubles. A
    // take-profit filled for 2 of 3 contracts still goes on to the stop.
    if (v.order.total_quantity > 0 && v.order_status.filled >= v.order.total_quantity - 1e-9) {
      MLOG_WARNING(logger(), "TP filled at once for {}: no SL for contracts already sold", id8);
      // No stop exists at this point. The flag means that nothing is left to do for this side, so
      // that the retry loop sees the placement as finished.
      placed.sl_placed = true;
      return;
    }
  }
  if (sl_on && sl && *sl > 0 && !placed.sl_placed) {
    // The limit sits 0.10 under the trigger to leave room for a falling market: a trigger of 1.50
    // aims at 1.40. A trigger of 0.05 would give -0.05 and is held at 0.01, and should rounding
    // take that to 0, the next line uses 0.05.
    double limit = round_sl_limit(std::max(0.01, *sl - 0.10));
    if (limit <= 0) limit = 0.05;
    broker::Order o = exit_order("STP LMT", "sl");
    // For a stop-limit, aux_price is the trigger and lmt_price the worst price accepted once it
    // has fired.
    o.aux_price = text::round_cents(*sl);
    o.lmt_price = text::round_cents(limit);
    if (place_side(o, "SL", sl_trade, "sl_order_id", "sl_price", o.aux_price)) {
      placed.sl_placed = true;
      MLOG_INFO(logger(), "SL placed: SELL {}x trigger @ ${}, limit @ ${}", fill_qty, p2(o.aux_price),
                p2(o.lmt_price));
    }
  }
}

// Repeats _place_exit_orders until each enabled side is confirmed or the attempts run out, and
// returns which sides were. A partial result is possible, so the caller has to look at both flags.
ExitPlacement OrderManager::_place_exit_orders_with_retry() {
  const std::string id8 = text::id8(signal_id);
  ExitPlacement placed;
  if (_trade_is_closing_in_progress()) {
    MLOG_WARNING(logger(), "Skipping exit placement for {} because terminal close is already in progress", id8);
    return placed;
  }
  const bool tp_on = value::truthy(_setting("tp_enabled"));
  const bool sl_on = value::truthy(_setting("sl_enabled"));
  if (!tp_on && !sl_on) {
    MLOG_INFO(logger(), "No exit orders configured — manual management only");
    return placed;
  }
  // One name is chosen for all attempts and stored before the first order goes out. A new name per
  // attempt would hide earlier orders from the resync and split the pair over two groups.
  _oca_group = _new_oca_group_name();
  _update_state("monitoring", {{"oca_group", _oca_group}});
  // A side that is switched off counts as done, so with the stop disabled a confirmed take-profit
  // is enough.
  auto done = [&] { return (!tp_on || placed.tp_placed) && (!sl_on || placed.sl_placed); };
  for (int n = 1; n <= EXIT_ORDER_RETRIES; ++n) {
    try {
      if (!ib.connected() || ib.reconnecting() || ib.is_stale()) {
        MLOG_ERROR(logger(), "IB unavailable during exit placement for {} (attempt {}/{})", id8, n, EXIT_ORDER_RETRIES);
        // Leaves the loop instead of using up more attempts; what was confirmed earlier is still
        // returned.
        break;
      }
      if (n >= 2) {
        MLOG_INFO(logger(), "Exit retry {}/{} for {} — resyncing with IB first", n, EXIT_ORDER_RETRIES, id8);
        // The extra pause gives a late acknowledgement time to show among the open orders before
        // they are read. The resync may complete the placement on its own, in which case nothing
        // more is sent.
        _pause(3.0);
        _recheck_exit_orders_on_ib(placed);
        if (done()) return placed;
      }
      _place_exit_orders(placed);
      if (done()) return placed;
      if (n < EXIT_ORDER_RETRIES) {
        MLOG_WARNING(logger(), "Exit order incomplete for {} (attempt {}/{}) TP={} SL={}", id8, n, EXIT_ORDER_RETRIES,
                     ok(placed.tp_placed), ok(placed.sl_placed));
        _pause(EXIT_ORDER_RETRY_DELAY);
      }
    } catch (...) {
      // An exception costs one attempt. The flags live outside the loop, so a side confirmed
      // before the throw is kept.
      MLOG_ERROR(logger(), "Exit order error on attempt {}: {}", n, log::exception_message(std::current_exception()));
      if (n < EXIT_ORDER_RETRIES) _pause(EXIT_ORDER_RETRY_DELAY);
    }
  }
  return placed;
}

bool OrderManager::_verify_oca_group() {
  OCAManager oca(ib, db, _clock);
  // A side without a handle is passed as order id 0.
  return oca.verify_oca_group(tp_trade ? tp_trade->order_id() : 0, sl_trade ? sl_trade->order_id() : 0, _oca_group,
                              signal_id);
}

}  // namespace morvane

namespace morvane {

// --- Sibling suspension of a manual re-entry ------------------------------------

std::vector<SuspendedSibling> OrderManager::_suspend_sibling_exits_if_needed() {
  // Takes the exits off other open trades in the same contract before the re-entry buys, and
  // returns what _restore_sibling_exits needs to put them back. The database read is not caught
  // here, so its failure reaches the caller before any order was cancelled.
  const std::string id8 = text::id8(signal_id);
  const std::string symbol = value::text_of(signal.value("symbol", Json("SPXW")));
  const Json strike = signal.value("strike", Json(0));
  const std::string right = value::text_of(signal.value("right", Json("CALL")));
  const std::string expiry = value::text_of(signal.value("expiry", Json("")));
  LocalDB::Rows rows = db.get_open_trades_for_contract(symbol, strike, right, expiry, signal_id);
  std::vector<SuspendedSibling> out;
  if (rows.empty()) return out;
  // A cancel accepted while the siblings were read: their exits stay as they are.
  if (_cancel_requested) return out;
  MLOG_INFO(logger(), "Re-entry {}: suspending TP/SL on {} sibling trade(s) for {} {} {}", id8, rows.size(), symbol,
            text::py_str(strike), right);
  bool any_sent = false;
  for (const auto& r : rows) {
    // Stops between siblings. Those already handled are in the result and can be restored; the
    // rest were not touched.
    if (_cancel_requested) break;
    SuspendedSibling s;
    s.signal_id = value::text_of(r.value("signal_id", Json()));
    // Prices are kept as they stand in the row, null included; the restore later passes over
    // anything that is not a positive number.
    s.tp_price = r.value("tp_price", Json());
    s.sl_price = r.value("sl_price", Json());
    s.tp_removed = value::truthy(r.value("tp_user_removed", Json(false)));
    s.sl_removed = value::truthy(r.value("sl_user_removed", Json(false)));
    const std::string sib8 = text::id8(s.signal_id);
    Json fields = Json::object();
    // Only a cancel really sent frees a side; otherwise the order still
    // works and keeps its id (and the group) on the row.
    auto take_down = [&](const char* key, const char* label) {
      const int id = static_cast<int>(value::read_whole(r.value(key, Json())).value_or(0));
      // No order on this side means nothing stands in the way, so it counts as gone. The key is
      // not added to fields, though, so the side is not noted as cancelled and will not be
      // restored.
      if (id <= 0) return true;
      if (_cancel_requested) return false;
      try {
        if (ib.cancel_order_by_id(id)) {
          s.canceled_ids.push_back(id);
          fields[key] = nullptr;
          return true;
        }
        MLOG_WARNING(logger(), "Failed to cancel sibling {} {} for {}: cancel not sent", label, id, sib8);
      } catch (...) {
        MLOG_WARNING(logger(), "Failed to cancel sibling {} {} for {}: {}", label, id, sib8,
                     log::exception_message(std::current_exception()));
      }
      return false;
    };
    const bool tp_gone = take_down("tp_order_id", "TP");
    const bool sl_gone = take_down("sl_order_id", "SL");
    // A key is in fields only if its cancel was sent, which separates a side taken down here from
    // one that had no order.
    s.tp_cancelled = fields.contains("tp_order_id");
    s.sl_cancelled = fields.contains("sl_order_id");
    if (!s.canceled_ids.empty()) {
      any_sent = true;
      if (tp_gone && sl_gone) fields["oca_group"] = nullptr;
      // The marker makes _trade_is_closing_in_progress answer true for the sibling, which keeps
      // new exits from being placed on it while the re-entry runs.
      fields["reject_reason"] = "closing_in_progress:sibling_suspend_for_reentry";
      std::string st = value::text_of(r.value("state", Json()));
      if (st.empty()) st = "monitoring";
      try {
        db.update_trade_state(s.signal_id, std::string_view(st), fields);
      } catch (...) {
        // The cancels are already out, so a failed write must not lose the sibling: it still goes
        // into the result and gets its exits back.
        MLOG_WARNING(logger(), "Failed to mark sibling {} suspended: {}", sib8,
                     log::exception_message(std::current_exception()));
      }
    }
    out.push_back(std::move(s));
  }
  // Through the bridge, so the cancels are processed before the BUY.
  if (any_sent) _pause(1.5);
  MLOG_INFO(logger(), "Re-entry {}: {} sibling(s) suspended", id8, out.size());
  return out;
}

void OrderManager::_restore_sibling_exits(const std::vector<SuspendedSibling>& siblings) {
  if (siblings.empty()) return;
  MLOG_INFO(logger(), "Re-entry {}: restoring TP/SL on {} sibling trade(s)", text::id8(signal_id), siblings.size());
  std::unique_ptr<ExitEditor> editor;
  try {
    // A missing factory and a factory that returns null are raised as errors, so both end in the
    // one handler that logs and gives up before any row is changed.
    if (!exit_editor_factory) throw std::runtime_error("position editor not available");
    editor = exit_editor_factory(ib, db);
    if (!editor) throw std::runtime_error("position editor not available");
  } catch (...) {
    MLOG_ERROR(logger(), "Cannot import PositionEditor for sibling restore: {}",
               log::exception_message(std::current_exception()));
    return;
  }
  for (const auto& s : siblings) {
    // A sibling nothing was taken from was never marked: its row, and any
    // close running on it, are left as they are.
    if (s.canceled_ids.empty()) continue;
    const std::string sib8 = text::id8(s.signal_id);
    try {
      // The row is released from the suspension before the exits are added. If this write throws,
      // the handler below is reached and neither side is added.
      db.update_trade_state(s.signal_id, std::string_view("monitoring"),
                            {{"close_method", ""},
                             {"close_initiated_by", ""},
                             {"reject_reason", "split_complete:sibling_reentry_restored"}});
      // A side whose cancel was not sent still works: restoring it would
      // put more SELLs out than the position holds.
      auto restore = [&](const Json& price, bool skip, const char* label, bool tp) {
        auto p = value::read_number(price);
        // A side is left alone when its price is null, unreadable or not positive, or when the
        // skip flag says the user removed it or its order was not cancelled.
        if (!p || !(*p > 0) || skip) return;
        // A refusal reported in the result is logged and the other side is still tried. An
        // exception from the take-profit leaves the lambda and skips the stop of this sibling as
        // well.
        ExitEditResult r = tp ? editor->add_tp(s.signal_id, *p) : editor->add_sl(s.signal_id, *p);
        if (r.success)
          MLOG_INFO(logger(), "Sibling {}: {} restored @ ${}", sib8, label, text::fixed(*p, 2));
        else
          MLOG_ERROR(logger(), "Sibling {}: {} restore failed: {}", sib8, label, r.error);
      };
      restore(s.tp_price, s.tp_removed || !s.tp_cancelled, "TP", true);
      restore(s.sl_price, s.sl_removed || !s.sl_cancelled, "SL", false);
    } catch (...) {
      MLOG_ERROR(logger(),
                 "CRITICAL: Failed to restore TP/SL for sibling {}: {}. Position is UNPROTECTED — position_tracker "
                 "will repair.",
                 sib8, log::exception_message(std::current_exception()));
    }
  }
}

}  // namespace morvane

/*
 * Closes an option position by selling it at the broker and recording the end in its trade row.
 * close_single() takes the position's lock, refuses rows that are closed or not filled, marks the
 * row as closing, cancels its exit orders, checks the broker still holds the contract, then sends
 * a SELL and polls it until it fills, dies or times out. The exits go first because an exit and
 * the SELL filling together would sell more than is held. End marks the database refuses are kept
 * in memory until settle_ended_close() can write them.
 */
#include "positions/position_closer.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <set>

#include "bridge/ib_bridge.h"
#include "common/time_util.h"
#include "execution/tick_rounder.h"
#include "positions/edit_locks.h"
#include "positions/position_closer_internal.h"

namespace morvane::positions {

using namespace closer_detail;

namespace {

// States in which an exit order no longer works. The empty text means no status is known, so
// callers also require the order to be absent from the open list.
const std::vector<std::string> SETTLED_STATUSES{"", "Filled", "Inactive", "Cancelled", "ApiCancelled"};
// Ended without a complete fill. Unlike the list above it leaves out Filled and the empty status,
// so an unknown status keeps the close polling.
const std::vector<std::string> DEAD_CLOSE_STATUSES{"Cancelled", "ApiCancelled", "Inactive"};

bool in_list(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The broker's good-till-date form, read as UTC.
std::string gtd_text(double epoch) {
  // The fraction of a second is cut off, and epoch 0 would read 19700101-00:00:00.
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H:%M:%S", &tm);
  return buf;
}

// Whole seconds print without decimals, others with one: 15.0 gives 15 and 2.5 gives 2.5.
std::string timeout_label(double seconds) {
  if (std::fabs(seconds - std::round(seconds)) < 1e-9) return text::fixed(std::round(seconds), 0);
  return text::fixed(seconds, 1);
}

// Broker position match of a row (symbol, strike, right, expiry).
bool position_matches(const broker::Position& p, const Json& trade) {
  const auto& c = p.contract;
  std::string symbol = text_field(trade, "symbol");
  // SPX and SPXW at the broker pass whatever symbol the row has, since rows and broker may name
  // the same option differently. Strike, right and expiry must then decide.
  if (!(c.symbol == symbol || c.symbol == "SPX" || c.symbol == "SPXW")) return false;
  // A row without a readable strike matches nothing. The tolerance absorbs floating-point noise.
  auto strike = number_field(trade, "strike");
  if (!strike || !(std::fabs(c.strike - *strike) < 0.01)) return false;
  // The row's right may be a word and the broker's a letter: CALL matches C by its first letter.
  // An empty right gets no first-letter match.
  std::string right = text_field(trade, "right");
  bool right_ok = c.right == right || (!right.empty() && c.right == right.substr(0, 1)) ||
                  (c.right == "C" && right == "CALL") || (c.right == "P" && right == "PUT");
  if (!right_ok) return false;
  return c.last_trade_date == text_field(trade, "expiry");
}

// A price of 0 stands for no known fill, so it is stored as null and not as a sale at zero.
Json fill_or_null(double price) { return price > 0 ? Json(price) : Json(); }

}  // namespace

// --- Construction and locks -------------------------------------------------------

PositionCloser::PositionCloser(IBBridge& bridge, LocalDB& db, PositionLocks& locks, Clock& clock, Services services)
    : _bridge(bridge), _db(db), _locks(locks), _clock(clock), _services(std::move(services)) {}

// The lock entry of a row that is missing or in a terminal state is no longer needed. An open row
// keeps its entry for the next close. A failed read throws to the caller.
void PositionCloser::_drop_entry_if_finished(const std::string& signal_id) {
  auto row = _db.get_trade(signal_id);
  if (!row || is_terminal(state_of(*row))) release_close_lock(signal_id);
}

void PositionCloser::cleanup_stale_locks() { _locks.close.cleanup_stale(_db); }

// --- Small helpers --------------------------------------------------------------------

bool PositionCloser::_bridge_ready() const { return _bridge.connected() && _bridge.has_client(); }

bool PositionCloser::_execution_running(const std::string& signal_id) const {
  // Without a queue no execution is seen as running, which is an answer and not an error.
  if (!_services.queue) return false;
  bool running = false;
  _services.queue->with([&](QueueView& q) { running = q.is_running(signal_id); });
  return running;
}

std::string PositionCloser::_utc_now_iso() const { return timeutil::iso_utc(_clock.now()); }

void PositionCloser::pause(double seconds) {
  if (seconds <= 0) return;
  // The bridge does the waiting while it is connected. If that throws, the full length is waited
  // again on the clock, so the total can be longer than asked but not shorter.
  if (_bridge_ready()) {
    try {
      _bridge.sleep(seconds);
      return;
    } catch (...) {
      // The link went during the pause: the pause passes on the clock instead.
    }
  }
  _clock.sleep_for(seconds);
}

bool PositionCloser::_close_row(const std::string& signal_id, const Json& exit_price, const std::string& exit_reason,
                                const std::string& method, const std::string& initiated_by) {
  return _db.close_trade_atomic(signal_id, Json{{"exit_price", exit_price},
                                                {"exit_reason", exit_reason},
                                                {"close_method", method},
                                                {"close_initiated_by", initiated_by},
                                                {"closed_at", _utc_now_iso()}});
}

// --- Marks ------------------------------------------------------------------------------

void PositionCloser::mark_trade_closing(const std::string& signal_id, const std::string& initiated_by,
                                        const std::string& method) {
  {
    // This close owns the row's flag now; an earlier close's end is past.
    std::lock_guard<std::mutex> g(_unwritten_m);
    _unwritten.erase(signal_id);
  }
  // A mark that cannot be written is logged and the close goes on: selling the position matters
  // more than the flag.
  try {
    _db.update_trade_state(signal_id, TradeState::Monitoring,
                           Json{{"close_method", method},
                                {"close_initiated_by", initiated_by},
                                {"reject_reason", "closing_in_progress:" + initiated_by + ":" + method}});
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed to mark trade closing for {}: {}", text::id8(signal_id), e.what());
  }
}

void PositionCloser::_mark_close_failure(const std::string& signal_id, const std::string& initiated_by,
                                         const std::string& method, const std::string& error) {
  const Json fields{{"close_method", method},
                    {"close_initiated_by", initiated_by},
                    {"reject_reason", "warning_close_failed_unprotected:" + initiated_by + ":" + method + ":" + error}};
  try {
    _db.update_trade_state(signal_id, TradeState::Monitoring, fields);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed to persist close failure marker for {}: {}", text::id8(signal_id), e.what());
    // Kept for settle_ended_close(), because the row may still say a close is in progress although
    // it has ended.
    _note_unwritten_end(signal_id, fields, false);
  }
}

void PositionCloser::_clear_close_flag_now(const std::string& signal_id) {
  auto row = _db.get_trade(signal_id);
  if (!row || state_of(*row) == "closed") return;
  // Only a row that still carries the in-progress text is changed. After _mark_close_failure() has
  // written its warning, this finds no such text and leaves the warning in place.
  if (text_field(*row, "reject_reason").find("closing_in_progress:") == std::string::npos) return;
  _db.update_trade_state(signal_id, TradeState::Monitoring, Json{{"reject_reason", "close_stall_cleared:manual_clear"}});
}

void PositionCloser::_clear_close_in_progress_marker(const std::string& signal_id) {
  try {
    _clear_close_flag_now(signal_id);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed to clear close-in-progress marker for {}: {}", text::id8(signal_id), e.what());
    _note_unwritten_end(signal_id, std::nullopt, true);
  }
}

void PositionCloser::_note_unwritten_end(const std::string& signal_id, std::optional<Json> failure, bool clear) {
  std::lock_guard<std::mutex> g(_unwritten_m);
  // Notes for one position merge: a newer failure replaces the older one, while a request to clear
  // stays set once made.
  UnwrittenEnd& end = _unwritten[signal_id];
  if (failure) end.failure = std::move(failure);
  end.clear = end.clear || clear;
}

bool PositionCloser::settle_ended_close(const std::string& signal_id) {
  UnwrittenEnd end;
  {
    // A first look without the close lock, so the usual case of nothing left to write costs one
    // map lookup.
    std::lock_guard<std::mutex> g(_unwritten_m);
    auto it = _unwritten.find(signal_id);
    if (it == _unwritten.end()) return false;
    end = it->second;
  }
  // Held while writing, so no new close marks the row in between.
  if (_locks.close.all().held()) return false;
  auto lock = close_lock(signal_id);
  // Does not wait: when a close holds the lock, the note stays in the map and a later call can
  // write it.
  if (!lock->try_lock()) return false;
  struct Unlock {
    CloseLock& l;
    ~Unlock() { l.unlock(); }
  } unlock{*lock};
  {
    // Read again now that the lock is held, since a close that ran between the two looks may have
    // erased or replaced the note.
    std::lock_guard<std::mutex> g(_unwritten_m);
    auto it = _unwritten.find(signal_id);
    if (it == _unwritten.end()) return false;  // a close began and ended meanwhile
    end = it->second;
  }
  try {
    // The failure goes before the clear, as in a close that ends normally. Its text replaces the
    // in-progress flag, so the clear then has nothing to change.
    if (end.failure) {
      _db.update_trade_state(signal_id, TradeState::Monitoring, *end.failure);
      std::lock_guard<std::mutex> g(_unwritten_m);
      auto it = _unwritten.find(signal_id);
      // Dropped as soon as it is written: if the clear below fails, the next call does not write
      // the failure a second time.
      if (it != _unwritten.end()) it->second.failure.reset();
    }
    if (end.clear) _clear_close_flag_now(signal_id);
  } catch (const std::exception& e) {
    MLOG_DEBUG(lg(), "End of the close of {} still not written: {}", text::id8(signal_id), e.what());
    return false;
  }
  {
    std::lock_guard<std::mutex> g(_unwritten_m);
    _unwritten.erase(signal_id);
  }
  MLOG_INFO(lg(), "Close of {} ended earlier; its end is written now that the database takes writes again",
            text::id8(signal_id));
  return true;
}

// --- Exits ------------------------------------------------------------------------------

std::vector<int> PositionCloser::cancel_exit_orders(const Json& trade) {
  std::vector<int> tried;
  if (!_bridge_ready()) return tried;
  for (const char* key : {"tp_order_id", "sl_order_id"}) {
    auto id = whole_field(trade, key);
    // A missing id or 0 means the row has no such exit order.
    if (!id || *id == 0) continue;
    int oid = static_cast<int>(*id);
    // Noted before the request is sent, so an order whose cancel failed is still waited for and
    // checked after the sale.
    tried.push_back(oid);
    try {
      auto sent = _bridge.cancel_order_by_id(oid);
      if (!sent.ok())
        MLOG_WARNING(lg(), "Failed cancelling {}={}: {}", key, oid, sent.error().message());
      else if (*sent)
        MLOG_DEBUG(lg(), "Cancelled {}={}", key, oid);
    } catch (const std::exception& e) {
      MLOG_WARNING(lg(), "Failed cancelling {}={}: {}", key, oid, e.what());
    }
  }
  return tried;
}

bool PositionCloser::wait_for_exit_orders_to_settle(const std::vector<int>& order_ids,
                                                    std::optional<double> timeout) {
  // Ids of 0 cannot be looked up at the broker. With none left, one short pause stands in for the
  // wait and the result is true.
  std::vector<int> ids;
  for (int id : order_ids)
    if (id != 0) ids.push_back(id);
  if (ids.empty()) {
    pause(EXIT_CANCEL_SETTLE_SEC);
    return true;
  }
  const double given = timeout.value_or(0.0);
  // The settle time is the least that is waited, so a call without a timeout still polls for that
  // long.
  const double deadline = _clock.monotonic() + std::max(given, EXIT_CANCEL_SETTLE_SEC);
  std::vector<std::pair<int, std::string>> unsettled;
  while (_clock.monotonic() < deadline) {
    std::set<int> open;
    try {
      for (const auto& t : _bridge.get_open_orders().value_or({}))
        if (t) open.insert(t->order_id());
    } catch (...) {
      // Polled until the deadline: with the list unread, each order's own status decides.
      open.clear();
    }
    unsettled.clear();
    for (int id : ids) {
      std::string status = _bridge.get_order_status(id).value_or("");
      // Both sources must agree. An order still on the open list is unsettled even if its status
      // says Cancelled, and one off the list is unsettled while its status is, say, Submitted.
      if (open.count(id) || !in_list(SETTLED_STATUSES, status)) unsettled.emplace_back(id, status);
    }
    if (unsettled.empty()) {
      pause(EXIT_CANCEL_SETTLE_SEC);
      return true;
    }
    pause(EXIT_CANCEL_POLL_SEC);
  }
  std::string pretty;
  for (const auto& [id, status] : unsettled) {
    if (!pretty.empty()) pretty += ", ";
    pretty += std::to_string(id) + ":" + (status.empty() ? "<open>" : status);
  }
  MLOG_WARNING(lg(), "Exit cancel settle timeout after {}s — still unsettled: {}", text::fixed(given, 1), pretty);
  return false;
}

void PositionCloser::_ensure_exits_dead(const std::string& signal_id, const std::vector<int>& order_ids) {
  // Runs around the end of a close: an exit that is still live could sell contracts the account no
  // longer holds and open a short. Nothing can be checked without the bridge.
  if (order_ids.empty() || !_bridge_ready()) return;
  std::set<int> open;
  for (const auto& t : _bridge.get_open_orders().value_or({}))
    if (t) open.insert(t->order_id());
  std::vector<int> live;
  // The same test of open list and status as in the settle wait, made once here so that the usual
  // case returns without a pause.
  for (int id : order_ids)
    if (open.count(id) || !in_list(SETTLED_STATUSES, _bridge.get_order_status(id).value_or(""))) live.push_back(id);
  if (live.empty()) return;
  for (int id : live) {
    MLOG_WARNING(lg(), "Exit order {} of {} still live after the close — cancelling again", id,
                 text::id8(signal_id));
    _bridge.cancel_order_by_id(id);
  }
  if (wait_for_exit_orders_to_settle(live, EXIT_CANCEL_WAIT_TIMEOUT)) return;
  std::string ids;
  for (int id : live) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  // After a second cancel and a second wait the code has no further step of its own, so the log
  // asks for a cancel by hand.
  MLOG_CRITICAL(lg(), "Exit order(s) {} of {} still working at the broker after the close — cancel them now", ids,
                text::id8(signal_id));
}

// --- Broker position ------------------------------------------------------------------------

Holding PositionCloser::broker_holding(const Json& trade) {
  // Gone is reported only after a successful read that shows no matching position of non-zero
  // size. A missing client, a failed read or an exception gives unknown, so that callers do not
  // take silence for a finished sale.
  if (!_bridge.has_client()) return Holding::unknown;
  try {
    auto positions = _bridge.get_positions();
    if (!positions.ok()) {
      if (!_bridge.connected()) MLOG_WARNING(lg(), "_check_if_already_closed: IB disconnected during position check");
      return Holding::unknown;
    }
    for (const auto& p : *positions)
      if (p.position != 0 && position_matches(p, trade)) return Holding::held;
    return Holding::gone;
  } catch (...) {
    MLOG_WARNING(lg(), "_check_if_already_closed: position check failed: {}",
                 log::exception_message(std::current_exception()));
    return Holding::unknown;
  }
}

Holding PositionCloser::_broker_holding_confirmed(const Json& trade) {
  Holding h = broker_holding(trade);
  // One more read, and only while the bridge is up: with the link down it would fail the same way.
  if (h != Holding::unknown || !_bridge_ready()) return h;
  MLOG_WARNING(lg(), "Position read failed for {} — reading again", text::id8(text_field(trade, "signal_id")));
  pause(POSITION_REREAD_PAUSE_SEC);
  return broker_holding(trade);
}

// Unknown counts as not closed, so a failed read cannot mark a row as sold.
bool PositionCloser::_check_if_already_closed(const Json& trade) { return broker_holding(trade) == Holding::gone; }

std::optional<int> PositionCloser::_get_ib_position_quantity(const Json& trade) {
  // No value means the position could not be read, while 0 means it was read and the contract is
  // not there. The sign is dropped, so a short of 2 also gives 2.
  if (!_bridge_ready()) return std::nullopt;
  try {
    auto positions = _bridge.get_positions();
    if (!positions.ok()) return std::nullopt;
    for (const auto& p : *positions)
      if (position_matches(p, trade)) return static_cast<int>(std::fabs(p.position));
    return 0;
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "_get_ib_position_quantity failed: {}", e.what());
    return std::nullopt;
  }
}

double PositionCloser::_calc_pnl(const Json& trade, const Json& exit_price) const {
  auto exit = value::read_number(exit_price);
  auto fill = number_field(trade, "fill_price");
  // Without a finite exit price or a fill price the result is 0.0, not an error.
  if (!exit || !std::isfinite(*exit) || !fill) return 0.0;
  int qty = quantity_field(trade, "fill_qty");
  if (!number_field(trade, "fill_qty")) qty = 1;
  // Each contract covers 100 units: bought at 2.00 and sold at 3.50, 2 contracts give 1.50 * 2 *
  // 100 = 300. A row with no quantity counts as 1.
  return (*exit - *fill) * qty * 100.0;
}

// --- Close order ------------------------------------------------------------------------------

CloseResult PositionCloser::_place_close_order(const Json& trade, const std::string& method, int override_qty,
                                               std::optional<double> wait_timeout, std::optional<double> limit_price) {
  if (!_bridge_ready()) return failure("IB not connected");
  // The first positive number wins: the caller's, the filled quantity, the requested quantity,
  // then 1. The filled quantity comes before the requested one because an entry may have filled in
  // part.
  int qty = override_qty;
  if (qty <= 0) qty = quantity_field(trade, "fill_qty");
  if (qty <= 0) qty = quantity_field(trade, "quantity_requested");
  if (qty <= 0) qty = 1;

  auto strike = number_field(trade, "strike");
  std::optional<broker::Contract> contract;
  if (strike) {
    auto qualified = _bridge.qualify_contract(text_field(trade, "symbol"), text_field(trade, "expiry"), *strike,
                                              text_field(trade, "right"));
    if (qualified.ok()) contract = *qualified;
  }
  // Also reached when the row has no strike, so the later uses of the strike have a value.
  if (!contract) return failure("Could not qualify contract");

  broker::Order order;
  order.action = "SELL";
  order.total_quantity = qty;
  order.outside_rth = true;
  // Marks the SELL as closing a position, not opening a short.
  order.open_close = "C";
  if (method == "market") {
    order.order_type = "MKT";
    order.tif = "DAY";
    order.good_till_date = "";
  } else {
    if (limit_price && !std::isfinite(*limit_price)) return failure("Could not determine limit close price");
    // The price comes from the caller's limit if it is above 0, else the current market price,
    // else the entry fill. A limit of 0 or less counts as not given, while a non-finite one has
    // already been refused.
    double price = 0.0;
    if (limit_price && *limit_price > 0) {
      price = *limit_price;
      MLOG_INFO(lg(), "Using user-supplied close limit price ${}", money2(price));
    } else {
      std::optional<double> mark;
      try {
        mark = _bridge
                   .get_current_price(text_field(trade, "symbol"), *strike, text_field(trade, "right"),
                                      text_field(trade, "expiry"))
                   .value_or(std::nullopt);
      } catch (...) {
        MLOG_WARNING(lg(), "Close price read failed: {}", log::exception_message(std::current_exception()));
        mark.reset();
      }
      if (mark && std::isfinite(*mark) && *mark > 0)
        price = *mark;
      else
        price = number_field(trade, "fill_price").value_or(0.0);
    }
    if (!(price > 0) || !std::isfinite(price)) return failure("Could not determine limit close price");
    double rounded = round_to_tick(price);
    // A very small price can round to no tick at all. Rounding to cents then keeps it usable.
    price = rounded > 0 ? rounded : text::round_cents(price);
    order.order_type = "LMT";
    order.lmt_price = price;
    order.tif = "GTD";
    // The broker itself ends the order at this time, so it does not stay working if this process
    // stops before cancelling it.
    order.good_till_date = gtd_text(_clock.now() + LIMIT_ORDER_LIFETIME_SEC);
  }

  auto sent = _bridge.place_order(*contract, order);
  if (!sent.ok()) return failure("Order placement failed");
  broker::TradePtr placed = *sent;
  const int order_id = placed->order_id();

  // Swaps in the broker's current object for the order, because the one returned at placement may
  // lag behind. An order no longer on the open list keeps the last object seen.
  auto refresh = [&] {
    if (order_id == 0) return;
    for (const auto& t : _bridge.get_open_orders().value_or({}))
      if (t && t->order_id() == order_id) {
        placed = t;
        return;
      }
  };
  auto done = [&](const Json& fill_price, double filled) {
    // The remainder is held at 0 or more: 3 ordered and 3 filled leave 0, 3 ordered and 1 filled
    // leave 2.
    int f = static_cast<int>(filled);
    return Json{{"success", true},
                {"fill_price", fill_price},
                {"filled_qty", f},
                {"remaining_qty", std::max(0, qty - f)}};
  };

  double wait = wait_timeout.value_or(CLOSE_WAIT_TIMEOUT);
  // A zero, negative or non-finite wait would skip the polling loop or spoil its deadline, so the
  // default is used.
  if (wait <= 0 || !std::isfinite(wait)) wait = CLOSE_WAIT_TIMEOUT;
  const double deadline = _clock.monotonic() + wait;
  while (_clock.monotonic() < deadline) {
    pause(CLOSE_RECHECK_INTERVAL);
    refresh();
    std::string status = placed->status();
    if (status == "Filled") return done(placed->avg_fill_price(), placed->filled());
    if (in_list(DEAD_CLOSE_STATUSES, status)) {
      // A dead order is no failure if the position is gone, for example because an exit filled
      // first. The price is then null unless this order had a fill.
      if (_check_if_already_closed(trade)) return done(fill_or_null(placed->avg_fill_price()), placed->filled());
      return failure("Close order " + status);
    }
    if (order_id != 0) {
      std::string bs = _bridge.get_order_status(order_id).value_or("");
      // "Filled" can be read after one execution of several: only the executed count says all sold.
      double executed = _bridge.get_order_filled_quantity(order_id).value_or(0.0);
      // For 3 contracts, Filled with an executed count of 1 keeps polling. A count of 0 means no
      // executions were reported, and the status is then believed.
      if (bs == "Filled" && !(executed > 0 && executed < qty))
        return done(_bridge.get_order_fill_price(order_id).value_or(0.0), qty);
      if (in_list(DEAD_CLOSE_STATUSES, bs)) {
        if (_check_if_already_closed(trade))
          return done(fill_or_null(_bridge.get_order_fill_price(order_id).value_or(0.0)), qty);
        return failure("Close order " + bs);
      }
    }
  }

  MLOG_WARNING(lg(), "Close order timeout — checking partial fill before cancel");
  try {
    // Executions count even when no status reported them.
    auto executed = [&] {
      // The larger of the two counts is used, as either source may be behind the other.
      return std::max(placed->filled(), order_id ? _bridge.get_order_filled_quantity(order_id).value_or(0.0) : 0.0);
    };
    auto price_now = [&] {
      double p = placed->avg_fill_price();
      return p > 0 || !order_id ? p : _bridge.get_order_fill_price(order_id).value_or(0.0);
    };
    // Fills are read before and after the cancel, since more can arrive while it is on its way.
    // The larger count wins with the price read beside it, and on a tie the later price is taken.
    double filled1 = executed();
    double price1 = price_now();
    _bridge.cancel_order(placed->order());
    pause(TIMED_OUT_CANCEL_PAUSE_SEC);
    refresh();
    double filled2 = executed();
    double price2 = price_now();
    double final_filled = std::max(filled1, filled2);
    double final_price = filled2 >= filled1 ? price2 : price1;
    if (final_filled > 0) {
      int ff = static_cast<int>(final_filled);
      MLOG_WARNING(lg(), "Close order partial fill: {}/{} contracts @ ${}", ff, qty, money2(final_price));
      if (ff < qty)
        MLOG_ERROR(lg(), "CRITICAL: Only {}/{} contracts closed. {} still remain open.", ff, qty, qty - ff);
      // Selling 2 of 3 gives success false, partial true and 1 remaining. close_single() then
      // closes the row only if the broker shows nothing left, and otherwise records a failure.
      return Json{{"success", ff >= qty},
                  {"partial", ff < qty},
                  {"fill_price", final_price},
                  {"filled_qty", ff},
                  {"remaining_qty", std::max(0, qty - ff)}};
    }
    if (placed->status() == "Filled") return done(placed->avg_fill_price(), placed->filled());
    // Gone without a fill seen on this order: the close counts as done, with a null price because
    // none is known.
    if (_check_if_already_closed(trade)) return done(Json(), qty);
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "Failed cancelling timed-out close order: {}", e.what());
  }
  return failure("Close order timeout (" + timeout_label(wait) + "s) — order cancelled");
}

// --- Single close ---------------------------------------------------------------------------------

Json PositionCloser::_under_position_lock(const std::string& signal_id, const std::function<Json()>& inner) {
  // Close All covers every position, so a single close gives way at once and does not queue behind
  // it.
  if (_locks.close.all().held()) return failure("Close All is already in progress");
  auto lock = close_lock(signal_id);
  // The wait is bounded, so a second request for the same position gets a refusal when the first
  // is still selling.
  if (!lock->lock_for(_clock, LOCK_WAIT_SEC)) return failure("Position close already in progress");
  Json result;
  try {
    result = inner();
  } catch (const std::exception& e) {
    // The exception becomes an ordinary failed result, so the caller gets its text in the same
    // form as other refusals.
    result = failure(e.what());
  }
  lock->unlock();
  return result;
}

std::optional<Json> PositionCloser::_closable_row(const std::string& signal_id, Json& trade) {
  auto row = _db.get_trade(signal_id);
  if (!row) return failure("Trade not found");
  // Filled in even when the row turns out to be closed. An empty return value means the close may
  // go on.
  trade = *row;
  if (state_of(trade) == "closed") return failure("Position already closed");
  return std::nullopt;
}

std::vector<int> PositionCloser::_cancel_under_edit_lock(Json& trade,
                                                         const std::function<std::vector<int>(const Json&)>& cancel) {
  const std::string sid = text_field(trade, "signal_id");
  auto edit = _locks.edit.acquire(sid, _clock, EDIT_LOCK_WAIT_SEC);
  // A busy editor does not stop the close: after the wait the exits are cancelled without its
  // lock.
  if (!edit)
    MLOG_WARNING(lg(), "Edit lock for {} not free after {}s — cancelling exits without it", text::id8(sid),
                 timeout_label(EDIT_LOCK_WAIT_SEC));
  try {
    // An edit that ended just before may have replaced the exit order ids, so the row is read
    // again. The caller's copy is updated too, and a failed read falls back to it.
    if (auto row = _db.get_trade(sid)) trade = *row;
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Re-read of {} before exit cancel failed: {}", text::id8(sid), e.what());
  }
  return cancel(trade);
}

std::vector<int> PositionCloser::_cancel_and_settle(const Json& trade, const std::string& unsettled_warning,
                                                    const std::string& still_unsettled_warning) {
  auto tried = cancel_exit_orders(trade);
  // The wait runs even with nothing to cancel, because it then only makes its short pause.
  if (wait_for_exit_orders_to_settle(tried) || tried.empty()) return tried;
  MLOG_WARNING(lg(), "{}", unsettled_warning);
  // The ids are returned whether or not this longer wait succeeds. The caller goes on to check the
  // holding and uses them to look for live exits after the sale.
  if (!wait_for_exit_orders_to_settle(tried, EXTENDED_SETTLE_SEC) && !still_unsettled_warning.empty())
    MLOG_WARNING(lg(), "{}", still_unsettled_warning);
  return tried;
}

CloseResult PositionCloser::close_single(const std::string& signal_id, const std::string& method,
                                         const std::string& initiated_by, std::optional<double> wait_timeout,
                                         std::optional<double> limit_price) {
  CloseResult result = _under_position_lock(
      signal_id, [&] { return _close_single_inner(signal_id, method, initiated_by, wait_timeout, limit_price); });
  // The lock's own refusals leave the map alone; after a close a finished row drops its entry.
  if (result.value("error", "") == "Close All is already in progress" ||
      result.value("error", "") == "Position close already in progress")
    return result;
  // Done after the position's lock is released, since it may remove that lock's own entry.
  try {
    _drop_entry_if_finished(signal_id);
  } catch (const std::exception& e) {
    if (result.value("success", false)) result = failure(e.what());
  }
  return result;
}

CloseResult PositionCloser::_close_single_inner(const std::string& signal_id, const std::string& method,
                                                const std::string& initiated_by, std::optional<double> wait_timeout,
                                                std::optional<double> limit_price) {
  const std::string id8 = text::id8(signal_id);
  Json trade;
  if (auto refused = _closable_row(signal_id, trade)) return *refused;
  const std::string state = state_of(trade);
  // A row still `received` has no fill either: selling for it could only sell another trade's contracts.
  if (state_in(trade_states::NOT_YET_FILLED_STATES, state) || state == "received") {
    MLOG_WARNING(lg(), "Close rejected for {}: trade state is '{}' (not filled). Use cancel entry instead.", id8,
                 state);
    return failure("Cannot close: position not yet filled (state=" + state +
                   "). Cancel the pending entry instead.");
  }
  // Any method other than market is treated as a limit close, in the order and in the row alike.
  const std::string close_method = method == "market" ? "market" : "limit";
  // Refused before the mark and the cancels, so a bad price leaves the row unchanged and its exits
  // working.
  if (close_method == "limit" && limit_price && !std::isfinite(*limit_price))
    return failure("Could not determine limit close price");
  MLOG_INFO(lg(), "Closing position {} via {}", id8, method);
  // Written before the exits are cancelled, so the row already says a close is under way while the
  // position stands without them.
  mark_trade_closing(signal_id, initiated_by, close_method);

  const auto tried = _cancel_under_edit_lock(trade, [&](const Json& row) {
    return _cancel_and_settle(
        row, "Exit cancel did not fully settle for " + id8 + " before close; extended wait before proceeding",
        "Exit cancel STILL unsettled after extended wait for " + id8 + " — proceeding with conservative re-checks");
  });

  // The common end of a close that did not sell. The failure is recorded first, then a leftover
  // in-progress flag is cleared, and last the cancelled exits are checked, so the row is up to
  // date before that check can wait.
  auto fail_with = [&](const CloseResult& r) {
    // A partial fill carries no error text and is therefore recorded as unknown.
    std::string error = r.contains("error") ? value::text_of(r["error"]) : "unknown";
    _mark_close_failure(signal_id, initiated_by, close_method, error);
    _clear_close_in_progress_marker(signal_id);
    _ensure_exits_dead(signal_id, tried);
    return r;
  };

  // With the bridge down the holding stays unknown and the order step below answers that IB is not
  // connected.
  Holding holding = _bridge_ready() ? _broker_holding_confirmed(trade) : Holding::unknown;
  // An exit filled while it was being cancelled, or the position was sold elsewhere. A SELL now
  // would open a short, so the row is closed with a null price instead.
  if (holding == Holding::gone) {
    _ensure_exits_dead(signal_id, tried);
    _close_row(signal_id, Json(), "closed_during_cancel", close_method, initiated_by);
    return Json{{"success", true}, {"note", "Position closed during TP/SL cancel"}};
  }
  // An unread position is never a reason to sell: the SELL guard could not check it either.
  if (holding == Holding::unknown && _bridge_ready()) return fail_with(failure("Could not read IB positions"));

  // The 0 leaves the quantity to the row, which was read again under the edit lock.
  CloseResult r = _place_close_order(trade, close_method, 0, wait_timeout, limit_price);
  if (r.value("success", false)) {
    _ensure_exits_dead(signal_id, tried);
    _close_row(signal_id, r.value("fill_price", Json()), "manual_close", close_method, initiated_by);
    return r;
  }
  // A failed order does not prove the position is still there: a late fill or another order may
  // have sold it. Only a successful read without the contract closes the row here, with whatever
  // price the order reported or null.
  if (_check_if_already_closed(trade)) {
    _ensure_exits_dead(signal_id, tried);
    Json fill = r.value("fill_price", Json());
    _close_row(signal_id, fill, "manual_close_after_broker_confirmation", close_method, initiated_by);
    return Json{{"success", true}, {"fill_price", fill}, {"note", "Broker shows position already closed"}};
  }
  return fail_with(r);
}

}  // namespace morvane::positions

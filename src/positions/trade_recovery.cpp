#include "positions/trade_recovery.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <stdexcept>

#include "bridge/ib_bridge.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "execution/exit_placement_lock.h"
#include "execution/exit_orders.h"
#include "execution/queue_view.h"
#include "foundation/settings_api.h"
#include "positions/exit_flags.h"
#include "positions/row_fields.h"
#include "storage/local_db.h"

namespace morvane::positions {

namespace {

using rows::id8;
using rows::state_of;

log::Logger& lg() {
  static log::Logger l = log::get("core.trade_recovery");
  return l;
}

std::optional<int> order_id_of(const Json& v) {
  auto n = value::read_whole(v);
  if (!n || *n <= 0) return std::nullopt;
  return static_cast<int>(*n);
}

// The broker's avgCost is per contract; the row keeps the per-share price.
Json price_from_avg_cost(double avg_cost) {
  if (avg_cost == 0.0) return Json();
  return avg_cost / 100.0;
}

constexpr const char* LINK_LOST = "IB disconnected before the broker's orders could be read";

std::string size_text(double size) { return text::py_str(Json(static_cast<long long>(size))); }

}  // namespace

TradeRecovery::TradeRecovery(IBBridge& bridge, LocalDB& db, PositionLocks& locks, const SettingsReader& settings,
                             Clock& clock, const QueueSlot* queue)
    : _bridge(bridge), _db(db), _settings(settings), _clock(clock), _queue(queue), _locks(locks) {}

void TradeRecovery::_pause(double seconds) { _bridge.sleep(seconds); }

bool TradeRecovery::_busy_in_queue(const std::string& signal_id) const {
  if (!_queue) return false;
  bool busy = false;
  _queue->with([&](QueueView& q) { busy = q.is_queued(signal_id) || q.is_running(signal_id); });
  return busy;
}

RecoveryResult TradeRecovery::run_recovery() {
  if (!_bridge.connected()) {
    MLOG_WARNING(lg(), "Cannot run trade recovery — IB not connected");
    return Json{{"recovered", 0}, {"error", "ib_not_connected"}};
  }
  _excess.clear();
  LocalDB::Rows rows = _db.get_open_trades();
  _pause(START_PAUSE_SEC);

  std::string read_error;
  auto positions = _refresh_positions_map_with_retries(&read_error);
  if (!positions) {
    MLOG_ERROR(lg(), "Cannot query IB positions: {}", read_error);
    return Json{{"recovered", 0}, {"error", read_error}};
  }

  int handled = 0;
  int finished = 0;
  if (rows.empty()) {
    MLOG_INFO(lg(), "Trade recovery: no open trades in local DB");
  } else {
    MLOG_INFO(lg(), "Trade recovery: checking {} open trade(s)", rows.size());
    for (const Json& row : rows) {
      if (!_bridge.connected()) {
        MLOG_WARNING(lg(), "IB disconnected during trade recovery — stopping");
        break;
      }
      try {
        std::string action = _recover_trade(row, *positions);
        if (action.empty()) continue;
        ++handled;
        ++finished;
        MLOG_INFO(lg(), "Recovered {}: {}", id8(row), action);
      } catch (const std::exception& e) {
        MLOG_ERROR(lg(), "Recovery failed for {}: {}", id8(row), e.what());
      }
    }
  }

  int adopted = 0;
  try {
    // The run's read may be minutes old by now (the rows' sync waits) and the
    // tracker may have closed a position since: a gone position adopted from
    // it would become a row the broker does not hold. Without a link the
    // run's read is all there is.
    std::optional<PositionMap> fresh;
    if (_bridge.connected()) fresh = _build_ib_positions_map();
    adopted = _adopt_orphaned_ib_positions(fresh ? *fresh : *positions);
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "Orphaned position adoption failed: {}", e.what());
    adopted = 0;
  }
  MLOG_INFO(lg(), "Trade recovery complete: {} trade(s) updated, {} orphaned IB position(s) adopted", handled,
            adopted);
  return Json{{"recovered", handled + adopted}, {"recovered_trades", finished}, {"adopted_positions", adopted}};
}

std::optional<PositionMap> TradeRecovery::_build_ib_positions_map() {
  auto read = _bridge.get_positions();
  if (!read.ok()) return std::nullopt;
  return build_position_map(*read);
}

std::optional<PositionMap> TradeRecovery::_refresh_positions_map_with_retries(std::string* error) {
  // A failed read is not an empty account: only reads that succeeded may
  // close or cancel rows, so every read failing changes nothing.
  bool any_read = false;
  for (int attempt = 1; attempt <= POSITION_RESYNC_RETRIES; ++attempt) {
    auto map = _build_ib_positions_map();
    if (map) {
      any_read = true;
      if (!map->empty()) return map;
    }
    if (attempt < POSITION_RESYNC_RETRIES) _pause(POSITION_RESYNC_SLEEP_SEC);
  }
  if (any_read) return PositionMap{};
  if (error) *error = "reading the broker positions failed";
  return std::nullopt;
}

const broker::Position* TradeRecovery::_find_position(const Json& row, const PositionMap& positions) const {
  for (const auto& key : build_position_keys(row)) {
    const broker::Position* p = positions.find(key);
    if (p && p->position > 0) return p;
  }
  return nullptr;
}

std::string TradeRecovery::_recover_trade(const Json& listed, PositionMap& positions) {
  const std::string sid = value::text_of(listed.value("signal_id", Json()));
  if (_busy_in_queue(sid)) {
    MLOG_INFO(lg(), "Skipping {}: its execution is still in progress", sid.substr(0, 8));
    return "";
  }
  // The run's list is older than its pauses: an execution that ended since
  // has moved the row on (an entry placed and filled is no longer to cancel).
  const auto current = _db.get_trade(sid);
  if (!current) return "";
  const Json& row = *current;
  const std::string state = state_of(row);
  if (state == "received" || state == "qualifying" || state == "balance_check") {
    _db.update_trade_state(sid, TradeState::Cancelled, {{"reject_reason", MARK_PRE_SUBMISSION}});
    return "cancelled (pre-submission)";
  }
  if (state == "submitted" || state == "waiting_fill") return _recover_pending_entry(row, positions);
  if (state == "filled" || state == "placing_exits" || state == "monitoring")
    return _recover_open_position(row, positions);
  return "";
}

bool TradeRecovery::_contract_shared(const Json& row) const {
  auto text = [&](const char* k) { return value::text_of(row.value(k, Json())); };
  return !_db.get_open_trades_for_contract(text("symbol"), row.value("strike", Json()), text("right"), text("expiry"),
                                           text("signal_id"))
              .empty();
}

std::string TradeRecovery::_take_over_fill(const Json& row, double size, const Json& price,
                                           const std::string& prefix) {
  const std::string sid = value::text_of(row.value("signal_id", Json()));
  Json fields = {{"fill_qty", size}, {"fill_price", price}, {"fill_time", timeutil::iso_utc(_clock.now())}};
  _db.update_trade_state(sid, TradeState::Filled, fields);
  auto stored = _db.get_trade(sid);
  const bool placed = _attempt_exit_replacement(stored ? *stored : row, false, false);
  // A row left in `filled` without the exits it needs has no path that
  // places them: the tracker repairs only monitored rows. Hand it over.
  if (auto now = _db.get_trade(sid); !placed && now && state_of(*now) == "filled") {
    _db.update_trade_state(sid, TradeState::Monitoring);
    MLOG_WARNING(lg(), "Exits of {} not placed by recovery: left to protection repair", id8(row));
  }
  return prefix + " (recovered " + size_text(size) + " contracts)";
}

double TradeRecovery::_own_share(const Json& row, const broker::Position& held, const PositionMap& positions) {
  const auto asked = value::read_whole(row.value("quantity_requested", Json()));
  if (!asked || *asked <= 0 || held.position <= static_cast<double>(*asked)) return held.position;
  const auto rest = static_cast<long long>(std::llround(held.position)) - *asked;
  const broker::Position* at = _find_position(row, positions);
  for (const auto& [key, p] : positions)
    if (&p == at) _excess[key] += rest;
  MLOG_WARNING(lg(), "Position of {} contracts is more than the {} entry {} asked for — the other {} go to adoption",
               size_text(held.position), *asked, id8(row), rest);
  return static_cast<double>(*asked);
}

// The bridge reads "Filled" after the first execution; the order's own
// record tells whether contracts of it still work.
bool TradeRecovery::_entry_rest_working(const Json& entry_id) {
  if (_order_still_active(entry_id)) return true;
  auto id = order_id_of(entry_id);
  if (!id || !_bridge.connected()) return false;
  try {
    auto orders = _bridge.get_open_orders();
    if (!orders.ok()) {
      // Unread is not "done": a rest that still works would fill unprotected,
      // and a cancel of an order that is done changes nothing.
      MLOG_DEBUG(lg(), "Open-order check failed: {}", orders.error().message());
      return true;
    }
    for (const auto& t : *orders) {
      if (!t || t->order_id() != *id) continue;
      const broker::TradeView v = t->snapshot();
      const double rest = v.order.total_quantity - v.order_status.filled;
      if (!broker::is_final_status(v.order_status.status) && rest > 1e-9) return true;
    }
  } catch (const std::exception& e) {
    MLOG_DEBUG(lg(), "Open-order check failed: {}", e.what());
  }
  return false;
}

// A partly filled entry whose rest still works: no execution watches the
// rest after a restart, and a later fill of it would sit unprotected beside
// exits sized to the part held now. The rest goes first; the position is then
// read again so the fill taken over is what is really held.
broker::Position TradeRecovery::_cancel_entry_rest(const Json& row, const broker::Position& held,
                                                   PositionMap& positions) {
  const Json entry_id = row.value("entry_order_id", Json());
  const int id = *order_id_of(entry_id);
  MLOG_WARNING(lg(), "Entry order {} of {} still working beside a position of {} contracts — cancelling its rest",
               id, id8(row), size_text(held.position));
  _bridge.cancel_order_by_id(id);
  for (int i = 0; i < ENTRY_CANCEL_POLLS && _entry_rest_working(entry_id); ++i) _pause(ENTRY_CANCEL_POLL_SEC);
  if (_entry_rest_working(entry_id))
    MLOG_ERROR(lg(), "Entry order {} of {} is still working after its cancel — exits cover only what is held now", id,
               id8(row));
  auto refreshed = _refresh_positions_map_with_retries();
  if (!refreshed) return held;
  positions = *refreshed;
  const broker::Position* now = _find_position(row, positions);
  return now ? *now : held;
}

std::string TradeRecovery::_recover_pending_entry(const Json& row, PositionMap& positions) {
  const std::string sid = value::text_of(row.value("signal_id", Json()));
  const Json entry_id = row.value("entry_order_id", Json());
  // Another open row on the same contract would lend this entry its
  // position: then only the entry's own order decides, and its own
  // executions give the size and price.
  const bool shared = _contract_shared(row);
  if (!shared && !_entry_refused_unfilled(entry_id)) {
    if (const broker::Position* p = _find_position(row, positions)) {
      broker::Position held = *p;
      if (_entry_rest_working(entry_id)) held = _cancel_entry_rest(row, held, positions);
      if (!_entry_executed_nothing(row))
        return _take_over_fill(row, _own_share(row, held, positions), price_from_avg_cost(held.avg_cost),
                               "entry filled");
      MLOG_WARNING(lg(), "Entry order {} of {} executed nothing — the long of {} contracts beside it is not its fill",
                   value::text_of(entry_id), id8(row), size_text(held.position));
    }
  }
  if (_order_still_active(entry_id)) {
    if (state_of(row) == "submitted") _db.update_trade_state(sid, TradeState::WaitingFill);
    return "entry order still active on IB";
  }
  if (_order_status(entry_id) == "Filled") {
    if (shared) {
      const int id = *order_id_of(entry_id);
      double qty = 0.0;
      double price = 0.0;
      try {
        qty = _bridge.get_order_filled_quantity(id).value_or(0.0);
        price = _bridge.get_order_fill_price(id).value_or(0.0);
      } catch (const std::exception& e) {
        MLOG_DEBUG(lg(), "Entry fill read failed: {}", e.what());
      }
      if (qty > 0) return _take_over_fill(row, qty, price > 0 ? Json(price) : Json(), "entry filled");
    } else {
      auto refreshed = _refresh_positions_map_with_retries();
      if (refreshed) positions = *refreshed;
      if (const broker::Position* p = _find_position(row, positions))
        return _take_over_fill(row, _own_share(row, *p, positions), price_from_avg_cost(p->avg_cost),
                               "entry filled after refresh");
    }
    _db.update_trade_state(sid, TradeState::WaitingFill, {{"reject_reason", MARK_FILLED_NO_POSITION}});
    return "entry ambiguous (filled order but no synced position yet)";
  }
  if (!_bridge.connected()) throw std::runtime_error(LINK_LOST);
  _db.update_trade_state(sid, TradeState::Cancelled, {{"reject_reason", MARK_NO_POSITION}});
  return "cancelled (no position found)";
}

std::string TradeRecovery::_recover_open_position(const Json& row, PositionMap& positions) {
  const std::string sid = value::text_of(row.value("signal_id", Json()));
  const broker::Position* position = _find_position(row, positions);
  if (!position) {
    std::string read_error;
    auto refreshed = _refresh_positions_map_with_retries(&read_error);
    // Unread positions are not a closed position: the row waits for a run
    // that can read them.
    if (!refreshed) throw std::runtime_error(read_error);
    positions = *refreshed;
    position = _find_position(row, positions);
  }
  if (position) {
    const bool tp_alive = _order_still_active(row.value("tp_order_id", Json()));
    const bool sl_alive = _order_still_active(row.value("sl_order_id", Json()));
    Json fields = Json::object();
    if (!value::read_number(row.value("fill_qty", Json())).value_or(0.0)) fields["fill_qty"] = position->position;
    // A stored 0 is no price (as with the size): left there, the trade would
    // never get exits, since they need a price above 0.
    if (value::read_number(row.value("fill_price", Json())).value_or(0.0) <= 0.0 && position->avg_cost > 0.0)
      fields["fill_price"] = position->avg_cost / 100.0;
    if (state_of(row) != "monitoring" || !fields.empty()) _db.update_trade_state(sid, TradeState::Monitoring, fields);
    Json current = row;
    if (auto fresh = _db.get_trade(sid)) current = *fresh;
    std::string action = "position open (" + size_text(position->position) + " contracts)";

    auto [tp_on, sl_on] = _get_trade_exit_enabled_flags(current);
    auto has = [&](const char* price, const char* id) {
      return value::read_number(current.value(price, Json())).has_value() ||
             order_id_of(current.value(id, Json())).has_value();
    };
    std::string missing;
    auto check = [&](const char* side, bool on, bool alive, const char* price, const char* id) {
      if (!on || alive || !has(price, id)) return;
      MLOG_ERROR(lg(), "CRITICAL: Trade {} {} order {} MISSING on IB after restart!", id8(current), side,
                 text::py_str(current.value(id, Json())));
      missing += (missing.empty() ? "" : "+") + std::string(side);
    };
    check("TP", tp_on, tp_alive, "tp_price", "tp_order_id");
    check("SL", sl_on, sl_alive, "sl_price", "sl_order_id");
    if (!missing.empty()) {
      const bool ok = _attempt_exit_replacement(current, tp_alive, sl_alive);
      _db.update_trade_state(sid, TradeState::Monitoring,
                             {{"reject_reason", "WARNING:" + missing + "_after_restart_" +
                                                    (ok ? "replacement_ok" : "replacement_failed")}});
      action += " [exit recovery attempted]";
    }
    return action;
  }

  const Json tp_id = row.value("tp_order_id", Json());
  const Json sl_id = row.value("sl_order_id", Json());
  auto close_on_fill = [&](const Json& order_id, const char* reason) {
    double price = 0.0;
    try {
      price = _bridge.get_order_fill_price(*order_id_of(order_id)).value_or(0.0);
    } catch (const std::exception& e) {
      MLOG_DEBUG(lg(), "Exit fill price read failed: {}", e.what());
    }
    _db.close_trade_atomic(sid, {{"exit_reason", reason},
                                 {"exit_price", price > 0 ? Json(price) : Json()},
                                 {"closed_at", timeutil::iso_utc(_clock.now())}});
  };
  const std::string tp_status = _order_status(tp_id);
  const std::string sl_status = _order_status(sl_id);
  const bool exit_alive = _order_still_active(tp_id) || _order_still_active(sl_id);
  // Without the link every status reads empty; that is not a gone trade.
  if (!_bridge.connected()) throw std::runtime_error(LINK_LOST);
  if (tp_status == "Filled") {
    close_on_fill(tp_id, "tp_hit");
    return "closed offline via TP fill";
  }
  if (sl_status == "Filled") {
    close_on_fill(sl_id, "sl_hit");
    return "closed offline via SL fill";
  }
  if (exit_alive) {
    _db.update_trade_state(sid, TradeState::Monitoring, {{"reject_reason", MARK_EXIT_ALIVE_NO_POSITION}});
    return "position ambiguous (not visible yet, exit order still alive)";
  }
  _db.close_trade_atomic(sid, {{"exit_reason", "closed_during_offline"},
                               {"exit_price", Json()},
                               {"closed_at", timeutil::iso_utc(_clock.now())}});
  return "position closed during offline";
}

std::optional<SettingsSnapshot> TradeRecovery::_load_snapshot(const Json& row) {
  const Json stored = row.value("settings_snapshot", Json());
  if (value::text_of(stored).empty()) return std::nullopt;
  try {
    auto snap = load_snapshot(stored);
    if (!snap || !snap->is_object()) return std::nullopt;
    return SettingsSnapshot(std::move(*snap));
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed to load settings snapshot for {}: {}", id8(row), e.what());
    return std::nullopt;
  }
}

std::pair<bool, bool> TradeRecovery::_get_trade_exit_enabled_flags(const Json& row) {
  return trade_exit_enabled_flags(row, _load_snapshot(row), _settings);
}

bool TradeRecovery::_attempt_exit_replacement(const Json& row, bool tp_alive, bool sl_alive) {
  try {
    return _replace_exits(row, tp_alive, sl_alive);
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "Exit replacement failed for {}: {}", id8(row), e.what());
    return false;
  }
}

bool TradeRecovery::_replace_exits(const Json& listed, bool tp_alive, bool sl_alive) {
  const std::string sid = value::text_of(listed.value("signal_id", Json()));
  const std::string short_id = id8(listed);
  MLOG_INFO(lg(), "Waiting {}s for IB order sync before exit replacement for {}...",
            text::py_str(Json(static_cast<long long>(EXIT_REPLACEMENT_SYNC_WAIT_SEC))), short_id);
  _pause(EXIT_REPLACEMENT_SYNC_WAIT_SEC);

  // The run read its rows long ago: the tracker may have closed this trade,
  // or placed its exits, since. A closed trade's exits would sell contracts
  // that are another trade's or nobody's.
  Json row = listed;
  if (auto fresh = _db.get_trade(sid)) row = *fresh;
  if (rows::is_terminal(state_of(row))) {
    MLOG_WARNING(lg(), "Exit replacement skipped for {}: the trade is {} by now", short_id, state_of(row));
    return false;
  }

  const Json tp_id = row.value("tp_order_id", Json());
  const Json sl_id = row.value("sl_order_id", Json());
  ExitPlacement placed{tp_alive || _order_still_active(tp_id), sl_alive || _order_still_active(sl_id)};

  const Json fill_price = row.value("fill_price", Json());
  const Json fill_qty = row.value("fill_qty", Json());
  const double price = value::read_number(fill_price).value_or(0.0);
  const double qty = value::read_number(fill_qty).value_or(0.0);
  if (!(price > 0) || !(qty > 0)) {
    MLOG_WARNING(lg(), "Cannot re-place exits for {}: fill_price={}, fill_qty={}", short_id, text::py_str(fill_price),
                 text::py_str(fill_qty));
    return false;
  }

  auto text_or = [&](const char* key, const char* fallback) {
    std::string v = value::text_of(row.value(key, Json()));
    return v.empty() ? std::string(fallback) : v;
  };
  const std::string symbol = text_or("symbol", "SPXW");
  const std::string right = text_or("right", "CALL");
  const std::string expiry = value::text_of(row.value("expiry", Json()));
  const auto snapshot = _load_snapshot(row);

  // Repair may be placing this trade's exits right now: a second pair beside
  // its own would double the exits, so the trade waits for the next run.
  ExitPlacementLock placing(_locks.exits, sid, std::try_to_lock);
  if (!placing.owns_lock()) {
    MLOG_WARNING(lg(), "Exit replacement skipped for {}: exits are being placed by another path", short_id);
    return false;
  }

  ExitService exits(_bridge, _db, sid, right, snapshot, _settings, _clock);
  exits.fill_price = price;
  exits.fill_qty = static_cast<int>(qty);
  auto contract =
      _bridge.qualify_contract(symbol, expiry, value::read_number(row.value("strike", Json())).value_or(0.0), right);
  if (!contract.ok()) {
    MLOG_ERROR(lg(), "Cannot qualify contract for exit replacement on {}", short_id);
    return false;
  }
  exits.contract = *contract;
  std::string group = value::text_of(row.value("oca_group", Json()));
  if (group.empty()) group = recovery_exit_group_name(sid, _clock.now());
  exits.oca_group = group;

  // Never more exits than contracts held and not yet covered: the contract
  // may be shared with other trades, or part of this one be gone already.
  const int row_qty = exits.fill_qty;
  auto size_to_room = [&] {
    std::string unread;
    const std::optional<int> room = _uncovered_contracts(row, *exits.contract, group, unread);
    if (!room) {
      MLOG_WARNING(lg(), "Exit replacement skipped for {}: {}", short_id, unread);
      return false;
    }
    if (*room < 1) {
      MLOG_WARNING(lg(), "Exit replacement skipped for {}: no contract held that other exits do not cover", short_id);
      return false;
    }
    if (*room < row_qty && *room != exits.fill_qty)
      MLOG_WARNING(lg(), "Exit replacement for {} sized to the {} contracts not yet covered (row holds {})", short_id,
                   *room, row_qty);
    exits.fill_qty = std::min(row_qty, *room);
    return true;
  };
  if (!size_to_room()) return false;
  auto [tp_required, sl_required] = _get_trade_exit_enabled_flags(row);
  // A side the user removed is not asked for again.
  if (!tp_required) placed.tp_placed = true;
  if (!sl_required) placed.sl_placed = true;
  auto done = [&] { return placed.tp_placed && placed.sl_placed; };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const ExitPlacement before = placed;
    bool group_read = true;
    try {
      group_read = exits.resync(placed);
    } catch (const std::exception& e) {
      MLOG_DEBUG(lg(), "Exit resync failed for {}: {}", short_id, e.what());
    }
    if (done()) break;
    // A side not found in an unread group may be working: nothing more goes out this run.
    if (!group_read) break;
    // One side at a time, the room read again before each: a take-profit the
    // market already passed fills at once, and a stop sent after it would
    // sell contracts that are gone.
    bool room_left = true;
    for (bool* side : {&placed.tp_placed, &placed.sl_placed}) {
      if (*side) continue;
      if (!(room_left = size_to_room())) break;
      ExitPlacement only{true, true};
      (side == &placed.tp_placed ? only.tp_placed : only.sl_placed) = false;
      exits.place(only);
      *side = side == &placed.tp_placed ? only.tp_placed : only.sl_placed;
    }
    if (!room_left || done()) break;
    if (attempt < 3 && placed.tp_placed == before.tp_placed && placed.sl_placed == before.sl_placed) _pause(2.0);
  }

  Json after = row;
  if (auto fresh = _db.get_trade(sid)) after = *fresh;
  const bool tp_ok = !tp_required || placed.tp_placed || _order_still_active(after.value("tp_order_id", Json()));
  const bool sl_ok = !sl_required || placed.sl_placed || _order_still_active(after.value("sl_order_id", Json()));
  MLOG_INFO(lg(), "Recovery exit replacement for {}: TP={}, SL={}", short_id, tp_ok ? "OK" : "FAILED",
            sl_ok ? "OK" : "FAILED");
  if (!(tp_ok && sl_ok)) MLOG_ERROR(lg(), "Recovery exit replacement INCOMPLETE for {}", short_id);
  return tp_ok && sl_ok;
}

std::optional<int> TradeRecovery::_uncovered_contracts(const Json& row, const broker::Contract& contract,
                                                       const std::string& own_group, std::string& unread) {
  auto map = _build_ib_positions_map();
  if (!map) {
    unread = "the broker positions could not be read";
    return std::nullopt;
  }
  const broker::Position* held = _find_position(row, *map);
  // Exits of other trades that could not be read would count as room: never sized blind.
  auto orders = _bridge.get_open_orders();
  if (!orders.ok()) {
    unread = "the broker's working orders could not be read (" + orders.error().message() + ")";
    return std::nullopt;
  }
  double covered = 0.0;
  std::map<std::string, double> groups;  // an OCA group sells at most its largest member
  for (const auto& t : *orders) {
    if (!t) continue;
    const broker::TradeView v = t->snapshot();
    if (v.order.action != "SELL" || v.contract.con_id != contract.con_id ||
        broker::is_final_status(v.order_status.status))
      continue;
    const double rest = std::max(0.0, v.order.total_quantity - v.order_status.filled);
    if (v.order.oca_group.empty())
      covered += rest;
    else if (v.order.oca_group != own_group)
      groups[v.order.oca_group] = std::max(groups[v.order.oca_group], rest);
  }
  for (const auto& [name, q] : groups) covered += q;
  return static_cast<int>(std::floor((held ? held->position : 0.0) - covered + 1e-9));
}

std::string TradeRecovery::_order_status(const Json& order_id) {
  auto id = order_id_of(order_id);
  if (!id || !_bridge.connected()) return "";
  try {
    auto status = _bridge.get_order_status(*id);
    if (status.ok()) return *status;
    MLOG_DEBUG(lg(), "Status of order {} unreadable: {}", *id, status.error().message());
  } catch (const std::exception& e) {
    MLOG_DEBUG(lg(), "Status of order {} unreadable: {}", *id, e.what());
  }
  return "";
}

// An entry the exchange refused bought nothing: a long beside it on its
// contract is someone else's (an orphan not adopted yet), not its fill.
bool TradeRecovery::_entry_refused_unfilled(const Json& entry_id) {
  auto id = order_id_of(entry_id);
  if (!id || _order_status(entry_id) != "Inactive") return false;
  try {
    auto executed = _bridge.get_order_filled_quantity(*id);
    return executed.ok() && *executed <= 1e-9;
  } catch (const std::exception& e) {
    MLOG_DEBUG(lg(), "Entry fill read failed: {}", e.what());
  }
  return false;
}

// The entry's status may be unreadable after a restart (a refused order is
// not reported again); its own executions, asked afresh by its order
// reference, still tell. Unread is not "nothing": the position decides then.
bool TradeRecovery::_entry_executed_nothing(const Json& row) {
  auto id = order_id_of(row.value("entry_order_id", Json()));
  const std::string sid = value::text_of(row.value("signal_id", Json()));
  if (!id || sid.empty() || !_bridge.connected()) return false;
  try {
    auto by_id = _bridge.get_order_filled_quantity(*id);
    if (!by_id.ok() || *by_id > 1e-9) return false;
    auto trades = _bridge.find_trades_by_ref(text::first_chars(sid, 20));
    if (!trades.ok()) {
      MLOG_DEBUG(lg(), "Entry executions of {} unreadable: {}", id8(row), trades.error().message());
      return false;
    }
    for (const auto& t : *trades) {
      if (!t || text::to_upper(t->order().action) != "BUY") continue;
      // Any BUY of the signal that executed bought this long, or part of it.
      if (t->executed() > 1e-9) return false;
      if (t->order_id() == *id && !broker::is_final_status(t->status())) return false;
    }
    return true;
  } catch (const std::exception& e) {
    MLOG_DEBUG(lg(), "Entry executions of {} unreadable: {}", id8(row), e.what());
  }
  return false;
}

bool TradeRecovery::_order_still_active(const Json& order_id) {
  auto id = order_id_of(order_id);
  if (!id || !_bridge.connected()) return false;
  std::string status = _order_status(order_id);
  if (!status.empty()) return !broker::is_final_status(status);
  try {
    auto orders = _bridge.get_open_orders();
    if (!orders.ok()) {
      MLOG_DEBUG(lg(), "Working-order check failed: {}", orders.error().message());
      return false;
    }
    for (const auto& t : *orders) {
      if (!t || t->order_id() != *id) continue;
      std::string s = t->status();
      if (!s.empty() && !broker::is_final_status(s)) return true;
    }
  } catch (const std::exception& e) {
    MLOG_DEBUG(lg(), "Working-order check failed: {}", e.what());
  }
  return false;
}

}  // namespace morvane::positions

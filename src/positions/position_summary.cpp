// The open-positions summary: one map per non-terminal trade row with the live
// mark, the unrealised P&L, the state of both exits and a protection verdict,
// and its publishing to the listeners when it changed in a way the display
// shows.

#include <algorithm>
#include <cmath>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "positions/position_keys.h"
#include "positions/position_tracker.h"
#include "positions/row_fields.h"

namespace morvane::positions {

namespace {

using rows::text_field;

log::Logger& lg() {
  static log::Logger l = log::get("core.position_tracker");
  return l;
}

// NaN and infinity count as missing, so they cannot spread into the P&L figures.
std::optional<double> finite_number(const Json& v) {
  auto n = value::read_number(v);
  if (n && std::isfinite(*n)) return n;
  return std::nullopt;
}

// A row time: ISO-8601 ("Z" or an offset), else its first 19 characters as
// "YYYY-MM-DD HH:MM:SS" or with "T"; no zone means UTC.
std::optional<double> read_row_time(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (auto t = timeutil::parse_iso(text)) return t;
  // 19 characters cover the date and the time down to seconds, so a tail the parser cannot read is
  // dropped and the rest is tried again.
  if (text.size() >= 19) return timeutil::parse_iso(text.substr(0, 19));
  return std::nullopt;
}


// A missing value gives empty text rather than a zero, so the fingerprint can tell an absent mark
// from a mark of 0.
std::string fixed_or_empty(const Json& v, int decimals) {
  auto n = finite_number(v);
  return n ? text::fixed(*n, decimals) : "";
}

}  // namespace

// Returns empty text for a missing id, an id of 0 or a broker that is not ready, and caches none
// of these. The lock is not held by this method during the bridge call, so two threads may ask for
// the same order, and the later write stays.
std::string PositionTracker::_cached_order_status(const Json& order_id) {
  auto id = value::read_whole(order_id);
  if (!id || *id == 0 || !_broker_ready()) return "";
  const int oid = static_cast<int>(*id);
  const double now = _clock.monotonic();  // a wall clock set back must not keep a status fresh
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _mem.order_statuses.find(oid);
    if (it != _mem.order_statuses.end() && now - it->second.first < _summary_cache_ttl_sec) return it->second.second;
  }
  std::string status;
  try {
    status = _bridge.get_order_status(oid).value_or("");
  } catch (...) {
    // A failed read is cached as empty text as well, so a troubled order is not asked about again
    // until the entry expires.
    MLOG_DEBUG(lg(), "Status of order {} unreadable: {}", oid, log::current_exception_text());
    status.clear();
  }
  std::lock_guard<std::recursive_mutex> g(_lock);
  // The stamp was taken before the bridge was asked, so the time spent waiting counts towards the
  // entry's age.
  _mem.order_statuses[oid] = {now, status};
  return status;
}

// A mark within its lifetime is returned without asking the bridge. An older one is kept only as a
// fallback for when the bridge is connected but gives no usable price; without a connection the
// result is empty.
std::optional<double> PositionTracker::_get_trade_mark_price(const Json& row) {
  const std::string sid = text_field(row, "signal_id");
  const double now = _clock.monotonic();
  std::optional<double> stale;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _mem.marks.find(sid);
    if (it != _mem.marks.end()) {
      if (now - it->second.first < _mark_cache_ttl_sec) return it->second.second;
      stale = it->second.second;
    }
  }
  if (!_bridge.connected()) return std::nullopt;
  std::optional<double> price;
  try {
    auto strike = value::read_number(row.value("strike", Json()));
    // The value_or folds two levels of optional into one, so no answer and an answer without a
    // price are treated alike.
    price = _bridge
                .get_current_price(text_field(row, "symbol"), strike ? *strike : 0.0, text_field(row, "right"),
                                   text_field(row, "expiry"))
                .value_or(std::nullopt);
  } catch (...) {
    MLOG_DEBUG(lg(), "Current price unavailable: {}", log::current_exception_text());
    price.reset();
  }
  // Only a positive, finite price enters the cache. The fallback below keeps its old stamp, so the
  // next call asks the bridge again.
  if (price && std::isfinite(*price) && *price > 0) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _mem.marks[sid] = {now, *price};
    return price;
  }
  return stale;
}

// Tells which enabled exits have no live order. A row without a filled quantity, one being closed
// and one within its grace period report nothing missing, because absent exits are expected there.
std::pair<bool, bool> PositionTracker::_missing_flags(const Json& row, bool tp_enabled, bool sl_enabled) {
  auto fill_qty = finite_number(row.value("fill_qty", Json()));
  if (!fill_qty || *fill_qty == 0) return {false, false};
  if (_trade_is_closing_in_progress(row)) return {false, false};
  const std::string sid = text_field(row, "signal_id");
  if (_in_exit_resolution_grace(sid)) return {false, false};
  auto order_id = [&](const char* key) {
    auto v = value::read_whole(row.value(key, Json()));
    return v ? static_cast<int>(*v) : 0;
  };
  const ExitState tp =
      tp_enabled ? _get_exit_order_state(order_id("tp_order_id"), ExitKind::tp, *fill_qty) : ExitState::off;
  const ExitState sl =
      sl_enabled ? _get_exit_order_state(order_id("sl_order_id"), ExitKind::sl, *fill_qty) : ExitState::off;
  // One filled exit means the position is on its way out, and its partner may vanish with it. With
  // a filled TP and a dead SL, reporting "SL Missing" would be a false alarm, so the row is marked
  // for the grace check above.
  if (tp == ExitState::filled || sl == ExitState::filled) {
    _mark_exit_resolution(sid);
    return {false, false};
  }
  // An order that has ended protects no more than one that cannot be found, so both states count
  // as missing.
  auto missing = [](ExitState s) { return s == ExitState::final || s == ExitState::missing; };
  return {tp_enabled && missing(tp), sl_enabled && missing(sl)};
}

PositionSummary PositionTracker::_build_summary(const Json& row, double now) {
  Json qty_raw = row.value("fill_qty", Json());
  {
    auto q = value::read_number(qty_raw);
    // A row with no fill yet shows the requested quantity instead of an empty or zero one.
    if (qty_raw.is_null() || (q && *q == 0)) qty_raw = row.value("quantity_requested", Json());
  }
  Json qty = qty_raw;
  auto whole = value::read_whole(qty_raw);
  // A quantity that is not a whole number is shown as stored, but it gets no P&L below.
  if (whole && *whole != 0) qty = *whole;

  const auto [tp_enabled, sl_enabled] = _get_trade_exit_enabled_flags(row);
  const Json tp_id = row.value("tp_order_id", Json());
  const Json sl_id = row.value("sl_order_id", Json());
  const std::string tp_status = _cached_order_status(tp_id);
  const std::string sl_status = _cached_order_status(sl_id);
  const auto [tp_missing, sl_missing] = _missing_flags(row, tp_enabled, sl_enabled);

  auto fill_price = finite_number(row.value("fill_price", Json()));
  Json mark = nullptr, pnl = nullptr, pct = nullptr;
  // Requiring a positive fill price also keeps the percentage from dividing by zero.
  if (whole && *whole > 0 && fill_price && *fill_price > 0) {
    if (auto m = _get_trade_mark_price(row)) {
      mark = *m;
      // Two contracts filled at 1.50 with a mark of 1.80 give 0.30 × 2 × 100 = 60, and the
      // percentage is 1.80 / 1.50 - 1, or 20.
      pnl = (*m - *fill_price) * static_cast<double>(*whole) * 100.0;
      pct = (*m / *fill_price - 1.0) * 100.0;
    }
  }

  std::string entry_time = text_field(row, "fill_time");
  if (entry_time.empty()) entry_time = text_field(row, "created_at");
  Json age = nullptr;
  // Age is in whole seconds, rounded down, so 90.7 becomes 90. An entry time ahead of the clock
  // gives 0, and an unreadable one leaves the age null.
  if (auto t = read_row_time(entry_time)) age = static_cast<std::int64_t>(std::max(0.0, std::floor(now - *t)));

  // Missing exits are tested before disabled ones. A row with only its TP enabled reads "TP
  // Missing" when that order is gone and "Protected" while it works; "Unprotected" needs both
  // exits disabled.
  std::string verdict = "Protected";
  if (tp_missing && sl_missing)
    verdict = "TP+SL Missing";
  else if (tp_missing)
    verdict = "TP Missing";
  else if (sl_missing)
    verdict = "SL Missing";
  else if (!tp_enabled && !sl_enabled)
    verdict = "Unprotected";

  PositionSummary s = Json::object();
  s["signal_id"] = text_field(row, "signal_id");
  s["strategy_id"] = text_field(row, "strategy_id");
  s["symbol"] = row.value("symbol", Json());
  s["strike"] = row.value("strike", Json());
  s["right"] = row.value("right", Json());
  s["expiry"] = row.value("expiry", Json());
  s["qty"] = qty;
  s["fill_price"] = fill_price ? Json(*fill_price) : Json();
  s["mark_price"] = mark;
  s["unreal_pnl"] = pnl;
  s["unreal_pnl_pct"] = pct;
  s["tp_price"] = row.value("tp_price", Json());
  s["sl_price"] = row.value("sl_price", Json());
  s["tp_order_id"] = tp_id;
  s["sl_order_id"] = sl_id;
  s["tp_status"] = tp_status;
  s["sl_status"] = sl_status;
  s["tp_missing"] = tp_missing;
  s["sl_missing"] = sl_missing;
  s["tp_enabled"] = tp_enabled;
  s["sl_enabled"] = sl_enabled;
  s["protection_status"] = verdict;
  s["state"] = row.value("state", Json());
  s["entry_time"] = entry_time;
  s["age_sec"] = age;
  return s;
}

PositionSummaries PositionTracker::get_open_positions_summary() {
  // One wall-clock reading serves all rows, so their ages can be compared with each other.
  const double now = _clock.now();
  PositionSummaries out;
  for (const auto& row : _db.get_open_trades()) out.push_back(_build_summary(row, now));
  return out;
}

void PositionTracker::add_summary_listener(const SummaryListener& listener) {
  if (!listener || !*listener) return;
  std::lock_guard<std::recursive_mutex> g(_summary_lock);
  // Handles are compared, not what they call, so adding the same handle twice still gives one call
  // per publish, and removal needs that same handle.
  if (std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end()) _listeners.push_back(listener);
}

void PositionTracker::remove_summary_listener(const SummaryListener& listener) {
  std::lock_guard<std::recursive_mutex> g(_summary_lock);
  std::erase(_listeners, listener);
}

// Returns a copy of what the last publish stored and builds nothing itself, so it stays empty
// until a publish has gone through.
PositionSummaries PositionTracker::get_cached_summary() const {
  std::lock_guard<std::recursive_mutex> g(_summary_lock);
  return _cached_summary;
}

// Rounding decides what counts as a change: marks of 1.23451 and 1.23452 both become 1.2345 and
// give the same text. The age is not included, as it would make the fingerprint differ from one
// second to the next.
std::string PositionTracker::_compute_summary_fingerprint(const PositionSummaries& summary) {
  try {
    std::vector<std::string> rows;
    rows.reserve(summary.size());
    for (const auto& s : summary) {
      rows.push_back(value::text_of(s.value("signal_id", Json())) + "|" + value::text_of(s.value("state", Json())) +
                     "|" + value::text_of(s.value("qty", Json())) + "|" +
                     fixed_or_empty(s.value("mark_price", Json()), 4) + "|" +
                     fixed_or_empty(s.value("unreal_pnl", Json()), 2) + "|" +
                     fixed_or_empty(s.value("unreal_pnl_pct", Json()), 2) + "|" +
                     fixed_or_empty(s.value("tp_price", Json()), 4) + "|" +
                     fixed_or_empty(s.value("sl_price", Json()), 4));
    }
    // Sorting makes the result independent of the order in which the database returns the rows.
    std::sort(rows.begin(), rows.end());
    std::string joined;
    for (std::size_t i = 0; i < rows.size(); ++i) joined += (i ? "\n" : "") + rows[i];
    return md5_hex(joined);
  } catch (...) {
    MLOG_DEBUG(lg(), "Position summary hash failed: {}", log::current_exception_text());
    return "";
  }
}

void PositionTracker::_publish_summary_if_changed() {
  try {
    std::vector<SummaryListener> listeners;
    {
      std::lock_guard<std::recursive_mutex> g(_summary_lock);
      // Without listeners the broker and database work is skipped, and the cached summary keeps
      // its earlier content.
      if (_listeners.empty()) return;
    }
    PositionSummaries summary;
    try {
      summary = get_open_positions_summary();
    } catch (...) {
      MLOG_DEBUG(lg(), "Position summary for listeners failed: {}", log::current_exception_text());
      return;
    }
    std::string fp = _compute_summary_fingerprint(summary);
    if (_last_fingerprint && *_last_fingerprint == fp) return;
    // Stored before the listeners run, so a listener that throws is not sent the same unchanged
    // summary again.
    _last_fingerprint = fp;
    {
      std::lock_guard<std::recursive_mutex> g(_summary_lock);
      _cached_summary = summary;
      // The list is copied under the lock and called after it is released, so a slow listener does
      // not hold up other threads, and one that adds or removes listeners cannot disturb this
      // loop.
      listeners = _listeners;
    }
    for (const auto& listener : listeners) {
      // Each call has its own catch, so one failing listener does not cost the others their
      // update.
      try {
        (*listener)(summary);
      } catch (...) {
        MLOG_DEBUG(lg(), "Summary listener failed: {}", log::exception_message(std::current_exception()));
      }
    }
  } catch (...) {
    MLOG_DEBUG(lg(), "Summary publishing failed: {}", log::exception_message(std::current_exception()));
  }
}

}  // namespace morvane::positions

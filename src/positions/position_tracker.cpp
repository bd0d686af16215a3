/*
 * Runs a background thread that compares watched open trades with the broker's positions and exit
 * orders, and closes a trade in the database once an exit has filled or its position has stayed
 * absent long enough. start() loads stored repair counters and launches the loop; a cycle checks
 * trades, prunes memory and publishes a summary, then sleeps in short chunks so that stop() is
 * noticed. For one trade, exit fills come first, then protection of a position still held, then
 * the count of absences. Per-signal counts, graces and caches sit in _mem under the recursive
 * _lock, while separate mutexes serve the thread handle, its end event and the wake-up. A failed
 * position read or stale broker data adds nothing to the absence count.
 */
#include "positions/position_tracker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/exit_orders.h"
#include "positions/exit_flags.h"
#include "positions/position_time.h"
#include "positions/row_fields.h"

namespace morvane::positions {

namespace {

using rows::order_id_field;
using rows::text_field;

// The function-local static is built on first use, so no logger is needed before the logging code
// itself is initialised, and concurrent first calls are serialised by the language.
log::Logger& lg() {
  static log::Logger l = log::get("core.position_tracker");
  return l;
}

bool in_list(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A missing key, unreadable text, NaN and infinity all give the fallback, so callers can compare
// the result without a finite check of their own.
double number_or(const Json& row, const char* key, double fallback) {
  auto v = value::read_number(row.value(key, Json()));
  return v && std::isfinite(*v) ? *v : fallback;
}

// Log text only: an unknown price or P&L shows as "?" instead of a misleading zero.
std::string price_text(std::optional<double> v) { return v ? text::py_float(*v) : "?"; }

}  // namespace

std::string_view exit_state_name(ExitState state) {
  switch (state) {
    case ExitState::alive: return "alive";
    case ExitState::filled: return "filled";
    case ExitState::final: return "final";
    case ExitState::missing: return "missing";
    case ExitState::ambiguous: return "ambiguous";
    case ExitState::off: return "off";
    case ExitState::unread: return "unread";
  }
  // Reached only by a value outside the enumerators, which is reported as undecided.
  return "ambiguous";
}

// Number of counted absent polls needed before an external close is considered. The 05:00 to 06:14
// Eastern window is tested first and wins over fresh data; without a usable Eastern time that
// window is skipped.
int external_close_threshold(const std::optional<timeutil::ZonedTime>& eastern, double last_data_time, double now,
                             bool expired) {
  int threshold = PositionTracker::EXTERNAL_CLOSE_THRESHOLD;
  if (eastern && (eastern->hour == 5 || (eastern->hour == 6 && eastern->minute < 15)))
    threshold = 40;
  else if (last_data_time != 0.0 && now - last_data_time < 90.0)
    threshold = 20;
  // Expiry can only lower the limit: at 06:10 Eastern an expired contract gets min(40, 3) = 3,
  // while at 06:10 an unexpired one keeps 40.
  if (expired) threshold = std::min(threshold, 3);
  return threshold;
}

// --- Construction and thread ---------------------------------------------------

PositionTracker::PositionTracker(IBBridge& bridge, LocalDB& db, PositionLocks& locks, const SettingsReader& settings,
                                 Clock& clock, const QueueSlot* queue)
    : _bridge(bridge), _db(db), _settings(settings), _clock(clock), _queue(queue), _locks(locks),
      _created_at(clock.monotonic()),
      _orphans(db, clock) {
  // The scan hands over a bare contract, so a row with just the fields needed for the position
  // keys is built for it. An unreadable order list leaves as an exception from
  // _unowned_contract_exits, distinct from the empty object that means no exits were found.
  _orphans.set_working_exits([this](const broker::Contract& c, const std::string& signal_id) {
    const Json row = {{"signal_id", signal_id}, {"symbol", "SPXW"}, {"expiry", c.last_trade_date},
                      {"strike", c.strike}, {"right", full_right(c.right)}};
    const ContractExits found = _unowned_contract_exits(row);
    return found.found() ? contract_exit_fields(found) : Json::object();
  });
  _orphans.set_buy_working([this](const broker::Contract& c) {
    // An unread list is no proof that nothing buys: the scan keeps the contract.
    auto orders = _bridge.get_open_orders();
    if (!orders.ok()) throw std::runtime_error(orders.error().message());
    for (const auto& trade : *orders) {
      if (!trade) continue;
      const auto v = trade->snapshot();
      if (v.order.action != "BUY" || broker::is_final_status(v.order_status.status)) continue;
      const broker::Contract& o = v.contract;
      // Contract ids decide when both sides have one. Otherwise expiry, strike within 1e-6 and the
      // first letter of the right must agree, so that "C" and "CALL" match; an empty right never
      // matches and is tested before its first character is read.
      const bool same = o.con_id != 0 && c.con_id != 0
                            ? o.con_id == c.con_id
                            : o.last_trade_date == c.last_trade_date && std::fabs(o.strike - c.strike) < 1e-6 &&
                                  !o.right.empty() && !c.right.empty() && o.right[0] == c.right[0];
      if (same) return true;
    }
    return false;
  });
}

// stop() runs first so that the loop has been told to end before anything is joined. After a
// normal stop the handle is already joined and parking it changes nothing; after a timed-out stop
// the thread is in the parked set, and join_all deals with it while the members it uses still
// exist.
PositionTracker::~PositionTracker() {
  stop();
  {
    // The parked set joins it, or detaches it when the last owner goes away on it.
    std::lock_guard<std::mutex> g(_thread_m);
    _parked.park(std::move(_thread));
  }
  _parked.join_all();
}

// Reads the end event under _done_m and not _thread_m, because start() calls this while it holds
// _thread_m, which is not recursive. The copied shared_ptr keeps the event valid after the lock is
// released. Before the first start there is no event and the answer is false.
bool PositionTracker::thread_alive() const {
  std::shared_ptr<Event> done;
  {
    std::lock_guard<std::mutex> g(_done_m);
    done = _thread_done;
  }
  return done && !done->is_set();
}

// Calling it again while the loop runs does nothing. The _running flag alone is not enough for
// that test, since a thread that died leaves it true; the end event tells the two apart.
void PositionTracker::start() {
  std::lock_guard<std::mutex> g(_thread_m);
  if (_running.load() && thread_alive()) return;
  if (_thread.joinable()) {
    // A thread that died (or a stop that outlasted its wait): keep it for the destructor.
    _parked.park(std::move(_thread));
  }
  // Must come before the thread is launched, so that the first cycle already sees the repair
  // failures and terminal marks of an earlier run.
  _hydrate_persisted_counters();
  _running.store(true);
  // Each thread gets an event of its own, held by its lambda. A parked older thread that ends late
  // therefore marks only its own event and cannot make the new thread look dead.
  auto done = std::make_shared<Event>();
  {
    std::lock_guard<std::mutex> d(_done_m);
    _thread_done = done;
  }
  _thread = start_thread("position-tracker", [this, done] {
    // The destructor sets the event on any way out of the lambda, so a waiting stop() is released
    // when the loop returns.
    struct MarkDone {
      Event& e;
      ~MarkDone() { e.set(); }
    } mark{*done};
    // Stored before the loop starts, so that a callback calling stop() on this thread is
    // recognised there.
    _thread_id.store(std::this_thread::get_id());
    _monitor_loop();
  });
  MLOG_INFO(lg(), "Position tracker started");
}

// Clears the flag, wakes the plain wait and then waits a limited time for the thread to end. It
// may be called more than once: without a joinable thread it returns early.
void PositionTracker::stop() {
  _running.store(false);
  {
    // The empty lock closes a gap: a waiter that has tested its predicate but not yet gone to
    // sleep still holds _wait_m, so the notification below cannot fall in between and be lost.
    std::lock_guard<std::mutex> g(_wait_m);
  }
  _wait_cv.notify_all();
  // Called from a callback on the tracker's own thread: joining itself would deadlock, so the
  // cleared flag has to suffice and the loop ends after the current cycle.
  if (_thread_id.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> g(_thread_m);
  if (!_thread.joinable()) return;
  try {
    std::shared_ptr<Event> done;
    {
      std::lock_guard<std::mutex> d(_done_m);
      done = _thread_done;
    }
    // The wait is on the event, since std::thread::join has no time limit. On a timeout the handle
    // is parked, which leaves _thread empty for a later start() and the join to the destructor.
    if (done && !done->wait(_clock, STOP_WAIT_SEC)) {
      MLOG_WARNING(lg(), "Position tracker thread did not stop within 5 seconds");
      _parked.park(std::move(_thread));
      return;
    }
    _thread.join();
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Position tracker stop failed: {}", e.what());
  }
}

// --- The cycle -------------------------------------------------------------------

void PositionTracker::_monitor_loop() {
  // The flag is tested between cycles, not inside one, so a stop lets the current cycle finish.
  while (_running.load()) {
    _run_cycle();
    _sleep_safe(_poll_interval());
  }
}

// An exception ends this cycle but not the thread. The three steps share one try block, so a
// failed position check also skips pruning and publishing until the next cycle.
void PositionTracker::_run_cycle() {
  try {
    _check_positions();
    _prune_caches();
    _publish_summary_if_changed();
  } catch (...) {
    MLOG_ERROR(lg(), "Position tracker cycle failed\n{}", log::current_exception_text());
  }
}

// Picks the pause after a cycle: the busy interval while at least one entry waits in the queue,
// otherwise the normal one. A tracker built without a queue uses the normal interval.
double PositionTracker::_poll_interval() const {
  if (!_queue) return POLL_INTERVAL;
  try {
    bool busy = false;
    _queue->with([&](QueueView& q) { busy = q.waiting_count() > 0; });
    return busy ? BUSY_QUEUE_POLL_INTERVAL : POLL_INTERVAL;
  } catch (...) {
    // No queue view to ask: the normal interval is the answer.
    return POLL_INTERVAL;
  }
}

// Waits through the broker when it is ready, so that it can be pumped meanwhile, and on the
// condition variable otherwise. For 1.2 seconds the chunks are 0.5, 0.5 and 0.2.
void PositionTracker::_sleep_safe(double seconds) {
  // In short chunks, so a stop() is seen within one of them.
  constexpr double CHUNK = 0.5;
  double left = seconds;
  // The small tolerance keeps a rounding remainder of the subtractions from causing one more,
  // practically empty, chunk.
  while (left > 1e-9 && _running.load()) {
    double chunk = std::min(CHUNK, left);
    // Taken off before the wait, so a chunk the broker could not pump is counted once although the
    // plain wait then repeats it in full.
    left -= chunk;
    bool done = false;
    if (_broker_ready()) {
      try {
        _bridge.sleep(chunk);
        done = true;
      } catch (...) {
        // The broker could not pump this chunk: the plain wait below takes its place.
      }
    }
    if (done) continue;
    std::unique_lock<std::mutex> l(_wait_m);
    // The predicate is checked under _wait_m, which ends this wait at once when stop() has already
    // cleared the flag. A chunk spent in the bridge has no such wake-up and runs to its end.
    _clock.wait_for(l, _wait_cv, chunk, [this] { return !_running.load(); });
  }
}

bool PositionTracker::_broker_ready() const { return _bridge.connected() && _bridge.has_client(); }

// One cycle over all open trades, followed by the orphan scan when it is due. Positions are read
// once and the same map serves both, so every decision in the cycle rests on one view of the
// account.
void PositionTracker::_check_positions() {
  if (!_bridge.connected()) return;
  const double cycle_start = _clock.now();
  LocalDB::Rows trades;
  try {
    trades = _db.get_open_trades();
  } catch (const std::exception& e) {
    MLOG_DEBUG(lg(), "Open trades read failed: {}", e.what());
  }
  bool scan_due;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    scan_due = cycle_start - _last_orphan_scan >= _orphan_scan_interval_sec;
  }
  // With nothing to watch and no scan due, the broker is not asked at all.
  if (trades.empty() && !scan_due) return;

  auto read = _bridge.get_positions();
  if (!read.ok()) {
    // A failed read is no evidence of absence: nothing is counted this cycle.
    MLOG_DEBUG(lg(), "Position read failed: checks skipped this cycle");
    return;
  }
  const PositionMap positions = build_position_map(*read);

  for (const auto& trade : trades) {
    // The connection can drop while earlier trades are handled. Leaving here also skips the update
    // of _last_orphan_scan, so a scan that was due stays due for the next cycle.
    if (!_bridge.connected()) {
      MLOG_DEBUG(lg(), "IB disconnected during position checks; remaining trades wait for the next cycle");
      return;
    }
    if (state_in(trade_states::TRACKER_WATCHED_STATES, text_field(trade, "state"))) _check_exit_fills(trade, positions);
  }

  if (scan_due) {
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      // Recorded before the scan runs, so a scan that throws also waits the full interval instead
      // of being repeated in each cycle.
      _last_orphan_scan = cycle_start;
    }
    try {
      _scan_and_adopt_orphans(positions, trades);
    } catch (const std::exception& e) {
      MLOG_DEBUG(lg(), "Orphan scan failed: {}", e.what());
    } catch (...) {
      MLOG_DEBUG(lg(), "Orphan scan failed: {}", log::exception_message(std::current_exception()));
    }
  }
}

// _lock is held for the whole scan, so other users of the tracker's memory wait for it. The mutex
// is recursive, so code reached from the scan on this thread may take it again.
void PositionTracker::_scan_and_adopt_orphans(const PositionMap& positions, const LocalDB::Rows& open_trades) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _orphans.scan(positions, open_trades);
}

// Decides whether a "Filled" status accounts for the whole position. It matters only while the
// position is still present: with fill_qty 3 and 2 executed the trade stays open, with 3 executed
// it may close. An absent position, or a row without a positive quantity, leaves nothing to
// compare and the status is accepted.
bool PositionTracker::_exit_fill_covers(int order_id, const Json& row, bool position_present) {
  if (!position_present) return true;
  double fill_qty = number_or(row, "fill_qty", 0.0);
  if (fill_qty <= 0) return true;
  double executed = 0.0;
  try {
    executed = _bridge.get_order_filled_quantity(order_id).value_or(0.0);
  } catch (...) {
    MLOG_DEBUG(lg(), "Filled quantity of exit order {} unreadable: {}", order_id, log::current_exception_text());
  }
  // No count known: the status is all there is to go by.
  if (executed <= 0) return true;
  // The tolerance absorbs floating-point error, so a sum such as 2.9999999999 still covers 3.
  if (executed + 1e-9 >= fill_qty) return true;
  MLOG_DEBUG(lg(), "Exit order {} of {} executed {} of {}: waiting for the rest", order_id,
             text::id8(text_field(row, "signal_id")), text::py_float(executed), text::py_float(fill_qty));
  return false;
}

// Settles one trade for this cycle in a fixed order, each step returning when it has decided.
// Fills must come before the absence count, since a filled exit also makes the position disappear
// and would otherwise end as an external close without price or P&L.
void PositionTracker::_check_exit_fills(const Json& trade, const PositionMap& positions) {
  if (!_bridge.has_client()) return;
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  // The list was read at the start of the cycle, and the trade may have been closed since. The
  // fresh row decides from here on; a closed or vanished one only has its memory dropped.
  auto reread = _db.get_trade(sid);
  if (!reread || text::to_lower(text_field(*reread, "state")) == "closed") {
    _drop(sid, 0xFFu);
    return;
  }
  const Json& row = *reread;
  // The row can yield several keys for one contract, and a match on any of them counts as held.
  const bool present = positions.contains_any(build_position_keys(row));

  // Exit fills.
  const int tp_id = order_id_field(row, "tp_order_id");
  const int sl_id = order_id_field(row, "sl_order_id");
  std::string reason;
  int filled_id = 0;
  // An id of 0 means no such order is recorded. A status that cannot be read counts as not filled,
  // so the next poll asks again.
  auto filled = [&](int id) {
    if (id == 0) return false;
    try {
      return _bridge.get_order_status(id).value_or("") == "Filled" && _exit_fill_covers(id, row, present);
    } catch (const std::exception& e) {
      MLOG_DEBUG(lg(), "Exit status lookup failed for {}: {}", id8, e.what());
      return false;
    }
  };
  // The tp order is asked first, so if both orders report a covering fill the trade is recorded as
  // tp_hit.
  if (filled(tp_id)) {
    reason = "tp_hit";
    filled_id = tp_id;
  } else if (filled(sl_id)) {
    reason = "sl_hit";
    filled_id = sl_id;
  }
  if (!reason.empty()) {
    std::optional<double> price;
    try {
      double p = _bridge.get_order_fill_price(filled_id).value_or(0.0);
      // Zero and non-finite values mean no usable price. The trade is still closed, with a null
      // exit price and an unknown P&L.
      if (p != 0.0 && std::isfinite(p)) price = p;
    } catch (const std::exception& e) {
      MLOG_DEBUG(lg(), "Fill price lookup failed for {}: {}", id8, e.what());
    }
    // Set before the cancel and the close, so that if the database write throws, the grace stays
    // in force and the position's absence is not counted meanwhile. When _close_trade returns, it
    // has already removed the mark.
    _mark_exit_resolution(sid);
    _cancel_counterpart_orders(row, reason);
    _close_trade(row, price, reason);
    _drop(sid, unsigned(Drop::absent) | unsigned(Drop::heal) | unsigned(Drop::failures) | unsigned(Drop::missing) |
                   unsigned(Drop::entry_time) | unsigned(Drop::mark));
    return;
  }

  const double fill_qty = number_or(row, "fill_qty", 0.0);
  // Without a positive filled quantity no position is expected, so its absence proves nothing and
  // any earlier count is cleared.
  if (!(fill_qty > 0)) {
    _drop(sid, unsigned(Drop::absent));
    return;
  }
  const double now = _clock.now();
  if (present) {
    // The graces run on the monotonic clock: a wall clock set back must not start them again.
    const double mono = _clock.monotonic();
    double entry;
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      auto it = _mem.monitoring_entry_times.find(sid);
      // The first poll that sees the position starts the entry grace, and later polls reuse that
      // time. The entry outlives polls in which the position is absent.
      if (it == _mem.monitoring_entry_times.end()) it = _mem.monitoring_entry_times.emplace(sid, mono).first;
      entry = it->second;
    }
    // Repair waits until the exits placed at entry have had time to show up, and stays away while
    // a close is being settled, so that no fresh exits are placed for a position about to vanish.
    if (mono - entry >= EXIT_GRACE_PERIOD_SEC && !_in_exit_resolution_grace(sid)) {
      // A true result also clears the missing-protection memory and the unknown-exit poll count;
      // false leaves both for the next poll.
      if (_ensure_protection_if_needed(row)) _drop(sid, unsigned(Drop::absent) | unsigned(Drop::missing));
    }
    // One sighting is enough to restart the absence count from zero.
    _drop(sid, unsigned(Drop::absent));
    return;
  }

  // Absent.
  if (_bridge.is_stale()) {
    MLOG_DEBUG(lg(), "Position {} absent but IB data is stale: not counting", id8);
    return;
  }
  if (_in_exit_resolution_grace(sid)) {
    MLOG_DEBUG(lg(), "Position {} absent within exit-resolution grace: not counting", id8);
    return;
  }
  std::optional<timeutil::ZonedTime> et;
  try {
    // Failure leaves the time empty, which only removes the early-morning rule from the threshold.
    et = _get_now_et();
  } catch (...) {
    MLOG_DEBUG(lg(), "Eastern time unavailable for {}: {}", id8, log::current_exception_text());
  }
  const int threshold = external_close_threshold(et, _bridge.last_data_time(), now, _is_contract_expired(row));
  int count;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    count = ++_mem.absent_counts[sid];
  }
  // The exit orders are queried only after the threshold is reached, which spares the broker a
  // lookup in each earlier absent poll.
  if (count < threshold) return;

  const ExitState tp_state = _get_exit_order_state(tp_id, ExitKind::tp, fill_qty);
  const ExitState sl_state = _get_exit_order_state(sl_id, ExitKind::sl, fill_qty);
  const std::string states = "(tp_state=" + std::string(exit_state_name(tp_state)) +
                             ", sl_state=" + std::string(exit_state_name(sl_state)) + ")";
  if (tp_state == ExitState::filled || sl_state == ExitState::filled) {
    // Starts the grace again so that the fill branch above can close the trade with its price. The
    // count is kept, so if that does not happen the first poll after the grace examines the exits
    // again.
    _mark_exit_resolution(sid);
    MLOG_INFO(lg(), "Position {} absent and exit fill already seen {} — waiting for normal close reconciliation", id8,
              states);
    return;
  }
  // A working exit contradicts a closed position, so the count is halved, not cleared: reaching 20
  // puts it back to 10, and ten more counted absences lead to another look.
  if (tp_state == ExitState::alive || sl_state == ExitState::alive) {
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      _mem.absent_counts[sid] = count / 2;
    }
    MLOG_WARNING(lg(), "Position {} not found in IB positions but exit orders still active {} — not declaring external close",
                 id8, states);
    return;
  }
  // The count is left as it is, so the next counted absence asks again at once.
  if (tp_state == ExitState::unread || sl_state == ExitState::unread) {
    // Exits that could not be read may still be working: the next poll decides.
    MLOG_WARNING(lg(), "Position {} absent but its exit orders could not be read {} — not declaring external close yet",
                 id8, states);
    return;
  }
  // Here neither exit is filled, alive or unread: each is missing, final or ambiguous, and nothing
  // known contradicts the absence.
  MLOG_WARNING(lg(), "External close confirmed for {} (absent {} polls, threshold={})", id8, count, threshold);
  // Cancelled before the trade is closed, because a SELL left working without a position could
  // open a short one, and a closed trade is no longer watched here.
  _cancel_all_exit_orders(row);
  _close_trade(row, std::nullopt, "external_close");
  _drop(sid, unsigned(Drop::absent) | unsigned(Drop::heal) | unsigned(Drop::failures) | unsigned(Drop::entry_time) |
                 unsigned(Drop::mark));
}

// True when the bridge reports a cancel, false when the id is 0 or the bridge reports none. A
// request that could not be sent throws, and both callers log it and go on closing.
bool PositionTracker::_cancel_exit(int order_id) {
  if (order_id == 0) return false;
  auto sent = _bridge.cancel_order_by_id(order_id);
  // A cancel that could not be sent is a failure to report, not "nothing to cancel".
  if (!sent.ok()) throw std::runtime_error(sent.error().message());
  return *sent;
}

// Cancels the exit that did not fill: for tp_hit the sl order, for any other reason the tp order.
// A failure is only logged, since the fill has happened and the close must still be recorded.
void PositionTracker::_cancel_counterpart_orders(const Json& row, const std::string& filled_reason) {
  const char* column = filled_reason == "tp_hit" ? "sl_order_id" : "tp_order_id";
  const int id = order_id_field(row, column);
  try {
    if (_cancel_exit(id)) MLOG_INFO(lg(), "OCA backup: cancelled {}={}", column, id);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "OCA backup cancel of {}={} failed: {}", column, id, e.what());
  }
}

void PositionTracker::_cancel_all_exit_orders(const Json& row) {
  // Each column has its own try block, so a failed tp cancel does not keep the sl order from being
  // cancelled.
  for (const char* column : {"tp_order_id", "sl_order_id"}) {
    const int id = order_id_field(row, column);
    try {
      if (_cancel_exit(id)) MLOG_INFO(lg(), "Cancelled orphaned {}={}", column, id);
    } catch (const std::exception& e) {
      MLOG_WARNING(lg(), "Cancel of orphaned {}={} failed: {}", column, id, e.what());
    }
  }
}

// Shields the tracker from exceptions thrown by the registered callbacks: a failing listener must
// not undo or interrupt a close that is already stored.
template <class F>
void PositionTracker::_guarded(const std::string& id8, bool log_failure, F&& call) {
  try {
    call();
  } catch (...) {
    if (log_failure)
      MLOG_ERROR(lg(), "Position tracker callback error for {}: {}", id8,
                 log::exception_message(std::current_exception()));
  }
}

// Stores the close first and tells the listeners afterwards, so they never hear of a close the
// database did not take. An exception from the write passes to the caller with no callback run.
bool PositionTracker::_close_trade(const Json& row, std::optional<double> exit_price, const std::string& reason) {
  const std::string sid = text_field(row, "signal_id");
  const std::string id8 = text::id8(sid);
  const std::string closed_at = timeutil::iso_utc(_clock.now());
  std::optional<double> pnl;
  // P&L needs both prices. Bought at 2.50 and sold at 3.75 with quantity 2, it is (3.75 - 2.50) *
  // 2 * 100 = 250. It goes to the log and the callbacks and is not among the stored fields.
  auto fill_price = value::read_number(row.value("fill_price", Json()));
  if (exit_price && fill_price && std::isfinite(*fill_price)) {
    double qty = number_or(row, "fill_qty", 0.0);
    // number_or has turned a missing quantity into 0, which would make the P&L zero; one contract
    // is assumed instead. A stored 0 stays 0.
    if (row.value("fill_qty", Json()).is_null() || text_field(row, "fill_qty").empty()) qty = 1.0;
    pnl = (*exit_price - *fill_price) * qty * 100.0;
  }
  Json fields = {{"exit_price", exit_price ? Json(*exit_price) : Json()},
                 {"exit_reason", reason},
                 {"closed_at", closed_at}};
  // When the database does not perform the close, the exit callbacks stay silent so that none is
  // sent for a close not made here; only the general position update goes out and the signal's
  // memory is dropped.
  if (!_db.close_trade_atomic(sid, fields)) {
    _drop(sid, 0xFFu);
    _guarded(id8, false, [&] {
      if (on_position_update) on_position_update();
    });
    return false;
  }
  MLOG_INFO(lg(), "Position closed: {} reason={} exit=${} P&L=${}", id8, reason, price_text(exit_price),
            price_text(pnl));
  // Removes what _check_exit_fills does not clear itself, above all the resolution mark, which has
  // no purpose once the close is stored.
  _drop(sid, unsigned(Drop::snapshot) | unsigned(Drop::mark) | unsigned(Drop::resolution));
  _guarded(id8, true, [&] {
    if (reason == "tp_hit" && on_tp_hit) on_tp_hit(row, exit_price, pnl);
    if (reason == "sl_hit" && on_sl_hit) on_sl_hit(row, exit_price, pnl);
    if (reason == "external_close" && on_external_close) on_external_close(row);
  });
  _guarded(id8, false, [&] {
    if (on_position_update) on_position_update();
  });
  try {
    // Runs after the close is stored and announced, so its failure costs only a debug line and the
    // result remains true.
    _bridge.refresh_account_data();
  } catch (...) {
    MLOG_DEBUG(lg(), "Account refresh after a close failed: {}", log::current_exception_text());
  }
  return true;
}

// --- Classifier and live exits ---------------------------------------------------------

ExitState PositionTracker::_get_exit_order_state(int order_id, ExitKind kind, double required_qty) {
  // Sorts one exit order into a state. A live status is accepted directly; a fill short of the
  // required quantity and any unrecognised or unreadable status are checked against the open
  // orders. A required quantity of 0 skips the partial-fill test.
  if (order_id == 0) return ExitState::missing;
  std::string status;
  try {
    auto read = _bridge.get_order_status(order_id);
    if (read.ok())
      status = *read;
    else
      MLOG_DEBUG(lg(), "Status of order {} unreadable: {}", order_id, read.error().message());
  } catch (...) {
    MLOG_DEBUG(lg(), "Status of order {} unreadable: {}", order_id, log::current_exception_text());
    // An empty status matches none of the tests below and so falls through to the open-order
    // lookup.
    status.clear();
  }
  // nullopt: the working orders could not be read, so nothing is known either way.
  auto live_at_broker = [&]() -> std::optional<bool> {
    try {
      auto orders = _bridge.get_open_orders();
      if (!orders.ok()) {
        MLOG_DEBUG(lg(), "Open-order lookup for order {} failed: {}", order_id, orders.error().message());
        return std::nullopt;
      }
      for (const auto& trade : *orders) {
        if (!trade) continue;
        auto v = trade->snapshot();
        if (v.order.order_id != order_id) continue;
        // The id alone does not suffice: the order must be a live SELL whose type belongs to the
        // side asked for. An order that fails this is passed over and the search goes on.
        if (!in_list(LIVE_ORDER_STATUSES, v.order_status.status) || v.order.action != "SELL") continue;
        const std::string& t = v.order.order_type;
        if (exit_side_of_type(t) == (kind == ExitKind::tp ? ExitSide::tp : ExitSide::sl)) return true;
      }
    } catch (...) {
      MLOG_DEBUG(lg(), "Open-order lookup for order {} failed: {}", order_id, log::current_exception_text());
      return std::nullopt;
    }
    return false;
  };
  // Keeps the failed lookup apart from a lookup that found nothing: the first is unread whatever
  // the caller passes, and only the second takes the given state.
  auto live_or_else = [&](ExitState otherwise) {
    const std::optional<bool> live = live_at_broker();
    if (!live) return ExitState::unread;
    return *live ? ExitState::alive : otherwise;
  };
  if (in_list(LIVE_ORDER_STATUSES, status)) return ExitState::alive;
  if (status == "Filled") {
    if (required_qty > 0) {
      double executed = 0.0;
      try {
        executed = _bridge.get_order_filled_quantity(order_id).value_or(0.0);
      } catch (...) {
        MLOG_DEBUG(lg(), "Filled quantity of order {} unreadable: {}", order_id, log::current_exception_text());
      }
      // Executed only in part: the rest still works, or nothing protects it.
      if (executed > 0 && executed + 1e-9 < required_qty) return live_or_else(ExitState::final);
    }
    return ExitState::filled;
  }
  // PendingCancel counts as final although the cancel is not yet confirmed, so such an order is
  // not regarded as protection.
  if (status == "Inactive" || status == "Cancelled" || status == "ApiCancelled" || status == "PendingCancel")
    return ExitState::final;
  return live_or_else(ExitState::ambiguous);
}

// No quantity is passed, so a partly executed order with status "Filled" is not alive here. False
// also covers the unread and ambiguous states and is no proof that the order has ended.
bool PositionTracker::_is_exit_order_alive(int order_id, ExitKind kind) {
  return _get_exit_order_state(order_id, kind) == ExitState::alive;
}

// Judges by the status text alone, without asking the broker. Empty means the text is in neither
// list and the caller must find out in another way.
std::optional<bool> PositionTracker::_status_implies_alive(int order_id, const std::string& status) {
  if (order_id == 0) return false;
  if (in_list(LIVE_ORDER_STATUSES, status)) return true;
  if (in_list(NONLIVE_FINAL_STATUSES, status)) return false;
  return std::nullopt;
}

// Finds at most one working SELL per side that belongs to this row. An unreadable list gives the
// same empty result as no orders, so an empty result does not prove that exits are absent.
LiveExitOrders PositionTracker::_find_live_exit_orders_for_trade(const Json& row) {
  LiveExitOrders found;
  if (!_broker_ready()) return found;
  const std::string sid = text_field(row, "signal_id");
  // Order references are matched by this prefix: the id's first 16 characters and an underscore.
  // The underscore keeps a shorter id from matching a longer one that begins with it.
  const std::string prefix = text::first_chars(sid, 16) + "_";
  const std::string oca = text_field(row, "oca_group");
  const auto keys = build_position_keys(row);
  std::vector<broker::TradePtr> orders;
  try {
    auto read = _bridge.get_open_orders();
    if (!read.ok()) {
      MLOG_DEBUG(lg(), "Open orders unreadable for {}: {}", text::id8(sid), read.error().message());
      return found;
    }
    orders = std::move(read).value();
  } catch (...) {
    MLOG_DEBUG(lg(), "Open orders unreadable for {}: {}", text::id8(sid), log::current_exception_text());
    return found;
  }
  for (const auto& trade : orders) {
    if (found.tp && found.sl) break;
    try {
      if (!trade) continue;
      broker::TradeView v = trade->snapshot();
      if (!in_list(LIVE_ORDER_STATUSES, v.order_status.status) || v.order.action != "SELL") continue;
      auto key = position_key(v.contract.symbol, v.contract.last_trade_date, v.contract.strike, v.contract.right);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
      // Matching the contract is not enough, since several rows may hold the same one. The order
      // must share the row's group or carry its reference prefix; the last case applies only to a
      // row with neither group nor id.
      const bool linked = (!oca.empty() && v.order.oca_group == oca) || v.order.order_ref.rfind(prefix, 0) == 0 ||
                          (oca.empty() && sid.empty());
      if (!linked) continue;
      const ExitSide side = exit_side_of_type(v.order.order_type);
      // The first match on a side is kept and later ones are ignored. The side was read beforehand
      // because the view is moved from here.
      if (side == ExitSide::tp && !found.tp)
        found.tp = std::move(v);
      else if (side == ExitSide::sl && !found.sl)
        found.sl = std::move(v);
    } catch (...) {
      MLOG_DEBUG(lg(), "Open order unreadable while matching exits of {}: {}", text::id8(sid), log::current_exception_text());
    }
  }
  return found;
}

// Looks for working exits on the row's contract that belong to no other open trade. Unreadable
// orders throw, so that callers cannot take them for "none found"; a broker that is not ready
// gives an empty result.
ContractExits PositionTracker::_unowned_contract_exits(const Json& row) {
  if (!_broker_ready()) return {};
  auto orders = _bridge.get_open_orders();
  if (!orders.ok()) throw std::runtime_error(orders.error().message());
  const std::string sid = text_field(row, "signal_id");
  std::vector<Json> others;
  for (auto& other : _db.get_open_trades())
    if (text_field(other, "signal_id") != sid) others.push_back(std::move(other));
  return find_contract_exits(*orders, build_position_keys(row), others, false);
}

// Brings the stored exit ids and group into line with the orders working at the broker and returns
// the row to go on with: the re-read one after a successful write, otherwise the one passed in.
Json PositionTracker::_reconcile_live_exit_order_ids(const Json& row) {
  const std::string sid = text_field(row, "signal_id");
  if (sid.empty()) return row;
  const std::string id8 = text::id8(sid);
  LiveExitOrders live = _find_live_exit_orders_for_trade(row);
  // A row without a group of its own (adopted, or one whose exit writes were
  // lost) takes over the contract's working exits that no other row owns,
  // with their prices and group, instead of having a second set placed.
  if (!live.tp && !live.sl && text_field(row, "oca_group").empty()) {
    ContractExits found;
    try {
      found = _unowned_contract_exits(row);
    } catch (const std::exception& e) {
      MLOG_DEBUG(lg(), "Working exits of the contract of {} unreadable: {}", id8, e.what());
    }
    // Adoption is refused while one of the row's recorded orders is alive, so that a working order
    // is not replaced in the row by a foreign one.
    if (found.found() && !(_is_exit_order_alive(order_id_field(row, "tp_order_id"), ExitKind::tp) ||
                           _is_exit_order_alive(order_id_field(row, "sl_order_id"), ExitKind::sl))) {
      const Json fields = contract_exit_fields(found);
      try {
        // The update call requires a state, so the present one is written back unchanged; an empty
        // one becomes "monitoring".
        std::string state = text_field(row, "state");
        if (state.empty()) state = "monitoring";
        _db.update_trade_state(sid, std::string_view(state), fields);
        MLOG_WARNING(lg(), "Adopted working exits of {} found at the broker: {}", id8, describe_contract_exits(found));
        if (auto fresh = _db.get_trade(sid)) return *fresh;
      } catch (const std::exception& e) {
        MLOG_WARNING(lg(), "Failed to adopt working exits for {}: {}", id8, e.what());
      }
      return row;
    }
  }
  Json updates = Json::object();
  // Only a non-zero id that differs from the stored one is written. With 41 stored and 57 live the
  // update holds 57; with equal ids nothing is added, and an unchanged row costs no write.
  if (live.tp && live.tp->order.order_id != 0 && live.tp->order.order_id != order_id_field(row, "tp_order_id"))
    updates["tp_order_id"] = live.tp->order.order_id;
  if (live.sl && live.sl->order.order_id != 0 && live.sl->order.order_id != order_id_field(row, "sl_order_id"))
    updates["sl_order_id"] = live.sl->order.order_id;
  // The group of the tp order is taken when one was found, otherwise that of the sl order. An
  // empty group never overwrites the stored one.
  std::string oca = live.tp ? live.tp->order.oca_group : live.sl ? live.sl->order.oca_group : "";
  if (!oca.empty() && oca != text_field(row, "oca_group")) updates["oca_group"] = oca;
  if (updates.empty()) return row;
  try {
    std::string state = text_field(row, "state");
    if (state.empty()) state = "monitoring";
    _db.update_trade_state(sid, std::string_view(state), updates);
    auto fresh = _db.get_trade(sid);
    std::string pairs;
    for (const auto& [k, v] : updates.items()) pairs += (pairs.empty() ? "" : ", ") + k + "=" + value::text_of(v);
    MLOG_INFO(lg(), "Reconciled live exit order ids for {}: {}", id8, pairs);
    if (fresh) return *fresh;
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed live exit reconciliation for {}: {}", id8, e.what());
  }
  return row;
}

// --- Close in progress -------------------------------------------------------------------

bool PositionTracker::_trade_is_closing_in_progress(const Json& row) {
  // Tells whether a close or split owns the row at present. A flag older than the stall limit is
  // cleared here, so the call can write to the database and raise an alert. Any unexpected failure
  // gives false.
  try {
    const std::string sid = text_field(row, "signal_id");
    const std::string reason = text_field(row, "reject_reason");
    const std::string who = text::trim(text_field(row, "close_initiated_by"));
    const std::string method = text::trim(text_field(row, "close_method"));
    static const std::vector<std::string> initiators{"0dte_auto",    "user_split",   "user_single",
                                                     "expiry_guard", "user_partial", "user_close_all"};
    // A split marks its new parts while it places their exits.
    // A close that failed has ended, its flags kept for the record: the
    // position stands without its bracket and the repair must not wait.
    const bool failed = reason.find("warning_close_failed_unprotected:") != std::string::npos;
    // The two markers in the reason text count by themselves. An initiator counts only if it is a
    // known one, a method is set as well and no failed close is recorded.
    const bool flagged = reason.find("closing_in_progress:") != std::string::npos ||
                         reason.find("split_in_progress:") != std::string::npos ||
                         (!failed && in_list(initiators, who) && !method.empty());
    if (!flagged) return false;
    // Asked before the age test, so a close that has ended is released at once without waiting for
    // the stall limit.
    if (settle_ended_close && settle_ended_close(sid)) return false;
    std::string stamp = text_field(row, "updated_at");
    if (stamp.empty()) stamp = text_field(row, "closed_at");
    auto age = _age_seconds_from_db_timestamp(stamp);
    // An unreadable or missing time stamp gives no age, and the close is then taken as still
    // running.
    if (!age || *age <= CLOSE_IN_PROGRESS_STALL_SEC) return true;
    // Old flag, but a close that still holds its lock is slow, not stalled.
    if (close_lock_held && close_lock_held(sid)) return true;

    const std::string id8 = text::id8(sid);
    const long long age_s = static_cast<long long>(*age);
    bool first;
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      // insert() reports true only for a new id, so the alert goes out once even if the flag
      // cannot be cleared and this point is reached in each poll.
      first = _mem.stall_alerted.insert(sid).second;
    }
    if (first) {
      MLOG_CRITICAL(lg(), "CLOSE-IN-PROGRESS STALLED for {}: age={}s initiator={} method={} reason={}", id8, age_s,
                    who, method, text::first_chars(reason, 120));
      const std::string text = "Close stalled for " + std::to_string(age_s) +
                               "s — flag auto-cleared. Manual intervention required.";
      _guarded(id8, false, [&] {
        if (on_close_stalled) on_close_stalled(row, text);
      });
    }
    try {
      // Emptying method and initiator and replacing the reason removes all three signs tested
      // above, so the next check finds no flag. An age of 912.7 from user_single with method M
      // leaves "close_stall_cleared:user_single:M:age=912s".
      _db.update_trade_state(sid, TradeState::Monitoring,
                             {{"close_method", ""},
                              {"close_initiated_by", ""},
                              {"reject_reason", "close_stall_cleared:" + who + ":" + method +
                                                    ":age=" + std::to_string(age_s) + "s"}});
    } catch (const std::exception& e) {
      MLOG_WARNING(lg(), "Failed to auto-clear stuck close flag for {}: {}", id8, e.what());
    }
    return false;
  } catch (...) {
    MLOG_DEBUG(lg(), "Close-in-progress check failed: {}", log::current_exception_text());
    return false;
  }
}

// --- Exit-enabled flags and snapshots -----------------------------------------------------------

std::optional<SettingsSnapshot> PositionTracker::_load_trade_settings_snapshot(const Json& row) {
  // Returns the settings stored with the trade, parsed once per signal id. The cache is keyed by
  // id alone, so a snapshot changed in the database is not seen until the entry is dropped.
  const std::string sid = text_field(row, "signal_id");
  const Json stored = row.value("settings_snapshot", Json());
  if (value::text_of(stored).empty()) return std::nullopt;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _mem.snapshots.find(sid);
    if (it != _mem.snapshots.end()) return it->second;
  }
  try {
    // Parsed without holding _lock, so two threads may both do it and the later result stays. Text
    // that yields no object is cached as empty too, while a parse that throws is not cached and is
    // tried again.
    std::optional<SettingsSnapshot> snap = load_snapshot(stored);
    if (snap && !snap->is_object()) snap.reset();
    std::lock_guard<std::recursive_mutex> g(_lock);
    _mem.snapshots[sid] = snap;
    return snap;
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed to load settings snapshot for {}: {}", text::id8(sid), e.what());
    return std::nullopt;
  }
}

std::pair<bool, bool> PositionTracker::_get_trade_exit_enabled_flags(const Json& row) {
  return trade_exit_enabled_flags(row, _load_trade_settings_snapshot(row), _settings);
}

// --- Memory ---------------------------------------------------------------------------------

void PositionTracker::_drop(const std::string& signal_id, unsigned what) {
  // Forgets the parts of a signal's memory selected by the bits; erasing an absent entry does
  // nothing. The lock is recursive, so callers may already hold it. Stored counters in the
  // database are left alone.
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (what & unsigned(Drop::absent)) _mem.absent_counts.erase(signal_id);
  if (what & unsigned(Drop::heal)) _mem.last_heal_attempt.erase(signal_id);
  if (what & unsigned(Drop::failures)) _mem.repair_failures.erase(signal_id);
  if (what & unsigned(Drop::missing)) {
    _mem.protection_missing.erase(signal_id);
    _mem.unknown_exit_polls.erase(signal_id);
  }
  if (what & unsigned(Drop::entry_time)) _mem.monitoring_entry_times.erase(signal_id);
  if (what & unsigned(Drop::snapshot)) _mem.snapshots.erase(signal_id);
  if (what & unsigned(Drop::mark)) _mem.marks.erase(signal_id);
  if (what & unsigned(Drop::resolution)) _mem.exit_resolution.erase(signal_id);
}

// Returns a copy made under the lock, so the caller can read it while the thread goes on changing
// the original.
PositionTracker::Memory PositionTracker::memory() const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _mem;
}

void PositionTracker::_mark_exit_resolution(const std::string& signal_id) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _mem.exit_resolution[signal_id] = _clock.monotonic();
}

// False without a mark. The monotonic clock matches the one used when marking, so a change of the
// wall clock neither shortens nor extends the grace.
bool PositionTracker::_in_exit_resolution_grace(const std::string& signal_id) const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto it = _mem.exit_resolution.find(signal_id);
  return it != _mem.exit_resolution.end() && _clock.monotonic() - it->second < EXIT_RESOLUTION_GRACE_SEC;
}

// Drops memory of trades that are no longer open, and entries that are too old. If the open trades
// cannot be read, the exception leaves before any signal is judged closed, so a database error
// does not wipe the counts.
void PositionTracker::_prune_caches() {
  try {
    std::lock_guard<std::recursive_mutex> g(_lock);
    const double now = _clock.monotonic();  // the caches' and graces' own clock
    std::erase_if(_mem.order_statuses, [&](const auto& e) { return now - e.second.first > 30.0; });
    std::set<std::string> open;
    for (const auto& row : _db.get_open_trades()) open.insert(text_field(row, "signal_id"));
    // Ids are gathered into a separate set first, because the maps are changed in the loop below
    // and erasing from a map while walking it would invalidate the iterator.
    std::set<std::string> known;
    auto collect = [&](const auto& m) {
      for (const auto& e : m) known.insert(e.first);
    };
    collect(_mem.snapshots);
    collect(_mem.monitoring_entry_times);
    collect(_mem.protection_missing);
    collect(_mem.absent_counts);
    collect(_mem.last_heal_attempt);
    for (const auto& id : _mem.stall_alerted) known.insert(id);
    for (const auto& id : known) {
      if (open.count(id)) continue;
      _mem.snapshots.erase(id);
      _mem.monitoring_entry_times.erase(id);
      _mem.protection_missing.erase(id);
      _mem.stall_alerted.erase(id);
      _mem.absent_counts.erase(id);
      if (_mem.last_heal_attempt.erase(id)) {
        _mem.repair_failures.erase(id);
        _mem.terminal_unhealable.erase(id);
        _mem.last_repair_error.erase(id);
        _clear_persisted_counters(id);
      }
    }
    // Marks also go after 60 seconds and resolution marks after 300, even for trades still open.
    std::erase_if(_mem.marks, [&](const auto& e) { return !open.count(e.first) || now - e.second.first > 60.0; });
    std::erase_if(_mem.exit_resolution,
                  [&](const auto& e) { return !open.count(e.first) || now - e.second > 300.0; });
  } catch (...) {
    MLOG_DEBUG(lg(), "Tracker memory clean-up failed: {}", log::current_exception_text());
  }
}

// --- Persisted counters -----------------------------------------------------------------------

void PositionTracker::_hydrate_persisted_counters() {
  // Restores the repair counters so that a restart does not reset the limits on repeated repair.
  // If they cannot be loaded the tracker starts without them.
  LocalDB::CounterMap stored;
  try {
    stored = _db.safety_counter_load_namespace(SAFETY_NS);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "safety counter hydration skipped: {}", e.what());
    return;
  }
  int counts = 0, terminals = 0;
  std::lock_guard<std::recursive_mutex> g(_lock);
  for (const auto& [sid, keys] : stored) {
    // One try block per signal, so an unreadable entry does not keep the others from loading. What
    // was restored for that signal before the failure stays.
    try {
      auto it = keys.find("consecutive_repair_failures");
      if (it != keys.end()) {
        auto n = value::read_whole(Json(it->second));
        if (n) {
          _mem.repair_failures[sid] = static_cast<int>(*n);
          ++counts;
        }
      }
      it = keys.find("terminal_unhealable");
      // _persist_repair_failure writes "1"; the two spellings of true are accepted as well, and
      // other text leaves the signal healable.
      if (it != keys.end() && (it->second == "1" || it->second == "true" || it->second == "True")) {
        _mem.terminal_unhealable.insert(sid);
        ++terminals;
      }
      it = keys.find("last_repair_error");
      if (it != keys.end() && !it->second.empty()) _mem.last_repair_error[sid] = it->second;
    } catch (...) {
      MLOG_DEBUG(lg(), "Stored repair counters of {} unreadable: {}", text::id8(sid), log::current_exception_text());
    }
  }
  if (counts || terminals)
    MLOG_INFO(lg(),
              "Hydrated safety counters from DB: {} repair-failure counts, {} terminal-unhealable signals — safety "
              "caps preserved across restart",
              counts, terminals);
}

// Writes through to the database what _hydrate_persisted_counters reads back. The terminal mark is
// only ever set here, and an empty error leaves the earlier text in place. A failed write is
// logged and not passed on, so the repair goes on with the counts in memory.
void PositionTracker::_persist_repair_failure(const std::string& signal_id, int count, bool terminal,
                                              const std::string& error) {
  try {
    _db.safety_counter_set(SAFETY_NS, signal_id, "consecutive_repair_failures", std::to_string(count));
    if (terminal) _db.safety_counter_set(SAFETY_NS, signal_id, "terminal_unhealable", "1");
    if (!error.empty())
      _db.safety_counter_set(SAFETY_NS, signal_id, "last_repair_error", text::first_chars(error, 500));
  } catch (const std::exception& e) {
    MLOG_DEBUG(lg(), "Persisting repair counters for {} failed: {}", text::id8(signal_id), e.what());
  }
}

// Deletes the stored counters of one signal, terminal mark included, so they are not restored at
// the next start.
void PositionTracker::_clear_persisted_counters(const std::string& signal_id) {
  try {
    _db.safety_counter_delete(SAFETY_NS, signal_id);
  } catch (...) {
    MLOG_DEBUG(lg(), "Clearing repair counters for {} failed: {}", text::id8(signal_id), log::current_exception_text());
  }
}

// --- Time -------------------------------------------------------------------------------------

timeutil::ZonedTime PositionTracker::_get_now_et() const { return eastern_time(_clock.now()); }

// Used to lower the external-close threshold. Text that is not a valid expiry gives false, which
// keeps the higher limit.
bool PositionTracker::_is_contract_expired(const Json& row) const {
  try {
    return is_contract_expired(text_field(row, "expiry"), _clock.now());
  } catch (...) {
    // An unreadable expiry counts as not expired: the row stays tracked.
    return false;
  }
}

// Measures against the injected wall clock, not the monotonic one, because the stored stamps are
// wall times.
std::optional<double> PositionTracker::_age_seconds_from_db_timestamp(std::string_view text) const {
  return age_seconds_from_db_timestamp(text, _clock.now());
}

}  // namespace morvane::positions

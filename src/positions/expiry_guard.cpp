/*
 * Runs a background loop that sells positions expiring today once the close window opens, then
 * sweeps up open rows already past their expiry cut-off. Each pass reads the rows from the
 * database, asks the closer whether the broker still holds a position, and then sells through the
 * closer, closes the row locally or leaves it for a later pass. A sale is tried at market first
 * and with a limit after it. The window pass counts failed pairs per signal id, in memory and in
 * the database, and a full count ends the selling. _closing_lock guards the counts and the set of
 * ids being closed.
 */
#include "positions/expiry_guard.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "positions/position_time.h"
#include "positions/row_fields.h"

namespace morvane::positions {

namespace {

using namespace rows;
using broker::is_final_status;

log::Logger& lg() {
  static log::Logger l = log::get("core.expiry_guard");
  return l;
}

// AUTO_BY goes with the closing mark, the orders sent through the closer and the entry cancels;
// LOCAL_BY goes on rows that _close_locally closes without an order.
const char* const AUTO_BY = "0dte_auto";
const char* const LOCAL_BY = "expiry_guard";
const char* const FAIL_COUNT_KEY = "close_fail_count";

// Refusals that say another close holds the position, or that its size could
// not be read: nothing was tried, so nothing counts.
bool is_deferral(const std::string& error) {
  // The whole text must match, case included. If the closer worded one of these refusals
  // differently, it would be taken for a failed sale and lead to the limit retry and the failure
  // count.
  return error == "Close All is already in progress" || error == "Position close already in progress" ||
         error == "Could not read IB positions";
}

// Keep these in lower case: is_terminal_close_text lower-cases the broker's text before searching
// it, so a phrase with a capital letter would not match.
const char* const TERMINAL_PHRASES[] = {"already expired",        "order is already expired", "close order inactive",
                                        "close order cancelled",  "close order apicancelled", "uncovered options",
                                        "may not hold uncovered"};

std::string py_bool(bool b) { return std::string(text::py_bool(b)); }

// Gives "unknown" for a result that is no object or whose error is missing, null or empty. That
// text is neither a deferral nor a terminal phrase, so such a result is handled as an ordinary
// failure.
std::string error_text(const CloseResult& r) {
  if (r.is_object() && r.contains("error") && !r["error"].is_null()) {
    std::string e = value::text_of(r["error"]);
    if (!e.empty()) return e;
  }
  return "unknown";
}

bool succeeded(const CloseResult& r) { return r.is_object() && r.value("success", false) == true; }

void log_zone_fallback_once() {
  // Static, so the warning comes once per process however many guards are built.
  static std::once_flag once;
  std::call_once(once, [] {
    MLOG_CRITICAL(lg(),
                  "America/New_York time zone data unavailable — 0DTE auto-close falls back to a fixed UTC offset "
                  "(UTC-4 March to October, UTC-5 otherwise); its timing may be approximate");
  });
}

}  // namespace

// Time is shared out for two attempts per candidate, market and limit. With 10 minutes left and 3
// candidates, 600 / (2 * 3) gives 100 seconds per attempt before the clamp. No candidates count as
// one, which avoids a division by zero, and a negative time left counts as 0.
double zero_dte_close_timeout(double minutes_left, std::size_t candidates) {
  const double remaining_sec = std::max(0.0, minutes_left * 60.0);
  const double n = static_cast<double>(std::max<std::size_t>(candidates, 1));
  return std::clamp(remaining_sec / (2.0 * n), ExpiryGuard::MIN_CLOSE_TIMEOUT, ExpiryGuard::MAX_CLOSE_TIMEOUT);
}

// --- Construction and thread -------------------------------------------------------------

ExpiryGuard::ExpiryGuard(IBBridge& bridge, LocalDB& db, PositionCloser& closer, const SettingsReader& settings,
                         Clock& clock, const QueueSlot* queue)
    : _bridge(bridge), _db(db), _closer(closer), _settings(settings), _clock(clock), _queue(queue) {
  zone_database = timeutil::zone_known(timeutil::kMarketZone);
  if (!zone_database) log_zone_fallback_once();
  // Loaded before start() can launch the loop, so the first pass already knows the failures
  // counted before a restart.
  _hydrate_persisted_counters();
}

ExpiryGuard::~ExpiryGuard() {
  // The flags are set before the wake-up, so a loop roused from its pause finds them and ends.
  // stop() sets only _running, which does not shorten a pause.
  _running.store(false);
  _closing_down.store(true);
  _wake.set();
  {
    // The parked set joins it, or detaches it when the last owner goes away on it.
    std::lock_guard<std::mutex> g(_thread_m);
    _parked.park(std::move(_thread));
  }
  _parked.join_all();
}

bool ExpiryGuard::thread_alive() const {
  // Uses a mutex of its own because start() calls this while it holds _thread_m, which is not
  // re-entrant. Before the first start there is no event, and the answer is false.
  std::lock_guard<std::mutex> g(_done_m);
  return _thread_done && !_thread_done->is_set();
}

void ExpiryGuard::start() {
  std::lock_guard<std::mutex> g(_thread_m);
  // A repeated start leaves a running loop alone. After stop() _running is false, so a new thread
  // is made even when the old one has not ended yet.
  if (_running.load() && thread_alive()) return;
  // A thread that died, or one still finishing its last pause after a stop.
  if (_thread.joinable()) _parked.park(std::move(_thread));
  _running.store(true);
  // A stopped thread still in its pause must not pick up again with the new one.
  const int generation = ++_generation;
  // Each thread keeps its own event through the captured pointer, so an older thread that ends
  // late marks itself as done and not the one that replaced it.
  auto done = std::make_shared<Event>();
  {
    std::lock_guard<std::mutex> d(_done_m);
    _thread_done = done;
  }
  _thread = start_thread("expiry-guard", [this, done, generation] {
    // Sets the event from a destructor, so thread_alive() turns false when the loop returns,
    // without a call at each way out.
    struct MarkDone {
      Event& e;
      ~MarkDone() { e.set(); }
    } mark{*done};
    _monitor_loop(generation);
  });
  MLOG_INFO(lg(), "Expiry guard started");
}

// Returns at once and joins nothing. The loop sees the flag after the pass or the pause it is in,
// so a sale already under way is carried through.
void ExpiryGuard::stop() { _running.store(false); }

int ExpiryGuard::close_fail_count(const std::string& signal_id) const {
  std::lock_guard<std::mutex> g(_closing_lock);
  auto it = _close_fail_count.find(signal_id);
  return it == _close_fail_count.end() ? 0 : it->second;
}

// --- Time ---------------------------------------------------------------------------------

timeutil::ZonedTime ExpiryGuard::_get_now_et() const {
  const double now = _clock.now();
  if (zone_database)
    if (auto t = timeutil::in_zone(now, timeutil::kMarketZone)) return *t;
  // Also used when the zone data is present but gives no time for this instant, so callers get a
  // market time either way.
  return eastern_time_fixed_offset(now);
}

// Configured days are added to the built-in ones and cannot take one away. Commas and line breaks
// end an entry and other non-digits are dropped, so YYYY-MM-DD is read as eight digits. Two dates
// parted only by a space run together into 16 digits and are both ignored.
std::set<std::string> ExpiryGuard::_configured_half_day_holidays() const {
  std::set<std::string> days(std::begin(DEFAULT_HALF_DAY_HOLIDAYS), std::end(DEFAULT_HALF_DAY_HOLIDAYS));
  try {
    const Json setting = _settings.get("half_day_holidays", "");
    std::string raw;
    if (setting.is_string()) {
      raw = setting.get<std::string>();
    } else if (setting.is_array()) {
      // The line break after each item keeps neighbouring dates from joining into one run of
      // digits.
      for (const auto& item : setting) raw += value::text_of(item) + "\n";
    } else {
      return days;
    }
    std::replace(raw.begin(), raw.end(), ',', '\n');
    std::string digits;
    auto flush = [&] {
      // Only the length is checked. Eight digits that form no real date do no harm, since they are
      // only compared with actual days.
      if (digits.size() == 8) days.insert(digits);
      digits.clear();
    };
    for (char ch : raw) {
      if (ch == '\n' || ch == '\r') {
        flush();
      } else if (ch >= '0' && ch <= '9') {
        digits += ch;
      }
    }
    // The last entry usually has no separator after it, so it is stored here.
    flush();
  } catch (const std::exception&) {
    // Unreadable holiday text: the dates read so far stand.
  }
  return days;
}

ExpiryClose ExpiryGuard::_resolved_expiry_close_et(const std::string& yyyymmdd) const {
  try {
    if (_configured_half_day_holidays().count(yyyymmdd))
      return ExpiryClose{HALF_DAY_0DTE_CLOSE_HOUR, HALF_DAY_0DTE_CLOSE_MIN, true};
  } catch (const std::exception&) {
    MLOG_DEBUG(lg(), "Half-day holidays unreadable: {}", log::current_exception_text());
  }
  // The regular close, used for days not listed and also when the holiday list could not be worked
  // out.
  return ExpiryClose{};
}

// Answers false for an expiry that is not eight characters long and for any failure while reading,
// so a row whose date is in doubt is not swept as expired.
bool ExpiryGuard::_is_past_expiry_cutoff(const Json& trade) const {
  try {
    const std::string expiry = text_field(trade, "expiry");
    if (expiry.size() != 8) return false;
    const timeutil::ZonedTime et = _get_now_et();
    const std::string today = timeutil::yyyymmdd(et);
    // Both dates are written YYYYMMDD, so comparing them as text also orders them by day.
    if (expiry < today) return true;
    if (expiry > today) return false;
    // Whole minutes, with the closing minute itself counted as past: for a 16:00 close, which is
    // minute 960, 15:59 gives 959 and is still inside, while 16:00 gives 960 and is past.
    return et.hour * 60 + et.minute >= _resolved_expiry_close_et(today).minute_of_day();
  } catch (const std::exception&) {
    return false;
  }
}

// --- Broker and rows -------------------------------------------------------------------------

bool ExpiryGuard::_bridge_ready() const { return _bridge.connected() && _bridge.has_client(); }

Holding ExpiryGuard::_trade_has_live_ib_position(const Json& trade) {
  if (!_bridge_ready()) return Holding::gone;
  // The closer's checked read and match rule: one test for "held" wherever a close is decided.
  Holding h = Holding::unknown;
  try {
    h = _closer.broker_holding(trade);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Expiry guard broker-position check failed: {}", e.what());
    // Kept apart from gone on purpose: on gone the callers skip the sale or close the row locally,
    // which one failed read must not bring about.
    return Holding::unknown;
  }
  if (h == Holding::unknown)
    MLOG_WARNING(lg(), "Expiry guard broker-position check failed: {}", "positions could not be read");
  return h;
}

// For a market attempt the reason reads closing_in_progress:0dte_auto:market. A failed write is
// logged and goes no further, so the sale after it is still tried.
void ExpiryGuard::_mark_trade_expiry_closing(const std::string& signal_id, const std::string& method) {
  try {
    _db.update_trade_state(signal_id, TradeState::Monitoring,
                           Json{{"close_method", method},
                                {"close_initiated_by", AUTO_BY},
                                {"reject_reason", std::string("closing_in_progress:") + AUTO_BY + ":" + method}});
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed to mark 0DTE close-in-progress for {}: {}", text::id8(signal_id), e.what());
  }
}

// Errors end here, so callers go on to their next step, such as dropping the failure count, once
// the position itself has been dealt with.
void ExpiryGuard::_mark_trade_0dte_closed_metadata(const std::string& signal_id) {
  try {
    _db.mark_trade_0dte_closed_metadata(signal_id);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "Failed to update 0DTE close metadata for {}: {}", text::id8(signal_id), e.what());
  }
}

bool is_terminal_close_text(const std::string& error_text) {
  const std::string text = text::to_lower(text::trim(error_text));
  if (text.empty()) return false;
  for (const char* phrase : TERMINAL_PHRASES)
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

// Both conditions are needed. The same text before the cut-off, such as a cancelled close order,
// is an ordinary failure that still gets its limit retry.
bool ExpiryGuard::_is_terminal_close_error(const Json& trade, const std::string& error_text) const {
  return is_terminal_close_text(error_text) && _is_past_expiry_cutoff(trade);
}

// The exit price is null because no sale stands behind this close; the exit reason tells which
// path made it.
bool ExpiryGuard::_close_locally(const std::string& signal_id, const std::string& exit_reason) {
  return _db.close_trade_atomic(signal_id, Json{{"exit_price", nullptr},
                                                {"exit_reason", exit_reason},
                                                {"close_initiated_by", LOCAL_BY},
                                                {"closed_at", timeutil::iso_utc(_clock.now())}});
}

CloseResult ExpiryGuard::_close(const std::string& signal_id, const std::string& method, double timeout,
                                std::optional<double> limit_price) {
  CloseResult r = _closer.close_single(signal_id, method, AUTO_BY, timeout, limit_price);
  // Turns a result of the wrong shape into a plain failure, so succeeded() and error_text() can
  // treat it like the closer's own refusals.
  if (!r.is_object()) return Json{{"success", false}, {"error", "Invalid closer result: " + text::py_str(r)}};
  return r;
}

void ExpiryGuard::_notify_failed(const Json& trade, const std::string& error) {
  if (!on_close_failed) return;
  try {
    // The catch below takes everything, because _check_0dte_positions also calls this from inside
    // its own handler, where an escaping exception would end the loop over the other candidates.
    on_close_failed(trade, error);
  } catch (...) {
    MLOG_WARNING(lg(), "Close failure listener failed: {}", log::current_exception_text());
  }
}

bool ExpiryGuard::_execution_running(const std::string& signal_id) const {
  // Without a queue nothing counts as running. _dispose_working_entry relies on this: it uses
  // _queue without a test of its own, after this has answered true.
  if (!_queue) return false;
  bool running = false;
  _queue->with([&](QueueView& q) { running = q.is_running(signal_id); });
  return running;
}

// A setting of 0 gives the default length, as does one that is unreadable or not finite, so 0 does
// not switch the window off; auto_close_0dte does that.
double ExpiryGuard::_window_minutes() const {
  auto v = value::read_number(_settings.get("auto_close_0dte_minutes", DEFAULT_WINDOW_MINUTES));
  if (!v || !std::isfinite(*v) || *v == 0) return DEFAULT_WINDOW_MINUTES;
  return *v;
}

// --- Counters -------------------------------------------------------------------------------

void ExpiryGuard::_hydrate_persisted_counters() {
  LocalDB::CounterMap stored;
  try {
    // Read before _closing_lock is taken, so the lock is not held across a database call. If the
    // read fails, the guard starts with no counts.
    stored = _db.safety_counter_load_namespace(SAFETY_NS);
  } catch (const std::exception& e) {
    MLOG_WARNING(lg(), "expiry_guard counter hydration skipped: {}", e.what());
    return;
  }
  int loaded = 0;
  {
    std::lock_guard<std::mutex> g(_closing_lock);
    for (const auto& [sid, keys] : stored) {
      auto it = keys.find(FAIL_COUNT_KEY);
      if (it == keys.end()) continue;
      // The counts are stored as text by _record_failed_cycle. One that does not read as a whole
      // number is skipped, and that signal starts again from 0.
      auto n = value::read_whole(Json(it->second));
      if (!n) continue;
      _close_fail_count[sid] = static_cast<int>(*n);
      ++loaded;
    }
  }
  if (loaded > 0)
    MLOG_INFO(lg(), "Hydrated {} 0DTE close-fail counts from DB — safety caps preserved across restart", loaded);
}

// Called after the count in memory has gone up. If this write fails, the cap still works in this
// run, but the new value is not there after a restart.
void ExpiryGuard::_record_failed_cycle(const std::string& signal_id, int count) {
  try {
    _db.safety_counter_set(SAFETY_NS, signal_id, FAIL_COUNT_KEY, std::to_string(count));
  } catch (const std::exception& e) {
    MLOG_DEBUG(lg(), "persist close_fail_count failed for {}: {}", text::id8(signal_id), e.what());
  }
}

// Forgets the failures in both places, since a count left in the database would come back through
// _hydrate_persisted_counters at the next start.
void ExpiryGuard::_drop_counter(const std::string& signal_id) {
  {
    std::lock_guard<std::mutex> g(_closing_lock);
    _close_fail_count.erase(signal_id);
  }
  try {
    _db.safety_counter_delete(SAFETY_NS, signal_id);
  } catch (...) {
    MLOG_DEBUG(lg(), "Clearing close-failure counter for {} failed: {}", text::id8(signal_id), log::current_exception_text());
  }
}

// --- Loop ---------------------------------------------------------------------------------------

// The closer's pause: through the bridge while it is up, so broker events keep flowing.
void ExpiryGuard::_sleep_safe(double seconds) { _closer.pause(seconds); }

void ExpiryGuard::_pause() {
  // Through the bridge in one-second steps, so broker events keep flowing and
  // only the destructor can cut the pause short.
  double left = CHECK_INTERVAL;
  // The flag is looked at between steps, so the destructor waits for about one step at most while
  // the bridge is pumping.
  while (left > 0 && !_closing_down.load()) {
    if (_bridge_ready()) {
      try {
        const double step = std::min(1.0, left);
        _bridge.sleep(step);
        left -= step;
        continue;
      } catch (...) {
        // The broker could not pump this step: the plain wait below takes its place.
      }
    }
    // Covers all the time that is left in one wait, which _wake can end early. If the bridge drops
    // after 12 full steps, this waits CHECK_INTERVAL minus 12 seconds and does not go back to
    // pumping.
    _wake.wait(_clock, left);
    return;
  }
}

void ExpiryGuard::run_cycle() {
  try {
    const bool enabled = value::truthy(_settings.get("auto_close_0dte", true));
    // The setting turns off only the selling before the close; the sweep of expired rows runs
    // either way. Exceptions stop at this method, so a bad pass costs that pass and not the
    // thread.
    if (enabled) _check_0dte_positions();
    _check_expired_positions();
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "Expiry guard error: {}", e.what());
  } catch (...) {
    MLOG_ERROR(lg(), "Expiry guard error: {}", log::current_exception_text());
  }
}

void ExpiryGuard::_monitor_loop(int generation) {
  // A negative generation skips the comparison, and then only _running decides. Otherwise a thread
  // replaced by a later start() ends here although _running is true again.
  auto current = [&] { return _running.load() && (generation < 0 || generation == _generation.load()); };
  while (current()) {
    run_cycle();
    // Checked again after the pass, so a stop that came during it does not have to wait out a
    // pause as well.
    if (!current() || _closing_down.load()) break;
    _pause();
  }
}

// --- Close window -------------------------------------------------------------------------------

void ExpiryGuard::_check_0dte_positions() {
  const timeutil::ZonedTime et = _get_now_et();
  const std::string today = timeutil::yyyymmdd(et);
  const double window = _window_minutes();
  const ExpiryClose close = _resolved_expiry_close_et(today);
  // Seconds are kept as a fraction of a minute. At 15:44:30 this is 944.5, which leaves 15.5
  // minutes to a 16:00 close; with a 15-minute window that pass returns, and one 30 seconds later
  // goes on.
  const double now_min = et.hour * 60.0 + et.minute + (et.second + et.microsecond / 1e6) / 60.0;
  const double minutes_left = close.minute_of_day() - now_min;
  // Below zero the session has closed. Passes within the grace time still go on, so that
  // _process_candidate can mark the rows as expired.
  if (minutes_left > window || minutes_left < -POST_CLOSE_GRACE_MINUTES) return;
  const std::string m = text::fixed(minutes_left, 0);

  if (!_bridge.connected()) {
    MLOG_WARNING(lg(),
                 "0DTE auto-close window active ({} min to CBOE session end, half_day={}) but IB is disconnected — "
                 "skipping this cycle",
                 m, py_bool(close.half_day));
    const double now = _clock.now();
    // Limits the alerts, not the log line above, which is written in each blocked pass.
    if (now - _last_blocked_alert_ts < BLOCKED_ALERT_INTERVAL) return;
    int count = 0;
    try {
      for (const auto& row : _db.get_open_trades())
        if (text_field(row, "expiry") == today) ++count;
    } catch (const std::exception&) {
      // Tells the listener that the rows could not be read. Being other than 0, it still raises
      // the alert, whereas a count of 0 raises none and leaves the timer as it was.
      count = -1;
    }
    if (count != 0 && on_close_blocked) {
      // Set before the call, so a listener that throws is not called again in the next pass
      // either.
      _last_blocked_alert_ts = now;
      try {
        on_close_blocked(count, minutes_left);
      } catch (...) {
        MLOG_ERROR(lg(), "on_close_blocked callback failed: {}", log::current_exception_text());
      }
    }
    return;
  }

  LocalDB::Rows rows;
  try {
    rows = _db.get_open_trades();
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "Failed to read open trades for expiry guard: {}", e.what());
    return;
  }
  std::vector<Json> candidates;
  for (const auto& row : rows) {
    // The signal id is the key for the closing set, the counts and the closer, so a row without
    // one cannot be handled.
    if (text_field(row, "signal_id").empty() || text_field(row, "expiry") != today) continue;
    if (state_in(trade_states::ZERO_DTE_CLOSE_CANDIDATE_STATES, state_of(row))) candidates.push_back(row);
  }
  if (candidates.empty()) return;

  // Worked out once for the whole list, so early candidates cannot use up the share of the later
  // ones by their own timeouts.
  const double timeout = zero_dte_close_timeout(minutes_left, candidates.size());
  if (candidates.size() > 1)
    MLOG_INFO(lg(), "0DTE closing {} positions, {}s timeout per attempt, {} min to session end", candidates.size(),
              text::fixed(timeout, 0), m);

  for (const auto& trade : candidates) {
    const std::string sid = text_field(trade, "signal_id");
    {
      std::lock_guard<std::mutex> g(_closing_lock);
      // An id already in the set is being handled by another caller, and the row is skipped. The
      // set stands in for a lock here, so _closing_lock is not held during a sale that may take
      // long.
      if (!_closing_signals.insert(sid).second) continue;
    }
    // Takes the id out again at the end of the turn, after an early return or an exception as
    // well; an id left behind would shut the position out of later passes.
    struct Release {
      ExpiryGuard& g;
      const std::string& sid;
      ~Release() {
        std::lock_guard<std::mutex> l(g._closing_lock);
        g._closing_signals.erase(sid);
      }
    } release{*this, sid};
    try {
      _process_candidate(trade, minutes_left, timeout, close.half_day);
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "0DTE auto-close EXCEPTION for {}: {}", text::id8(sid), e.what());
      _notify_failed(trade, e.what());
    }
  }
}

void ExpiryGuard::_process_candidate(const Json& trade, double minutes_left, double timeout, bool half_day) {
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  const std::string state = state_of(trade);

  // A working entry is not checked for a holding yet, because nothing may have filled. It is
  // checked further down, once the entry has been dealt with.
  if (!is_working_entry_state(state)) {
    const Holding h = _trade_has_live_ib_position(trade);
    if (h == Holding::gone) {
      MLOG_INFO(lg(), "0DTE skip for {}: no live IB position found (state={})", id8, state);
      // The row is left open here; after the cut-off _check_expired_positions picks it up.
      return;
    }
    // An unread position may still be held: nothing is closed locally or counted before the cut-off.
    if (h == Holding::unknown && minutes_left > 0) {
      MLOG_WARNING(lg(), "0DTE position of {} could not be read — will retry next cycle", id8);
      return;
    }
  }

  // Tested before the entry branch, so neither a cancel nor a sale is attempted once the close has
  // passed. The counter goes last, so it stays if closing the row throws.
  if (minutes_left <= 0) {
    MLOG_WARNING(lg(), "0DTE session already closed ({} min ago) for {} — marking as expired (cash-settled by OCC)",
                 text::fixed(std::fabs(minutes_left), 0), id8);
    try {
      _close_locally(sid, "expired_session_closed");
      _mark_trade_0dte_closed_metadata(sid);
      _drop_counter(sid);
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "Failed to mark expired trade {}: {}", id8, e.what());
    }
    return;
  }

  if (is_working_entry_state(state)) {
    if (_dispose_working_entry(trade) != EntryOutcome::sell) return;
    // It filled: sell what the row now holds, as any open position.
    auto now_row = _db.get_trade(sid);
    if (!now_row) return;
    const Holding h = _trade_has_live_ib_position(*now_row);
    if (h == Holding::gone) {
      MLOG_INFO(lg(), "0DTE skip for {}: no live IB position found (state={})", id8, state_of(*now_row));
      return;
    }
    if (h == Holding::unknown) {
      MLOG_WARNING(lg(), "0DTE position of {} could not be read — will retry next cycle", id8);
      return;
    }
  }

  _sell_candidate(trade, minutes_left, timeout, half_day);
}

void ExpiryGuard::_sell_candidate(const Json& trade, double minutes_left, double timeout, bool half_day) {
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  const std::string m = text::fixed(minutes_left, 0);

  const int count = close_fail_count(sid);
  // The cap is reached, so no more orders go out before the close. The count is kept while the
  // position is held or unread, and _sweep_one uses it after the cut-off to close the row without
  // another order.
  if (count >= MAX_CLOSE_ATTEMPTS) {
    const Holding h = _trade_has_live_ib_position(trade);
    if (h == Holding::gone) {
      MLOG_INFO(lg(),
                "0DTE close exhausted for {} after {} attempts — position gone from IB, marking closed (cash-settled "
                "by OCC)",
                id8, count);
      try {
        _close_locally(sid, "expired_close_exhausted");
        _mark_trade_0dte_closed_metadata(sid);
        _drop_counter(sid);
      } catch (const std::exception& e) {
        MLOG_ERROR(lg(), "Failed to mark exhausted trade {}: {}", id8, e.what());
      }
    } else if (h == Holding::held) {
      MLOG_WARNING(lg(),
                   "0DTE close exhausted for {} after {} attempts — position still live on IB. Waiting for session "
                   "end to expire.",
                   id8, count);
      // Blanks the method and initiator of the last attempt and replaces the closing reason, so
      // the row no longer looks as if a sale were under way.
      _db.update_trade_state(sid, TradeState::Monitoring,
                             Json{{"close_method", ""},
                                  {"close_initiated_by", ""},
                                  {"reject_reason", "0dte_close_exhausted:" + std::to_string(count) + "_attempts"}});
    } else {
      MLOG_WARNING(lg(), "0DTE position of {} could not be read — will retry next cycle", id8);
    }
    return;
  }

  // Another close holds the position: nothing to try, nothing to count.
  if (_closer.close_lock_held(sid)) {
    MLOG_WARNING(lg(), "0DTE auto-close of {} deferred: another close is in progress — will retry next cycle", id8);
    return;
  }

  MLOG_WARNING(lg(), "0DTE auto-close triggered for {} ({} min to CBOE session end, half_day={})", id8, m,
               py_bool(half_day));
  _mark_trade_expiry_closing(sid, "market");
  CloseResult r = _close(sid, "market", timeout, std::nullopt);
  if (succeeded(r)) {
    _mark_trade_0dte_closed_metadata(sid);
    MLOG_INFO(lg(), "0DTE position {} auto-closed", id8);
    _drop_counter(sid);
    return;
  }
  std::string error = error_text(r);
  if (is_deferral(error)) {
    MLOG_WARNING(lg(), "0DTE auto-close of {} deferred: {} — will retry next cycle", id8, error);
    return;
  }
  // minutes_left dates from the start of the pass, but this test reads the clock anew, so an
  // attempt that ran past the cut-off can end here. There is then no retry, and nothing is
  // counted.
  if (_is_terminal_close_error(trade, error)) {
    MLOG_ERROR(lg(), "0DTE auto-close terminal failure for {}: {}", id8, error);
    _notify_failed(trade, error);
    return;
  }

  MLOG_ERROR(lg(), "0DTE auto-close FAILED for {}: {}. RETRYING with limit@$0.05...", id8, error);
  _sleep_safe(RETRY_PAUSE_SEC);
  // Marked again so that the row names the method of the attempt now being made.
  _mark_trade_expiry_closing(sid, "limit");
  CloseResult retry = _close(sid, "limit", timeout, LIMIT_RETRY_PRICE);
  if (succeeded(retry)) {
    _mark_trade_0dte_closed_metadata(sid);
    MLOG_INFO(lg(), "0DTE position {} closed on retry", id8);
    _drop_counter(sid);
    return;
  }
  error = error_text(retry);
  if (is_deferral(error)) {
    MLOG_WARNING(lg(), "0DTE auto-close of {} deferred: {} — will retry next cycle", id8, error);
    return;
  }
  int k;
  {
    std::lock_guard<std::mutex> g(_closing_lock);
    // One step for the market and limit attempts together, not one for each order. A signal
    // without an entry starts at 0, so its first failed pair makes the count 1.
    k = ++_close_fail_count[sid];
  }
  _record_failed_cycle(sid, k);
  MLOG_WARNING(lg(), "0DTE auto-close attempt {}/{} failed for {}: {}{}", k, MAX_CLOSE_ATTEMPTS, id8, error,
               k >= MAX_CLOSE_ATTEMPTS ? " — MAX REACHED, will stop retrying" : " — will retry next cycle");
  _notify_failed(trade, error);
}

// --- Working entries ----------------------------------------------------------------------------

ExpiryGuard::EntryOutcome ExpiryGuard::_dispose_working_entry(const Json& trade) {
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  if (_execution_running(sid)) {
    MLOG_WARNING(lg(), "0DTE: cancelling the running entry of {} before session end", id8);
    bool accepted = false;
    _queue->with([&](QueueView& q) { accepted = q.cancel_signal_by_id(sid, AUTO_BY); });
    // Taken from the monotonic clock, so a change of the system time neither cuts the wait short
    // nor stretches it.
    const double deadline = _clock.monotonic() + PositionCloser::EXECUTION_END_WAIT_SEC;
    while (_execution_running(sid) && _clock.monotonic() < deadline)
      _sleep_safe(PositionCloser::EXECUTION_END_POLL_SEC);
    if (_execution_running(sid)) {
      MLOG_WARNING(lg(), "0DTE: execution of {} still running after the cancel request (accepted={}) — will retry "
                         "next cycle",
                   id8, py_bool(accepted));
      return EntryOutcome::done;
    }
  }
  // The execution may have filled or ended the entry during the wait, so the fresh state decides:
  // open is sold, still working goes on to a broker cancel, and anything else needs nothing more.
  auto row = _db.get_trade(sid);
  if (!row) return EntryOutcome::done;
  const std::string state = state_of(*row);
  if (is_open_position_state(state)) return EntryOutcome::sell;
  if (!is_working_entry_state(state)) {
    MLOG_INFO(lg(), "0DTE: entry of {} ended before session end (state={})", id8, state);
    return EntryOutcome::done;
  }
  return _cancel_entry_order(*row);
}

ExpiryGuard::EntryOutcome ExpiryGuard::_cancel_entry_order(const Json& trade) {
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  auto entry = value::read_whole(trade.value("entry_order_id", Json()));
  if (!entry || *entry == 0 || !_bridge_ready()) {
    MLOG_WARNING(lg(), "0DTE: entry of {} has no order to cancel — left for the session end", id8);
    return EntryOutcome::done;
  }
  // The position's close lock keeps the user's and Close All's paths off this entry meanwhile.
  if (_closer.close_all_lock().held()) {
    MLOG_WARNING(lg(), "0DTE: entry cancel of {} deferred: Close All is already in progress", id8);
    return EntryOutcome::done;
  }
  auto lock = _closer.close_lock(sid);
  if (!lock->lock_for(_clock, PositionCloser::LOCK_WAIT_SEC)) {
    MLOG_WARNING(lg(), "0DTE: entry cancel of {} deferred: Position close already in progress", id8);
    return EntryOutcome::done;
  }
  // Frees the lock on each return below. That matters for a fill, because _sell_candidate next
  // asks whether a close lock is held on this position and would put the sale off.
  struct Unlock {
    CloseLock& l;
    ~Unlock() { l.unlock(); }
  } unlock{*lock};

  const int oid = static_cast<int>(*entry);
  MLOG_WARNING(lg(), "0DTE: cancelling working entry order {} of {} before session end", oid, id8);
  // A cancel not sent leaves the entry working: nothing is read into it until one goes out.
  const auto sent = _bridge.cancel_order_by_id(oid);
  if (!sent.ok()) {
    MLOG_WARNING(lg(), "0DTE: entry cancel of {} not sent: {} — will retry next cycle", id8, sent.error().message());
    return EntryOutcome::done;
  }
  // Gives the broker time to report the result of the cancel before the order is read.
  _sleep_safe(ENTRY_CANCEL_SETTLE_SEC);
  const PositionCloser::EntryReading reading = _closer.read_entry_order(oid);
  const std::string& status = reading.status;
  const double price = reading.price, filled = reading.filled;
  // Until the broker reports the order final (an unread one is not), the rest of it may still fill.
  if (!is_final_status(status)) {
    MLOG_WARNING(lg(), "0DTE: entry order {} of {} still working after the cancel (status={}) — will retry next cycle",
                 oid, id8, status.empty() ? "unknown" : status);
    return EntryOutcome::done;
  }
  // A cancelled order can be partly filled. If 2 of 5 contracts filled before the cancel took
  // hold, the row gets fill_qty 2 and the caller goes on to sell.
  if (filled > 0 && price > 0) {
    MLOG_WARNING(lg(), "0DTE: entry of {} filled {} @ ${} during the cancel — selling the fill", id8,
                 static_cast<int>(filled), text::fixed(price, 2));
    // The closing mark keeps protection repair off the row until the sale.
    _db.update_trade_state(sid, TradeState::Monitoring,
                           Json{{"fill_price", price},
                                {"fill_qty", static_cast<int>(filled)},
                                {"close_method", "market"},
                                {"close_initiated_by", AUTO_BY},
                                {"reject_reason", std::string("closing_in_progress:") + AUTO_BY + ":market"}});
    return EntryOutcome::sell;
  }
  MLOG_WARNING(lg(), "0DTE: entry of {} cancelled before session end (status={}), nothing filled", id8, status);
  _db.update_trade_state(sid, TradeState::Cancelled,
                         Json{{"reject_reason", "cancelled_by_0dte_auto"}, {"close_initiated_by", AUTO_BY}});
  return EntryOutcome::done;
}

// --- Expired sweep ------------------------------------------------------------------------------

void ExpiryGuard::_check_expired_positions() {
  LocalDB::Rows rows;
  try {
    rows = _db.get_open_trades();
  } catch (const std::exception& e) {
    MLOG_ERROR(lg(), "Failed to read open trades for expired sweep: {}", e.what());
    return;
  }
  for (const auto& trade : rows) {
    const std::string sid = text_field(trade, "signal_id");
    // Takes rows from earlier days as well as today's, so positions left over while the program
    // was not running are also cleared up.
    if (sid.empty() || !_is_past_expiry_cutoff(trade)) continue;
    // Caught per row, so one that fails does not keep the rest from being swept.
    try {
      _sweep_one(trade);
    } catch (const std::exception& e) {
      MLOG_ERROR(lg(), "Expired sweep failed for {}: {}", text::id8(sid), e.what());
    }
  }
}

void ExpiryGuard::_sweep_one(const Json& trade) {
  const std::string sid = text_field(trade, "signal_id");
  const std::string id8 = text::id8(sid);
  const std::string expiry = text_field(trade, "expiry");
  // Only a filled row can own a broker position; the others hold nothing to sell.
  const bool may_hold = is_open_position_state(state_of(trade));

  if (close_fail_count(sid) >= MAX_CLOSE_ATTEMPTS) {
    // The list was read at the start of the sweep, and sales of earlier rows may have taken a
    // while. A row removed or closed since then is left as it is.
    auto fresh = _db.get_trade(sid);
    if (!fresh || state_of(*fresh) == "closed") return;
    // A row that was not filled counts as gone without asking the broker. Held and unknown both
    // give expired_session_closed: with the attempts used up, the row is closed either way.
    const bool gone = !may_hold || _trade_has_live_ib_position(*fresh) == Holding::gone;
    _close_locally(sid, gone ? "expired_settled" : "expired_session_closed");
    _drop_counter(sid);
    MLOG_INFO(lg(), "Expired position {} {} — closed locally", id8,
              gone ? "settled by IB" : "marked expired (past cutoff, close exhausted)");
    return;
  }

  const Holding h = may_hold ? _trade_has_live_ib_position(trade) : Holding::gone;
  // While attempts remain, an unread position is not closed locally, because a sale may still be
  // owed for it.
  if (h == Holding::unknown) {
    MLOG_WARNING(lg(), "Expired position {} could not be checked at the broker — will retry next pass", id8);
    return;
  }
  if (h == Holding::held) {
    MLOG_WARNING(lg(), "Trade {} is past expiry cutoff (expiry={}). Closing via market order.", id8, expiry);
    _mark_trade_expiry_closing(sid, "market");
    CloseResult r = _close(sid, "market", SWEEP_CLOSE_TIMEOUT, std::nullopt);
    // Failures here do not add to the count that the window pass keeps, so a position still held
    // is tried again in the next pass.
    if (!succeeded(r)) {
      MLOG_WARNING(lg(), "Expired position {} market close failed, retrying with limit@$0.05", id8);
      _sleep_safe(RETRY_PAUSE_SEC);
      r = _close(sid, "limit", SWEEP_CLOSE_TIMEOUT, LIMIT_RETRY_PRICE);
    }
    if (succeeded(r)) {
      _mark_trade_0dte_closed_metadata(sid);
      MLOG_INFO(lg(), "Expired position {} closed successfully", id8);
      return;
    }
    const std::string error = error_text(r);
    // Judges the limit attempt, whose result has replaced that of the market one. Rows reach this
    // point only after the cut-off, so in effect the error text decides.
    if (_is_terminal_close_error(trade, error)) {
      MLOG_ERROR(lg(),
                 "Expired position close terminal failure for {}: {}. Marking local record closed (contract is dead "
                 "at broker — cash-settled, no order needed).",
                 id8, error);
      // If this write fails, the error is logged here and the row stays as it was for a later
      // pass.
      try {
        _close_locally(sid, "expired_at_settlement");
        _mark_trade_0dte_closed_metadata(sid);
      } catch (const std::exception& e) {
        MLOG_ERROR(lg(), "Failed to mark expired trade {} closed locally: {}", id8, e.what());
      }
      return;
    }
    MLOG_ERROR(lg(), "Expired position close FAILED for {}: {}", id8, error);
    return;
  }
  MLOG_WARNING(lg(), "Trade {} is past expiry cutoff (expiry={}). No live broker position found; closing local record.",
               id8, expiry);
  // Reached only when the holding is gone, which includes rows that were not filled, so there is
  // nothing to sell.
  _close_locally(sid, "expired_cleanup");
  _mark_trade_0dte_closed_metadata(sid);
}

}  // namespace morvane::positions

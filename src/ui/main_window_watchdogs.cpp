// What keeps the unattended client alive and its data sound: the alert for
// positions without exit orders, the disk-space guard, the hourly database
// housekeeping and the scheduled daily restart. The checks run on the GUI
// thread from the tick and make no broker call; the daily restart also runs on
// a thread of its own so a frozen event loop cannot hold it up.
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/process_exit.h"
#include "common/threads.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "foundation/settings.h"
#include "positions/lock_housekeeping.h"
#include "positions/position_time.h"
#include "positions/position_tracker.h"
#include "storage/local_db.h"
#include "ui/i18n/translation.h"
#include "ui/main_window.h"
#include "ui/main_window_internal.h"
#include "ui/tray/tray_presenter.h"
#include "ui/widgets/notification_center.h"

namespace morvane::ui {

using value::strip;
using value::text_of;
using value::truthy;

using main_window_detail::contract_description;
using main_window_detail::logger;
using main_window_detail::q;
using main_window_detail::row_field;

namespace {

// The tray signal carries the icon kind as a plain int, so the enum values are converted once
// here.
constexpr int TRAY_WARNING = static_cast<int>(TrayIconKind::warning);
constexpr int TRAY_CRITICAL = static_cast<int>(TrayIconKind::critical);

// 09:30 to 16:15 New York: never restart while the session trades.
constexpr int SESSION_FIRST_MINUTE = 9 * 60 + 30;
// Both limits are minutes since midnight, 570 and 975, and the restart decision counts both as
// part of the session.
constexpr int SESSION_LAST_MINUTE = 16 * 60 + 15;

// States whose exits are not placed yet: no alert for those.
bool exits_not_expected(const std::string& state) {
  // The names are lower case and compared exactly, so the caller lowers the state first. A state
  // that is not listed, an empty one included, gets no exemption from the alert.
  static const char* const states[] = {"received", "qualifying", "balance_check", "submitted", "waiting_fill",
                                       "filled"};
  for (const char* s : states)
    if (state == s) return true;
  return false;
}

// For log lines only; an id shorter than eight characters comes back whole.
std::string short_id(const std::string& id) { return id.substr(0, 8); }

// The fraction is cut off before clamping: 25.7 for an hour becomes 25 and then 23. A value that
// is no number, or is NaN or infinite, gives the fallback, since converting those to int is
// undefined.
int setting_int(const SettingsReader& s, const char* key, int fallback, int lo, int hi) {
  try {
    const auto n = value::read_number(s.get(key, fallback));
    if (!n || !std::isfinite(*n)) return fallback;
    return std::clamp(static_cast<int>(*n), lo, hi);
  } catch (...) {
    // An unreadable setting reads as its fallback.
    return fallback;
  }
}

std::string one_decimal(double mb) { return text::fixed(mb, 1); }
}  // namespace

// --- Unprotected positions ------------------------------------------------------------------

void MainWindow::check_unprotected_positions() {
  try {
    auto& s = *_services;
    // Without a broker connection the set of alerts already shown is left alone, so a short
    // disconnect does not make the same alerts appear again.
    if (!s.ib->connected()) return;
    // The tracker's last published list: a hung broker cannot stall the tick.
    alert_unprotected(s.tracker->get_cached_summary());
  } catch (...) {
    MLOG_DEBUG(logger(), "Unprotected position check error: {}", log::current_exception_text());
  }
}

// Alerts once per position and remembers its id. The id is forgotten when both exits are back or
// the position leaves the list, so losing an exit a second time alerts again.
void MainWindow::alert_unprotected(const std::vector<Json>& summaries) {
  try {
    if (summaries.empty()) {
      _unprotected_alert_shown.clear();
      return;
    }
    const double now = _clock.now();
    std::set<std::string> current;
    for (const auto& p : summaries) {
      const std::string id = text_of(row_field(p, "signal_id"));
      if (id.empty()) continue;
      // Noted before any of the skips below, because the final clean-up forgets each id that is
      // not in this set.
      current.insert(id);
      std::vector<std::string> missing;
      if (truthy(row_field(p, "tp_missing"))) missing.push_back("TP");
      if (truthy(row_field(p, "sl_missing"))) missing.push_back("SL");
      if (missing.empty()) {
        _unprotected_alert_shown.erase(id);
        continue;
      }
      // Lowered here because the list of exempt states is in lower case.
      const std::string state = text::to_lower(text_of(row_field(p, "state")));
      if (exits_not_expected(state)) {
        MLOG_DEBUG(logger(), "Unprotected check: {} in {} — exits not expected yet", short_id(id), state);
        continue;
      }
      // The list is published only when it changes: its age may be old, the entry time is not.
      double age = value::read_number(row_field(p, "age_sec")).value_or(0.0);
      if (!std::isfinite(age)) age = 0.0;
      // The larger age wins: a published age of 5 with an entry 60 seconds ago counts as 60.
      // Without a usable entry time the published age stands alone.
      if (auto since = positions::age_seconds_from_db_timestamp(text_of(row_field(p, "entry_time")), now))
        age = std::max(age, *since);
      // A position missing both exits is reported from 20 seconds on, one missing a single exit
      // from 30. At 25 seconds TP+SL alerts, while SL alone waits for a later check.
      if (age < 20.0) continue;
      if (missing.size() == 1 && age < 30.0) continue;
      if (_unprotected_alert_shown.count(id)) continue;
      _unprotected_alert_shown.insert(id);
      const QString description = contract_description(p);
      const QString exits = q(missing.size() == 2 ? "TP+SL" : missing[0]);
      MLOG_ERROR(logger(), "UNPROTECTED POSITION DETECTED: {} ({}) is missing {} exit protection!", short_id(id),
                 description.toStdString(), exits.toStdString());
      Q_EMIT tray_message_sig("⚠️ Unprotected Position!",
                              description + " has missing " + exits +
                                  " protection.\nAuto-repair is active. Check the app / IB now.",
                              TRAY_CRITICAL, 15000);
      Q_EMIT status_text_sig(_tr("⚠️ CRITICAL: " + description + " missing " + exits + " protection"));
    }
    // Drops positions that have left the list, which also keeps the set from growing with closed
    // trades.
    std::erase_if(_unprotected_alert_shown, [&](const std::string& id) { return !current.count(id); });
  } catch (...) {
    MLOG_DEBUG(logger(), "Unprotected position check error: {}", log::current_exception_text());
  }
}

// --- The recovery's missing-exit warning ---------------------------------------------------

std::optional<RecoveryWarning> recovery_warning(const std::vector<Json>& open_rows) {
  // Builds one line per affected row. The message and the fingerprint come from the same lines, so
  // a change of contract or reason changes both.
  std::vector<std::string> lines;
  for (const auto& row : open_rows) {
    const std::string reason = text_of(row_field(row, "reject_reason"));
    const std::string lower = text::to_lower(reason);
    // The reason is searched in lower case for either fragment, so the case and any text around it
    // do not matter; rows with neither are left out.
    if (lower.find("no_exits") == std::string::npos && lower.find("_after_restart_") == std::string::npos) continue;
    lines.push_back("• " + contract_description(row).toStdString() + ": " + reason);
  }
  if (lines.empty()) return std::nullopt;
  std::string body;
  for (const auto& l : lines) body += (body.empty() ? "" : "\n") + l;
  std::vector<std::string> sorted = lines;
  // The fingerprint is made from a sorted copy, so the same rows read in another order compare as
  // equal. The message keeps the order of the rows.
  std::sort(sorted.begin(), sorted.end());
  std::string fingerprint;
  for (const auto& l : sorted) fingerprint += (fingerprint.empty() ? "" : "|") + l;
  return RecoveryWarning{q("⚠️ CRITICAL: After app restart, the following positions\nhad missing or repaired exit "
                           "orders:\n\n" +
                           body + "\n\nReview TP/SL status in the Open Positions panel."),
                         fingerprint};
}

void MainWindow::check_recovery_warning() {
  try {
    // The open trades are read only when the number of recovery runs has changed since the last
    // look, so most calls end at this comparison without a query.
    const int runs = _services->recovery_runs();
    if (runs == recovery_runs_seen) return;
    recovery_runs_seen = runs;
    const auto warning = recovery_warning(_services->db->get_open_trades());
    if (!warning) {
      // A run with nothing to report forgets the last warning, so the same problem coming back
      // later is shown again.
      _recovery_warning_fingerprint.clear();
      return;
    }
    // Another recovery that finds the same positions with the same reasons does not repeat the
    // message.
    if (warning->fingerprint == _recovery_warning_fingerprint) return;
    _recovery_warning_fingerprint = warning->fingerprint;
    Q_EMIT recovery_warning_sig(warning->message);
  } catch (...) {
    MLOG_ERROR(logger(), "Recovery warning check failed: {}", log::current_exception_text());
  }
}

// --- Disk space -------------------------------------------------------------------------------

void MainWindow::check_disk_space() {
  try {
    auto& s = *_services;
    // A probe given in the options replaces the database's own. The test below is a negated >= so
    // that NaN counts as unknown along with negative values; every comparison with NaN is false.
    const DiskSpace disk = _opt.disk_space ? _opt.disk_space() : s.db->check_disk_space();
    // Unknown space is not space back: the guard's switch and its warning stay as they are.
    if (!(disk.free_mb >= 0)) {
      // Logged on the first of several failed probes in a row; the next good reading lowers the
      // flag, so a later failure is logged again.
      if (!_disk_probe_failed)
        MLOG_WARNING(logger(),
                     "Disk space unknown: free space of the database drive could not be read — kill switch and "
                     "low-space warning left unchanged");
      _disk_probe_failed = true;
      return;
    }
    _disk_probe_failed = false;
    const std::string mb = one_decimal(disk.free_mb);
    const bool kill_on = truthy(s.settings.get("kill_switch", false));
    // Brings the button in line with a setting changed by code. Because its signals are blocked,
    // nothing connected to the toggle runs, so the style is refreshed by hand. The earlier
    // blocking state is put back, not simply cleared.
    auto show_switch = [&](bool on) {
      if (!kill_btn) return;
      const bool blocked = kill_btn->blockSignals(true);  // the toggle handler would record the user
      kill_btn->setChecked(on);
      kill_btn->blockSignals(blocked);
      _update_kill_switch_style();
    };
    if (disk.is_critical) {
      if (kill_on) return;  // whoever switched it on, it stays theirs
      // The two keys are written together: "auto_disk" is the mark by which the recovery below
      // knows that this guard threw the switch and may clear it. With the switch now on, later
      // critical readings return above, so the dialog is not shown at each check.
      s.settings.set_many({{"kill_switch", true}, {"kill_switch_source", "auto_disk"}});
      show_switch(true);
      MLOG_ERROR(logger(), "CRITICAL: Disk space critically low ({}MB). Kill switch activated automatically!", mb);
      Q_EMIT show_critical_sig("CRITICAL: Disk Space!",
                               q("Only " + mb +
                                 "MB free on the database drive!\n\nKill switch has been activated to prevent trade "
                                 "data loss.\nFree up disk space immediately!"));
      return;
    }
    if (disk.is_low) {
      // One warning per low spell; the flag is lowered only by a reading that is neither low nor
      // critical. This branch also returns before the switch is cleared, so space that rises from
      // critical to merely low leaves trading stopped.
      if (_disk_space_warned) return;
      _disk_space_warned = true;
      MLOG_WARNING(logger(), "Disk space low: {}MB free", mb);
      Q_EMIT tray_message_sig("Low Disk Space Warning",
                              q("Only " + mb + "MB free on database drive.\nFree up space to prevent trade data loss."),
                              TRAY_WARNING, 10000);
      return;
    }
    _disk_space_warned = false;
    // Only a switch that still carries this guard's mark is cleared; one thrown by anyone else
    // stays on however much space there is.
    if (kill_on && text_of(s.settings.get("kill_switch_source", "")) == "auto_disk") {
      s.settings.set_many({{"kill_switch", false}, {"kill_switch_source", ""}});
      show_switch(false);
      MLOG_INFO(logger(), "Disk space recovered — auto-cleared kill switch");
      // The switch is already cleared at this point, so a notice that cannot be shown is logged on
      // its own.
      try {
        notify("Kill switch cleared", "Disk space recovered — trading resumed", "success");
      } catch (...) {
        MLOG_DEBUG(logger(), "Kill switch cleared notice not shown: {}", log::current_exception_text());
      }
    }
  } catch (...) {
    MLOG_DEBUG(logger(), "Disk space check failed: {}", log::current_exception_text());
  }
}

// --- Hourly housekeeping -----------------------------------------------------------------------

void MainWindow::maybe_wal_checkpoint() {
  // Measured on the monotonic clock, so a change of the system time neither skips a run nor brings
  // one forward.
  const double now = _clock.monotonic();
  // The first call only starts the interval: housekeeping first runs one full interval later, not
  // during start-up.
  if (!_wal_checkpoint_armed) {
    _wal_checkpoint_armed = true;
    last_wal_checkpoint_at = now;
    return;
  }
  if (now - last_wal_checkpoint_at < WAL_CHECKPOINT_INTERVAL_SEC) return;
  // Stamped before the work, so a run that fails waits for the next interval and is not tried
  // again on every tick.
  last_wal_checkpoint_at = now;
  _wal_checkpoint();
}

void MainWindow::_wal_checkpoint() {
  auto& s = *_services;
  // Checkpoint, retention and lock clean-up each have their own catch, so a failure in one does
  // not keep the others from running.
  try {
    s.db->wal_checkpoint();
  } catch (...) {
    MLOG_WARNING(logger(), "Hourly WAL checkpoint failed: {}", log::current_exception_text());
  }
  try {
    s.db->cleanup_old_data(90, 180);
  } catch (...) {
    MLOG_WARNING(logger(), "DB retention cleanup failed: {}", log::current_exception_text());
  }
  // The same clean-up of stale position locks the housekeeping thread runs.
  try {
    if (s.housekeeping) s.housekeeping->run_once();
  } catch (...) {
    MLOG_WARNING(logger(), "Stale position lock clean-up failed: {}", log::current_exception_text());
  }
}

// --- The daily restart ------------------------------------------------------------------------

bool valid_expiry(const std::string& expiry) { return timeutil::is_yyyymmdd_date(expiry) && expiry >= "20000101"; }

// Each value is read on its own, so one bad entry does not spoil the rest. Numbers outside their
// range are pulled to the nearest limit: a deadline of 10 minutes becomes 30, one of 600 becomes
// 480.
DailyRestartSettings read_daily_restart_settings(const SettingsReader& s) {
  DailyRestartSettings out;
  try {
    out.enabled = truthy(s.get("daily_restart_enabled", true));
  } catch (...) {
    // An unreadable switch keeps the default: daily restart on.
  }
  out.hour_et = setting_int(s, "daily_restart_hour_et", 18, 0, 23);
  out.minute_et = setting_int(s, "daily_restart_minute_et", 0, 0, 59);
  out.deadline_minutes = setting_int(s, "daily_restart_force_deadline_minutes", 120, 30, 480);
  return out;
}

// Works only from its arguments: it reads no clock and no database and closes nothing. The caller
// acts on the answer, and asks a second time with the rows when `needs_open_rows` is set.
DailyRestartDecision decide_daily_restart(const timeutil::ZonedTime& now_et, const DailyRestartSettings& s,
                                          const std::optional<std::vector<Json>>& open_rows) {
  DailyRestartDecision d;
  if (!s.enabled) return d;
  if (now_et.weekday == 6 || now_et.weekday == 7) return d;
  // Both times are minutes since midnight, so the default 18:00 is 1080.
  const int restart_minute = s.hour_et * 60 + s.minute_et;
  const int now_minute = now_et.hour * 60 + now_et.minute;
  // Only between the restart time and midnight, never while the session trades.
  if (now_minute < restart_minute) return d;
  // Matters when the restart time lies inside the session. Set to 15:00, the restart is held until
  // 16:16, and by then 76 minutes count as past, because the count runs from the configured time.
  if (now_minute >= SESSION_FIRST_MINUTE && now_minute <= SESSION_LAST_MINUTE) return d;
  d.minutes_past = now_minute - restart_minute;
  // Tested before the rows are asked for, so a forced restart needs no database read. With the
  // defaults it applies from 20:00 on, and `expired` and `unknown_expiry` stay empty.
  if (d.minutes_past >= s.deadline_minutes) {
    d.step = DailyRestartStep::forced;
    d.reason = "HARD DEADLINE reached (" + std::to_string(d.minutes_past) +
               "m past soft window, deadline=" + std::to_string(s.deadline_minutes) +
               "m). Forcing restart regardless of state.";
    return d;
  }
  // No rows given is not the same as an empty list: the first asks the caller to read them, the
  // second means nothing is open and leads to a soft restart.
  if (!open_rows) {
    d.needs_open_rows = true;
    return d;
  }
  const std::string today = timeutil::yyyymmdd(now_et);
  // Before the session has ended today's options still trade.
  const bool today_expired = now_minute > SESSION_LAST_MINUTE;
  // The first pass only looks for a reason to wait. Valid expiries are eight digits, year first,
  // so comparing them as text orders them by date. At 18:00 a row expiring today does not hold the
  // restart up, one expiring tomorrow does. A missing or malformed expiry never does.
  for (const auto& row : *open_rows) {
    const std::string expiry = strip(text_of(row_field(row, "expiry")));
    if (!valid_expiry(expiry)) continue;
    if (expiry > today || (expiry == today && !today_expired)) return d;  // a position that lives on
  }
  // Reached only when no row blocks the restart. Rows are sorted into those to close and those to
  // leave open; one without a `signal_id` goes into neither list, as the close needs that id.
  for (const auto& row : *open_rows) {
    if (text_of(row_field(row, "signal_id")).empty()) continue;
    const std::string expiry = strip(text_of(row_field(row, "expiry")));
    // A trade without an expiry is a leftover too: the next process's
    // recovery adopts any position the broker still holds for it.
    if (expiry.empty() || valid_expiry(expiry))
      d.expired.push_back(row);
    else
      d.unknown_expiry.push_back(row);
  }
  d.step = DailyRestartStep::soft;
  d.reason = "Soft restart: no open positions, " + std::to_string(d.minutes_past) + "m past window.";
  return d;
}

std::string MainWindow::_daily_restart_marker_path() const {
  return _opt.daily_restart_marker_path.empty() ? daily_restart_marker_path() : _opt.daily_restart_marker_path;
}

void MainWindow::start_daily_restart_watchdog() {
  // A second start while the thread is held does nothing, so there is one watchdog per window.
  if (_daily_restart_thread.joinable()) return;
  _daily_restart_thread = start_thread("daily-restart-watchdog", [this] {
    MLOG_INFO(logger(), "Daily restart watchdog thread started (independent of Qt event loop)");
    // The wait is both the pause between ticks and the stop signal. It comes first, so the first
    // tick runs one interval after the start.
    while (!_daily_restart_stop.wait(_clock, DAILY_RESTART_WATCHDOG_SEC)) {
      // Caught inside the loop so that one failed tick does not end the watch.
      try {
        daily_restart_watchdog_tick();
      } catch (...) {
        MLOG_DEBUG(logger(), "Daily restart watchdog tick error: {}", log::current_exception_text());
      }
    }
  });
}

void MainWindow::_stop_daily_restart_watchdog() {
  // The event has to be set before the join, otherwise the join would wait for a loop that has no
  // reason to end.
  _daily_restart_stop.set();
  if (_daily_restart_thread.joinable()) _daily_restart_thread.join();
}

// The thread works on the window through its `this`, so it is joined here before the window can
// go. The window's stop event and thread must still exist when this runs.
MainWindow::DailyRestartThread::~DailyRestartThread() {
  if (window) window->_stop_daily_restart_watchdog();
}

// The second way into the same tick, taken beside the watchdog thread. Both may arrive at the same
// moment; the date check under the lock lets only one of them restart.
void MainWindow::check_daily_restart() {
  try {
    daily_restart_watchdog_tick();
  } catch (...) {
    MLOG_DEBUG(logger(), "Daily restart check (Qt fallback) failed: {}", log::current_exception_text());
  }
}

// Runs on either thread, so the dates it shares are touched only under `_daily_restart_m`. One
// reading of the clock serves the whole tick: the decision, the closing times and the marker all
// refer to the same moment.
void MainWindow::daily_restart_watchdog_tick() {
  auto& s = *_services;
  const DailyRestartSettings settings = read_daily_restart_settings(s.settings);
  if (!settings.enabled) return;
  const double now = _clock.now();
  const auto now_et = timeutil::in_zone(now, timeutil::kMarketZone);
  // Without the market's local time there is nothing to judge the window by, so the tick does
  // nothing.
  if (!now_et) return;
  {
    // Made by this process, or by an earlier one today (read once at start-up).
    const std::string today = timeutil::ymd_dashed(*now_et);
    // An early way out only. The lock is released at the end of this block, before the database is
    // read, and the day is claimed later in `_execute_daily_restart`.
    std::lock_guard lock(_daily_restart_m);
    if (_daily_restart_made_date == today || _daily_restart_done_date == today) return;
  }
  // Asked first without rows, so the clock alone settles most ticks. The database is read only
  // between the restart time and the deadline, and a forced restart does not depend on it being
  // readable.
  DailyRestartDecision d = decide_daily_restart(*now_et, settings, std::nullopt);
  if (d.needs_open_rows) {
    std::vector<Json> rows;
    try {
      rows = s.db->get_open_trades();
    } catch (...) {
      MLOG_WARNING(logger(), "Daily restart check skipped, open trades unreadable: {}", log::current_exception_text());
      // Unreadable trades are not taken for no trades. This tick gives up and a later one tries
      // again, until the deadline no longer asks for the rows.
      return;
    }
    // Uses the same `now_et` as the first call, so the two answers cannot fall on different sides
    // of a minute.
    d = decide_daily_restart(*now_et, settings, rows);
  }
  if (d.step == DailyRestartStep::wait) return;
  if (d.step == DailyRestartStep::soft) {
    for (const auto& row : d.expired) {
      const std::string id = text_of(row_field(row, "signal_id"));
      const std::string expiry = strip(text_of(row_field(row, "expiry")));
      try {
        // No exit price is recorded, and the closing time is that of this tick, not of the expiry.
        // A refusal or an exception is logged for its row and the loop goes on, so neither holds
        // up the restart.
        const bool closed = s.db->close_trade_atomic(id, {{"exit_price", nullptr},
                                                          {"exit_reason", "expired_pre_restart_cleanup"},
                                                          {"close_initiated_by", "daily_restart"},
                                                          {"closed_at", timeutil::iso_utc(now)}});
        if (closed)
          MLOG_INFO(logger(), "Daily restart: force-closed expired zombie {} (expiry={})", short_id(id), expiry);
        else  // refused in its state, or closed meanwhile: it holds nothing up
          MLOG_INFO(logger(), "Daily restart: zombie {} (expiry={}) not closed in its state", short_id(id), expiry);
      } catch (...) {
        MLOG_WARNING(logger(), "Daily restart: failed to close zombie {}: {}", short_id(id),
                     log::current_exception_text());
      }
    }
    // No date to judge it by: the next process's recovery reconciles it with the broker.
    for (const auto& row : d.unknown_expiry)
      MLOG_WARNING(logger(), "Daily restart: left open {} (expiry unknown: '{}'); recovery reconciles it after restart",
                   short_id(text_of(row_field(row, "signal_id"))), strip(text_of(row_field(row, "expiry"))));
  }
  // Comes after the closing, because the process is ended inside this call.
  _execute_daily_restart(*now_et, d.reason, d.step == DailyRestartStep::forced);
}

// Claims the day, saves its date, flushes under a time limit and ends the process. After the claim
// each step that fails is only logged, so the exit is still reached.
void MainWindow::_execute_daily_restart(const timeutil::ZonedTime& now_et, const std::string& reason, bool force) {
  const std::string date = timeutil::ymd_dashed(now_et);
  {
    std::lock_guard lock(_daily_restart_m);
    // Test and claim are made under one lock. Both threads can pass the early check in the tick,
    // but only the first to get here goes on; the other finds the date already set and returns.
    if (_daily_restart_made_date == date || _daily_restart_done_date == date) return;
    _daily_restart_made_date = date;
  }
  auto& s = *_services;
  try {
    s.settings.set("daily_restart_last_date", date);
  } catch (...) {
    MLOG_WARNING(logger(), "Daily restart date not saved: {}", log::current_exception_text());
  }
  char hhmm[32];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", now_et.hour, now_et.minute);
  MLOG_INFO(logger(),
            "{}Daily post-session restart triggered at {} ET. {} Flushing state and exiting with code 42 for watchdog "
            "restart.",
            force ? "FORCED " : "", hhmm, reason);
  if (force)
    MLOG_WARNING(logger(),
                 "HARD DEADLINE RESTART: bypassing all position checks. Any open trades will be recovered on next "
                 "startup.");
  // Checkpoint, settings and marker under one bound: a held lock cannot keep the process up.
  const std::string marker = _daily_restart_marker_path();
  char offset[32];
  // Whole minutes, with the sign printed apart from the absolute value: -14400 seconds gives -240
  // and prints as "-04:00", 19800 gives 330 and prints as "+05:30".
  const int off = now_et.utc_offset_seconds / 60;
  std::snprintf(offset, sizeof offset, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d%s", now_et.year, now_et.month, now_et.day,
                now_et.hour, now_et.minute, now_et.second, offset);
  // Shared with the flush thread, so the event still exists if that thread finishes after the wait
  // below has given up.
  auto done = std::make_shared<Event>();
  LocalDB* db = s.db.get();
  SettingsStore* store = &s.settings;
  // Takes pointers and copies of its strings, nothing local by reference, because it may be
  // detached and run on past this method's locals.
  std::thread flush = start_thread("daily-restart-flush", [db, store, marker, moment = std::string(stamp), done] {
    try {
      db->wal_checkpoint();
    } catch (...) {
      MLOG_WARNING(logger(), "WAL checkpoint before the daily restart failed: {}", log::current_exception_text());
    }
    try {
      // Only a store that really is a `Settings` is saved here; for another kind the cast gives
      // null and the step is skipped.
      if (auto* settings = dynamic_cast<Settings*>(store)) settings->save(true);
    } catch (...) {
      MLOG_WARNING(logger(), "Settings save before the daily restart failed: {}", log::current_exception_text());
    }
    try {
      // Truncated on opening, so the marker holds only the latest restart.
      std::ofstream out(marker, std::ios::trunc);
      out << moment;
    } catch (...) {
      MLOG_WARNING(logger(), "Daily restart marker not written: {}", log::current_exception_text());
    }
    // Outside the three try blocks, so the waiting side is released whichever of the steps failed.
    done->set();
  });
  // Timed on the system clock and not on the window's `_clock`, so the limit is real time whatever
  // clock the window was given. The thread must be joined or detached in either case: destroying a
  // joinable std::thread terminates the program.
  if (done->wait(system_clock(), DAILY_RESTART_FLUSH_BOUND_SEC))
    flush.join();
  else
    flush.detach();  // the process ends now; the flush goes with it
  // The window's own exit function comes first, then the one in the freeze options; with neither
  // set the process is ended directly. All three get the same exit code.
  auto exit = _opt.exit_process ? _opt.exit_process : _opt.freeze.exit_process;
  if (exit)
    exit(DAILY_RESTART_EXIT_CODE);
  else
    end_process(DAILY_RESTART_EXIT_CODE);
}

}  // namespace morvane::ui

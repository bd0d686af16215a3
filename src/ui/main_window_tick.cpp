// The window's one-second pulse: heartbeat, the timed pause and the stored
// kill switch, supervision of the service threads and the phone server, the
// signal link's health, the broker link's upkeep with the background refresh,
// and the idle status line. Everything here runs on the GUI thread and makes
// no broker call of its own; the forced reconnect and the clean link restart
// run on workers the window joins.
#include <QDateTime>
#include <QPushButton>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <optional>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "engine/signal_queue.h"
#include "foundation/heartbeat.h"
#include "foundation/settings_api.h"
#include "foundation/updater.h"
#include "positions/expiry_guard.h"
#include "positions/position_tracker.h"
#include "signals/ws_client.h"
#include "ui/i18n/translation.h"
#include "ui/main_window.h"
#include "ui/main_window_internal.h"
#include "ui/tray/tray_presenter.h"

namespace morvane::ui {

using value::text_of;
using value::truthy;

using main_window_detail::logger;
using main_window_detail::q;
using main_window_detail::row_field;

namespace {

// _show_tray takes the icon kind as an int, hence the cast in one place.
constexpr int TRAY_WARNING = static_cast<int>(TrayIconKind::warning);

// A status line holding one of these stays until another message replaces it.
const QStringList& busy_markers() {
  // The markers are in lower case because the status text is lowered before the search. They match
  // as substrings, so "close" also holds a line that says "closed".
  static const QStringList markers = {"signal", "close",  "repair", "critical", "error", "failed", "filled",
                                      "إشارة",  "إغلاق", "إصلاح",  "حرج",      "خطأ",   "فشل",    "تنفيذ"};
  return markers;
}

// The two fields are judged together: the link counts as up for the label and the idle line only
// when connected is true and the phase is "connected".
struct LinkState {
  bool connected = false;
  std::string phase;
};
// Reduces a diagnostics object to the values the tick compares. The phase is lowered, so "Stale"
// and "stale" are one case, and an empty phase becomes "disconnected".
LinkState link_state(const Json& diag) {
  LinkState s;
  s.connected = truthy(row_field(diag, "connected"));
  s.phase = text::to_lower(text_of(row_field(diag, "phase")));
  if (s.phase.empty()) s.phase = "disconnected";
  return s;
}
}  // namespace

// Runs the duties of one tick in a fixed order. Most steps have their own catch, so a failure in
// one is logged and the later ones still run. The link checks come before the idle line, which
// reads the diagnostics they stored.
void MainWindow::refresh_ui() {
  // 1-2. The freeze watchdog's counter and the supervisor's heartbeat.
  const std::uint64_t n = ++_ticks;
  try {
    // With a value of 5 the file is written on ticks 5, 10, 15. Zero or less turns the heartbeat
    // off, and testing that first also keeps the modulo from dividing by zero.
    if (_opt.heartbeat_every_ticks > 0 && n % static_cast<std::uint64_t>(_opt.heartbeat_every_ticks) == 0)
      write_heartbeat(_opt.heartbeat_path, _heartbeat_clock.now());
  } catch (...) {
    MLOG_DEBUG(logger(), "Heartbeat write failed: {}", log::current_exception_text());
  }
  // The heartbeat comes before this return, so it is written even in a window without services.
  if (!_services) return;
  // 3. An elapsed timed pause ends.
  try {
    maybe_expire_timed_pause();
  } catch (...) {
    MLOG_DEBUG(logger(), "Timed pause check failed: {}", log::current_exception_text());
  }
  // 4. The button follows the stored switch, whoever changed it.
  try {
    // The button is read on both sides of the mirror call. A difference means the stored switch
    // had moved away from what the button showed, so the log line and the sound come once per
    // change, not on each tick.
    const bool before = kill_btn->isChecked();
    mirror_kill_switch();
    const bool after = kill_btn->isChecked();
    if (after != before) {
      if (after) {
        MLOG_WARNING(logger(), "KILL SWITCH ACTIVATED remotely — all new signals blocked");
        _play("alert");
      } else {
        MLOG_INFO(logger(), "Kill switch deactivated remotely");
      }
    }
  } catch (...) {
    MLOG_DEBUG(logger(), "Kill switch mirror failed: {}", log::current_exception_text());
  }
  // 5-6. Threads, the phone server and the signal link.
  try {
    running_health_check();
  } catch (...) {
    MLOG_DEBUG(logger(), "Running health check failed: {}", log::current_exception_text());
  }
  // Refreshes last_ws_diag, which the idle line below reads in the same tick.
  _check_ws_health();
  // 7. The ten-tick duties.
  ++_disk_check_counter;
  // The counter was raised just before, so a duty with period N first runs on the Nth tick, not at
  // once. The three checks share the counter, and more than one can fall on the same tick.
  if (_disk_check_counter % PRUNE_EVERY_TICKS == 0) prune_ui_caches();
  if (_disk_check_counter % UNPROTECTED_CHECK_EVERY_TICKS == 0) check_unprotected_positions();
  if (_disk_check_counter % DISK_CHECK_EVERY_TICKS == 0) check_disk_space();
  maybe_wal_checkpoint();
  check_recovery_warning();
  // The daily restart's own thread, and every 60th tick the same check in case it died.
  if (_opt.run_services && _opt.start_daily_restart_watchdog) start_daily_restart_watchdog();
  if (_disk_check_counter % DAILY_RESTART_EVERY_TICKS == 0) check_daily_restart();
  // 8. The broker link.
  try {
    _keep_broker_link();
  } catch (...) {
    MLOG_DEBUG(logger(), "Broker link upkeep failed: {}", log::current_exception_text());
  }
  // 9. The idle line.
  try {
    _set_idle_status_line();
  } catch (...) {
    MLOG_DEBUG(logger(), "Idle status line failed: {}", log::current_exception_text());
  }
}

// --- The broker link ------------------------------------------------------------------------

void MainWindow::_keep_broker_link() {
  // Chooses one action per tick: a background refresh over a live link, a forced reconnect over a
  // stale one, or a connect request when the link is down. The two reconnect paths have separate
  // timestamps and cool-downs, so one does not delay the other.
  auto& ib = *_services->ib;
  const double now = _clock.monotonic();
  if (ib.connected()) {
    if (!ib.is_stale()) {
      launch_bg_refresh("ui-bg-refresh");
      return;
    }
    // No refresh over a stale link; one forced reconnect per cool-down.
    if (now - _last_stale_reconnect_attempt < _stale_reconnect_cooldown_sec) return;
    // Stamped before the worker starts, so a failed attempt uses up the cool-down too. With a
    // cool-down of 60 s and an attempt at 100, ticks before 160 return above.
    _last_stale_reconnect_attempt = now;
    MLOG_WARNING(logger(), "IB connection appears stale (no data for 5+ min) — forcing reconnect");
    ib_dot->set_status("warn");
    ib_label->setText(_tr("IB: Stale — reconnecting..."));
    // The reconnect sleeps and makes blocking calls, so it runs on a worker and the GUI thread
    // goes on painting.
    _start_worker("ib-force-reconnect", [this] { _force_ib_reconnect(); });
    return;
  }
  // A connect of the bridge's own, or the forced reconnect's, is under way:
  // a second one would race it.
  if (ib.reconnecting() || stale_reconnecting.load()) return;
  if (now - _last_ib_reconnect_kick_at < _ib_reconnect_kick_cooldown_sec) return;
  // Stamped before the call, so a connect_async that throws is also not repeated until the
  // cool-down has passed.
  _last_ib_reconnect_kick_at = now;
  MLOG_INFO(logger(), "IB is disconnected — kicking background reconnect check");
  try {
    ib.connect_async();
  } catch (...) {
    MLOG_DEBUG(logger(), "IB reconnect kick failed: {}", log::current_exception_text());
  }
}

void MainWindow::_force_ib_reconnect() {
  bool idle = false;
  // The exchange takes the flag in one step: of two workers that arrive together, one goes on and
  // the other returns. While the flag is set, _keep_broker_link starts no connect of its own, even
  // though the link is down during the wait below.
  if (!stale_reconnecting.compare_exchange_strong(idle, true)) return;
  auto& ib = *_services->ib;
  try {
    if (ib.connected()) {
      // A failed disconnect is logged and the reconnect goes on; the inner catch keeps it from
      // skipping the connect.
      try {
        ib.disconnect();
      } catch (...) {
        MLOG_DEBUG(logger(), "IB disconnect before the forced reconnect failed: {}", log::current_exception_text());
      }
    }
    // Leaves a pause between dropping the old link and opening the new one. It blocks this worker,
    // not the GUI thread.
    _clock.sleep_for(3.0);
    ib.clear_intentional_disconnect();
    ib.connect();
    if (ib.connected()) {
      MLOG_INFO(logger(), "IB stale connection recovered via forced reconnect");
      // Emitted rather than called, because this is a worker thread. The recovery pass is
      // requested only if the initial one has already been done.
      if (_services->initial_recovery_done()) Q_EMIT schedule_recovery_sig(app::RECOVERY_AFTER_CONNECT_MS);
    }
  } catch (...) {
    MLOG_ERROR(logger(), "Forced IB reconnect failed: {}", log::current_exception_text());
    try {
      ib.clear_intentional_disconnect();
    } catch (...) {
      // Best-effort: the reconnect's own failure is logged above.
    }
  }
  // Reached on success and failure alike, since the exceptions above are caught. Left set, the
  // flag would block both the next forced reconnect and the ordinary connect request.
  stale_reconnecting.store(false);
}

// --- The signal link --------------------------------------------------------------------------

bool MainWindow::ws_restart_running() const {
  // The flag is written by the GUI thread and by the restart worker, so it is read under the same
  // lock.
  std::lock_guard lock(ws_restart_lock);
  return ws_restart_in_progress;
}

// Starts a disconnect and connect of the signal client on a worker, unless a restart is running,
// the last one was too recent, or the link is up or coming up. A request turned down is dropped,
// not queued; the caller asks again on a later tick.
void MainWindow::_restart_ws_clean(const std::string& reason) {
  WebSocketClient* ws = _services->ws.get();
  {
    // The checks and the setting of the flag share one lock, so two callers cannot both pass. The
    // block ends before the worker starts, and the worker takes the lock again for itself.
    std::lock_guard lock(ws_restart_lock);
    if (ws_restart_in_progress) return;
    const double now = _clock.monotonic();
    // With a cool-down of 30 s and a restart at 100, a request at 120 returns here and one at 130
    // goes on.
    if (now - _last_ws_forced_reconnect_at < _ws_reconnect_cooldown_sec) return;
    Json diag = Json::object();
    try {
      diag = ws->get_diagnostics();
    } catch (...) {
      MLOG_DEBUG(logger(), "WS diagnostics unreadable: {}", log::current_exception_text());
    }
    const LinkState link = link_state(diag);
    // A client that is connected or already connecting is left alone; a restart would cut off the
    // attempt under way.
    if (link.connected || link.phase == "connecting") return;
    // Flag and timestamp are set only after all the checks, so a request turned down does not
    // extend the cool-down.
    ws_restart_in_progress = true;
    _last_ws_forced_reconnect_at = now;
    _last_ws_restart_reason = reason.empty() ? "unknown" : reason;
  }
  MLOG_WARNING(logger(), "Restarting WebSocket client cleanly: {}", reason);
  _start_worker("ws-clean-restart", [this, ws] {
    try {
      ws->disconnect();
    } catch (...) {
      MLOG_DEBUG(logger(), "WS disconnect before the clean restart failed: {}", log::current_exception_text());
    }
    // The waits of one and two seconds are spent on the worker, and ws_restart_running can report
    // true through them.
    _clock.sleep_for(1.0);
    // Each step has its own catch, so a failed disconnect does not prevent the connect, and a
    // failed connect still leads to the release of the flag.
    try {
      ws->connect();
    } catch (...) {
      MLOG_ERROR(logger(), "WS clean restart failed: {}", log::current_exception_text());
    }
    _clock.sleep_for(2.0);
    try {
      (void)ws->get_diagnostics();
    } catch (...) {
      MLOG_DEBUG(logger(), "WS diagnostics after the clean restart unreadable: {}", log::current_exception_text());
    }
    // Releasing the flag is the last step. The guard lives to the end of the lambda, so the write
    // is made under the lock.
    std::lock_guard lock(ws_restart_lock);
    ws_restart_in_progress = false;
  });
}

// Stores fresh diagnostics, updates the label and logs a stale link. It requests no restart
// itself; that comes from _watch_service_threads when the client's thread is dead.
void MainWindow::_check_ws_health() {
  try {
    Json diag = _services->ws->get_diagnostics();
    // Anything but an object is replaced by an empty one, so the readers of last_ws_diag can look
    // up fields in it.
    last_ws_diag = diag.is_object() ? std::move(diag) : Json::object();
    _render_ws_health_from_diag();
    const LinkState link = link_state(last_ws_diag);
    // A link that reports itself connected ends the restart state here, without waiting for the
    // worker to finish its pauses.
    if (link.connected && (link.phase == "connected" || link.phase == "connecting")) {
      std::lock_guard lock(ws_restart_lock);
      ws_restart_in_progress = false;
    }
    const double now = _clock.monotonic();
    // Both warnings below share this timestamp, so a link that goes from one kind of stale to the
    // other still logs once per interval.
    const bool may_warn = now - _last_ws_health_warn_at >= WS_HEALTH_WARN_INTERVAL_SEC;
    if (link.phase == "stale") {
      if (may_warn) {
        _last_ws_health_warn_at = now;
        MLOG_WARNING(logger(), "WS stale state detected by UI health check");
      }
      return;
    }
    // Catches a link that still claims to be connected but has received nothing for too long. An
    // age that is missing, not a number or infinite gives no warning.
    const auto age = value::read_number(row_field(last_ws_diag, "last_rx_age"));
    if (link.connected && age && std::isfinite(*age) && *age > WS_RX_STALE_SEC && may_warn) {
      _last_ws_health_warn_at = now;
      MLOG_WARNING(logger(), "WS appears stale from UI side: connected=True, phase={}, last_rx_age={}s", link.phase,
                   text::fixed(*age, 1));
    }
  } catch (...) {
    MLOG_DEBUG(logger(), "WS health check failed: {}", log::current_exception_text());
  }
}

void MainWindow::_render_ws_health_from_diag() {
  const LinkState link = link_state(last_ws_diag);
  // Both signs are needed for the green state. If connected is true but the phase is none of the
  // three known ones, the last branch shows the link as disconnected.
  if (link.connected && link.phase == "connected") {
    ws_dot->set_status("ok");
    ws_label->setText(_tr("Server: Connected"));
  } else if (link.phase == "connecting") {
    ws_dot->set_status("warn");
    ws_label->setText(_tr("Server: Connecting..."));
  } else if (link.phase == "stale") {
    ws_dot->set_status("warn");
    ws_label->setText(_tr("Server: Stale — reconnecting..."));
  } else {
    ws_dot->set_status("error");
    ws_label->setText(_tr("Server: Disconnected"));
  }
}

void MainWindow::prune_ui_caches() {
  const double now = _clock.monotonic();
  // Drops entries older than the keep time, so the map does not grow for as long as the window
  // runs.
  std::erase_if(protection_issue_seen,
                [now](const auto& entry) { return now - entry.second > PROTECTION_FINGERPRINT_KEEP_SEC; });
}

void MainWindow::_set_idle_status_line() {
  // Leaves a line with a busy marker standing: "Signal queue thread crashed" contains "signal" and
  // stays. The English idle line holds no marker, so the next tick can replace it and the clock
  // moves on.
  const QString shown = statusbar->text().trimmed().toLower();
  for (const QString& marker : busy_markers())
    if (shown.contains(marker)) return;
  const LinkState link = link_state(last_ws_diag);
  QString service;
  if (link.connected && link.phase == "connected")
    service = _tr("Server OK");
  else if (link.phase == "connecting")
    service = _tr("Server connecting");
  else if (link.phase == "stale")
    service = _tr("Server stale/reconnecting");
  else
    service = _tr("Server disconnected");
  // The broker's state is read live here, while the server part comes from the diagnostics stored
  // earlier in the tick.
  const QString broker = _services->ib->connected() ? _tr("IB OK") : _tr("IB disconnected");
  // The clock gives seconds with a fraction: 12.3456 becomes 12345 ms, and the format then shows
  // local time to the second.
  const QString time =
      QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(_clock.now() * 1000.0))).toString("HH:mm:ss");
  // Each piece went through the translation step on its own.
  statusbar->setText(_tr("Ready") + " • " + service + " • " + broker + " • " + time);
}

// --- Supervision ------------------------------------------------------------------------------

void MainWindow::running_health_check() {
  // A failure in the phone server's part is caught here, so the service threads are still watched
  // in the same tick.
  try {
    _supervise_phone_server();
  } catch (...) {
    MLOG_DEBUG(logger(), "Phone server supervision failed: {}", log::current_exception_text());
  }
  _watch_service_threads();
}

// Works over several ticks. A dead server is restarted at once unless a backoff runs; a frozen one
// is told to stop, and mobile_restart_pending makes later ticks wait for its thread before
// starting another.
void MainWindow::_supervise_phone_server() {
  auto& s = *_services;
  if (!s.phone_server || !truthy(s.settings.get("remote_api_enabled", false))) return;
  app::PhoneServerLifecycle& server = *s.phone_server;
  const double now = _clock.monotonic();
  const bool alive = server.is_running();
  auto after_start = [&] {
    // The wait grows with the restart count up to a ceiling: 30 s after the first, 60 s after the
    // second, 120 s from the fourth on.
    mobile_restart_backoff_until = now + std::min(30.0 * server.get_restart_count(), 120.0);
  };
  auto start_failed = [&](const std::string& why) {
    MLOG_ERROR(logger(), "Remote API auto-restart FAILED: {}", why);
    mobile_restart_backoff_until = now + 60.0;
  };
  // Started; false with nothing failed when an old thread still holds it.
  auto try_start = [&]() -> std::optional<bool> {
    try {
      const app::PhoneServerStart r = server.start();
      if (!r.error.empty()) {
        start_failed(r.error);
        return std::nullopt;
      }
      return r.started;
    } catch (...) {
      start_failed(log::current_exception_text());
      return std::nullopt;
    }
  };

  // While a restart is pending, the probe and the backoff test below are skipped. A server found
  // running makes this branch return without clearing the flag.
  if (mobile_restart_pending) {
    if (alive) return;
    if (server.is_dying()) {
      MLOG_DEBUG(logger(), "Mobile server restart pending but old thread still shutting down — waiting for port release");
      return;
    }
    // Cleared before the attempt, so after a failed start the next tick takes the ordinary path,
    // where the 60 s backoff applies.
    mobile_restart_pending = false;
    const auto started = try_start();
    if (!started) return;
    if (!*started) {
      mobile_restart_pending = true;  // another thread still holds it: a later tick tries again
      return;
    }
    MLOG_INFO(logger(), "Remote API server auto-restarted successfully (restart #{})", server.get_restart_count());
    _show_tray("Mobile Access Restarted", "The mobile access server was restarted.", TRAY_WARNING, 5000);
    after_start();
    return;
  }

  std::string reason;
  if (!alive) {
    // The probe is for a server whose thread runs but may be stuck. The counter rises only on
    // ticks that find it alive and starts again at each probe.
    reason = "server thread is dead";
  } else if (++_mobile_probe_counter >= PHONE_PROBE_EVERY_TICKS) {
    _mobile_probe_counter = 0;
    if (!server.is_responsive()) reason = "event loop unresponsive (heartbeat stale)";
  }
  // An empty reason also covers ticks on which no probe was due, so a running server clears the
  // backoff on its first such tick.
  if (reason.empty()) {
    mobile_restart_backoff_until = 0.0;
    return;
  }
  if (now < mobile_restart_backoff_until) {
    MLOG_DEBUG(logger(), "Mobile server down ({}), backoff active ({}s left)", reason,
               static_cast<long long>(mobile_restart_backoff_until - now));
    return;
  }
  if (alive) {
    // Frozen: its thread must end and free the port before a new one starts.
    MLOG_ERROR(logger(), "CRITICAL: Mobile server FROZEN ({}). Signalling shutdown...", reason);
    // Only the stop is requested in this tick; the start is left to the pending branch above.
    server.stop();
    mobile_restart_pending = true;
    return;
  }
  MLOG_ERROR(logger(), "CRITICAL: Mobile server DOWN ({}). Restarting immediately...", reason);
  // stop() is called for a dead server as well, before the new start.
  server.stop();
  const auto started = try_start();
  if (!started || !*started) return;  // failed, or an old thread still ends: a later tick tries again
  MLOG_INFO(logger(), "Remote API server auto-restarted (restart #{})", server.get_restart_count());
  _show_tray("Mobile Access Restarted", q("Mobile server restarted (" + reason + ")."), TRAY_WARNING, 5000);
  after_start();
}

void MainWindow::_watch_service_threads() {
  auto& s = *_services;
  // The queue: restarted whenever its worker is found dead, alerted once until healthy.
  try {
    SignalQueue& queue = *s.queue;
    // A healthy queue arms the alert again, so a later crash is announced anew.
    if (queue.is_healthy()) {
      _queue_alert_shown = false;
    } else if (queue.is_running_flag() && !queue.worker_alive()) {
      MLOG_ERROR(logger(), "CRITICAL: Signal queue thread DIED! Auto-restarting...");
      // The start comes before the alert: if it throws, nothing claims a restart, and the next
      // tick tries again.
      queue.start();
      if (!_queue_alert_shown) {
        _statusbar_set_text(_tr("⚠️ Signal queue thread crashed — auto-restarted"));
        _show_tray("Signal Queue Restarted",
                   "The signal processing thread crashed and was restarted. Check Activity Log for details.",
                   TRAY_WARNING, 5000);
        _queue_alert_shown = true;
      }
    }
  } catch (...) {
    MLOG_DEBUG(logger(), "Signal queue check failed: {}", log::current_exception_text());
  }
  // One row per supervised thread, so the three share one loop. A null tray_title marks the
  // quieter kind: logged as a warning and shown without a tray message.
  struct Watched {
    std::function<bool()> dead;
    std::function<void()> start;
    const char* log_line;
    const char* tray_title;
    const char* tray_text;
  };
  positions::PositionTracker* tracker = s.tracker.get();
  positions::ExpiryGuard* expiry = s.expiry.get();
  Updater* updater = s.updater.get();
  const Watched watched[] = {
      {[tracker] { return tracker->running() && !tracker->thread_alive(); }, [tracker] { tracker->start(); },
       "CRITICAL: Position tracker thread DIED! Auto-restarting...", "Position Tracker Restarted",
       "The position monitoring thread crashed and was restarted."},
      {[expiry] { return expiry->running() && !expiry->thread_alive(); }, [expiry] { expiry->start(); },
       "CRITICAL: Expiry guard thread DIED! Auto-restarting...", "Expiry Guard Restarted",
       "The 0DTE expiry monitoring thread crashed and was restarted."},
      {[updater] { return updater->running() && !updater->thread_alive(); }, [updater] { updater->start(); },
       "Updater thread died — restarting...", nullptr, nullptr},
  };
  for (const auto& w : watched) {
    // The catch is inside the loop, so an exception from one row does not keep the others from
    // being checked.
    try {
      if (!w.dead()) continue;
      if (w.tray_title)
        MLOG_ERROR(logger(), "{}", w.log_line);
      else
        MLOG_WARNING(logger(), "{}", w.log_line);
      w.start();
      if (w.tray_title) _show_tray(w.tray_title, w.tray_text, TRAY_WARNING, 5000);
    } catch (...) {
      MLOG_DEBUG(logger(), "Thread check failed: {}", log::current_exception_text());
    }
  }
  // The signal link: alerted at most every 15 s, a clean restart requested on every such tick.
  try {
    WebSocketClient& ws = *s.ws;
    if (ws.is_running() && !ws.thread_alive()) {
      const double now = _clock.monotonic();
      // This cool-down limits only the log line and the tray message. The restart request after it
      // is made on every tick that finds the thread dead, and _restart_ws_clean applies its own
      // limit.
      if (now - _last_ws_thread_dead_alert_at >= _ws_thread_dead_alert_cooldown_sec) {
        _last_ws_thread_dead_alert_at = now;
        MLOG_ERROR(logger(),
                   "CRITICAL: WebSocket client thread DIED! Auto-restarting... No signals were being received!");
        _show_tray("WebSocket Thread Restarted",
                   "The signal connection thread crashed and is being restarted. Check Activity Log for details.",
                   TRAY_WARNING, 5000);
      }
      _restart_ws_clean("thread_died");
    }
  } catch (...) {
    MLOG_DEBUG(logger(), "WebSocket thread check failed: {}", log::current_exception_text());
  }
}

}  // namespace morvane::ui

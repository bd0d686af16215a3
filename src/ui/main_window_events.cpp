// The services' events on the GUI thread: each service callback that reaches
// a widget becomes a queued signal of the window through one relay, and the
// slots here render the links, alert the user and schedule trade recovery.
#include <QMessageBox>
#include <QTimer>
#include <cmath>
#include <mutex>
#include <type_traits>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "engine/signal_queue.h"
#include "foundation/settings_api.h"
#include "foundation/updater.h"
#include "marketdata/market_data_connection.h"
#include "mobile/mobile_cache.h"
#include "positions/expiry_guard.h"
#include "positions/position_tracker.h"
#include "positions/protection_alerts.h"
#include "risk/mode_guard.h"
#include "signals/ws_client.h"
#include "storage/local_db.h"
#include "ui/i18n/qt_text.h"
#include "ui/i18n/translation.h"
#include "ui/main_window.h"
#include "ui/main_window_internal.h"
#include "ui/tray/tray_presenter.h"
#include "ui/widgets/emergency_banner.h"
#include "ui/widgets/notification_center.h"

namespace morvane::ui {

using value::strip;
using value::text_of;
using value::truthy;

using main_window_detail::as_stored;
using main_window_detail::contract_description;
using main_window_detail::logger;
using main_window_detail::q;
using main_window_detail::row_field;

// What the services' threads hold of the window: emptied, under its lock,
// before the window goes, so a late callback finds nothing to reach.
struct WindowRelay {
  // Held for the whole of a callback, so _detach_relay waits for one that is under way.
  std::mutex m;
  // Not owned. Null means that the window has been detached and callbacks do nothing.
  MainWindow* window = nullptr;
};

namespace {

// The tray signals carry the kind as a plain int; _show_tray turns it back into the enum.
constexpr int TRAY_INFO = static_cast<int>(TrayIconKind::information);
constexpr int TRAY_WARNING = static_cast<int>(TrayIconKind::warning);
constexpr int TRAY_CRITICAL = static_cast<int>(TrayIconKind::critical);

// Converts one callback argument to the type the signal declares. Standard strings and C strings
// become a QString, read as UTF-8; anything else goes through static_cast.
template <typename To, typename From>
To relay_arg(From&& from) {
  using F = std::decay_t<From>;
  if constexpr (std::is_same_v<To, QString> && std::is_convertible_v<F, std::string_view>)
    return QString::fromStdString(std::string(std::string_view(from)));
  else
    return static_cast<To>(std::forward<From>(from));
}

// The one adapter from a service callback to a signal of the window: the
// callback's arguments, converted to the signal's types, or, when `fixed` are
// given, those in their place. Emitted from the service's thread; the queued
// connection runs the slot on the GUI thread.
template <typename... S, typename... F>
auto relay(const std::shared_ptr<WindowRelay>& r, void (MainWindow::*sig)(S...), F... fixed) {
  // The shared pointer is captured by value, so the relay outlives the window for as long as a
  // service keeps the callback. The generic parameters let one adapter fit callbacks of different
  // shapes.
  return [r, sig, fixed...](auto&&... args) {
    // Emitting under the lock is short because the queued connections just post an event. A direct
    // connection would run the slot here, on the service's thread and with the lock held.
    std::lock_guard lock(r->m);
    if (!r->window) return;
    // Chosen at compile time. A signal without parameters drops whatever the callback passed; so
    // does a relay with fixed values, which sends those instead.
    if constexpr (sizeof...(S) == 0)
      (r->window->*sig)();
    else if constexpr (sizeof...(F) > 0)
      (r->window->*sig)(fixed...);
    else
      (r->window->*sig)(relay_arg<std::decay_t<S>>(std::forward<decltype(args)>(args))...);
  };
}

// A handler of the window run on the service's own thread (it touches no widget).
template <typename Fn>
auto on_caller(const std::shared_ptr<WindowRelay>& r, Fn fn) {
  // The handler runs with the relay's lock held, so it should be brief. The mutex is not
  // recursive: the handler must not detach the window or trigger another relayed callback on the
  // same thread.
  return [r, fn](auto&&... args) {
    std::lock_guard lock(r->m);
    if (r->window) fn(*r->window, std::forward<decltype(args)>(args)...);
  };
}



// Gives the first eight characters of the signal id, or "?" when there is none. It serves for log
// lines and the alert fingerprint, while look-ups use the full id.
QString short_id(const Json& row) {
  const std::string id = text_of(row_field(row, "signal_id"));
  return id.empty() ? QString("?") : q(id.substr(0, 8));
}

// The dots come on top of the limit: 210 characters cut at 200 give 203, and text of exactly 200
// is left alone.
QString cut(const QString& text, int n) { return text.size() > n ? text.left(n) + "..." : text; }

std::string setting_text(const SettingsReader& s, const char* key, const char* fallback) {
  try {
    const Json v = s.get(key, fallback);
    // A stored null reads as the fallback, but a stored empty string is returned empty.
    return v.is_null() ? std::string(fallback) : strip(text_of(v));
  } catch (...) {
    // An unreadable setting reads as its fallback.
    return fallback;
  }
}
}  // namespace

// --- Construction -------------------------------------------------------------------

void MainWindow::_init_event_state() {
  // Must exist before _assign_service_callbacks, which copies this pointer into each callback.
  _relay = std::make_shared<WindowRelay>();
  _relay->window = this;
  if (_opt.tray) {
    // A tray handed in through the options is borrowed and has to outlive its use here. Otherwise
    // the window creates its own and _tray points to that one.
    _tray = _opt.tray;
  } else {
    _own_tray = std::make_unique<SystemTrayPresenter>(nullptr);
    _tray = _own_tray.get();
  }
  // A process started after today's daily restart does not make another.
  try {
    const std::string last = setting_text(_services->settings, "daily_restart_last_date", "");
    const auto et = timeutil::in_zone(_clock.now(), timeutil::kMarketZone);
    // The stored text counts if it equals today's date in the market's time zone. A date from an
    // earlier day leaves the field empty, so that day's restart does not block today's.
    if (et && !last.empty() && last == timeutil::ymd_dashed(*et)) _daily_restart_done_date = last;
  } catch (...) {
    MLOG_DEBUG(logger(), "Last daily restart date unreadable: {}", log::current_exception_text());
    _daily_restart_done_date.clear();
  }
}

// Compares the remembered date with the current market date on each call, so the answer turns
// false by itself when the market's day changes. A time that cannot be converted also gives false.
bool MainWindow::_daily_restart_done_today() const {
  if (_daily_restart_done_date.empty()) return false;
  try {
    const auto et = timeutil::in_zone(_clock.now(), timeutil::kMarketZone);
    return et && timeutil::ymd_dashed(*et) == _daily_restart_done_date;
  } catch (...) {
    MLOG_DEBUG(logger(), "Daily restart date check failed: {}", log::current_exception_text());
    return false;
  }
}

// Once this returns, no relayed callback can reach the window: one under way has finished and
// later ones find the null pointer. Calling it from inside such a callback would deadlock, as the
// lock is already held there.
void MainWindow::_detach_relay() {
  if (!_relay) return;
  std::lock_guard lock(_relay->m);
  _relay->window = nullptr;
}

// The slots are connected before the callbacks are assigned, so an event from a service already
// has a receiver. A window that does not run the services leaves their callbacks alone.
void MainWindow::_connect_signals() {
  _connect_data_signals();
  _connect_action_signals();
  _connect_event_signals();
  if (_opt.run_services) _assign_service_callbacks();
}

void MainWindow::_connect_event_signals() {
  // Queued even for emissions from the GUI thread: the emitter returns first and the slot runs
  // from the event loop. A slot that opens a message box thus does not hold up the service that
  // reported the event.
  constexpr auto Q = Qt::QueuedConnection;
  connect(this, &MainWindow::signal_received, this, &MainWindow::_on_signal_ui, Q);
  connect(this, &MainWindow::connection_changed, this, &MainWindow::_on_connection_changed_ui, Q);
  connect(this, &MainWindow::ws_state_sig, this, &MainWindow::_on_ws_state_ui, Q);
  connect(this, &MainWindow::force_disconnect_sig, this, &MainWindow::_on_force_disconnect, Q);
  connect(this, &MainWindow::update_available_sig, this, &MainWindow::_on_update_available, Q);
  connect(this, &MainWindow::signal_processed_sig, this, &MainWindow::_on_signal_processed_ui, Q);
  connect(this, &MainWindow::signal_rejected_sig, this, &MainWindow::_on_signal_rejected_ui, Q);
  connect(this, &MainWindow::tray_message_sig, this, &MainWindow::_show_tray_message_ui, Q);
  connect(this, &MainWindow::show_warning_sig, this, &MainWindow::_show_warning_ui, Q);
  connect(this, &MainWindow::show_info_sig, this, &MainWindow::_show_info_ui, Q);
  connect(this, &MainWindow::show_critical_sig, this, &MainWindow::_show_critical_ui, Q);
  connect(this, &MainWindow::play_sound_sig, this, &MainWindow::_play_sound_ui, Q);
  connect(this, &MainWindow::terminal_rejection_sig, this, &MainWindow::_on_terminal_order_rejection, Q);
  connect(this, &MainWindow::recovery_warning_sig, this, &MainWindow::_show_recovery_warning_ui, Q);
  connect(this, &MainWindow::protection_issue_sig, this, &MainWindow::_on_protection_issue_ui, Q);
  connect(this, &MainWindow::close_stalled_sig, this, &MainWindow::_on_close_stalled_ui, Q);
  connect(this, &MainWindow::schedule_recovery_sig, this, &MainWindow::_schedule_recovery_ui, Q);
  connect(this, &MainWindow::zero_dte_close_failed_sig, this, &MainWindow::_on_0dte_close_failed, Q);
  connect(this, &MainWindow::zero_dte_close_blocked_sig, this, &MainWindow::_on_0dte_close_blocked, Q);
}

// Assigned before the services start; the composition root's own slots (the
// link's signal, welcome and strategies, the bridge's connect and disconnect,
// the tracker's protection reports) are reached through its re-exposed ones.
void MainWindow::_assign_service_callbacks() {
  auto& s = *_services;
  const auto& r = _relay;
  s.on_signal = relay(r, &MainWindow::signal_received);
  // The link's callbacks run a handler on its own thread instead of being relayed, because the
  // window wants a fresh diagnostics record rather than the callback's arguments.
  s.on_welcome = on_caller(r, [](MainWindow& w, const Json& message) { w._on_ws_welcome(message); });
  s.ws->on_connected = on_caller(r, [](MainWindow& w) { w._emit_ws_state(); });
  s.ws->on_disconnected = on_caller(r, [](MainWindow& w, const std::string&) { w._emit_ws_state(); });
  s.ws->on_force_disconnect = relay(r, &MainWindow::force_disconnect_sig);
  // The fixed values replace whatever the callback passes, so one slot serves both connecting and
  // disconnecting.
  s.on_broker_connected = relay(r, &MainWindow::connection_changed, QString("ib"), true);
  s.on_broker_disconnected = relay(r, &MainWindow::connection_changed, QString("ib"), false);
  s.ib->on_terminal_order_rejection = relay(r, &MainWindow::terminal_rejection_sig);
  // The tracker's arguments are dropped; the slot needs just the name of the sound.
  s.tracker->on_tp_hit = relay(r, &MainWindow::play_sound_sig, QString("tp_hit"));
  s.tracker->on_sl_hit = relay(r, &MainWindow::play_sound_sig, QString("sl_hit"));
  // Leads to refresh_positions through the connection made in _connect_data_signals.
  s.tracker->on_position_update = relay(r, &MainWindow::position_update_sig);
  s.tracker->on_close_stalled = relay(r, &MainWindow::close_stalled_sig);
  // The callback has four arguments and the signal three, so the last flag is dropped here by hand
  // instead of going through relay.
  s.on_protection_issue = on_caller(
      r, [](MainWindow& w, const Json& row, const std::string& missing, const std::string& status, bool) {
        Q_EMIT w.protection_issue_sig(row, q(missing), q(status));
      });
  s.queue->on_signal_processed = relay(r, &MainWindow::signal_processed_sig);
  s.queue->on_signal_rejected = relay(r, &MainWindow::signal_rejected_sig);
  s.updater->on_update_available = relay(r, &MainWindow::update_available_sig);
  s.expiry->on_close_failed = relay(r, &MainWindow::zero_dte_close_failed_sig);
  s.expiry->on_close_blocked = relay(r, &MainWindow::zero_dte_close_blocked_sig);
}

// Starts the services if this window runs them, then subscribes to the tracker's summaries in
// either case.
void MainWindow::_start_services() {
  auto& s = *_services;
  if (_opt.run_services) {
    // Logs "Starting all services...", starts the link (with a device token),
    // the bridge's connect, tracker, guard, updater and queue, and schedules
    // the first recovery 8 s ahead.
    s.start();
    // Shows the state of a running link straight away, without waiting for its next callback.
    if (s.ws->is_running()) _emit_ws_state();
  }
  try {
    // The tracker's own summaries reach the positions slot after each change;
    // the last one is shown at once, before the tracker's next change. The
    // tracker calls a listener outside its lock, so removing it does not wait
    // for a call under way: the gate does.
    _summary_gate = std::make_shared<SummaryGate>();
    // The listener holds the gate by shared pointer, so the gate is still valid in a call that
    // arrives late. The window is touched after the open flag has been checked under the gate's
    // lock.
    _summary_listener = std::make_shared<const std::function<void(std::vector<Json>)>>(
        [this, gate = _summary_gate](std::vector<Json> summary) {
          std::lock_guard lock(gate->m);
          if (gate->open) Q_EMIT positions_data_sig(Json(std::move(summary)));
        });
    s.tracker->add_summary_listener(_summary_listener);
    // Read after the listener is registered, so a change between the two steps is not missed; at
    // worst the same list is shown twice. An empty summary is not sent.
    auto cached = s.tracker->get_cached_summary();
    if (!cached.empty()) Q_EMIT positions_data_sig(Json(std::move(cached)));
  } catch (...) {
    MLOG_DEBUG(logger(), "Tracker summary listener registration failed: {}", log::current_exception_text());
  }
}

// --- Handlers on the link's thread ----------------------------------------------------

void MainWindow::_emit_ws_state() {
  Json record;
  try {
    record = _services->ws->get_diagnostics();
  } catch (...) {
    MLOG_DEBUG(logger(), "WS diagnostics fetch failed: {}", log::current_exception_text());
    // A failed read still sends a complete record, so the display changes to disconnected instead
    // of keeping an older state.
    record = Json{{"connected", false}, {"phase", "disconnected"}, {"last_disconnect_reason", "diagnostics_failed"}};
  }
  Q_EMIT ws_state_sig(record);
}

void MainWindow::_on_ws_welcome(const Json&) {
  // The service's strategy selection is already stored by the composition root.
  try {
    _emit_ws_state();
  } catch (...) {
    MLOG_WARNING(logger(), "Welcome handling failed: {}", log::current_exception_text());
  }
}

// --- Generic slots ------------------------------------------------------------------------

void MainWindow::_play_sound_ui(const QString& event) { _play(event.toStdString()); }

// Failures are logged and not passed on, so the callers can go on to their sound and status line.
// A window without a tray shows nothing.
void MainWindow::_show_tray(const QString& title, const QString& message, int kind, int msecs) {
  try {
    if (_tray) _tray->show_message(title, message, static_cast<TrayIconKind>(kind), msecs);
  } catch (...) {
    MLOG_DEBUG(logger(), "Tray message failed: {}", log::current_exception_text());
  }
}

void MainWindow::_show_tray_message_ui(const QString& title, const QString& message, int kind, int msecs) {
  _show_tray(title, message, kind, msecs);
}

void MainWindow::_show_warning_ui(const QString& title, const QString& message) {
  message_box(this, QMessageBox::Warning, title, message);
}
void MainWindow::_show_info_ui(const QString& title, const QString& message) {
  message_box(this, QMessageBox::Information, title, message);
}
void MainWindow::_show_critical_ui(const QString& title, const QString& message) {
  message_box(this, QMessageBox::Critical, title, message);
}
void MainWindow::_show_recovery_warning_ui(const QString& message) {
  message_box(this, QMessageBox::Critical, "Missing Exit Orders!", message);
}

// Shows a box unless one of the same kind is open; the kind is both the title and the key. It
// returns false if the box was turned down, and true once it has closed, even if showing it
// failed.
bool MainWindow::_show_box_once(int icon, const QString& kind, const QString& text) {
  if (box_open(kind)) {
    MLOG_INFO(logger(), "{} box already open — not shown again", kind.toStdString());
    return false;
  }
  // Events are still delivered while the box is open, so this function can be entered again before
  // message_box returns. The entry makes that second call stop at the test above.
  _open_boxes.insert(kind);
  try {
    message_box(this, static_cast<QMessageBox::Icon>(icon), kind, text);
  } catch (...) {
    MLOG_DEBUG(logger(), "{} box failed: {}", kind.toStdString(), log::current_exception_text());
  }
  // Reached after a failure as well; otherwise this kind of box would be refused from then on.
  _open_boxes.erase(kind);
  return true;
}

// The slot side of schedule_recovery_sig, which lets other threads ask for a recovery run on the
// GUI thread.
void MainWindow::_schedule_recovery_ui(int delay_ms) { _schedule_recovery(delay_ms); }

void MainWindow::_schedule_recovery(int delay_ms) {
  // The composition root's runner keeps one run waiting or running at a time.
  if (_services) _services->schedule_recovery(delay_ms);
}

// --- The signal-service link ------------------------------------------------------------

void MainWindow::_on_ws_state_ui(const Json& record) {
  // Stored before the rendering call, which takes no argument, and read again below for the phase.
  last_ws_diag = record.is_object() ? record : Json::object();
  _render_ws_health_from_diag();
  std::string phase = text::to_lower(text_of(row_field(last_ws_diag, "phase")));
  const bool connected = truthy(row_field(last_ws_diag, "connected"));
  if (connected && phase == "connected") {
    // Several records can arrive for one connection, for example on connect and on welcome. The
    // sound plays for the first and is armed again by any record that is not fully connected.
    if (_ws_connected_sound_armed) _play("connected");
    _ws_connected_sound_armed = false;
  } else {
    _ws_connected_sound_armed = true;
  }
  // A link that is up or on its way ends a clean restart; stale or down leaves it.
  if (phase == "connecting" || (connected && phase == "connected")) {
    // The flag is guarded by this lock, so it is cleared under it, and the lock is released as
    // soon as that is done.
    std::lock_guard lock(ws_restart_lock);
    ws_restart_in_progress = false;
  }
}

void MainWindow::_on_force_disconnect() {
  _show_box_once(QMessageBox::Information, "Disconnected", "You have been disconnected by the administrator.");
}

// --- The broker link ---------------------------------------------------------------------

void MainWindow::_on_connection_changed_ui(const QString& service, bool connected) {
  if (service != "ib") return;
  auto& s = *_services;
  ib_dot->set_status(connected ? "ok" : "error");
  ib_label->setText(_tr(connected ? "IB: Connected" : "IB: Disconnected"));
  if (!connected) {
    // The composition root has dropped the waiting recovery already.
    _update_account_id_label();
    // With no broker to ask, the badge falls back to the configured mode, or paper if none can be
    // read.
    _update_mode_badge(q(setting_text(s.settings, "trading_mode", "paper")));
    return;
  }
  _play("connected");
  _update_mode_badge_from_ib();
  _update_account_id_label();
  ModeCheck check;
  try {
    check = s.mode_guard->check();
  } catch (...) {
    // A check that throws counts as failed, and its error text becomes the message in the box.
    check = {false, log::current_exception_text()};
  }
  // Recovery and the isolated connections (the manual one places orders) wait
  // until the box is closed. A connect while the box is open leaves them to
  // the slot that opened it, which runs them once it is closed.
  if (!check.ok && !_show_box_once(QMessageBox::Warning, "Mode Mismatch", q(check.message))) return;
  // A window that does not run the services leaves the follow-up to them.
  if (!_opt.run_services) return;
  try {
    s.after_broker_connect();
  } catch (...) {
    MLOG_WARNING(logger(), "Broker connect follow-up failed: {}", log::current_exception_text());
  }
}

// Prefers the mode the bridge reports and falls back to the port when that is neither paper nor
// live. With port 7497 the badge reads paper; a port outside the four below leaves it as it was.
void MainWindow::_update_mode_badge_from_ib() {
  try {
    auto& ib = *_services->ib;
    const std::string mode = text::to_lower(ib.mode());
    if (mode == "paper" || mode == "live") {
      _update_mode_badge(q(mode));
      return;
    }
    const int port = ib.port();
    if (port == 4002 || port == 7497)
      _update_mode_badge("paper");
    else if (port == 4001 || port == 7496)
      _update_mode_badge("live");
  } catch (...) {
    MLOG_DEBUG(logger(), "Could not detect IB mode for badge update: {}", log::current_exception_text());
  }
}

void MainWindow::_update_account_id_label() {
  try {
    auto& s = *_services;
    // Stays empty while the broker is disconnected, which clears the label.
    std::string id;
    if (s.ib->connected()) {
      id = s.ib->get_account_type().value_or("");
      // The account named by the broker comes first; the selected account from the settings fills
      // in when it names none.
      if (id.empty()) id = setting_text(s.settings, "ib_selected_account", "");
    }
    acct_id_label->setText(q(id));  // an account id: never translated
  } catch (...) {
    MLOG_DEBUG(logger(), "Could not update account ID label: {}", log::current_exception_text());
  }
}

// --- The signal path ---------------------------------------------------------------------

void MainWindow::_on_signal_ui(const Json& signal) {
  _play("signal_received");
  try {
    add_signal_to_ui(signal);
  } catch (...) {
    MLOG_DEBUG(logger(), "Signal card failed: {}", log::current_exception_text());
  }
  _statusbar_set_text(_tr("Signal received: " + as_stored(row_field(signal, "symbol")) + " " +
                          as_stored(row_field(signal, "strike")) + " " + as_stored(row_field(signal, "right"))));
  // This slot just logs the state of the switch. It does not itself hold the signal back.
  if (truthy(_services->settings.get("kill_switch", false)))
    MLOG_WARNING(logger(), "Signal received but KILL SWITCH is active — not processing");
}

void MainWindow::_on_signal_processed_ui(const Json& signal, const Json& result) {
  QString message = "✓ FILLED: " + contract_description(signal);
  const auto fill = value::read_number(row_field(result, "fill_price"));
  // A missing, non-finite or zero price is left out of the message, so the line does not claim a
  // fill at $0.00.
  if (fill && std::isfinite(*fill) && *fill != 0.0) message += " @ $" + q(text::fixed(*fill, 2));
  const std::string reason = text_of(row_field(result, "reason"));
  // A filled signal can still carry a caution: the reason is added when it contains "warning" in
  // any letter case.
  if (text::to_lower(reason).find("warning") != std::string::npos) message += " ⚠ " + q(reason);
  _statusbar_set_text(_tr(message));
  _play("order_filled");
  // The refresh comes half a second after the event. Naming the window as context cancels the
  // timer if the window is destroyed first.
  QTimer::singleShot(500, this, [this] { refresh_positions(); });
}

void MainWindow::_on_signal_rejected_ui(const Json& signal, const QString& reason) {
  _statusbar_set_text(_tr("Signal " + contract_description(signal) + " rejected: " + reason));
}

// Stops the signal first and alerts the user afterwards. The steps are guarded separately, so a
// failing look-up does not silence the tray, the status line or the phone's record.
void MainWindow::_on_terminal_order_rejection(int order_id, int code, const QString& reason) {
  MLOG_ERROR(logger(), "TERMINAL ORDER REJECTION [IB {}]: {}", code, reason.toStdString());
  // An order id of 0 is taken as no order, and the look-up is skipped.
  if (order_id != 0) {
    try {
      auto& s = *_services;
      const auto trade = s.db->get_trade_by_order_id(order_id);
      // The order leads to its trade and the trade to the signal id, which is what the queue
      // cancels by. With no trade on record the id is empty and nothing is cancelled.
      const std::string id = trade ? text_of(row_field(*trade, "signal_id")) : std::string();
      // The price walk stops at its next step; the initiator says why.
      if (!id.empty() && s.queue->cancel_signal_by_id(id, "terminal_rejection"))
        MLOG_INFO(logger(), "Aborted signal {} after terminal IB rejection — price walk stopped immediately",
                  id.substr(0, 8));
    } catch (...) {
      MLOG_DEBUG(logger(), "Signal abort after terminal rejection failed: {}", log::current_exception_text());
    }
  }
  try {
    // The tray has room for 200 characters of the reason; the status line below takes 100.
    _show_tray(_tr("Order Rejected by Broker"), cut(reason, 200), TRAY_CRITICAL, 30000);
    _play("alert");
  } catch (...) {
    MLOG_DEBUG(logger(), "Rejection alert failed: {}", log::current_exception_text());
  }
  try {
    _statusbar_set_text(_tr("⚠ Broker rejected order: " + reason.left(100)));
  } catch (...) {
    MLOG_DEBUG(logger(), "Rejection status line failed: {}", log::current_exception_text());
  }
  try {
    if (_services)
      _services->mobile_cache.update(mobile::KEY_LAST_REJECTION, Json{{"error_code", code},
                                                                      {"reason", reason.toStdString()},
                                                                      {"timestamp", _clock.now()}});
  } catch (...) {
    MLOG_DEBUG(logger(), "Phone cache rejection update failed: {}", log::current_exception_text());
  }
}

// --- Positions ----------------------------------------------------------------------------

void MainWindow::_on_protection_issue_ui(const Json& trade, const QString& missing, const QString& status) {
  const QString description = contract_description(trade);
  const QString sid = short_id(trade);
  // The status is part of the fingerprint, so a trade whose status changes alerts at once, even
  // within the repeat interval of the earlier report.
  const std::string fingerprint = (sid + ":" + missing + ":" + status).toStdString();
  // The monotonic clock keeps the interval right when the system time is changed.
  const double now = _clock.monotonic();
  auto seen = protection_issue_seen.find(fingerprint);
  // A suppressed report does not renew the stored time, so a lasting problem keeps coming back. If
  // the interval were 300 s, reports at 0, 200 and 310 would alert at 0 and 310.
  if (seen != protection_issue_seen.end() && now - seen->second < PROTECTION_ALERT_REPEAT_SEC) return;
  protection_issue_seen[fingerprint] = now;
  const auto alert = protection_alert(status.toStdString(), description.toStdString(), missing.toStdString());
  // Some reports may have no alert text; they end here, though their time has been noted.
  if (!alert) return;
  _statusbar_set_text(_tr(q(alert->status_line)));
  // Any kind other than critical or warning is shown as information.
  const int kind = alert->kind == AlertKind::critical  ? TRAY_CRITICAL
                   : alert->kind == AlertKind::warning ? TRAY_WARNING
                                                       : TRAY_INFO;
  _show_tray(q(alert->tray_title), q(alert->tray_text), kind, alert->tray_ms);
  if (alert->log_error)
    MLOG_ERROR(logger(), "Protection repair failed for {} ({})", sid.toStdString(), description.toStdString());
}

// Reports the stall in the log, the tray and the status bar, using the text as it was delivered.
void MainWindow::_on_close_stalled_ui(const Json& trade, const QString& text) {
  MLOG_ERROR(logger(), "Close stalled for {} ({}): {}", short_id(trade).toStdString(),
             contract_description(trade).toStdString(), text.toStdString());
  _show_tray("Close Stalled", text, TRAY_CRITICAL, 15000);
  _statusbar_set_text(_tr(text));
}

// --- Update notice ---------------------------------------------------------------------------

void MainWindow::_on_update_available(const QString& version, const QString& address, bool required) {
  // A required update opens a box, at most one at a time; an optional one gets a passing tray
  // message.
  if (required) {
    // Shown as plain text: nothing here opens or downloads the address.
    _show_box_once(QMessageBox::Critical, "Update Required",
                   "A critical update (v" + version + ") is required.\nPlease download from: " + address);
    return;
  }
  _show_tray("Update Available", "Morvane v" + version + " is available.", TRAY_INFO, 5000);
}

// --- Expiry guard ----------------------------------------------------------------------------

void MainWindow::_on_0dte_close_failed(const Json& trade, const QString& error) {
  const QString description = contract_description(trade);
  const std::string id = text_of(row_field(trade, "signal_id"));
  // The banner entry is keyed and linked by the signal id, so a trade without one is reported
  // through the other channels alone.
  if (emergency_banner && !id.empty()) {
    try {
      emergency_banner->add_alert(EmergencyAlert{
          "0dte_" + id, "0DTE CLOSE FAILED — " + description.toStdString(),
          "Automatic close failed before expiry. Use the Emergency Market Close button to resolve. Error: " +
              error.toStdString(),
          id, "danger"});
    } catch (...) {
      MLOG_DEBUG(logger(), "Failed to add emergency alert: {}", log::current_exception_text());
    }
  }
  try {
    notify("0DTE close failed — " + description.toStdString(),
           "Use the Emergency Market Close button at the top of the window. " + error.toStdString(), "danger");
  } catch (...) {
    MLOG_WARNING(logger(), "0DTE close failure notice not shown: {}", log::current_exception_text());
  }
  _show_tray("⚠️ 0DTE CLOSE FAILED!",
             "CRITICAL: Failed to auto-close " + description + " before expiry!\nError: " + error +
                 "\nUse the Emergency Market Close button at the top of the Morvane window.",
             TRAY_CRITICAL, 30000);
  _play("error");
  _play("error");
}

void MainWindow::_on_0dte_close_blocked(int count, double minutes_left) {
  // Without a usable count the sentence still reads properly: "your 0DTE position(s) cannot be
  // auto-closed".
  const QString n = count > 0 ? QString::number(count) : QString("your");
  // Rounded to whole minutes, so 12.5 shows as 13. The finite test comes first because rounding a
  // NaN to an integer has no defined result.
  const QString m = std::isfinite(minutes_left) ? QString::number(std::llround(minutes_left)) : QString("?");
  try {
    notify("0DTE auto-close BLOCKED — IB disconnected",
           (n + " 0DTE position(s) cannot be auto-closed (" + m +
            " min to session end). Restart IB Gateway now or close positions manually.")
               .toStdString(),
           "danger");
  } catch (...) {
    MLOG_WARNING(logger(), "0DTE auto-close blocked notice not shown: {}", log::current_exception_text());
  }
  // Sent whether or not the notice above could be shown, since that failure is caught and logged.
  _show_tray("⚠️ 0DTE AUTO-CLOSE BLOCKED!",
             "IB is DISCONNECTED with " + n + " open 0DTE position(s) and " + m +
                 " min to CBOE session end.\nAuto-close cannot act until IB reconnects.\nRestart IB Gateway or "
                 "close positions manually NOW.",
             TRAY_CRITICAL, 30000);
  _play("error");
}

}  // namespace morvane::ui

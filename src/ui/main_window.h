#pragma once
// The application's main window: the dashboard over the started services
// (connection bar, account and today's figures, the trading groups, the
// activity strip and the status line), its menus and shortcuts, the trading
// actions, and what the supervisor and a second start rely on: the heartbeat
// written on every tenth tick of its one-second timer, the freeze watchdog
// over that timer, and the show-window listener.
//
// The window builds no service. Workers it starts touch no widget: they call
// the services and report by queued signal; the window waits for them before
// it goes.
#include <QLabel>
#include <QMainWindow>
#include <QMetaType>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include "common/clock.h"
#include "common/json.h"
#include "common/threads.h"
#include "common/time_util.h"
#include "foundation/settings_api.h"
#include "foundation/activity_log_handler.h"
#include "foundation/freeze_watchdog.h"
#include "ui/widgets/status_dot.h"

Q_DECLARE_METATYPE(morvane::Json)

class QAction;
class QComboBox;
class QDialog;
class QFrame;
class QGroupBox;
class QHBoxLayout;
class QMenu;
class QProgressDialog;
class QPushButton;
class QTimer;
class QUrl;
class QVBoxLayout;

namespace morvane {
struct DiskSpace;
}
namespace morvane::app {
class Services;
}
namespace morvane::platform {
class ShowWindowListener;
}

namespace morvane::ui {

class TrayPresenter;
struct WindowRelay;
class ActivityDock;
class EmergencyBanner;
class EquityTradePanel;
class LiveOrdersPanel;
class NotificationBell;
class PerformancePanel;
class PnLChart;
class PnLStatsRow;
class PositionList;
class SPXChart;

inline constexpr int TICK_INTERVAL_MS = 1000;
inline constexpr int HEARTBEAT_EVERY_TICKS = 10;
inline constexpr double ACCOUNT_REFRESH_INTERVAL_SEC = 8.0;
inline constexpr int RECENT_SIGNALS_KEPT = 10;
inline constexpr int CLOSED_TRADES_LIMIT = 200;

struct MainWindowOptions {
  std::string heartbeat_path;    // empty: the data folder's .heartbeat
  std::string show_socket_path;  // empty: the data folder's show-window socket
  // The window's clock; nullptr: the services' clock, else the system clock.
  // The heartbeat is stamped on this one when given, else on the system
  // clock: the supervisor reads it on this machine's clock, whatever market
  // clock the services keep (the demo's is moved into the session).
  Clock* clock = nullptr;
  int tick_interval_ms = TICK_INTERVAL_MS;
  int heartbeat_every_ticks = HEARTBEAT_EVERY_TICKS;
  FreezeWatchdogOptions freeze;
  // The log lines the activity strip shows; start-up passes the one it
  // installed, nullptr when none could be made.
  std::shared_ptr<ActivityLogHandler> activity_log;
  // Alert sounds by event name; empty: the process's sound manager.
  std::function<void(const std::string& event)> play_sound;
  // Called as each optional piece of the dashboard starts to build, with the
  // piece's name; a throw leaves the piece out as a real failure would.
  std::function<void(const std::string& piece)> build_probe;

  // --- Service events and the tick ---------------------------------------------
  // False: the caller drives the services; the window neither assigns their
  // callbacks nor starts them, and only shows what it is given.
  bool run_services = true;
  // Where tray messages go; nullptr: the window's own presenter. Not owned.
  TrayPresenter* tray = nullptr;

  // --- Watchdogs and shutdown ------------------------------------------------------
  // The daily restart's immediate exit (42); empty: end the process.
  std::function<void(int)> exit_process;
  // Ends the Qt application after the orderly shutdown; empty: QCoreApplication::exit.
  std::function<void(int)> quit_app;
  // The daily restart's marker file; empty: the data folder's.
  std::string daily_restart_marker_path;
  // False: no daily-restart thread (the tests drive its tick).
  bool start_daily_restart_watchdog = true;
  // Free space of the database's drive; empty: the trade database's probe.
  std::function<DiskSpace()> disk_space;
};

// The daily restart's settings, read once per tick and kept in their ranges.
struct DailyRestartSettings {
  bool enabled = true;
  int hour_et = 18;
  int minute_et = 0;
  int deadline_minutes = 120;
};

enum class DailyRestartStep { wait, soft, forced };

// What one tick of the daily restart decides, from the New York clock, the
// settings and the open trade rows alone.
struct DailyRestartDecision {
  DailyRestartStep step = DailyRestartStep::wait;
  // The soft window is open and the open rows are needed (none were given).
  bool needs_open_rows = false;
  int minutes_past = 0;
  std::string reason;
  // Rows with a valid expiry not after today, or with none: closed as leftovers first.
  std::vector<Json> expired;
  // Rows whose expiry is not a date: left open and logged.
  std::vector<Json> unknown_expiry;
};

// The box after a recovery run: each open trade whose reject_reason marks a
// fill without exits or exits found missing after a restart. Empty when none.
struct RecoveryWarning {
  QString message;
  std::string fingerprint;  // the sorted lines joined by "|"
};
std::optional<RecoveryWarning> recovery_warning(const std::vector<Json>& open_rows);

DailyRestartSettings read_daily_restart_settings(const SettingsReader& settings);
// `open_rows`: the non-terminal trade rows, or nothing when not read yet.
DailyRestartDecision decide_daily_restart(const timeutil::ZonedTime& now_et, const DailyRestartSettings& settings,
                                          const std::optional<std::vector<Json>>& open_rows);
// An expiry "YYYYMMDD" naming a real calendar date.
bool valid_expiry(const std::string& expiry);

inline constexpr int DAILY_RESTART_EXIT_CODE = 42;
inline constexpr double DAILY_RESTART_WATCHDOG_SEC = 30.0;
inline constexpr int DAILY_RESTART_EVERY_TICKS = 60;
inline constexpr int UNPROTECTED_CHECK_EVERY_TICKS = 10;
inline constexpr int DISK_CHECK_EVERY_TICKS = 10;
inline constexpr int COMPACT_WIDTH_THRESHOLD = 700;
inline constexpr int ULTRA_COMPACT_WIDTH = 520;
inline constexpr double WAL_CHECKPOINT_INTERVAL_SEC = 3600.0;
// The daily restart's flush (checkpoint, settings, marker) may take this long before the exit.
inline constexpr double DAILY_RESTART_FLUSH_BOUND_SEC = 10.0;

// The tick's cool-downs and limits, in seconds.
inline constexpr double STALE_RECONNECT_COOLDOWN_SEC = 45.0;
inline constexpr double IB_RECONNECT_KICK_COOLDOWN_SEC = 20.0;
inline constexpr double WS_THREAD_DEAD_ALERT_COOLDOWN_SEC = 15.0;
inline constexpr double WS_HEALTH_WARN_INTERVAL_SEC = 20.0;
inline constexpr double WS_RX_STALE_SEC = 90.0;
inline constexpr double WS_RESTART_COOLDOWN_SEC = 60.0;
inline constexpr double PROTECTION_ALERT_REPEAT_SEC = 10.0;
inline constexpr double PROTECTION_FINGERPRINT_KEEP_SEC = 3600.0;
inline constexpr int PHONE_PROBE_EVERY_TICKS = 30;
inline constexpr int PRUNE_EVERY_TICKS = 10;

// The view the Sort and Show boxes choose.
struct PositionView {
  std::string sort_key;  // empty: no sort
  bool descending = false;
  std::string filter = "all";  // all, C, P, win, lose
};
// A new list: filtered, then stably sorted; the input is not changed.
Json transform_positions(const Json& positions, const PositionView& view);
// "$1234.50": two decimals, no grouping, no sign; "—" when not a number.
QString _fmt_money(const Json& value);

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  using Options = MainWindowOptions;
  // The bare shell (heartbeat, watchdog, show-window listener) over no services.
  explicit MainWindow(QWidget* parent = nullptr);
  explicit MainWindow(Options options, QWidget* parent = nullptr);
  // The dashboard over started services, which must outlive the window.
  explicit MainWindow(app::Services& services, Options options = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

  std::uint64_t ticks() const { return _ticks.load(); }
  int show_requests() const { return _show_requests; }
  const std::shared_ptr<ActivityLogHandler>& activity_log_handler() const { return _opt.activity_log; }

  // --- Dashboard (members by their names; null where a piece is left out) ---
  StatusDot* ws_dot = nullptr;
  QLabel* ws_label = nullptr;
  StatusDot* ib_dot = nullptr;
  QLabel* ib_label = nullptr;
  QLabel* mode_label = nullptr;
  NotificationBell* notification_bell = nullptr;
  QPushButton* kill_btn = nullptr;
  QPushButton* pause_btn = nullptr;
  QMenu* pause_menu = nullptr;
  EmergencyBanner* emergency_banner = nullptr;
  QLabel* acct_id_label = nullptr;
  std::map<std::string, QLabel*> acct_labels;
  QGroupBox* today_stats_group = nullptr;
  std::map<std::string, QLabel*> stat_labels;
  QGroupBox* spx_group = nullptr;
  QLabel* spx_price_label = nullptr;
  QPushButton* chain_btn = nullptr;
  SPXChart* spx_chart = nullptr;
  QGroupBox* pos_group = nullptr;
  QFrame* pos_header_frame = nullptr;
  QComboBox* pos_sort = nullptr;
  QComboBox* pos_filter = nullptr;
  PositionList* pos_list = nullptr;
  QPushButton* close_all_btn = nullptr;
  QGroupBox* pnl_group = nullptr;
  PnLStatsRow* pnl_stats_row = nullptr;
  PnLChart* pnl_chart = nullptr;
  QGroupBox* closed_group = nullptr;
  QFrame* closed_header_frame = nullptr;
  PositionList* closed_list = nullptr;
  QGroupBox* perf_group = nullptr;
  QVBoxLayout* perf_layout = nullptr;
  PerformancePanel* perf_panel = nullptr;
  QGroupBox* equity_group = nullptr;
  EquityTradePanel* equity_panel = nullptr;
  QGroupBox* sig_group = nullptr;
  QVBoxLayout* sig_layout = nullptr;
  QLabel* sig_empty = nullptr;
  ActivityDock* activity_dock = nullptr;
  QLabel* statusbar = nullptr;
  QMenu* file_menu = nullptr;
  QMenu* tools_menu = nullptr;
  QMenu* help_menu = nullptr;
  std::vector<QAction*> shortcut_actions;

  // --- Data flow -------------------------------------------------------------
  Json positions_raw_cache = Json::array();
 private:
  Json _closed_today_cache = Json::array();
 public:
  bool get_bg_refresh_running() const;
  void set_bg_refresh_running(bool running);
  bool try_start_bg_refresh();
  // Starts one refresh on a thread of that name, unless one runs (then dropped).
  bool launch_bg_refresh(const std::string& thread_name);
  void refresh_positions();
  void add_signal_to_ui(const Json& signal);
  int signal_cards() const;

  // --- Actions ---------------------------------------------------------------
  void start_timed_pause(int minutes);
  void clear_timed_pause();
  void maybe_expire_timed_pause();
  // The button follows the stored kill switch (signals blocked: nothing written).
  void mirror_kill_switch();
  void close_single(const QString& signal_id);
  void cancel_pending_entry_ui(const QString& signal_id, const Json& trade);
  void split_position(const QString& signal_id);
  void close_all();
  void run_preflight();
  // Threads of the actions and refreshes still running.
  int workers_running() const;

  // --- Service events (main_window_events.cpp) -------------------------------
  // A message box of that kind ("Mode Mismatch", ...) is on screen.
  bool box_open(const QString& kind) const { return _open_boxes.count(kind) > 0; }

  // --- The tick (main_window_tick.cpp) ---------------------------------------
  void refresh_ui();
  void running_health_check();
  void prune_ui_caches();
  bool ws_restart_running() const;

  // Event and tick state. Times are the clock's monotonic seconds.
  std::map<std::string, double> protection_issue_seen;  // fingerprint -> last alert
  Json last_ws_diag = Json::object();
  std::atomic<bool> stale_reconnecting{false};
  double mobile_restart_backoff_until = 0.0;
  bool mobile_restart_pending = false;
  mutable std::mutex ws_restart_lock;
  bool ws_restart_in_progress = false;
 private:
  std::string _last_ws_restart_reason;
  // Made today, by the America/New_York date it holds.
  std::string _daily_restart_done_date;
 public:
   // --- Menu actions and feature dialogs (main_window_menus.cpp) -------------
   void gen_diagnostic();
  void open_logs();
  void open_logs_folder();
  void show_support_info();
  void show_about();
  void open_live_orders();
  // The one Activity Log window, or none.
  QPointer<QDialog> log_viewer;
  QGroupBox* live_orders_group = nullptr;
  LiveOrdersPanel* live_orders_panel = nullptr;
  // Opens a folder in the desktop's file manager; false when nothing answered.
  std::function<bool(const QUrl& folder)> open_folder;

  // --- Position chart, TP/SL editor gate and trade panels (main_window_trade.cpp)
  void on_chart_requested(const QString& signal_id);
  void on_edit_tp_requested(const QString& signal_id);
  // The gate's refusals are toasts; otherwise the edit dialog, kept alive
  // until its worker has ended. `side` "tp" or "sl".
  void open_tp_sl_editor(const QString& signal_id, const QString& side);
  void open_manual_trade();
  void open_test_signal();
  // The last chart and edit dialog opened, while they live.
  QPointer<QDialog> chart_dialog;
  QPointer<QDialog> tp_sl_dialog;
 private:
  // The manual trade panels' SPX workers, ended while the data connection is still there.
  WorkerThreads _trade_panel_threads;

 Q_SIGNALS:
  void diagnostic_done_sig(const QString& path, const QString& error);

 private:
  void _connect_menu_signals();
  void _on_diagnostic_done_ui(const QString& path, const QString& error);
  // The threads of the window's live orders panels, of its panels' and
  // dialogs' background tasks and of the Mobile Access detections, ended
  // while the bridge and the connections are still there.
  struct PanelThreads {
    WorkerThreads live_orders;
    WorkerThreads tasks;
    WorkerThreads mobile_access;
    ~PanelThreads();
  } _panel_threads;

 public:
  // --- Watchdogs and housekeeping (main_window_watchdogs.cpp) ------------------
  void check_unprotected_positions();
  // Alerts each position missing exits once per episode; GUI thread.
  void alert_unprotected(const std::vector<Json>& summaries);
  void check_disk_space();
  // Hourly from the tick: checkpoint, retention clean-up, stale locks.
  void maybe_wal_checkpoint();
  void start_daily_restart_watchdog();
  void check_daily_restart();
  // Any thread; touches no widget.
  void daily_restart_watchdog_tick();
  // After each recovery run that reached the broker: the missing-exit box once per distinct set.
  void check_recovery_warning();
  int recovery_runs_seen = 0;
  double last_wal_checkpoint_at = 0.0;

  // --- Lifecycle (main_window_lifecycle.cpp) -----------------------------------
  void quit();
  Json snapshot_pending_acks();
  bool shutting_down() const { return _shutting_down.load(); }
  void show_window();
  // Geometry and tool-bar state in ui_state, as Base64 text.
  void restore_geometry();
  bool compact_mode_active = false;

 Q_SIGNALS:
  // --- Service events: each raised on a service's thread, delivered queued ---
  void signal_received(const morvane::Json& signal);
  void connection_changed(const QString& service, bool connected);
  void ws_state_sig(const morvane::Json& diagnostics);
  void force_disconnect_sig();
  void update_available_sig(const QString& version, const QString& address, bool required);
  void signal_processed_sig(const morvane::Json& signal, const morvane::Json& result);
  void signal_rejected_sig(const morvane::Json& signal, const QString& reason);
  void tray_message_sig(const QString& title, const QString& message, int kind, int msecs);
  void show_warning_sig(const QString& title, const QString& message);
  void show_info_sig(const QString& title, const QString& message);
  void show_critical_sig(const QString& title, const QString& message);
  void play_sound_sig(const QString& event);
  void terminal_rejection_sig(int order_id, int code, const QString& reason);
  void recovery_warning_sig(const QString& message);
  void protection_issue_sig(const morvane::Json& trade, const QString& missing, const QString& status);
  void close_stalled_sig(const morvane::Json& trade, const QString& text);
  void schedule_recovery_sig(int delay_ms);
  void zero_dte_close_failed_sig(const morvane::Json& trade, const QString& error);
  void zero_dte_close_blocked_sig(int count, double minutes_left);

  // Raised on the listener thread; delivered on the GUI thread.
  void showWindowRequested();
  void account_data_sig(const morvane::Json& record);
  void positions_data_sig(const morvane::Json& positions);
  void closed_trades_data_sig(const morvane::Json& trades);
  void stats_data_sig(const morvane::Json& stats);
  void position_update_sig();
  void refresh_positions_sig();
  void status_text_sig(const QString& text);
  void close_result_sig(const QString& text);
  void close_failed_sig(const QString& text);
  void enable_close_all_sig(bool enabled);
  void close_all_result_sig(const QString& text);
  void price_fetch_result_sig(quint64 dialog, double price, double pnl);
  void price_fetch_unavail_sig(quint64 dialog);
  void preflight_done_sig(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // --- Dashboard (members by their names; null where a piece is left out) ---
  QWidget* _summary_widget = nullptr;

  // --- Data flow -------------------------------------------------------------
  void _bg_refresh_data();
  Json _transform_positions(const Json& positions) const;
  PositionView _position_view() const;
  void _reapply_position_view();

  // --- Actions ---------------------------------------------------------------
  void _toggle_kill_switch(bool active);
  void _update_kill_switch_style();
  QString _group_style() const;

  // --- Service events (main_window_events.cpp) -------------------------------
  // Reads the link's health record and hands it to the GUI thread; any thread.
  void _emit_ws_state();
  // On the link's thread, after the composition root stored the selection.
  void _on_ws_welcome(const Json& message);
  // One trade recovery `delay_ms` ahead unless one runs or waits. GUI thread.
  void _schedule_recovery(int delay_ms);
  void _update_mode_badge_from_ib();
  void _update_account_id_label();

  // --- The tick (main_window_tick.cpp) ---------------------------------------
  void _check_ws_health();
  void _render_ws_health_from_diag();
  // On a thread of its own: drops and reconnects a stale broker link.
  void _force_ib_reconnect();
  // Stops and starts the link on thread ws-clean-restart, at most once a minute.
  void _restart_ws_clean(const std::string& reason);
  bool _ws_connected_sound_armed = true;
  double _last_stale_reconnect_attempt = -1e18;
  double _stale_reconnect_cooldown_sec = STALE_RECONNECT_COOLDOWN_SEC;
  double _last_ib_reconnect_kick_at = -1e18;
  double _ib_reconnect_kick_cooldown_sec = IB_RECONNECT_KICK_COOLDOWN_SEC;
  bool _queue_alert_shown = false;
  std::uint64_t _disk_check_counter = 0;
  int _mobile_probe_counter = 0;
  double _last_ws_health_warn_at = -1e18;
  double _last_ws_thread_dead_alert_at = -1e18;
  double _ws_thread_dead_alert_cooldown_sec = WS_THREAD_DEAD_ALERT_COOLDOWN_SEC;
  double _last_ws_forced_reconnect_at = -1e18;
  double _ws_reconnect_cooldown_sec = WS_RESTART_COOLDOWN_SEC;
  bool _daily_restart_done_today() const;

  // --- Menu actions and feature dialogs (main_window_menus.cpp) -------------
  void _open_settings();
  void _on_log_viewer_destroyed();
  // The option chain scanner, modal, over the market-data connection.
  void _open_chain_scanner();
  // The Mobile Access dialog, modal, over the services.
  void _open_mobile_access();

  // --- Position chart, TP/SL editor gate and trade panels (main_window_trade.cpp)
  void _on_edit_sl_requested(const QString& signal_id);

  // --- Watchdogs and housekeeping (main_window_watchdogs.cpp) ------------------
  void _wal_checkpoint();
  void _stop_daily_restart_watchdog();
  void _execute_daily_restart(const timeutil::ZonedTime& now_et, const std::string& reason, bool force);
  std::string _daily_restart_marker_path() const;
  std::set<std::string> _unprotected_alert_shown;
  std::string _recovery_warning_fingerprint;
  bool _disk_space_warned = false;
  bool _disk_probe_failed = false;  // the unreadable space is logged once per episode
  std::uint64_t _watchdog_ticks = 0;
  bool _wal_checkpoint_armed = false;
  // The New York date of the restart made, set and read under its lock.
  mutable std::mutex _daily_restart_m;
  std::string _daily_restart_made_date;
  std::thread _daily_restart_thread;
  Event _daily_restart_stop;

  // --- Lifecycle (main_window_lifecycle.cpp) -----------------------------------
  // The dialog's label, and unless `log_line` is false (already logged) the "Shutdown: " line.
  void _set_progress(const QString& text, bool log_line = true);
  std::atomic<bool> _shutting_down{false};
  QPointer<QProgressDialog> _progress_dialog;
  // The tray icon and its menu (the window's own presenter only); once, at the first show.
  void _setup_tray();
  void _tray_activated();
  bool _tray_ready = false;
  void _persist_geometry();
  // Compact rows below the width threshold; below 520 px the side groups go too.
  void _apply_responsive_layout(int width);
  bool _ultra_compact_active = false;

  void _init_shell();
  void _bring_to_front();
  void _play(const std::string& event);
  bool _guard(const std::string& piece, const char* debug_line, const char* failure_site,
              const std::function<void()>& build);

  // main_window_layout.cpp
  void _build_ui();
  void _build_connection_bar(QVBoxLayout* column);
  void _build_summary(QVBoxLayout* column);
  void _build_scroll_groups(QVBoxLayout* column);
  void _build_menus();
  void _install_keyboard_shortcuts();
  void _apply_initial_window_size();
  QFrame* _make_open_positions_header();
  QFrame* _make_closed_positions_header();
  QLabel* _header_label(const QString& text, int width, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);
  void _update_mode_badge(const QString& mode);

  // main_window_data.cpp
  void _connect_data_signals();
  void _on_account_data_ui(const Json& record);
  void _on_positions_data_ui(const Json& positions);
  void _on_closed_trades_data_ui(const Json& trades);
  void _on_stats_data_ui(const Json& stats);
  void _statusbar_set_text(const QString& text);

  // main_window_events.cpp
  void _init_event_state();
  void _detach_relay();
  void _connect_signals();
  void _connect_event_signals();
  void _assign_service_callbacks();
  void _start_services();
  void _show_tray(const QString& title, const QString& message, int kind, int msecs);
  // A modal box, unless one of its kind is on screen: then false at once.
  bool _show_box_once(int icon, const QString& kind, const QString& text);
  void _on_ws_state_ui(const Json& record);
  void _on_connection_changed_ui(const QString& service, bool connected);
  void _on_signal_ui(const Json& signal);
  void _on_signal_processed_ui(const Json& signal, const Json& result);
  void _on_signal_rejected_ui(const Json& signal, const QString& reason);
  void _on_terminal_order_rejection(int order_id, int code, const QString& reason);
  void _on_protection_issue_ui(const Json& trade, const QString& missing, const QString& status);
  void _on_close_stalled_ui(const Json& trade, const QString& text);
  void _on_force_disconnect();
  void _on_update_available(const QString& version, const QString& address, bool required);
  void _on_0dte_close_failed(const Json& trade, const QString& error);
  void _on_0dte_close_blocked(int count, double minutes_left);
  void _play_sound_ui(const QString& event);
  void _show_tray_message_ui(const QString& title, const QString& message, int kind, int msecs);
  void _show_warning_ui(const QString& title, const QString& message);
  void _show_info_ui(const QString& title, const QString& message);
  void _show_critical_ui(const QString& title, const QString& message);
  void _show_recovery_warning_ui(const QString& message);
  void _schedule_recovery_ui(int delay_ms);

  // main_window_tick.cpp
  void _supervise_phone_server();
  void _watch_service_threads();
  void _keep_broker_link();
  void _set_idle_status_line();

  // main_window_actions.cpp
  void _connect_action_signals();
  void _show_close_failed_ui(const QString& text);
  void _close_all_btn_set_enabled(bool enabled);
  void _on_price_fetch_result_ui(quint64 dialog, double price, double pnl);
  void _on_price_fetch_unavail_ui(quint64 dialog);
  void _on_preflight_done_ui(const QString& text);
  // Runs `body` on a named thread the window joins before it goes.
  void _start_worker(const std::string& name, std::function<void()> body);
  void _reap_workers();
  void _join_workers();

  Options _opt;
  app::Services* _services = nullptr;
  Clock& _clock;
  Clock& _heartbeat_clock;
  QTimer* _timer = nullptr;
  std::atomic<std::uint64_t> _ticks{0};
  int _show_requests = 0;
  std::unique_ptr<FreezeWatchdog> _freeze;
  std::unique_ptr<platform::ShowWindowListener> _listener;
  // Service callbacks reach the window through this; emptied when it goes.
  std::shared_ptr<WindowRelay> _relay;
  std::unique_ptr<TrayPresenter> _own_tray;
  TrayPresenter* _tray = nullptr;
  std::set<QString> _open_boxes;
  std::shared_ptr<const std::function<void(std::vector<Json>)>> _summary_listener;
  // Closed by the destructor: a tracker call already under way emits nothing after.
  struct SummaryGate {
    std::mutex m;
    bool open = true;
  };
  std::shared_ptr<SummaryGate> _summary_gate;

  // Refresh state: the flag under its lock; the overview only on refresh threads.
  mutable std::mutex _bg_refresh_lock;
  bool _bg_refresh_running = false;
  Json _cached_overview = Json::object();
  double _last_account_refresh = 0.0;
  double _account_refresh_interval = ACCOUNT_REFRESH_INTERVAL_SEC;

  // The Close Position dialog now open and its price labels.
  quint64 _price_dialog = 0;
  quint64 _price_dialog_serial = 0;
  QPointer<QLabel> _price_label;
  QPointer<QLabel> _pnl_label;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex _workers_m;
  std::vector<Worker> _workers;

  // Last member: the daily-restart thread stops before anything it reads goes.
  struct DailyRestartThread {
    MainWindow* window = nullptr;
    ~DailyRestartThread();
  };
  DailyRestartThread _daily_restart_joiner{this};
};

}  // namespace morvane::ui

/*
 * Builds the program's services over one settings store, clock, database and broker bridge, joins
 * them by callbacks, and starts and stops them as a group. build_program_services() applies a demo
 * profile if there is one, then build_services() creates the parts in order of need and ends with
 * _wire(). From then on a signal goes from the link to the queue, which is given a factory for
 * executions, and a broker connect leads to recovery and the two extra connections. start() and
 * stop() share a mutex and take effect once, so a stopped object is not started again. The
 * destructor stops first, then frees users before what they use.
 */
#include "app/services.h"

#include <algorithm>

#include "app/demo_profile.h"
#include "app/recovery_runner.h"
#include "broker/client_factory.h"
#include "broker/real_rate_clock.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "engine/signal_queue.h"
#include "execution/oca_manager.h"
#include "execution/order_manager.h"
#include "foundation/config.h"
#include "foundation/endpoint.h"
#include "foundation/settings_api.h"
#include "health/diagnostics.h"
#include "health/preflight.h"
#include "mobile/mobile_host.h"
#include "mobile/remote_api.h"
#include "positions/expiry_guard.h"
#include "positions/lock_housekeeping.h"
#include "positions/position_closer.h"
#include "positions/position_editor.h"
#include "positions/position_splitter.h"
#include "positions/position_tracker.h"
#include "risk/balance_checker.h"
#include "risk/mode_guard.h"
#include "storage/local_db.h"

namespace morvane::app {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("app.services");
  return lg;
}

// Runs one shutdown or start step; a failure is logged and the next step runs.
void step(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    MLOG_WARNING(logger(), "{} failed: {}", what, log::current_exception_text());
  }
}

std::string text_setting(const SettingsReader& s, const char* key) {
  try {
    return value::strip(value::text_of(s.get(key, "")));
  } catch (...) {
    // An unreadable setting reads as empty, the same as one never set.
    return {};
  }
}
}  // namespace

// The phone server over these services; the window's part of its host is
// the connections the services own.
class RemoteApiLifecycle final : public PhoneServerLifecycle, public mobile::MobileHost {
 public:
  RemoteApiLifecycle(Services& services, std::string host, const mobile::RemoteApiOptions& options)
      : _sv(services), _host(std::move(host)), _api(system_clock(), options) {}

  // Hands over plain pointers; the Services object keeps ownership and must outlive the server
  // thread. They are read afresh at each start, and the editor is null when its build failed. When
  // no address comes back and nothing was thrown, `started` stays false with an empty error, which
  // tells the caller to try again later.
  PhoneServerStart start() override {
    PhoneServerStart r;
    try {
      mobile::ServerServices s;
      s.settings = &_sv.settings;
      s.ib_bridge = _sv.ib.get();
      s.position_tracker = _sv.tracker.get();
      s.signal_queue = _sv.queue.get();
      s.ws_client = _sv.ws.get();
      s.local_db = _sv.db.get();
      s.host = this;
      s.cache = &_sv.mobile_cache;
      s.clock = &_sv.clock;
      s.closer = _sv.closer.get();
      s.position_editor = _sv.position_editor.get();
      s.splitter = _sv.splitter.get();
      if (auto where = _api.start_server(s, _host)) {
        r.started = true;
        r.host = where->host;
        r.port = where->port;
      }
    } catch (...) {
      r.error = log::current_exception_text();
    }
    return r;
  }
  void stop() override { _api.stop_server(); }
  bool is_running() const override { return _api.is_running(); }
  bool is_dying() const override { return _api.is_dying(); }
  bool is_responsive() const override { return _api.is_responsive(); }
  int get_restart_count() const override { return _api.get_restart_count(); }

  MarketDataConnection* market_data() override { return _sv.market_data.get(); }
  equity::ManualTradeConnection* manual_trade() override { return _sv.manual_trade.get(); }

 private:
  Services& _sv;
  std::string _host;
  mobile::RemoteApi _api;
};

// A slot from the caller stays the caller's and must outlive this object; without one, a private
// slot is made. The settings and the clock also belong to someone else and must live as long.
Services::Services(SettingsStore& s, Clock& c, QueueSlot* slot) : settings(s), clock(c) {
  if (!slot) {
    _own_slot = std::make_unique<QueueSlot>();
    slot = _own_slot.get();
  }
  _slot = slot;
}

// The explicit resets fix the order whatever the order of the member declarations. The bridge and
// the database go last, as many of the services above hold references to them. After a build that
// failed part-way some members are still null, and resetting those does nothing.
Services::~Services() {
  stop();
  // The phone server's routes use everything below; its thread ends first.
  remote_api.reset();
  // What stop() leaves running ends here, users before what they use.
  _recovery_runner.reset();
  queue.reset();
  preflight.reset();
  diagnostics.reset();
  ws.reset();
  manual_trade.reset();
  market_data.reset();
  strategy_selection.reset();
  updater.reset();
  recovery.reset();
  expiry.reset();
  tracker.reset();
  housekeeping.reset();
  splitter.reset();
  position_editor.reset();
  closer.reset();
  oca.reset();
  mode_guard.reset();
  balance.reset();
  ib.reset();
  db.reset();
}

// Creates the parts after those they take by reference. A throw from a required part unwinds
// through the Services destructor, which closes the database if it was built; the position editor
// and the two extra connections may fail and stay null. The settings, and the clock and queue slot
// if given, must outlive the result.
std::unique_ptr<Services> build_services(const ServicesOptions& options) {
  if (!options.settings) throw std::invalid_argument("build_services: no settings store");
  Clock& clock = options.clock ? *options.clock : system_clock();
  std::unique_ptr<Services> sv(new Services(*options.settings, clock, options.queue_slot));
  SettingsStore& settings = *options.settings;
  sv->_pinned_port = std::max(0, options.pinned_port);
  sv->_start_updater = options.start_updater;
  // Kept for the demo key check in _start_link(); the link itself gets the options as they came.
  sv->_link_base = options.link.base_url.empty() ? endpoint::get_wss_url() : options.link.base_url;

  sv->db = std::make_unique<LocalDB>(options.db_path.empty() ? data_dir() + "/local.db" : options.db_path, settings,
                                     clock);
  IBBridge::ClientFactory broker_client = options.broker_client;
  // The same factory serves the bridge and, unless the options bring their own, the market-data
  // and manual trading connections. The default holds the clock by reference.
  if (!broker_client) broker_client = [&clock] { return broker::make_tws_client(clock); };
  sv->ib = std::make_unique<IBBridge>(settings, broker_client, clock);
  sv->ib->pin_port(sv->_pinned_port);
  sv->balance = std::make_unique<BalanceChecker>(*sv->ib, clock);
  sv->mode_guard = std::make_unique<ModeGuard>(sv->ib.get(), settings);
  sv->oca = std::make_unique<OCAManager>(*sv->ib, *sv->db, clock);

  positions::CloserServices closer_services;
  closer_services.settings = &settings;
  closer_services.queue = sv->_slot;
  closer_services.editors = positions::position_editor_factory(sv->locks, clock);
  sv->closer = std::make_unique<positions::PositionCloser>(*sv->ib, *sv->db, sv->locks, clock, closer_services);

  try {
    sv->position_editor = options.make_position_editor
                              ? options.make_position_editor()
                              : std::make_unique<positions::PositionEditor>(*sv->ib, *sv->db, sv->locks, sv->oca.get(), clock);
    // A null from the caller's factory becomes a throw, so both kinds of failure end the same way:
    // logged, with no editor.
    if (!sv->position_editor) throw std::runtime_error("no position editor was built");
  } catch (...) {
    sv->position_editor.reset();
    MLOG_ERROR(logger(), "Failed to instantiate PositionEditor: {}", log::current_exception_text());
  }

  sv->tracker = std::make_unique<positions::PositionTracker>(*sv->ib, *sv->db, sv->locks, settings, clock, sv->_slot);
  sv->expiry = std::make_unique<positions::ExpiryGuard>(*sv->ib, *sv->db, *sv->closer, settings, clock, sv->_slot);
  sv->recovery =
      std::make_unique<positions::TradeRecovery>(*sv->ib, *sv->db, sv->locks, settings, clock, sv->_slot);

  Updater::Options updater_options = options.updater;
  if (updater_options.service_base.empty() && !options.link.base_url.empty())
    updater_options.service_base = options.link.base_url;
  if (!updater_options.clock) updater_options.clock = &clock;
  sv->updater = std::make_unique<Updater>(settings, updater_options);

  StrategySelection::Options selection_options;
  selection_options.service_base = options.link.base_url;
  selection_options.tls = options.link.ssl;
  selection_options.clock = &clock;
  sv->strategy_selection = std::make_unique<StrategySelection>(settings, selection_options);

  // The data connection tries the primary bridge's port of the moment first.
  IBBridge* ib = sv->ib.get();
  // Holds a raw pointer to the bridge, so the connections that keep this getter must go before it,
  // as the destructor sees to.
  MarketDataConnection::PortGetter port_getter = [ib] { return ib->port(); };
  try {
    sv->market_data = options.make_market_data ? options.make_market_data(port_getter, sv->market_cache)
                                               : std::make_unique<MarketDataConnection>(
                                                     port_getter, settings, broker_client, clock, sv->market_cache);
    if (!sv->market_data) throw std::runtime_error("no market-data connection was built");
  } catch (...) {
    sv->market_data.reset();
    MLOG_DEBUG(logger(), "MarketDataConnection unavailable: {}", log::current_exception_text());
  }
  // The manual trading connection likewise; without it manual trading is
  // simply unavailable.
  try {
    sv->manual_trade = options.make_manual_trade ? options.make_manual_trade(port_getter)
                                                 : std::make_unique<equity::ManualTradeConnection>(
                                                       port_getter, settings, broker_client, clock);
    if (!sv->manual_trade) throw std::runtime_error("no manual trading connection was built");
  } catch (...) {
    sv->manual_trade.reset();
    MLOG_DEBUG(logger(), "ManualTradeConnection unavailable: {}", log::current_exception_text());
  }

  sv->ws = std::make_unique<WebSocketClient>(settings, options.link);

  // The object is on the heap, so this address stays good when the unique_ptr is moved to the
  // caller.
  Services* raw = sv.get();
  // Makes one execution for one signal. It gets both the settings snapshot handed in with the
  // signal and the live store. The bridge, the database and the locks are the shared ones, so an
  // execution must end before the services are freed.
  ExecutionFactory make_execution = [raw](const Json& signal, const Json& snapshot) -> std::unique_ptr<Execution> {
    auto om = std::make_unique<OrderManager>(*raw->ib, *raw->db, raw->locks.exits, signal,
                                             std::optional<SettingsSnapshot>(snapshot), raw->settings, raw->clock,
                                             raw->_slot);
    om->exit_editor_factory = positions::position_editor_factory(raw->locks, raw->clock);
    return om;
  };
  sv->queue = std::make_unique<SignalQueue>(*sv->ib, *sv->db, sv->ws.get(), settings, make_execution, clock, sv->_slot);
  sv->diagnostics = std::make_unique<Diagnostics>(sv->ib.get(), sv->db.get(), sv->ws.get(), settings);
  sv->preflight = std::make_unique<PreflightCheck>(sv->ws.get(), sv->ib.get(), sv->db.get(), settings);

  sv->splitter = std::make_unique<positions::PositionSplitter>(
      *sv->ib, *sv->db, *sv->closer, positions::position_editor_factory(sv->locks, clock), clock);
  sv->housekeeping = std::make_unique<positions::LockHousekeeping>(clock);
  positions::add_position_lock_cleanups(*sv->housekeeping, *sv->closer, *sv->db);
  // Keeps a reference to the whole object and looks up its parts at start(), so a part replaced
  // before then is still picked up; `phone_server` is a second, non-owning view of the same
  // object.
  sv->remote_api = std::make_unique<RemoteApiLifecycle>(*sv, options.phone_server_host, options.phone_server);
  sv->phone_server = sv->remote_api.get();

  // These callbacks run on the recovery thread or on the thread that calls run_recovery_now(), so
  // on_recovery_done must not count on the window's thread.
  sv->_recovery_runner = std::make_unique<RecoveryRunner>(
      clock, [raw] { return raw->ib->is_ready(); }, [raw] { return raw->recovery->run_recovery(); },
      [raw](const Json& result) {
        // Recovery may have written the ids of orders found at the broker.
        raw->_raise_order_id_floor();
        if (raw->on_recovery_done) raw->on_recovery_done(result);
      });
  sv->_wire();
  return sv;
}

// A refused profile throws instead of going on without the demo, since the program would then run
// on the stored settings and the usual service. The profile is applied before the build, so the
// parts find its values in the store when they are made.
std::unique_ptr<Services> build_program_services(SettingsStore& settings, const std::string& data_folder) {
  ServicesOptions options;
  options.settings = &settings;
  const DemoProfileLoad demo = load_demo_profile(data_folder);
  if (demo.present) {
    if (!demo.profile) throw std::runtime_error("Demo profile refused: " + demo.error);
    apply_demo_profile(settings, *demo.profile);
    options.link.base_url = demo.profile->service_url;
    options.pinned_port = demo.profile->gateway_port;
    MLOG_INFO(logger(), "Demo mode: simulated signal service and gateway on this machine (gateway port {})",
              demo.profile->gateway_port);
    if (demo.profile->clock_offset != 0.0) {
      // The simulated services keep the same clock, so the demo's market is open.
      auto clock = std::make_unique<broker::RealRateClock>(system_clock().now() + demo.profile->clock_offset);
      // Both options take plain pointers: the local owner keeps the clock alive through the build,
      // even one that throws, and hands it to the services afterwards. With an offset of -19800
      // and a host time of 16:30 the clock reads 11:00.
      options.clock = clock.get();
      options.link.clock = clock.get();
      MLOG_INFO(logger(), "Demo mode: the market clock stands {} s from this machine's ({})",
                text::fixed(demo.profile->clock_offset, 0), timeutil::iso_utc(clock->now()));
      auto sv = build_services(options);
      sv->_own_clock = std::move(clock);
      return sv;
    }
  }
  return build_services(options);
}

// Turns a repair status into a yes or no for the protection hook. The terminal status needs no
// lookup, and a status other than the two repair failures is a no. Counters that cannot be read
// also give a no.
bool Services::repair_gave_up(const Json& row, const std::string& status) const {
  if (status == "repair_failed_terminal") return true;
  if (status != "repair_failed") return false;
  // A plain failure gives up at the limit, or when the broker refused the
  // exits for good (the terminal mark is persisted, the report stays plain).
  const std::string id = row.is_object() ? row.value("signal_id", "") : "";
  try {
    const auto& ns = positions::PositionTracker::SAFETY_NS;
    // If no whole number can be read, the limit does not count as reached, but the terminal mark
    // can still give a yes.
    auto n = value::read_whole(db->safety_counter_get(ns, id, "consecutive_repair_failures", Json()));
    return (n && *n >= positions::PositionTracker::MAX_CONSECUTIVE_REPAIR_FAILURES) ||
           value::truthy(db->safety_counter_get(ns, id, "terminal_unhealable", Json()));
  } catch (...) {
    MLOG_DEBUG(logger(), "Repair counters of {} unreadable: {}", id.substr(0, 8), log::current_exception_text());
    return false;
  }
}

// The handlers capture this object, so it must outlive the link, the bridge and the tracker. In
// the link's handlers the program's own work sits in its own try block, so the window's hook is
// called even when that work fails, and a throw from the hook is logged instead of reaching the
// link.
void Services::_wire() {
  // The intake runs on the link's thread, so a signal reaches the queue
  // whatever the window is doing; the window hears of every signal after it.
  ws->on_signal = [this](const Json& signal) {
    try {
      queue->enqueue(signal);
    } catch (...) {
      MLOG_ERROR(logger(), "Direct enqueue from ws thread failed: {}", log::current_exception_text());
    }
    if (on_signal) step("on_signal", [&] { on_signal(signal); });
  };
  ws->on_welcome = [this](const Json& message) {
    try {
      if (message.is_object() && message.contains("selected_strategies") && !message["selected_strategies"].is_null()) {
        settings.set("selected_strategies", message["selected_strategies"]);
        MLOG_INFO(logger(), "Server selected_strategies synced: {}", text::py_str(message["selected_strategies"]));
      }
    } catch (...) {
      MLOG_WARNING(logger(), "Failed to sync selected_strategies: {}", log::current_exception_text());
    }
    if (on_welcome) step("on_welcome", [&] { on_welcome(message); });
  };
  ws->on_strategies_updated = [this](const Json& message) {
    try {
      // A push replaces the stored selection just with a non-empty array, so an empty one leaves
      // the last selection in place. The welcome above differs: it passes over null and a missing
      // key, but stores an empty list.
      if (message.is_object() && message.contains("selected_strategies") &&
          message["selected_strategies"].is_array() && !message["selected_strategies"].empty()) {
        settings.set("selected_strategies", message["selected_strategies"]);
        MLOG_INFO(logger(), "Strategies synced from server push: {}", text::py_str(message["selected_strategies"]));
      }
    } catch (...) {
      MLOG_WARNING(logger(), "Failed to sync strategies_updated: {}", log::current_exception_text());
    }
    if (on_strategies_updated) step("on_strategies_updated", [&] { on_strategies_updated(message); });
  };

  // A handler set here must call after_broker_connect() in the end, or this connect schedules no
  // recovery and does not start the two extra connections.
  ib->on_connected = [this] {
    // A handler of the connect runs the follow-up itself, once the user has
    // seen what it must show first (a mode mismatch).
    if (on_broker_connected) {
      step("on_broker_connected", [&] { on_broker_connected(); });
      return;
    }
    after_broker_connect();
  };
  ib->on_disconnected = [this] {
    _recovery_runner->clear_scheduled();
    if (on_broker_disconnected) step("on_broker_disconnected", [&] { on_broker_disconnected(); });
  };

  // The tracker is built without a reference to the closer, so it asks through these two
  // callbacks; the destructor frees the tracker first.
  tracker->close_lock_held = [this](const std::string& id) { return closer->close_lock_held(id); };
  tracker->settle_ended_close = [this](const std::string& id) { return closer->settle_ended_close(id); };
  tracker->on_protection_issue = [this](const Json& row, const std::string& missing, const std::string& status) {
    const bool gave_up = repair_gave_up(row, status);
    if (on_protection_issue) step("on_protection_issue", [&] { on_protection_issue(row, missing, status, gave_up); });
  };
}

// The runner drops the request if one still waits or a run is under way, so a connect soon after
// start() adds no second timer.
void Services::after_broker_connect() {
  MLOG_INFO(logger(), "IB connected — scheduling trade recovery (initial_done={})",
            text::py_bool(_recovery_runner->initial_done()));
  schedule_recovery(RECOVERY_AFTER_CONNECT_MS);
  // Each start returns at once when the connection already runs.
  if (market_data) step("MarketDataConnection start", [&] { market_data->start(); });
  if (manual_trade) step("ManualTradeConnection start", [&] { manual_trade->start(); });
}

// The first reason found is kept and the link is left alone; connect() is reached just when there
// is none. Token and key are stripped, so one made of spaces counts as missing, as does one that
// cannot be read.
void Services::_start_link() {
  _link_refusal.clear();
  if (text_setting(settings, "device_token").empty()) {
    _link_refusal = "no device token is stored";
  } else if (text_setting(settings, "hmac_key").empty()) {
    _link_refusal = "no signing key is stored";
  } else if (is_demo_key(text_setting(settings, "hmac_key")) &&
             !endpoint::is_loopback_host(endpoint::host_of(_link_base))) {
    // The demo's key signs only the simulated service on this machine.
    _link_refusal = "the demo signing key is refused for a service that is not on this machine";
  }
  if (!_link_refusal.empty()) {
    MLOG_WARNING(logger(), "Signal service link not started: {}", _link_refusal);
    return;
  }
  ws->connect();
}

// Used at start and after a recovery run that reached the broker. If the stored ids cannot be
// read, the failure is logged and the caller goes on.
void Services::_raise_order_id_floor() {
  try {
    ib->raise_order_id_floor(db->highest_order_id());
  } catch (...) {
    MLOG_WARNING(logger(), "Highest stored order id unreadable: {}", log::current_exception_text());
  }
}

void Services::start() {
  // A stop on another thread runs first or waits: nothing starts beside a
  // stop in progress, or after one (threads begun then would outlive it).
  std::lock_guard<std::mutex> one(_stop_m);
  if (_stopped.load()) return;
  if (_started.exchange(true)) return;
  MLOG_INFO(logger(), "Starting all services...");
  // Before the first order: a gateway whose id sequence was reset would hand
  // out ids of orders from before this start.
  _raise_order_id_floor();
  _start_link();
  ib->connect_async(_pinned_port);
  tracker->start();
  expiry->start();
  if (_start_updater) updater->start();
  queue->start();
  housekeeping->start();
  // A broker connect may already have asked for a run; the runner keeps that timer until its
  // thread is up, and the request below is then dropped.
  _recovery_runner->start();
  schedule_recovery(RECOVERY_AFTER_START_MS);
  // A phone server that cannot start is logged and the other services run on. A start put off
  // because a server still runs or is ending has an empty error and logs nothing.
  if (remote_api && config::to_bool(settings.get("remote_api_enabled", false))) {
    const PhoneServerStart r = remote_api->start();
    if (!r.error.empty()) MLOG_WARNING(logger(), "Could not auto-start remote API: {}", r.error);
  }
}

// Dividing by 1000.0 keeps the fraction: 500 ms gives 0.5 s, where integer division would give 0.
void Services::schedule_recovery(int delay_ms) { _recovery_runner->schedule(delay_ms / 1000.0); }

positions::RecoveryResult Services::run_recovery_now() { return _recovery_runner->run_now(); }

int Services::recovery_runs() const { return _recovery_runner->runs(); }

bool Services::recovery_idle() const { return _recovery_runner->idle(); }

bool Services::initial_recovery_done() const { return _recovery_runner->initial_done(); }

std::vector<Json> Services::snapshot_pending_acks() const {
  try {
    if (ws) return ws->snapshot_pending_acks();
  } catch (...) {
    MLOG_WARNING(logger(), "Pending ACKs unreadable: {}", log::current_exception_text());
  }
  return {};
}

// Must come before ws->stop(), as it needs the socket still open. Of 5 ACKs with 3 sent, 2 are
// reported as left. A failure here is logged and does not end the shutdown.
void Services::_flush_acks(double budget) {
  const std::vector<Json> acks = snapshot_pending_acks();
  if (acks.empty()) return;
  MLOG_INFO(logger(), "Flushing {} pending ACKs before shutdown...", acks.size());
  try {
    if (!ws->is_connected()) return;  // nothing goes out without an open socket
    const int sent = ws->send_over_open_socket(acks, budget);
    const auto left = static_cast<int>(acks.size()) - sent;
    if (left > 0)
      MLOG_WARNING(logger(), "{} ACK(s) did not flush within 5s budget — server will reconcile on next reconnect",
                   left);
  } catch (...) {
    MLOG_WARNING(logger(), "ACK flush failed: {}", log::current_exception_text());
  }
}

// Holds `_stop_m` to the end, so a second caller waits for the shutdown to finish and then
// returns. The progress callback must not call start() or stop(), as one thread cannot take this
// mutex twice. The steps go from intake to storage: recovery and queue, then the monitors, the
// links and the database, guarded one by one so that a failure does not skip the rest.
void Services::stop(const StopOptions& options) {
  std::lock_guard<std::mutex> one(_stop_m);
  if (_stopped.exchange(true)) return;
  if (!_started) {
    // Also the end of a build that failed part-way: only what was built is there.
    if (db) step("db.close", [&] { db->close(); });
    return;
  }
  auto progress = [&](const char* text) {
    if (options.progress) step("Shutdown progress", [&] { options.progress(text); });
  };
  // The budget runs from here, the recovery stop included. With 8 s, a recovery stop of 1 s and a
  // queue stop of 5 s, wait_inflight() gets about 2 s; once the budget is used up it gets 0.
  const double budget_end = clock.monotonic() + std::max(0.0, options.queue_budget);
  // No recovery starts while the services go down.
  step("recovery stop", [&] { _recovery_runner->stop(); });

  progress("Cancelling any in-flight trade…");
  try {
    queue->stop(true, options.queue_budget);
  } catch (...) {
    MLOG_WARNING(logger(), "queue.stop failed: {}", log::current_exception_text());
  }
  // An entry that filled while it was being cancelled still gets its exits
  // before the links close.
  step("Waiting for executions", [&] {
    if (!queue->wait_inflight(std::max(0.0, budget_end - clock.monotonic())))
      MLOG_WARNING(logger(), "Executions still running at shutdown; recovery resumes them at the next start");
  });
  step("expiry.stop", [&] { expiry->stop(); });
  step("tracker.stop", [&] { tracker->stop(); });
  step("housekeeping.stop", [&] { housekeeping->stop(); });

  progress("Flushing pending ACKs…");
  _flush_acks(options.ack_budget);

  progress("Disconnecting from signal service…");
  step("ws.stop", [&] { ws->stop(); });

  progress("Disconnecting from IB…");
  // A disconnect event raised by this can still call the recovery runner, which is stopped by now
  // but not yet freed.
  step("ib.disconnect", [&] { ib->disconnect(); });
  if (market_data) step("market_data.stop", [&] { market_data->stop(); });
  if (manual_trade) step("manual_trade.stop", [&] { manual_trade->stop(); });
  step("updater.stop", [&] { updater->stop(); });

  progress("Finalizing local database…");
  // The database comes last, so the steps above still find it open; the checkpoint needs it open
  // too and goes before the close.
  step("db.wal_checkpoint", [&] { db->wal_checkpoint(); });
  step("db.close", [&] { db->close(); });
}

}  // namespace morvane::app

#pragma once
// The composition root: the one place that builds, wires, starts and stops
// the long-lived services. The program start, the window and the engine world
// of the tests all receive an `app::Services`; none builds a service itself,
// so the tests prove the program's own composition.
//
//   auto services = app::build_services(options);   // construction order below
//   services->on_signal = ...;                       // re-exposed callbacks, before start
//   services->start();
//   ...
//   services->stop();                                // orderly-shutdown order
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/phone_server_lifecycle.h"
#include "bridge/ib_bridge.h"
#include "common/clock.h"
#include "common/json.h"
#include "equity/manual_trade_connection.h"
#include "execution/queue_view.h"
#include "foundation/updater.h"
#include "marketdata/market_data_connection.h"
#include "mobile/mobile_cache.h"
#include "mobile/server_limits.h"
#include "positions/position_locks.h"
#include "positions/trade_recovery.h"
#include "signals/strategy_selection.h"
#include "signals/ws_client.h"

namespace morvane {
class BalanceChecker;
class Diagnostics;
class LocalDB;
class ModeGuard;
class OCAManager;
class PreflightCheck;
class SettingsStore;
class SignalQueue;
namespace positions {
class ExpiryGuard;
class LockHousekeeping;
class PositionCloser;
class PositionEditor;
class PositionSplitter;
class PositionTracker;
}  // namespace positions
}  // namespace morvane

namespace morvane::app {

class RecoveryRunner;

// Delays of the trade recovery runs, in milliseconds.
inline constexpr int RECOVERY_AFTER_START_MS = 8000;
inline constexpr int RECOVERY_AFTER_CONNECT_MS = 10000;

// Orderly-shutdown waits, in seconds.
inline constexpr double QUEUE_STOP_BUDGET_SEC = 20.0;
inline constexpr double ACK_FLUSH_BUDGET_SEC = 5.0;

struct ServicesOptions {
  // The settings store and the clock must outlive the services.
  SettingsStore* settings = nullptr;
  Clock* clock = nullptr;  // nullptr: the system clock
  // The trade database file; empty: local.db in the data folder.
  std::string db_path;
  // One broker client per connect attempt of the primary bridge; empty: the
  // socket client to the local gateway.
  IBBridge::ClientFactory broker_client;
  // When above 0, every connect of the primary bridge uses this port alone
  // (the demo's simulated gateway; no scan that could meet another gateway).
  int pinned_port = 0;
  // The signal link's options (base address, clock, TLS); an empty base is
  // the built-in service address.
  WebSocketClient::Options link;
  // The update check's options; its base follows the link's when empty.
  Updater::Options updater;
  bool start_updater = true;
  // The running-queue slot; nullptr: the services keep their own.
  QueueSlot* queue_slot = nullptr;
  // Builders of the optional services. Empty: the production one. A builder
  // that throws or returns null leaves the service absent, with its log line.
  std::function<std::unique_ptr<positions::PositionEditor>()> make_position_editor;
  // The data connection is handed the services' market-data cache to write.
  std::function<std::unique_ptr<MarketDataConnection>(MarketDataConnection::PortGetter, market_data_cache::Cache&)>
      make_market_data;
  std::function<std::unique_ptr<equity::ManualTradeConnection>(equity::ManualTradeConnection::PortGetter)>
      make_manual_trade;
  // The phone server's address to listen on (all interfaces by default) and its
  // limits; its heartbeat and token limits run on real time, whatever `clock` is.
  std::string phone_server_host = "0.0.0.0";
  mobile::RemoteApiOptions phone_server;
};

struct StopOptions {
  // The queue's worker and the executions in flight share this budget.
  double queue_budget = QUEUE_STOP_BUDGET_SEC;
  double ack_budget = ACK_FLUSH_BUDGET_SEC;
  // Each shutdown step's text, as it begins ("Flushing pending ACKs…").
  std::function<void(const std::string& text)> progress;
};

class Services {
  // A clock of the services' own (the demo's market clock): first, so it
  // outlives every service that reads it.
  std::unique_ptr<Clock> _own_clock;

 public:
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // --- The long-lived services, in construction order ------------------------
  SettingsStore& settings;
  Clock& clock;
  // What there is one of per program, handed to every service that uses it;
  // a second Services in the same process shares none of it.
  positions::PositionLocks locks;
  // What the dashboard publishes for the phone: the window's refresh, its live
  // orders panel and its rejection handler write it, the phone server reads it.
  mobile::MobileCache mobile_cache;
  // Quotes and bars: the data connection writes it; the window, the position
  // chart and the enrichment read it (empty while there is no connection).
  market_data_cache::Cache market_cache{clock};
  // The running-queue slot the lifecycle, tracker, guard and closer read.
  QueueSlot& queue_slot() const { return *_slot; }
  std::unique_ptr<LocalDB> db;
  std::unique_ptr<IBBridge> ib;
  std::unique_ptr<BalanceChecker> balance;
  std::unique_ptr<ModeGuard> mode_guard;
  std::unique_ptr<OCAManager> oca;
  std::unique_ptr<positions::PositionCloser> closer;
  std::unique_ptr<positions::PositionEditor> position_editor;  // may be null
  std::unique_ptr<positions::PositionTracker> tracker;
  std::unique_ptr<positions::ExpiryGuard> expiry;
  std::unique_ptr<positions::TradeRecovery> recovery;
  std::unique_ptr<Updater> updater;
  // The user's strategy selection, sent to the same service as the link.
  std::unique_ptr<StrategySelection> strategy_selection;
  std::unique_ptr<MarketDataConnection> market_data;  // may be null
  std::unique_ptr<equity::ManualTradeConnection> manual_trade;  // may be null
  std::unique_ptr<WebSocketClient> ws;
  std::unique_ptr<SignalQueue> queue;
  std::unique_ptr<Diagnostics> diagnostics;
  std::unique_ptr<PreflightCheck> preflight;
  // Stateless helpers the actions share.
  std::unique_ptr<positions::PositionSplitter> splitter;
  std::unique_ptr<positions::LockHousekeeping> housekeeping;
  // The phone server (started at start() when `remote_api_enabled` is set)
  // and what the window's tick supervises: the same one unless a test puts
  // another there.
  std::unique_ptr<PhoneServerLifecycle> remote_api;
  PhoneServerLifecycle* phone_server = nullptr;

  // --- Re-exposed callbacks: the services' own slots are wired here; assign
  // these before start(). Each is raised on the service's thread.
  // A signal from the link, after the queue's intake took it (or refused it).
  std::function<void(const Json& signal)> on_signal;
  // The link's welcome, after the service's strategy selection was stored.
  std::function<void(const Json& message)> on_welcome;
  std::function<void(const Json& message)> on_strategies_updated;
  // The bridge's connect. When set, the handler owns the connect's follow-up
  // and calls after_broker_connect() when it is ready for it; unset, the
  // services run the follow-up at once.
  std::function<void()> on_broker_connected;
  std::function<void()> on_broker_disconnected;
  // A protection alert of the tracker; `gave_up` when repair gave the trade up
  // (its failure limit reached, or the broker refused its exits for good).
  std::function<void(const Json& row, const std::string& missing, const std::string& status, bool gave_up)>
      on_protection_issue;
  // Each trade recovery run that reached the broker, with its result.
  std::function<void(const positions::RecoveryResult& result)> on_recovery_done;

  // Starts the services in order (the link only with a device token and a
  // signing key); the first recovery is scheduled 8 s ahead; the phone
  // server last, when `remote_api_enabled` is set.
  void start();
  // The orderly shutdown of the services: queue (executions cancelled and
  // waited for within the budget), expiry guard, tracker, acknowledgements
  // flushed, link, bridge, data connection and manual trading connection,
  // database. Idempotent.
  void stop(const StopOptions& options = {});
  bool started() const { return _started.load(); }
  bool stopped() const { return _stopped.load(); }
  // A copy of the acknowledgements the link still owes the service (empty
  // when it cannot be read); stop() flushes these over an open socket.
  std::vector<Json> snapshot_pending_acks() const;
  // Why the link was not started (empty when it was, or before start()).
  const std::string& link_refusal() const { return _link_refusal; }

  // The follow-up of a broker connect: a recovery 10 s ahead, then the start
  // of the market-data and the manual trading connections (each a no-op when
  // it runs already; a failed start is logged and ignored).
  void after_broker_connect();

  // --- Trade recovery: one run at a time ---------------------------------------
  // A run `delay_ms` ahead unless one runs or waits; it runs only when the
  // broker is connected then.
  void schedule_recovery(int delay_ms);
  // A run now, on the caller's thread, after any run in progress.
  positions::RecoveryResult run_recovery_now();
  // Runs that reached the broker so far.
  int recovery_runs() const;
  bool recovery_idle() const;
  bool initial_recovery_done() const;

  // A protection status reached its end: the repair gave the trade up.
  bool repair_gave_up(const Json& row, const std::string& status) const;

 private:
  friend std::unique_ptr<Services> build_services(const ServicesOptions& options);
  friend std::unique_ptr<Services> build_program_services(SettingsStore& settings, const std::string& data_folder);
  Services(SettingsStore& settings, Clock& clock, QueueSlot* slot);
  void _wire();
  void _start_link();
  // New order ids above every id the trade database holds.
  void _raise_order_id_floor();
  void _flush_acks(double budget);

  std::unique_ptr<QueueSlot> _own_slot;
  QueueSlot* _slot = nullptr;
  std::unique_ptr<RecoveryRunner> _recovery_runner;
  int _pinned_port = 0;
  bool _start_updater = true;
  std::string _link_base;
  std::string _link_refusal;
  std::atomic<bool> _started{false};
  std::atomic<bool> _stopped{false};
  std::mutex _stop_m;
};

// Builds every long-lived service in order and wires them. A failure of a
// required service throws (the start-up fails and the supervisor restarts it).
std::unique_ptr<Services> build_services(const ServicesOptions& options);

// The program's own services over the process-wide store: the socket client
// to the local gateway and the built-in service address, or, for a data
// folder with a demo profile, the simulated gateway and signal service on
// this machine. A demo profile that is refused throws, with the reason.
std::unique_ptr<Services> build_program_services(SettingsStore& settings, const std::string& data_folder);

}  // namespace morvane::app

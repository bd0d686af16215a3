#pragma once
// The whole engine as the program builds it (app::build_services), over ONE
// simulated exchange that outlives program restarts and a real trade database file:
//   settings (a real store on a temp folder, the signal key in a fake secret
//   store) -> the signal link (WebSocketClient fed by the loopback test
//   service; acknowledgements are read back from it) -> SignalQueue running
//   OrderManager executions -> PositionTracker (repair and adoption on),
//   PositionCloser, position editors, PositionSplitter, ExpiryGuard, lock
//   housekeeping, and TradeRecovery run as the program runs it (after start
//   and after every reconnect, one run at a time).
// The broker is reached through the bridge, over SimClient or over the real
// wire protocol against an in-process SimGateway on a loopback port.
//
// Time: one self-advancing virtual clock drives the exchange and the engine,
// so a trading day takes seconds; the signal link keeps a manual clock of its
// own (its heartbeats are no part of a scenario). Waits are on state, never
// sleeps. An optional checker thread runs the continuous invariants on every
// step of the clock (it wakes every `check_period_sec` virtual seconds).
//
//   EngineWorld w;
//   auto call = w.spxw(5850);
//   w.quote(call, 1.90, 1.95);
//   w.send_signal("sig-1");
//   ASSERT_TRUE(w.wait_state("sig-1", "monitoring"));
//   EXPECT_TRUE(w.violations().empty());
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/sim_exchange.h"
#include "broker/types.h"
#include "common/clock.h"
#include "common/json.h"
#include "execution/queue_view.h"
#include "positions/position_closer.h"
#include "positions/position_editor.h"
#include "positions/position_splitter.h"
#include "positions/trade_recovery.h"
#include "support/fake_secret_store.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "engine/invariants.h"

namespace morvane {
class IBBridge;
class LocalDB;
class Settings;
class SignalQueue;
class WebSocketClient;
namespace broker {
class SimGateway;
}
namespace positions {
class PositionTracker;
class ExpiryGuard;
class LockHousekeeping;
}  // namespace positions
}  // namespace morvane

namespace morvane::test {

class ProbeControl;
class WsTestServer;
struct WatchedDb;

enum class BrokerLink { sim, wire };

// The world's clock: self-advancing at a fixed pace (0.02 s per real
// millisecond, however many wait), so an hourly housekeeping wait cannot leap the day
// forward while a frame is on its way (a plain auto clock jumps to each
// waiter's deadline), and a thread a busy machine holds up loses little.
inline VirtualClock::Options world_clock() { return paced_clock(0.02); }

struct EngineWorldOptions {
  BrokerLink link = BrokerLink::sim;
  // Clock of the exchange and the engine.
  VirtualClock::Options clock = world_clock();
  broker::SimOptions sim = {};
  // Settings written before the engine is built (key -> value), after the
  // world's defaults (tp/sl on, paper mode, the signal key).
  Json settings = Json::object();
  // Build and start the engine in the constructor.
  bool start = true;
  // Run Invariants::check_now() on a checker thread on the clock.
  bool check_continuously = true;
  double check_period_sec = 0.5;
  InvariantOptions invariants = {};
};

class EngineWorld {
 public:
  static constexpr const char* ACCOUNT = "DU1234567";
  static constexpr const char* SIGNAL_KEY = "world-signal-key";

  explicit EngineWorld(EngineWorldOptions options = {});
  // Stops the checker and the engine (orderly-shutdown order).
  ~EngineWorld();
  EngineWorld(const EngineWorld&) = delete;
  EngineWorld& operator=(const EngineWorld&) = delete;

  // --- Pieces (the engine's ones are rebuilt by restart_program) ----------
  VirtualClock& clock() { return _sc.clock; }
  broker::SimExchange& exchange() { return _sc.exchange; }
  SimScenario& scenario() { return _sc; }
  Settings& settings() { return *_settings; }
  LocalDB& db();
  IBBridge& bridge();
  SignalQueue& queue();
  positions::PositionTracker& tracker();
  positions::PositionCloser& closer();
  positions::PositionSplitter& splitter();
  positions::ExpiryGuard& expiry_guard();
  WsTestServer& service() { return *_server; }
  QueueSlot& slot() { return _slot; }
  Invariants& invariants() { return *_inv; }
  LogCapture& logs() { return _logs; }
  const std::string& db_path() const { return _db_path; }
  bool engine_running() const { return _engine_up.load(); }

  // --- Market -------------------------------------------------------------
  broker::Contract spxw(double strike, const std::string& right = "C");
  void quote(const broker::Contract& contract, double bid, double ask);

  // --- Signals ------------------------------------------------------------
  // A signed service signal, fresh on the clock, for today's SPXW; overrides
  // are set before signing (e.g. {"strike", 5860}, {"quantity", 2}).
  Json make_signal(const std::string& id, const Json& overrides = Json::object());
  // Sends the frame through the service link (as the service would); returns the id.
  std::string send_signal(const Json& signal);
  std::string send_signal(const std::string& id, const Json& overrides = Json::object());
  // The frame of a signal sent before, again (a service resending it).
  void resend_signal(const std::string& signal_id);
  // The ids sent so far, in order.
  std::vector<std::string> signals_sent() const;
  // Every acknowledgement the service received so far.
  std::vector<Json> acks();
  // The last acknowledgement of a signal, if any.
  std::optional<Json> ack_of(const std::string& signal_id);
  // Waits until the signal's acknowledgement arrived.
  bool wait_ack(const std::string& signal_id);
  // Signals still running when a program stop closed the link: their
  // acknowledgement is the service's to reconcile, none will come.
  std::set<std::string> acks_lost_at_stop() const;

  // A manual trade through the queue's intake (as the manual-trade form does).
  std::string manual_trade(double strike, const std::string& right, double entry_price, int quantity);

  // --- Trade rows ---------------------------------------------------------
  std::optional<Json> trade(const std::string& signal_id);
  std::string state_of(const std::string& signal_id);  // "none" without a row
  // The open rows, and today's trades as the daily limit counts them.
  std::vector<Json> open_trades();
  int trades_today();
  // Rows adoption made of positions no open row owned (a late fill of an
  // entry given up, say), in the states today's trades count; by signal id.
  std::set<std::string> adopted_trades();
  bool wait_state(const std::string& signal_id, const std::string& state);
  // Waits (real time, generous limit) for `pred`; the clock runs meanwhile.
  bool wait_for(const std::function<bool()>& pred);
  // Waits until `seconds` of virtual time passed.
  void run_for(double seconds);

  // --- Positions: the window's entry points ----------------------------------
  positions::CloseResult close(const std::string& signal_id, const std::string& method = "market");
  // The same close on a thread of its own, as the window's button runs it; a
  // program stop lets it end against the disconnected broker.
  void close_in_background(const std::string& signal_id, const std::string& method = "market");
  positions::PartialCloseResult close_partial(const std::string& signal_id, int qty,
                                              const std::string& method = "market");
  positions::CloseAllResult close_all(bool kill_switch = false);
  // Any window action (a close, an edit, a split) on a thread of its own, as
  // the window's buttons run it; a program stop lets it end first. `done`
  // gets its result on that thread.
  void act_in_background(std::function<Json(EngineWorld&)> action, std::function<void(const Json&)> done = {});
  // The program's position editor (TP/SL edits as the window makes them).
  positions::PositionEditor& editor();
  positions::EditResult edit_tp(const std::string& signal_id, double price);
  positions::EditResult edit_sl(const std::string& signal_id, double price);
  positions::EditResult remove_tp(const std::string& signal_id);
  positions::EditResult remove_sl(const std::string& signal_id);
  positions::SplitResult split(const std::string& signal_id, const std::vector<positions::SplitPart>& parts);
  // Cancels a working entry (the position row's cancel button).
  bool cancel_signal(const std::string& signal_id);
  // A phone action: the program's phone server is started on loopback at the
  // first call, then `path` is posted with the access token over real HTTP;
  // the answer's JSON (null when none came).
  Json phone_post(const std::string& path, const Json& body);

  // --- Program and broker lifecycle -----------------------------------------
  // Builds and starts the engine (nothing when it runs), then runs recovery.
  void start_engine();
  // Tears the engine down in the orderly-shutdown order (queue stopped with
  // its executions cancelled, guard, tracker, housekeeping, bridge, link).
  void stop_engine();
  // stop_engine() then start_engine() over the same database file and exchange.
  void restart_program();
  // The program killed, not stopped: at this moment its database handles die
  // (the file stays as the kill left it), its broker and signal links are cut
  // (connects refused) and what it sends the service from here never
  // arrives; a signal with no acknowledgement by then owes none. Its threads
  // then end without the orderly waits, and connects are accepted again;
  // start_engine() builds the next run over the same file and exchange.
  void crash_program();
  // The engine's writes to the trade database fail with this SQLite code
  // (SQLITE_FULL: a full disk) until called with 0; reads go on.
  void fail_db_writes(int code);
  // Every client dropped and connects refused for `seconds` on the clock;
  // orders and positions kept. Waits until the bridge is connected again and
  // the recovery that follows the reconnect ended.
  void restart_gateway(double seconds);
  // The same restart without the wait (the wire link's gateway opens again
  // by itself at its time): the world goes on while the program reconnects.
  // recovery_runs() before the call tells when the recovery after it came.
  void begin_gateway_restart(double seconds);
  // The gateway goes away: every client dropped and the scan ports refused
  // until restore(), which waits for the reconnect and the recovery after it.
  // (Connectivity loss inside the gateway: exchange().connectivity_lost().)
  void disconnect();
  void restore();
  bool wait_connected();
  // The bridge of a running engine is connected and ready now.
  bool broker_ready() const;
  // A recovery run now, as the program runs it (one run at a time); the result.
  positions::RecoveryResult run_recovery();
  int recovery_runs() const { return _recovery_runs.load(); }
  // Waits until no recovery is running or waiting to run.
  bool wait_recovery_idle();

  // --- Invariants -----------------------------------------------------------
  // Violations the checker saw so far plus a check now.
  std::vector<std::string> violations();
  // The end-of-run check (after a recovery and a few polls, see settle()).
  std::vector<std::string> final_violations();
  // Lets the engine catch up: a recovery, then a few tracker polls.
  void settle();
  // Every order the exchange saw, one line each (for failure messages).
  std::string describe_orders();
  // Critical alerts raised (repair given up), by signal id.
  std::set<std::string> critical_alerts() const;

 private:
  // Signals of `ids` without an acknowledgement join those lost at a stop.
  void _note_acks_lost(const std::set<std::string>& ids);
  // Joins the closes still running, then lets the engine go.
  void _release_engine();
  struct Engine;
  void _build_engine();
  void _checker_loop();

  EngineWorldOptions _opt;
  LogCapture _logs;
  SimScenario _sc;
  FakeSecretStore _secrets;
  std::unique_ptr<Settings> _settings;
  std::unique_ptr<WsTestServer> _server;
  std::unique_ptr<broker::SimGateway> _gateway;
  std::string _gateway_host;
  std::shared_ptr<ProbeControl> _probe;  // the wire client's connects go to the gateway's address
  std::string _db_path;
  QueueSlot _slot;
  // Guards swapping the engine against the checker's looks at it.
  mutable std::mutex _engine_m;
  std::unique_ptr<Engine> _engine;
  std::atomic<bool> _engine_up{false};
  // The invariants' own connection to the database file, kept across restarts.
  std::unique_ptr<LocalDB> _observer;
  std::unique_ptr<Invariants> _inv;
  std::shared_ptr<WatchedDb> _db_watch;  // the file's handles under faults

  mutable std::mutex _m;
  std::vector<std::string> _sent;
  std::map<std::string, std::string> _frames;  // by signal id
  std::set<std::string> _ack_lost_at_stop;
  std::vector<std::pair<std::size_t, std::size_t>> _dead_frames;  // frames of killed programs, by index
  std::set<std::string> _alerts;
  double _tracker_started = 0.0;

  std::atomic<int> _recovery_runs{0};  // across program runs

  std::mutex _checker_m;
  std::condition_variable _checker_cv;
  std::atomic<bool> _checker_stop{false};
  std::thread _checker;
};

}  // namespace morvane::test

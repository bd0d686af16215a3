#include "engine/engine_world.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "broker/client_factory.h"
#include "broker/sim_client.h"
#include "broker/sim_gateway.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "engine/manual_trade.h"
#include "engine/signal_queue.h"
#include "foundation/settings.h"
#include "positions/expiry_guard.h"
#include "positions/position_tracker.h"
#include "signals/ws_client.h"
#include "storage/local_db.h"
#include "support/probe_client.h"
#include "support/qt_app.h"
#include "support/signed_signal.h"
#include "support/wait_until.h"
#include "support/ws_test_server.h"

namespace morvane::test {

namespace {
constexpr std::chrono::milliseconds WORLD_WAIT{60'000};
constexpr int PAPER_GATEWAY_PORT = 4002;

// 127.A.B.C of this process and world: parallel runs never share a listener.
std::string world_loopback_host() {
  static std::atomic<unsigned> worlds{0};
  const unsigned pid = static_cast<unsigned>(::getpid());
  const unsigned a = 1 + (pid / 65536 + worlds++) % 250;
  return "127." + std::to_string(a) + "." + std::to_string(pid / 256 % 256) + "." + std::to_string(pid % 256);
}
}  // namespace

// One program run: the services the program builds, and the closes the
// window's buttons started.
struct EngineWorld::Engine {
  explicit Engine(double start_epoch)
      : link_clock(VirtualClock::Options{.auto_advance = false, .start_epoch = start_epoch}) {}

  VirtualClock link_clock;  // the signal link's own, manual
  std::unique_ptr<app::Services> services;
  std::vector<std::thread> closes;
};

EngineWorld::EngineWorld(EngineWorldOptions options) : _opt(std::move(options)), _sc(_opt.clock, _opt.sim) {
  ensure_qt_app();
  const std::string root = make_temp_dir("world");
  _settings = std::make_unique<Settings>(root + "/settings", _secrets, system_clock());
  _settings->set("hmac_key", SIGNAL_KEY);
  _settings->set("device_token", "tok-world");
  _settings->set("app_version", "1.0.1");
  _settings->set("tp_enabled", true);
  _settings->set("sl_enabled", true);
  _settings->set("feature_manual_trade", true);
  // Exits a test can reach by moving the quote: +20 % and -40 % of the fill.
  _settings->set("tp_mode", "%");
  _settings->set("tp_value", 20.0);
  _settings->set("sl_mode", "%");
  _settings->set("sl_value", 40.0);
  _server = std::make_unique<WsTestServer>();
  _server->set_greeting({R"({"type": "welcome"})"});

  if (_opt.link == BrokerLink::wire) {
    // The paper gateway's own port, so the mode guard lets orders through, on
    // a loopback address of this world's own beside other runs.
    _gateway_host = world_loopback_host();
    _probe = std::make_shared<ProbeControl>();
    broker::GatewayOptions g;
    _gateway = std::make_unique<broker::SimGateway>(_sc.exchange, g);
    EXPECT_EQ(_gateway->listen(_gateway_host, PAPER_GATEWAY_PORT), PAPER_GATEWAY_PORT)
        << "cannot listen on " << _gateway_host;
    _gateway->start();
    _probe->redirect_connects(_gateway_host);
  }
  for (const auto& [k, v] : _opt.settings.items()) _settings->set(k, v);

  _db_path = root + "/data/local.db";
  _observer = std::make_unique<LocalDB>(_db_path, *_settings, _sc.clock);
  InvariantHooks hooks;
  hooks.settings = _settings.get();
  hooks.link_up = [this] {
    std::lock_guard<std::mutex> g(_engine_m);
    return _engine_up.load() && _engine && _engine->services && _engine->services->ib->is_ready();
  };
  hooks.changing = [](const std::string& id) {
    return positions::PositionCloser::close_lock_held(id) || positions::EditLocks::held(id);
  };
  hooks.critical_alerts = [this] { return critical_alerts(); };
  hooks.tracker_started_at = [this] {
    std::lock_guard<std::mutex> g(_m);
    return _tracker_started;
  };
  hooks.acks = [this] { return acks(); };
  _inv = std::make_unique<Invariants>(_sc.exchange, *_observer, _sc.clock, hooks, _opt.invariants);

  if (_opt.start) start_engine();
  if (_opt.check_continuously) _checker = std::thread([this] { _checker_loop(); });
}

EngineWorld::~EngineWorld() {
  {
    std::lock_guard<std::mutex> g(_checker_m);
    _checker_stop = true;
  }
  _checker_cv.notify_all();
  if (_checker.joinable()) _checker.join();
  stop_engine();
  if (_gateway) _gateway->stop();
  _inv.reset();
  _observer.reset();
  // WORLD_DUMP=1: the engine's log of a failed test; WORLD_DUMP=all: of every test.
  const char* dump = std::getenv("WORLD_DUMP");
  if (dump && (::testing::Test::HasFailure() || std::string(dump) == "all"))
    for (const auto& l : _logs.handler().lines()) std::fprintf(stderr, "%s\n", l.c_str());
}

LocalDB& EngineWorld::db() { return *_engine->services->db; }
IBBridge& EngineWorld::bridge() { return *_engine->services->ib; }
SignalQueue& EngineWorld::queue() { return *_engine->services->queue; }
positions::PositionTracker& EngineWorld::tracker() { return *_engine->services->tracker; }
positions::PositionCloser& EngineWorld::closer() { return *_engine->services->closer; }
positions::PositionSplitter& EngineWorld::splitter() { return *_engine->services->splitter; }
positions::ExpiryGuard& EngineWorld::expiry_guard() { return *_engine->services->expiry; }

// --- Engine lifecycle ----------------------------------------------------------------------

void EngineWorld::_build_engine() {
  Clock& clock = _sc.clock;
  auto e = std::make_unique<Engine>(clock.now());
  app::ServicesOptions o;
  o.settings = _settings.get();
  o.clock = &clock;
  o.db_path = _db_path;
  if (_opt.link == BrokerLink::wire)
    o.broker_client = [this, &clock] { return std::make_unique<ProbeClient>(broker::make_tws_client(clock), _probe); };
  else
    o.broker_client = [this] { return std::make_unique<broker::SimClient>(_sc.exchange); };
  // The paper gateway's own port, so the mode guard lets orders through.
  o.pinned_port = PAPER_GATEWAY_PORT;
  o.link.base_url = _server->base();
  o.link.device_id = [] { return std::string("dev-world"); };
  o.link.clock = &e->link_clock;
  o.link.max_tick_ms = 5;
  o.start_updater = false;  // no update service in the world
  o.queue_slot = &_slot;
  // The world has no market-data or manual trading connection: the engine
  // never needs one.
  o.make_market_data = [](MarketDataConnection::PortGetter) { return std::unique_ptr<MarketDataConnection>(); };
  o.make_manual_trade = [](equity::ManualTradeConnection::PortGetter) {
    return std::unique_ptr<equity::ManualTradeConnection>();
  };
  e->services = app::build_services(o);
  e->services->on_protection_issue = [this](const Json& row, const std::string&, const std::string&, bool gave_up) {
    if (!gave_up) return;
    std::lock_guard<std::mutex> g(_m);
    _alerts.insert(row.value("signal_id", ""));
  };
  e->services->on_recovery_done = [this](const positions::RecoveryResult&) { ++_recovery_runs; };
  {
    std::lock_guard<std::mutex> g(_engine_m);
    _engine = std::move(e);
  }
}

void EngineWorld::start_engine() {
  if (_engine_up) return;
  _build_engine();
  app::Services& s = *_engine->services;
  const int runs = _recovery_runs.load();
  s.start();
  {
    std::lock_guard<std::mutex> g(_m);
    _tracker_started = _sc.clock.now();
  }
  EXPECT_TRUE(wait_until([&] { return s.ws->is_connected(); }, WORLD_WAIT)) << "signal link did not connect";
  // A gateway that is frozen at start-up times the first connect out; the
  // bridge's reconnect loop then gets there.
  EXPECT_TRUE(wait_connected()) << "broker did not connect";
  _engine_up = true;
  // The program's first recovery (after the start or the connect) runs
  // before the world goes on.
  EXPECT_TRUE(wait_for([&] { return _recovery_runs.load() > runs; })) << "no recovery after the start";
  wait_recovery_idle();
}

void EngineWorld::stop_engine() {
  if (!_engine) return;
  {
    std::lock_guard<std::mutex> g(_engine_m);
    _engine_up = false;
  }
  Engine& e = *_engine;
  // What the queue still holds or runs when the stop begins may lose its
  // acknowledgement with the link; everything else had its own sent.
  std::set<std::string> running;
  for (const auto& id : signals_sent())
    if (e.services->queue->is_queued(id) || e.services->queue->is_running(id)) running.insert(id);
  // The program's orderly shutdown. The budget stands in for the later
  // steps' real-time waits too: an entry cancelled at shutdown finishes its
  // cancel and fill check (up to 15 s, then the dead-order check) against a
  // live broker and its acknowledgement still goes out.
  app::StopOptions stop;
  stop.queue_budget = 60.0;
  e.services->stop(stop);
  {
    // What was still running here has no acknowledgement to send any more.
    std::set<std::string> acked;
    for (const auto& a : acks()) acked.insert(a.value("signal_id", ""));
    std::lock_guard<std::mutex> g(_m);
    for (const auto& id : running)
      if (!acked.count(id)) _ack_lost_at_stop.insert(id);
  }
  for (auto& t : e.closes)
    if (t.joinable()) t.join();
  std::unique_ptr<Engine> gone;
  {
    std::lock_guard<std::mutex> g(_engine_m);
    gone = std::move(_engine);
  }
  // Executions still in flight end against the disconnected bridge.
  gone.reset();
}

void EngineWorld::restart_program() {
  stop_engine();
  start_engine();
}

bool EngineWorld::wait_connected() {
  return wait_for([&] {
    std::lock_guard<std::mutex> g(_engine_m);
    return _engine && _engine->services->ib->is_ready();
  });
}

bool EngineWorld::wait_recovery_idle() {
  if (!_engine) return true;
  app::Services& s = *_engine->services;
  return wait_for([&] { return s.recovery_idle(); });
}

positions::RecoveryResult EngineWorld::run_recovery() { return _engine->services->run_recovery_now(); }

void EngineWorld::restart_gateway(double seconds) {
  const int runs = _recovery_runs.load();
  if (_gateway) {
    _gateway->restart(seconds);
  } else {
    for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::refuse);
    _sc.exchange.drop_all_clients();
    // Not through exchange.after(): with every client gone nothing pumps the
    // exchange, so the ports would stay shut.
    run_for(seconds);
    for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::accept);
  }
  EXPECT_TRUE(wait_for([&] { return !bridge().is_ready() || _recovery_runs.load() > runs; }));
  EXPECT_TRUE(wait_connected()) << "broker did not come back after the gateway restart";
  EXPECT_TRUE(wait_for([&] { return _recovery_runs.load() > runs; })) << "no recovery after the reconnect";
  wait_recovery_idle();
}

void EngineWorld::disconnect() {
  for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::refuse);
  _sc.exchange.drop_all_clients();
  EXPECT_TRUE(wait_for([&] { return !bridge().is_ready(); }));
}

void EngineWorld::restore() {
  const int runs = _recovery_runs.load();
  for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::accept);
  EXPECT_TRUE(wait_connected());
  EXPECT_TRUE(wait_for([&] { return _recovery_runs.load() > runs; })) << "no recovery after the reconnect";
  wait_recovery_idle();
}

// --- Market and signals ----------------------------------------------------------------

broker::Contract EngineWorld::spxw(double strike, const std::string& right) { return _sc.spxw(strike, right); }

void EngineWorld::quote(const broker::Contract& contract, double bid, double ask) { _sc.quote(contract, bid, ask); }

Json EngineWorld::make_signal(const std::string& id, const Json& overrides) {
  return signed_signal(id, _sc.clock.now(), _sc.exchange.today(), SIGNAL_KEY, overrides);
}

std::string EngineWorld::send_signal(const Json& signal) {
  const std::string id = signal.value("signal_id", "");
  const std::string frame = Json{{"type", "signal"}, {"payload", signal}}.dump();
  {
    std::lock_guard<std::mutex> g(_m);
    _sent.push_back(id);
    _frames[id] = frame;
  }
  _server->send(frame);
  return id;
}

void EngineWorld::resend_signal(const std::string& signal_id) {
  std::string frame;
  {
    std::lock_guard<std::mutex> g(_m);
    auto it = _frames.find(signal_id);
    if (it == _frames.end()) return;
    frame = it->second;
  }
  _server->send(frame);
}

std::string EngineWorld::send_signal(const std::string& id, const Json& overrides) {
  return send_signal(make_signal(id, overrides));
}

std::vector<std::string> EngineWorld::signals_sent() const {
  std::lock_guard<std::mutex> g(_m);
  return _sent;
}

std::vector<Json> EngineWorld::acks() {
  std::vector<Json> out;
  for (const auto& f : _server->received()) {
    Json m = Json::parse(f, nullptr, false);
    if (m.is_object() && m.value("type", "") == "ack") out.push_back(m);
  }
  return out;
}

std::optional<Json> EngineWorld::ack_of(const std::string& signal_id) {
  std::optional<Json> last;
  for (auto& a : acks())
    if (a.value("signal_id", "") == signal_id) last = a;
  return last;
}

bool EngineWorld::wait_ack(const std::string& signal_id) {
  return wait_for([&] { return ack_of(signal_id).has_value(); });
}

std::string EngineWorld::manual_trade(double strike, const std::string& right, double entry_price, int quantity) {
  Json s = build_manual_signal(*_settings, "SPXW", right, strike, _sc.exchange.today(), entry_price, quantity,
                               "option", 120, _sc.clock);
  const std::string id = s.value("signal_id", "");
  {
    std::lock_guard<std::mutex> g(_m);
    _sent.push_back(id);
  }
  submit_manual_trade(&queue(), s);
  return id;
}

// --- Rows and waits ------------------------------------------------------------------

std::optional<Json> EngineWorld::trade(const std::string& signal_id) {
  auto r = _observer->execute_fetchone("SELECT * FROM trade_log WHERE signal_id = ?", {signal_id});
  if (!r) return std::nullopt;
  return *r;
}

std::vector<Json> EngineWorld::open_trades() { return _observer->get_open_trades(); }

int EngineWorld::trades_today() { return _observer->count_trades_today(); }

std::set<std::string> EngineWorld::adopted_trades() {
  std::set<std::string> out;
  // Adoption's ids are "recovered_" and a digest of the contract.
  const auto rows = _observer->execute_fetchall(
      "SELECT signal_id, state FROM trade_log WHERE signal_id LIKE 'recovered!_%' ESCAPE '!'");
  for (const auto& row : rows) {
    const std::string state = row.value("state", "");
    const auto& counted = trade_states::COUNTED_AS_TRADE_STATES;
    if (std::find(std::begin(counted), std::end(counted), state) != std::end(counted))
      out.insert(row.value("signal_id", ""));
  }
  return out;
}

std::string EngineWorld::state_of(const std::string& signal_id) {
  auto r = trade(signal_id);
  return r ? r->value("state", "none") : "none";
}

bool EngineWorld::wait_state(const std::string& signal_id, const std::string& state) {
  // A row that ended in another state will not reach it.
  std::string seen;
  wait_for([&] {
    seen = state_of(signal_id);
    return seen == state || ((seen == "closed" || seen == "cancelled" || seen == "rejected") && seen != state);
  });
  return seen == state;
}

bool EngineWorld::wait_for(const std::function<bool()>& pred) { return wait_until(pred, WORLD_WAIT); }

void EngineWorld::run_for(double seconds) {
  const double until = _sc.clock.now() + seconds;
  wait_for([&] { return _sc.clock.now() >= until; });
}

// --- The window's position entry points --------------------------------------------------

positions::CloseResult EngineWorld::close(const std::string& signal_id, const std::string& method) {
  return closer().close_single(signal_id, method);
}

void EngineWorld::close_in_background(const std::string& signal_id, const std::string& method) {
  Engine& e = *_engine;
  e.closes.emplace_back([closer = e.services->closer.get(), signal_id, method] { closer->close_single(signal_id, method); });
}

positions::PartialCloseResult EngineWorld::close_partial(const std::string& signal_id, int qty,
                                                         const std::string& method) {
  return closer().close_partial(signal_id, qty, method);
}

positions::CloseAllResult EngineWorld::close_all(bool kill_switch) { return closer().close_all(kill_switch); }

positions::PositionEditor& EngineWorld::editor() {
  EXPECT_TRUE(_engine->services->position_editor) << "the program built no position editor";
  return *_engine->services->position_editor;
}

positions::EditResult EngineWorld::edit_tp(const std::string& signal_id, double price) {
  return editor().update_tp(signal_id, price);
}
positions::EditResult EngineWorld::edit_sl(const std::string& signal_id, double price) {
  return editor().update_sl(signal_id, price);
}
positions::EditResult EngineWorld::remove_tp(const std::string& signal_id) {
  return editor().remove_tp(signal_id);
}
positions::EditResult EngineWorld::remove_sl(const std::string& signal_id) {
  return editor().remove_sl(signal_id);
}

positions::SplitResult EngineWorld::split(const std::string& signal_id,
                                          const std::vector<positions::SplitPart>& parts) {
  return splitter().split_position(signal_id, parts);
}

bool EngineWorld::cancel_signal(const std::string& signal_id) {
  return queue().cancel_signal_by_id(signal_id, "user_desktop");
}

// --- Invariants ------------------------------------------------------------------------

void EngineWorld::_checker_loop() {
  while (!_checker_stop) {
    {
      // A wait on the clock that the stop can cut short.
      std::unique_lock<std::mutex> lk(_checker_m);
      _sc.clock.wait_for(lk, _checker_cv, _opt.check_period_sec, [&] { return _checker_stop.load(); });
    }
    if (_checker_stop) break;
    _inv->check_now();
  }
}

std::vector<std::string> EngineWorld::violations() {
  auto now = _inv->check_now();
  auto all = _inv->seen();
  (void)now;
  return all;
}

std::string EngineWorld::describe_orders() {
  std::string out;
  for (const auto& o : _sc.exchange.orders())
    out += std::to_string(o.order.order_id) + " " + o.order.action + " " + o.order.order_type + " " +
           text::py_float(o.order.total_quantity) + " filled " + text::py_float(o.filled) + " " + o.status +
           " ref=" + o.order.order_ref + " oca=" + o.order.oca_group + " con=" + std::to_string(o.contract.con_id) +
           "\n";
  return out;
}

std::set<std::string> EngineWorld::acks_lost_at_stop() const {
  std::lock_guard<std::mutex> g(_m);
  return _ack_lost_at_stop;
}

std::vector<std::string> EngineWorld::final_violations() {
  return _inv->check_final(signals_sent(), acks_lost_at_stop());
}

void EngineWorld::settle() {
  run_recovery();
  run_for(4 * positions::POLL_INTERVAL);
}

std::set<std::string> EngineWorld::critical_alerts() const {
  std::lock_guard<std::mutex> g(_m);
  return _alerts;
}

}  // namespace morvane::test

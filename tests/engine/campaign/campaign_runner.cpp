#include "engine/campaign/campaign_runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/ib_bridge.h"
#include "broker/sim_client.h"
#include "broker/sim_exchange.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "engine/signal_queue.h"
#include "foundation/settings.h"
#include "engine/engine_world.h"

namespace morvane::test::campaign {

namespace {

constexpr const char* kRequestKinds[] = {"req_open_orders", "req_executions", "contract_details", "account_summary",
                                         ""};

// The runner's own lines in the engine's log put the run's time beside the
// engine's lines, whose stamps are the wall clock.
log::Logger& lg() {
  static log::Logger l = log::get("campaign");
  return l;
}

bool ref_has(const broker::Order& o, const std::string& part) {
  return o.order_ref.find(part) != std::string::npos;
}

// The broker's own window: its orders are the user's, never the program's,
// so no fault aimed at the program's orders takes one of them.
constexpr int WINDOW_CLIENT_ID = 0;
bool programs(const broker::Order& o) { return o.client_id != WINDOW_CLIENT_ID; }

// What the exchange's scripts report back; filled under the exchange's own
// lock, so only this leaf mutex is taken there. The runner's checker thread
// hands it on to the invariants and the exchange.
struct Pending {
  std::mutex m;
  // The scripts a fault left at the exchange act only until the calm: a
  // refusal still waiting for its exit must not land after the faults stopped.
  std::atomic<bool> armed{true};
  std::vector<std::string> refused;  // references of the exits refused
  std::vector<int> late;       // entries that fill late: their cancels must not win
  std::vector<int> all_late;   // every such entry, for the calm at the end
  void refusal(const std::string& order_ref) {
    std::lock_guard<std::mutex> g(m);
    refused.push_back(order_ref);
  }
  void late_entry(int order_id) {
    std::lock_guard<std::mutex> g(m);
    late.push_back(order_id);
    all_late.push_back(order_id);
  }
};

struct Event {
  double at = 0.0;
  int rank = 0;  // quotes before signals before faults at the same moment
  std::function<void()> apply;
  std::string what;
};

class Runner {
 public:
  explicit Runner(const FaultSchedule& s) : _s(s) {}
  ~Runner() { _stop_checker(); }

  RunResult run() {
    EngineWorldOptions opt;
    // A gateway restart needs the gateway: those runs speak the wire protocol
    // to an in-process one; the rest use the faster in-process client.
    opt.link = std::any_of(_s.faults.begin(), _s.faults.end(),
                           [](const Fault& f) { return f.kind == FaultKind::gateway_restart; })
                   ? BrokerLink::wire
                   : BrokerLink::sim;
    opt.settings = {{"entry_timeout_seconds", 60}, {"tp_enabled", _s.tp_enabled}, {"sl_enabled", _s.sl_enabled}};
    opt.sim.uncovered_sells = _s.uncovered_sells;
    // The runner's own checker: the continuous invariants, then the hand-on,
    // on one thread that exists only while the world does.
    opt.check_continuously = false;
    _world = std::make_unique<EngineWorld>(opt);
    EngineWorld& w = *_world;
    _base = w.exchange().options();
    for (const auto& c : _s.contracts) _contracts.push_back(w.spxw(c.strike, c.right));
    _start = w.clock().monotonic();
    _checker = std::thread([this, period = opt.check_period_sec] { _check_loop(period); });

    std::vector<Event> events = _timeline();
    for (auto& e : events) {
      const double wait = e.at - _elapsed();
      if (wait > 0) w.run_for(wait);
      if (!e.what.empty()) _note(e.what);
      e.apply();
    }
    const double quiet = std::max(_s.faults_end(), _s.options.duration) + 5.0 - _elapsed();
    if (quiet > 0) w.run_for(quiet);
    _calm();
    _note("faults stopped");

    // Every signal ends (an entry rests at most its time-out), then the
    // engine catches up and the books must agree.
    w.wait_connected();
    _gateway_back_by_end();
    const auto lost = w.acks_lost_at_stop();
    for (const auto& sig : _s.signals)
      if (!lost.count(sig.id) && !w.wait_ack(sig.id))
        _result.violations.push_back("no acknowledgement of " + sig.id + " by the end");
    w.wait_recovery_idle();
    w.settle();
    _note("settled");
    for (const auto& e : w.exchange().journal("report_repeated"))
      _note("order " + std::to_string(e.id) + " " + e.order.order_ref + " reported again: " + e.detail);
    // The last protection check: nothing left naked once the calm had its
    // window (the one the continuous check allows runs past the end; a late
    // fill the calm brought waits for its adoption). A long no row owns waits
    // for its adoption too when its cover is excused (a repair the faults
    // made give up): the orphan scan defers while the contract's trade was
    // touched lately.
    std::vector<std::string> naked = w.invariants().uncovered();
    bool disagree = !w.invariants().books_disagree().empty();
    const bool waited = !naked.empty() || disagree;
    const InvariantOptions windows;
    for (const double until = _elapsed() + std::max(windows.repair_window_sec, windows.orphan_window_sec);
         (!naked.empty() || disagree) && _elapsed() < until;
         naked = w.invariants().uncovered(), disagree = !w.invariants().books_disagree().empty())
      w.run_for(1.0);
    // Exits that came in that wait may fill at once (a stop already below
    // the market): the books agree only once the engine settled that too.
    if (waited && naked.empty()) w.settle();
    for (auto& v : w.violations()) _result.violations.push_back(std::move(v));
    for (auto& v : naked) _result.violations.push_back("end: " + v);
    for (auto& v : w.final_violations()) _result.violations.push_back("end: " + v);
    _check_user_closes();
    _stop_checker();
    _check_burst();
    _check_position_burst();
    for (auto& v : _burst_violations) _result.violations.push_back(std::move(v));
    _result.virtual_seconds = _elapsed();
    // A world step that failed (the broker never came back...) is a gtest
    // failure, not a violation: its log is wanted as well.
    // Kept for a passing run too: --show-run --engine-log prints it.
    _result.engine_log = w.logs().handler().lines();
    if (!_result.violations.empty() || ::testing::Test::HasFailure()) {
      _result.orders = w.describe_orders();
      // The requests a fault failed, at the run's time.
      const double began = w.clock().now() - _elapsed();
      for (const auto& e : w.exchange().journal("request_failed"))
        _result.orders += "at " + text::fixed(e.time - began, 1) + ": " + e.detail + " of client " +
                          std::to_string(e.client_id) + " failed\n";
    }
    _stop_checker();
    _windows.clear();
    _world.reset();
    return std::move(_result);
  }

 private:
  double _elapsed() { return _world->clock().monotonic() - _start; }
  void _note(const std::string& what) {
    std::lock_guard<std::mutex> g(_log_m);
    _result.log.push_back("at " + text::fixed(_elapsed(), 1) + ": " + what);
    MLOG_INFO(lg(), "at {}: {}", text::fixed(_elapsed(), 1), what);
  }

  std::vector<Event> _timeline() {
    std::vector<Event> ev;
    EngineWorld& w = *_world;
    for (const auto& q : _s.quotes) {
      ev.push_back({q.at, 0,
                    [this, q] {
                      if (!_gapped(q.contract)) _world->quote(_contracts[q.contract], q.bid, q.ask);
                    },
                    ""});
    }
    for (const auto& sig : _s.signals) {
      const auto& c = _s.contracts[sig.contract];
      Json over = {{"strike", c.strike}, {"right", c.right}, {"entry_price", sig.entry_price}};
      // Service signals are sized by the settings, so the size goes there first.
      ev.push_back({sig.at, 1,
                    [&w, sig, over] {
                      w.settings().set("default_quantity", sig.quantity);
                      w.send_signal(sig.id, over);
                    },
                    sig.describe()});
    }
    // A fault's end comes on the checker thread at its time: a step of the
    // time line that waits on the engine (a program restart) must not hold it up.
    for (const auto& f : _s.faults)
      ev.push_back({f.at, 2,
                    [this, f] {
                      _start_fault(f);
                      if (f.duration > 0 && _has_end(f.kind)) {
                        std::lock_guard<std::mutex> g(_fault_m);
                        _ends.push_back(f);
                      }
                    },
                    f.describe()});
    std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) {
      return a.at != b.at ? a.at < b.at : a.rank < b.rank;
    });
    return ev;
  }

  static bool _has_end(FaultKind k) {
    return k == FaultKind::connectivity_loss || k == FaultKind::hang_requests || k == FaultKind::partial_fills ||
           k == FaultKind::position_lag || k == FaultKind::position_reads_down || k == FaultKind::relogin_outage ||
           k == FaultKind::db_writes_fail;
  }

  void _start_fault(const Fault& f) {
    EngineWorld& w = *_world;
    broker::SimExchange& ex = w.exchange();
    // The restarts wait on the engine; the other faults only set the exchange.
    std::unique_lock<std::mutex> g(_fault_m, std::defer_lock);
    if (!_restarts(f.kind)) g.lock();
    switch (f.kind) {
      case FaultKind::drop_clients: ex.drop_all_clients(); break;
      case FaultKind::connectivity_loss:
        ++_lost;
        ex.connectivity_lost();
        break;
      case FaultKind::freeze:
        w.invariants().note_broker_stall(w.clock().now() + f.duration);
        ex.freeze_for(f.duration);
        break;
      case FaultKind::hang_requests:
        w.invariants().note_broker_stall(w.clock().now() + f.duration);
        ex.stall_requests(f.detail, true);
        break;
      case FaultKind::fail_requests:
        // A repair re-qualifies its contract first: each failed qualification
        // may cost one repair cooldown (the invariants read them off the journal).
        ex.fail_requests(f.detail, f.count, f.code, f.text);
        break;
      case FaultKind::reject_entries:
        for (int i = 0; i < f.count; ++i)
          ex.add_script({[p = &_pending](const broker::Contract&, const broker::Order& o) {
                           return p->armed && o.action == "BUY" && programs(o);
                         },
                         {{broker::OrderStep::Kind::reject, 0.0, 0.0, 0.0, f.code, f.text}}});
        break;
      case FaultKind::reject_exits: {
        // One refusal of the next exit, then one per few seconds of the window.
        const int n = std::max(1, static_cast<int>(f.duration / 8.0));
        Pending* p = &_pending;
        for (int i = 0; i < n; ++i)
          ex.add_script({[p, part = f.detail](const broker::Contract&, const broker::Order& o) {
                           if (!p->armed || o.action != "SELL" || !ref_has(o, part)) return false;
                           p->refusal(o.order_ref);
                           return true;
                         },
                         {{broker::OrderStep::Kind::reject, 0.0, 0.0, 0.0, f.code, f.text}}});
        break;
      }
      case FaultKind::partial_fills: {
        // The next entry of more than one fills one contract at once and the rest only from
        // the market after the window (or never, if it times out first).
        ex.add_script({[p = &_pending](const broker::Contract&, const broker::Order& o) {
                         return p->armed && o.action == "BUY" && o.total_quantity > 1.0 && programs(o);
                       },
                       {{broker::OrderStep::Kind::fill, 0.5, 1.0, 0.0, 0, ""},
                        {broker::OrderStep::Kind::match, f.duration, 0.0, 0.0, 0, ""}}});
        _tune([&](broker::SimOptions& o) {
          o.fill_lot = 1.0;
          o.fill_interval = std::max(5.0, f.duration / 2.0);
        });
        break;
      }
      case FaultKind::fill_races_cancel: {
        auto working = ex.working_orders();
        std::erase_if(working, [](const broker::SimOrderView& v) { return v.client_id == WINDOW_CLIENT_ID; });
        if (working.empty()) break;
        for (const auto& v : working) ex.set_cancel_latency(v.order.order_id, f.duration);
        const int target = working[static_cast<std::size_t>(f.count) % working.size()].order.order_id;
        ex.after(f.duration / 2.0, [target](broker::SimExchange& e) {
          auto v = e.order(target);
          if (v && v->status != "Filled" && v->status != "Cancelled" && v->status != "ApiCancelled" &&
              v->status != "Inactive" && v->order.total_quantity > v->filled)
            e.fill_order(target, v->order.total_quantity - v->filled);
        });
        break;
      }
      case FaultKind::late_fill: {
        Pending* p = &_pending;
        ex.add_script({[p](const broker::Contract&, const broker::Order& o) {
                         if (!p->armed || o.action != "BUY" || !programs(o)) return false;
                         p->late_entry(o.order_id);
                         return true;
                       },
                       {{broker::OrderStep::Kind::fill, f.duration, 0.0, 0.0, 0, ""}}});
        break;
      }
      case FaultKind::position_lag: {
        _tune([&](broker::SimOptions& o) { o.position_lag = f.duration; });
        break;
      }
      case FaultKind::failed_position_reads: ex.fail_position_reads(f.count); break;
      case FaultKind::position_reads_down:
        if (_reads_down++ == 0) {
          ex.fail_position_reads(1 << 30);
          _world->invariants().set_positions_readable(false);
        }
        break;
      case FaultKind::program_restart:
        _signals_landed();
        w.restart_program();
        break;
      case FaultKind::program_crash:
        _signals_landed();
        w.crash_program();
        w.start_engine();
        break;
      case FaultKind::order_ids_reused: _order_ids_reused(f); break;
      case FaultKind::client_id_taken: _client_id_taken(f); break;
      case FaultKind::user_in_window: _user_in_window(f); break;
      case FaultKind::db_writes_fail: w.fail_db_writes(f.code); break;
      case FaultKind::user_during_fault: _user_during_fault(f); break;
      case FaultKind::user_window_order: _user_window_order(f); break;
      case FaultKind::gateway_restart: _gateway_restart(f); break;
      case FaultKind::resend_signal:
        for (int i = 0; i < f.count; ++i) w.resend_signal(f.detail);
        break;
      case FaultKind::signal_burst: _burst(f); break;
      case FaultKind::position_burst: _position_burst(f); break;
      case FaultKind::reentry_cancel:
        g.unlock();
        _reentry_cancel(f);
        break;
      case FaultKind::duplicate_exec:
      case FaultKind::corrected_exec:
      case FaultKind::stale_status: _report_again(f); break;
      case FaultKind::stop_limit_gap: _stop_limit_gap(f); break;
      case FaultKind::relogin_outage: _relogin_outage(f); break;
      case FaultKind::clock_jump: _clock_jump(f); break;
      case FaultKind::restart_resend: _restart_resend(f); break;
    }
  }

  // --- Gateway restarts ------------------------------------------------------------

  // Under _fault_m: every client dropped and connects refused for the
  // fault's time; the timeline goes on while the program reconnects.
  void _gateway_restart(const Fault& f) {
    _gateway_down.push_back({f.at, _elapsed() + f.duration, -1});
    _world->begin_gateway_restart(f.duration);
  }

  // Under _fault_m (checker thread): a restart whose connects are accepted
  // again is back once the bridge is ready, and done once a recovery ended
  // after that (the program runs one after every connect).
  void _watch_gateway_back() {
    for (auto it = _gateway_down.begin(); it != _gateway_down.end();) {
      if (it->ready_runs < 0) {
        if (_elapsed() >= it->open_at && _world->broker_ready()) {
          it->ready_runs = _world->recovery_runs();
          _note("broker back after the gateway restart at " + text::fixed(it->at, 1));
        }
        ++it;
      } else if (_world->recovery_runs() > it->ready_runs) {
        _note("recovery after the gateway restart at " + text::fixed(it->at, 1));
        it = _gateway_down.erase(it);
      } else {
        ++it;
      }
    }
  }

  // After the calm: every restart's reconnect and recovery came, if late.
  void _gateway_back_by_end() {
    EngineWorld& w = *_world;
    std::vector<GatewayDown> down;
    {
      std::lock_guard<std::mutex> g(_fault_m);
      down.swap(_gateway_down);
    }
    for (auto& d : down) {
      const std::string at = text::fixed(d.at, 1);
      if (d.ready_runs < 0) {
        if (!w.wait_connected()) {
          _result.violations.push_back("broker did not come back after the gateway restart at " + at);
          continue;
        }
        d.ready_runs = w.recovery_runs();
        _note("broker back after the gateway restart at " + at + " (after the calm)");
      }
      if (!w.wait_for([&] { return w.recovery_runs() > d.ready_runs; }))
        _result.violations.push_back("no recovery after the reconnect that followed the gateway restart at " + at);
    }
  }

  // --- Broker reports and outages ---------------------------------------------------

  // Under _fault_m: the order of the signal the fault aims at (its entry, or
  // an exit side) reports again once it fills.
  void _report_again(const Fault& f) {
    std::string side = f.text, status;
    if (const auto bar = side.find('|'); bar != std::string::npos) {
      status = side.substr(bar + 1);
      side = side.substr(0, bar);
    }
    const bool entry = side == "entry";
    const std::string ref = entry ? text::first_chars(f.detail, 20) : text::first_chars(f.detail, 16) + side;
    broker::OrderStep step;
    step.kind = f.kind == FaultKind::duplicate_exec   ? broker::OrderStep::Kind::repeat_exec
                : f.kind == FaultKind::corrected_exec ? broker::OrderStep::Kind::correct_exec
                                                      : broker::OrderStep::Kind::stale_status;
    step.delay = f.duration;
    step.text = status;
    const std::vector<broker::OrderStep> steps(static_cast<std::size_t>(std::max(1, f.count)), step);
    _world->exchange().add_script({[p = &_pending, entry, ref](const broker::Contract&, const broker::Order& o) {
                                     if (!p->armed || o.action != (entry ? "BUY" : "SELL")) return false;
                                     return entry ? o.order_ref == ref : o.order_ref.rfind(ref, 0) == 0;
                                   },
                                   steps});
  }

  // Quotes of a contract the schedule leaves alone while its market gaps.
  bool _gapped(int contract) {
    std::lock_guard<std::mutex> g(_gap_m);
    return _gaps.count(contract) > 0;
  }

  // Under _fault_m: the market of a contract whose stop-limit works gaps past
  // the stop and its limit: the stop triggers and cannot fill, the long stays.
  // With no stop-limit working yet, the checker tries again for two minutes.
  void _stop_limit_gap(const Fault& f) {
    if (!_gap_now(f)) {
      _gap_waiting.push_back(f);
      _note("no stop-limit working to gap through yet");
    }
  }

  // Under _fault_m (checker thread): faults still waiting for what they act
  // on, tried again until two minutes after they were due.
  template <class Now>
  void _retry_waiting(std::vector<Fault>& waiting, Now now, const std::string& given_up) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (_elapsed() > it->at + 120.0) {
        _note(given_up + " by " + text::fixed(it->at + 120.0, 1));
        it = waiting.erase(it);
      } else if (now(*it)) {
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Under _fault_m (checker thread): gaps still waiting for a stop-limit.
  void _retry_gaps() {
    _retry_waiting(_gap_waiting, [this](const Fault& f) { return _gap_now(f); }, "no stop-limit to gap through");
  }

  bool _gap_now(const Fault& f) {
    broker::SimExchange& ex = _world->exchange();
    for (const auto& v : ex.working_orders()) {
      if (v.order.action != "SELL" || v.order.order_type != "STP LMT") continue;
      for (std::size_t c = 0; c < _contracts.size(); ++c) {
        if (_contracts[c].con_id != v.contract.con_id) continue;
        const double bid = std::max(0.05, std::round((std::min(v.order.lmt_price, v.order.aux_price) - 0.15) * 20.0) / 20.0);
        {
          std::lock_guard<std::mutex> g(_gap_m);
          _gaps.insert(static_cast<int>(c));
        }
        _world->quote(_contracts[c], bid, bid + 0.10);
        _gap_of[f.at] = static_cast<int>(c);
        _note("gap on contract #" + std::to_string(c) + " to " + text::py_float(bid) + " past stop " +
              std::to_string(v.order.order_id) + " (" + text::py_float(v.order.aux_price) + "/" +
              text::py_float(v.order.lmt_price) + ")");
        // The gap lasts its time from now.
        Fault end = f;
        end.duration = _elapsed() - f.at + f.duration;
        _ends.push_back(end);
        return true;
      }
    }
    return false;
  }

  // Under _fault_m: the gateway's nightly re-login: 1100, connects refused
  // for a while (the clients dropped), and 1102 once it is back.
  void _relogin_outage(const Fault& f) {
    broker::SimExchange& ex = _world->exchange();
    ++_lost;
    ex.connectivity_lost();
    if (f.count <= 0) return;
    ++_refusing;
    for (int p : SCAN_ORDER) ex.set_port(p, broker::PortMode::refuse);
    ex.drop_all_clients();
    Fault ports = f;
    ports.duration = std::min<double>(f.count, f.duration);
    ports.detail = "ports";
    _ends.push_back(ports);
  }

  // Under _fault_m: the wall clock steps ahead, or back below zero; the
  // monotonic one runs on.
  void _clock_jump(const Fault& f) {
    VirtualClock& clock = _world->clock();
    _world->invariants().jump_clock(f.duration, [&clock, by = f.duration] { clock.set_now(clock.now() + by); });
  }

  // A program restart, then a signal's frame again: the service resends what
  // it holds unacknowledged or lost, and the new link remembers no id.
  void _restart_resend(const Fault& f) {
    _signals_landed();
    EngineWorld& w = *_world;
    w.restart_program();
    _note("resending " + f.detail + " (its trade " + w.state_of(f.detail) + ")");
    for (int i = 0; i < f.count; ++i) w.resend_signal(f.detail);
  }

  // The faults that restart the program wait on the engine, so they run
  // without the faults' lock.
  static bool _restarts(FaultKind k) {
    return k == FaultKind::program_restart || k == FaultKind::program_crash ||
           k == FaultKind::order_ids_reused || k == FaultKind::client_id_taken || k == FaultKind::restart_resend;
  }

  // A restart after which the broker's next id lies below ids the program
  // used before (the gateway's sequence reset): an id the program sends
  // again would be taken as a change of its old order.
  void _order_ids_reused(const Fault& f) {
    EngineWorld& w = *_world;
    _signals_landed();
    w.stop_engine();
    int top = 0;
    for (const auto& o : w.exchange().orders()) top = std::max(top, o.order.order_id);
    const int next = std::max(1, top * f.count / 100);
    w.exchange().set_next_order_id(next);
    _note("broker's next order id " + std::to_string(next) + ", " + std::to_string(top) + " used");
    w.start_engine();
  }

  // A restart while another client holds the program's client id: its
  // connects are refused as the broker refuses a client id in use, until
  // that client leaves (on the checker thread, so the start's wait sees it).
  void _client_id_taken(const Fault& f) {
    EngineWorld& w = *_world;
    _signals_landed();
    w.stop_engine();
    const int id = static_cast<int>(value::read_whole(w.settings().get("ib_client_id", 10)).value_or(10));
    {
      std::lock_guard<std::mutex> g(_fault_m);
      _intruder = std::make_unique<broker::SimClient>(w.exchange());
      const auto st = _intruder->connect("127.0.0.1", 4002, id, 10.0);
      _note("client " + std::to_string(id) + " taken by another connection: " + (st.ok() ? "connected" : st.error().text));
      Fault end = f;
      end.at = _elapsed();
      _ends.push_back(end);
    }
    w.start_engine();
  }

  // A monitored trade with a working exit and a long behind it.
  struct Monitored {
    Json row;
    std::string sid;
    broker::Contract contract;
    std::optional<broker::SimOrderView> tp, sl;
  };
  // The first such trade, `preferred`'s if it is one; `min_qty`: its fill
  // and the long behind it at least that.
  std::optional<Monitored> _monitored(const std::string& preferred = "", int min_qty = 1) {
    EngineWorld& w = *_world;
    broker::SimExchange& ex = w.exchange();
    std::optional<Monitored> first;
    for (const auto& row : w.open_trades()) {
      if (row.value("state", "") != "monitoring") continue;
      if (value::read_whole(row.value("fill_qty", Json())).value_or(0) < min_qty) continue;
      auto live = [&](const char* key) -> std::optional<broker::SimOrderView> {
        const int id = static_cast<int>(value::read_whole(row.value(key, Json())).value_or(0));
        auto v = id > 0 ? ex.order(id) : std::nullopt;
        if (v && !broker::is_final_status(v->status)) return v;
        return std::nullopt;
      };
      Monitored m{row, row.value("signal_id", ""), {}, live("tp_order_id"), live("sl_order_id")};
      if (!m.tp && !m.sl) continue;
      m.contract = m.tp ? m.tp->contract : m.sl->contract;
      if (ex.position(m.contract) < std::max(1, min_qty)) continue;
      if (m.sid == preferred) return m;
      if (!first) first = std::move(m);
    }
    return first;
  }

  // A user changes a monitored trade in the broker's own window: cancels
  // its stop, moves its take-profit, or closes its position there.
  void _user_in_window(const Fault& f) {
    broker::SimExchange& ex = _world->exchange();
    auto m = _monitored();
    if (!m) {
      _note("no monitored trade for the user's " + f.detail);
      return;
    }
    std::string act = f.detail;
    if (act == "cancel_sl" && !m->sl) act = "move_tp";
    if (act == "move_tp" && !m->tp) act = "cancel_sl";
    if (act == "cancel_sl") {
      ex.cancel_order_at_exchange(m->sl->order.order_id);
    } else if (act == "move_tp") {
      // On the option grid, as the window takes only such prices.
      const double p = m->tp->order.lmt_price * 1.1;
      const double tick = p < 3.0 ? 0.05 : 0.10;
      ex.modify_order_at_exchange(m->tp->order.order_id, std::round(p / tick) * tick);
    } else {
      // The brackets come down before the sale, as the window's close does:
      // the tracker takes a position its exits still sell for present. The
      // window sells the contract's whole position, so every bracket on it
      // goes (a split's other part too), not only this trade's.
      for (const auto& v : ex.working_orders())
        if (v.order.action == "SELL" && v.contract.con_id == m->contract.con_id)
          ex.cancel_order_at_exchange(v.order.order_id);
      ex.external_close(EngineWorld::ACCOUNT, m->contract);
    }
    _note("the user's " + act + " on " + m->sid);
  }

  // Under _fault_m: an order of the user's own in the broker's window, on a
  // client of its own that the program never sees. The invariants learn of
  // each, so they hold the engine to its own orders and excuse what the user
  // did (the long a part sold there took from the trade's row).
  void _user_window_order(const Fault& f) {
    EngineWorld& w = *_world;
    broker::SimExchange& ex = w.exchange();
    const bool sell_part = f.detail == "sell_part";
    auto m = _monitored(f.text, sell_part ? f.count + 1 : 1);
    if (!m) {
      _note("no monitored trade for the user's " + f.detail + " in the broker's window");
      return;
    }
    broker::Client* window = _window_client();
    if (!window) return;
    const int k = std::max(1, f.count);
    broker::Order o;
    // The window's ids are its own (below zero, as the broker shows orders
    // made by hand), so none takes an id from the program's sequence.
    o.order_id = -(++_window_orders);
    o.account = EngineWorld::ACCOUNT;
    o.total_quantity = k;
    o.tif = "DAY";
    std::string what;
    if (sell_part) {
      // A part of the trade, only while the contract holds just what its
      // rows own: beside a stray long (a late fill not adopted yet) the
      // sale could be either's, and the exits cut below would leave that
      // long naked behind rows that own all that is left.
      double owned = 0.0;
      for (const auto& row : w.open_trades())
        if (value::read_number(row.value("strike", Json())) == value::read_number(m->row.value("strike", Json())) &&
            row.value("right", "") == m->row.value("right", "") && row.value("expiry", "") == m->row.value("expiry", ""))
          owned += static_cast<double>(value::read_whole(row.value("fill_qty", Json())).value_or(0));
      // Cut off from the exchange the sale waits there, and the exits cut
      // for it would leave the whole long short of cover all that while.
      if (_lost > 0) {
        _note("the user's sale of " + std::to_string(k) + " of " + m->sid +
              " left: the broker is cut off from the exchange");
        return;
      }
      const double held = ex.position(m->contract);
      if (std::fabs(held - owned) > 1e-9) {
        _note("the user's sale of " + std::to_string(k) + " of " + m->sid + " left: the contract holds " +
              text::py_float(held) + ", its open rows own " + text::py_float(owned));
        return;
      }
      // The trade's exits shrink by the part first, so together they never
      // sell more than is left; an exit that cannot shrink leaves it unsold.
      for (const auto& exit : {m->tp, m->sl})
        if (exit && exit->order.total_quantity - exit->filled <= k) {
          _note("the user's sale of " + std::to_string(k) + " of " + m->sid + " left: its exit " +
                std::to_string(exit->order.order_id) + " has too little left to shrink");
          return;
        }
      for (const auto& exit : {m->tp, m->sl})
        if (exit) ex.resize_order_at_exchange(exit->order.order_id, exit->order.total_quantity - k);
      o.action = "SELL";
      o.order_type = "MKT";
      what = "sale of " + std::to_string(k) + " of " + m->sid + " (its exits cut by " + std::to_string(k) + ")";
    } else if (f.detail == "far_sell") {
      const double ask = ex.quote(m->contract).ask;
      o.action = "SELL";
      o.order_type = "LMT";
      o.lmt_price = std::max(20.0, std::round((std::isfinite(ask) ? ask : 0.0) * 30.0) / 10.0);
      o.total_quantity = 1;
      what = "SELL limit at " + text::py_float(o.lmt_price) + " beside " + m->sid;
    } else {
      // The broker refuses a BUY while a SELL of the contract works.
      for (const auto& v : ex.working_orders())
        if (v.order.action == "SELL" && v.contract.con_id == m->contract.con_id)
          ex.cancel_order_at_exchange(v.order.order_id);
      o.action = "BUY";
      o.order_type = "MKT";
      what = "purchase of " + std::to_string(k) + " more beside " + m->sid + " (the contract's SELLs taken down)";
    }
    // Known as the user's before it reaches the exchange: the checker thread
    // looks at the book while the placement is still on its way back.
    w.invariants().note_user_order(o.order_id);
    auto placed = window->place_order(m->contract, o);
    if (!placed.ok()) {
      _note("the user's " + what + " in the broker's window failed: " + placed.error().text);
      return;
    }
    const int id = placed.value()->order().order_id;
    if (id != o.order_id) w.invariants().note_user_order(id);
    _note("the user's " + what + " in the broker's window: order " + std::to_string(id));
  }

  // Under _fault_m: the broker's own window, connected again after a drop.
  broker::Client* _window_client() {
    if (!_windows.empty() && _windows.back()->is_connected()) return _windows.back().get();
    EngineWorld& w = *_world;
    w.invariants().note_user_client(WINDOW_CLIENT_ID);
    auto c = std::make_unique<broker::SimClient>(w.exchange());
    const auto st = c->connect("127.0.0.1", 4002, WINDOW_CLIENT_ID, 10.0);
    if (!st.ok()) {
      _note("the broker's window could not connect: " + st.error().text);
      return nullptr;
    }
    // Earlier windows stay, so no order of theirs loses its client.
    _windows.push_back(std::move(c));
    return _windows.back().get();
  }

  // Under _fault_m: the program's window acts on a monitored trade (on a
  // thread of its own, as its buttons do) while the broker is frozen or its
  // connectivity lost. A close that reports success must end with the
  // trade closed and none of its orders working (checked at the end).
  void _user_during_fault(const Fault& f) {
    EngineWorld& w = *_world;
    broker::SimExchange& ex = w.exchange();
    auto m = _monitored();
    if (!m) {
      _note("no monitored trade for the window's " + f.detail);
      return;
    }
    if (f.count == 0) {
      w.invariants().note_broker_stall(w.clock().now() + f.duration);
      ex.freeze_for(f.duration);
    } else {
      ++_lost;
      ex.connectivity_lost();
      Fault end = f;
      end.kind = FaultKind::connectivity_loss;
      end.at = _elapsed();
      end.data_lost = false;
      _ends.push_back(end);
    }
    const std::string sid = m->sid;
    const double qty = value::read_number(m->row.value("fill_qty", Json())).value_or(0.0);
    std::string act = f.detail;
    if (act == "split" && qty < 2) act = "close";
    if (act == "edit_tp" && !m->tp) act = "edit_sl";
    if (act == "edit_sl" && !m->sl) act = "close";
    _note("the window's " + act + " on " + sid + " begins");
    std::function<Json(EngineWorld&)> action;
    if (act == "close") {
      action = [sid](EngineWorld& world) { return world.closer().close_single(sid, "market"); };
    } else if (act == "edit_tp") {
      const double price = std::round(m->tp->order.lmt_price * 1.05 * 20.0) / 20.0 + 0.05;
      action = [sid, price](EngineWorld& world) { return world.editor().update_tp(sid, price); };
    } else if (act == "edit_sl") {
      const double price = std::max(0.05, std::round(m->sl->order.aux_price * 0.9 * 20.0) / 20.0);
      action = [sid, price](EngineWorld& world) { return world.editor().update_sl(sid, price); };
    } else {
      const int first = static_cast<int>(qty) / 2;
      const std::vector<positions::SplitPart> parts = {Json{{"qty", first}},
                                                       Json{{"qty", static_cast<int>(qty) - first}}};
      action = [sid, parts](EngineWorld& world) { return world.splitter().split_position(sid, parts); };
    }
    w.act_in_background(action, [this, sid, act](const Json& r) {
      const bool ok = r.is_object() && value::truthy(r.value("success", Json(false)));
      _note("the window's " + act + " on " + sid + (ok ? " succeeded" : " failed: " + r.dump()));
      if (act == "close" && ok) {
        std::lock_guard<std::mutex> g(_log_m);
        _closed_by_user.push_back(sid);
      }
    });
  }

  // A close the window reported done left the trade closed and none of
  // its orders working.
  void _check_user_closes() {
    std::vector<std::string> closed;
    {
      std::lock_guard<std::mutex> g(_log_m);
      closed = _closed_by_user;
    }
    EngineWorld& w = *_world;
    for (const auto& sid : closed) {
      const std::string state = w.state_of(sid);
      if (state != "closed") _result.violations.push_back("end: " + sid + " closed by the user is " + state);
      const std::string prefix = text::first_chars(sid, 16) + "_";
      for (const auto& o : w.exchange().working_orders())
        if (o.order.order_ref.rfind(prefix, 0) == 0)
          _result.violations.push_back("end: " + sid + " closed by the user keeps working order " +
                                       std::to_string(o.order.order_id));
    }
  }

  // A frame still on the wire when the link stops is the service's to
  // resend, which the test service does not: every sent signal lands first.
  void _signals_landed() {
    EngineWorld& w = *_world;
    w.wait_for([&w] {
      for (const auto& id : w.signals_sent())
        if (w.state_of(id) == "none" && !w.ack_of(id)) return false;
      return true;
    });
  }

  // The ask of a contract at a moment of the run, as the quotes set it.
  double _ask(int contract, double at) const {
    double ask = 0.0;
    for (const auto& q : _s.quotes)
      if (q.contract == contract && q.at <= at) ask = q.ask;
    return ask;
  }
  double _spread(int contract, double at) const {
    double spread = 0.10;
    for (const auto& q : _s.quotes)
      if (q.contract == contract && q.at <= at) spread = q.ask - q.bid;
    return spread;
  }

  // The daily limit one above today's trades, then three signals at once, on
  // contracts of their own (nothing holds them, so only the limit refuses):
  // today's trades never pass it (checked on every clock step from here).
  // Once the burst's signals ended the limit goes back to what it was, so the
  // signals and faults after the burst still land.
  void _burst(const Fault& f) {
    EngineWorld& w = *_world;
    // Signals admitted under the old limit may not count yet.
    int before = w.trades_today();
    for (const auto& id : w.signals_sent())
      if (w.queue().is_queued(id) || w.queue().is_running(id)) ++before;
    const int limit = std::clamp(before + 1, 1, 100);
    const int prior = static_cast<int>(value::read_whole(w.settings().get("max_daily_trades", 100)).value_or(100));
    std::vector<std::string> ids;
    for (int c = 0; c < 3; ++c)
      ids.push_back("b" + std::to_string(c + 1) + "-" + text::fixed(f.at, 0) + "-seed-" + std::to_string(_s.seed));
    {
      std::lock_guard<std::mutex> g(_burst_m);
      _burst_ids = ids;
      _limit_before = std::max(prior, limit);
      _adopted_before = w.adopted_trades();
    }
    w.settings().set("max_daily_trades", limit);
    w.settings().set("default_quantity", 1);
    _burst_limit = limit;
    for (int c = 0; c < 3; ++c) {
      const double strike = 5870.0 + 5.0 * c;
      w.quote(w.spxw(strike, "C"), 2.00, 2.10);
      w.send_signal(ids[static_cast<std::size_t>(c)], {{"strike", strike}, {"right", "C"}, {"entry_price", 2.15}});
    }
  }

  // Checker thread: today's trades against the limit the burst set; the
  // limit lifted once each burst signal was answered (or its answer lost to
  // a program stop). A position adopted since the burst began (the late fill
  // of an entry given up before it) was no signal the limit could refuse: it
  // counts as a trade, but not against the queue.
  void _check_burst() {
    const int limit = _burst_limit.load();
    if (limit == 0) return;
    if (!_burst_reported) {
      const int trades = _world->trades_today();
      if (trades > limit) {
        int adopted = 0;
        {
          std::lock_guard<std::mutex> g(_burst_m);
          for (const auto& id : _world->adopted_trades()) adopted += _adopted_before.count(id) ? 0 : 1;
        }
        if (trades - adopted > limit) {
          _burst_reported = true;
          std::lock_guard<std::mutex> g(_log_m);
          _burst_violations.push_back(std::to_string(trades) + " trades today (" + std::to_string(adopted) +
                                      " adopted since the burst), above the daily limit " + std::to_string(limit));
        } else if (!_adoption_noted) {
          _adoption_noted = true;
          _note(std::to_string(trades) + " trades today over the limit " + std::to_string(limit) + ", " +
                std::to_string(adopted) + " of them adopted since the burst");
        }
      }
    }
    std::vector<std::string> ids;
    int prior = 0;
    {
      std::lock_guard<std::mutex> g(_burst_m);
      ids = _burst_ids;
      prior = _limit_before;
    }
    if (ids.empty()) return;
    const auto lost = _world->acks_lost_at_stop();
    for (const auto& id : ids)
      if (!lost.count(id) && !_world->ack_of(id)) return;
    {
      std::lock_guard<std::mutex> g(_burst_m);
      if (_burst_ids != ids) return;  // a later burst set its own
      _burst_ids.clear();
      // The check above ran under the burst's limit; from here the old one holds.
      _burst_limit = prior;
      _world->settings().set("max_daily_trades", prior);
    }
    _note("daily limit back to " + std::to_string(prior) + " after the burst");
  }

  // Open rows a signal's admission counts: adopted positions and split parts
  // since the burst began were no signal the limit could refuse.
  int _open_signal_positions(const std::set<std::string>& adopted_before) {
    int n = 0;
    const auto adopted = _world->adopted_trades();
    for (const auto& row : _world->open_trades()) {
      const std::string state = row.value("state", "");
      const std::string id = row.value("signal_id", "");
      const auto& open = trade_states::OPEN_POSITION_STATES;
      if (std::find(std::begin(open), std::end(open), state) == std::end(open)) continue;
      if (adopted.count(id) && !adopted_before.count(id)) continue;
      if (!row.value("parent_signal_id", Json()).is_null() && !row.value("parent_signal_id", std::string()).empty())
        continue;
      ++n;
    }
    return n;
  }

  // Under _fault_m: the open-position limit one above what is open and what
  // the queue still holds or runs, then three signals at once on contracts
  // nothing holds: open positions never pass it, those already open in the
  // database counted. With nothing open yet, the checker waits up to two
  // minutes for a position, so rows already open take part.
  void _position_burst(const Fault& f) {
    if (!_position_burst_now(f)) {
      _pos_burst_waiting.push_back(f);
      _note("no open position for the position burst yet");
    }
  }

  // Under _fault_m (checker thread).
  void _retry_position_bursts() {
    _retry_waiting(_pos_burst_waiting, [this](const Fault& f) { return _position_burst_now(f); },
                   "no open position for the position burst");
  }

  bool _position_burst_now(const Fault& f) {
    EngineWorld& w = *_world;
    if (!w.engine_running() || _pos_limit.load() != 0) return false;
    std::set<std::string> adopted_before;
    int open = 0;
    try {
      adopted_before = w.adopted_trades();
      open = _open_signal_positions({});
    } catch (const std::exception& e) {
      _note(std::string("position burst: trade log unreadable: ") + e.what());
      return false;
    }
    if (open == 0) return false;
    int in_flight = 0;
    for (const auto& id : w.signals_sent())
      if (w.queue().is_queued(id) || w.queue().is_running(id)) ++in_flight;
    const int limit = open + in_flight + 1;
    const int prior =
        static_cast<int>(value::read_whole(w.settings().get("max_open_positions", 30)).value_or(30));
    std::vector<std::string> ids;
    for (int c = 0; c < 3; ++c)
      ids.push_back("p" + std::to_string(c + 1) + "-" + text::fixed(f.at, 0) + "-seed-" + std::to_string(_s.seed));
    {
      std::lock_guard<std::mutex> g(_burst_m);
      _pos_burst_ids = ids;
      _pos_limit_before = std::max(prior, limit);
      _pos_adopted_before = adopted_before;
    }
    w.settings().set("max_open_positions", limit);
    w.settings().set("default_quantity", 1);
    _pos_limit = limit;
    _note("open-position limit " + std::to_string(limit) + " (" + std::to_string(open) + " open, " +
          std::to_string(in_flight) + " in flight), then three signals");
    for (int c = 0; c < 3; ++c) {
      const double strike = 5900.0 + 5.0 * c;
      w.quote(w.spxw(strike, "C"), 2.00, 2.10);
      w.send_signal(ids[static_cast<std::size_t>(c)], {{"strike", strike}, {"right", "C"}, {"entry_price", 2.15}});
    }
    return true;
  }

  // Checker thread: open positions against the limit the position burst set,
  // lifted once each of its signals was answered (or its answer lost).
  void _check_position_burst() {
    const int limit = _pos_limit.load();
    if (limit == 0) return;
    std::set<std::string> adopted_before;
    std::vector<std::string> ids;
    int prior = 0;
    {
      std::lock_guard<std::mutex> g(_burst_m);
      adopted_before = _pos_adopted_before;
      ids = _pos_burst_ids;
      prior = _pos_limit_before;
    }
    if (!_pos_reported) {
      int open = 0;
      try {
        open = _open_signal_positions(adopted_before);
      } catch (const std::exception&) {
        open = 0;  // read again at the next check
      }
      if (open > limit) {
        _pos_reported = true;
        std::lock_guard<std::mutex> g(_log_m);
        _burst_violations.push_back(std::to_string(open) + " open positions, above the open-position limit " +
                                    std::to_string(limit));
      }
    }
    if (ids.empty()) return;
    const auto lost = _world->acks_lost_at_stop();
    for (const auto& id : ids)
      if (!lost.count(id) && !_world->ack_of(id)) return;
    {
      std::lock_guard<std::mutex> g(_burst_m);
      if (_pos_burst_ids != ids) return;
      _pos_burst_ids.clear();
      _pos_limit = 0;
      _world->settings().set("max_open_positions", prior);
    }
    _note("open-position limit back to " + std::to_string(prior) + " after the position burst");
  }

  // A manual re-entry on a contract a monitored trade holds, its balance
  // check held up, cancelled meanwhile: the sibling keeps its exits.
  void _reentry_cancel(const Fault& f) {
    EngineWorld& w = *_world;
    broker::SimExchange& ex = w.exchange();
    std::optional<Json> sibling;
    std::vector<int> exits;
    for (const auto& row : w.open_trades()) {
      if (row.value("state", "") != "monitoring" || !row.value("parent_signal_id", Json()).is_null()) continue;
      std::vector<int> live;
      for (const char* k : {"tp_order_id", "sl_order_id"}) {
        const int id = static_cast<int>(value::read_whole(row.value(k, Json())).value_or(0));
        auto v = id > 0 ? ex.order(id) : std::nullopt;
        if (v && !broker::is_final_status(v->status)) live.push_back(id);
      }
      if (live.empty()) continue;
      sibling = row;
      exits = live;
      break;
    }
    if (!sibling) {
      _note("no monitored trade to re-enter");
      return;
    }
    const std::string sib = sibling->value("signal_id", "");
    int contract = -1;
    for (std::size_t c = 0; c < _s.contracts.size(); ++c)
      if (std::fabs(_s.contracts[c].strike - value::read_number((*sibling)["strike"]).value_or(0.0)) < 1e-6)
        contract = static_cast<int>(c);
    if (contract < 0) return;
    const auto& k = _s.contracts[static_cast<std::size_t>(contract)];
    bool held_up = false;
    {
      std::lock_guard<std::mutex> g(_fault_m);
      held_up = std::any_of(_ends.begin(), _ends.end(), [](const Fault& e) {
        return e.kind == FaultKind::hang_requests && e.detail == "account_summary";
      });
      ex.stall_requests("account_summary", true);
    }
    // The program's account values come from its subscription, so a stall
    // alone holds nothing up: the gateway starts the subscription over (as
    // after a re-login) and the balance check must ask, and wait.
    // Counted, not timed: the wall clock may step back meanwhile.
    const int taken_in = ex.count("account_summary_restarted");
    const int restarts = ex.restart_account_subscriptions();
    // With no subscription to start over (the bridge between connects) the
    // read cannot be held: the cancel comes at once, as the check begins.
    const bool held_read = restarts > 0 && w.wait_for([&] {
      return ex.count("account_summary_restarted") >= taken_in + restarts;
    });
    const int reads = ex.count("account_summary");
    const std::string id = w.manual_trade(k.strike, k.right == "C" ? "CALL" : "PUT", _ask(contract, f.at) + 0.05, 1);
    _note("re-entry " + id + " beside " + sib);
    auto ended = [&] {
      const std::string st = w.state_of(id);
      return st == "cancelled" || st == "rejected" || st == "closed" || w.ack_of(id).has_value();
    };
    w.wait_for([&] { return w.state_of(id) == "balance_check" || ended(); });
    // The cancel lands while the balance read is held at the exchange.
    if (held_read)
      w.wait_for([&] { return w.state_of(id) != "balance_check" || ex.count("account_summary") > reads; });
    const double cancelled_at = w.clock().now();
    // A cancel the queue did not take (the trade already ended, or not yet
    // running) leaves an ordinary re-entry, which re-places its siblings' exits.
    const bool read_out = ex.count("account_summary") > reads;
    const bool accepted = w.state_of(id) == "balance_check" && w.cancel_signal(id);
    {
      std::lock_guard<std::mutex> g(_fault_m);
      if (!held_up) ex.stall_requests("account_summary", false);
    }
    w.wait_for([&] { return ended() && !w.queue().is_running(id); });
    _note("re-entry " + id +
          (accepted ? std::string(" cancelled during its balance check") + (read_out ? " (its read held)" : "")
                    : std::string(" ran on")) +
          ", now " +
          w.state_of(id));
    if (!accepted) return;
    // A cancel that came once the siblings' suspension had begun is the
    // re-entry's to undo (it restores them); one before must touch nothing.
    const auto lines = w.logs().handler().lines();
    const std::string id8 = text::id8(id);
    auto first = [&](const std::string& part) {
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos) return i;
      return lines.size();
    };
    if (first("Re-entry " + id8 + ": suspending") < first("Cancel requested for " + id8)) return;
    for (const auto& c : ex.journal("cancel_order"))
      if (c.time >= cancelled_at && std::find(exits.begin(), exits.end(), c.id) != exits.end())
        _result.violations.push_back("cancelled re-entry " + id + " took down exit " + std::to_string(c.id) + " of " +
                                     sib);
  }

  // Checker thread: the ends whose time came.
  void _apply_due_ends() {
    std::lock_guard<std::mutex> g(_fault_m);
    for (auto it = _ends.begin(); it != _ends.end();) {
      if (it->at + it->duration > _elapsed()) {
        ++it;
        continue;
      }
      _note(std::string("end of ") + fault_name(it->kind));
      _end_fault(*it);
      it = _ends.erase(it);
    }
  }

  // Under _fault_m.
  void _end_fault(const Fault& f) {
    broker::SimExchange& ex = _world->exchange();
    switch (f.kind) {
      case FaultKind::connectivity_loss:
        if (--_lost == 0) ex.connectivity_restored(f.data_lost);
        break;
      case FaultKind::hang_requests: ex.stall_requests(f.detail, false); break;
      case FaultKind::position_reads_down:
        if (--_reads_down == 0) {
          ex.fail_position_reads(0);
          _world->invariants().set_positions_readable(true);
        }
        break;
      case FaultKind::partial_fills: {
        _tune([&](broker::SimOptions& o) {
          o.fill_lot = _base.fill_lot;
          o.fill_interval = _base.fill_interval;
        });
        break;
      }
      case FaultKind::position_lag: {
        _tune([&](broker::SimOptions& o) { o.position_lag = _base.position_lag; });
        break;
      }
      case FaultKind::stop_limit_gap: {
        auto it = _gap_of.find(f.at);
        if (it == _gap_of.end()) break;
        {
          std::lock_guard<std::mutex> g(_gap_m);
          _gaps.erase(it->second);
        }
        // The market comes back where the schedule has it now.
        const double ask = _ask(it->second, _elapsed());
        _world->quote(_contracts[static_cast<std::size_t>(it->second)], ask - _spread(it->second, _elapsed()), ask);
        _gap_of.erase(it);
        break;
      }
      case FaultKind::relogin_outage:
        if (f.detail == "ports") {
          if (--_refusing == 0)
            for (int p : SCAN_ORDER) ex.set_port(p, broker::PortMode::accept);
        } else if (--_lost == 0) {
          ex.connectivity_restored(false);
        }
        break;
      case FaultKind::client_id_taken: _intruder.reset(); break;
      case FaultKind::db_writes_fail: _world->fail_db_writes(0); break;
      default: break;
    }
  }

  void _tune(const std::function<void(broker::SimOptions&)>& change) {
    auto o = _world->exchange().options();
    change(o);
    _world->exchange().set_options(o);
  }

  // Everything back to a sound broker, so the end state can settle.
  void _calm() {
    std::lock_guard<std::mutex> faults(_fault_m);
    _ends.clear();
    _intruder.reset();
    _world->fail_db_writes(0);
    broker::SimExchange& ex = _world->exchange();
    ex.unfreeze();
    if (_lost > 0) {
      _lost = 0;
      ex.connectivity_restored(false);
    }
    for (const char* k : kRequestKinds) ex.stall_requests(k, false);
    ex.fail_position_reads(0);
    _world->invariants().set_positions_readable(true);
    ex.clear_rejections();
    ex.clear_repeated_reports();
    _pending.armed = false;
    if (_refusing > 0) {
      _refusing = 0;
      for (int p : SCAN_ORDER) ex.set_port(p, broker::PortMode::accept);
    }
    for (const auto& [at, c] : _gap_of) {
      const double ask = _ask(c, _elapsed());
      _world->quote(_contracts[static_cast<std::size_t>(c)], ask - _spread(c, _elapsed()), ask);
    }
    _gap_of.clear();
    _gap_waiting.clear();
    {
      std::lock_guard<std::mutex> g(_gap_m);
      _gaps.clear();
    }
    ex.set_options(_base);
    // A late fill still to come would land after the faults stopped, even
    // after the end check: it comes now, so the engine settles with it.
    std::vector<int> late;
    {
      std::lock_guard<std::mutex> g(_pending.m);
      late = _pending.all_late;
    }
    for (int id : late) {
      auto v = ex.order(id);
      if (v && !broker::is_final_status(v->status) && v->order.total_quantity > v->filled)
        ex.fill_order(id, v->order.total_quantity - v->filled);
    }
  }

  void _check_loop(double period) {
    while (!_checker_stop) {
      {
        // A wait on the clock that the stop can cut short.
        std::unique_lock<std::mutex> lk(_checker_m);
        _world->clock().wait_for(lk, _checker_cv, period, [&] { return _checker_stop.load(); });
      }
      if (_checker_stop) break;
      for (const auto& v : _world->invariants().check_now())
        if (_reported.insert(v).second) MLOG_WARNING(lg(), "at {}: violation: {}", text::fixed(_elapsed(), 1), v);
      if (_elapsed() >= _next_mark) {
        MLOG_INFO(lg(), "at {}", text::fixed(_elapsed(), 1));
        _next_mark = _elapsed() + 5.0;
      }
      _hand_on();
      {
        std::lock_guard<std::mutex> g(_fault_m);
        _retry_gaps();
        _retry_position_bursts();
      }
      _apply_due_ends();
      {
        std::lock_guard<std::mutex> g(_fault_m);
        _watch_gateway_back();
      }
      _check_burst();
      _check_position_burst();
    }
  }

  void _stop_checker() {
    {
      std::lock_guard<std::mutex> g(_checker_m);
      _checker_stop = true;
    }
    _checker_cv.notify_all();
    if (_checker.joinable()) _checker.join();
  }

  // Checker thread: refusals widen the naked window, late entries keep their
  // cancels pending until their fill comes.
  void _hand_on() {
    std::vector<std::string> refused;
    std::vector<int> late;
    {
      std::lock_guard<std::mutex> g(_pending.m);
      refused.swap(_pending.refused);
      late.swap(_pending.late);
    }
    for (const auto& r : refused) _world->invariants().note_refusal(r);
    for (int id : late) _world->exchange().set_cancel_latency(id, 1e9);
  }

  const FaultSchedule& _s;
  std::unique_ptr<EngineWorld> _world;
  broker::SimOptions _base;
  std::vector<broker::Contract> _contracts;
  double _start = 0.0;
  std::mutex _fault_m;  // the faults' state below, and the exchange's settings they change
  std::vector<Fault> _ends;  // faults whose end is still to come
  std::mutex _log_m;
  std::atomic<int> _pos_limit{0};  // the open-position limit while a position burst runs
  std::vector<std::string> _pos_burst_ids;
  int _pos_limit_before = 0;
  std::set<std::string> _pos_adopted_before;
  bool _pos_reported = false;
  std::vector<Fault> _pos_burst_waiting;  // under _fault_m
  std::atomic<int> _burst_limit{0};  // the daily limit today's trades are held to since a burst
  std::mutex _burst_m;
  std::vector<std::string> _burst_ids;  // a burst's signals not yet all answered
  int _limit_before = 0;                // the limit before the burst
  std::set<std::string> _adopted_before;  // adopted rows that counted already when the burst began
  bool _burst_reported = false;       // checker thread (main once it stopped)
  bool _adoption_noted = false;       // ... and the same
  std::vector<std::string> _burst_violations;
  int _lost = 0;        // connectivity losses still open
  int _refusing = 0;    // re-login outages still refusing connects
  std::map<double, int> _gap_of;  // a gap's contract, by its fault's time (under _fault_m)
  std::vector<Fault> _gap_waiting;  // gaps waiting for a stop-limit (under _fault_m)
  std::mutex _gap_m;
  std::set<int> _gaps;  // contracts whose market gaps
  int _reads_down = 0;  // position-read outages still open
  struct GatewayDown {
    double at = 0.0;       // the restart's time in the run
    double open_at = 0.0;  // connects accepted again from here
    int ready_runs = -1;   // recoveries run when the bridge was seen ready again (-1: not yet)
  };
  std::vector<GatewayDown> _gateway_down;  // restarts whose reconnect or recovery is to come (under _fault_m)
  std::unique_ptr<broker::SimClient> _intruder;  // another client on the program's client id
  // The broker's own window (the user's orders; under _fault_m, kept until the world goes).
  std::vector<std::unique_ptr<broker::SimClient>> _windows;
  int _window_orders = 0;
  std::vector<std::string> _closed_by_user;       // closes the window reported done (under _log_m)
  Pending _pending;
  RunResult _result;
  std::mutex _checker_m;
  std::condition_variable _checker_cv;
  std::atomic<bool> _checker_stop{false};
  std::set<std::string> _reported;  // checker thread only
  double _next_mark = 0.0;
  std::thread _checker;
};

}  // namespace

std::string replay_command(const std::string& program, std::uint64_t seed, bool concurrency_heavy, bool extra_faults) {
  return program + " --seed " + std::to_string(seed) + (concurrency_heavy ? " --heavy" : "") +
         (extra_faults ? " --extra-faults" : "");
}

RunResult run_schedule(const FaultSchedule& schedule) {
  Runner r(schedule);
  RunResult out = r.run();
  out.seed = schedule.seed;
  return out;
}

std::string failure_report(const FaultSchedule& schedule, const RunResult& result, const std::string& program,
                           bool with_engine_log) {
  std::ostringstream o;
  o << "campaign seed " << schedule.seed << " failed; replay: "
    << replay_command(program, schedule.seed, schedule.options.concurrency_heavy, schedule.options.extra_faults) << "\n";
  o << "violations:\n";
  for (const auto& v : result.violations) o << "  " << v << "\n";
  o << "run:\n";
  for (const auto& l : result.log) o << "  " << l << "\n";
  o << schedule.describe();
  o << "orders at the end, and the requests a fault failed:\n" << result.orders;
  if (with_engine_log) {
    o << "engine log:\n";
    for (const auto& l : result.engine_log) o << "  " << l << "\n";
  }
  return o.str();
}

}  // namespace morvane::test::campaign

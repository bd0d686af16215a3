#include "engine/campaign/campaign_runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "broker/sim_exchange.h"
#include "common/logging.h"
#include "common/text_format.h"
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

// What the exchange's scripts report back; filled under the exchange's own
// lock, so only this leaf mutex is taken there. The runner's checker thread
// hands it on to the invariants and the exchange.
struct Pending {
  std::mutex m;
  std::vector<long> refused;   // con ids whose exit was refused
  std::vector<int> late;       // entries that fill late: their cancels must not win
  std::vector<int> all_late;   // every such entry, for the calm at the end
  void refusal(long con_id) {
    std::lock_guard<std::mutex> g(m);
    refused.push_back(con_id);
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
    const auto lost = w.acks_lost_at_stop();
    for (const auto& sig : _s.signals)
      if (!lost.count(sig.id) && !w.wait_ack(sig.id))
        _result.violations.push_back("no acknowledgement of " + sig.id + " by the end");
    w.wait_recovery_idle();
    w.settle();
    _note("settled");
    for (auto& v : w.violations()) _result.violations.push_back(std::move(v));
    for (auto& v : w.final_violations()) _result.violations.push_back("end: " + v);
    _result.virtual_seconds = _elapsed();
    // A world step that failed (the broker never came back...) is a gtest
    // failure, not a violation: its log is wanted as well.
    if (!_result.violations.empty() || ::testing::Test::HasFailure()) _result.engine_log = w.logs().handler().lines();
    _stop_checker();
    _world.reset();
    return std::move(_result);
  }

 private:
  double _elapsed() { return _world->clock().monotonic() - _start; }
  void _note(const std::string& what) {
    _result.log.push_back("at " + text::fixed(_elapsed(), 1) + ": " + what);
    MLOG_INFO(lg(), "at {}: {}", text::fixed(_elapsed(), 1), what);
  }

  std::vector<Event> _timeline() {
    std::vector<Event> ev;
    EngineWorld& w = *_world;
    for (const auto& q : _s.quotes) {
      ev.push_back({q.at, 0, [this, q] { _world->quote(_contracts[q.contract], q.bid, q.ask); }, ""});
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
    for (const auto& f : _s.faults) {
      ev.push_back({f.at, 2, [this, f] { _start_fault(f); }, f.describe()});
      if (f.duration > 0 && _has_end(f.kind))
        ev.push_back({f.at + f.duration, 2, [this, f] { _end_fault(f); },
                      std::string("end of ") + fault_name(f.kind)});
    }
    std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) {
      return a.at != b.at ? a.at < b.at : a.rank < b.rank;
    });
    return ev;
  }

  static bool _has_end(FaultKind k) {
    return k == FaultKind::connectivity_loss || k == FaultKind::hang_requests || k == FaultKind::partial_fills ||
           k == FaultKind::position_lag || k == FaultKind::position_reads_down;
  }

  void _start_fault(const Fault& f) {
    EngineWorld& w = *_world;
    broker::SimExchange& ex = w.exchange();
    switch (f.kind) {
      case FaultKind::drop_clients: ex.drop_all_clients(); break;
      case FaultKind::connectivity_loss:
        ++_lost;
        ex.connectivity_lost();
        break;
      case FaultKind::freeze: ex.freeze_for(f.duration); break;
      case FaultKind::hang_requests: ex.stall_requests(f.detail, true); break;
      case FaultKind::fail_requests:
        ex.fail_requests(f.detail, f.count, f.code, f.text);
        // A repair re-qualifies its contract first: each failed qualification
        // may cost one repair cooldown, as a refused exit does.
        if (f.detail == "contract_details")
          for (const auto& c : _contracts)
            for (int i = 0; i < f.count; ++i) w.invariants().note_refusal(c.con_id);
        break;
      case FaultKind::reject_entries:
        for (int i = 0; i < f.count; ++i)
          ex.add_script({[](const broker::Contract&, const broker::Order& o) { return o.action == "BUY"; },
                         {{broker::OrderStep::Kind::reject, 0.0, 0.0, 0.0, f.code, f.text}}});
        break;
      case FaultKind::reject_exits: {
        // One refusal of the next exit, then one per few seconds of the window.
        const int n = std::max(1, static_cast<int>(f.duration / 8.0));
        Pending* p = &_pending;
        for (int i = 0; i < n; ++i)
          ex.add_script({[p, part = f.detail](const broker::Contract& c, const broker::Order& o) {
                           if (o.action != "SELL" || !ref_has(o, part)) return false;
                           p->refusal(c.con_id);
                           return true;
                         },
                         {{broker::OrderStep::Kind::reject, 0.0, 0.0, 0.0, f.code, f.text}}});
        break;
      }
      case FaultKind::partial_fills: {
        // The next entry of more than one fills one contract at once and the rest only from
        // the market after the window (or never, if it times out first).
        ex.add_script({[](const broker::Contract&, const broker::Order& o) {
                         return o.action == "BUY" && o.total_quantity > 1.0;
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
                         if (o.action != "BUY") return false;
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
        // A frame still on the wire when the link stops is the service's to
        // resend, which the test service does not: let every sent signal land first.
        w.wait_for([&w] {
          for (const auto& id : w.signals_sent())
            if (w.state_of(id) == "none" && !w.ack_of(id)) return false;
          return true;
        });
        w.restart_program();
        break;
      case FaultKind::gateway_restart: w.restart_gateway(f.duration); break;
    }
  }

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
    std::vector<long> refused;
    std::vector<int> late;
    {
      std::lock_guard<std::mutex> g(_pending.m);
      refused.swap(_pending.refused);
      late.swap(_pending.late);
    }
    for (long c : refused) _world->invariants().note_refusal(c);
    for (int id : late) _world->exchange().set_cancel_latency(id, 1e9);
  }

  const FaultSchedule& _s;
  std::unique_ptr<EngineWorld> _world;
  broker::SimOptions _base;
  std::vector<broker::Contract> _contracts;
  double _start = 0.0;
  int _lost = 0;        // connectivity losses still open
  int _reads_down = 0;  // position-read outages still open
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

std::string replay_command(const std::string& program, std::uint64_t seed, bool concurrency_heavy) {
  return program + " --seed " + std::to_string(seed) + (concurrency_heavy ? " --heavy" : "");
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
    << replay_command(program, schedule.seed, schedule.options.concurrency_heavy) << "\n";
  o << "violations:\n";
  for (const auto& v : result.violations) o << "  " << v << "\n";
  o << "run:\n";
  for (const auto& l : result.log) o << "  " << l << "\n";
  o << schedule.describe();
  if (with_engine_log) {
    o << "engine log:\n";
    for (const auto& l : result.engine_log) o << "  " << l << "\n";
  }
  return o.str();
}

}  // namespace morvane::test::campaign

#include "engine/campaign/fault_schedule.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "broker/errors.h"
#include "common/text_format.h"

namespace morvane::test::campaign {

namespace err = broker::err;

double Draw::unit() { return static_cast<double>(_engine() >> 11) * 0x1.0p-53; }
double Draw::between(double lo, double hi) { return lo + (hi - lo) * unit(); }
int Draw::whole(int lo, int hi) {
  const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
  return lo + static_cast<int>(_engine() % span);
}

const char* fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::drop_clients: return "drop_clients";
    case FaultKind::connectivity_loss: return "connectivity_loss";
    case FaultKind::freeze: return "freeze";
    case FaultKind::hang_requests: return "hang_requests";
    case FaultKind::fail_requests: return "fail_requests";
    case FaultKind::reject_entries: return "reject_entries";
    case FaultKind::reject_exits: return "reject_exits";
    case FaultKind::partial_fills: return "partial_fills";
    case FaultKind::fill_races_cancel: return "fill_races_cancel";
    case FaultKind::late_fill: return "late_fill";
    case FaultKind::position_lag: return "position_lag";
    case FaultKind::failed_position_reads: return "failed_position_reads";
    case FaultKind::position_reads_down: return "position_reads_down";
    case FaultKind::program_restart: return "program_restart";
    case FaultKind::gateway_restart: return "gateway_restart";
    case FaultKind::resend_signal: return "resend_signal";
    case FaultKind::signal_burst: return "signal_burst";
    case FaultKind::position_burst: return "position_burst";
    case FaultKind::reentry_cancel: return "reentry_cancel";
    case FaultKind::duplicate_exec: return "duplicate_exec";
    case FaultKind::corrected_exec: return "corrected_exec";
    case FaultKind::stale_status: return "stale_status";
    case FaultKind::stop_limit_gap: return "stop_limit_gap";
    case FaultKind::relogin_outage: return "relogin_outage";
    case FaultKind::clock_jump: return "clock_jump";
    case FaultKind::restart_resend: return "restart_resend";
    case FaultKind::program_crash: return "program_crash";
    case FaultKind::order_ids_reused: return "order_ids_reused";
    case FaultKind::client_id_taken: return "client_id_taken";
    case FaultKind::user_in_window: return "user_in_window";
    case FaultKind::db_writes_fail: return "db_writes_fail";
    case FaultKind::user_during_fault: return "user_during_fault";
    case FaultKind::user_window_order: return "user_window_order";
  }
  return "?";
}

namespace {

// One row of the fixed distribution: how often a fault is drawn (plain and
// concurrency-heavy runs) and the range of its duration and count.
struct FaultRow {
  FaultKind kind;
  int weight;
  int heavy_weight;
  double min_duration, max_duration;
  int min_count, max_count;
};

constexpr FaultRow kTable[] = {
    {FaultKind::drop_clients, 8, 14, 0, 0, 0, 0},
    {FaultKind::connectivity_loss, 8, 6, 3, 40, 0, 0},
    {FaultKind::freeze, 6, 4, 1, 20, 0, 0},
    {FaultKind::hang_requests, 5, 3, 3, 30, 0, 0},
    {FaultKind::fail_requests, 5, 3, 0, 0, 1, 3},
    {FaultKind::reject_entries, 7, 3, 0, 0, 1, 2},
    {FaultKind::reject_exits, 7, 4, 2, 25, 0, 0},
    {FaultKind::partial_fills, 8, 6, 20, 120, 0, 0},
    {FaultKind::fill_races_cancel, 7, 12, 0.3, 3, 0, 0},
    {FaultKind::late_fill, 6, 8, 20, 200, 0, 0},
    {FaultKind::position_lag, 6, 4, 1, 15, 0, 0},
    {FaultKind::failed_position_reads, 7, 4, 0, 0, 1, 4},
    {FaultKind::position_reads_down, 4, 2, 30, 150, 0, 0},
    {FaultKind::program_restart, 7, 14, 0, 0, 0, 0},
    {FaultKind::gateway_restart, 4, 8, 2, 30, 0, 0},
};

struct Refusal {
  int code;
  const char* text;
};
// Order refusals as the broker words them.
constexpr Refusal kRefusals[] = {
    {err::REJECTED, err::GENERIC_REJECT_TEXT},
    {err::REJECTED, err::UNCOVERED_TEXT},
    {err::PRICE_VARIATION, err::PRICE_VARIATION_TEXT},
    {err::VALIDATION, err::BAD_QUANTITY_TEXT},
    {err::CANCELLED, err::CANCELLED_TEXT},
};
constexpr const char* kRequestKinds[] = {"req_open_orders", "req_executions", "contract_details", "account_summary"};
constexpr const char* kExitSuffixes[] = {"_tp", "_sl", ""};

double tick(double price) { return std::round(price * 20.0) / 20.0; }

Fault draw_fault(Draw& d, const ScheduleOptions& opt, double at) {
  int total = 0;
  for (const auto& row : kTable) total += opt.concurrency_heavy ? row.heavy_weight : row.weight;
  int pick = d.whole(0, total - 1);
  const FaultRow* row = &kTable[0];
  for (const auto& r : kTable) {
    const int w = opt.concurrency_heavy ? r.heavy_weight : r.weight;
    if (pick < w) {
      row = &r;
      break;
    }
    pick -= w;
  }
  Fault f;
  f.at = at;
  f.kind = row->kind;
  f.duration = row->max_duration > 0 ? std::round(d.between(row->min_duration, row->max_duration) * 10.0) / 10.0 : 0.0;
  f.count = row->max_count > 0 ? d.whole(row->min_count, row->max_count) : 0;
  switch (f.kind) {
    case FaultKind::connectivity_loss: f.data_lost = d.chance(0.5); break;
    case FaultKind::fill_races_cancel: f.count = d.whole(1, 6); break;
    case FaultKind::hang_requests:
    case FaultKind::fail_requests: {
      f.detail = kRequestKinds[d.whole(0, static_cast<int>(std::size(kRequestKinds)) - 1)];
      f.code = f.kind == FaultKind::fail_requests ? (d.chance(0.5) ? err::PACING : err::NOT_CONNECTED) : 0;
      f.text = f.code == err::PACING ? err::PACING_TEXT : f.code ? err::NOT_CONNECTED_TEXT : "";
      break;
    }
    case FaultKind::reject_entries:
    case FaultKind::reject_exits: {
      const auto& r = kRefusals[d.whole(0, static_cast<int>(std::size(kRefusals)) - 1)];
      f.code = r.code;
      f.text = r.text;
      if (f.kind == FaultKind::reject_exits)
        f.detail = kExitSuffixes[d.whole(0, static_cast<int>(std::size(kExitSuffixes)) - 1)];
      if (f.kind == FaultKind::reject_exits && f.detail.empty()) f.detail = "_tp";
      break;
    }
    default: break;
  }
  return f;
}

// The broker's reports and outages, from a stream of their own: each aimed
// at a signal's orders (the script waits for them by reference), a held
// trade's stop, or a moment trades are live.
void draw_broker_reports(FaultSchedule& s, std::uint64_t seed) {
  if (s.signals.empty()) return;
  Draw r(seed ^ 0x5EED'0A00ULL);
  const double run = s.options.duration;
  auto signal = [&]() -> const SignalPlan& {
    return s.signals[static_cast<std::size_t>(r.whole(0, static_cast<int>(s.signals.size()) - 1))];
  };
  // A signal whose entry goes out: no signal shortly before it trades its
  // contract (the queue refuses a contract held). Any signal when none is.
  std::vector<const SignalPlan*> placed;
  for (const auto& sig : s.signals)
    if (std::none_of(s.signals.begin(), s.signals.end(), [&](const SignalPlan& o) {
          return &o != &sig && o.contract == sig.contract && o.at <= sig.at && o.at > sig.at - 240.0;
        }))
      placed.push_back(&sig);
  auto entry_signal = [&]() -> const SignalPlan& {
    if (placed.empty()) return signal();
    return *placed[static_cast<std::size_t>(r.whole(0, static_cast<int>(placed.size()) - 1))];
  };
  auto at = [](double t) { return std::round(std::max(0.5, t) * 10.0) / 10.0; };
  // An order of the signal: its entry, or an exit its trade places.
  auto aim = [&](Fault& f, const SignalPlan& sig) {
    f.detail = sig.id;
    const double side = r.unit();
    f.text = side < 0.7 ? "entry" : side < 0.85 ? "_tp" : "_sl";
    if (f.text == "_tp" && !s.tp_enabled) f.text = "entry";
    if (f.text == "_sl" && !s.sl_enabled) f.text = "entry";
    f.at = at(sig.at - 0.5);
  };
  if (r.chance(0.5)) {
    Fault f;
    f.kind = FaultKind::duplicate_exec;
    aim(f, entry_signal());
    f.count = r.chance(0.3) ? 2 : 1;
    f.duration = std::round((r.chance(0.7) ? r.between(0.0, 0.5) : r.between(0.5, 2.0)) * 100.0) / 100.0;
    s.faults.push_back(f);
  }
  if (r.chance(0.5)) {
    Fault f;
    f.kind = FaultKind::corrected_exec;
    aim(f, entry_signal());
    // Mostly right behind the fill, while the engine still reads it.
    f.duration = std::round((r.chance(0.7) ? r.between(0.0, 0.5) : r.between(0.5, 5.0)) * 100.0) / 100.0;
    s.faults.push_back(f);
  }
  if (r.chance(0.5)) {
    Fault f;
    f.kind = FaultKind::stale_status;
    aim(f, entry_signal());
    // Just behind the fill (out of order), or an old status replayed late.
    f.duration = std::round((r.chance(0.5) ? r.between(0.05, 1.0) : r.between(5.0, 40.0)) * 10.0) / 10.0;
    f.text = f.text + (r.chance(0.7) ? "|Submitted" : "|PreSubmitted");
    s.faults.push_back(f);
  }
  if (s.sl_enabled && r.chance(0.4)) {
    Fault f;
    f.kind = FaultKind::stop_limit_gap;
    f.at = at(entry_signal().at + r.between(15.0, 60.0));
    f.duration = std::round(r.between(5.0, 30.0) * 10.0) / 10.0;
    s.faults.push_back(f);
  }
  if (r.chance(0.3)) {
    Fault f;
    f.kind = FaultKind::relogin_outage;
    f.at = at(r.between(30.0, run * 0.6));
    f.duration = std::round(r.between(90.0, 240.0) * 10.0) / 10.0;
    f.count = r.chance(0.5) ? r.whole(10, 60) : 0;
    s.faults.push_back(f);
  }
  if (r.chance(0.3)) {
    Fault f;
    f.kind = FaultKind::clock_jump;
    f.at = at(r.between(20.0, run * 0.8));
    f.duration = std::round(r.between(2.0, 90.0) * 10.0) / 10.0;
    s.faults.push_back(f);
  }
  if (r.chance(0.4)) {
    // Within the signal's age limit, so only the engine's own checks stand
    // between the frame and a second entry.
    const SignalPlan& sig = signal();
    Fault f;
    f.kind = FaultKind::restart_resend;
    f.at = at(sig.at + r.between(20.0, 90.0));
    f.detail = sig.id;
    f.count = r.chance(0.3) ? 2 : 1;
    s.faults.push_back(f);
  }
}

// Faults of the program itself and of its user, from a stream of their own.
void draw_program_faults(FaultSchedule& s, Draw d) {
  const double span = s.options.duration;
  if (d.chance(0.5)) {
    Fault f;
    f.kind = FaultKind::program_crash;
    f.at = std::round(d.between(20.0, span * 0.8) * 10.0) / 10.0;
    s.faults.push_back(f);
  }
  // Restarts whose broker side collides with what the program used before.
  if (d.chance(0.4)) {
    Fault f;
    f.kind = FaultKind::order_ids_reused;
    f.at = std::round(d.between(60.0, span * 0.8) * 10.0) / 10.0;
    f.count = d.chance(0.3) ? 1 : d.whole(20, 90);
    s.faults.push_back(f);
  }
  if (d.chance(0.3)) {
    Fault f;
    f.kind = FaultKind::client_id_taken;
    f.at = std::round(d.between(20.0, span * 0.8) * 10.0) / 10.0;
    f.duration = std::round(d.between(5.0, 60.0) * 10.0) / 10.0;
    s.faults.push_back(f);
  }
  // A user acting on a trade in the broker's own window, once or twice.
  constexpr const char* kUserActs[] = {"cancel_sl", "move_tp", "close_all"};
  for (int i = 0, n = d.chance(0.7) ? d.whole(1, 2) : 0; i < n; ++i) {
    Fault f;
    f.kind = FaultKind::user_in_window;
    f.at = std::round(d.between(40.0, span * 0.8) * 10.0) / 10.0;
    f.detail = kUserActs[d.whole(0, static_cast<int>(std::size(kUserActs)) - 1)];
    s.faults.push_back(f);
  }
  // The disk full, or failing, under the trade database for a while.
  if (d.chance(0.4)) {
    Fault f;
    f.kind = FaultKind::db_writes_fail;
    f.at = std::round(d.between(20.0, span * 0.75) * 10.0) / 10.0;
    f.duration = std::round(d.between(3.0, 60.0) * 10.0) / 10.0;
    f.code = d.chance(0.6) ? 13 : 778;  // SQLITE_FULL, SQLITE_IOERR_WRITE
    s.faults.push_back(f);
  }
  // The window's own actions while the broker is away.
  constexpr const char* kWindowActs[] = {"close", "edit_tp", "edit_sl", "split"};
  for (int i = 0, n = d.chance(0.7) ? d.whole(1, 2) : 0; i < n; ++i) {
    Fault f;
    f.kind = FaultKind::user_during_fault;
    f.at = std::round(d.between(40.0, span * 0.8) * 10.0) / 10.0;
    f.detail = kWindowActs[d.whole(0, static_cast<int>(std::size(kWindowActs)) - 1)];
    f.count = d.whole(0, 1);
    f.duration = std::round(d.between(2.0, 20.0) * 10.0) / 10.0;
    s.faults.push_back(f);
  }
}

// Orders a user places in the broker's own window, from a stream of their
// own: a part of a trade sold there (its exits cut by that part first, so
// they never sell more than is held), a SELL limit far above the market, or
// more of a held contract bought (its SELLs taken down first: the broker
// refuses a BUY while a SELL of the contract works). Each aims at a signal's
// trade a while after its entry; a part sold aims at one of several contracts.
void draw_window_orders(FaultSchedule& s, Draw d) {
  if (s.signals.empty() || !d.chance(0.6)) return;
  for (int i = 0, n = d.whole(1, 2); i < n; ++i) {
    Fault f;
    f.kind = FaultKind::user_window_order;
    const double act = d.unit();
    f.detail = act < 0.45 ? "sell_part" : act < 0.7 ? "far_sell" : "buy_more";
    std::vector<const SignalPlan*> pool;
    for (const auto& sig : s.signals)
      if (f.detail != "sell_part" || sig.quantity > 1) pool.push_back(&sig);
    if (pool.empty()) {
      f.detail = "far_sell";
      for (const auto& sig : s.signals) pool.push_back(&sig);
    }
    const SignalPlan& sig = *pool[static_cast<std::size_t>(d.whole(0, static_cast<int>(pool.size()) - 1))];
    f.text = sig.id;
    f.at = std::round(std::min(sig.at + d.between(25.0, 120.0), s.options.duration * 0.9) * 10.0) / 10.0;
    f.count = f.detail == "sell_part" ? d.whole(1, sig.quantity - 1) : f.detail == "buy_more" ? d.whole(1, 2) : 1;
    s.faults.push_back(f);
  }
}

// The wall clock stepped back, from a stream of its own: a time sync after
// drift, or a zone the user set right. A few seconds to a few minutes, the
// monotonic clock running on; half of the steps come while a signal's entry
// or exits are being worked, the rest anywhere in the run.
void draw_clock_steps_back(FaultSchedule& s, Draw d) {
  if (s.signals.empty() || !d.chance(0.6)) return;
  for (int i = 0, n = d.chance(0.25) ? 2 : 1; i < n; ++i) {
    Fault f;
    f.kind = FaultKind::clock_jump;
    const auto& sig = s.signals[static_cast<std::size_t>(d.whole(0, static_cast<int>(s.signals.size()) - 1))];
    const double at = d.chance(0.5) ? sig.at + d.between(0.5, 25.0) : d.between(20.0, s.options.duration * 0.8);
    f.at = std::round(std::min(at, s.options.duration * 0.85) * 10.0) / 10.0;
    f.duration = -std::round((d.chance(0.6) ? d.between(3.0, 30.0) : d.between(30.0, 240.0)) * 10.0) / 10.0;
    s.faults.push_back(f);
  }
}

}  // namespace

FaultSchedule FaultSchedule::draw(std::uint64_t seed, const ScheduleOptions& options) {
  FaultSchedule s;
  s.seed = seed;
  s.options = options;
  Draw d(seed);
  // Two calls and a put around the money, so signals overlap on a contract
  // and across contracts.
  s.contracts = {{5850.0, "C"}, {5855.0, "C"}, {5845.0, "P"}};
  const double exits = d.unit();
  s.tp_enabled = exits < 0.85;
  s.sl_enabled = exits < 0.7;
  const int n = static_cast<int>(s.contracts.size());

  // The market: each contract's mid walks a few ticks a step, with a drift
  // drawn per run so some runs reach their take-profits and others their stops.
  std::vector<double> mid(n);
  std::vector<double> drift(n);
  for (int c = 0; c < n; ++c) {
    mid[c] = tick(d.between(1.5, 3.5));
    drift[c] = d.between(-0.004, 0.005);
  }
  for (double t = 0.0; t <= options.duration; t += options.quote_step) {
    for (int c = 0; c < n; ++c) {
      if (t > 0) mid[c] = std::clamp(tick(mid[c] * (1.0 + drift[c] + d.between(-0.02, 0.02))), 0.3, 12.0);
      const double half = d.chance(0.8) ? 0.05 : 0.10;
      s.quotes.push_back({t, c, tick(mid[c] - half), tick(mid[c] + half)});
    }
  }
  auto ask_at = [&](int c, double t) {
    double ask = 0.0;
    for (const auto& q : s.quotes)
      if (q.contract == c && q.at <= t) ask = q.ask;
    return ask;
  };

  // Signals spread over the first two thirds, so their trades live through faults.
  for (int i = 0; i < options.signals; ++i) {
    SignalPlan p;
    p.at = std::round(d.between(1.0, options.duration * 0.66) * 10.0) / 10.0;
    p.contract = d.whole(0, n - 1);
    // Mostly marketable; some rest below the ask and may time out or fill late.
    const double ask = ask_at(p.contract, p.at);
    p.entry_price = d.chance(0.75) ? tick(ask + 0.05 * d.whole(0, 3)) : tick(std::max(0.05, ask - 0.05 * d.whole(2, 6)));
    p.quantity = d.chance(0.6) ? 1 : d.whole(2, 3);
    s.signals.push_back(p);
  }
  std::sort(s.signals.begin(), s.signals.end(), [](const SignalPlan& a, const SignalPlan& b) { return a.at < b.at; });
  // The index leads, so the logs' eight-character ids tell the signals apart.
  for (std::size_t i = 0; i < s.signals.size(); ++i)
    s.signals[i].id = (i < 9 ? "c0" : "c") + std::to_string(i + 1) + "-seed-" + std::to_string(seed);

  for (int i = 0; i < options.faults; ++i) {
    const double at = std::round(d.between(2.0, options.duration * 0.85) * 10.0) / 10.0;
    s.faults.push_back(draw_fault(d, options, at));
  }
  // A partial-fill window takes the next entry of more than one contract, so
  // it opens just before one: drawn apart, most windows met no such entry.
  std::vector<SignalPlan*> targets;
  for (auto& f : s.faults) {
    if (f.kind != FaultKind::partial_fills || s.signals.empty()) continue;
    std::vector<SignalPlan*> multi;
    for (auto& sig : s.signals)
      if (sig.quantity > 1) multi.push_back(&sig);
    SignalPlan* target = nullptr;
    if (!multi.empty()) {
      target = multi[static_cast<std::size_t>(d.whole(0, static_cast<int>(multi.size()) - 1))];
    } else {
      target = &s.signals[static_cast<std::size_t>(d.whole(0, static_cast<int>(s.signals.size()) - 1))];
      target->quantity = d.whole(2, 3);
    }
    f.at = std::max(2.0, std::round((target->at - 1.0) * 10.0) / 10.0);
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
  }
  s.uncovered_sells = d.chance(0.5);

  // What follows draws from a stream of its own, so the plan above stays the
  // plan its seed always drew.
  Draw x(seed ^ 0x9e3779b97f4a7c15ULL);
  // A partial fill lands only on an entry that goes out: the queue refuses a
  // signal for a contract already held, so each target trades a contract of
  // its own, marketable when it comes.
  for (SignalPlan* target : targets) {
    const int c = static_cast<int>(s.contracts.size());
    s.contracts.push_back({5860.0 + 5.0 * (c - n), "C"});
    double m = tick(x.between(1.5, 3.5));
    const double walk = x.between(-0.004, 0.005);
    for (double t = 0.0; t <= options.duration; t += options.quote_step) {
      if (t > 0) m = std::clamp(tick(m * (1.0 + walk + x.between(-0.02, 0.02))), 0.3, 12.0);
      s.quotes.push_back({t, c, tick(m - 0.05), tick(m + 0.05)});
    }
    target->contract = c;
    target->entry_price = tick(ask_at(c, target->at) + 0.05);
  }
  std::stable_sort(s.quotes.begin(), s.quotes.end(), [](const QuotePoint& a, const QuotePoint& b) { return a.at < b.at; });
  // A signal's frame again, as a service that resends after a lost
  // acknowledgement would: soon after the first, once or twice.
  if (!s.signals.empty() && x.chance(0.6)) {
    const auto& sig = s.signals[static_cast<std::size_t>(x.whole(0, static_cast<int>(s.signals.size()) - 1))];
    Fault f;
    f.kind = FaultKind::resend_signal;
    f.at = std::round((sig.at + x.between(0.2, 8.0)) * 10.0) / 10.0;
    f.detail = sig.id;
    f.count = x.chance(0.3) ? 2 : 1;
    s.faults.push_back(f);
  }
  if (x.chance(0.35)) {
    Fault f;
    f.kind = FaultKind::signal_burst;
    f.at = std::round(x.between(60.0, options.duration * 0.7) * 10.0) / 10.0;
    s.faults.push_back(f);
  }
  if (x.chance(0.6)) {
    Fault f;
    f.kind = FaultKind::reentry_cancel;
    f.at = std::round(x.between(60.0, options.duration * 0.75) * 10.0) / 10.0;
    s.faults.push_back(f);
  }
  if (options.extra_faults) {
    draw_broker_reports(s, seed);
    draw_program_faults(s, Draw(seed ^ 0x5EED'0B00ULL));
  }
  draw_window_orders(s, Draw(seed ^ 0x5EED'0C00ULL));
  {
    // A stream of its own: the open-position limit under overlapping signals.
    Draw p(seed ^ 0x5EED'0E00ULL);
    if (p.chance(0.6)) {
      Fault f;
      f.kind = FaultKind::position_burst;
      f.at = std::round(p.between(90.0, options.duration * 0.6) * 10.0) / 10.0;
      s.faults.push_back(f);
    }
  }
  if (options.extra_faults && options.clock_steps_back) draw_clock_steps_back(s, Draw(seed ^ 0x5EED'0D00ULL));
  std::stable_sort(s.faults.begin(), s.faults.end(), [](const Fault& a, const Fault& b) { return a.at < b.at; });
  return s;
}

double FaultSchedule::faults_end() const {
  double end = 0.0;
  // A clock jump acts at once; its length is how far, not how long.
  for (const auto& f : faults) end = std::max(end, f.at + (f.kind == FaultKind::clock_jump ? 0.0 : f.duration));
  return end;
}

std::string Fault::describe() const {
  std::ostringstream o;
  o << "t=" << text::py_float(at) << " " << fault_name(kind);
  if (kind == FaultKind::clock_jump && duration < 0) o << " back " << text::py_float(-duration) << "s";
  if (duration > 0) o << " for " << text::py_float(duration) << "s";
  if (count > 0) o << " x" << count;
  if (code) o << " code " << code;
  if (!detail.empty()) o << " [" << detail << (text.empty() || code ? "" : " " + text) << "]";
  if (kind == FaultKind::connectivity_loss) o << (data_lost ? " (restored, data lost)" : " (restored, data kept)");
  if (kind == FaultKind::user_during_fault) o << (count ? " (connectivity lost)" : " (frozen)");
  return o.str();
}

std::string SignalPlan::describe() const {
  std::ostringstream o;
  o << "t=" << text::py_float(at) << " signal " << id << " contract #" << contract << " at "
    << text::py_float(entry_price) << " x" << quantity;
  return o.str();
}

std::string FaultSchedule::describe() const {
  std::ostringstream o;
  o << "schedule of seed " << seed << (options.concurrency_heavy ? " (concurrency-heavy)" : "") << ", "
    << text::py_float(options.duration) << "s, exits:" << (tp_enabled ? " tp" : "") << (sl_enabled ? " sl" : "")
    << (tp_enabled || sl_enabled ? "" : " none") << (uncovered_sells ? ", uncovered sells allowed" : "") << "\n";
  for (std::size_t c = 0; c < contracts.size(); ++c) {
    o << "  contract #" << c << ": SPXW " << text::py_float(contracts[c].strike) << contracts[c].right;
    for (const auto& q : quotes)
      if (q.contract == static_cast<int>(c) && (q.at == 0.0 || std::fmod(q.at, 60.0) == 0.0))
        o << " | " << text::py_float(q.at) << "s " << text::py_float(q.bid) << "/" << text::py_float(q.ask);
    o << "\n";
  }
  // One time line of signals and faults.
  std::size_t si = 0, fi = 0;
  while (si < signals.size() || fi < faults.size()) {
    if (fi >= faults.size() || (si < signals.size() && signals[si].at <= faults[fi].at))
      o << "  " << signals[si++].describe() << "\n";
    else
      o << "  " << faults[fi++].describe() << "\n";
  }
  return o.str();
}

}  // namespace morvane::test::campaign

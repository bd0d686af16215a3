#include "engine/invariants.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/text_format.h"
#include "common/value_read.h"
#include "execution/order_manager.h"
#include "foundation/settings_api.h"
#include "foundation/settings_snapshot.h"
#include "positions/exit_flags.h"
#include "storage/local_db.h"

namespace morvane::test {
namespace {

constexpr double EPS = 1e-9;

std::string str(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}
double num(const Json& row, const char* key) {
  auto v = value::read_number(row.value(key, Json()));
  return v ? *v : 0.0;
}
long long whole(const Json& row, const char* key) {
  auto v = value::read_whole(row.value(key, Json()));
  return v ? *v : 0;
}
bool terminal(const std::string& state) {
  return state == "closed" || state == "cancelled" || state == "rejected";
}
bool same_contract(const Json& row, const broker::Contract& c) {
  const std::string right = str(row, "right");  // "C" or "CALL"
  return std::fabs(num(row, "strike") - c.strike) < 1e-6 && !right.empty() && !c.right.empty() &&
         std::toupper(static_cast<unsigned char>(right[0])) == c.right[0] &&
         str(row, "expiry") == c.last_trade_date;
}
// A sibling whose exits a manual re-entry on its contract took down, while
// that re-entry still buys or places its own exits.
bool suspended_for_reentry(const Json& row, const LocalDB::Rows& rows, const broker::Contract& c) {
  if (str(row, "reject_reason").find("closing_in_progress:sibling_suspend_for_reentry") == std::string::npos)
    return false;
  for (const auto& other : rows) {
    const std::string state = str(other, "state");
    if (str(other, "signal_id").rfind("manual-", 0) == 0 && !terminal(state) && state != "monitoring" &&
        same_contract(other, c))
      return true;
  }
  return false;
}
std::string contract_text(const broker::Contract& c) {
  return c.last_trade_date + " " + text::py_float(c.strike) + c.right + " (" + std::to_string(c.con_id) + ")";
}
bool is_sl_type(const std::string& type) { return type == "STP" || type == "STP LMT"; }
double remaining(const broker::SimOrderView& o) { return std::max(0.0, o.order.total_quantity - o.filled); }
bool working(const broker::SimOrderView& o) { return !broker::is_final_status(o.status); }
// One execution per exec id up to its last part (the broker's correction
// counter): a correction stands in place of what it corrects, a report that
// came twice counts once. In the order they first came.
std::vector<broker::Execution> distinct(const std::vector<broker::Execution>& all) {
  std::vector<broker::Execution> out;
  std::map<std::string, std::size_t> at;
  for (const auto& e : all) {
    const std::string key = e.exec_id.substr(0, e.exec_id.rfind('.'));
    auto [it, fresh] = at.emplace(key, out.size());
    if (fresh)
      out.push_back(e);
    else
      out[it->second] = e;
  }
  return out;
}
// Stands in when no settings store was given: every key reads its fallback.
class NoSettings final : public SettingsReader {
 public:
  Json get(const std::string&, const Json& fallback = nullptr) const override { return fallback; }
};

// The exit sides a row wants: its settings snapshot, else the live settings.
std::pair<bool, bool> exit_flags(const Json& row, const SettingsReader& settings) {
  std::optional<SettingsSnapshot> snap;
  try {
    if (!value::text_of(row.value("settings_snapshot", Json())).empty()) snap = load_snapshot(row["settings_snapshot"]);
    if (snap && !snap->is_object()) snap.reset();
  } catch (const std::exception&) {
    snap.reset();
  }
  return positions::trade_exit_enabled_flags(row, snap, settings);
}

// The option grid: 0.05 below 3.00, 0.10 from there; down to the grid, never
// moving a price already on it.
double grid_down(double p) {
  const double tick = p < 3.0 ? 0.05 : 0.10;
  return std::floor(p / tick + 1e-6) * tick;
}
bool on_grid(double p) { return p > 0 && std::fabs(grid_down(p) - p) < 1e-6; }

bool ours(const broker::Contract& c) {
  return c.sec_type == "OPT" && (c.symbol == "SPX" || c.symbol == "SPXW");
}
// The row's own orders: by stored id, or by the reference prefix its orders carry.
bool belongs(const broker::SimOrderView& o, const Json& row) {
  const int id = o.order.order_id;
  for (const char* k : {"entry_order_id", "tp_order_id", "sl_order_id"})
    if (id != 0 && whole(row, k) == id) return true;
  const std::string sid = str(row, "signal_id");
  if (sid.empty()) return false;
  if (o.order.action == "BUY") return o.order.order_ref == text::first_chars(sid, 20);
  return o.order.order_ref.rfind(text::first_chars(sid, 16) + "_", 0) == 0;
}

}  // namespace

Invariants::Invariants(broker::SimExchange& exchange, LocalDB& db, Clock& clock, InvariantHooks hooks,
                       InvariantOptions options)
    : _ex(exchange), _db(db), _clock(clock), _hooks(std::move(hooks)), _opt(std::move(options)) {}

void Invariants::_note(std::vector<std::string>& out, const std::string& text) {
  out.push_back(text);
  if (_seen_set.insert(text).second) _seen.push_back(text);
}

void Invariants::note_refusal(const std::string& order_ref) {
  std::lock_guard<std::mutex> g(_m);
  ++_refusals[order_ref];
}

void Invariants::note_user_client(int client_id) {
  std::lock_guard<std::mutex> g(_m);
  _user_clients.insert(client_id);
}

void Invariants::note_user_order(int order_id) {
  std::lock_guard<std::mutex> g(_m);
  _user_orders.insert(order_id);
}

void Invariants::note_broker_stall(double until) {
  std::lock_guard<std::mutex> g(_m);
  _stalled_until = std::max(_stalled_until, until - _jumped);
}

int Invariants::_refusals_of(const std::string& signal_id) const {
  // An exit's reference: the trade's first 16 characters, "_", its side.
  const std::string prefix = text::first_chars(signal_id, 16) + "_";
  int n = 0;
  for (const auto& [ref, count] : _refusals)
    if (ref.rfind(prefix, 0) == 0) n += count;
  return n;
}

// The journal kinds whose times the checks compare.
constexpr const char* kJournalKinds[] = {"place_order", "connect", "request_failed", "cancel_order"};

void Invariants::jump_clock(double seconds, const std::function<void()>& step) {
  std::lock_guard<std::mutex> g(_m);
  // Stamps of rows already written lie before the step, whatever their value.
  try {
    _sight(_db.execute_fetchall("SELECT * FROM trade_log"));
  } catch (const std::exception&) {
    // The rows are seen at the next check; their values tell their side then.
  }
  Jump j;
  j.by = seconds;
  std::map<std::string, std::size_t> journal_before;
  for (const char* kind : kJournalKinds) journal_before[kind] = _ex.journal(kind).size();
  const std::size_t executions_before = _ex.executions().size();
  j.before = _clock.now();
  step();
  // What the exchange noted while the step was taken: the entries stamped
  // before it come first (a stamp is read as its entry is added).
  auto mark = [&](const auto& list, std::size_t from) {
    std::size_t i = from;
    while (i < list.size() && std::fabs(list[i].time - j.before) <= std::fabs(list[i].time - (j.before + j.by))) ++i;
    return i;
  };
  for (const char* kind : kJournalKinds) j.journal_at[kind] = mark(_ex.journal(kind), journal_before[kind]);
  j.executions_at = mark(_ex.executions(), executions_before);
  _jumps.push_back(std::move(j));
  _jumped += seconds;
}

std::vector<broker::JournalEntry> Invariants::_journal(const std::string& kind) const {
  auto entries = _ex.journal(kind);
  if (_jumps.empty()) return entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    double by = 0.0;
    for (const auto& j : _jumps)
      if (auto at = j.journal_at.find(kind); at != j.journal_at.end() && i >= at->second) by += j.by;
    entries[i].time -= by;
  }
  return entries;
}

std::vector<broker::Execution> Invariants::_executions() const {
  auto all = _ex.executions();
  if (!_jumps.empty()) {
    // A correction keeps the time of what it corrects, which may lie before
    // a step that came between the two.
    std::map<std::string, double> first;
    for (std::size_t i = 0; i < all.size(); ++i) {
      double by = 0.0;
      for (const auto& j : _jumps)
        if (i >= j.executions_at) by += j.by;
      const std::string key = all[i].exec_id.substr(0, all[i].exec_id.rfind('.'));
      all[i].time = first.emplace(key, all[i].time - by).first->second;
    }
  }
  return distinct(all);
}

std::optional<double> Invariants::_stamp(const Json& row, const char* key) {
  const std::string text = str(row, key);
  const auto wall = LocalDB::parse_db_timestamp(text);
  if (!wall || _jumps.empty()) return wall;
  return _place(str(row, "signal_id") + "|" + key, text, *wall);
}

double Invariants::_place(const std::string& id, const std::string& text, double wall) {
  auto it = _stamps.find(id);
  if (it != _stamps.end() && it->second.first == text) return it->second.second;
  // Seen first now: written since the last look, after the last step or just
  // before it. The latest stretch between steps whose wall times hold it is
  // where it came from.
  constexpr double slack = 0.5;
  double hi = _clock.now();
  double by = _jumped;
  for (auto j = _jumps.rbegin(); j != _jumps.rend(); ++j) {
    if (wall >= j->before + j->by - slack && wall <= hi + slack) break;
    hi = j->before;
    by -= j->by;
  }
  _stamps[id] = {text, wall - by};
  return wall - by;
}

void Invariants::_sight(const LocalDB::Rows& rows) {
  for (const auto& row : rows)
    for (const char* key : {"fill_time", "updated_at"}) {
      const std::string text = str(row, key);
      if (const auto wall = LocalDB::parse_db_timestamp(text)) _place(str(row, "signal_id") + "|" + key, text, *wall);
    }
}

void Invariants::set_positions_readable(bool readable) {
  std::lock_guard<std::mutex> g(_m);
  _positions_readable = readable;
}

std::vector<std::string> Invariants::seen() const {
  std::lock_guard<std::mutex> g(_m);
  return _seen;
}

// A fill moves the position, the order and the journal of executions
// together: read again while one lands between the reads.
Invariants::Look Invariants::_look() const {
  Look l;
  for (int attempt = 0; attempt < 6 && !l.consistent; ++attempt) {
    l.executions = _ex.executions();
    l.orders = _ex.orders();
    l.positions = _ex.positions();
    l.consistent = _ex.executions().size() == l.executions.size();
  }
  l.executions = distinct(l.executions);
  return l;
}

void Invariants::_track_departures(const Look& look) {
  if (!look.consistent) return;  // the next look catches up
  const auto& execs = look.executions;
  std::map<long, double> held, expected = _last_held;
  for (const auto& p : look.positions) {
    if (p.account != _opt.account || !ours(p.contract)) continue;
    held[p.contract.con_id] += p.position;
    _known.emplace(p.contract.con_id, p.contract);
  }
  for (std::size_t i = std::min(_executions_seen, execs.size()); i < execs.size(); ++i) {
    const auto& e = execs[i];
    if (e.account != _opt.account || !ours(e.contract)) continue;
    expected[e.contract.con_id] += e.side == "BOT" ? e.shares : -e.shares;
    _known.emplace(e.contract.con_id, e.contract);
  }
  for (const auto& [con, want] : expected) {
    const double now = held.count(con) ? held[con] : 0.0;
    if (now < want - EPS) _departed[con] += want - now;
  }
  _last_held = std::move(held);
  _executions_seen = execs.size();
}

std::vector<std::string> Invariants::check_now() {
  std::lock_guard<std::mutex> g(_m);
  std::vector<std::string> out;
  // Orders and positions of one moment: a take-profit filling between the two
  // reads would show it still working against the long it already sold.
  const Look look = _look();
  _track_departures(look);
  const double now = _now_line();
  const auto& orders = look.orders;
  const auto& positions = look.positions;
  std::map<long, broker::Contract> contracts;
  std::map<long, double> held;
  for (const auto& p : positions) {
    if (p.account != _opt.account) continue;
    contracts[p.contract.con_id] = p.contract;
    held[p.contract.con_id] += p.position;
  }

  // 2. SELLs covered by the long; never a short.
  std::map<long, std::map<std::string, double>> groups;
  std::map<long, double> loose;
  for (const auto& o : orders) {
    if (!working(o) || o.order.action != "SELL" || !ours(o.contract) || _users(o)) continue;
    contracts.emplace(o.contract.con_id, o.contract);
    if (o.order.oca_group.empty())
      loose[o.contract.con_id] += remaining(o);
    else {
      double& g2 = groups[o.contract.con_id][o.order.oca_group];
      g2 = std::max(g2, remaining(o));
    }
  }
  for (const auto& [con, c] : contracts) {
    if (!ours(c)) continue;
    const double h = held.count(con) ? held[con] : 0.0;
    if (h < -EPS) _note(out, "short position " + text::py_float(h) + " on " + contract_text(c));
    double selling = loose.count(con) ? loose[con] : 0.0;
    for (const auto& [name, q] : groups[con]) selling += q;
    if (selling <= std::max(0.0, h) + EPS) {
      _uncovered_since.erase(con);
      continue;
    }
    const double since = _uncovered_since.emplace(con, now).first->second;
    if (now - since >= _opt.uncovered_grace_sec)
      _note(out, "working SELL quantity " + text::py_float(selling) + " above the long " +
                     text::py_float(h) + " on " + contract_text(c));
  }

  // Exit prices: on the grid, and a stop's limit ten cents under its trigger
  // (down to the grid, never under the minimum price), so a stop that
  // triggers can still sell into a falling market.
  for (const auto& o : orders) {
    if (!working(o) || o.order.action != "SELL" || !ours(o.contract) || _users(o)) continue;
    const std::string what = o.order.order_type + " " + std::to_string(o.order.order_id) + " on " + contract_text(o.contract);
    if (o.order.order_type == "LMT" && !on_grid(o.order.lmt_price))
      _note(out, "take-profit " + what + " at " + text::py_float(o.order.lmt_price) + ", off the price grid");
    if (!is_sl_type(o.order.order_type)) continue;
    const double trigger = o.order.aux_price;
    if (!on_grid(trigger))
      _note(out, "stop-loss " + what + " triggered at " + text::py_float(trigger) + ", off the price grid");
    if (o.order.order_type != "STP LMT") continue;
    const double want = std::max(0.05, grid_down(std::max(0.01, trigger - 0.10)));
    if (std::fabs(o.order.lmt_price - want) > 1e-6)
      _note(out, "stop-loss " + what + " has limit " + text::py_float(o.order.lmt_price) + " for trigger " +
                     text::py_float(trigger) + ", not " + text::py_float(want));
  }

  LocalDB::Rows rows;
  try {
    rows = _db.execute_fetchall("SELECT * FROM trade_log");
  } catch (const std::exception& e) {
    _note(out, std::string("trade log unreadable: ") + e.what());
    return out;
  }
  if (!_jumps.empty()) _sight(rows);

  // 3. One live BUY per signal, never more filled than requested.
  std::map<std::string, int> live_buys;
  std::map<std::string, double> bought;
  for (const auto& o : orders) {
    if (o.order.action != "BUY" || !ours(o.contract) || _users(o)) continue;
    if (working(o)) ++live_buys[o.order.order_ref];
    bought[o.order.order_ref] += o.filled;
  }
  for (const auto& [ref, n] : live_buys)
    if (n > 1) _note(out, std::to_string(n) + " live BUYs for signal " + ref);
  for (const auto& row : rows) {
    const std::string sid = str(row, "signal_id");
    const std::string ref = text::first_chars(sid, 20);
    const long long requested = whole(row, "quantity_requested");
    // A split part owns no entry; its parent's reference is the buyer. The
    // row holds the real quantity only once its entry order is recorded (the
    // fill may come first).
    if (!str(row, "parent_signal_id").empty() || requested <= 0 || whole(row, "entry_order_id") <= 0) continue;
    auto it = bought.find(ref);
    if (it != bought.end() && it->second > static_cast<double>(requested) + EPS)
      _note(out, "signal " + sid + " filled " + text::py_float(it->second) + " of " +
                     std::to_string(requested) + " requested");
  }
  _check_entries(out, rows, now);

  // 1. Every long covered by the exits its trades want, within the repair
  // window; each trade's own exits soon after its fill.
  const bool link = (!_hooks.link_up || _hooks.link_up()) && _positions_readable;
  const std::set<std::string> alerts = _hooks.critical_alerts ? _hooks.critical_alerts() : std::set<std::string>{};
  // The tracker's start is a monotonic reading, moved onto the line.
  const double tracker_start =
      _hooks.tracker_started_at ? _hooks.tracker_started_at() - _clock.monotonic() + now : 0.0;
  const double from = tracker_start + _opt.startup_grace_sec;
  const std::map<std::string, bool> gave_up_alerted = _given_up(rows, alerts);
  for (const auto& [sid, alerted] : gave_up_alerted) {
    // The repair persists its stop before the attempt reports its outcome:
    // the alert may follow the mark by that attempt's end.
    if (alerted) continue;
    const double since = _gave_up_since.emplace(sid, now).first->second;
    if (now - since > _opt.alert_grace_sec) _note(out, "repair gave up on " + sid + " without its critical alert");
  }

  std::vector<double> failed_lookups;
  bool lookups_read = false;
  std::set<long> still_naked;
  for (const Cover& c : _cover(look, rows)) {
    if (c.short_of() && !lookups_read) {
      lookups_read = true;
      for (const auto& e : _journal("request_failed"))
        if (e.detail == "contract_details") failed_lookups.push_back(e.time);
    }
    if (!c.short_of()) continue;
    const long con = c.contract.con_id;
    still_naked.insert(con);
    auto& n = _naked[con];
    if (n.last == 0.0) n.since = n.last = now;
    bool changing = false;
    bool suspended = false;
    int refusals = 0;
    for (const Json* row : c.rows) {
      const std::string sid = str(*row, "signal_id");
      changing = changing || (_hooks.changing && _hooks.changing(sid));
      suspended = suspended || suspended_for_reentry(*row, rows, c.contract);
      refusals += _refusals_of(sid);
    }
    const bool excused = _given_up_on_faults(c, gave_up_alerted);
    if (link && !changing && now > from) {
      const double dt = now - std::max(n.last, from);
      if (suspended && n.suspended_sec + dt <= _opt.reentry_suspend_sec)
        n.suspended_sec += dt;
      else
        n.link_up_sec += dt;
    }
    n.last = now;
    // A failed contract lookup costs one cooldown to what was naked about
    // then: counted when the exchange failed it, not when the failure was set
    // up (a lookup may come long after, once the link is back).
    const auto lookups = std::count_if(failed_lookups.begin(), failed_lookups.end(),
                                       [&](double t) { return t >= n.since - _opt.repair_window_sec; });
    n.orphan = n.orphan || c.orphans_only();
    const double window = n.orphan ? _opt.orphan_window_sec : _opt.repair_window_sec;
    const double limit = window + static_cast<double>(refusals + lookups) * _opt.refusal_cooldown_sec;
    if (n.link_up_sec > limit && !excused)
      _note(out, "naked long on " + c.describe() + " for more than " + text::py_float(limit) + " s of link-up time");
  }
  for (auto it = _naked.begin(); it != _naked.end();)
    it = still_naked.count(it->first) ? std::next(it) : _naked.erase(it);

  const bool broker_link = !_hooks.link_up || _hooks.link_up();
  _check_own_exits(out, look, rows, broker_link, link && now > from && now >= _stalled_until);
  return out;
}

std::map<std::string, bool> Invariants::_given_up(const LocalDB::Rows& rows,
                                                  const std::set<std::string>& alerts) const {
  std::map<std::string, bool> out;
  for (const auto& row : rows) {
    const std::string sid = str(row, "signal_id");
    if (sid.empty() || terminal(str(row, "state")) || whole(row, "fill_qty") <= 0) continue;
    bool given_up = false;
    try {
      const Json t = _db.safety_counter_get("position_tracker", sid, "terminal_unhealable", Json());
      const Json f = _db.safety_counter_get("position_tracker", sid, "consecutive_repair_failures", Json());
      const auto fn = value::read_whole(f);
      given_up = value::truthy(t) || (fn && *fn >= 3);
    } catch (const std::exception&) {
    }
    if (given_up) out[sid] = alerts.count(sid) > 0;
  }
  return out;
}

// A repair that gave up excuses a naked long only when it raised its alert
// and the broker failed it: the exchange refused that trade's exits, or
// failed a lookup of its contract (each repair attempt qualifies the contract
// first, and three failed attempts end the repair). Giving up on exits the
// engine itself got wrong is the fault. Nothing places them again until the
// user does.
bool Invariants::_given_up_on_faults(const Cover& c, const std::map<std::string, bool>& gave_up_alerted) {
  std::optional<std::vector<broker::JournalEntry>> failed;
  for (const Json* row : c.rows) {
    const std::string sid = str(*row, "signal_id");
    auto up = gave_up_alerted.find(sid);
    if (up == gave_up_alerted.end() || !up->second) continue;
    if (_refusals_of(sid) > 0) return true;
    if (!failed) failed = _journal("request_failed");
    const auto fill_time = _stamp(*row, "fill_time");
    for (const auto& e : *failed)
      if (e.detail == "contract_details" && same_contract(*row, e.contract) &&
          (!fill_time || e.time >= *fill_time - 1.0))
        return true;
  }
  return false;
}

// What the trades record against what the exchange executed, read after the
// rows (a fill lands at the exchange before any row hears of it): a trade's
// fill never above its entry's executions, each counted once. And no signal
// places an entry once its trade ended, whatever restarts came between.
void Invariants::_check_entries(std::vector<std::string>& out, const LocalDB::Rows& rows, double now) {
  std::vector<broker::Execution> bought;
  for (const auto& e : distinct(_ex.executions()))
    if (e.account == _opt.account && ours(e.contract) && e.side == "BOT") bought.push_back(e);
  for (const auto& row : rows) {
    const std::string sid = str(row, "signal_id");
    const long long entry = whole(row, "entry_order_id");
    if (sid.empty() || !str(row, "parent_signal_id").empty() || entry <= 0) continue;
    const double q = static_cast<double>(whole(row, "fill_qty"));
    if (q <= 0) continue;
    // Its entries by reference, or the order a recovery gave it.
    const std::string ref = text::first_chars(sid, 20);
    double x = 0.0;
    for (const auto& e : bought)
      if (e.order_ref == ref || e.order_id == entry) x += e.shares;
    if (q > x + EPS)
      _note(out, "trade " + sid + " records a fill of " + text::py_float(q) + ", its entry executed " +
                     text::py_float(x));
  }
  for (const auto& row : rows) {
    const std::string sid = str(row, "signal_id");
    if (!sid.empty() && terminal(str(row, "state"))) _ended_at.emplace(sid, now);
  }
  if (_ended_at.empty()) return;
  const auto placed = _journal("place_order");
  for (std::size_t i = std::min(_entries_seen, placed.size()); i < placed.size(); ++i) {
    const auto& e = placed[i];
    if (e.order.action != "BUY") continue;
    for (const auto& [sid, ended] : _ended_at)
      if (e.order.order_ref == text::first_chars(sid, 20) && e.time > ended)
        _note(out, "entry " + std::to_string(e.id) + " of " + sid + " placed after its trade ended");
  }
  _entries_seen = placed.size();
}

std::string Invariants::Cover::describe() const {
  std::string t = contract_text(contract) + ": long " + text::py_float(held);
  if (need_tp > tp + 1e-9) t += ", TP for " + text::py_float(tp) + " of " + text::py_float(need_tp);
  if (need_sl > sl + 1e-9) t += ", SL for " + text::py_float(sl) + " of " + text::py_float(need_sl);
  return t;
}

// What each contract's exits must cover: the long, less what entries still
// buy (their exits follow the fill), less what trades without that side own;
// a long no open row owns (an orphan) wants the sides the settings enable.
std::vector<Invariants::Cover> Invariants::_cover(const Look& look, const LocalDB::Rows& rows) const {
  static const NoSettings no_settings;
  const SettingsReader& settings = _hooks.settings ? *_hooks.settings : static_cast<const SettingsReader&>(no_settings);
  const bool orphan_tp = value::truthy(settings.get("tp_enabled", true));
  const bool orphan_sl = value::truthy(settings.get("sl_enabled", true));
  std::map<long, Cover> by_con;
  for (const auto& p : look.positions) {
    if (p.account != _opt.account || !ours(p.contract)) continue;
    Cover& c = by_con[p.contract.con_id];
    c.contract = p.contract;
    c.held += p.position;
  }
  std::map<std::string, double> bought;  // ended entries' fills, by reference
  std::map<long, double> buying;         // working entries' fills wait for their end
  for (const auto& o : look.orders) {
    if (!ours(o.contract) || o.order.action != "BUY" || _users(o)) continue;
    if (working(o))
      buying[o.contract.con_id] += o.filled;
    else
      bought[o.order.order_ref] += o.filled;
  }
  for (auto& [con, c] : by_con) {
    if (c.held <= EPS) continue;
    double owned = 0, without_tp = 0, without_sl = 0, answered = 0;
    for (const auto& row : rows) {
      if (terminal(str(row, "state")) || !same_contract(row, c.contract)) continue;
      c.rows.push_back(&row);
      const double q = static_cast<double>(whole(row, "fill_qty"));
      if (q <= 0) {
        // The entry ended but its row does not say so yet.
        auto it = bought.find(text::first_chars(str(row, "signal_id"), 20));
        if (it != bought.end()) answered += it->second;
        continue;
      }
      owned += q;
      const auto [tp_on, sl_on] = exit_flags(row, settings);
      if (!tp_on) without_tp += q;
      if (!sl_on) without_sl += q;
    }
    const double open = std::max(0.0, c.held - buying[con] - answered);
    const double orphan = std::max(0.0, open - owned);
    c.orphan = orphan;
    c.need_tp = std::clamp(open - without_tp - (orphan_tp ? 0.0 : orphan), 0.0, c.held);
    c.need_sl = std::clamp(open - without_sl - (orphan_sl ? 0.0 : orphan), 0.0, c.held);
    for (const auto& o : look.orders) {
      if (!working(o) || o.order.action != "SELL" || o.contract.con_id != con || _users(o)) continue;
      if (is_sl_type(o.order.order_type))
        c.sl += remaining(o);
      else if (o.order.order_type == "LMT")
        c.tp += remaining(o);
    }
  }
  std::vector<Cover> out;
  for (auto& [con, c] : by_con)
    if (c.held > EPS) out.push_back(std::move(c));
  return out;
}

// A trade's own exits: placed by its execution right after the fill, sized to
// the fill. The repair that would place them later is the second line; a
// trade whose exits the exchange refused, whose link dropped meanwhile, or
// whose exits fell due while position reads failed, is left to it.
void Invariants::_check_own_exits(std::vector<std::string>& out, const Look& look, const LocalDB::Rows& rows,
                                  bool link_up, bool counting) {
  static const NoSettings no_settings;
  const SettingsReader& settings = _hooks.settings ? *_hooks.settings : static_cast<const SettingsReader&>(no_settings);
  const double now = _now_line();
  std::vector<broker::JournalEntry> placed, connects;
  bool read = false;
  for (const auto& row : rows) {
    const std::string sid = str(row, "signal_id");
    if (sid.empty() || _own_done.count(sid) || whole(row, "entry_order_id") <= 0 ||
        !str(row, "parent_signal_id").empty())
      continue;
    const long long qty = whole(row, "fill_qty");
    const auto fill_time = _stamp(row, "fill_time");
    if (qty <= 0 || !fill_time) continue;
    if (!read) {
      placed = _journal("place_order");
      connects = _journal("connect");
      read = true;
    }
    const auto [tp_on, sl_on] = exit_flags(row, settings);
    const std::string prefix = text::first_chars(sid, 16) + "_";
    // The first exit of each side after the fill (written just before them).
    const broker::JournalEntry* tp = nullptr;
    const broker::JournalEntry* sl = nullptr;
    for (const auto& e : placed) {
      if (e.time < *fill_time - 1.0 || e.order.action != "SELL" || e.order.order_ref.rfind(prefix, 0) != 0) continue;
      if (is_sl_type(e.order.order_type)) {
        if (!sl) sl = &e;
      } else if (e.order.order_type == "LMT" && !tp) {
        tp = &e;
      }
    }
    auto sized = [&](const broker::JournalEntry* e, const char* side) {
      if (e && std::fabs(e->order.total_quantity - static_cast<double>(qty)) > EPS)
        _note(out, std::string(side) + " of " + sid + " placed for " + text::py_float(e->order.total_quantity) +
                       " on a fill of " + std::to_string(qty));
    };
    // A take-profit that filled at once leaves no contracts for a stop.
    bool tp_sold_all = false;
    for (const auto& o : look.orders)
      if (tp && o.order.order_id == tp->id && o.filled >= o.order.total_quantity - EPS) tp_sold_all = true;
    const bool tp_ok = !tp_on || tp;
    const bool sl_ok = !sl_on || sl || tp_sold_all;
    if (tp_ok && sl_ok) {
      if (tp_on) sized(tp, "TP");
      if (sl_on) sized(sl, "SL");
      _own_done.insert(sid);
      _own.erase(sid);
      continue;
    }
    Own& own = _own[sid];
    if (own.last == 0.0) own.last = std::max(now, *fill_time);
    own.dropped = own.dropped || !link_up;
    own.unreadable = own.unreadable || !_positions_readable;
    const bool changing = _hooks.changing && _hooks.changing(sid);
    if (counting && !changing) own.counted += now - own.last;
    own.last = now;
    if (own.counted <= _opt.lifecycle_exit_sec) continue;
    const bool dropped = own.dropped || own.unreadable;
    _own_done.insert(sid);
    _own.erase(sid);
    // A link that came back after the entry went out leaves the fill to
    // recovery, which lets the broker's orders settle before it places exits.
    double entry_at = *fill_time - 1.0;
    for (const auto& e : placed)
      if (e.order.action == "BUY" && e.order.order_ref == text::first_chars(sid, 20)) entry_at = std::min(entry_at, e.time);
    bool reconnected = false;
    for (const auto& e : connects)
      if (e.time >= entry_at && !_user_clients.count(e.client_id)) reconnected = true;
    if (reconnected || dropped || _refusals_of(sid) > 0 || terminal(str(row, "state"))) continue;
    _note(out, "trade " + sid + " placed no " + std::string(tp_ok ? "" : "TP") + (!tp_ok && !sl_ok ? "+" : "") +
                   (sl_ok ? "" : "SL") + " of its own within " + text::py_float(_opt.lifecycle_exit_sec) +
                   " s of its fill");
  }
}

std::vector<std::string> Invariants::uncovered() {
  std::lock_guard<std::mutex> g(_m);
  const Look look = _look();
  LocalDB::Rows rows;
  try {
    rows = _db.execute_fetchall("SELECT * FROM trade_log");
  } catch (const std::exception& e) {
    return {std::string("trade log unreadable: ") + e.what()};
  }
  const std::set<std::string> alerts = _hooks.critical_alerts ? _hooks.critical_alerts() : std::set<std::string>{};
  const auto gave_up_alerted = _given_up(rows, alerts);
  std::vector<std::string> out;
  for (const Cover& c : _cover(look, rows))
    if (c.short_of() && !_given_up_on_faults(c, gave_up_alerted))
      out.push_back("naked long at the end on " + c.describe());
  return out;
}

// Open rows add up to the broker's position (less what the user sold there);
// no position without a row. An adoption or an external close the tracker has
// yet to see makes them disagree for a while.
std::vector<std::string> Invariants::_books_disagree(const LocalDB::Rows& rows,
                                                     const std::vector<broker::SimOrderView>& orders) {
  std::set<int> user_orders;
  {
    std::lock_guard<std::mutex> g(_m);
    user_orders = _user_orders;
  }
  std::vector<std::string> out;
  // What the user sold in the broker's window, by contract: the rows it came
  // from go on claiming it, since nothing tells the engine whose it was.
  std::map<long, double> user_sold;
  for (const auto& e : distinct(_ex.executions()))
    if (user_orders.count(e.order_id) && e.side == "SLD") user_sold[e.contract.con_id] += e.shares;

  for (const auto& p : _ex.positions()) {
    if (p.account != _opt.account || !ours(p.contract)) continue;
    // An exit that executed part and still works has not reached its row yet.
    double owned = 0;
    for (const auto& row : rows) {
      if (terminal(str(row, "state")) || !same_contract(row, p.contract)) continue;
      owned += static_cast<double>(whole(row, "fill_qty"));
      for (const auto& o : orders)
        if (working(o) && o.order.action == "SELL" && belongs(o, row)) owned -= o.filled;
    }
    const double by_user = user_sold.count(p.contract.con_id) ? user_sold[p.contract.con_id] : 0.0;
    if (owned < p.position - EPS || owned > p.position + by_user + EPS)
      out.push_back("open rows own " + text::py_float(owned) + " of " + contract_text(p.contract) +
                    ", the broker holds " + text::py_float(p.position) +
                    (by_user > EPS ? " (the user sold " + text::py_float(by_user) + ")" : ""));
  }
  for (const auto& row : rows) {
    if (terminal(str(row, "state")) || whole(row, "fill_qty") <= 0) continue;
    bool found = false;
    for (const auto& p : _ex.positions())
      if (p.account == _opt.account && same_contract(row, p.contract) && std::fabs(p.position) > EPS) found = true;
    if (!found)
      out.push_back("open row " + str(row, "signal_id") + " holds " + str(row, "fill_qty") + " the broker does not");
  }
  return out;
}

std::vector<std::string> Invariants::books_disagree() {
  LocalDB::Rows rows;
  try {
    rows = _db.execute_fetchall("SELECT * FROM trade_log");
  } catch (const std::exception& e) {
    return {std::string("trade log unreadable: ") + e.what()};
  }
  return _books_disagree(rows, _ex.orders());
}

std::vector<std::string> Invariants::check_final(const std::vector<std::string>& signals_sent,
                                                const std::set<std::string>& ack_lost_at_stop) {
  std::vector<std::string> out;
  auto note = [&](const std::string& t) {
    std::lock_guard<std::mutex> g(_m);
    _note(out, t);
  };
  const auto orders = _ex.orders();
  LocalDB::Rows rows;
  try {
    rows = _db.execute_fetchall("SELECT * FROM trade_log");
  } catch (const std::exception& e) {
    note(std::string("trade log unreadable: ") + e.what());
    return out;
  }
  std::set<int> user_orders, user_clients;
  {
    std::lock_guard<std::mutex> g(_m);
    user_orders = _user_orders;
    user_clients = _user_clients;
  }
  for (const auto& t : _books_disagree(rows, orders)) note(t);

  // The user's own orders are the user's: nothing of the program's cancels
  // or changes them.
  for (const char* kind : {"cancel_order", "modify_order"})
    for (const auto& e : _ex.journal(kind))
      if (user_orders.count(e.id) && !user_clients.count(e.client_id))
        note(std::string("order ") + std::to_string(e.id) + " the user placed in the broker's window " +
             (std::string(kind) == "cancel_order" ? "cancelled" : "changed") + " by client " +
             std::to_string(e.client_id));

  std::map<std::string, Json> by_id;
  for (const auto& row : rows) by_id[str(row, "signal_id")] = row;
  for (const auto& row : rows) {
    const std::string sid = str(row, "signal_id");
    const std::string state = str(row, "state");
    if (terminal(state)) {
      for (const auto& o : orders)
        if (working(o) && belongs(o, row))
          note("terminal row " + sid + " (" + state + ") owns working order " + std::to_string(o.order.order_id));
    }
    const std::string reason = str(row, "exit_reason");
    if (reason == "tp_hit" || reason == "sl_hit") {
      bool matched = false;
      for (const auto& o : orders) {
        if (o.order.action != "SELL" || o.filled <= EPS || !belongs(o, row)) continue;
        const bool sl = is_sl_type(o.order.order_type);
        if ((reason == "sl_hit") == sl) matched = true;
      }
      if (!matched) note("row " + sid + " closed as " + reason + " without a filled exit of that side");
    }
  }

  // A row closed because its position was found gone: its contracts left the
  // exchange, sold by some order, taken out by hand or settled. What such rows
  // claim on a contract is at most all that left it.
  {
    std::map<long, broker::Contract> known;
    std::map<long, double> departed;
    {
      std::lock_guard<std::mutex> g(_m);
      _track_departures(_look());
      known = _known;
      departed = _departed;
    }
    std::map<long, double> sold;
    for (const auto& e : distinct(_ex.executions()))
      if (e.account == _opt.account && ours(e.contract) && e.side == "SLD") sold[e.contract.con_id] += e.shares;
    // Closes decided by the broker no longer showing the position.
    static const std::set<std::string> gone_reasons = {"external_close", "closed_during_offline",
                                                       "expired_cleanup", "expired_settled"};
    std::map<long, double> claimed;
    std::map<long, std::vector<std::string>> claimers;
    for (const auto& row : rows) {
      // The reason's first marker (a 0DTE close appends its own).
      const std::string reason = str(row, "exit_reason").substr(0, str(row, "exit_reason").find('|'));
      if (str(row, "state") != "closed" || !gone_reasons.count(reason)) continue;
      const double q = static_cast<double>(whole(row, "fill_qty"));
      if (q <= EPS) continue;
      for (const auto& [con, c] : known)
        if (same_contract(row, c)) {
          claimed[con] += q;
          claimers[con].push_back(str(row, "signal_id") + " (" + reason + ")");
          break;
        }
    }
    for (const auto& [con, q] : claimed) {
      const double left = sold[con] + departed[con];
      if (q <= left + EPS) continue;
      std::string who;
      for (const auto& id : claimers[con]) who += (who.empty() ? "" : ", ") + id;
      note("rows closed as gone claim " + text::py_float(q) + " of " + contract_text(known[con]) + " left, only " +
           text::py_float(left) + " left the exchange (sold " + text::py_float(sold[con]) + "): " + who);
    }
  }

  // Every signal executed at most once and acknowledged with its outcome.
  std::vector<Json> acks = _hooks.acks ? _hooks.acks() : std::vector<Json>{};
  std::vector<broker::Execution> executions;
  std::vector<broker::JournalEntry> cancels;
  std::map<std::string, double> ended_at;  // terminal rows' last writes, by signal id
  {
    std::lock_guard<std::mutex> g(_m);
    executions = _executions();
    cancels = _journal("cancel_order");
    if (!_jumps.empty()) _sight(rows);
    for (const auto& row : rows)
      if (terminal(str(row, "state")))
        if (const auto t = _stamp(row, "updated_at")) ended_at[str(row, "signal_id")] = *t;
  }
  for (const auto& sid : signals_sent) {
    const std::string ref = text::first_chars(sid, 20);
    int filled_entries = 0;
    for (const auto& o : orders)
      if (o.order.action == "BUY" && o.order.order_ref == ref && o.filled > EPS) ++filled_entries;
    if (filled_entries > 1) note("signal " + sid + " executed " + std::to_string(filled_entries) + " times");
    std::vector<std::string> statuses;
    // An outcome left open at the broker (recovery may still take a fill over).
    bool left_open = false;
    for (const auto& a : acks) {
      if (a.value("signal_id", "") != sid) continue;
      const Json reason = a.value("reason", Json());
      // A repeated frame's refusal answers for that frame, not for the
      // signal: the first frame's outcome may have been lost at a restart.
      if (reason.is_string() && reason.get<std::string>().rfind("duplicate_signal_", 0) == 0) continue;
      statuses.push_back(a.value("status", ""));
      if (reason.is_string() && (reason == "entry_order_ambiguous_after_cancel" || reason == "ib_disconnected_during_wait"))
        left_open = true;
    }
    if (statuses.empty()) {
      if (!ack_lost_at_stop.count(sid)) note("signal " + sid + " never acknowledged");
      continue;
    }
    const bool said_executed = std::find(statuses.begin(), statuses.end(), "executed") != statuses.end();
    if (said_executed && filled_entries == 0) note("signal " + sid + " acknowledged executed without a fill");
    // An entry given up while the broker had not yet carried out its cancel
    // (time-out, shutdown, user cancel): the row records no fill and ends, so
    // a fill that came only afterwards is no longer the signal's; the orphan
    // scan or recovery takes it over, and the per-contract check above holds
    // the rows to owning it. The slack is the reconcile's longest pause: a
    // fill after its last look and before the row's write is a race it allows.
    bool filled_after_giving_up = false;
    if (auto own = by_id.find(sid); own != by_id.end() && terminal(str(own->second, "state")) &&
                                    whole(own->second, "fill_qty") <= 0) {
      if (const auto ended = ended_at.find(sid); ended != ended_at.end()) {
        filled_after_giving_up = true;
        for (const auto& e : executions)
          if (e.side == "BOT" && e.order_ref == ref && e.time < ended->second - 2.0) filled_after_giving_up = false;
      }
    }
    // The same give-up when the row could not record its end (its write
    // failed) and recovery took the later fill over into it: every execution
    // of the signal's entries came after the reconcile that follows the first
    // cancel of its order had stopped looking.
    if (!filled_after_giving_up && filled_entries > 0) {
      filled_after_giving_up = true;
      for (const auto& e : executions) {
        if (e.side != "BOT" || e.order_ref != ref) continue;
        std::optional<double> cancelled;
        for (const auto& c : cancels)
          if (c.id == e.order_id && (!cancelled || c.time < *cancelled)) cancelled = c.time;
        if (!cancelled || e.time < *cancelled + OrderManager::CANCEL_FILL_RECONCILE_SEC + 2.0)
          filled_after_giving_up = false;
      }
    }
    if (!said_executed && !left_open && !filled_after_giving_up && filled_entries > 0)
      note("signal " + sid + " filled but acknowledged as " + statuses.back());
  }
  return out;
}

}  // namespace morvane::test

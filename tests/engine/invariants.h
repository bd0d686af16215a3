#pragma once
// The safety properties the whole engine keeps, read from the simulated
// exchange (orders, positions, fills) and the trade database, never from the
// engine's own memory:
//   1. on every contract, the working exits of each enabled side cover the
//      long nobody is still buying, orphans included, within the repair
//      window (widened per refusal of its exits and per contract lookup the
//      exchange failed); a trade's own exits come within a short bound of its fill (the
//      repair is the second line, counted apart); a trade repair gave up on
//      has raised its critical alert;
//   2. working SELL quantity on a contract never above the long held (an OCA
//      group counts once, at its largest member), never a short;
//   3. never two live BUYs for one signal, never more filled than requested,
//      no trade recording more than its entry's executions (each once, a
//      correction in place of what it corrects), no entry of a signal after
//      its trade ended (across program restarts);
//   4. at the end, every row matches the broker and every signal was
//      executed at most once and acknowledged with its outcome; a row closed
//      because its position was found gone had its contracts really leave;
//      the user's own orders in the broker's window were left to the user.
// Orders the user placed in the broker's window are the user's: they neither
// protect a long nor count against the engine's exits, and what they sold
// leaves the rows claiming more than the broker holds.
// check_now() (1-3) is cheap enough to run on every clock step; check_final()
// (4) runs once the faults stopped and a recovery and a few polls ran, and
// uncovered() is the last protection check after the calm.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "broker/sim_exchange.h"
#include "common/clock.h"
#include "common/json.h"
#include "storage/local_db.h"

namespace morvane {
class SettingsReader;
}

namespace morvane::test {

struct InvariantOptions {
  std::string account = "DU1234567";
  // Longest a held long may miss an enabled exit side, in link-up seconds.
  // Default: exit grace 30 + 3 confirming polls at the slow 6 s period + one
  // repair attempt (its confirmations and retries) ~ 30 s.
  double repair_window_sec = 30.0 + 3 * 6.0 + 30.0;
  // A long no open row owns (a late fill of an entry given up): the orphan
  // scan runs every 60 s and defers while a trade of the contract was touched
  // in the last 120 s, at most 5 times (a sibling trade still being worked on
  // touches it on every step), then adopts; the repair window follows.
  double orphan_window_sec = 60.0 * (1 + 5) + 30.0 + 3 * 6.0 + 30.0;
  // Added to a trade's window per refusal of its own exits the test injected.
  double refusal_cooldown_sec = 60.0;
  // Longest from a fill to the trade's own exits at the broker, in link-up
  // seconds while the broker answers: placement and confirmation take a few.
  double lifecycle_exit_sec = 15.0;
  // How long working SELLs may exceed the long (0: never). Only a scenario
  // that takes the position away outside the engine (an external close)
  // allows the time the tracker needs to notice.
  double uncovered_grace_sec = 0.0;
  // A manual re-entry takes its siblings' exits down for its BUY (the broker
  // refuses a BUY beside working SELLs) until the BUY ends: its walk window
  // of 180 s, its own exits and the restore. Naked time meanwhile is the
  // re-entry's, up to this long.
  double reentry_suspend_sec = 180.0 + 30.0;
  // Measured from the tracker's start, the tracker's start-up grace.
  double startup_grace_sec = 45.0;
  // How long a repair's persisted stop may stand before its alert is raised.
  double alert_grace_sec = 10.0;
};

// What the engine says beside the exchange and the database; each may be empty.
struct InvariantHooks {
  // Whether the link to the broker is up now (naked time counts only then).
  std::function<bool()> link_up;
  // A close, split or edit of this trade runs now (its exits may be down).
  std::function<bool(const std::string& signal_id)> changing;
  // The critical alerts raised so far, by signal id.
  std::function<std::set<std::string>()> critical_alerts;
  // When the tracker last started (monotonic clock seconds: a step of the
  // wall clock leaves it where it was).
  std::function<double()> tracker_started_at;
  // The live settings: a trade without a snapshot wants the exits they enable
  // (none given: both sides).
  const SettingsReader* settings = nullptr;
  // Every acknowledgement the service received (final check).
  std::function<std::vector<Json>()> acks;
};

class Invariants {
 public:
  Invariants(broker::SimExchange& exchange, LocalDB& db, Clock& clock, InvariantHooks hooks = {},
             InvariantOptions options = {});

  // Invariants 1-3 as they stand now; the texts of what is broken. Keeps the
  // naked-time accounting between calls, so call it often.
  std::vector<std::string> check_now();
  // Invariant 4 over the signals sent (ids); the texts of what is broken.
  // `ack_lost_at_stop`: signals still running when a program stop closed the
  // link; their acknowledgement is the service's to reconcile, so none is owed.
  std::vector<std::string> check_final(const std::vector<std::string>& signals_sent,
                                       const std::set<std::string>& ack_lost_at_stop = {});

  // The exchange refused an exit with this reference (the trade's first 16
  // characters, "_", the side): widens that trade's window by one repair
  // cooldown and leaves its exits to the repair.
  void note_refusal(const std::string& order_ref);
  // The broker does not answer (frozen, or requests hung) until `until`
  // (clock seconds): a trade's own exits cannot come meanwhile.
  void note_broker_stall(double until);
  // Steps the wall clock by `seconds`, ahead or back (below zero), through
  // `step`; the monotonic clock runs on. Taken under the checks' own lock, so
  // no check sees the step before its bookkeeping: the time counted so far
  // stays as it was, the step itself counts for nothing, and the journal,
  // fill and row times of either side of it keep their order.
  void jump_clock(double seconds, const std::function<void()>& step);
  // The protection check without a window, for the end of a run: each
  // contract whose working exits do not cover its long now (a repair the
  // broker's refusals or failed lookups made give up, with its alert, excused).
  std::vector<std::string> uncovered();
  // Where the open rows and the broker's positions disagree now (the end
  // check's texts): an adoption or an external close still to come.
  std::vector<std::string> books_disagree();
  // The broker's position reads fail (or work again). The tracker skips its
  // checks while it cannot read positions, so naked time counts only outside
  // such an outage, as outside a link loss.
  void set_positions_readable(bool readable);
  // The broker's own window (a client the program never sees) connects with
  // this client id: its connects are no reconnect of the program.
  void note_user_client(int client_id);
  // The user placed this order in the broker's window.
  void note_user_order(int order_id);

  // Every violation any check_now() call returned, once each.
  std::vector<std::string> seen() const;

 private:
  struct Naked {
    double since = 0.0;       // clock time it was first seen naked
    double link_up_sec = 0.0; // naked link-up time so far
    double last = 0.0;        // last look
    bool orphan = false;      // began as a long no row owned (adoption follows)
    double suspended_sec = 0.0;  // time excused while a re-entry held its exits down
  };
  // A trade's own exits after its fill: link-up time counted until they came.
  struct Own {
    double counted = 0.0;
    double last = 0.0;
    bool dropped = false;  // the link went down meanwhile
    // Position reads failed meanwhile: the bridge refuses a SELL it cannot
    // check against the long once the fill is no longer recent.
    bool unreadable = false;
  };
  // One contract's exits against its long at one look.
  struct Cover {
    broker::Contract contract;
    double held = 0.0;
    double need_tp = 0.0, need_sl = 0.0;
    double tp = 0.0, sl = 0.0;
    double orphan = 0.0;  // of the long, what no open row owns
    std::vector<const Json*> rows;  // open rows on the contract
    bool short_of() const { return need_tp > tp + 1e-9 || need_sl > sl + 1e-9; }
    // Short only of what orphans need.
    bool orphans_only() const { return need_tp - orphan <= tp + 1e-9 && need_sl - orphan <= sl + 1e-9; }
    std::string describe() const;
  };
  int _refusals_of(const std::string& signal_id) const;
  // Open rows with fills whose repair gave up, by signal id: whether their
  // critical alert came.
  std::map<std::string, bool> _given_up(const LocalDB::Rows& rows, const std::set<std::string>& alerts) const;
  bool _given_up_on_faults(const Cover& c, const std::map<std::string, bool>& gave_up_alerted);
  void _note(std::vector<std::string>& out, const std::string& text);
  // The exchange at one moment: no execution landed while it was read.
  struct Look {
    std::vector<broker::Execution> executions;
    std::vector<broker::SimOrderView> orders;
    std::vector<broker::Position> positions;
    bool consistent = false;
  };
  Look _look() const;
  std::vector<Cover> _cover(const Look& look, const LocalDB::Rows& rows) const;
  void _check_own_exits(std::vector<std::string>& out, const Look& look, const LocalDB::Rows& rows, bool link_up,
                        bool counting);
  // The checks' own time line: the wall clock with its steps taken out, so
  // what came later is never stamped earlier. Under _m, as all below.
  double _now_line() const { return _clock.now() - _jumped; }
  // The exchange's journal of one of kJournalKinds, and its executions (one
  // per exec id, as distinct() gives them), times on the line.
  std::vector<broker::JournalEntry> _journal(const std::string& kind) const;
  std::vector<broker::Execution> _executions() const;
  // A row's time stamp (`fill_time`, `updated_at`) on the line: the side of
  // a step it came from is told by when it was first seen, and by its value
  // (no stamp lies ahead of the wall clock that reads it).
  std::optional<double> _stamp(const Json& row, const char* key);
  double _place(const std::string& id, const std::string& text, double wall);
  // Places every row's stamps not placed yet.
  void _sight(const LocalDB::Rows& rows);
  // Under _m: trades' fills against the executions, entries after a trade ended.
  void _check_entries(std::vector<std::string>& out, const LocalDB::Rows& rows, double now);
  // Under _m: counts contracts that left the exchange other than by a SELL
  // execution (a close by hand elsewhere) since the last consistent look.
  void _track_departures(const Look& look);

  broker::SimExchange& _ex;
  LocalDB& _db;
  Clock& _clock;
  InvariantHooks _hooks;
  InvariantOptions _opt;
  mutable std::mutex _m;
  std::map<long, Naked> _naked;  // by contract id
  std::map<std::string, int> _refusals;  // by the refused exit's reference
  double _stalled_until = 0.0;
  std::map<std::string, Own> _own;       // trades whose own exits are awaited, by signal id
  std::set<std::string> _own_done;       // ... and those checked
  bool _positions_readable = true;
  std::map<long, double> _uncovered_since;  // by contract id
  // Departure accounting, by contract id: the position at the last look, the
  // executions seen by then, and what left without an execution since the start.
  std::map<long, double> _last_held;
  std::size_t _executions_seen = 0;
  std::map<long, double> _departed;
  std::map<long, broker::Contract> _known;
  std::map<std::string, double> _gave_up_since;  // by signal id, first seen given up
  // Steps of the wall clock: where it stood just before, how far it went, and
  // how many journal entries (by kind) and executions the exchange held then.
  struct Jump {
    double before = 0.0;
    double by = 0.0;
    std::map<std::string, std::size_t> journal_at;
    std::size_t executions_at = 0;
  };
  std::vector<Jump> _jumps;
  double _jumped = 0.0;  // all steps together: the wall clock less the line
  // Row stamps once any step came, by signal id and key: the text and its time on the line.
  std::map<std::string, std::pair<std::string, double>> _stamps;
  // Trades first seen ended (by signal id, clock time), and the entries placed
  // since: a signal's entry never goes out after its trade ended.
  std::set<int> _user_clients;
  std::set<int> _user_orders;
  std::vector<std::string> _books_disagree(const LocalDB::Rows& rows, const std::vector<broker::SimOrderView>& orders);
  bool _users(const broker::SimOrderView& o) const { return _user_orders.count(o.order.order_id) > 0; }
  std::map<std::string, double> _ended_at;
  std::size_t _entries_seen = 0;
  std::set<std::string> _seen_set;
  std::vector<std::string> _seen;
};

}  // namespace morvane::test

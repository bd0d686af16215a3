#pragma once
// The safety properties the whole engine keeps, read from the simulated
// exchange (orders, positions, fills) and the trade database, never from the
// engine's own memory:
//   1. no naked long for longer than the repair window, and a trade repair
//      gave up on has raised its critical alert;
//   2. working SELL quantity on a contract never above the long held (an OCA
//      group counts once, at its largest member), never a short;
//   3. never two live BUYs for one signal, never more filled than requested;
//   4. at the end, every row matches the broker and every signal was
//      executed at most once and acknowledged with its outcome; a row closed
//      because its position was found gone had its contracts really leave.
// check_now() (1-3) is cheap enough to run on every clock step; check_final()
// (4) runs once the faults stopped and a recovery and a few polls ran.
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

namespace morvane {
class LocalDB;
class SettingsReader;
}

namespace morvane::test {

struct InvariantOptions {
  std::string account = "DU1234567";
  // Longest a held long may miss an enabled exit side, in link-up seconds.
  // Default: exit grace 30 + 3 confirming polls at the slow 6 s period + one
  // repair attempt (its confirmations and retries) ~ 30 s.
  double repair_window_sec = 30.0 + 3 * 6.0 + 30.0;
  // Added to the window per refusal of the position's exits the test injected.
  double refusal_cooldown_sec = 60.0;
  // How long working SELLs may exceed the long (0: never). Only a scenario
  // that takes the position away outside the engine (an external close)
  // allows the time the tracker needs to notice.
  double uncovered_grace_sec = 0.0;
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
  // When the tracker last started (clock seconds).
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

  // One more injected fault that can cost a repair of this contract its cooldown
  // (an exit refused, a qualification failed): widens its window.
  void note_refusal(long con_id);
  // Forget a contract's naked time (e.g. after a restart the test made).
  void reset_naked_time();
  // The broker's position reads fail (or work again). The tracker skips its
  // checks while it cannot read positions, so naked time counts only outside
  // such an outage, as outside a link loss.
  void set_positions_readable(bool readable);

  // Every violation any check_now() call returned, once each.
  std::vector<std::string> seen() const;

 private:
  struct Naked {
    double since = 0.0;       // clock time it was first seen naked
    double link_up_sec = 0.0; // naked link-up time so far
    double last = 0.0;        // last look
  };
  void _note(std::vector<std::string>& out, const std::string& text);
  // The exchange at one moment: no execution landed while it was read.
  struct Look {
    std::vector<broker::Execution> executions;
    std::vector<broker::SimOrderView> orders;
    std::vector<broker::Position> positions;
    bool consistent = false;
  };
  Look _look() const;
  // Under _m: counts contracts that left the exchange other than by a SELL
  // execution (a close by hand elsewhere) since the last consistent look.
  void _track_departures(const Look& look);

  broker::SimExchange& _ex;
  LocalDB& _db;
  Clock& _clock;
  InvariantHooks _hooks;
  InvariantOptions _opt;
  mutable std::mutex _m;
  std::map<std::string, Naked> _naked;  // by signal id
  std::map<long, int> _refusals;
  bool _positions_readable = true;
  std::map<long, double> _uncovered_since;  // by contract id
  // Departure accounting, by contract id: the position at the last look, the
  // executions seen by then, and what left without an execution since the start.
  std::map<long, double> _last_held;
  std::size_t _executions_seen = 0;
  std::map<long, double> _departed;
  std::map<long, broker::Contract> _known;
  std::map<std::string, double> _gave_up_since;  // by signal id, first seen given up
  std::set<std::string> _seen_set;
  std::vector<std::string> _seen;
};

}  // namespace morvane::test

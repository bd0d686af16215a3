#pragma once
// Adopts same-day SPXW option positions that no trade row covers (bought by
// hand in the broker's own window, say) as rows in `monitoring`, so the
// tracker, protection repair and the expiry guard manage them. Runs on the
// tracker thread, under the tracker's lock; keeps its own deferral counts.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "positions/position_keys.h"
#include "storage/local_db.h"

namespace morvane::positions {

class OrphanAdopter {
 public:
  static constexpr int MAX_ORPHAN_DEFERRALS = 5;
  static constexpr double RECENT_ACTIVITY_WINDOW_SEC = 120.0;

  OrphanAdopter(LocalDB& db, Clock& clock);

  // One scan over the poll's position map and the open trade rows read by the
  // same poll. A failure with one position is logged and skips only that
  // position; nothing is raised for it.
  void scan(const PositionMap& positions, const LocalDB::Rows& open_trades);

  // Whether a BUY of ours still works on the contract: an entry still filling
  // explains a long its rows do not own yet. Unset, or failing, counts as yes.
  using BuyWorking = std::function<bool(const broker::Contract&)>;
  void set_buy_working(BuyWorking check) { _buy_working = std::move(check); }

  // The working exits of the contract that no other open row owns, as the
  // adopted row's fields (empty: none). Unset: none are looked for.
  using WorkingExits = std::function<Json(const broker::Contract&, const std::string& signal_id)>;
  void set_working_exits(WorkingExits find) { _working_exits = std::move(find); }

  // Contract text -> scans that put its adoption off. Never pruned.
  const std::map<std::string, int>& deferral_counts() const { return _deferrals; }

 private:
  // `excess` above 0: the contract's open rows own that much less than the
  // position, and only that much is adopted.
  void _consider(const std::string& key, const broker::Position& position, const std::string& today_utc,
                 const std::string& today_et, double now, long long excess = 0);
  static long long _uncovered_excess(const broker::Position& position, const std::vector<const Json*>& rows);
  std::optional<std::string> _excess_trade_id(const std::string& contract, const std::string& adopted_at);

  LocalDB& _db;
  Clock& _clock;
  std::map<std::string, int> _deferrals;
  BuyWorking _buy_working;
  WorkingExits _working_exits;
};

}  // namespace morvane::positions

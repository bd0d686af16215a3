#pragma once
// Trade recovery over the tracker's world: program restarts against the same
// exchange and one recovery run as the window starts it.
#include <string>

#include "positions/trade_recovery.h"
#include "tracker_fixture.h"

namespace morvane::test {

using positions::RecoveryResult;
using positions::TradeRecovery;

class RecoveryTest : public TrackerTest {
 protected:
  // A restart of the program: the old link goes, a new one with the same
  // client id reads the exchange's working orders and positions afresh. With
  // `reopen_db` the trade database file is closed and opened again as well.
  void restart_link(bool reopen_db = false) {
    tracker.reset();
    bridge.reset();
    if (reopen_db) db.reset();
    connected_bridge(4002);
    if (reopen_db) db = std::make_unique<LocalDB>(db_path, *settings, tclock);
  }

  RecoveryResult run(const QueueSlot* queue = nullptr) {
    TradeRecovery recovery(*bridge, *db, *settings, tclock, queue);
    return recovery.run_recovery();
  }

  bool order_alive(const Json& id) {
    if (!id.is_number_integer()) return false;
    const std::string st = bridge->get_order_status(id.get<int>()).value_or("");
    return !st.empty() && !broker::is_final_status(st);
  }

  std::string reason(const std::string& id) { return value::text_of(row(id).value("reject_reason", Json())); }
};

}  // namespace morvane::test

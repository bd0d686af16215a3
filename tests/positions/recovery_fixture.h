#pragma once
// Trade recovery over the tracker's world: program restarts against the same
// exchange and one recovery run as the window starts it.
#include <functional>
#include <string>
#include <utility>

#include "execution/queue_view.h"
#include "positions/trade_recovery.h"
#include "tracker_fixture.h"

namespace morvane::test {

using positions::RecoveryResult;
using positions::TradeRecovery;

// A queue with nothing in it that runs `at_row` once, on the run's own
// thread, when recovery first asks about row `id`: the world changes at the
// moment the run takes up that row.
class RowHook final : public QueueView {
 public:
  RowHook(std::string row_id, std::function<void()> action) : id(std::move(row_id)), at_row(std::move(action)) {
    slot.set(this);
  }
  ~RowHook() override { slot.clear_if(this); }
  double get_committed_funds() const override { return 0.0; }
  double reservation_for(const std::string&) const override { return 0.0; }
  std::size_t waiting_count() const override { return 0; }
  bool is_queued(const std::string& signal_id) const override {
    if (signal_id == id && at_row) std::exchange(at_row, nullptr)();
    return false;
  }
  bool is_running(const std::string&) const override { return false; }
  bool cancel_signal_by_id(const std::string&, const std::string&) override { return false; }

  const std::string id;
  mutable std::function<void()> at_row;
  QueueSlot slot;
};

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
    TradeRecovery recovery(*bridge, *db, locks, *settings, tclock, queue);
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

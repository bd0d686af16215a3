#pragma once
// Checks at the broker that a take-profit and a stop-loss really form a
// working one-cancels-all pair. Keeps no state between calls; changes nothing
// at the broker or in the database while verifying.
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"

namespace morvane {

class IBBridge;
class LocalDB;

class OCAManager {
 public:
  static constexpr double OCA_VERIFY_TIMEOUT = 8.0;
  static constexpr double OCA_VERIFY_POLL_INTERVAL = 0.5;
  static const std::vector<std::string>& NONLIVE_FINAL_STATUSES();

  OCAManager(IBBridge& ib, LocalDB& db, Clock& clock = system_clock());

  // True only when both orders were seen working, in the expected group and
  // of the expected kinds within the verification window.
  bool verify_oca_group(int tp_order_id, int sl_order_id, const std::string& expected_group,
                        const std::string& signal_id);

  // order_id, status, oca_group, oca_type, order_type, action; nothing when
  // the order is unknown.
  std::optional<Json> _get_live_order_snapshot(int order_id);
  void _sleep_safe(double seconds);

  // "SIG_<id8>_<HHMMSS>_<6 hex>".
  std::string generate_oca_group(const std::string& signal_id) const;
  // After one exit filled: cancels the other and waits up to 5 s for it to
  // stop working; true when it did.
  bool cancel_other_exit(int other_order_id);
  // Writes the row `monitoring` with the exit ids and a reason.
  void mark_oca_failed(const std::string& signal_id, int tp_order_id, int sl_order_id,
                       const std::string& reason = "oca_verify_failed");

 private:
  IBBridge& _ib;
  LocalDB& _db;
  Clock& _clock;
};

}  // namespace morvane

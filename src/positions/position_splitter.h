#pragma once
// The position splitter: turns one filled multi-contract position into
// several sub-positions, each with its own trade row and its own exits in an
// OCA group of its own. Nothing is bought or sold; only the exit orders and
// the trade log change. It borrows the closer's process-wide locks, closing
// mark, exit cancel and settle wait, and runs on its caller's thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "execution/exit_editor.h"
#include "storage/local_db.h"

namespace morvane {
class IBBridge;
}

namespace morvane::positions {

class PositionCloser;

// One requested part: `qty` (whole, at least 1), optional `tp_price` and
// `sl_price` (absent or null: the position's current price; 0: none).
using SplitPart = Json;
// Refused or aborted: success false, error. Done: success (true when no
// warning), signal_ids (the position's own id first), parts, total_qty and
// warnings (only when any).
using SplitResult = Json;

class PositionSplitter {
 public:
  static constexpr double LOCK_WAIT_SEC = 20.0;
  static constexpr double EXIT_SETTLE_SEC = 8.0;
  static constexpr double EXTENDED_SETTLE_SEC = 12.0;
  static constexpr double POST_CANCEL_PAUSE_SEC = 0.5;

  // Takes the position's edit lock within `seconds`; returns its release, or
  // an empty function when the lock was not free in time.
  using EditLockTaker = std::function<std::function<void()>(const std::string& signal_id, double seconds)>;

  // The bridge, database, closer and clock must outlive the splitter.
  PositionSplitter(IBBridge& bridge, LocalDB& db, PositionCloser& closer, ExitEditorFactory editors,
                   Clock& clock = system_clock());

  SplitResult split_position(const std::string& signal_id, const std::vector<SplitPart>& splits,
                             const std::string& initiated_by = "user_split");

  // The position's edit lock; by default the process-wide one the editor takes.
  EditLockTaker edit_lock;

 private:
  struct Noted {
    Json tp_price;
    Json sl_price;
    bool tp_removed = false;
    bool sl_removed = false;
  };

  SplitResult _split_inner(const std::string& signal_id, const std::vector<SplitPart>& splits,
                           const std::string& initiated_by);
  // A refusal of the checks that run before anything changes, or nothing.
  std::optional<std::string> _refusal(const std::optional<Json>& trade, const std::vector<SplitPart>& splits) const;
  void _abort_split(const std::string& signal_id, const std::vector<std::string>& created, int total_qty,
                    const Noted& noted);
  // Gives one part row its exits; the warnings of what failed.
  std::vector<std::string> _place_part_exits(int n, const std::string& part_id, int qty, const SplitPart& part,
                                             const Noted& noted);

  IBBridge& _bridge;
  LocalDB& _db;
  PositionCloser& _closer;
  ExitEditorFactory _editors;
  Clock& _clock;
};

}  // namespace morvane::positions

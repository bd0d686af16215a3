#include "positions/position_tracker.h"

namespace morvane::positions {

// Protection repair: re-places missing exits of a present position. Until it
// is built, no protection issue is ever handled here, so the tracker keeps
// counting and classifying as if every exit were fine.
bool PositionTracker::_ensure_protection_if_needed(const Json& row) {
  (void)row;
  return false;
}

}  // namespace morvane::positions

/*
 * Hands out one shared mutex per signal id; the registry holds weak references only, so a mutex
 * lasts as long as some lock object keeps it.
 */
#include "execution/exit_placement_lock.h"

namespace morvane {

std::shared_ptr<std::mutex> ExitPlacements::mutex_for(const std::string& signal_id) {
  std::lock_guard<std::mutex> g(_m);
  // Drop the entries of trades nobody holds any more.
  for (auto it = _registry.begin(); it != _registry.end();)
    it = it->second.expired() ? _registry.erase(it) : std::next(it);
  auto& slot = _registry[signal_id];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

// _m is declared before _lock, so on destruction the mutex is unlocked before its last reference
// can go.
ExitPlacementLock::ExitPlacementLock(ExitPlacements& placements, const std::string& signal_id)
    : _m(placements.mutex_for(signal_id)), _lock(*_m) {}

ExitPlacementLock::ExitPlacementLock(ExitPlacements& placements, const std::string& signal_id, std::try_to_lock_t)
    : _m(placements.mutex_for(signal_id)), _lock(*_m, std::try_to_lock) {}

}  // namespace morvane

#pragma once
// One lock per trade, held while exits of that trade are being placed, so a
// second placing path (repair, recovery, a sibling's re-entry) can step aside
// instead of placing a second pair beside the first. The registry is one per
// program, owned by the composition root and handed to every placing path.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace morvane {

class ExitPlacements {
 public:
  ExitPlacements() = default;
  ExitPlacements(const ExitPlacements&) = delete;
  ExitPlacements& operator=(const ExitPlacements&) = delete;

  // The trade's lock, made when nobody holds one.
  std::shared_ptr<std::mutex> mutex_for(const std::string& signal_id);

 private:
  std::mutex _m;
  std::map<std::string, std::weak_ptr<std::mutex>> _registry;
};

class ExitPlacementLock {
 public:
  // Blocks until the trade's lock is free.
  ExitPlacementLock(ExitPlacements& placements, const std::string& signal_id);
  // Does not block; owns_lock() says whether the lock was taken.
  ExitPlacementLock(ExitPlacements& placements, const std::string& signal_id, std::try_to_lock_t);
  ExitPlacementLock(const ExitPlacementLock&) = delete;
  ExitPlacementLock& operator=(const ExitPlacementLock&) = delete;
  bool owns_lock() const { return _lock.owns_lock(); }

 private:
  std::shared_ptr<std::mutex> _m;
  std::unique_lock<std::mutex> _lock;
};

}  // namespace morvane

#pragma once
// One lock per trade, process-wide, held while exits of that trade are being
// placed, so a second placing path (repair, recovery) can step aside instead
// of placing a second pair beside the first.
#include <memory>
#include <mutex>
#include <string>

namespace morvane {

class ExitPlacementLock {
 public:
  // Blocks until the trade's lock is free.
  explicit ExitPlacementLock(const std::string& signal_id);
  // Does not block; owns_lock() says whether the lock was taken.
  ExitPlacementLock(const std::string& signal_id, std::try_to_lock_t);
  ExitPlacementLock(const ExitPlacementLock&) = delete;
  ExitPlacementLock& operator=(const ExitPlacementLock&) = delete;
  bool owns_lock() const { return _lock.owns_lock(); }

 private:
  std::shared_ptr<std::mutex> _m;
  std::unique_lock<std::mutex> _lock;
};

}  // namespace morvane

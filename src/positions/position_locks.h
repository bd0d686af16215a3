#pragma once
// The locks one program's position services share: the close locks with the
// Close All lock, the edit locks and the exit-placement registry. The
// composition root owns one and hands it to every closer, editor, splitter,
// tracker, recovery and expiry guard it builds, so the desktop, the phone and
// the background services never change one position by two paths at once,
// and a second program state in the same process shares none of it.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "execution/exit_placement_lock.h"
#include "positions/edit_locks.h"

namespace morvane {
class LocalDB;
}

namespace morvane::positions {

// The same plain, clock-driven lock as the edit locks.
using CloseLock = EditLock;

class CloseLocks {
 public:
  CloseLocks() = default;
  CloseLocks(const CloseLocks&) = delete;
  CloseLocks& operator=(const CloseLocks&) = delete;

  // The position's close lock, made when the map has none.
  std::shared_ptr<CloseLock> get(const std::string& signal_id);
  // Removes the entry; a thread holding or waiting on the lock is not disturbed.
  void release(const std::string& signal_id);
  bool has_entry(const std::string& signal_id) const;
  // The trade's close lock or the Close All lock is held.
  bool held(const std::string& signal_id) const;
  // Drops the entries of trades whose row is gone or terminal.
  void cleanup_stale(LocalDB& db);
  // Held while Close All runs: every other close path refuses or defers at once.
  CloseLock& all() { return _all; }
  const CloseLock& all() const { return _all; }

 private:
  mutable std::mutex _guard;
  std::map<std::string, std::shared_ptr<CloseLock>> _map;
  CloseLock _all;
};

struct PositionLocks {
  PositionLocks() = default;
  PositionLocks(const PositionLocks&) = delete;
  PositionLocks& operator=(const PositionLocks&) = delete;

  CloseLocks close;
  EditLocks edit;
  ExitPlacements exits;
};

}  // namespace morvane::positions

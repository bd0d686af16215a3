/*
 * Keeps one shared close lock per trade id in a map and reports whether a trade is being closed,
 * by its own lock or by the Close All lock. The mutex _guard covers the map only; callers take the
 * lock itself after get has returned.
 */
#include "positions/position_locks.h"

#include <exception>
#include <optional>

#include "positions/position_closer_internal.h"
#include "storage/local_db.h"

namespace morvane::positions {

using namespace closer_detail;

std::shared_ptr<CloseLock> CloseLocks::get(const std::string& signal_id) {
  std::lock_guard<std::mutex> g(_guard);
  auto& lock = _map[signal_id];
  if (!lock) lock = std::make_shared<CloseLock>();
  return lock;
}

void CloseLocks::release(const std::string& signal_id) {
  std::lock_guard<std::mutex> g(_guard);
  _map.erase(signal_id);
}

bool CloseLocks::has_entry(const std::string& signal_id) const {
  std::lock_guard<std::mutex> g(_guard);
  return _map.count(signal_id) != 0;
}

// Copies the pointer out under _guard and queries the lock afterwards, so a concurrent release
// cannot destroy it in between. A trade without an entry counts as not held.
bool CloseLocks::held(const std::string& signal_id) const {
  if (_all.held()) return true;
  std::shared_ptr<CloseLock> lock;
  {
    std::lock_guard<std::mutex> g(_guard);
    auto it = _map.find(signal_id);
    if (it == _map.end()) return false;
    lock = it->second;
  }
  return lock->held();
}

void CloseLocks::cleanup_stale(LocalDB& db) {
  std::lock_guard<std::mutex> g(_guard);
  if (_map.empty()) return;
  const int dropped = drop_stale_locks(_map, db, [](const std::string& id, const std::exception& e) {
    MLOG_WARNING(lg(), "Stale close lock check failed for {}: {}", text::id8(id), e.what());
  });
  if (dropped > 0) MLOG_DEBUG(lg(), "Cleaned up {} stale close lock(s)", dropped);
}

}  // namespace morvane::positions

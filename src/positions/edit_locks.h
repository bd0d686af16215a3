#pragma once
// The edit locks: one plain lock per position, shared by every editor,
// closer and splitter of one program (the map is part of its PositionLocks),
// so two changes of one position's exits never run at once whichever path
// asked for them.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"

namespace morvane {
class LocalDB;
}

namespace morvane::positions {

// How long an operation waits for a position's edit lock.
inline constexpr double EDIT_LOCK_WAIT_SEC = 10.0;

// A non-re-entrant lock whose waits run on the caller's clock.
class EditLock {
 public:
  bool try_lock();
  // False when it was not free within `seconds`.
  bool lock_for(Clock& clock, double seconds);
  void unlock();
  bool held() const;

 private:
  mutable std::mutex _m;
  std::condition_variable _cv;
  bool _held = false;
};

// Holds one position's edit lock until it is destroyed or released. Empty
// (false) when the lock was not obtained.
class EditLockHolder {
 public:
  EditLockHolder() = default;
  EditLockHolder(std::shared_ptr<EditLock> lock, std::string signal_id);
  EditLockHolder(EditLockHolder&& other) noexcept;
  EditLockHolder& operator=(EditLockHolder&& other) noexcept;
  EditLockHolder(const EditLockHolder&) = delete;
  EditLockHolder& operator=(const EditLockHolder&) = delete;
  ~EditLockHolder();

  explicit operator bool() const { return static_cast<bool>(_lock); }
  bool owns() const { return static_cast<bool>(_lock); }
  const std::string& signal_id() const { return _signal_id; }
  // Unlocks now; a second call does nothing.
  void release();

 private:
  std::shared_ptr<EditLock> _lock;
  std::string _signal_id;
};

// Removes the entries whose trade row is missing or closed, cancelled or
// rejected, and says how many went; a row that cannot be read keeps its entry
// and goes to `unreadable`. The caller holds the map's guard.
int drop_stale_locks(std::map<std::string, std::shared_ptr<EditLock>>& locks, LocalDB& db,
                     const std::function<void(const std::string& signal_id, const std::exception& e)>& unreadable);

// The map from signal id to its edit lock. A lock is made on first use; the
// map's re-entrant guard is held only while a lock is looked up or made and
// during the stale-entry sweep, never while a lock is waited for.
class EditLocks {
 public:
  EditLocks() = default;
  EditLocks(const EditLocks&) = delete;
  EditLocks& operator=(const EditLocks&) = delete;

  // The position's lock, made when the map has none.
  std::shared_ptr<EditLock> get(const std::string& signal_id);
  // Waits at most `seconds` on `clock` for the position's lock.
  EditLockHolder acquire(const std::string& signal_id, Clock& clock, double seconds = EDIT_LOCK_WAIT_SEC);
  // Takes the lock only when it is free now.
  EditLockHolder try_acquire(const std::string& signal_id);
  // Drops every entry whose trade row is missing or closed, cancelled or
  // rejected. A thread holding or waiting on a dropped lock is not disturbed.
  void cleanup_stale_locks(LocalDB& db);

  bool has_entry(const std::string& signal_id) const;
  bool held(const std::string& signal_id) const;
  std::size_t size() const;
  // Empties the map (tests).
  void clear();

 private:
  mutable std::recursive_mutex _guard;
  std::map<std::string, std::shared_ptr<EditLock>> _map;
};

}  // namespace morvane::positions

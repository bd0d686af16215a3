/*
 * Gives each signal id its own edit lock, so that edits of one position exclude each other while
 * other positions go on. EditLocks maps ids to shared EditLock objects, and acquire() and
 * try_acquire() wrap a taken lock in an EditLockHolder that frees it when destroyed. Two levels of
 * locking are at work: _guard protects the map, and each EditLock has a mutex for its own flag.
 */
#include "positions/edit_locks.h"

#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "common/json.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "positions/row_fields.h"
#include "storage/local_db.h"

namespace morvane::positions {

namespace {

log::Logger& lg() {
  static log::Logger l = log::get("core.position_editor");
  return l;
}

bool is_terminal_row(const Json& row) { return rows::is_terminal(rows::state_of(row)); }

}  // namespace

// --- EditLock -----------------------------------------------------------------------

bool EditLock::try_lock() {
  std::lock_guard<std::mutex> g(_m);
  if (_held) return false;
  _held = true;
  return true;
}

// The mutex is held only around the flag, not for the length of an edit, so a lock taken on one
// thread may be released on another. False means the time ran out with the lock still held.
bool EditLock::lock_for(Clock& clock, double seconds) {
  std::unique_lock<std::mutex> l(_m);
  if (!clock.wait_for(l, _cv, seconds, [this] { return !_held; })) return false;
  _held = true;
  return true;
}

void EditLock::unlock() {
  {
    std::lock_guard<std::mutex> g(_m);
    _held = false;
  }
  // Wakes all waiters, but each rechecks _held under the mutex, so one takes the lock and the rest
  // go on waiting.
  _cv.notify_all();
}

bool EditLock::held() const {
  std::lock_guard<std::mutex> g(_m);
  return _held;
}

// --- EditLockHolder -----------------------------------------------------------------

EditLockHolder::EditLockHolder(std::shared_ptr<EditLock> lock, std::string signal_id)
    : _lock(std::move(lock)), _signal_id(std::move(signal_id)) {}

EditLockHolder::EditLockHolder(EditLockHolder&& other) noexcept
    : _lock(std::move(other._lock)), _signal_id(std::move(other._signal_id)) {
  other._lock.reset();
}

EditLockHolder& EditLockHolder::operator=(EditLockHolder&& other) noexcept {
  if (this != &other) {
    // Frees the lock this holder already has before taking over the other one; otherwise it would
    // stay held with nobody to release it.
    release();
    _lock = std::move(other._lock);
    _signal_id = std::move(other._signal_id);
    other._lock.reset();
  }
  return *this;
}

EditLockHolder::~EditLockHolder() { release(); }

void EditLockHolder::release() {
  if (!_lock) return;
  // Emptied before unlocking, so a second release() or the destructor does nothing.
  auto lock = std::move(_lock);
  _lock.reset();
  lock->unlock();
}

// --- EditLocks ----------------------------------------------------------------------

std::shared_ptr<EditLock> EditLocks::get(const std::string& signal_id) {
  std::lock_guard<std::recursive_mutex> g(_guard);
  auto& lock = _map[signal_id];
  if (!lock) lock = std::make_shared<EditLock>();
  return lock;
}

EditLockHolder EditLocks::acquire(const std::string& signal_id, Clock& clock, double seconds) {
  auto lock = get(signal_id);
  // An empty holder tells the caller the lock was not obtained. _guard is already free during this
  // wait, so other ids are not held up.
  if (!lock->lock_for(clock, seconds)) return {};
  return EditLockHolder(std::move(lock), signal_id);
}

EditLockHolder EditLocks::try_acquire(const std::string& signal_id) {
  auto lock = get(signal_id);
  if (!lock->try_lock()) return {};
  return EditLockHolder(std::move(lock), signal_id);
}

// Drops entries whose trade row is gone or terminal and returns how many. With one row missing,
// one terminal, one open and one unreadable, it returns 2: the unreadable one is reported and
// kept, as its state is unknown.
int drop_stale_locks(std::map<std::string, std::shared_ptr<EditLock>>& locks, LocalDB& db,
                     const std::function<void(const std::string& signal_id, const std::exception& e)>& unreadable) {
  int dropped = 0;
  for (auto it = locks.begin(); it != locks.end();) {
    std::optional<Json> row;
    try {
      row = db.get_trade(it->first);
    } catch (const std::exception& e) {
      unreadable(it->first, e);
      ++it;
      continue;
    }
    if (!row || is_terminal_row(*row)) {
      it = locks.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

void EditLocks::cleanup_stale_locks(LocalDB& db) {
  // Held through all the database reads, so get() on another thread waits until the cleanup is
  // done.
  std::lock_guard<std::recursive_mutex> g(_guard);
  if (_map.empty()) return;
  const int dropped = drop_stale_locks(_map, db, [](const std::string& id, const std::exception& e) {
    MLOG_WARNING(lg(), "Stale edit lock check failed for {}: {}", text::id8(id), e.what());
  });
  if (dropped > 0) MLOG_DEBUG(lg(), "Cleaned up {} stale edit lock(s)", dropped);
}

// An entry does not mean the lock is held: get() creates one on first request and it stays after
// release.
bool EditLocks::has_entry(const std::string& signal_id) const {
  std::lock_guard<std::recursive_mutex> g(_guard);
  return _map.count(signal_id) != 0;
}

bool EditLocks::held(const std::string& signal_id) const {
  std::shared_ptr<EditLock> lock;
  {
    std::lock_guard<std::recursive_mutex> g(_guard);
    auto it = _map.find(signal_id);
    if (it == _map.end()) return false;
    // The copied pointer keeps the lock alive after _guard is dropped, even if the entry is erased
    // meanwhile.
    lock = it->second;
  }
  return lock->held();
}

std::size_t EditLocks::size() const {
  std::lock_guard<std::recursive_mutex> g(_guard);
  return _map.size();
}

void EditLocks::clear() {
  std::lock_guard<std::recursive_mutex> g(_guard);
  _map.clear();
}

}  // namespace morvane::positions

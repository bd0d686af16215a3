/*
 * Runs sleeps and waits on the system's clocks or on virtual time, held in _elapsed, which only
 * _move_to() changes. A thread that has to block on virtual time parks a Waiter, blocks for a
 * short real interval and looks again; in auto mode it then moves time on itself through
 * _auto_step(). wait_for() also registers the caller's condition variable, so that _notify_all()
 * reaches it. _reg_mutex guards both sets, _own_mutex goes with _own_cv for sleepers, and _pace_m
 * guards the slice budget.
 */
#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace morvane {

namespace {
std::chrono::nanoseconds to_ns(double seconds) {
  // The negated test also sends NaN to zero.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  // Keep far deadlines representable.
  double capped = std::min(seconds, 1e9);
  return std::chrono::nanoseconds(static_cast<long long>(capped * 1e9));
}
}  // namespace

int Clock::real_wait_ms(double seconds) const {
  if (!(seconds > 0)) return 0;
  // Rounding up keeps a wait of 0.0004 s at 1 ms instead of a busy 0; the cap gives at most 1e9
  // ms, which fits an int.
  return static_cast<int>(std::ceil(std::min(seconds, 1e6) * 1000.0));
}

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep_for(double seconds) { std::this_thread::sleep_for(to_ns(seconds)); }

bool SystemClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                           const std::function<bool()>& pred) {
  return cv.wait_for(lock, to_ns(seconds), pred);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

VirtualClock::VirtualClock() : VirtualClock(Options{}) {}

VirtualClock::VirtualClock(Options options) : _opt(options), _epoch_offset(options.start_epoch) {}

double VirtualClock::now() const { return _epoch_offset.load() + _elapsed.load(); }

double VirtualClock::monotonic() const { return 1000.0 + _elapsed.load(); }

int VirtualClock::real_wait_ms(double seconds) const {
  const int plain = Clock::real_wait_ms(seconds);
  if (plain == 0) return 0;
  const int slice = std::max(1, _opt.real_slice_ms);
  // Manual or jump mode: time moves after one real slice at the earliest.
  if (!_opt.auto_advance || _opt.step <= 0) return std::min(plain, slice);
  // Step mode runs `step` per real slice.
  const double at_pace = std::ceil(seconds / _opt.step * slice);
  // With step 0.5 and a 2 ms slice, 10 s become 40 ms. The result never exceeds the plain real
  // wait.
  return std::clamp(static_cast<int>(std::min(at_pace, 1e9)), 1, plain);
}

void VirtualClock::_move_to(double elapsed) {
  double cur = _elapsed.load();
  // Threads may move time at once. A failed exchange reloads `cur`, so a lower target gives up and
  // time never goes back.
  while (elapsed > cur && !_elapsed.compare_exchange_weak(cur, elapsed)) {
  }
  _notify_all();
}

void VirtualClock::_notify_all() {
  {
    // wait_for() unregisters under this mutex before it returns, so a pointer found here still
    // belongs to a waiting caller.
    std::lock_guard<std::mutex> g(_reg_mutex);
    for (auto* cv : _registered) cv->notify_all();
  }
  // A sleeper in manual mode holds this mutex from reading the time until it blocks, so the
  // wake-up cannot fall in between.
  std::lock_guard<std::mutex> g(_own_mutex);
  _own_cv.notify_all();
}

void VirtualClock::_paced_step() {
  using namespace std::chrono;
  const long long now_ns = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  const long long slice_ns = static_cast<long long>(std::max(1, _opt.real_slice_ms)) * 1'000'000;
  std::lock_guard<std::mutex> pace(_pace_m);
  if (now_ns - _slice_start_ns >= slice_ns) {
    _slice_start_ns = now_ns;
    _moved_in_slice = 0.0;
  }
  const double budget = _opt.step - _moved_in_slice;
  // The tolerance absorbs rounding left over from adding up partial moves.
  if (budget <= 1e-12) return;
  // Ending on the nearest deadline keeps short sleeps and slices exact; the
  // waiter it wakes may move time on again, within the same budget.
  const double cur = _elapsed.load();
  // With step 0.5 and the nearest deadline 0.2 away, time moves 0.2 and 0.3 stays for this slice.
  // _reg_mutex must be released before _move_to(), which takes it again.
  double target = cur + budget;
  {
    std::lock_guard<std::mutex> g(_reg_mutex);
    for (const Waiter* w : _parked)
      if (w->deadline > cur && w->deadline < target) target = w->deadline;
  }
  _moved_in_slice += target - cur;
  _move_to(target);
}

void VirtualClock::_auto_step(double deadline) {
  if (_opt.step > 0 && _opt.paced)
    _paced_step();
  else
    _move_to(_opt.step > 0 ? std::min(deadline, _elapsed.load() + _opt.step) : deadline);
}

void VirtualClock::advance(double seconds) {
  if (seconds > 0) _move_to(_elapsed.load() + seconds);
}

void VirtualClock::set_now(double epoch_seconds) {
  // Wall time may jump either way; the monotonic reading does not move back.
  _epoch_offset.store(epoch_seconds - _elapsed.load());
  // Deadlines count in _elapsed, so no wait gets shorter; the wake-up only lets predicates that
  // read now() be checked again.
  _notify_all();
}

// Stores a pointer to the caller's local Waiter, so _leave() must run before that goes out of
// scope.
void VirtualClock::_enter(Waiter& w) {
  std::lock_guard<std::mutex> g(_reg_mutex);
  _parked.insert(&w);
}

void VirtualClock::_leave(Waiter& w) {
  std::lock_guard<std::mutex> g(_reg_mutex);
  _parked.erase(&w);
}

void VirtualClock::_saw(Waiter& w, double elapsed) {
  std::lock_guard<std::mutex> g(_reg_mutex);
  w.seen = elapsed;
}

int VirtualClock::waiters() const {
  std::lock_guard<std::mutex> g(_reg_mutex);
  return static_cast<int>(_parked.size());
}

int VirtualClock::settled_waiters() const {
  std::lock_guard<std::mutex> g(_reg_mutex);
  const double cur = _elapsed.load();
  int n = 0;
  // A new Waiter starts at -1 and is not counted until its first _saw(); after a move, each one
  // drops out until it looks again.
  for (const Waiter* w : _parked)
    if (w->seen >= cur) ++n;
  return n;
}

void VirtualClock::sleep_for(double seconds) {
  if (!(seconds > 0)) {
    std::this_thread::yield();
    return;
  }
  double deadline = _elapsed.load() + seconds;
  // Jump mode never parks: the sleeper moves time to its own deadline at once.
  if (_opt.auto_advance && _opt.step <= 0) {
    _move_to(deadline);
    std::this_thread::yield();
    return;
  }
  if (_opt.auto_advance) {
    // With a step a sleep moves time on as a wait does: a thread that polls
    // in short sleeps cannot run the clock ahead of everyone else.
    Waiter w;
    w.deadline = deadline;
    _enter(w);
    const auto slice = std::chrono::milliseconds(std::max(1, _opt.real_slice_ms));
    for (double cur = _elapsed.load(); cur < deadline; cur = _elapsed.load()) {
      _saw(w, cur);
      {
        std::unique_lock<std::mutex> lk(_own_mutex);
        _own_cv.wait_for(lk, slice);
      }
      // Another thread may have passed the deadline during the slice. _own_mutex is already free
      // here, as _notify_all() locks it.
      if (_elapsed.load() < deadline) _auto_step(deadline);
    }
    _leave(w);
    return;
  }
  Waiter w;
  _enter(w);
  {
    std::unique_lock<std::mutex> lk(_own_mutex);
    for (double cur = _elapsed.load(); cur < deadline; cur = _elapsed.load()) {
      _saw(w, cur);
      _own_cv.wait_for(lk, std::chrono::milliseconds(5));
    }
  }
  _leave(w);
}

bool VirtualClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                            const std::function<bool()>& pred) {
  if (pred()) return true;
  double deadline = _elapsed.load() + std::max(0.0, seconds);
  {
    std::lock_guard<std::mutex> g(_reg_mutex);
    _registered.insert(&cv);
  }
  Waiter w;
  w.deadline = deadline;
  _enter(w);
  bool ok = false;
  auto slice = std::chrono::milliseconds(std::max(1, _opt.real_slice_ms));
  while (true) {
    // The predicate is checked before the deadline, so a change made while the lock was released
    // below wins over a time-out.
    if (pred()) {
      ok = true;
      break;
    }
    double cur = _elapsed.load();
    if (cur >= deadline) break;
    _saw(w, cur);
    cv.wait_for(lock, _opt.auto_advance ? slice : std::chrono::milliseconds(5));
    if (pred()) {
      ok = true;
      break;
    }
    if (_opt.auto_advance) {
      // Release the caller's lock while other waiters are woken.
      lock.unlock();
      _auto_step(deadline);
      lock.lock();
    }
  }
  _leave(w);
  {
    std::lock_guard<std::mutex> g(_reg_mutex);
    // Several threads may wait on the same variable. Erasing by iterator drops one entry; erasing
    // by value would unregister the others too.
    auto it = _registered.find(&cv);
    if (it != _registered.end()) _registered.erase(it);
  }
  return ok;
}

void Event::set() {
  {
    std::lock_guard<std::mutex> g(_m);
    _flag = true;
  }
  _cv.notify_all();
}

void Event::clear() {
  std::lock_guard<std::mutex> g(_m);
  _flag = false;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> g(_m);
  return _flag;
}

bool Event::wait(Clock& clock, double seconds) {
  std::unique_lock<std::mutex> lk(_m);
  // The predicate runs with _m held, and a flag already set returns true at once.
  return clock.wait_for(lk, _cv, seconds, [this] { return _flag; });
}

}  // namespace morvane

#pragma once
// A clock that passes everything to another one, except that a wait made on
// a thread whose name is armed throws. A service loop whose own catch waits on
// the clock before it tries again lets that exception escape: the thread ends
// as a crash would end it (start_thread logs it as unhandled), while the
// service still counts itself running. What the window's health check is for.
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/threads.h"

namespace morvane::test {

class CrashingClock final : public Clock {
 public:
  explicit CrashingClock(Clock& inner) : _inner(inner) {}

  // Threads of this name throw at their next wait, and when the wait they are
  // in returns, until disarmed.
  void arm(const std::string& thread_name) {
    std::lock_guard lock(_m);
    _armed.insert(thread_name);
  }
  void disarm(const std::string& thread_name) {
    std::lock_guard lock(_m);
    _armed.erase(thread_name);
  }

  double now() const override { return _inner.now(); }
  double monotonic() const override { return _inner.monotonic(); }
  void sleep_for(double seconds) override {
    _crash_if_armed();
    _inner.sleep_for(seconds);
    _crash_if_armed();
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& pred) override {
    _crash_if_armed();
    const bool r = _inner.wait_for(lock, cv, seconds, pred);
    _crash_if_armed();
    return r;
  }
  int real_wait_ms(double seconds) const override { return _inner.real_wait_ms(seconds); }

 private:
  void _crash_if_armed() const {
    const std::string name = current_thread_name();
    std::lock_guard lock(_m);
    if (_armed.count(name)) throw std::runtime_error("injected crash of " + name);
  }

  Clock& _inner;
  mutable std::mutex _m;
  std::set<std::string> _armed;
};

}  // namespace morvane::test

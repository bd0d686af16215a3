#pragma once
// Every read of "now" and every wait goes through a Clock, so tests can run a
// 120 s time-out in milliseconds.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace morvane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, epoch seconds.
  virtual double now() const = 0;
  // Seconds on a clock that never goes back.
  virtual double monotonic() const = 0;
  virtual void sleep_for(double seconds) = 0;
  // Blocks until pred() holds or `seconds` pass on this clock. `lock` holds the
  // mutex guarding what pred reads; `cv` is notified when that changes.
  // Returns pred() at the end.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                        const std::function<bool()>& pred) = 0;
  // Real milliseconds a wait on something outside the clock (a socket) may
  // block for `seconds` of this clock's time: a clock that runs faster than
  // real time must not lose its pace while a thread waits on a socket.
  virtual int real_wait_ms(double seconds) const;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
  void sleep_for(double seconds) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& pred) override;
};

// The process's production clock.
Clock& system_clock();

// A clock for tests. Auto mode: a wait that is not satisfied within a short
// real slice moves time forward, by default straight to its deadline; a sleep
// moves it forward at once. With a `step`, each waiter moves time on by at
// most `step` per real slice (sleeps as waits). With `paced` as well, time
// runs at a fixed pace instead: at most `step` per real slice in all, however
// many threads wait, so a thread slowed by load or a sanitizer loses no more
// virtual time than its real delay at that pace. Manual mode: time moves only
// through advance(), which wakes the waiters whose deadline passed.
class VirtualClock final : public Clock {
 public:
  struct Options {
    bool auto_advance = true;
    double start_epoch = 1'765'000'000.0;
    double step = 0.0;        // virtual seconds per real slice in auto mode; 0 = to the deadline
    int real_slice_ms = 2;    // real wait before time is moved on in auto mode
    bool paced = false;       // with a step: `step` per real slice for all waiters together
  };
  VirtualClock();
  explicit VirtualClock(Options options);

  double now() const override;
  double monotonic() const override;
  void sleep_for(double seconds) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& pred) override;
  int real_wait_ms(double seconds) const override;

  void advance(double seconds);
  void set_now(double epoch_seconds);
  // Number of threads now blocked in sleep_for or wait_for.
  int waiters() const;
  // Those of them that have looked at the time since it last moved and are
  // still waiting: what a check that nothing happened waits for.
  int settled_waiters() const;

 private:
  struct Waiter {
    double seen = -1.0;
    double deadline = 0.0;  // elapsed time it waits for
  };
  void _notify_all();
  void _move_to(double elapsed);
  void _enter(Waiter& w);
  void _leave(Waiter& w);
  void _saw(Waiter& w, double elapsed);
  // Step mode: moves time on toward the nearest waiter's deadline, by no
  // more than what is left of this real slice's `step`.
  void _paced_step();
  // Auto mode, after a real slice without a wake-up: time moves on toward
  // `deadline` as the mode says.
  void _auto_step(double deadline);

  Options _opt;
  std::atomic<double> _elapsed{0.0};
  std::atomic<double> _epoch_offset;
  std::mutex _pace_m;
  long long _slice_start_ns = 0;  // steady clock, start of the current real slice
  double _moved_in_slice = 0.0;   // virtual time moved within it
  mutable std::mutex _reg_mutex;
  std::multiset<std::condition_variable*> _registered;
  std::set<Waiter*> _parked;
  std::condition_variable _own_cv;
  std::mutex _own_mutex;
};

// A flag that threads wait on: set() wakes every waiter and it stays set until
// clear(). Waits run on the given Clock, so a virtual clock drives them too.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when the flag was set before `seconds` passed on the clock.
  bool wait(Clock& clock, double seconds);

 private:
  mutable std::mutex _m;
  std::condition_variable _cv;
  bool _flag = false;
};

}  // namespace morvane

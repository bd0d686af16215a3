#pragma once
// A clock that runs at the real rate from a chosen instant: the simulated
// gateway program lives at a fixed market time whatever the host's date.
#include "common/clock.h"

namespace morvane::broker {

class RealRateClock final : public Clock {
 public:
  explicit RealRateClock(double start_epoch);
  double now() const override;
  double monotonic() const override;
  void sleep_for(double seconds) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& pred) override;

 private:
  double _start_epoch;
  double _start_mono;
};

}  // namespace morvane::broker

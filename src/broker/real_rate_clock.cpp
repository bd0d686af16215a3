/*
 * Tells the time as a chosen start instant plus the monotonic seconds since construction, and
 * leaves sleeping and waiting to the system clock.
 */
#include "broker/real_rate_clock.h"

namespace morvane::broker {

RealRateClock::RealRateClock(double start_epoch)
    : _start_epoch(start_epoch), _start_mono(system_clock().monotonic()) {}

// Started at 1000 when the monotonic clock read 50, it gives 1007 at 57; changing the host's date
// moves nothing.
double RealRateClock::now() const { return _start_epoch + (system_clock().monotonic() - _start_mono); }
double RealRateClock::monotonic() const { return system_clock().monotonic(); }
void RealRateClock::sleep_for(double seconds) { system_clock().sleep_for(seconds); }
bool RealRateClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                             const std::function<bool()>& pred) {
  return system_clock().wait_for(lock, cv, seconds, pred);
}

}  // namespace morvane::broker

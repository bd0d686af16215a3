#pragma once
// Polls a condition in real time for at most `limit` (for things another
// process or thread does, which no virtual clock drives). The limit only
// ends a wait for something that never comes: on a busy machine a sound one
// can take seconds, so it is generous.
#include <chrono>
#include <functional>
#include <thread>

namespace morvane::test {

inline constexpr std::chrono::milliseconds WAIT_LIMIT{30'000};

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = WAIT_LIMIT) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace morvane::test

#pragma once
// Polls a condition in real time for at most `limit` (for things another
// process or thread does, which no virtual clock drives).
#include <chrono>
#include <functional>
#include <thread>

namespace morvane::test {

inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace morvane::test

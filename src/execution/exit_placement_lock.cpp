#include "execution/exit_placement_lock.h"

#include <map>
#include <memory>

namespace morvane {
namespace {

std::shared_ptr<std::mutex> mutex_for(const std::string& signal_id) {
  static std::mutex registry_m;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> g(registry_m);
  // Drop the entries of trades nobody holds any more.
  for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
  auto& slot = registry[signal_id];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

}  // namespace

ExitPlacementLock::ExitPlacementLock(const std::string& signal_id)
    : _m(mutex_for(signal_id)), _lock(*_m) {}

ExitPlacementLock::ExitPlacementLock(const std::string& signal_id, std::try_to_lock_t)
    : _m(mutex_for(signal_id)), _lock(*_m, std::try_to_lock) {}

}  // namespace morvane

#pragma once
// Memory of recently seen signal ids, so a signal the service sends twice is
// handled once. An id is forgotten only by a prune: by its time to live
// (counted from its first receipt) or, oldest first, by the size bound.
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace morvane {

class SignalDeduplicator {
 public:
  static constexpr int DEFAULT_MAX_SIZE = 2000;
  static constexpr int DEFAULT_TTL_SECONDS = 1800;

  explicit SignalDeduplicator(int max_size = DEFAULT_MAX_SIZE, int ttl_seconds = DEFAULT_TTL_SECONDS);
  explicit SignalDeduplicator(const Clock& clock, int max_size = DEFAULT_MAX_SIZE,
                              int ttl_seconds = DEFAULT_TTL_SECONDS);

  // Whether the id (trimmed) was seen; a new id is recorded. A seen id moves to
  // the newest end and keeps its first-seen instant. An empty id is never a
  // duplicate and is not recorded.
  bool is_duplicate(std::string_view signal_id);
  // Prunes at the clock's current instant.
  void prune();
  void clear();

  std::size_t size() const;
  // The ids held, oldest end first, with their first-seen instants.
  std::vector<std::pair<std::string, double>> entries() const;
  int prune_interval() const { return _prune_interval; }

 private:
  void _prune_locked(double now);

  const Clock& _clock;
  const int _max;
  const int _ttl;
  const int _prune_interval;
  mutable std::mutex _lock;
  std::list<std::pair<std::string, double>> _order;  // oldest first
  std::unordered_map<std::string, std::list<std::pair<std::string, double>>::iterator> _seen;
  int _adds_since_prune = 0;
};

}  // namespace morvane

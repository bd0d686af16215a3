#include "signals/signal_deduplicator.h"

#include <algorithm>

#include "common/value_read.h"

namespace morvane {

SignalDeduplicator::SignalDeduplicator(int max_size, int ttl_seconds)
    : SignalDeduplicator(system_clock(), max_size, ttl_seconds) {}

SignalDeduplicator::SignalDeduplicator(const Clock& clock, int max_size, int ttl_seconds)
    : _clock(clock), _max(max_size), _ttl(ttl_seconds), _prune_interval(std::max(25, max_size / 8)) {}

bool SignalDeduplicator::is_duplicate(std::string_view signal_id) {
  std::string id = value::strip(signal_id);
  if (id.empty()) return false;
  std::lock_guard<std::mutex> g(_lock);
  auto it = _seen.find(id);
  if (it != _seen.end()) {
    _order.splice(_order.end(), _order, it->second);
    return true;
  }
  double now = _clock.now();
  _order.emplace_back(id, now);
  _seen.emplace(std::move(id), std::prev(_order.end()));
  ++_adds_since_prune;
  if (_adds_since_prune >= _prune_interval || static_cast<long long>(_seen.size()) > _max) _prune_locked(now);
  return false;
}

void SignalDeduplicator::prune() {
  std::lock_guard<std::mutex> g(_lock);
  _prune_locked(_clock.now());
}

void SignalDeduplicator::_prune_locked(double now) {
  double cutoff = now - _ttl;
  // Oldest end first, stopping at the first id still inside its time to live;
  // an id moved to the newest end by a repeat waits behind the younger ones.
  while (!_order.empty() && _order.front().second < cutoff) {
    _seen.erase(_order.front().first);
    _order.pop_front();
  }
  while (!_order.empty() && static_cast<long long>(_order.size()) > _max) {
    _seen.erase(_order.front().first);
    _order.pop_front();
  }
  _adds_since_prune = 0;
}

void SignalDeduplicator::clear() {
  std::lock_guard<std::mutex> g(_lock);
  _seen.clear();
  _order.clear();
  _adds_since_prune = 0;
}

std::size_t SignalDeduplicator::size() const {
  std::lock_guard<std::mutex> g(_lock);
  return _seen.size();
}

std::vector<std::pair<std::string, double>> SignalDeduplicator::entries() const {
  std::lock_guard<std::mutex> g(_lock);
  return {_order.begin(), _order.end()};
}

}  // namespace morvane

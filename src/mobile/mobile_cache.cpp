/*
 * Keeps the latest JSON value for each key behind one mutex, with a single timestamp for the whole
 * set. Writers put shared pointers into the map and readers copy pointers out, so a reader's value
 * stays intact when a later write replaces it. Construction and reset go through the same seeding.
 */
#include "mobile/mobile_cache.h"

namespace morvane::mobile {

namespace {
const Value& empty_map() {
  static const Value v = share(Json::object());
  return v;
}
const Value& empty_list() {
  static const Value v = share(Json::array());
  return v;
}
Json or_null(const Value& v) { return v ? *v : Json(); }
}  // namespace

// Copies each value in full. All seven keys are present; a value not yet written appears as null.
Json MobileSnapshot::to_json() const {
  Json out = Json::object();
  out[KEY_ACCOUNT] = or_null(account);
  out[KEY_POSITIONS] = or_null(positions);
  out[KEY_CLOSED_TRADES] = or_null(closed_trades);
  out[KEY_STATS] = or_null(stats);
  out[KEY_ORDERS] = or_null(orders);
  out[KEY_LAST_REJECTION] = or_null(last_rejection);
  out[KEY_TIMESTAMP] = timestamp;
  return out;
}

MobileCache::MobileCache(Clock& clock) : _clock(clock) { _seed(); }

// KEY_LAST_REJECTION is left out on purpose of the lookup rules: get() returns the caller's
// fallback for it, and a snapshot holds a null pointer, until the first update.
void MobileCache::_seed() {
  _values.clear();
  _values.emplace(KEY_ACCOUNT, empty_map());
  _values.emplace(KEY_POSITIONS, empty_list());
  _values.emplace(KEY_CLOSED_TRADES, empty_list());
  _values.emplace(KEY_STATS, empty_map());
  _values.emplace(KEY_ORDERS, empty_list());
  _timestamp = 0.0;
}

void MobileCache::update(std::string_view key, Value value) {
  // A null pointer is stored as JSON null, so a key once written does not fall back in get().
  if (!value) value = share(Json());
  const double now = _clock.now();
  Value old;  // released after the lock
  std::lock_guard lock(_m);
  // The value given for this key is ignored and the clock's time is taken; the map never holds it.
  if (key == KEY_TIMESTAMP) {
    _timestamp = now;
    return;
  }
  auto it = _values.find(key);
  if (it == _values.end()) {
    _values.emplace(std::string(key), std::move(value));
  } else {
    old = std::move(it->second);
    it->second = std::move(value);
  }
  _timestamp = now;
}

// One lock covers all the puts, so a reader sees the whole publication or none of it.
void MobileCache::update_all(const SnapshotUpdate& values) {
  const double now = _clock.now();
  std::lock_guard lock(_m);
  auto put = [this](std::string_view key, const Value& v) {
    if (v) _values.insert_or_assign(std::string(key), v);
  };
  put(KEY_ACCOUNT, values.account);
  put(KEY_POSITIONS, values.positions);
  put(KEY_CLOSED_TRADES, values.closed_trades);
  put(KEY_STATS, values.stats);
  put(KEY_ORDERS, values.orders);
  _timestamp = now;
}

Value MobileCache::get(std::string_view key, Value fallback) const {
  double ts = 0.0;
  {
    std::lock_guard lock(_m);
    if (key != KEY_TIMESTAMP) {
      auto it = _values.find(key);
      return it == _values.end() ? fallback : it->second;
    }
    ts = _timestamp;
  }
  // Allocated after the lock is released; only the number was copied under it.
  return share(Json(ts));
}

MobileSnapshot MobileCache::get_snapshot() const {
  MobileSnapshot s;
  std::lock_guard lock(_m);
  auto at = [this](std::string_view key) -> Value {
    auto it = _values.find(key);
    return it == _values.end() ? nullptr : it->second;
  };
  s.account = at(KEY_ACCOUNT);
  s.positions = at(KEY_POSITIONS);
  s.closed_trades = at(KEY_CLOSED_TRADES);
  s.stats = at(KEY_STATS);
  s.orders = at(KEY_ORDERS);
  s.last_rejection = at(KEY_LAST_REJECTION);
  s.timestamp = _timestamp;
  return s;
}

void MobileCache::reset() {
  std::lock_guard lock(_m);
  _seed();
}

}  // namespace morvane::mobile

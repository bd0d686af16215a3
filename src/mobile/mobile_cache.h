#pragma once
// What the phone reads of the dashboard: the figures the desktop already
// fetched, published here so a phone that polls never causes a broker call or
// a database query of its own. The program's services own one; nothing
// survives a restart.
//
// Values are shared and immutable: a writer hands over a newly built record
// and never touches it again, a reader keeps it as long as it likes. The lock
// is held only for the map operation itself, never across a copy or a call.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"

namespace morvane::mobile {

using Value = std::shared_ptr<const Json>;

inline Value share(Json value) { return std::make_shared<const Json>(std::move(value)); }

// The keys of the snapshot.
inline constexpr std::string_view KEY_ACCOUNT = "account";
inline constexpr std::string_view KEY_POSITIONS = "positions";
inline constexpr std::string_view KEY_CLOSED_TRADES = "closed_trades";
inline constexpr std::string_view KEY_STATS = "stats";
inline constexpr std::string_view KEY_ORDERS = "orders";
inline constexpr std::string_view KEY_LAST_REJECTION = "last_rejection";
inline constexpr std::string_view KEY_TIMESTAMP = "timestamp";

// The seven values of one moment; `last_rejection` is null until the first.
struct MobileSnapshot {
  Value account, positions, closed_trades, stats, orders, last_rejection;
  double timestamp = 0.0;
  // One record for the live socket (this copies; the cache never does).
  Json to_json() const;
};

// A null argument leaves its key as it is; an empty list or map replaces.
struct SnapshotUpdate {
  Value account, positions, closed_trades, stats, orders;
};

class MobileCache {
 public:
  // The clock stamps `timestamp`; it must outlive the cache.
  explicit MobileCache(Clock& clock = system_clock());

  // Stores `value` under `key` and moves `timestamp`.
  void update(std::string_view key, Value value);
  void update(std::string_view key, Json value) { update(key, share(std::move(value))); }
  // Replaces each given value; `timestamp` moves even when none is given.
  void update_all(const SnapshotUpdate& values);
  // The stored value, or `fallback` for a key never written. `timestamp`
  // comes back as a number.
  Value get(std::string_view key, Value fallback = nullptr) const;
  MobileSnapshot get_snapshot() const;
  // Back to the state of a fresh start.
  void reset();

 private:
  void _seed();  // caller holds _m

  Clock& _clock;
  mutable std::mutex _m;
  std::map<std::string, Value, std::less<>> _values;
  double _timestamp = 0.0;
};

}  // namespace morvane::mobile

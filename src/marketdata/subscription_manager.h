#pragma once
// The streaming market-data lines of one connection. Lines are scarce (the
// account's pool is shared with every client and the platform's own watch
// lists): one line per contract however many users hold it, a hard cap with
// least-recently-used eviction, and a reaper that cancels lines left idle.
//
// The manager never calls the broker: its connection hands it subscribe and
// cancel operations, which are never called while the manager's lock is held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "broker/types.h"
#include "common/clock.h"

namespace morvane {

// "cid:" and the contract id when it has one, else "spec:" and symbol,
// security type, expiry or month, strike, right and exchange joined by "|".
std::string contract_key(const broker::Contract& contract);

class SubscriptionManager {
 public:
  // Gives the streaming ticker, or nothing when the request failed (it may
  // also throw).
  using Subscribe = std::function<broker::TickerPtr(const broker::Contract&)>;
  using Cancel = std::function<void(const broker::Contract&)>;

  // One line held by the manager.
  struct Entry {
    std::string key;
    broker::Contract contract;
    broker::TickerPtr ticker;
    std::int64_t refcount = 0;  // a pinned line gains one per acquire for the life of the process
    double last_used = 0.0;  // epoch seconds
    bool pinned = false;     // never evicted nor reaped; stays set
    long seq = 0;            // insertion order, the tie-break of eviction
  };

  static constexpr double REAP_INTERVAL = 5.0;
  // How long stop and the destructor wait for the reaper to end.
  static constexpr double JOIN_LIMIT = 10.0;

  SubscriptionManager(Subscribe do_subscribe, Cancel do_cancel, int max_lines = 30, double idle_ttl = 45.0,
                      std::string name = "data", Clock& clock = system_clock());
  ~SubscriptionManager();
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  // Starts the reaper "sub-reaper-" + name unless it runs.
  void start();
  // Ends the reaper and cancels every line.
  void stop();
  // Forgets every line without cancelling: the broker side is already gone.
  void on_disconnect();

  // Takes one reference on the contract's line, subscribing when there is
  // none; nothing when the subscribe failed.
  broker::TickerPtr acquire(const broker::Contract& contract, bool pinned = false);
  void release(const broker::Contract& contract);
  void touch(const broker::Contract& contract);

  int cap() const;
  const std::string& name() const;
  int size() const;
  std::optional<Entry> entry(const broker::Contract& contract) const;
  bool reaper_running() const;
  // Reaper sweeps completed since construction.
  long sweeps() const;

 private:
  struct Core;
  std::shared_ptr<Core> _core;
};

}  // namespace morvane

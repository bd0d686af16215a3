#include "marketdata/subscription_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"

namespace morvane {

namespace {

const log::Logger& logger() {
  static const log::Logger lg = log::get("morvane.subscription_manager");
  return lg;
}

// str(e) of the exception being handled.
std::string error_text() { return log::describe_exception(std::current_exception()).second; }

}  // namespace

std::string contract_key(const broker::Contract& c) {
  if (c.con_id != 0) return "cid:" + std::to_string(c.con_id);
  return "spec:" + c.symbol + "|" + c.sec_type + "|" + c.last_trade_date + "|" + text::py_float(c.strike) + "|" +
         c.right + "|" + c.exchange;
}

// Everything the reaper and the cancel threads use lives here, shared with
// them, so none of them ever reaches into a destroyed manager.
struct SubscriptionManager::Core : std::enable_shared_from_this<Core> {
  Core(Subscribe s, Cancel c, int cap_, double ttl, std::string name_, Clock& clock_)
      : do_subscribe(std::move(s)), do_cancel(std::move(c)), cap(cap_), idle_ttl(ttl), name(std::move(name_)),
        clock(clock_) {}

  const Subscribe do_subscribe;
  const Cancel do_cancel;
  const int cap;
  const double idle_ttl;
  const std::string name;
  Clock& clock;

  mutable std::recursive_mutex m;
  std::map<std::string, Entry> entries;
  long next_seq = 0;

  // Reaper control, apart from the entries' lock: the clock's waits need a
  // plain mutex.
  std::mutex rm;
  std::condition_variable rcv;
  bool stop_flag = false;
  long generation = 0;
  std::thread reaper;
  std::set<long> alive;  // generations whose reaper has not ended yet
  std::atomic<long> sweeps{0};

  void cancel_now(const broker::Contract& contract) {
    try {
      do_cancel(contract);
    } catch (...) {
      MLOG_DEBUG(logger(), "[{}] cancel failed: {}", name, error_text());
    }
  }

  // Cancels on a short-lived thread, so the caller may hold the lock.
  void cancel_later(const broker::Contract& contract) {
    start_thread("sub-cancel-" + name, [self = shared_from_this(), contract] { self->cancel_now(contract); })
        .detach();
  }

  // Under `m`: makes room for one more line.
  void evict_locked() {
    if (static_cast<int>(entries.size()) < cap) return;
    auto pick = [this](bool idle_only) {
      auto best = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        const Entry& e = it->second;
        if (e.pinned || (idle_only && e.refcount > 0)) continue;
        if (best == entries.end() || e.last_used < best->second.last_used ||
            (e.last_used == best->second.last_used && e.seq < best->second.seq))
          best = it;
      }
      return best;
    };
    auto victim = pick(true);
    if (victim == entries.end()) victim = pick(false);
    if (victim == entries.end()) return;  // every line is pinned: the new one goes above the cap
    MLOG_DEBUG(logger(), "[{}] cap reached — evicting LRU line {}", name, victim->first);
    broker::Contract contract = victim->second.contract;
    entries.erase(victim);
    cancel_later(contract);
  }

  bool idle_enough(const Entry& e, double now) const {
    return !e.pinned && e.refcount == 0 && now - e.last_used >= idle_ttl;
  }

  void sweep() {
    std::vector<std::string> keys;
    {
      std::lock_guard<std::recursive_mutex> g(m);
      double now = clock.now();
      for (const auto& [key, e] : entries)
        if (idle_enough(e, now)) keys.push_back(key);
    }
    for (const auto& key : keys) {
      std::optional<broker::Contract> contract;
      {
        std::lock_guard<std::recursive_mutex> g(m);
        auto it = entries.find(key);
        // A line taken again since it was collected stays.
        if (it != entries.end() && idle_enough(it->second, clock.now())) {
          contract = it->second.contract;
          entries.erase(it);
        }
      }
      if (contract) cancel_now(*contract);
    }
  }

  static void reap(const std::shared_ptr<Core>& self, long gen) {
    while (true) {
      {
        std::unique_lock<std::mutex> l(self->rm);
        bool ending = self->clock.wait_for(l, self->rcv, REAP_INTERVAL,
                                           [&] { return self->stop_flag || self->generation != gen; });
        if (ending) break;
      }
      self->sweep();
      self->sweeps.fetch_add(1);
    }
    {
      std::lock_guard<std::mutex> l(self->rm);
      self->alive.erase(gen);
    }
    self->rcv.notify_all();
  }

  // Ends the current reaper and waits for it, at most JOIN_LIMIT; `last`
  // (the manager going away) then waits on: the reaper reads the clock, which
  // need not outlive the manager.
  void end_reaper(bool last = false) {
    std::thread t;
    long gen = 0;
    {
      std::lock_guard<std::mutex> l(rm);
      stop_flag = true;
      t = std::move(reaper);
      gen = generation;
    }
    rcv.notify_all();
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stop called from inside a sweep: the loop ends after it
      return;
    }
    bool ended;
    {
      std::unique_lock<std::mutex> l(rm);
      ended = clock.wait_for(l, rcv, JOIN_LIMIT, [&] { return alive.count(gen) == 0; });
    }
    if (ended || last) {
      if (!ended) MLOG_WARNING(logger(), "[{}] reaper still busy after {} s; waiting for it", name, JOIN_LIMIT);
      t.join();
    } else {
      MLOG_WARNING(logger(), "[{}] reaper still busy after {} s; left to end on its own", name, JOIN_LIMIT);
      t.detach();  // it holds its own share of everything it uses
    }
  }
};

SubscriptionManager::SubscriptionManager(Subscribe do_subscribe, Cancel do_cancel, int max_lines, double idle_ttl,
                                         std::string name, Clock& clock)
    : _core(std::make_shared<Core>(std::move(do_subscribe), std::move(do_cancel), std::max(2, max_lines), idle_ttl,
                                   std::move(name), clock)) {}

SubscriptionManager::~SubscriptionManager() {
  _core->end_reaper(true);
  // A reaper that stop() left to end on its own still waits on the clock,
  // which may go away with the manager. Its end is thread lifetime, not a
  // timed rule, so it is waited for in real time (a virtual clock would cut
  // the wait at once); the bound only guards a reaper destroying its manager.
  std::unique_lock<std::mutex> l(_core->rm);
  _core->rcv.wait_for(l, std::chrono::seconds(30), [this] { return _core->alive.empty(); });
}

void SubscriptionManager::start() {
  std::lock_guard<std::mutex> l(_core->rm);
  if (_core->reaper.joinable()) return;
  _core->stop_flag = false;
  long gen = ++_core->generation;  // an older reaper still ending sees a new generation and ends
  _core->alive.insert(gen);
  _core->reaper = start_thread("sub-reaper-" + _core->name, [self = _core, gen] { Core::reap(self, gen); });
}

void SubscriptionManager::stop() {
  {
    std::lock_guard<std::mutex> l(_core->rm);
    _core->stop_flag = true;
  }
  _core->rcv.notify_all();
  while (true) {
    broker::Contract contract;
    {
      std::lock_guard<std::recursive_mutex> g(_core->m);
      if (_core->entries.empty()) break;
      auto it = _core->entries.begin();
      contract = it->second.contract;
      _core->entries.erase(it);
    }
    _core->cancel_now(contract);
  }
  _core->end_reaper();
}

void SubscriptionManager::on_disconnect() {
  std::lock_guard<std::recursive_mutex> g(_core->m);
  _core->entries.clear();
}

broker::TickerPtr SubscriptionManager::acquire(const broker::Contract& contract, bool pinned) {
  Core& c = *_core;
  std::string key = contract_key(contract);
  {
    std::lock_guard<std::recursive_mutex> g(c.m);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) {
      Entry& e = it->second;
      e.refcount += 1;
      e.last_used = c.clock.now();
      if (pinned) e.pinned = true;
      return e.ticker;
    }
    c.evict_locked();
  }

  broker::TickerPtr ticker;
  try {
    ticker = c.do_subscribe(contract);
  } catch (...) {
    MLOG_DEBUG(logger(), "[{}] subscribe failed for {}: {}", c.name, key, error_text());
    return nullptr;
  }
  if (!ticker) return nullptr;

  std::lock_guard<std::recursive_mutex> g(c.m);
  double now = c.clock.now();
  auto it = c.entries.find(key);
  if (it != c.entries.end()) {
    // Another caller subscribed the same contract meanwhile: keep theirs.
    Entry& e = it->second;
    e.refcount += 1;
    e.last_used = now;
    if (pinned) e.pinned = true;
    c.cancel_later(contract);
    return e.ticker;
  }
  c.entries.emplace(key, Entry{key, contract, ticker, 1, now, pinned, c.next_seq++});
  return ticker;
}

void SubscriptionManager::release(const broker::Contract& contract) {
  std::lock_guard<std::recursive_mutex> g(_core->m);
  auto it = _core->entries.find(contract_key(contract));
  if (it == _core->entries.end()) return;
  Entry& e = it->second;
  e.refcount = std::max<std::int64_t>(0, e.refcount - 1);
  if (e.refcount == 0) e.last_used = _core->clock.now();
}

void SubscriptionManager::touch(const broker::Contract& contract) {
  std::lock_guard<std::recursive_mutex> g(_core->m);
  auto it = _core->entries.find(contract_key(contract));
  if (it != _core->entries.end()) it->second.last_used = _core->clock.now();
}

int SubscriptionManager::cap() const { return _core->cap; }

const std::string& SubscriptionManager::name() const { return _core->name; }

int SubscriptionManager::size() const {
  std::lock_guard<std::recursive_mutex> g(_core->m);
  return static_cast<int>(_core->entries.size());
}

std::optional<SubscriptionManager::Entry> SubscriptionManager::entry(const broker::Contract& contract) const {
  std::lock_guard<std::recursive_mutex> g(_core->m);
  auto it = _core->entries.find(contract_key(contract));
  if (it == _core->entries.end()) return std::nullopt;
  return it->second;
}

bool SubscriptionManager::reaper_running() const {
  std::lock_guard<std::mutex> l(_core->rm);
  return _core->reaper.joinable();
}

long SubscriptionManager::sweeps() const { return _core->sweeps.load(); }

}  // namespace morvane

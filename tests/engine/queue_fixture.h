/*
 * Lets tests drive a signal queue and decide what each execution does. A test scripts a run by
 * signal id, starts the queue and enqueues a signal; the queue's worker gets a scripted run from
 * the factory, and the callbacks file the outcome for the test to read. Acknowledgements are read
 * back from the frames the test server received. The scripted runs share one lock and condition
 * variable, and the fixture's outcome lists have a lock of their own. Plans and hooks have to be
 * set before the signal they concern is taken up, and the fixture leaves starting the queue to the
 * test.
 */
#pragma once
// A signal queue over the simulated exchange (connected paper bridge), a real
// trade database file, the link to the loopback test service (acknowledgements
// arrive there) and scripted executions. The queue runs on a manually driven
// virtual clock; the bridge keeps the scenario's own clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/threads.h"
#include "common/time_util.h"
#include "engine/signal_queue.h"
#include "signals/signal_validator.h"
#include "signals/ws_client.h"
#include "storage/local_db.h"
#include "support/bridge_fixture.h"
#include "support/qt_app.h"
#include "support/signed_signal.h"
#include "support/wait_until.h"
#include "support/ws_test_server.h"

namespace morvane::test {

inline constexpr const char* kSignalKey = "queue-key";
// Tuesday 2026-12-15 15:00 UTC, 10:00 in New York.
inline constexpr double kQueueEpoch = 1797346800.0;

// One execution's script: its result, or an error to throw; `hold` keeps it
// running until released or cancelled; `filled` makes it refuse a cancel.
struct ExecPlan {
  // Used only if it is an object; otherwise the run reports a default executed result.
  ExecutionResult result;
  // Empty means no error. A text takes priority over result, but a cancel that is honoured comes
  // before both.
  std::string throw_text;
  bool hold = false;
  bool filled = false;
};

// Keeps the scripts and what was seen of each run, by signal id. The runs hold a reference to this
// object, so it must outlive them.
class ScriptedExecutions {
 public:
  // Replaces an earlier script for the same id. A run copies its script when it starts, so a later
  // change does not reach it.
  void plan(const std::string& id, ExecPlan p) {
    std::lock_guard<std::mutex> g(_m);
    _plans[id] = std::move(p);
  }
  // The id stays released, so a release made before the run begins also counts and the run then
  // does not wait.
  void release(const std::string& id) {
    {
      std::lock_guard<std::mutex> g(_m);
      _released.insert(id);
    }
    _cv.notify_all();
  }
  // Stays true after the run has ended; it says that the run began, not that it is active.
  bool started(const std::string& id) const {
    std::lock_guard<std::mutex> g(_m);
    return _started.count(id) > 0;
  }
  std::vector<std::string> started_ids() const {
    std::lock_guard<std::mutex> g(_m);
    return _order;
  }
  // Empty means no cancel was accepted, as a cancel without an initiator is stored as "shutdown".
  std::string cancel_initiator(const std::string& id) const {
    std::lock_guard<std::mutex> g(_m);
    auto it = _cancels.find(id);
    return it == _cancels.end() ? "" : it->second;
  }
  // The thread each execution ran on, and that thread's name then.
  std::string thread_name(const std::string& id) const {
    std::lock_guard<std::mutex> g(_m);
    auto it = _threads.find(id);
    return it == _threads.end() ? "" : it->second.second;
  }
  std::thread::id thread_of(const std::string& id) const {
    std::lock_guard<std::mutex> g(_m);
    auto it = _threads.find(id);
    return it == _threads.end() ? std::thread::id() : it->second.first;
  }
  // Committed funds each execution saw when it started.
  double seen_committed(const std::string& id) const {
    std::lock_guard<std::mutex> g(_m);
    auto it = _seen.find(id);
    return it == _seen.end() ? -1.0 : it->second;
  }
  // Both hooks are plain members read without the lock, so set them before the queue can build an
  // execution.
  std::function<double()> committed_view;
  std::function<void(const Json& signal)> before_build;

  ExecutionFactory factory() {
    return [this](const Json& signal, const Json&) -> std::unique_ptr<Execution> {
      // Runs before the execution exists and without _m held, so the hook may call back into this
      // object.
      if (before_build) before_build(signal);
      return std::make_unique<Run>(*this, signal.value("signal_id", ""));
    };
  }

 private:
  class Run final : public Execution {
   public:
    Run(ScriptedExecutions& owner, std::string id) : _o(owner), _id(std::move(id)) {}
    // Records the start, waits if told to, then picks the outcome in a fixed order: an accepted
    // cancel, a scripted error, a scripted result, the default result.
    ExecutionResult execute() override {
      std::unique_lock<std::mutex> lk(_o._m);
      // The count check keeps operator[] from adding an empty script for an unknown id, which
      // simply gets the defaults.
      ExecPlan p = _o._plans.count(_id) ? _o._plans[_id] : ExecPlan{};
      _filled = p.filled;
      // Noted before anything can block, so a test can wait for started() on a run that is being
      // held.
      _o._started.insert(_id);
      _o._order.push_back(_id);
      _o._threads[_id] = {std::this_thread::get_id(), current_thread_name()};
      if (_o.committed_view) {
        // The callback asks the queue for its funds, so it runs without _m. Other threads can then
        // still release or cancel, and no lock order between the two objects arises.
        lk.unlock();
        const double seen = _o.committed_view();
        lk.lock();
        _o._seen[_id] = seen;
      }
      // All runs share one condition variable, so each wake-up checks its own id. For a filled
      // plan a cancel does not end the wait; only a release does.
      if (p.hold)
        _o._cv.wait(lk, [&] { return _o._released.count(_id) || (_o._cancels.count(_id) && !p.filled); });
      // Applies to runs without a hold too, if the cancel came in first. The initiator "shutdown"
      // gives "shutdown_cancel", while "web" would give "user_cancel_web".
      if (!p.filled && _o._cancels.count(_id)) {
        const std::string who = _o._cancels[_id];
        return Json{{"signal_id", _id},
                    {"status", "cancelled"},
                    {"reason", who == "shutdown" ? "shutdown_cancel" : "user_cancel_" + who}};
      }
      // Leaves through the unique_lock, which frees _m, so the other runs are not blocked by the
      // error.
      if (!p.throw_text.empty()) throw std::runtime_error(p.throw_text);
      if (p.result.is_object()) return p.result;
      return Json{{"signal_id", _id}, {"status", "executed"}, {"reason", nullptr}, {"fill_price", 2.35},
                  {"quantity_used", 1}};
    }
    // Called from another thread than the one inside execute(). False means the order is already
    // filled and nothing is recorded; otherwise the waiting run is woken to report the cancel.
    bool request_cancel(const std::string& initiator) override {
      std::lock_guard<std::mutex> g(_o._m);
      if (_filled) return false;
      _o._cancels[_id] = initiator.empty() ? "shutdown" : initiator;
      _o._cv.notify_all();
      return true;
    }

   private:
    ScriptedExecutions& _o;
    std::string _id;
    bool _filled = false;
  };

  mutable std::mutex _m;
  std::condition_variable _cv;
  std::map<std::string, ExecPlan> _plans;
  std::set<std::string> _started, _released;
  std::vector<std::string> _order;
  std::map<std::string, std::string> _cancels;
  std::map<std::string, double> _seen;
  std::map<std::string, std::pair<std::thread::id, std::string>> _threads;
};

// Settings that can fail or change on a given read, to reach the worker's
// error paths and the gate after validation.
class HookedSettings final : public SettingsStore {
 public:
  explicit HookedSettings(SettingsStore& inner) : _inner(inner) {}
  // The hook is copied under the lock but called outside it, so it may set or remove hooks, itself
  // included. It runs before the inner read: a value it changes is seen by this same read, and an
  // exception it throws takes the place of the read.
  Json get(const std::string& key, const Json& fallback = nullptr) const override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(_m);
      auto it = _hooks.find(key);
      if (it != _hooks.end()) hook = it->second;
    }
    if (hook) hook();
    return _inner.get(key, fallback);
  }
  void set(const std::string& key, const Json& value) override { _inner.set(key, value); }
  bool set_many(const Json& updates, std::string* error = nullptr) override { return _inner.set_many(updates, error); }
  // An empty function removes the hook for that key.
  void on_read(const std::string& key, std::function<void()> hook) {
    std::lock_guard<std::mutex> g(_m);
    if (hook)
      _hooks[key] = std::move(hook);
    else
      _hooks.erase(key);
  }

 private:
  SettingsStore& _inner;
  mutable std::mutex _m;
  std::map<std::string, std::function<void()>> _hooks;
};

// The queue's clock: a virtual clock whose next now() can be made to fail,
// which breaks the worker's loop outside the processing of a signal.
class FaultClock final : public Clock {
 public:
  explicit FaultClock(VirtualClock& inner) : _inner(inner) {}
  double now() const override {
    // Clears the flag and tests it in one step, so just one read fails even if several threads ask
    // for the time together.
    if (_armed.exchange(false)) throw std::runtime_error("clock read failed");
    return _inner.now();
  }
  // Passed straight through, so an armed fault waits for the next now().
  double monotonic() const override { return _inner.monotonic(); }
  void sleep_for(double seconds) override { _inner.sleep_for(seconds); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& pred) override {
    return _inner.wait_for(lock, cv, seconds, pred);
  }
  void fail_next_read() { _armed = true; }

 private:
  VirtualClock& _inner;
  // Atomic because one thread arms it while another reads the clock, and mutable because now() is
  // const.
  mutable std::atomic<bool> _armed{false};
};

class QueueTest : public BridgeTest {
 protected:
  // The queue and the link have separate clocks, so moving the queue's time forward does not set
  // off the link's timers.
  QueueTest()
      : qclock(VirtualClock::Options{.auto_advance = false, .start_epoch = kQueueEpoch}),
        ws_clock(VirtualClock::Options{.auto_advance = false, .start_epoch = kQueueEpoch}) {
    ensure_qt_app();
    settings->set("hmac_key", kSignalKey);
    settings->set("device_token", "tok-1");
    settings->set("app_version", "1.0.1");
    // Only the queue is given the hooked settings; the database and the link read the plain store,
    // so hooks fire on the queue's reads.
    hooked = std::make_unique<HookedSettings>(*settings);
    connected_bridge(4002);
    db = std::make_unique<LocalDB>(make_temp_dir("engine") + "/data/local.db", *settings, qclock);
    // Set before the client starts, so the greeting is ready when it connects.
    server.set_greeting({R"({"type": "welcome"})"});
    WebSocketClient::Options o;
    o.base_url = server.base();
    o.device_id = [] { return std::string("dev-1"); };
    o.clock = &ws_clock;
    o.max_tick_ms = 5;
    ws = std::make_unique<WebSocketClient>(*settings, o);
    ws->start();
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(wait_until([&] { return ws->is_connected(); }));
    // The queue reads fclock while the database reads qclock underneath it, so an armed fault
    // cannot hit a database call.
    queue = std::make_unique<SignalQueue>(*bridge, *db, ws.get(), *hooked, runs.factory(), fclock, &slot);
    runs.committed_view = [this] {
      // Stays at -1 if the slot does not run the callback, which cannot be mistaken for a real
      // amount.
      double v = -1;
      slot.with([&](QueueView& q) { v = q.get_committed_funds(); });
      return v;
    };
    queue->on_signal_rejected = [this](const Json& s, const std::string& r) {
      std::lock_guard<std::mutex> g(cb_m);
      rejected.emplace_back(s.value("signal_id", ""), r);
    };
    queue->on_signal_processed = [this](const Json& s, const ExecutionResult&) {
      std::lock_guard<std::mutex> g(cb_m);
      processed.push_back(s.value("signal_id", ""));
    };
  }
  ~QueueTest() override {
    // The queue is stopped before the link it holds a pointer to. Stopping with cancel also ends
    // runs that are still held, and resetting here comes before the callback lists and their lock
    // are destroyed. The check allows for a test that has dropped the queue itself.
    if (queue) {
      queue->stop(true, 1.0);
      queue.reset();
    }
    ws->stop();
  }

  // A signed service signal, fresh on the queue's clock, expiring today.
  Json signal(const std::string& id, const Json& overrides = Json::object()) {
    // The expiry is the date in the market's time zone, which late in the day can be one behind
    // the UTC date.
    const double now = qclock.now();
    return signed_signal(id, now, timeutil::yyyymmdd(timeutil::in_market_zone(now)), kSignalKey, overrides);
  }

  // Hands out a copy, so callers can walk through it while the worker adds more.
  std::vector<std::pair<std::string, std::string>> rejections() {
    std::lock_guard<std::mutex> g(cb_m);
    return rejected;
  }
  // Gives the first rejection recorded for the id, or an empty string if there is none.
  std::string rejection_of(const std::string& id) {
    for (const auto& [i, r] : rejections())
      if (i == id) return r;
    return "";
  }
  void expect_one_rejected_ack(const std::string& id, const std::string& reason) {
    // The size is asserted before the entry is read, so a missing acknowledgement fails cleanly
    // instead of reading past the end.
    auto list = acks_for(id);
    ASSERT_EQ(list.size(), 1u) << id;
    EXPECT_EQ(list[0]["status"], "rejected");
    EXPECT_EQ(list[0]["reason"], reason);
  }
  std::size_t processed_count() {
    std::lock_guard<std::mutex> g(cb_m);
    return processed.size();
  }
  // True for either outcome, so a test that waits on it still has to check which one came.
  bool has_outcome(const std::string& id) {
    std::lock_guard<std::mutex> g(cb_m);
    for (const auto& [i, r] : rejected)
      if (i == id) return true;
    return std::find(processed.begin(), processed.end(), id) != processed.end();
  }
  bool wait_outcome(const std::string& id) {
    return wait_until([&] { return has_outcome(id); });
  }

  // Every acknowledgement the service received, once the link has carried
  // everything sent so far (a marker sent last has arrived).
  std::vector<Json> acks() {
    // The counter makes each marker new; otherwise a second call would find the first call's
    // marker and return too early.
    const std::string marker = "marker-" + std::to_string(++_markers);
    ws->send_ack(marker, "marker");
    EXPECT_TRUE(wait_until([&] {
      for (const auto& f : server.received())
        if (f.find(marker) != std::string::npos) return true;
      return false;
    }));
    std::vector<Json> out;
    for (const auto& f : server.received()) {
      // Parsing without exceptions turns a frame that is not JSON into a value that is no object,
      // so it is skipped. The markers are acknowledgements too and are filtered out by their
      // status.
      Json m = Json::parse(f, nullptr, false);
      if (m.is_object() && m.value("type", "") == "ack" && m.value("status", "") != "marker") out.push_back(m);
    }
    return out;
  }
  // Goes through acks(), so it also waits for the link to catch up. An empty list therefore means
  // that none was sent before the call.
  std::vector<Json> acks_for(const std::string& id) {
    std::vector<Json> out;
    for (auto& a : acks())
      if (a.value("signal_id", "") == id) out.push_back(a);
    return out;
  }
  // Returns null if the signal has no history row, which tells "never recorded" from "recorded but
  // not processed".
  Json history(const std::string& id) {
    auto row = db->execute_fetchone("SELECT processed, result FROM signal_history WHERE signal_id = ?", {id});
    return row ? *row : Json();
  }
  std::string trade_state(const std::string& id) {
    auto row = db->get_trade(id);
    return row ? (*row)["state"].get<std::string>() : "none";
  }

  VirtualClock qclock;
  // Refers to qclock and so is declared after it. In the same way runs and slot stand before
  // queue, which uses them.
  FaultClock fclock{qclock};
  VirtualClock ws_clock;
  std::unique_ptr<HookedSettings> hooked;
  std::unique_ptr<LocalDB> db;
  WsTestServer server;
  std::unique_ptr<WebSocketClient> ws;
  ScriptedExecutions runs;
  QueueSlot slot;
  std::unique_ptr<SignalQueue> queue;
  std::mutex cb_m;
  std::vector<std::pair<std::string, std::string>> rejected;
  std::vector<std::string> processed;

 private:
  int _markers = 0;
};

}  // namespace morvane::test

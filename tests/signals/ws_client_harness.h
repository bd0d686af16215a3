#pragma once
// A WebSocketClient on a virtual clock, pointed at a loopback service, with
// its callbacks recorded.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "signals/ws_client.h"
#include "support/fake_settings.h"
#include "support/qt_app.h"

namespace morvane::test {

// Settings whose token read marks the start of each connection attempt on the
// clock, so tests can read the waits between attempts.
class AttemptSettings : public FakeSettings {
 public:
  AttemptSettings(Clock& clock, std::initializer_list<std::pair<const std::string, Json>> values)
      : FakeSettings(values), _clock(clock) {}
  Json get(const std::string& key, const Json& fallback = nullptr) const override {
    if (key == "device_token") {
      std::function<void()> fault;
      {
        std::lock_guard<std::mutex> g(_m);
        _starts.push_back(_clock.monotonic());
        fault.swap(_fault);
      }
      if (fault) fault();
    }
    return FakeSettings::get(key, fallback);
  }
  std::vector<double> starts() const {
    std::lock_guard<std::mutex> g(_m);
    return _starts;
  }
  // Runs once, inside the next token read (a throw there escapes the attempt).
  void fault_once(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(_m);
    _fault = std::move(fn);
  }

 private:
  Clock& _clock;
  mutable std::mutex _m;
  mutable std::vector<double> _starts;
  mutable std::function<void()> _fault;
};

// The client's view of the test clock. It counts the readings of the
// monotonic time at its current value, so a test can tell that the link's
// loop, which looks at the clock on every tick, has taken in a move of time.
class LookCountingClock final : public Clock {
 public:
  explicit LookCountingClock(VirtualClock& inner) : _inner(inner) {}
  double now() const override { return _inner.now(); }
  double monotonic() const override {
    const double v = _inner.monotonic();
    std::lock_guard<std::mutex> g(_m);
    if (v != _at) {
      _at = v;
      _looks = 0;
    }
    ++_looks;
    return v;
  }
  void sleep_for(double seconds) override { _inner.sleep_for(seconds); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& pred) override {
    return _inner.wait_for(lock, cv, seconds, pred);
  }
  // Readings taken since the time last moved.
  int looks_at_now() const {
    const double v = _inner.monotonic();
    std::lock_guard<std::mutex> g(_m);
    return v == _at ? _looks : 0;
  }

 private:
  VirtualClock& _inner;
  mutable std::mutex _m;
  mutable double _at = -1.0;
  mutable int _looks = 0;
};

struct Harness {
  // Manual clock: time moves only when the test says. Auto clock: every wait
  // of the client ends at once, moving time to its deadline.
  enum class ClockMode { Manual, Auto };

  VirtualClock clock;
  LookCountingClock link_clock{clock};
  AttemptSettings settings;
  std::unique_ptr<WebSocketClient> client;
  std::mutex m;
  std::vector<std::string> events;
  std::vector<Json> signals;

  explicit Harness(const std::string& base, ClockMode mode = ClockMode::Manual,
                   const std::function<void(WebSocketClient::Options&)>& tune = {})
      : clock(VirtualClock::Options{mode == ClockMode::Auto, 1'765'000'000.0, 0.0, 2}),
        settings(clock, {{"device_token", "tok-1"}, {"app_version", "1.0.1"}}) {
    ensure_qt_app();
    WebSocketClient::Options o;
    o.base_url = base;
    o.device_id = [] { return std::string("dev-1"); };
    o.clock = &link_clock;
    o.max_tick_ms = 5;
    o.jitter_seed = 7;
    if (tune) tune(o);
    client = std::make_unique<WebSocketClient>(settings, o);
    client->on_connected = [this] { note("connected"); };
    client->on_disconnected = [this](const std::string& r) { note("disconnected:" + r); };
    client->on_signal = [this](const Json& s) {
      std::lock_guard<std::mutex> g(m);
      signals.push_back(s);
    };
  }
  ~Harness() { client->stop(); }

  void note(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  }
  std::vector<std::string> ev() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  std::size_t signal_count() {
    std::lock_guard<std::mutex> g(m);
    return signals.size();
  }
  Json diag() const { return client->get_diagnostics(); }
  std::int64_t generation() const { return diag()["conn_generation"].get<std::int64_t>(); }
  std::string reason() const { return diag()["last_disconnect_reason"].get<std::string>(); }
  // The client sleeps between attempts after attempt `gen`.
  bool waiting_after(std::int64_t gen) const { return generation() == gen && clock.waiters() > 0; }
  // The client has taken in the current time and still waits: its run loop
  // is parked on the clock, or its link has read the time six times since it
  // last moved (two readings a tick: at least two whole ticks).
  bool settled() const { return clock.settled_waiters() > 0 || link_clock.looks_at_now() >= 6; }
  // Waits between consecutive attempt starts, on the client's clock.
  std::vector<double> gaps() const {
    const auto s = settings.starts();
    std::vector<double> out;
    for (std::size_t i = 1; i < s.size(); ++i) out.push_back(s[i] - s[i - 1]);
    return out;
  }
};

}  // namespace morvane::test

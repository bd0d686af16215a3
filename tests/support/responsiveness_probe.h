#pragma once
// Proves that a window does no broker wait on the GUI thread. With the
// simulated exchange frozen and the virtual clock held (manual mode), the
// probe runs `action` on the GUI thread; once some thread waits on the clock
// (the broker call is in flight), a watcher thread posts an event to the GUI
// thread and expects it to be handled and the window to repaint. A window
// that waits on the broker on the GUI thread handles neither. Afterwards the
// exchange is unfrozen, and if the GUI thread is still stuck the clock is
// moved on until it is free again.
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "broker/sim_exchange.h"
#include "common/clock.h"
#include "support/hang_watch.h"
#include "support/qt_wait.h"
#include "support/wait_until.h"

namespace morvane::test {

struct ProbeOutcome {
  bool reached_broker = false;  // a thread waited on the clock after the action started
  bool event_handled = false;   // the posted event was handled on the GUI thread
  bool repainted = false;       // the window painted after that
  bool ok() const { return reached_broker && event_handled && repainted; }
  std::string describe() const {
    return std::string("reached broker: ") + (reached_broker ? "yes" : "no") +
           ", posted event handled: " + (event_handled ? "yes" : "no") + ", repainted: " + (repainted ? "yes" : "no");
  }
};

namespace detail {

struct ProbeState {
  std::mutex m;
  std::condition_variable cv;
  bool handled = false;
  bool painted = false;
};

inline const QEvent::Type PROBE_EVENT = static_cast<QEvent::Type>(QEvent::registerEventType());

class ProbeTarget final : public QObject {
 public:
  ProbeTarget(QWidget& window, ProbeState& state) : _window(window), _state(state) {}
  bool event(QEvent* e) override {
    if (e->type() != PROBE_EVENT) return QObject::event(e);
    {
      std::lock_guard<std::mutex> g(_state.m);
      _state.handled = true;
    }
    _window.update();
    return true;
  }

 private:
  QWidget& _window;
  ProbeState& _state;
};

class PaintWatch final : public QObject {
 public:
  explicit PaintWatch(ProbeState& state) : _state(state) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      std::lock_guard<std::mutex> g(_state.m);
      if (_state.handled) _state.painted = true;
      _state.cv.notify_all();
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  ProbeState& _state;
};

}  // namespace detail

inline ProbeOutcome probe_responsiveness(QWidget& window, broker::SimExchange& exchange, VirtualClock& clock,
                                         const std::function<void()>& action,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The watcher frees a GUI thread stuck in a broker wait within its own
  // bounds; one stuck past them never gets back to this loop.
  HangBound bound("the probed action to return to the GUI thread", 2 * limit + std::chrono::seconds(150));
  ProbeOutcome out;
  qt_show_and_wait(window);
  detail::ProbeState state;
  detail::ProbeTarget target(window, state);
  detail::PaintWatch watch(state);
  window.installEventFilter(&watch);

  exchange.freeze();
  const int idle_waiters = clock.waiters();
  std::atomic<bool> verdict{false}, gui_free{false};
  std::thread watcher([&] {
    out.reached_broker = wait_until([&] { return clock.waiters() > idle_waiters; }, limit);
    if (out.reached_broker) {
      QCoreApplication::postEvent(&target, new QEvent(detail::PROBE_EVENT));
      std::unique_lock<std::mutex> lk(state.m);
      state.cv.wait_for(lk, limit, [&] { return state.handled && state.painted; });
      out.event_handled = state.handled;
      out.repainted = state.painted;
    }
    verdict = true;
    exchange.unfreeze();
    // A free GUI thread sees the verdict at once: until then the clock holds
    // still, so the calls the action queued are not timed out meanwhile. A
    // GUI thread stuck in a broker wait gets out once that wait times out.
    if (!wait_until([&] { return gui_free.load(); }, limit))
      wait_until(
          [&] {
            if (gui_free) return true;
            clock.advance(0.5);
            return false;
          },
          std::chrono::seconds(120));
  });
  QTimer::singleShot(0, &target, action);
  while (!verdict) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!verdict) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gui_free = true;
  watcher.join();
  window.removeEventFilter(&watch);
  // Nothing of the probe may be left queued for the target about to go.
  QCoreApplication::removePostedEvents(&target);
  return out;
}

}  // namespace morvane::test

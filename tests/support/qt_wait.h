#pragma once
// Waits that keep the Qt event loop running on the calling (GUI) thread, for
// widget tests: timers fire, queued signals arrive and windows repaint while
// the condition is polled. The limits are real time and generous; a test
// that needs them to pass has failed anyway. A handler that never returns
// (a modal box nobody answers) ends the test through the hang watch.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/hang_watch.h"

namespace morvane::test {

inline constexpr std::chrono::milliseconds QT_WAIT_LIMIT{20000};

// Processes events until pred holds or `limit` passes; returns pred().
inline bool qt_wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = QT_WAIT_LIMIT) {
  HangBound bound("a condition polled on the GUI thread (limit " + std::to_string(limit.count()) + " ms)",
                  limit + std::chrono::seconds(60));
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    if (timer.elapsed() > limit.count()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lets every event that is already queued (and those they queue in turn, up
// to `rounds` rounds) be handled.
inline void qt_drain(int rounds = 3) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

// Whether the widget is shown and the platform has exposed its window.
inline bool qt_exposed(const QWidget& w) {
  return w.isVisible() && w.windowHandle() && w.windowHandle()->isExposed();
}

// Shows the widget and waits until the platform has exposed it.
inline bool qt_show_and_wait(QWidget& w, std::chrono::milliseconds limit = QT_WAIT_LIMIT) {
  w.show();
  return qt_wait_until([&] { return qt_exposed(w); }, limit);
}

}  // namespace morvane::test

#pragma once
// Broker work that a panel or dialog hands off the GUI thread, so the window
// keeps turning while a connection waits. Each task runs on a named thread
// in the `WorkerThreads` set its owner hands the widget (the main window's,
// joined before the services whose connections the tasks use can go), and
// hands its answer back through the widget's `Delivery`: the answer runs on
// the widget's thread, and only while the widget still exists.
#include <QObject>
#include <functional>
#include <mutex>

namespace morvane::ui {

class Delivery {
 public:
  explicit Delivery(QObject* owner) : _owner(owner) {}
  // Called first in the owner's destructor: nothing is delivered afterwards.
  void release();
  // Queues `apply` on the owner's thread; dropped when the owner is gone
  // (now, or before the queued call runs). False when it was dropped now.
  bool deliver(std::function<void()> apply);

 private:
  std::mutex _m;
  QObject* _owner;
};

}  // namespace morvane::ui

#pragma once
// Broker work that a panel or dialog hands off the GUI thread, so the window
// keeps turning while a connection waits. Each task runs on a named thread
// and hands its answer back through the widget's `Delivery`: the answer runs
// on the widget's thread, and only while the widget still exists.
//
// The threads are kept in one process-wide set; `join_background_tasks`
// waits for them all. The main window calls it before the services (whose
// connections the tasks use) can go.
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// Runs `body` on a thread named `name`; an exception escaping it is logged.
void run_in_background(const std::string& name, std::function<void()> body);
// Waits for every task started so far (and any they start).
void join_background_tasks();
// Tasks started and not yet ended (for the tests).
int background_tasks_running();

}  // namespace morvane::ui

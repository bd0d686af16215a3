#include "ui/panels/background_tasks.h"

#include <QMetaObject>

#include "common/threads.h"

namespace morvane::ui {

namespace {

WorkerThreads& task_threads() {
  static auto* threads = new WorkerThreads;  // a task may still end while the process does
  return *threads;
}

}  // namespace

void Delivery::release() {
  std::lock_guard g(_m);
  _owner = nullptr;
}

bool Delivery::deliver(std::function<void()> apply) {
  std::lock_guard g(_m);
  if (!_owner) return false;
  // Queued to the owner: Qt drops it if the owner is destroyed before it runs.
  QMetaObject::invokeMethod(_owner, std::move(apply), Qt::QueuedConnection);
  return true;
}

void run_in_background(const std::string& name, std::function<void()> body) {
  task_threads().start(name, std::move(body));
}

void join_background_tasks() { task_threads().join_all(); }

int background_tasks_running() { return task_threads().running(); }

}  // namespace morvane::ui

#include "ui/panels/background_tasks.h"

#include <QMetaObject>
#include <atomic>
#include <thread>
#include <vector>

#include "common/threads.h"

namespace morvane::ui {

namespace {

// Finished threads are joined as new ones start.
struct TaskThreads {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m;
  std::vector<Entry> entries;
  std::atomic<int> running{0};

  void start(const std::string& name, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    running.fetch_add(1);
    std::thread t = start_thread(name, [this, body = std::move(body), done] {
      struct End {
        TaskThreads* owner;
        std::atomic<bool>* done;
        ~End() {
          done->store(true);
          owner->running.fetch_sub(1);
        }
      } end{this, done.get()};
      body();
    });
    std::vector<Entry> finished;
    {
      std::lock_guard g(m);
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
      entries.push_back({std::move(t), std::move(done)});
    }
    for (auto& e : finished) e.thread.join();
  }

  void join_all() {
    for (;;) {
      std::vector<Entry> all;
      {
        std::lock_guard g(m);
        all.swap(entries);
      }
      if (all.empty()) return;
      for (auto& e : all) {
        if (e.thread.get_id() == std::this_thread::get_id())
          e.thread.detach();
        else
          e.thread.join();
      }
    }
  }
};

TaskThreads& task_threads() {
  static auto* threads = new TaskThreads;  // a task may still end while the process does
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

int background_tasks_running() { return task_threads().running.load(); }

}  // namespace morvane::ui

/*
 * Starts named threads and keeps sets of them that are joined before the set goes away. Both sets
 * guard their lists with a mutex but join after releasing it, so a thread being joined can still
 * park or start another. Each thread holds its own name, while the main thread's id and the start
 * refusal are shared by the whole process.
 */
#include "common/threads.h"

#include <pthread.h>

#include <atomic>
#include <sstream>
#include <system_error>

#include "common/crash_hooks.h"

namespace morvane {

namespace {
thread_local std::string t_name;
// The default id belongs to no running thread, so is_main_thread is false everywhere until
// mark_main_thread has run.
std::atomic<std::thread::id> g_main_id{};
std::mutex g_refusal_m;
std::function<bool(const std::string&)> g_refusal;  // under g_refusal_m
}  // namespace

void set_thread_start_refusal(std::function<bool(const std::string& name)> refuse) {
  std::lock_guard<std::mutex> g(g_refusal_m);
  g_refusal = std::move(refuse);
}

void set_current_thread_name(const std::string& name) {
  t_name = name;
  // Linux takes 16 bytes including the terminator and rejects a longer name outright instead of
  // shortening it.
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  if (is_main_thread()) return "MainThread";
  std::ostringstream os;
  os << "Thread-" << std::this_thread::get_id();
  return os.str();
}

void mark_main_thread() {
  g_main_id.store(std::this_thread::get_id());
  t_name = "MainThread";
}

bool is_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

std::thread start_thread(std::string name, std::function<void()> body) {
  {
    std::lock_guard<std::mutex> g(g_refusal_m);
    // Runs with the mutex held, so the predicate must not start a thread or replace itself.
    if (g_refusal && g_refusal(name))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread " + name + " not started");
  }
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(name);
    // An exception leaving a std::thread's function would call std::terminate.
    try {
      body();
    } catch (...) {
      log_unhandled_thread_exception(name, std::current_exception());
    }
  });
}

ParkedThreads::~ParkedThreads() { join_all(); }

void ParkedThreads::park(std::thread thread) {
  if (!thread.joinable()) return;
  std::lock_guard<std::mutex> g(_m);
  _threads.push_back(std::move(thread));
}

void ParkedThreads::join_all() {
  // Until none is left: a thread joined here may have parked another.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(_m);
      threads.swap(_threads);
    }
    if (threads.empty()) return;
    for (auto& t : threads) {
      // A thread that joins itself gets a std::system_error, hence the detach.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }
}

std::size_t ParkedThreads::parked() const {
  std::lock_guard<std::mutex> g(_m);
  return _threads.size();
}

WorkerThreads::~WorkerThreads() { join_all(); }

void WorkerThreads::start(std::string name, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> running = _running;
  // Counted before the start: a quick worker could otherwise count its end first and take the
  // number to -1.
  running->fetch_add(1);
  std::thread t;
  try {
    t = start_thread(std::move(name), [running, body = std::move(body), done] {
      // Marked ended also when the body throws (start_thread logs it).
      struct End {
        std::atomic<int>& running;
        std::atomic<bool>& done;
        ~End() {
          done.store(true);
          running.fetch_sub(1);
        }
      } end{*running, *done};
      body();
    });
  } catch (...) {
    // No thread: nothing runs.
    running->fetch_sub(1);
    throw;
  }
  std::vector<Entry> finished;
  {
    std::lock_guard<std::mutex> g(_m);
    for (auto it = _entries.begin(); it != _entries.end();) {
      // A worker that calls start from its own body is not done yet, so it never ends up joining
      // itself below.
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = _entries.erase(it);
      } else {
        ++it;
      }
    }
    _entries.push_back({std::move(t), std::move(done)});
  }
  // These have already left their bodies, so the joins wait only for the threads to wind down.
  for (auto& e : finished) e.thread.join();
}

void WorkerThreads::join_all() {
  for (;;) {
    std::vector<Entry> all;
    {
      std::lock_guard<std::mutex> g(_m);
      all.swap(_entries);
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

}  // namespace morvane

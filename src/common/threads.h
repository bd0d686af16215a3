#pragma once
// Every thread starts through start_thread: it is named (the OS name is cut to
// 15 characters, the full name stays for logs), and an exception that escapes
// its body is logged as an unhandled exception and ends only that thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane {

std::thread start_thread(std::string name, std::function<void()> body);

// For tests: while set, a start whose name the predicate accepts fails as the
// system fails a start it cannot serve (std::system_error, resource
// unavailable). Empty clears it.
void set_thread_start_refusal(std::function<bool(const std::string& name)> refuse);

// The full name given to start_thread, "MainThread" for the thread that
// called mark_main_thread, else "Thread-<id>".
std::string current_thread_name();
void set_current_thread_name(const std::string& name);
void mark_main_thread();
bool is_main_thread();

// Threads that did not stop within their join budget and still use their
// owner: the owner parks them and joins them all before it goes away. A
// thread parked after that (by one being joined, or late) is joined when the
// set itself goes: a joinable std::thread destroyed would end the process.
class ParkedThreads {
 public:
  ParkedThreads() = default;
  ~ParkedThreads();
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;

  void park(std::thread thread);
  // Joins every parked thread, also those parked while it joins; the calling
  // thread itself, if parked, is detached instead (it ends when its current
  // work returns).
  void join_all();
  // Parked and not yet joined.
  std::size_t parked() const;

 private:
  mutable std::mutex _m;
  std::vector<std::thread> _threads;
};

// Short-lived workers that a widget or service starts and never waits for one
// by one: each finished worker is joined when the next one starts, and the
// owner joins the rest once, before what they use goes away (the set joins
// what is left when it goes).
class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  void start(std::string name, std::function<void()> body);
  // Joins every worker, also those started meanwhile; the calling thread
  // itself, if it is one of them, is detached instead.
  void join_all();
  // Started and not yet ended.
  int running() const { return _running->load(); }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex _m;
  std::vector<Entry> _entries;
  // Shared with the workers: one that detached itself still counts its end
  // after the set is gone.
  std::shared_ptr<std::atomic<int>> _running = std::make_shared<std::atomic<int>>(0);
};

}  // namespace morvane

#pragma once
// Turns a wait that never ends into a failed test with a message, in place
// of the test runner's time-out: while a HangBound lives, a watcher thread
// ends the process once its real-time limit has passed, naming the test and
// what it waited for. If the GUI thread still handles events (a nested modal
// loop nobody answers), the message names the modal window that is up; if
// gdb is at hand (and MORVANE_HANG_STACKS is not "0"), every thread's stack
// follows. The limit only turns a hang
// into a failure: it is far above any sound wait, never a timing check.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <sys/prctl.h>

namespace morvane::test {

inline constexpr std::chrono::seconds HANG_LIMIT{120};

namespace detail {

class HangWatch {
 public:
  // Lives as long as the process: its thread may still be watching when
  // static destructors run.
  static HangWatch& instance() {
    static HangWatch* watch = new HangWatch;
    return *watch;
  }

  std::uint64_t add(std::string what, std::chrono::milliseconds limit) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Entry e{info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("(no test)"),
            std::move(what), limit, std::chrono::steady_clock::now() + limit};
    std::lock_guard<std::mutex> g(_m);
    const std::uint64_t id = ++_next;
    _entries.emplace(id, std::move(e));
    _cv.notify_all();
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard<std::mutex> g(_m);
    _entries.erase(id);
  }

 private:
  struct Entry {
    std::string test;
    std::string what;
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point deadline;
  };

  HangWatch() {
    std::thread([this] { _run(); }).detach();
  }

  void _run() {
    std::unique_lock<std::mutex> lk(_m);
    for (;;) {
      if (_entries.empty()) {
        _cv.wait(lk);
        continue;
      }
      auto first = _entries.begin();
      for (auto it = _entries.begin(); it != _entries.end(); ++it)
        if (it->second.deadline < first->second.deadline) first = it;
      const auto deadline = first->second.deadline;  // the entry may go while this waits
      if (std::chrono::steady_clock::now() < deadline) {
        _cv.wait_until(lk, deadline);
        continue;
      }
      const Entry hung = first->second;
      lk.unlock();
      _fail(hung);
    }
  }

  // What the GUI thread shows, asked of it; empty when it handles no events.
  static std::string _gui_state() {
    if (!QCoreApplication::instance()) return "no application object";
    struct Answer {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::string text;
    };
    auto answer = std::make_shared<Answer>();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [answer] {
          std::string text;
          QWidget* modal = QApplication::activeModalWidget();
          if (!modal) {
            text = "the GUI thread handles events; no modal window is up";
          } else {
            text = "the GUI thread handles events inside a modal window nobody closed: " +
                   std::string(modal->metaObject()->className()) + " \"" + modal->windowTitle().toStdString() + "\"";
            if (auto* box = qobject_cast<QMessageBox*>(modal)) text += " saying \"" + box->text().toStdString() + "\"";
          }
          std::lock_guard<std::mutex> g(answer->m);
          answer->text = text;
          answer->done = true;
          answer->cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lk(answer->m);
    if (!answer->cv.wait_for(lk, std::chrono::seconds(5), [&] { return answer->done; }))
      return "the GUI thread handles no events (it is blocked in a wait)";
    return answer->text;
  }

  [[noreturn]] static void _fail(const Entry& hung) {
    const std::string gui = _gui_state();
    std::fprintf(stderr, "\nHANG in %s: still waiting for %s after %lld s; %s. Ending the test process.\n",
                 hung.test.c_str(), hung.what.c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(hung.limit).count()),
                 gui.c_str());
    std::fflush(stderr);
    const char* stacks = std::getenv("MORVANE_HANG_STACKS");  // "0": the message alone
    if (!(stacks && std::string(stacks) == "0") && std::system("command -v gdb >/dev/null 2>&1") == 0) {
      ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
      const std::string cmd = "timeout 90 gdb -p " + std::to_string(::getpid()) +
                              " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb could not attach)\n");
    }
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }

  std::mutex _m;
  std::condition_variable _cv;
  std::map<std::uint64_t, Entry> _entries;
  std::uint64_t _next = 0;
};

}  // namespace detail

// While alive, a wait that outlasts `limit` of real time ends the test
// process with a message naming `what` ("the services to stop").
class HangBound {
 public:
  explicit HangBound(std::string what, std::chrono::milliseconds limit = HANG_LIMIT)
      : _id(detail::HangWatch::instance().add(std::move(what), limit)) {}
  ~HangBound() { detail::HangWatch::instance().remove(_id); }
  HangBound(const HangBound&) = delete;
  HangBound& operator=(const HangBound&) = delete;

 private:
  std::uint64_t _id;
};

}  // namespace morvane::test

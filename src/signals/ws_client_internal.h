#pragma once
// Private pieces of WebSocketClient shared by its source files.
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QWebSocket>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "signals/ws_client.h"

namespace morvane {

struct WebSocketClient::Run {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool socket_closed = false;  // the latest attempt has ended
  bool done = false;           // the thread's body has ended
  // The open attempt of this run; touched only on the run's own thread.
  Attempt* attempt = nullptr;

  bool stop_requested() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(m));
    return stop;
  }
  bool is_done() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(m));
    return done;
  }
  void request_stop() { set([this] { stop = true; }); }
  void mark_done() { set([this] { done = true; }); }
  void mark_socket_closed() { set([this] { socket_closed = true; }); }
  void set(const std::function<void()>& fn) {
    {
      std::lock_guard<std::mutex> g(m);
      fn();
    }
    cv.notify_all();
  }
};

// Calls other threads post to the ws-client thread. They pass through a
// queue under a lock of our own, so the hand-off is ordered for the race
// checker too; Qt's posted event only wakes the loop and is never read.
// Calls left when the pass ends are dropped with it.
struct WebSocketClient::Loop : QObject {
  ~Loop() override;
  // Call with the state lock held, while this pass is the current one.
  void post(std::function<void()> call);
  bool event(QEvent* e) override;

 private:
  std::mutex _m;
  std::deque<std::function<void()>> _calls;
  bool _woken = false;  // a wake-up is on its way
};

struct WebSocketClient::Attempt {
  std::shared_ptr<Run> run;
  std::int64_t gen = 0;
  QEventLoop* loop = nullptr;
  QWebSocket* ws = nullptr;
  QTimer* tick = nullptr;
  bool opened = false;
  bool finished = false;
  bool close_sent = false;
  bool stopping = false;
  bool watchdog_done = false;
  bool error_seen = false;
  std::string error_text;
  double open_deadline = 0;   // clock monotonic
  double close_deadline = 0;
  double next_ping = 0;
  double pong_deadline = 0;   // 0: no ping outstanding
  double next_watchdog = 0;
  double stop_deadline = 0;   // real monotonic
  AttemptResult result;

  void finish(AttemptResult::Kind kind, std::string reason) {
    if (finished) return;
    finished = true;
    result.kind = kind;
    result.reason = std::move(reason);
    if (loop) loop->quit();
  }
  // Decides the result first, then drops the socket: the disconnected signal
  // that the abort raises must not decide it.
  void end(AttemptResult::Kind kind, std::string reason) {
    finish(kind, std::move(reason));
    if (ws) ws->abort();
  }
};

}  // namespace morvane

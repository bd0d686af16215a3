#pragma once
// The thread and event loop under each loopback test service: the service's
// body builds its Qt objects on the new thread and hands over to `serve`,
// which publishes the port, runs the loop until stop() and then returns, so
// the body can tear its objects down on their own thread.
#include <QEventLoop>
#include <QObject>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace morvane::test {

class ServerThread {
 public:
  using Serve = std::function<void(int port)>;
  // `body` runs on the new thread and must call `serve(port)` once listening.
  using Body = std::function<void(QObject& ctx, const Serve& serve)>;

  ServerThread() = default;
  ~ServerThread() { stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Returns once the body is serving.
  void start(Body body) {
    _thread = std::thread([this, body = std::move(body)] {
      // The loop first: it gives this thread the event dispatcher that the
      // body's sockets register with.
      QEventLoop loop;
      QObject ctx;
      body(ctx, [this, &ctx, &loop](int port) {
        {
          std::lock_guard<std::mutex> g(_m);
          _port = port;
          _ctx = &ctx;
          _loop = &loop;
          _ready = true;
        }
        _cv.notify_all();
        loop.exec();
        std::lock_guard<std::mutex> g(_m);
        _ctx = nullptr;
        _loop = nullptr;
      });
      std::lock_guard<std::mutex> g(_m);
      _ready = true;  // a body that never served must not hang start()
      _cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(_m);
    _cv.wait(lk, [this] { return _ready; });
  }

  // Ends the loop and joins; call it in the owner's destructor, before the
  // state the body uses is destroyed.
  void stop() {
    {
      std::lock_guard<std::mutex> g(_m);
      if (_loop) QMetaObject::invokeMethod(_loop, "quit", Qt::QueuedConnection);
    }
    if (_thread.joinable()) _thread.join();
  }

  // Runs `fn` on the server thread (dropped once the loop has ended). The
  // run first takes the lock held here while posting: Qt's event queue hands
  // the call over under a lock the race checker cannot see, so that lock is
  // what orders what the caller built for `fn` before its run.
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(_m);
    if (!_ctx) return;
    QMetaObject::invokeMethod(
        _ctx,
        [this, fn = std::move(fn)] {
          { std::lock_guard<std::mutex> seen(_m); }
          fn();
        },
        Qt::QueuedConnection);
  }

  int port() const {
    std::lock_guard<std::mutex> g(_m);
    return _port;
  }

 private:
  mutable std::mutex _m;
  std::condition_variable _cv;
  bool _ready = false;
  int _port = 0;
  QObject* _ctx = nullptr;
  QEventLoop* _loop = nullptr;
  std::thread _thread;
};

}  // namespace morvane::test

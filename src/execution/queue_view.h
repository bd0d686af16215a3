#pragma once
// The running signal queue as the order lifecycle, the position tracker, the
// expiry guard and recovery see it, without reaching up into the engine.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace morvane {

class QueueView {
 public:
  virtual ~QueueView() = default;
  // Funds reserved for every execution in flight, never below 0.
  virtual double get_committed_funds() const = 0;
  // The reservation held for one signal (0 when none), so the balance check
  // can take exactly that share out of the total.
  virtual double reservation_for(const std::string& signal_id) const = 0;
  // Signals waiting for the worker.
  virtual std::size_t waiting_count() const = 0;
  // The id was taken in and the worker has not finished with it yet.
  virtual bool is_queued(const std::string& signal_id) const = 0;
  // An execution of this id is in flight.
  virtual bool is_running(const std::string& signal_id) const = 0;
  // Asks the running execution of this id to cancel before its fill; true
  // when it accepted. Never throws.
  virtual bool cancel_signal_by_id(const std::string& signal_id, const std::string& initiator = "user_mobile") = 0;
};

// Holds the queue built last. The composition root makes one and hands it to
// the queue (which enters itself) and to the readers. A queue that goes away
// leaves the slot empty, so a reader never reaches a destroyed queue.
class QueueSlot {
 public:
  void set(QueueView* queue) {
    std::lock_guard<std::mutex> g(_m);
    _queue = queue;
  }
  // Empties the slot only when it still holds `queue`.
  void clear_if(const QueueView* queue) {
    std::lock_guard<std::mutex> g(_m);
    if (_queue == queue) _queue = nullptr;
  }
  bool has_queue() const {
    std::lock_guard<std::mutex> g(_m);
    return _queue != nullptr;
  }
  // Runs fn with the queue held in the slot (false when empty); the queue
  // cannot leave the slot while fn runs.
  bool with(const std::function<void(QueueView&)>& fn) const {
    std::lock_guard<std::mutex> g(_m);
    if (!_queue) return false;
    fn(*_queue);
    return true;
  }

 private:
  mutable std::mutex _m;
  QueueView* _queue = nullptr;
};

}  // namespace morvane

#pragma once
// One signal's execution as the signal queue drives it. The order lifecycle
// implements it; the queue builds one per dispatched signal through a factory,
// runs execute() on the signal's own thread and may ask it to cancel from any
// other thread.
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"

namespace morvane {

// signal_id, status ("executed", "rejected" or "cancelled"), reason (text or
// null), and for an executed signal fill_price and quantity_used.
using ExecutionResult = Json;

class Execution {
 public:
  virtual ~Execution() = default;
  // Runs the whole execution on the calling thread and blocks until it ends.
  virtual ExecutionResult execute() = 0;
  // True when the cancel was accepted (the entry is not yet filled); safe from
  // any thread, never blocks. An empty initiator counts as "shutdown".
  virtual bool request_cancel(const std::string& initiator = "shutdown") = 0;
};

// Builds the execution of one signal over its frozen settings snapshot.
using ExecutionFactory =
    std::function<std::unique_ptr<Execution>(const Json& signal, const Json& settings_snapshot)>;

}  // namespace morvane

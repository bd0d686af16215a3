#pragma once
// Simulated exchange settings the benchmarks share.
#include "broker/sim_exchange.h"

namespace morvane::bench {

// Every exchange latency at zero: what is timed is the program's own work.
inline broker::SimOptions zero_latency() {
  broker::SimOptions o;
  o.connect_latency = 0;
  o.request_latency = 0;
  o.order_latency = 0;
  o.cancel_latency = 0;
  o.market_data_latency = 0;
  return o;
}

}  // namespace morvane::bench

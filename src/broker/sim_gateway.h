#pragma once
// Serves a SimExchange over the broker's wire protocol on loopback ports: one
// thread and one SimClient per connection, so a socket client sees what a
// SimClient sees. See docs/simulator.md.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/sim_exchange.h"
#include "broker/wire/fields.h"
#include "broker/wire/versions.h"

namespace morvane::broker {

struct GatewayOptions {
  int min_version = wire::MIN_SERVER_VERSION;
  int max_version = wire::TARGET_SERVER_VERSION;
  // Time on the exchange's clock to finish the opening, and to finish a frame
  // once its first byte came.
  double opening_timeout = 10.0;
  // Longest wait of a connection's loop before it looks at its socket again.
  double pump_slice = 0.005;
  int max_messages_per_second = 50;
  std::size_t max_frame = wire::MAX_FRAME;
  // A peer that stops reading is dropped once this much waits for it.
  std::size_t max_pending_output = 32u << 20;
  // The exchange port each connection attaches through (one that accepts).
  int exchange_port = 4002;
};

// A non-blocking listening socket on a loopback address (port 0: a free
// one); the bound port in `bound`. -1 on failure, or when `host` is not a
// 127.x.y.z address.
int listen_loopback(int port, int* bound, const std::string& host = "127.0.0.1");

class SimGateway {
 public:
  explicit SimGateway(SimExchange& exchange, GatewayOptions options = {});
  ~SimGateway();
  SimGateway(const SimGateway&) = delete;
  SimGateway& operator=(const SimGateway&) = delete;

  // Listens on a loopback address ("localhost" or any 127.x.y.z, so several
  // gateways can each have a standard port); port 0 takes a free one. Returns the bound port, 0 on failure. Call before start().
  int listen(const std::string& host, int port);
  void start();
  // Closes every connection and the listeners, joins every thread.
  void stop();
  // Every client is dropped and connects are refused for `seconds` on the
  // exchange's clock; the exchange and its state are kept.
  void restart(double seconds);

  std::vector<int> ports() const;
  // Connections open now (also those still in their opening).
  int connection_count() const;
  int negotiated_version_of(int client_id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace morvane::broker

#pragma once
// The phone server's limits and timings, apart from the server itself so the
// composition root can carry them without the HTTP headers.
#include <cstddef>

namespace morvane::mobile {

// Seconds after which the loop heartbeat is stale.
inline constexpr double HEARTBEAT_STALE_SEC = 20.0;
inline constexpr int HEARTBEAT_PERIOD_MS = 5000;
inline constexpr int DEFAULT_REMOTE_API_PORT = 8095;
// A connection that has not sent its first byte by then is closed, so a
// silent socket does not hold its place for the keep-alive idle limit.
inline constexpr int FIRST_BYTE_TIMEOUT_MS = 10'000;

struct HttpLimits {
  std::size_t max_header_bytes = 16 * 1024;  // request line and headers
  std::size_t max_body_bytes = 64 * 1024;
  int first_byte_timeout_ms = FIRST_BYTE_TIMEOUT_MS;  // from the connection to its first byte
  int request_timeout_ms = 10'000;  // from a request's first byte to its last
  int idle_timeout_ms = 60'000;     // a kept-alive connection with nothing to do
  int max_connections_per_address = 64;
  int max_connections = 512;
  int worker_threads = 16;
  int live_period_ms = 2000;                      // between two live snapshots
  std::size_t live_max_unsent_bytes = 1024 * 1024;  // no snapshot while more waits unsent
};

// Failed-token attempts per address: more than `max_failures` within
// `window_sec` and that address's wrong tokens are refused for `block_sec`
// (a valid token from it is still served).
struct TokenLimits {
  int max_failures = 20;
  double window_sec = 60.0;
  double block_sec = 60.0;
  std::size_t max_addresses = 4096;
};

struct RemoteApiOptions {
  double heartbeat_stale_sec = HEARTBEAT_STALE_SEC;
  int heartbeat_period_ms = HEARTBEAT_PERIOD_MS;
  HttpLimits limits;
  TokenLimits token_limits;
};

}  // namespace morvane::mobile

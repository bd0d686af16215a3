// libFuzzer target over what a phone sends the phone server, through the
// real guard, Qt's parser, the dispatcher and the routes over a trade
// database and settings in a scratch folder, with no broker connection (no
// route can place an order). The first byte chooses the shape of the rest:
//   0: raw bytes, as they come off the network;
//   1: a request with the valid token; the next byte picks the route, the
//      rest is its JSON body (POST) or its query (GET);
//   2: WebSocket frames after the live socket's upgrade with the valid token.
// Each input has a connection of its own; the server's state (settings, the
// failed-token table) starts afresh for each.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/clock.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/phone_fuzz_shapes.h"
#include "mobile/controllers.h"
#include "mobile/http_server.h"
#include "mobile/mobile_cache.h"
#include "mobile/remote_api.h"
#include "storage/local_db.h"
#include "support/fake_settings.h"

using namespace morvane;

namespace {

// Settings in memory, back to their first values before each input.
class FreshSettings final : public test::FakeSettings {
 public:
  void reset() { assign({{"remote_api_token", fuzz::kPhoneToken}, {"trading_mode", "paper"}}); }
};

struct World {
  FreshSettings settings;
  VirtualClock clock{VirtualClock::Options{.auto_advance = false, .start_epoch = fuzz::kNow}};
  std::unique_ptr<LocalDB> db;
  std::unique_ptr<mobile::MobileCache> cache;
  std::unique_ptr<mobile::FailedTokenLimiter> limiter;
  std::shared_ptr<mobile::Dispatcher> app;
  std::unique_ptr<mobile::HttpServer> server;
  int port = 0;

  World() {
    settings.reset();
    db = std::make_unique<LocalDB>(fuzz::scratch_dir() + "/phone.db", settings, clock);
    cache = std::make_unique<mobile::MobileCache>(clock);
    mobile::ServerServices s;
    s.settings = &settings;
    s.local_db = db.get();
    s.cache = cache.get();
    s.clock = &clock;
    // Guesses never block the address: every input reaches the routes.
    mobile::TokenLimits limits;
    limits.max_failures = INT_MAX;
    limiter = std::make_unique<mobile::FailedTokenLimiter>(clock, limits);
    app = mobile::_build_app(s, *limiter);
    mobile::HttpLimits http;
    http.live_period_ms = 600'000;  // the snapshot at once only
    http.worker_threads = 2;
    server = std::make_unique<mobile::HttpServer>(
        [this](const mobile::HttpRequest& r, const mobile::Reply& reply) { app->dispatch(r, reply, *server); }, http);
    server->set_socket_routes(app->socket_routes());
    std::string error;
    if (!server->listen_on("127.0.0.1", 0, &error)) std::abort();
    port = server->port();
  }

  // Turns the loop until the server has nothing left to do for this client.
  void pump(int fd, bool until_closed) {
    int quiet = 0;
    for (int round = 0; round < 2000 && quiet < 3; ++round) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      const bool idle = server->wait_for_pool(0);
      bool got = false;
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1) > 0) {
          char buf[65536];
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0) return;  // the server hung up
          got = n > 0;
        }
      } else if (until_closed && server->connection_count() == 0) {
        return;
      }
      quiet = idle && !got ? quiet + 1 : 0;
      if (!idle) server->wait_for_pool(5);
    }
  }
};

World& world() {
  static int argc = 1;
  static char name[] = "phone_request_fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication qt(argc, argv);
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  w.settings.reset();
  const std::string bytes = fuzz::phone_bytes(fuzz::text_of(data, size));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(w.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server hung up
    w.pump(-1, false);
  }
  w.pump(fd, false);
  ::close(fd);
  // The connection ends and gives back its place before the next input.
  w.pump(-1, true);
  w.server->wait_for_pool(-1);
  return 0;
}

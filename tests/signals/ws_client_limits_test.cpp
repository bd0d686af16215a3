// The signal link's time limits, backoff, circuit breaker and TLS, against
// misbehaving loopback services, on the virtual clock.
#include <gtest/gtest.h>

#include <QSslCertificate>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "foundation/ssl_helper.h"
#include "signals/ws_client.h"
#include "signals/ws_client_harness.h"
#include "support/raw_ws_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "support/wait_until.h"
#include "support/ws_test_server.h"

using namespace morvane;
using morvane::test::Harness;
using morvane::test::RawWsServer;
using morvane::test::wait_until;
using morvane::test::WsTestServer;
using Mode = Harness::ClockMode;
using namespace std::chrono_literals;

namespace {

constexpr const char* WELCOME = R"({"type": "welcome"})";

// The wait after consecutive failure number n (from 1): its base and the
// largest jitter added to it; from the sixth failure on, the last row.
struct Backoff {
  double base;
  double max_jitter;
};
constexpr Backoff BACKOFFS[] = {{1, 0.2}, {2, 0.4}, {4, 0.8}, {8, 1.0}, {16, 1.0}, {30, 1.0}};
Backoff backoff_after_failure(int n) { return BACKOFFS[std::min(n, 6) - 1]; }

std::size_t count_lines(test::LogCapture& logs, const std::string& text) {
  const auto lines = logs.handler().lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The waits the client announced ("WebSocket reconnect in 1.1s"), in order.
std::vector<double> announced_waits(test::LogCapture& logs) {
  static const std::regex re(R"(WebSocket reconnect in ([0-9.]+)s)");
  std::vector<double> out;
  for (const auto& l : logs.handler().lines()) {
    std::smatch m;
    if (std::regex_search(l, m, re)) out.push_back(std::stod(m[1].str()));
  }
  return out;
}

}  // namespace

TEST(WsClientLimits, UpgradeNeverAnsweredFailsAfterTwentySeconds) {
  RawWsServer server({.mode = RawWsServer::Mode::Hang});
  Harness h(server.base());
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return server.request_count() == 1; }));
  h.clock.advance(19.5);
  ASSERT_TRUE(wait_until([&] { return h.settled(); }));
  EXPECT_EQ(h.diag()["phase"], "connecting");
  EXPECT_EQ(h.clock.waiters(), 0);
  h.clock.advance(1);
  ASSERT_TRUE(wait_until([&] { return h.waiting_after(1); }));
  EXPECT_EQ(h.reason(), "timed out during opening handshake");
  EXPECT_EQ(h.ev(), (std::vector<std::string>{"disconnected:timed out during opening handshake"}));
  EXPECT_FALSE(h.diag()["fatal_error"].get<bool>());
}

TEST(WsClientLimits, MissingPongFailsTheAttempt) {
  RawWsServer server({.greeting = {WELCOME}, .answer_pings = false});
  Harness h(server.base());
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return h.client->is_connected(); }));
  h.clock.advance(19.9);
  ASSERT_TRUE(wait_until([&] { return h.settled(); }));
  EXPECT_EQ(server.ping_count(), 0u);
  h.clock.advance(0.2);
  ASSERT_TRUE(wait_until([&] { return server.ping_count() == 1; }));
  h.clock.advance(9.7);
  ASSERT_TRUE(wait_until([&] { return h.settled(); }));
  EXPECT_TRUE(h.client->is_connected());
  h.clock.advance(0.4);
  ASSERT_TRUE(wait_until([&] { return h.waiting_after(1); }));
  const std::string want = "connection_closed code=1011 reason=keepalive ping timeout";
  EXPECT_EQ(h.reason(), want);
  EXPECT_EQ(h.ev(), (std::vector<std::string>{"connected", "disconnected:" + want}));
}

// No welcome: the watchdog closes the link 20 to 25 s after the attempt began.
// The peer never answers the close: the client does not wait on it (the
// close ends the connection at once, inside the closing limit), and the short
// connection is followed by a backoff wait, not an immediate attempt.
TEST(WsClientLimits, WelcomeTimeoutClosesAndAnUnansweredCloseDoesNotHoldTheLink) {
  RawWsServer server({.answer_close = false});
  test::LogCapture logs;
  Harness h(server.base());
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return !h.diag()["last_rx_age"].is_null(); }));
  h.clock.advance(19);
  ASSERT_TRUE(wait_until([&] { return h.settled(); }));
  EXPECT_EQ(server.close_frames_received(), 0u);
  EXPECT_EQ(h.diag()["phase"], "connecting");
  h.clock.advance(6);  // the watchdog looks every 5 s
  ASSERT_TRUE(wait_until([&] { return server.close_frames_received() == 1; }));
  EXPECT_TRUE(logs.contains("WebSocket watchdog: welcome timeout; forcing reconnect"));
  ASSERT_TRUE(wait_until([&] { return h.waiting_after(1); }));
  EXPECT_EQ(h.reason(), "connection_closed");
  EXPECT_EQ(h.ev(), (std::vector<std::string>{"disconnected:connection_closed"}));
  h.clock.advance(1.2);
  ASSERT_TRUE(wait_until([&] { return h.generation() == 2; }));
}

// Nothing listens: waits of 1, 2, 4, 8, 16, 30, 30 s, each plus a jitter of at
// most min(1, 0.2 x backoff); a stop during the 30 s wait is quick and silent.
TEST(WsClientLimits, BackoffSeriesWithJitterAndStopDuringALongWait) {
  test::LogCapture logs;
  Harness h("ws://127.0.0.1:9");
  h.client->start();
  const int waits = 7;
  for (int n = 1; n <= waits; ++n) {
    ASSERT_TRUE(wait_until([&] { return h.waiting_after(n); })) << n;
    const auto [b, jitter] = backoff_after_failure(n);
    h.clock.advance(b - 0.01);
    ASSERT_TRUE(wait_until([&] { return h.settled(); }));
    EXPECT_TRUE(h.waiting_after(n)) << "attempt " << n + 1 << " came before its backoff of " << b << " s";
    h.clock.advance(jitter + 0.02);
    ASSERT_TRUE(wait_until([&] { return h.generation() == n + 1; })) << "no attempt after " << b << " s plus jitter";
  }
  ASSERT_TRUE(wait_until([&] { return h.waiting_after(waits + 1); }));
  EXPECT_TRUE(logs.contains("WebSocket connect attempt #7 (consecutive_failures=6, backoff=30s)"));

  const auto announced = announced_waits(logs);
  ASSERT_EQ(announced.size(), static_cast<std::size_t>(waits + 1));
  double jitter_sum = 0;
  for (int n = 1; n <= waits + 1; ++n) {
    const auto [b, jitter] = backoff_after_failure(n);
    EXPECT_GE(announced[n - 1], b - 0.05) << n;
    EXPECT_LE(announced[n - 1], b + jitter + 0.05) << n;
    jitter_sum += announced[n - 1] - b;
  }
  EXPECT_GT(jitter_sum, 0.2);  // the jitter is there

  const auto events = h.ev();
  ASSERT_EQ(events.size(), 1u);  // one on_disconnected between two welcomes
  // The wait never ends by itself on this clock: stop has to cut it, and the
  // thread ends within the join budget (else the warning below).
  h.client->stop();
  EXPECT_FALSE(logs.contains("WebSocket client thread did not stop"));
  EXPECT_EQ(h.ev(), events);
}

// 100 failures in a row bring the circuit breaker (300 s between attempts, one
// warning); a connection that then lives over 60 s starts the series again.
TEST(WsClientLimits, CircuitBreakerAndLongConnectionReset) {
  constexpr std::size_t LONG_ONE = 102;
  RawWsServer server;
  server.set_plan([](std::size_t n) {
    RawWsServer::Behaviour b;
    if (n == LONG_ONE) {
      b.greeting = {WELCOME};
    } else {
      b.mode = RawWsServer::Mode::Drop;
    }
    return b;
  });
  test::LogCapture logs;
  Harness h(server.base(), Mode::Auto);
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return h.client->is_connected(); }, 60s));
  h.clock.advance(61);
  ASSERT_TRUE(wait_until([&] { return server.ping_count() >= 1; }));
  server.close(1000);
  ASSERT_TRUE(wait_until([&] { return h.settings.starts().size() >= LONG_ONE + 2; }));
  h.client->stop();

  const auto gaps = h.gaps();
  // Gap i separates attempt i + 1 from attempt i + 2; attempt i + 1 was failure i + 1.
  for (int failure = 1; failure <= 101; ++failure) {
    const double gap = gaps[failure - 1];
    if (failure >= 100) {
      EXPECT_NEAR(gap, 300.0, 1e-6) << failure;
    } else {
      const auto [b, jitter] = backoff_after_failure(failure);
      EXPECT_GE(gap, b - 1e-6) << failure;
      EXPECT_LE(gap, b + jitter + 1e-6) << failure;
    }
  }
  EXPECT_EQ(count_lines(logs, "WebSocket circuit breaker active after 100 failures. Reconnect frequency reduced to "
                              "every 5 minutes."),
            1u);
  // The long connection is followed at once by the next attempt, whose failure waits 1 s again.
  EXPECT_NEAR(gaps[LONG_ONE - 1], 61.0, 1e-6);
  EXPECT_GE(gaps[LONG_ONE], 1.0 - 1e-6);
  EXPECT_LE(gaps[LONG_ONE], 1.2 + 1e-6);
  EXPECT_TRUE(logs.contains("WebSocket connect attempt #103 (consecutive_failures=0, backoff=1s)"));
}

// A connection that closes cleanly before 60 s waits a backoff like a failure;
// a restart notice buys one reconnect at once, not a second in a row.
TEST(WsClientLimits, ShortConnectionsWaitABackoffRestartNoticeReconnectsOnce) {
  RawWsServer server;
  server.set_plan([](std::size_t n) {
    RawWsServer::Behaviour b;
    if (n == 1) b.greeting = {WELCOME};
    if (n == 2 || n == 3) b.greeting = {WELCOME, R"({"type": "server_shutdown"})"};
    b.close_after_greeting = n <= 3;
    if (n >= 4) b.mode = RawWsServer::Mode::Drop;
    return b;
  });
  test::LogCapture logs;
  Harness h(server.base(), Mode::Auto);
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return h.settings.starts().size() >= 5; }));
  h.client->stop();
  const auto gaps = h.gaps();
  EXPECT_GE(gaps[0], 1.0);  // short clean close: failure 1
  EXPECT_LE(gaps[0], 1.2);
  EXPECT_EQ(gaps[1], 0.0);  // restart notice: at once
  EXPECT_GE(gaps[2], 2.0);  // a second notice in a row: failure 2
  EXPECT_LE(gaps[2], 2.4);
  EXPECT_GE(gaps[3], 4.0);
  EXPECT_LE(gaps[3], 4.8);
  EXPECT_EQ(count_lines(logs, "Server shutdown notice received — reconnect will occur automatically"), 2u);
  const auto events = h.ev();
  ASSERT_GE(events.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[2 * i], "connected");
    EXPECT_EQ(events[2 * i + 1], "disconnected:connection_closed");
  }
}

// Silence over 70 s closes the link at the watchdog's next look; the heartbeat
// gap of 75 s applies only once a heartbeat arrived on the connection.
TEST(WsClientLimits, SilenceAndHeartbeatGapCloseTheLink) {
  RawWsServer server({.greeting = {WELCOME}});
  test::LogCapture logs;
  Harness h(server.base());
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return h.client->is_connected(); }));
  h.clock.advance(69);
  ASSERT_TRUE(wait_until([&] { return h.settled(); }));
  EXPECT_TRUE(h.client->is_connected());
  h.clock.advance(6);
  // The link lived over 60 s: the next attempt follows at once.
  ASSERT_TRUE(wait_until([&] { return server.connection_count() == 2 && h.client->is_connected(); }));
  EXPECT_TRUE(logs.contains("WebSocket watchdog: stale RX (last_rx_age=75.0s, last_welcome_age=75.0s)"));
  EXPECT_EQ(server.close_frames_received(), 1u);

  // Moves time on past a ping, then lets a frame sent after its pong through.
  auto step = [&](double seconds) {
    const auto pings = server.ping_count();
    h.clock.advance(seconds);
    ASSERT_TRUE(wait_until([&] { return server.ping_count() > pings; }));
    server.send(R"({"type": "status"})");
    ASSERT_TRUE(wait_until([&] { return h.diag()["last_rx_age"] == 0.0; }));
  };
  step(40);
  step(40);  // 80 s since the welcome, no heartbeat yet: the gap limit does not apply
  EXPECT_TRUE(h.client->is_connected());
  EXPECT_FALSE(h.diag()["heartbeat_seen_this_session"].get<bool>());
  server.send(R"({"type": "heartbeat"})");
  ASSERT_TRUE(wait_until([&] { return h.diag()["heartbeat_seen_this_session"] == true; }));
  step(40);
  EXPECT_TRUE(h.client->is_connected());
  h.clock.advance(36);
  ASSERT_TRUE(wait_until([&] { return server.connection_count() == 3 && h.client->is_connected(); }));
  EXPECT_TRUE(logs.contains("WebSocket watchdog: stale heartbeat (last_heartbeat_age=76.0s, session_age=156.0s)"));
  EXPECT_EQ(h.ev(), (std::vector<std::string>{"connected", "disconnected:connection_closed", "connected",
                                              "disconnected:connection_closed", "connected"}));
  const auto got = server.received();
  EXPECT_NE(std::find(got.begin(), got.end(), R"({"type": "heartbeat_response", "ts": null})"), got.end());
}

TEST(WsClientLimits, WssWithATrustedCaConnectsAnUntrustedCertificateIsRefused) {
  test::ensure_qt_app();
  const test::TestPki pki = test::make_test_pki({"localhost"});
  WsTestServer server(WsTestServer::Tls{pki.server_cert_pem, pki.server_key_pem});
  server.set_greeting({WELCOME, R"({"type": "signal", "signal_id": "S1", "symbol": "SPX"})"});
  const log::Level level_before = log::effective_level("core.ws_client");
  log::set_level("core.ws_client", log::Level::Debug);
  test::LogCapture logs;
  {
    Harness h(server.base(), Mode::Manual, [&](WebSocketClient::Options& o) {
      QSslConfiguration tls = ssl_helper::get_ssl_context();
      tls.addCaCertificate(QSslCertificate(QByteArray::fromStdString(pki.ca_cert_pem), QSsl::Pem));
      o.ssl = tls;
    });
    h.client->start();
    ASSERT_TRUE(wait_until([&] { return h.client->is_connected() && h.signal_count() == 1; }));
    ASSERT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(server.upgrades()[0].authorization, "Bearer tok-1");
  }
  {
    Harness h(server.base());  // the shared context does not know the test CA
    h.client->start();
    ASSERT_TRUE(wait_until([&] { return h.waiting_after(1); }));
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_FALSE(h.diag()["fatal_error"].get<bool>());
    EXPECT_FALSE(h.reason().empty());
  }
  // Neither the bearer token nor the service address reaches the log.
  log::set_level("core.ws_client", level_before);
  const std::string address = "localhost:" + std::to_string(server.port());
  EXPECT_TRUE(logs.contains("Signal received: id=S1"));
  EXPECT_TRUE(logs.contains("WS message type=signal"));  // debug lines were seen too
  for (const auto& line : logs.handler().lines()) {
    EXPECT_EQ(line.find("tok-1"), std::string::npos) << line;
    EXPECT_EQ(line.find(address), std::string::npos) << line;
  }
}

// The phone server as a server: its lifecycle and heartbeat, hostile input
// at the HTTP layer, failed-token limits, logs, and load.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "common/value_read.h"
#include "mobile/phone_server_fixture.h"
#include "mobile/remote_api.h"

namespace morvane::test {
namespace {

// A listening socket that holds a port.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~PortHolder() { ::close(fd); }
};

TEST(PhoneLifecycle, StartStopDyingAndRestartCount) {
  PhoneServerFixture f([](app::ServicesOptions& o) {
    o.phone_server.heartbeat_period_ms = 50;
    o.phone_server.heartbeat_stale_sec = 1.0;
  });
  auto& s = f.server();
  // Started by the services because remote_api_enabled is set.
  EXPECT_TRUE(s.is_running());
  EXPECT_TRUE(s.is_responsive());
  EXPECT_FALSE(s.is_dying());
  EXPECT_EQ(s.get_restart_count(), 1);
  EXPECT_EQ(f.store.get("remote_api_port", 0), f.port);
  EXPECT_EQ(f.store.get("remote_api_enabled", false), true);

  auto again = s.start();
  EXPECT_FALSE(again.started);
  EXPECT_TRUE(again.error.empty());
  EXPECT_EQ(s.get_restart_count(), 1);

  // A loop held inside a route stops its heartbeat: running, not responsive.
  f.settings.hold("remote_api_token");
  std::thread stuck([&] { http_request(f.port, "GET", "/api/status", f.bearer()); });
  ASSERT_TRUE(wait_until([&] { return f.settings.holding(); }));
  ASSERT_TRUE(wait_until([&] { return !s.is_responsive(); }));
  EXPECT_TRUE(s.is_running());

  // Stopped while stuck: it returns at once and the thread is dying.
  s.stop();
  EXPECT_FALSE(s.is_running());
  EXPECT_FALSE(s.is_responsive());
  EXPECT_TRUE(s.is_dying());
  auto refused = s.start();
  EXPECT_FALSE(refused.started);
  EXPECT_TRUE(refused.error.empty());
  EXPECT_EQ(s.get_restart_count(), 1);

  f.settings.release();
  stuck.join();
  ASSERT_TRUE(wait_until([&] { return !s.is_dying(); }));
  auto next = s.start();
  EXPECT_TRUE(next.started);
  EXPECT_EQ(next.port, f.port);
  EXPECT_EQ(s.get_restart_count(), 2);
  EXPECT_TRUE(f.wait_serving());
  EXPECT_TRUE(s.is_responsive());
  // Stopping does not clear the user's wish.
  s.stop();
  EXPECT_EQ(f.store.get("remote_api_enabled", false), true);
}

TEST(PhoneLifecycle, ATakenPortEndsTheThreadAndStillCounts) {
  PhoneServerFixture f({}, false);
  PortHolder holder(f.port);
  f.services->start();
  auto& s = f.server();
  EXPECT_EQ(s.get_restart_count(), 1);
  ASSERT_TRUE(wait_until([&] { return !s.is_running(); }));
  EXPECT_FALSE(s.is_responsive());
  EXPECT_FALSE(s.is_dying());
  // Once the port is free the next start serves.
  ::close(holder.fd);
  holder.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_TRUE(s.start().started);
  EXPECT_EQ(s.get_restart_count(), 2);
  EXPECT_TRUE(f.wait_serving());
}

TEST(PhoneLifecycle, DisabledIsNotStartedAndABadHostIsAReportedFailure) {
  PhoneServerFixture f([](app::ServicesOptions& o) { o.phone_server_host = "not-an-address"; }, false);
  f.store.set("remote_api_enabled", false);
  f.services->start();
  EXPECT_FALSE(f.server().is_running());
  EXPECT_EQ(f.server().get_restart_count(), 0);
  // A host it could never listen on is the caller's error: nothing counted or stored.
  auto r = f.server().start();
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("not-an-address"), std::string::npos) << r.error;
  EXPECT_FALSE(f.server().is_running());
  EXPECT_EQ(f.server().get_restart_count(), 0);
  EXPECT_EQ(f.store.get("remote_api_enabled", true), false);
}

TEST(PhoneHttp, OversizedHeadsAndBodiesAreRefusedUnread) {
  PhoneServerFixture f;
  {
    RawHttp c(f.port);
    std::string head = "GET /api/status HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(17 * 1024, 'a');
    ASSERT_TRUE(c.send(head));
    auto r = c.read_answer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.wait_closed());
  }
  {
    // Only the head is sent: the refusal comes before any body byte.
    RawHttp c(f.port);
    ASSERT_TRUE(c.send("POST /api/settings HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + f.token +
                       "\r\nContent-Length: 70000\r\n\r\n"));
    auto r = c.read_answer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->json()["detail"], "Request body too large");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    RawHttp c(f.port);
    ASSERT_TRUE(c.send("POST /api/pause HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    auto r = c.read_answer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 411);
  }
  {
    // An Upgrade header alone does not lift the limits from the connection.
    RawHttp c(f.port);
    ASSERT_TRUE(c.send(request_bytes("GET", "/healthz", {{"Upgrade", "websocket"}}, "")));
    auto first = c.read_answer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    ASSERT_TRUE(c.send("POST /api/settings HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n"));
    auto second = c.read_answer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 413);
  }
  {
    // A head and a body within their limits, arriving in pieces, are read whole.
    RawHttp c(f.port);
    const std::string body = "{\"updates\": {\"tp_value\": 6.5}, \"pad\": \"" + std::string(50 * 1024, 'q') + "\"}";
    const std::string bytes = request_bytes("POST", "/api/settings",
                                            {{"Authorization", "Bearer " + f.token}, {"X-Pad", std::string(12 * 1024, 'h')}},
                                            body);
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
      ASSERT_TRUE(c.send(std::string_view(bytes).substr(at, 4096)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto r = c.read_answer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(f.store.get("tp_value"), 6.5);
  }
  // A body at the limit is read.
  std::string big = "{\"updates\": {\"tp_value\": 6.0}, \"pad\": \"" + std::string(60 * 1024, 'p') + "\"}";
  HeaderList h = f.bearer();
  EXPECT_EQ(http_request(f.port, "POST", "/api/settings", h, big).status, 200);
  EXPECT_EQ(f.store.get("tp_value"), 6.0);
  EXPECT_TRUE(f.wait_serving());
}

TEST(PhoneHttp, SlowSendersAndIdleConnectionsAreClosed) {
  PhoneServerFixture f([](app::ServicesOptions& o) {
    o.phone_server.limits.request_timeout_ms = 500;
    o.phone_server.limits.idle_timeout_ms = 1500;
  });
  RawHttp slow(f.port);
  ASSERT_TRUE(slow.send("GET /api/status HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.wait_closed());

  RawHttp idle(f.port);
  ASSERT_TRUE(idle.send(request_bytes("GET", "/healthz", {}, "")));
  auto r = idle.read_answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle.wait_closed());
}

TEST(PhoneHttp, PathTricksReachNoOtherRouteAndServeNoFile) {
  PhoneServerFixture f;
  const std::string cases[] = {"/api/../api/status",   "/api//status",         "//api/status",
                               "/api/status/",         "/./api/status",        "/api/%2e%2e/api/status",
                               "/api%2Fstatus",        "/API/STATUS",          "/api/status%00",
                               "/../../../etc/passwd", "/etc/passwd",          "/api/status/..%2f..%2fetc%2fpasswd",
                               "/" + std::string(8000, 'a'), "/api/settings/../status"};
  for (const auto& path : cases) {
    auto r = f.get(path);
    EXPECT_EQ(r.status, 404) << path.substr(0, 60);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_EQ(r.json(), (Json{{"detail", "Not Found"}})) << path.substr(0, 60);
  }
  // A query never changes the route.
  EXPECT_EQ(f.get("/api/status?x=../../etc/passwd&x=2").status, 200);
  auto wrong = http_request(f.port, "DELETE", "/api/status", f.bearer());
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(http_request(f.port, "GET", "/api/kill-switch", f.bearer()).status, 405);
  EXPECT_TRUE(f.wait_serving());
}

TEST(PhoneHttp, MalformedBodiesAndCors) {
  PhoneServerFixture f;
  HeaderList h = f.bearer();
  for (const std::string& body : {std::string("{"), std::string("nul"), std::string("{\"minutes\": }"),
                                  std::string("\xff\xfe"), std::string("[1,2]"), std::string("\"text\"")}) {
    auto r = http_request(f.port, "POST", "/api/pause", h, body);
    EXPECT_EQ(r.status, 422) << body;
    ASSERT_TRUE(r.json()["detail"].is_array()) << r.body;
    EXPECT_TRUE(r.json()["detail"][0].contains("loc"));
    EXPECT_TRUE(r.json()["detail"][0].contains("msg"));
    EXPECT_TRUE(r.json()["detail"][0].contains("type"));
  }
  EXPECT_EQ(f.store.get("kill_switch"), false);

  // A kept-alive connection serves several requests in a row.
  RawHttp keep(f.port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(keep.send(request_bytes("GET", "/api/status", f.bearer(), "")));
    auto a = keep.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }

  // Every answer carries the CORS origin, the refusals too.
  for (const auto& r : {f.get("/api/status"), f.get("/api/status", {}), f.get("/nowhere")}) {
    ASSERT_TRUE(r.header("access-control-allow-origin")) << r.status;
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
    EXPECT_FALSE(r.header("access-control-allow-credentials"));
  }
  auto pre = http_request(f.port, "OPTIONS", "/api/settings",
                          {{"Origin", "http://phone.local"},
                           {"Access-Control-Request-Method", "POST"},
                           {"Access-Control-Request-Headers", "authorization, content-type"}});
  EXPECT_EQ(pre.status, 200);
  ASSERT_TRUE(pre.header("access-control-allow-headers"));
  EXPECT_EQ(*pre.header("access-control-allow-headers"), "authorization, content-type");
  ASSERT_TRUE(pre.header("access-control-allow-methods"));
  EXPECT_NE(pre.header("access-control-allow-methods")->find("POST"), std::string::npos);
  EXPECT_FALSE(pre.header("access-control-allow-credentials"));
}

TEST(PhoneHttp, TokenGuessingMeets429WhileOtherAddressesWork) {
  LogCapture logs;
  PhoneServerFixture f;
  const std::string guess = "Bearer guess-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.get("/api/status", f.auth(guess)).status, 401);
  EXPECT_EQ(f.get("/api/status", f.auth(guess)).status, 401);  // the 21st fails
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.get("/api/status", f.auth(guess)).status, 429);
  // Now refused there for a wrong or missing token, never for the right one:
  // someone guessing on a shared address does not lock the phone out.
  EXPECT_EQ(f.get("/api/status", f.auth(guess)).status, 429);
  EXPECT_EQ(f.get("/api/status", {}).status, 429);
  EXPECT_EQ(f.get("/api/status").status, 200);
  EXPECT_EQ(f.get("/debug").status, 200);
  EXPECT_EQ(f.get("/api/status", f.auth(guess)).status, 429);
  // Another address is not slowed.
  EXPECT_EQ(http_request(f.port, "GET", "/api/status", f.bearer(), "", "127.0.0.2").status, 200);
  EXPECT_EQ(http_request(f.port, "GET", "/api/status", f.auth(guess), "", "127.0.0.2").status, 401);
  // No token, right or guessed, and no URL ever reaches a log line.
  for (const auto& line : logs.handler().lines()) {
    EXPECT_EQ(line.find(f.token), std::string::npos) << line;
    EXPECT_EQ(line.find("guess-AAAA"), std::string::npos) << line;
    EXPECT_EQ(line.find("/api/status"), std::string::npos) << line;
  }
}

TEST(PhoneHttp, AClientLeavingMidActionLeavesTheServerUpAndTheActionDone) {
  PhoneServerFixture f;
  // The signals query reads the day's zone: held there, it is mid-action.
  f.settings.hold("app_timezone");
  {
    RawHttp c(f.port);
    ASSERT_TRUE(c.send(request_bytes("GET", "/api/signals", f.bearer(), "")));
    ASSERT_TRUE(wait_until([&] { return f.settings.holding(); }));
  }  // the client leaves
  const int before = f.settings.released();
  f.settings.release();
  ASSERT_TRUE(wait_until([&] { return f.settings.released() > before; }));
  EXPECT_TRUE(f.wait_serving());
  EXPECT_EQ(f.get("/api/signals").status, 200);
  EXPECT_TRUE(f.server().is_running());
}

// Load on loopback with the bearer header: requests per second and p99 are
// reported, every answer must be a 200, and the loop keeps its heartbeat.
TEST(PhoneLoad, ReadingRoutesUnderWrk) {
  if (::access("/usr/bin/wrk", X_OK) != 0) GTEST_SKIP() << "wrk is not installed";
  PhoneServerFixture f;
  f.server().stop();
  // A server of its own over the same services, so its connections can be watched.
  mobile::RemoteApi api;
  mobile::ServerServices s;
  s.settings = &f.settings;
  s.ib_bridge = f.services->ib.get();
  s.ws_client = f.services->ws.get();
  s.local_db = f.services->db.get();
  s.cache = &f.cache();
  s.clock = &f.sc.clock;
  const int port = free_port();
  ASSERT_TRUE(api.start_server(s, "127.0.0.1", port));
  ASSERT_TRUE(wait_until([&] { return http_request(port, "GET", "/healthz").status == 200; }));

  Json positions = Json::array();
  for (int i = 0; i < 20; ++i)
    positions.push_back(Json{{"signal_id", "sig-" + std::to_string(i) + "-abcdefgh"}, {"strategy_id", "alpha"},
                             {"symbol", "SPXW"}, {"strike", 5800.0 + 5 * i}, {"right", "C"}, {"expiry", "20260310"},
                             {"qty", 2}, {"fill_price", 2.35}, {"mark_price", 2.6}, {"unreal_pnl", 50.0},
                             {"unreal_pnl_pct", 10.64}, {"tp_price", 3.0}, {"sl_price", 1.5}, {"tp_missing", false},
                             {"sl_missing", false}, {"protection_status", "Protected"}, {"state", "monitoring"},
                             {"age_sec", 600}, {"md_bid", 2.55}, {"md_ask", 2.65}, {"md_last", 2.6},
                             {"md_delta", 0.45}, {"md_gamma", 0.02}, {"md_theta", -1.2}, {"md_vega", 0.3},
                             {"md_iv", 0.18}, {"md_volume", 1200}, {"md_open_interest", 3400}});
  f.cache().update_all({mobile::share(Json{{"net_liquidation", 100000.0}, {"available_funds", 50000.0}}),
                        mobile::share(positions), nullptr, nullptr, nullptr});
  for (const std::string route : {"/api/positions", "/api/status", "/api/account"}) {
    // The last run's 64 connections are gone before the next 64 arrive.
    ASSERT_TRUE(wait_until([&] { return api.open_connections() == 0; }, std::chrono::seconds(60)))
        << api.open_connections() << " connections still open before " << route;
    const std::string cmd = "/usr/bin/wrk -t2 -c64 -d10s --latency --timeout 10s -H 'Authorization: Bearer " +
                            f.token + "' http://127.0.0.1:" + std::to_string(port) + route + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) << out;
    const std::string rps = m[1];
    std::string p99 = "?";
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+\w+))"))) p99 = m[1];
    std::printf("[load] %s: %s requests/s, p99 %s\n", route.c_str(), rps.c_str(), p99.c_str());
    ::testing::Test::RecordProperty("rps" + route, rps);
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
    // A loaded shared machine may cost a stray connection (one, or one in
    // 10000 requests: a loaded run makes fewer); anything more (a refused
    // burst, a stuck loop) is a fault.
    long long requests = 0, errors = 0;
    if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) requests = std::stoll(m[1]);
    if (std::regex_search(out, m, std::regex(R"(connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
      errors = std::stoll(m[1]) + std::stoll(m[2]) + std::stoll(m[3]) + std::stoll(m[4]);
    EXPECT_GT(requests, 0) << out;
    EXPECT_LE(errors, std::max<long long>(1, requests / 10000)) << out;
    EXPECT_TRUE(api.is_responsive());
  }
  api.stop_server();
}

}  // namespace
}  // namespace morvane::test

namespace morvane::test {
namespace {

// A server of its own with small limits, over the fixture's services.
struct SmallServer {
  PhoneServerFixture f{{}, false};
  mobile::RemoteApi api;
  int port = free_port();
  explicit SmallServer(mobile::RemoteApiOptions options) : api(system_clock(), options) {
    mobile::ServerServices s;
    s.settings = &f.settings;
    s.local_db = f.services->db.get();
    s.cache = &f.cache();
    s.clock = &f.sc.clock;
    EXPECT_TRUE(api.start_server(s, "127.0.0.1", port));
    EXPECT_TRUE(wait_until([&] { return http_request(port, "GET", "/healthz").status == 200; }));
  }
};

TEST(PhoneHttp, ConnectionLimitsPerAddressAndUnparsableRequestsFreeTheirPlace) {
  mobile::RemoteApiOptions o;
  o.limits.max_connections_per_address = 2;
  o.limits.request_timeout_ms = 300;
  o.limits.idle_timeout_ms = 6000;
  SmallServer srv(o);
  ASSERT_TRUE(wait_until([&] { return srv.api.open_connections() == 0; }));
  {
    RawHttp a(srv.port), b(srv.port);
    ASSERT_TRUE(a.send(request_bytes("GET", "/healthz", {}, "")));
    ASSERT_TRUE(b.send(request_bytes("GET", "/healthz", {}, "")));
    ASSERT_TRUE(a.read_answer() && b.read_answer());
    // A third from the same address is closed at once; another address is served.
    RawHttp c(srv.port);
    c.send(request_bytes("GET", "/healthz", {}, ""));
    EXPECT_FALSE(c.read_answer());
    EXPECT_EQ(http_request(srv.port, "GET", "/healthz", {}, "", "127.0.0.2").status, 200);
  }
  // Requests Qt cannot parse still end and give their place back.
  std::vector<std::unique_ptr<RawHttp>> garbage;
  for (int i = 0; i < 4; ++i) {
    garbage.push_back(std::make_unique<RawHttp>(srv.port, "127.0.0." + std::to_string(3 + i)));
    ASSERT_TRUE(garbage.back()->send(i % 2 ? "\x01\x02 garbage\r\n\r\n" : "GET /healthz HTTP/9.9 x\r\nBad Header\r\n\r\n"));
  }
  for (auto& g : garbage) EXPECT_TRUE(g->wait_closed());
  ASSERT_TRUE(wait_until([&] { return srv.api.open_connections() == 0; }));
  EXPECT_EQ(http_request(srv.port, "GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace morvane::test

namespace morvane::test {
namespace {

TEST(PhoneHttp, ARequestSplitAtAnyByteIsAnswered) {
  PhoneServerFixture f;
  const std::string bytes = request_bytes("GET", "/api/status", f.bearer(), "");
  RawHttp c(f.port);
  for (std::size_t cut = 1; cut < bytes.size(); cut += 3) {
    ASSERT_TRUE(c.send(std::string_view(bytes).substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(c.send(std::string_view(bytes).substr(cut)));
    auto r = c.read_answer(30.0);
    ASSERT_TRUE(r) << "cut at " << cut;
    EXPECT_EQ(r->status, 200) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace morvane::test

namespace morvane::test {
namespace {

// The edges of HTTP framing and connection reuse, each sent raw on its own
// connection: what comes back, and whether the server then hangs up (within
// 30 s, while an idle kept-alive connection would be held for 60 s).
TEST(PhoneHttp, FramingAndConnectionEdges) {
  mobile::RemoteApiOptions o;
  o.limits.first_byte_timeout_ms = 300;
  SmallServer srv(o);
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string settings_head = "POST /api/settings HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + srv.f.token + "\r\n";
  const std::string body = "{\"updates\": {}}";
  struct Case {
    const char* name;
    std::string bytes;
    int status;           // of the first answer; 0: none
    std::string detail;   // of that answer, when it is a refusal
    bool closes;
  };
  const Case cases[] = {
      {"HTTP/1.1", get, 200, "", false},
      {"Connection: close", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "", true},
      {"Connection: keep-alive, close", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n",
       200, "", true},
      {"HTTP/1.0", "GET /healthz HTTP/1.0\r\nHost: x\r\n\r\n", 200, "", true},
      {"HTTP/1.0 keep-alive", "GET /healthz HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", 200, "", true},
      {"three pipelined in one write", get + get + get, 400,
       "Pipelined requests are not supported; send one request at a time", true},
      {"a request and a stray byte", get + "G", 400,
       "Pipelined requests are not supported; send one request at a time", true},
      {"Content-Length large then small", settings_head + "Content-Length: 70000000\r\nContent-Length: 15\r\n\r\n" + body,
       400, "Conflicting Content-Length", true},
      {"Content-Length small then large", settings_head + "Content-Length: 15\r\nContent-Length: 16\r\n\r\n" + body,
       400, "Conflicting Content-Length", true},
      {"the same Content-Length twice", settings_head + "Content-Length: 15\r\ncontent-length: 15\r\n\r\n" + body, 200,
       "", false},
      {"no byte at all", "", 0, "", true},
  };
  for (const auto& k : cases) {
    RawHttp c(srv.port);
    if (!k.bytes.empty()) {
      ASSERT_TRUE(c.send(k.bytes)) << k.name;
    }
    if (k.status) {
      auto r = c.read_answer();
      ASSERT_TRUE(r) << k.name;
      EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
      if (!k.detail.empty()) {
        EXPECT_EQ(r->json()["detail"], k.detail) << k.name;
      }
      const std::string* connection = r->header("connection");
      EXPECT_EQ(connection ? *connection : "", k.closes ? "close" : "") << k.name;
    }
    if (k.closes) {
      EXPECT_TRUE(c.wait_closed()) << k.name;
    } else {
      // Still open: the next request on it is answered.
      ASSERT_TRUE(c.send(get)) << k.name;
      auto next = c.read_answer();
      ASSERT_TRUE(next) << k.name;
      EXPECT_EQ(next->status, 200) << k.name;
    }
  }
  EXPECT_TRUE(wait_until([&] { return srv.api.open_connections() == 0; }));
}

// A request sent behind one whose answer is still being made: that answer
// goes out first (the action is not reported as refused), then the 400.
TEST(PhoneHttp, ARequestBehindAnUnansweredOneGetsItsAnswerThenThe400) {
  PhoneServerFixture f;
  f.settings.hold("app_timezone");  // the signals query waits there, on a worker
  RawHttp c(f.port);
  ASSERT_TRUE(c.send(request_bytes("GET", "/api/signals", f.bearer(), "")));
  ASSERT_TRUE(wait_until([&] { return f.settings.holding(); }));
  ASSERT_TRUE(c.send(request_bytes("GET", "/api/status", f.bearer(), "")));
  // The loop has read those bytes once it has taken and answered a later
  // connection (their socket was readable first).
  ASSERT_EQ(http_request(f.port, "GET", "/healthz").status, 200);
  f.settings.release();
  auto first = c.read_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_TRUE(first->json().contains("signals")) << first->body;
  auto second = c.read_answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(second->json()["detail"], "Pipelined requests are not supported; send one request at a time");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(f.wait_serving());
}

// Work that may block (the database, a broker connection, a position
// service) runs on the pool; cache and settings routes stay on the loop.
TEST(PhoneHttp, EachRouteRunsWhereWhatItTouchesAllows) {
  PhoneServerFixture f{{}, false};
  mobile::FailedTokenLimiter limiter;
  mobile::ServerServices s;
  s.settings = &f.settings;
  s.local_db = f.services->db.get();
  s.cache = &f.cache();
  s.clock = &f.sc.clock;
  auto app = mobile::_build_app(s, limiter);
  const std::pair<const char*, const char*> on_pool[] = {
      {"GET", "/api/signals"},          {"GET", "/api/performance/strategy"}, {"GET", "/api/performance/daily"},
      {"GET", "/api/export/trades.csv"}, {"POST", "/api/close-position"},     {"POST", "/api/close-all"},
      {"POST", "/api/edit-tp-sl"},      {"POST", "/api/split-position"},      {"POST", "/api/cancel-order"},
      {"POST", "/api/cancel-entry"},    {"GET", "/api/chain/quotes"},         {"POST", "/api/manual/stock"}};
  const std::pair<const char*, const char*> on_loop[] = {
      {"GET", "/api/positions"}, {"GET", "/api/account"},  {"GET", "/api/settings"}, {"POST", "/api/settings"},
      {"POST", "/api/pause"},    {"GET", "/api/status"},   {"GET", "/healthz"},      {"GET", "/"}};
  for (const auto& [method, path] : on_pool) {
    auto t = app->touches(method, path);
    ASSERT_TRUE(t) << path;
    EXPECT_TRUE(mobile::runs_on_pool(*t)) << method << " " << path;
  }
  for (const auto& [method, path] : on_loop) {
    auto t = app->touches(method, path);
    ASSERT_TRUE(t) << path;
    EXPECT_FALSE(mobile::runs_on_pool(*t)) << method << " " << path;
  }
}

}  // namespace
}  // namespace morvane::test

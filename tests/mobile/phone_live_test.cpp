// The live socket /ws/live over real loopback WebSockets: the first snapshot
// and the cadence, the record's shape, the close codes of missing, wrong and
// replaced tokens, the failed-token limit, and upgrades on other paths.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>
#include <QWebSocket>
#include <chrono>
#include <thread>

#include "mobile/controllers.h"
#include "mobile/phone_server_fixture.h"
#include "support/fake_settings.h"

namespace morvane::test {
namespace {

// Runs the test thread's events until pred holds (generous real limit).
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = WAIT_LIMIT) {
  // Measures real elapsed time, since the sockets work in real time and not by a virtual clock.
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    // Asks pred one last time at the limit, so an event handled in the final round still counts.
    if (t.elapsed() > limit.count()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents does not by itself carry out deleteLater requests when no event loop is
    // running, so they are delivered here; otherwise such objects would pile up during the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// A phone's live socket, pumped on the test thread.
struct LiveClient {
  QWebSocket ws;
  std::vector<std::pair<qint64, Json>> frames;  // arrival (ms since open), record
  QElapsedTimer since_open;
  bool connected = false;
  bool closed = false;

  // The callbacks capture this, so the object must stay where it was built. They run on the test
  // thread while pump_until processes events, which is why the fields need no lock and change only
  // during a wait. A refused handshake also ends in disconnected, so closed can become true while
  // connected stays false.
  LiveClient(int port, const QString& query, const QString& path = QStringLiteral("/ws/live")) {
    QObject::connect(&ws, &QWebSocket::connected, [this] { connected = true; });
    QObject::connect(&ws, &QWebSocket::disconnected, [this] { closed = true; });
    QObject::connect(&ws, &QWebSocket::textMessageReceived,
                     [this](const QString& m) { frames.emplace_back(since_open.elapsed(), Json::parse(m.toStdString())); });
    // Started before open, so arrival times include the handshake.
    since_open.start();
    // Path and query are filled in by one arg call, so a percent sign inside either is not
    // mistaken for another placeholder.
    ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2%3").arg(port).arg(path, query)));
  }
  // Also stops when the socket closes, so a refused client fails quickly instead of using up the
  // whole limit; the second test then tells enough frames from an early close.
  bool wait_frames(std::size_t n) { return pump_until([&] { return frames.size() >= n || closed; }) && frames.size() >= n; }
  bool wait_closed() { return pump_until([&] { return closed; }); }
};

// Keys in the order the record iterates them, so comparing the result pins the order of the fields
// as well as their names.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The phone server of its own over the fixture's services, so its options and
// its connections are at hand.
struct LiveServer {
  // f stands above api because api is given pointers into its services and cache. Members are
  // destroyed in reverse, so the server goes before the things it points at.
  PhoneServerFixture f{{}, false};
  mobile::RemoteApi api;
  int port = free_port();
  explicit LiveServer(mobile::RemoteApiOptions options = {}) : api(system_clock(), options) {
    mobile::ServerServices s;
    s.settings = &f.settings;
    s.ib_bridge = f.services->ib.get();
    s.ws_client = f.services->ws.get();
    s.local_db = f.services->db.get();
    s.cache = &f.cache();
    s.clock = &f.sc.clock;
    EXPECT_TRUE(api.start_server(s, "127.0.0.1", port));
    // Waits for a real answer over HTTP, so the first connection of a test meets a server that is
    // already serving.
    EXPECT_TRUE(wait_until([&] { return http_request(port, "GET", "/healthz").status == 200; }));
  }
  QString token_query() const { return "?token=" + QString::fromStdString(f.token); }
};

// Shortens the snapshot period so tests that do not measure the cadence need not wait two seconds
// for each frame.
mobile::RemoteApiOptions fast(int period_ms = 100) {
  mobile::RemoteApiOptions o;
  o.limits.live_period_ms = period_ms;
  return o;
}

TEST(PhoneLive, FirstSnapshotAtOnceThenOneEveryTwoSecondsFromTheCache) {
  LogCapture logs;
  LiveServer srv;
  // The records go by position: account, positions, closed trades, stats, orders. This is not the
  // order in which the snapshot lists them, so a swapped pair would show up in the checks below.
  srv.f.cache().update_all({mobile::share(Json{{"net_liquidation", 25000.5}}),
                            mobile::share(Json::array({Json{{"signal_id", "S1"}, {"md_bid", 1.2}}})),
                            mobile::share(Json::array({Json{{"signal_id", "S0"}}})),
                            mobile::share(Json{{"trades", 3}}), mobile::share(Json::array())});
  srv.f.cache().update("last_rejection", Json{{"error_code", 201}, {"reason", "Order rejected"}, {"timestamp", 1.0}});

  LiveClient c(srv.port, srv.token_query());
  // Four frames give three intervals to measure.
  ASSERT_TRUE(c.wait_frames(4));
  const Json& s = c.frames[0].second;
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"type", "timestamp", "status", "account", "positions", "stats",
                                                   "orders", "closed_trades", "last_rejection"}));
  EXPECT_EQ(keys_of(s["status"]), (std::vector<std::string>{"ib_connected", "ws_connected", "kill_switch",
                                                            "kill_switch_source", "pause_remaining_sec",
                                                            "trading_mode"}));
  EXPECT_EQ(s["type"], "snapshot");
  EXPECT_NE(s["timestamp"].get<std::string>().find("+00:00"), std::string::npos);
  EXPECT_EQ(s["account"]["net_liquidation"], 25000.5);
  EXPECT_EQ(s["positions"][0]["md_bid"], 1.2);
  EXPECT_EQ(s["closed_trades"][0]["signal_id"], "S0");
  EXPECT_EQ(s["stats"]["trades"], 3);
  EXPECT_EQ(s["last_rejection"]["reason"], "Order rejected");
  EXPECT_EQ(s["status"]["trading_mode"], "paper");
  // The cadence: a timer of 2 s per socket. Three periods never pass in
  // much less than 6 s (one frame may arrive late); a busy machine may be slower.
  EXPECT_GE(c.frames[3].first - c.frames[0].first, 4500);
  EXPECT_LT(c.frames[0].first, 20'000);  // at once, on any machine
  EXPECT_TRUE(logs.contains("Mobile client connected via WebSocket"));

  c.ws.close();
  ASSERT_TRUE(c.wait_closed());
  EXPECT_TRUE(wait_until([&] { return logs.contains("Mobile client disconnected"); }));
  // The socket's place in the connection limits is given back.
  EXPECT_TRUE(wait_until([&] { return srv.api.open_connections() == 0; }));
}

TEST(PhoneLive, RefusedTokensCloseBeforeAnyFrame) {
  LiveServer srv(fast());
  struct Case {
    const char* name;
    QString query;
    int code;
    QString reason;
  };
  // A missing token and an empty one are different cases: no parameter closes with 1008 and no
  // reason, while "?token=" counts as a wrong token and closes with 4001. The case with a tail
  // shows that a matching beginning is not enough.
  const std::vector<Case> cases{
      {"missing", QString(), 1008, QString()},
      {"wrong", QStringLiteral("?token=nope"), 4001, QStringLiteral("Unauthorized")},
      {"empty", QStringLiteral("?token="), 4001, QStringLiteral("Unauthorized")},
      {"right one with a tail", srv.token_query() + "x", 4001, QStringLiteral("Unauthorized")},
  };
  for (const auto& k : cases) {
    LiveClient c(srv.port, k.query);
    ASSERT_TRUE(c.wait_closed()) << k.name;
    EXPECT_TRUE(c.connected) << k.name;  // accepted, then closed with a code the page can read
    EXPECT_EQ(static_cast<int>(c.ws.closeCode()), k.code) << k.name;
    EXPECT_EQ(c.ws.closeReason(), k.reason) << k.name;
    EXPECT_TRUE(c.frames.empty()) << k.name;
  }
  EXPECT_TRUE(wait_until([&] { return srv.api.open_connections() == 0; }));
}

TEST(PhoneLive, ANewTokenEndsTheStreamsOfTheOldOne) {
  LiveServer srv(fast());
  LiveClient c(srv.port, srv.token_query());
  ASSERT_TRUE(c.wait_frames(1));
  // The client does nothing after this, so the close shows that the server applies a token change
  // to streams already open and not just to new ones.
  mobile::regenerate_token(srv.f.store);
  ASSERT_TRUE(c.wait_closed());
  EXPECT_EQ(static_cast<int>(c.ws.closeCode()), 4001);
  EXPECT_EQ(c.ws.closeReason(), QStringLiteral("Unauthorized"));
}

TEST(PhoneLive, WrongSocketTokensMeetTheFailedTokenLimit) {
  mobile::RemoteApiOptions o = fast();
  // With a limit of 3, the four sockets in the loop are all still accepted and closed with 4001.
  // The fifth is the first to be refused before the handshake.
  o.token_limits.max_failures = 3;
  LiveServer srv(o);
  auto& f = srv.f;
  for (int i = 0; i < 4; ++i) {
    LiveClient c(srv.port, QStringLiteral("?token=guess"));
    ASSERT_TRUE(c.wait_closed());
    EXPECT_EQ(static_cast<int>(c.ws.closeCode()), 4001);
  }
  // That address's guesses are now refused before the handshake; the right
  // token from it still streams.
  LiveClient wrong(srv.port, QStringLiteral("?token=guess"));
  ASSERT_TRUE(wrong.wait_closed());
  EXPECT_FALSE(wrong.connected);
  // No HTTP request has failed yet, so the 429 shows that wrong tokens on the socket and on the
  // HTTP routes share one count.
  EXPECT_EQ(http_request(srv.port, "GET", "/api/status", {{"Authorization", "Bearer guess"}}).status, 429);
  // The limit holds back wrong tokens only, so a phone behind the same address as the failed
  // attempts is not locked out.
  LiveClient right(srv.port, srv.token_query());
  EXPECT_TRUE(right.wait_frames(1));
  EXPECT_TRUE(right.connected);
  EXPECT_EQ(http_request(srv.port, "GET", "/api/status", f.bearer()).status, 200);
}

TEST(PhoneLive, UpgradesOnOtherPathsAreRefused) {
  LiveServer srv(fast());
  // A complete handshake with a valid token, so the path or method is the one thing left to
  // refuse.
  const HeaderList upgrade{{"Upgrade", "websocket"},
                           {"Connection", "Upgrade"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Version", "13"}};
  const std::string t = "?token=" + srv.f.token;
  // The variants would become /ws/live, or lie close to it, after tidying: a trailing slash, a
  // doubled slash, or %6C for the letter l. A 404 for each shows that the path must match as sent,
  // without being normalised first.
  for (const std::string path : {"/ws/live/", "/ws/live/..", "/ws//live", "/ws/%6Cive", "/api/status", "/", "/ws"}) {
    auto r = http_request(srv.port, "GET", path + t, upgrade);
    EXPECT_EQ(r.status, 404) << path;
  }
  EXPECT_EQ(http_request(srv.port, "POST", "/ws/live" + t, upgrade).status, 404);
  LiveClient other(srv.port, srv.token_query(), QStringLiteral("/api/status"));
  ASSERT_TRUE(other.wait_closed());
  EXPECT_FALSE(other.connected);
  // The right path still upgrades.
  LiveClient c(srv.port, srv.token_query());
  EXPECT_TRUE(c.wait_frames(1));
}

// A plain TCP client speaking WebSocket bytes by hand.
struct WireClient {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string in;
  explicit WireClient(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~WireClient() { ::close(fd); }
  // Expects one write to take all the bytes, which suits the short messages sent here; there is no
  // loop for a partial write.
  void send(const std::string& b) { EXPECT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Reads until `enough` holds; false on EOF or after the limit.
  bool read_until(const std::function<bool()>& enough) {
    // Up to 3000 waits of 10 ms, so about 30 seconds on a silent socket. The condition is tested
    // before each wait, so data already in the buffer is enough without another read.
    for (int i = 0; i < 3000 && !enough(); ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return enough();
      in.append(buf, static_cast<std::size_t>(n));
    }
    return enough();
  }
  // Keeps appending what arrives before the hang-up, so the last frames can still be taken from
  // the buffer afterwards. A read error, such as a reset, counts as the end too.
  bool eof() {
    for (int i = 0; i < 3000; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return true;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  // One unmasked server frame from the front of `in`: opcode and payload.
  std::optional<std::pair<int, std::string>> frame() {
    // Returns nothing and leaves the buffer untouched while a frame is incomplete, so the caller
    // can read more and call again.
    if (in.size() < 2) return std::nullopt;
    // The low seven bits are the length itself up to 125. The value 126 means that two length
    // bytes follow, and 127 that eight do, high byte first: 0x01 0x2C is 300. The casts to
    // unsigned char keep bytes above 0x7F from turning negative.
    std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f, at = 2;
    if (len == 126) {
      if (in.size() < 4) return std::nullopt;
      len = (static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 8) | static_cast<unsigned char>(in[3]);
      at = 4;
    } else if (len == 127) {
      if (in.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
      at = 10;
    }
    if (in.size() < at + len) return std::nullopt;
    // Keeps the low four bits as the opcode and drops the final-fragment bit, so a fragmented
    // message would come out as separate pieces.
    std::pair<int, std::string> f{static_cast<unsigned char>(in[0]) & 0x0f, in.substr(at, len)};
    in.erase(0, at + len);
    return f;
  }
  // Builds a final client frame, masked as the protocol requires of clients. The length goes into
  // a single byte, so the payload must stay below 126 bytes. Each byte is XORed with the mask in
  // turn: "h" (0x68) with 0x12 becomes 0x7A.
  static std::string masked(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>(0x80 | payload.size());
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
  }
};

TEST(PhoneLive, AHeadInTwoPiecesPingsAndTheClientsClose) {
  LiveServer srv(fast(200));
  WireClient c(srv.port);
  // Stops in the middle of the headers, without the blank line, so the server must keep this part
  // and wait for the rest.
  c.send("GET /ws/live?token=" + srv.f.token + " HTTP/1.1\r\nHost: phone\r\nUpgrade: websocket\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // two reads on the server, if the network allows
  // The rest of the head, with a ping right behind it: nothing after the head is lost.
  c.send("Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
         WireClient::masked(0x9, "hi"));
  ASSERT_TRUE(c.read_until([&] { return c.in.find("\r\n\r\n") != std::string::npos; }));
  const std::string head = c.in.substr(0, c.in.find("\r\n\r\n") + 4);
  // Removes the head together with its blank line; whatever came after it is already frames and
  // must stay in the buffer.
  c.in.erase(0, head.size());
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  // The accept value depends on the key alone, so a fixed key has one fixed right answer.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  // The snapshot and the pong may arrive in either order, so both are collected before going on.
  // The pong must carry the ping's payload back.
  bool snapshot = false, pong = false;
  ASSERT_TRUE(c.read_until([&] {
    while (auto f = c.frame()) {
      if (f->first == 0x1) snapshot = Json::parse(f->second)["type"] == "snapshot";
      if (f->first == 0xA) pong = f->second == "hi";
    }
    return snapshot && pong;
  }));
  // Text from the phone is ignored; its close is answered with the same code and the server hangs up.
  c.send(WireClient::masked(0x1, "{\"type\":\"hello\"}") + WireClient::masked(0x8, std::string("\x03\xe8", 2)));
  std::optional<std::pair<int, std::string>> close;
  ASSERT_TRUE(c.read_until([&] {
    // Snapshots may still arrive before the close, so other frames are taken out and dropped.
    while (auto f = c.frame())
      if (f->first == 0x8) close = f;
    return close.has_value();
  }));
  EXPECT_EQ(close->second, std::string("\x03\xe8", 2));
  EXPECT_TRUE(c.eof());
  // A handshake of another version is refused before the upgrade.
  auto old = http_request(srv.port, "GET", "/ws/live?token=" + srv.f.token,
                          {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "8"}});
  EXPECT_EQ(old.status, 426);
  EXPECT_TRUE(wait_until([&] { return srv.api.open_connections() == 0; }));
}

TEST(PhoneLive, PauseRemainingFollowsTheTimedPauseOnly) {
  // The clock stands still, so the seconds left come out as exactly 90 and not one less.
  VirtualClock clock(VirtualClock::Options{.auto_advance = false});
  FakeSettings settings;
  mobile::MobileCache cache(clock);
  mobile::ServerServices s;
  s.settings = &settings;
  s.cache = &cache;
  s.clock = &clock;
  struct Case {
    const char* name;
    // Held as Json so that a case can store a value of the wrong type, such as the text "soon",
    // just as the settings could.
    Json source, until;
    long long remaining;
  };
  const double now = clock.now();
  const std::vector<Case> cases{
      {"timed pause, 90 s left", "auto_pause", now + 90, 90},
      {"timed pause, passed", "auto_pause", now - 5, 0},
      {"stopped by the user", "user", now + 90, 0},
      {"unreadable end", "auto_pause", "soon", 0},
      {"no end", "auto_pause", 0, 0},
  };
  // The kill switch is on in every case, which shows that the remaining time needs more than a
  // stopped system: the source must be auto_pause and the end a time still ahead. A pause that
  // ended 5 seconds ago gives 0, not -5.
  for (const auto& k : cases) {
    settings.set("kill_switch", true);
    settings.set("kill_switch_source", k.source);
    settings.set("kill_switch_pause_until", k.until);
    // Builds the record directly from the services, so no server or socket is needed here.
    const Json snap = mobile::live_snapshot(s);
    EXPECT_EQ(snap["status"]["pause_remaining_sec"], k.remaining) << k.name;
    EXPECT_EQ(snap["status"]["kill_switch"], true) << k.name;
  }
  // Before the first refresh: empty records, no rejection, no bridge or link.
  const Json snap = mobile::live_snapshot(s);
  EXPECT_EQ(snap["account"], Json::object());
  EXPECT_EQ(snap["positions"], Json::array());
  EXPECT_TRUE(snap["last_rejection"].is_null());
  EXPECT_EQ(snap["status"]["ib_connected"], false);
  EXPECT_EQ(snap["status"]["ws_connected"], false);
}

}  // namespace
}  // namespace morvane::test

namespace morvane::test {
namespace {

// A control frame is at most 125 bytes and never fragmented: either ends the
// socket with 1002 and is not answered.
TEST(PhoneLive, OversizedOrFragmentedControlFramesCloseWith1002) {
  // A period of one minute keeps repeated snapshots out of the way while the close is awaited.
  LiveServer srv(fast(60'000));
  // Takes the whole first byte, so a frame can be sent without its final bit, and writes the
  // two-byte length form from 126 bytes on: 200 becomes 0x00 0xC8. WireClient::masked can do
  // neither.
  auto frame = [](unsigned char first, const std::string& payload) {
    std::string f;
    f += static_cast<char>(first);
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>((payload.size() >> 8) & 0xff);
      f += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {0x01, 0x02, 0x03, 0x04};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
  };
  struct Case {
    const char* name;
    std::string frame;
  };
  // 126 bytes is the smallest payload over the limit. First byte 0x89 is a final ping, 0x09 the
  // same without the final bit, and 0x88 a close. The long close carries code 1000, so an answer
  // of 1002 cannot be a mere echo.
  const Case cases[] = {
      {"ping of 200 bytes", frame(0x89, std::string(200, 'p'))},
      {"ping of 126 bytes", frame(0x89, std::string(126, 'p'))},
      {"fragmented ping", frame(0x09, "hi")},
      {"close of 200 bytes", frame(0x88, std::string("\x03\xe8", 2) + std::string(198, 'r'))},
  };
  for (const auto& k : cases) {
    WireClient c(srv.port);
    c.send("GET /ws/live?token=" + srv.f.token +
           " HTTP/1.1\r\nHost: phone\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(c.read_until([&] { return c.in.find("\r\n\r\n") != std::string::npos; })) << k.name;
    c.in.erase(0, c.in.find("\r\n\r\n") + 4);
    c.send(k.frame);
    // Reads to the end first, so that the frames parsed below are all the server sent and a
    // missing pong is certain.
    EXPECT_TRUE(c.eof()) << k.name;
    // Stays empty if no close frame with a code arrives, so a bare hang-up fails the comparison
    // with 1002.
    std::optional<int> close_code;
    bool pong = false;
    while (auto f = c.frame()) {
      if (f->first == 0xA) pong = true;
      if (f->first == 0x8 && f->second.size() >= 2)
        close_code = (static_cast<unsigned char>(f->second[0]) << 8) | static_cast<unsigned char>(f->second[1]);
    }
    EXPECT_FALSE(pong) << k.name;
    EXPECT_EQ(close_code, 1002) << k.name;
  }
}

}  // namespace
}  // namespace morvane::test

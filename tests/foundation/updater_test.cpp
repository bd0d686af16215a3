/*
 * Tests the version comparison on its own, then Updater against a loopback server that is told
 * what to answer. A check sends app_version in one GET, compares the answer's current_version with
 * it, stores or clears the finding, and calls on_update_available for a newer version; the
 * fixture's callback records the arguments. Timing tests use a VirtualClock moved by advance(),
 * and first wait until the request or the updater's thread is in place, since time advanced too
 * early would not count towards the wait.
 */
#include "foundation/updater.h"

#include <gtest/gtest.h>

#include <QSslCertificate>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "foundation/ssl_helper.h"
#include "support/fake_settings.h"
#include "support/loopback_http_server.h"
#include "support/qt_app.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "support/wait_until.h"

using namespace morvane;
using morvane::test::LoopbackHttpServer;
using morvane::test::wait_until;

TEST(CompareVersions, OrdersByNumericPieces) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Missing and empty pieces count as zero, so "1.0" equals "1.0.0" and "1..2" equals "1.0.2".
  // Outer spaces and a "-beta" suffix do not matter, a piece such as "v2" ranks below 1, and a
  // number too long for a 64-bit integer still ranks as large.
  for (const Case& c : {Case{"1.2.10", "1.2.9", 1}, Case{"1.0", "1.0.0", 0}, Case{"1.0.0-beta", "1.0.0", 0},
                        Case{"2.0", "1.9.9", 1}, Case{"1.9.9", "2.0", -1}, Case{" 1.0.2 ", "1.0.1", 1},
                        Case{"v2", "1", -1}, Case{"", "0.0.0", 0}, Case{"1..2", "1.0.2", 0},
                        Case{"99999999999999999999999", "1", 1}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto r = _compare_versions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because its size is not fixed: a result of 3 gives 1 - 0 =
    // 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  // The size is the difference of the first pieces that differ, here 5 - 2.
  EXPECT_EQ(_compare_versions("1.5", "1.2"), 3);
}

namespace {

using Call = std::tuple<std::string, std::string, bool>;

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_qt_app(); }

  std::unique_ptr<Updater> make(const std::string& base, Clock* clock = nullptr, double timeout = 10.0) {
    Updater::Options opt;
    opt.service_base = base;
    opt.clock = clock;
    opt.request_timeout = timeout;
    auto u = std::make_unique<Updater>(settings, opt);
    // Captures the fixture, so the updater must not outlive it. The lock is needed because a check
    // can run on another thread than the one reading calls.
    u->on_update_available = [this](const std::string& v, const std::string& url, bool force) {
      std::lock_guard<std::mutex> g(calls_m);
      calls.emplace_back(v, url, force);
    };
    return u;
  }
  std::string plain_base() const { return "ws://127.0.0.1:" + std::to_string(server.port()); }
  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<Call> calls_seen() {
    std::lock_guard<std::mutex> g(calls_m);
    return calls;
  }

  test::FakeSettings settings{{"app_version", "1.0.1"}};
  LoopbackHttpServer server;
  std::mutex calls_m;
  std::vector<Call> calls;
};

}  // namespace

TEST_F(UpdaterTest, SendsTheVersionQueryAndReportsANewerVersionOnce) {
  // The spaces around the version and the URL are deliberate: the result, the callback and the
  // getters must all show trimmed values.
  server.set_reply({200, R"({"current_version":" 1.2.0 ","minimum_version":"1.0.0",)"
                         R"("download_url":" https://dl.example/m.deb ","update_required":false})"});
  auto updater = make(plain_base());
  const Json r = updater->check_now();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /api/v1/client/version-check?current=1.0.1&lang=en HTTP/1.1\r\n", 0), 0u)
      << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Morvane/1.0.1"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nAccept: application/json"), std::string::npos);

  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(r.dump(), R"({"update_available":true,"latest_version":"1.2.0","minimum_version":"1.0.0",)"
                      R"("download_url":"https://dl.example/m.deb","force_update":false,"current_version":"1.0.1"})");
  EXPECT_EQ(calls_seen(), (std::vector<Call>{{"1.2.0", "https://dl.example/m.deb", false}}));
  EXPECT_EQ(updater->latest_version(), "1.2.0");
  EXPECT_EQ(updater->download_url(), "https://dl.example/m.deb");
  EXPECT_FALSE(updater->force_update());
}

TEST_F(UpdaterTest, ForcedUpdateWithOnlyANewerVersion) {
  server.set_reply({200, R"({"current_version":"2.0","update_required":true})"});
  // A blank app_version counts as 0.0.0, both in the query and in the result. The answer also
  // lacks minimum_version and download_url, which become "0.0.0" and an empty string.
  settings.set("app_version", "  ");
  auto updater = make(plain_base());
  const Json r = updater->check_now();
  EXPECT_EQ(r["current_version"], "0.0.0");
  EXPECT_EQ(r["minimum_version"], "0.0.0");
  EXPECT_NE(server.requests().at(0).find("current=0.0.0&"), std::string::npos);
  EXPECT_EQ(calls_seen(), (std::vector<Call>{{"2.0", "", true}}));
  EXPECT_TRUE(updater->force_update());
}

// Failures of any kind: the default record, no callback, the last finding kept.
TEST_F(UpdaterTest, FailuresKeepTheLastFinding) {
  auto updater = make(plain_base());
  server.set_reply({200, R"({"current_version":"1.5.0","download_url":"https://dl.example/a"})"});
  // Sets up the finding, 1.5.0, that the failures below must leave alone.
  updater->check_now();
  ASSERT_EQ(calls_seen().size(), 1u);

  struct Case {
    const char* what;
    LoopbackHttpServer::Reply reply;
  };
  // The error status comes with a well-formed 9.0 answer, which shows that the body is ignored
  // unless the status is good.
  for (const Case& c : {Case{"error status", {500, R"({"current_version":"9.0"})"}},
                        Case{"not found", {404, "{}"}},
                        Case{"bad json", {200, "{not json"}},
                        Case{"not an object", {200, R"(["9.0"])"}}}) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs;
    server.set_reply(c.reply);
    const Json r = updater->check_now();
    // A failed check gives null versions, unlike a good answer without news, where latest_version
    // is the running version.
    EXPECT_EQ(r.dump(), R"({"update_available":false,"latest_version":null,"minimum_version":null,)"
                        R"("download_url":"","force_update":false,"current_version":"1.0.1"})");
    EXPECT_TRUE(logs.contains("Version check request failed: "));
    EXPECT_EQ(calls_seen().size(), 1u);
    EXPECT_EQ(updater->latest_version(), "1.5.0");
    EXPECT_EQ(updater->download_url(), "https://dl.example/a");
  }
}

TEST_F(UpdaterTest, AServerThatNeverAnswersTimesOut) {
  server.set_reply({200, "{}", /*hang=*/true});
  VirtualClock clock(VirtualClock::Options{.auto_advance = false});
  auto updater = make(plain_base(), &clock, 10.0);
  test::LogCapture logs;
  // check_now() blocks until it has an answer or times out, so it runs on another thread while
  // this one moves the clock.
  auto pending = std::async(std::launch::async, [&] { return updater->check_now(); });
  // The limit runs on the updater's clock: the request is there first.
  const bool arrived = wait_until([&] { return server.request_count() == 1; });
  clock.advance(10.5);
  const Json r = pending.get();
  ASSERT_TRUE(arrived);
  EXPECT_FALSE(r["update_available"].get<bool>());
  EXPECT_TRUE(r["latest_version"].is_null());
  EXPECT_TRUE(logs.contains("Version check request failed: "));
  EXPECT_TRUE(logs.contains("request timed out after 10.0 s"));
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(calls_seen().empty());
}

// An answer that names no newer version forgets the earlier finding.
TEST_F(UpdaterTest, NoNewerVersionClearsTheFinding) {
  auto updater = make(plain_base());
  server.set_reply({200, R"({"current_version":"1.5.0","update_required":true})"});
  updater->check_now();
  // A missing version, the running version and an empty body all count as valid answers without an
  // update, not as failures.
  for (const char* body : {R"({"download_url":"https://dl.example/b"})", R"({"current_version":"1.0.1"})", ""}) {
    SCOPED_TRACE(body);
    server.set_reply({200, R"({"current_version":"1.5.0","update_required":true})"});
    updater->check_now();
    server.set_reply({200, body});
    const Json r = updater->check_now();
    EXPECT_FALSE(r["update_available"].get<bool>());
    EXPECT_EQ(r["latest_version"], "1.0.1");
    EXPECT_EQ(updater->latest_version(), "");
    EXPECT_EQ(updater->download_url(), "");
    EXPECT_FALSE(updater->force_update());
  }
  // One call from the first check and one from each of the three rounds. The first two found 1.5.0
  // in a row, so a repeated finding is reported again.
  EXPECT_EQ(calls_seen().size(), 4u);
}

TEST_F(UpdaterTest, UndecodableBytesAreDropped) {
  // 0xff is not valid in UTF-8 and 0xc3 lacks its second byte, so both are dropped and "1.", "5.0"
  // join to 1.5.0. The three bytes of the euro sign are valid and stay. The literal is split after
  // \xff because the 5 would otherwise be read as part of the hex escape.
  server.set_reply({200, "{\"current_version\":\"1.\xff" "5.0\xc3\", \"download_url\":\"https://dl.example/\xe2\x82\xac\"}"});
  auto updater = make(plain_base());
  const Json r = updater->check_now();
  EXPECT_EQ(r["latest_version"], "1.5.0");
  EXPECT_EQ(r["download_url"], "https://dl.example/\xe2\x82\xac");
  EXPECT_EQ(calls_seen().size(), 1u);
}

TEST_F(UpdaterTest, AFailingCallbackIsLogged) {
  server.set_reply({200, R"({"current_version":"3.0"})"});
  auto updater = make(plain_base());
  updater->on_update_available = [](const std::string&, const std::string&, bool) {
    throw std::runtime_error("window gone");
  };
  test::LogCapture logs;
  // The exception stops in the updater: the caller still gets the full result.
  EXPECT_TRUE(updater->check_now()["update_available"].get<bool>());
  EXPECT_TRUE(logs.contains("on_update_available callback failed: "));
  EXPECT_TRUE(logs.contains("window gone"));
  EXPECT_TRUE(logs.contains("Update available: 1.0.1 → 3.0 (force=False)"));
}

TEST_F(UpdaterTest, PlainTextToARemoteHostIsNeverSent) {
  auto updater = make("ws://updates.example");
  // The result has the null version of a failed check, so the refusal reaches the caller as a
  // record and not as an exception.
  const Json r = updater->check_now();
  EXPECT_FALSE(r["update_available"].get<bool>());
  EXPECT_TRUE(r["latest_version"].is_null());
}

TEST_F(UpdaterTest, HttpsUsesTheVerifiedContext) {
  const test::TestPki pki = test::make_test_pki({"localhost"});
  LoopbackHttpServer tls_server(LoopbackHttpServer::Tls{pki.server_cert_pem, pki.server_key_pem});
  tls_server.set_reply({200, R"({"current_version":"1.1.0"})"});
  const std::string base = "wss://localhost:" + std::to_string(tls_server.port());

  // The shared context does not know the test CA: refused before any request.
  auto untrusting = make(base);
  EXPECT_FALSE(untrusting->check_now()["update_available"].get<bool>());
  EXPECT_EQ(tls_server.request_count(), 0u);

  // make() does not set tls, so the options are filled by hand. No callback is set either, and the
  // check works without one.
  Updater::Options opt;
  opt.service_base = base;
  QSslConfiguration tls = ssl_helper::get_ssl_context();
  tls.addCaCertificate(QSslCertificate(QByteArray::fromStdString(pki.ca_cert_pem), QSsl::Pem));
  opt.tls = tls;
  Updater trusting(settings, opt);
  EXPECT_TRUE(trusting.check_now()["update_available"].get<bool>());
  EXPECT_EQ(tls_server.request_count(), 1u);
}

TEST_F(UpdaterTest, StopDuringTheFirstWaitSendsNothing) {
  VirtualClock clock(VirtualClock::Options{.auto_advance = false});
  auto updater = make(plain_base(), &clock);
  updater->start();
  ASSERT_TRUE(wait_until([&] { return clock.waiters() == 1; }));
  // Half a second short of the first check, so stop() has to end a wait that is still running.
  clock.advance(9.5);
  updater->stop();
  ASSERT_TRUE(wait_until([&] { return !updater->thread_alive(); }));
  EXPECT_FALSE(updater->running());
  // Long past the time of the first check: a loop that had survived stop() would send its request
  // now.
  clock.advance(100000);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UpdaterTest, ChecksAfterTenSecondsThenHourly) {
  VirtualClock clock(VirtualClock::Options{.auto_advance = false});
  server.set_reply({200, R"({"current_version":"1.0.1"})"});
  auto updater = make(plain_base(), &clock);
  test::LogCapture logs;
  updater->start();
  updater->start();  // already running: nothing more
  EXPECT_TRUE(logs.contains("Updater started"));
  ASSERT_TRUE(wait_until([&] { return clock.waiters() == 1; }));
  clock.advance(9.9);
  // Also ends on an early request, so a check sent too soon fails the count below at once instead
  // of running into the wait's time limit.
  ASSERT_TRUE(wait_until([&] { return clock.settled_waiters() == 1 || server.request_count() > 0; }));
  EXPECT_EQ(server.request_count(), 0u);
  clock.advance(0.2);
  // At 10.1 s the first check is due. Waiting for the next waiter as well matters, because the
  // interval is measured from that wait and an earlier advance would be lost.
  ASSERT_TRUE(wait_until([&] { return server.request_count() == 1 && clock.waiters() == 1; }));
  clock.advance(CHECK_INTERVAL - 1);
  ASSERT_TRUE(wait_until([&] { return clock.settled_waiters() == 1 || server.request_count() > 1; }));
  EXPECT_EQ(server.request_count(), 1u);
  // The two steps add up to half a second more than CHECK_INTERVAL, so exactly one more check is
  // due.
  clock.advance(1.5);
  ASSERT_TRUE(wait_until([&] { return server.request_count() == 2 && clock.waiters() == 1; }));
  EXPECT_TRUE(updater->thread_alive());

  // Stopped and started again: a fresh first wait, one loop only.
  updater->stop();
  ASSERT_TRUE(wait_until([&] { return !updater->thread_alive(); }));
  updater->start();
  ASSERT_TRUE(wait_until([&] { return clock.waiters() == 1; }));
  clock.advance(10.5);
  // A leftover loop would show up here as a second waiter or an extra request.
  ASSERT_TRUE(wait_until([&] { return server.request_count() == 3 && clock.waiters() == 1; }));
  updater->stop();
}

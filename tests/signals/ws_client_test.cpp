/*
 * Drives the WebSocket client against loopback servers, from the text it writes through handshake,
 * welcome, message handling and acknowledgements to failure and recovery. A link test scripts the
 * server's greeting, builds a Harness on its address, starts the client and then polls with
 * wait_until, because the client works on its own thread and nothing is settled when start or send
 * returns. To prove that a frame had no effect, a test sends a heartbeat after it and waits for
 * the answer, which shows that the earlier frames were already handled. Limits and backoff run on
 * the harness clock, so a test must see the client reach the wanted state before it advances the
 * time.
 */
#include "signals/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "signals/ws_client_harness.h"
#include "support/loopback_http_server.h"
#include "support/qt_app.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "support/ws_test_server.h"

using namespace morvane;
using morvane::test::Harness;
using morvane::test::wait_until;
using morvane::test::WsTestServer;

TEST(WsClientText, OutgoingJsonForm) {
  Json ack = Json::object();
  ack["type"] = "ack";
  ack["signal_id"] = "s\u00e9-1";
  ack["status"] = "executed";
  ack["reason"] = nullptr;
  ack["fill_price"] = 5.0;
  ack["quantity_used"] = 2;
  ack["list"] = Json::array({1, "x", true});
  EXPECT_EQ(ws_json_dumps(ack),
            R"({"type": "ack", "signal_id": "s\u00e9-1", "status": "executed", "reason": null, "fill_price": 5.0, )"
            R"("quantity_used": 2, "list": [1, "x", true]})");
}

TEST(WsClientText, RefusalStatusHeaderAndUrl) {
  // The HTTP status is read out of Qt's error text, with or without the function name in front.
  // Text that carries no status gives 0, which callers can tell from a refused upgrade.
  EXPECT_EQ(upgrade_refusal_status("QWebSocketPrivate::processHandshake: Unhandled http status code: 401 (Unauthorized)."), 401);
  EXPECT_EQ(upgrade_refusal_status("Unhandled http status code: 403 (Forbidden)"), 403);
  EXPECT_EQ(upgrade_refusal_status("Connection refused"), 0);
  EXPECT_TRUE(header_safe_signal_id("abc-123_X"));
  EXPECT_FALSE(header_safe_signal_id(""));
  EXPECT_FALSE(header_safe_signal_id("a b"));
  // The id is sent as a header value, so a line break inside it would start a new header. Blanks,
  // an empty id and one of 129 characters are refused as well.
  EXPECT_FALSE(header_safe_signal_id("a\r\nX-Evil: 1"));
  EXPECT_FALSE(header_safe_signal_id(std::string(129, 'a')));
  // Both query values are percent-encoded, so "/" becomes %2F and an "&" in the id cannot begin
  // another parameter. With an empty id the resume_after parameter is left out altogether.
  EXPECT_EQ(ws_connect_url("ws://127.0.0.1:1", "d/1", ""), "ws://127.0.0.1:1/ws/v1?device_id=d%2F1");
  EXPECT_EQ(ws_connect_url("ws://127.0.0.1:1", "d", "a&b=c"), "ws://127.0.0.1:1/ws/v1?device_id=d&resume_after=a%26b%3Dc");
}


TEST(WsClientLink, ConnectedOnlyAfterWelcomeAcksFlushedBeforeNextFrame) {
  test::ensure_qt_app();
  WsTestServer server;
  // A heartbeat ahead of the welcome lets the test see that a frame has arrived while the client
  // still has to report itself as connecting.
  server.set_greeting({R"({"type": "heartbeat", "ts": 1})"});
  Harness h(server.base());
  h.client->send_ack("sig-1", "rejected", Json{{"reason", "queue_full"}});
  // Same id and same status as the ack before it, so it is dropped and the first reason,
  // queue_full, is the one kept. The next call changes the status to executed and therefore gets
  // its own entry: three calls, two pending.
  h.client->send_ack("sig-1", "rejected", Json{{"reason", "other"}});
  h.client->send_ack("sig-1", "executed", Json{{"reason", nullptr}, {"fill_price", 1.5}, {"quantity_used", 1}});
  EXPECT_EQ(h.client->snapshot_pending_acks().size(), 2u);

  // Diagnostics must be readable before the first start: no attempt has been counted yet and there
  // is no receive time to take an age from.
  EXPECT_EQ(h.client->get_diagnostics()["conn_generation"], 0);
  EXPECT_TRUE(h.client->get_diagnostics()["last_rx_age"].is_null());
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return server.connection_count() == 1; }));
  auto up = server.upgrades()[0];
  EXPECT_EQ(up.path, "/ws/v1");
  EXPECT_EQ(up.query, "device_id=dev-1");
  EXPECT_EQ(up.authorization, "Bearer tok-1");
  EXPECT_EQ(up.client_version, "1.0.1");
  // No signal has been handled yet, so the first upgrade carries neither the last-id header nor
  // resume_after in its query.
  EXPECT_FALSE(up.has_last_signal_id);
  ASSERT_TRUE(wait_until([&] { return h.client->get_diagnostics()["heartbeat_seen_this_session"] == true; }));
  EXPECT_FALSE(h.client->is_connected());
  EXPECT_EQ(h.client->get_diagnostics()["phase"], "connecting");

  server.send(R"({"type": "welcome", "selected_strategies": null})");
  server.send(R"({"type": "heartbeat", "ts": "t2"})");
  server.send(R"({"type": "heartbeat"})");
  // Four frames are the two queued acks and the answers to the two heartbeats sent after the
  // welcome. The greeting's heartbeat with ts 1 came before the welcome and gets no answer;
  // otherwise there would be five.
  ASSERT_TRUE(wait_until([&] { return server.received().size() == 4; }));
  EXPECT_TRUE(h.client->is_connected());
  const auto got = server.received();
  EXPECT_EQ(got[0], R"({"type": "ack", "signal_id": "sig-1", "status": "rejected", "reason": "queue_full"})");
  EXPECT_EQ(got[1], R"({"type": "ack", "signal_id": "sig-1", "status": "executed", "reason": null, "fill_price": 1.5, "quantity_used": 1})");
  // The ts value is echoed as it came, whatever its type, and a heartbeat without one is answered
  // with null.
  EXPECT_EQ(got[2], R"({"type": "heartbeat_response", "ts": "t2"})");
  EXPECT_EQ(got[3], R"({"type": "heartbeat_response", "ts": null})");
  EXPECT_TRUE(h.client->snapshot_pending_acks().empty());

  // A send while connected goes out at once.
  h.client->send_ack("sig-2", "cancelled", Json{{"reason", "user"}});
  ASSERT_TRUE(wait_until([&] { return server.received().size() == 5; }));
  h.client->stop();
  // A requested stop adds no disconnected event. The phase alone shows that the link is down.
  EXPECT_EQ(h.ev(), (std::vector<std::string>{"connected"}));
  EXPECT_EQ(h.client->get_diagnostics()["phase"], "disconnected");
}

TEST(WsClientLink, SignalsUnwrappedDeduplicatedAndResumed) {
  test::ensure_qt_app();
  WsTestServer server;
  server.set_greeting({R"({"type": "welcome"})"});
  Harness h(server.base());
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return h.client->is_connected(); }));
  server.send(R"({"type": "signal", "payload": {"signal_id": "AAA", "symbol": "SPX"}, "topic": "t"})");
  // The flat form: the signal's fields sit beside the envelope's own, so type and channel have to
  // be stripped before delivery. The blanks around the id are trimmed for the resume position,
  // which reads BBB&x below.
  server.send(R"({"type": "signal", "topic": "t", "channel": "c", "signal_id": " BBB&x ", "strike": 5800})");
  // Dropped as a repeat of AAA. The two frames after it, one that is not JSON and one without a
  // signal_id, are skipped as well, and none of the three closes the link.
  server.send(R"({"type": "signal", "payload": {"signal_id": "AAA"}})");
  server.send("not json at all");
  server.send(R"({"type": "signal", "strike": 1})");
  server.send(R"({"type": "heartbeat", "ts": 9})");
  ASSERT_TRUE(wait_until([&] { return server.received().size() == 1; }));
  ASSERT_EQ(h.signal_count(), 2u);
  {
    // The client is still running and may record more signals, so the list is read under the
    // harness mutex.
    std::lock_guard<std::mutex> g(h.m);
    EXPECT_EQ(h.signals[0]["symbol"], "SPX");
    EXPECT_FALSE(h.signals[0].contains("topic"));
    // The client adds this receive time itself, as a floating-point number; the frame had no such
    // field.
    EXPECT_TRUE(h.signals[0]["_received_at_local"].is_number_float());
    EXPECT_FALSE(h.signals[1].contains("type"));
    EXPECT_FALSE(h.signals[1].contains("channel"));
    EXPECT_EQ(h.signals[1]["strike"], 5800);
  }
  EXPECT_EQ(h.client->get_diagnostics()["last_signal_id"], "BBB&x");
  EXPECT_TRUE(h.client->is_connected());
  // The resume position belongs to the client object and outlives stop. The second upgrade carries
  // it twice, percent-encoded in the query and raw in the header, and the generation goes on to 2
  // instead of starting over.
  h.client->stop();
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return server.connection_count() == 2; }));
  auto up = server.upgrades()[1];
  EXPECT_EQ(up.query, "device_id=dev-1&resume_after=BBB%26x");
  EXPECT_EQ(up.last_signal_id, "BBB&x");
  EXPECT_EQ(h.client->get_diagnostics()["conn_generation"], 2);
  h.client->stop();
}

// Hostile frames: one nested far past any record's depth (under the frame
// limit, no signature needed) and a signal hiding a second one in its payload.
TEST(WsClientLink, DeepFrameSkippedAndNestedPayloadHandledOnce) {
  test::ensure_qt_app();
  WsTestServer server;
  server.set_greeting({R"({"type": "welcome"})"});
  test::LogCapture logs;
  Harness h(server.base());
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return h.client->is_connected(); }));
  // 24000 opening and 24000 closing brackets make 48000 bytes, deep enough to trouble a recursive
  // parser yet below the 65536-byte limit. The frame must therefore be turned away for its depth
  // and not for its size.
  const int levels = 24000;
  const std::string deep = R"({"type": "signal", "payload": {"signal_id": "DEEP", "strike": )" +
                           std::string(levels, '[') + std::string(levels, ']') + "}}";
  ASSERT_LT(deep.size(), 65536u);
  server.send(deep);
  const std::string nested =
      R"({"type": "signal", "payload": {"signal_id": "AAA", "payload": {"signal_id": "BBB", "symbol": "SPX"}}})";
  server.send(nested);
  // Delivered, because the BBB inside the previous frame was never taken for a signal of its own.
  // The nested frame sent again after this one is a repeat of AAA, which leaves two signals in
  // all.
  server.send(R"({"type": "signal", "payload": {"signal_id": "BBB", "symbol": "SPX"}})");
  server.send(nested);
  server.send(R"({"type": "heartbeat", "ts": 3})");
  ASSERT_TRUE(wait_until([&] { return server.received().size() == 1; }));
  EXPECT_TRUE(h.client->is_connected());
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_TRUE(logs.contains("Ignoring server message nested deeper than 64 levels"));
  ASSERT_EQ(h.signal_count(), 2u);
  {
    std::lock_guard<std::mutex> g(h.m);
    // Unwrapped once: the outer signal is the one checked for duplicates and
    // passed on; its nested payload travels along as an unsigned field.
    EXPECT_EQ(h.signals[0]["signal_id"], "AAA");
    EXPECT_EQ(h.signals[0]["payload"]["signal_id"], "BBB");
    EXPECT_EQ(h.signals[1]["signal_id"], "BBB");
  }
  // The repeated AAA came last but does not move the resume position back from BBB.
  EXPECT_EQ(h.diag()["last_signal_id"], "BBB");
  h.client->stop();
}

TEST(WsClientLink, ForceDisconnectIsFatalUntilRestart) {
  test::ensure_qt_app();
  WsTestServer server;
  server.set_greeting({R"({"type": "welcome"})"});
  Harness h(server.base());
  // Atomic because the callback runs while the test's own thread goes on and later reads the
  // count.
  std::atomic<int> forced{0};
  h.client->on_force_disconnect = [&](const Json&) { ++forced; };
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return h.client->is_connected(); }));
  server.send(R"({"type": "force_disconnect", "message": "bye"})");
  ASSERT_TRUE(wait_until([&] { return h.client->get_diagnostics()["fatal_reason"] == "force_disconnect"; }));
  ASSERT_TRUE(wait_until([&] { return h.client->get_diagnostics()["phase"] == "disconnected"; }));
  // The disconnect callback runs after the phase is set.
  ASSERT_TRUE(wait_until([&] { return h.ev().size() >= 2; }));
  EXPECT_EQ(forced.load(), 1);
  // A fatal reason ends the retries but not the thread: the client still counts as running until
  // stop is called. The disconnect event names only the closed socket, so the cause has to be read
  // from fatal_reason.
  EXPECT_TRUE(h.client->get_diagnostics()["running"].get<bool>());
  EXPECT_TRUE(h.client->thread_alive());
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(h.ev(), (std::vector<std::string>{"connected", "disconnected:socket_closed"}));
  h.client->stop();
}

TEST(WsClientLink, MissingTokenAndRefusedUpgradeAreFatal) {
  test::ensure_qt_app();
  {
    Harness h("ws://127.0.0.1:9");
    // A token of blanks counts as missing. The attempt still raises the generation to 1, and the
    // only event is the disconnect, since no link was ever up.
    h.settings.set("device_token", "  ");
    h.client->start();
    ASSERT_TRUE(wait_until([&] { return h.client->get_diagnostics()["fatal_reason"] == "device_token_missing"; }));
    ASSERT_TRUE(wait_until([&] { return h.ev().size() == 1; }));
    EXPECT_EQ(h.ev()[0], "disconnected:device_token_missing");
    EXPECT_EQ(h.client->get_diagnostics()["conn_generation"], 1);
    h.client->stop();
  }
  for (int status : {401, 403}) {
    test::LoopbackHttpServer http;
    // A plain HTTP reply in place of the upgrade. The status in the reply ends up in fatal_reason,
    // and the single request shows that the refusal is not retried.
    http.set_reply({status, "{}", false});
    Harness h("ws://127.0.0.1:" + std::to_string(http.port()));
    h.client->start();
    const std::string want = "websocket_auth_failed_" + std::to_string(status);
    ASSERT_TRUE(wait_until([&] { return h.client->get_diagnostics()["fatal_reason"] == want; })) << status;
    EXPECT_EQ(http.request_count(), 1u);
    h.client->stop();
    h.client->start();  // stop and start try again
    ASSERT_TRUE(wait_until([&] { return http.request_count() == 2; }));
    h.client->stop();
  }
}

TEST(WsClientLink, StopDuringBackoffWaitIsQuickAndSilent) {
  test::ensure_qt_app();
  test::LogCapture logs;
  Harness h("ws://127.0.0.1:9");  // nothing listens: every attempt fails
  h.client->start();
  // A waiter on the harness clock means that an attempt has failed and the client now sits in its
  // backoff, the state in which stop has to work.
  ASSERT_TRUE(wait_until([&] { return h.clock.waiters() > 0; }));
  const auto before = h.ev().size();
  // Time stands still here, so the wait ends only when stop cuts it: the
  // thread is joined within its budget, not left behind (else the warning).
  h.client->stop();
  EXPECT_FALSE(logs.contains("WebSocket client thread did not stop"));
  EXPECT_EQ(h.ev().size(), before);
  EXPECT_FALSE(h.client->is_running());
}

TEST(WsClientAcks, PendingListBoundAndRepeats) {
  test::ensure_qt_app();
  test::LogCapture logs;
  Harness h("ws://127.0.0.1:9");
  // The client is never started, so nothing drains the list. The 101st ack pushes out id-0 and
  // leaves id-1 in front; the blank id that follows is ignored, or id-1 would have been pushed out
  // too.
  for (int i = 0; i < 101; ++i) h.client->send_ack("id-" + std::to_string(i), "rejected");
  h.client->send_ack("   ", "rejected");
  auto list = h.client->snapshot_pending_acks();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front()["signal_id"], "id-1");
  EXPECT_TRUE(logs.contains("ACK queue truncated; dropped 1 oldest ACK(s)"));
}

TEST(WsClientLink, WatchdogLimitsAndOversizeFrame) {
  test::ensure_qt_app();
  WsTestServer server;
  Harness h(server.base());
  h.client->start();
  // The attempt must be under way before the clock jumps. Time advanced earlier would not count
  // towards its age, and the limit would not be reached.
  ASSERT_TRUE(wait_until([&] { return h.client->get_diagnostics()["phase"] == "connecting" &&
                                      !h.client->get_diagnostics()["last_rx_age"].is_null(); }));
  // No welcome: closed once the attempt is older than 20 s.
  h.clock.advance(21);
  ASSERT_TRUE(wait_until([&] { return h.client->get_diagnostics()["last_disconnect_reason"] == "connection_closed"; }));
  // The short connection waits out a backoff instead of reconnecting at once.
  ASSERT_TRUE(wait_until([&] { return h.clock.waiters() > 0; }));
  EXPECT_EQ(server.connection_count(), 1u);
  h.client->stop();

  // A frame over 64 KiB fails the attempt with the service's too-big close.
  WsTestServer big;
  big.set_greeting({R"({"type": "welcome"})"});
  Harness b(big.base());
  b.client->start();
  ASSERT_TRUE(wait_until([&] { return b.client->is_connected(); }));
  // 70000 characters of message text alone exceed 65536 bytes, whatever the rest of the frame
  // adds.
  big.send(R"({"type": "error", "message": ")" + std::string(70000, 'x') + "\"}");
  ASSERT_TRUE(wait_until([&] { return !b.client->is_connected(); }));
  // Only the start of the reason is compared, since more text may follow the code. 1009 is the
  // WebSocket close code for a message that is too big.
  ASSERT_TRUE(wait_until([&] {
    return b.client->get_diagnostics()["last_disconnect_reason"].get<std::string>().rfind("connection_closed code=1009", 0) == 0;
  })) << b.client->get_diagnostics().dump();
  b.client->stop();
}

// Each service notice: its log line, its callback (which throws here: the
// guard logs it and the link goes on), and its effect on the link.
TEST(WsClientMessages, ServiceNoticesTable) {
  struct Case {
    const char* frame;
    const char* log;
    const char* callback;  // empty: none
    const char* fatal;     // empty: the link stays up
  };
  const Case cases[] = {
      {R"({"type": "update_required", "min_version": "2.0.0"})", "Update required: min version 2.0.0",
       "update_required", "update_required"},
      {R"({"type": "strategies_updated", "selected_strategies": ["a", "b"]})",
       "Server confirmed strategy selection: ['a', 'b']", "strategies_updated", ""},
      {R"({"type": "error", "message": "boom"})", "Server error: boom", "error", ""},
      {R"({"type": "server_shutdown"})", "Server shutdown notice received — reconnect will occur automatically", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    WsTestServer server;
    server.set_greeting({R"({"type": "welcome"})"});
    test::LogCapture logs;
    Harness h(server.base());
    std::vector<std::string> called;
    // Builds a handler that notes its own name and the type of the message it was given, then
    // throws. The name is captured by value because the parameter is gone once record returns,
    // before the handler runs.
    auto record = [&](const char* name) {
      return [&, name](const Json& m) {
        {
          std::lock_guard<std::mutex> g(h.m);
          called.push_back(std::string(name) + ":" + m.value("type", ""));
        }
        throw std::runtime_error("handler broke");
      };
    };
    // All four callbacks are set for every case, so a notice sent to the wrong one, or to more
    // than one, shows up in the recorded list.
    h.client->on_update_required = record("update_required");
    h.client->on_strategies_updated = record("strategies_updated");
    h.client->on_error = record("error");
    h.client->on_force_disconnect = record("force_disconnect");
    h.client->start();
    ASSERT_TRUE(wait_until([&] { return h.client->is_connected(); }));
    server.send(c.frame);
    if (*c.fatal) {
      // The phase is set before the disconnect callback runs: wait for both.
      ASSERT_TRUE(wait_until([&] {
        return h.diag()["phase"] == "disconnected" && h.diag()["fatal_reason"] == c.fatal && h.ev().size() >= 2;
      }));
      EXPECT_TRUE(h.diag()["running"].get<bool>());
      EXPECT_EQ(h.ev(), (std::vector<std::string>{"connected", "disconnected:socket_closed"}));
      // Idle on the clock: no further attempt, however long.
      ASSERT_TRUE(wait_until([&] { return h.clock.settled_waiters() > 0; }));
      // A retry waiting out a backoff would come due in a jump this long. The generation staying
      // at 1 shows that the client is waiting for stop and not for a time.
      h.clock.advance(400);
      ASSERT_TRUE(wait_until([&] { return h.settled(); }));
      EXPECT_EQ(h.generation(), 1);
      EXPECT_EQ(server.connection_count(), 1u);
    } else {
      // A heartbeat answered after it proves the notice was handled and the link is up.
      server.send(R"({"type": "heartbeat", "ts": 5})");
      ASSERT_TRUE(wait_until([&] { return server.received().size() == 1; }));
      EXPECT_TRUE(h.client->is_connected());
      EXPECT_FALSE(h.diag()["fatal_error"].get<bool>());
    }
    EXPECT_TRUE(logs.contains(c.log));
    {
      std::lock_guard<std::mutex> g(h.m);
      if (*c.callback) {
        // In the table a callback has the same name as its message type, so one word serves as
        // both halves of the expected entry.
        EXPECT_EQ(called, (std::vector<std::string>{std::string(c.callback) + ":" + c.callback}));
        EXPECT_TRUE(logs.contains("WebSocket callback error: handler broke"));
      } else {
        EXPECT_TRUE(called.empty());
      }
    }
    if (std::string(c.frame).find("server_shutdown") != std::string::npos) {
      // The service's clean close then brings one reconnect at once, without a wait.
      server.close(1000);
      // Both conditions are needed: is_connected alone might still describe the old link, and a
      // second connection alone might not have been welcomed yet.
      ASSERT_TRUE(wait_until([&] { return server.connection_count() == 2 && h.client->is_connected(); }));
      EXPECT_EQ(h.clock.waiters(), 0);
    }
  }
}

TEST(WsClientMessages, SendOverOpenSocketLeavesThePendingListAlone) {
  test::ensure_qt_app();
  WsTestServer server;
  server.set_greeting({R"({"type": "welcome"})"});
  Harness h(server.base());
  const std::vector<Json> batch = {Json{{"type", "ack"}, {"signal_id", "a"}, {"status", "rejected"}},
                                   Json{{"type", "ack"}, {"signal_id", "b"}, {"status", "executed"}}};
  // The return value is the number of frames sent. The unsent batch is not queued for later
  // either: after the start below, q-1 is the only frame to arrive.
  EXPECT_EQ(h.client->send_over_open_socket(batch, 0.05), 0);  // not connected: nothing
  h.client->send_ack("q-1", "rejected");
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return h.client->is_connected() && server.received().size() == 1; }));
  EXPECT_EQ(h.client->send_over_open_socket(batch, 2.0), 2);
  ASSERT_TRUE(wait_until([&] { return server.received().size() == 3; }));
  const auto got = server.received();
  EXPECT_EQ(got[1], R"({"type": "ack", "signal_id": "a", "status": "rejected"})");
  EXPECT_EQ(got[2], R"({"type": "ack", "signal_id": "b", "status": "executed"})");
  EXPECT_TRUE(h.client->snapshot_pending_acks().empty());
}

// An exception escaping the reconnect loop is logged as a crash; the loop is
// rebuilt 5 s later with a fresh backoff.
TEST(WsClientLink, RunLoopRebuiltFiveSecondsAfterACrash) {
  test::ensure_qt_app();
  WsTestServer server;
  server.set_greeting({R"({"type": "welcome"})"});
  test::LogCapture logs;
  Harness h(server.base());
  // Makes the settings store throw once, which stands for any exception that the reconnect loop
  // does not handle itself.
  h.settings.fault_once([] { throw std::runtime_error("settings exploded"); });
  h.client->start();
  ASSERT_TRUE(wait_until([&] { return h.waiting_after(1); }));
  EXPECT_TRUE(logs.contains(
      "WebSocket client thread crashed with std::runtime_error: settings exploded. Restarting event loop in 5s..."));
  EXPECT_EQ(h.ev(), (std::vector<std::string>{"disconnected:thread_crash:settings exploded"}));
  EXPECT_EQ(h.diag()["phase"], "disconnected");
  EXPECT_TRUE(h.diag()["running"].get<bool>());
  // 4.9 s and then 0.2 s bracket the 5 s pause: after the first step the loop must still be
  // waiting, and after the second, at 5.1 s, it must run again.
  h.clock.advance(4.9);
  ASSERT_TRUE(wait_until([&] { return h.settled(); }));
  EXPECT_TRUE(h.waiting_after(1));
  h.clock.advance(0.2);
  ASSERT_TRUE(wait_until([&] { return h.client->is_connected(); }));
  EXPECT_EQ(h.generation(), 2);
  // The attempt number carries on from before the crash, while the failure count is 0 and the
  // backoff is back at 1 s.
  EXPECT_TRUE(logs.contains("WebSocket connect attempt #2 (consecutive_failures=0, backoff=1s)"));
}

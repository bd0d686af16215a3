/*
 * Drives StrategySelection against a loopback HTTP server and fake settings. The fixture's make()
 * builds a selection aimed at that server unless a test passes another base address. One test
 * follows submit() through an accepted reply, a 401 and a closed port; the other expects refusal()
 * and submit() to give the same text.
 */
#include "signals/strategy_selection.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_settings.h"
#include "support/loopback_http_server.h"
#include "support/qt_app.h"
#include "support/test_env.h"

namespace morvane {
namespace {

// GoogleTest builds a new fixture for each test, so a server reset or a changed token does not
// carry over.
class StrategySelectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_qt_app(); }

  StrategySelection make(std::string base = {}) const {
    StrategySelection::Options o;
    o.service_base = base.empty() ? "ws://127.0.0.1:" + std::to_string(server->port()) : std::move(base);
    return StrategySelection(settings, o);
  }

  test::FakeSettings settings{{"device_token", " tok-123 "}};
  std::unique_ptr<test::LoopbackHttpServer> server = std::make_unique<test::LoopbackHttpServer>();
};

TEST_F(StrategySelectionTest, PostsTheSelectionUnderTheDeviceTokenAndReadsTheReply) {
  const StrategySelection selection = make();
  EXPECT_EQ(selection.refusal(), "");
  server->set_reply({200, R"({"status":" Activated "})"});
  test::LogCapture logs;
  EXPECT_EQ(selection.submit({"alpha_1", "alpha_2"}), "");
  ASSERT_EQ(server->request_count(), 1u);
  const std::string head = server->requests().back();
  EXPECT_EQ(head.rfind("POST /api/v1/strategies/select HTTP/1.1", 0), 0u) << head;
  // Had the stored leading space been kept, two spaces would follow "Bearer" and this search would
  // miss.
  EXPECT_NE(head.find("Authorization: Bearer tok-123"), std::string::npos) << head;
  EXPECT_EQ(head.find("Bearer tok-123 "), std::string::npos) << head;  // the stored token, trimmed
  EXPECT_NE(head.find("User-Agent: Morvane/1.0"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  EXPECT_EQ(Json::parse(server->bodies().back()), Json({{"selected_strategies", {"alpha_1", "alpha_2"}}}));
  // Must come before the 401 below, which adds this very text to the same capture.
  EXPECT_FALSE(logs.contains("Strategy selection not accepted"));

  // A refusal comes back as the text to show, and is logged.
  server->set_reply({401, R"({"detail":"Invalid device token"})"});
  EXPECT_EQ(selection.submit({"alpha_1"}), "Invalid device token");
  EXPECT_TRUE(logs.contains("Strategy selection not accepted: Invalid device token"));
  // Nothing listening: a connection error, never an exception.
  const std::string base = "ws://127.0.0.1:" + std::to_string(server->port());
  // The port is read before this reset because make() without a base dereferences server.
  server.reset();
  EXPECT_EQ(make(base).submit({"alpha_1"}).rfind("Connection error: ", 0), 0u);
}

TEST_F(StrategySelectionTest, NoServiceAddressOrNoTokenRefusesBeforeAnyRequest) {
  struct Case {
    std::string base;
    Json token;
    const char* refusal;
  };
  // The first two rows hold a usable token, so the address alone causes the refusal. In the third,
  // make() turns the empty base into the loopback address, leaving the blank token as the cause.
  const Case cases[] = {
      {"ws://signals.example.com", "tok-123", "Signal service unavailable"},
      {"http://10.0.0.5:8080", "tok-123", "Signal service unavailable"},
      {"", "   ", "No device token found. Please complete the setup first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    settings.set("device_token", c.token);
    const StrategySelection selection = make(c.base);
    EXPECT_EQ(selection.refusal(), c.refusal);
    EXPECT_EQ(selection.submit({"alpha_1"}), c.refusal);
  }
  EXPECT_EQ(server->request_count(), 0u);
}

}  // namespace
}  // namespace morvane

// The demo profile points the program only at this machine and a paper port,
// and carries only a demo key.
#include "app/demo_profile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/time_util.h"
#include "foundation/settings.h"
#include "support/fake_secret_store.h"
#include "support/test_env.h"

namespace morvane::app {
namespace {

// The prefix alone is refused (see "bare_prefix"), so the accepted cases need these further
// characters after it.
const std::string KEY = std::string(DEMO_KEY_PREFIX) + "0123456789abcdef";

struct Case {
  const char* name;
  std::string text;  // empty: no file
  // Compared in full with the loader's message, and it also decides whether a profile is expected
  // at all.
  std::string error;  // empty: accepted
};

TEST(DemoProfile, OnlyLoopbackPaperPortsAndDemoKeysAreAccepted) {
  // Pastes its arguments in without escaping, so they must hold no quotes or backslashes. The port
  // goes in bare and becomes a JSON number, and `more` follows the last member, so it has to bring
  // its own leading comma.
  auto profile = [](const std::string& url, const std::string& port, const std::string& token, const std::string& key,
                    const std::string& more = "") {
    return R"({"service_url": ")" + url + R"(", "gateway_port": )" + port + R"(, "device_token": ")" + token +
           R"(", "hmac_key": ")" + key + R"(")" + more + "}";
  };
  // 14 days are 1,209,600 seconds: -19800 (five and a half hours back) passes, 1300000 does not,
  // and the same -19800 as a JSON string is refused for its type.
  const std::string offset_error = "the demo's clock offset must be a number of seconds within 14 days";
  const std::vector<Case> cases = {
      {"valid", profile("ws://127.0.0.1:8765", "4002", "demo-device", KEY), ""},
      {"tws_paper_port", profile("ws://localhost:8765", "7497", "demo-device", KEY), ""},
      {"remote_service", profile("wss://signals.example.com", "4002", "demo-device", KEY),
       "the demo's signal service must be a ws:// or wss:// address on this machine"},
      {"http_scheme", profile("http://127.0.0.1:8765", "4002", "demo-device", KEY),
       "the demo's signal service must be a ws:// or wss:// address on this machine"},
      {"live_port", profile("ws://127.0.0.1:8765", "4001", "demo-device", KEY),
       "the demo's gateway port must be a paper port (4002 or 7497)"},
      {"no_token", profile("ws://127.0.0.1:8765", "4002", "", KEY), "the demo profile holds no device token"},
      {"real_key", profile("ws://127.0.0.1:8765", "4002", "demo-device", "a-real-signing-key"),
       "the demo profile's signing key is not a demo key"},
      {"bare_prefix", profile("ws://127.0.0.1:8765", "4002", "demo-device", DEMO_KEY_PREFIX),
       "the demo profile's signing key is not a demo key"},
      {"not_json", "{service_url", "the demo profile is not a JSON object"},
      {"clock_offset", profile("ws://127.0.0.1:8765", "4002", "demo-device", KEY, R"(, "clock_offset": -19800)"), ""},
      {"offset_text", profile("ws://127.0.0.1:8765", "4002", "demo-device", KEY, R"(, "clock_offset": "-19800")"),
       offset_error},
      {"offset_too_far", profile("ws://127.0.0.1:8765", "4002", "demo-device", KEY, R"(, "clock_offset": 1300000)"),
       offset_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::make_temp_dir("demo");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader reads it.
    std::ofstream(dir + "/" + DEMO_PROFILE_FILE) << c.text;
    const auto load = load_demo_profile(dir);
    // True for refused files too: `present` tells that a file was found, not that it can be used.
    EXPECT_TRUE(load.present);
    EXPECT_EQ(load.error, c.error);
    EXPECT_EQ(load.profile.has_value(), c.error.empty());
  }
  // With no file the error is empty as well, so an empty error alone does not mean an accepted
  // profile.
  const auto none = load_demo_profile(test::make_temp_dir("demo"));
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(none.profile);
  EXPECT_TRUE(none.error.empty());
}

// The demo's market clock: in session now, or 11:00 New York of the latest
// weekday before.
TEST(DemoProfile, TheMarketOffsetPutsTheDemoInSession) {
  struct At {
    const char* name;
    const char* now;        // UTC
    const char* in_session;  // what the demo's clock reads then, UTC
    bool as_closed = false;
  };
  // New York is UTC-5 in December and UTC-4 in July. 21:32Z on the 16th is 16:32 there, so the
  // clock goes back to 11:00 that day, 16:00Z. The day is New York's: 03:00Z on the 17th is still
  // the evening of the 16th. The target day's own UTC offset counts: from November 2 the clock
  // returns to October 30, still on summer time, hence 15:00Z. Taken as closed, a running session
  // gives way to the weekday before, but after 15:30 the same day still serves.
  const At cases[] = {
      {"weekday session", "2026-12-16T15:00:00Z", "2026-12-16T15:00:00Z"},
      {"weekday after the close", "2026-12-16T21:32:00Z", "2026-12-16T16:00:00Z"},
      {"after 15:30", "2026-12-16T20:31:00Z", "2026-12-16T16:00:00Z"},
      {"before the open", "2026-12-16T13:00:00Z", "2026-12-15T16:00:00Z"},
      {"New York's late evening, UTC's next day", "2026-12-17T03:00:00Z", "2026-12-16T16:00:00Z"},
      {"Saturday", "2026-12-19T18:00:00Z", "2026-12-18T16:00:00Z"},
      {"Monday morning", "2026-12-21T12:00:00Z", "2026-12-18T16:00:00Z"},
      {"summer time", "2026-07-04T12:00:00Z", "2026-07-03T15:00:00Z"},
      {"the day after the clocks went back", "2026-11-02T05:30:00Z", "2026-10-30T15:00:00Z"},
      {"in session, taken as closed", "2026-12-16T16:00:30Z", "2026-12-15T16:00:00Z", true},
      {"after 15:30, taken as closed", "2026-12-16T20:31:00Z", "2026-12-16T16:00:00Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double now = *timeutil::parse_iso(c.now);
    // The function returns seconds to add to the real time, not a time. The first 19 characters
    // end at the whole second, leaving out any fraction and the zone.
    EXPECT_EQ(timeutil::iso_utc(now + demo_market_offset(now, c.as_closed)).substr(0, 19), std::string(c.in_session).substr(0, 19));
  }
}

TEST(DemoProfile, AppliedItSetsTheCredentialsPortAndPaperMode) {
  test::FakeSecretStore secrets;
  Settings store(test::make_temp_dir("demo"), secrets);
  // Starts from live, so that "paper" below can only come from applying the profile.
  store.set("trading_mode", "live");
  apply_demo_profile(store, DemoProfile{"ws://127.0.0.1:8765", 7497, "demo-device", KEY});
  EXPECT_EQ(store.get("device_token"), "demo-device");
  EXPECT_EQ(store.get("hmac_key"), KEY);
  EXPECT_EQ(store.get("ib_port"), 7497);
  EXPECT_EQ(store.get("trading_mode"), "paper");
  EXPECT_EQ(store.get("ib_mode"), "paper");
}

}  // namespace
}  // namespace morvane::app

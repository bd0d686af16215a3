/*
 * Checks how service addresses are built from one base address, which bases may be used without
 * encryption, and how the host is hidden in text. Where the real host matters, expected values are
 * derived from get_wss_url or _extract_host, so a changed base needs no edits there.
 */
#include "foundation/endpoint.h"

#include <gtest/gtest.h>

#include <cctype>

using namespace morvane::endpoint;

TEST(Endpoint, BuildsEveryServiceAddressFromTheBase) {
  std::string base = get_wss_url();
  // ASSERT, because back() on an empty string is undefined.
  ASSERT_FALSE(base.empty());
  EXPECT_NE(base.back(), '/');
  EXPECT_EQ(base.rfind("wss://", 0), 0u);
  EXPECT_EQ(get_api_base(), "https://" + base.substr(6));
  EXPECT_EQ(get_api_endpoint("/api/v1/client/version-check"), get_api_endpoint("api/v1/client/version-check"));
  EXPECT_EQ(get_api_endpoint("api/v1/strategies/select"), get_api_base() + "/api/v1/strategies/select");
  // The id is percent-encoded so that a space or slash in it stays inside the single query value.
  EXPECT_EQ(get_ws_endpoint("dev 1/2"), base + "/ws/v1?device_id=dev%201%2F2");
  EXPECT_EQ(get_ws_endpoint(""), base + "/ws/v1?device_id=");
  EXPECT_EQ(public_host(), "<signal_server>");
  EXPECT_EQ(public_service_name(), "Tavrin SPX Private Signal Service");
}

TEST(Endpoint, ExplicitBasesFollowTheSameRules) {
  EXPECT_EQ(api_base_of("ws://127.0.0.1:8765/"), "http://127.0.0.1:8765");
  EXPECT_EQ(api_base_of("wss://h.example//"), "https://h.example");
  // A scheme other than ws or wss is kept, and only the trailing slash goes.
  EXPECT_EQ(api_base_of("ftp://h.example/"), "ftp://h.example");
  EXPECT_EQ(ws_endpoint_of("ws://localhost:9/", "a~b_c.d-e"), "ws://localhost:9/ws/v1?device_id=a~b_c.d-e");
  // Encoding works on UTF-8 bytes, so the one letter ü becomes two escapes.
  EXPECT_EQ(percent_encode("ü+&="), "%C3%BC%2B%26%3D");
  EXPECT_EQ(host_of("wss://h.example:443/path/x"), "h.example:443");
  EXPECT_EQ(host_of("h.example/x"), "h.example");
}

TEST(Endpoint, PlainTextIsAllowedOnlyOnLoopback) {
  struct Case {
    const char* base;
    bool ok;
  } cases[] = {
      {"wss://h.example", true},       {"https://h.example", true},     {"ws://127.0.0.1:8765", true},
      {"ws://localhost:1", true},      {"http://[::1]:80", true},       {"ws://127.1.2.3", true},
      {"ws://h.example", false},       {"http://10.0.0.1", false},      {"ws://127.0.0.1.evil.example", false},
      {"ws://localhost.evil", false},  {"wss://", false},               {"file:///etc/passwd", false},
  };
  // The whole host has to be loopback: 127.0.0.1.evil.example merely begins like one and is
  // refused. An encrypted scheme does not excuse an empty host, and file is refused outright.
  for (const auto& c : cases) EXPECT_EQ(base_allowed(c.base), c.ok) << c.base;
}

TEST(Redaction, ReplacesTheHostInEveryFormInOrder) {
  std::string host = _extract_host();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(redact_text("see https://" + host + "/ws/v1 now"), "see <signal_server>/ws/v1 now");
  EXPECT_EQ(redact_text("wss://" + host + " ws://" + host + " http://" + host + " " + host),
            "<signal_server> <signal_server> <signal_server> <signal_server>");
  // Host names are case-blind: every spelling of the host is the service.
  std::string upper = host, mixed = host;
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Takes every second character from the upper-case copy, giving a spelling that matches neither
  // plain form.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = upper[i];
  EXPECT_EQ(redact_text("x " + upper), "x <signal_server>");
  EXPECT_EQ(redact_text("WSS://" + upper + "/ws/v1 and Https://" + mixed), "<signal_server>/ws/v1 and <signal_server>");
  EXPECT_EQ(redact_text(""), "");
  // The cast gives the null a character pointer type; the result is empty text.
  EXPECT_EQ(redact_text(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(redact_text("nothing here"), "nothing here");
  // Found wherever it starts: after false starts on its first letter in
  // either case, as the whole text, at the very end; its beginning alone is
  // not the host.
  const std::string partial = host.substr(0, host.size() - 1);
  // Two copies of the first letter and then all but the last character of the host: a search that
  // gives up or skips too far after a partial match would miss the real host that follows.
  const std::string starts = upper.substr(0, 1) + host.substr(0, 1) + partial;
  EXPECT_EQ(redact_text(starts + " " + mixed), starts + " <signal_server>");
  EXPECT_EQ(redact_text(host), "<signal_server>");
  EXPECT_EQ(redact_text("x" + partial), "x" + partial);
  EXPECT_EQ(redact_text(partial), partial);
  // Nor is its end alone; two hosts side by side are two.
  const std::string tail = host.substr(1);
  EXPECT_EQ(redact_text(tail + " " + tail), tail + " " + tail);
  // With no separator between them, the search has to resume exactly where the first match ended.
  EXPECT_EQ(redact_text(host + mixed + "."), "<signal_server><signal_server>.");
}

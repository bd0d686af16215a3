// The phone API over real HTTP: the token check, the reading routes, the
// settings and kill-switch routes, and the health routes.
#include <gtest/gtest.h>

#include "common/time_util.h"
#include "common/value_read.h"
#include "mobile/controllers.h"
#include "mobile/dispatcher.h"
#include "mobile/phone_server_fixture.h"
#include "storage/local_db.h"
#include "support/trade_rows.h"

namespace morvane::test {
namespace {

// Requests go through the fixture's running server, so header parsing and the stored token are
// checked together. Order matters: the blocks after the table replace the stored token, so from
// there on each request must name the token it means.
TEST(PhoneAuth, HeaderFormsAndTokenChanges) {
  PhoneServerFixture f;
  const std::string t = f.token;
  // The scheme is stripped even when doubled or padded with spaces, and a bare token passes, but
  // the match is case-sensitive: "bearer " is refused. The substr(0, 42) row needs a token longer
  // than 42 characters; a 43-character one loses just its last, which shows that a matching prefix
  // is not enough.
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"Bearer " + t, 200},           {t, 200},  {"  Bearer   " + t + "  ", 200}, {"Bearer Bearer " + t, 200},
      {"Bearer wrong", 401},          {"bearer " + t, 401},  {"", 401},        {"Basic " + t, 401},
      {"Bearer " + t.substr(0, 42), 401}, {"Bearer " + t + "x", 401},
  };
  for (const auto& c : cases) {
    auto r = f.get("/api/status", f.auth(c.header));
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 401) {
      // The body is the same for an empty header, a wrong scheme and a near miss, so the answer
      // does not tell a caller how close it came.
      EXPECT_EQ(r.json(), (Json{{"detail", "Invalid token"}})) << c.header;
    }
  }
  // No header at all: the request validation refuses it.
  for (const std::string path : {"/api/status", "/debug"}) {
    // An absent header is not the table's empty one: the empty value reaches the token check and
    // gets 401 with a plain text detail, while absence gets 422 with a list.
    auto missing = f.get(path, {});
    EXPECT_EQ(missing.status, 422) << path;
    ASSERT_TRUE(missing.json()["detail"].is_array()) << missing.body;
    EXPECT_EQ(missing.json()["detail"][0]["loc"], Json::array({"header", "authorization"}));
  }
  EXPECT_EQ(f.get("/debug", f.auth("Bearer wrong")).status, 401);

  // A new token refuses the old one at once.
  const std::string fresh = mobile::regenerate_token(f.store);
  // The server keeps running across the change, so this passes only if the check follows the store
  // and not a copy taken at startup.
  EXPECT_EQ(f.get("/api/status", f.auth("Bearer " + t)).status, 401);
  EXPECT_EQ(f.get("/api/status", f.auth("Bearer " + fresh)).status, 200);

  // An emptied token: the next request makes a new one and is refused.
  f.store.set("remote_api_token", "");
  EXPECT_EQ(f.get("/api/status", f.auth("Bearer " + fresh)).status, 401);
  // Read this only after the refused request above, since that request is what puts the new token
  // in the store.
  const std::string made = value::text_of(f.store.get("remote_api_token", ""));
  EXPECT_EQ(made.size(), 43u);
  EXPECT_EQ(made.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(f.get("/api/status", f.auth("Bearer " + made)).status, 200);
}

// Eight callers find no token at about the same time. If looking and creating were not one guarded
// step, two of them could each make a token and one would hold a value that the store has already
// replaced.
TEST(PhoneAuth, TokenIsMadeOnceUnderConcurrentCallers) {
  FakeSecretStore secrets;
  Settings store{make_temp_dir("token") + "/settings", secrets, system_clock()};
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them; no lock is needed.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while threads run. `seen` and `store` are
  // captured by reference, which is why the join must come before any read.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = mobile::_ensure_remote_token(store); });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // Callers agreeing with each other is not enough: the token they were given must also be the one
  // that was kept.
  EXPECT_EQ(value::text_of(store.get("remote_api_token", "")), seen[0]);
}

TEST(PhoneReading, EmptyBeforeAnyRefreshThenTheCachedRecords) {
  PhoneServerFixture f;
  struct Case {
    const char* path;
    const char* key;
    Json empty;
  } cases[] = {{"/api/account", "account", Json::object()},
               {"/api/positions", "positions", Json::array()},
               {"/api/orders", "orders", Json::array()},
               {"/api/closed-trades", "trades", Json::array()},
               {"/api/stats", "stats", Json::object()}};
  // This must run before the cache is filled below. An empty record still comes inside its
  // envelope, as {} or [] and never null, and closed trades use the key "trades".
  for (const auto& c : cases) EXPECT_EQ(f.get(c.path).json(), (Json{{c.key, c.empty}})) << c.path;

  // The text "N/A" sits among the numbers to show that the route passes a value on as it is.
  Json account{{"net_liquidation", 100000.0}, {"available_funds", "N/A"}};
  Json positions = Json::array({Json{{"signal_id", "abc"}, {"strike", 5800.0}, {"md_bid", 1.25}}});
  Json closed = Json::array({Json{{"signal_id", "old"}, {"realized_pnl", -12.5}}});
  Json stats{{"today_trades", 3}, {"today_pnl", 5.0}};
  // The orders are not among these four shared records; they enter the cache through the separate
  // update that follows.
  f.cache().update_all({mobile::share(account), mobile::share(positions), mobile::share(closed),
                        mobile::share(stats), nullptr});
  f.cache().update("orders", Json::array({Json{{"order_id", 7}}}));
  EXPECT_EQ(f.get("/api/account").json(), (Json{{"account", account}}));
  EXPECT_EQ(f.get("/api/positions").json(), (Json{{"positions", positions}}));
  EXPECT_EQ(f.get("/api/closed-trades").json(), (Json{{"trades", closed}}));
  // Comparing parsed JSON treats 5 and 5.0 as equal, so this line cannot notice a real that turned
  // into an integer. That is why the raw body is searched as well.
  EXPECT_EQ(f.get("/api/stats").json()["stats"], stats);
  EXPECT_EQ(f.get("/api/orders").json()["orders"][0]["order_id"], 7);
  // 5.0 stays a real on the wire.
  EXPECT_NE(f.get("/api/stats").body.find("5.0"), std::string::npos);
}

TEST(PhoneReading, StatusAboutAndTodaysSignals) {
  PhoneServerFixture f;
  auto status = f.get("/api/status").json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  // Comparing vectors makes the order of the keys part of the contract, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"ib_connected", "ws_connected", "kill_switch", "trading_mode", "version",
                                            "timestamp"}));
  EXPECT_EQ(status["ws_connected"], false);
  EXPECT_EQ(status["kill_switch"], false);
  EXPECT_EQ(status["trading_mode"], "paper");
  EXPECT_TRUE(timeutil::parse_iso(status["timestamp"].get<std::string>()));
  EXPECT_NE(status["timestamp"].get<std::string>().find("+00:00"), std::string::npos);

  auto about = f.get("/api/about").json();
  EXPECT_EQ(about["version"], f.store.get("app_version"));
  const std::string html = about["disclaimer_html"];
  EXPECT_FALSE(html.empty());
  EXPECT_NE(html.front(), ' ');
  EXPECT_NE(html.back(), '\n');

  // The rows are dated from the fixture's clock, one 60 seconds back and one three days back
  // (259200 seconds), so that just the first falls on the current day.
  const double now = f.sc.clock.now();
  insert_trade_row(*f.services->db, Json{{"signal_id", "today-1"}, {"symbol", "SPXW"}, {"state", "monitoring"},
                                         {"created_at", timeutil::iso_utc(now - 60)}});
  insert_trade_row(*f.services->db, Json{{"signal_id", "older-1"}, {"symbol", "SPXW"}, {"state", "closed"},
                                         {"created_at", timeutil::iso_utc(now - 3 * 86400)}});
  auto signals = f.get("/api/signals").json();
  ASSERT_TRUE(signals["signals"].is_array()) << signals.dump();
  ASSERT_EQ(signals["signals"].size(), 1u);
  EXPECT_EQ(signals["signals"][0]["signal_id"], "today-1");
  EXPECT_FALSE(signals.contains("error"));
}

TEST(PhoneReading, InstantsDropZeroMicroseconds) {
  EXPECT_EQ(mobile::phone_instant(1773154800.0), "2026-03-10T15:00:00+00:00");
  // A quarter of a second is exact in binary, so the six digits come out as .250000 with no
  // rounding noise.
  EXPECT_EQ(mobile::phone_instant(1773154800.25), "2026-03-10T15:00:00.250000+00:00");
}

TEST(PhoneSettings, ReadsTheListInOrderWithoutSecrets) {
  PhoneServerFixture f;
  // The secrets need real values before the request, otherwise the search of the body further down
  // would prove nothing.
  f.store.set("hmac_key", "secret-hmac");
  f.store.set("device_token", "secret-device");
  auto r = f.get("/api/settings");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> keys;
  // The answer is held in a named object because items() refers to it; iterating over a temporary
  // would leave the loop with a dangling reference.
  const Json answer = r.json();
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  std::vector<std::string> expected;
  for (const auto& k : mobile::phone_settings_keys())
    if (k != "entry_cap_mode" && k != "entry_cap_custom_price") expected.push_back(k);
  EXPECT_EQ(keys, expected);
  for (const char* secret : {"secret-hmac", "secret-device", f.token.c_str()})
    EXPECT_EQ(r.body.find(secret), std::string::npos);

  // The mode was left out of the first answer. Once it is set to "custom" it appears, and in its
  // listed place, second, not at the end.
  f.store.set("entry_cap_mode", "custom");
  keys.clear();
  const Json again = f.get("/api/settings").json();
  for (const auto& [k, v] : again.items()) keys.push_back(k);
  EXPECT_EQ(keys[1], "entry_cap_mode");
}

TEST(PhoneSettings, WritesOnlyListedKeysAndRefusesAnUnreadableKillSwitch) {
  PhoneServerFixture f;
  // One request mixes listed and unlisted keys. The unlisted ones are dropped silently: the answer
  // is still 200 with ok, and the listed ones are applied, with the text "7.5" stored as the
  // number 7.5.
  auto r = f.post("/api/settings", Json{{"updates", {{"remote_api_token", "stolen"},
                                                     {"hmac_key", "x"},
                                                     {"tp_value", "7.5"},
                                                     {"unknown_key", 1},
                                                     {"max_open_positions", 0}}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  EXPECT_EQ(f.store.get("tp_value"), 7.5);
  EXPECT_EQ(f.store.get("max_open_positions"), 1);  // clamped by the store
  EXPECT_EQ(value::text_of(f.store.get("remote_api_token", "")), f.token);
  EXPECT_EQ(value::text_of(f.store.get("hmac_key", "")), "");
  EXPECT_TRUE(f.store.get("unknown_key", nullptr).is_null());

  // A kill switch the store would read as off refuses everything.
  f.store.set("kill_switch", true);
  for (const Json& bad : {Json("maybe"), Json(nullptr), Json::array(), Json::object(), Json("stop")}) {
    // Each bad value travels with a valid tp_value of 9.0. That value must stay at 7.5, so the
    // kill switch has to be checked before anything is written.
    auto refused = f.post("/api/settings", Json{{"updates", {{"tp_value", 9.0}, {"kill_switch", bad}}}});
    EXPECT_EQ(refused.status, 422) << bad.dump();
    EXPECT_EQ(f.store.get("kill_switch"), true);
    EXPECT_EQ(f.store.get("tp_value"), 7.5);
  }
  // A readable one is stored, and the source and end stay as they were.
  f.store.set_many(Json{{"kill_switch_source", "auto_disk"}, {"kill_switch_pause_until", 0}});
  EXPECT_EQ(f.post("/api/settings", Json{{"updates", {{"kill_switch", "off"}}}}).status, 200);
  EXPECT_EQ(f.store.get("kill_switch"), false);
  // This differs from the toggle route, which clears the source and the end when it switches off.
  EXPECT_EQ(f.store.get("kill_switch_source"), "auto_disk");

  // The model: `updates` is a required object.
  for (const std::string& body : {std::string("{}"), std::string("{\"updates\": [1]}"), std::string("{\"updates\":"),
                                  std::string("[]"), std::string("")}) {
    // The body is sent raw because a Json argument could not express truncated or empty text. The
    // valid token ensures that the refusal comes from the body.
    HeaderList h = f.bearer();
    auto bad = http_request(f.port, "POST", "/api/settings", h, body);
    EXPECT_EQ(bad.status, 422) << body;
    EXPECT_TRUE(bad.json()["detail"].is_array()) << body;
  }
}

// The steps share one store and each starts from the switch state the previous one left, so they
// cannot be reordered freely.
TEST(PhoneKillSwitch, ToggleTimedPauseAndResume) {
  PhoneServerFixture f;
  // Switching on by the phone: source "user".
  EXPECT_EQ(f.post("/api/kill-switch").json(), (Json{{"kill_switch", true}}));
  EXPECT_EQ(f.store.get("kill_switch_source"), "user");
  // A resume during the user's stop changes nothing.
  EXPECT_EQ(f.post("/api/resume").json(),
            (Json{{"kill_switch", true}, {"resumed", false}, {"reason", "no_timed_pause_active"}}));
  EXPECT_EQ(f.store.get("kill_switch"), true);

  // Minutes are clamped to 1..1440.
  for (auto [given, used] : {std::pair{0, 1}, std::pair{5000, 1440}, std::pair{30, 30}}) {
    // Taken before the request, so the end can be no earlier than this plus the clamped minutes: 0
    // gives 60 seconds, 5000 gives 86400.
    const double before = f.sc.clock.now();
    auto p = f.post("/api/pause", Json{{"minutes", given}}).json();
    EXPECT_EQ(p["kill_switch"], true);
    EXPECT_EQ(p["paused_minutes"], used);
    EXPECT_GE(p["pause_until"].get<double>(), before + used * 60.0);
    // In the first round this also shows that a timed pause takes over from the user's stop that
    // was in force.
    EXPECT_EQ(f.store.get("kill_switch_source"), "auto_pause");
  }
  auto status = f.get("/api/pause-status").json();
  EXPECT_EQ(status["source"], "auto_pause");
  // The bounds rely on the 30-minute case being the last in the loop: at most 1800 seconds remain,
  // with five minutes of slack below.
  EXPECT_GT(status["remaining_sec"].get<long long>(), 25 * 60);
  EXPECT_LE(status["remaining_sec"].get<long long>(), 30 * 60);

  // The toggle during a timed pause switches off and clears source and end.
  EXPECT_EQ(f.post("/api/kill-switch").json(), (Json{{"kill_switch", false}}));
  EXPECT_EQ(f.store.get("kill_switch_source"), "");
  EXPECT_EQ(f.store.get("kill_switch_pause_until"), 0);

  f.post("/api/pause", Json{{"minutes", 5}});
  EXPECT_EQ(f.post("/api/resume").json(), (Json{{"kill_switch", false}, {"resumed", true}}));
  EXPECT_EQ(f.store.get("kill_switch"), false);

  // An end that has passed, not yet lifted by the desktop: 0 left, still on.
  f.store.set_many(Json{{"kill_switch", true}, {"kill_switch_source", "auto_pause"},
                        {"kill_switch_pause_until", f.sc.clock.now() - 30}});
  // The end is 30 seconds in the past, so a plain subtraction would give -30. The route reports 0
  // and leaves the switch as it is.
  status = f.get("/api/pause-status").json();
  EXPECT_EQ(status["kill_switch"], true);
  EXPECT_EQ(status["remaining_sec"], 0);

  // Whole minutes only: fractions, booleans and text that is not a number are 422.
  for (const Json& bad : {Json(1.5), Json(true), Json("abc"), Json(nullptr), Json("1e400")})
    EXPECT_EQ(f.post("/api/pause", Json{{"minutes", bad}}).status, 422) << bad.dump();
  // Text and reals pass when they hold a whole number. "1e400", refused above, is beyond the range
  // of a double and is not clamped to 1440.
  EXPECT_EQ(f.post("/api/pause", Json{{"minutes", "2"}}).json()["paused_minutes"], 2);
  EXPECT_EQ(f.post("/api/pause", Json{{"minutes", 3.0}, {"extra", "ignored"}}).json()["paused_minutes"], 3);
}

TEST(PhoneHealth, HealthzWithoutTokenDebugBehindIt) {
  PhoneServerFixture f;
  auto h = http_request(f.port, "GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.json(), (Json{{"ok", true}}));
  auto d = f.get("/debug");
  ASSERT_EQ(d.status, 200);
  auto j = d.json();
  EXPECT_EQ(j["resource_dir"], "not set");
  ASSERT_TRUE(j["candidates"].is_object());
  EXPECT_EQ(j["candidates"].size(), 3u);  // the executable's two places and the source tree's
  // Only the shape is checked, a path mapped to a boolean, so the result does not depend on which
  // of the files exist on the machine.
  for (const auto& [path, present] : j["candidates"].items()) {
    EXPECT_NE(path.find("mobile_app.html"), std::string::npos);
    EXPECT_TRUE(present.is_boolean());
  }
}

}  // namespace
}  // namespace morvane::test

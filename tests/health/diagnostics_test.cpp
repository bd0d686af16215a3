// The support report over the simulated gateway, the loopback signal service
// and a seeded trade database: its sections and value forms, the masking of
// copied log lines, and that no secret, account number or service host
// reaches the saved file.
#include "health/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/atomic_file.h"
#include "common/time_util.h"
#include "foundation/endpoint.h"
#include "storage/local_db.h"
#include "signals/ws_client.h"
#include "support/bridge_fixture.h"
#include "support/fake_settings.h"
#include "support/file_mode.h"
#include "support/qt_app.h"
#include "support/trade_rows.h"
#include "support/ws_test_server.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

// Checks Diagnostics at two levels: its text helpers against tables of exact results, and whole
// reports that are generated over a fixture and taken apart again by heading. The fixture owns the
// database, the log folder and the WebSocket client, and diagnostics() passes on whatever exists
// when it is called, so a test sets up its services and data first. The report, the client and the
// database run on separate virtual clocks, which makes ages and timestamps exact. Secrets, an
// account number and the service host are planted in the inputs and then searched for in the
// output.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    // A text ending in a newline yields an extra empty last element: "a\n" gives "a" and "". The
    // full report test depends on this, since it expects END OF REPORT as the very last element.
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The lines after a section's heading, up to the blank line before the next one.
std::vector<std::string> section(const std::string& report, const std::string& name) {
  // A missing heading and a heading without lines both give an empty list, so a test that expects
  // an empty section has to look for the heading in the report as well.
  const auto lines = split_lines(report);
  auto it = std::find(lines.begin(), lines.end(), "--- " + name + " ---");
  if (it == lines.end()) return {};
  std::vector<std::string> out;
  for (++it; it != lines.end() && !it->empty(); ++it) out.push_back(*it);
  return out;
}

// Compares whole lines, so a line that merely starts with the expected text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Asks endpoint for the host at run time, so the expected masks follow whatever host is
// configured.
std::string host() { return endpoint::_extract_host(); }

// -------------------------------------------------------------- value forms

TEST(DiagnosticsForms, LineMaskingRulesInOrder) {
  const std::string h = host();
  // With an empty host the URL row below would prove nothing, so the test stops here.
  ASSERT_FALSE(h.empty());
  struct Case {
    std::string in, out;
  };
  // Masked pairs come out in one form: "Password: hunter2" and "DEVICE_TOKEN =  tok" both become
  // name=***REDACTED***, with the case of the name kept. An account keeps its first two and last
  // two characters: DU1234567 has nine, so five stars stand between, and U98765 has six, so two
  // do. U12 is too short, XU12345 does not begin at a word start and du12345 is in lower case, so
  // those three stay.
  const std::vector<Case> cases{
      {"GET /ws Authorization: Bearer abc.def-123 ok", "GET /ws Authorization: Bearer ***REDACTED*** ok"},
      {"authorization:  bearer x/y+z=", "Authorization: Bearer ***REDACTED***"},
      {"sent Bearer eyJh.b_c-d rest", "sent Bearer ***REDACTED*** rest"},
      {R"(msg {"device_token": "abc", "HMAC_KEY":"k1", "Secret" : "s", "other": "v"})",
       R"(msg {"device_token": "***REDACTED***", "HMAC_KEY": "***REDACTED***", "Secret": "***REDACTED***", "other": "v"})"},
      {R"({"token": "t", "api_key": "a"})", R"({"token": "***REDACTED***", "api_key": "***REDACTED***"})"},
      {"login token=abc123 next", "login token=***REDACTED*** next"},
      {"Password: hunter2 done", "Password=***REDACTED*** done"},
      {"DEVICE_TOKEN =  tok", "DEVICE_TOKEN=***REDACTED***"},
      {"hmac_key: deadbeef", "hmac_key=***REDACTED***"},
      {"api_key=k secret:s", "api_key=***REDACTED*** secret=***REDACTED***"},
      {"mytoken=abc keep", "mytoken=abc keep"},  // only at a word start
      {"tokens=abc token = ", "tokens=abc token = "},
      {R"({"token": 5})", R"({"token": 5})"},
      {"url /ws/v1?device_id=d&key=abc&x=1 HTTP", "url /ws/v1?device_id=d&key=***REDACTED***&x=1 HTTP"},
      {"account DU1234567 and U12 and U98765 and XU12345 and du12345",
       "account DU*****67 and U12 and U9**65 and XU12345 and du12345"},
      {"open https://" + h + "/ws/v1 failed", "open <signal_server>/ws/v1 failed"},
      {"plain line", "plain line"},
  };
  for (const auto& c : cases) EXPECT_EQ(Diagnostics::redact_line(c.in), c.out) << c.in;

  // A long logged payload is masked like a short one.
  const std::string payload(200000, 'p');
  // The account here is DU and nine sevens, eleven characters in total, which leaves seven stars
  // between the two kept at either end.
  EXPECT_EQ(Diagnostics::redact_line("token=" + payload + " Bearer " + payload + " DU" + std::string(9, '7')),
            "token=***REDACTED*** Bearer ***REDACTED*** DU*******77");
}

TEST(DiagnosticsForms, UrlAccountAgeAndShortId) {
  EXPECT_EQ(Diagnostics::redact_url(""), "");
  // A masked value ends at the next & or space, so y=1 here and the q in the next case survive.
  // The parameter name matches in either case and keeps its spelling.
  EXPECT_EQ(Diagnostics::redact_url("wss://x/ws?token=abc&y=1"), "wss://x/ws?token=***REDACTED***&y=1");
  EXPECT_EQ(Diagnostics::redact_url("https://x/a?b=1&API_KEY=k q"), "https://x/a?b=1&API_KEY=***REDACTED*** q");
  EXPECT_EQ(Diagnostics::redact_url("https://x/a?device_id=d"), "https://x/a?device_id=d");

  EXPECT_EQ(Diagnostics::redact_account(""), "***");
  // Trimmed, this is four characters long, and keeping two at either end would show the whole
  // number, so it becomes plain stars.
  EXPECT_EQ(Diagnostics::redact_account(" U123 "), "***");
  EXPECT_EQ(Diagnostics::redact_account(" DU1234567 "), "DU*****67");
  EXPECT_EQ(Diagnostics::redact_account("U12345"), "U1**45");

  // An age has to be a finite JSON number of zero or more; a numeric string or a boolean gives
  // N/A. The form is chosen before rounding, so 59.96 stays in seconds and prints 60.0s, while
  // 3599.9 is cut to 59m 59s. From an hour on the seconds are dropped (3725 is 1h 2m 5s), and
  // hours do not roll over into days. The 1e30 row gives more hours than a 64-bit integer can
  // hold, so the conversion must not pass through one.
  const std::vector<std::pair<Json, std::string>> ages{
      {nullptr, "N/A"}, {-1, "N/A"},         {"12", "N/A"},        {true, "N/A"},       {0, "0.0s"},
      {42.5, "42.5s"},  {59.96, "60.0s"},    {61, "1m 1s"},        {3599.9, "59m 59s"}, {3725, "1h 2m"},
      {90061, "25h 1m"}, {1e30, "277777777777777796739760128h 24m"}, {std::numeric_limits<double>::infinity(), "N/A"},
  };
  for (const auto& [in, out] : ages) EXPECT_EQ(Diagnostics::fmt_age_seconds(in), out) << in.dump();

  // Blanks are trimmed before the cut to eight characters, so the leading spaces do not use up
  // part of the id.
  EXPECT_EQ(Diagnostics::short_signal_id("  abcdefghij "), "abcdefgh");
  EXPECT_EQ(Diagnostics::short_signal_id("abc"), "abc");
  EXPECT_EQ(Diagnostics::short_signal_id("   "), "N/A");
}

// -------------------------------------------------------------- full report

class DiagnosticsReport : public test::BridgeTest {
 protected:
  // Makes neither a bridge nor a WebSocket client, so each test decides which services the report
  // finds. The database runs on sc.clock, the same clock iso_ago counts back from.
  DiagnosticsReport() {
    test::ensure_qt_app();
    log_dir = test::make_temp_dir("logs");
    db = std::make_unique<LocalDB>(test::make_temp_dir("db") + "/local.db", *settings, sc.clock);
  }
  // Stops a running client while the settings and clock it was given are still alive. Some tests
  // make no client, hence the null check.
  ~DiagnosticsReport() override {
    if (ws) ws->stop();
  }

  // Only builds the client. The caller starts it, or leaves it stopped so that acknowledgements
  // stay pending. The fixture keeps ownership, so the reference is good until the next call or the
  // end of the test.
  WebSocketClient& make_ws(const std::string& base) {
    WebSocketClient::Options o;
    o.base_url = base;
    o.device_id = [] { return std::string("dev-1"); };
    o.clock = &ws_clock;
    o.max_tick_ms = 5;
    ws = std::make_unique<WebSocketClient>(ws_settings, o);
    return *ws;
  }

  // Reads the pointers and log_dir anew on each call, so a test can replace the database or move
  // the log folder between two reports. The bridge and the client may be null here.
  Diagnostics diagnostics() {
    Diagnostics::Options o;
    o.clock = &report_clock;
    o.log_dir = log_dir;
    return Diagnostics(bridge.get(), db.get(), ws.get(), *settings, o);
  }

  // Counts back from the database's clock and not from report_clock; dates taken from the latter
  // could miss the day that the database treats as today.
  std::string iso_ago(double seconds) { return timeutil::iso_utc(sc.clock.now() - seconds); }

  // Twelve open trades, one closed today at a 600 loss, two signals today.
  void seed_trades(const std::string& closed_reason) {
    // A higher number means a newer row: open-00 is 300 seconds old and open-11 is 289. The closed
    // trade below is 10 seconds old, so newest-first order is closed-1, open-11, open-10.
    // Two-digit numbers keep the ids distinct when they are cut to eight characters, as in
    // "open-11-".
    for (int i = 0; i < 12; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "open-%02d-abcdef", i);
      Json row = {{"signal_id", id},          {"state", "monitoring"}, {"strike", 5800.0}, {"right", "C"},
                  {"tp_price", 3.1},          {"sl_price", 1.2},       {"fill_price", 2.5}, {"fill_qty", 1},
                  {"created_at", iso_ago(300 - i)}};
      // The special values sit on the two newest open rows so that they fall inside the shortened
      // lists. The reason of 100 characters exceeds both limits in use, 80 for recent trades and
      // 60 for the open snapshot.
      if (i == 10) row["tp_price"] = nullptr;
      if (i == 11) row["reject_reason"] = std::string(100, 'n');
      test::insert_trade_row(*db, row);
    }
    // One contract bought at 8.0 and sold at 2.0 loses 6.0, and with 100 units per contract that
    // is the 600 the report has to show. The right is stored as "PUT" here and as "C" above; the
    // report prints a single letter for both.
    test::insert_trade_row(*db, {{"signal_id", "closed-1-zzzz"}, {"state", "closed"},    {"strike", 5810.0},
                                 {"right", "PUT"},               {"fill_price", 8.0},    {"exit_price", 2.0},
                                 {"fill_qty", 1},                {"closed_at", iso_ago(5)},
                                 {"created_at", iso_ago(10)},    {"reject_reason", closed_reason}});
    // Two signals against thirteen trades, so swapped counts would show up in the report.
    db->record_signal("closed-1-zzzz", 1, Json{{"signal_id", "closed-1-zzzz"}});
    db->record_signal("open-00-abcdef", 2, Json{{"signal_id", "open-00-abcdef"}});
  }

  // An older log file, a newer rotated backup (not counted) and the current
  // file with 45 lines, the last ones carrying secrets.
  void write_logs() {
    // The age is set on the file's real modification time, in seconds before now, since the file
    // system knows nothing of the virtual clocks. Binary mode keeps the bytes exactly as given.
    auto write = [&](const std::string& name, const std::string& text, int age) {
      std::ofstream(log_dir + "/" + name, std::ios::binary) << text;
      fs::last_write_time(log_dir + "/" + name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    };
    std::string current;
    for (int i = 1; i <= 40; ++i) current += "line " + std::to_string(i) + "   \n";
    current += "Authorization: Bearer live-token-123\n";
    current += R"(payload {"hmac_key": "abcdef"} account DU1234567)" "\n";
    current += "connect wss://" + host() + "/ws/v1?device_id=d&key=k1\n";
    // The bytes ff fe are not valid UTF-8 and are dropped, which leaves two spaces between "bad"
    // and "bytes"; the c3 a9 pairs are valid and stay.
    current += std::string("bad \xff\xfe bytes \xc3\xa9t\xc3\xa9\n");
    current += "last line\t\n";
    write("morvane_20260309.log", "old file\n", 7200);
    write("morvane_20260310.log", current, 60);
    write("morvane_20260310.log.1", "rotated\n", 0);
  }

  // This start is 2026-12-15 12:00:00.25 UTC, seen in the report's Generated line and in the saved
  // file's name. With auto_advance off the time stands still, so two reports made in a row can be
  // compared as text.
  VirtualClock report_clock{VirtualClock::Options{.auto_advance = false, .start_epoch = 1797336000.25}};
  VirtualClock ws_clock{VirtualClock::Options{.auto_advance = false, .start_epoch = 1'765'000'000.0}};
  test::FakeSettings ws_settings{{"device_token", "tok-1"}, {"app_version", "1.0.1"}};
  std::string log_dir;
  std::unique_ptr<LocalDB> db;
  std::unique_ptr<WebSocketClient> ws;
};

TEST_F(DiagnosticsReport, EverySectionOverConnectedServices) {
  connected_bridge(4002);
  test::WsTestServer server;
  // Set before the client starts, so the welcome is ready when it connects.
  server.set_greeting({R"({"type": "welcome"})"});
  make_ws(server.base()).start();
  ASSERT_TRUE(wait_until([&] { return ws->is_connected(); }));
  server.send(R"({"type": "signal", "signal_id": "sig-abcdefghijk", "symbol": "SPX"})");
  ASSERT_TRUE(wait_until([&] { return ws->get_diagnostics()["last_signal_id"] == "sig-abcdefghijk"; }));
  // The clock moves only after the client has recorded the signal. Moved earlier, it would stamp
  // the signal with the new time, and its age would read 0.0s.
  ws_clock.advance(42.5);
  seed_trades("");
  write_logs();

  const std::string report = diagnostics().generate_report();
  const auto lines = split_lines(report);
  const std::string rule(60, '=');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], rule);
  EXPECT_EQ(lines[1], "MORVANE DIAGNOSTIC REPORT");
  EXPECT_EQ(lines[2], "Generated: 2026-12-15T12:00:00.250000Z");
  EXPECT_EQ(lines[3], rule);
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), (std::vector<std::string>{"", rule, "END OF REPORT"}));

  const auto sys = section(report, "SYSTEM");
  ASSERT_EQ(sys.size(), 4u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // line depends on the machine.
  EXPECT_EQ(sys[0].rfind("OS: Linux ", 0), 0u);
  EXPECT_EQ(sys[1].rfind("Qt Runtime: 6.", 0), 0u);
  EXPECT_EQ(sys[2].rfind("Machine: ", 0), 0u);
  EXPECT_EQ(sys[3].rfind("Hostname: ", 0), 0u);

  // Takes the expected text from the live settings, so a changed default does not break the test.
  auto v = [&](const char* key) { return text::py_str(settings->get(key)); };
  EXPECT_EQ(section(report, "APPLICATION"),
            (std::vector<std::string>{"Version: " + v("app_version"), "Trading Mode: " + v("trading_mode"),
                                      "IB Mode: paper", "Kill Switch: False",
                                      "Setup Complete: " + v("setup_complete"), "Configured IB Port: 4002",
                                      "Configured IB Client ID: " + v("ib_client_id")}));
  EXPECT_EQ(section(report, "CONNECTIONS"), (std::vector<std::string>{"WebSocket: Connected", "IB Gateway: Connected"}));

  // The ages agree because ws_clock moved once, by 42.5 seconds, after the connection, the welcome
  // and the signal. The connection has not dropped, so both disconnect rows are N/A.
  EXPECT_EQ(section(report, "WEBSOCKET HEALTH"),
            (std::vector<std::string>{"WS Running: True",
                                      "WS Connected: True",
                                      "WS Phase: connected",
                                      "WS Fatal Error: False",
                                      "WS Fatal Reason: N/A",
                                      "WS Last Connect Attempt Age: 42.5s",
                                      "WS Last Connected Age: 42.5s",
                                      "WS Last Welcome Age: 42.5s",
                                      "WS Last RX Age: 42.5s",
                                      "WS Last Heartbeat Age: 42.5s",
                                      "WS Last Disconnect Age: N/A",
                                      "WS Last Disconnect Reason: N/A",
                                      "WS Last Signal ID: sig-abcd",
                                      "WS Last Signal Age: 42.5s",
                                      "WS Pending ACK Count: 0",
                                      "WS Connection Generation: 1",
                                      "Pending ACKs (snapshot): 0",
                                      "IB Port: 4002",
                                      "IB Platform: gateway",
                                      "IB Mode (detected): paper",
                                      "IB Account: DU*****67",
                                      "IB Stale: False",
                                      "Mode Match: True",
                                      "Mode Detail: app=paper | ib=paper | port=paper"}));

  const auto trade = section(report, "TRADE SETTINGS");
  // Stops on a wrong count, because the loop below uses the section's size to index the fifteen
  // labels.
  ASSERT_EQ(trade.size(), 15u);
  EXPECT_EQ(trade[0], "Quantity: " + v("default_quantity"));
  EXPECT_EQ(trade[3], "TP Value: " + v("tp_value"));
  EXPECT_EQ(trade[8], "Premarket TP: " + v("premarket_tp_enabled") + " " + v("premarket_tp_value") +
                          v("premarket_tp_mode"));
  const char* labels[] = {"Quantity: ",       "TP Enabled: ",         "TP Mode: ",
                          "TP Value: ",       "SL Enabled: ",         "SL Mode: ",
                          "SL Value: ",       "Premarket TP Enabled (master): ", "Premarket TP: ",
                          "Premarket Dynamic TP: ", "Max Daily Trades: ", "Max Open Positions: ",
                          "Max Signal Age Sec: ",   "Max Price Drift %: ", "Max Spread: "};
  for (size_t i = 0; i < trade.size(); ++i) EXPECT_EQ(trade[i].rfind(labels[i], 0), 0u) << trade[i];

  EXPECT_EQ(section(report, "ACCOUNT OVERVIEW"),
            (std::vector<std::string>{"AvailableFunds: $100,000.00", "NetLiquidation: $100,000.00",
                                      "BuyingPower: $400,000.00", "UnrealizedPnL: $0.00", "RealizedPnL: $0.00"}));
  // Thirteen trades are the twelve open ones and the closed one. The minus sign goes between the
  // dollar sign and the amount.
  EXPECT_EQ(section(report, "DATABASE"),
            (std::vector<std::string>{"Today's signals: 2", "Today's trades: 13", "Open positions: 12",
                                      "Today's P&L: $-600.00"}));

  const auto recent = section(report, "RECENT TRADES (last 5)");
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent[0], "  closed-1 | SPXW 5810.0P | state=closed | fill=$8.0 x1 | reject_reason=N/A");
  EXPECT_EQ(recent[1], "  open-11- | SPXW 5800.0C | state=monitoring | fill=$2.5 x1 | reject_reason=" +
                           std::string(80, 'n') + "...");

  // Ten of the twelve open trades are listed, and an eleventh line counts the other two. The
  // closed trade does not appear, so open-11 comes first.
  const auto open = section(report, "OPEN TRADES SNAPSHOT");
  ASSERT_EQ(open.size(), 11u);
  EXPECT_EQ(open[0], "  open-11- | SPXW 5800.0C | state=monitoring | tp=3.1 | sl=1.2 | note=" +
                         std::string(60, 'n') + "...");
  EXPECT_EQ(open[1], "  open-10- | SPXW 5800.0C | state=monitoring | tp=N/A | sl=1.2 | note=N/A");
  EXPECT_EQ(open[10], "  ... and 2 more");

  const auto log = section(report, "RECENT LOG (last 40 lines)");
  ASSERT_EQ(log.size(), 41u);
  EXPECT_EQ(log[0], "Log File: " + log_dir + "/morvane_20260310.log");
  EXPECT_EQ(log[1], "  line 6");
  EXPECT_EQ(log[35], "  line 40");
  EXPECT_EQ(log[36], "  Authorization: Bearer ***REDACTED***");
  EXPECT_EQ(log[37], R"(  payload {"hmac_key": "***REDACTED***"} account DU*****67)");
  EXPECT_EQ(log[38], "  connect <signal_server>/ws/v1?device_id=d&key=***REDACTED***");
  EXPECT_EQ(log[39], "  bad  bytes \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(log[40], "  last line");
  // The comparisons above cover single lines; these searches go over the whole report, so a leak
  // in another section is caught too.
  EXPECT_EQ(report.find("live-token-123"), std::string::npos);
  EXPECT_EQ(report.find("DU1234567"), std::string::npos);
}

TEST_F(DiagnosticsReport, BrokerDownAndUnsentAcksSavedWithoutTheServiceHost) {
  // Comes before the bridge is made, so the bridge exists but finds no gateway to connect to. This
  // is a different case from the null bridge in the next test.
  refuse_all_ports();
  make_bridge();
  // The client is not started, which is why the report shows generation 0, no connect attempt and
  // both acknowledgements still pending.
  make_ws("ws://127.0.0.1:9");
  // The host hidden in values the report copies: an acknowledgement reason,
  // a trade reason that the cut would otherwise split, a log line and a path.
  const std::string h = host();
  ws->send_ack("ack-abcdefghij", "rejected", Json{{"reason", "upstream wss://" + h + "/ws/v1 refused"}});
  // An empty status has to print as "?", and a reason of 90 characters is cut to 80 with dots
  // after it.
  ws->send_ack("ack-2", "", Json{{"reason", std::string(90, 'r')}});
  seed_trades(std::string(60, 'x') + " https://" + h + "/api");
  // Text the report copies unmasked, such as a folder path, passes the final redaction.
  log_dir += "/" + h;
  fs::create_directories(log_dir);
  // The service's own error text, logged as sent, may spell the host in capitals.
  std::string upper = h;
  // toupper is undefined for negative values other than EOF, and a plain char can be negative,
  // hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::ofstream(log_dir + "/morvane_20260310.log") << "reconnect to " << h << " failed\n"
                                                   << "Server error: WSS://" << upper << "/ws/v1 busy\n";

  std::string error;
  // Neither nested nor dir exists yet, so the save has to create both levels.
  const std::string path = diagnostics().save_report(test::make_temp_dir("diag") + "/nested/dir", &error);
  ASSERT_FALSE(path.empty()) << error;
  EXPECT_EQ(fs::path(path).filename(), "diagnostic_20261215_120000.txt");
  EXPECT_TRUE(logs.contains("Diagnostic report saved: " + path));
  std::string saved;
  ASSERT_TRUE(read_file(path, saved));
  // Holds only because report_clock stands still; otherwise the Generated lines would differ. It
  // also shows that the masking is part of the report text and not a step added on saving.
  EXPECT_EQ(saved, diagnostics().generate_report());
  EXPECT_EQ(saved.find(h), std::string::npos);
  EXPECT_EQ(saved.find(upper), std::string::npos);
  EXPECT_NE(saved.find("<signal_server>"), std::string::npos);

  EXPECT_EQ(section(saved, "CONNECTIONS"),
            (std::vector<std::string>{"WebSocket: Disconnected", "IB Gateway: Disconnected"}));
  const auto health = section(saved, "WEBSOCKET HEALTH");
  EXPECT_TRUE(has_line(health, "WS Phase: disconnected"));
  EXPECT_TRUE(has_line(health, "WS Last Connect Attempt Age: N/A"));
  EXPECT_TRUE(has_line(health, "WS Connection Generation: 0"));
  EXPECT_TRUE(has_line(health, "WS Pending ACK Count: 2"));
  EXPECT_TRUE(has_line(health, "Pending ACKs (snapshot): 2"));
  EXPECT_TRUE(has_line(health, "Pending ACK Preview:"));
  EXPECT_TRUE(has_line(health, "  ack-abcd | status=rejected | reason=upstream <signal_server>/ws/v1 refused"));
  EXPECT_TRUE(has_line(health, "  ack-2 | status=? | reason=" + std::string(80, 'r') + "..."));
  // Without a broker connection these rows are left out altogether, not printed as N/A.
  for (const auto& line : health) {
    for (const char* broker_only : {"IB Port:", "IB Platform:", "IB Mode (detected):", "IB Account:", "IB Stale:",
                                    "Mode Match:", "Mode Detail:"})
      EXPECT_NE(line.rfind(broker_only, 0), 0u) << line;
  }
  // The heading stands alone.
  EXPECT_TRUE(section(saved, "ACCOUNT OVERVIEW").empty());
  EXPECT_NE(saved.find("--- ACCOUNT OVERVIEW ---\n\n--- DATABASE ---"), std::string::npos);
  EXPECT_EQ(section(saved, "RECENT TRADES (last 5)")[0],
            "  closed-1 | SPXW 5810.0P | state=closed | fill=$8.0 x1 | reject_reason=" + std::string(60, 'x') +
                " <signal_server>/api");
  EXPECT_EQ(section(saved, "RECENT LOG (last 40 lines)"),
            (std::vector<std::string>{"Log File: " + fs::path(log_dir).parent_path().string() +
                                          "/<signal_server>/morvane_20260310.log",
                                      "  reconnect to <signal_server> failed",
                                      "  Server error: <signal_server>/ws/v1 busy"}));
  // Owner read and write only, because the report describes the user's account and trades.
  EXPECT_EQ(test::file_mode(path), 0600u);
}

TEST_F(DiagnosticsReport, FailingSectionsWriteTheirErrorLines) {
  // The three sections that read this table now fail on their own, and each has to turn its
  // failure into an error line while the report carries on to its end.
  db->execute("DROP TABLE trade_log");
  Diagnostics::Options o;
  o.clock = &report_clock;
  o.log_dir = log_dir + "/missing";
  const std::string report = Diagnostics(nullptr, db.get(), nullptr, *settings, o).generate_report();

  EXPECT_EQ(section(report, "CONNECTIONS"),
            (std::vector<std::string>{"WebSocket: Disconnected", "IB Gateway: Disconnected"}));
  EXPECT_EQ(section(report, "WEBSOCKET HEALTH"),
            (std::vector<std::string>{"WS Diagnostics Error: WebSocket client not available",
                                      "WS Diagnostics: Not available",
                                      "Pending ACK Snapshot Error: WebSocket client not available"}));
  EXPECT_EQ(section(report, "ACCOUNT OVERVIEW"),
            (std::vector<std::string>{"Account summary error: IB bridge not available"}));
  const auto dbs = section(report, "DATABASE");
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_EQ(dbs[0].rfind("DB error: ", 0), 0u);
  EXPECT_NE(dbs[0].find("trade_log"), std::string::npos);
  EXPECT_EQ(section(report, "RECENT TRADES (last 5)")[0].rfind("  Error: ", 0), 0u);
  EXPECT_EQ(section(report, "OPEN TRADES SNAPSHOT")[0].rfind("  Open trades error: ", 0), 0u);
  EXPECT_EQ(section(report, "RECENT LOG (last 40 lines)"), (std::vector<std::string>{"  No log file found"}));
  EXPECT_NE(report.find("\nEND OF REPORT"), std::string::npos);

  // An empty database, and a folder named like the newest log that is no log file.
  db = std::make_unique<LocalDB>(test::make_temp_dir("db2") + "/local.db", *settings, sc.clock);
  fs::create_directory(log_dir + "/morvane_20260310.log");
  // The single line has no newline at its end and still has to be listed.
  std::ofstream(log_dir + "/morvane_20260309.log") << "only line";
  const std::string empty = diagnostics().generate_report();
  EXPECT_EQ(section(empty, "RECENT TRADES (last 5)"), (std::vector<std::string>{"  No recent trades"}));
  EXPECT_EQ(section(empty, "OPEN TRADES SNAPSHOT"), (std::vector<std::string>{"  No open trades"}));
  EXPECT_EQ(section(empty, "RECENT LOG (last 40 lines)"),
            (std::vector<std::string>{"Log File: " + log_dir + "/morvane_20260309.log", "  only line"}));
}

TEST_F(DiagnosticsReport, SaveFailureIsReportedAndLeavesNoFile) {
  const std::string dir = test::make_temp_dir("diagfail");
  // A regular file where the folder should be makes the save fail whatever rights the test runs
  // with.
  std::ofstream(dir + "/blocker") << "x";
  std::string error;
  EXPECT_EQ(diagnostics().save_report(dir + "/blocker", &error), "");
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(logs.contains("Diagnostic report could not be saved"));
  // Only the blocker may remain, so a failed save leaves no partial or temporary file next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace morvane

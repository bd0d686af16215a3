// The real program trading end to end: `morvane --worker` on a demo data
// folder against the simulated gateway and signal service programs, each its
// own process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QProcess>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/demo_profile.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/text_format.h"
#include "storage/local_db.h"
#include "support/sim_gateway_process.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::milliseconds WAIT{60'000};

bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The demo's market clock, as `scripts/run --demo` sets it: in session whatever the hour.
double market_offset() {
  static const double offset = app::demo_market_offset(system_clock().now());
  return offset;
}

class Demo {
 public:
  static std::vector<std::string> gateway_args(int port, std::vector<std::string> more) {
    std::vector<std::string> a{"--listen", "127.0.0.1:" + std::to_string(port), "--accounts", "DU1234567=100000",
                               "--start", text::fixed(system_clock().now() + market_offset(), 3)};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  explicit Demo(int gateway_port, std::vector<std::string> more_gateway_args = {})
      : root(test::make_temp_dir("program-trading")),
        data(root + "/Morvane"),
        gateway(MORVANE_SIMGW_PATH, gateway_args(gateway_port, std::move(more_gateway_args))),
        signals(MORVANE_SIMSIGNAL_PATH, {}, 1,
                {"--key-file", root + "/simsignal.key", "--clock-offset", text::fixed(market_offset(), 3)}) {
    fs::create_directories(data);
    fs::create_directories(root + "/home");
    const Json profile = {{"service_url", "ws://127.0.0.1:" + std::to_string(signals.port())},
                          {"gateway_port", gateway_port},
                          {"device_token", "demo-device"},
                          {"hmac_key", text::trim(read_file(root + "/simsignal.key"))},
                          {"clock_offset", market_offset()}};
    std::ofstream(data + "/" + app::DEMO_PROFILE_FILE) << profile.dump();
    // The gates passed once before; exits at +20 % and -40 % of the fill.
    std::ofstream(data + "/settings.json") << Json{{"disclaimer_accepted", true}, {"setup_complete", true},
                                                   {"tp_enabled", true},          {"tp_mode", "%"},
                                                   {"tp_value", 20.0},            {"sl_enabled", true},
                                                   {"sl_mode", "%"},              {"sl_value", 40.0}}
                                                  .dump();
  }
  ~Demo() { stop_program(); }

  void start_program() {
    program = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCALAPPDATA", QString::fromStdString(root));
    env.insert("HOME", QString::fromStdString(root + "/home"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program->setProcessEnvironment(env);
    program->setProcessChannelMode(QProcess::MergedChannels);
    program->setStandardOutputFile(QString::fromStdString(root + "/program.log"), QIODevice::Append);
    program->start(MORVANE_PROGRAM_PATH, {"--worker"});
    ++link_starts;
    ASSERT_TRUE(program->waitForStarted());
  }
  // SIGTERM; the exit code.
  int stop_program() {
    if (!program) return -1;
    program->terminate();
    int code = -1;
    if (program->waitForFinished(60'000))
      code = program->exitStatus() == QProcess::NormalExit ? program->exitCode() : -1;
    else
      program->kill(), program->waitForFinished();
    program.reset();
    return code;
  }
  std::string program_log() const { return read_file(root + "/program.log"); }
  // The program holds the service's connection and the gateway's client 10.
  bool wait_links() {
    return test::wait_until(
        [&] {
          const Json st = signals.control_line("status");
          if (st.value("result", Json::object()).value("connections", 0) < static_cast<int>(link_starts)) return false;
          for (const auto& c : gateway.control(Json{{"cmd", "connected_clients"}}).value("result", Json::array()))
            if (c == 10) return true;
          return false;
        },
        WAIT);
  }
  unsigned link_starts = 0;

  // The trade row as the program wrote it, read through a connection of our own.
  std::string state_of(const std::string& id) {
    try {
      auto row = db().execute_fetchone("SELECT state FROM trade_log WHERE signal_id = ?", {id});
      return row ? row->value("state", "") : "none";
    } catch (...) {
      return "unreadable";
    }
  }
  std::optional<Json> row_of(const std::string& id) {
    return db().execute_fetchone("SELECT * FROM trade_log WHERE signal_id = ?", {id});
  }
  Json orders() { return gateway.control(Json{{"cmd", "orders"}}).value("result", Json::array()); }
  Json working() { return gateway.control(Json{{"cmd", "working_orders"}}).value("result", Json::array()); }

  std::string root, data;
  test::SimGatewayProcess gateway;
  test::SimGatewayProcess signals;
  std::unique_ptr<QProcess> program;

 private:
  LocalDB& db() {
    if (!_db) _db = std::make_unique<LocalDB>(data + "/data/local.db", _settings_reader());
    return *_db;
  }
  static const SettingsReader& _settings_reader();
  std::unique_ptr<LocalDB> _db;
};

// The observer's database connection reads no settings of consequence.
class NoSettings final : public SettingsReader {
 public:
  Json get(const std::string&, const Json& fallback) const override { return fallback; }
};
const SettingsReader& Demo::_settings_reader() {
  static NoSettings none;
  return none;
}

// A demo on the first paper port whose gateway could listen there (another
// test or a real gateway may hold one); nullptr when neither could.
std::unique_ptr<Demo> make_demo(std::vector<std::string> more_gateway_args = {}) {
  for (int p : {4002, 7497}) {
    if (!port_free(p)) continue;
    auto d = std::make_unique<Demo>(p, more_gateway_args);
    if (d->gateway.ready()) return d;
  }
  return nullptr;
}

TEST(ProgramTrading, ASignalBecomesAProtectedPositionClosedByItsTakeProfitAndAcknowledged) {
  auto demo = make_demo();
  if (!demo) GTEST_SKIP() << "both paper ports are taken on this machine";
  Demo& d = *demo;
  ASSERT_TRUE(d.signals.ready()) << d.signals.output();
  auto option = d.gateway.control({{"cmd", "option"}, {"symbol", "SPX"}, {"expiry", d.gateway.control({{"cmd", "today"}})["result"]},
                                   {"strike", 5800}, {"right", "C"}, {"trading_class", "SPXW"}});
  ASSERT_TRUE(option.value("ok", false)) << option.dump();
  const auto con_id = option["result"]["con_id"];
  ASSERT_TRUE(d.gateway.control({{"cmd", "set_quote"}, {"con_id", con_id}, {"bid", 1.95}, {"ask", 2.0}}).value("ok", false));

  d.start_program();
  ASSERT_TRUE(d.wait_links()) << d.program_log();
  // The window wired the services before it started them, and ticks for the supervisor.
  EXPECT_NE(d.program_log().find("Starting all services..."), std::string::npos) << d.program_log();
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(d.data + "/data/.heartbeat"); }, WAIT)) << d.program_log();
  Json sent;
  sent = d.signals.control_line("signal SPXW 5800 C 2.00");
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const std::string id = sent["result"]["signal_id"];

  ASSERT_TRUE(test::wait_until([&] { return d.state_of(id) == "monitoring"; }, WAIT))
      << d.state_of(id) << "\n" << d.program_log();
  // Entry filled; take-profit and stop-loss work in one OCA group.
  Json exits = Json::array();
  ASSERT_TRUE(test::wait_until([&] {
    exits = Json::array();
    for (const auto& o : d.working())
      if (o["order"]["action"] == "SELL") exits.push_back(o);
    return exits.size() == 2;
  }, WAIT)) << d.working().dump();
  EXPECT_EQ(exits[0]["order"]["oca_group"], exits[1]["order"]["oca_group"]);
  EXPECT_NE(exits[0]["order"]["oca_group"], "");

  // The market moves through the take-profit: the row closes as tp_hit.
  ASSERT_TRUE(d.gateway.control({{"cmd", "set_quote"}, {"con_id", con_id}, {"bid", 3.0}, {"ask", 3.05}}).value("ok", false));
  ASSERT_TRUE(test::wait_until([&] { return d.state_of(id) == "closed"; }, WAIT)) << d.program_log();
  EXPECT_EQ(d.row_of(id)->value("exit_reason", ""), "tp_hit");
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& a : d.signals.control_line("acks").value("result", Json::array()))
      if (a.value("signal_id", "") == id && a.value("status", "") == "executed") return true;
    return false;
  }, WAIT));
  EXPECT_EQ(d.stop_program(), 0) << d.program_log();
  EXPECT_NE(d.program_log().find("Shutdown: Finalizing local database…"), std::string::npos);
}

TEST(ProgramTrading, AnEntryThatFillsAfterAStopMidExecutionIsProtectedByTheNextStart) {
  // Cancels take longer than the shutdown waits: the entry outlives the stop.
  auto demo = make_demo({"--cancel-latency", "600"});
  if (!demo) GTEST_SKIP() << "both paper ports are taken on this machine";
  Demo& d = *demo;
  ASSERT_TRUE(d.signals.ready());
  auto today = d.gateway.control({{"cmd", "today"}})["result"];
  auto option = d.gateway.control(
      {{"cmd", "option"}, {"symbol", "SPX"}, {"expiry", today}, {"strike", 5810}, {"right", "C"}, {"trading_class", "SPXW"}});
  const auto con_id = option["result"]["con_id"];
  // Asks above the signal's cap: the entry waits for its fill.
  ASSERT_TRUE(d.gateway.control({{"cmd", "set_quote"}, {"con_id", con_id}, {"bid", 2.2}, {"ask", 2.3}}).value("ok", false));
  d.start_program();
  ASSERT_TRUE(d.wait_links()) << d.program_log();
  Json sent = d.signals.control_line("signal SPXW 5810 C 2.10");
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const std::string id = sent["result"]["signal_id"];
  ASSERT_TRUE(test::wait_until([&] { return d.state_of(id) == "waiting_fill"; }, WAIT)) << d.program_log();

  // SIGTERM while the entry works: the services stop in order, the
  // execution gives its entry up within the shutdown's budget.
  EXPECT_EQ(d.stop_program(), 0) << d.program_log();
  const std::string log = d.program_log();
  const auto cancelling = log.find("Shutdown: Cancelling any in-flight trade…");
  const auto given_up = log.find("result: cancelled (shutdown_cancel)");
  const auto link_closed = log.find("Shutdown: Disconnecting from signal service…");
  ASSERT_NE(cancelling, std::string::npos) << log;
  ASSERT_NE(given_up, std::string::npos) << log;
  EXPECT_LT(cancelling, given_up);
  EXPECT_LT(given_up, link_closed);
  EXPECT_EQ(d.state_of(id), "cancelled");

  // While the program is down, the entry whose cancel had not landed fills.
  Json entry;
  for (const auto& o : d.working())
    if (o["order"]["action"] == "BUY") entry = o;
  ASSERT_TRUE(entry.is_object()) << d.orders().dump();
  ASSERT_TRUE(d.gateway.control({{"cmd", "fill_order"}, {"order_id", entry["order"]["order_id"]}, {"qty", 1}, {"price", 2.1}})
                  .value("ok", false));

  // The next start finds the long no row owns, adopts it and protects it.
  d.start_program();
  ASSERT_TRUE(test::wait_until([&] {
    int sells = 0;
    std::set<std::string> groups;
    for (const auto& o : d.working())
      if (o["order"]["action"] == "SELL" && o["order"]["total_quantity"] == 1.0) {
        ++sells;
        groups.insert(o["order"].value("oca_group", ""));
      }
    return sells == 2 && groups.size() == 1 && !groups.count("");
  }, WAIT)) << d.working().dump() << "\n" << d.program_log();
  EXPECT_EQ(d.state_of(id), "cancelled");
  EXPECT_EQ(d.stop_program(), 0);
}

}  // namespace
}  // namespace morvane

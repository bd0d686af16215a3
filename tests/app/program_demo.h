#pragma once
// The real program on a demo data folder: `morvane --worker` against the
// simulated gateway and signal service programs, each its own process, with
// the program's log and its trade database read from outside.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/demo_profile.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/text_format.h"
#include "storage/local_db.h"
#include "support/sim_gateway_process.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane::program_test {

namespace fs = std::filesystem;
inline constexpr std::chrono::milliseconds WAIT{60'000};

inline bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The demo's market clock, as `scripts/run --demo` sets it: in session whatever the hour.
inline double market_offset() {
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

  // `args` {} starts the supervisor, which starts the worker itself.
  void start_program(const QStringList& args = {"--worker"}) {
    program = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCALAPPDATA", QString::fromStdString(root));
    env.insert("HOME", QString::fromStdString(root + "/home"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program->setProcessEnvironment(env);
    program->setProcessChannelMode(QProcess::MergedChannels);
    program->setStandardOutputFile(QString::fromStdString(root + "/program.log"), QIODevice::Append);
    program->start(MORVANE_PROGRAM_PATH, args);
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
  // The observer's database connection reads no settings of consequence.
  class NoSettings final : public SettingsReader {
   public:
    Json get(const std::string&, const Json& fallback) const override { return fallback; }
  };
  static const SettingsReader& _settings_reader() {
    static NoSettings none;
    return none;
  }
  std::unique_ptr<LocalDB> _db;
};

// A demo on the first paper port whose gateway could listen there (another
// test or a real gateway may hold one); nullptr when neither could.
inline std::unique_ptr<Demo> make_demo(std::vector<std::string> more_gateway_args = {}) {
  for (int p : {4002, 7497}) {
    if (!port_free(p)) continue;
    auto d = std::make_unique<Demo>(p, more_gateway_args);
    if (d->gateway.ready()) return d;
  }
  return nullptr;
}

}  // namespace morvane::program_test

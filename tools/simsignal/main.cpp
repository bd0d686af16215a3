// morvane-simsignal: a simulated signal service on loopback. It speaks the
// link's protocol (welcome, heartbeats, signed signals; it records the
// program's acknowledgements), signs with a demo key of its own, and takes
// commands on a control port. `--send` is the matching one-line client (it
// also speaks to the simulated gateway's control port). See docs/simulator.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/demo_profile.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "common/time_util.h"
#include "line_server.h"
#include "support/signed_signal.h"
#include "support/ws_test_server.h"

using namespace morvane;

namespace {

// The demo's market clock: this machine's time moved by --clock-offset.
double g_clock_offset = 0.0;
double market_now() { return system_clock().now() + g_clock_offset; }

constexpr const char* USAGE =
    "usage: morvane-simsignal [--listen 127.0.0.1:PORT] [--control 127.0.0.1:PORT] [--key-file PATH]\n"
    "                         [--ready-file PATH] [--heartbeat SECONDS] [--clock-offset SECONDS]\n"
    "       morvane-simsignal --send 127.0.0.1:PORT COMMAND...\n"
    "       morvane-simsignal --market-offset\n"
    "  --listen      the service's WebSocket port (default 8765; 0 takes a free one)\n"
    "  --control     the control port: one command a line, one JSON answer a line\n"
    "  --key-file    the demo signing key: read when the file exists, else made and written (0600)\n"
    "  --ready-file  written once listening: {\"pid\", \"listen\", \"control\"}\n"
    "  --heartbeat   seconds between heartbeats (default 20)\n"
    "  --clock-offset  seconds added to this machine's time for signals and heartbeats (the demo's market clock)\n"
    "  --market-offset prints the clock offset that puts the demo's market in session now, and exits\n"
    "  --send        sends one command line to a control port and prints the answer\n"
    "control commands:\n"
    "  signal SYMBOL STRIKE C|P PRICE [STRATEGY] [QUANTITY]   a signed signal for today's expiry\n"
    "  acks                                                   the acknowledgements received\n"
    "  strategies ID[,ID...]                                  a strategies_updated push\n"
    "  drop                                                   closes the program's connection\n"
    "  status                                                 the connections served so far\n"
    "  help                                                   this list\n";

[[noreturn]] void usage(const std::string& why, int code = 2) {
  if (!why.empty()) std::fprintf(stderr, "morvane-simsignal: %s\n", why.c_str());
  std::fputs(USAGE, code == 0 ? stdout : stderr);
  std::exit(code);
}

int port_of(const std::string& flag, const std::string& v) {
  auto colon = v.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : v.substr(0, colon);
  std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") usage(flag + " takes a loopback address only: " + v);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) usage("bad port for " + flag + ": " + v);
  return static_cast<int>(p);
}

// One line to a loopback control port; prints the answer line.
int send_command(int port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "morvane-simsignal: nothing listens on 127.0.0.1:%d\n", port);
    return 1;
  }
  const std::string out = line + "\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    std::fprintf(stderr, "morvane-simsignal: send failed\n");
    return 1;
  }
  std::string answer;
  char buf[4096];
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::fputs(answer.c_str(), stdout);
  Json j = Json::parse(answer, nullptr, false);
  return j.is_object() && j.value("ok", false) ? 0 : 1;
}

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned v = rd() & 0xffu;
    out += digits[v >> 4];
    out += digits[v & 0xfu];
  }
  return out;
}

// The demo key of the file, or a new one written there (0600).
std::string demo_key(const std::string& path) {
  if (!path.empty()) {
    std::ifstream in(path);
    std::string key;
    if (in && std::getline(in, key)) {
      key = text::trim(key);
      if (app::is_demo_key(key)) return key;
    }
  }
  std::string key = std::string(app::DEMO_KEY_PREFIX) + random_hex(24);
  if (!path.empty()) {
    if (!atomic_write(path, key + "\n")) usage("cannot write " + path, 1);
    ::chmod(path.c_str(), 0600);
  }
  return key;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

Json answer(bool ok, const Json& body) {
  return ok ? Json{{"ok", true}, {"result", body}} : Json{{"ok", false}, {"error", body}};
}

class Service {
 public:
  Service(test::WsTestServer& server, std::string key) : _server(server), _key(std::move(key)) {}

  std::string handle(const std::string& line) {
    const auto w = words(line);
    if (w.empty()) return answer(false, "empty command").dump();
    const std::string& cmd = w[0];
    if (cmd == "help") return answer(true, USAGE).dump();
    if (cmd == "signal") return _signal(w).dump();
    if (cmd == "acks") {
      Json acks = Json::array();
      for (const auto& f : _server.received()) {
        Json m = Json::parse(f, nullptr, false);
        if (m.is_object() && m.value("type", "") == "ack") acks.push_back(m);
      }
      return answer(true, acks).dump();
    }
    if (cmd == "strategies" && w.size() == 2) {
      Json ids = Json::array();
      std::stringstream in(w[1]);
      std::string id;
      while (std::getline(in, id, ','))
        if (!id.empty()) ids.push_back(id);
      _server.send(Json{{"type", "strategies_updated"}, {"selected_strategies", ids}}.dump());
      return answer(true, ids).dump();
    }
    if (cmd == "status") return answer(true, Json{{"connections", _server.connection_count()}}).dump();
    if (cmd == "drop") {
      _server.close(1001, "dropped by the control port");
      return answer(true, "dropped").dump();
    }
    return answer(false, "unknown command (help lists them): " + cmd).dump();
  }

 private:
  Json _signal(const std::vector<std::string>& w) {
    if (w.size() < 5 || w.size() > 7) return answer(false, "signal SYMBOL STRIKE C|P PRICE [STRATEGY] [QUANTITY]");
    char* end = nullptr;
    const double strike = std::strtod(w[2].c_str(), &end);
    if (*end != '\0' || !std::isfinite(strike) || strike <= 0) return answer(false, "bad strike: " + w[2]);
    const std::string right = text::to_upper(w[3]);
    if (right != "C" && right != "P") return answer(false, "the right is C or P: " + w[3]);
    const double price = std::strtod(w[4].c_str(), &end);
    if (*end != '\0' || !std::isfinite(price) || price <= 0) return answer(false, "bad price: " + w[4]);
    long quantity = 1;
    if (w.size() == 7) {
      quantity = std::strtol(w[6].c_str(), &end, 10);
      if (*end != '\0' || quantity < 1) return answer(false, "bad quantity: " + w[6]);
    }
    const double now = market_now();
    std::string clock_text = timeutil::iso_utc(now).substr(11, 8);
    clock_text.erase(std::remove(clock_text.begin(), clock_text.end(), ':'), clock_text.end());
    const std::string id = "demo-" + clock_text + "-" + random_hex(4);
    Json overrides = {{"symbol", text::to_upper(w[1])},
                      {"strike", strike},
                      {"right", right},
                      {"entry_price", price},
                      {"strategy_id", w.size() >= 6 ? w[5] : std::string("demo")},
                      {"quantity", quantity},
                      {"sequence_no", ++_sequence}};
    Json s = test::signed_signal(id, now, timeutil::yyyymmdd(timeutil::in_market_zone(now)), _key, overrides);
    _server.send(Json{{"type", "signal"}, {"payload", s}}.dump());
    return answer(true, s);
  }

  test::WsTestServer& _server;
  std::string _key;
  long _sequence = 0;
};

}  // namespace

int main(int argc, char** argv) {
  mark_main_thread();
  int listen = 8765, control = -1;
  double heartbeat = 20.0;
  std::string key_file, ready_file;
  for (int i = 1; i < argc; ++i) {
    std::string f = argv[i];
    if (f == "--help" || f == "-h") usage("", 0);
    if (f == "--market-offset") {
      std::printf("%.0f\n", app::demo_market_offset(system_clock().now()));
      return 0;
    }
    if (f == "--send") {
      if (i + 2 >= argc) usage("--send takes a port and a command");
      const int port = port_of(f, argv[i + 1]);
      std::string line;
      for (int k = i + 2; k < argc; ++k) line += (line.empty() ? "" : " ") + std::string(argv[k]);
      return send_command(port, line);
    }
    if (i + 1 >= argc) usage("missing value for " + f);
    std::string v = argv[++i];
    if (f == "--listen") {
      listen = port_of(f, v);
    } else if (f == "--control") {
      control = port_of(f, v);
    } else if (f == "--key-file") {
      key_file = v;
    } else if (f == "--ready-file") {
      ready_file = v;
    } else if (f == "--clock-offset") {
      char* end = nullptr;
      g_clock_offset = std::strtod(v.c_str(), &end);
      if (*end != '\0' || !std::isfinite(g_clock_offset) || std::fabs(g_clock_offset) > app::DEMO_MAX_CLOCK_OFFSET)
        usage("--clock-offset takes seconds within 14 days");
    } else if (f == "--heartbeat") {
      heartbeat = std::strtod(v.c_str(), nullptr);
      if (!(heartbeat > 0)) usage("--heartbeat takes seconds above 0");
    } else {
      usage("unknown option " + f);
    }
  }

  if (!tools::install_stop_signals()) return 1;

  const std::string key = demo_key(key_file);
  QCoreApplication qt(argc, argv);
  test::WsTestServer server(std::nullopt, listen);
  if (server.port() == 0) {
    std::fprintf(stderr, "morvane-simsignal: cannot listen on 127.0.0.1:%d\n", listen);
    return 1;
  }
  server.set_greeting({Json{{"type", "welcome"}, {"server_time", timeutil::iso_utc(market_now())}}.dump()});
  Service service(server, key);
  tools::LineServer control_server("simsignal-ctl", [&service](const std::string& line) { return service.handle(line); });
  Json ready = {{"pid", static_cast<long>(::getpid())}, {"listen", Json::array({server.port()})}};
  if (control >= 0) {
    const int bound = control_server.listen(control);
    if (bound == 0) {
      std::fprintf(stderr, "morvane-simsignal: cannot listen for control on 127.0.0.1:%d\n", control);
      return 1;
    }
    ready["control"] = bound;
  }

  // Heartbeats keep the program's link fresh.
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread beats = start_thread("simsignal-beat", [&] {
    std::unique_lock<std::mutex> lk(m);
    while (!cv.wait_for(lk, std::chrono::duration<double>(heartbeat), [&] { return stop; }))
      server.send(Json{{"type", "heartbeat"}, {"ts", market_now()}}.dump());
  });

  const std::string ready_text = ready.dump();
  std::printf("morvane-simsignal ready %s\n", ready_text.c_str());
  std::fflush(stdout);
  int code = 0;
  if (!ready_file.empty() && !atomic_write(ready_file, ready_text + "\n")) {
    std::fprintf(stderr, "morvane-simsignal: cannot write %s\n", ready_file.c_str());
    code = 1;
  } else {
    tools::wait_for_stop();
  }
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  cv.notify_all();
  beats.join();
  control_server.stop();
  return code;
}

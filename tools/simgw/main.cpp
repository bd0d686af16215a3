// morvane-simgw: a simulated broker gateway on loopback. It serves one
// SimExchange over the broker's wire protocol and takes JSON commands on a
// control port. See docs/simulator.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker/real_rate_clock.h"
#include "broker/sim_control.h"
#include "broker/sim_exchange.h"
#include "broker/sim_gateway.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/threads.h"
#include "line_server.h"

using namespace morvane;
using namespace morvane::broker;

namespace {

// control stays -1 when no control port is wanted, since 0 is a valid request for a free port.
// has_start tells a given epoch of 0 from none given.
struct Args {
  std::vector<int> listen;
  std::vector<std::pair<std::string, double>> accounts;
  std::string market = "walk";
  unsigned seed = 1;
  double start = 0.0;
  bool has_start = false;
  GatewayOptions gateway;
  SimOptions sim;
  int control = -1;
  std::string ready_file;
  double walk_interval = 1.0;
};

constexpr const char* USAGE =
    "usage: morvane-simgw [--listen 127.0.0.1:PORT]... [--accounts ID=CASH,...] [--market walk|still]\n"
    "       [--seed N] [--start EPOCH] [--min-version N] [--max-version N] [--control 127.0.0.1:PORT]\n"
    "       [--ready-file PATH] [--opening-timeout S] [--connect-latency S] [--request-latency S]\n"
    "       [--order-latency S] [--cancel-latency S] [--market-data-latency S] [--position-lag S]\n"
    "       [--fill-lot N] [--fill-interval S] [--walk-interval S] [--live-data 0|1]\n"
    "       [--help]\n";

// A bad command line: what is wrong, the usage, exit 2.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "morvane-simgw: %s\n%s", why.c_str(), USAGE);
  std::exit(2);
}

// Asked for: the usage on standard output, exit 0.
[[noreturn]] void help() {
  std::fputs(USAGE, stdout);
  std::exit(0);
}

double number(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v.c_str(), &end);
  // strtod accepts "inf" and "nan" and stops at the first character it can't use, so "5x" is
  // refused by the end check and the others by isfinite. errno is cleared first because success
  // leaves an old value standing.
  if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(d)) usage("bad number for " + flag + ": " + v);
  return d;
}

int port_of(const std::string& flag, const std::string& v) {
  auto colon = v.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : v.substr(0, colon);
  std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") usage(flag + " takes a loopback address only: " + v);
  double p = number(flag, port);
  // The port goes through number(), so "4002.5" parses and has to be refused by the floor test. 0
  // passes and takes a free port.
  if (p < 0 || p > 65535 || p != std::floor(p)) usage("bad port for " + flag + ": " + v);
  return static_cast<int>(p);
}

Args parse(int argc, char** argv) {
  Args a;
  // The values point into a, so the shared branch below can store and check any of these options
  // by name. All of them, --fill-lot included, must be 0 or more.
  std::map<std::string, double*> seconds = {
      {"--connect-latency", &a.sim.connect_latency},   {"--request-latency", &a.sim.request_latency},
      {"--order-latency", &a.sim.order_latency},       {"--cancel-latency", &a.sim.cancel_latency},
      {"--market-data-latency", &a.sim.market_data_latency}, {"--position-lag", &a.sim.position_lag},
      {"--fill-lot", &a.sim.fill_lot},                 {"--fill-interval", &a.sim.fill_interval},
      {"--opening-timeout", &a.gateway.opening_timeout}, {"--walk-interval", &a.walk_interval}};
  for (int i = 1; i < argc; ++i) {
    std::string f = argv[i];
    if (f == "--help" || f == "-h") help();
    if (i + 1 >= argc) usage("missing value for " + f);
    std::string v = argv[++i];
    if (f == "--listen") {
      a.listen.push_back(port_of(f, v));
    } else if (f == "--accounts") {
      std::size_t start = 0;
      // "A=1000,B=250" gives A with 1000, then B with 250. A comma at the end adds nothing, but an
      // empty item between two commas has no '=' and is refused.
      while (start < v.size()) {
        auto comma = v.find(',', start);
        std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) usage("bad account: " + item);
        a.accounts.emplace_back(item.substr(0, eq), number(f, item.substr(eq + 1)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (f == "--market") {
      if (v != "walk" && v != "still") usage("--market is walk or still");
      a.market = v;
    } else if (f == "--seed") {
      a.seed = static_cast<unsigned>(number(f, v));
    } else if (f == "--start") {
      a.start = number(f, v);
      a.has_start = true;
    } else if (f == "--min-version") {
      a.gateway.min_version = static_cast<int>(number(f, v));
    } else if (f == "--max-version") {
      a.gateway.max_version = static_cast<int>(number(f, v));
    } else if (f == "--control") {
      a.control = port_of(f, v);
    } else if (f == "--ready-file") {
      a.ready_file = v;
    } else if (f == "--live-data") {
      a.sim.live_data_entitled = number(f, v) != 0;
    } else if (auto it = seconds.find(f); it != seconds.end()) {
      *it->second = number(f, v);
      if (*it->second < 0) usage(f + " must not be negative");
    } else {
      usage("unknown option " + f);
    }
  }
  // Filled in only now, so a --listen replaces the default port and isn't added to it.
  if (a.listen.empty()) a.listen.push_back(4002);
  if (a.gateway.min_version < wire::MIN_SERVER_VERSION || a.gateway.max_version > wire::TARGET_SERVER_VERSION ||
      a.gateway.min_version > a.gateway.max_version)
    usage("versions must lie within " + std::to_string(wire::MIN_SERVER_VERSION) + ".." +
          std::to_string(wire::TARGET_SERVER_VERSION));
  return a;
}

// Moves the underlyings on a random walk, on the exchange's clock.
class MarketWalk {
 public:
  MarketWalk(SimExchange& ex, unsigned seed, double interval) : _ex(ex), _rng(seed), _interval(interval) {}
  ~MarketWalk() { stop(); }
  void start() {
    _thread = start_thread("simgw-market", [this] { loop(); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(_m);
      // Set under the mutex: otherwise the loop could test _stop, miss the notify and sleep a
      // whole interval more.
      _stop = true;
    }
    _cv.notify_all();
    // With a still market start() is never called and there is no thread to join.
    if (_thread.joinable()) _thread.join();
  }

 private:
  void loop() {
    static const char* symbols[] = {"SPX", "SPY", "QQQ", "IWM", "AAPL", "MSFT", "TSLA", "NVDA"};
    std::normal_distribution<double> step(0.0, 1.0);
    Clock& clock = _ex.clock();
    while (true) {
      {
        std::unique_lock<std::mutex> lk(_m);
        // The lock is held for the wait alone, so stop() can set its flag without waiting for a
        // round of price changes.
        if (clock.wait_for(lk, _cv, _interval, [this] { return _stop; })) return;
      }
      for (const char* s : symbols) {
        // Each step starts from the exchange's present price, so one set by other means is where
        // the walk goes on. 252 days of 6.5 hours are 5,896,800 seconds, whose root is about 2428,
        // so one standard deviation is 0.15 / 2428, or 0.0000618, for one second: about 0.31 on a
        // price of 5000, and twice that at a 4 second interval. The exponential keeps the
        // unrounded result above zero.
        double p = _ex.underlying_price(s);
        if (!(p > 0)) continue;
        // About 15 % a year at one step a second.
        double moved = p * std::exp(0.15 / std::sqrt(252.0 * 6.5 * 3600.0) * std::sqrt(_interval) * step(_rng));
        _ex.set_underlying_price(s, std::round(moved * 100.0) / 100.0);
      }
    }
  }

  SimExchange& _ex;
  std::mt19937 _rng;
  double _interval;
  std::mutex _m;
  std::condition_variable _cv;
  bool _stop = false;
  std::thread _thread;
};

}  // namespace

int main(int argc, char** argv) {
  mark_main_thread();
  Args args = parse(argc, argv);
  log::add_handler(log::make_console_handler());

  if (!tools::install_stop_signals()) return 1;

  // The order of declaration matters: the exchange takes the clock, the gateway the exchange, and
  // the control handler both exchange and gateway, so leaving main() at any return below destroys
  // the users before what they use.
  RealRateClock clock(args.has_start ? args.start : system_clock().now());
  SimExchange exchange(clock, args.sim);
  for (const auto& [id, cash] : args.accounts) exchange.add_account(id, cash);

  SimGateway gateway(exchange, args.gateway);
  Json ready = Json::object();
  ready["pid"] = static_cast<long>(::getpid());
  ready["listen"] = Json::array();
  for (int p : args.listen) {
    int bound = gateway.listen("127.0.0.1", p);
    if (bound == 0) {
      std::fprintf(stderr, "morvane-simgw: cannot listen on 127.0.0.1:%d\n", p);
      return 1;
    }
    // For port 0 the number really bound goes into the ready text, which is how a caller learns
    // it.
    ready["listen"].push_back(bound);
  }
  SimControl control(exchange, &gateway);
  // The lambda holds control by reference and runs on the server's thread; that thread starts in
  // listen().
  tools::LineServer control_server("simgw-control", [&control](const std::string& line) { return control.handle_line(line); });
  if (args.control >= 0) {
    int bound = control_server.listen(args.control);
    if (bound == 0) {
      std::fprintf(stderr, "morvane-simgw: cannot listen for control on 127.0.0.1:%d\n", args.control);
      return 1;
    }
    ready["control"] = bound;
  }
  gateway.start();
  MarketWalk walk(exchange, args.seed, args.walk_interval);
  if (args.market == "walk") walk.start();

  ready["min_version"] = args.gateway.min_version;
  ready["max_version"] = args.gateway.max_version;
  std::string ready_text = ready.dump();
  std::printf("morvane-simgw ready %s\n", ready_text.c_str());
  // Output to a pipe or file is buffered in full, so without the flush a parent process could wait
  // for this line until exit.
  std::fflush(stdout);
  if (!args.ready_file.empty() && !atomic_write(args.ready_file, ready_text + "\n")) {
    std::fprintf(stderr, "morvane-simgw: cannot write %s\n", args.ready_file.c_str());
    // The destructors of the walk and the control server stop their threads on this way out.
    return 1;
  }

  tools::wait_for_stop();
  // The walk and the control thread both reach into the exchange, and commands may reach the
  // gateway, so these threads end before the gateway is stopped.
  walk.stop();
  control_server.stop();
  gateway.stop();
  log::flush_all();
  return 0;
}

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
#include "signals/strategy_selection.h"
#include "support/signed_signal.h"
#include "support/ws_test_server.h"

using namespace morvane;

namespace {

// The demo's market clock: this machine's time moved by --clock-offset.
double g_clock_offset = 0.0;
// Signals, their expiry date, the welcome and the heartbeats all take their time from here, so
// they agree on one shifted day. The offset is set while the options are read, before any thread
// starts, and needs no lock.
double market_now() { return system_clock().now() + g_clock_offset; }
// The simulated gateway's control port, for signals priced from its market.
int g_gateway_control = -1;

// The strategies the service offers (those the program's settings list), the
// first the one its signals carry until the user selects others.
const std::vector<std::string> OFFERED_STRATEGIES = {"alpha_1", "alpha_2", "alpha_3", "alpha_4",
                                                     "alpha_5", "alpha_6", "alpha_7"};

constexpr const char* USAGE =
    "usage: morvane-simsignal [--listen 127.0.0.1:PORT] [--control 127.0.0.1:PORT] [--key-file PATH]\n"
    "                         [--ready-file PATH] [--heartbeat SECONDS] [--clock-offset SECONDS]\n"
    "                         [--gateway-control 127.0.0.1:PORT]\n"
    "       morvane-simsignal --send 127.0.0.1:PORT COMMAND...\n"
    "       morvane-simsignal --market-offset [--as-closed]\n"
    "  --listen      the service's WebSocket port (default 8765; 0 takes a free one)\n"
    "  --control     the control port: one command a line, one JSON answer a line\n"
    "  --key-file    the demo signing key: read when the file exists, else made and written (0600)\n"
    "  --ready-file  written once listening: {\"pid\", \"listen\", \"control\"}\n"
    "  --heartbeat   seconds between heartbeats (default 20)\n"
    "  --clock-offset  seconds added to this machine's time for signals and heartbeats (the demo's market clock)\n"
    "  --gateway-control  the simulated gateway's control port: a signal priced `market` takes its quote\n"
    "  --market-offset prints the clock offset that puts the demo's market in session now, and exits;\n"
    "                  with --as-closed the offset of a closed market (the weekday before's 11:00) at any hour\n"
    "  --send        sends one command line to a control port and prints the answer\n"
    "control commands:\n"
    "  signal SYMBOL STRIKE C|P PRICE|market [STRATEGY] [QUANTITY]\n"
    "                                                         a signed signal for today's expiry; `market`\n"
    "                                                         prices it a little above the gateway's ask\n"
    "  acks                                                   the acknowledgements received\n"
    "  strategies [ID[,ID...]]                                the offered and selected strategies; with ids\n"
    "                                                         a strategies_updated push\n"
    "  drop                                                   closes the program's connection\n"
    "  status                                                 the connections served so far\n"
    "  help                                                   this list\n";

Json answer_error(const std::string& why) { return Json{{"ok", false}, {"error", why}}; }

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
  // --send runs before SIGPIPE is ignored, so without MSG_NOSIGNAL a server that hung up would
  // kill the process.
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
  // With exceptions turned off a broken or empty answer parses to something that is no object, so
  // the exit code is 0 only for a JSON object whose ok is true.
  Json j = Json::parse(answer, nullptr, false);
  return j.is_object() && j.value("ok", false) ? 0 : 1;
}

// One JSON command to the gateway's control port; its answer, or why there is none.
Json gateway_command(const Json& command) {
  if (g_gateway_control < 0) return answer_error("no --gateway-control: give the signal a price");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Each read waits at most 10 seconds. This runs on the control port's thread, so a gateway that
  // never answers would otherwise hold up every later command.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(g_gateway_control));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return answer_error("the gateway's control port 127.0.0.1:" + std::to_string(g_gateway_control) + " does not answer");
  }
  const std::string out = command.dump() + "\n";
  std::string line;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
    char buf[4096];
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  Json j = Json::parse(line, nullptr, false);
  // The gateway's own refusal is an object too and goes to the caller unchanged, so callers must
  // look at ok.
  return j.is_object() ? j : answer_error("no answer from the gateway's control port");
}

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 24 bytes make 48
    // characters.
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
    // Only the first line counts, trimmed. When it isn't a demo key, control falls through: a new
    // key is made and takes the place of the file's content.
    if (in && std::getline(in, key)) {
      key = text::trim(key);
      if (app::is_demo_key(key)) return key;
    }
  }
  // Without a path the key lives only as long as this run; with one, the next start reads it back
  // and signs with the same key.
  std::string key = std::string(app::DEMO_KEY_PREFIX) + random_hex(24);
  if (!path.empty()) {
    if (!atomic_write(path, key + "\n")) usage("cannot write " + path, 1);
    ::chmod(path.c_str(), 0600);
  }
  return key;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  // Any run of blanks separates words and there is no quoting, so no argument can hold a space.
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

Json answer(bool ok, const Json& body) {
  return ok ? Json{{"ok", true}, {"result", body}} : Json{{"ok", false}, {"error", body}};
}

// Rounds a price up onto the index options' grid (0.05 below 3.00, 0.10 from 3.00).
double up_to_tick(double price) {
  // 2.91 is 58.2 ticks of 0.05, goes up to 59 and gives 2.95; 3.01 is 30.1 ticks of 0.10 and gives
  // 3.10. Taking off 1e-9 keeps a price already on the grid from going up a tick when the division
  // lands a hair above a whole number. The last rounding to cents removes what the multiplication
  // leaves behind. 2.96 becomes 3.00, which lies on both grids.
  const double tick = price < 3.0 ? 0.05 : 0.10;
  return std::round(std::ceil(price / tick - 1e-9) * tick * 100.0) / 100.0;
}

// Answers two callers: the control port's thread through handle() and the WebSocket server through
// http(). Both use _selected, so _m guards it, and the lock is released before anything is sent.
// Signals and strategy changes go out through _server.
class Service {
 public:
  explicit Service(std::string key) : _key(std::move(key)) {}
  // The server's constructor takes a callback into this object, so the pointer has to follow
  // later. main() sets it before the control port opens, as commands use _server directly.
  void attach(test::WsTestServer& server) { _server = &server; }

  std::string handle(const std::string& line) {
    const auto w = words(line);
    // The line server drops empty lines itself, but a line of blanks gets here and yields no
    // words.
    if (w.empty()) return answer(false, "empty command").dump();
    const std::string& cmd = w[0];
    if (cmd == "help") return answer(true, USAGE).dump();
    if (cmd == "signal") return _signal(w).dump();
    if (cmd == "acks") {
      Json acks = Json::array();
      for (const auto& f : _server->received()) {
        Json m = Json::parse(f, nullptr, false);
        if (m.is_object() && m.value("type", "") == "ack") acks.push_back(m);
      }
      return answer(true, acks).dump();
    }
    if (cmd == "strategies" && w.size() == 1) {
      std::lock_guard<std::mutex> g(_m);
      return answer(true, Json{{"offered", OFFERED_STRATEGIES}, {"selected", _selected}}).dump();
    }
    // Sends the ids as typed, without looking them up in the offered list, and leaves _selected
    // alone: the default strategy of later signals changes only through http(). "a,,b" gives a and
    // b, but "a, b" makes three words with the command and ends as unknown.
    if (cmd == "strategies" && w.size() == 2) {
      Json ids = Json::array();
      std::stringstream in(w[1]);
      std::string id;
      while (std::getline(in, id, ','))
        if (!id.empty()) ids.push_back(id);
      _server->send(Json{{"type", "strategies_updated"}, {"selected_strategies", ids}}.dump());
      return answer(true, ids).dump();
    }
    if (cmd == "status") return answer(true, Json{{"connections", _server->connection_count()}}).dump();
    if (cmd == "drop") {
      _server->close(1001, "dropped by the control port");
      return answer(true, "dropped").dump();
    }
    return answer(false, "unknown command (help lists them): " + cmd).dump();
  }

  // The service's API beside its link: the strategy selection.
  test::WsTestServer::HttpReply http(const test::WsTestServer::HttpRequest& req) {
    auto reply = [](int status, const Json& body) { return test::WsTestServer::HttpReply{status, body.dump()}; };
    if (req.path != STRATEGY_SELECT_PATH) return reply(404, Json{{"detail", "Not Found"}});
    if (req.method != "POST") return reply(405, Json{{"detail", "Method Not Allowed"}});
    const std::string bearer = "Bearer ";
    if (req.authorization.rfind(bearer, 0) != 0 || text::trim(req.authorization.substr(bearer.size())).empty())
      return reply(401, Json{{"detail", "Missing or invalid device token"}});
    const Json body = Json::parse(req.body, nullptr, false);
    // is_object() and contains() come first because reading a missing key of a const Json is not
    // allowed.
    if (!body.is_object() || !body.contains("selected_strategies") || !body["selected_strategies"].is_array())
      return reply(400, Json{{"detail", "selected_strategies must be a list of strategy ids"}});
    // Collected apart and stored only when all ids have passed, so a refused request leaves the
    // earlier selection as it was. Duplicates fall out and order stays: alpha_2, alpha_1, alpha_2
    // becomes alpha_2, alpha_1, and alpha_2 is then what signals carry by default.
    std::vector<std::string> selected;
    for (const auto& id : body["selected_strategies"]) {
      if (!id.is_string() ||
          std::find(OFFERED_STRATEGIES.begin(), OFFERED_STRATEGIES.end(), id.get<std::string>()) == OFFERED_STRATEGIES.end())
        return reply(400, Json{{"detail", "Unknown strategy: " + (id.is_string() ? id.get<std::string>() : id.dump())}});
      if (std::find(selected.begin(), selected.end(), id.get<std::string>()) == selected.end()) selected.push_back(id);
    }
    if (selected.empty()) return reply(400, Json{{"detail", "Select at least one strategy"}});
    {
      std::lock_guard<std::mutex> g(_m);
      _selected = selected;
    }
    // As the service does: the link confirms the selection too.
    _server->send(Json{{"type", "strategies_updated"}, {"selected_strategies", selected}}.dump());
    return reply(200, Json{{"status", "ok"}, {"selected_strategies", selected}});
  }

 private:
  // The gateway's quote of the option: a limit a few ticks above its ask, so
  // the entry fills while the market walks on.
  Json _market_price(const std::string& symbol, double strike, const std::string& right, const std::string& expiry) {
    // Two questions: the first finds the contract and its con_id, the second the quote for that
    // id. SPXW is sent as the symbol SPX with SPXW as trading class; any other symbol serves as
    // both. A refusal of either goes back as it came.
    const Json option = gateway_command({{"cmd", "option"},
                                         {"symbol", symbol == "SPXW" ? "SPX" : symbol},
                                         {"expiry", expiry},
                                         {"strike", strike},
                                         {"right", right},
                                         {"trading_class", symbol}});
    if (!option.value("ok", false)) return option;
    const Json quote = gateway_command({{"cmd", "quote"}, {"con_id", option["result"]["con_id"]}});
    if (!quote.value("ok", false)) return quote;
    const Json& q = quote["result"];
    if (!q.contains("ask") || !q["ask"].is_number() || !(q["ask"].get<double>() > 0))
      return answer_error("the gateway quotes no ask for " + symbol + " " + text::fixed(strike, 0) + right);
    const double ask = q["ask"].get<double>();
    // An ask of 2.00 gives 2.00 * 1.05 + 0.01 = 2.11 and goes up to 2.15; 10.00 gives 10.51 and
    // then 10.60; 0.05 gives 0.0625 and then 0.10.
    return answer(true, Json{{"bid", q.value("bid", Json())}, {"ask", ask}, {"price", up_to_tick(ask * 1.05 + 0.01)}});
  }

  Json _signal(const std::vector<std::string>& w) {
    // w[0] is the command itself, so four to six arguments are allowed. They go by position: a
    // quantity can be given only after a strategy.
    if (w.size() < 5 || w.size() > 7)
      return answer(false, "signal SYMBOL STRIKE C|P PRICE|market [STRATEGY] [QUANTITY]");
    char* end = nullptr;
    const double strike = std::strtod(w[2].c_str(), &end);
    if (*end != '\0' || !std::isfinite(strike) || strike <= 0) return answer(false, "bad strike: " + w[2]);
    const std::string right = text::to_upper(w[3]);
    if (right != "C" && right != "P") return answer(false, "the right is C or P: " + w[3]);
    const std::string symbol = text::to_upper(w[1]);
    const double now = market_now();
    const std::string expiry = timeutil::yyyymmdd(timeutil::in_market_zone(now));
    double price = 0;
    // Stays null for a typed price; the end of this function tells by that whether to add the
    // quote to the answer.
    Json market;
    if (text::to_lower(w[4]) == "market") {
      market = _market_price(symbol, strike, right, expiry);
      if (!market.value("ok", false)) return market;
      market = market["result"];
      price = market["price"].get<double>();
    } else {
      price = std::strtod(w[4].c_str(), &end);
      if (*end != '\0' || !std::isfinite(price) || price <= 0) return answer(false, "bad price: " + w[4]);
    }
    long quantity = 1;
    if (w.size() == 7) {
      quantity = std::strtol(w[6].c_str(), &end, 10);
      if (*end != '\0' || quantity < 1) return answer(false, "bad quantity: " + w[6]);
    }
    // Three sources, and the last one that applies wins: the first offered strategy, the first one
    // selected, then the sixth word as typed. The lock covers only the copy.
    std::string strategy = OFFERED_STRATEGIES.front();
    {
      std::lock_guard<std::mutex> g(_m);
      if (!_selected.empty()) strategy = _selected.front();
    }
    if (w.size() >= 6) strategy = w[5];
    // Characters 11 to 18 of the ISO time are hh:mm:ss; without the colons 15:30:45 ends the id as
    // 153045.
    std::string clock_text = timeutil::iso_utc(now).substr(11, 8);
    clock_text.erase(std::remove(clock_text.begin(), clock_text.end(), ':'), clock_text.end());
    // The program shows the first 8 characters of an id: random ones, so two
    // signals never read alike.
    const std::string id = random_hex(4) + "-demo-" + clock_text;
    // The number rises only here, after every check, so a refused command leaves no gap; the first
    // signal of a run has number 1.
    Json overrides = {{"symbol", symbol},
                      {"strike", strike},
                      {"right", right},
                      {"entry_price", price},
                      {"strategy_id", strategy},
                      {"quantity", quantity},
                      {"sequence_no", ++_sequence}};
    Json s = test::signed_signal(id, now, expiry, _key, overrides);
    // The signed payload goes out and comes back in the answer. An ok says it was handed to the
    // server; whether the program took it shows in acks.
    _server->send(Json{{"type", "signal"}, {"payload", s}}.dump());
    if (!market.is_null()) return Json{{"ok", true}, {"result", s}, {"market", market}};
    return answer(true, s);
  }

  test::WsTestServer* _server = nullptr;
  std::string _key;
  std::atomic<long> _sequence{0};
  std::mutex _m;
  // Empty until the first selection through http(), which refuses an empty list, so it is never
  // empty again.
  std::vector<std::string> _selected;
};

}  // namespace

int main(int argc, char** argv) {
  mark_main_thread();
  int listen = 8765, control = -1;
  double heartbeat = 20.0;
  std::string key_file, ready_file;
  // --help, --market-offset and --send act as soon as they are met and end the program, so later
  // options are not read.
  for (int i = 1; i < argc; ++i) {
    std::string f = argv[i];
    if (f == "--help" || f == "-h") usage("", 0);
    if (f == "--market-offset") {
      const bool as_closed = i + 1 < argc && std::string(argv[i + 1]) == "--as-closed";
      std::printf("%.0f\n", app::demo_market_offset(system_clock().now(), as_closed));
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
    } else if (f == "--gateway-control") {
      g_gateway_control = port_of(f, v);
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
      // Text that is no number reads as 0 and is refused here; the negated test also catches NaN.
      if (!(heartbeat > 0)) usage("--heartbeat takes seconds above 0");
    } else {
      usage("unknown option " + f);
    }
  }

  // Done before the key, the ports and the threads, so that a SIGTERM during the start waits in
  // the pipe and ends the program once it is up.
  if (!tools::install_stop_signals()) return 1;

  const std::string key = demo_key(key_file);
  QCoreApplication qt(argc, argv);
  Service service(key);
  // service is declared first because the callback holds it by reference and the server must be
  // gone before it.
  test::WsTestServer server(std::nullopt, listen, [&service](const test::WsTestServer::HttpRequest& r) { return service.http(r); });
  if (server.port() == 0) {
    std::fprintf(stderr, "morvane-simsignal: cannot listen on 127.0.0.1:%d\n", listen);
    return 1;
  }
  service.attach(server);
  server.set_greeting({Json{{"type", "welcome"}, {"server_time", timeutil::iso_utc(market_now())}}.dump()});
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
  // The thread holds m, cv, stop and server by reference, so main() must join it before any of
  // them goes out of scope. From here on there is no early return.
  std::thread beats = start_thread("simsignal-beat", [&] {
    std::unique_lock<std::mutex> lk(m);
    // wait_for() is false when the time runs out without a stop and true on a stop, so the first
    // beat comes one full interval after the start.
    while (!cv.wait_for(lk, std::chrono::duration<double>(heartbeat), [&] { return stop; }))
      server.send(Json{{"type", "heartbeat"}, {"ts", market_now()}}.dump());
  });

  const std::string ready_text = ready.dump();
  std::printf("morvane-simsignal ready %s\n", ready_text.c_str());
  std::fflush(stdout);
  int code = 0;
  if (!ready_file.empty() && !atomic_write(ready_file, ready_text + "\n")) {
    std::fprintf(stderr, "morvane-simsignal: cannot write %s\n", ready_file.c_str());
    // No return here: destroying a std::thread that is still joinable ends the process through
    // std::terminate.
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
  // The beat thread and the control thread both call the server, so both end before it is
  // destroyed on leaving main().
  control_server.stop();
  return code;
}

#pragma once
// Runs the morvane-simgw program (or morvane-simsignal, which takes the same
// --listen, --control and --ready-file) for a test: on free loopback ports
// (the program binds port 0 and names the ports in its ready file), with a
// control channel, ended by SIGTERM when the object goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/wait_until.h"

extern char** environ;

namespace morvane::test {

class SimGatewayProcess {
 public:
  // `program` is the path of morvane-simgw; `args` are added to
  // --listen 127.0.0.1:0 --control 127.0.0.1:0 --ready-file ... and `base`
  // (the gateway's still market unless given).
  SimGatewayProcess(const std::string& program, std::vector<std::string> args = {}, int listen_count = 1,
                    std::vector<std::string> base = {"--market", "still"}) {
    char tmpl[] = "/tmp/morvane-simgw-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    if (!dir) return;
    _dir = dir;
    std::string ready = _dir + "/ready.json";
    std::vector<std::string> argv{program};
    for (int i = 0; i < listen_count; ++i) {
      argv.push_back("--listen");
      argv.push_back("127.0.0.1:0");
    }
    for (std::string a : {"--control", "127.0.0.1:0", "--ready-file", ready.c_str()}) argv.push_back(a);
    argv.insert(argv.end(), base.begin(), base.end());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = _dir + "/output.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&_pid, program.c_str(), &fa, nullptr, cargv.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (_pid <= 0) return;
    wait_until([&] { return std::filesystem::exists(ready) || !running(); }, std::chrono::milliseconds(30000));
    std::ifstream in(ready);
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      _ready = Json::parse(ss.str());
    } catch (...) {
      _ready = Json();
    }
  }

  ~SimGatewayProcess() {
    stop();
    if (_control_fd >= 0) ::close(_control_fd);
    if (!_dir.empty()) std::filesystem::remove_all(_dir);
  }

  bool ready() const { return _ready.is_object() && _ready.contains("listen"); }
  int port(std::size_t i = 0) const { return ready() ? _ready["listen"].at(i).get<int>() : 0; }
  int control_port() const { return ready() ? _ready.value("control", 0) : 0; }
  const std::string& folder() const { return _dir; }
  std::string output() const {
    std::ifstream in(_dir + "/output.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // One command over the control channel; {"ok": false, "error": ...} when
  // the channel fails.
  Json control(const Json& command) { return control_line(command.dump()); }
  // The same with the command line as it stands ("signal SPXW 5850 C 2.10").
  Json control_line(const std::string& command) {
    if (_control_fd < 0) {
      _control_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(control_port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(_control_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(_control_fd);
        _control_fd = -1;
        return Json{{"ok", false}, {"error", "control channel unreachable"}};
      }
    }
    std::string line = command + "\n";
    if (::send(_control_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return Json{{"ok", false}, {"error", "control channel write failed"}};
    while (true) {
      auto nl = _pending.find('\n');
      if (nl != std::string::npos) {
        std::string answer = _pending.substr(0, nl);
        _pending.erase(0, nl + 1);
        return Json::parse(answer);
      }
      char buf[65536];
      ssize_t n = ::recv(_control_fd, buf, sizeof buf, 0);
      if (n <= 0) return Json{{"ok", false}, {"error", "control channel closed"}};
      _pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool running() {
    if (_pid <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(_pid, &st, WNOHANG);
    if (r == _pid) {
      _status = st;
      _pid = -1;
      return false;
    }
    return true;
  }

  // SIGTERM, then the exit code (-1 when it did not end or died by a signal).
  int stop() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      wait_until([&] { return !running(); }, std::chrono::milliseconds(20000));
      if (_pid > 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &_status, 0);
        _pid = -1;
        return -1;
      }
    }
    return WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
  }

 private:
  pid_t _pid = -1;
  int _status = 0;
  std::string _dir;
  Json _ready;
  int _control_fd = -1;
  std::string _pending;
};

}  // namespace morvane::test

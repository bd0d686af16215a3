// A stand-in for the application process in supervisor tests. Its n-th run
// (counted in the journal file) follows the n-th entry of --plan:
//   CODE:MS:HEARTBEAT   exit with CODE (or "sigN": die by signal N) after MS ms
// where HEARTBEAT is what it writes first: none, empty, garbage, or ageN (the
// time --now minus N seconds). Each run appends one journal line:
//   run=N pid=P own_group=0|1 heartbeat_present=0|1 args=A B C
// --ignore-term makes it ignore SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
std::string arg_value(int argc, char** argv, const std::string& name) {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return {};
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  std::string journal = arg_value(argc, argv, "journal");
  std::string hb_path = arg_value(argc, argv, "heartbeat-path");
  long long now = std::atoll(arg_value(argc, argv, "now").c_str());
  auto plan = split(arg_value(argc, argv, "plan"), ',');
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--ignore-term") ::signal(SIGTERM, SIG_IGN);

  int run = 0;
  {
    std::ifstream in(journal);
    std::string line;
    while (std::getline(in, line)) ++run;
  }
  bool hb_present = std::ifstream(hb_path).good();
  {
    std::ofstream out(journal, std::ios::app);
    out << "run=" << run << " pid=" << ::getpid() << " own_group=" << (::getpgrp() == ::getpid())
        << " heartbeat_present=" << hb_present << " args=";
    for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
    out << "\n";
  }
  if (run >= static_cast<int>(plan.size())) return 0;
  auto entry = split(plan[static_cast<std::size_t>(run)], ':');
  std::string code = entry.size() > 0 ? entry[0] : "0";
  int ms = entry.size() > 1 ? std::atoi(entry[1].c_str()) : 0;
  std::string hb = entry.size() > 2 ? entry[2] : "none";

  if (hb != "none") {
    std::ofstream out(hb_path, std::ios::trunc);
    if (hb == "garbage") out << "not a number";
    if (hb.rfind("age", 0) == 0) out << (now - std::atoll(hb.c_str() + 3));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (code.rfind("sig", 0) == 0) {
    ::signal(std::atoi(code.c_str() + 3), SIG_DFL);
    ::raise(std::atoi(code.c_str() + 3));
  }
  return std::atoi(code.c_str());
}

#pragma once
// The primary broker bridge over the simulated exchange: a real settings
// store on a fresh folder, probe clients (see probe_client.h) and counters
// of the bridge's callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ib_bridge.h"
#include "foundation/settings.h"
#include "support/fake_secret_store.h"
#include "support/probe_client.h"
#include "support/scoped_log_level.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane::test {

struct Rejection {
  int order_id = 0;
  int code = 0;
  std::string reason;
};

class BridgeTest : public ::testing::Test {
 protected:
  explicit BridgeTest(broker::SimOptions options = {}) : BridgeTest(scenario_clock(), options) {}
  BridgeTest(VirtualClock::Options clock, broker::SimOptions options) : sc(clock, options) {
    settings = std::make_unique<Settings>(make_temp_dir("bridge"), secrets, system_clock());
  }
  ~BridgeTest() override {
    if (HasFailure() && std::getenv("BRIDGE_DUMP"))
      for (const auto& l : logs.handler().lines()) std::fprintf(stderr, "%s\n", l.c_str());
    probe->release();
    bridge.reset();
  }

  // Builds the bridge; accounts must be set on the exchange before.
  IBBridge& make_bridge() {
    bridge = std::make_unique<IBBridge>(
        *settings, [this] { return std::make_unique<ProbeClient>(sc.exchange, probe); }, sc.clock);
    bridge->on_connected = [this] { ++connected_events; };
    bridge->on_disconnected = [this] { ++disconnected_events; };
    bridge->on_terminal_order_rejection = [this](int id, int code, const std::string& reason) {
      std::lock_guard<std::mutex> g(m);
      rejections.push_back({id, code, reason});
    };
    return *bridge;
  }

  IBBridge& connected_bridge(int port = 4002) {
    make_bridge();
    EXPECT_TRUE(bridge->connect(port));
    return *bridge;
  }

  std::vector<Rejection> rejections_seen() {
    std::lock_guard<std::mutex> g(m);
    return rejections;
  }

  // Ports of the connect requests sent to the gateway, in order.
  std::vector<int> ports_tried() const {
    std::vector<int> out;
    for (const auto& e : sc.exchange.journal("connect"))
      out.push_back(std::stoi(e.detail.substr(e.detail.find(':') + 1)));
    return out;
  }

  void refuse_all_ports() {
    for (int p : SCAN_ORDER) sc.exchange.set_port(p, broker::PortMode::refuse);
  }

  // First member, so the level the test found comes back after everything else is gone.
  ScopedLogLevel core_debug{"core", log::Level::Debug};
  SimScenario sc;
  FakeSecretStore secrets;
  std::unique_ptr<Settings> settings;
  std::shared_ptr<ProbeControl> probe = std::make_shared<ProbeControl>();
  std::unique_ptr<IBBridge> bridge;
  LogCapture logs;
  std::atomic<int> connected_events{0};
  std::atomic<int> disconnected_events{0};
  std::mutex m;
  std::vector<Rejection> rejections;
};

}  // namespace morvane::test

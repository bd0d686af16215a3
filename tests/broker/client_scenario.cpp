/*
 * Builds a test scenario around one exchange and hands out clients of the chosen kind. connect()
 * makes a client and sends it to the port that port_for() returns. For a wire client that is the
 * loopback port of a gateway, started on first use and kept for later calls.
 */
#include "broker/client_scenario.h"

#include "broker/real_rate_clock.h"
#include "broker/sim_client.h"
#include "broker/tws_client.h"

namespace morvane::test {

std::string client_kind_name(const ::testing::TestParamInfo<ClientKind>& info) {
  return info.param == ClientKind::sim ? "Sim" : "Wire";
}

namespace {
std::unique_ptr<Clock> clock_for(ClientKind kind) {
  if (kind == ClientKind::sim) return std::make_unique<VirtualClock>(scenario_clock());
  return std::make_unique<broker::RealRateClock>(SCENARIO_START);
}
}  // namespace

// Members initialise in declaration order: _clock must precede the reference to it, and the
// exchange takes that reference.
ClientScenario::ClientScenario(ClientKind kind, broker::SimOptions options)
    : _kind(kind), _clock(clock_for(kind)), clock(*_clock), exchange(clock, options) {}

ClientScenario::~ClientScenario() {
  for (auto& [port, gw] : _gateways) gw->stop();
}

int ClientScenario::port_for(int exchange_port) {
  if (_kind == ClientKind::sim) return exchange_port;
  auto it = _listen_ports.find(exchange_port);
  if (it != _listen_ports.end()) return it->second;
  broker::GatewayOptions options;
  options.exchange_port = exchange_port;
  auto gw = std::make_unique<broker::SimGateway>(exchange, options);
  // Port 0 lets the system choose a free port, so scenarios running side by side do not collide.
  int bound = gw->listen("127.0.0.1", 0);
  EXPECT_GT(bound, 0);
  gw->start();
  _gateways[exchange_port] = std::move(gw);
  _listen_ports[exchange_port] = bound;
  return bound;
}

std::unique_ptr<broker::Client> ClientScenario::make_client() {
  if (_kind == ClientKind::sim) return std::make_unique<broker::SimClient>(exchange);
  return std::make_unique<broker::TwsClient>(clock);
}

std::unique_ptr<broker::Client> ClientScenario::connect(int client_id, int port) {
  auto c = make_client();
  auto r = c->connect("127.0.0.1", port_for(port), client_id, _kind == ClientKind::sim ? 5.0 : 10.0);
  EXPECT_TRUE(r.ok()) << r.error().code << " " << r.error().text;
  return c;
}

}  // namespace morvane::test

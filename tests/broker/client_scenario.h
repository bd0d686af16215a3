#pragma once
// The broker self-tests run over either client: SimClient straight on the
// simulated exchange (virtual clock), or TwsClient over loopback to a
// SimGateway in this process (a real-rate clock from the scenario date).
// A suite takes the kind as its test parameter.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "broker/sim_exchange.h"
#include "broker/sim_gateway.h"
#include "support/sim_scenario.h"

namespace morvane::test {

enum class ClientKind { sim, wire };

std::string client_kind_name(const ::testing::TestParamInfo<ClientKind>& info);

class ClientScenario {
 public:
  explicit ClientScenario(ClientKind kind, broker::SimOptions options = {});
  ~ClientScenario();
  ClientScenario(const ClientScenario&) = delete;
  ClientScenario& operator=(const ClientScenario&) = delete;

 private:
  ClientKind _kind;
  std::unique_ptr<Clock> _clock;

 public:
  Clock& clock;
  broker::SimExchange exchange;

  ClientKind kind() const { return _kind; }
  // A client of this kind connected through the exchange port `port` (fails
  // the test if it cannot).
  std::unique_ptr<broker::Client> connect(int client_id = 10, int port = 4002);
  // A client of this kind, not connected; port_for() is the port that reaches
  // the exchange port `exchange_port` with it.
  std::unique_ptr<broker::Client> make_client();
  int port_for(int exchange_port);

  broker::Contract spxw(double strike, const std::string& right = "C", const std::string& expiry = "") {
    return spxw_of(exchange, strike, right, expiry);
  }
  ClientScenario& quote(const broker::Contract& contract, double bid, double ask, double last = broker::NaN) {
    set_quote(exchange, contract, bid, ask, last);
    return *this;
  }
  OrderPlan next_order() { return OrderPlan(exchange); }
  std::vector<broker::JournalEntry> orders_sent(
      const std::function<bool(const broker::JournalEntry&)>& pred = {}) const {
    return orders_sent_to(exchange, pred);
  }
  int count_sent(const std::string& action, const std::string& order_type = "") const {
    return count_sent_to(exchange, action, order_type);
  }

 private:
  // One gateway per exchange port asked for, started on first use.
  std::map<int, std::unique_ptr<broker::SimGateway>> _gateways;
  std::map<int, int> _listen_ports;
};

// Both kinds, for INSTANTIATE_TEST_SUITE_P.
#define MORVANE_OVER_BOTH_CLIENTS(suite)                                                                \
  INSTANTIATE_TEST_SUITE_P(Clients, suite,                                                             \
                           ::testing::Values(::morvane::test::ClientKind::sim,                         \
                                             ::morvane::test::ClientKind::wire),                        \
                           ::morvane::test::client_kind_name)
// Tests that move a virtual clock by hours or measure its time-outs.
#define MORVANE_OVER_SIM_CLIENT(suite)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Clients, suite, ::testing::Values(::morvane::test::ClientKind::sim),        \
                           ::morvane::test::client_kind_name)

}  // namespace morvane::test

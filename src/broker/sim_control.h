#pragma once
// The control channel of the simulated gateway: one JSON command in, one JSON
// answer out. Commands are named after SimExchange's operations and queries
// ({"cmd": "set_underlying_price", "symbol": "SPX", "price": 5800}); the answer
// is {"ok": true, "result": ...} or {"ok": false, "error": "..."}.
#include <string>

#include "broker/sim_exchange.h"
#include "common/json.h"

namespace morvane::broker {

class SimGateway;

Json contract_to_json(const Contract& c);
Contract contract_from_json(const Json& j);
Json order_to_json(const Order& o);

class SimControl {
 public:
  // `gateway` may be null (no restart command then).
  SimControl(SimExchange& exchange, SimGateway* gateway) : _ex(exchange), _gw(gateway) {}
  Json handle(const Json& command);
  // One line of text in, one line out (without the newline).
  std::string handle_line(const std::string& line);
  // The command names, for "help".
  static const std::vector<std::string>& commands();

 private:
  SimExchange& _ex;
  SimGateway* _gw;
};

}  // namespace morvane::broker

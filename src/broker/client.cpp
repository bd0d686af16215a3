/*
 * Default look-ups for clients that keep no index: each scans what trades() or executions()
 * returns, so results keep that list's order.
 */
#include "broker/client.h"

#include <algorithm>

namespace morvane::broker {

TradePtr Client::trade(int order_id) const {
  for (auto& t : trades())
    if (t && t->order_id() == order_id) return t;
  return nullptr;
}

std::vector<Execution> Client::executions_of(int order_id) const {
  std::vector<Execution> out;
  // executions() returns by value, so moving out of the loop's list leaves the client's records
  // intact.
  for (auto& e : executions())
    if (e.order_id == order_id) out.push_back(std::move(e));
  return out;
}

int Client::highest_order_id() const {
  int top = 0;
  for (const auto& t : trades())
    if (t) top = std::max(top, t->order_id());
  for (const auto& e : executions()) top = std::max(top, e.order_id);
  return top;
}

std::vector<Execution> Client::executions_since(double time) const {
  std::vector<Execution> out;
  for (auto& e : executions())
    if (e.time >= time) out.push_back(std::move(e));
  return out;
}

std::vector<Execution> Client::contract_executions(long con_id, const ExecutionFilter& keep) const {
  std::vector<Execution> out;
  // Asked for 55, records with id 55 or 0 reach `keep`; asked for 0, every record does.
  for (auto& e : executions())
    if ((con_id == 0 || e.contract.con_id == con_id || e.contract.con_id == 0) && keep(e)) out.push_back(std::move(e));
  return out;
}

}  // namespace morvane::broker

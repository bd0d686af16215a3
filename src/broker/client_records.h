#pragma once
// What a broker connection keeps of the gateway's answers: trades in the order
// they became known, executions, account values and quote lines. The owning
// client guards it with its own lock; nothing here locks.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "broker/types.h"

namespace morvane::broker {

struct ClientRecords {
  std::map<int, TradePtr> trades;
  std::vector<int> trade_order;  // order ids in the order they became known
  std::vector<Execution> executions;  // one per execution, its last correction
  std::vector<Position> positions;
  std::vector<AccountValue> account_values;
  // A subscription delivers its values one message at a time: until its first
  // set has ended (or a whole read came back) the kept values may be partial.
  bool account_summary_ready = false;
  std::map<long, TickerPtr> tickers;  // by con_id
  std::vector<long> pending_tickers;

  TradePtr trade(int order_id) const {
    auto it = trades.find(order_id);
    return it == trades.end() ? nullptr : it->second;
  }
  void add_trade(int order_id, TradePtr t) {
    if (!trades.count(order_id)) trade_order.push_back(order_id);
    trades[order_id] = std::move(t);
  }
  std::vector<TradePtr> trade_list() const {
    std::vector<TradePtr> out;
    for (int id : trade_order) out.push_back(trades.at(id));
    return out;
  }
  // Replaces the value of the same account, tag and currency, or adds it.
  void store_account_value(const AccountValue& value) {
    auto it = std::find_if(account_values.begin(), account_values.end(), [&](const AccountValue& v) {
      return v.account == value.account && v.tag == value.tag && v.currency == value.currency;
    });
    if (it != account_values.end())
      *it = value;
    else
      account_values.push_back(value);
  }
  std::vector<AccountValue> account_summary(const std::string& account) const {
    std::vector<AccountValue> out;
    if (!account_summary_ready) return out;
    for (const auto& v : account_values)
      if (account.empty() || v.account == account) out.push_back(v);
    return out;
  }
  TickerPtr ticker(long con_id) const {
    auto it = tickers.find(con_id);
    return it == tickers.end() ? nullptr : it->second;
  }
  std::vector<TickerPtr> ticker_list() const {
    std::vector<TickerPtr> out;
    for (const auto& [id, t] : tickers) out.push_back(t);
    return out;
  }
  // Copies of the lines changed since the last call, and forgets them.
  std::vector<Ticker> take_pending_tickers() {
    std::vector<Ticker> batch;
    for (long id : pending_tickers) {
      auto it = tickers.find(id);
      if (it != tickers.end()) batch.push_back(it->second->snapshot());
    }
    pending_tickers.clear();
    return batch;
  }
};

}  // namespace morvane::broker

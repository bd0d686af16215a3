#pragma once
// What a broker connection keeps of the gateway's answers: trades in the order
// they became known, executions, account values and quote lines. The owning
// client guards it with its own lock; nothing here locks.
#include <algorithm>
#include <functional>
#include <iterator>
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
  // A day's executions run into thousands and every order look-up reads them:
  // where each execution is, by its key and by its order.
  std::map<std::string, std::size_t, std::less<>> execution_at;
  std::map<int, std::vector<std::size_t>> executions_by_order;
  // By contract id, 0 for those that carry none; each list in arrival order.
  std::map<long, std::vector<std::size_t>> executions_by_contract;
  int highest_order_id = 0;  // of every trade and execution known
  // The trades whose last status is not final, by their place in trade_order:
  // the working book, read on every look at open orders, is not the day.
  std::map<int, std::size_t> place_of;
  std::set<std::size_t> open_places;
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
    if (!trades.count(order_id)) {
      place_of[order_id] = trade_order.size();
      trade_order.push_back(order_id);
    }
    note_status(order_id, t->is_done());
    trades[order_id] = std::move(t);
    highest_order_id = std::max(highest_order_id, order_id);
  }
  // After every change of a known trade's status.
  void note_status(int order_id, bool final) {
    auto at = place_of.find(order_id);
    if (at == place_of.end()) return;
    if (final)
      open_places.erase(at->second);
    else
      open_places.insert(at->second);
  }
  std::vector<TradePtr> open_trade_list() const {
    std::vector<TradePtr> out;
    for (std::size_t at : open_places) {
      const TradePtr& t = trades.at(trade_order[at]);
      if (!t->is_done()) out.push_back(t);
    }
    return out;
  }
  // record_execution's rule (a later correction replaces, a report already
  // there changes nothing) over the indexed list. Whether it was news.
  bool store_execution(const Execution& e) {
    const std::string key = execution_key(e.exec_id);
    auto at = execution_at.find(key);
    if (at == execution_at.end()) {
      execution_at.emplace(key, executions.size());
      executions_by_order[e.order_id].push_back(executions.size());
      executions_by_contract[e.contract.con_id].push_back(executions.size());
      executions.push_back(e);
    } else {
      Execution& known = executions[at->second];
      if (!corrects(known, e)) return false;
      if (known.order_id != e.order_id) move_index(executions_by_order, known.order_id, e.order_id, at->second);
      if (known.contract.con_id != e.contract.con_id)
        move_index(executions_by_contract, known.contract.con_id, e.contract.con_id, at->second);
      known = e;
    }
    highest_order_id = std::max(highest_order_id, e.order_id);
    return true;
  }
  // A corrected execution's place moves from one index list to another,
  // keeping each list in arrival order.
  template <class Key>
  static void move_index(std::map<Key, std::vector<std::size_t>>& index, Key from, Key to, std::size_t place) {
    auto& old = index[from];
    old.erase(std::remove(old.begin(), old.end(), place), old.end());
    auto& now = index[to];
    now.insert(std::lower_bound(now.begin(), now.end(), place), place);
  }
  std::vector<Execution> executions_of(int order_id) const {
    std::vector<Execution> out;
    auto it = executions_by_order.find(order_id);
    if (it == executions_by_order.end()) return out;
    for (std::size_t i : it->second) out.push_back(executions[i]);
    return out;
  }
  // The executions of contract id `con_id` (all when 0) and those without
  // one, oldest first, that `keep` takes; only those are copied.
  std::vector<Execution> contract_executions(long con_id, const std::function<bool(const Execution&)>& keep) const {
    std::vector<Execution> out;
    auto take = [&](std::size_t i) {
      if (keep(executions[i])) out.push_back(executions[i]);
    };
    if (con_id == 0) {
      for (std::size_t i = 0; i < executions.size(); ++i) take(i);
      return out;
    }
    static const std::vector<std::size_t> none;
    auto list = [&](long id) -> const std::vector<std::size_t>& {
      auto it = executions_by_contract.find(id);
      return it == executions_by_contract.end() ? none : it->second;
    };
    std::vector<std::size_t> at;
    const auto& own = list(con_id);
    const auto& unnamed = list(0);
    std::merge(own.begin(), own.end(), unnamed.begin(), unnamed.end(), std::back_inserter(at));
    for (std::size_t i : at) take(i);
    return out;
  }
  std::vector<Execution> executions_since(double time) const {
    std::vector<Execution> out;
    for (const auto& e : executions)
      if (e.time >= time) out.push_back(e);
    return out;
  }
  Execution* execution(const std::string& exec_id) {
    auto at = execution_at.find(execution_key(exec_id));
    return at != execution_at.end() && executions[at->second].exec_id == exec_id ? &executions[at->second] : nullptr;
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

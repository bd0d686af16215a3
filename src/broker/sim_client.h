#pragma once
// A broker::Client attached to a SimExchange, as a socket client attaches to
// a gateway. It keeps the lists of its connection current from the
// exchange's messages, which it processes only inside run() and blocking
// requests, on the calling thread.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "broker/client.h"
#include "broker/client_records.h"
#include "broker/sim_exchange.h"

namespace morvane::broker {

namespace simdetail {
struct Session;
struct Msg;
}  // namespace simdetail

class SimClient final : public Client {
 public:
  explicit SimClient(SimExchange& exchange);
  ~SimClient() override;
  // The simulated gateway relays every report the exchange sends as it came,
  // old ones too; a client of its own moves an order back by none of them.
  void relay_every_report() { _relay_every_report = true; }
  // The exchange's time, as a req_current_time() answer is taken in: what
  // the simulated gateway relays to its socket client.
  EventSlot<long> on_current_time;

  Status connect(const std::string& host, int port, int client_id, double timeout) override;
  void disconnect() override;
  bool is_connected() const override;
  int client_id() const override;
  int run(double seconds) override;
  void wake() override;
  Status req_current_time() override;

  std::vector<std::string> managed_accounts() const override;
  Status req_account_summary() override;
  void cancel_account_summary() override;
  Result<std::vector<AccountValue>> request_account_summary(double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  std::vector<AccountValue> account_summary(const std::string& account = "") const override;

  Result<std::vector<ContractDetails>> contract_details(const Contract& contract, double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  Result<std::vector<Contract>> qualify_contracts(const std::vector<Contract>& contracts, double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  Result<std::vector<OptionChain>> option_chain_params(const std::string& underlying_symbol,
                                                       const std::string& fut_fop_exchange,
                                                       const std::string& underlying_sec_type,
                                                       long underlying_con_id, double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  Result<std::vector<ContractDescription>> matching_symbols(const std::string& pattern, double timeout = DEFAULT_REQUEST_TIMEOUT) override;

  Result<TradePtr> place_order(const Contract& contract, const Order& order) override;
  Status cancel_order(const Order& order) override;
  Status cancel_order(int order_id) override;
  std::vector<TradePtr> trades() const override;
  std::vector<TradePtr> open_trades() const override;
  Result<std::vector<TradePtr>> request_open_orders(double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  std::vector<Execution> executions() const override;
  TradePtr trade(int order_id) const override;
  std::vector<Execution> executions_of(int order_id) const override;
  int highest_order_id() const override;
  std::vector<Execution> executions_since(double time) const override;
  std::vector<Execution> contract_executions(long con_id, const ExecutionFilter& keep) const override;
  Result<std::vector<Execution>> request_executions(double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  int next_order_id() override;

  Result<std::vector<Position>> positions(const std::string& account = "") const override;
  // The positions as last reported, without the read faults of positions():
  // what a gateway connection holds for its client.
  std::vector<Position> reported_positions() const;

  Status set_market_data_type(int type) override;
  Result<TickerPtr> req_market_data(const Contract& contract, const std::string& generic_ticks = "",
                                    bool snapshot = false, bool regulatory_snapshot = false) override;
  void cancel_market_data(const Contract& contract) override;
  TickerPtr ticker(const Contract& contract) const override;
  std::vector<TickerPtr> tickers() const override;
  Result<std::vector<Bar>> historical_bars(const Contract& contract, const std::string& end_date_time,
                                           const std::string& duration, const std::string& bar_size,
                                           const std::string& what_to_show, bool use_rth, int format_date = 2,
                                           double timeout = DEFAULT_REQUEST_TIMEOUT) override;

 private:
  // Processes messages until done() holds or `seconds` pass (with
  // `end_on_wake`, or until wake()). Returns done().
  bool _pump(double seconds, const std::function<bool()>& done, bool end_on_wake = false);
  void _dispatch(simdetail::Msg& msg);
  void _flush_tickers();
  // Sends a blocking request and waits for its answer.
  template <class T>
  Result<T> _request(const std::string& kind, double timeout,
                     const std::function<void(int req_id)>& send);
  void _reset_state();
  TradePtr _trade_for(int order_id);
  void _store_account_value(const AccountValue& value);

  SimExchange& _ex;
  SimExchange::Impl& _impl;
  std::shared_ptr<simdetail::Session> _session;
  int _client_id = 0;
  bool _woken = false;  // under the exchange's lock, which the waits hold
  std::atomic<int> _processed{0};  // messages of the session dispatched
  bool _relay_every_report = false;

  mutable std::mutex _m;  // guards everything below
  ClientRecords _rec;
  bool _connected = false;
  std::vector<std::string> _accounts;
  std::map<int, std::shared_ptr<void>> _responses;
  std::set<int> _abandoned_requests;  // timed out; a late answer is dropped
  std::map<int, BrokerError> _request_errors;
};

}  // namespace morvane::broker

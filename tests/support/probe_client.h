#pragma once
// A broker::Client in front of another one (a SimClient, or the socket client)
// that lets a test watch and disturb the calls a service makes: count them,
// make one hang until released, make one throw, gate the next run(), report
// other managed accounts, or connect to another loopback address. Events of
// the inner client are passed on unchanged.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "broker/sim_client.h"

namespace morvane::test {

// Shared by every ProbeClient a factory makes.
class ProbeControl {
 public:
  // The next calls of `op` block (in real time, so only waiters move a
  // virtual clock) until release() or the safety limit.
  void hang(const std::string& op);
  void release();
  // Calls of `op` throw std::runtime_error("probe: " + op).
  void throw_on(const std::string& op);
  void clear_faults();
  // The next `count` calls of `op` still reach the gateway, but their answer
  // is lost: the caller sees a failure, as after a timed-out call whose
  // request went out anyway. Only place_order honours it.
  void lose_reply(const std::string& op, int count = 1);
  // True (and counted down) when this call's answer is to be lost.
  bool take_lost_reply(const std::string& op);
  // The next `count` calls of `op` answer success but never reach the
  // gateway, as a request written into a link that then dropped. Only
  // cancel_order honours it.
  void lose_request(const std::string& op, int count = 1);
  bool take_lost_request(const std::string& op);
  // managed_accounts() answers this list instead of the gateway's.
  void set_accounts(std::vector<std::string> accounts);
  // Account summary answers pass through `edit` first (drop, add or change
  // tags); an empty function passes them on unchanged.
  using SummaryEdit = std::function<void(std::vector<broker::AccountValue>&)>;
  void set_summary_edit(SummaryEdit edit);
  // Qualification answers pass through `edit` first (a gateway that maps a
  // contract to another); an empty function passes them on unchanged.
  using QualifyEdit = std::function<void(std::vector<broker::Contract>&)>;
  void set_qualify_edit(QualifyEdit edit);
  // Position answers pass through `edit` first (positions the simulated
  // exchange would not hold as given: another class, an odd local symbol);
  // an empty function passes them on unchanged.
  using PositionsEdit = std::function<void(std::vector<broker::Position>&)>;
  void set_positions_edit(PositionsEdit edit);
  // `action` runs once, at the start of the next call of `op` (on the
  // calling thread, before the call reaches the inner client): the world
  // changes at that exact step, however slow the machine.
  void before_next(const std::string& op, std::function<void()> action);
  // Connects go to this host instead of the one asked (empty: the one asked),
  // so a gateway on 127.x.y.z can serve a standard port beside others.
  void redirect_connects(std::string host);
  std::string connect_host(const std::string& asked) const;

  int calls(const std::string& op) const;
  std::vector<double> run_durations() const;
  void clear_counts();
  // True once a call of `op` is blocked in hang().
  bool hanging(const std::string& op) const;

  // Called by ProbeClient at the start of each call.
  void enter(const std::string& op);
  void note_run(double seconds);
  std::optional<std::vector<std::string>> accounts() const;
  void edit_summary(std::vector<broker::AccountValue>& values) const;
  void edit_qualified(std::vector<broker::Contract>& contracts) const;
  void edit_positions(std::vector<broker::Position>& positions) const;

 private:
  mutable std::mutex _m;
  std::condition_variable _cv;
  std::set<std::string> _hang;
  std::set<std::string> _hanging;
  std::set<std::string> _throw;
  std::map<std::string, int> _lost;
  std::map<std::string, int> _lost_requests;
  std::map<std::string, int> _calls;
  std::vector<double> _runs;
  std::optional<std::vector<std::string>> _accounts;
  SummaryEdit _summary_edit;
  QualifyEdit _qualify_edit;
  PositionsEdit _positions_edit;
  std::string _connect_host;
  std::map<std::string, std::function<void()>> _before;
  std::uint64_t _release_gen = 0;

  // An answer edit is set under the lock and run outside it, on a copy.
  template <class Edit>
  void _set_edit(Edit& slot, Edit edit) {
    std::lock_guard<std::mutex> g(_m);
    slot = std::move(edit);
  }
  template <class Edit, class Values>
  void _run_edit(const Edit& slot, Values& values) const {
    Edit edit;
    {
      std::lock_guard<std::mutex> g(_m);
      edit = slot;
    }
    if (edit) edit(values);
  }
};

class ProbeClient final : public broker::Client {
 public:
  ProbeClient(broker::SimExchange& exchange, std::shared_ptr<ProbeControl> control);
  ProbeClient(std::unique_ptr<broker::Client> inner, std::shared_ptr<ProbeControl> control);
  ~ProbeClient() override;

  broker::Status connect(const std::string& host, int port, int client_id, double timeout) override;
  void disconnect() override;
  bool is_connected() const override;
  int client_id() const override;
  int run(double seconds) override;
  void wake() override;
  broker::Status req_current_time() override;
  std::vector<std::string> managed_accounts() const override;
  broker::Status req_account_summary() override;
  void cancel_account_summary() override;
  broker::Result<std::vector<broker::AccountValue>> request_account_summary(double timeout) override;
  std::vector<broker::AccountValue> account_summary(const std::string& account) const override;
  broker::Result<std::vector<broker::ContractDetails>> contract_details(const broker::Contract& contract,
                                                                        double timeout) override;
  broker::Result<std::vector<broker::Contract>> qualify_contracts(const std::vector<broker::Contract>& contracts,
                                                                  double timeout) override;
  broker::Result<std::vector<broker::OptionChain>> option_chain_params(const std::string& underlying_symbol,
                                                                       const std::string& fut_fop_exchange,
                                                                       const std::string& underlying_sec_type,
                                                                       long underlying_con_id, double timeout) override;
  broker::Result<std::vector<broker::ContractDescription>> matching_symbols(const std::string& pattern,
                                                                            double timeout) override;
  broker::Result<broker::TradePtr> place_order(const broker::Contract& contract, const broker::Order& order) override;
  broker::Status cancel_order(const broker::Order& order) override;
  broker::Status cancel_order(int order_id) override;
  std::vector<broker::TradePtr> trades() const override;
  std::vector<broker::TradePtr> open_trades() const override;
  broker::Result<std::vector<broker::TradePtr>> request_open_orders(double timeout) override;
  std::vector<broker::Execution> executions() const override;
  broker::TradePtr trade(int order_id) const override;
  std::vector<broker::Execution> executions_of(int order_id) const override;
  int highest_order_id() const override;
  std::vector<broker::Execution> executions_since(double time) const override;
  std::vector<broker::Execution> contract_executions(long con_id, const ExecutionFilter& keep) const override;
  broker::Result<std::vector<broker::Execution>> request_executions(double timeout) override;
  int next_order_id() override;
  broker::Result<std::vector<broker::Position>> positions(const std::string& account) const override;
  broker::Status set_market_data_type(int type) override;
  broker::Result<broker::TickerPtr> req_market_data(const broker::Contract& contract, const std::string& generic_ticks,
                                                    bool snapshot, bool regulatory_snapshot) override;
  void cancel_market_data(const broker::Contract& contract) override;
  broker::TickerPtr ticker(const broker::Contract& contract) const override;
  std::vector<broker::TickerPtr> tickers() const override;
  broker::Result<std::vector<broker::Bar>> historical_bars(const broker::Contract& contract,
                                                           const std::string& end_date_time,
                                                           const std::string& duration, const std::string& bar_size,
                                                           const std::string& what_to_show, bool use_rth,
                                                           int format_date, double timeout) override;

 private:
  void _enter(const std::string& op) const { _control->enter(op); }

  std::unique_ptr<broker::Client> _inner;
  std::shared_ptr<ProbeControl> _control;
};

}  // namespace morvane::test

/*
 * Puts a fault-injecting layer in front of a broker client. Most ProbeClient calls first pass
 * through _enter, where the shared ProbeControl counts them and may run a one-off action, throw or
 * block; then they go to the inner client, and some answers are edited or replaced on the way
 * back. Control state sits behind one mutex, so a test thread can arm faults and read counts while
 * another thread is inside a call.
 */
#include "support/probe_client.h"

#include <chrono>
#include <stdexcept>

namespace morvane::test {

using namespace broker;

void ProbeControl::hang(const std::string& op) {
  std::lock_guard<std::mutex> g(_m);
  _hang.insert(op);
}

void ProbeControl::release() {
  {
    std::lock_guard<std::mutex> g(_m);
    _hang.clear();
    // Waiters compare this number with the one they saw on entry instead of looking at _hang. If a
    // test calls release() and at once hang() again, a waiter that wakes late finds, say, 1
    // against its saved 0 and leaves, though the op is armed again.
    ++_release_gen;
  }
  _cv.notify_all();
}

void ProbeControl::throw_on(const std::string& op) {
  std::lock_guard<std::mutex> g(_m);
  _throw.insert(op);
}

// Sets the count rather than adding to it: 2 followed by 1 leaves 1, and 0 disarms the op.
void ProbeControl::lose_reply(const std::string& op, int count) {
  std::lock_guard<std::mutex> g(_m);
  _lost[op] = count;
}

// Checks and counts down under one lock, so two threads cannot both take the last loss. With a
// count of 1 the first call gets true and leaves 0, the second gets false.
bool ProbeControl::take_lost_reply(const std::string& op) {
  std::lock_guard<std::mutex> g(_m);
  auto it = _lost.find(op);
  if (it == _lost.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

void ProbeControl::lose_request(const std::string& op, int count) {
  std::lock_guard<std::mutex> g(_m);
  _lost_requests[op] = count;
}

bool ProbeControl::take_lost_request(const std::string& op) {
  std::lock_guard<std::mutex> g(_m);
  auto it = _lost_requests.find(op);
  if (it == _lost_requests.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

// Lifts throws, losses and hangs and frees the calls blocked now. Account lists, answer edits, the
// connect host, pending before_next actions and the counts stay as they are.
void ProbeControl::clear_faults() {
  {
    std::lock_guard<std::mutex> g(_m);
    _throw.clear();
    _lost.clear();
    _lost_requests.clear();
    _hang.clear();
    ++_release_gen;
  }
  _cv.notify_all();
}

void ProbeControl::set_accounts(std::vector<std::string> accounts) {
  std::lock_guard<std::mutex> g(_m);
  _accounts = std::move(accounts);
}

void ProbeControl::set_summary_edit(SummaryEdit edit) { _set_edit(_summary_edit, std::move(edit)); }

void ProbeControl::edit_summary(std::vector<AccountValue>& values) const { _run_edit(_summary_edit, values); }

void ProbeControl::set_qualify_edit(QualifyEdit edit) { _set_edit(_qualify_edit, std::move(edit)); }

void ProbeControl::edit_qualified(std::vector<Contract>& contracts) const { _run_edit(_qualify_edit, contracts); }

void ProbeControl::set_positions_edit(PositionsEdit edit) { _set_edit(_positions_edit, std::move(edit)); }

void ProbeControl::edit_positions(std::vector<Position>& positions) const { _run_edit(_positions_edit, positions); }

int ProbeControl::calls(const std::string& op) const {
  std::lock_guard<std::mutex> g(_m);
  auto it = _calls.find(op);
  return it == _calls.end() ? 0 : it->second;
}

std::vector<double> ProbeControl::run_durations() const {
  std::lock_guard<std::mutex> g(_m);
  return _runs;
}

void ProbeControl::clear_counts() {
  std::lock_guard<std::mutex> g(_m);
  _calls.clear();
  _runs.clear();
}

// Reads _hanging, which enter() fills when a call really blocks, not _hang, which only says that a
// coming call will.
bool ProbeControl::hanging(const std::string& op) const {
  std::lock_guard<std::mutex> g(_m);
  return _hanging.count(op) > 0;
}

void ProbeControl::before_next(const std::string& op, std::function<void()> action) {
  std::lock_guard<std::mutex> g(_m);
  _before[op] = std::move(action);
}

// Order matters here: count, one-off action, throw, hang. The action runs before the fault checks,
// so it can arm or clear a fault for the very call it interrupts, and an op armed both to throw
// and to hang throws.
void ProbeControl::enter(const std::string& op) {
  std::unique_lock<std::mutex> lk(_m);
  ++_calls[op];
  if (auto it = _before.find(op); it != _before.end()) {
    // Taken out of the map before it runs, so an action that calls the same op does not start
    // itself again.
    auto action = std::move(it->second);
    _before.erase(it);
    // The mutex is not recursive: an action that calls hang() or set_accounts() would deadlock
    // with it held.
    lk.unlock();
    action();
    lk.lock();
  }
  if (_throw.count(op)) throw std::runtime_error("probe: " + op);
  if (!_hang.count(op)) return;
  _hanging.insert(op);
  // Read under the same lock that release() needs to change it, so a release cannot slip in
  // between this line and the wait. The wait's result is ignored: after the limit the call goes on
  // as if released.
  std::uint64_t gen = _release_gen;
  // Real time, so the hang itself never moves a virtual clock.
  _cv.wait_for(lk, std::chrono::seconds(20), [&] { return _release_gen != gen; });
  _hanging.erase(op);
}

void ProbeControl::note_run(double seconds) {
  std::lock_guard<std::mutex> g(_m);
  _runs.push_back(seconds);
}

void ProbeControl::redirect_connects(std::string host) {
  std::lock_guard<std::mutex> g(_m);
  _connect_host = std::move(host);
}

std::string ProbeControl::connect_host(const std::string& asked) const {
  std::lock_guard<std::mutex> g(_m);
  return _connect_host.empty() ? asked : _connect_host;
}

// Empty optional until set_accounts() is called. A list set to no accounts is still an answer and
// hides the inner client's accounts.
std::optional<std::vector<std::string>> ProbeControl::accounts() const {
  std::lock_guard<std::mutex> g(_m);
  return _accounts;
}

ProbeClient::ProbeClient(SimExchange& exchange, std::shared_ptr<ProbeControl> control)
    : ProbeClient(std::make_unique<SimClient>(exchange), std::move(control)) {}

ProbeClient::ProbeClient(std::unique_ptr<Client> inner, std::shared_ptr<ProbeControl> control)
    : _inner(std::move(inner)), _control(std::move(control)) {
  _inner->on_connection_lost.connect([this] { on_connection_lost.emit(); });
  _inner->on_error.connect([this](const BrokerError& e) { on_error.emit(e); });
  _inner->on_order_status.connect([this](const TradePtr& t) { on_order_status.emit(t); });
  _inner->on_open_order.connect([this](const TradePtr& t) { on_open_order.emit(t); });
  _inner->on_execution.connect([this](const TradePtr& t, const Execution& e) { on_execution.emit(t, e); });
  _inner->on_position.connect([this](const Position& p) { on_position.emit(p); });
  _inner->on_account_value.connect([this](const AccountValue& v) { on_account_value.emit(v); });
  _inner->on_pending_tickers.connect([this](const std::vector<Ticker>& t) { on_pending_tickers.emit(t); });
}

// Goes to the inner client directly, past _enter: an armed throw would otherwise leave a
// destructor and end the process, and an armed hang would stall it.
ProbeClient::~ProbeClient() { _inner->disconnect(); }

// The host is looked up after _enter, so a before_next action on connect can still redirect this
// attempt. A throw there means the inner client is never asked.
Status ProbeClient::connect(const std::string& host, int port, int client_id, double timeout) {
  _enter("connect");
  return _inner->connect(_control->connect_host(host), port, client_id, timeout);
}
void ProbeClient::disconnect() {
  _enter("disconnect");
  _inner->disconnect();
}
bool ProbeClient::is_connected() const { return _inner->is_connected(); }
int ProbeClient::client_id() const { return _inner->client_id(); }
int ProbeClient::run(double seconds) {
  _enter("run");
  // Noted after _enter and before the inner run: a run that threw shows in calls() but not in
  // run_durations(), and one still in progress is already listed.
  _control->note_run(seconds);
  return _inner->run(seconds);
}
// Not counted and not open to faults, so a wake is passed on whatever is armed.
void ProbeClient::wake() { _inner->wake(); }
Status ProbeClient::req_current_time() {
  _enter("req_current_time");
  return _inner->req_current_time();
}
std::vector<std::string> ProbeClient::managed_accounts() const {
  _enter("managed_accounts");
  if (auto a = _control->accounts()) return *a;
  return _inner->managed_accounts();
}
Status ProbeClient::req_account_summary() {
  _enter("req_account_summary");
  return _inner->req_account_summary();
}
void ProbeClient::cancel_account_summary() { _inner->cancel_account_summary(); }
Result<std::vector<AccountValue>> ProbeClient::request_account_summary(double timeout) {
  _enter("request_account_summary");
  auto r = _inner->request_account_summary(timeout);
  if (r) _control->edit_summary(r.value());
  return r;
}
std::vector<AccountValue> ProbeClient::account_summary(const std::string& account) const {
  _enter("account_summary");
  auto values = _inner->account_summary(account);
  _control->edit_summary(values);
  return values;
}
Result<std::vector<ContractDetails>> ProbeClient::contract_details(const Contract& contract, double timeout) {
  _enter("contract_details");
  return _inner->contract_details(contract, timeout);
}
Result<std::vector<Contract>> ProbeClient::qualify_contracts(const std::vector<Contract>& contracts, double timeout) {
  _enter("qualify_contracts");
  auto r = _inner->qualify_contracts(contracts, timeout);
  if (r) _control->edit_qualified(r.value());
  return r;
}
Result<std::vector<OptionChain>> ProbeClient::option_chain_params(const std::string& underlying_symbol,
                                                                  const std::string& fut_fop_exchange,
                                                                  const std::string& underlying_sec_type,
                                                                  long underlying_con_id, double timeout) {
  _enter("option_chain_params");
  return _inner->option_chain_params(underlying_symbol, fut_fop_exchange, underlying_sec_type, underlying_con_id,
                                     timeout);
}
Result<std::vector<ContractDescription>> ProbeClient::matching_symbols(const std::string& pattern, double timeout) {
  _enter("matching_symbols");
  return _inner->matching_symbols(pattern, timeout);
}
Result<TradePtr> ProbeClient::place_order(const Contract& contract, const Order& order) {
  _enter("place_order");
  auto r = _inner->place_order(contract, order);
  // Checked after the inner call, so the order has already been passed on when the caller sees a
  // failure. The loss is used up even if the inner call failed.
  if (_control->take_lost_reply("place_order")) return Result<TradePtr>::failure(0, "probe: reply lost");
  return r;
}
// Both overloads use the op name cancel_order, so they share one call count and one loss count:
// with 2 losses armed, one call of each uses them up.
Status ProbeClient::cancel_order(const Order& order) {
  _enter("cancel_order");
  // Checked before the inner call, the reverse of place_order: the caller hears success while the
  // inner client never sees the cancel.
  if (_control->take_lost_request("cancel_order")) return Status::success({});
  return _inner->cancel_order(order);
}
Status ProbeClient::cancel_order(int order_id) {
  _enter("cancel_order");
  if (_control->take_lost_request("cancel_order")) return Status::success({});
  return _inner->cancel_order(order_id);
}
std::vector<TradePtr> ProbeClient::trades() const {
  _enter("trades");
  return _inner->trades();
}
std::vector<TradePtr> ProbeClient::open_trades() const {
  _enter("open_trades");
  return _inner->open_trades();
}
Result<std::vector<TradePtr>> ProbeClient::request_open_orders(double timeout) {
  _enter("request_open_orders");
  return _inner->request_open_orders(timeout);
}
std::vector<Execution> ProbeClient::executions() const {
  _enter("executions");
  return _inner->executions();
}
// The indexed reads answer for the lists they stand in for.
TradePtr ProbeClient::trade(int order_id) const {
  _enter("trades");
  return _inner->trade(order_id);
}
std::vector<Execution> ProbeClient::executions_of(int order_id) const {
  _enter("executions");
  return _inner->executions_of(order_id);
}
// Counts as trades, like trade(): one throw_on("trades") hits the full list, the lookup by id and
// this call.
int ProbeClient::highest_order_id() const {
  _enter("trades");
  return _inner->highest_order_id();
}
std::vector<Execution> ProbeClient::executions_since(double time) const {
  _enter("executions");
  return _inner->executions_since(time);
}
std::vector<Execution> ProbeClient::contract_executions(long con_id, const ExecutionFilter& keep) const {
  _enter("executions");
  return _inner->contract_executions(con_id, keep);
}
Result<std::vector<Execution>> ProbeClient::request_executions(double timeout) {
  _enter("request_executions");
  return _inner->request_executions(timeout);
}
int ProbeClient::next_order_id() { return _inner->next_order_id(); }
Result<std::vector<Position>> ProbeClient::positions(const std::string& account) const {
  _enter("positions");
  auto r = _inner->positions(account);
  if (r) _control->edit_positions(r.value());
  return r;
}
Status ProbeClient::set_market_data_type(int type) {
  _enter("set_market_data_type");
  return _inner->set_market_data_type(type);
}
Result<TickerPtr> ProbeClient::req_market_data(const Contract& contract, const std::string& generic_ticks,
                                               bool snapshot, bool regulatory_snapshot) {
  _enter("req_market_data");
  return _inner->req_market_data(contract, generic_ticks, snapshot, regulatory_snapshot);
}
void ProbeClient::cancel_market_data(const Contract& contract) {
  _enter("cancel_market_data");
  _inner->cancel_market_data(contract);
}
// This read and tickers() skip _enter, so polling them leaves the counts alone, and a throw armed
// on req_market_data does not touch them.
TickerPtr ProbeClient::ticker(const Contract& contract) const { return _inner->ticker(contract); }
std::vector<TickerPtr> ProbeClient::tickers() const { return _inner->tickers(); }
Result<std::vector<Bar>> ProbeClient::historical_bars(const Contract& contract, const std::string& end_date_time,
                                                      const std::string& duration, const std::string& bar_size,
                                                      const std::string& what_to_show, bool use_rth, int format_date,
                                                      double timeout) {
  _enter("historical_bars");
  return _inner->historical_bars(contract, end_date_time, duration, bar_size, what_to_show, use_rth, format_date,
                                 timeout);
}

}  // namespace morvane::test

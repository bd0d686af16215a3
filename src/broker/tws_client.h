#pragma once
// A broker::Client over the gateway's socket protocol. One non-blocking
// socket, owned by the thread that connects; messages are read only inside
// run() and blocking requests on that thread, so every event is delivered
// there. Lists and is_connected() may be read from any thread. Waits and
// time-outs are measured on the injected Clock.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "broker/client.h"
#include "broker/client_records.h"
#include "broker/wire/framing.h"
#include "broker/wire/messages.h"
#include "common/clock.h"

namespace morvane::broker {

class TwsClient final : public Client {
 public:
  // Messages sent per second at most; more wait in order.
  static constexpr int MAX_MESSAGES_PER_SECOND = 45;
  static constexpr int FIRST_REQUEST_ID = 90000001;

  explicit TwsClient(Clock& clock);
  ~TwsClient() override;
  TwsClient(const TwsClient&) = delete;
  TwsClient& operator=(const TwsClient&) = delete;

  Status connect(const std::string& host, int port, int client_id, double timeout) override;
  void disconnect() override;
  bool is_connected() const override;
  int client_id() const override;
  int run(double seconds) override;
  void wake() override;
  Status req_current_time() override;
  // The negotiated server version; 0 when not connected.
  int server_version() const;

  std::vector<std::string> managed_accounts() const override;
  Status req_account_summary() override;
  void cancel_account_summary() override;
  Result<std::vector<AccountValue>> request_account_summary(double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  std::vector<AccountValue> account_summary(const std::string& account = "") const override;

  Result<std::vector<ContractDetails>> contract_details(const Contract& contract,
                                                        double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  Result<std::vector<Contract>> qualify_contracts(const std::vector<Contract>& contracts,
                                                  double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  Result<std::vector<OptionChain>> option_chain_params(const std::string& underlying_symbol,
                                                       const std::string& fut_fop_exchange,
                                                       const std::string& underlying_sec_type, long underlying_con_id,
                                                       double timeout = DEFAULT_REQUEST_TIMEOUT) override;
  Result<std::vector<ContractDescription>> matching_symbols(const std::string& pattern,
                                                            double timeout = DEFAULT_REQUEST_TIMEOUT) override;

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
  // What a blocking request collects until its end.
  struct Pending {
    bool done = false;
    bool unknown_is_empty = false;  // contract details: 200 answers an empty list
    std::optional<BrokerError> error;
    std::vector<ContractDetails> details;
    std::vector<OptionChain> chains;
    std::vector<ContractDescription> symbols;
    std::vector<Execution> executions;
    std::vector<AccountValue> values;
    std::vector<Bar> bars;
    std::vector<int> order_ids;
  };
  // Keys of requests the protocol answers without an id.
  static constexpr int OPEN_ORDERS_KEY = -2;
  static constexpr int POSITIONS_KEY = -3;

  bool _owned_here() const;
  void _send(const wire::Request& request);
  void _flush_out();
  bool _read_socket();
  void _lose_connection(bool notify);
  void _close_socket();
  // Reads and handles messages until done() holds or `seconds` pass; with
  // `end_on_wake`, also until wake() is called.
  bool _pump(double seconds, const std::function<bool()>& done, bool end_on_wake = false);
  bool _take_wake();
  void _wait_on_clock(double seconds);
  void _handle_payload(const std::string& payload);
  void _dispatch(wire::ServerMessage& message);
  void _flush_tickers();
  // Sends a blocking request under a fresh id and waits for its end.
  Result<Pending> _request(const std::string& kind, double timeout, int key,
                           const std::function<void(int req_id)>& send, bool unknown_is_empty = false);
  int _new_request_id();
  TradePtr _trade_for(int order_id) const;
  void _store_account_value(const AccountValue& value);
  void _store_execution(const Execution& e, bool notify);
  void _apply_commission(const wire::CommissionReport& report);
  void _tick(int req_id, const std::function<void(Ticker&)>& change);
  void _reset_state();

  Clock& _clock;
  std::thread::id _owner;
  int _fd = -1;
  int _wake_fd = -1;  // eventfd that wake() writes
  // A wake-up a blocking request took, not yet answered by the end of a
  // run(): the owner's thread is wanted, so the next run() only looks.
  bool _wake_held = false;
  int _processed = 0;  // frames from the gateway handled, on the owning thread
  int _version = 0;
  wire::FrameReader _reader;
  std::string _out;                  // bytes on their way to the socket
  std::deque<std::string> _queue;    // frames waiting for the pacing limit
  std::deque<double> _sent_times;    // monotonic times of the last second's sends
  bool _lost_reported = false;
  bool _opening = false;             // connect still running
  bool _got_next_id = false;
  bool _got_accounts = false;
  std::optional<BrokerError> _refusal;

  mutable std::mutex _m;  // guards everything below
  ClientRecords _rec;
  bool _connected = false;
  int _client_id = 0;
  int _next_id = 0;
  int _next_req_id = FIRST_REQUEST_ID;
  int _summary_req = -1;
  std::vector<std::string> _accounts;
  std::map<int, long> _lines;           // request id -> con_id
  std::map<int, Pending> _pending;
  std::set<int> _abandoned;
};

}  // namespace morvane::broker

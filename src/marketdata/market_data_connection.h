#pragma once
// The read-only market-data connection (client id 11 by default): quote and
// Greek streams for the open positions, the SPX index line, one focused
// underlying, symbol search, option expiries, strikes, chain snapshots and
// 5-minute bars, every tick copied into the market-data cache. It never
// places an order and shares nothing with the primary bridge; when it is
// down every operation gives its empty result.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/client_factory.h"
#include "common/json.h"
#include "bridge/isolated_connection.h"
#include "marketdata/market_data_cache.h"
#include "marketdata/subscription_manager.h"

namespace morvane {

// Generic ticks of the watchlist's option streams: model Greeks and more.
inline constexpr const char* GREEKS_TICKS = "106";

// The names and values of the market-data connection.
IsolatedConnectionConfig market_data_connection_config();

class MarketDataConnection : public IsolatedConnection {
 public:
  static constexpr double STREAM_WAIT = 8.0;
  static constexpr double CANCEL_WAIT = 6.0;
  static constexpr double RESUBSCRIBE_WAIT = 10.0;
  static constexpr double SEARCH_WAIT = 10.0;
  static constexpr double CHAIN_PARAMS_WAIT = 12.0;
  static constexpr double CHAIN_QUOTES_WAIT = 20.0;
  static constexpr double BARS_WAIT = 15.0;
  static constexpr int MAX_SYMBOL_MATCHES = 20;
  static constexpr std::size_t CHAIN_STRIKES_EDGE = 40;
  static constexpr std::size_t CHAIN_STRIKES_MAX = 12;
  static constexpr double SPOT_SNAPSHOT_RUN = 1.5;
  static constexpr double CHAIN_SNAPSHOT_RUN = 2.0;

  // `settings`, `clock` and `cache` must outlive the connection. Starts no thread.
  MarketDataConnection(PortGetter preferred_port_getter, const SettingsReader& settings, ClientFactory make_client,
                       Clock& clock, market_data_cache::Cache& cache);
  ~MarketDataConnection() override;

  // --- Streams ------------------------------------------------------------
  // Streams follow the maps given (symbol, expiry, strike, right): missing
  // ones are requested, unwanted ones cancelled; SPX and focus stay.
  void sync_watchlist(const Json& contracts);
  void watch_option(const Json& symbol, const Json& expiry, const Json& strike, const Json& right);
  void watch_spx();
  void set_focus_underlying(const std::string& symbol);
  void clear_focus_underlying();
  std::optional<double> get_underlying_price(const std::string& symbol);
  // For a window that must never wait: queues the focus on `symbol` (empty
  // releases it) and returns at once. Requests made while one is queued only
  // change the symbol it applies, so a stalled worker collects no backlog.
  void request_focus_underlying(const std::string& symbol);
  // The cached price of an underlying (as get_underlying_price reads it),
  // without a broker call.
  std::optional<double> cached_underlying_price(const std::string& symbol) const;

  // --- Lookups ------------------------------------------------------------
  // SymbolMatch records, at most 20.
  Json search_symbols(const std::string& pattern);
  std::vector<std::string> get_option_expiries(const std::string& symbol);
  std::vector<double> get_option_strikes(const std::string& symbol, const std::string& expiry = "", int around = 21);
  // ChainQuote: "5800.00" -> {strike, call?, put?}.
  Json get_chain_quotes(const std::string& symbol, const std::string& expiry, const std::vector<double>& strikes);
  void refresh_spx_bars(double min_interval = 30.0);
  void refresh_contract_bars(const Json& symbol, const Json& expiry, const Json& strike, const Json& right,
                             double min_interval = 30.0);

  SubscriptionManager& subscriptions() { return *_subs; }
  // The cache this connection writes its ticks and bars into.
  market_data_cache::Cache& cache() const { return _cache; }

  // Option stream keys and managed line keys now recorded (asked on the worker).
  std::vector<std::string> option_stream_keys();
  std::vector<std::string> managed_line_keys();
  std::string focused_symbol();
  // Resubscribes run since construction (one after every successful connect).
  int resubscribe_count() const { return _resubscribes.load(); }
  // The client's batch of updated tickers, each copied into the cache (the
  // client's pending-tickers event calls it on the client's thread).
  void on_pending_tickers(const std::vector<broker::Ticker>& tickers);

  // A ticker or a display label ("AAPL — Apple Inc.") as the bare upper-case
  // ticker; empty when there is no word.
  static std::string clean_symbol(std::string_view text);

 protected:
  void _on_client_connected(broker::Client& client) override;
  void _on_client_current() override;
  void _on_client_detach(broker::Client& client) override;
  void _on_link_lost() override;
  void _on_supervisor_connected() override;
  void _on_teardown() override;
  void _on_stop_begin() override;
  void _on_stop_end() override;

 private:
  broker::TickerPtr _raw_subscribe(const broker::Contract& contract);
  void _raw_cancel(const broker::Contract& contract);
  void _resubscribe_all_impl();

  struct Line {
    broker::Contract contract;
    broker::TickerPtr ticker;
  };

  // On the worker.
  void _watch_option_impl(const Json& symbol, const Json& expiry, const Json& strike, const Json& right);
  void _request_option_stream(const std::string& key, const broker::Contract& contract);
  void _acquire_spx();
  void _focus_impl(const std::string& symbol);
  std::optional<broker::Contract> _qualify_first(const broker::Contract& contract, double timeout);
  // The qualified underlying of a symbol and its option chain records.
  std::vector<broker::OptionChain> _chain_params(const std::string& symbol, broker::Contract& underlying);
  std::optional<double> _snapshot_spot(const broker::Contract& underlying);
  market_data_cache::Bars _fetch_bars(const broker::Contract& contract);

  market_data_cache::Cache& _cache;
  std::unique_ptr<SubscriptionManager> _subs;

  // Stream bookkeeping: the worker alone touches it.
  std::map<std::string, Line> _option_streams;
  std::map<std::string, Line> _managed;
  std::optional<broker::Contract> _spx_contract;
  std::optional<broker::Contract> _focus_contract;
  std::string _focus_symbol;
  std::atomic<int> _resubscribes{0};

  // The focus a window asked for, applied by one queued task at a time.
  std::mutex _focus_req_m;
  std::string _focus_wanted;
  bool _focus_req_queued = false;
};

}  // namespace morvane

#pragma once
// The manual trading connection (client id 12 by default): the user's own
// stock and equity-option orders, the positions it can see, and closing one
// of them with an offsetting order. It is the mirror image of the signal
// path: SPX and SPXW are refused on every order and close, the trade
// database and the signal queue are never touched, and no take-profit or
// stop-loss is placed. It shares nothing with the primary bridge.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/isolated_connection.h"
#include "broker/client_factory.h"
#include "common/json.h"

namespace morvane::equity {

inline constexpr const char* MANUAL_REF_PREFIX = "MANUAL_";
// Compared after trimming and upper-casing.
inline constexpr std::array<std::string_view, 2> FORBIDDEN_SYMBOLS{"SPX", "SPXW"};

// A refused manual request (missing symbol, forbidden symbol, quantity,
// action, order type, right, limit price). Apart from the signal engine's morvane::ManualTradeError; it
// never leaves a public operation, each answers `ok` false with its message.
class ManualTradeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer of an order or a close: {ok, order_ref, status, symbol}, or
// {ok: false, error}.
using ManualOrderResult = Json;
// One position: {symbol, sec_type, right, strike (null unless OPT), expiry,
// qty, avg_cost, con_id}.
using ManualPosition = Json;

// The names and values of the manual trading connection.
IsolatedConnectionConfig manual_trade_connection_config();

bool is_forbidden_symbol(std::string_view symbol);

// The order fields a manual order takes, in any case with blanks around:
// BUY or SELL, MKT or LMT, and C or P for an option. Each answers the
// refusal's text for anything else, nothing for a field it takes, so a
// caller can refuse a request before it reaches the connection.
std::optional<std::string> action_refusal(std::string_view action);
std::optional<std::string> order_type_refusal(std::string_view order_type);
std::optional<std::string> right_refusal(std::string_view right);

class ManualTradeConnection : public IsolatedConnection {
 public:
  static constexpr double ORDER_WAIT = 15.0;
  static constexpr double POSITIONS_WAIT = 8.0;
  static constexpr double CLOSE_WAIT = 15.0;
  // The client processes its events this long after placing, for a status.
  static constexpr double STATUS_PUMP = 0.2;
  static constexpr double QUALIFY_WAIT = 8.0;

  // `settings` and `clock` must outlive the connection. Starts no thread.
  explicit ManualTradeConnection(
      PortGetter preferred_port_getter, const SettingsReader& settings,
      ClientFactory make_client = [] { return broker::make_tws_client(); }, Clock& clock = system_clock());
  ~ManualTradeConnection() override;

  // Each may be called from any thread, blocks until the answer or its wait
  // ends, and never throws. `qty` (and `strike`, `con_id`) may be numbers or
  // texts; the order type is "MKT" unless given, the limit absent.
  ManualOrderResult place_stock(const std::string& symbol, const std::string& action, const Json& qty,
                                const std::string& order_type = "MKT",
                                std::optional<double> limit_price = std::nullopt);
  // `right`: any text beginning with C or c is a call, any other a put.
  ManualOrderResult place_option(const std::string& symbol, const std::string& expiry, const Json& strike,
                                 const std::string& right, const std::string& action, const Json& qty,
                                 const std::string& order_type = "MKT",
                                 std::optional<double> limit_price = std::nullopt);
  // Empty while disconnected; SPX, SPXW and flat positions never appear.
  std::vector<ManualPosition> get_positions();
  // An offsetting order for the whole position of that contract id.
  ManualOrderResult close_position(const Json& con_id, const std::string& order_type = "MKT",
                                   std::optional<double> limit_price = std::nullopt);

  // MANUAL_ + whole epoch seconds mod 100000 + "_" + the counter (never reset).
  std::string next_order_ref();

 private:
  // What the caller and the worker tell each other about one order: a
  // caller that stopped waiting before the order was handed to the client
  // keeps it from being sent; one handed over may still reach the broker.
  struct Handoff {
    std::mutex m;
    bool gave_up = false;
    bool handed = false;
    std::string order_ref;
  };

  ManualOrderResult _run_order(const std::shared_ptr<Handoff>& handoff, double wait,
                               const std::function<ManualOrderResult()>& task);
  // On the worker.
  ManualOrderResult _order_task(broker::Contract contract, const std::string& action, long long qty,
                                const std::string& order_type, std::optional<double> limit_price,
                                const std::shared_ptr<Handoff>& handoff);
  ManualOrderResult _close_task(long long con_id, const std::string& order_type, std::optional<double> limit_price,
                                const std::shared_ptr<Handoff>& handoff);
  ManualOrderResult _submit(broker::Client& client, const broker::Contract& contract, broker::Order order,
                            const std::shared_ptr<Handoff>& handoff);
  std::vector<ManualPosition> _positions_task();

  Clock& _clock_ref;
  std::mutex _ref_m;
  std::uint64_t _ref_counter = 0;
};

}  // namespace morvane::equity

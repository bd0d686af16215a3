#pragma once
// Typed messages of the broker protocol, both ways, per negotiated version.
// Requests go from the client to the gateway, server messages back. Each
// side encodes what it sends and decodes what it receives with the same
// field layout, so the client and the gateway cannot drift apart.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "broker/types.h"
#include "broker/wire/fields.h"
#include "broker/wire/versions.h"

namespace morvane::broker::wire {

// Ids of requests.
namespace req {
inline constexpr int REQ_MKT_DATA = 1;
inline constexpr int CANCEL_MKT_DATA = 2;
inline constexpr int PLACE_ORDER = 3;
inline constexpr int CANCEL_ORDER = 4;
inline constexpr int REQ_OPEN_ORDERS = 5;
inline constexpr int REQ_EXECUTIONS = 7;
inline constexpr int REQ_IDS = 8;
inline constexpr int REQ_CONTRACT_DATA = 9;
inline constexpr int REQ_AUTO_OPEN_ORDERS = 15;
inline constexpr int REQ_ALL_OPEN_ORDERS = 16;
inline constexpr int REQ_MANAGED_ACCTS = 17;
inline constexpr int REQ_HISTORICAL_DATA = 20;
inline constexpr int CANCEL_HISTORICAL_DATA = 25;
inline constexpr int REQ_CURRENT_TIME = 49;
inline constexpr int REQ_GLOBAL_CANCEL = 58;
inline constexpr int REQ_MARKET_DATA_TYPE = 59;
inline constexpr int REQ_POSITIONS = 61;
inline constexpr int REQ_ACCOUNT_SUMMARY = 62;
inline constexpr int CANCEL_ACCOUNT_SUMMARY = 63;
inline constexpr int CANCEL_POSITIONS = 64;
inline constexpr int START_API = 71;
inline constexpr int REQ_SEC_DEF_OPT_PARAMS = 78;
inline constexpr int REQ_MATCHING_SYMBOLS = 81;
}  // namespace req

// Ids of server messages.
namespace msg {
inline constexpr int TICK_PRICE = 1;
inline constexpr int TICK_SIZE = 2;
inline constexpr int ORDER_STATUS = 3;
inline constexpr int ERR_MSG = 4;
inline constexpr int OPEN_ORDER = 5;
inline constexpr int NEXT_VALID_ID = 9;
inline constexpr int CONTRACT_DATA = 10;
inline constexpr int EXECUTION_DATA = 11;
inline constexpr int MANAGED_ACCTS = 15;
inline constexpr int HISTORICAL_DATA = 17;
inline constexpr int TICK_OPTION_COMPUTATION = 21;
inline constexpr int TICK_GENERIC = 45;
inline constexpr int TICK_STRING = 46;
inline constexpr int CURRENT_TIME = 49;
inline constexpr int CONTRACT_DATA_END = 52;
inline constexpr int OPEN_ORDER_END = 53;
inline constexpr int EXECUTION_DATA_END = 55;
inline constexpr int TICK_SNAPSHOT_END = 57;
inline constexpr int MARKET_DATA_TYPE = 58;
inline constexpr int COMMISSION_REPORT = 59;
inline constexpr int POSITION = 61;
inline constexpr int POSITION_END = 62;
inline constexpr int ACCOUNT_SUMMARY = 63;
inline constexpr int ACCOUNT_SUMMARY_END = 64;
inline constexpr int SECURITY_DEFINITION_OPTION_PARAMETER = 75;
inline constexpr int SECURITY_DEFINITION_OPTION_PARAMETER_END = 76;
inline constexpr int SYMBOL_SAMPLES = 79;
inline constexpr int TICK_REQ_PARAMS = 81;
}  // namespace msg

// Tick types the gateway sends.
namespace tick {
inline constexpr int BID_SIZE = 0;
inline constexpr int BID = 1;
inline constexpr int ASK = 2;
inline constexpr int ASK_SIZE = 3;
inline constexpr int LAST = 4;
inline constexpr int LAST_SIZE = 5;
inline constexpr int HIGH = 6;
inline constexpr int LOW = 7;
inline constexpr int VOLUME = 8;
inline constexpr int CLOSE = 9;
inline constexpr int MODEL_OPTION = 13;
inline constexpr int OPTION_CALL_OPEN_INTEREST = 27;
inline constexpr int OPTION_PUT_OPEN_INTEREST = 28;
inline constexpr int LAST_TIMESTAMP = 45;
inline constexpr int DELAYED_BID = 66;
inline constexpr int DELAYED_ASK = 67;
inline constexpr int DELAYED_LAST = 68;
inline constexpr int DELAYED_BID_SIZE = 69;
inline constexpr int DELAYED_ASK_SIZE = 70;
inline constexpr int DELAYED_LAST_SIZE = 71;
inline constexpr int DELAYED_HIGH = 72;
inline constexpr int DELAYED_LOW = 73;
inline constexpr int DELAYED_VOLUME = 74;
inline constexpr int DELAYED_CLOSE = 75;
inline constexpr int DELAYED_OPEN = 76;
inline constexpr int DELAYED_MODEL_OPTION = 83;
// The live type of a delayed one (DELAYED_BID -> BID); others unchanged.
int live_type(int tick_type);
// The delayed type of a live one where there is one; others unchanged.
int delayed_type(int tick_type);
}  // namespace tick

// --- Requests ----------------------------------------------------------------

struct StartApi {
  int client_id = 0;
  std::string optional_capabilities;
};
struct ReqIds {
  int num_ids = 1;
};
struct ReqManagedAccts {};
struct ReqCurrentTime {};
struct ReqMktData {
  int req_id = 0;
  Contract contract;
  std::string generic_ticks;
  bool snapshot = false;
  bool regulatory_snapshot = false;
};
struct CancelMktData {
  int req_id = 0;
};
struct ReqMarketDataType {
  int market_data_type = 1;
};
struct PlaceOrder {
  Contract contract;
  Order order;  // order.order_id is the message's id
};
struct CancelOrder {
  int order_id = 0;
  std::string manual_cancel_time;
  std::string ext_operator;
  int manual_order_indicator = UNSET_INT;
};
struct ReqOpenOrders {};
struct ReqAllOpenOrders {};
struct ReqAutoOpenOrders {
  bool auto_bind = false;
};
struct ReqGlobalCancel {
  std::string ext_operator;
  int manual_order_indicator = UNSET_INT;
};
struct ExecutionFilter {
  int client_id = 0;
  std::string account;
  std::string time;
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string side;
};
struct ReqExecutions {
  int req_id = 0;
  ExecutionFilter filter;
};
struct ReqContractDetails {
  int req_id = 0;
  Contract contract;
  bool include_expired = false;
  std::string sec_id_type;
  std::string sec_id;
  std::string issuer_id;  // from BOND_ISSUERID
};
struct ReqSecDefOptParams {
  int req_id = 0;
  std::string underlying_symbol;
  std::string fut_fop_exchange;
  std::string underlying_sec_type;
  long underlying_con_id = 0;
};
struct ReqMatchingSymbols {
  int req_id = 0;
  std::string pattern;
};
struct ReqPositions {};
struct CancelPositions {};
struct ReqAccountSummary {
  int req_id = 0;
  std::string group;
  std::string tags;
};
struct CancelAccountSummary {
  int req_id = 0;
};
struct ReqHistoricalData {
  int req_id = 0;
  Contract contract;
  bool include_expired = false;
  std::string end_date_time;
  std::string bar_size;
  std::string duration;
  bool use_rth = true;
  std::string what_to_show;
  int format_date = 1;
  bool keep_up_to_date = false;
  std::string chart_options;
};
struct CancelHistoricalData {
  int req_id = 0;
};

using Request = std::variant<StartApi, ReqIds, ReqManagedAccts, ReqCurrentTime, ReqMktData, CancelMktData,
                             ReqMarketDataType, PlaceOrder, CancelOrder, ReqOpenOrders, ReqAllOpenOrders,
                             ReqAutoOpenOrders, ReqGlobalCancel, ReqExecutions, ReqContractDetails,
                             ReqSecDefOptParams, ReqMatchingSymbols, ReqPositions, CancelPositions,
                             ReqAccountSummary, CancelAccountSummary, ReqHistoricalData, CancelHistoricalData>;

// --- Server messages -----------------------------------------------------------

struct NextValidId {
  int order_id = 0;
};
struct ManagedAccounts {
  std::vector<std::string> accounts;
};
struct ErrorMessage {
  int req_id = -1;
  int code = 0;
  std::string text;  // \uXXXX escapes on the wire
  std::string advanced_order_reject;
};
struct CurrentTime {
  long time = 0;
};
struct ContractData {
  int req_id = -1;
  ContractDetails details;
  std::string last_trade_date;  // from LAST_TRADE_DATE
  std::string order_types;
  std::string valid_exchanges;
  int price_magnifier = 1;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string ev_rule;
  double ev_multiplier = 0.0;
  std::vector<std::pair<std::string, std::string>> sec_ids;
  int agg_group = UNSET_INT;
  std::string under_symbol;
  std::string under_sec_type;
  std::string market_rule_ids;
  std::string real_expiration_date;
  std::string stock_type;
  double min_size = NaN;
  double size_increment = NaN;
  double suggested_size_increment = NaN;
  // Seventeen fund fields, for sec_type "FUND" from FUND_DATA_FIELDS.
  std::vector<std::string> fund_fields;
  // From INELIGIBILITY_REASONS: id and description.
  std::vector<std::pair<std::string, std::string>> ineligibility_reasons;
};
struct ContractDataEnd {
  int req_id = 0;
};
struct SecDefOptParameter {
  int req_id = 0;
  OptionChain chain;
};
struct SecDefOptParameterEnd {
  int req_id = 0;
};
struct SymbolSamples {
  int req_id = 0;
  // contract: con_id, symbol, sec_type, primary_exchange, currency; description
  // from BOND_ISSUERID.
  std::vector<ContractDescription> descriptions;
};
struct TickPrice {
  int req_id = 0;
  int tick_type = 0;
  double price = 0.0;
  double size = NaN;
  int attr_mask = 0;
};
struct TickSize {
  int req_id = 0;
  int tick_type = 0;
  double size = NaN;
};
struct TickGeneric {
  int req_id = 0;
  int tick_type = 0;
  double value = 0.0;
};
struct TickString {
  int req_id = 0;
  int tick_type = 0;
  std::string value;
};
// NaN values travel as the protocol's "not computed" values (-1, -2).
struct TickOptionComputation {
  int req_id = 0;
  int tick_type = tick::MODEL_OPTION;
  int tick_attrib = 0;
  OptionGreeks greeks;
  double pv_dividend = NaN;
};
struct TickSnapshotEnd {
  int req_id = 0;
};
struct TickReqParams {
  int req_id = 0;
  double min_tick = 0.0;
  std::string bbo_exchange;
  int snapshot_permissions = 0;
};
struct MarketDataType {
  int req_id = 0;
  int market_data_type = 1;
};
struct OrderStatusMessage {
  OrderStatus status;
  double mkt_cap_price = 0.0;
};
struct OpenOrder {
  Contract contract;
  Order order;
  std::string status;
  double commission = NaN;
  double min_commission = NaN;
  double max_commission = NaN;
  std::string commission_currency;
  std::string warning_text;
};
struct OpenOrderEnd {};
struct ExecutionData {
  int req_id = -1;
  Execution exec;  // exec.contract is the contract; exec.time from the time text
  std::string time_text;  // "YYYYMMDD HH:MM:SS US/Eastern"
};
struct ExecutionDataEnd {
  int req_id = 0;
};
struct CommissionReport {
  std::string exec_id;
  double commission = 0.0;
  std::string currency;
  double realized_pnl = NaN;
  double yield = NaN;
  int yield_redemption_date = 0;
};
struct PositionData {
  Position position;
};
struct PositionEnd {};
struct AccountSummaryData {
  int req_id = 0;
  AccountValue value;
};
struct AccountSummaryEnd {
  int req_id = 0;
};
struct HistoricalBar {
  std::string date;  // as the request's format_date asks: epoch seconds or market-zone text
  Bar bar;
};
struct HistoricalData {
  int req_id = 0;
  std::string start;
  std::string end;
  std::vector<HistoricalBar> bars;
};

using ServerMessage =
    std::variant<NextValidId, ManagedAccounts, ErrorMessage, CurrentTime, ContractData, ContractDataEnd,
                 SecDefOptParameter, SecDefOptParameterEnd, SymbolSamples, TickPrice, TickSize, TickGeneric,
                 TickString, TickOptionComputation, TickSnapshotEnd, TickReqParams, MarketDataType,
                 OrderStatusMessage, OpenOrder, OpenOrderEnd, ExecutionData, ExecutionDataEnd, CommissionReport,
                 PositionData, PositionEnd, AccountSummaryData, AccountSummaryEnd, HistoricalData>;

// A message whose id this codec does not know.
struct UnknownMessage : DecodeError {
  explicit UnknownMessage(int message_id)
      : DecodeError("unknown message id " + std::to_string(message_id)), id(message_id) {}
  int id;
};

// Encoded messages as the payload's fields; frame() adds the length.
std::string encode_request(const Request& request, int version);
std::string encode_server_message(const ServerMessage& message, int version);
// From a frame's payload; throws DecodeError (UnknownMessage for an id it
// does not know) and never reads past the payload.
Request decode_request(std::string_view payload, int version);
ServerMessage decode_server_message(std::string_view payload, int version);
// The message id at the start of a payload; 0 when there is none.
int peek_message_id(std::string_view payload);

// "YYYYMMDD HH:MM:SS US/Eastern" of an instant, as executions carry it, and
// back (also "YYYYMMDD-HH:MM:SS" in UTC, "YYYYMMDD" for the day's start in
// New York, and plain epoch seconds).
std::string format_exec_time(double epoch);
std::optional<double> parse_wire_time(std::string_view text);

}  // namespace morvane::broker::wire

/*
 * Pairs numeric codes with the message texts that go with them. Fixed texts are constants, while
 * those that carry an order id, a state or amounts are built by the functions at the end. Some
 * codes serve several texts, so a handler that needs the exact cause has to look at the text as
 * well as the code.
 */
#pragma once
// The broker's error codes and texts, as the gateway sends them.
#include <string>

namespace morvane::broker::err {

// Connection.
inline constexpr int NOT_CONNECTED = 504;
// SimClient answers with this pair itself when a call finds no connection, and for a request whose
// connection drops before its answer is in.
inline constexpr const char* NOT_CONNECTED_TEXT = "Not connected";
inline constexpr int CONNECT_FAIL = 502;
// Adjacent literals join into one line, so a piece that stops between words must end with a space.
inline constexpr const char* CONNECT_FAIL_TEXT =
    "Couldn't connect to TWS. Confirm that \"Enable ActiveX and Socket EClients\" is enabled and connection "
    "port is the same as \"Socket Port\" on the TWS \"Edit->Global Configuration...->API->Settings\" menu.";
inline constexpr int CLIENT_ID_IN_USE = 326;
inline constexpr const char* CLIENT_ID_IN_USE_TEXT =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
inline constexpr int CONNECTIVITY_LOST = 1100;
inline constexpr const char* CONNECTIVITY_LOST_TEXT = "Connectivity between IB and Trader Workstation has been lost.";
// After this code data requests have to be sent again; after RESTORED_DATA_KEPT they carry on.
inline constexpr int RESTORED_DATA_LOST = 1101;
inline constexpr const char* RESTORED_DATA_LOST_TEXT = "Connectivity between IB and TWS has been restored- data lost.";
inline constexpr int RESTORED_DATA_KEPT = 1102;
inline constexpr const char* RESTORED_DATA_KEPT_TEXT =
    "Connectivity between IB and TWS has been restored- data maintained.";

// Information codes sent at connect and when data farms change.
inline constexpr int MD_FARM_BROKEN = 2103;
// The farm's name after the colon is part of the constant, so the text can speak of that one farm
// only.
inline constexpr const char* MD_FARM_BROKEN_TEXT = "Market data farm connection is broken:usfarm";
inline constexpr int MD_FARM_OK = 2104;
inline constexpr const char* MD_FARM_OK_TEXT = "Market data farm connection is OK:usfarm";
inline constexpr int HMDS_FARM_BROKEN = 2105;
inline constexpr const char* HMDS_FARM_BROKEN_TEXT = "HMDS data farm connection is broken:ushmds";
inline constexpr int HMDS_FARM_OK = 2106;
inline constexpr const char* HMDS_FARM_OK_TEXT = "HMDS data farm connection is OK:ushmds";
inline constexpr int SECDEF_FARM_OK = 2158;
inline constexpr const char* SECDEF_FARM_OK_TEXT = "Sec-def data farm connection is OK:secdefnj";

// Orders.
inline constexpr int DUPLICATE_ORDER_ID = 103;
inline constexpr const char* DUPLICATE_ORDER_ID_TEXT = "Duplicate order id";
inline constexpr int CANT_MODIFY_FILLED = 104;
inline constexpr const char* CANT_MODIFY_FILLED_TEXT = "Can't modify a filled order.";
inline constexpr int PRICE_VARIATION = 110;
inline constexpr const char* PRICE_VARIATION_TEXT =
    "The price does not conform to the minimum price variation for this contract.";
// The refusal texts below share the opening "Order rejected - reason:" and have no codes of their
// own; the words after the colon tell them apart.
inline constexpr int REJECTED = 201;
inline constexpr const char* UNCOVERED_TEXT =
    "Order rejected - reason:This account may not hold uncovered options positions.";
inline constexpr const char* GTD_PAST_TEXT = "Order rejected - reason:The Good-Till-Date is in the past.";
inline constexpr const char* GENERIC_REJECT_TEXT = "Order rejected - reason:Order rejected by the simulated exchange.";
inline constexpr int CANCELLED = 202;
// Nothing follows the colon: the reason is left empty.
inline constexpr const char* CANCELLED_TEXT = "Order Canceled - reason:";
// Shared by the texts that open with "Error validating request", among them one SimClient writes
// itself for historical data; the part after "cause -" tells them apart.
inline constexpr int VALIDATION = 321;
inline constexpr const char* READ_ONLY_TEXT =
    "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode.";
inline constexpr const char* BAD_GTD_TEXT =
    "Error validating request.-'bN' : cause - Invalid Good-Till-Date format (expected yyyymmdd-hh:mm:ss).";
inline constexpr const char* BAD_QUANTITY_TEXT = "Error validating request.-'bN' : cause - Invalid order size.";
inline constexpr const char* BAD_ORDER_TYPE_TEXT = "Error validating request.-'bN' : cause - Unsupported order type.";
inline constexpr const char* MISSING_EXCHANGE_TEXT = "Error validating request.-'bN' : cause - Missing order exchange.";
inline constexpr int ALLOCATION_REQUIRED = 436;
inline constexpr const char* ALLOCATION_REQUIRED_TEXT =
    "You must specify an allocation (either a single account, group, or profile).";
// This code and the next have no constant text because theirs must name the order:
// cancel_not_found_text and cancel_refused_text build them.
inline constexpr int CANCEL_NOT_FOUND = 10147;
inline constexpr int CANCEL_REFUSED = 10148;
inline constexpr int OCA_REVISION = 10327;
inline constexpr const char* OCA_REVISION_TEXT = "OCA group revision is not allowed.";

// Requests.
inline constexpr int PACING = 100;
inline constexpr const char* PACING_TEXT = "Max rate of messages per second has been exceeded:max=50";
inline constexpr int READ_REQUEST = 320;
inline constexpr const char* READ_REQUEST_TEXT = "Error reading request.";

// Contracts and data.
inline constexpr int NO_SECURITY_DEFINITION = 200;
// SimClient also gives this for market data and historical requests whose contract matches more
// than one definition, not just for those that match none.
inline constexpr const char* NO_SECURITY_DEFINITION_TEXT = "No security definition has been found for the request";
// SimClient sends this code when a well-formed request yields no bars.
inline constexpr int HISTORICAL_DATA = 162;
inline constexpr const char* NO_HISTORICAL_DATA_TEXT =
    "Historical Market Data Service error message:HMDS query returned no data";
inline constexpr int NOT_SUBSCRIBED = 354;
inline constexpr const char* NOT_SUBSCRIBED_TEXT = "Requested market data is not subscribed.";
// Unlike NOT_SUBSCRIBED, this announces delayed quotes in place of live ones.
inline constexpr int DELAYED_INSTEAD = 10167;
inline constexpr const char* DELAYED_INSTEAD_TEXT =
    "Requested market data is not subscribed. Displaying delayed market data.";

// "OrderId 7 that needs to be cancelled cannot be cancelled, state: Filled."
std::string cancel_refused_text(int order_id, const std::string& state);
// "OrderId 7 that needs to be cancelled is not found."
std::string cancel_not_found_text(int order_id);
// The margin refusal for a BUY the account cannot pay for.
std::string insufficient_funds_text(double equity_with_loan, double initial_margin);

}  // namespace morvane::broker::err

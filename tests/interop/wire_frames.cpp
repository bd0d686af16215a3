// Prints the frames this program's socket client sends for a fixed set of
// calls, at one server version, as a JSON object: call name -> the frame's
// fields. frames.test.js makes the same calls through @stoqey/ib against a
// capture peer and compares the two field for field.
//   morvane_wire_frames VERSION
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "broker/wire/messages.h"
#include "common/json.h"
#include "support/wire_contract.h"

using namespace morvane;
using namespace morvane::broker;
using namespace morvane::broker::wire;

namespace {

Json fields_of(const std::string& payload) {
  Json out = Json::array();
  std::string field;
  for (char ch : payload) {
    if (ch == '\0') {
      out.push_back(field);
      field.clear();
    } else {
      field += ch;
    }
  }
  if (!field.empty()) out.push_back(field);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: morvane_wire_frames VERSION\n");
    return 2;
  }
  const int version = std::atoi(argv[1]);
  if (version < MIN_SERVER_VERSION || version > TARGET_SERVER_VERSION) {
    std::fprintf(stderr, "morvane_wire_frames: version %d is outside %d..%d\n", version, MIN_SERVER_VERSION,
                 TARGET_SERVER_VERSION);
    return 2;
  }
  const Contract c = test::wire_spxw_call();

  // The requests as the socket client builds them (see tws_client.cpp).
  ReqExecutions executions;
  executions.req_id = 11;
  executions.filter.client_id = 10;
  ReqContractDetails details;
  details.req_id = 12;
  details.contract = c;
  ReqHistoricalData bars;
  bars.req_id = 17;
  bars.contract = c;
  bars.end_date_time = "";
  bars.duration = "1 D";
  bars.bar_size = "5 mins";
  bars.what_to_show = "TRADES";
  bars.use_rth = true;
  bars.format_date = 2;
  // Every field the order paths set.
  Order o;
  o.order_id = 21;
  o.client_id = 10;
  o.action = "BUY";
  o.total_quantity = 2;
  o.order_type = "LMT";
  o.lmt_price = 2.45;
  o.tif = "GTD";
  o.good_till_date = "20260310-15:10:00";
  o.outside_rth = false;
  o.open_close = "O";
  o.order_ref = "entry_1";
  o.oca_group = "oca_1";
  o.oca_type = 1;
  o.account = "DU1234567";
  o.parent_id = 0;
  o.transmit = true;
  Order stop = o;
  stop.order_id = 22;
  stop.action = "SELL";
  stop.order_type = "STP";
  stop.lmt_price = 0;
  stop.aux_price = 1.50;
  stop.tif = "GTC";
  stop.good_till_date = "";
  stop.open_close = "C";
  stop.order_ref = "entry_1_sl";
  CancelOrder cancel;
  cancel.order_id = 21;

  const std::vector<std::pair<std::string, Request>> calls = {
      {"start_api", StartApi{10, ""}},
      {"req_positions", ReqPositions{}},
      {"req_open_orders", ReqOpenOrders{}},
      {"req_executions", executions},
      {"req_contract_details", details},
      {"req_sec_def_opt_params", ReqSecDefOptParams{13, "SPX", "", "IND", 416904}},
      {"req_matching_symbols", ReqMatchingSymbols{14, "SPX"}},
      {"req_account_summary", ReqAccountSummary{15, "All", ""}},
      {"cancel_account_summary", CancelAccountSummary{15}},
      {"req_market_data_type", ReqMarketDataType{3}},
      {"req_mkt_data", ReqMktData{16, c, "101", false, false}},
      {"cancel_mkt_data", CancelMktData{16}},
      {"req_historical_data", bars},
      {"place_order_limit", PlaceOrder{c, o}},
      {"place_order_stop", PlaceOrder{c, stop}},
      {"cancel_order", cancel},
  };
  Json out = Json::object();
  for (const auto& [name, request] : calls) out[name] = fields_of(encode_request(request, version));
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// Writes a seed corpus for the wire request fuzz target: valid openings and
// requests at a few versions, framed as a connection sends them.
#include <cstdio>
#include <fstream>
#include <string>

#include "broker/wire/framing.h"
#include "broker/wire/messages.h"
#include "support/wire_contract.h"

using namespace morvane::broker;
using namespace morvane::broker::wire;

// Builds one sample of eleven request kinds and writes them as fuzz inputs at four server
// versions. Every file opens with one byte, the version's offset from MIN_SERVER_VERSION, which
// the fuzz target adds back to pick its decoding version; the rest is then read at the version it
// was encoded for. The output folder is the first argument and has to exist already, because an
// ofstream does not create folders.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  Contract c = morvane::test::wire_spxw_call();
  PlaceOrder po;
  po.contract = c;
  po.order.order_id = 5;
  po.order.action = "BUY";
  po.order.total_quantity = 1;
  po.order.order_type = "LMT";
  po.order.lmt_price = 2.45;
  po.order.oca_group = "g";
  po.order.oca_type = 1;
  ReqHistoricalData h;
  h.req_id = 3;
  h.contract = c;
  h.duration = "1 D";
  h.bar_size = "5 mins";
  const Request requests[] = {StartApi{10, ""},
                              ReqMktData{1, c, "101", false, false},
                              po,
                              CancelOrder{5, "", "", UNSET_INT},
                              ReqContractDetails{2, c, false, "", "", ""},
                              ReqExecutions{4, {}},
                              ReqAccountSummary{6, "All", "NetLiquidation"},
                              ReqSecDefOptParams{7, "SPX", "", "IND", 416904},
                              ReqMatchingSymbols{8, "SP"},
                              h,
                              ReqGlobalCancel{}};
  // The counter runs on across versions so that names do not collide: twelve files per version
  // give seed-0 to seed-47, and seed-11 is the first joined one.
  int n = 0;
  for (int version : {MIN_SERVER_VERSION, 187, 190, TARGET_SERVER_VERSION}) {
    std::string all = std::string(1, static_cast<char>(version - MIN_SERVER_VERSION)) +
                      encode_client_hello({100, TARGET_SERVER_VERSION, ""});
    for (const auto& r : requests) {
      std::string one = std::string(1, static_cast<char>(version - MIN_SERVER_VERSION)) +
                        frame(encode_request(r, version));
      std::ofstream(dir + "/seed-" + std::to_string(n++), std::ios::binary) << one;
      all += frame(encode_request(r, version));
    }
    std::ofstream(dir + "/seed-" + std::to_string(n++), std::ios::binary) << all;
  }
  return 0;
}

// Writes a seed corpus for the wire reader fuzz target: a greeting and the
// messages a gateway sends, at a few versions, framed as on the socket.
#include <fstream>
#include <string>

#include "broker/wire/framing.h"
#include "broker/wire/messages.h"
#include "support/wire_contract.h"

using namespace morvane::broker;
using namespace morvane::broker::wire;

// Builds seventeen server messages and writes them as fuzz inputs at three versions, one file per
// message and one with the whole sequence, then adds a single error message with awkward text. A
// file is a version offset byte, a greeting and framed messages, in that order, because the fuzz
// target takes the byte off first and treats the first frame as the greeting. The output folder
// comes from the first argument and has to exist already.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  Contract c = morvane::test::wire_spxw_call();
  ContractData details;
  details.req_id = 2;
  details.details.contract = c;
  OpenOrder open;
  open.contract = c;
  open.order.order_id = 5;
  open.order.action = "BUY";
  open.order.total_quantity = 1;
  open.order.order_type = "LMT";
  open.order.lmt_price = 2.45;
  open.order.oca_group = "g";
  open.status = "Submitted";
  OrderStatusMessage status;
  status.status.order_id = 5;
  status.status.status = "Filled";
  status.status.filled = 1;
  ExecutionData exec;
  exec.req_id = 4;
  exec.exec.contract = c;
  exec.exec.exec_id = "0001.01";
  exec.exec.order_id = 5;
  exec.time_text = "20260310 11:00:01 US/Eastern";
  PositionData pos;
  pos.position.account = "DU1234567";
  pos.position.contract = c;
  pos.position.position = 1;
  TickOptionComputation greeks;
  greeks.req_id = 1;
  HistoricalData bars;
  bars.req_id = 3;
  bars.bars.push_back({"1773154800", Bar{}});
  const ServerMessage messages[] = {NextValidId{1},
                                    ManagedAccounts{{"DU1234567"}},
                                    ErrorMessage{-1, 2104, "Market data farm connection is OK:usfarm", ""},
                                    details,
                                    ContractDataEnd{2},
                                    TickPrice{1, 1, 2.40, 10, 0},
                                    TickSize{1, 0, 10},
                                    greeks,
                                    status,
                                    open,
                                    OpenOrderEnd{},
                                    exec,
                                    CommissionReport{"0001.01", 1.3, "USD", NaN, NaN, 0},
                                    pos,
                                    PositionEnd{},
                                    AccountSummaryData{6, AccountValue{"DU1234567", "NetLiquidation", "100000", "USD"}},
                                    bars};
  // Eighteen files per version use the numbers 0 to 53, so the extra error message below lands in
  // reader-seed-54.
  int n = 0;
  for (int version : {MIN_SERVER_VERSION, 187, TARGET_SERVER_VERSION}) {
    const std::string lead(1, static_cast<char>(version - MIN_SERVER_VERSION));
    // Even a file with one message needs this greeting: the target hands its first frame to
    // decode_server_hello, so a message in that place would not reach decode_server_message.
    const std::string hello = encode_server_hello({version, "20260310 11:00:00 US/Eastern"});
    std::string all = lead + hello;
    for (const auto& m : messages) {
      std::string one = frame(encode_server_message(m, version));
      std::ofstream(dir + "/reader-seed-" + std::to_string(n++), std::ios::binary) << lead << hello << one;
      all += one;
    }
    std::ofstream(dir + "/reader-seed-" + std::to_string(n++), std::ios::binary) << all;
  }
  // An error text whose backslash meets a "u" only once the invalid bytes
  // between are dropped: its encoding must still read back to itself.
  const std::string error_fields("4\0" "2\0" "-1\0" "2104\0" "farm\\\xb5\x92u\x0c ok\0" "\0", 26);
  // The zero byte is offset 0, which selects MIN_SERVER_VERSION, the version the greeting also
  // names. error_fields is built with its length of 26 because its fields end in NUL bytes;
  // without the length the string would stop after the first "4".
  std::ofstream(dir + "/reader-seed-" + std::to_string(n++), std::ios::binary)
      << std::string(1, '\0') << encode_server_hello({MIN_SERVER_VERSION, "20260310 11:00:00 US/Eastern"})
      << frame(error_fields);
  return 0;
}

// Writes the phone server target's seed corpus: real requests of the phone
// page, raw and routed, and live-socket frames as a browser masks them.
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/phone_fuzz_shapes.h"

using namespace morvane;

namespace {
// Builds one client frame: first holds the FIN bit and opcode, and 0x80 in the second byte marks
// it as masked. The length must stay at 125 or below, since 126 and 127 announce a longer length
// field.
std::string masked(unsigned char first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  f += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {0x37, 0x5a, 0x11, 0x6e};
  f.append(mask, 4);
  // The four mask bytes repeat over the payload: "hi" (68 69) becomes 5f 33 in hex.
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// The index becomes the route byte that phone_bytes reads back, so GET /api/chain/quotes gives 26.
// A pair not in the table gives 0, which is POST /api/settings, so spell both parts as the table
// does.
std::size_t route(const std::string& method, const std::string& path) {
  for (std::size_t i = 0; i < fuzz::kPhoneRoutes.size(); ++i)
    if (method == fuzz::kPhoneRoutes[i].method && path == fuzz::kPhoneRoutes[i].path) return i;
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  // Ends its own line, so the extra "\r\n" after it in the requests closes the headers.
  const std::string bearer = std::string("Authorization: Bearer ") + fuzz::kPhoneToken + "\r\n";
  const std::string get_status = "GET /api/status HTTP/1.1\r\nHost: 100.64.0.2:8095\r\n" + bearer + "\r\n";
  const std::string body = "{\"updates\": {\"tp_value\": 6.5, \"kill_switch\": false}}";
  // Raw requests carry their own headers, including two sent back to back and one with conflicting
  // Content-Length values. Routed seeds give only a body or query, and phone_bytes adds the rest.
  // Frame seeds leave out the upgrade for the same reason. Among them, 0x88 closes with code 1000
  // (03 e8), and 0x09 is a ping without FIN, which the WebSocket standard forbids, followed by a
  // final continuation, 0x80.
  std::vector<std::string> seeds{
      fuzz::phone_input(0, get_status),
      fuzz::phone_input(0, get_status + get_status),
      fuzz::phone_input(0, "GET /healthz HTTP/1.0\r\n\r\n"),
      fuzz::phone_input(0, "GET /api/positions HTTP/1.1\r\nHost: phone\r\nConnection: close\r\n" + bearer + "\r\n"),
      fuzz::phone_input(0, "POST /api/settings HTTP/1.1\r\nHost: phone\r\n" + bearer +
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body),
      fuzz::phone_input(0, "POST /api/pause HTTP/1.1\r\nHost: phone\r\n" + bearer +
                               "Content-Length: 70000000\r\nContent-Length: 2\r\n\r\n{}"),
      fuzz::phone_input(0, "OPTIONS /api/settings HTTP/1.1\r\nHost: phone\r\nOrigin: http://phone\r\n"
                           "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization\r\n\r\n"),
      fuzz::phone_input(0, "GET /pair?token=abc%2B%2F HTTP/1.1\r\nHost: phone\r\n\r\n"),
      fuzz::phone_routed(route("POST", "/api/pause"), "{\"minutes\": 15}"),
      fuzz::phone_routed(route("POST", "/api/settings"), body),
      fuzz::phone_routed(route("POST", "/api/close-position"),
                         "{\"signal_id\": \"S1\", \"method\": \"limit\", \"limit_price\": \"2.35\", \"quantity\": 1}"),
      fuzz::phone_routed(route("POST", "/api/edit-tp-sl"), "{\"signal_id\": \"S1\", \"action\": \"update_tp\", \"price\": 4.1}"),
      fuzz::phone_routed(route("POST", "/api/split-position"),
                         "{\"signal_id\": \"S1\", \"splits\": [{\"qty\": 1, \"tp_price\": 3.0}, {\"qty\": 1, \"sl_price\": 1.2}]}"),
      fuzz::phone_routed(route("POST", "/api/manual-trade"),
                         "{\"symbol\": \"SPXW\", \"right\": \"C\", \"strike\": 5800, \"expiry\": \"20261215\", "
                         "\"entry_price\": 2.5, \"quantity\": 1}"),
      fuzz::phone_routed(route("POST", "/api/cancel-order"), "{\"order_id\": 123}"),
      fuzz::phone_routed(route("GET", "/api/chain/quotes"), "symbol=SPX&expiry=20261215&strikes=5800,5805,nan"),
      fuzz::phone_routed(route("GET", "/api/performance/daily"), "days=30"),
      fuzz::phone_routed(route("GET", "/api/export/trades.csv"), ""),
      fuzz::phone_input(2, masked(0x89, "hi")),
      fuzz::phone_input(2, masked(0x81, "{\"type\":\"hello\"}") + masked(0x88, std::string("\x03\xe8", 2))),
      fuzz::phone_input(2, masked(0x09, "frag") + masked(0x80, "ment")),
  };
  std::filesystem::create_directories(dir);
  // The shape byte is already the first byte of each seed, so the files are written as they are.
  for (std::size_t i = 0; i < seeds.size(); ++i) fuzz::write_file(dir + "/seed-" + std::to_string(i), seeds[i]);
  return 0;
}

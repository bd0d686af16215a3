#pragma once
// The shapes of the phone server target's input, shared by the target and
// its seed writer: the first byte picks raw bytes, a request with the valid
// token on a chosen route, or WebSocket frames after the live upgrade.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace morvane::fuzz {

inline constexpr const char* kPhoneToken = "fuzz-token-Zq3v9XkL2mN8pR4sT6uW1yB5cD7eF0gH";

struct PhoneRoute {
  const char* method;
  const char* path;
};

// Every route but the live socket; the broker's are answered without a
// connection, so none places an order.
inline constexpr std::array<PhoneRoute, 34> kPhoneRoutes{{
    {"POST", "/api/settings"},       {"POST", "/api/pause"},          {"POST", "/api/kill-switch"},
    {"POST", "/api/resume"},         {"POST", "/api/close-position"}, {"POST", "/api/cancel-entry"},
    {"POST", "/api/close-all"},      {"POST", "/api/edit-tp-sl"},     {"POST", "/api/manual-trade"},
    {"POST", "/api/split-position"}, {"POST", "/api/cancel-order"},   {"POST", "/api/reconnect-ib"},
    {"POST", "/api/manual/stock"},   {"POST", "/api/manual/option"},  {"POST", "/api/manual/close"},
    {"POST", "/api/underlying/focus"}, {"GET", "/api/status"},        {"GET", "/api/settings"},
    {"GET", "/api/pause-status"},    {"GET", "/api/positions"},       {"GET", "/api/signals"},
    {"GET", "/api/ib-status"},       {"GET", "/api/underlying"},      {"GET", "/api/search-symbols"},
    {"GET", "/api/chain/expiries"},  {"GET", "/api/chain/strikes"},   {"GET", "/api/chain/quotes"},
    {"GET", "/api/position-bars"},   {"GET", "/api/spx"},             {"GET", "/api/performance/strategy"},
    {"GET", "/api/performance/daily"}, {"GET", "/api/export/trades.csv"}, {"GET", "/pair"},
    {"GET", "/debug"},
}};

inline std::string phone_upgrade_head() {
  return std::string("GET /ws/live?token=") + kPhoneToken +
         " HTTP/1.1\r\nHost: phone\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The bytes the target sends for one input.
inline std::string phone_bytes(std::string_view input) {
  if (input.empty()) return {};
  const auto shape = static_cast<unsigned char>(input[0]) % 3;
  std::string_view rest = input.substr(1);
  if (shape == 0) return std::string(rest);
  if (shape == 2) return phone_upgrade_head() + std::string(rest);
  if (rest.empty()) return {};
  const PhoneRoute& r = kPhoneRoutes[static_cast<unsigned char>(rest[0]) % kPhoneRoutes.size()];
  rest = rest.substr(1);
  const bool post = std::string_view(r.method) == "POST";
  std::string out = std::string(r.method) + " " + r.path + (post || rest.empty() ? "" : "?") +
                    (post ? "" : std::string(rest)) + " HTTP/1.1\r\nHost: phone\r\nAuthorization: Bearer " +
                    kPhoneToken + "\r\n";
  if (post) out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n";
  return out + "\r\n" + (post ? std::string(rest) : std::string());
}

// One input of the given shape (0 raw, 1 routed, 2 frames).
inline std::string phone_input(int shape, std::string_view rest) {
  return std::string(1, static_cast<char>(shape)) + std::string(rest);
}
inline std::string phone_routed(std::size_t route, std::string_view body) {
  return phone_input(1, std::string(1, static_cast<char>(route)) + std::string(body));
}

}  // namespace morvane::fuzz

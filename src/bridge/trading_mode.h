#pragma once
// Paper or live: the one rule for what a broker port, an account id and the
// app's own setting say. The bridge, the account selector, the mode guard and
// the preflight all read the mode through these.
#include <array>
#include <cstddef>
#include <string>

namespace morvane {

class SettingsReader;

// The four TWS API ports by platform and mode.
struct IbPort {
  int port;
  const char* name;      // settings name, e.g. "gateway_paper"
  const char* platform;  // "gateway" or "tws"
  const char* mode;      // "paper" or "live"
};
inline constexpr std::array<IbPort, 4> PORTS{{
    {4002, "gateway_paper", "gateway", "paper"},
    {4001, "gateway_live", "gateway", "live"},
    {7497, "tws_paper", "tws", "paper"},
    {7496, "tws_live", "tws", "live"},
}};

namespace trading_mode_detail {
constexpr bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
// The table's ports of one mode, tws first.
constexpr std::array<int, 2> ports_in_mode(const char* mode) {
  std::array<int, 2> out{};
  std::size_t n = 0;
  for (std::size_t i = PORTS.size(); i-- > 0;)
    if (same(PORTS[i].mode, mode) && n < out.size()) out[n++] = PORTS[i].port;
  return out;
}
}  // namespace trading_mode_detail

inline constexpr std::array<int, 2> PAPER_PORTS = trading_mode_detail::ports_in_mode("paper");
inline constexpr std::array<int, 2> LIVE_PORTS = trading_mode_detail::ports_in_mode("live");

// "gateway" / "tws" / "unknown", and "paper" / "live" / "unknown", for a port.
std::string platform_for_port(int port);
std::string mode_for_port(int port);
// "paper" for an id beginning "DU", "live" for one beginning "U", else "unknown".
// Taken as given: callers that accept other spellings normalise first.
std::string mode_for_account(const std::string& account_id);

// The mode the user set: `trading_mode`, else `ib_mode`, else "paper";
// trimmed and lower-cased. Anything but "live" or "paper" counts as "paper",
// with a warning.
std::string app_trading_mode(const SettingsReader& settings);

}  // namespace morvane

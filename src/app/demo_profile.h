#pragma once
// The demo: a data folder that holds `demo.json` (written by `scripts/run
// --demo`) trades against the simulated gateway and signal service on this
// machine. The profile can point the program only at loopback and at a paper
// gateway port, and its signing key is marked as the demo's, so the key is
// never used with a service elsewhere.
//
//   {"service_url": "ws://127.0.0.1:8765", "gateway_port": 4002,
//    "device_token": "...", "hmac_key": "morvane-demo-...", "clock_offset": -19800}
//
// `clock_offset` (seconds, optional) moves the program's clock so the demo's
// market is open whatever the hour: the simulated services run on the same one.
#include <optional>
#include <string>
#include <string_view>

namespace morvane {
class SettingsStore;
}

namespace morvane::app {

inline constexpr const char* DEMO_PROFILE_FILE = "demo.json";
inline constexpr const char* DEMO_KEY_PREFIX = "morvane-demo-";

// A signing key made for the demo (by the simulated signal service).
bool is_demo_key(std::string_view key);

struct DemoProfile {
  std::string service_url;
  int gateway_port = 0;
  std::string device_token;
  std::string hmac_key;
  double clock_offset = 0.0;  // seconds added to the host's time
};

// The furthest a demo's clock may stand from the host's.
inline constexpr double DEMO_MAX_CLOCK_OFFSET = 14 * 86400.0;

// Seconds to add to `now` so that the market (New York) is open with hours of
// the session left: 0 on a weekday between 09:45 and 15:30, else the offset to
// 11:00 of the latest weekday before `now`. `as_closed` takes the session as
// closed whatever the hour (the weekday before's 11:00 within it), so the moved
// clock can be had at any hour.
double demo_market_offset(double now, bool as_closed = false);

struct DemoProfileLoad {
  bool present = false;           // the file exists
  std::optional<DemoProfile> profile;  // a valid profile
  std::string error;              // why a present file was refused
};

// The profile of a data folder: absent, valid, or refused with its reason.
DemoProfileLoad load_demo_profile(const std::string& data_folder);
bool demo_profile_present(const std::string& data_folder);

// Puts the profile's credentials, gateway port and paper mode into the store
// (only values that differ are written).
void apply_demo_profile(SettingsStore& settings, const DemoProfile& profile);

}  // namespace morvane::app

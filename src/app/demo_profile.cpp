/*
 * Reads the demo profile of a data folder, checks its fields, writes its credentials and paper
 * settings into the settings store, and works out how far the clock must move to land in a market
 * session. Loading changes nothing: it gives back a profile or a reason, and the caller applies
 * the profile as a separate step. That step does not store the service address or the clock
 * offset, so the caller has to pass those on itself.
 */
#include "app/demo_profile.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/trading_mode.h"
#include "common/json.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "foundation/endpoint.h"
#include "foundation/settings_api.h"

namespace morvane::app {

namespace {
std::string profile_path(const std::string& folder) {
  return (std::filesystem::path(folder) / DEMO_PROFILE_FILE).string();
}

// A missing key or a value that is not a string reads as empty, so a malformed text field ends in
// one of the loader's refusals instead of an exception.
std::string text_field(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return value::strip(it->get<std::string>());
}

// An absent key reads as null, which differs from the strings and the port written here, so a
// first run stores them.
void set_if_changed(SettingsStore& s, const char* key, const Json& value) {
  if (s.get(key, Json()) != value) s.set(key, value);
}
}  // namespace

// The bare prefix with nothing after it is not a key.
bool is_demo_key(std::string_view key) {
  const std::string_view prefix = DEMO_KEY_PREFIX;
  return key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix;
}

bool demo_profile_present(const std::string& data_folder) {
  std::error_code ec;
  return std::filesystem::exists(profile_path(data_folder), ec);
}

DemoProfileLoad load_demo_profile(const std::string& data_folder) {
  DemoProfileLoad out;
  const std::string path = profile_path(data_folder);
  std::ifstream in(path);
  // A failed open means no file or an unreadable one; the existence check tells them apart, and
  // just the second is an error.
  if (!in) {
    out.present = demo_profile_present(data_folder);
    if (out.present) out.error = "the demo profile cannot be read";
    return out;
  }
  out.present = true;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and is
  // refused below.
  Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) {
    out.error = "the demo profile is not a JSON object";
    return out;
  }
  DemoProfile p;
  p.service_url = text_field(j, "service_url");
  p.device_token = text_field(j, "device_token");
  p.hmac_key = text_field(j, "hmac_key");
  const auto port = j.contains("gateway_port") ? value::read_whole(j["gateway_port"]) : std::nullopt;
  p.gateway_port = port ? static_cast<int>(*port) : 0;
  std::optional<double> offset = 0.0;
  // No offset means 0, but one that is present and not a number is refused, not taken as 0.
  if (j.contains("clock_offset")) offset = j["clock_offset"].is_number() ? value::read_number(j["clock_offset"]) : std::nullopt;
  const bool offset_ok = offset && std::isfinite(*offset) && std::fabs(*offset) <= DEMO_MAX_CLOCK_OFFSET;
  p.clock_offset = offset_ok ? *offset : 0.0;

  const std::string host = endpoint::host_of(p.service_url);
  const bool plain_or_tls = p.service_url.rfind("ws://", 0) == 0 || p.service_url.rfind("wss://", 0) == 0;
  if (!plain_or_tls || !endpoint::is_loopback_host(host)) {
    out.error = "the demo's signal service must be a ws:// or wss:// address on this machine";
  } else if (std::find(PAPER_PORTS.begin(), PAPER_PORTS.end(), p.gateway_port) == PAPER_PORTS.end()) {
    out.error = "the demo's gateway port must be a paper port (4002 or 7497)";
  } else if (p.device_token.empty()) {
    out.error = "the demo profile holds no device token";
  } else if (!is_demo_key(p.hmac_key)) {
    out.error = "the demo profile's signing key is not a demo key";
  } else if (!offset_ok) {
    out.error = "the demo's clock offset must be a number of seconds within 14 days";
  }
  if (out.error.empty()) out.profile = p;
  return out;
}

double demo_market_offset(double now, bool as_closed) {
  const auto ny = timeutil::in_market_zone(now);
  const int minute = ny.hour * 60 + ny.minute;
  const bool weekday = ny.weekday >= 1 && ny.weekday <= 5;
  // Both ends count: 09:45 is minute 585 and 15:30 is minute 930.
  if (!as_closed && weekday && minute >= 9 * 60 + 45 && minute <= 15 * 60 + 30) return 0.0;
  // Today when the session is over, else the weekday before. Days step from
  // noon, so a daylight-saving change never skips or repeats one.
  const double noon = timeutil::from_zone(ny.year, ny.month, ny.day, 12, 0, 0, timeutil::kMarketZone).value_or(now);
  // Monday 08:00 steps back over Sunday and Saturday to Friday 11:00, 69 hours or -248400 s; a
  // weekday at 16:30 keeps its own day and gives -19800 s.
  int back = weekday && minute > 15 * 60 + 30 ? 0 : 1;
  auto day = timeutil::in_market_zone(noon - back * 86400.0);
  while (day.weekday > 5) day = timeutil::in_market_zone(noon - ++back * 86400.0);
  const auto target = timeutil::from_zone(day.year, day.month, day.day, 11, 0, 0, timeutil::kMarketZone);
  return target ? *target - now : 0.0;
}

void apply_demo_profile(SettingsStore& s, const DemoProfile& p) {
  set_if_changed(s, "device_token", p.device_token);
  set_if_changed(s, "hmac_key", p.hmac_key);
  set_if_changed(s, "ib_port", p.gateway_port);
  set_if_changed(s, "trading_mode", "paper");
  set_if_changed(s, "ib_mode", "paper");
}

}  // namespace morvane::app

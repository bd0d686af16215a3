/*
 * Tells paper from live by port, account id or settings. The port look-ups share one scan of PORTS
 * and answer "unknown" on a miss, while the settings read falls back to "paper".
 */
#include "bridge/trading_mode.h"

#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "foundation/settings_api.h"

namespace morvane {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("core.mode_guard");
  return lg;
}

const IbPort* find_port(int port) {
  for (const auto& p : PORTS)
    if (p.port == port) return &p;
  return nullptr;
}

}  // namespace

// ports_in_mode walks PORTS from the back, so 7497 precedes 4002; reordering the table stops the
// build here.
static_assert(PAPER_PORTS == std::array<int, 2>{7497, 4002});
static_assert(LIVE_PORTS == std::array<int, 2>{7496, 4001});

std::string platform_for_port(int port) {
  const IbPort* p = find_port(port);
  return p ? p->platform : "unknown";
}

std::string mode_for_port(int port) {
  const IbPort* p = find_port(port);
  return p ? p->mode : "unknown";
}

std::string mode_for_account(const std::string& account_id) {
  // rfind from position 0 matches only a prefix, so "DU12" fails the "U" test below.
  if (account_id.rfind("DU", 0) == 0) return "paper";
  if (account_id.rfind("U", 0) == 0) return "live";
  return "unknown";
}

std::string app_trading_mode(const SettingsReader& settings) {
  Json raw = settings.get("trading_mode");
  // Only a falsy trading_mode gives way to ib_mode; a misspelt "lvie" ends as "paper".
  if (!value::truthy(raw)) raw = settings.get("ib_mode");
  std::string mode = value::truthy(raw) ? text::to_lower(value::strip(value::text_of(raw))) : "paper";
  if (mode != "live" && mode != "paper") {
    MLOG_WARNING(logger(), "Unknown app trading mode '{}', defaulting to paper safety", mode);
    mode = "paper";
  }
  return mode;
}

}  // namespace morvane

#pragma once
// The ready-to-trade checklist: the signal service link, the broker connection
// and account, the paper/live agreement, the available balance, the broker's
// account API, the local database and the trade settings, then the overall
// verdict. Always nine rows in a fixed order; a failure of any check becomes a
// failed row with its detail, never an error.
#include <string>
#include <vector>

#include "common/json.h"
#include "foundation/settings_api.h"

namespace morvane {

class IBBridge;
class LocalDB;
class WebSocketClient;

struct PreflightRow {
  std::string name;
  bool passed = false;
  std::string detail;
  // {"name", "ok", "message"}.
  Json to_map() const;
};

// Runs on the caller's thread; the broker reads may take up to their limits
// (30 s each), so keep it off the GUI thread. Any service may be null (its
// rows fail).
std::vector<PreflightRow> run_preflight(const WebSocketClient* ws_client, IBBridge* ib_bridge, LocalDB* local_db,
                                        const SettingsReader& settings);

class PreflightCheck {
 public:
  // `settings` must outlive the check.
  PreflightCheck(const WebSocketClient* ws_client, IBBridge* ib_bridge, LocalDB* local_db,
                 const SettingsReader& settings);
  // The rows of run_preflight as maps, in order.
  std::vector<Json> run_all() const;

 private:
  const WebSocketClient* _ws;
  IBBridge* _bridge;
  LocalDB* _db;
  const SettingsReader& _settings;
};

}  // namespace morvane

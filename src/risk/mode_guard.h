#pragma once
// Paper/live agreement before anything is traded: the trading mode the user
// set, the broker API port and the broker account must all say paper, or all
// say live. No state of its own: every call reads the settings and the bridge
// afresh, so a guard may be built per signal and used from any thread.
#include <string>

#include "bridge/trading_mode.h"
#include "foundation/settings_api.h"

namespace morvane {

class IBBridge;


// What one check looks at, read once at its start.
struct ModeSnapshot {
  std::string app_mode;      // "paper" or "live"
  bool connected = false;
  int port = 0;
  std::string account_type;  // the account id, trimmed; empty when unknown or offline
  std::string ib_mode;       // the bridge's mode, trimmed and lower-cased
  bool paper_account = false;
  bool live_account = false;
  std::string port_mode;     // "paper", "live" or "unknown"
};

struct ModeCheck {
  bool ok = false;
  std::string message;
};

class ModeGuard {
 public:
  // `bridge` may be null (every check then fails as not connected);
  // `settings` must outlive the guard.
  ModeGuard(IBBridge* bridge, const SettingsReader& settings);

  ModeCheck check() const;
  // check(), and on failure a std::runtime_error whose text is the message.
  void assert_safe_or_raise() const;
  // The app mode alone (settings, no broker state).
  bool is_paper() const;
  bool is_live() const;

  // app_trading_mode of the settings.
  std::string app_mode() const;
  ModeSnapshot snapshot() const;

  // The ordered tests over one snapshot, with their log lines.
  static ModeCheck evaluate(const ModeSnapshot& s);
  static std::string port_mode(int port);

 private:
  IBBridge* _bridge;
  const SettingsReader& _settings;
};

}  // namespace morvane

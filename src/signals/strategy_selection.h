#pragma once
// The user's strategy selection, sent to the signal service: one POST of
// `selected_strategies` under the device token. A submission runs on the
// caller's thread and waits up to its time limit, so the window calls it from
// a thread of its own. The service host never appears in a result or a log
// line.
#include <QSslConfiguration>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "foundation/settings_api.h"

namespace morvane {

inline constexpr const char* STRATEGY_SELECT_PATH = "/api/v1/strategies/select";
inline constexpr double STRATEGY_REQUEST_TIMEOUT = 10.0;
// Most characters of a raw reply body shown to the user.
inline constexpr int REPLY_TEXT_LIMIT = 300;

// What the user is told about one HTTP reply: empty when the service
// accepted. The service host never appears in it.
std::string strategy_reply_report(int status, std::string_view reason, std::string_view body);

class StrategySelection {
 public:
  struct Options {
    // Service base address (wss://host, or a loopback ws:// / http:// base);
    // empty: the built-in service address.
    std::string service_base;
    // TLS configuration of the request; empty: the shared verified one.
    std::optional<QSslConfiguration> tls;
    Clock* clock = nullptr;  // the request's time limit; nullptr: the system clock
    double request_timeout = STRATEGY_REQUEST_TIMEOUT;
  };

  // The device token is read from `settings`, which must outlive this.
  explicit StrategySelection(const SettingsReader& settings);
  StrategySelection(const SettingsReader& settings, Options options);

  // Why no submission can start, found without the network: "Signal service
  // unavailable" or "No device token found. Please complete the setup
  // first."; empty when one can.
  std::string refusal() const;
  // One submission on the caller's thread: empty when the service accepted
  // the selection, else the text to show. Never throws.
  std::string submit(const std::vector<std::string>& selected) const;

 private:
  std::string _base() const;
  std::string _token() const;
  std::string _post(const std::string& url, const std::string& token, const std::vector<std::string>& selected) const;

  const SettingsReader& _settings;
  Options _opt;
  Clock& _clock;
};

}  // namespace morvane

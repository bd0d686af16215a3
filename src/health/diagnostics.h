#pragma once
// The support report: system, settings, the state of the signal link and of
// the broker connection, account figures, today's database figures, recent and
// open trades and the tail of the current log file, as plain text. Secrets,
// account numbers and the service host are masked. The services are read only
// through their public getters; each section catches its own failures and
// writes an error line, so the report always runs from header to end.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace morvane {

class Clock;
class IBBridge;
class LocalDB;
class SettingsReader;
class WebSocketClient;

class Diagnostics {
 public:
  static constexpr const char* MASK = "***REDACTED***";
  static constexpr int LOG_TAIL_LINES = 40;
  static constexpr int RECENT_TRADE_LINES = 5;
  static constexpr int OPEN_TRADE_LINES = 10;
  static constexpr int ACK_PREVIEW_LINES = 5;

  struct Options {
    // Time of the header and the file name; nullptr: the system clock.
    Clock* clock = nullptr;
    // Folder of the log files; empty: the data folder's logs.
    std::string log_dir;
  };

  // Any service may be null; its lines then say it is not available. The
  // settings lines are read from `settings`, which must outlive the report.
  Diagnostics(IBBridge* ib_bridge, LocalDB* local_db, WebSocketClient* ws_client, const SettingsReader& settings);
  Diagnostics(IBBridge* ib_bridge, LocalDB* local_db, WebSocketClient* ws_client, const SettingsReader& settings,
              Options options);

  // The whole report; never throws.
  std::string generate_report() const;

  // Writes the report to `directory` (empty: the data folder's diagnostics,
  // created with its parents) as "diagnostic_<UTC YYYYMMDD_HHMMSS>.txt" and
  // returns its path. Empty, with `error` set, when it cannot be written.
  std::string save_report(const std::string& directory = {}, std::string* error = nullptr) const;

  // The masking rules, public for their tests and callers that show a URL.
  // URL-query secrets only; empty for an empty URL.
  static std::string redact_url(std::string_view url);
  // Every rule, in order, on one log line.
  static std::string redact_line(std::string_view line);
  // "DU*****67"; "***" for an empty id or one of at most 4 characters.
  static std::string redact_account(std::string_view account);
  // "42.5s", "1m 1s", "1h 2m"; "N/A" for null, negative or non-numbers.
  static std::string fmt_age_seconds(const Json& seconds);
  // The trimmed id's first 8 characters; "N/A" when empty.
  static std::string short_signal_id(std::string_view signal_id);

 private:
  using Lines = std::vector<std::string>;

  void _header(Lines& out, double now) const;
  void _system(Lines& out) const;
  void _application(Lines& out) const;
  void _connections(Lines& out) const;
  void _websocket_health(Lines& out) const;
  void _broker_state(Lines& out) const;
  void _trade_settings(Lines& out) const;
  void _account_overview(Lines& out) const;
  void _database(Lines& out) const;
  void _recent_trades(Lines& out) const;
  void _open_trades(Lines& out) const;
  void _recent_log(Lines& out) const;

  IBBridge* _ib;
  LocalDB* _db;
  WebSocketClient* _ws;
  const SettingsReader& _settings;
  Options _opt;
  Clock& _clock;
};

}  // namespace morvane

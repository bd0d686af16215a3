#pragma once
// What the window shows for each protection-repair report of the tracker
// (`on_protection_issue`): the status line, the tray message and its kind.
#include <optional>
#include <string>

namespace morvane {

enum class AlertKind { information, warning, critical };

struct ProtectionAlert {
  std::string status_line;  // source text, translated by the window
  std::string tray_title;
  std::string tray_text;
  AlertKind kind = AlertKind::information;
  int tray_ms = 5000;
  // Also logged at error level as "Protection repair failed for <id> (<description>)".
  bool log_error = false;
};

// The alert of one status, for a trade described as `description` (contract
// text) missing `missing` ("TP", "SL", "TP+SL"). Statuses without an alert
// give nothing.
std::optional<ProtectionAlert> protection_alert(const std::string& status, const std::string& description,
                                                const std::string& missing);

}  // namespace morvane

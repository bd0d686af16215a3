/*
 * Turns a repair status into ready-made alert texts by exact string comparison, keeping no state
 * and touching neither broker nor database; both failure outcomes are critical, stay up twice as
 * long as the others and ask for an error log entry.
 */
#include "positions/protection_alerts.h"

namespace morvane {

std::optional<ProtectionAlert> protection_alert(const std::string& status, const std::string& description,
                                                const std::string& missing) {
  // With description "X" and missing "TP+SL" the tray text reads "X: missing TP+SL. Automatic
  // repair started."
  if (status == "repair_attempt_started")
    return ProtectionAlert{"⚠ Repairing protection for " + description + ": " + missing, "Protection Repair Started",
                           description + ": missing " + missing + ". Automatic repair started.", AlertKind::warning,
                           5000, false};
  if (status == "repair_ok")
    return ProtectionAlert{"✓ Protection restored for " + description, "Protection Restored",
                           description + ": missing exit order was restored automatically.", AlertKind::information,
                           5000, false};
  // Equality on the whole string keeps "repair_failed_terminal" out of this branch; a prefix test
  // here would swallow it and hide that repair has stopped.
  if (status == "repair_failed")
    return ProtectionAlert{"✗ Protection repair FAILED for " + description, "Protection Repair Failed",
                           description + ": automatic TP/SL repair failed. Check IB immediately.", AlertKind::critical,
                           10000, true};
  // The broker refuses these exits for good: repair has stopped and the
  // position stays unprotected until the user acts.
  if (status == "repair_failed_terminal")
    return ProtectionAlert{"✗ Protection repair STOPPED for " + description, "Protection Repair Stopped",
                           description + ": the broker refused the " + missing +
                               " order for good; automatic repair has stopped. Protect or close the position in IB "
                               "now.",
                           AlertKind::critical, 10000, true};
  // A new or misspelled status ends here without any error, so a status added elsewhere stays
  // silent until it gets a branch above.
  return std::nullopt;
}

}  // namespace morvane

// The window's alert for each protection-repair report.
#include <gtest/gtest.h>

#include "positions/protection_alerts.h"

namespace morvane {
namespace {

// Feeds four repair statuses through protection_alert as a table, then pins one full tray text and
// one status that must give no alert.
TEST(ProtectionAlerts, EveryRepairStatusTheTrackerReportsHasItsAlert) {
  struct Case {
    std::string status, status_line, title;
    AlertKind kind;
    int ms;
    // True only for the two failure rows, which are also the critical ones shown for 10000 ms
    // instead of 5000.
    bool log_error;
  };
  const std::string d = "SPXW 5850.0 C";
  const std::vector<Case> cases{
      {"repair_attempt_started", "⚠ Repairing protection for SPXW 5850.0 C: TP+SL", "Protection Repair Started",
       AlertKind::warning, 5000, false},
      {"repair_ok", "✓ Protection restored for SPXW 5850.0 C", "Protection Restored", AlertKind::information, 5000,
       false},
      {"repair_failed", "✗ Protection repair FAILED for SPXW 5850.0 C", "Protection Repair Failed",
       AlertKind::critical, 10000, true},
      {"repair_failed_terminal", "✗ Protection repair STOPPED for SPXW 5850.0 C", "Protection Repair Stopped",
       AlertKind::critical, 10000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto a = protection_alert(c.status, d, "TP+SL");
    // Fatal on purpose: the checks below dereference the optional, so an empty one must end the
    // test here.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, c.status_line);
    EXPECT_EQ(a->tray_title, c.title);
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->tray_ms, c.ms);
    EXPECT_EQ(a->log_error, c.log_error);
    // rfind from position 0 can match only at the start, so this is a prefix test; a miss gives
    // npos.
    EXPECT_EQ(a->tray_text.rfind(d + ": ", 0), 0u);
  }
  EXPECT_EQ(protection_alert("repair_failed_terminal", d, "TP")->tray_text,
            "SPXW 5850.0 C: the broker refused the TP order for good; automatic repair has stopped. Protect or close "
            "the position in IB now.");
  // An unmatched status gives an empty optional, not a default alert.
  EXPECT_FALSE(protection_alert("close_stalled", d, "").has_value());
}

}  // namespace
}  // namespace morvane

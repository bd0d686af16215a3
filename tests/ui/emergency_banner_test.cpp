/*
 * Drives the emergency banner as a user and its owner would: alerts go in, buttons are clicked,
 * and the rows, signals, visibility and pulse are read back. Alerts are keyed by id, and rows are
 * looked up by that id, with their labels and buttons found by object name. The banner only
 * reports what was asked for through its signals, so signal spies stand where the code that closes
 * positions would be. The last test measures the laid-out body text, which needs a shown window of
 * a fixed width.
 */
#include "ui/widgets/emergency_banner.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "support/gui_app.h"
#include "support/qt_wait.h"
#include "ui/theme/theme.h"

namespace morvane::ui {
namespace {

// The row id is built from the signal id alone, so two calls with one signal id and different
// errors collide on purpose. The error ends the body, which lets a test tell by the last words
// which call a row came from.
EmergencyAlert failed_close(const std::string& signal_id, const std::string& error = "timeout") {
  return {"0dte_" + signal_id, "0DTE CLOSE FAILED — SPXW 5800 C",
          "Automatic close failed before expiry. Use the Emergency Market Close button to resolve. Error: " + error,
          signal_id, "danger"};
}

QPushButton* button(QFrame* row, const char* name) { return row->findChild<QPushButton*>(name); }

TEST(EmergencyBanner, OneRowPerIdAndHiddenAndStillAfterTheLast) {
  test::GuiApp app;
  QWidget host;
  host.resize(900, 300);
  auto* banner = new EmergencyBanner(&host);
  // A child widget counts as visible only when its parents are shown too, so without this step the
  // visibility checks below would fail even with alerts present.
  ASSERT_TRUE(test::qt_show_and_wait(host));
  EXPECT_FALSE(banner->isVisible());
  EXPECT_FALSE(banner->pulsing());
  QSignalSpy dismissed(banner, &EmergencyBanner::alert_dismissed);

  banner->add_alert(failed_close("sig-1", "first"));
  banner->add_alert(failed_close("sig-1", "second"));  // same position again
  banner->add_alert(failed_close("sig-2"));
  EXPECT_TRUE(banner->isVisible());
  EXPECT_TRUE(banner->pulsing());
  // Three adds give two rows, listed in the order they were first added.
  EXPECT_EQ(banner->alert_ids(), (std::vector<std::string>{"0dte_sig-1", "0dte_sig-2"}));
  QLabel* body = banner->row("0dte_sig-1")->findChild<QLabel*>("EmergencyBody");
  // The repeated id left the existing row alone: its text is still that of the first call.
  EXPECT_TRUE(body->text().endsWith("Error: first"));

  QTest::mouseClick(button(banner->row("0dte_sig-1"), "EmergencyDismissButton"), Qt::LeftButton);
  ASSERT_EQ(dismissed.count(), 1);
  // The signal carries the row's id, not the signal id inside the alert.
  EXPECT_EQ(dismissed.at(0).at(0).toString(), "0dte_sig-1");
  EXPECT_TRUE(banner->isVisible());
  EXPECT_TRUE(banner->pulsing());

  // Removing an unknown id must be silent: the dismissed count stays at 1 and the remaining row is
  // untouched.
  banner->remove_alert("no-such-id");
  EXPECT_EQ(dismissed.count(), 1);
  EXPECT_TRUE(banner->has_alerts());

  // Removal by code emits the same signal as the button, so the count goes from 1 to 2. With the
  // last row gone the banner hides and its pulse stops.
  banner->remove_alert("0dte_sig-2");
  EXPECT_EQ(dismissed.count(), 2);
  EXPECT_FALSE(banner->has_alerts());
  EXPECT_FALSE(banner->isVisible());
  EXPECT_FALSE(banner->pulsing());

  // After a dismiss the next failure shows a fresh row with its own text.
  banner->add_alert(failed_close("sig-1", "third"));
  EXPECT_TRUE(banner->row("0dte_sig-1")->findChild<QLabel*>("EmergencyBody")->text().endsWith("Error: third"));
  EXPECT_TRUE(banner->isVisible());
  // Clearing has to leave the same end state as removing the last row: hidden, with no pulse
  // running.
  banner->clear();
  EXPECT_FALSE(banner->isVisible());
  EXPECT_FALSE(banner->pulsing());
}

TEST(EmergencyBanner, TheButtonAsksToCloseTheTradeOrEverything) {
  test::GuiApp app;
  EmergencyBanner banner;
  QSignalSpy one(&banner, &EmergencyBanner::close_signal_requested);
  QSignalSpy all(&banner, &EmergencyBanner::close_all_requested);
  banner.add_alert(failed_close("sig-9"));
  // With no signal id there is no single trade to close, so this row's button must ask to close
  // everything.
  banner.add_alert({"global", "Positions unprotected", "Close everything", std::nullopt, "warning"});
  ASSERT_TRUE(test::qt_show_and_wait(banner));

  QPushButton* close = button(banner.row("0dte_sig-9"), "EmergencyCloseButton");
  EXPECT_EQ(close->text(), "EMERGENCY MARKET CLOSE");
  EXPECT_GE(close->minimumWidth(), 210);
  EXPECT_EQ(close->height(), 34);
  QTest::mouseClick(close, Qt::LeftButton);
  ASSERT_EQ(one.count(), 1);
  // Here the argument is the bare signal id, without the 0dte_ prefix of the row id.
  EXPECT_EQ(one.at(0).at(0).toString(), "sig-9");
  EXPECT_EQ(all.count(), 0);

  QTest::mouseClick(button(banner.row("global"), "EmergencyCloseButton"), Qt::LeftButton);
  EXPECT_EQ(all.count(), 1);
  // The counts are checked crosswise after each click, so a button that emitted both signals would
  // fail.
  EXPECT_EQ(one.count(), 1);
  EXPECT_TRUE(banner.has_alerts());  // the banner itself closes nothing
  EXPECT_EQ(button(banner.row("global"), "EmergencyDismissButton")->toolTip(),
            "Dismiss (position remains — only hides this alert)");
}

TEST(EmergencyBanner, SeverityDrawsTheRowAndThePulseFlipsTheOuterBorder) {
  test::GuiApp app;
  EmergencyBanner banner;
  banner.add_alert(failed_close("sig-1"));
  banner.add_alert({"w", "Warning", "body", std::nullopt, "warning"});
  EXPECT_EQ(banner.row("0dte_sig-1")->objectName(), "EmergencyAlert");
  EXPECT_EQ(banner.row("w")->objectName(), "EmergencyAlertWarning");
  EXPECT_TRUE(banner.row("w")->findChild<QLabel*>("EmergencyIcon")->styleSheet().contains(theme().color("warning")));

  // The expected borders are built from the current theme's colours, so the test follows a palette
  // change as long as the two colours differ.
  QString border_off = QStringLiteral("border: 2px solid %1").arg(theme().color("danger"));
  QString border_on = QStringLiteral("border: 2px solid %1").arg(theme().color("danger_hover"));
  EXPECT_TRUE(banner.styleSheet().contains(border_off));
  EXPECT_EQ(banner.findChild<QTimer*>()->interval(), EMERGENCY_PULSE_MS);
  // The timer's own step.
  ASSERT_TRUE(test::qt_wait_until([&] { return banner.pulse_on(); }));
  EXPECT_TRUE(banner.styleSheet().contains(border_on));
  // The wait ended with the pulse on, and no events run between there and here, so this one direct
  // step must turn it off again.
  banner.pulse();
  EXPECT_TRUE(banner.styleSheet().contains(border_off));
}


TEST(EmergencyBanner, TheBodyShowsEveryLineUpToTheCapThenEndsInAnEllipsisWithTheWholeInTheTooltip) {
  test::GuiApp app;
  QWidget host;
  host.resize(760, 10);
  auto* lay = new QVBoxLayout(&host);
  auto* banner = new EmergencyBanner;
  lay->addWidget(banner);
  std::string endless;
  // Each sentence has 67 characters with its space, so 40 of them make 2680, far past the line cap
  // at this width. The first alert is only long enough to wrap.
  for (int i = 0; i < 40; ++i) endless += "The broker refused the close order and the position is still open. ";
  banner->add_alert(failed_close("s1", "Order rejected by the exchange after three attempts; margin call pending"));
  banner->add_alert({"long", "Positions need attention", endless, std::nullopt, "warning"});
  host.adjustSize();
  ASSERT_TRUE(test::qt_show_and_wait(host));
  // Layout work arrives as posted events, so they are run before sizes and the possibly shortened
  // text are read.
  test::qt_drain(5);

  struct Case {
    const char* id;
    bool elided;
  } cases[] = {{"0dte_s1", false}, {"long", true}};
  for (const auto& c : cases) {
    auto* body = banner->row(c.id)->findChild<QLabel*>("EmergencyBody");
    ASSERT_NE(body, nullptr);
    const QFontMetrics fm(body->font());
    // Measures the shown text at the label's real width, with a height so large that it can't
    // limit the result. The label must be at least this tall, or lines are cut off. Two lines or
    // more prove that the text wraps, without which the test would show nothing, and the cap
    // bounds it from above.
    const QRect needed = fm.boundingRect(QRect(0, 0, body->contentsRect().width(), 100000), Qt::TextWordWrap, body->text());
    EXPECT_GE(body->contentsRect().height(), needed.height()) << c.id << ": clipped";
    EXPECT_GE(needed.height(), 2 * fm.lineSpacing()) << c.id << ": the text wraps at this width";
    EXPECT_LE(needed.height(), EMERGENCY_BODY_MAX_LINES * fm.lineSpacing()) << c.id;
    // The ellipsis and the tooltip go together: a text that fits has neither, so a tooltip always
    // signals that something was left out.
    EXPECT_EQ(body->text().endsWith(QStringLiteral("…")), c.elided) << c.id;
    EXPECT_EQ(!body->toolTip().isEmpty(), c.elided) << c.id;
    if (c.elided)
      EXPECT_EQ(body->toolTip(), QString::fromStdString(endless));
    else
      EXPECT_TRUE(body->text().endsWith(QStringLiteral("margin call pending")));
  }
}

}  // namespace
}  // namespace morvane::ui

/*
 * Exercises the notification store, the age and badge texts, and the bell with its drop-down
 * panel. Tests post through notify() and then read either the store or the widgets, which covers
 * the path from a new record to the painted badge and the list rows. Both sides share one
 * process-wide store, so the fixture resets it around its tests and gives it a clock that moves by
 * explicit calls. Widget tests create the application object first and show the window before they
 * grab pixels or click.
 */
#include "ui/widgets/notification_center.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <stdexcept>

#include "common/clock.h"
#include "support/gui_app.h"
#include "support/pixels.h"
#include "support/qt_wait.h"
#include "ui/theme/theme.h"

namespace morvane::ui {
namespace {

// The process-wide store, emptied and put on a virtual clock for each test.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store().set_clock(&clock);
    store().set_limit(NOTIFICATION_LIMIT_DEFAULT);
    store().clear();
  }
  void TearDown() override {
    store().clear();
    // The trimming test leaves the limit at its minimum, which would otherwise carry over to later
    // users of the store in this process.
    store().set_limit(NOTIFICATION_LIMIT_DEFAULT);
    // The store outlives the fixture, so the address of the member clock must not stay behind.
    store().set_clock(nullptr);
  }
  static NotificationStore& store() { return notification_store(); }

  // Time stands still between set_now() and advance(), which makes ages such as 45 s exact.
  VirtualClock clock{VirtualClock::Options{.auto_advance = false}};
};

TEST_F(NotificationTest, TrimsToTheLimitKeepingTheNewestAndListsNewestFirst) {
  // One more than the default limit of 200: n1 falls out, n2 to n201 stay.
  for (int i = 1; i <= 201; ++i) notify("n" + std::to_string(i));
  auto items = store().items();
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.front().title, "n201");
  EXPECT_EQ(items.back().title, "n2");

  store().clear();
  for (int i = 1; i <= 120; ++i) notify("m" + std::to_string(i));
  // Lowering the limit trims at once, without another notify(): of m1 to m120 the newest 50 are
  // m71 to m120.
  store().set_limit(50);
  items = store().items();
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items.back().title, "m71");

  // 3 is below the minimum and is raised to 10, which leaves m111 to m120.
  store().set_limit(3);
  EXPECT_EQ(store().limit(), NOTIFICATION_LIMIT_MIN);
  EXPECT_EQ(store().items().size(), 10u);
  EXPECT_EQ(store().items().back().title, "m111");
}

TEST_F(NotificationTest, UnreadCountAndRecordFields) {
  clock.set_now(1'773'154'800.0);
  Notification n = notify("Kill switch cleared", "Disk space recovered — trading resumed", "success");
  EXPECT_EQ(n.ts, 1'773'154'800.0);
  EXPECT_FALSE(n.read);
  notify("second");
  EXPECT_EQ(store().unread_count(), 2);
  store().mark_all_read();
  EXPECT_EQ(store().unread_count(), 0);
  notify("third");
  EXPECT_EQ(store().unread_count(), 1);
  // Index 0 is "third", posted without a variant, so this is the default.
  EXPECT_EQ(store().items()[0].variant, "info");
}

TEST_F(NotificationTest, ListenersRunInOrderOverACopyAndFailuresAreSwallowed) {
  std::vector<std::string> calls;
  // The integers serve as owner keys through their addresses; their values don't matter.
  int a = 0, b = 0, c = 0;
  store().add_listener(&a, [&] {
    calls.push_back("a");
    // Taking a out of the list during the round must not make the loop skip b or c; a is missing
    // from the next round.
    store().remove_listener(&a);  // unregisters itself mid-call
  });
  store().add_listener(&b, [&] {
    calls.push_back("b");
    // The exception must neither reach the caller of notify() nor keep c from running, and b stays
    // registered.
    throw std::runtime_error("boom");
  });
  store().add_listener(&b, [&] { calls.push_back("b-again"); });  // same owner: ignored
  store().add_listener(&c, [&] { calls.push_back("c"); });

  EXPECT_NO_THROW(notify("x"));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));
  calls.clear();
  store().mark_all_read();  // calls listeners even though nothing was unread
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "c"}));
  // The callbacks capture locals by reference, so they have to leave the longer-lived store before
  // this function returns.
  store().remove_listener(&b);
  store().remove_listener(&c);
  store().remove_listener(&c);  // not registered: nothing happens
}

TEST(NotificationRelativeTime, FormsByAge) {
  const double now = 1'773'154'800.0;
  struct Case {
    double age;
    const char* text;
  };
  // Ages are cut, not rounded: 3599 s is 59.98 minutes and reads 59m. A negative age, a stamp from
  // the future, counts as just now.
  const Case cases[] = {{-5, "just now"}, {0, "just now"},  {9.9, "just now"}, {10, "10s ago"}, {45, "45s ago"},
                        {59.9, "59s ago"}, {60, "1m ago"},   {3599, "59m ago"}, {3600, "1h ago"}, {3 * 3600, "3h ago"},
                        {86399, "23h ago"}};
  for (const auto& c : cases) EXPECT_EQ(relative_time(now - c.age, now).toStdString(), c.text) << c.age;
  // Past a day the text turns into a local clock time, so the expected value is built in the local
  // zone too.
  double old = now - 30 * 3600;
  EXPECT_EQ(relative_time(old, now),
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(old * 1000)).toString(QStringLiteral("HH:mm")));
}

TEST(NotificationBadge, TextForms) {
  EXPECT_EQ(NotificationBell::badge_text(0), QString());
  EXPECT_EQ(NotificationBell::badge_text(1), QStringLiteral("1"));
  EXPECT_EQ(NotificationBell::badge_text(9), QStringLiteral("9"));
  EXPECT_EQ(NotificationBell::badge_text(10), QStringLiteral("9+"));
  EXPECT_EQ(NotificationBell::badge_text(12), QStringLiteral("9+"));
}

// A window with the bell in its top-right area, as in the connection bar.
struct BellWindow {
  BellWindow() {
    win.resize(600, 400);
    // The window owns the bell as its Qt child, so nothing deletes it here.
    bell = new NotificationBell(&win);
    bell->move(500, 10);
  }
  QWidget win;
  NotificationBell* bell;
};

TEST_F(NotificationTest, BadgeIsPaintedInTheDangerColourOnlyWhileUnread) {
  test::GuiApp app;
  BellWindow w;
  ASSERT_TRUE(test::qt_show_and_wait(w.win));
  // Shows that the colour appears nowhere else on the bell, without which the later match would
  // prove nothing.
  EXPECT_FALSE(test::has_color(w.bell->grab().toImage(), theme().qcolor("danger")));
  for (int i = 0; i < 12; ++i) notify("n");
  EXPECT_EQ(w.bell->unread(), 12);
  EXPECT_TRUE(test::has_color(w.bell->grab().toImage(), theme().qcolor("danger")));
}

TEST_F(NotificationTest, ClicksOpenMarkReadAndCloseThePanel) {
  test::GuiApp app;
  BellWindow w;
  ASSERT_TRUE(test::qt_show_and_wait(w.win));
  clock.set_now(1'773'154'800.0);
  notify("first", "", "danger");
  clock.advance(45);
  notify("second", "body text", "error");
  ASSERT_EQ(w.bell->unread(), 2);

  QTest::mouseClick(w.bell, Qt::LeftButton);
  NotificationPanel* panel = w.bell->panel();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(test::qt_wait_until([&] { return test::qt_exposed(*panel); }));
  EXPECT_EQ(w.bell->unread(), 0);
  EXPECT_EQ(panel->width(), NotificationPanel::WIDTH);
  EXPECT_GE(panel->height(), NotificationPanel::MIN_HEIGHT);
  EXPECT_LE(panel->height(), NotificationPanel::MAX_HEIGHT);
  QPoint bell_br = w.bell->mapToGlobal(QPoint(w.bell->width(), w.bell->height()));
  // QRect::right() is the last pixel inside, while the bell's width maps to one past it, hence the
  // + 1.
  EXPECT_EQ(panel->geometry().right() + 1, bell_br.x());
  EXPECT_EQ(panel->geometry().top(), bell_br.y() + 4);

  auto rows = panel->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->findChild<QLabel*>("NotificationTitle")->text(), "second");
  EXPECT_EQ(rows[0]->property("variant").toString(), "info");  // unknown variant
  EXPECT_EQ(rows[0]->findChild<QLabel*>("NotificationTime")->text(), "just now");
  EXPECT_EQ(rows[1]->findChild<QLabel*>("NotificationTime")->text(), "45s ago");
  // "first" was posted with an empty body, and such a row gets no body label at all.
  EXPECT_EQ(rows[1]->findChild<QLabel*>("NotificationBody"), nullptr);
  EXPECT_EQ(rows[1]->property("variant").toString(), "danger");

  // Arriving while open: on top of the open list, and the badge comes back.
  notify("<b>third</b>");
  rows = panel->rows();
  ASSERT_EQ(rows.size(), 3u);
  // With Qt's automatic text format the tags would turn the title bold instead of being shown.
  QLabel* title = rows[0]->findChild<QLabel*>("NotificationTitle");
  EXPECT_EQ(title->text(), "<b>third</b>");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(w.bell->unread(), 1);
  // Rows built while open count towards its height at once.
  EXPECT_GT(panel->height(), NotificationPanel::MIN_HEIGHT);

  // A click on the bell while open closes it and does not reopen it.
  QTest::mouseClick(w.bell, Qt::LeftButton);
  // Runs what the click left queued, so that a delayed reopening would show up below.
  test::qt_drain();
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(w.bell->unread(), 1);
}

TEST_F(NotificationTest, EmptyTextShowsOnEveryOpeningAndAfterClear) {
  test::GuiApp app;
  BellWindow w;
  ASSERT_TRUE(test::qt_show_and_wait(w.win));
  // The second round catches a label that is set up for the first opening alone.
  for (int round = 0; round < 2; ++round) {
    w.bell->toggle_panel();
    NotificationPanel* panel = w.bell->panel();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->rows().empty());
    EXPECT_FALSE(panel->empty_label()->isHidden());
    EXPECT_EQ(panel->empty_label()->text(), "No notifications yet.");
    w.bell->toggle_panel();
    EXPECT_FALSE(panel->isVisible());
  }
  notify("a");
  notify("b");
  w.bell->toggle_panel();
  NotificationPanel* panel = w.bell->panel();
  EXPECT_EQ(panel->rows().size(), 2u);
  EXPECT_TRUE(panel->empty_label()->isHidden());
  // Clearing empties the store, and the open panel follows without being reopened.
  QTest::mouseClick(panel->clear_button(), Qt::LeftButton);
  EXPECT_TRUE(store().items().empty());
  EXPECT_TRUE(panel->rows().empty());
  EXPECT_FALSE(panel->empty_label()->isHidden());
}

}  // namespace
}  // namespace morvane::ui

/*
 * Checks toasts over real top-level windows: where they sit, how they stack, what they show and
 * how they end. Each test creates a GuiApp before its first widget, shows a host Window and
 * watches its toasts through QPointers, since a dismissed toast is deleted once it has faded out.
 * The list behind _active_toasts() is shared and keyed by top-level window, so a test reads its
 * own window's stack there.
 */
#include "ui/widgets/toast.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "support/gui_app.h"
#include "support/qt_wait.h"

namespace morvane::ui {
namespace {

struct Window {
  explicit Window(QPoint at = {100, 100}) {
    win.setGeometry(QRect(at, QSize(800, 600)));
    EXPECT_TRUE(test::qt_show_and_wait(win));
  }
  // The anchor: 18 px in from the frame's right and bottom edges.
  QPoint anchor() const {
    // Adds x and width because QRect::right() lies one pixel short of the edge: a frame at x 100
    // and 800 wide ends at 900, which puts the anchor at 882.
    QRect f = win.frameGeometry();
    return {f.x() + f.width() - TOAST_MARGIN, f.y() + f.height() - TOAST_MARGIN};
  }
  QWidget win;
};

// The QPointer turns null when the toast is destroyed, so this waits for the deletion, not just
// for the fade; false means the wait ran out.
bool gone(const QPointer<Toast>& t) {
  return test::qt_wait_until([&] { return t.isNull(); });
}

TEST(Toast, StackUpwardAndCloseTheGapAfterADismiss) {
  test::GuiApp app;
  Window w;
  QPointer<Toast> first = show_toast(&w.win, "first", "info", 0);
  QPointer<Toast> second = show_toast(&w.win, "second\nover two lines", "success", 0);
  QPointer<Toast> third = show_toast(&w.win, "third", "warning", 0);
  ASSERT_TRUE(first && second && third);
  ASSERT_EQ(_active_toasts()[&w.win].size(), 3u);

  // Taken before the dismiss: the newest toast sits at the anchor and the older ones are pushed up
  // by the real heights, the two-line one included.
  QRect g3 = third->geometry(), g2 = second->geometry(), g1 = first->geometry();
  EXPECT_EQ(g3.x() + g3.width(), w.anchor().x());
  EXPECT_EQ(g3.y() + g3.height(), w.anchor().y());
  EXPECT_EQ(g2.y() + g2.height(), g3.y() - TOAST_SPACING);
  EXPECT_EQ(g1.y() + g1.height(), g2.y() - TOAST_SPACING);
  EXPECT_EQ(g1.x() + g1.width(), w.anchor().x());

  second->dismiss();
  ASSERT_TRUE(gone(second));
  EXPECT_EQ(_active_toasts()[&w.win].size(), 2u);
  // The oldest toast has moved down into the freed place, so its bottom edge is again one spacing
  // above the third.
  EXPECT_EQ(first->geometry().y() + first->height(), third->geometry().y() - TOAST_SPACING);
  first->dismiss();
  third->dismiss();
  EXPECT_TRUE(gone(first) && gone(third));
}

TEST(Toast, EachWindowHasItsOwnStack) {
  test::GuiApp app;
  Window a({0, 0}), b({900, 50});
  QPointer<Toast> ta = show_toast(&a.win, "a", "info", 0);
  auto* child = new QLabel(&b.win);  // a child finds its top-level window
  QPointer<Toast> tb = show_toast(child, "b", "info", 0);
  EXPECT_EQ(ta->parentWidget(), &a.win);
  EXPECT_EQ(tb->parentWidget(), &b.win);
  EXPECT_EQ(ta->geometry().bottom() + 1, a.anchor().y());
  EXPECT_EQ(tb->geometry().bottom() + 1, b.anchor().y());
  EXPECT_EQ(tb->geometry().right() + 1, b.anchor().x());
  ta->dismiss();
  tb->dismiss();
  EXPECT_TRUE(gone(ta) && gone(tb));
}

TEST(Toast, VariantsAndWithoutParent) {
  test::GuiApp app;
  Window w;
  struct Case {
    const char* asked;
    const char* variant;
    const char* icon;
  };
  // The last row asks for a variant that does not exist and gets the info look.
  const Case cases[] = {{"info", "info", "ℹ"},
                        {"success", "success", "✓"},
                        {"warning", "warning", "⚠"},
                        {"danger", "danger", "✕"},
                        {"error", "info", "ℹ"}};
  for (const auto& c : cases) {
    QPointer<Toast> t = show_toast(&w.win, "<b>msg</b>", c.asked, 0);
    EXPECT_EQ(t->variant(), c.variant);
    EXPECT_EQ(t->icon_label()->text(), QString::fromUtf8(c.icon));
    EXPECT_EQ(t->message_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(t->objectName(), "Toast");
    EXPECT_TRUE(t->windowFlags().testFlag(Qt::ToolTip));
    EXPECT_TRUE(t->testAttribute(Qt::WA_ShowWithoutActivating));
    t->dismiss();
    EXPECT_TRUE(gone(t));
  }
  EXPECT_EQ(show_toast(nullptr, "nobody"), nullptr);
}

TEST(Toast, StaysWithoutDurationUntilPressedOrClosed) {
  test::GuiApp app;
  Window w;
  // A negative duration is stored as 0 and means the same: no timed end.
  for (int duration : {0, -500}) {
    QPointer<Toast> body = show_toast(&w.win, "press me", "info", duration);
    QPointer<Toast> cross = show_toast(&w.win, "close me", "info", duration);
    EXPECT_EQ(body->duration(), 0);
    ASSERT_TRUE(test::qt_wait_until([&] { return body->state() == Toast::State::Shown; }));
    // No dismiss timer runs for it.
    for (auto* timer : body->findChildren<QTimer*>()) EXPECT_FALSE(timer->isActive());
    QTest::mousePress(body->message_label(), Qt::LeftButton);
    EXPECT_EQ(body->state(), Toast::State::FadingOut);
    QTest::mouseClick(cross->close_button(), Qt::LeftButton);
    EXPECT_EQ(cross->state(), Toast::State::FadingOut);
    EXPECT_TRUE(gone(body) && gone(cross));
  }
}

TEST(Toast, DismissesItselfAndASecondDismissIsIgnored) {
  test::GuiApp app;
  Window w;
  QPointer<Toast> timed = show_toast(&w.win, "short", "success", 30);
  // Attached in time, because the 30 ms can only run out in the event loop, which first turns in
  // gone().
  QSignalSpy timed_spy(timed.data(), &Toast::dismissed);
  EXPECT_TRUE(gone(timed));
  EXPECT_EQ(timed_spy.count(), 1);

  // A dismiss during the fade-in fades out at once; the next is ignored.
  QPointer<Toast> t = show_toast(&w.win, "x", "info", 0);
  ASSERT_EQ(t->state(), Toast::State::FadingIn);
  QSignalSpy spy(t.data(), &Toast::dismissed);
  t->dismiss();
  EXPECT_EQ(t->state(), Toast::State::FadingOut);
  t->dismiss();
  EXPECT_TRUE(gone(t));
  EXPECT_EQ(spy.count(), 1);
  EXPECT_TRUE(_active_toasts()[&w.win].empty());
}

}  // namespace
}  // namespace morvane::ui

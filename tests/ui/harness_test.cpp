// The widget-test harness itself: the modal-box driver, the tray presenter,
// the responsiveness probe and the hang watch.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "broker/sim_client.h"
#include "common/threads.h"
#include "support/gui_app.h"
#include "support/hang_watch.h"
#include "support/modal_driver.h"
#include "support/qt_wait.h"
#include "support/responsiveness_probe.h"
#include "support/sim_scenario.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "ui/i18n/qt_text.h"
#include "ui/tray/tray_presenter.h"

namespace morvane::ui {
namespace {

// Three answers are queued and used in the order given: Yes for the outer box, Cancel for the one
// opened from it, and Ok for the box shown after both are gone. The recorded depths 0, 1, 0 tell
// the nested box from the other two.
TEST(ModalDriver, AnswersABoxOpenedFromAnotherBoxAndTheNextOneAfter) {
  test::GuiApp gui;
  QWidget window;
  QMessageBox::StandardButton inner = QMessageBox::NoButton, after = QMessageBox::NoButton;

  QMessageBox outer(QMessageBox::Question, "Close All", "Close all 3 positions?", QMessageBox::Yes | QMessageBox::No,
                    &window);
  // The answer to the first box asks again while the first is still up.
  QObject::connect(&outer, &QMessageBox::buttonClicked, &outer, [&](QAbstractButton* b) {
    // message_box() runs its own loop inside this handler, so `inner` is set before outer.exec()
    // returns.
    if (outer.standardButton(b) == QMessageBox::Yes)
      inner = message_box(&window, QMessageBox::Warning, "Confirm", "This sends market orders.",
                          QMessageBox::Ok | QMessageBox::Cancel);
  });

  test::ModalDriver driver;
  // An answer is given either as a standard button or as the text on the button. The Ok stays
  // queued until the driver is armed again below.
  driver.answer(QMessageBox::Yes).answer("Cancel").answer(QMessageBox::Ok).arm();
  EXPECT_EQ(outer.exec(), QMessageBox::Yes);
  EXPECT_EQ(inner, QMessageBox::Cancel);
  driver.arm();
  after = message_box(&window, QMessageBox::Information, "Done", "No positions left.");
  EXPECT_EQ(after, QMessageBox::Ok);
  EXPECT_EQ(driver.unanswered(), 0u);

  const auto& boxes = driver.boxes();
  // Checked before the entries are indexed.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].title, "Close All");
  EXPECT_EQ(boxes[0].text, "Close all 3 positions?");
  EXPECT_TRUE(boxes[0].buttons.contains("Yes") && boxes[0].buttons.contains("No"));
  EXPECT_EQ(boxes[0].pressed, "Yes");
  EXPECT_EQ(boxes[0].depth, 0);
  EXPECT_EQ(boxes[1].title, "Confirm");
  EXPECT_EQ(boxes[1].pressed, "Cancel");
  EXPECT_EQ(boxes[1].depth, 1);
  EXPECT_EQ(boxes[2].title, "Done");
  EXPECT_EQ(boxes[2].depth, 0);
}

TEST(TrayPresenter, WithoutATrayTheMessageBecomesADebugLine) {
  test::GuiApp gui;
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // offscreen
  // Has to exist before the messages are shown, or it would miss their log lines.
  test::LogCapture cap;
  QSystemTrayIcon icon;
  SystemTrayPresenter tray(&icon);
  tray.show_message("Order Filled", "SPXW 5800 C filled at 2.45", TrayIconKind::information, 3000);
  // A null icon is allowed and takes the same way out as an icon without a tray.
  SystemTrayPresenter no_icon(nullptr);
  no_icon.show_message("Disconnected", "IB connection lost", TrayIconKind::warning, 5000);
  EXPECT_TRUE(cap.contains("Tray message (no tray): Order Filled: SPXW 5800 C filled at 2.45"));
  EXPECT_TRUE(cap.contains("Tray message (no tray): Disconnected: IB connection lost"));
}

// A window whose Refresh asks the broker for open orders, either on a worker
// thread (as windows must) or on the GUI thread itself.
class OrdersWindow : public QWidget {
 public:
  OrdersWindow(broker::Client& client, bool on_worker) : _client(client), _on_worker(on_worker) { resize(320, 200); }
  ~OrdersWindow() override {
    // Destroying a std::thread that is still joinable ends the program, and the worker uses this
    // window's members until _fetch() returns.
    if (_worker.joinable()) _worker.join();
  }
  // In worker mode call this once per window: assigning to a std::thread that is still joinable
  // ends the program.
  void refresh() {
    if (_on_worker)
      _worker = start_thread("orders-refresh", [this] { _fetch(); });
    else
      _fetch();
  }
  bool done() const { return _done; }

 private:
  void _fetch() {
    _client.request_open_orders(5.0);
    // Set whatever the request returned, so done() means the wait is over, not that the broker
    // answered.
    _done = true;
  }
  broker::Client& _client;
  bool _on_worker;
  std::thread _worker;
  // Atomic because the worker sets it while the GUI thread reads it.
  std::atomic<bool> _done{false};
};

// A connected client on a simulated exchange whose time moves only by advance(). `sc` comes first
// because the client is built on its exchange and must be destroyed before it.
struct FrozenBroker {
  test::SimScenario sc{VirtualClock::Options{.auto_advance = false, .start_epoch = test::SCENARIO_START}};
  std::unique_ptr<broker::Client> client = std::make_unique<broker::SimClient>(sc.exchange);

  FrozenBroker() {
    // The clock is held: connect while moving it on by hand.
    std::atomic<bool> connected{false};
    // connect() blocks on the held clock, so it runs on its own thread while this one moves time
    // on in steps of 0.05.
    std::thread t([&] {
      EXPECT_TRUE(client->connect("127.0.0.1", 4002, 10, 5.0).ok());
      connected = true;
    });
    EXPECT_TRUE(test::wait_until([&] {
      if (connected) return true;
      sc.clock.advance(0.05);
      return false;
    }, std::chrono::seconds(30)));
    // The thread holds references to `connected` and to this object, so it must end before the
    // constructor returns.
    t.join();
  }
};

TEST(ResponsivenessProbe, AWindowThatWaitsOnTheBrokerOffTheGuiThreadPasses) {
  test::GuiApp gui;
  FrozenBroker fb;
  // Declared after the broker, so it is destroyed first and joins its worker while the client
  // still exists.
  OrdersWindow window(*fb.client, true);
  auto outcome = test::probe_responsiveness(window, fb.sc.exchange, fb.sc.clock, [&] { window.refresh(); });
  EXPECT_TRUE(outcome.ok()) << outcome.describe();
  // Unfrozen, the request gets its answer once its time comes.
  EXPECT_TRUE(test::qt_wait_until([&] {
    fb.sc.clock.advance(0.05);
    return window.done();
  }));
}

// Here refresh() calls _fetch() on the GUI thread, which then handles no events until the broker
// is released. This shows that the probe can fail, so its pass in the test above means something.
TEST(ResponsivenessProbe, AWindowThatWaitsOnTheFrozenBrokerFails) {
  test::GuiApp gui;
  FrozenBroker fb;
  OrdersWindow window(*fb.client, false);
  auto outcome = test::probe_responsiveness(window, fb.sc.exchange, fb.sc.clock, [&] { window.refresh(); });
  EXPECT_TRUE(outcome.reached_broker);
  EXPECT_FALSE(outcome.event_handled);
  EXPECT_FALSE(outcome.ok());
  EXPECT_TRUE(window.done());  // released once the probe was over
}

// A wait that never ends fails the test naming what it waited for, and what
// the GUI thread is doing: blocked outright, or inside a box nobody answers.
TEST(HangWatch, AWaitThatNeverEndsFailsNamingItAndTheBoxLeftOpen) {
  // This style starts the test program anew for each child, where a bare fork would copy only the
  // calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    // The "blocked" case waits on a temporary promise, which lives until the whole expression
    // ends, so no broken-promise error wakes the wait. The "box" case differs in that its modal
    // loop still handles events.
    std::function<void()> hang;
    // Becomes the end of a regular expression, so special characters in it would need escaping.
    std::string says;
  } cases[] = {
      {"blocked", [] { std::promise<void>().get_future().wait(); }, "the GUI thread handles no events"},
      {"box",
       [] {
         QWidget window;
         message_box(&window, QMessageBox::Warning, "Close Failed", "Order rejected");
       },
       "modal window nobody closed: QMessageBox \"Close Failed\" saying \"Order rejected\""},
  };
  // The application, the variable and the hang exist only in the child process. The child must
  // exit by itself with EXIT_FAILURE after the bound of 1 s; if the hang returned, the test would
  // fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          setenv("MORVANE_HANG_STACKS", "0", 1);
          test::GuiApp gui;
          test::HangBound bound("the order's answer", std::chrono::seconds(1));
          c.hang();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE),
        "HANG in HangWatch\\.AWaitThatNeverEndsFailsNamingItAndTheBoxLeftOpen: still waiting for the order's answer "
        "after 1 s; .*" + c.says);
  }
}

}  // namespace
}  // namespace morvane::ui

// The Mobile Access dialog over fake machine probes: its pages and checklist
// per VPN state, the access texts by address class, the shared 10 s
// detection, the QR code a camera reads, Copy URL, a failed start's box, and
// the stop that outlasts a program restart (the real phone server).
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QPointer>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "common/threads.h"
#include "dashboard_fixture.h"
#include "mobile/remote_api.h"
#include "support/http_client.h"
#include "support/modal_driver.h"
#include "ui/dialogs/mobile_access_dialog.h"

namespace morvane::ui {
namespace {

using test::qt_wait_until;

// Stands in for the machine: the answers are plain data a test can change between two detections.
// The mutex is there because a panel's detection runs on worker threads while the test's own
// thread edits the answers; the counters are atomic so that a test can read them without it.
struct FakeProbe final : MobileAccessProbe {
  std::mutex m;
  std::string exe;  // empty: not installed
  RunResult ip_answer;
  std::vector<std::string> hosts;
  std::string local = "192.168.1.20";
  // While false, the panel's attempt to open the Tailscale UI fails and it turns to open_url().
  bool ui_starts = false;
  std::vector<QUrl> opened;
  // They count real probing, so a test can tell a detection that reached the machine from one
  // answered by the cache.
  std::atomic<int> lookups{0}, ip_runs{0}, ui_tries{0};

  std::string tailscale_exe_path() override {
    ++lookups;
    std::lock_guard g(m);
    return exe;
  }
  RunResult run_hidden(const std::string&, const QStringList& args, int) override {
    // Other commands get the same answer but are not counted; only the exact argument list of the
    // address query is.
    if (args == QStringList{"ip", "-4"}) ++ip_runs;
    std::lock_guard g(m);
    return ip_answer;
  }
  std::vector<std::string> host_ipv4_addresses() override {
    std::lock_guard g(m);
    return hosts;
  }
  std::string local_ip() override {
    std::lock_guard g(m);
    return local;
  }
  bool start_tailscale_ui(const std::string&) override {
    ++ui_tries;
    return ui_starts;
  }
  bool open_url(const QUrl& url) override {
    std::lock_guard g(m);
    opened.push_back(url);
    return true;
  }
  void set(const std::string& e, const std::string& ip_line) {
    std::lock_guard g(m);
    exe = e;
    ip_answer = ip_line.empty() ? RunResult{1, ""} : RunResult{0, ip_line + "\n"};
  }
};

// Starts and stops at once and opens no socket, so the panel's server rows can be tested without a
// network. The port it reports is fixed at 8095, whatever remote_api_port says.
struct FakePhoneServer final : app::PhoneServerLifecycle {
  bool running = false;
  int starts = 0, stops = 0;
  std::string fail_with;  // start fails with this error
  app::PhoneServerStart start() override {
    app::PhoneServerStart r;
    // A failing start returns before running and starts change, so the panel goes on seeing a
    // stopped server.
    if (!fail_with.empty()) {
      r.error = fail_with;
      return r;
    }
    running = true;
    ++starts;
    r.started = true;
    r.port = 8095;
    return r;
  }
  void stop() override {
    running = false;
    ++stops;
  }
  bool is_running() const override { return running; }
  bool is_dying() const override { return false; }
  bool is_responsive() const override { return running; }
  int get_restart_count() const override { return starts; }
};

// One dashboard with the fake probe, server and clock wired in. Panels made by open() refer to the
// services, clock and threads held here, so a panel must be destroyed before its World; the tests
// get this by declaring the panel after it.
struct World {
  test::Dashboard d{{}, false};
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  FakePhoneServer server;
  // The age of a detection is measured on this clock, so a test can pass the 10 s limit without
  // waiting.
  VirtualClock clock{VirtualClock::Options{false}};
  app::PhoneServerLifecycle* real = nullptr;
  WorkerThreads threads;

  explicit World(bool fake_server = true) {
    // The detection cache outlives panels and Worlds. Without the reset, a test could read the
    // answer an earlier one left behind.
    _ts_cache_reset();
    real = d.services->phone_server;
    if (fake_server) d.services->phone_server = &server;
  }
  ~World() {
    // Workers end first, while the fakes they may use still exist. The original server pointer
    // then goes back, because members are destroyed in reverse order: the fake server goes before
    // the dashboard, whose services would otherwise be left pointing at it.
    threads.join_all();
    d.services->phone_server = real;
  }
  // Returns once the first refresh is applied, so page, rows and address already reflect the
  // probe. Settings and probe answers that matter to that refresh must be set before the call.
  std::unique_ptr<MobileAccessPanel> open() {
    MobileAccessOptions o;
    o.probe = probe;
    o.clock = &clock;
    auto p = std::make_unique<MobileAccessPanel>(*d.services, threads, nullptr, o);
    EXPECT_TRUE(qt_wait_until([&] { return p->refreshes_applied() >= 1; }));
    return p;
  }
};

template <typename W>
W* child(QWidget& w, const char* name) {
  // The lookup needs both the widget type and the object name to match; the name is printed on
  // failure, so a renamed widget is easy to spot.
  auto* c = w.findChild<W*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}
// Rows count from 0: Tailscale installed, Tailscale connected, server running, ready to scan.
QString row(QWidget& w, int i) { return child<QLabel>(w, qPrintable(QString("mobileAccessRow%1").arg(i)))->text(); }
// Page 0 is shown when Tailscale is not installed, 1 when it is installed but not connected, and 2
// holds the address and the QR code.
int page(QWidget& w) { return child<QStackedWidget>(w, "mobileAccessStack")->currentIndex(); }
QString label(QWidget& w, const char* name) { return child<QLabel>(w, name)->text(); }

// Waits for the detection a click or timer started to be applied.
void refreshed(MobileAccessPanel& p, const std::function<void()>& action) {
  // The count is read before the action, so a refresh applied while the action itself runs is
  // noticed too. It counts refreshes, not detections: one answered from the cache also ends the
  // wait.
  const int before = p.refreshes_applied();
  action();
  EXPECT_TRUE(qt_wait_until([&] { return p.refreshes_applied() > before; }));
}

TEST(MobileAccessDialog, PagesAndChecklistFollowTheVpnState) {
  struct Case {
    const char* name;
    std::string exe, ip;
    // The stored mobile_skip_tailscale. It leads to page 2 even without a VPN address.
    bool skip;
    int page;
    QStringList rows;
    QString access;  // on page 2
  };
  const Case cases[] = {
      {"connected", "/usr/bin/tailscale", "100.64.0.7", false, 2,
       {"✅  Tailscale installed on this PC", "✅  Tailscale connected (100.64.0.7)", "⬜  Mobile server running",
        "⬜  Ready — scan QR with iPhone"},
       "🌐  Anywhere (via Tailscale)"},
      {"not installed", "", "", false, 0,
       {"⬜  Tailscale installed on this PC", "⬜  Tailscale connected", "⬜  Mobile server running",
        "⬜  Ready — scan QR with iPhone"},
       ""},
      {"installed, not connected", "/usr/bin/tailscale", "", false, 1,
       {"✅  Tailscale installed on this PC", "⬜  Tailscale connected", "⬜  Mobile server running",
        "⬜  Ready — scan QR with iPhone"},
       ""},
      {"not installed, skipped", "", "", true, 2,
       {"⏭  Tailscale installed on this PC (skipped)", "⏭  Tailscale connected (skipped)",
        "⬜  Mobile server running", "⬜  Ready — scan QR with iPhone"},
       "🏠  Home WiFi only"},
      // Installed: the skip stored earlier no longer greys the VPN rows.
      {"installed, not connected, skipped", "/usr/bin/tailscale", "", true, 2,
       {"✅  Tailscale installed on this PC", "⬜  Tailscale connected", "⬜  Mobile server running",
        "⬜  Ready — scan QR with iPhone"},
       "🏠  Home WiFi only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case also clears the detection cache; otherwise "not installed" would
    // still read the address found for "connected".
    World w;
    w.probe->set(c.exe, c.ip);
    w.d.settings.set("mobile_skip_tailscale", c.skip);
    w.d.settings.set("remote_api_port", 8123);
    auto p = w.open();
    EXPECT_EQ(page(*p), c.page);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(row(*p, i), c.rows[i]);
    if (c.page == 2) {
      EXPECT_EQ(label(*p, "mobileAccessAccess"), c.access);
      EXPECT_EQ(label(*p, "mobileAccessAddress"),
                QString("http://%1:8123").arg(c.ip.empty() ? "192.168.1.20" : c.ip.c_str()));
    }
  }
}

// Follows one user through the dialog: no Tailscale, Skip, then Start Server. The skip must be
// stored as well as shown, since later openings read it from the settings.
TEST(MobileAccessDialog, SkipLeadsToTheLocalAddressAndTheServerRowsTick) {
  World w;
  w.probe->set("", "");
  auto p = w.open();
  ASSERT_EQ(page(*p), 0);
  refreshed(*p, [&] { child<QPushButton>(*p, "mobileAccessSkip")->click(); });
  EXPECT_TRUE(config::to_bool(w.d.settings.get("mobile_skip_tailscale", false)));
  EXPECT_EQ(page(*p), 2);
  EXPECT_EQ(row(*p, 0), "⏭  Tailscale installed on this PC (skipped)");
  EXPECT_EQ(label(*p, "mobileAccessQr"), "Click 'Start Server' to generate QR code");

  // The start refreshes 500 ms later: the server rows tick, the button turns.
  refreshed(*p, [&] { child<QPushButton>(*p, "mobileAccessToggle")->click(); });
  EXPECT_EQ(w.server.starts, 1);
  // Both server rows tick together although the VPN rows were only skipped: a skipped VPN does not
  // hold back "Ready".
  EXPECT_EQ(row(*p, 2), "✅  Mobile server running");
  EXPECT_EQ(row(*p, 3), "✅  Ready — scan QR with iPhone");
  EXPECT_EQ(child<QPushButton>(*p, "mobileAccessToggle")->text(), "⏹  Stop Server");
  EXPECT_EQ(label(*p, "mobileAccessHint"), "Open iPhone camera → point at QR code");
}

TEST(MobileAccessDialog, AccessTextsByAddressClass) {
  const std::pair<const char*, const char*> cases[] = {
      {"172.31.0.5", "🏠  Home WiFi only"},     {"172.200.1.1", "🏠  Home WiFi only"},
      {"10.0.0.4", "🏠  Home WiFi only"},       {"192.168.0.9", "🏠  Home WiFi only"},
      {"127.0.0.1", "🏠  Home WiFi only"},      {"203.0.113.7", "🌐  Anywhere (public VPS IP)"},
      {"192.169.1.1", "🌐  Anywhere (public VPS IP)"}, {"100.70.1.2", "🌐  Anywhere (public VPS IP)"},
  };
  for (const auto& [address, access] : cases) EXPECT_EQ(access_text_for_local(address), access) << address;

  // And through the dialog, over the probe's local address.
  World w;
  w.probe->set("", "");
  w.probe->local = "203.0.113.7";
  w.d.settings.set("mobile_skip_tailscale", true);
  auto p = w.open();
  EXPECT_EQ(label(*p, "mobileAccessAccess"), "🌐  Anywhere (public VPS IP)");
  // No port was set here, so the address shows the default 8095.
  EXPECT_EQ(label(*p, "mobileAccessAddress"), "http://203.0.113.7:8095");
}

TEST(MobileAccessDialog, OneDetectionPerTenSecondsAcrossOpenings) {
  World w;
  w.probe->set("/usr/bin/tailscale", "");
  auto first = w.open();
  EXPECT_EQ(page(*first), 1);
  EXPECT_EQ(w.probe->lookups.load(), 1);
  EXPECT_EQ(w.probe->ip_runs.load(), 1);
  // Connected meanwhile: the timer's refreshes and a second opening within
  // 10 s still read the first detection.
  w.probe->set("/usr/bin/tailscale", "100.64.0.9");
  w.clock.advance(3.0);
  // This refresh is applied like any other, but at 3 s it takes its VPN state from the cache, so
  // the counters below stay at 1.
  refreshed(*first, [&] { first->refresh_all(); });
  // Destroying the first panel must not drop the detection: the cache belongs to no single dialog.
  first.reset();
  w.clock.advance(6.0);
  // The second panel opens at 3 + 6 = 9 s, still inside the 10 s.
  auto second = w.open();
  EXPECT_EQ(page(*second), 1);
  EXPECT_EQ(w.probe->lookups.load(), 1);
  EXPECT_EQ(w.probe->ip_runs.load(), 1);
  // 10 s after it, the change is noticed.
  w.clock.advance(1.5);
  // Now 3 + 6 + 1.5 = 10.5 s have passed since the detection, so this click runs `ip -4` a second
  // time and finds the new address.
  refreshed(*second, [&] { child<QPushButton>(*second, "mobileAccessCheckConnection")->click(); });
  EXPECT_EQ(page(*second), 2);
  EXPECT_EQ(row(*second, 1), "✅  Tailscale connected (100.64.0.9)");
  EXPECT_EQ(w.probe->ip_runs.load(), 2);
}

TEST(MobileAccessDialog, VpnAddressFallsBackToTheHostsOwnAddresses) {
  World w;
  w.probe->set("/usr/bin/tailscale", "");  // `ip -4` fails
  w.probe->hosts = {"192.168.1.20", "100.101.1.2"};
  auto p = w.open();
  EXPECT_EQ(row(*p, 1), "✅  Tailscale connected (100.101.1.2)");
  // The fallback's result goes into the cache as well, so later refreshes need not search again.
  EXPECT_EQ(_ts_cache_snapshot().ip, std::optional<std::string>("100.101.1.2"));
}

// What a phone camera reads from the QR code on screen.
std::string decode_qr(const QPixmap& shown) {
  const QString zbar = QStandardPaths::findExecutable("zbarimg");
  if (zbar.isEmpty()) {
    // A missing decoder fails the test rather than skipping it, so the QR checks cannot silently
    // drop out.
    ADD_FAILURE() << "zbarimg is missing (Debian package zbar-tools; scripts/bootstrap installs it)";
    return {};
  }
  QTemporaryDir dir;
  const QString file = dir.filePath("qr.png");
  EXPECT_TRUE(shown.save(file, "PNG"));
  QProcess p;
  // With --raw the output is the bare content without a "QR-Code:" prefix, and -q drops the
  // statistics; only the final newline is left to trim.
  p.start(zbar, {"--raw", "-q", file});
  EXPECT_TRUE(p.waitForFinished(30'000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
}

TEST(MobileAccessDialog, QrCodeHoldsTheCurrentTokenAndCopyUrlNeverDoes) {
  World w;
  w.probe->set("/usr/bin/tailscale", "100.64.0.7");
  w.d.settings.set("remote_api_port", 8123);
  // The server counts as running before the panel opens, so the first refresh already draws the
  // code.
  w.server.running = true;
  auto p = w.open();
  auto* qr = child<QLabel>(*p, "mobileAccessQr");
  const QPixmap shown = qr->pixmap();
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(shown.size(), QSize(230, 230));
  // Returns the token already stored in the settings, so it can be compared with the one in the
  // picture.
  const std::string token = mobile::_ensure_remote_token(w.d.settings);
  EXPECT_EQ(token.size(), 43u);
  const std::string url = "http://100.64.0.7:8123/pair?token=" + token;
  EXPECT_EQ(decode_qr(shown), url);
  EXPECT_EQ(p->pairing_url().toStdString(), url);

  // New Token: the code changes at once, to the new token.
  child<QPushButton>(*p, "mobileAccessNewToken")->click();
  const std::string renewed = mobile::_ensure_remote_token(w.d.settings);
  ASSERT_NE(renewed, token);
  EXPECT_EQ(decode_qr(qr->pixmap()), "http://100.64.0.7:8123/pair?token=" + renewed);
  w.threads.join_all();

  // A known text shows that the click really replaced the clipboard. The copied URL has neither
  // the /pair path nor the token.
  QApplication::clipboard()->setText("before");
  child<QPushButton>(*p, "mobileAccessCopy")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "http://100.64.0.7:8123");
}

TEST(MobileAccessDialog, CopyUrlLeavesTheClipboardWhileNoAddressIsKnown) {
  World w;
  w.probe->set("", "");
  auto p = w.open();  // page 0: no address yet
  QApplication::clipboard()->setText("before");
  p->copy_url();
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
}

TEST(MobileAccessDialog, QrImageHasTheModuleSizeAndBorder) {
  const QImage image = _generate_qr_image("http://10.0.0.4:8095/pair?token=abc", 6);
  ASSERT_FALSE(image.isNull());
  // Each module is 6 pixels wide, border included, so the width must be a multiple of 6.
  EXPECT_EQ(image.width() % 6, 0);
  // The quiet border of 2 modules is white; the finder pattern starts after it.
  EXPECT_EQ(image.pixel(11, 11), qRgb(255, 255, 255));
  // The border takes 2 × 6 = 12 pixels, 0 to 11, which makes pixel 12 the first of the black
  // corner pattern.
  EXPECT_EQ(image.pixel(12, 12), qRgb(0, 0, 0));
}

TEST(MobileAccessDialog, FailedStartShowsItsBoxAndTheServerStaysOff) {
  World w;
  test::LogCapture logs;
  w.probe->set("", "");
  w.d.settings.set("mobile_skip_tailscale", true);
  w.server.fail_with = "Address already in use";
  auto p = w.open();
  test::ModalDriver driver;
  // The driver must be armed before the click: the error box is modal and holds up the code that
  // opened it until something answers.
  driver.answer(QMessageBox::Ok).arm();
  refreshed(*p, [&] { child<QPushButton>(*p, "mobileAccessToggle")->click(); });
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].title, "Error");
  EXPECT_EQ(driver.boxes()[0].text, "Could not start server:\nAddress already in use");
  EXPECT_TRUE(logs.contains("Remote API start failed: Address already in use"));
  EXPECT_EQ(row(*p, 2), "⬜  Mobile server running");
  EXPECT_EQ(child<QPushButton>(*p, "mobileAccessToggle")->text(), "▶  Start Server");
}

TEST(MobileAccessDialog, OpenTailscaleFallsBackToTheDownloadPage) {
  World w;
  w.probe->set("/usr/bin/tailscale", "");
  auto p = w.open();
  child<QPushButton>(*p, "mobileAccessOpen")->click();
  EXPECT_EQ(w.probe->ui_tries.load(), 1);
  w.probe->ui_starts = true;
  // This time the UI starts, so no page is opened; the single entry in opened comes from the first
  // click.
  child<QPushButton>(*p, "mobileAccessOpen")->click();
  std::lock_guard g(w.probe->m);
  ASSERT_EQ(w.probe->opened.size(), 1u);
  EXPECT_EQ(w.probe->opened[0], QUrl(TAILSCALE_DOWNLOAD_URL));
}

// The dialog's stop is the user's wish: the next program start leaves the
// server off. The real phone server, on a loopback port.
TEST(MobileAccessDialog, StopLastsAcrossAProgramRestart) {
  // A port that was free a moment ago keeps the real server clear of anything already listening on
  // this machine.
  const int port = test::free_port();
  {
    test::Dashboard d({}, false, {}, false, {},
                      [](app::ServicesOptions& o) { o.phone_server_host = "127.0.0.1"; });
    // This test does without World, so it has to clear the shared cache and join its threads
    // itself.
    _ts_cache_reset();
    test::LogCapture logs;
    d.settings.set("remote_api_port", port);
    d.settings.set("mobile_skip_tailscale", true);
    auto probe = std::make_shared<FakeProbe>();
    probe->local = "127.0.0.1";
    MobileAccessOptions o;
    o.probe = probe;
    WorkerThreads threads;
    MobileAccessPanel p(*d.services, threads, nullptr, o);
    ASSERT_TRUE(qt_wait_until([&] { return p.refreshes_applied() >= 1; }));
    auto* toggle = child<QPushButton>(p, "mobileAccessToggle");
    toggle->click();
    ASSERT_TRUE(qt_wait_until([&] { return row(p, 2) == "✅  Mobile server running"; }));
    // The fallback is the opposite of the expected value, here and after the stop: false here,
    // true there. A missing setting would fail both checks, so they prove that the value was
    // stored.
    EXPECT_TRUE(config::to_bool(d.settings.get("remote_api_enabled", false)));
    // The row shows only what the panel believes; the request proves that the server answers on
    // the port.
    EXPECT_TRUE(test::wait_until([&] { return test::http_request(port, "GET", "/healthz").status == 200; }));
    EXPECT_EQ(decode_qr(child<QLabel>(p, "mobileAccessQr")->pixmap()),
              "http://127.0.0.1:" + std::to_string(port) + "/pair?token=" + mobile::_ensure_remote_token(d.settings));

    toggle->click();
    ASSERT_TRUE(qt_wait_until([&] { return row(p, 2) == "⬜  Mobile server running"; }));
    EXPECT_FALSE(config::to_bool(d.settings.get("remote_api_enabled", true)));
    EXPECT_TRUE(logs.contains("Remote API server stopped by user"));
    // The old server must be completely gone before the restart, or it could answer the last
    // request in place of the new one.
    EXPECT_TRUE(test::wait_until([&] { return !d.services->remote_api->is_dying(); }));
    threads.join_all();

    // The program ends (its settings written out) and starts again over the
    // same folder: the services start as the program starts them.
    d.settings.flush();
    // A second Settings object over the same folder sees only what was written to disk, as a newly
    // started program would.
    Settings reread{d.root + "/settings", d.secrets, system_clock()};
    EXPECT_FALSE(config::to_bool(reread.get("remote_api_enabled", true)));
    test::SimScenario sc{test::paced_clock(0.01)};
    app::ServicesOptions so = test::sim_services_options(sc, reread, test::make_temp_dir("restart"));
    so.phone_server_host = "127.0.0.1";
    auto restarted = app::build_services(so);
    restarted->start();
    EXPECT_FALSE(restarted->remote_api->is_running());
    // Nothing should be listening now, so the request fails and its status is something other than
    // 200.
    EXPECT_NE(test::http_request(port, "GET", "/healthz").status, 200);
    restarted->stop();
  }
}

TEST(MobileAccessDialog, LocalAddressProbeSendsNothing) {
  // A UDP socket standing where the probe "connects" sees no datagram.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one; getsockname() then reads back which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Connecting a UDP socket only chooses a route and a source address. For a loopback target that
  // source is 127.0.0.1.
  EXPECT_EQ(_get_local_ip("127.0.0.1", ntohs(a.sin_port)), "127.0.0.1");
  char buf[16];
  // MSG_DONTWAIT makes recv() return -1 at once when nothing has arrived; a blocking call would
  // hang the test in exactly the case it expects.
  EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
  ::close(fd);
  // No route or no address: the loopback address.
  EXPECT_EQ(_get_local_ip("not an address", 80), "127.0.0.1");
}

// Uses a small script as the tailscale program: `ip -4` prints an address with spaces around it
// and exits 0, anything else exits 3 in silence.
TEST(MobileAccessDialog, SystemProbeFindsTailscaleAndRunsItWithoutAShell) {
  QTemporaryDir bin;
  const QString exe = bin.filePath("tailscale");
  {
    // The inner scope closes the stream, so the script is completely written before it is run.
    std::ofstream f(exe.toStdString());
    // Echoes its arguments as one line so the test sees them arrive unparsed.
    f << "#!/bin/sh\nif [ \"$1\" = ip ] && [ \"$2\" = -4 ]; then echo ' 100.77.1.2 '; exit 0; fi\nexit 3\n";
  }
  QFile::setPermissions(exe, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QTemporaryDir empty;
  {
    SystemProbeOptions o;
    o.folders = {empty.path()};
    // The known folders hold nothing, so the search moves on to the path, where it must get past
    // the relative entry to the folder with the script.
    o.path = "relative/bin:" + bin.path();
    SystemMobileAccessProbe probe(o);
    EXPECT_EQ(probe.tailscale_exe_path(), exe.toStdString());
    _ts_cache_reset();
    EXPECT_TRUE(_tailscale_installed(probe, 1000.0));
    // The spaces and the newline around the printed address are trimmed off.
    EXPECT_EQ(_tailscale_ip(probe, 1000.0), std::optional<std::string>("100.77.1.2"));
    // A shell would split this at the semicolon and print "pwned". Passed as one argument, the
    // whole text is $1, which is not equal to "ip", so the script exits 3 with no output.
    const RunResult r = probe.run_hidden(exe.toStdString(), {"ip; echo pwned"}, 5);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, "");
  }
  {
    SystemProbeOptions o;
    o.folders = {empty.path()};
    o.path = empty.path();
    SystemMobileAccessProbe probe(o);
    EXPECT_EQ(probe.tailscale_exe_path(), "");
    // Both blocks use the same time, 1000.0, so without this the second probe would be answered
    // with the first one's detection.
    _ts_cache_reset();
    EXPECT_FALSE(_tailscale_installed(probe, 1000.0));
    EXPECT_EQ(_tailscale_ip(probe, 1000.0), std::nullopt);
  }
  _ts_cache_reset();
}

}  // namespace
}  // namespace morvane::ui

namespace morvane::ui {
namespace {

// Tools → "📱 Mobile Access…": the dialog, modal, with the window as parent.
TEST(MobileAccessDialog, ToolsEntryOpensItModallyOverTheWindow) {
  {  // the window joins its detection as it goes
    test::Dashboard d({}, false);
    _ts_cache_reset();
    d.settings.set("mobile_skip_tailscale", true);
    // A QPointer turns null when its widget is deleted, which is how the test learns that the
    // dialog is gone.
    QPointer<QWidget> seen;
    bool modal = false;
    QWidget* parent = nullptr;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<MobileAccessPanel*>(QApplication::activeModalWidget());
      // The timer keeps polling until the dialog is the active modal widget and has applied a
      // refresh; only then is it inspected and closed.
      if (!dialog || dialog->refreshes_applied() < 1) return;
      timer.stop();
      seen = dialog;
      modal = dialog->isModal();
      parent = dialog->parentWidget();
      dialog->reject();
    });
    // Has to run before the menu entry is triggered: trigger() does not return until the modal
    // dialog closes, and only this timer, firing inside the dialog's event loop, closes it.
    timer.start();
    for (auto* a : d.window->tools_menu->actions())
      if (a->text() == "📱 Mobile Access…") a->trigger();
    EXPECT_TRUE(modal);
    EXPECT_EQ(parent, d.window.get());
    EXPECT_TRUE(seen.isNull());  // closed and gone when the opener returns
  }
  _ts_cache_reset();
}

}  // namespace
}  // namespace morvane::ui

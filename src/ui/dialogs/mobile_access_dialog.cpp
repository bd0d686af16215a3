/*
 * Leads the user to phone access: it looks for the Tailscale client and its address, starts or
 * stops the phone server and shows a pairing QR code. refresh_all() runs a detection on a worker
 * thread, through the probe and a process-wide cache; the result comes back as a queued call of
 * _apply(), which sets four status rows and picks one of three pages. _detecting and _again keep a
 * panel to one detection at a time, and the shared Link tells a worker whether the panel still
 * exists. The server, token and skip buttons act first and then ask for a refresh.
 */
#include "ui/dialogs/mobile_access_dialog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QNetworkInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>

#include "app/services.h"
#include "common/logging.h"
#include "common/threads.h"
#include "foundation/config.h"
#include "foundation/settings_api.h"
#include "mobile/remote_api.h"
#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"

namespace morvane::ui {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("ui.mobile_access");
  return lg;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

const QString GREEN = "#22c55e";

// `_ts_cache` and the lock that makes one detection at a time: a second
// caller waits for the first and then reads its answer from the cache.
std::mutex& cache_m() {
  static std::mutex m;
  return m;
}
TailscaleCache& cache() {
  static TailscaleCache c;
  return c;
}

// An entry exactly TS_CACHE_TTL old is already stale. The one time stamp covers both the installed
// flag and the address.
bool fresh(const TailscaleCache& c, double now) { return now - c.ts < TS_CACHE_TTL; }

// rfind with start position 0 can match only at the beginning, so the rest of the text is not
// searched.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Without a line break, find gives npos and substr takes the whole text. Trimming also removes a
// carriage return: "abc\r\ndef" gives "abc".
std::string first_line_trimmed(const std::string& text) {
  const auto end = text.find('\n');
  return QString::fromStdString(text.substr(0, end)).trimmed().toStdString();
}

bool is_executable_file(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

}  // namespace

// --- The system probe ---------------------------------------------------------------------------

std::string SystemMobileAccessProbe::tailscale_exe_path() {
  // The configured folders come before PATH and the first executable file wins; an empty string
  // means that none was found.
  for (const QString& folder : _options.folders) {
    const QString candidate = folder + "/tailscale";
    if (is_executable_file(candidate)) return candidate.toStdString();
  }
  // When _options.path is set it replaces the process's PATH altogether, even if it is empty.
  const QString path =
      _options.path ? *_options.path : QProcessEnvironment::systemEnvironment().value("PATH");
  for (const QString& folder : path.split(':', Qt::SkipEmptyParts)) {
    // Only absolute folders: a relative PATH entry would follow the working folder.
    if (!folder.startsWith('/')) continue;
    const QString candidate = folder + "/tailscale";
    if (is_executable_file(candidate)) return candidate.toStdString();
  }
  return {};
}

// Blocks the calling thread until the program ends or its time is up. If it does not start, runs
// too long or crashes, the result goes back as it was default-made. The limit applies to the start
// and to the run separately: with 5 seconds the call can last about 5 + 5 + 1 = 11 seconds.
RunResult SystemMobileAccessProbe::run_hidden(const std::string& program, const QStringList& args, int timeout_sec) {
  RunResult r;
  QProcess p;
  // Keeps error output out of the text returned, whose first line _tailscale_ip reads as an
  // address.
  p.setProcessChannelMode(QProcess::SeparateChannels);
  // A program that asks for input meets the end of the file at once instead of waiting until the
  // time limit.
  p.setStandardInputFile(QProcess::nullDevice());
  p.start(q(program), args);  // no shell: the arguments reach the program as they are
  if (!p.waitForStarted(timeout_sec * 1000)) return r;
  if (!p.waitForFinished(timeout_sec * 1000)) {
    p.kill();
    // kill() only sends the signal; this short wait lets the process end before the QProcess
    // object is destroyed.
    p.waitForFinished(1000);
    return r;
  }
  // After a crash the exit code has no meaning, so it is not read.
  if (p.exitStatus() != QProcess::NormalExit) return r;
  r.exit_code = p.exitCode();
  r.output = p.readAllStandardOutput().toStdString();
  return r;
}

std::vector<std::string> SystemMobileAccessProbe::host_ipv4_addresses() {
  std::vector<std::string> out;
  for (const QHostAddress& a : QNetworkInterface::allAddresses())
    if (a.protocol() == QAbstractSocket::IPv4Protocol) out.push_back(a.toString().toStdString());
  return out;
}

std::string SystemMobileAccessProbe::local_ip() { return _get_local_ip(_options.probe_host, _options.probe_port); }

bool SystemMobileAccessProbe::start_tailscale_ui(const std::string& exe) {
  // On Linux the client's own tray interface is its `systray` command.
  if (exe.empty()) return false;
  // Detached, so the tray program goes on running when this application ends. The result tells
  // only whether it was launched.
  return QProcess::startDetached(q(exe), {"systray"});
}

bool SystemMobileAccessProbe::open_url(const QUrl& url) { return QDesktopServices::openUrl(url); }

// --- The detection ------------------------------------------------------------------------------

TailscaleCache _ts_cache_snapshot() {
  // The copy is made under the lock, and the caller can then read it without one. The call can
  // wait for as long as a detection step holds the lock.
  std::lock_guard lock(cache_m());
  return cache();
}

void _ts_cache_reset() {
  std::lock_guard lock(cache_m());
  cache() = TailscaleCache{};
}

// Must not take the cache lock itself: the two functions below call it with the lock held. A
// lookup that throws counts as not found.
std::string _tailscale_exe_path(MobileAccessProbe& probe) {
  try {
    return probe.tailscale_exe_path();
  } catch (...) {
    MLOG_DEBUG(logger(), "Tailscale lookup failed: {}", log::current_exception_text());
    return {};
  }
}

bool _tailscale_installed(MobileAccessProbe& probe, double now) {
  std::lock_guard lock(cache_m());
  TailscaleCache& c = cache();
  // A fresh time stamp is not enough, because _tailscale_ip writes the same stamp; the flag must
  // have been filled as well.
  if (fresh(c, now) && c.installed) return *c.installed;
  c.exe = _tailscale_exe_path(probe);
  c.installed = !c.exe.empty();
  // The address is looked up anew with it: the shared time stamp would
  // otherwise keep the old address fresh for ever.
  c.ip.reset();
  c.ts = now;
  return *c.installed;
}

// c.ip has three states: unset means not looked up, empty means looked up without result, and
// anything else is the address. The empty result is cached too, so a client that is not connected
// is not asked again at every refresh.
std::optional<std::string> _tailscale_ip(MobileAccessProbe& probe, double now) {
  std::lock_guard lock(cache_m());
  TailscaleCache& c = cache();
  if (fresh(c, now) && c.ip) return c.ip->empty() ? std::nullopt : c.ip;
  // Takes the path that _tailscale_installed left in the cache and searches only when there is
  // none.
  std::string exe = c.exe.empty() ? _tailscale_exe_path(probe) : c.exe;
  if (exe.empty()) {
    c.ip = std::string();
    return std::nullopt;
  }
  c.exe = exe;
  try {
    // The client's own answer comes first. It counts only with exit code 0 and the expected
    // prefix, so an error text on standard output is not taken for an address.
    const RunResult r = probe.run_hidden(exe, {"ip", "-4"}, 5);
    const std::string line = first_line_trimmed(r.output);
    if (r.exit_code == 0 && starts_with(line, "100.")) {
      c.ip = line;
      c.ts = now;
      return line;
    }
    // Second source when the command fails or prints something else: the addresses on this
    // machine's own interfaces, tested for the same prefix.
    for (const std::string& a : probe.host_ipv4_addresses()) {
      if (starts_with(a, "100.")) {
        c.ip = a;
        c.ts = now;
        return a;
      }
    }
  } catch (...) {
    MLOG_DEBUG(logger(), "Tailscale address lookup failed: {}", log::current_exception_text());
  }
  // Reached when both sources gave nothing or one of them threw. Storing the time with the empty
  // result puts off the next attempt until the entry is stale.
  c.ip = std::string();
  c.ts = now;
  return std::nullopt;
}

// Finds the address this machine would use to reach the probe host: connect() chooses the route
// and getsockname() reads the local end. inet_pton resolves no names, so the host has to be a
// numeric IPv4 address. Each failure leaves the loopback address as the answer.
std::string _get_local_ip(const std::string& probe_host, int probe_port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  std::string out = "127.0.0.1";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(probe_port));
  // A UDP connect only picks the route; nothing is sent.
  if (::inet_pton(AF_INET, probe_host.c_str(), &target.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    // An all-zero local address names no interface and would be of no use in a link, so the
    // loopback default stays.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) && local.sin_addr.s_addr != 0)
      out = text;
  }
  ::close(fd);
  return out;
}

QImage _generate_qr_image(const std::string& data, int box_size) {
  // Version 0 lets libqrencode choose the smallest symbol that fits. Eight-bit mode and the final
  // 1 keep upper and lower case apart, which a token may depend on.
  QRcode* code = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) {
    MLOG_ERROR(logger(), "QR generation failed: {}", std::strerror(errno));
    return {};
  }
  const int border = 2;
  const int modules = code->width;
  // The light border counts on both sides: 25 modules at box size 6 give (25 + 2 * 2) * 6 = 174
  // pixels.
  const int side = (modules + 2 * border) * box_size;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit says whether a module is dark; libqrencode uses the other bits of the
      // byte for its own marks.
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < box_size; ++dy) {
        // At box size 6 the module (0, 0) covers pixels 12 to 17 both ways. Format_RGB32 stores
        // one QRgb per pixel, which is what allows the cast.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine((y + border) * box_size + dy));
        for (int dx = 0; dx < box_size; ++dx) line[(x + border) * box_size + dx] = qRgb(0, 0, 0);
      }
    }
  }
  QRcode_free(code);
  return image;
}

// The dots belong to the test: "10" without its dot would also match an address that begins with
// "100."
QString access_text_for_local(const std::string& address) {
  // Any 172 address counts as home, not only the private block.
  for (const char* prefix : {"10.", "172.", "192.168.", "127."})
    if (starts_with(address, prefix)) return "🏠  Home WiFi only";
  return "🌐  Anywhere (public VPS IP)";
}

// --- The dialog ---------------------------------------------------------------------------------

namespace {

QString muted() { return theme().color("text_muted"); }

QString group_css() {
  const Theme& t = theme();
  // The radius has an arg() call of its own, which fills the lowest marker left after the first
  // call, %4.
  return QString("QGroupBox { %1 color: %2; border: 1px solid %3; border-radius: %4px; margin-top: 8px;"
                 " padding-top: 16px; }"
                 " QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }")
      .arg(t.font_css("sm", true), t.color("text"), t.color("border"))
      .arg(t.radius("sm"));
}

QPushButton* action_button(const QString& text, const char* variant, const char* name, QWidget* parent) {
  auto* b = make_push_button(text, parent);
  b->setObjectName(name);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(theme().button(variant) + QString(" QPushButton { padding: 10px 20px; %1 }")
                                                 .arg(theme().font_css("sm", true)));
  return b;
}

QWidget* step_row(int number, bool active, const QString& title, const QString& description, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(10);
  auto* badge = make_label(QString::number(number), row);
  // A square of 28 pixels with the corner radius of 14 set below is drawn as a circle.
  badge->setFixedSize(28, 28);
  badge->setAlignment(Qt::AlignCenter);
  // An empty theme colour would leave the border and colour rules without a value, hence the fixed
  // grey.
  const QString colour = active ? GREEN : (muted().isEmpty() ? QString("#555") : muted());
  badge->setStyleSheet(QString("border: 2px solid %1; border-radius: 14px; color: %1; background: %2; font-weight: bold;")
                           .arg(colour, active ? "rgba(34,197,94,.15)" : "transparent"));
  h->addWidget(badge, 0, Qt::AlignTop);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  auto* t = make_label(title, row);
  t->setStyleSheet(QString("font-weight: bold; color: %1;").arg(theme().color("text")));
  text->addWidget(t);
  auto* d = make_label(description, row);
  d->setWordWrap(true);
  d->setStyleSheet(QString("color: %1; %2").arg(muted(), theme().font_css("sm")));
  text->addWidget(d);
  h->addLayout(text, 1);
  return row;
}

}  // namespace

// Options left unset fall back to the system probe and clock. The widgets must be built before the
// first detection is started; its answer is queued, so _apply() cannot run before the constructor
// has returned.
MobileAccessPanel::MobileAccessPanel(app::Services& services, WorkerThreads& threads, QWidget* parent,
                                     MobileAccessOptions options)
    : QDialog(parent),
      _services(services),
      _threads(threads),
      _probe(options.probe ? options.probe : std::make_shared<SystemMobileAccessProbe>()),
      _clock(options.clock ? *options.clock : system_clock()),
      _link(std::make_shared<Link>()) {
  _link->panel = this;
  setObjectName("mobileAccessDialog");
  set_window_title(this, "Mobile Access");
  setMinimumSize(400, 400);
  setMaximumWidth(520);
  resize(480, 720);
  _build();
  refresh_all();
  _timer = new QTimer(this);
  _timer->setInterval(MOBILE_ACCESS_REFRESH_MS);
  connect(_timer, &QTimer::timeout, this, &MobileAccessPanel::refresh_all);
  _timer->start();
}

MobileAccessPanel::~MobileAccessPanel() {
  // From here on a detection that ends finds no dialog to answer.
  std::lock_guard lock(_link->m);
  // Workers read this pointer under the same mutex. A call that is already queued for the panel is
  // dropped by Qt when the panel is destroyed.
  _link->panel = nullptr;
}

// QDialog's accept() and reject() both end here, so the periodic detection stops whichever way the
// dialog is closed.
void MobileAccessPanel::done(int result) {
  _timer->stop();
  QDialog::done(result);
}

app::PhoneServerLifecycle* MobileAccessPanel::_server() const {
  // phone_server takes precedence when it is set. The result can be null, and the callers test for
  // that.
  return _services.phone_server ? _services.phone_server : _services.remote_api.get();
}

// Called once, from the constructor. _apply() chooses pages by number, so the order in which they
// are added to _stack must stay: 0 install, 1 connect, 2 ready.
void MobileAccessPanel::_build() {
  const Theme& t = theme();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  auto* col = new QVBoxLayout(content);
  col->setSpacing(10);
  col->setContentsMargins(20, 16, 20, 16);

  auto* title = make_label("📱 Mobile Access", content);
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(t.font_css("xl", true));
  col->addWidget(title);
  auto* subtitle = make_label("Control Morvane from your iPhone — anywhere", content);
  subtitle->setAlignment(Qt::AlignCenter);
  subtitle->setStyleSheet(QString("color: %1; %2").arg(muted(), t.font_css("sm")));
  col->addWidget(subtitle);
  col->addSpacing(4);

  auto* status = make_group_box("Setup Status", content);
  status->setStyleSheet(group_css());
  auto* rows = new QVBoxLayout(status);
  // The rows stay empty until the first detection answers; _apply() then fills them by these
  // indexes.
  for (int i = 0; i < 4; ++i) {
    _rows[i] = make_label(QString(), status);
    _rows[i]->setObjectName(QString("mobileAccessRow%1").arg(i));
    rows->addWidget(_rows[i]);
  }
  col->addWidget(status);

  _stack = new QStackedWidget(content);
  _stack->setObjectName("mobileAccessStack");

  // Page 0: install.
  auto* install = new QWidget(_stack);
  auto* p0 = new QVBoxLayout(install);
  p0->setContentsMargins(0, 0, 0, 0);
  p0->setSpacing(10);
  p0->addWidget(step_row(1, true, "Install Tailscale on this PC",
                         "Tailscale creates a secure private tunnel between your PC and iPhone. Free, no configuration "
                         "needed.\nClick below — install takes under 1 minute.",
                         install));
  auto* download = action_button("⬇  Download Tailscale for Windows", "primary", "mobileAccessDownload", install);
  connect(download, &QPushButton::clicked, this, &MobileAccessPanel::_download_tailscale);
  p0->addWidget(download);
  p0->addWidget(step_row(2, false, "Install Tailscale on your iPhone",
                         "Open the App Store on your iPhone, search \"Tailscale\", install it, and sign in with the "
                         "same account.",
                         install));
  p0->addWidget(step_row(3, false, "Scan QR code",
                         "Once both devices have Tailscale running, come back here and scan the QR code with your "
                         "iPhone camera.",
                         install));
  auto* check = action_button("🔄  I've installed it — check again", "default", "mobileAccessCheckInstalled", install);
  connect(check, &QPushButton::clicked, this, &MobileAccessPanel::refresh_all);
  p0->addWidget(check);
  auto* skip = make_push_button("Skip — I'm on a VPS or only need home WiFi access", install);
  skip->setObjectName("mobileAccessSkip");
  skip->setFlat(true);
  skip->setCursor(Qt::PointingHandCursor);
  skip->setStyleSheet(QString("QPushButton { border: none; background: transparent; color: %1; text-decoration: "
                              "underline; %2 }")
                          .arg(muted(), t.font_css("sm")));
  connect(skip, &QPushButton::clicked, this, &MobileAccessPanel::_skip_tailscale);
  p0->addWidget(skip);
  p0->addStretch();
  _stack->addWidget(install);

  // Page 1: connect.
  auto* link = new QWidget(_stack);
  auto* p1 = new QVBoxLayout(link);
  p1->setContentsMargins(0, 0, 0, 0);
  p1->setSpacing(10);
  p1->addWidget(step_row(1, true, "Connect Tailscale",
                         "Tailscale is installed but not connected.\nOpen it from your system tray (bottom-right of "
                         "screen) and sign in. This page updates automatically.",
                         link));
  auto* open = action_button("Open Tailscale", "primary", "mobileAccessOpen", link);
  connect(open, &QPushButton::clicked, this, &MobileAccessPanel::_open_tailscale);
  p1->addWidget(open);
  auto* note = make_label("📱 Also install Tailscale on your iPhone from the App Store and sign in with the same account.",
                          link);
  note->setWordWrap(true);
  note->setStyleSheet(QString("color: %1; %2").arg(muted(), t.font_css("sm")));
  p1->addWidget(note);
  auto* check_link = action_button("🔄  Check connection", "default", "mobileAccessCheckConnection", link);
  connect(check_link, &QPushButton::clicked, this, &MobileAccessPanel::refresh_all);
  p1->addWidget(check_link);
  p1->addStretch();
  _stack->addWidget(link);

  // Page 2: ready.
  auto* ready = new QWidget(_stack);
  auto* p2 = new QVBoxLayout(ready);
  p2->setContentsMargins(0, 0, 0, 0);
  p2->setSpacing(10);
  auto* frame = new QFrame(ready);
  frame->setObjectName("mobileAccessQrFrame");
  // White whatever the theme, because a camera needs a light margin around the dark modules to
  // find the code.
  frame->setStyleSheet(QString("QFrame#mobileAccessQrFrame { background: #ffffff; border-radius: %1px; padding: 8px; }")
                           .arg(t.radius("md")));
  auto* fv = new QVBoxLayout(frame);
  _qr = make_label("Starting server…", frame);
  _qr->setObjectName("mobileAccessQr");
  _qr->setMinimumSize(240, 240);
  _qr->setAlignment(Qt::AlignCenter);
  _qr->setWordWrap(true);
  _qr->setStyleSheet("color: #333; background: transparent;");
  fv->addWidget(_qr);
  _hint = make_label(QString(), frame);
  _hint->setObjectName("mobileAccessHint");
  _hint->setAlignment(Qt::AlignCenter);
  _hint->setStyleSheet("color: #333; font-size: 11px; background: transparent;");
  fv->addWidget(_hint);
  p2->addWidget(frame);

  auto* conn = make_group_box("Connection", ready);
  conn->setStyleSheet(group_css());
  auto* grid = new QVBoxLayout(conn);
  // `value` is a reference to the member pointer, so one call makes the label and also stores it
  // for _refresh_ready().
  auto pair_line = [&](const QString& label, QLabel*& value, const char* name) {
    auto* h = new QHBoxLayout;
    h->addWidget(make_label(label, conn));
    value = make_label("—", conn);
    value->setObjectName(name);
    h->addWidget(value, 1);
    grid->addLayout(h);
  };
  pair_line("Address:", _address, "mobileAccessAddress");
  _address->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _address->setStyleSheet("font-weight: bold;");
  pair_line("Access:", _access, "mobileAccessAccess");
  p2->addWidget(conn);

  auto* buttons = new QHBoxLayout;
  _toggle = action_button("▶  Start Server", "primary", "mobileAccessToggle", ready);
  connect(_toggle, &QPushButton::clicked, this, &MobileAccessPanel::_toggle_server);
  buttons->addWidget(_toggle);
  auto* renew = action_button("🔄  New Token", "default", "mobileAccessNewToken", ready);
  renew->setToolTip("Generate a new token — disconnects any paired phone");
  connect(renew, &QPushButton::clicked, this, &MobileAccessPanel::_regenerate_token);
  buttons->addWidget(renew);
  p2->addLayout(buttons);
  auto* copy = action_button("📋  Copy URL to Clipboard", "default", "mobileAccessCopy", ready);
  connect(copy, &QPushButton::clicked, this, &MobileAccessPanel::copy_url);
  p2->addWidget(copy);
  auto* help = make_label("Point your iPhone camera at the QR code to connect.\nTap 'Add to Home Screen' in Safari for "
                          "app-like experience.\n\nFirst time: Windows may ask to allow firewall access — click Allow.",
                          ready);
  help->setWordWrap(true);
  help->setStyleSheet(QString("color: %1; %2").arg(muted(), t.font_css("sm")));
  p2->addWidget(help);
  p2->addStretch();
  _stack->addWidget(ready);

  col->addWidget(_stack, 1);
  scroll->setWidget(content);
}

void MobileAccessPanel::refresh_all() {
  // _again is a flag and not a count, so several requests during one detection end in a single
  // repeat. _detecting is cleared in _apply(), on the GUI thread.
  if (_detecting) {
    _again = true;  // the running detection is followed by one more
    return;
  }
  _detecting = true;
  const double now = _clock.now();
  // The worker captures these shared pointers instead of `this`, so the probe and the link stay
  // alive even if the panel is closed during the detection.
  std::shared_ptr<MobileAccessProbe> probe = _probe;
  std::shared_ptr<Link> link = _link;
  _threads.start("mobile-access-detect", [probe, link, now] {
    Detection d;
    try {
      // The order matters: this call renews the path and drops an outdated address before
      // _tailscale_ip reads the cache. The snapshot comes after both, so it holds the path they
      // settled on.
      d.installed = _tailscale_installed(*probe, now);
      if (d.installed) d.ip = _tailscale_ip(*probe, now);
      d.exe = _ts_cache_snapshot().exe;
      d.local_ip = probe->local_ip();
    } catch (...) {
      // Counts as not installed and without a route, as the page then says.
      MLOG_DEBUG(logger(), "Mobile access detection failed: {}", log::current_exception_text());
      // A step may have thrown after earlier ones filled d; starting afresh keeps half a result
      // from being shown.
      d = Detection{};
      d.local_ip = "127.0.0.1";
    }
    // Held over both the test and the post, so the panel's destructor cannot get in between them.
    std::lock_guard lock(link->m);
    if (MobileAccessPanel* panel = link->panel)
      QMetaObject::invokeMethod(panel, [panel, d] { panel->_apply(d); }, Qt::QueuedConnection);
  });
}

void MobileAccessPanel::_set_row(int row, const QString& text, bool ticked, bool skipped,
                                 const std::optional<std::string>& ip) {
  QLabel* label = _rows[row];
  // Skipped goes before ticked: such a row shows neither a tick nor an address.
  if (skipped) {
    set_text(label, "⏭  " + text + " (skipped)");
    label->setStyleSheet(QString("color: %1;").arg(muted()));
    return;
  }
  QString shown = (ticked ? "✅  " : "⬜  ") + text;
  // Of the texts _apply() passes, only "Tailscale connected" contains this word, so the address
  // appears in that row alone. Rewording the row would drop it.
  if (ticked && text.contains("connected") && ip) shown += " (" + q(*ip) + ")";
  set_text(label, shown);
  label->setStyleSheet(QString("color: %1;").arg(ticked ? GREEN : muted()));
}

void MobileAccessPanel::_show_page(int index) {
  // Only the page shown counts for the height, so a short page needs no scrolling.
  for (int i = 0; i < _stack->count(); ++i)
    _stack->widget(i)->setSizePolicy(QSizePolicy::Preferred, i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
  _stack->setCurrentIndex(index);
  _stack->updateGeometry();
}

void MobileAccessPanel::_apply(const Detection& d) {
  // Cleared first, so that the refresh_all() at the end starts a new detection instead of only
  // setting _again once more.
  _detecting = false;
  _last = d;
  ++_applied;
  const bool connected = d.ip.has_value();
  const bool skip = config::to_bool(_services.settings.get("mobile_skip_tailscale", false));
  app::PhoneServerLifecycle* server = _server();
  const bool server_on = server && server->is_running();
  // The rows say "skipped" only while the client is not installed; once it is, they show its real
  // state even with the setting on.
  const bool vpn_skipped = skip && !d.installed;
  _set_row(0, "Tailscale installed on this PC", d.installed, vpn_skipped, d.ip);
  _set_row(1, "Tailscale connected", connected, vpn_skipped, d.ip);
  _set_row(2, "Mobile server running", server_on, false, d.ip);
  _set_row(3, "Ready — scan QR with iPhone", server_on && (connected || skip), false, d.ip);
  // Without the skip setting, a missing client leads to page 0 and an installed one without an
  // address to page 1. All other cases reach page 2, for example installed, not connected and
  // skipped, where the local address is then used.
  if (!d.installed && !skip) {
    _show_page(0);
  } else if (d.installed && !connected && !skip) {
    _show_page(1);
  } else {
    _show_page(2);
    _refresh_ready(d.ip, server_on);
  }
  if (_again) {
    _again = false;
    refresh_all();
  }
}

// Fills page 2. A Tailscale address is preferred; without one the address of the last detection is
// used, with loopback as the last resort.
void MobileAccessPanel::_refresh_ready(const std::optional<std::string>& ts_ip, bool server_on) {
  const int port = static_cast<int>(config::to_int(_services.settings.get("remote_api_port", 8095), 8095));
  std::string address;
  if (ts_ip) {
    address = *ts_ip;
    set_text(_access, "🌐  Anywhere (via Tailscale)");
  } else {
    address = _last.local_ip.empty() ? std::string("127.0.0.1") : _last.local_ip;
    set_text(_access, access_text_for_local(address));
  }
  const QString base = "http://" + q(address) + ":" + QString::number(port);
  _address->setText(base);
  if (!server_on) {
    _pairing_url.clear();
    set_text(_toggle, "▶  Start Server");
    // A QLabel shows either a pixmap or a text, and setting one clears the other, so the text has
    // to come second.
    _qr->setPixmap(QPixmap());
    set_text(_qr, "Click 'Start Server' to generate QR code");
    _hint->clear();
    return;
  }
  set_text(_toggle, "⏹  Stop Server");
  // Asked for on each refresh rather than kept, so the code follows a token that
  // _regenerate_token() has replaced.
  const std::string token = mobile::_ensure_remote_token(_services.settings);
  // Encoded because some characters have a meaning of their own in a query: a token "a+b" goes in
  // as "a%2Bb".
  _pairing_url = base + "/pair?token=" + QString::fromUtf8(QUrl::toPercentEncoding(q(token)));
  const QImage image = _generate_qr_image(_pairing_url.toStdString(), 6);
  if (image.isNull()) {
    _qr->setPixmap(QPixmap());
    set_text(_qr, "The QR code could not be made. Copy the address below into the phone's browser instead.");
    _hint->clear();
    return;
  }
  _qr->setPixmap(QPixmap::fromImage(image).scaled(230, 230, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  set_text(_hint, "Open iPhone camera → point at QR code");
}

void MobileAccessPanel::_toggle_server() {
  app::PhoneServerLifecycle* server = _server();
  if (server) {
    if (server->is_running()) {
      server->stop();
      // The user's wish lasts: neither the health check nor the next launch starts it again.
      _services.settings.set("remote_api_enabled", false);
      MLOG_INFO(logger(), "Remote API server stopped by user");
    } else {
      // A start can fail by an error text in the result or by an exception; both end up in
      // r.error, so one block logs and reports them.
      app::PhoneServerStart r;
      try {
        r = server->start();
      } catch (...) {
        r.error = log::current_exception_text();
      }
      if (!r.error.empty()) {
        MLOG_ERROR(logger(), "Remote API start failed: {}", r.error);
        message_box(this, QMessageBox::Warning, "Error", "Could not start server:\n" + q(r.error));
      }
    }
  }
  // Runs on every path, even without a server. With the panel as context object the timer does not
  // fire once the panel is destroyed.
  QTimer::singleShot(MOBILE_ACCESS_AFTER_TOGGLE_MS, this, &MobileAccessPanel::refresh_all);
}

void MobileAccessPanel::_regenerate_token() {
  mobile::regenerate_token(_services.settings);
  // The QR code shows the new token at once; the detection follows.
  if (_applied > 0 && _stack->currentIndex() == 2) {
    app::PhoneServerLifecycle* server = _server();
    _refresh_ready(_last.ip, server && server->is_running());
  }
  refresh_all();
  MLOG_INFO(logger(), "Remote API token regenerated");
}

void MobileAccessPanel::copy_url() {
  // This is the visible base address, without the /pair path and token that the QR code carries.
  // The dash is the placeholder from _build(), before any address is known.
  const QString text = _address->text();
  if (text.isEmpty() || text == "—") return;
  QApplication::clipboard()->setText(text);
}

void MobileAccessPanel::_download_tailscale() {
  if (!_probe->open_url(QUrl(TAILSCALE_DOWNLOAD_URL)))
    MLOG_WARNING(logger(), "No browser opened the Tailscale download page");
}

void MobileAccessPanel::_open_tailscale() {
  // The last detection's program: the cache's lock may be held by a detection for seconds.
  const std::string exe = _last.exe;
  bool started = false;
  try {
    // The lookup here goes straight to the probe, without the cache, and only when the last
    // detection found no program.
    started = _probe->start_tailscale_ui(exe.empty() ? _tailscale_exe_path(*_probe) : exe);
  } catch (...) {
    MLOG_DEBUG(logger(), "Tailscale did not start: {}", log::current_exception_text());
  }
  // A refused launch and an exception both leave `started` false, and the user gets the download
  // page instead.
  if (!started) _download_tailscale();
}

void MobileAccessPanel::_skip_tailscale() {
  // Written to the settings before the refresh, because _apply() reads it from there to go on to
  // page 2. While it is set, pages 0 and 1 are not chosen.
  _services.settings.set("mobile_skip_tailscale", true);
  refresh_all();
}

}  // namespace morvane::ui

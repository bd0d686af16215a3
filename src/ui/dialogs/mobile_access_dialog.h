#pragma once
// The Mobile Access dialog: the VPN client and phone server checklist, the
// install / connect / ready pages, the server's start and stop, a new token,
// and the pairing address as a QR code for the phone's camera.
//
//   MobileAccessPanel dialog(services, threads, window);   // refreshes at once, then every 3 s
//   dialog.exec();
//
// The VPN client's detection (the `tailscale` program and its `ip -4`) can
// take seconds, so it runs on a worker named "mobile-access-detect", in the
// set the owner hands the dialog and joins before the services go, and its
// answer is applied on the GUI thread only while the dialog still exists.
// The detection is process-wide and cached for 10 s (`_ts_cache`), so the
// 3 s refresh and a second opening reuse it.
#include <QDialog>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace morvane {
class WorkerThreads;
}
namespace morvane::app {
class Services;
class PhoneServerLifecycle;
}  // namespace morvane::app

namespace morvane::ui {

inline constexpr double TS_CACHE_TTL = 10.0;
inline constexpr int MOBILE_ACCESS_REFRESH_MS = 3000;
inline constexpr int MOBILE_ACCESS_AFTER_TOGGLE_MS = 500;
// The vendor's download page (it offers the build for the visitor's system).
inline constexpr const char* TAILSCALE_DOWNLOAD_URL = "https://tailscale.com/download";
// Where the local-address probe "connects" its UDP socket: any public
// address serves, no datagram is ever sent.
inline constexpr const char* LOCAL_IP_PROBE_HOST = "8.8.8.8";
inline constexpr int LOCAL_IP_PROBE_PORT = 80;

// What a child process left: its exit code (-1 when it did not start or
// did not end in time) and its standard output.
struct RunResult {
  int exit_code = -1;
  std::string output;
};

// What the dialog asks of the machine. The system one below; tests fake it.
// Every call but open_url may block and runs on the detection worker.
class MobileAccessProbe {
 public:
  virtual ~MobileAccessProbe() = default;
  // The VPN client's command-line program, or empty when it is not installed.
  virtual std::string tailscale_exe_path() = 0;
  // Runs a program without a shell, its output captured, bounded by `timeout_sec`.
  virtual RunResult run_hidden(const std::string& program, const QStringList& args, int timeout_sec) = 0;
  // The IPv4 addresses of this PC's own interfaces.
  virtual std::vector<std::string> host_ipv4_addresses() = 0;
  // The PC's address on its default route ("127.0.0.1" without one).
  virtual std::string local_ip() = 0;
  // Starts the VPN client's own interface; false when none started.
  virtual bool start_tailscale_ui(const std::string& exe) = 0;
  // Opens an address in the default browser; false when nothing answered.
  virtual bool open_url(const QUrl& url) = 0;
};

struct SystemProbeOptions {
  // Searched in order for `tailscale` before the PATH.
  QStringList folders = {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/snap/bin"};
  // The PATH to search next; unset: the process's own.
  std::optional<QString> path;
  // The local-address probe's target.
  std::string probe_host = LOCAL_IP_PROBE_HOST;
  int probe_port = LOCAL_IP_PROBE_PORT;
};

// The Linux stand-ins: `tailscale` in the system's binary folders, then the
// PATH; QProcess without a shell; QNetworkInterface; a UDP "connect".
class SystemMobileAccessProbe final : public MobileAccessProbe {
 public:
  explicit SystemMobileAccessProbe(SystemProbeOptions options = {}) : _options(std::move(options)) {}
  std::string tailscale_exe_path() override;
  RunResult run_hidden(const std::string& program, const QStringList& args, int timeout_sec) override;
  std::vector<std::string> host_ipv4_addresses() override;
  std::string local_ip() override;
  bool start_tailscale_ui(const std::string& exe) override;
  bool open_url(const QUrl& url) override;

 private:
  SystemProbeOptions _options;
};

// --- The process-wide detection ----------------------------------------------------------------

// `_ts_cache`: one record, shared by every opening. `ip` empty: a lookup
// found none; nullopt: none has run. `installed` nullopt: not looked up yet.
struct TailscaleCache {
  std::string exe;
  std::optional<std::string> ip;
  std::optional<bool> installed;
  double ts = 0.0;
};
// A copy of the cache, and its reset (tests start each case from nothing).
TailscaleCache _ts_cache_snapshot();
void _ts_cache_reset();

std::string _tailscale_exe_path(MobileAccessProbe& probe);
// Each reuses the cache while it is younger than 10 s at `now` (epoch seconds).
bool _tailscale_installed(MobileAccessProbe& probe, double now);
std::optional<std::string> _tailscale_ip(MobileAccessProbe& probe, double now);
// The PC's address on its default route toward host:port: a UDP socket is
// connected (no datagram sent) and its local address read; "127.0.0.1" on
// any error.
std::string _get_local_ip(const std::string& probe_host = LOCAL_IP_PROBE_HOST, int probe_port = LOCAL_IP_PROBE_PORT);

// A QR code of `data` (smallest version, level M, `box_size` pixels a module,
// a border of 2 modules, black on white); a null image when it fails.
QImage _generate_qr_image(const std::string& data, int box_size = 8);

// "🏠  Home WiFi only" for 10., 172., 192.168. and 127. addresses, else
// "🌐  Anywhere (public VPS IP)".
QString access_text_for_local(const std::string& address);

struct MobileAccessOptions {
  // Null: the system probe.
  std::shared_ptr<MobileAccessProbe> probe;
  // Null: the system clock (the cache's time).
  Clock* clock = nullptr;
};

class MobileAccessPanel : public QDialog {
  Q_OBJECT

 public:
  // The detection workers start in `threads`; they may outlive the dialog,
  // and the owner joins them before `services` go.
  MobileAccessPanel(app::Services& services, WorkerThreads& threads, QWidget* parent = nullptr,
                    MobileAccessOptions options = {});
  ~MobileAccessPanel() override;

  // The Refresh button (detection on a worker) and the Copy button.
  void refresh_all();
  void copy_url();

  // Detections applied so far (tests wait on it).
  int refreshes_applied() const { return _applied; }
  // The pairing address the QR code holds while the server runs, else empty.
  const QString& pairing_url() const { return _pairing_url; }

  void done(int result) override;

 private:
  void _toggle_server();
  void _regenerate_token();
  void _download_tailscale();
  void _open_tailscale();
  void _skip_tailscale();
  struct Detection {
    bool installed = false;
    std::optional<std::string> ip;
    std::string local_ip;
    std::string exe;
  };
  struct Link {
    std::mutex m;
    MobileAccessPanel* panel = nullptr;
  };
  void _build();
  void _apply(const Detection& d);
  void _show_page(int index);
  void _refresh_ready(const std::optional<std::string>& ts_ip, bool server_on);
  void _set_row(int row, const QString& text, bool ticked, bool skipped, const std::optional<std::string>& ip);
  app::PhoneServerLifecycle* _server() const;

  app::Services& _services;
  WorkerThreads& _threads;
  std::shared_ptr<MobileAccessProbe> _probe;
  Clock& _clock;
  std::shared_ptr<Link> _link;
  QTimer* _timer = nullptr;
  bool _detecting = false;
  bool _again = false;
  int _applied = 0;
  Detection _last;
  QString _pairing_url;

  QLabel* _rows[4] = {};
  QStackedWidget* _stack = nullptr;
  QLabel* _qr = nullptr;
  QLabel* _hint = nullptr;
  QLabel* _address = nullptr;
  QLabel* _access = nullptr;
  QPushButton* _toggle = nullptr;
};

}  // namespace morvane::ui

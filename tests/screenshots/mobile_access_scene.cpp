// The Mobile Access dialog's pages: install, connect, ready with the server
// off, and ready with the server running and its pairing QR code.
#include <QColor>

#include "app/phone_server_lifecycle.h"
#include "common/threads.h"
#include "screenshots/scene.h"
#include "screenshots/scene_services.h"
#include "support/qt_wait.h"
#include "ui/dialogs/mobile_access_dialog.h"
#include "ui/theme/theme.h"

namespace morvane::shots {
namespace {

// Takes the dialog through its pages with a fake probe and a fake server, so the pictures do not
// depend on what is installed or running on the machine. Each entry of the state table sets the
// probe's answers and the server flag, then a new panel runs its detection and is grabbed once the
// result is applied. The services borrow the fake server for the whole scene and get their own
// pointer back at the end.
struct SceneProbe final : ui::MobileAccessProbe {
  std::string exe, ip;
  std::string tailscale_exe_path() override { return exe; }
  ui::RunResult run_hidden(const std::string&, const QStringList&, int) override {
    // Without an address the command fails with no output; otherwise it succeeds and prints the
    // address with a line end, as a command-line tool would.
    return ip.empty() ? ui::RunResult{1, ""} : ui::RunResult{0, ip + "\n"};
  }
  std::vector<std::string> host_ipv4_addresses() override { return {}; }
  std::string local_ip() override { return "192.168.1.20"; }
  bool start_tailscale_ui(const std::string&) override { return false; }
  bool open_url(const QUrl&) override { return false; }
};

// One flag answers for the whole server, and start() reports success without opening a port.
struct SceneServer final : app::PhoneServerLifecycle {
  bool running = false;
  app::PhoneServerStart start() override {
    running = true;
    return {true, "0.0.0.0", 8095, ""};
  }
  void stop() override { running = false; }
  bool is_running() const override { return running; }
  bool is_dying() const override { return false; }
  bool is_responsive() const override { return running; }
  int get_restart_count() const override { return running ? 1 : 0; }
};

void scene(SceneContext& ctx) {
  SceneServices sv(ctx, "mobile-access");
  SceneServer server;
  WorkerThreads threads;  // joined before the services go
  app::PhoneServerLifecycle* own = sv.services->phone_server;
  sv.services->phone_server = &server;
  // A fixed token, so the QR code is the same in every run.
  sv.settings.set("remote_api_token", "Zm9yLXRoZS1zY3JlZW5zaG90cy1vbmx5LW5vdC1yZWFs");
  struct State {
    const char* name;
    std::string exe, ip;
    bool running;
  };
  // No program path leads to install, a path without an address to connect, and both to ready.
  const State states[] = {
      {"install", "", "", false},
      {"connect", "/usr/bin/tailscale", "", false},
      {"ready_server_off", "/usr/bin/tailscale", "100.64.0.7", false},
      {"ready_qr", "/usr/bin/tailscale", "100.64.0.7", true},
  };
  for (const auto& s : states) {
    // Drops the detection result kept from the state before, which would otherwise show the wrong
    // page.
    ui::_ts_cache_reset();
    auto probe = std::make_shared<SceneProbe>();
    probe->exe = s.exe;
    probe->ip = s.ip;
    server.running = s.running;
    ui::MobileAccessOptions o;
    o.probe = probe;
    ui::MobileAccessPanel dialog(*sv.services, threads, nullptr, o);
    dialog.resize(480, 840);
    dialog.show();
    ctx.check(test::qt_wait_until([&] { return dialog.refreshes_applied() >= 1; }), s.name, "the detection is applied");
    test::qt_drain();
    const QImage shot = ctx.grab(dialog);
    ctx.save(shot, s.name);
    ctx.expect_no_magenta(shot, s.name);
    if (s.running)
      ctx.expect_colors(shot, s.name, {{"ticked green", QColor("#22c55e")}, {"QR black", QColor(0, 0, 0)}});
    dialog.reject();
  }
  // Workers may still use the fake server, so they end before the pointer is put back.
  threads.join_all();
  sv.services->phone_server = own;
}

SceneRegistration reg("mobile_access", scene);

}  // namespace
}  // namespace morvane::shots

#pragma once
// The services a window scene runs over: the simulated exchange behind the
// primary bridge, a real settings store and trade database in a fresh
// folder, started and connected; and the window options of a scene (timer
// held, no sounds, no exit on a freeze).
#include <functional>
#include <memory>
#include <string>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "broker/sim_client.h"
#include "foundation/settings.h"
#include "screenshots/scene.h"
#include "support/fake_secret_store.h"
#include "support/sim_scenario.h"
#include "support/sim_services.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "ui/main_window.h"

namespace morvane::shots {

struct SceneServices {
  // `before` sets what the services and the window read when they are built.
  SceneServices(SceneContext& ctx, const std::string& tag, const std::function<void(Settings&)>& before = {})
      : root(test::make_temp_dir(tag)), settings(root + "/settings", secrets, system_clock()) {
    if (before) before(settings);
    services = app::build_services(test::sim_services_options(sc, settings, root));
    services->start();
    ctx.check(test::wait_until([&] { return services->ib->connected(); }, std::chrono::seconds(20)), "setup",
              "the bridge connects to the simulator");
  }
  ~SceneServices() {
    if (services) services->stop();
  }

  ui::MainWindowOptions window_options(const std::string& name) const {
    ui::MainWindowOptions wo;
    wo.heartbeat_path = root + "/.hb";
    wo.show_socket_path = root + "/.show-" + name;
    wo.tick_interval_ms = 3'600'000;
    wo.freeze.exit_process = [](int) {};
    wo.play_sound = [](const std::string&) {};
    wo.run_services = false;  // the scene runs the services; the windows only show them
    return wo;
  }

  test::SimScenario sc{test::paced_clock(0.02)};
  test::FakeSecretStore secrets;
  std::string root;
  Settings settings;
  std::unique_ptr<app::Services> services;
};

}  // namespace morvane::shots

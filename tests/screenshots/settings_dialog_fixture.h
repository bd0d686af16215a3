#pragma once
// A settings dialog over a fresh store in a folder of its own, as the
// screenshot scenes show it.
#include <string>

#include "foundation/settings.h"
#include "support/fake_secret_store.h"
#include "support/test_env.h"
#include "ui/dialogs/settings_dialog.h"

namespace morvane::shots {

struct SettingsDialogFixture {
  explicit SettingsDialogFixture(const std::string& name)
      : store(test::make_temp_dir("shots-" + name), secrets), dialog(store, options(name)) {}

  static ui::SettingsDialog::Options options(const std::string& name) {
    ui::SettingsDialog::Options o;
    o.autostart_dir = test::make_temp_dir("shots-autostart-" + name);
    o.program_path = "/opt/morvane/bin/morvane";
    return o;
  }

  test::FakeSecretStore secrets;
  Settings store;
  ui::SettingsDialog dialog;
};

}  // namespace morvane::shots

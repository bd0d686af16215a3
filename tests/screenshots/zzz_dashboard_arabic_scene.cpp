// The dashboard once in Arabic. Installing the Arabic layer is one-way for
// the process, so this file sorts after every English scene (and after the
// first-run scene, which installs the layer too).
#include <QApplication>

#include "screenshots/dashboard_scene.h"
#include "ui/i18n/translation.h"

namespace morvane::shots {
namespace {

const SceneRegistration reg("dashboard_arabic", [](SceneContext& ctx) {
  ui::i18n::install_arabic_translator(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  shoot_dashboard_in_arabic(ctx);
});

}  // namespace
}  // namespace morvane::shots

// Renders every screenshot scene (or those of one window) into
// <out>/<window>/<state>.png and exits non-zero when a scene's pixel checks
// fail. Meant to run under a virtual X server: see docs/ui_testing.md.
//
//   morvane_screenshots --out DIR [--only WINDOW] [--list]
#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "main/app_startup.h"
#include "screenshots/scene.h"
#include "ui/theme/theme.h"

int main(int argc, char** argv) {
  using namespace morvane;
  // Lines reach the log even when a sanitizer ends the process.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string out = "screenshots", only;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc)
      out = argv[++i];
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--list")
      list = true;
    else {
      std::fprintf(stderr, "usage: %s --out DIR [--only WINDOW] [--list]\n", argv[0]);
      return 2;
    }
  }
  if (list) {
    for (const auto& s : shots::scenes()) std::printf("%s\n", s.window.c_str());
    return 0;
  }
  // The same pictures on every machine: fixed zone and font resolution.
  setenv("TZ", "Asia/Riyadh", 1);
  tzset();
  setenv("QT_FONT_DPI", "96", 1);
  setenv("QT_QPA_PLATFORM", "xcb", 0);

  configure_hidpi();
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  ui::theme().apply_to(app);

  int failed = 0, ran = 0;
  for (const auto& scene : shots::scenes()) {
    if (!only.empty() && scene.window != only) continue;
    ++ran;
    VirtualClock clock(VirtualClock::Options{.auto_advance = false, .start_epoch = shots::SCENE_EPOCH});
    shots::SceneContext ctx(out, scene.window, clock);
    scene.run(ctx);
    for (const auto& path : ctx.saved()) std::printf("saved %s\n", path.c_str());
    for (const auto& f : ctx.failures()) std::printf("FAIL %s\n", f.c_str());
    if (!ctx.failures().empty()) ++failed;
    // Every scene starts from the default theme.
    ui::theme().set_mode("dark");
    ui::theme().set_font_scale(1.0);
    ui::theme().apply_to(app);
  }
  if (ran == 0) {
    std::printf("FAIL no scene named '%s'\n", only.c_str());
    return 1;
  }
  std::printf("%d scene(s), %d failed\n", ran, failed);
  return failed == 0 ? 0 : 1;
}

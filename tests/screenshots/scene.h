#pragma once
// Screenshot scenes: real widgets fed fixture records, shown on a virtual X
// server and saved as <out>/<window>/<state>.png to be looked at beside the
// window's layout description. Each scene also checks a few pixels: no
// magenta (a mistyped colour token) and the colours it must show.
//
// A scene file registers itself:
//
//   static const shots::SceneRegistration reg("theme_gallery", [](shots::SceneContext& ctx) {
//     ...build the widget...
//     QImage shot = ctx.grab(widget);
//     ctx.save(shot, "dark_1.00");
//     ctx.expect_colors(shot, "dark_1.00", {{"accent", theme().qcolor("accent")}});
//   });
#include <QColor>
#include <QImage>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "ui/theme/theme.h"

namespace morvane::shots {

// 2026-03-10 11:00 in New York, the scenes' fixed "now".
inline constexpr double SCENE_EPOCH = 1773154800.0;

class SceneContext {
 public:
  SceneContext(std::string out_dir, std::string window, VirtualClock& clock)
      : _out(std::move(out_dir)), _window(std::move(window)), _clock(clock) {}

  VirtualClock& clock() { return _clock; }
  const std::string& window() const { return _window; }

  // Shows the widget, lets it settle and paint, and grabs it.
  QImage grab(QWidget& widget);
  // What the screen shows where a popup (menu, list, tool tip) is open.
  QImage grab_popup(QWidget& popup);

  // Writes <out>/<window>/<state>.png.
  void save(const QImage& image, const std::string& state);

  // Records a failure of this scene unless `ok`.
  void check(bool ok, const std::string& state, const std::string& what);
  // No pixel of the theme's missing-token colour.
  void expect_no_magenta(const QImage& image, const std::string& state);
  // Each named colour is found at least once.
  void expect_colors(const QImage& image, const std::string& state,
                     const std::vector<std::pair<std::string, QColor>>& colors);

  const std::vector<std::string>& failures() const { return _failures; }
  const std::vector<std::string>& saved() const { return _saved; }

 private:
  std::string _out;
  std::string _window;
  VirtualClock& _clock;
  std::vector<std::string> _failures;
  std::vector<std::string> _saved;
};

// Named colours for expect_colors.
using Keys = std::vector<std::pair<std::string, QColor>>;

// The current theme's colour of each token, under the token's name.
inline Keys tokens(std::initializer_list<const char*> names) {
  Keys out;
  for (const char* name : names) out.emplace_back(name, ui::theme().qcolor(name));
  return out;
}

struct Scene {
  std::string window;
  std::function<void(SceneContext&)> run;
};

std::vector<Scene>& scenes();

struct SceneRegistration {
  SceneRegistration(std::string window, std::function<void(SceneContext&)> run) {
    scenes().push_back({std::move(window), std::move(run)});
  }
};

}  // namespace morvane::shots

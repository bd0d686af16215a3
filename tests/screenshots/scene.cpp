/*
 * Keeps the list of registered scenes and gives each scene its means to grab, save and check
 * pictures. A scene grabs a widget or popup, passes the image to save and then to the colour
 * checks. The checks all end in check, which adds a message to the failure list and lets the scene
 * carry on, so one run can report several problems.
 */
#include "screenshots/scene.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>

#include "support/pixels.h"
#include "support/qt_wait.h"
#include "ui/theme/theme.h"

namespace morvane::shots {

// A local static is built on first use, so registrations made during static initialization in
// other source files find the list ready whatever their order.
std::vector<Scene>& scenes() {
  static std::vector<Scene> all;
  return all;
}

QImage SceneContext::grab(QWidget& widget) {
  check(test::qt_show_and_wait(widget), "-", "the window was never exposed");
  test::qt_drain(5);
  return widget.grab().toImage();
}

QImage SceneContext::grab_popup(QWidget& popup) {
  check(test::qt_wait_until([&] { return test::qt_exposed(popup); }), "-", "the popup was never exposed");
  test::qt_drain(5);
  QRect g = popup.frameGeometry();
  QScreen* screen = popup.screen() ? popup.screen() : QGuiApplication::primaryScreen();
  return screen->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
}

void SceneContext::save(const QImage& image, const std::string& state) {
  QString dir = QString::fromStdString(_out + "/" + _window);
  QDir().mkpath(dir);
  QString path = dir + "/" + QString::fromStdString(state) + ".png";
  check(!image.isNull() && image.save(path, "PNG"), state, "could not write " + path.toStdString());
  // The path is listed even when writing failed; the failure list tells the two apart.
  _saved.push_back(path.toStdString());
}

void SceneContext::check(bool ok, const std::string& state, const std::string& what) {
  if (!ok) _failures.push_back(_window + "/" + state + ": " + what);
}

void SceneContext::expect_no_magenta(const QImage& image, const std::string& state) {
  int n = test::count_color(image, QColor(QString::fromUtf8(ui::MISSING_COLOR.data(), ui::MISSING_COLOR.size())));
  check(n == 0, state, std::to_string(n) + " magenta pixels (a colour token that does not exist)");
}

void SceneContext::expect_colors(const QImage& image, const std::string& state,
                                 const std::vector<std::pair<std::string, QColor>>& colors) {
  for (const auto& [name, color] : colors)
    check(test::has_color(image, color), state, "no pixel of " + name + " " + color.name().toStdString());
}

}  // namespace morvane::shots

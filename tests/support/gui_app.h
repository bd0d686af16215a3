#pragma once
// The QApplication of a widget test: made by the first GuiApp in scope (the
// tests of one process run one after another, each with its own), used by
// any nested one. Widget tests run on the offscreen platform (CTest sets
// QT_QPA_PLATFORM; run by hand, the same is chosen when nothing else is).
#include <QApplication>
#include <cstdlib>
#include <memory>

namespace morvane::test {

class GuiApp {
 public:
  GuiApp() {
    if (QCoreApplication::instance()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    _owned = std::make_unique<QApplication>(_argc, _argv);
  }
  QApplication& app() const { return *qobject_cast<QApplication*>(QCoreApplication::instance()); }

 private:
  int _argc = 1;
  char _name[9] = "ui-tests";
  char* _argv[2] = {_name, nullptr};
  std::unique_ptr<QApplication> _owned;
};

}  // namespace morvane::test

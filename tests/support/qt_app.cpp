#include "support/qt_app.h"

#include <QCoreApplication>

namespace morvane::test {

void ensure_qt_app() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "morvane-tests";
  static char* argv[] = {name, nullptr};
  // Lives for the rest of the test process.
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

}  // namespace morvane::test

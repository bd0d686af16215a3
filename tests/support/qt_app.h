#pragma once
// Qt networking needs a QCoreApplication in the process (event loops on any
// thread, the TLS backend plugin). Tests that use it call ensure_qt_app()
// from the main thread first.
namespace morvane::test {

void ensure_qt_app();

}  // namespace morvane::test

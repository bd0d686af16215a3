/*
 * Asks logind over the system bus for a blocking inhibitor and keeps it in force by holding the
 * descriptor that comes back. _fd is the only state: prevent() fills it, allow() closes it, and
 * the destructor calls allow().
 */
#include "platform/sleep_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

namespace morvane::platform {

LogindSleepInhibitor::LogindSleepInhibitor() = default;

LogindSleepInhibitor::~LogindSleepInhibitor() { allow(); }

bool LogindSleepInhibitor::prevent(std::string& error) {
  // Already held: a second request would overwrite _fd and leave the first descriptor open with no
  // owner.
  if (_fd >= 0) return true;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    error = "system bus not available: " + bus.lastError().message().toStdString();
    return false;
  }
  QDBusInterface login1("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        bus);
  QDBusReply<QDBusUnixFileDescriptor> reply =
      login1.call("Inhibit", QStringLiteral("sleep:idle"), QStringLiteral("Morvane"),
                  QStringLiteral("Trading client running"), QStringLiteral("block"));
  if (!reply.isValid()) {
    error = "logind refused the inhibitor: " + reply.error().message().toStdString();
    return false;
  }
  // The reply's descriptor is closed with it; keep our own copy open.
  int fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    error = "logind returned no inhibitor descriptor";
    return false;
  }
  _fd = fd;
  return true;
}

void LogindSleepInhibitor::allow() {
  if (_fd < 0) return;
  ::close(_fd);
  // Back to -1 so that a repeated allow() cannot close an unrelated descriptor that got the same
  // number.
  _fd = -1;
}

}  // namespace morvane::platform

/*
 * Blocks the caller in a nested event loop until the reply finishes or is aborted at the deadline.
 */
#include "foundation/reply_wait.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QTimer>

namespace morvane {

bool wait_for_reply(QNetworkReply& reply, double timeout, Clock& clock, int look_ms) {
  const double deadline = clock.monotonic() + timeout;
  QEventLoop loop;
  QTimer timer;
  bool timed_out = false;
  QObject::connect(&reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QObject::connect(&timer, &QTimer::timeout, &reply, [&] {
    if (timed_out || clock.monotonic() < deadline) return;
    timed_out = true;
    reply.abort();
  });
  timer.start(look_ms);
  // A reply that has already finished would not emit the signal again, and the loop would never
  // end.
  if (!reply.isFinished()) loop.exec();
  timer.stop();
  return timed_out;
}

}  // namespace morvane

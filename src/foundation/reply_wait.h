#pragma once
// Waits for a network reply under a local event loop, bounded on `clock`
// (virtual in tests): a short real timer only looks at the clock.
#include "common/clock.h"

class QNetworkReply;

namespace morvane {

// Runs until `reply` finishes or `timeout` seconds pass on `clock`, then
// aborts it. True when the limit ended the wait.
bool wait_for_reply(QNetworkReply& reply, double timeout, Clock& clock, int look_ms = 20);

}  // namespace morvane

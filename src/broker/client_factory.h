#pragma once
// The broker client the program runs with: the socket client to the local
// gateway. Tests and the demo choose another client by injecting their own
// factory where this one is taken.
#include <memory>

#include "broker/client.h"
#include "common/clock.h"

namespace morvane::broker {

// One new, unconnected client per call; `clock` must outlive it.
std::unique_ptr<Client> make_tws_client(Clock& clock = system_clock());

}  // namespace morvane::broker

/*
 * Keeps TwsClient's header out of callers, who see only Client.
 */
#include "broker/client_factory.h"

#include "broker/tws_client.h"

namespace morvane::broker {

std::unique_ptr<Client> make_tws_client(Clock& clock) { return std::make_unique<TwsClient>(clock); }

}  // namespace morvane::broker

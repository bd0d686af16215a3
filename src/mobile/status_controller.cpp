/*
 * Answers two read-only requests: the state of the links, kill switch and trading mode, and the
 * version with the disclaimer. Values are read anew on each request.
 */
#include "bridge/ib_bridge.h"
#include "common/value_read.h"
#include "foundation/config.h"
#include "foundation/disclaimer.h"
#include "mobile/controllers.h"
#include "signals/ws_client.h"

namespace morvane::mobile {

void add_status_routes(Dispatcher& d, const ServerServices& s) {
  d.get("/api/status", Touches::settings | Touches::link_state, [s](const HttpRequest&) {
    const std::string mode = value::text_of(s.settings->get("trading_mode", "paper"));
    // The bridge and the signal client may be absent, unlike the settings store; a null one is
    // reported as not connected. A trading mode stored as empty text is shown as "paper", just
    // like a missing one.
    return Json{{"ib_connected", s.ib_bridge ? s.ib_bridge->connected() : false},
                {"ws_connected", s.ws_client ? s.ws_client->is_connected() : false},
                {"kill_switch", config::to_bool(s.settings->get("kill_switch", false))},
                {"trading_mode", mode.empty() ? "paper" : mode},
                {"version", s.settings->get("app_version", "")},
                {"timestamp", phone_instant(s.clock->now())}};
  });
  d.get("/api/about", Touches::settings, [s](const HttpRequest&) {
    return Json{{"version", s.settings->get("app_version", "")}, {"disclaimer_html", value::strip(DISCLAIMER_TEXT)}};
  });
}

}  // namespace morvane::mobile

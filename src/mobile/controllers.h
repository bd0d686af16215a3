#pragma once
// The phone API's route groups. Each controller adds its routes to the
// dispatcher over the services of one server start; the dispatcher does the
// authentication, validation and error answers.
#include <string>

#include "common/clock.h"
#include "foundation/settings_api.h"
#include "mobile/dispatcher.h"

namespace morvane {
class IBBridge;
class LocalDB;
class QueueSlot;
class SignalQueue;
class WebSocketClient;
namespace positions {
class PositionTracker;
}
}  // namespace morvane

namespace morvane::mobile {

class MobileCache;
class MobileHost;

// The services a server start is given (the window's single instances).
struct ServerServices {
  SettingsStore* settings = nullptr;
  IBBridge* ib_bridge = nullptr;                           // may be null
  positions::PositionTracker* position_tracker = nullptr;  // accepted; no route reads it
  SignalQueue* signal_queue = nullptr;
  WebSocketClient* ws_client = nullptr;  // may be null
  LocalDB* local_db = nullptr;
  MobileHost* host = nullptr;
  MobileCache* cache = nullptr;  // nullptr: the process-wide cache
  Clock* clock = nullptr;        // nullptr: the system clock
  // The running queue the server's closer sees (the desktop's slot).
  const QueueSlot* queue_slot = nullptr;
};

// The 40 settings the phone reads and writes, in the order it shows them.
const std::vector<std::string>& phone_settings_keys();

// GET /api/status, /api/about.
void add_status_routes(Dispatcher& d, const ServerServices& s);
// The dashboard's published figures and today's signals: GET /api/account,
// /api/positions, /api/orders, /api/closed-trades, /api/stats, /api/signals.
void add_dashboard_routes(Dispatcher& d, const ServerServices& s);
// GET and POST /api/settings; the kill switch and the timed pause.
void add_settings_routes(Dispatcher& d, const ServerServices& s);
// The trading actions: close, cancel-entry, close-all, edit-tp-sl,
// manual-trade, split-position, cancel-order, ib-status, reconnect-ib.
void add_action_routes(Dispatcher& d, const ServerServices& s);
// The isolated market data: /api/underlying (+ /focus, /clear),
// /api/search-symbols, /api/chain/{expiries,strikes,quotes}, /api/position-bars, /api/spx.
void add_market_data_routes(Dispatcher& d, const ServerServices& s);
// Manual stock and equity-option trading: /api/manual/{status,positions,stock,option,close}.
void add_manual_routes(Dispatcher& d, const ServerServices& s);
// /api/performance/{strategy,daily} and /api/export/trades.csv.
void add_performance_routes(Dispatcher& d, const ServerServices& s);
// A copy with every number that is not finite written as null.
Json finite_json(Json value);
// "trade_history_YYYYMMDD_HHMMSS.csv" in the PC's local time.
std::string trade_history_file_name(double epoch_seconds);
// GET /healthz (no token) and /debug.
void add_health_routes(Dispatcher& d, const ServerServices& s);

// Where the phone page is looked for, in order (the ones /debug lists are
// marked `listed`).
struct PageCandidate {
  std::string path;
  bool listed = true;
};
std::vector<PageCandidate> phone_page_candidates();

}  // namespace morvane::mobile

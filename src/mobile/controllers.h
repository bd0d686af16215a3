#pragma once
// The phone API's route groups. Each controller adds its routes to the
// dispatcher over the services of one server start; the dispatcher does the
// authentication, validation and error answers.
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "foundation/settings_api.h"
#include "mobile/dispatcher.h"

namespace morvane {
class IBBridge;
class LocalDB;
class SignalQueue;
class WebSocketClient;
namespace positions {
class PositionCloser;
class PositionEditor;
class PositionSplitter;
class PositionTracker;
}  // namespace positions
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
  MobileCache* cache = nullptr;  // what the dashboard publishes; required
  Clock* clock = nullptr;        // nullptr: the system clock
  // The program's position services, the same the window uses, so the
  // tracker's settling of an ended close sees the phone's closes too.
  positions::PositionCloser* closer = nullptr;
  positions::PositionEditor* position_editor = nullptr;  // may be null
  positions::PositionSplitter* splitter = nullptr;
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
// Whole seconds left of a timed pause (source "auto_pause" and a readable,
// non-zero end), never below 0; otherwise 0.
long long pause_remaining_sec(const SettingsStore& settings, double now);
// The live socket /ws/live: a LiveSnapshot at once, then one per period.
void add_live_routes(Dispatcher& d, const ServerServices& s);
// One LiveSnapshot, keys in order, the cache's values from one snapshot.
Json live_snapshot(const ServerServices& s);
// The pairing page /pair and the phone page /.
void add_page_routes(Dispatcher& d, const ServerServices& s);
// GET /healthz (no token) and /debug.
void add_health_routes(Dispatcher& d, const ServerServices& s);

// Where the phone page is looked for, in order (the ones /debug lists are
// marked `listed`).
struct PageCandidate {
  std::string path;
  bool listed = true;
};
std::vector<PageCandidate> phone_page_candidates();
// The same places under the given folders (an empty one is left out).
std::vector<PageCandidate> phone_page_candidates(const std::string& exe_dir, const std::string& source_page_dir,
                                                 const std::string& cwd);
// The text of the first candidate that can be read, and where it came from.
std::optional<std::string> first_readable_page(const std::vector<PageCandidate>& candidates, std::string* from);

// The pairing page for `token`, and its two encodings: a JavaScript string
// literal that no token can end the script from (<, > and & as \u escapes),
// and every byte but ASCII letters, digits and "_.-~" percent-encoded.
std::string pairing_page(const std::string& token);
std::string token_script_literal(const std::string& token);
std::string percent_encode_all(const std::string& text);

}  // namespace morvane::mobile

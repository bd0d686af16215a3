#include "common/logging.h"
#include "mobile/controllers.h"
#include "mobile/mobile_cache.h"
#include "storage/local_db.h"

namespace morvane::mobile {

namespace {
// One cached record under its answer key, serialised without a copy of it.
HttpAnswer cached(const ServerServices& s, std::string_view cache_key, const std::string& answer_key,
                  const Json& empty) {
  Value v = s.cache->get(cache_key);
  HttpAnswer a;
  a.body = "{" + Json(answer_key).dump() + ":" +
           (v ? v->dump(-1, ' ', false, Json::error_handler_t::replace) : empty.dump()) + "}";
  return a;
}
}  // namespace

void add_dashboard_routes(Dispatcher& d, const ServerServices& s) {
  auto route = [&](const std::string& path, std::string_view key, const std::string& answer_key, Json empty) {
    d.add(Route{"GET", path, true, false,
                [s, key, answer_key, empty](const HttpRequest&) { return cached(s, key, answer_key, empty); }});
  };
  route("/api/account", KEY_ACCOUNT, "account", Json::object());
  route("/api/positions", KEY_POSITIONS, "positions", Json::array());
  route("/api/orders", KEY_ORDERS, "orders", Json::array());
  route("/api/closed-trades", KEY_CLOSED_TRADES, "trades", Json::array());
  route("/api/stats", KEY_STATS, "stats", Json::object());

  // Today's trade rows come from the database, on a worker.
  d.get(
      "/api/signals",
      [s](const HttpRequest&) {
        try {
          Json rows = Json::array();
          for (auto& r : s.local_db->get_trades_today()) rows.push_back(std::move(r));
          return Json{{"signals", std::move(rows)}};
        } catch (const std::exception& e) {
          return Json{{"signals", Json::array()}, {"error", e.what()}};
        }
      },
      true, true);
}

}  // namespace morvane::mobile

#include "common/logging.h"
#include "mobile/controllers.h"
#include "mobile/mobile_cache.h"
#include "storage/local_db.h"

namespace morvane::mobile {

namespace {
// The answer text of one cached record. Records are immutable and replaced
// whole, so the text is made once per record however often the phone asks.
// The cache routes run on the server loop only.
class CachedAnswer {
 public:
  CachedAnswer(std::string_view cache_key, const std::string& answer_key, Json empty)
      : _cache_key(cache_key), _answer_key(answer_key), _empty(std::move(empty)) {}

  HttpAnswer operator()(MobileCache& cache) {
    Value v = cache.get(_cache_key);
    if (!_made || v != _record) {
      _record = v;
      _made = true;
      _text = "{" + Json(_answer_key).dump() + ":" +
              (v ? v->dump(-1, ' ', false, Json::error_handler_t::replace) : _empty.dump()) + "}";
    }
    HttpAnswer a;
    a.body = _text;
    return a;
  }

 private:
  std::string_view _cache_key;
  std::string _answer_key;
  Json _empty;
  bool _made = false;
  Value _record;
  std::string _text;
};
}  // namespace

void add_dashboard_routes(Dispatcher& d, const ServerServices& s) {
  auto route = [&](const std::string& path, std::string_view key, const std::string& answer_key, Json empty) {
    auto answer = std::make_shared<CachedAnswer>(key, answer_key, std::move(empty));
    MobileCache* cache = s.cache;
    d.add(Route{"GET", path, true, Touches::cache, [answer, cache](const HttpRequest&) { return (*answer)(*cache); }});
  };
  route("/api/account", KEY_ACCOUNT, "account", Json::object());
  route("/api/positions", KEY_POSITIONS, "positions", Json::array());
  route("/api/orders", KEY_ORDERS, "orders", Json::array());
  route("/api/closed-trades", KEY_CLOSED_TRADES, "trades", Json::array());
  route("/api/stats", KEY_STATS, "stats", Json::object());

  // Today's trade rows come from the database.
  d.get(
      "/api/signals", Touches::db,
      [s](const HttpRequest&) {
        try {
          Json rows = Json::array();
          for (auto& r : s.local_db->get_trades_today()) rows.push_back(std::move(r));
          return Json{{"signals", std::move(rows)}};
        } catch (const std::exception& e) {
          return Json{{"signals", Json::array()}, {"error", e.what()}};
        }
      });
}

}  // namespace morvane::mobile

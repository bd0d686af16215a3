// The phone's manual stock and equity-option trading on the manual trading
// connection. Without a connection the order routes are refused (503); an
// action, order type or right the connection does not take is refused
// with 422 and its text; otherwise the connection checks the input itself
// and its record, `ok` false with `error` included, is the answer as it stands. Every call into
// the connection runs on the worker pool (an order waits up to 15 s).
#include <optional>
#include <string>

#include "equity/manual_trade_connection.h"
#include "mobile/controllers.h"
#include "mobile/mobile_host.h"

namespace morvane::mobile {

namespace {
equity::ManualTradeConnection* connection(const ServerServices& s) {
  return s.host ? s.host->manual_trade() : nullptr;
}

equity::ManualTradeConnection& required(const ServerServices& s) {
  equity::ManualTradeConnection* m = connection(s);
  if (!m) throw ApiError(503, "Manual trading unavailable");
  return *m;
}

// A field outside its choices is the request's fault, not a broker answer.
void require_field(const std::optional<std::string>& refusal) {
  if (refusal) throw ApiError(422, *refusal);
}
}  // namespace

void add_manual_routes(Dispatcher& d, const ServerServices& s) {
  d.get(
      "/api/manual/status", Touches::broker,
      [s](const HttpRequest&) {
        equity::ManualTradeConnection* m = connection(s);
        return Json{{"available", m != nullptr && m->connected()}};
      });

  d.get(
      "/api/manual/positions", Touches::broker,
      [s](const HttpRequest&) {
        equity::ManualTradeConnection* m = connection(s);
        if (!m) return Json{{"available", false}, {"positions", Json::array()}};
        const bool available = m->connected();
        Json positions = Json::array();
        for (auto& p : m->get_positions()) positions.push_back(std::move(p));
        return Json{{"available", available}, {"positions", finite_json(std::move(positions))}};
      });

  d.post(
      "/api/manual/stock", Touches::broker,
      [s](const HttpRequest& r) {
        BodyModel b(r.body);
        auto symbol = b.text("symbol");
        auto action = b.text("action");
        auto qty = b.whole("qty");
        auto order_type = b.text("order_type", false);
        auto limit = b.number("limit_price", false);
        b.check();
        auto& m = required(s);
        require_field(equity::action_refusal(*action));
        require_field(equity::order_type_refusal(order_type.value_or("MKT")));
        return m.place_stock(*symbol, *action, *qty, order_type.value_or("MKT"), limit);
      });

  d.post(
      "/api/manual/option", Touches::broker,
      [s](const HttpRequest& r) {
        BodyModel b(r.body);
        auto symbol = b.text("symbol");
        auto expiry = b.text("expiry");
        auto strike = b.number("strike");
        auto right = b.text("right");
        auto action = b.text("action");
        auto qty = b.whole("qty");
        auto order_type = b.text("order_type", false);
        auto limit = b.number("limit_price", false);
        b.check();
        auto& m = required(s);
        require_field(equity::right_refusal(*right));
        require_field(equity::action_refusal(*action));
        require_field(equity::order_type_refusal(order_type.value_or("MKT")));
        return m.place_option(*symbol, *expiry, *strike, *right, *action, *qty, order_type.value_or("MKT"), limit);
      });

  d.post(
      "/api/manual/close", Touches::broker,
      [s](const HttpRequest& r) {
        BodyModel b(r.body);
        auto con_id = b.whole("con_id");
        auto order_type = b.text("order_type", false);
        auto limit = b.number("limit_price", false);
        b.check();
        auto& m = required(s);
        require_field(equity::order_type_refusal(order_type.value_or("MKT")));
        return m.close_position(*con_id, order_type.value_or("MKT"), limit);
      });
}

}  // namespace morvane::mobile

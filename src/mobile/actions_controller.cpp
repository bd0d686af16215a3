// The phone's trading actions. Each route checks what can be refused before
// anything runs, then hands the blocking work (broker, database, position
// services) to the worker pool, so the server loop and its heartbeat stay
// free while a close waits for its fill. The closer, the editor and the
// splitter are the program's own, the ones the window uses; only the
// initiator texts and the reconnect state are the phone's.
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/ib_bridge.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "common/value_read.h"
#include "engine/manual_trade.h"
#include "engine/signal_queue.h"
#include "foundation/config.h"
#include "mobile/controllers.h"
#include "positions/position_closer.h"
#include "positions/position_editor.h"
#include "positions/position_splitter.h"
#include "storage/local_db.h"

namespace morvane::mobile {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("mobile.actions");
  return lg;
}

constexpr const char* MOBILE_INITIATOR = "mobile_close";
constexpr const char* CANCEL_INITIATOR = "user_mobile";
constexpr double RECONNECT_SETTLE_SEC = 2.0;
constexpr double RECONNECT_LOOK_SEC = 0.5;
constexpr int RECONNECT_LOOKS = 30;
constexpr const char* RECONNECT_RETRY_TEXT =
    "IB Gateway not responding. Check if IB Gateway is running and logged in on the VPS.";

bool pending_state(const std::string& lower) {
  return lower == "submitted" || lower == "qualifying" || lower == "waiting_fill" || lower == "balance_check";
}

std::string state_of(const Json& row) {
  auto it = row.find("state");
  return it == row.end() || it->is_null() ? std::string() : value::text_of(*it);
}

bool success_of(const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("success");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

Json action_answer(Json record) {
  const bool ok = success_of(record);
  return Json{{"ok", ok}, {"result", std::move(record)}};
}

// The broker reconnect the phone forces: one thread at a time, its progress
// in a state the status route reads. Every wait ends early when the server
// goes, and the thread is joined before what it uses can go.
class Reconnector {
 public:
  Reconnector(IBBridge* bridge, Clock& clock) : _bridge(bridge), _clock(clock) {}
  ~Reconnector() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(_m);
      _stopping = true;
      t = std::move(_thread);
    }
    _cv.notify_all();
    if (t.joinable()) t.join();
  }

  Json state() const {
    std::lock_guard<std::mutex> g(_m);
    return Json{{"status", _status}, {"error", _error}, {"ts", _ts}};
  }

  // True when a new reconnect was started; false when one is already going.
  bool start() {
    std::lock_guard<std::mutex> g(_m);
    if (_running || _stopping) return false;
    if (_thread.joinable()) _thread.join();  // the last one has ended
    _status = "starting";
    _error.clear();
    _ts = _clock.now();
    _running = true;
    _thread = start_thread("ib-remote-reconnect", [this] { _run(); });
    return true;
  }

 private:
  void _set(const std::string& status, bool stamp, const std::string& error = "") {
    std::lock_guard<std::mutex> g(_m);
    _status = status;
    _error = error;
    if (stamp) _ts = _clock.now();
  }
  // False when the server is going away.
  bool _pause(double seconds) {
    std::unique_lock<std::mutex> lk(_m);
    return !_clock.wait_for(lk, _cv, seconds, [this] { return _stopping; });
  }

  void _run() {
    try {
      _set("disconnecting", false);
      if (_bridge->connected()) _bridge->disconnect();
      if (_pause(RECONNECT_SETTLE_SEC)) {
        _set("connecting", false);
        _bridge->clear_intentional_disconnect();
        _bridge->connect_async();
        bool connected = false;
        bool going = false;
        for (int look = 0; look < RECONNECT_LOOKS && !connected; ++look) {
          if (!_pause(RECONNECT_LOOK_SEC)) {
            going = true;
            break;
          }
          connected = _bridge->connected();
        }
        if (connected)
          _set("connected", true);
        else if (!going)
          // The bridge's own connect and reconnect loop go on from here.
          _set("retrying", true, RECONNECT_RETRY_TEXT);
      }
    } catch (...) {
      const std::string why = log::current_exception_text();
      _set("failed", true, text::first_chars(why, 200));
      MLOG_WARNING(logger(), "Remote reconnect failed: {}", why);
    }
    std::lock_guard<std::mutex> g(_m);
    _running = false;
  }

  IBBridge* _bridge;
  Clock& _clock;
  mutable std::mutex _m;
  std::condition_variable _cv;
  std::string _status = "idle";
  std::string _error;
  double _ts = 0.0;
  bool _running = false;
  bool _stopping = false;
  std::thread _thread;
};

// What the action routes of one application share.
struct Actions {
  Actions(const ServerServices& s) : services(s) { reconnect = std::make_unique<Reconnector>(s.ib_bridge, *s.clock); }

  IBBridge& bridge() const {
    if (!services.ib_bridge) throw ApiError(503, "IB bridge not available");
    return *services.ib_bridge;
  }
  // The closer and the splitter come with the bridge; a server given a
  // bridge without them has no trading.
  positions::PositionCloser& the_closer() const {
    bridge();
    if (!services.closer) throw ApiError(503, "IB bridge not available");
    return *services.closer;
  }
  positions::PositionSplitter& the_splitter() const {
    the_closer();
    if (!services.splitter) throw ApiError(503, "IB bridge not available");
    return *services.splitter;
  }
  // The editor's construction may have failed; the window then has none either.
  positions::PositionEditor& the_editor() const {
    bridge();
    if (!services.position_editor) throw ApiError(503, "Position editor unavailable");
    return *services.position_editor;
  }
  // Asks the running execution of the signal to stop before its fill.
  bool stop_execution(const std::string& signal_id) const {
    return services.signal_queue && services.signal_queue->cancel_signal_by_id(signal_id, CANCEL_INITIATOR);
  }

  ServerServices services;
  std::unique_ptr<Reconnector> reconnect;
};

Json close_position(const Actions& a, const HttpRequest& r) {
  BodyModel m(r.body);
  auto signal_id = m.text("signal_id");
  auto method_in = m.text("method", false);
  auto limit_price = m.number("limit_price", false);
  auto quantity = m.whole("quantity", false);
  m.check();
  if (auto row = a.services.local_db->get_trade(*signal_id)) {
    const std::string state = state_of(*row);
    const std::string lower = text::to_lower(state);
    if (pending_state(lower) || lower == "placing_exits")
      throw ApiError(400, "Cannot close: position not yet filled (state=" + state + "). Use cancel-entry instead.");
  }
  std::string method = method_in ? text::to_lower(*method_in) : "market";
  if (method != "market" && method != "limit") method = "market";
  const std::optional<double> price = method == "limit" ? limit_price : std::nullopt;
  auto& closer = a.the_closer();
  if (quantity && *quantity > 0)
    return action_answer(closer.close_partial(*signal_id, static_cast<double>(*quantity), method, MOBILE_INITIATOR,
                                              std::nullopt, price));
  return action_answer(closer.close_single(*signal_id, method, MOBILE_INITIATOR, std::nullopt, price));
}

Json cancel_entry(const Actions& a, const HttpRequest& r) {
  BodyModel m(r.body);
  auto signal_id = m.text("signal_id");
  m.check();
  LocalDB& db = *a.services.local_db;
  const std::string& id = *signal_id;
  auto row = db.get_trade(id);
  if (!row) throw ApiError(404, "Trade not found");
  const std::string state = state_of(*row);
  const std::string lower = text::to_lower(state);
  if (lower == "closed" || lower == "cancelled") return Json{{"ok", true}, {"result", "Already closed/cancelled"}};
  if (!pending_state(lower))
    throw ApiError(400, "Cannot cancel entry: trade is in '" + state +
                            "' state. Use close-position for filled trades.");

  // The execution first: its price walk would otherwise place a new entry
  // while the row reads cancelled.
  const bool stopped = a.stop_execution(id);
  MLOG_INFO(logger(), "Mobile cancel-entry {}: execution {}", text::id8(id),
            stopped ? "stopped" : "not running");

  const auto oid = value::read_whole((*row)["entry_order_id"]);
  if (!oid || *oid <= 0) {
    db.update_trade_state(id, "cancelled", Json{{"reject_reason", "cancelled_by_mobile_user_no_oid"}});
    return action_answer(Json{{"success", true}});
  }
  const int entry_oid = static_cast<int>(*oid);
  IBBridge* bridge = a.services.ib_bridge;
  bool sent = false;
  try {
    if (bridge) sent = bridge->cancel_order_by_id(entry_oid).value_or(false);
  } catch (const std::exception& e) {
    MLOG_WARNING(logger(), "Cancel entry order {} failed: {}", entry_oid, e.what());
  }
  a.services.clock->sleep_for(positions::ENTRY_CANCEL_SETTLE_SEC);
  double fill = 0.0;
  // A fill that could not be read is not "no fill": the cancel may have lost
  // the race, and the row then holds a position.
  bool fill_unread = false;
  try {
    if (bridge) {
      auto read = bridge->get_order_fill_price(entry_oid);
      if (read.ok()) {
        fill = *read;
      } else {
        fill_unread = true;
        MLOG_DEBUG(logger(), "Fill price of entry order {} unreadable: {}", entry_oid, read.error().message());
      }
    }
  } catch (const std::exception& e) {
    MLOG_DEBUG(logger(), "Fill price of entry order {} unreadable: {}", entry_oid, e.what());
    fill = 0.0;
  }
  if (std::isfinite(fill) && fill > 0) {
    db.update_trade_state(id, "monitoring", Json{{"fill_price", fill}});
    return action_answer(Json{{"success", false},
                              {"error", "Entry FILLED during cancel at $" + text::fixed(fill, 2) +
                                            " — use close-position to exit."}});
  }
  if (sent && fill_unread) {
    MLOG_WARNING(logger(),
                 "Mobile cancel-entry {}: cancel of entry order {} sent, its fill unreadable — row left as is",
                 text::id8(id), entry_oid);
    return action_answer(
        Json{{"success", false},
             {"error", "Entry cancel sent, but its fill could not be read from the broker — try again"}});
  }
  if (!sent) {
    // A cancel that could not be sent leaves an order that is not final
    // working at the broker: it is never reported cancelled.
    const std::string status = bridge ? bridge->get_order_status(entry_oid).value_or("") : std::string();
    if (!is_final_order_status(status)) {
      MLOG_WARNING(logger(), "Mobile cancel-entry {}: entry order {} still working (status '{}')", text::id8(id),
                   entry_oid, status);
      return action_answer(
          Json{{"success", false}, {"error", "Entry cancel could not be sent to the broker — try again"}});
    }
  }
  db.update_trade_state(id, "cancelled", Json{{"reject_reason", "cancelled_by_mobile_user"}});
  return action_answer(Json{{"success", true}});
}

Json edit_tp_sl(const Actions& a, const HttpRequest& r) {
  BodyModel m(r.body);
  auto signal_id = m.text("signal_id");
  auto action = m.text("action");
  auto price_in = m.number("price", false);
  m.check();
  const Json price = price_in ? Json(*price_in) : Json();
  const std::string& act = *action;
  const std::string& id = *signal_id;
  if (act != "update_tp" && act != "update_sl" && act != "add_tp" && act != "add_sl" && act != "remove_tp" &&
      act != "remove_sl")
    throw ApiError(400, "Unknown action: " + act);
  auto& editor = a.the_editor();
  Json result;
  if (act == "update_tp") result = editor.update_tp(id, price);
  else if (act == "update_sl") result = editor.update_sl(id, price);
  else if (act == "add_tp") result = editor.add_tp(id, price);
  else if (act == "add_sl") result = editor.add_sl(id, price);
  else if (act == "remove_tp") result = editor.remove_tp(id);
  else result = editor.remove_sl(id);
  return action_answer(std::move(result));
}

Json manual_trade(const Actions& a, const HttpRequest& r) {
  BodyModel m(r.body);
  auto symbol = m.text("symbol");
  auto right = m.text("right");
  auto strike = m.number("strike");
  auto expiry = m.text("expiry");
  auto entry_price = m.number("entry_price");
  auto quantity = m.whole("quantity");
  m.check();
  SettingsStore& settings = *a.services.settings;
  if (!config::to_bool(settings.get("feature_manual_trade", false))) throw ApiError(403, "Manual trade not enabled");
  const std::string sym = text::to_upper(text::trim(*symbol));
  if (sym != "SPX" && sym != "SPXW") throw ApiError(400, "Only SPX/SPXW symbols allowed");
  try {
    const Json signal = build_manual_signal(settings, *symbol, *right, *strike, *expiry, *entry_price, *quantity,
                                            "option", 120, *a.services.clock);
    submit_manual_trade(a.services.signal_queue, signal);
    return Json{{"ok", true}, {"signal_id", signal["signal_id"]}};
  } catch (const std::exception& e) {
    throw ApiError(500, e.what());
  }
}

// One part of a split, checked as its own model; its problems name the part.
Json split_part(const Json& item, std::size_t index) {
  const Json loc_prefix = Json::array({"body", "splits", index});
  if (!item.is_object())
    throw ValidationError(Json::array({BodyModel::problem(loc_prefix, "value is not a valid dict", "type_error.dict")}));
  BodyModel m(item.dump());
  auto qty = m.whole("qty");
  auto tp = m.number("tp_price", false);
  auto sl = m.number("sl_price", false);
  try {
    m.check();
  } catch (ValidationError& e) {
    for (auto& p : e.problems) {
      Json loc = loc_prefix;
      for (std::size_t i = 1; i < p["loc"].size(); ++i) loc.push_back(p["loc"][i]);
      p["loc"] = loc;
    }
    throw;
  }
  Json part{{"qty", *qty}};
  if (tp) part["tp_price"] = *tp;
  if (sl) part["sl_price"] = *sl;
  return part;
}

Json split_position(const Actions& a, const HttpRequest& r) {
  BodyModel m(r.body);
  auto signal_id = m.text("signal_id");
  auto splits = m.list("splits");
  m.check();
  std::vector<positions::SplitPart> parts;
  Json problems = Json::array();
  for (std::size_t i = 0; i < splits->size(); ++i) {
    try {
      parts.push_back(split_part((*splits)[i], i));
    } catch (const ValidationError& e) {
      for (const auto& p : e.problems) problems.push_back(p);
    }
  }
  if (!problems.empty()) throw ValidationError(problems);
  return action_answer(a.the_splitter().split_position(*signal_id, parts));
}

Json cancel_order(const Actions& a, const HttpRequest& r) {
  BodyModel m(r.body);
  auto order_id = m.whole("order_id");
  m.check();
  const long long oid = *order_id;
  try {
    if (auto row = a.services.local_db->get_trade_by_order_id(oid)) {
      const std::string sid = value::text_of((*row)["signal_id"]);
      const auto entry = value::read_whole((*row)["entry_order_id"]);
      // Only the entry's own order: its price walk would place a new one.
      if (!sid.empty() && entry && *entry == oid) {
        try {
          a.stop_execution(sid);
        } catch (const std::exception& ce) {
          MLOG_WARNING(logger(), "cancel_signal_by_id failed for {}: {}", text::first_chars(sid, 8), ce.what());
        }
      }
    }
  } catch (const std::exception& lookup_err) {
    MLOG_DEBUG(logger(), "order_id->signal_id lookup failed: {}", lookup_err.what());
  }
  const bool sent = a.services.ib_bridge && oid > 0 && oid <= std::numeric_limits<int>::max() &&
                    a.services.ib_bridge->cancel_order_by_id(static_cast<int>(oid)).value_or(false);
  return Json{{"ok", sent}};
}

Json ib_status(const Actions& a) {
  IBBridge* b = a.services.ib_bridge;
  Json age;
  if (b) age = text::py_round(a.services.clock->now() - b->last_data_time(), 1);
  return Json{{"connected", b ? b->connected() : false},
              {"reconnecting", b ? b->reconnecting() : false},
              {"reconnect_state", a.reconnect->state()},
              {"last_data_age", age}};
}

Json reconnect_ib(const Actions& a) {
  IBBridge& b = a.bridge();
  if (b.reconnecting() || !a.reconnect->start()) return Json{{"ok", true}, {"note", "Already reconnecting"}};
  return Json{{"ok", true}};
}
}  // namespace

void add_action_routes(Dispatcher& d, const ServerServices& s) {
  auto a = std::make_shared<Actions>(s);
  constexpr Touches trading = Touches::db | Touches::broker | Touches::positions;
  auto action = [&](const std::string& path, Json (*fn)(const Actions&, const HttpRequest&)) {
    d.post(path, trading, [a, fn](const HttpRequest& r) { return fn(*a, r); });
  };
  action("/api/close-position", close_position);
  action("/api/cancel-entry", cancel_entry);
  action("/api/edit-tp-sl", edit_tp_sl);
  action("/api/split-position", split_position);
  action("/api/cancel-order", cancel_order);
  d.post("/api/close-all", trading, [a](const HttpRequest&) {
    return Json{{"ok", true}, {"result", text::py_repr(a->the_closer().close_all(false))}};
  });
  // Short work: the checks, the signing and the intake.
  d.post("/api/manual-trade", Touches::settings | Touches::queue,
         [a](const HttpRequest& r) { return manual_trade(*a, r); });
  d.get("/api/ib-status", Touches::link_state, [a](const HttpRequest&) { return ib_status(*a); });
  // The reconnect runs on a thread of its own; the answer is at once.
  d.post("/api/reconnect-ib", Touches::link_state, [a](const HttpRequest&) { return reconnect_ib(*a); });
}

}  // namespace morvane::mobile

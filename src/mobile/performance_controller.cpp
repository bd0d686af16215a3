// The performance reports and the trade-history CSV for the phone. They read
// the trade database (one query each, on the worker pool); a failure is
// logged and answered as an empty list or an empty CSV body.
#include <cstdio>
#include <string>

#include "common/logging.h"
#include "common/time_util.h"
#include "mobile/controllers.h"
#include "reports/performance.h"
#include "reports/trade_exporter.h"

namespace morvane::mobile {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("mobile.performance");
  return lg;
}

// Callers must run this outside their try block, since q.check() is what rejects a bad "days"
// value.
long long days_of(const HttpRequest& r) {
  QueryModel q(r);
  const long long days = q.whole("days", DEFAULT_REPORT_DAYS);
  q.check();
  return days;
}

// The array is created first, so a report with no rows is answered as [] rather than null. Rows
// are taken by value and moved out one by one, which spares a copy of each.
Json rows_json(std::vector<Json> rows) {
  Json out = Json::array();
  for (auto& row : rows) out.push_back(std::move(row));
  return finite_json(std::move(out));
}
}  // namespace

// "trade_history_YYYYMMDD_HHMMSS.csv" in the PC's local time.
std::string trade_history_file_name(double epoch_seconds) {
  const auto t = timeutil::in_local_zone(epoch_seconds);
  char buf[64];
  // Zero padding keeps the names sorting by time: 5 March 2024, 09:07:02 gives
  // trade_history_20240305_090702.csv, 33 characters, well inside the buffer.
  std::snprintf(buf, sizeof buf, "trade_history_%04d%02d%02d_%02d%02d%02d.csv", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

void add_performance_routes(Dispatcher& d, const ServerServices& s) {
  d.get("/api/performance/strategy", Touches::db, [s](const HttpRequest& r) {
    // Read before the try, so an exception over a bad value leaves the handler instead of being
    // answered as an empty list.
    const long long days = days_of(r);
    try {
      return Json{{"strategies", rows_json(get_strategy_breakdown(*s.local_db, days))}};
    } catch (...) {
      MLOG_ERROR(logger(), "performance_strategy failed: {}", log::exception_message(std::current_exception()));
      return Json{{"strategies", Json::array()}};
    }
  });

  d.get("/api/performance/daily", Touches::db, [s](const HttpRequest& r) {
    const long long days = days_of(r);
    try {
      return Json{{"days", rows_json(get_multiday_performance(*s.local_db, days))}};
    } catch (...) {
      MLOG_ERROR(logger(), "performance_daily failed: {}", log::exception_message(std::current_exception()));
      return Json{{"days", Json::array()}};
    }
  });

  // This answer sets its own content type and headers, so the handler fills an HttpAnswer instead
  // of returning Json like the two reports above.
  d.add(Route{"GET", "/api/export/trades.csv", true, Touches::db, [s](const HttpRequest&) {
                HttpAnswer a;
                a.content_type = "text/csv; charset=utf-8";
                a.headers.emplace_back("Content-Disposition",
                                       "attachment; filename=\"" + trade_history_file_name(s.clock->now()) + "\"");
                // Trade data should not linger in a browser or proxy cache, and each export must
                // be built afresh.
                a.headers.emplace_back("Cache-Control", "no-store");
                try {
                  a.body = build_trade_history_csv(*s.local_db);
                } catch (...) {
                  MLOG_ERROR(logger(), "export_trades_csv failed: {}",
                             log::exception_message(std::current_exception()));
                  // The headers set above stay, so after a failure the phone still gets a named
                  // file, only empty.
                  a.body.clear();
                }
                return a;
              }});
}

}  // namespace morvane::mobile

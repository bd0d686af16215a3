/*
 * Checks whether the app is ready to trade and returns one row per check plus a closing "System
 * Ready" row. Each check runs through guarded_row, so an exception becomes a failed row and the
 * later checks still run. The checks share one `connected` flag, set by the "IB Connected" row, so
 * their order matters. PreflightCheck keeps the services and hands the same rows out as JSON.
 */
#include "health/preflight.h"

#include <functional>
#include <utility>

#include "common/logging.h"
#include "common/text_format.h"
#include "foundation/config.h"
#include "bridge/ib_bridge.h"
#include "storage/local_db.h"
#include "common/value_read.h"
#include "health/guarded.h"
#include "signals/ws_client.h"

namespace morvane {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("core.preflight");
  return lg;
}

using Outcome = std::pair<bool, std::string>;

// One row: its check's outcome, or a failed row whose detail is `error_prefix`
// and the error's text.
PreflightRow guarded_row(const char* name, const std::string& error_prefix, const std::function<Outcome()>& check) {
  // The row starts as failed, so a check that throws before returning can never count as passed.
  PreflightRow row{name, false, ""};
  if (auto error = health::run_guarded([&] {
        auto [passed, detail] = check();
        row.passed = passed;
        row.detail = std::move(detail);
      }))
    row.detail = error_prefix + *error;
  return row;
}

constexpr const char* NOT_CONNECTED = "IB not connected";

}  // namespace

// The JSON keys differ from the field names: passed becomes "ok" and detail becomes "message".
Json PreflightRow::to_map() const { return Json{{"name", name}, {"ok", passed}, {"message", detail}}; }

std::vector<PreflightRow> run_preflight(const WebSocketClient* ws_client, IBBridge* ib_bridge, LocalDB* local_db,
                                        const SettingsReader& settings) {
  std::vector<PreflightRow> rows;
  rows.reserve(9);

  rows.push_back(guarded_row("Server Connection", "", [&]() -> Outcome {
    bool up = ws_client && ws_client->is_connected();
    return {up, up ? "WebSocket connected" : "WebSocket not connected"};
  }));

  // Set by the next row and read by the rows below, so that row must run first. It is true only
  // for a non-null bridge, which lets those rows use the pointer without testing it. If
  // connected() throws, it stays false.
  bool connected = false;
  rows.push_back(guarded_row("IB Connected", "", [&]() -> Outcome {
    connected = ib_bridge && ib_bridge->connected();
    if (!connected) return {false, "Not connected"};
    return {true, ib_bridge->platform() + " port " + std::to_string(ib_bridge->port())};
  }));

  rows.push_back(guarded_row("IB Account", "", [&]() -> Outcome {
    std::string account = ib_bridge ? ib_bridge->account_id() : "";
    if (account.empty()) return {false, "No account"};
    return {true, account};
  }));

  rows.push_back(guarded_row("Mode Match", "Check failed: ", [&]() -> Outcome {
    if (!connected) return {false, NOT_CONNECTED};
    Json m = ib_bridge->check_mode_match();
    return {value::truthy(m.value("match", Json(false))), "App=" + value::text_of(m.value("app_mode", Json(""))) +
                                                              ", IB=" + value::text_of(m.value("ib_mode", Json(""))) +
                                                              ", Port=" + value::text_of(m.value("port_mode", Json("")))};
  }));

  rows.push_back(guarded_row("Balance Available", "Balance check failed: ", [&]() -> Outcome {
    if (!connected) return {false, NOT_CONNECTED};
    // Falls back to the data the bridge already holds when the refresh yields none.
    AccountData data = ib_bridge->refresh_account_data().value_or(ib_bridge->account_data());
    // A missing or non-numeric figure becomes 0.0 and fails the row, which needs more than zero.
    double available = value::read_number(data.value("available", Json(0.0))).value_or(0.0);
    return {available > 0, text::money(available, 2)};
  }));

  rows.push_back(guarded_row("API Read/Write", "Cannot verify: ", [&]() -> Outcome {
    if (!connected) return {false, NOT_CONNECTED};
    auto summary = ib_bridge->get_account_summary();
    bool readable = summary.ok() && !summary->empty();
    return {readable, readable ? "Account API reachable" : "Could not read account summary"};
  }));

  rows.push_back(guarded_row("Local Database", "", [&]() -> Outcome {
    if (!local_db) return {false, "Database not available"};
    local_db->execute("SELECT 1");
    local_db->commit();
    return {true, "Writable"};
  }));

  rows.push_back(guarded_row("Trade Settings", "", [&]() -> Outcome {
    long long qty = config::to_int(settings.get("default_quantity", 0), 0);
    bool tp = config::to_bool(settings.get("tp_enabled", true), true);
    bool sl = config::to_bool(settings.get("sl_enabled", true), true);
    // Needs a positive quantity and at least one exit: quantity 1 with TP on and SL off passes,
    // quantity 0 fails whatever the switches say.
    return {qty > 0 && (tp || sl), "Qty=" + std::to_string(qty) + ", TP=" + (tp ? "ON" : "OFF") +
                                       ", SL=" + (sl ? "ON" : "OFF")};
  }));

  // Computed before the summary row is added, so it covers just the checks above.
  bool all_passed = true;
  for (const auto& r : rows) all_passed = all_passed && r.passed;
  rows.push_back({"System Ready", all_passed, all_passed ? "All checks passed" : "Some checks failed"});

  int passed = 0;
  // The summary row is counted too: one failed check out of eight logs 7/9, not 7/8.
  for (const auto& r : rows) passed += r.passed ? 1 : 0;
  MLOG_INFO(logger(), "Preflight: {}/{} checks passed", passed, rows.size());
  return rows;
}

// Keeps pointers and a reference without owning them; they must outlive this object.
PreflightCheck::PreflightCheck(const WebSocketClient* ws_client, IBBridge* ib_bridge, LocalDB* local_db,
                               const SettingsReader& settings)
    : _ws(ws_client), _bridge(ib_bridge), _db(local_db), _settings(settings) {}

// Runs the checks afresh on each call; nothing is cached.
std::vector<Json> PreflightCheck::run_all() const {
  std::vector<Json> out;
  for (const auto& row : run_preflight(_ws, _bridge, _db, _settings)) out.push_back(row.to_map());
  return out;
}

}  // namespace morvane

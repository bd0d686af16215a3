#include "risk/mode_guard.h"

#include <algorithm>
#include <stdexcept>

#include "common/logging.h"
#include "common/text_format.h"
#include "foundation/config.h"
#include "bridge/ib_bridge.h"
#include "common/value_read.h"

namespace morvane {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("core.mode_guard");
  return lg;
}

std::string or_text(const std::string& value, const char* empty) { return value.empty() ? empty : value; }

ModeCheck fail(const ModeSnapshot& s, std::string message) {
  MLOG_ERROR(logger(), "MODE GUARD FAIL: {} | app_mode={} port={} port_mode={} account_type={} ib_mode={} connected={}",
             message, s.app_mode, s.port, s.port_mode, or_text(s.account_type, "N/A"), or_text(s.ib_mode, "unknown"),
             text::py_bool(s.connected));
  return {false, std::move(message)};
}

}  // namespace

ModeGuard::ModeGuard(IBBridge* bridge, const SettingsReader& settings) : _bridge(bridge), _settings(settings) {}

std::string ModeGuard::port_mode(int port) { return mode_for_port(port); }

std::string ModeGuard::app_mode() const { return app_trading_mode(_settings); }

ModeSnapshot ModeGuard::snapshot() const {
  ModeSnapshot s;
  s.app_mode = app_mode();
  s.connected = _bridge && _bridge->connected();
  s.port = _bridge ? _bridge->port() : 0;
  if (s.connected) s.account_type = value::strip(_bridge->get_account_type().value_or(""));
  s.ib_mode = _bridge ? text::to_lower(value::strip(_bridge->mode())) : "";
  const std::string upper = text::to_upper(s.account_type);
  const std::string account_mode = mode_for_account(upper);
  s.paper_account = account_mode == "paper" || upper.find("PAPER") != std::string::npos;
  s.live_account = account_mode == "live";
  s.port_mode = port_mode(s.port);
  return s;
}

ModeCheck ModeGuard::evaluate(const ModeSnapshot& s) {
  const std::string app = text::to_upper(s.app_mode);
  const std::string port = std::to_string(s.port);
  if (!s.connected) return fail(s, "IB Gateway not connected");
  if (s.port_mode == "unknown")
    return fail(s, "UNKNOWN IB PORT: Connected to port " + port +
                       ", which is not a recognized IB Gateway/TWS paper/live port.");
  if (s.port_mode != s.app_mode)
    return fail(s, "MISMATCH: App is set to " + app + " mode but connected to " + text::to_upper(s.port_mode) +
                       " port " + port + ".");
  if (s.account_type.empty()) return fail(s, "IB account type is unavailable");
  if (s.app_mode == "live" && s.paper_account)
    return fail(s, "MISMATCH: App is set to LIVE mode but IB account '" + s.account_type + "' is a paper account.");
  if (s.app_mode == "paper" && s.live_account)
    return fail(s, "MISMATCH: App is set to PAPER mode but IB account '" + s.account_type +
                       "' appears to be a live account.");
  if (!s.paper_account && !s.live_account)
    return fail(s, "UNKNOWN ACCOUNT TYPE: Could not determine whether IB account '" + s.account_type +
                       "' is paper or live.");
  const bool ib_known = s.ib_mode == "live" || s.ib_mode == "paper";
  if (ib_known && s.ib_mode != s.app_mode)
    return fail(s, "MISMATCH: App is set to " + app + " mode but IB bridge detected " + text::to_upper(s.ib_mode) +
                       " mode.");
  if (!ib_known && !s.ib_mode.empty()) return fail(s, "UNKNOWN IB MODE: IB bridge reported '" + s.ib_mode + "'.");

  const std::string ib_mode = or_text(s.ib_mode, "unknown");
  if (s.app_mode == "live")
    MLOG_WARNING(logger(), "MODE GUARD PASS: LIVE TRADING MODE ACTIVE | app_mode={} port={} account_type={} ib_mode={}",
                 s.app_mode, s.port, s.account_type, ib_mode);
  else
    MLOG_INFO(logger(), "MODE GUARD PASS: PAPER MODE | app_mode={} port={} account_type={} ib_mode={}", s.app_mode,
              s.port, s.account_type, ib_mode);
  return {true, "Mode check passed: " + app + " mode"};
}

ModeCheck ModeGuard::check() const { return evaluate(snapshot()); }

void ModeGuard::assert_safe_or_raise() const {
  auto r = check();
  if (!r.ok) throw std::runtime_error(r.message);
}

bool ModeGuard::is_paper() const { return app_mode() == "paper"; }

bool ModeGuard::is_live() const { return app_mode() == "live"; }

}  // namespace morvane

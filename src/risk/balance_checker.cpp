#include "risk/balance_checker.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "bridge/ib_bridge.h"
#include "common/value_read.h"

namespace morvane {

namespace {

log::Logger& logger() {
  static log::Logger lg = log::get("core.balance_checker");
  return lg;
}

// A summary value as a finite number. Infinite or not-a-number figures count
// as unreadable: an "inf" AvailableFunds must never pass a funds test.
std::optional<double> figure(const Json& value) {
  auto n = value::read_number(value);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// A tag of the copy as a number: nothing when absent; an unreadable value
// throws with the text a failed conversion gives.
std::optional<double> tag_number(const Json& summary, const char* tag) {
  auto it = summary.find(tag);
  if (it == summary.end()) return std::nullopt;
  if (auto n = figure(*it)) return n;
  throw std::invalid_argument("could not convert string to float: " + text::py_repr(*it));
}

// A cached tag as a number, with the warning for an unreadable value.
std::optional<double> cached_number(const Json& summary, const char* tag, bool quote) {
  auto it = summary.find(tag);
  if (it == summary.end()) return std::nullopt;
  if (auto n = figure(*it)) return n;
  MLOG_WARNING(logger(), "Invalid cached {} value: {}", tag, quote ? text::py_repr(*it) : text::py_str(*it));
  return std::nullopt;
}

std::string local_hms(double epoch_seconds) {
  auto t = timeutil::in_local_zone(epoch_seconds);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

AccountOverview build_account_overview(const Json& summary, double cache_time) {
  static constexpr std::pair<const char*, const char*> FIGURES[] = {
      {"available_funds", "AvailableFunds"}, {"net_liquidation", "NetLiquidation"},
      {"buying_power", "BuyingPower"},       {"unrealized_pnl", "UnrealizedPnL"},
      {"realized_pnl", "RealizedPnL"},       {"excess_liquidity", "ExcessLiquidity"},
      {"full_excess_liquidity", "FullExcessLiquidity"}};
  AccountOverview out = Json::object();
  for (const auto& [key, tag] : FIGURES) {
    auto it = summary.find(tag);
    if (it == summary.end())
      out[key] = "N/A";
    else if (auto n = figure(*it))
      out[key] = *n;
    else
      out[key] = *it;
  }
  auto cushion = summary.find("Cushion");
  std::optional<double> c = cushion == summary.end() ? std::nullopt : figure(*cushion);
  out["cushion_pct"] = c ? Json(*c * 100.0) : Json("N/A");
  out["last_update"] = cache_time != 0.0 ? local_hms(cache_time) : "Never";
  return out;
}

BalanceChecker::BalanceChecker(IBBridge& bridge, Clock& clock) : _bridge(bridge), _clock(clock) {}

bool BalanceChecker::_cache_fresh() const {
  return !_cache.empty() && _cache_time != 0.0 && _clock.monotonic() - _cache_mono < CACHE_TTL;
}

std::optional<double> BalanceChecker::get_available_funds(bool force_refresh) {
  try {
    if (!force_refresh) {
      std::lock_guard<std::mutex> g(_m);
      if (_cache_fresh()) return cached_number(_cache, "AvailableFunds", true);
    }
    if (!_bridge.connected()) return std::nullopt;
    Json summary = _bridge.get_account_summary().value_or(Json::object());
    if (summary.empty() || !summary.is_object()) return std::nullopt;
    {
      std::lock_guard<std::mutex> g(_m);
      _cache = summary;
      _cache_time = _clock.now();
      _cache_mono = _clock.monotonic();
    }
    return tag_number(summary, "AvailableFunds");
  } catch (const std::exception& e) {
    MLOG_ERROR(logger(), "Failed to get account data: {}", e.what());
  } catch (...) {
    MLOG_ERROR(logger(), "Failed to get account data: {}", log::current_exception_text());
  }
  return std::nullopt;
}

std::optional<double> BalanceChecker::get_net_liquidation() {
  bool fresh;
  {
    std::lock_guard<std::mutex> g(_m);
    fresh = _cache_fresh();
  }
  if (!fresh) get_available_funds(true);
  std::lock_guard<std::mutex> g(_m);
  if (_cache.empty()) return std::nullopt;
  return cached_number(_cache, "NetLiquidation", false);
}

FundsCheck BalanceChecker::check_sufficient_funds(double estimated_cost, double margin_factor) {
  FundsCheck out;
  out.required = estimated_cost * margin_factor;
  auto available = get_available_funds(true);
  if (!available) return out;
  out.available = *available;
  out.ok = out.available >= out.required;
  if (!out.ok)
    MLOG_WARNING(logger(), "Insufficient funds: available=${} required=${} (cost=${} × {})",
                 text::fixed(out.available, 2), text::fixed(out.required, 2), text::fixed(estimated_cost, 2),
                 text::py_float(margin_factor));
  return out;
}

void BalanceChecker::refresh_after_fill() {
  {
    std::lock_guard<std::mutex> g(_m);
    _cache_time = 0.0;
  }
  get_available_funds(true);
}

AccountOverview BalanceChecker::get_account_overview() {
  get_available_funds(false);
  Json summary;
  double cache_time;
  {
    std::lock_guard<std::mutex> g(_m);
    summary = _cache;
    cache_time = _cache_time;
  }
  return build_account_overview(summary, cache_time);
}

}  // namespace morvane

/*
 * Serves the phone's settings and controls the trading kill switch, including a timed pause.
 * Settings travel both ways through one list of permitted keys; other keys in an update are
 * skipped without an error. The switch is kept as three stored values: its state, its source and
 * the end of a pause. The toggle, pause and resume routes write all three together, and the source
 * "auto_pause" is what marks a timed pause for resuming and for the remaining time.
 */
#include <algorithm>
#include <cmath>

#include "common/text_format.h"
#include "common/value_read.h"
#include "foundation/config.h"
#include "mobile/controllers.h"

namespace morvane::mobile {

// A key added here is both sent to the phone and accepted from it. The is_secure_key test in
// phone_setting applies to writes only, so a secret must not be listed.
const std::vector<std::string>& phone_settings_keys() {
  static const std::vector<std::string> keys{
      "default_quantity", "entry_cap_mode", "entry_cap_custom_price", "entry_timeout_seconds", "tp_enabled",
      "tp_mode", "tp_value", "dynamic_tp_enabled", "dynamic_tp_loss_threshold_pct", "dynamic_tp_step_pct",
      "dynamic_tp_max_pct", "sl_enabled", "sl_mode", "sl_value", "premarket_settings_enabled", "premarket_seeded",
      "premarket_tp_enabled", "premarket_tp_mode", "premarket_tp_value", "premarket_dynamic_tp_enabled",
      "premarket_dynamic_tp_loss_threshold_pct", "premarket_dynamic_tp_step_pct", "premarket_dynamic_tp_max_pct",
      "strategy_settings", "selected_strategies", "max_open_positions", "max_daily_trades", "max_signal_age_sec",
      "max_price_drift_pct", "max_spread", "symbol_whitelist", "auto_close_0dte", "auto_close_0dte_minutes",
      "trading_mode", "kill_switch", "sound_enabled", "feature_manual_trade", "feature_live_orders",
      "feature_test_signal", "feature_tp_sl_editor"};
  return keys;
}

namespace {
bool phone_setting(const std::string& key) {
  const auto& keys = phone_settings_keys();
  return !is_secure_key(key) && std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A truth value as the settings store reads flags, or nothing for a value
// the store would quietly turn into its default.
std::optional<bool> truth_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    const double d = v.get<double>();
    // Any finite number except zero is true, so 0.5 and -1 both switch on; NaN and infinity give
    // nothing.
    if (std::isfinite(d)) return d != 0.0;
    return std::nullopt;
  }
  if (v.is_string()) {
    // Case and outer spaces are ignored: " ON " is true. Empty text is false, while a word such as
    // "maybe" falls through to nothing, as do null, arrays and objects.
    const std::string w = text::to_lower(value::strip(v.get<std::string>()));
    if (w == "1" || w == "true" || w == "yes" || w == "on") return true;
    if (w.empty() || w == "0" || w == "false" || w == "no" || w == "off") return false;
  }
  return std::nullopt;
}

// Builds the three values as one object for set_many, so the state is not changed without its
// source and end time.
Json kill_switch_write(bool on, const char* source, double pause_until) {
  return Json{{"kill_switch", on}, {"kill_switch_source", source}, {"kill_switch_pause_until", pause_until}};
}
}  // namespace

void add_settings_routes(Dispatcher& d, const ServerServices& s) {
  d.get("/api/settings", Touches::settings, [s](const HttpRequest&) {
    Json out = Json::object();
    for (const auto& key : phone_settings_keys()) {
      // Keys without a default are asked for with a null fallback, so an unset one is left out of
      // the answer.
      Json v = is_default_key(key) ? s.settings->get(key) : s.settings->get(key, nullptr);
      if (!v.is_null()) out[key] = std::move(v);
    }
    return out;
  });

  d.post("/api/settings", Touches::settings, [s](const HttpRequest& r) {
    BodyModel m(r.body);
    auto updates = m.object("updates");
    // Must come before updates is dereferenced below; the same order holds for minutes in the
    // pause route.
    m.check();
    // A kill switch the store cannot read would fall back to off and resume
    // trading: refuse the whole request before anything is stored.
    if (auto ks = updates->find("kill_switch"); ks != updates->end() && !truth_value(*ks))
      throw ValidationError(Json::array({BodyModel::problem(Json::array({"body", "updates", "kill_switch"}),
                                                            "value could not be parsed to a boolean",
                                                            "type_error.bool")}));
    // The switch is stored as a real boolean, so "off" becomes false. The check above guarantees
    // that truth_value has a result here. Skipped keys do not change the "ok" answer.
    for (const auto& [key, value] : updates->items())
      if (phone_setting(key)) s.settings->set(key, key == "kill_switch" ? Json(*truth_value(value)) : value);
    return Json{{"ok", true}};
  });

  d.post("/api/kill-switch", Touches::settings, [s](const HttpRequest&) {
    // A toggle without a body: sending it twice ends where it began. Switching on records "user"
    // as the source, which keeps /api/resume from lifting it; switching off also clears a timed
    // pause.
    const bool on = !config::to_bool(s.settings->get("kill_switch", false));
    s.settings->set_many(kill_switch_write(on, on ? "user" : "", 0));
    return Json{{"kill_switch", on}};
  });

  d.post("/api/pause", Touches::settings, [s](const HttpRequest& r) {
    BodyModel m(r.body);
    auto minutes = m.whole("minutes");
    m.check();
    // Values out of range are adjusted, not refused: 0 becomes 1 minute and 5000 becomes 1440, one
    // day. The answer reports the adjusted number.
    const long long clamped = std::clamp<long long>(*minutes, 1, 1440);
    // Counted from now, so a second pause replaces the first instead of adding to it. At time
    // 1000, 30 minutes end at 2800.
    const double until = s.clock->now() + static_cast<double>(clamped) * 60.0;
    s.settings->set_many(kill_switch_write(true, "auto_pause", until));
    return Json{{"kill_switch", true}, {"paused_minutes", clamped}, {"pause_until", until}};
  });

  d.post("/api/resume", Touches::settings, [s](const HttpRequest&) {
    const std::string source = value::strip(value::text_of(s.settings->get("kill_switch_source", "")));
    // Only a timed pause is lifted. Any other source leaves the switch alone, and the answer gives
    // its present state with the reason.
    if (source != "auto_pause")
      return Json{{"kill_switch", config::to_bool(s.settings->get("kill_switch", false))},
                  {"resumed", false},
                  {"reason", "no_timed_pause_active"}};
    s.settings->set_many(kill_switch_write(false, "", 0));
    return Json{{"kill_switch", false}, {"resumed", true}};
  });

  d.get("/api/pause-status", Touches::settings, [s](const HttpRequest&) {
    const std::string source = value::strip(value::text_of(s.settings->get("kill_switch_source", "")));
    // The raw value is kept so that a stored number goes back unchanged. Numeric text is answered
    // as a number, and an unreadable or non-finite value as 0.
    const Json stored = s.settings->get("kill_switch_pause_until", 0);
    const auto until = value::read_number(stored);
    const bool readable = until && std::isfinite(*until);
    const long long remaining = pause_remaining_sec(*s.settings, s.clock->now());
    return Json{{"kill_switch", config::to_bool(s.settings->get("kill_switch", false))},
                {"source", source},
                {"pause_until", readable && stored.is_number() ? stored : Json(readable ? *until : 0)},
                {"remaining_sec", remaining}};
  });
}

long long pause_remaining_sec(const SettingsStore& settings, double now) {
  const std::string source = value::strip(value::text_of(settings.get("kill_switch_source", "")));
  const auto until = value::read_number(settings.get("kill_switch_pause_until", 0));
  if (source != "auto_pause" || !until || !std::isfinite(*until) || *until == 0.0) return 0;
  // The fraction is cut off and a pause already over gives 0: an end at 1090.9 seen at 1000 leaves
  // 90 seconds.
  return std::max<long long>(0, static_cast<long long>(*until - now));
}

}  // namespace morvane::mobile

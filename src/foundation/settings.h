#pragma once
// The settings store: the one map of the user's settings, normalised by the
// rules of core/config.h, persisted to settings.json with a mirrored backup by
// an atomic write, with the secret keys routed to the secret store so they
// never reach the file, and the interface's bursts of writes coalesced into
// one save 1 s after the last of them (the kill switch is saved at once).
// Beside the store: the per-strategy take-profit / stop-loss overrides and the
// pre-market take-profit set.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "common/time_util.h"
#include "foundation/config.h"
#include "foundation/secret_store_api.h"
#include "foundation/settings_api.h"

namespace morvane {

// Keys a strategy may override.
inline constexpr std::array<std::string_view, 10> STRATEGY_TP_SL_KEYS{
    "tp_enabled",          "tp_mode",    "tp_value", "dynamic_tp_enabled", "dynamic_tp_loss_threshold_pct",
    "dynamic_tp_step_pct", "dynamic_tp_max_pct", "sl_enabled", "sl_mode",  "sl_value"};
// Keys with a pre-market twin named "premarket_" + key.
inline constexpr std::array<std::string_view, 7> PREMARKET_TP_KEYS{
    "tp_enabled",          "tp_mode",           "tp_value", "dynamic_tp_enabled", "dynamic_tp_loss_threshold_pct",
    "dynamic_tp_step_pct", "dynamic_tp_max_pct"};

// Opening of the regular session, America/New_York.
inline constexpr int MARKET_OPEN_ET_HOUR = 9;
inline constexpr int MARKET_OPEN_ET_MINUTE = 30;

// Delay of a debounced save.
inline constexpr double SETTINGS_SAVE_DELAY_SECONDS = 1.0;

class Settings final : public SettingsStore {
 public:
  // Writes one whole file; false with `error` set on failure.
  using WriteFn = std::function<bool(const std::string& path, std::string_view text, std::string* error)>;

  struct Options {
    std::string data_dir;   // folder of settings.json and settings.json.bak
    Clock* clock = nullptr; // the debounce clock; nullptr: the system clock
    WriteFn write_file;     // empty: the atomic write (test seam for failing writes)
  };

  // Builds the store and loads the settings file (or its backup) and the secrets.
  // `secrets` must outlive the store. Lock order: this store's lock, then the
  // secret store's.
  Settings(std::string data_dir, SecretStoreApi& secrets, Clock& clock = system_clock());
  Settings(Options options, SecretStoreApi& secrets);
  // Stops the saver thread; a pending delayed save is dropped (the quit path
  // flushes first when save_pending() is true).
  ~Settings() override;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // A key with a default reads its stored value normalised (the fallback is
  // ignored); any other key its stored value, or `fallback` when absent.
  Json get(const std::string& key, const Json& fallback = nullptr) const override;

  // Stores one key (normalised when it has a default), then saves: at once for
  // kill_switch, else delayed.
  void set(const std::string& key, const Json& value) override;

  // Stores several keys in one step. Anything but a map stores nothing and
  // gives false with "updates must be a dict".
  bool set_many(const Json& updates, std::string* error = nullptr) override;

  // One key back to its default (a key without one is removed; a secret key is
  // also removed from the secret store at once); saves at once only for kill_switch.
  void reset(const std::string& key);
  // The whole map back to the defaults, every secret removed from the secret store.
  void reset();

  // false: arm the delayed save; true: save now on this thread.
  void save(bool immediate = false);
  // Save now, cancelling a pending delayed save.
  void flush();
  // Reads the settings file (or its backup) and the secrets; run by the constructor.
  void load();

  bool is_setup_complete() const;
  // True from the moment a delayed save is armed until a save starts.
  bool save_pending() const;

  const std::string& file_path() const { return _path; }
  const std::string& backup_path() const { return _bak_path; }

 private:
  void _arm_save();
  void _do_save();
  void _clear_secure_key_if_possible(const std::string& key);
  bool _write(const std::string& path, const Json& data, std::string* error);
  void _saver_loop();

  std::string _path;
  std::string _bak_path;
  SecretStoreApi& _secrets;
  Clock& _clock;
  WriteFn _write_fn;

  mutable std::recursive_mutex _lock;  // guards _data and _save_pending
  Json _data;
  // What the secret store holds as far as this store knows: the value loaded or
  // last written, empty optional when a load gave nothing (absent or unreadable).
  std::map<std::string, std::optional<std::string>> _synced_secrets;
  // Secrets whose home is the secret store's fallback file: each save stores
  // them again, so they move into the keyring once it takes them.
  std::set<std::string> _in_fallback;
  bool _save_pending = false;

  // The one-shot timer of the delayed save, run by one saver thread.
  std::mutex _timer_m;
  std::condition_variable _timer_cv;
  bool _armed = false;
  double _deadline = 0.0;  // on the clock's monotonic reading
  std::uint64_t _arm_gen = 0;
  bool _stopping = false;
  std::thread _saver;
};

// The process's one store. init_settings builds it once at start-up (data
// folders created, file or backup and secrets loaded) and keeps `secrets`
// alive; later calls return the same store. settings() before that throws
// std::logic_error.
Settings& init_settings(std::shared_ptr<SecretStoreApi> secrets);
Settings& settings();

// The value of a take-profit or stop-loss key for one strategy: its override
// when the strategy's record has use_custom on and holds the key, else the
// global setting.
Json get_strategy_setting(const SettingsReader& store, std::string_view strategy_id, const std::string& key,
                          const Json& fallback = nullptr);

// Eastern time of day before 09:30:00 (by hour and minute, any weekday).
bool is_premarket_now(const timeutil::ZonedTime& now_et);
// The same for the clock's current instant; false when the zone is unknown.
bool is_premarket_now(const Clock& clock);

// The pre-market switch is on and it is pre-market now.
bool premarket_session_active(const SettingsReader& store, const Clock& clock);
bool premarket_session_active(const SettingsReader& store, const timeutil::ZonedTime& now_et);

// A take-profit key resolved for the pre-market session: the strategy's
// pre-market override, else the global pre-market twin; other keys as
// get_strategy_setting.
Json get_premarket_strategy_setting(const SettingsReader& store, std::string_view strategy_id,
                                    const std::string& key, const Json& fallback = nullptr);

// The same two over `strategy_settings`, the store's "strategy_settings" read
// once by a caller that resolves many keys of one strategy.
Json get_strategy_setting_from(const SettingsReader& store, const Json& strategy_settings,
                               std::string_view strategy_id, const std::string& key, const Json& fallback = nullptr);
Json get_premarket_strategy_setting_from(const SettingsReader& store, const Json& strategy_settings,
                                         std::string_view strategy_id, const std::string& key,
                                         const Json& fallback = nullptr);

// The settings file's text: 2-space indent, non-ASCII as itself.
std::string settings_file_text(const Json& data);

// Writes `data` as settings file text through a temporary ".settings_*.tmp"
// in the target's folder (created when missing), renamed over the target.
bool write_json_atomic(const std::string& path, const Json& data, std::string* error = nullptr);

}  // namespace morvane
